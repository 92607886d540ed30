#pragma once
// Walks one volume and reports its entries. This platform cannot read a volume's
// identity, so a scan ends before any directory is read.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DiskSpec {
  enum Type { None = 0, Scsi = 1, Sata = 2, Ide = 3, Nvme = 4 };
  static const uint32_t INVALID_DISK_NUMBER = 4294967295u;
  Type type = None;
  uint32_t bus = 0;
  uint16_t lun = 0;
  uint16_t slot = 0;
  std::string controllerId;
  uint16_t nvmeLun = 0;
  std::string input;
  uint32_t number = 0;
};

class FilesystemScanner {
 public:
  static const char TYPE_FILE = 'F';
  static const char TYPE_DIR = 'D';
  static const char TYPE_SYMLINK = 'L';

  struct Entry {
    uint64_t size = 0;
    int64_t crtime = 0;
    int64_t mtime = 0;
    char type = TYPE_FILE;
  };

  // Owns the snapshots of one run.
  struct SnapshotContext {
    explicit SnapshotContext(FilesystemScanner& s) : scanner(s) {}
    ~SnapshotContext() { scanner.freeFsSnapshots(pContext); }
    FilesystemScanner& scanner;
    void* pContext = nullptr;
  };

  typedef std::function<bool(const std::string& path, const Entry& entry)> OnEntry;
  typedef std::function<void(const std::string& text)> OnMessage;

  virtual ~FilesystemScanner() = default;
  virtual int scan(const std::string& volume, const std::string& snapshot, const OnEntry& onEntry,
                   const OnMessage& onMessage);

  bool enablePrivileges() { return true; }
  std::vector<std::string> getAllVolumes() { return {}; }
  bool getVolumes(const std::vector<DiskSpec>&, std::vector<std::string>&) { return false; }
  bool createFsSnapshots(const std::vector<std::string>&, std::vector<std::string>&, SnapshotContext&) {
    return false;
  }
  void freeFsSnapshots(void*) {}
};
