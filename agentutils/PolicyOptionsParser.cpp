/*
 * Looks up, changes and removes "name#value" entries in one option string. Each call splits the
 * string afresh, so no parsed copy can go stale. Within an entry a doubled separator stands for a
 * literal one; splitting reduces it, and the writing methods escape it again before they store the
 * string. Lookups trim the stored key and match case, whereas changes and removals compare the
 * untrimmed key and ignore case.
 */
#include "agentutils/PolicyOptionsParser.h"

#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kSpace = " \t\n\v\f\r";

// Only the first character of the configured separator counts.
char separator() { return POLICYOPTION_ARG_SEPARATOR.empty() ? '|' : POLICYOPTION_ARG_SEPARATOR[0]; }

std::vector<std::string> entries(const std::string& options) {
    std::vector<std::string> items;
    split(options, separator(), items);
    return items;
}

// The entry's key when it has a "#".
bool rawKey(const std::string& entry, std::string& key) {
    const auto hash = entry.find('#');
    if (hash == std::string::npos) return false;
    key = entry.substr(0, hash);
    return true;
}

// The value is everything after the first "#", untrimmed, so "a#b#c" gives "b#c". It is left
// untouched when nothing matches.
bool matchesTrimmed(const std::string& entry, const std::string& name, std::string& value) {
    std::string key;
    if (!rawKey(entry, key)) return false;
    strings::trim(key, kSpace);
    if (key.empty() || key != name) return false;
    value = entry.substr(entry.find('#') + 1);
    return true;
}

}  // namespace

// With "|", "a||b|c" gives "a|b" and "c". A leading separator yields an empty item, a trailing one
// yields none. Items are added to what the vector already holds.
void split(const std::string& text, char separator, std::vector<std::string>& items) {
    std::string current;
    for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c != separator) {
            current += c;
        } else if (i + 1 < text.size() && text[i + 1] == separator) {
            current += separator;
            // Skips the second of the pair, which would otherwise be read as a separator.
            ++i;
        } else {
            items.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) items.push_back(current);
}

bool PolicyOptionsParser::findValue(const std::string& name, std::string& value) const {
    for (const auto& e : entries(options_)) {
        if (matchesTrimmed(e, name, value)) return true;
    }
    return false;
}

// For repeated names: "a#1|a#2" gives 2 here and 1 from findValue().
bool PolicyOptionsParser::findLastValue(const std::string& name, std::string& value) const {
    const auto items = entries(options_);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (matchesTrimmed(*it, name, value)) return true;
    }
    return false;
}

// The doubling rule holds for commas too: "x,y,,z" gives "x" and "y,z".
bool PolicyOptionsParser::findValue(const std::string& name, std::vector<std::string>& values) const {
    std::string text;
    if (!findValue(name, text)) return false;
    split(text, ',', values);
    return true;
}

// False means either that the option is absent or that decoding failed.
bool PolicyOptionsParser::findPasswordValue(const std::string& name, std::string& value) const {
    std::string text;
    if (!findValue(name, text)) return false;
    return EncHelper::decodeDecryptAes256(text, value);
}

// Rewrites every matching entry, keeping the key as stored; an empty value drops them. An unknown
// name is not added, and the string stays unchanged.
bool PolicyOptionsParser::updateValue(const std::string& name, const std::string& value) {
    const char sep = separator();
    bool found = false;
    std::string out;
    for (const auto& e : entries(options_)) {
        std::string key;
        std::string written = e;
        if (rawKey(e, key) && strings::iequals(key, name)) {
            found = true;
            written = value.empty() ? std::string() : key + "#" + value;
        }
        if (written.empty()) continue;
        if (!out.empty()) out += sep;
        // Without this, a literal separator inside an entry would split it on the next read.
        out += StringUtils::escapeDelimiter(written, sep);
    }
    if (!found) return false;
    options_ = out;
    return true;
}

// {"x","y"} is stored as "name#x#y"; an empty list removes the option.
bool PolicyOptionsParser::updateValue(const std::string& name, const std::vector<std::string>& value) {
    return updateValue(name, StringUtils::join(value, "#"));
}

bool PolicyOptionsParser::deleteOption(const std::string& name) {
    const char sep = separator();
    auto items = entries(options_);
    for (auto it = items.begin(); it != items.end(); ++it) {
        std::string key;
        if (rawKey(*it, key) && strings::iequals(key, name)) {
            // Removes only the first match. The erase invalidates the iterator, so the loop must
            // not continue after it.
            items.erase(it);
            std::vector<std::string> escaped;
            for (const auto& e : items) escaped.push_back(StringUtils::escapeDelimiter(e, sep));
            options_ = StringUtils::join(escaped, std::string(1, sep));
            return true;
        }
    }
    return false;
}
