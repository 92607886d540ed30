#include "zerizoze/agent/src/backup/InbandChecksum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace inband {

namespace {
bool bigEndianHost() {
  const uint16_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 0;
}
}  // namespace

uint16_t btols(uint16_t num) {
  static const bool big = bigEndianHost();
  return big ? static_cast<uint16_t>((num >> 8) | (num << 8)) : num;
}

uint32_t computeChecksum32(uint32_t size, const uint32_t* buf, uint32_t previous) {
  uint64_t n = static_cast<uint64_t>(size) * 2;
  uint32_t A = previous & 0xFFFFu, B = previous >> 16;
  const uint16_t* w = reinterpret_cast<const uint16_t*>(buf);
  while (n != 0) {
    const uint64_t k = n < 256 ? n : 256;
    n -= k;
    for (uint64_t i = 0; i < k; ++i) {
      A += btols(*w++);
      B += A;
    }
    A = (A & 0xFFFFu) + (A >> 16);
    B = (B & 0xFFFFu) + (B >> 16);
  }
  A = (A & 0xFFFFu) + (A >> 16);
  B = (B & 0xFFFFu) + (B >> 16);
  return (B << 16) | A;
}

void Checksum::word(uint16_t w) {
  a_ += w;
  b_ += a_;
  if (++inBlock_ == 256) {
    a_ = (a_ & 0xFFFFu) + (a_ >> 16);
    b_ = (b_ & 0xFFFFu) + (b_ >> 16);
    inBlock_ = 0;
  }
}

void Checksum::update(const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  bytes_ += length;
  size_t i = 0;
  if (odd_ >= 0 && length > 0) {
    word(static_cast<uint16_t>(odd_ | (p[0] << 8)));
    odd_ = -1;
    i = 1;
  }
  for (; i + 1 < length; i += 2) word(static_cast<uint16_t>(p[i] | (p[i + 1] << 8)));
  if (i < length) odd_ = p[i];
}

uint32_t Checksum::finish() {
  // Pad to (length & ~3) + 4 bytes with zeros.
  const uint64_t padded = (bytes_ & ~static_cast<uint64_t>(3)) + 4;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  update(zeros, static_cast<size_t>(padded - bytes_));
  if (inBlock_ != 0) {
    a_ = (a_ & 0xFFFFu) + (a_ >> 16);
    b_ = (b_ & 0xFFFFu) + (b_ >> 16);
    inBlock_ = 0;
  }
  const uint32_t a = (a_ & 0xFFFFu) + (a_ >> 16);
  const uint32_t b = (b_ & 0xFFFFu) + (b_ >> 16);
  return (b << 16) | a;
}

uint32_t getDataCheckSum(const char* data, uint64_t size) {
  Checksum c;
  c.update(data, static_cast<size_t>(size));
  return c.finish();
}

bool fileChecksum(int fd, uint64_t& size, uint32_t& checksum) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  Checksum c;
  std::vector<char> buf(1 << 16);
  uint64_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (got <= 0) return false;
    c.update(buf.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  checksum = c.finish();
  return true;
}

}  // namespace inband
