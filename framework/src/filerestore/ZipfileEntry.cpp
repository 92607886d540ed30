#include "framework/src/filerestore/ZipfileEntry.h"

#include <algorithm>
#include <cstring>

#include "qrn/common/utils/StringUtils.h"

namespace zip {

namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

void LocalFileHeader::appendTo(std::string& out) const {
  put32(out, signature);
  put16(out, minVersion);
  put16(out, flags);
  put16(out, compressMethod);
  put32(out, modTime);
  put32(out, crc32);
  put32(out, sizeCompressed);
  put32(out, sizeUncompressed);
  put16(out, filenameLen);
  put16(out, extrafieldLen);
}

void DataDescriptor::appendTo(std::string& out) const {
  put32(out, signature);
  put32(out, crc32);
  put32(out, sizeCompressed);
  put32(out, sizeUncompressed);
}

void CentralDirectoryEntry::appendTo(std::string& out) const {
  put32(out, signature);
  put16(out, madeVersion);
  put16(out, minVersion);
  put16(out, flags);
  put16(out, compressMethod);
  put32(out, modTime);
  put32(out, crc32);
  put32(out, sizeCompressed);
  put32(out, sizeUncompressed);
  put16(out, filenameLen);
  put16(out, extraFiledLen);
  put16(out, commentLen);
  put16(out, fileStartDisk);
  put16(out, internalAttr);
  put32(out, externalAttr);
  put32(out, relativeOffset);
}

void CentralDirectoryEnd::appendTo(std::string& out) const {
  put32(out, signature);
  put16(out, diskNum);
  put16(out, diskStart);
  put16(out, numCentralDirEntriesDisk);
  put16(out, numTotalCentralDirEntries);
  put32(out, sizeCentralDir);
  put32(out, offsetStart);
  put16(out, sizeComment);
}

bool isUtf8(const std::string& s) { return strings::isUtf8(s); }

uint32_t dostime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return dostime(1980, 1, 1, 0, 0, 0);
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | (static_cast<uint32_t>(second) >> 1);
}

uint32_t unix2dostime(time_t t) {
  const time_t even = (t + 1) & ~static_cast<time_t>(1);
  struct tm tm;
  if (!localtime_r(&even, &tm)) return dostime(1980, 1, 1, 0, 0, 0);
  return dostime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zip

ZipfileEntryAbstract::ZipfileEntryAbstract(const std::string& name, const std::string& hostPath,
                                           std::shared_ptr<const flr::Beneath> root, const std::string& rel,
                                           const struct stat& st)
    : filenameEntry_(name),
      filePath_(hostPath),
      root_(std::move(root)),
      rel_(rel),
      mtime_(st.st_mtime),
      size_(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0) {}

std::string ZipfileEntryAbstract::wireName() const {
  std::string n = filenameEntry_;
  for (char& c : n)
    if (c == '\\') c = '/';
  return n;
}

bool ZipfileEntryAbstract::staysInside() const {
  const std::string name = wireName();
  for (size_t from = 0; from <= name.size();) {
    const size_t slash = std::min(name.find('/', from), name.size());
    if (name.compare(from, slash - from, "..") == 0) return false;
    from = slash + 1;
  }
  return true;
}

bool ZipfileEntryAbstract::getLocalFileHeader(std::string& out) const {
  const std::string name = wireName();
  if (zip::LocalFileHeader::kSize + name.size() > zip::kHeaderBuffer) return false;
  zip::LocalFileHeader h;
  h.minVersion = isFolder() ? 10 : 20;
  if (!zip::isUtf8(name)) h.flags &= ~zip::kFlagUtf8Name;
  h.compressMethod = compressMethod();
  h.modTime = zip::unix2dostime(mtime_);
  h.filenameLen = static_cast<uint16_t>(name.size());
  out.clear();
  h.appendTo(out);
  out += name;
  return true;
}

void ZipfileEntryAbstract::getDataDescriptor(std::string& out) const {
  zip::DataDescriptor d;
  d.crc32 = crc32_;
  d.sizeCompressed = sizeCompressed_;
  d.sizeUncompressed = sizeUncompressed_;
  out.clear();
  d.appendTo(out);
}

bool ZipfileEntryAbstract::getCentralDirectoryEntry(std::string& out) const {
  const std::string name = wireName();
  if (zip::CentralDirectoryEntry::kSize + name.size() > zip::kHeaderBuffer) return false;
  zip::CentralDirectoryEntry e;
  e.minVersion = isFolder() ? 10 : 20;
  if (!zip::isUtf8(name)) e.flags &= ~zip::kFlagUtf8Name;
  e.compressMethod = compressMethod();
  e.modTime = zip::unix2dostime(mtime_);
  e.crc32 = crc32_;
  e.sizeCompressed = sizeCompressed_;
  e.sizeUncompressed = sizeUncompressed_;
  e.filenameLen = static_cast<uint16_t>(name.size());
  e.relativeOffset = offset_;
  out.clear();
  e.appendTo(out);
  out += name;
  return true;
}

std::shared_ptr<ZipfileEntryAbstract> ZipfileEntryFactory::createZipfileEntry(
    const std::string& name, const std::string& hostPath, std::shared_ptr<const flr::Beneath> root,
    const std::string& rel, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::make_shared<ZipfileEntryFolder>(name, hostPath, std::move(root), rel, st);
  return std::make_shared<ZipfileEntryFile>(name, hostPath, std::move(root), rel, st);
}

int ZStream::init(int level, int method, int windowBits, int memLevel, int strategy) {
  end();
  std::memset(&stream_, 0, sizeof stream_);
  const int rc = deflateInit2(&stream_, level, method, windowBits, memLevel, strategy);
  initialized_ = rc == Z_OK;
  return rc;
}

int ZStream::end() {
  if (!initialized_) return 0;
  initialized_ = false;
  return deflateEnd(&stream_);
}
