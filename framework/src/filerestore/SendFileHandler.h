#pragma once
// "sendfilelist": the named files and folders of the mounted image (folders with their
// contents) as one ZIP archive, sent to the appliance as binary messages between
// "restore-stream" messages, or written to a new local file.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/filerestore/BrowseCommandHandler.h"
#include "framework/src/filerestore/ZipfileEntry.h"

class RestoreFileBrowseSendFileHandler : public RestoreFileBrowseCommandHandler {
 public:
  // The frame of an archive piece: component 1 (continue stream), request 0.
  static const int kStreamComponentId = 1;
  static const int kRequestId = 0;
  static const size_t kChunk = 65536;
  static const size_t kMaxEntries = 65535;

  using RestoreFileBrowseCommandHandler::RestoreFileBrowseCommandHandler;
  ~RestoreFileBrowseSendFileHandler() override;

  std::string getCommandName() const override { return "sendfilelist"; }
  int processCommand(XmlCommand& command, std::string& errorText) override;
  // The "restore-stream" end message.
  int getCommandResponse(XmlCommand** reply) override;

  virtual int sendIntermediateResponse();
  virtual int buildFilelist(XmlCommand& command);
  virtual int streamFiles();

  int parseOptions(XmlCommand& command);
  int getNumEntities() const { return numFiles_ + numFolders_; }
  uint64_t getTotalSize() const { return totalSize_; }
  int compressLevel() const { return compressLevel_; }
  const std::map<std::string, std::shared_ptr<ZipfileEntryAbstract>>& entries() const { return filenameMap_; }
  bool dumpLocal() const { return !targetFilename_.empty(); }

 private:
  void visitSubDir(const ImagePath& dir, std::set<std::pair<dev_t, ino_t>>& visited);
  void addEntry(const std::string& name, const ImagePath& p, const struct stat& st);
  std::string getFilenameEntryFromMountMap(const std::string& hostPath) const;
  // Checks the archive's limits before anything is sent.
  bool withinLimits() const;
  bool openDump();
  bool writeDump(const char* bytes, size_t length);
  bool closeDump();
  // One piece of the archive to the file or the appliance.
  bool writeOut(const std::string& bytes);
  int sendXml(const XmlCommand& x);
  int updateStreamingProgress(uint16_t count, const ZipfileEntryAbstract& entry);
  int64_t streamLocalFileHeader(const ZipfileEntryAbstract& entry);
  int64_t streamFileContent(uint16_t count, ZipfileEntryAbstract& entry);
  int64_t streamDataDescriptor(const ZipfileEntryAbstract& entry);
  int64_t streamCentralDirectoryEntry(const ZipfileEntryAbstract& entry);
  int64_t streamCentralDirectoryEnd(uint16_t numEntries, uint32_t sizeCentralDir, uint32_t offsetCentralDirStart);

  std::map<std::string, std::shared_ptr<ZipfileEntryAbstract>> filenameMap_;
  int compressLevel_ = 2;
  std::string targetFilename_;
  std::string targetHost_;
  int numFiles_ = 0;
  int numFolders_ = 0;
  uint64_t totalSize_ = 0;
  uint64_t processedSize_ = 0;
  uint64_t compressedSize_ = 0;
  flr::Fd dump_;
  // The target's folder, its name, and the partial name the archive is written under.
  flr::Fd dumpDir_;
  std::string dumpLeaf_, dumpPart_;
  std::unique_ptr<flr::PartialClaim> dumpClaim_;
  bool dumpCreated_ = false;
};
