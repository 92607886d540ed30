/*
 * Cuts, edits, masks, parses and formats text for the rest of the program, and draws random UUIDs.
 * The functions keep no state between calls beyond constant tables, so they can be called in any
 * order. Helpers in the unnamed namespace do the strict digit, zone, trimming and random-byte
 * work, and the public functions add the policy. Version comparison runs from splitting through
 * digit checks to a field-by-field order, and zoned dates go through the offset parser before
 * conversion. Bad versions and a missing random source are reported by exception, while dates and
 * integers report failure by returning false.
 */
#include "qrn/common/utils/StringUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/random.h>

#include <openssl/rand.h>

namespace {

// A new ostringstream takes the global C++ locale, so the digits follow that locale's number
// formatting.
template <typename T>
std::string streamText(T value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// True for an empty string as well, so callers that need at least one digit must test for that
// themselves, as toU32 does.
bool allDigits(const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
}

// The digit test comes first because strtoull would also accept leading blanks and a sign, and
// would turn "-1" into a huge positive number. "4294967295" is the largest text accepted;
// "4294967296" throws.
uint32_t toU32(const std::string& s) {
    if (s.empty() || !allDigits(s)) {
        throw std::runtime_error("invalid HYXVersion: could not convert");
    }
    // strtoull reports overflow through errno and does not reset it on success, so a stale value
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL) {
        throw std::runtime_error("invalid HYXVersion: could not convert");
    }
    return static_cast<uint32_t>(v);
}

// Zone offset in seconds west of UTC; false when the zone text is not recognised.
bool zoneOffsetWest(const std::string& timeZone, long& offsetWest) {
    std::string z = timeZone;
    // compare clamps the count to the text's length, so a zone shorter than three characters
    // simply does not match.
    if (z.compare(0, 3, "GMT") == 0 || z.compare(0, 3, "UTC") == 0) {
        z.erase(0, 3);
    }
    if (z.empty()) {
        offsetWest = 0;
        return true;
    }
    // After the optional prefix exactly a sign and four digits must remain; "+5" and "+05:30" are
    // refused. The fixed length also keeps the substr calls below within range.
    if (z.size() != 5 || (z[0] != '+' && z[0] != '-')) {
        return false;
    }
    const std::string hh = z.substr(1, 2);
    const std::string mm = z.substr(3, 2);
    if (!allDigits(hh) || !allDigits(mm)) {
        return false;
    }
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800, stored as -19800 because the place lies east of
    // UTC. The caller adds this value to get UTC.
    const long seconds = std::atol(hh.c_str()) * 3600L + std::atol(mm.c_str()) * 60L;
    offsetWest = (z[0] == '+') ? -seconds : seconds;
    return true;
}

// The cast matters: isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can have.
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// For blank or empty text both indexes meet, and the result is empty.
std::string trimSpace(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isBlank(s[b])) {
        ++b;
    }
    while (e > b && isBlank(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

// One body serves both narrow and wide strings. It edits s in place and returns the same
// reference, which lets trim nest the two calls. Text made up solely of characters from chars
// becomes empty.
template <typename S, typename C>
S& trimLeftImpl(S& s, const C* chars) {
    const size_t p = s.find_first_not_of(chars);
    if (p == S::npos) {
        s.clear();
    } else {
        s.erase(0, p);
    }
    return s;
}

template <typename S, typename C>
S& trimRightImpl(S& s, const C* chars) {
    const size_t p = s.find_last_not_of(chars);
    if (p == S::npos) {
        s.clear();
    } else {
        s.erase(p + 1);
    }
    return s;
}

// Fills the whole buffer or throws. OpenSSL is asked first and the kernel only if that fails; len
// must fit an int for the first call.
void fillRandom(unsigned char* buf, size_t len) {
    if (RAND_bytes(buf, static_cast<int>(len)) == 1) {
        return;
    }
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    while (got < len) {
        const ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random source available");
        }
        got += static_cast<size_t>(n);
    }
}

}  // namespace

// ---- HYXVersion

StringUtils::HYXVersion::HYXVersion(const std::string& text) {
    std::vector<std::string> f;
    split(f, text, ".", false);
    if (f.size() != 4) {
        throw std::runtime_error("invalid HYXVersion: incorrect number of fields");
    }
    if (!allDigits(f[0]) || !allDigits(f[1]) || !allDigits(f[2])) {
        throw std::runtime_error("invalid HYXVersion: junk in major / minor / patch numbers");
    }
    // Only the build field loses what follows its leading digits. If it starts with a non-digit,
    // nothing is left and toU32 throws.
    const size_t cut = f[3].find_first_not_of("0123456789");
    if (cut != std::string::npos) {
        f[3].erase(cut);
    }
    major = toU32(f[0]);
    minor = toU32(f[1]);
    patch = toU32(f[2]);
    build = toU32(f[3]);
}

bool StringUtils::HYXVersion::operator<(const HYXVersion& rhs) const {
    if (major != rhs.major) return major < rhs.major;
    if (minor != rhs.minor) return minor < rhs.minor;
    if (patch != rhs.patch) return patch < rhs.patch;
    return build < rhs.build;
}

int StringUtils::compareHyxVersion(const std::string& a, const std::string& b) {
    const HYXVersion va(a);
    const HYXVersion vb(b);
    if (va < vb) return -1;
    if (vb < va) return 1;
    return 0;
}

// ---- split and join

void StringUtils::split(std::vector<std::string>& result, const std::string& input, const std::string& delims,
                        bool compressdelims) {
    // The input must not be an element of result, since this call would destroy it before it is
    // read.
    result.clear();
    size_t start = 0;
    for (;;) {
        const size_t d = input.find_first_of(delims, start);
        if (d == std::string::npos) {
            result.push_back(input.substr(start));
            return;
        }
        result.push_back(input.substr(start, d - start));
        start = d + 1;
        // Skips the rest of a run, so "a,,b" gives "a" and "b". A leading run still yields one
        // empty token.
        if (compressdelims) {
            start = input.find_first_not_of(delims, start);
            // When the input ends in delimiters, start moves to the end so that the next pass adds
            // the final empty token; substr would throw if start stayed npos.
            if (start == std::string::npos) {
                start = input.size();
            }
        }
    }
}

std::vector<std::string> StringUtils::split(const std::string& input, char delimiter, unsigned int flags) {
    // With one delimiter ',' the text "a,,b" gives "a", "", "b" in EMPTY_FIELD mode, "a", "b" in
    // EXTRA mode and the single field "a,b" in ESCAPED mode.
    enum { EMPTY_FIELD = 0, EXTRA = 1, ESCAPED = 2 } mode = EMPTY_FIELD;
    if (flags & SPLIT_COMPRESS_DELIMS) {
        mode = EXTRA;
    } else if (flags & SPLIT_DOUBLED_DELIMS_ESCAPED) {
        mode = ESCAPED;
    }
    const size_t len = std::strlen(input.c_str());  // up to the first NUL
    std::vector<std::string> result;
    std::string field;
    for (size_t i = 0; i < len; ++i) {
        const char c = input[i];
        if (c != delimiter) {
            field.push_back(c);
            continue;
        }
        const bool doubled = i + 1 < len && input[i + 1] == delimiter;
        // Every delimiter of a run but the last is skipped; the last one ends the field.
        if (doubled && mode == EXTRA) {
            continue;
        }
        // Pairs are consumed from the left, so "a,,,b" reads as a literal delimiter followed by a
        // real cut: "a," and "b".
        if (doubled && mode == ESCAPED) {
            field.push_back(delimiter);
            ++i;
            continue;
        }
        result.push_back(field);
        field.clear();
        // A cut on the last character leaves an empty field behind it, which must be added here
        // because the check after the loop adds only non-empty text.
        if (i + 1 == len) {
            result.push_back(std::string());
        }
    }
    if (!field.empty()) {
        result.push_back(field);
    }
    return result;
}

std::string StringUtils::escapeDelimiter(const std::string& input, char delimiter) {
    std::string r;
    r.reserve(input.size());
    for (char c : input) {
        r.push_back(c);
        if (c == delimiter) {
            r.push_back(c);
        }
    }
    return r;
}

// ---- numbers

std::string StringUtils::toString(bool value) { return value ? "true" : "false"; }
std::string StringUtils::toString(short value) { return streamText(value); }
std::string StringUtils::toString(unsigned short value) { return streamText(value); }
std::string StringUtils::toString(int value) { return streamText(value); }
std::string StringUtils::toString(unsigned int value) { return streamText(value); }
std::string StringUtils::toString(long value) { return streamText(value); }
std::string StringUtils::toString(unsigned long value) { return streamText(value); }
std::string StringUtils::toString(long long value) { return streamText(value); }
std::string StringUtils::toString(unsigned long long value) { return streamText(value); }
// Built with an explicit count, so a zero byte still gives a string of length one.
std::string StringUtils::toString(signed char value) { return std::string(1, static_cast<char>(value)); }
std::string StringUtils::toString(unsigned char value) { return std::string(1, static_cast<char>(value)); }

// ---- time

bool StringUtils::toTimet(const std::string& date, time_t& result) {
    // Empty zone and dst select local time, with mktime deciding whether daylight saving applies.
    return toTimet(date, "", "", result);
}

bool StringUtils::toTimet(const std::string& date, const std::string& timeZone, const std::string& dst,
                          time_t& result) {
    struct tm tm;
    // strptime sets only the fields its format names, so the others need a defined starting value.
    std::memset(&tm, 0, sizeof(tm));
    if (strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
        return false;
    }
    long offsetWest = 0;
    // The emptiness test is needed because zoneOffsetWest accepts an empty text as offset 0, which
    // would turn local time into UTC.
    if (!timeZone.empty() && zoneOffsetWest(timeZone, offsetWest)) {
        // The zone's own offset applies; the host's zone and its daylight saving do not.
        tm.tm_isdst = 0;
        // -1 is also the valid time one second before the epoch, so it counts as a failure only if
        // errno was set too.
        errno = 0;
        const time_t t = timegm(&tm);
        if (t == static_cast<time_t>(-1) && errno != 0) {
            return false;
        }
        // Noon in zone "+0200" has offsetWest -7200 and so becomes 10:00 UTC.
        result = t + offsetWest;
        return true;
    }
    if (strcasecmp(dst.c_str(), "true") == 0) {
        tm.tm_isdst = 1;
    } else if (strcasecmp(dst.c_str(), "false") == 0) {
        tm.tm_isdst = 0;
    } else {
        // A negative value asks mktime to work out daylight saving from the host's zone rules.
        tm.tm_isdst = -1;
    }
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        return false;
    }
    result = t;
    return true;
}

// ---- editing

void StringUtils::replace(std::string& str, const std::string& search, const std::string& replace) {
    // An empty search text matches at every position, so the loop below would not end.
    if (search.empty()) {
        return;
    }
    size_t p = str.find(search);
    while (p != std::string::npos) {
        str.replace(p, search.size(), replace);
        // Resuming behind the inserted text lets "a" be replaced by "aa" without matching its own
        // output. Both arguments are read again on each pass, so neither may refer to str itself.
        p = str.find(search, p + replace.size());
    }
}

// Removes the whole trailing run: "a//" becomes "a" for '/'. Text made up only of c becomes empty,
// so "/" does not survive as a root path.
void StringUtils::removeTrailingChar(std::string& path, char c) {
    const size_t p = path.find_last_not_of(c);
    path.erase(p == std::string::npos ? 0 : p + 1);
}

std::string StringUtils::maskScript(std::string script) {
    static const std::string option = "-password \"";
    static const std::string mask = "********";
    size_t p = script.find(option);
    while (p != std::string::npos) {
        const size_t start = p + option.size();
        size_t end = std::string::npos;
        // Looks for the quote that really ends the value. In `-password "a"b" -x` the quote after
        // a is followed by b and is passed over; the one after b is followed by a space and closes
        // it.
        for (size_t q = script.find('"', start); q != std::string::npos; q = script.find('"', q + 1)) {
            const bool escaped = q > start && script[q - 1] == '\\';
            const bool closes = q + 1 == script.size() || isBlank(script[q + 1]);
            if (!escaped && closes) {
                end = q;
                break;
            }
        }
        if (end == std::string::npos) {
            end = script.find('"', start);
        }
        if (end == std::string::npos) {
            end = script.size();
        }
        script.replace(start, end - start, mask);
        // The replacement may have changed the text's length, so the search resumes from start
        // plus the mask's length, at the closing quote if there is one. The mask's fixed length
        // does not reveal the password's.
        p = script.find(option, start + mask.size());
    }
    return script;
}

// The node state is mentioned only when err_msg arrives empty; a message of blanks alone adds
// neither an error nor a state. Any state other than exactly "active" reads as "Secondary".
std::string StringUtils::GetAgFormatedErrorMsg(const std::string& ip_host, std::string err_msg, std::string wrn_msg,
                                               const std::string& node_state) {
    const char* role = (node_state == "active") ? "Primary" : "Secondary";
    std::string r = "Failed to validate cluster node at IP " + ip_host;
    if (!err_msg.empty()) {
        // Trimming comes before the full-stop test, since a trailing newline would hide the stop.
        // "timeout.\n" becomes "timeout", and the sentence gets its single stop at the end.
        err_msg = trimSpace(err_msg);
        if (!err_msg.empty()) {
            if (err_msg.back() == '.') {
                err_msg.pop_back();
            }
            r += " with error " + err_msg;
        }
    } else {
        r += " as the node state is ";
        r += role;
    }
    if (!wrn_msg.empty()) {
        wrn_msg = trimSpace(wrn_msg);
        if (!wrn_msg.empty()) {
            if (wrn_msg.back() == '.') {
                wrn_msg.pop_back();
            }
            r += " (Warning: " + wrn_msg + ")";
        }
    }
    r += ".";
    return r;
}

// ---- character sets

std::string StringUtils::convertCodePage(const char* s, unsigned int, unsigned int) {
    return std::string(s);
}
std::string StringUtils::UTF82WS(const char* s) { return convertCodePage(s, 0, 0); }
std::string StringUtils::UTF82WS(const std::string& s) { return s; }
std::string StringUtils::WS2UTF8(const char* s) { return convertCodePage(s, 0, 0); }
std::string StringUtils::WS2UTF8(const std::string& s) { return s; }
std::string StringUtils::WS2Zip(const char* s) { return convertCodePage(s, 0, 0); }

// ---- namespace strings

namespace strings {

// The last character is a space, so with this default hasShellChars also reports any text
// containing one.
const char* const DEFAULT_SHELL_CHARS = ";&/\\$|!#\"'(){}[]*?=><^` ";

std::string& trim_left(std::string& s, const char* chars) { return trimLeftImpl(s, chars); }
std::string& trim_right(std::string& s, const char* chars) { return trimRightImpl(s, chars); }
std::string& trim(std::string& s, const char* chars) { return trim_right(trim_left(s, chars), chars); }
// The copying variants edit a local and return by value, so the reference from the in-place call
// is copied before the local goes away.
std::string trim_left_copy(const std::string& s, const char* chars) {
    std::string c = s;
    return trim_left(c, chars);
}
std::string trim_right_copy(const std::string& s, const char* chars) {
    std::string c = s;
    return trim_right(c, chars);
}
std::string trim_copy(const std::string& s, const char* chars) {
    std::string c = s;
    return trim(c, chars);
}

std::wstring& trim_left(std::wstring& s, const wchar_t* chars) { return trimLeftImpl(s, chars); }
std::wstring& trim_right(std::wstring& s, const wchar_t* chars) { return trimRightImpl(s, chars); }
std::wstring& trim(std::wstring& s, const wchar_t* chars) { return trim_right(trim_left(s, chars), chars); }
std::wstring trim_left_copy(const std::wstring& s, const wchar_t* chars) {
    std::wstring c = s;
    return trim_left(c, chars);
}
std::wstring trim_right_copy(const std::wstring& s, const wchar_t* chars) {
    std::wstring c = s;
    return trim_right(c, chars);
}
std::wstring trim_copy(const std::wstring& s, const wchar_t* chars) {
    std::wstring c = s;
    return trim(c, chars);
}

bool leadingInteger(const std::string& text, int64_t& value, int base) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The highest digit allowed: '9' for base 10, '7' for base 8. An '8' in octal text therefore
    // ends the number instead of failing it.
    const char last = static_cast<char>('0' + base - 1);
    if (i == text.size() || text[i] < '0' || text[i] > last) return false;
    // Accumulated negatively, so that the smallest 64-bit number reads too.
    int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= last; ++i) {
        const int digit = text[i] - '0';
        // Tests for overflow before the multiplication happens. Division truncates towards zero,
        // which makes the bound exact: in base 10, with n at -922337203685477580, a digit 8 still
        // fits and gives INT64_MIN, while a 9 is refused.
        if (n < (INT64_MIN + digit) / base) return false;
        n = n * base - digit;
    }
    // 9223372036854775808 without a minus sign ends up here; negating it would overflow.
    if (!negative && n == INT64_MIN) return false;
    value = negative ? n : -n;
    return true;
}

// compare clamps to the length of s, so text shorter than the prefix compares unequal.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool starts_with(const std::string& s, const char* prefix) { return starts_with(s, std::string(prefix)); }
bool starts_with(const char* s, const std::string& prefix) { return starts_with(std::string(s), prefix); }
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Works on the C strings, so the comparison ends at the first NUL.
bool iequals(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }
bool iequals(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

size_t utf8SequenceAt(const unsigned char* p, size_t n, bool& valid)
{
    const unsigned char c = p[0];
    valid = c < 0x80;
    if (valid)
        return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    // 0xc0 and 0xc1 are left out because they could begin only overlong forms.
    if (c >= 0xc2 && c <= 0xdf) {
        need = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;  // no UTF-16 surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;  // nothing above U+10FFFF
    } else {
        // A continuation byte or a value that cannot start a sequence is reported as one broken
        // byte; valid is already false.
        return 1;
    }
    for (size_t k = 1; k < need; ++k) {
        // Only the second byte has a narrowed range; later ones take the full 0x80 to 0xbf.
        const unsigned char first = k == 1 ? lo : 0x80, last = k == 1 ? hi : 0xbf;
        // The length test comes first so that p[k] is not read past the end. For e2 82 41 the
        // result is 2, and a caller can resume at the 41.
        if (k >= n || p[k] < first || p[k] > last)
            return k;
    }
    valid = true;
    return need;
}

bool isUtf8(const std::string& s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    bool valid = true;
    // Each step advances by at least one byte, so the loop ends; it stops at the first broken
    // sequence. Empty text is valid.
    for (size_t i = 0; i < s.size() && valid;)
        i += utf8SequenceAt(p + i, s.size() - i, valid);
    return valid;
}
bool iequals(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

std::string toUpper(const char* s) {
    std::string r;
    for (; *s != '\0'; ++s) {
        r.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*s))));
    }
    return r;
}
std::string toUpper(const std::string& s) { return toUpper(s.c_str()); }

// With an empty chars nothing can match and the result is false.
bool hasShellChars(const std::string& text, std::string chars) {
    return text.find_first_of(chars) != std::string::npos;
}

// Throws when fillRandom finds no random source. Six of the 128 bits are overwritten by the
// version and variant marks, leaving 122 random ones.
std::string getRandomUUID() {
    unsigned char b[16];
    fillRandom(b, sizeof(b));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits plus 4
        // hyphens, the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            r.push_back('-');
        }
        r.push_back(digits[b[i] >> 4]);
        r.push_back(digits[b[i] & 0x0f]);
    }
    return r;
}

}  // namespace strings
