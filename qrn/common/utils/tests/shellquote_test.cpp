/*
 * Checks shell quoting and regular expression escaping by running the results through the real
 * shell, grep, sed and awk rather than only comparing strings. Quoted values must come back from
 * printf byte for byte, and an escaped literal must select exactly one line from a file of near
 * matches. A few fixed forms are pinned as text as well.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "qrn/common/utils/EscapeHelper.h"

namespace {

// Runs a shell command line and returns its standard output.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads until fread returns 0 and appends by length, so line breaks and other bytes arrive
    // unaltered. The comparisons rely on that, as trailing line breaks are not trimmed.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

// Covers the characters a shell gives meaning to, such as quotes, expansions, separators, globs
// and line breaks, plus a leading dash and the empty string, which vanishes as an argument unless
// it is quoted.
const std::vector<std::string>& hostileValues() {
    static const std::vector<std::string> values = {
        "plain",
        "two words",
        "it's",
        "''",
        "\"double\"",
        "$(touch /nonexistent/pwned)",
        "`id`",
        "a;b",
        "a|b",
        "a&&b",
        "line\nbreak",
        "tab\there",
        "back\\slash",
        "$HOME",
        "*",
        "-n",
        "/dev/dsk/c0t0d0s0",
        ".[*$^+?(){}|]/\\",
        "",
    };
    return values;
}

TEST(ShellQuote, FixedForms) {
    EXPECT_EQ("''", EscapeHelper::shellQuote(""));
    EXPECT_EQ("'a b'", EscapeHelper::shellQuote("a b"));
    // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
    // quote is added and the quoting is opened again: 'it' then \' then 's'.
    EXPECT_EQ("'it'\\''s'", EscapeHelper::shellQuote("it's"));
    EXPECT_EQ("''\\'''", EscapeHelper::shellQuote("'"));
}

// The shell's printf repeats its format for each argument. For "two words" given twice the output
// is [two words][two words]; without quoting it would be four frames.
TEST(ShellQuote, EachValueReachesArgvUnchanged) {
    for (const std::string& v : hostileValues()) {
        // Each argument framed, so that a split or a lost empty word shows.
        const std::string out = shell("printf '[%s]' " + EscapeHelper::shellQuote(v) + " " +
                                      EscapeHelper::shellQuote(v));
        EXPECT_EQ("[" + v + "][" + v + "]", out) << v;
    }
}

class RegexLiteral : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/regexliteral.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        file_ = dir_ + "/lines";
    }
    // The file goes first, because rmdir removes only an empty directory.
    void TearDown() override {
        ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
    }
    // A file holding `text` on its own line among lines that a pattern reading any of
    // its characters as an operator would match too.
    void writeLines(const std::string& text) {
        std::ofstream f(file_);
        // For "a.b" the half is one character, so this line is "xa" and must not be selected.
        f << "x" << text.substr(0, text.size() / 2) << "\n"  // a part only
          << "QQQQ\n"
          << "prefix " << text << " suffix\n"
          << "\n";
        // One line per character catches a pattern read as alternatives or as a bracket set: "a|b"
        // taken as an operator would select ZaZ. A line break is written as n so that it does not
        // split its own line, and a dot as A.
        for (char c : text) {
            f << "Z" << (c == '\n' ? 'n' : c == '.' ? 'A' : c) << "Z\n";
        }
    }
    std::string dir_;
    std::string file_;
};

TEST_F(RegexLiteral, MatchesOnlyTheLiteralTextInEveryTool) {
    const std::vector<std::string> texts = {
        "a.b", "a*", "^start", "end$", "x+y", "x?y", "(group)", "{1,2}", "a|b",
        "[abc]", "back\\slash", "/dev/dsk/c0t0d0s0", "it's", ".[*$^+?(){}|]/\\", "a\\1",
        "\\(x\\)", "$(id)",
    };
    for (const std::string& t : texts) {
        writeLines(t);
        const std::string file = EscapeHelper::shellQuote(file_);
        const std::string grepRe = EscapeHelper::regexLiteral(t);
        // sed and awk get the pattern between slashes, so a slash in the text must be escaped for
        // them; grep takes the pattern as a plain argument and needs no delimiter.
        const std::string slashRe = EscapeHelper::regexLiteral(t, '/');
        const std::string expected = "prefix " + t + " suffix\n";
        struct Tool {
            const char* name;
            std::string command;
        };
        // One escaped form has to work in both basic and extended syntax. Error output is merged
        // into the result, so even a warning about a stray backslash fails the comparison. The
        // double dash keeps a pattern from being taken for an option.
        const Tool tools[] = {
            {"grep", "grep -- " + EscapeHelper::shellQuote(grepRe) + " " + file + " 2>&1"},
            {"grep -E", "grep -E -- " + EscapeHelper::shellQuote(grepRe) + " " + file + " 2>&1"},
            {"sed", "sed -n " + EscapeHelper::shellQuote("/" + slashRe + "/p") + " " + file + " 2>&1"},
            {"sed -E", "sed -E -n " + EscapeHelper::shellQuote("/" + slashRe + "/p") + " " + file + " 2>&1"},
            {"awk", "awk " + EscapeHelper::shellQuote("/" + slashRe + "/") + " " + file + " 2>&1"},
        };
        for (const Tool& tool : tools) {
            EXPECT_EQ(expected, shell(tool.command)) << tool.name << " with " << t;
        }
    }
}

// The break is escaped as a backslash and the letter n, which keeps the script on one line. Both
// tools read the file line by line, so no line can contain a break and nothing is printed.
TEST_F(RegexLiteral, LineBreakInAwkAndSedNeverMatchesALine) {
    writeLines("a\nb");
    const std::string re = EscapeHelper::regexLiteral("a\nb", '/');
    EXPECT_EQ("a\\nb", re);
    const std::string file = EscapeHelper::shellQuote(file_);
    EXPECT_EQ("", shell("sed -n " + EscapeHelper::shellQuote("/" + re + "/p") + " " + file));
    EXPECT_EQ("", shell("awk " + EscapeHelper::shellQuote("/" + re + "/") + " " + file));
}

TEST(RegexLiteralForms, Delimiter) {
    EXPECT_EQ("a/b", EscapeHelper::regexLiteral("a/b"));
    EXPECT_EQ("a\\/b", EscapeHelper::regexLiteral("a/b", '/'));
    // Any delimiter can be named; here the bar is escaped because it is the delimiter.
    EXPECT_EQ("a\\|b", EscapeHelper::regexLiteral("a|b", '|'));
    // A dot is put in brackets, while a caret and a backslash take a backslash in front.
    EXPECT_EQ("[.]\\^\\\\", EscapeHelper::regexLiteral(".^\\"));
}

}  // namespace
