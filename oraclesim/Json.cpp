#include "oraclesim/Json.h"

#include <cctype>
#include <cstdio>

namespace oraclesim {

namespace {

const Json& nullJson()
{
    static const Json none;
    return none;
}

void quoteTo(const std::string& s, std::string& out)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    Json document()
    {
        Json v = value();
        blanks();
        if (p_ != t_.size())
            fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const
    {
        throw std::runtime_error(std::string("malformed JSON: ") + what + " at " + std::to_string(p_));
    }
    void blanks()
    {
        while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_])))
            ++p_;
    }
    bool take(char c)
    {
        blanks();
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        std::string s(w);
        if (t_.compare(p_, s.size(), s) != 0)
            return false;
        p_ += s.size();
        return true;
    }
    Json value()
    {
        blanks();
        if (p_ >= t_.size())
            fail("end of text");
        char c = t_[p_];
        if (c == '{') {
            ++p_;
            Json o = Json::object();
            if (take('}'))
                return o;
            do {
                blanks();
                std::string key = string();
                if (!take(':'))
                    fail("':' expected");
                o[key] = value();
            } while (take(','));
            if (!take('}'))
                fail("'}' expected");
            return o;
        }
        if (c == '[') {
            ++p_;
            Json a = Json::array();
            if (take(']'))
                return a;
            do
                a.push(value());
            while (take(','));
            if (!take(']'))
                fail("']' expected");
            return a;
        }
        if (c == '"')
            return Json(string());
        if (word("true"))
            return Json(true);
        if (word("false"))
            return Json(false);
        if (word("null"))
            return Json();
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            size_t start = p_++;
            while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_])))
                ++p_;
            return Json(std::stoll(t_.substr(start, p_ - start)));
        }
        fail("unexpected character");
    }
    std::string string()
    {
        if (p_ >= t_.size() || t_[p_] != '"')
            fail("string expected");
        ++p_;
        std::string out;
        while (p_ < t_.size() && t_[p_] != '"') {
            char c = t_[p_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= t_.size())
                fail("bad escape");
            char e = t_[p_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (p_ + 4 > t_.size())
                    fail("bad escape");
                unsigned code = static_cast<unsigned>(std::stoul(t_.substr(p_, 4), nullptr, 16));
                p_ += 4;
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: out += e;
            }
        }
        if (p_ >= t_.size())
            fail("unterminated string");
        ++p_;
        return out;
    }

    const std::string& t_;
    size_t p_ = 0;
};

}  // namespace

Json& Json::operator[](const std::string& key)
{
    if (kind_ == Kind::Null)
        kind_ = Kind::Object;
    for (auto& kv : object_) {
        if (kv.first == key)
            return kv.second;
    }
    object_.emplace_back(key, Json());
    return object_.back().second;
}

const Json& Json::get(const std::string& key) const
{
    for (const auto& kv : object_) {
        if (kv.first == key)
            return kv.second;
    }
    return nullJson();
}

bool Json::has(const std::string& key) const
{
    for (const auto& kv : object_) {
        if (kv.first == key)
            return true;
    }
    return false;
}

void Json::erase(const std::string& key)
{
    for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (it->first == key) {
            object_.erase(it);
            return;
        }
    }
}

void Json::push(Json value)
{
    if (kind_ == Kind::Null)
        kind_ = Kind::Array;
    array_.push_back(std::move(value));
}

std::string Json::dump() const
{
    std::string out;
    dumpTo(out);
    return out;
}

void Json::dumpTo(std::string& out) const
{
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: out += std::to_string(number_); break;
    case Kind::String: quoteTo(string_, out); break;
    case Kind::Array:
        out += '[';
        for (size_t i = 0; i < array_.size(); ++i) {
            if (i)
                out += ',';
            array_[i].dumpTo(out);
        }
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (size_t i = 0; i < object_.size(); ++i) {
            if (i)
                out += ',';
            quoteTo(object_[i].first, out);
            out += ':';
            object_[i].second.dumpTo(out);
        }
        out += '}';
        break;
    }
}

Json Json::parse(const std::string& text) { return Parser(text).document(); }

}  // namespace oraclesim
