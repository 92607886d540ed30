#pragma once
// Bytes to hexadecimal text and back.

#include <cstddef>
#include <string>
#include <vector>

namespace Hex {

// '0'-'9', 'a'-'f' (or 'A'-'F'); 'x'/'X' for a value outside 0..15.
char nybbleToHex(int n, bool lowercase);
// 0..15 for a hexadecimal digit of either case, -1 otherwise.
int hexToNybble(char c);

// Two digits per byte, high half first, no prefix or separators.
std::string encode(const void* buffer, size_t length, bool lowercase);

// Surrounding white space and one leading "0x"/"0X" are ignored. False for an odd
// number of digits, a non-digit, a null buffer or more bytes than `length`; bytes
// past the decoded ones are left as they were.
bool decode(const std::string& s, void* buffer, size_t length);
// Resizes `buffer` to the number of bytes the text holds; false (and empty) when none.
bool decode(const std::string& s, std::vector<unsigned char>& buffer);
bool decode(const std::string& s, std::vector<char>& buffer);

template <size_t N>
std::string encode(const unsigned char (&buffer)[N], bool lowercase) {
    static_assert(N == 20 || N == 32, "fixed forms exist for 20- and 32-byte digests");
    return encode(buffer, N, lowercase);
}

template <size_t N>
bool decode(const std::string& s, unsigned char (&buffer)[N]) {
    static_assert(N == 20 || N == 32, "fixed forms exist for 20- and 32-byte digests");
    return decode(s, buffer, N);
}

}  // namespace Hex
