#pragma once
// String helpers shared by the whole agent: StringUtils (splitting, joining, number
// texts, time parsing, command-line password masking, agent versions, case-insensitive
// orderings) and the free functions of namespace strings (trimming, prefix tests,
// case-insensitive equality, upper-casing, shell-character test, random UUIDs).
// All work on 8-bit strings unless a wide overload is named.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

enum SPLIT_FLAGS : unsigned int {
    SPLIT_COMPRESS_DELIMS = 1,         // a run of delimiters counts as one (wins over 2)
    SPLIT_DOUBLED_DELIMS_ESCAPED = 2,  // a doubled delimiter is one literal delimiter
};

class StringUtils {
public:
    // Agent version major.minor.patch.build; the build field may carry a suffix
    // ("1234-beta" reads as 1234). Throws std::runtime_error on a bad text.
    struct HYXVersion {
        uint32_t major;
        uint32_t minor;
        uint32_t patch;
        uint32_t build;

        HYXVersion() { major = minor = patch = build = 0; }
        explicit HYXVersion(const std::string& text);
        bool operator<(const HYXVersion& rhs) const;
    };

    struct DefaultDeref {
        static const std::string& toString(const std::string& s) { return s; }
        template <typename IT>
        std::string operator()(const IT& it) const { return toString(*it); }
    };
    struct MapKeyDeref {
        template <typename IT>
        std::string operator()(const IT& it) const { return it->first; }
    };
    struct MapValueDeref {
        template <typename IT>
        std::string operator()(const IT& it) const { return it->second; }
    };

    struct string_iless {
        bool operator()(const std::string& a, const std::string& b) const {
            return ::strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };
    struct string_igreater {
        bool operator()(const std::string& a, const std::string& b) const {
            return ::strcasecmp(a.c_str(), b.c_str()) > 0;
        }
    };

    // Clears `result`, then cuts `input` at every character of `delims`. An empty input
    // gives one empty token; the token after the last delimiter is always added.
    static void split(std::vector<std::string>& result, const std::string& input, const std::string& delims,
                      bool compressdelims);
    // Cuts at one delimiter with SPLIT_FLAGS. An empty input gives no field; a trailing
    // delimiter gives a trailing empty field.
    static std::vector<std::string> split(const std::string& input, char delimiter, unsigned int flags);
    // Doubles every delimiter: the inverse of split(..., SPLIT_DOUBLED_DELIMS_ESCAPED).
    static std::string escapeDelimiter(const std::string& input, char delimiter);

    // Separator before every element but while the text built so far is empty.
    template <typename IT, typename DEREF>
    static std::string join(IT first, IT last, const std::string& separator, DEREF deref) {
        std::string r;
        for (IT it = first; it != last; ++it) {
            if (!r.empty()) {
                r += separator;
            }
            r += deref(it);
        }
        return r;
    }
    template <typename CONTAINER>
    static std::string join(const CONTAINER& c, const std::string& separator) {
        return join(c.begin(), c.end(), separator, DefaultDeref());
    }
    template <typename MAP>
    static std::string joinKeys(const MAP& m, const std::string& separator) {
        return join(m.begin(), m.end(), separator, MapKeyDeref());
    }
    template <typename MAP>
    static std::string joinValues(const MAP& m, const std::string& separator) {
        return join(m.begin(), m.end(), separator, MapValueDeref());
    }

    static std::string toString(bool value);  // "true" / "false"
    static std::string toString(short value);
    static std::string toString(unsigned short value);
    static std::string toString(int value);
    static std::string toString(unsigned int value);
    static std::string toString(long value);
    static std::string toString(unsigned long value);
    static std::string toString(long long value);
    static std::string toString(unsigned long long value);
    static std::string toString(signed char value);    // the byte itself, not its number
    static std::string toString(unsigned char value);  // the byte itself, not its number

    // "%Y-%m-%d %H:%M:%S" as local time. False (result untouched) when it does not parse.
    static bool toTimet(const std::string& date, time_t& result);
    // With a zone "GMT", "UTC", "+hhmm", "-hhmm", "GMT+hhmm", "UTC-hhmm" the date is that
    // zone's wall-clock time (dst is then not used); with an empty or unknown zone it is
    // local time, dst "true"/"false" forcing daylight saving on or off.
    static bool toTimet(const std::string& date, const std::string& timeZone, const std::string& dst,
                        time_t& result);

    // -1 when a < b, 1 when b < a, else 0; throws as HYXVersion does.
    static int compareHyxVersion(const std::string& a, const std::string& b);

    // Every occurrence of `search` replaced, left to right, without rescanning.
    static void replace(std::string& str, const std::string& search, const std::string& replace);
    static void removeTrailingChar(std::string& path, char c);

    // For logging a command line: every value after `-password "` becomes "********".
    // The value ends at a double quote that is not backslash-escaped and is followed by
    // white space or the end of the text (so a password holding a quote stays hidden);
    // failing that at the next quote, failing that at the end of the text.
    static std::string maskScript(std::string script);

    // Message about a cluster node that failed validation.
    static std::string GetAgFormatedErrorMsg(const std::string& ip_host, std::string err_msg, std::string wrn_msg,
                                             const std::string& node_state);

    // Strings are UTF-8 (or the local 8-bit set) throughout on this platform: copies.
    static std::string UTF82WS(const char* s);
    static std::string UTF82WS(const std::string& s);
    static std::string WS2UTF8(const char* s);
    static std::string WS2UTF8(const std::string& s);
    static std::string WS2Zip(const char* s);

private:
    static std::string convertCodePage(const char* s, unsigned int inputCp, unsigned int outputCp);
};

namespace strings {

std::string& trim_left(std::string& s, const char* chars = " \t\r\n");
std::string& trim_right(std::string& s, const char* chars = " \t\r\n");
std::string& trim(std::string& s, const char* chars = " \t\r\n");
std::string trim_left_copy(const std::string& s, const char* chars = " \t\r\n");
std::string trim_right_copy(const std::string& s, const char* chars = " \t\r\n");
std::string trim_copy(const std::string& s, const char* chars = " \t\r\n");

std::wstring& trim_left(std::wstring& s, const wchar_t* chars);
std::wstring& trim_right(std::wstring& s, const wchar_t* chars);
std::wstring& trim(std::wstring& s, const wchar_t* chars);
std::wstring trim_left_copy(const std::wstring& s, const wchar_t* chars);
std::wstring trim_right_copy(const std::wstring& s, const wchar_t* chars);
std::wstring trim_copy(const std::wstring& s, const wchar_t* chars);

// Byte-exact; an empty prefix always matches.
bool starts_with(const std::string& s, const std::string& prefix);
bool starts_with(const std::string& s, const char* prefix);
bool starts_with(const char* s, const std::string& prefix);
bool starts_with(const char* s, const char* prefix);

// A number's leading digits, read the way strtoll reads them: blanks, an optional sign,
// then digits of `base` (10 or 8) up to the first other character ("25%" is 25, "4.1" is
// 4). False, with `value` unchanged, when no digit follows or the number does not fit 64
// bits.
bool leadingInteger(const std::string& text, int64_t& value, int base = 10);

// Equal without regard to ASCII case.
bool iequals(const std::string& a, const std::string& b);
bool iequals(const std::string& a, const char* b);
bool iequals(const char* a, const char* b);

// Upper-cased copy (process locale); stops at the first NUL.
std::string toUpper(const char* s);
std::string toUpper(const std::string& s);

// The characters a request value may not hold where it ends up in a command line.
extern const char* const DEFAULT_SHELL_CHARS;
bool hasShellChars(const std::string& text, std::string chars = DEFAULT_SHELL_CHARS);

// Random version-4 UUID, 36 lower-case characters with hyphens (OpenSSL's generator).
std::string getRandomUUID();

// The well-formed UTF-8 sequence at p (at most n bytes, n > 0): its length, with `valid`
// true; or, for a broken one, the length of its longest start (one byte at least) that
// could still begin a well-formed sequence, with `valid` false. Overlong forms, UTF-16
// surrogates and code points above U+10FFFF are broken.
size_t utf8SequenceAt(const unsigned char* p, size_t n, bool& valid);
bool isUtf8(const std::string& s);

}  // namespace strings
