#pragma once
// A small JSON value for the stand-in's state file and journal lines.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oraclesim {

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : kind_(Kind::Bool), bool_(b) {}
    Json(int v) : kind_(Kind::Number), number_(v) {}
    Json(long v) : kind_(Kind::Number), number_(v) {}
    Json(long long v) : kind_(Kind::Number), number_(v) {}
    Json(const char* s) : kind_(Kind::String), string_(s) {}
    Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}

    static Json array() { Json j; j.kind_ = Kind::Array; return j; }
    static Json object() { Json j; j.kind_ = Kind::Object; return j; }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isObject() const { return kind_ == Kind::Object; }
    bool isArray() const { return kind_ == Kind::Array; }

    bool asBool(bool def = false) const { return kind_ == Kind::Bool ? bool_ : def; }
    long long asInt(long long def = 0) const { return kind_ == Kind::Number ? number_ : def; }
    std::string asString(const std::string& def = std::string()) const
    {
        return kind_ == Kind::String ? string_ : def;
    }

    // Object access; operator[] turns a null into an object.
    Json& operator[](const std::string& key);
    const Json& get(const std::string& key) const;
    bool has(const std::string& key) const;
    void erase(const std::string& key);
    const std::vector<std::pair<std::string, Json>>& items() const { return object_; }

    // Array access; push turns a null into an array.
    void push(Json value);
    const std::vector<Json>& elements() const { return array_; }
    std::vector<Json>& elements() { return array_; }

    std::string dump() const;
    // Throws std::runtime_error on a malformed text.
    static Json parse(const std::string& text);

private:
    void dumpTo(std::string& out) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    long long number_ = 0;
    std::string string_;
    std::vector<Json> array_;
    std::vector<std::pair<std::string, Json>> object_;  // in insertion order
};

}  // namespace oraclesim
