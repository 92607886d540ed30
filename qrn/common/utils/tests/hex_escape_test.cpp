/*
 * Pins the exact results of hex coding, password masking, escaping and random ranges. Many tests
 * walk a table of inputs and expected outputs, and coders that have a counterpart are also checked
 * by a round trip. Errors show up in different ways: the hex decoders return false,
 * unescapeFilename throws, and maskPassword hands back the input when it finds nothing to mask.
 * What an output buffer holds after a failure or a short input is part of what is checked.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/Rng.h"

namespace {

TEST(Hex, NybblesBothWays) {
    EXPECT_EQ('0', Hex::nybbleToHex(0, true));
    EXPECT_EQ('9', Hex::nybbleToHex(9, false));
    EXPECT_EQ('a', Hex::nybbleToHex(10, true));
    EXPECT_EQ('F', Hex::nybbleToHex(15, false));
    // Values outside 0 to 15 give the letter x in the requested case instead of an error.
    EXPECT_EQ('x', Hex::nybbleToHex(16, true));
    EXPECT_EQ('X', Hex::nybbleToHex(-1, false));
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(n, Hex::hexToNybble(Hex::nybbleToHex(n, true)));
        EXPECT_EQ(n, Hex::hexToNybble(Hex::nybbleToHex(n, false)));
    }
    EXPECT_EQ(-1, Hex::hexToNybble('g'));
    EXPECT_EQ(-1, Hex::hexToNybble(' '));
}

TEST(Hex, EncodeCase) {
    const unsigned char b[] = {0x0a, 0xff};
    EXPECT_EQ("0aff", Hex::encode(b, 2, true));
    EXPECT_EQ("0AFF", Hex::encode(b, 2, false));
    EXPECT_EQ("", Hex::encode(b, 0, true));
}

// The length is the room in the buffer, not the size expected: two bytes decode into room for
// four. It must not exceed the 4 bytes of buf in any case.
TEST(Hex, DecodeIntoBuffer) {
    struct Case {
        const char* text;
        size_t length;
        bool ok;
    };
    const Case cases[] = {
        {" 0X0aFf ", 2, true},  // trimmed, prefix dropped, mixed case
        {"0aff", 4, true},      // room to spare
        {"abc", 2, false},      // odd length
        {"zz", 1, false},       // not hex
        {"aabb", 1, false},     // too long for the buffer
        {"", 1, true},          // nothing to decode
        {"0x", 1, true},
    };
    for (const Case& c : cases) {
        unsigned char buf[4] = {0, 0, 0, 0};
        EXPECT_EQ(c.ok, Hex::decode(c.text, buf, c.length)) << c.text;
    }
    unsigned char buf[2] = {0, 0};
    ASSERT_TRUE(Hex::decode(" 0X0aFf ", buf, 2));
    EXPECT_EQ(0x0a, buf[0]);
    EXPECT_EQ(0xff, buf[1]);
    // A null buffer is refused although the text is valid.
    EXPECT_FALSE(Hex::decode("00", nullptr, 1));
}

// The pair "10" is stored, "zz" stops the decoding and "30" is never reached, so after a failure
// the buffer can hold a partial result.
TEST(Hex, DecodeStopsAtBadPairKeepingEarlierBytes) {
    unsigned char buf[3] = {1, 2, 3};
    EXPECT_FALSE(Hex::decode("10zz30", buf, 3));
    EXPECT_EQ(0x10, buf[0]);
    EXPECT_EQ(2, buf[1]);
    EXPECT_EQ(3, buf[2]);
}

TEST(Hex, FixedFormsRoundTripAndShortText) {
    unsigned char d[32];
    for (int i = 0; i < 32; ++i) {
        // The largest product is 31 * 7 = 217, so every value fits a byte and all differ; a
        // swapped or lost byte is noticed.
        d[i] = static_cast<unsigned char>(i * 7);
    }
    const std::string text = Hex::encode(d, true);
    EXPECT_EQ(64u, text.size());
    unsigned char back[32] = {};
    ASSERT_TRUE(Hex::decode(text, back));
    EXPECT_EQ(0, memcmp(d, back, 32));

    unsigned char h[20];
    memset(h, 0xee, sizeof(h));
    // Text shorter than the array is a success, so the return value alone doesn't say that all 20
    // bytes were filled.
    ASSERT_TRUE(Hex::decode("0102030405", h));
    EXPECT_EQ(5, h[4]);
    EXPECT_EQ(0xee, h[5]);  // the rest is left as it was
    unsigned char tooLong[20];
    // 42 digits make 21 bytes, one more than the array holds.
    EXPECT_FALSE(Hex::decode(std::string(42, 'a'), tooLong));
}

// Unlike the buffer form, the vector form treats empty or blank text as a failure. It also clears
// the vector, so no old bytes remain.
TEST(Hex, DecodeVectors) {
    std::vector<unsigned char> u{9, 9};
    EXPECT_FALSE(Hex::decode("", u));
    EXPECT_TRUE(u.empty());
    std::vector<char> c{1};
    EXPECT_FALSE(Hex::decode("   ", c));
    EXPECT_TRUE(c.empty());
    ASSERT_TRUE(Hex::decode("0x41ff", u));
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(0x41, u[0]);
    EXPECT_EQ(0xff, u[1]);
    EXPECT_FALSE(Hex::decode("abc", u));  // odd
}

// Each hidden character becomes one star, so the text keeps its length and the mask reveals how
// long the password was. In -password "ab"cd" -user x the quote after ab is followed by c and
// doesn't end the value; ab"cd gives five stars.
TEST(EscapeHelper, MaskPassword) {
    struct Case {
        const char* in;
        const char* start;
        const char* end;
        const char* out;
    };
    const Case cases[] = {
        {"x -password &quot;secret&quot; -u a", "-password &quot;", "&quot; ",
         "x -password &quot;******&quot; -u a"},
        // end tag missing: masked to the end
        {"pw=abc def", "pw=", ";", "pw=*******"},
        // empty end tag: masked to the end
        {"pw=abc", "pw=", "", "pw=***"},
        // every occurrence
        {"a pw='x1' b pw='y22' c", "pw='", "'", "a pw='**' b pw='***' c"},
        // no start tag
        {"nothing here", "pw=", "'", "nothing here"},
        // empty start tag changes nothing
        {"pw='x'", "", "'", "pw='x'"},
        // a quote inside the password does not end it early
        {"-password \"ab\"cd\" -user x", "-password \"", "\"", "-password \"*****\" -user x"},
        {"<cmd password=\"a\"b\"/>", "password=\"", "\"", "<cmd password=\"***\"/>"},
        // a closing tag followed by something else still ends the value when it is the only one
        {"<pw>secret</pw><u>x</u>", "<pw>", "</pw>", "<pw>******</pw><u>x</u>"},
    };
    for (const Case& c : cases) {
        const std::string out = EscapeHelper::maskPassword(c.in, c.start, c.end);
        EXPECT_EQ(c.out, out) << c.in;
        EXPECT_EQ(strlen(c.in), out.size());
    }
}

TEST(EscapeHelper, Replacements) {
    EXPECT_EQ("it''s ''a''", EscapeHelper::escapeApostrophe("it's 'a'"));
    EXPECT_EQ("a%3Ab", EscapeHelper::escapeSpecialChars("a:b"));
    // Each listed character becomes % and its two-digit hex code, such as %3A for the colon; '-'
    // and 'x' pass unchanged.
    EXPECT_EQ("%3A%26%24%2A%3F%22%3C%3E%7C-x", EscapeHelper::escapeSpecialChars(":&$*?\"<>|-x"));
    // The second argument lists the characters to escape. The escape character is in that list
    // itself, so the final backslash is doubled.
    EXPECT_EQ("a\\.b\\\\", EscapeHelper::escapeChars("a.b\\", ".\\", '\\'));
    EXPECT_EQ("_a_b", EscapeHelper::escapeSlash("/a/b"));
    EXPECT_EQ("_a_b", EscapeHelper::escapeBackSlash("\\a\\b"));
    EXPECT_EQ("dg_a_b_c", EscapeHelper::replaceInvalidChars("dg/a:b.c", "/:. ", '_'));
}

// Bit 1 covers the newline and bit 2 the backslash; with 15 the tab is escaped as well.
TEST(EscapeHelper, EscapeFilename) {
    const std::string name = "a\nb\\c\td";
    EXPECT_EQ("a\\nb\\\\c\td", EscapeHelper::escapeFilename(name, 3));
    EXPECT_EQ("a\\nb\\c\td", EscapeHelper::escapeFilename(name, 1));
    EXPECT_EQ("a\\nb\\\\c\\td", EscapeHelper::escapeFilename(name, 15));
    // Flag value 1 is left out because it keeps backslashes bare, and the result can't be told
    // apart from real escapes when read back.
    for (unsigned flags : {3u, 7u, 15u}) {
        EXPECT_EQ(name, EscapeHelper::unescapeFilename(EscapeHelper::escapeFilename(name, flags), flags));
    }
}

// Octal escapes need bit 8 and take up to three digits: \1234 is octal 123, which is 83 or 'S',
// followed by a plain 4. An escape whose bit is not set throws, and so does a lone backslash at
// the end, even with no flags.
TEST(EscapeHelper, UnescapeFilename) {
    struct Case {
        const char* in;
        unsigned flags;
        const char* out;  // nullptr: throws
    };
    const Case cases[] = {
        {"\\101", 15, "A"},
        {"\\1234", 15, "S4"},
        {"x\\7", 15, "x\a"},
        {"\\101", 7, nullptr},
        {"abc\\", 15, nullptr},
        {"abc\\", 0, nullptr},
        {"\\n\\t\\\\", 7, "\n\t\\"},
        {"\\n", 6, nullptr},
        {"\\q", 15, nullptr},
        {"plain", 0, "plain"},
    };
    for (const Case& c : cases) {
        if (c.out == nullptr) {
            try {
                EscapeHelper::unescapeFilename(c.in, c.flags);
                // Reached only if no exception came; it records the failure without throwing.
                ADD_FAILURE() << c.in << " did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("unescapeFilename: invalid escape sequence found", e.what());
            }
        } else {
            EXPECT_EQ(c.out, EscapeHelper::unescapeFilename(c.in, c.flags)) << c.in;
        }
    }
    // The low 8 bits of a three-digit value above 0377.
    EXPECT_EQ(std::string(1, '\x01'), EscapeHelper::unescapeFilename("\\401", 8));
    EXPECT_TRUE(isOctalDigit('7'));
    EXPECT_FALSE(isOctalDigit('8'));
}

TEST(Rng, Ranges) {
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(5ull, rng::getRandomNumber<unsigned long long>(5, 5));
        const int v = rng::getRandomNumber(-3, 3);
        EXPECT_GE(v, -3);
        EXPECT_LE(v, 3);
    }
    // Here max - min + 1 wraps around to 0, so a range computed that way must not be used as a
    // divisor.
    rng::getRandomNumber<unsigned long long>(0, ULLONG_MAX);  // full range is allowed
}

}  // namespace
