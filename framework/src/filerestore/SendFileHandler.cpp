#include "framework/src/filerestore/SendFileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "framework/src/filerestore/FLRService.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/TrustedPath.h"

#define FLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

const uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

RestoreFileBrowseSendFileHandler::~RestoreFileBrowseSendFileHandler() = default;

// ---------------------------------------------------------------------------------------
// The entry list

int RestoreFileBrowseSendFileHandler::buildFilelist(XmlCommand& cmd) {
  XmlCommand* list = cmd.children;
  if (!list || !list->children) return 1;
  std::set<std::pair<dev_t, ino_t>> visited;
  for (XmlCommand* c = list->children; c; c = c->next) {
    if (!c->getAttributes().count("name")) {
      FLOG(KELDORA_WARN, "No filename or folder name specified for this attribute. Skipping.\n");
      continue;
    }
    const std::string name = flr::uriDecode(c->optValue("name", ""));
    ImagePath p;
    const Resolution r = resolve(name, p);
    struct stat st;
    if (r != Resolved || !p.root->statAt(p.rel, st, true)) {
      FLOG(KELDORA_WARN, "Failed to locate %s", r == Resolved ? p.host : name);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      ++numFolders_;
      visitSubDir(p, visited);
      addEntry(name + "/", p, st);
    } else if (S_ISREG(st.st_mode)) {
      ++numFiles_;
      addEntry(name, p, st);
    } else {
      FLOG(KELDORA_INFO, "Skipping %s which is not a file or directory", p.host);
    }
  }
  return 0;
}

void RestoreFileBrowseSendFileHandler::addEntry(const std::string& name, const ImagePath& p, const struct stat& st) {
  auto e = ZipfileEntryFactory::createZipfileEntry(name, p.host, p.root, p.rel, st);
  auto it = filenameMap_.find(name);
  if (it != filenameMap_.end()) {
    totalSize_ -= it->second->entitySize();
    it->second = e;
  } else {
    filenameMap_.emplace(name, e);
  }
  totalSize_ += e->entitySize();
}

std::string RestoreFileBrowseSendFileHandler::getFilenameEntryFromMountMap(const std::string& host) const {
  for (const auto& kv : service_->getMountPointMap())
    if (host.compare(0, kv.second.size(), kv.second) == 0) return kv.first + host.substr(kv.second.size());
  return std::string();
}

void RestoreFileBrowseSendFileHandler::visitSubDir(const ImagePath& dir, std::set<std::pair<dev_t, ino_t>>& visited) {
  // Only a folder this walk is inside of is a loop: one named again by the request, under
  // another name, comes with its contents again.
  struct stat ds;
  if (!dir.root->statAt(dir.rel, ds, true)) return;
  const std::pair<dev_t, ino_t> self(ds.st_dev, ds.st_ino);
  if (!visited.insert(self).second) return;
  struct Leave {
    std::set<std::pair<dev_t, ino_t>>& set;
    std::pair<dev_t, ino_t> id;
    ~Leave() { set.erase(id); }
  } leave{visited, self};
  const std::string folder = getFilenameEntryFromMountMap(dir.host);
  std::vector<std::string> names;
  if (!dir.root->listNames(dir.rel, names)) {
    FLOG(KELDORA_WARN, "Cannot read the folder %s: %s", dir.host, LastError().str());
    return;
  }
  for (const std::string& n : names) {
    ImagePath child{dir.root, flr::joinRel(dir.rel, n), dir.host + "/" + n};
    std::string name = folder + "/" + n;
    struct stat ls, st;
    if (!child.root->statAt(child.rel, ls, false)) continue;
    if (S_ISLNK(ls.st_mode)) {
      if (!child.root->statAt(child.rel, st, true)) {
        FLOG(KELDORA_WARN, "Skipping %s: the link leads out of the image or to nothing", child.host);
        continue;
      }
      ++numFiles_;
      addEntry(name, child, st);
    } else if (S_ISREG(ls.st_mode)) {
      ++numFiles_;
      addEntry(name, child, ls);
    } else if (S_ISDIR(ls.st_mode)) {
      name += "/";
      ++numFolders_;
      visitSubDir(child, visited);
      addEntry(name, child, ls);
    }
  }
}

bool RestoreFileBrowseSendFileHandler::withinLimits() const {
  if (filenameMap_.size() > kMaxEntries) {
    FLOG(KELDORA_WARN, "Refusing a download of %d entries: a ZIP archive holds at most %d",
         static_cast<int>(filenameMap_.size()), static_cast<int>(kMaxEntries));
    return false;
  }
  if (totalSize_ > kMax32) {
    FLOG(KELDORA_WARN, "Refusing a download of %llu bytes: a ZIP archive without ZIP64 holds less than 4 GiB",
         static_cast<unsigned long long>(totalSize_));
    return false;
  }
  for (const auto& kv : filenameMap_) {
    if (kv.first.size() > zip::kMaxNameLength) {
      FLOG(KELDORA_WARN, "Refusing a download: the entry name %s is too long for a ZIP header", kv.first);
      return false;
    }
    // A "\" of a name is written as "/": a file of the image named "..\..\x" would unpack
    // outside the folder the appliance or a user unpacks the archive into.
    if (!kv.second->staysInside()) {
      FLOG(KELDORA_WARN, "Refusing a download: the entry name %s would lead out of the archive's folder", kv.first);
      return false;
    }
  }
  return true;
}

int RestoreFileBrowseSendFileHandler::parseOptions(XmlCommand& cmd) {
  if (buildFilelist(cmd) != 0 || !withinLimits()) return 1;
  compressLevel_ = 2;
  if (cmd.getAttributes().count("compression_level")) {
    const int level = cmd.optValueInt32("compression_level", 2);
    compressLevel_ = level >= 0 && level <= 8 ? level : 2;
  }
  targetFilename_ = cmd.optValue("targetfile", "");
  targetHost_ = cmd.optValue("targethost", "");
  if (dumpLocal() && !openDump()) return 1;
  return 0;
}

// ---------------------------------------------------------------------------------------
// The command

int RestoreFileBrowseSendFileHandler::processCommand(XmlCommand& cmd, std::string& errorText) {
  if (parseOptions(cmd) != 0) {
    errorText += "Failed to parse options for sendfilelist command";
    return 1;
  }
  int rc = 0;
  if (sendIntermediateResponse() != 0) {
    errorText += "Failed to send intermediate response for sendfilelist command";
    rc = 1;
  } else if (streamFiles() != 0) {
    rc = 1;
  }
  if (rc != 0 && dumpCreated_) {
    // A half-written archive is of no use to anyone.
    dump_.Close();
    flr::removePartial(dumpDir_, dumpPart_);
    dumpCreated_ = false;
  }
  return rc;
}

int RestoreFileBrowseSendFileHandler::sendXml(const XmlCommand& x) {
  const std::string text = x.serialize(false);
  return messenger_ ? messenger_->send(text, nullptr, nullptr, true) : -1;
}

int RestoreFileBrowseSendFileHandler::sendIntermediateResponse() {
  XmlCommand x("restore-file", 0u);
  x.addAttr("op", "sendfilelist");
  x.addAttr("compression_level", static_cast<int32_t>(compressLevel_));
  x.addAttr("value", "OK");
  return sendXml(x);
}

int RestoreFileBrowseSendFileHandler::getCommandResponse(XmlCommand** reply) {
  XmlCommand* x = new XmlCommand("restore-stream", 0u);
  x->addAttr("op", "end");
  x->addAttr("numentitiesstreamed", static_cast<uint32_t>(filenameMap_.size()));
  x->addAttr("numentitiestotal", static_cast<uint32_t>(filenameMap_.size()));
  x->addAttr("numfiles", static_cast<int32_t>(numFiles_));
  x->addAttr("numfolders", static_cast<int32_t>(numFolders_));
  x->addAttr("rawbytesstreamed", totalSize_);
  x->addAttr("rawbytestotal", totalSize_);
  x->addAttr("compressedbytes", compressedSize_);
  *reply = x;
  return 0;
}

// ---------------------------------------------------------------------------------------
// The archive

bool RestoreFileBrowseSendFileHandler::openDump() {
  if (targetFilename_[0] != '/' || flr::isRefusedPath(targetFilename_)) {
    FLOG(KELDORA_WARN, "Refusing the target file %s: it must be an absolute path without \"..\"", targetFilename_);
    return false;
  }
  // The archive is written under a partial name in the target's folder and takes its
  // name once whole; what a crashed download to the same target left goes first.
  const size_t slash = targetFilename_.rfind('/');
  const std::string folder = slash == 0 ? "/" : targetFilename_.substr(0, slash);
  const std::string leaf = targetFilename_.substr(slash + 1);
  if (!flr::isPlainName(leaf)) {
    FLOG(KELDORA_WARN, "Refusing the target file %s: it names no file", targetFilename_);
    return false;
  }
  // The folder may lie in a tree its users write: a link on the way only where root alone
  // could have put it.
  dumpDir_ = trusted_path::openFolder(folder);
  struct stat st;
  const bool taken = dumpDir_.IsValid() && ::fstatat(dumpDir_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken) errno = EEXIST;
  if (!dumpDir_.IsValid() || taken) {
    FLOG(KELDORA_WARN, "Cannot create the target file %s: %s", targetFilename_, LastError().str());
    return false;
  }
  dumpLeaf_ = leaf;
  // Another download may be writing to the same target: each writes its own partial file.
  dumpClaim_.reset(new flr::PartialClaim(dumpDir_, leaf));
  dumpPart_ = dumpClaim_->part();
  flr::removePartial(dumpDir_, dumpPart_);
  dump_ = ::openat(dumpDir_, dumpPart_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!dump_.IsValid()) {
    FLOG(KELDORA_WARN, "Cannot create the target file %s: %s", targetFilename_, LastError().str());
    return false;
  }
  dumpCreated_ = true;
  return true;
}

bool RestoreFileBrowseSendFileHandler::writeDump(const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(dump_, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      FLOG(KELDORA_WARN, "Failed writing to %s: %s", targetFilename_, LastError().str());
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool RestoreFileBrowseSendFileHandler::closeDump() {
  if (!dumpLocal()) return true;
  if (::fsync(dump_) != 0 || !dump_.Close()) {
    FLOG(KELDORA_WARN, "Failed writing to %s: %s", targetFilename_, LastError().str());
    return false;
  }
  if (!flr::publishPartial(dumpDir_, dumpPart_, dumpLeaf_)) {
    FLOG(KELDORA_WARN, "Cannot create the target file %s: %s", targetFilename_, LastError().str());
    dumpCreated_ = false;
    return false;
  }
  dumpCreated_ = false;
  return true;
}

bool RestoreFileBrowseSendFileHandler::writeOut(const std::string& bytes) {
  if (dumpLocal()) return writeDump(bytes.data(), bytes.size());
  const ACE_INT32 comp = kStreamComponentId, req = kRequestId;
  return messenger_ && messenger_->send(bytes.data(), static_cast<ssize_t>(bytes.size()), &comp, &req, true) == 0;
}

int RestoreFileBrowseSendFileHandler::updateStreamingProgress(uint16_t count, const ZipfileEntryAbstract& entry) {
  XmlCommand x("restore-stream", 0u);
  x.addAttr("op", "progress");
  x.addAttr("numentitiesstreamed", static_cast<uint16_t>(count));
  x.addAttr("numentitiestotal", static_cast<int32_t>(getNumEntities()));
  x.addAttr("rawbytesstreamed", processedSize_);
  x.addAttr("rawbytestotal", totalSize_);
  x.addAttr("message", entry.getFilename());
  return sendXml(x);
}

int64_t RestoreFileBrowseSendFileHandler::streamLocalFileHeader(const ZipfileEntryAbstract& entry) {
  std::string rec;
  if (!entry.getLocalFileHeader(rec) || !writeOut(rec)) return -1;
  return static_cast<int64_t>(rec.size());
}

int64_t RestoreFileBrowseSendFileHandler::streamDataDescriptor(const ZipfileEntryAbstract& entry) {
  std::string rec;
  entry.getDataDescriptor(rec);
  if (!writeOut(rec)) return -1;
  return static_cast<int64_t>(rec.size());
}

int64_t RestoreFileBrowseSendFileHandler::streamCentralDirectoryEntry(const ZipfileEntryAbstract& entry) {
  std::string rec;
  if (!entry.getCentralDirectoryEntry(rec) || !writeOut(rec)) return -1;
  return static_cast<int64_t>(rec.size());
}

int64_t RestoreFileBrowseSendFileHandler::streamCentralDirectoryEnd(uint16_t numEntries, uint32_t sizeCentralDir,
                                                                    uint32_t offsetCentralDirStart) {
  zip::CentralDirectoryEnd end;
  end.numCentralDirEntriesDisk = numEntries;
  end.numTotalCentralDirEntries = numEntries;
  end.sizeCentralDir = sizeCentralDir;
  end.offsetStart = offsetCentralDirStart;
  std::string rec;
  end.appendTo(rec);
  if (!writeOut(rec)) return -1;
  return static_cast<int64_t>(rec.size());
}

int64_t RestoreFileBrowseSendFileHandler::streamFileContent(uint16_t count, ZipfileEntryAbstract& entry) {
  if (entry.isFolder() || entry.compressMethod() == 0) return 0;
  // Non-blocking: something that is no longer a plain file must not stall the thread.
  flr::Fd fd(entry.root().openAt(entry.rel(), O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (fd.IsValid() && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.Close();
    errno = EINVAL;
  }
  if (!fd.IsValid()) {
    FLOG(KELDORA_WARN, "Failed to open file %s error=%s\n", entry.getFilename(), LastError().str());
    return -1;
  }
  ZStream z;
  const int init = z.init(Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) {
    FLOG(KELDORA_WARN, "deflateInit failed: %d\n", init);
    return -1;
  }
  std::vector<unsigned char> in(kChunk), out(kChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t inTotal = 0, outTotal = 0;
  for (bool done = false; !done;) {
    ssize_t n;
    do {
      n = ::read(fd, in.data(), kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      FLOG(KELDORA_WARN, "Failed to read %B bytes from %s: %s\n", static_cast<int>(kChunk), entry.getFilename(),
           LastError().str());
      return -1;
    }
    done = n == 0;
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    processedSize_ += static_cast<uint64_t>(n);
    inTotal += static_cast<uint64_t>(n);
    z.stream().next_in = in.data();
    z.stream().avail_in = static_cast<uInt>(n);
    do {
      z.stream().next_out = out.data();
      z.stream().avail_out = static_cast<uInt>(kChunk);
      const int r = z.deflate(done ? Z_FINISH : Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        FLOG(KELDORA_WARN, "deflate failed: %d\n", r);
        return -1;
      }
      const size_t have = kChunk - z.stream().avail_out;
      if (have > 0) {
        if (!writeOut(std::string(reinterpret_cast<const char*>(out.data()), have))) {
          FLOG(KELDORA_WARN, "Error sending zip stream contents\n");
          return -1;
        }
        compressedSize_ += have;
        outTotal += have;
        if (updateStreamingProgress(count, entry) != 0) return -1;
      }
    } while (z.stream().avail_out == 0);
    if (inTotal > kMax32 || outTotal > kMax32) {
      FLOG(KELDORA_WARN, "%s grew past what a ZIP archive without ZIP64 can hold", entry.getFilename());
      return -1;
    }
  }
  entry.setCRC(static_cast<uint32_t>(crc));
  entry.setCompressedSize(static_cast<uint32_t>(outTotal));
  entry.setUncompressedSize(static_cast<uint32_t>(inTotal));
  const int endRc = z.end();
  if (endRc != Z_OK) {
    FLOG(KELDORA_WARN, "deflateEnd failed: %d\n", endRc);
    return -1;
  }
  return static_cast<int64_t>(outTotal);
}

int RestoreFileBrowseSendFileHandler::streamFiles() {
  XmlCommand start("restore-stream", 0u);
  start.addAttr("op", "start");
  start.addAttr("numfiles", static_cast<int32_t>(numFiles_));
  start.addAttr("numfolders", static_cast<int32_t>(numFolders_));
  start.addAttr("totalrawsize", totalSize_);
  if (sendXml(start) != 0) {
    FLOG(KELDORA_INFO, "Failed to send stream start xml command to restore engine.\n");
    return 1;
  }
  uint64_t offset = 0, dirSize = 0;
  uint16_t count = 0;
  auto lastLine = std::chrono::steady_clock::now();
  for (auto& kv : filenameMap_) {
    ZipfileEntryAbstract& e = *kv.second;
    if (offset > kMax32) {
      FLOG(KELDORA_WARN, "The archive grew past 4 GiB at %s", e.getFilename());
      return 1;
    }
    e.setOffset(static_cast<uint32_t>(offset));
    const int64_t h = streamLocalFileHeader(e);
    if (h < 0) return 1;
    ++count;
    const int64_t d = streamFileContent(count, e);
    if (d < 0) return 1;
    const int64_t dd = streamDataDescriptor(e);
    if (dd < 0) return 1;
    offset += static_cast<uint64_t>(h + d + dd);
    if (updateStreamingProgress(count, e) != 0) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLine > std::chrono::seconds(60)) {
      FLOG(KELDORA_INFO, "Sent %d of %B files (%d bytes) so far\n", static_cast<int>(count),
           static_cast<int>(filenameMap_.size()), static_cast<unsigned long long>(offset));
      lastLine = now;
    }
  }
  if (offset > kMax32) {
    FLOG(KELDORA_WARN, "The archive grew past 4 GiB");
    return 1;
  }
  for (auto& kv : filenameMap_) {
    const int64_t c = streamCentralDirectoryEntry(*kv.second);
    if (c < 0) return 1;
    dirSize += static_cast<uint64_t>(c);
  }
  if (dirSize > kMax32 ||
      streamCentralDirectoryEnd(count, static_cast<uint32_t>(dirSize), static_cast<uint32_t>(offset)) < 0)
    return 1;
  return closeDump() ? 0 : 1;
}
