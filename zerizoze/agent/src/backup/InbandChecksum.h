#pragma once
// The checksum of files carried inside job messages: two running 16-bit sums over the
// data as little-endian 16-bit words, folded after every block of 256 words. Restore,
// storage-management and mount jobs compute the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace inband {

const uint32_t kSeed = 0xFFFFFFFFu;

// `num` in little-endian order on any host.
uint16_t btols(uint16_t num);
// The sum over `size` 32-bit words of `buf` (2 x size 16-bit words), from `previous`.
uint32_t computeChecksum32(uint32_t size, const uint32_t* buf, uint32_t previous);

// The running form: data fed in pieces of any length gives the checksum of the whole,
// with the zero tail of the wire form (the length rounded down to a multiple of 4, plus
// 4 bytes) added by finish().
class Checksum {
 public:
  explicit Checksum(uint32_t seed = kSeed) : a_(seed & 0xFFFFu), b_(seed >> 16) {}
  void update(const void* data, size_t length);
  uint32_t finish();

 private:
  void word(uint16_t w);
  uint32_t a_, b_;
  uint32_t inBlock_ = 0;
  uint64_t bytes_ = 0;
  int odd_ = -1;  // a pending low byte
};

// The checksum of `size` bytes at `data`, zero-filled as above, from the standard seed.
uint32_t getDataCheckSum(const char* data, uint64_t size);
inline uint32_t getDataCheckSum(const std::string& data) { return getDataCheckSum(data.data(), data.size()); }

// Size and checksum of an open file read from its start in pieces; false when it cannot
// be read whole.
bool fileChecksum(int fd, uint64_t& size, uint32_t& checksum);

}  // namespace inband
