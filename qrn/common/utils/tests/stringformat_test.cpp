/*
 * Checks a printf-like formatter in which the type of the argument, more than the letter in the
 * directive, decides what is printed. One form writes into a caller's buffer and returns a length;
 * the other returns a string that grows as needed. The tests pin the cut at the end of a buffer, a
 * long table of directive and type pairs, and what happens to directives that are incomplete or
 * take no argument.
 */
#include "qrn/common/utils/StringFormat.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/LastError.h"

// Stand-in for the copy engine's counter type: derived from std::atomic<T>.
template <typename T>
class kdr_atomic : public std::atomic<T> {
public:
    explicit kdr_atomic(T v) : std::atomic<T>(v) {}
};

namespace {

// The three enums differ in what could go wrong when they are printed as numbers: a plain one, one
// with a negative value, and a scoped one stored in an unsigned char, which must print as 3 and
// not as a character.
enum Small { SMALL_A = 3 };
enum Status { STATUS_COMPLETED = -1, STATUS_OK = 0 };
enum class Scoped : unsigned char { VALUE = 3 };

// The return value is the text length when everything fits and the buffer size when it was cut.
// The first text has 15 characters and fits in 16 with its NUL; with size 10 only nine characters
// remain and 10 is returned.
TEST(StringFormat, BufferFormCutsAndReportsTheCut) {
    char buf[32];
    EXPECT_EQ(15u, strings::format(buf, 16, "%-5s|%5d|%,d", "ab", 42, 12345));
    EXPECT_STREQ("ab|   42|12,345", buf);
    EXPECT_EQ(10u, strings::format(buf, 10, "%-5s|%5d|%,d", "ab", 42, 12345));
    EXPECT_STREQ("ab|   42|", buf);

    EXPECT_EQ(7u, strings::format(buf, 8, "abcdefg"));
    EXPECT_STREQ("abcdefg", buf);
    // Eight characters need nine bytes, so a size of 8 already counts as a cut, while the seven
    // above fit exactly.
    EXPECT_EQ(8u, strings::format(buf, 8, "abcdefgh"));
    EXPECT_STREQ("abcdefg", buf);

    buf[0] = 'x';
    // Even an empty result writes the NUL, overwriting the earlier x.
    EXPECT_EQ(0u, strings::format(buf, 8, ""));
    EXPECT_EQ('\0', buf[0]);

    // A cut inside a directive's rendering still ends in a NUL inside the buffer.
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(6u, strings::format(buf, 6, "%s", "abcdefghij"));
    EXPECT_STREQ("abcde", buf);
    // Size 6 allows five characters and the NUL at index 5; the byte at index 6 must keep its
    // filler.
    EXPECT_EQ('z', buf[6]);
    EXPECT_EQ(4u, strings::format(buf, 4, "%d", 123456));
    EXPECT_STREQ("123", buf);
    // The full text would be 1,234,567; the cut counts separators like any other character.
    EXPECT_EQ(5u, strings::format(buf, 5, "%,d", 1234567));
    EXPECT_STREQ("1,23", buf);
}

// The actual text is produced while the table is built, so the loop over it only compares.
struct Case {
    const char* expected;
    std::string actual;
};

TEST(StringFormat, ArgumentTypeDecidesTheRendering) {
    // A null text pointer prints as (null) under %s but as a zero address under %p.
    const char* nullText = nullptr;
    const wchar_t* nullWide = nullptr;
    int object = 0;
    unsigned char bytes[16] = {};
    // 420 is 0644 in octal, which is what %04o must show. Atomics cannot be copied, so the
    // formatter has to accept them by reference and read the value.
    std::atomic<unsigned int> mode(420);
    kdr_atomic<unsigned long long> counter(5);
    // Some rules the rows pin down: text ignores width and precision, so %5s leaves "abc" alone,
    // while an integer under %.5s becomes 00042. Hex and octal keep the argument's own width, so a
    // short of -1 is ffff, not ffffffff; a char is widened to 16 bits and gives 177777. A
    // directive with no argument left prints a marker, and surplus arguments are ignored. With
    // %,08d, 1234 is first padded to 00001234 and then grouped to 00,001,234.
    const Case cases[] = {
        {"x and <missing parameter>", strings::format("%s and %s", "x")},
        {"x", strings::format("x", 1, 2)},
        {"100", strings::format("100%")},
        {"100%", strings::format("100%%")},
        {"a", strings::format("%5%", "a")},
        {"abc ", strings::format("abc %5", 1)},
        {"42", strings::format("%s", 42)},
        {"   42", strings::format("%5s", 42)},
        {"00042", strings::format("%.5s", 42)},
        {"abc", strings::format("%5s", "abc")},
        {"abc", strings::format("%.1s", "abc")},
        {"abc", strings::format("%d", "abc")},
        {"1", strings::format("%d", true)},
        {"true", strings::format("%s", true)},
        {"false", strings::format("%5s", false)},
        {"A", strings::format("%c", 'A')},
        {"65", strings::format("%c", 65)},
        {"-1", strings::format("%u", -1)},
        {"4294967295", strings::format("%d", 4294967295u)},
        {"70000", strings::format("%lld", 70000)},
        {"70000", strings::format("%I64d", 70000)},
        {"70000", strings::format("%zu", 70000)},
        {"70000", strings::format("%hd", 70000)},
        {"ffffffff", strings::format("%x", -1)},
        {"FF", strings::format("%X", static_cast<unsigned char>(255))},
        {"ffff", strings::format("%x", static_cast<short>(-1))},
        {"177777", strings::format("%o", static_cast<char>(-1))},
        {"1.500000", strings::format("%f", 1.5)},
        {"1.500000", strings::format("%Lf", 1.5)},
        {"1.500000", strings::format("%f", 1.5L)},
        {"1.5", strings::format("%s", 1.5f)},
        {"42", strings::format("%.2f", 42)},
        {"(null)", strings::format("%s", nullText)},
        {"(null)", strings::format("%s", nullWide)},
        {"0x00000000", strings::format("%p", nullText)},
        {"3", strings::format("%d", SMALL_A)},
        {"3", strings::format("%s", SMALL_A)},
        {"3", strings::format("%x", Scoped::VALUE)},
        {"-1", strings::format("%d", STATUS_COMPLETED)},
        {"-1", strings::format("%s", STATUS_COMPLETED)},
        {"ffffffff", strings::format("%x", STATUS_COMPLETED)},
        {"5", strings::format("%s", counter)},
        {"5", strings::format("%d", counter)},
        {"5", strings::format("%5d", counter)},
        {"5000000000", strings::format("%Q", 5000000000ULL)},
        {"4096", strings::format("%B", 4096u)},
        {"7", strings::format("%:", 7L)},
        {"0644", strings::format("%04o", mode)},
        {"wide", strings::format("%s", L"wide")},
        {"wide", strings::format("%s", std::wstring(L"wide"))},
        {"std", strings::format("%d", std::string("std"))},
        {"/tmp/x", strings::format("%d", boost::filesystem::path("/tmp/x"))},
        {"1,234,567", strings::format("%,d", 1234567)},
        {"-1,234", strings::format("%,d", -1234)},
        {"123", strings::format("%,d", 123)},
        {"00,001,234", strings::format("%,08d", 1234)},
        // Separators go between the digits only, never into blank padding; the width
        // applies before grouping, as with zeros above.
        {"1,234      |", strings::format("%-,10d|", 1234)},
        {"      1,234", strings::format("%,10d", 1234)},
        {"+1,234,567", strings::format("%+,d", 1234567)},
        {"18,446,744,073,709,551,615", strings::format("%,Q", 18446744073709551615ULL)},
        // Spec characters that would make snprintf read a second argument are dropped.
        {"42", strings::format("%*d", 42)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.actual);
    }
    const std::string objectText = strings::format("%s", &object);
    EXPECT_EQ(strings::format("%p", static_cast<const void*>(&object)), objectText);
    char expected[64];
    // Addresses have at least eight hex digits, filled with zeros, and more when needed.
    std::snprintf(expected, sizeof(expected), "0x%08llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes)));
    // An array of unsigned char is treated as raw memory, so %s prints its address instead of
    // reading it as text.
    EXPECT_EQ(expected, strings::format("%s", bytes));
    // Every digit of a 64-bit address.
    std::snprintf(expected, sizeof(expected), "0x%08llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
    EXPECT_EQ(expected, strings::format("%p", &object));
}

// The %p check holds only if c_str() returns the same address on each call for an unchanged
// object.
TEST(StringFormat, LastErrorPrintsItsTextExceptForP) {
    const LastError error(2);
    EXPECT_EQ(error.str(), strings::format("%s", error));
    EXPECT_EQ(error.str(), strings::format("%d", error));
    char expected[64];
    std::snprintf(expected, sizeof(expected), "0x%08llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(error.c_str())));
    EXPECT_EQ(expected, strings::format("%p", error));
}

// The id fills %t from the running thread, so "x" must still be there for the %s that follows.
TEST(StringFormat, ThreadIdTakesNoArgument) {
    const std::string expected =
        std::to_string(static_cast<long long>(static_cast<uint64_t>(pthread_self()))) + ": x";
    EXPECT_EQ(expected, strings::format("%t: %s", "x"));
}

TEST(StringFormat, GrowingFormHoldsTheWholeText) {
    const std::string longText(200, 'q');
    EXPECT_EQ(longText, strings::format("%s", longText));
    EXPECT_EQ("", strings::format(""));
    // A grouped number rendered again after the string grew keeps its separators.
    EXPECT_EQ("abcdefghijklmno 1,234,567,890", strings::format("abcdefghijklmno %,d", 1234567890));
    // The thread id rendered again after a growth does not consume an argument.
    const std::string tid =
        std::to_string(static_cast<long long>(static_cast<uint64_t>(pthread_self())));
    // If the repeated pass over %t used up an argument, "next" would be missing here.
    EXPECT_EQ("abcdefghijk " + tid + " next", strings::format("abcdefghijk %t %s", "next"));
}

TEST(StringFormat, ManyArgumentsAllRender) {
    // Forty arguments run through 0 to 9 four times, so one that is lost, repeated or out of order
    // breaks the sequence.
    const std::string text = strings::format(
        "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 0, 1,
        2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2,
        3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ("0123456789012345678901234567890123456789", text);
}

}  // namespace
