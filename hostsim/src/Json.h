#pragma once

// A small JSON value for the simulated host's state file and logs. Numbers are 64-bit
// integers: the state holds sizes, counts and ids, never fractions.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hostsim {

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Json() = default;
    Json(bool b) : type_(Type::Bool), bool_(b) {}
    Json(int n) : type_(Type::Number), num_(n) {}
    Json(int64_t n) : type_(Type::Number), num_(n) {}
    Json(uint64_t n) : type_(Type::Number), num_(static_cast<int64_t>(n)) {}
    Json(std::string s) : type_(Type::String), str_(std::move(s)) {}
    Json(const char* s) : type_(Type::String), str_(s) {}
    static Json array() { Json j; j.type_ = Type::Array; return j; }
    static Json object() { Json j; j.type_ = Type::Object; return j; }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isObject() const { return type_ == Type::Object; }
    bool isArray() const { return type_ == Type::Array; }
    bool isString() const { return type_ == Type::String; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isBool() const { return type_ == Type::Bool; }

    // Scalars; a value of another type gives the fallback.
    const std::string& str() const;
    int64_t num(int64_t fallback = 0) const { return type_ == Type::Number ? num_ : fallback; }
    bool boolean(bool fallback = false) const { return type_ == Type::Bool ? bool_ : fallback; }

    // Objects (insertion order kept). operator[] turns a null value into an object.
    Json& operator[](const std::string& key);
    const Json* find(const std::string& key) const;
    Json* find(const std::string& key);
    bool has(const std::string& key) const { return find(key) != nullptr; }
    bool erase(const std::string& key);
    const std::vector<std::string>& keys() const { return keys_; }
    // The value of `key`, or a shared null value when absent.
    const Json& get(const std::string& key) const;

    // Arrays. push turns a null value into an array.
    void push(Json v);
    size_t size() const { return type_ == Type::Object ? keys_.size() : items_.size(); }
    Json& at(size_t i) { return items_.at(i); }
    const Json& at(size_t i) const { return items_.at(i); }
    std::vector<Json>& items() { return items_; }
    const std::vector<Json>& items() const { return items_; }

    // indent < 0: one line.
    std::string dump(int indent = -1) const;
    // Throws std::runtime_error on malformed text.
    static Json parse(const std::string& text);

    bool operator==(const Json& o) const;
    bool operator!=(const Json& o) const { return !(*this == o); }

private:
    void dumpTo(std::string& out, int indent, int depth) const;

    Type type_ = Type::Null;
    bool bool_ = false;
    int64_t num_ = 0;
    std::string str_;
    std::vector<std::string> keys_;   // objects: keys_[i] names items_[i]
    std::vector<Json> items_;         // arrays and object values
};

// Appends `s` as a JSON string literal.
void appendQuoted(std::string& out, const std::string& s);

}  // namespace hostsim
