#pragma once
// How one numeric setting of the configuration file is read and which values it may
// take. Every reader of a setting (the start-up, the live log watcher, a remote change)
// goes through its one rule, so that a value is never taken at one entry and refused at
// another.

#include <cstdint>
#include <string>

struct SettingRule {
    enum Form {
        WHOLE,    // the whole text is a decimal number: "600"; "600s" is refused
        LEADING,  // the text's leading decimal number: "10MB" is 10
        OCTAL,    // the text's leading octal digits: "0640" and "640" are 0640; "9" is refused
    };
    Form form;
    int64_t min;
    int64_t max;
    int64_t fallback;  // the built-in default, for a value that is refused

    // The value of `text`; false when it holds no number of the rule's form, or one
    // outside [min, max] (a leading "-" is a negative number, never a wrapped one).
    bool read(const std::string& text, int64_t& value) const;
};

// The log's rotation settings, read alike by the daemon's start and the live watcher.
namespace log_setting_rules {
extern const SettingRule COUNT;        // "LogCount": files kept
extern const SettingRule SIZE_MB;      // "LogSize": rotation size in megabytes
extern const SettingRule PERMISSIONS;  // "LogPermissions": mode bits in octal
}  // namespace log_setting_rules
