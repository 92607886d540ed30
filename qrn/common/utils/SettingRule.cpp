#include "qrn/common/utils/SettingRule.h"

#include "qrn/common/utils/StringUtils.h"

namespace {

bool readWhole(const std::string& text, int64_t& value) {
    const std::string t = strings::trim_copy(text, " \t");
    size_t i = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return strings::leadingInteger(t, value);
}

}  // namespace

bool SettingRule::read(const std::string& text, int64_t& value) const {
    int64_t n = 0;
    bool ok = false;
    switch (form) {
    case WHOLE:
        ok = readWhole(text, n);
        break;
    case LEADING:
        ok = strings::leadingInteger(text, n);
        break;
    case OCTAL:
        ok = strings::leadingInteger(text, n, 8);
        break;
    }
    if (!ok || n < min || n > max) return false;
    value = n;
    return true;
}

namespace log_setting_rules {
const SettingRule COUNT{SettingRule::LEADING, 1, INT32_MAX, 20};
// Below 1 MB the log would rotate after every line; above this the byte count would not
// fit a signed 64-bit number.
const SettingRule SIZE_MB{SettingRule::LEADING, 1, INT64_MAX >> 20, 25};
const SettingRule PERMISSIONS{SettingRule::OCTAL, 0, 0777, 0644};
}  // namespace log_setting_rules
