#include "providers/oracle/host/OracleInstanceRuns.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <utility>

#include "qrn/common/utils/KeldoraLogger.h"

namespace oracle_runs {

bool contains(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

bool hasValue(int rc, const std::string& out) { return rc == 0 && !out.empty() && !noRows(out); }

bool clean(int rc, const std::string& out) { return rc == 0 && !contains(out, "ORA-") && !contains(out, "SP2-"); }

std::string errorLine(const std::string& out)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        const std::string t = line.substr(b);
        if (t.compare(0, 4, "ORA-") == 0 || t.compare(0, 4, "SP2-") == 0 || t.compare(0, 5, "RMAN-") == 0 ||
            t.compare(0, 6, "ERROR:") == 0) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            return line.substr(b);
        }
    }
    return std::string();
}

bool answered(const char* what, int rc, const std::string& out)
{
    const std::string error = errorLine(out);
    if (rc == 0 && error.empty())
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed (%d): %s\n", what, rc,
            out.empty() ? std::string("<no output>") : out);
    return false;
}

namespace {

std::string stripped(const std::string& text)
{
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    const size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

}  // namespace

bool noRows(const std::string& out) { return stripped(out) == "no output"; }

bool wholeU64(const std::string& text, uint64_t& value)
{
    const std::string t = stripped(text);
    if (!allDigits(t))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

bool wholeInt(const std::string& text, int& value)
{
    std::string t = stripped(text);
    const bool negative = !t.empty() && t[0] == '-';
    if (!allDigits(negative ? t.substr(1) : t))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > INT32_MAX || v < INT32_MIN)
        return false;
    value = static_cast<int>(v);
    return true;
}

uint64_t readU64(const std::string& text)
{
    uint64_t value = 0;
    return wholeU64(text, value) ? value : 0;
}

int readInt(const std::string& text)
{
    int value = 0;
    return wholeInt(text, value) ? value : 0;
}

bool readBase(const std::string& text, int base, long long& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str();
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos)
            out.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    return out;
}

bool splitRow(const std::string& row, size_t front, size_t back, std::vector<std::string>& ends,
              std::string& middle)
{
    static const char* const blanks = " \t\r\n";
    std::vector<std::pair<size_t, size_t>> at;
    for (size_t pos = row.find_first_not_of(blanks); pos != std::string::npos;
         pos = row.find_first_not_of(blanks, pos)) {
        const size_t end = std::min(row.find_first_of(blanks, pos), row.size());
        at.emplace_back(pos, end);
        pos = end;
    }
    if (at.size() < front + back + 1)
        return false;
    ends.clear();
    for (size_t i = 0; i < at.size(); ++i)
        if (i < front || i >= at.size() - back)
            ends.push_back(row.substr(at[i].first, at[i].second - at[i].first));
    middle = row.substr(at[front].first, at[at.size() - back - 1].second - at[front].first);
    return true;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isTime(const std::string& v)
{
    static const std::regex re("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    return std::regex_match(v, re);
}

bool isSidSerial(const std::string& v)
{
    static const std::regex re("\\d+,\\d+");
    return std::regex_match(v, re);
}

bool isNumber(const std::string& v) { return allDigits(v); }

bool isOneOf(const std::string& v, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (v == w)
            return true;
    return false;
}

bool isFilePath(const std::string& v)
{
    return v.size() > 1 && (v[0] == '/' || v[0] == '+') && v.find_first_of("\n\r") == std::string::npos;
}

bool isIdentifier(const std::string& v)
{
    static const std::regex re("[A-Za-z][A-Za-z0-9_$#]{0,127}");
    return std::regex_match(v, re);
}

bool isReleaseBanner(const std::string& v)
{
    static const std::regex re(".*Release [0-9]+\\.[0-9][0-9.]*.*");
    return v.find('\n') == std::string::npos && std::regex_match(v, re);
}

bool nameOf(const char* what, const std::string& v, bool (*check)(const std::string&))
{
    if (check(v))
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a name of its kind: %s\n", what, v);
    return false;
}

bool isTag(const std::string& v)
{
    static const std::regex re("[A-Za-z0-9_]{1,30}");
    return std::regex_match(v, re);
}

bool isDnfsPart(const std::string& v)
{
    return !v.empty() && v.find_first_of("'\" \t;,\\\n\r`$") == std::string::npos;
}

std::string quotedArg(const std::string& v) { return " \\\"" + v + "\\\""; }

}  // namespace oracle_runs
