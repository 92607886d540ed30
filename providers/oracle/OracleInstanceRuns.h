#pragma once
// Reading the answers of the instance model's queries, and the checks a value passes
// before it goes into SQL or a script's arguments.

#include <cstdint>
#include <string>
#include <vector>

namespace oracle_runs {

// The run returned 0 with a non-empty answer that is not "no output".
bool hasValue(int rc, const std::string& out);
// The run returned 0 and the answer holds neither "ORA-" nor "SP2-".
bool clean(int rc, const std::string& out);
bool contains(const std::string& text, const char* marker);

// Stream extraction: leading blanks skipped, 0 when no number starts the text.
uint64_t readU64(const std::string& text);
int readInt(const std::string& text);
// strtol with the given base (0 honours "0x" and a leading 0); false when nothing reads.
bool readBase(const std::string& text, int base, long long& value);
std::vector<std::string> words(const std::string& text);
bool allDigits(const std::string& text);

// Values allowed into SQL or a script's arguments.
bool isTime(const std::string& v);        // YYYY-MM-DD HH:MM:SS
bool isSidSerial(const std::string& v);   // digits,digits
bool isNumber(const std::string& v);      // digits
bool isTag(const std::string& v);         // [A-Za-z0-9_]{1,30}
bool isDnfsPart(const std::string& v);    // no quote, blank, ";" or ","
// A script argument the helper hands over as one double-quoted word.
std::string quotedArg(const std::string& v);

}  // namespace oracle_runs
