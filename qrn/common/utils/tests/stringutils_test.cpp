/*
 * Checks a set of string helpers: splitting and joining, trimming and comparing, number and
 * version parsing, date conversion, masking of passwords in command lines, message building and
 * random identifiers. Most tests are tables of input and expected output, chosen around empty
 * fields, repeated delimiters and malformed text. The date test changes the time zone of the whole
 * process and puts it back when it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qrn/common/utils/StringUtils.h"

namespace {

typedef std::vector<std::string> V;

// The delimiter text is a set of single characters, not one long separator: with " ;" both the
// blank and the semicolon split "a b;c".
TEST(StringUtils, SplitAtDelimiterSet) {
    struct Case {
        const char* in;
        const char* delims;
        bool compress;
        V out;
    };
    // Compressing merges a run of delimiters into one but does not drop empty fields at the ends,
    // so "a,,," still yields "a" and an empty field.
    const Case cases[] = {
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a,,b", ",", true, {"a", "b"}},
        {"a,", ",", false, {"a", ""}},
        {"a,", ",", true, {"a", ""}},
        {"a,,,", ",", true, {"a", ""}},
        {"", ",", false, {""}},
        {",a", ",", true, {"", "a"}},
        {"a b;c", " ;", false, {"a", "b", "c"}},
        {"abc", ",", false, {"abc"}},
    };
    for (const Case& c : cases) {
        // Starts with old content to show that split replaces the output instead of appending to
        // it.
        V out{"stale"};
        StringUtils::split(out, c.in, c.delims, c.compress);
        EXPECT_EQ(c.out, out) << c.in << " compress=" << c.compress;
    }
}

// This overload differs from the set version on empty input: it returns no fields at all, where
// the other returns one empty field.
TEST(StringUtils, SplitAtOneCharacter) {
    struct Case {
        const char* in;
        char d;
        unsigned flags;
        V out;
    };
    // With doubled delimiters as escapes, pairs are taken from the left: in "a|||b" the first two
    // bars become one literal bar and the third splits, giving "a|" and "b".
    const Case cases[] = {
        {"", ',', 0, {}},
        {",", ',', 0, {"", ""}},
        {"a,", ',', 0, {"a", ""}},
        {",a", ',', 0, {"", "a"}},
        {"a,,b", ',', 0, {"a", "", "b"}},
        {"a,,b", ',', SPLIT_COMPRESS_DELIMS, {"a", "b"}},
        {"a||b|c", '|', SPLIT_DOUBLED_DELIMS_ESCAPED, {"a|b", "c"}},
        {"a|||b", '|', SPLIT_DOUBLED_DELIMS_ESCAPED, {"a|", "b"}},
        // both bits: compress wins and nothing is unescaped
        {"a||b", '|', SPLIT_COMPRESS_DELIMS | SPLIT_DOUBLED_DELIMS_ESCAPED, {"a", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, StringUtils::split(c.in, c.d, c.flags)) << c.in << " flags=" << c.flags;
    }
    EXPECT_EQ((V{"a"}), StringUtils::split(std::string("a\0,b", 4), ',', 0));  // stops at NUL
}

TEST(StringUtils, EscapeDelimiterRoundTrip) {
    for (const char* s : {"a|b", "|", "a||", "||x|", "plain"}) {
        const std::string esc = StringUtils::escapeDelimiter(s, '|');
        // The single bar before "tail" must still split when the text itself ends in bars. "a||"
        // is escaped to four bars, the fifth is the real delimiter, and the first field comes back
        // as "a||".
        const V back = StringUtils::split(esc + "|tail", '|', SPLIT_DOUBLED_DELIMS_ESCAPED);
        ASSERT_EQ(2u, back.size()) << s;
        EXPECT_EQ(s, back[0]);
    }
    EXPECT_EQ("a||b", StringUtils::escapeDelimiter("a|b", '|'));
}

TEST(StringUtils, Join) {
    // An empty first element leaves no separator, because one is added only after some text has
    // been collected. Empty elements further on do keep theirs, as the next two lines show.
    EXPECT_EQ("x", StringUtils::join(V{"", "x"}, ","));
    EXPECT_EQ("x,", StringUtils::join(V{"x", ""}, ","));
    EXPECT_EQ("a,,b", StringUtils::join(V{"a", "", "b"}, ","));
    EXPECT_EQ("", StringUtils::join(V{}, ","));
    EXPECT_EQ("a, b", StringUtils::join(std::set<std::string>{"b", "a"}, ", "));
    const std::map<std::string, std::string> m{{"k2", "v2"}, {"k1", "v1"}};
    EXPECT_EQ("k1;k2", StringUtils::joinKeys(m, ";"));
    // Values follow the order of their keys, not the order in which they were inserted.
    EXPECT_EQ("v1;v2", StringUtils::joinValues(m, ";"));
}

TEST(StringUtils, TrimAndTests) {
    std::string s = " \t a b \r\n";
    // trim changes its argument and also returns it, so both are checked; the _copy variants
    // return a new string.
    EXPECT_EQ("a b", strings::trim(s));
    EXPECT_EQ("a b", s);
    EXPECT_EQ("", strings::trim_copy(" \t \t"));
    EXPECT_EQ("xa", strings::trim_left_copy("--xa", "-"));
    EXPECT_EQ("--x", strings::trim_right_copy("--x--", "-"));
    std::wstring w = L"..w..";
    EXPECT_EQ(L"w", strings::trim(w, L"."));

    EXPECT_TRUE(strings::starts_with(std::string("abc"), "ab"));
    EXPECT_TRUE(strings::starts_with("abc", std::string("")));
    EXPECT_FALSE(strings::starts_with("ab", "abc"));
    EXPECT_FALSE(strings::starts_with(std::string("Abc"), std::string("ab")));
    EXPECT_TRUE(strings::iequals(std::string("AbC"), "aBc"));
    EXPECT_FALSE(strings::iequals("abc", "abd"));
    // Only ASCII letters change case; a byte such as 0xE9 passes through as it is.
    EXPECT_EQ("ABC-1\xe9", strings::toUpper("abC-1\xe9"));

    EXPECT_TRUE(StringUtils::string_iless()("abc", "ABD"));
    // Texts that differ only in case must not compare as less in either direction, or an ordered
    // container would treat them as separate keys.
    EXPECT_FALSE(StringUtils::string_iless()("ABC", "abc"));
    std::map<std::string, int, StringUtils::string_igreater> desc{{"a", 1}, {"B", 2}, {"c", 3}};
    // The comparator sorts in descending order without regard to case, so "c" comes before "B" and
    // "a".
    EXPECT_EQ("c", desc.begin()->first);
}

TEST(StringUtils, ShellChars) {
    EXPECT_TRUE(strings::hasShellChars("my share"));
    EXPECT_FALSE(strings::hasShellChars("nas01-share_2"));
    EXPECT_TRUE(strings::hasShellChars("/export/home"));
    for (char c : std::string(";&/\\$|!#\"'(){}[]*?=><^` ")) {
        EXPECT_TRUE(strings::hasShellChars(std::string("a") + c + "b")) << c;
    }
    // The loop above shows that 24 different characters are in the default set; the size shows
    // that nothing else is.
    EXPECT_EQ(24u, std::string(strings::DEFAULT_SHELL_CHARS).size());
    // A set passed by the caller replaces the default one, so a blank is no longer reported.
    EXPECT_FALSE(strings::hasShellChars("a b", ";"));
}

TEST(StringUtils, NumberTexts) {
    EXPECT_EQ("true", StringUtils::toString(true));
    EXPECT_EQ("-12", StringUtils::toString(-12));
    EXPECT_EQ("18446744073709551615", StringUtils::toString(18446744073709551615ull));
    EXPECT_EQ("-32768", StringUtils::toString(static_cast<short>(-32768)));
    EXPECT_EQ("1000000", StringUtils::toString(1000000L));
    // Both signed and unsigned char are printed as characters, while short, also a small integer
    // type, is printed as a number.
    EXPECT_EQ("A", StringUtils::toString(static_cast<unsigned char>(65)));
    EXPECT_EQ("B", StringUtils::toString(static_cast<signed char>(66)));
}

TEST(StringUtils, Versions) {
    const StringUtils::HYXVersion v("9.1.2.345");
    EXPECT_EQ(9u, v.major);
    EXPECT_EQ(1u, v.minor);
    EXPECT_EQ(2u, v.patch);
    EXPECT_EQ(345u, v.build);
    // Text after the digits is accepted in the build field only: "1rc2" gives 1, while the first
    // three fields must be pure numbers.
    const StringUtils::HYXVersion rc("10.0.5.1rc2");
    EXPECT_EQ(1u, rc.build);
    struct Bad {
        const char* text;
        const char* msg;
    };
    // The message tells which check refused the text. An empty field fails in the conversion, not
    // as junk, and 4294967296 is 2 to the power of 32, one more than a 32-bit field can hold.
    const Bad bad[] = {
        {"9.1.2", "invalid HYXVersion: incorrect number of fields"},
        {"1.2.3.4.5", "invalid HYXVersion: incorrect number of fields"},
        {"10.x.5.1", "invalid HYXVersion: junk in major / minor / patch numbers"},
        {"10.0.x.1", "invalid HYXVersion: junk in major / minor / patch numbers"},
        {"10..5.1", "invalid HYXVersion: could not convert"},
        {"10.0.5.beta", "invalid HYXVersion: could not convert"},
        {"4294967296.0.0.0", "invalid HYXVersion: could not convert"},
    };
    for (const Bad& b : bad) {
        try {
            StringUtils::HYXVersion x(b.text);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(b.msg, e.what()) << b.text;
        }
    }
    // Fields are compared as numbers; as text, "9" would sort after "10".
    EXPECT_EQ(-1, StringUtils::compareHyxVersion("9.0.0.0", "10.0.0.0"));
    EXPECT_EQ(1, StringUtils::compareHyxVersion("1.2.3.10", "1.2.3.9"));
    EXPECT_EQ(0, StringUtils::compareHyxVersion("1.2.3.4", "1.2.3.4-x"));
    // A malformed version on either side throws rather than counting as lower or equal.
    EXPECT_THROW(StringUtils::compareHyxVersion("1.2.3.4", "1.2"), std::runtime_error);
}

// Sets the process time zone for one scope and restores the earlier state, including the case
// where TZ was not set at all. tzset must follow each change so that the C library picks it up.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied at once, because the pointer from getenv may no longer be valid after setenv.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_;
    std::string old_;
};

TEST(StringUtils, ToTimetZones) {
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // UTC+1, daylight saving in summer
    time_t local = 0, utc = 0, t = 0;
    ASSERT_TRUE(StringUtils::toTimet("2020-02-29 12:00:00", local));
    ASSERT_TRUE(StringUtils::toTimet("2020-02-29 12:00:00", "UTC", "", utc));
    EXPECT_EQ(1582977600, utc);
    // Noon on a clock one hour ahead of UTC comes 3600 seconds before noon UTC.
    EXPECT_EQ(3600, utc - local);

    struct Case {
        const char* date;
        const char* zone;
        time_t expected;
    };
    // An offset is subtracted from the clock reading: +0530 is 5 * 3600 + 30 * 60 = 19800 seconds
    // ahead, so the result is that much earlier, and -0800 makes it 28800 seconds later. Text
    // after the seconds is ignored.
    const Case cases[] = {
        {"2020-02-29 12:00:00", "GMT", 1582977600},
        {"2020-02-29 12:00:00", "+0530", 1582977600 - 19800},
        {"2020-02-29 12:00:00", "GMT-0800", 1582977600 + 28800},
        {"2020-02-29 12:00:00", "UTC+0100", 1582977600 - 3600},
        // in summer the host's daylight saving must not shift an explicit zone
        {"2020-07-01 12:00:00", "UTC", 1593604800},
        {"2020-07-01 12:00:00", "+0200", 1593604800 - 7200},
        {"2020-07-01 12:00:00 trailing", "GMT", 1593604800},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(StringUtils::toTimet(c.date, c.zone, "", t)) << c.date << " " << c.zone;
        EXPECT_EQ(c.expected, t) << c.date << " " << c.zone;
    }
    // Unknown zones keep the local reading.
    for (const char* z : {"EST", "+05x0", "+053"}) {
        ASSERT_TRUE(StringUtils::toTimet("2020-02-29 12:00:00", z, "", t));
        EXPECT_EQ(local, t) << z;
    }
    // Summer local time: daylight saving decided by the platform or forced.
    ASSERT_TRUE(StringUtils::toTimet("2020-07-01 12:00:00", "", "", t));
    // In July the zone is two hours ahead of UTC, hence 7200 seconds rather than the 3600 of
    // February.
    EXPECT_EQ(1593604800 - 7200, t);
    ASSERT_TRUE(StringUtils::toTimet("2020-07-01 12:00:00", "", "TRUE", t));
    EXPECT_EQ(1593604800 - 7200, t);

    // A failed conversion must leave the output untouched. The first text fails because its
    // seconds are missing.
    t = 99;
    EXPECT_FALSE(StringUtils::toTimet("2020-02-29 12:00", t));
    EXPECT_FALSE(StringUtils::toTimet("garbage", "UTC", "", t));
    EXPECT_EQ(99, t);
}

TEST(StringUtils, ReplaceAndTrailing) {
    std::string s = "aaa";
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never finish.
    // Each of the three letters is doubled once.
    StringUtils::replace(s, "a", "aa");
    EXPECT_EQ("aaaaaa", s);
    // An empty search text matches nothing and leaves the string as it is.
    StringUtils::replace(s, "", "x");
    EXPECT_EQ("aaaaaa", s);
    s = "a.b.c";
    StringUtils::replace(s, ".", "");
    EXPECT_EQ("abc", s);
    s = "a///";
    StringUtils::removeTrailingChar(s, '/');
    EXPECT_EQ("a", s);
    // A string made up only of the character to be removed ends up empty.
    s = "///";
    StringUtils::removeTrailingChar(s, '/');
    EXPECT_EQ("", s);
}

TEST(StringUtils, MaskScript) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In these rows a quote ends the password only when a blank or the end of the text follows and
    // no backslash stands before it. So pa"ss is masked as a whole. A password whose quote is
    // never closed is masked to the end, with no closing quote added. The mask has eight stars
    // whatever the length, so an empty password looks like any other.
    const Case cases[] = {
        {"run -user x", "run -user x"},
        {"run -password secret", "run -password secret"},
        {"run -password \"secret\" -user x", "run -password \"********\" -user x"},
        {"run -password \"s\"", "run -password \"********\""},
        {"run -password \"open to end", "run -password \"********"},
        // every occurrence is masked
        {"a -password \"p1\" b -password \"p2\"", "a -password \"********\" b -password \"********\""},
        // a quote inside the password does not end it
        {"a -password \"pa\"ss\" -u x", "a -password \"********\" -u x"},
        {"a -password \"pa\\\" ss\" -u x", "a -password \"********\" -u x"},
        {"a -password \"\" -u x", "a -password \"********\" -u x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, StringUtils::maskScript(c.in)) << c.in;
    }
}

TEST(StringUtils, ClusterNodeMessage) {
    struct Case {
        const char* err;
        const char* wrn;
        const char* state;
        const char* out;
    };
    // Error and warning are trimmed and lose one final dot before the sentence adds its own:
    // "timeout." becomes "timeout", and "e.." becomes "e." and ends in two dots again. A text of
    // blanks only counts as absent. The node state is mentioned only when there is neither an
    // error nor a warning.
    const Case cases[] = {
        {"", "", "active", "Failed to validate cluster node at IP 192.0.2.5 as the node state is Primary."},
        {"", "", "passive", "Failed to validate cluster node at IP 192.0.2.5 as the node state is Secondary."},
        {"timeout.", "clock skew", "active",
         "Failed to validate cluster node at IP 192.0.2.5 with error timeout (Warning: clock skew)."},
        {"  \t", " w. ", "active", "Failed to validate cluster node at IP 192.0.2.5 (Warning: w)."},
        {"e..", "   ", "active", "Failed to validate cluster node at IP 192.0.2.5 with error e.."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, StringUtils::GetAgFormatedErrorMsg("192.0.2.5", c.err, c.wrn, c.state));
    }
}

TEST(StringUtils, RandomUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = strings::getRandomUUID();
        // 32 hex digits and four dashes.
        ASSERT_EQ(36u, u.size());
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ('-', u[k]);
            } else {
                EXPECT_NE(std::string::npos, std::string("0123456789abcdef").find(u[k])) << u;
            }
        }
        // The digit at index 14 is the version, 4 for random identifiers, and the one at index 19
        // carries the variant bits, which limits it to 8, 9, a or b.
        EXPECT_EQ('4', u[14]);
        EXPECT_NE(std::string::npos, std::string("89ab").find(u[19]));
        seen.insert(u);
    }
    // The set drops duplicates, so a size of 50 means that no value came up twice.
    EXPECT_EQ(50u, seen.size());
}

TEST(StringUtils, CharacterSetsCopy) {
    // The two-byte UTF-8 character comes back as the same two bytes: the input is copied, not
    // converted.
    EXPECT_EQ("h\xc3\xa9", StringUtils::UTF82WS("h\xc3\xa9"));
    EXPECT_EQ("x", StringUtils::WS2UTF8(std::string("x")));
    EXPECT_EQ("z", StringUtils::WS2Zip("z"));
}

}  // namespace
