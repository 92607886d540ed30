// The backup sets that level 1 backups leave in the RMAN model, with their completion
// times, and the query over them with the date arithmetic Oracle does: to_date of a text
// in one of the formats the agent uses or of a Julian day number, trunc, + - * / on
// numbers and dates. A Julian day outside 1 .. 5373484 is Oracle's ORA-01854, a text
// that does not fit its format ORA-01861.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <regex>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const int64_t kJulianOfEpoch = 2440588;
const int64_t kLastJulian = 5373484;

struct SqlError {
    std::string text;
};

// A number, or a date as seconds since 1970 on the database's clock.
struct Value {
    bool date = false;
    double number = 0;
    int64_t seconds = 0;
};

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The text in one of the formats the agent's statements use; seconds since 1970.
int64_t parseDate(const std::string& text, const std::string& format)
{
    const std::string f = upper(format);
    const char* pattern = nullptr;
    if (f == "YYYYMMDDHH24MISS")
        pattern = "%4Y%2m%2d%2H%2M%2S";
    else if (f == "YYYYMMDDHH24MI")
        pattern = "%4Y%2m%2d%2H%2M";
    else if (f == "YYYY-MM-DD HH24:MI:SS")
        pattern = "%Y-%m-%d %H:%M:%S";
    else if (f == "YYYY-MM-DD")
        pattern = "%Y-%m-%d";
    if (!pattern)
        throw SqlError{"ORA-01821: date format not recognized"};
    // strptime has no field widths: digits-only forms are cut into their fields first.
    struct tm parts = {};
    const char* end = nullptr;
    if (pattern[0] == '%' && pattern[1] == '4') {
        const size_t want = f.size() == 16 ? 14 : 12;
        if (text.size() != want || text.find_first_not_of("0123456789") != std::string::npos)
            throw SqlError{"ORA-01861: literal does not match format string"};
        auto field = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
        parts.tm_year = field(0, 4) - 1900;
        parts.tm_mon = field(4, 2) - 1;
        parts.tm_mday = field(6, 2);
        parts.tm_hour = field(8, 2);
        parts.tm_min = field(10, 2);
        parts.tm_sec = want == 14 ? field(12, 2) : 0;
        if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
            parts.tm_min > 59 || parts.tm_sec > 59)
            throw SqlError{"ORA-01843: not a valid month"};
        end = "";
    } else {
        end = ::strptime(text.c_str(), pattern, &parts);
    }
    if (!end || *end)
        throw SqlError{"ORA-01861: literal does not match format string"};
    return static_cast<int64_t>(::timegm(&parts));
}

// Recursive descent over one expression of the query.
class Expression {
public:
    explicit Expression(const std::string& text) : s_(text) {}

    Value parse()
    {
        Value v = sum();
        skip();
        if (at_ != s_.size())
            throw SqlError{"ORA-00933: SQL command not properly ended"};
        return v;
    }

private:
    void skip()
    {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_])))
            ++at_;
    }
    bool eat(char c)
    {
        skip();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c)
    {
        if (!eat(c))
            throw SqlError{"ORA-00907: missing right parenthesis"};
    }

    Value sum()
    {
        Value v = product();
        for (;;) {
            if (eat('+')) {
                v = add(v, product(), 1);
            } else if (eat('-')) {
                v = add(v, product(), -1);
            } else {
                return v;
            }
        }
    }
    static Value add(const Value& a, const Value& b, int sign)
    {
        Value r;
        if (a.date && b.date) {
            if (sign > 0)
                throw SqlError{"ORA-00975: date + date not allowed"};
            r.number = static_cast<double>(a.seconds - b.seconds) / 86400.0;
        } else if (a.date || b.date) {
            if (b.date && sign < 0)
                throw SqlError{"ORA-00932: inconsistent datatypes: expected NUMBER got DATE"};
            const Value& d = a.date ? a : b;
            const double days = a.date ? b.number : a.number;
            r.date = true;
            r.seconds = d.seconds + sign * static_cast<int64_t>(std::llround(days * 86400.0));
        } else {
            r.number = a.number + sign * b.number;
        }
        return r;
    }

    Value product()
    {
        Value v = factor();
        for (;;) {
            const bool times = eat('*');
            if (!times && !eat('/'))
                return v;
            const Value w = factor();
            if (v.date || w.date)
                throw SqlError{"ORA-00932: inconsistent datatypes: expected NUMBER got DATE"};
            if (!times && w.number == 0)
                throw SqlError{"ORA-01476: divisor is equal to zero"};
            v.number = times ? v.number * w.number : v.number / w.number;
        }
    }

    std::string literal()
    {
        skip();
        if (at_ >= s_.size() || s_[at_] != '\'')
            throw SqlError{"ORA-00936: missing expression"};
        const size_t close = s_.find('\'', at_ + 1);
        if (close == std::string::npos)
            throw SqlError{"ORA-01756: quoted string not properly terminated"};
        const std::string text = s_.substr(at_ + 1, close - at_ - 1);
        at_ = close + 1;
        return text;
    }

    Value factor()
    {
        skip();
        if (eat('-')) {
            Value v = factor();
            if (v.date)
                throw SqlError{"ORA-00932: inconsistent datatypes: expected NUMBER got DATE"};
            v.number = -v.number;
            return v;
        }
        if (eat('(')) {
            Value v = sum();
            expect(')');
            return v;
        }
        if (at_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.')) {
            size_t used = 0;
            Value v;
            v.number = std::stod(s_.substr(at_), &used);
            at_ += used;
            return v;
        }
        size_t start = at_;
        while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_'))
            ++at_;
        const std::string name = lower(s_.substr(start, at_ - start));
        if (name == "trunc") {
            expect('(');
            Value v = sum();
            expect(')');
            if (v.date)
                v.seconds -= ((v.seconds % 86400) + 86400) % 86400;
            else
                v.number = std::trunc(v.number);
            return v;
        }
        if (name == "to_date") {
            expect('(');
            skip();
            const bool text = at_ < s_.size() && s_[at_] == '\'';
            Value arg;
            std::string value;
            if (text)
                value = literal();
            else
                arg = sum();
            if (!eat(','))
                throw SqlError{"ORA-00909: invalid number of arguments"};
            const std::string format = literal();
            expect(')');
            Value r;
            r.date = true;
            if (upper(format) == "J") {
                const double day = text ? std::strtod(value.c_str(), nullptr) : arg.number;
                if (arg.date || day != std::trunc(day) || day < 1 || day > kLastJulian)
                    throw SqlError{"ORA-01854: julian date must be between 1 and 5373484"};
                r.seconds = (static_cast<int64_t>(day) - kJulianOfEpoch) * 86400;
            } else {
                if (!text)
                    throw SqlError{"ORA-01861: literal does not match format string"};
                r.seconds = parseDate(value, format);
            }
            return r;
        }
        throw SqlError{"ORA-00904: \"" + upper(name) + "\": invalid identifier"};
    }

    const std::string& s_;
    size_t at_ = 0;
};

// The database's clock as seconds since 1970 read as its own wall time.
int64_t dbNow(const Json& dbState) { return parseDate(dbClock(dbState, "%Y%m%d%H%M%S"), "YYYYMMDDHH24MISS"); }

std::string stamp(int64_t seconds, const char* format)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    ::gmtime_r(&t, &parts);
    char buf[32];
    const size_t n = ::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

}  // namespace

bool levelOneStatement(const std::string& statement, Json& model, const Json& state, const Json& dbState,
                       std::string& out, const std::vector<std::string>& formats)
{
    static const std::regex levelOne("^backup\\s+incremental\\s+level\\s+1\\s+for\\s+recover\\s+of\\s+copy\\s+with\\s+"
                                     "tag\\s+'([^']*)'",
                                     std::regex::icase);
    static const std::regex deleteSet("^delete\\s+noprompt\\s+backupset\\s+tag\\s*=\\s*'([^']*)'\\s*$",
                                      std::regex::icase);
    std::smatch m;
    if (std::regex_search(statement, m, levelOne)) {
        // Releases 10 and 11.1 give the incremental set a tag of their own, not the copy's.
        const std::string version = state.get("homes").get(dbState.get("home").str()).get("version").str();
        const bool ownTag = version.compare(0, 3, "10.") == 0 || version.compare(0, 5, "11.1.") == 0;
        const int64_t now = dbNow(dbState);
        Json p = Json::object();
        p["tag"] = ownTag ? stamp(now, "TAG%Y%m%dT%H%M%S") : upper(m[1]);
        p["completion"] = now;
        std::string folder = formats.empty() ? std::string() : formats[0].substr(0, formats[0].rfind('/'));
        if (folder.empty())
            folder = dbState.get("set").has("fra") ? dbState.get("set").get("fra").str()
                                                    : dbState.get("home").str() + "/fra";
        p["handle"] = folder + "/" + lower(p.get("tag").str()) + "_" + std::to_string(model.get("pieces").size() + 1);
        model["pieces"].push(p);
        out += "channel: starting incremental level 1 datafile backup set\n";
        out += "piece handle=" + p.get("handle").str() + " tag=" + p.get("tag").str() + " comment=NONE\n";
        return true;
    }
    if (std::regex_search(statement, m, deleteSet)) {
        const std::string tag = upper(m[1]);
        Json kept = Json::array();
        for (const Json& p : model.get("pieces").items()) {
            if (upper(p.get("tag").str()) == tag)
                out += "deleted backup piece\nbackup piece tag=" + tag + "\n";
            else
                kept.push(p);
        }
        model["pieces"] = kept;
        return true;
    }
    return false;
}

bool backupPieceQuery(const Json& dbState, const std::string& statement, std::string& out)
{
    static const std::regex query("^select\\s+distinct\\s+tag\\s+from\\s+v\\\\*\\$backup_piece\\s+where\\s+tag\\s+not\\s+"
                                  "like\\s+upper\\('([^'%]*)%'\\)\\s+and\\s+completion_time\\s*>\\s*(.*?)"
                                  "(?:\\s+and\\s+upper\\(handle\\)\\s+like\\s+upper\\('([^']*)'\\))?[;\\s]*$",
                                  std::regex::icase);
    std::smatch m;
    if (!std::regex_search(statement, m, query))
        return false;
    const std::string prefix = upper(m[1]);
    int64_t since = 0;
    try {
        const std::string expression = m[2];
        const Value v = Expression(expression).parse();
        if (!v.date)
            throw SqlError{"ORA-00932: inconsistent datatypes: expected DATE got NUMBER"};
        since = v.seconds;
    } catch (const SqlError& e) {
        out = e.text;
        return true;
    } catch (const std::exception&) {
        out = "ORA-01722: invalid number";
        return true;
    }
    // LIKE of the piece's handle: % any run, _ any one character.
    std::string like;
    for (const char c : upper(m[3].str())) {
        if (c == '%')
            like += ".*";
        else if (c == '_')
            like += ".";
        else if (std::isalnum(static_cast<unsigned char>(c)))
            like += c;
        else
            like += std::string("\\") + c;
    }
    const std::regex handle(like.empty() ? std::string(".*") : like);
    std::vector<std::string> tags;
    for (const Json& p : dbState.get("rman").get("pieces").items()) {
        const std::string tag = upper(p.get("tag").str());
        if (m[3].matched && !std::regex_match(upper(p.get("handle").str()), handle))
            continue;
        if (p.get("completion").num(0) > since && tag.compare(0, prefix.size(), prefix) != 0 &&
            std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(tag);
    }
    out.clear();
    for (const std::string& t : tags)
        out += (out.empty() ? "" : "\n") + t;
    return true;
}

}  // namespace oraclesim
