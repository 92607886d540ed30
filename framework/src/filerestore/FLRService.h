#pragma once
// The file-level restore service of a restore job: its own thread runs, one at a time,
// the browse commands over a mounted backup image (listing, summary, ZIP download) and
// the recovery of chosen files and folders of the image onto the host, and sends their
// replies on the job's engine messenger.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/ProviderManagedService.h"
#include "framework/src/filerestore/FlrPath.h"
#include "framework/src/managedservices/RestoreService.h"
#include "qrn/common/utils/TreeAccess.h"

class RestoreFileBrowseCommandHandler;
class RestoreVolumeSet;
class XmlCommand;
class ZjmEngineMessenger;

class FLRService : public BaseService {
 public:
  enum CONFLICT_RESOLUTION_TYPE { Overwrite = 0, RenameRecovered = 1, Skip = 2 };
  enum ENTRY_TYPE { EntryUnknown = 0, EntryFile = 1, EntryDirectory = 2, EntrySymlink = 3 };

  struct RecoveryEntry {
    std::string source;          // as backed up
    std::string targetFileName;  // name of the recovered copy
    ENTRY_TYPE type = EntryUnknown;
  };

  // One place of the image a recovery reads: a path below a root it may not leave.
  struct Location {
    const flr::Beneath* root = nullptr;
    std::string rel;
    std::string path() const { return root ? root->hostPath(rel) : rel; }
  };
  // Where a recovered item goes: a path below the target's root in a live tree that local
  // users also write, reached without following any link below that root.
  struct Target {
    const kdrtree::Tree* root = nullptr;
    std::string rel;
    std::string path() const { return root ? root->hostPath(rel) : rel; }
  };

  // Counters of one recovery run.
  struct Tally {
    uint64_t successCount = 0, failedFiles = 0, failedDirs = 0;
  };

  FLRService(JobSession* session, RestoreService::RESTORE_OPTYPE op);
  ~FLRService() override;

  int close(u_long flags) override;
  int svc() override;
  std::string serviceType() override { return "FileLevelRestore"; }

  // Queued steps: 0 once queued, else the queue's refusal (or the recovery request's
  // refusal code).
  virtual int initializeFileLevelRestore(const std::string& appMetadata,
                                         std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                         std::map<std::string, FILE*> configFiles,
                                         AsyncEvent<ExecutionContext>& event, ZjmEngineMessenger* messenger);
  virtual int initializeFileLevelRecovery(const std::vector<std::string>& volumeMaps, const std::string& recoveryXml,
                                          AsyncEvent<ExecutionContext>& event, ZjmEngineMessenger* messenger);
  virtual int restoreFileGetSummary(const std::string& command, AsyncEvent<ExecutionContext>& event);
  virtual int restoreFileGetDirInfo(const std::string& command, AsyncEvent<ExecutionContext>& event);
  virtual int restoreFileDownload(const std::string& command, AsyncEvent<ExecutionContext>& event);
  virtual RestoreService::RESTORE_OPTYPE getFLRServiceOptype() const { return op_; }

  // 0, 5587, 5588 or 5589.
  virtual int doRecovery();
  virtual int initializeFileLevelRestore_Impl(std::shared_ptr<ExecutionResult> result);
  virtual int initializeFileRecovery_Impl(std::shared_ptr<ExecutionResult> result);
  virtual int restoreFileBrowseCommandHandler_Impl(std::shared_ptr<ExecutionResult> result,
                                                   RestoreFileBrowseCommandHandler* handler, XmlCommand* command);

  // The "recoverfiles" reply.
  int sendXmlResponse(ZjmEngineMessenger* messenger, unsigned code);
  int sendXmlResponse(unsigned code) { return sendXmlResponse(messenger_, code); }

  bool copyDir(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict, Tally& tally);
  bool copyFile(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict,
                bool bKeepDirectoryStructure);
  bool copySymlink(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict,
                   bool bKeepDirectoryStructure);

  bool getBackupToMountedMap(std::map<std::string, std::string>& map);
  bool getBackupToMountedMapForVMImage(std::map<std::string, std::string>& map);
  bool getBackupToMountedMapForFilesystemImage(std::map<std::string, std::string>& map);
  std::map<std::string, std::string>& getMountPointMap() { return mountPointMap_; }
  ZjmEngineMessenger* messenger() const { return messenger_; }

  // How commands are masked before they are logged.
  void setLogMasker(std::function<std::string(const std::string&)> masker) { masker_ = std::move(masker); }

  // The request as parsed (for tests and logs).
  const std::vector<RecoveryEntry>& recoveryEntries() const { return recoveryEntries_; }
  CONFLICT_RESOLUTION_TYPE conflict() const { return conflict_; }
  bool keepDirectoryStructure() const { return bKeepDirectoryStructure_; }
  const std::string& targetDir() const { return targetDir_; }

 private:
  int queueBrowse(const char* step, const std::string& command, AsyncEvent<ExecutionContext>& event,
                  RestoreFileBrowseCommandHandler* handler);
  // The item's copy at `target`: made under a free name, or under a temporary one
  // renamed over the target; `make` creates the new entry in `dirFd` under `name`. With
  // `partial` the entry is written under the partial name of `name` and takes its name
  // only once it is whole (a file); a partial file left by a crash is removed first.
  bool placeNew(const Target& target, int dirFd, const std::string& name, CONFLICT_RESOLUTION_TYPE conflict,
                const char* what, const std::function<bool(int, const std::string&)>& make, bool partial = false);
  bool copyContents(const Location& source, int dirFd, const std::string& name);
  // The parent directory of `target`, made when `make`; invalid with lastErr_ set.
  flr::Fd targetParent(const Target& target, bool make, std::string& name);
  // Logs that the target folder `path` could not be made or opened (lastErr_).
  void logTargetFolderFailure(const std::string& path) const;
  std::string masked(const std::string& text) const;

  std::map<std::string, std::string> mountPointMap_;
  std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets_;
  std::map<std::string, FILE*> configFiles_;
  ZjmEngineMessenger* messenger_ = nullptr;
  RestoreService::RESTORE_OPTYPE op_;
  CONFLICT_RESOLUTION_TYPE conflict_ = RenameRecovered;
  bool bKeepDirectoryStructure_ = false;
  std::string targetDir_;
  std::string appType_;
  std::vector<RecoveryEntry> recoveryEntries_;
  std::vector<std::string> mountedVolumes_;
  std::map<std::string, std::string> mappedVolumeIds_;
  std::function<std::string(const std::string&)> masker_;
  // The system error of the last failed copy step.
  int lastErr_ = 0;
  // The folders the copy of a directory is inside of: one met again is a loop.
  std::set<std::pair<dev_t, ino_t>> visited_;
};
