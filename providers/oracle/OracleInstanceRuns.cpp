#include "providers/oracle/OracleInstanceRuns.h"

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace oracle_runs {

bool contains(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

bool hasValue(int rc, const std::string& out) { return rc == 0 && !out.empty() && !contains(out, "no output"); }

bool clean(int rc, const std::string& out) { return rc == 0 && !contains(out, "ORA-") && !contains(out, "SP2-"); }

uint64_t readU64(const std::string& text)
{
    std::istringstream in(text);
    uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

int readInt(const std::string& text)
{
    std::istringstream in(text);
    int value = 0;
    if (!(in >> value))
        return 0;
    return value;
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
