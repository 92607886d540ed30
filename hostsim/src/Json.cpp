/*
 * Turns JSON text into a tree of Json values and back. parse() runs a Parser that moves one
 * position, p_, forward through the text; value() chooses by the next character and calls itself
 * for what is nested. An object keeps its names in keys_ and its values at the same index in
 * items_, so code that adds or removes an entry must change both. Reading through get() and str()
 * is lenient and falls back to shared empty values, while operator[] and push() throw on a value
 * of the wrong type.
 */
#include "hostsim/src/Json.h"

#include <cstdio>

namespace hostsim {

namespace {

// get() and str() hand out references to these, so they have to outlive the call; a temporary
// would dangle.
const Json kNull;
const std::string kEmpty;

class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    Json document() {
        Json v = value(0);
        blanks();
        // Without this, "1 2" would be read as 1 and the rest ignored.
        if (p_ != t_.size()) fail("trailing text");
        return v;
    }

private:
    // noreturn lets value() and number() end in fail() without a return statement.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("malformed JSON at offset ") + std::to_string(p_) + ": " + what);
    }
    void blanks() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }
    bool take(char c) {
        blanks();
        if (p_ < t_.size() && t_[p_] == c) { ++p_; return true; }
        return false;
    }
    void expect(char c) { if (!take(c)) fail("unexpected character"); }
    // Matches a prefix, so in "truex" it takes "true" and the caller then refuses the "x".
    bool word(const char* w) {
        const std::string s(w);
        if (t_.compare(p_, s.size(), s) != 0) return false;
        p_ += s.size();
        return true;
    }

    Json value(int depth) {
        // Bounds the recursion so deep input cannot exhaust the stack. The outermost value has
        // depth 0, so 65 nested arrays pass and a 66th fails.
        if (depth > 64) fail("nested too deeply");
        blanks();
        if (p_ >= t_.size()) fail("unexpected end");
        const char c = t_[p_];
        if (c == '{') {
            ++p_;
            Json o = Json::object();
            if (take('}')) return o;
            do {
                // A key is required after a comma too, so {"a":1,} is refused.
                blanks();
                if (p_ >= t_.size() || t_[p_] != '"') fail("expected a key");
                std::string k = string();
                expect(':');
                // A repeated key finds its existing slot: the last value wins, at the first
                // position.
                o[k] = value(depth + 1);
            } while (take(','));
            expect('}');
            return o;
        }
        if (c == '[') {
            ++p_;
            Json a = Json::array();
            if (take(']')) return a;
            do a.push(value(depth + 1)); while (take(','));
            expect(']');
            return a;
        }
        if (c == '"') return Json(string());
        if (word("true")) return Json(true);
        if (word("false")) return Json(false);
        if (word("null")) return Json();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("unexpected character");
    }

    Json number() {
        const size_t start = p_;
        if (t_[p_] == '-') ++p_;
        if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') fail("bad number");
        while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        // Gives 1.5 its own message; otherwise 1 would be read and ".5" refused as stray text.
        if (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) fail("only integers are kept");
        try {
            // stoll throws std::out_of_range past 64 bits; fail() turns that into the
            // std::runtime_error that parse() promises.
            return Json(static_cast<int64_t>(std::stoll(t_.substr(start, p_ - start))));
        } catch (const std::exception&) {
            fail("number out of range");
        }
    }

    // Each digit shifts the value left by four bits, so "00e9" gives 0xE9.
    unsigned hex4() {
        if (p_ + 4 > t_.size()) fail("short escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = t_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else fail("bad escape");
        }
        return v;
    }

    // 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string string() {
        ++p_;  // opening quote
        std::string out;
        while (true) {
            if (p_ >= t_.size()) fail("unterminated string");
            const char c = t_[p_++];
            if (c == '"') return out;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') { out += c; continue; }
            if (p_ >= t_.size()) fail("unterminated string");
            const char e = t_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(p_, 2, "\\u") == 0) {
                        p_ += 2;
                        const unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8(out, cp);
                    break;
                }
                default: fail("bad escape");
            }
        }
    }

    const std::string& t_;
    size_t p_ = 0;
};

}  // namespace

const std::string& Json::str() const { return type_ == Type::String ? str_ : kEmpty; }

// A missing key is appended with a null value. The reference points into items_, so adding another
// key later may invalidate it.
Json& Json::operator[](const std::string& key) {
    if (type_ == Type::Null) type_ = Type::Object;
    if (type_ != Type::Object) throw std::logic_error("JSON value is not an object");
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return items_[i];
    keys_.push_back(key);
    items_.emplace_back();
    return items_.back();
}

const Json* Json::find(const std::string& key) const {
    if (type_ != Type::Object) return nullptr;
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &items_[i];
    return nullptr;
}

// Casting const away is allowed because this overload is called on a non-const object.
Json* Json::find(const std::string& key) {
    return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

const Json& Json::get(const std::string& key) const {
    const Json* v = find(key);
    return v ? *v : kNull;
}

bool Json::erase(const std::string& key) {
    if (type_ != Type::Object) return false;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            // Both vectors lose the same index, or later names would point at the wrong values.
            keys_.erase(keys_.begin() + i);
            items_.erase(items_.begin() + i);
            return true;
        }
    }
    return false;
}

void Json::push(Json v) {
    if (type_ == Type::Null) type_ = Type::Array;
    if (type_ != Type::Array) throw std::logic_error("JSON value is not an array");
    items_.push_back(std::move(v));
}

bool Json::operator==(const Json& o) const {
    if (type_ != o.type_) return false;
    switch (type_) {
        case Type::Null: return true;
        case Type::Bool: return bool_ == o.bool_;
        case Type::Number: return num_ == o.num_;
        case Type::String: return str_ == o.str_;
        case Type::Array: return items_ == o.items_;
        // Order counts: {"a":1,"b":2} differs from {"b":2,"a":1}, as keys_ is compared by
        // position.
        case Type::Object: return keys_ == o.keys_ && items_ == o.items_;
    }
    return false;
}

void appendQuoted(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void Json::dumpTo(std::string& out, int indent, int depth) const {
    const auto newline = [&](int d) {
        // A negative indent keeps everything on one line; 0 still breaks lines, without leading
        // spaces.
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (type_) {
        case Type::Null: out += "null"; return;
        case Type::Bool: out += bool_ ? "true" : "false"; return;
        case Type::Number: out += std::to_string(num_); return;
        case Type::String: appendQuoted(out, str_); return;
        case Type::Array:
        case Type::Object: {
            const bool obj = type_ == Type::Object;
            out += obj ? '{' : '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                newline(depth + 1);
                if (obj) {
                    appendQuoted(out, keys_[i]);
                    out += indent < 0 ? ":" : ": ";
                }
                items_[i].dumpTo(out, indent, depth + 1);
            }
            // Empty containers stay as {} or [] with no line break inside.
            if (!items_.empty()) newline(depth);
            out += obj ? '}' : ']';
            return;
        }
    }
}

std::string Json::dump(int indent) const {
    std::string out;
    dumpTo(out, indent, 0);
    return out;
}

// The Parser holds just a reference to the text, which outlives this call.
Json Json::parse(const std::string& text) { return Parser(text).document(); }

}  // namespace hostsim
