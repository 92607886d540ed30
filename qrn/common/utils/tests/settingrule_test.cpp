/*
 * Checks how a rule turns setting text into a number: as a whole decimal, as the leading digits of
 * a longer text, or as octal, each within a range. One table runs every text through its rule, and
 * a refused text must leave the caller's variable alone.
 */
#include "qrn/common/utils/SettingRule.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(SettingRule, EachFormReadsItsNumbersAndRefusesTheRest) {
    const SettingRule whole{SettingRule::WHOLE, 1, 2147483647, 600};
    // The upper limit is the largest megabyte count whose byte value still fits in 64 signed bits:
    // 8796093022207 << 20 fits, one more would overflow.
    const SettingRule leading{SettingRule::LEADING, 1, INT64_MAX >> 20, 25};
    // Digits are read in base 8 with or without a leading zero, so "640" is 416. "1000" is 512,
    // one above the limit 0777 = 511.
    const SettingRule octal{SettingRule::OCTAL, 0, 0777, 0644};
    struct Case {
        const SettingRule* rule;
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {&whole, "600", true, 600},
        {&whole, " +7 ", true, 7},
        {&whole, "2147483647", true, 2147483647},
        {&whole, "2147483648", false, 0},  // beyond the range, not wrapped
        {&whole, "3000000000", false, 0},
        {&whole, "600s", false, 0},
        {&whole, "0", false, 0},
        {&whole, "-1", false, 0},
        {&whole, "", false, 0},
        {&whole, "99999999999999999999", false, 0},
        {&leading, "10MB", true, 10},
        {&leading, "2048", true, 2048},
        {&leading, "0", false, 0},
        {&leading, "-1", false, 0},  // a sign is a sign, never a wrapped huge number
        {&leading, "MB", false, 0},
        {&leading, "8796093022207", true, INT64_MAX >> 20},
        {&leading, "8796093022208", false, 0},
        {&octal, "640", true, 0640},
        {&octal, "0640", true, 0640},
        {&octal, "0", true, 0},
        {&octal, "9", false, 0},
        {&octal, "1000", false, 0},
        {&octal, "-1", false, 0},
        {&octal, "rw-r--r--", false, 0},
    };
    for (const auto& c : cases) {
        // A marker that no case expects, so a failed read that writes anything to its output is
        // caught.
        int64_t v = -12345;
        EXPECT_EQ(c.ok, c.rule->read(c.text, v)) << c.text;
        EXPECT_EQ(c.ok ? c.value : -12345, v) << c.text;
    }
}
