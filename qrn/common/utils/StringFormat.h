#ifndef QRN_COMMON_UTILS_STRINGFORMAT_H
#define QRN_COMMON_UTILS_STRINGFORMAT_H

// Type-safe printf. Each argument's own type decides how it is printed, whatever the
// directive says, so a mismatched directive never reads the wrong amount of data.
//   size_t strings::format(char* buf, size_t bufLength, const char* fmt, args...)
//     returns the length placed, or bufLength when the text was cut; buf ends in NUL.
//   std::string strings::format(const char* fmt, args...)
// Beside the usual directives: %Q and %q (decimal), %B and %: (as %s), %t (the calling
// thread's id, no argument). Length modifiers h, l, z and I64 are ignored.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/LastError.h"

// The copy engine's statistics counter (derived from std::atomic<T>); printed as its
// current value in decimal.
template <typename T>
class kdr_atomic;

namespace strings {
namespace detail {

// While set on a thread, a line feed inside a text argument is written as a backslash and
// "n", so that a value (a file name) never starts a line of its own.
extern thread_local bool tl_oneLineArguments;

class OneLineArguments {
public:
    explicit OneLineArguments(bool on) : saved_(tl_oneLineArguments) { tl_oneLineArguments = on || saved_; }
    ~OneLineArguments() { tl_oneLineArguments = saved_; }
    OneLineArguments(const OneLineArguments&) = delete;
    OneLineArguments& operator=(const OneLineArguments&) = delete;

private:
    bool saved_;
};

class Param;
size_t format(std::string* str, char* buffer, size_t bufferLength, const char* fmt,
              const Param* params, size_t paramCount);

class Param {
public:
    Param(bool v) : type_(TYPE_BOOL) { bool_ = v; }
    Param(char v) : type_(TYPE_CHAR) { char_ = v; }
    Param(wchar_t v) : type_(TYPE_WCHAR) { wchar_ = v; }
    Param(signed char v) : type_(TYPE_SCHAR) { schar_ = v; }
    Param(unsigned char v) : type_(TYPE_UCHAR) { uchar_ = v; }
    Param(short v) : type_(TYPE_SHORT) { short_ = v; }
    Param(unsigned short v) : type_(TYPE_USHORT) { ushort_ = v; }
    Param(int v) : type_(TYPE_INT) { int_ = v; }
    Param(unsigned int v) : type_(TYPE_UINT) { uint_ = v; }
    Param(long v) : type_(TYPE_LONG) { long_ = v; }
    Param(unsigned long v) : type_(TYPE_ULONG) { ulong_ = v; }
    Param(long long v) : type_(TYPE_LONGLONG) { longlong_ = v; }
    Param(unsigned long long v) : type_(TYPE_ULONGLONG) { ulonglong_ = v; }
    Param(float v) : type_(TYPE_FLOAT) { float_ = v; }
    Param(double v) : type_(TYPE_DOUBLE) { double_ = v; }
    Param(long double v) : type_(TYPE_LONGDOUBLE) { longdouble_ = v; }
    Param(char* v) : type_(TYPE_STRING) { string_ = v; }
    Param(const char* v) : type_(TYPE_STRING) { string_ = v; }
    Param(const std::string& v) : type_(TYPE_STRING) { string_ = v.c_str(); }
    Param(wchar_t* v) : type_(TYPE_WSTRING) { wstring_ = v; }
    Param(const wchar_t* v) : type_(TYPE_WSTRING) { wstring_ = v; }
    Param(const std::wstring& v) : type_(TYPE_WSTRING) { wstring_ = v.c_str(); }
    Param(void* v) : type_(TYPE_POINTER) { pointer_ = v; }
    Param(const void* v) : type_(TYPE_POINTER) { pointer_ = v; }
    template <typename T>
    Param(T* v) : type_(TYPE_POINTER) {
        pointer_ = static_cast<const void*>(v);
    }
    template <typename T>
    Param(const T* v) : type_(TYPE_POINTER) {
        pointer_ = static_cast<const void*>(v);
    }
    Param(const LastError& v) : type_(TYPE_STRING) { string_ = v.c_str(); }
    Param(const boost::filesystem::path& v) : type_(TYPE_STRING) { string_ = v.c_str(); }
    template <typename T>
    Param(const std::atomic<T>& v) : Param(v.load()) {}
    template <typename T>
    Param(const kdr_atomic<T>& v) : type_(TYPE_STRING) {
        std::ostringstream os;
        os << v.load();
        custom_.reset(new std::string(os.str()));
        string_ = custom_->c_str();
    }
    template <typename E, typename std::enable_if<std::is_enum<E>::value, int>::type = 0>
    Param(E v) : Param(static_cast<typename std::underlying_type<E>::type>(v)) {}

    Param(Param&&) = default;
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;
    Param& operator=(Param&&) = delete;
    ~Param() = default;

private:
    friend size_t format(std::string* str, char* buffer, size_t bufferLength, const char* fmt,
                         const Param* params, size_t paramCount);

    enum Type : unsigned {
        TYPE_BOOL,
        TYPE_CHAR,
        TYPE_WCHAR,
        TYPE_SCHAR,
        TYPE_UCHAR,
        TYPE_SHORT,
        TYPE_USHORT,
        TYPE_INT,
        TYPE_UINT,
        TYPE_LONG,
        TYPE_ULONG,
        TYPE_LONGLONG,
        TYPE_ULONGLONG,
        TYPE_FLOAT,
        TYPE_DOUBLE,
        TYPE_LONGDOUBLE,
        TYPE_STRING,
        TYPE_WSTRING,
        TYPE_POINTER
    };

    size_t asString(std::string& formatSpec, char* output, size_t length) const;
    size_t asDecimal(std::string& formatSpec, char* output, size_t length) const;
    size_t asOctal(std::string& formatSpec, char* output, size_t length) const;
    size_t asHex(std::string& formatSpec, char* output, size_t length, bool lowercase) const;
    size_t asFloat(std::string& formatSpec, char formatChar, char* output, size_t length) const;
    size_t asPointer(std::string& formatSpec, char* output, size_t length) const;

    size_t asInteger(std::string& formatSpec, char conversion, char* output, size_t length) const;

    union {
        bool bool_;
        char char_;
        wchar_t wchar_;
        signed char schar_;
        unsigned char uchar_;
        short short_;
        unsigned short ushort_;
        int int_;
        unsigned int uint_;
        long long_;
        unsigned long ulong_;
        long long longlong_;
        unsigned long long ulonglong_;
        float float_;
        double double_;
        long double longdouble_;
        const void* pointer_;
        const char* string_;
        const wchar_t* wstring_;
    };
    std::unique_ptr<std::string> custom_;
    Type type_;
};

}  // namespace detail

// The length's type is a template parameter so that a call with a non-const buffer
// never reads as the string form with the buffer as its format.
template <typename LENGTH, typename... ARGS,
          typename std::enable_if<std::is_integral<LENGTH>::value, int>::type = 0>
size_t format(char* buf, LENGTH bufLength, const char* fmt, const ARGS&... args) {
    const detail::Param params[] = {detail::Param(args)..., detail::Param(false)};
    return detail::format(nullptr, buf, static_cast<size_t>(bufLength), fmt, params,
                          sizeof...(ARGS));
}

template <typename... ARGS>
std::string format(const char* fmt, const ARGS&... args) {
    const detail::Param params[] = {detail::Param(args)..., detail::Param(false)};
    std::string result;
    detail::format(&result, nullptr, 0, fmt, params, sizeof...(ARGS));
    return result;
}

}  // namespace strings

#endif
