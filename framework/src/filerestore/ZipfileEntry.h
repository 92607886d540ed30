#pragma once
// The entries of a downloaded ZIP archive (published PKZIP layout: local header, data and
// data descriptor per entry, then the central directory and its end record; no ZIP64,
// no encryption), their little-endian records, MS-DOS times and the deflate stream.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <zlib.h>

#include "framework/src/filerestore/FlrPath.h"

namespace zip {

const uint32_t LocalFileHeaderSignature = 0x04034B50;
const uint32_t DataDescriptorSignature = 0x08074B50;
const uint32_t CentralDirectoryEntrySignature = 0x02014B50;
const uint32_t CentralDirectoryEndSignature = 0x06054B50;

// Every record is written field by field in little-endian order, without padding.
struct LocalFileHeader {
  static const size_t kSize = 30;
  uint32_t signature = LocalFileHeaderSignature;
  uint16_t minVersion = 20;
  uint16_t flags = 0x0808;
  uint16_t compressMethod = 0;
  uint32_t modTime = 0;
  uint32_t crc32 = 0;
  uint32_t sizeCompressed = 0;
  uint32_t sizeUncompressed = 0;
  uint16_t filenameLen = 0;
  uint16_t extrafieldLen = 0;
  void appendTo(std::string& out) const;
};

struct DataDescriptor {
  static const size_t kSize = 16;
  uint32_t signature = DataDescriptorSignature;
  uint32_t crc32 = 0;
  uint32_t sizeCompressed = 0;
  uint32_t sizeUncompressed = 0;
  void appendTo(std::string& out) const;
};

struct CentralDirectoryEntry {
  static const size_t kSize = 46;
  uint32_t signature = CentralDirectoryEntrySignature;
  uint16_t madeVersion = 20;
  uint16_t minVersion = 20;
  uint16_t flags = 0x0800;
  uint16_t compressMethod = 0;
  uint32_t modTime = 0;
  uint32_t crc32 = 0;
  uint32_t sizeCompressed = 0;
  uint32_t sizeUncompressed = 0;
  uint16_t filenameLen = 0;
  uint16_t extraFiledLen = 0;
  uint16_t commentLen = 0;
  uint16_t fileStartDisk = 0;
  uint16_t internalAttr = 0;
  uint32_t externalAttr = 0;
  uint32_t relativeOffset = 0;
  void appendTo(std::string& out) const;
};

struct CentralDirectoryEnd {
  static const size_t kSize = 22;
  uint32_t signature = CentralDirectoryEndSignature;
  uint16_t diskNum = 0;
  uint16_t diskStart = 0;
  uint16_t numCentralDirEntriesDisk = 0;
  uint16_t numTotalCentralDirEntries = 0;
  uint32_t sizeCentralDir = 0;
  uint32_t offsetStart = 0;
  uint16_t sizeComment = 0;
  void appendTo(std::string& out) const;
};

// A header record and its name are put into one buffer of this size.
const size_t kHeaderBuffer = 4096;
// The longest entry name both header records can carry.
const size_t kMaxNameLength = kHeaderBuffer - CentralDirectoryEntry::kSize;

// General-purpose flag bit 11: the name is UTF-8.
const uint16_t kFlagUtf8Name = 0x0800;
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), as a strict reader decodes a name under bit 11.
bool isUtf8(const std::string& s);

uint32_t dostime(int year, int month, int day, int hour, int minute, int second);
// Local time of `t`, rounded up to an even second; 1 January 1980 for earlier times.
uint32_t unix2dostime(time_t t);

}  // namespace zip

// One file or folder of the archive: its name inside it, where it lies on the host, and
// what its data gave once written.
class ZipfileEntryAbstract {
 public:
  ZipfileEntryAbstract(const std::string& name, const std::string& hostPath,
                       std::shared_ptr<const flr::Beneath> root, const std::string& rel, const struct stat& st);
  virtual ~ZipfileEntryAbstract() = default;

  virtual bool isFolder() const = 0;
  virtual uint32_t getOffset() const { return offset_; }
  virtual void setOffset(uint32_t offset) { offset_ = offset; }
  virtual const std::string& getFilenameEntry() const { return filenameEntry_; }
  virtual void setFilenameEntry(const std::string& name) { filenameEntry_ = name; }
  // The host path.
  virtual const std::string& getFilename() const { return filePath_; }
  virtual uint32_t getCRC() const { return crc32_; }
  virtual void setCRC(uint32_t crc) { crc32_ = crc; }
  virtual uint32_t getCompressedSize() const { return sizeCompressed_; }
  virtual void setCompressedSize(uint32_t size) { sizeCompressed_ = size; }
  virtual uint32_t getUncompressedSize() const { return sizeUncompressed_; }
  virtual void setUncompressedSize(uint32_t size) { sizeUncompressed_ = size; }
  // The records with the name ("\" written as "/"); false when the name does not fit.
  virtual bool getLocalFileHeader(std::string& out) const;
  virtual void getDataDescriptor(std::string& out) const;
  virtual bool getCentralDirectoryEntry(std::string& out) const;
  // Bytes of data on the host (0 for a folder).
  virtual uint64_t entitySize() const = 0;

  // False when the name as written holds a ".." component: unpacked, it would land outside
  // the folder the archive is unpacked into.
  bool staysInside() const;
  uint16_t compressMethod() const { return !isFolder() && entitySize() != 0 ? 8 : 0; }
  const flr::Beneath& root() const { return *root_; }
  const std::string& rel() const { return rel_; }

 protected:
  std::string wireName() const;

  uint32_t offset_ = 0;
  uint32_t crc32_ = 0;
  uint32_t sizeCompressed_ = 0;
  uint32_t sizeUncompressed_ = 0;
  std::string filenameEntry_;
  std::string filePath_;
  std::shared_ptr<const flr::Beneath> root_;
  std::string rel_;
  time_t mtime_;
  uint64_t size_;
};

class ZipfileEntryFile : public ZipfileEntryAbstract {
 public:
  using ZipfileEntryAbstract::ZipfileEntryAbstract;
  bool isFolder() const override { return false; }
  uint64_t entitySize() const override { return size_; }
};

class ZipfileEntryFolder : public ZipfileEntryAbstract {
 public:
  using ZipfileEntryAbstract::ZipfileEntryAbstract;
  bool isFolder() const override { return true; }
  uint64_t entitySize() const override { return 0; }
};

class ZipfileEntryFactory {
 public:
  // A folder when `st` (links followed) is a directory, else a file.
  static std::shared_ptr<ZipfileEntryAbstract> createZipfileEntry(const std::string& name, const std::string& hostPath,
                                                                  std::shared_ptr<const flr::Beneath> root,
                                                                  const std::string& rel, const struct stat& st);
};

// A raw deflate stream.
class ZStream {
 public:
  ZStream() = default;
  ~ZStream() { end(); }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  int init(int level, int method, int windowBits, int memLevel, int strategy);
  int deflate(int flush) { return ::deflate(&stream_, flush); }
  int end();
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool initialized_ = false;
};
