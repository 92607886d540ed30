#pragma once
// The "restore-file" commands of a browse session over a mounted backup image, one
// handler object per command, run on the file-level restore service's thread: the
// listing of the image's mount points or of one directory (sorted, paged), the size of
// a subtree, and (SendFileHandler.h) the ZIP download.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/filerestore/FlrPath.h"

class FLRService;
class RestoreVolumeSet;
class XmlCommand;
class ZjmEngineMessenger;

// A path of the appliance resolved into the mounted image.
struct ImagePath {
  std::shared_ptr<const flr::Beneath> root;  // the mounted mount point
  std::string rel;                           // below it ("." for the mount point)
  std::string host;                          // the host path, as translated
};

class RestoreFileBrowseCommandHandler {
 public:
  enum Resolution { Resolved = 0, Untranslated = 1, Refused = 2, RootUnavailable = 3 };

  RestoreFileBrowseCommandHandler(std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                  ZjmEngineMessenger* messenger, FLRService* service);
  virtual ~RestoreFileBrowseCommandHandler() = default;

  virtual std::string getCommandName() const = 0;
  // 0, or the code that ends the browse session; `errorText` may be appended to.
  virtual int processCommand(XmlCommand& command, std::string& errorText) = 0;
  // A new reply in `reply` (owned by the caller), or null; 0 when one was made.
  virtual int getCommandResponse(XmlCommand** reply) = 0;

  ZjmEngineMessenger* messenger() const { return messenger_; }
  // "MountPoint_N/rest" to the mounted mount point followed by the rest; empty when the
  // mount-point name is not known.
  std::string translateStartPath(const std::string& path) const;
  // The same, checked (no NUL, no ".." component) and with the mount point opened.
  Resolution resolve(const std::string& path, ImagePath& out) const;

 protected:
  std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets_;
  ZjmEngineMessenger* messenger_;
  FLRService* service_;

 private:
  // Each mount point opened once for the command, whatever number of its names it holds.
  mutable std::map<std::string, std::shared_ptr<flr::Beneath>> roots_;
};

// One listed directory entry (links followed).
struct DirEntryInfo {
  std::string name;
  bool isDir = false;
  bool isFile = false;
  time_t mtime = 0;
  uint64_t size = 0;
};

namespace browse {
// Most entries one directory listing reads.
const int kMaxListedEntries = 5000;
// Whether `a` goes before `b` under the sort key ("name", "dlm", "size" or "type", with
// an optional "+" or "-").
bool sortsBefore(const DirEntryInfo& a, const DirEntryInfo& b, const std::string& key);
void sortEntries(std::vector<DirEntryInfo>& entries, const std::string& key);
// "%A, %B %d, %Y %I:%M:%S %p" in local time.
std::string formatDlm(time_t t);
}  // namespace browse

class RestoreFileBrowseGetDirInfoHandler : public RestoreFileBrowseCommandHandler {
 public:
  using RestoreFileBrowseCommandHandler::RestoreFileBrowseCommandHandler;
  std::string getCommandName() const override { return "getdirinfo"; }
  int processCommand(XmlCommand& command, std::string& errorText) override;
  int getCommandResponse(XmlCommand** reply) override;

  virtual int parseOptions(XmlCommand& command);
  virtual int getCommandResponseEnumRoot(XmlCommand** reply);

  bool isRootListing() const { return enumRoot_; }

 private:
  int listRoot(std::string& errorText);
  int listDirectory();

  std::string startPath_;
  ImagePath dir_;
  bool enumRoot_ = false;
  bool refused_ = false;
  std::vector<std::string> mountpointArray_;
  int startEntry_ = 0;
  int maxEntries_ = browse::kMaxListedEntries;
  std::string sortKey_ = "name";
  // The listed directory, filled by processCommand and emptied by the reply.
  std::vector<DirEntryInfo> direntArray_;
};

class RestoreFileBrowseGetSummaryHandler : public RestoreFileBrowseCommandHandler {
 public:
  using RestoreFileBrowseCommandHandler::RestoreFileBrowseCommandHandler;
  std::string getCommandName() const override { return "getsummary"; }
  int processCommand(XmlCommand& command, std::string& errorText) override;
  int getCommandResponse(XmlCommand** reply) override;

  int parseOptions(XmlCommand& command, std::string& errorText);
  // Counts every level below the directory; false when it cannot be read.
  bool traverseDirectory(const ImagePath& dir);

  int numFolders() const { return numFolders_; }
  int numFiles() const { return numFiles_; }
  uint64_t totalSize() const { return totalSize_; }

 private:
  std::string name_;
  ImagePath dir_;
  int numFolders_ = 0;
  int numFiles_ = 0;
  uint64_t totalSize_ = 0;
};
