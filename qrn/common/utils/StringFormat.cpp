#include "qrn/common/utils/StringFormat.h"

#include <pthread.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace strings {
namespace detail {

thread_local bool tl_oneLineArguments = false;

namespace {

// Built on first use, so formatting from any static constructor finds it ready.
const Param& missingParam() {
    static const Param MISSING_PARAM("<missing parameter>");
    return MISSING_PARAM;
}

int64_t getThreadId() {
    return static_cast<int64_t>(static_cast<uint64_t>(pthread_self()));
}

// Keeps only what snprintf may see of a directive's spec: flags, width and precision.
// Anything else ('*' above all, which would read an argument that was never passed)
// is dropped.
std::string cleanSpec(const std::string& spec) {
    std::string clean("%");
    for (size_t i = 1; i < spec.size(); ++i) {
        const char c = spec[i];
        if (std::strchr("-+ #0123456789.", c) != nullptr) {
            clean += c;
        }
    }
    return clean;
}

// Copies a rendering into the window: at most length characters, the first length - 1
// and a NUL when it does not fit. Returns the rendering's full count.
size_t toWindow(const char* text, size_t count, char* output, size_t length) {
    if (length == 0) {
        return count;
    }
    if (count < length) {
        std::memcpy(output, text, count);
    } else {
        std::memcpy(output, text, length - 1);
        output[length - 1] = '\0';
    }
    return count;
}

template <typename V>
size_t printNumber(const std::string& spec, V value, char* output, size_t length) {
    char dummy[1];
    char* target = length == 0 ? dummy : output;
    const int n = std::snprintf(target, length == 0 ? 0 : length, spec.c_str(), value);
    if (n < 0) {
        if (length > 0) {
            output[0] = '\0';
        }
        return 0;
    }
    return static_cast<size_t>(n);
}

// Rendering that is grouped afterwards: rendered whole first, so separators go between
// the digits only, never into the padding.
template <typename V>
size_t printGrouped(const std::string& spec, V value, char* output, size_t length) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0) {
        if (length > 0) {
            output[0] = '\0';
        }
        return 0;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), spec.c_str(), value);
    text.resize(static_cast<size_t>(n));
    size_t first = 0;
    while (first < text.size() && !std::isdigit(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    size_t end = first;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    for (size_t pos = end; pos > first + 3;) {
        pos -= 3;
        text.insert(pos, 1, ',');
    }
    return toWindow(text.data(), text.size(), output, length);
}

}  // namespace

size_t Param::asInteger(std::string& formatSpec, char conversion, char* output,
                        size_t length) const {
    bool grouping = false;
    if (conversion == 'd') {
        const size_t comma = formatSpec.find(',');
        if (comma != std::string::npos) {
            formatSpec.erase(comma, 1);
            grouping = true;
        }
    }
    std::string spec = cleanSpec(formatSpec);
    const char narrow = conversion == 'd' ? 'd' : conversion;
    // Signed conversion character for signed kinds, unsigned for the others.
    const char unsignedConv = conversion == 'd' ? 'u' : conversion;
    auto emit = [&](const char* modifier, char conv, auto value) -> size_t {
        spec += modifier;
        spec += conv;
        return grouping ? printGrouped(spec, value, output, length)
                        : printNumber(spec, value, output, length);
    };
    // Octal and hexadecimal print narrow kinds through 'h', so a negative char or short
    // shows its 16-bit pattern.
    switch (type_) {
    case TYPE_BOOL:
        return conversion == 'd' ? emit("h", 'd', static_cast<int>(bool_ ? 1 : 0))
                                 : emit("h", unsignedConv, static_cast<unsigned>(bool_ ? 1 : 0));
    case TYPE_CHAR:
        return emit("h", narrow, static_cast<int>(char_));
    case TYPE_SCHAR:
        return emit("h", narrow, static_cast<int>(schar_));
    case TYPE_UCHAR:
        return emit("h", unsignedConv, static_cast<unsigned>(uchar_));
    case TYPE_SHORT:
        return emit("h", narrow, static_cast<int>(short_));
    case TYPE_USHORT:
        return emit("h", unsignedConv, static_cast<unsigned>(ushort_));
    case TYPE_WCHAR:
        return emit("", narrow, static_cast<int>(wchar_));
    case TYPE_INT:
        return emit("", narrow, int_);
    case TYPE_UINT:
        return emit("", unsignedConv, uint_);
    case TYPE_LONG:
        return emit("l", narrow, long_);
    case TYPE_ULONG:
        return emit("l", unsignedConv, ulong_);
    case TYPE_LONGLONG:
        return emit("ll", narrow, longlong_);
    case TYPE_ULONGLONG:
        return emit("ll", unsignedConv, ulonglong_);
    default:
        return asString(formatSpec, output, length);
    }
}

size_t Param::asDecimal(std::string& formatSpec, char* output, size_t length) const {
    return asInteger(formatSpec, 'd', output, length);
}

size_t Param::asOctal(std::string& formatSpec, char* output, size_t length) const {
    return asInteger(formatSpec, 'o', output, length);
}

size_t Param::asHex(std::string& formatSpec, char* output, size_t length, bool lowercase) const {
    return asInteger(formatSpec, lowercase ? 'x' : 'X', output, length);
}

size_t Param::asFloat(std::string& formatSpec, char formatChar, char* output,
                      size_t length) const {
    std::string spec = cleanSpec(formatSpec);
    switch (type_) {
    case TYPE_FLOAT:
        spec += formatChar;
        return printNumber(spec, static_cast<double>(float_), output, length);
    case TYPE_DOUBLE:
        spec += formatChar;
        return printNumber(spec, double_, output, length);
    case TYPE_LONGDOUBLE:
        spec += 'L';
        spec += formatChar;
        return printNumber(spec, longdouble_, output, length);
    default:
        return asString(formatSpec, output, length);
    }
}

size_t Param::asPointer(std::string& formatSpec, char* output, size_t length) const {
    switch (type_) {
    case TYPE_POINTER:
    case TYPE_STRING:
    case TYPE_WSTRING: {
        // Every digit of the address, at least eight.
        const void* where = type_ == TYPE_STRING    ? static_cast<const void*>(string_)
                            : type_ == TYPE_WSTRING ? static_cast<const void*>(wstring_)
                                                    : pointer_;
        const unsigned long long address =
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(where));
        return printNumber(std::string("0x%08llx"), address, output, length);
    }
    default:
        return asString(formatSpec, output, length);
    }
}

size_t Param::asString(std::string& formatSpec, char* output, size_t length) const {
    switch (type_) {
    case TYPE_BOOL: {
        const char* text = bool_ ? "true" : "false";
        return toWindow(text, std::strlen(text), output, length);
    }
    case TYPE_CHAR:
        return toWindow(&char_, 1, output, length);
    case TYPE_WCHAR: {
        char text[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
        std::mbstate_t state{};
        const size_t n = std::wcrtomb(text, wchar_, &state);
        if (n == static_cast<size_t>(-1)) {
            return 0;
        }
        return toWindow(text, n, output, length);
    }
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_LONGDOUBLE:
        return asFloat(formatSpec, 'g', output, length);
    case TYPE_POINTER:
        return asPointer(formatSpec, output, length);
    case TYPE_STRING: {
        const char* text = string_ != nullptr ? string_ : "(null)";
        const bool oneLine = tl_oneLineArguments;
        size_t count = 0;
        auto put = [&](char c) {
            if (count + 1 < length) {
                output[count] = c;
            } else if (count + 1 == length) {
                output[count] = '\0';
            }
            ++count;
        };
        for (const char* p = text; *p != '\0'; ++p) {
            if (oneLine && *p == '\n') {
                put('\\');
                put('n');
            } else {
                put(*p);
            }
        }
        return count;
    }
    case TYPE_WSTRING: {
        if (wstring_ == nullptr) {
            return toWindow("(null)", 6, output, length);
        }
        std::mbstate_t state{};
        size_t count = 0;
        char scratch[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
        for (const wchar_t* p = wstring_; *p != L'\0'; ++p) {
            const size_t n = std::wcrtomb(scratch, *p, &state);
            if (n == static_cast<size_t>(-1)) {
                state = std::mbstate_t{};
                continue;
            }
            for (size_t i = 0; i < n; ++i, ++count) {
                if (count + 1 < length) {
                    output[count] = scratch[i];
                } else if (count + 1 == length) {
                    output[count] = '\0';
                }
            }
        }
        return count;
    }
    default:
        return asDecimal(formatSpec, output, length);
    }
}

namespace {

enum Conversion { CONV_NONE, CONV_MODIFIER, CONV_DECIMAL, CONV_OCTAL, CONV_HEX, CONV_FLOAT,
                  CONV_POINTER, CONV_THREAD, CONV_TEXT };

Conversion classify(unsigned char c) {
    if (c < '%' || c > 'z') {
        return CONV_NONE;
    }
    switch (c) {
    case 'd': case 'i': case 'u': case 'Q': case 'q':
        return CONV_DECIMAL;
    case 'o':
        return CONV_OCTAL;
    case 'x': case 'X':
        return CONV_HEX;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        return CONV_FLOAT;
    case 'p': case '@':
        return CONV_POINTER;
    case 't':
        return CONV_THREAD;
    case 'h': case 'l': case 'z':
        return CONV_MODIFIER;
    case 's': case 'S': case 'c': case 'C': case '%': case ':': case '?': case 'A':
    case 'B': case 'D': case 'I': case 'M': case 'N': case 'P': case 'R': case 'T':
    case 'W': case 'Z': case 'a': case 'b': case 'm': case 'n': case 'r': case 'w':
        return CONV_TEXT;
    default:
        return CONV_NONE;
    }
}

}  // namespace

size_t format(std::string* str, char* buffer, size_t bufferLength, const char* fmt,
              const Param* params, size_t paramCount) {
    if (str != nullptr) {
        if (str->size() < str->capacity()) {
            str->resize(str->capacity());
        } else if (str->empty()) {
            str->resize(16);
        }
        buffer = &(*str)[0];
        bufferLength = str->size();
    } else if (bufferLength == 0) {
        return 0;
    }
    size_t placed = 0;
    size_t currentParam = 0;
    std::string formatSpec;
    std::string savedFormatSpec;
    bool insideFormat = false;

    auto grow = [&](size_t by) {
        str->resize(str->size() + by);
        buffer = &(*str)[0];
        bufferLength = str->size();
    };

    const char* p = fmt;
    while (*p != '\0') {
        const size_t remaining = bufferLength - placed;
        if (remaining == 0) {
            if (str == nullptr) {
                break;
            }
            grow(32);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!insideFormat) {
            if (c != '%') {
                buffer[placed++] = static_cast<char>(c);
                ++p;
            } else if (p[1] == '%') {
                buffer[placed++] = '%';
                p += 2;
            } else {
                formatSpec = "%";
                insideFormat = true;
                ++p;
            }
            continue;
        }
        Conversion conv = classify(c);
        if (c == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                p += 3;
                continue;
            }
        }
        if (conv == CONV_MODIFIER) {
            ++p;
            continue;
        }
        if (conv == CONV_NONE) {
            formatSpec += static_cast<char>(c);
            ++p;
            continue;
        }
        insideFormat = false;
        savedFormatSpec = formatSpec;
        char* output = buffer + placed;
        size_t wrote = 0;
        bool consumes = true;
        if (conv == CONV_THREAD) {
            consumes = false;
            const Param tid(static_cast<long long>(getThreadId()));
            wrote = tid.asString(formatSpec, output, remaining);
        } else {
            const Param& param = currentParam < paramCount ? params[currentParam] : missingParam();
            if (currentParam >= paramCount) {
                wrote = param.asString(formatSpec, output, remaining);
            } else {
                switch (conv) {
                case CONV_DECIMAL:
                    wrote = param.asDecimal(formatSpec, output, remaining);
                    break;
                case CONV_OCTAL:
                    wrote = param.asOctal(formatSpec, output, remaining);
                    break;
                case CONV_HEX:
                    wrote = param.asHex(formatSpec, output, remaining, c == 'x');
                    break;
                case CONV_FLOAT:
                    wrote = param.asFloat(formatSpec, static_cast<char>(c), output, remaining);
                    break;
                case CONV_POINTER:
                    wrote = param.asPointer(formatSpec, output, remaining);
                    break;
                default:
                    wrote = param.asString(formatSpec, output, remaining);
                    break;
                }
            }
        }
        if (wrote < remaining) {
            placed += wrote;
        } else if (str == nullptr) {
            placed += remaining;
        } else {
            // Render the same directive again, with the same argument, once it fits.
            grow(wrote + 32);
            formatSpec = savedFormatSpec;
            insideFormat = true;
            continue;
        }
        if (consumes) {
            ++currentParam;
        }
        ++p;
    }

    if (str != nullptr) {
        str->resize(placed);
        return placed;
    }
    if (placed >= bufferLength) {
        buffer[bufferLength - 1] = '\0';
        return bufferLength;
    }
    buffer[placed] = '\0';
    return placed;
}

}  // namespace detail
}  // namespace strings
