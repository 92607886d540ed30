#pragma once

#include <string>
#include <vector>

// Cuts `text` at `separator`, appending to `items`; a doubled separator stands for one
// separator inside an entry. A single separator always ends an entry (also an empty one);
// the last entry is appended only when it is not empty.
void split(const std::string& text, char separator, std::vector<std::string>& items);

// Look-ups in an options text of "key#value" entries separated by "|" ("||" is a "|"
// inside an entry; the value is everything after the first "#").
class PolicyOptionsParser {
public:
    explicit PolicyOptionsParser(const std::string& options) : options_(options) {}

    // First entry whose trimmed key equals `name` exactly.
    bool findValue(const std::string& name, std::string& value) const;
    // Last such entry.
    bool findLastValue(const std::string& name, std::string& value) const;
    // The value cut at "," (",," is a comma inside an item), appended to `values`.
    bool findValue(const std::string& name, std::vector<std::string>& values) const;
    // The value decrypted from its AES text form. False when the key is absent or the
    // value cannot be decrypted (value then empty).
    bool findPasswordValue(const std::string& name, std::string& value) const;

    // Every entry whose untrimmed key equals `name` in any letter case gets `value`; an
    // empty value drops those entries. Never adds a key; false when none matched.
    bool updateValue(const std::string& name, const std::string& value);
    // The items joined with "#".
    bool updateValue(const std::string& name, const std::vector<std::string>& value);
    // Removes the first entry whose untrimmed key equals `name` in any letter case.
    bool deleteOption(const std::string& name);

    const std::string& getOptions() const { return options_; }

private:
    std::string options_;
};
