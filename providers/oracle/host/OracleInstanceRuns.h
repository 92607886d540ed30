#pragma once
// Reading the answers of the instance model's queries, and the checks a value passes
// before it goes into SQL or a script's arguments.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace oracle_runs {

// The run returned 0 with a non-empty answer that is not "no output".
bool hasValue(int rc, const std::string& out);
// The helper's answer for no row: the whole answer, never a row holding the words.
bool noRows(const std::string& out);
// The run returned 0 and the answer holds neither "ORA-" nor "SP2-".
bool clean(int rc, const std::string& out);
bool contains(const std::string& text, const char* marker);

// The first line of an answer that is an Oracle tool's error (ORA-, SP2-, RMAN-, or
// SQL*Plus's "ERROR:" header), else empty.
std::string errorLine(const std::string& out);
// The one reading rule of every answer: a failed run, or one whose text holds an error
// line, is a failure; the text is logged with the query's name. True when the answer may
// be read as a value.
bool answered(const char* what, int rc, const std::string& out);
// The whole answer (blanks around it aside) as a decimal number; false for anything
// else, "1.2346E+10", "12 rows", an empty text or one past the type's range.
bool wholeU64(const std::string& text, uint64_t& value);
bool wholeInt(const std::string& text, int& value);
// As wholeU64, 0 when the text is not one whole number.
uint64_t readU64(const std::string& text);
int readInt(const std::string& text);
// strtol with the given base (0 honours "0x" and a leading 0); false when nothing reads.
bool readBase(const std::string& text, int base, long long& value);
std::vector<std::string> words(const std::string& text);
// Each line that is not blank, without the blanks around it (rows that may hold blanks).
std::vector<std::string> lines(const std::string& text);
// A row of several columns of which one may hold blanks: its first `front` and last `back`
// words go to `ends` (in order), and what lies between them, blanks inside it kept, to
// `middle`. False when the row has no word left for the middle.
bool splitRow(const std::string& row, size_t front, size_t back, std::vector<std::string>& ends,
              std::string& middle);
bool allDigits(const std::string& text);

// Names as the database prints them: one of the view's words (ARCHIVELOG, PRIMARY,
// READ WRITE...), an absolute or ASM path, an Oracle identifier, a release banner.
bool isOneOf(const std::string& v, std::initializer_list<const char*> words);
bool isFilePath(const std::string& v);       // "/..." or "+DG..." on one line
bool isIdentifier(const std::string& v);     // [A-Za-z][A-Za-z0-9_$#]*
bool isReleaseBanner(const std::string& v);  // "... Release 19.0.0.0.0 ..."
// A name, checked; the text is logged when it fails.
bool nameOf(const char* what, const std::string& v, bool (*check)(const std::string&));

// Values allowed into SQL or a script's arguments.
bool isTime(const std::string& v);        // YYYY-MM-DD HH:MM:SS
bool isSidSerial(const std::string& v);   // digits,digits
bool isNumber(const std::string& v);      // digits
bool isTag(const std::string& v);         // [A-Za-z0-9_]{1,30}
bool isDnfsPart(const std::string& v);    // no quote, blank, ";" or ","
// A script argument the helper hands over as one double-quoted word.
std::string quotedArg(const std::string& v);

}  // namespace oracle_runs
