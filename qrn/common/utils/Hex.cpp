/*
 * Turns bytes into two hexadecimal digits each, and such text back into bytes. Every decode form
 * passes its text through prepare and then hands the digits to decodePrepared, which checks and
 * converts them; the vector forms size their buffer in between. Bad input is reported by the
 * return value.
 */
#include "qrn/common/utils/Hex.h"

namespace Hex {

namespace {

const char* const kWhite = " \t\n\v\f\r";

// Steps shared by every decode form: trim, drop "0x".
std::string prepare(const std::string& s) {
    const size_t first = s.find_first_not_of(kWhite);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = s.find_last_not_of(kWhite);
    std::string t = s.substr(first, last - first + 1);
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.erase(0, 2);
    }
    return t;
}

// The lengths are checked before anything is written, but the digits pair by pair: "12g4" stores
// 0x12 in out and then returns false.
bool decodePrepared(const std::string& t, unsigned char* out, size_t length) {
    if (out == nullptr || (t.size() % 2) != 0 || length < t.size() / 2) {
        return false;
    }
    for (size_t i = 0; i < t.size(); i += 2) {
        const int hi = hexToNybble(t[i]);
        const int lo = hexToNybble(t[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        *out++ = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

template <typename V>
bool decodeVector(const std::string& s, V& buffer) {
    const std::string t = prepare(s);
    const size_t n = t.size() / 2;
    // Sized first because decodePrepared writes through a bare pointer. "0xabc" gives n = 1 and
    // then fails as an odd count, which leaves the buffer at one byte.
    buffer.resize(n);
    if (n == 0) {
        return false;
    }
    return decodePrepared(t, reinterpret_cast<unsigned char*>(buffer.data()), n);
}

}  // namespace

char nybbleToHex(int n, bool lowercase) {
    if (n >= 0 && n <= 9) {
        return static_cast<char>('0' + n);
    }
    if (n >= 10 && n <= 15) {
        return static_cast<char>((lowercase ? 'a' : 'A') + (n - 10));
    }
    return lowercase ? 'x' : 'X';
}

int hexToNybble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string encode(const void* buffer, size_t length, bool lowercase) {
    std::string r;
    r.reserve(2 * length);
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) {
        // For 0xA5 the shift gives 10, so 'A', and the mask below gives '5'.
        r.push_back(nybbleToHex(p[i] >> 4, lowercase));
        r.push_back(nybbleToHex(p[i] & 0x0f, lowercase));
    }
    return r;
}

bool decode(const std::string& s, void* buffer, size_t length) {
    return decodePrepared(prepare(s), static_cast<unsigned char*>(buffer), length);
}

bool decode(const std::string& s, std::vector<unsigned char>& buffer) {
    return decodeVector(s, buffer);
}

bool decode(const std::string& s, std::vector<char>& buffer) {
    return decodeVector(s, buffer);
}

}  // namespace Hex
