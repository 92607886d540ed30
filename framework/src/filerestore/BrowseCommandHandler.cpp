#include "framework/src/filerestore/BrowseCommandHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "framework/src/filerestore/FLRService.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"

#define FLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// A directory already walked, by device and inode.
using Visited = std::set<std::pair<dev_t, ino_t>>;

}  // namespace

// ---------------------------------------------------------------------------------------
// Base

RestoreFileBrowseCommandHandler::RestoreFileBrowseCommandHandler(
    std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets, ZjmEngineMessenger* messenger, FLRService* service)
    : volumeSets_(std::move(volumeSets)), messenger_(messenger), service_(service) {}

std::string RestoreFileBrowseCommandHandler::translateStartPath(const std::string& path) const {
  const size_t pos = path.find('/');
  const std::string key = (pos == std::string::npos ? path : path.substr(0, pos)) + "/";
  const std::string rest = pos == std::string::npos ? std::string() : path.substr(pos + 1);
  const auto& map = service_->getMountPointMap();
  auto it = map.find(key);
  if (it == map.end()) {
    FLOG(KELDORA_INFO, "Failed map %s to actual mount point\n", key);
    return std::string();
  }
  return it->second + rest;
}

RestoreFileBrowseCommandHandler::Resolution RestoreFileBrowseCommandHandler::resolve(const std::string& path,
                                                                                     ImagePath& out) const {
  if (flr::isRefusedPath(path)) {
    FLOG(KELDORA_WARN, "Refusing the path %s: it holds a NUL byte or a \"..\" component", path);
    return Refused;
  }
  const std::string host = translateStartPath(path);
  if (host.empty()) return Untranslated;
  const size_t pos = path.find('/');
  const std::string key = (pos == std::string::npos ? path : path.substr(0, pos)) + "/";
  const std::string& mounted = service_->getMountPointMap().at(key);
  std::shared_ptr<flr::Beneath>& root = roots_[mounted];
  if (!root) {
    auto opened = std::make_shared<flr::Beneath>();
    if (!opened->open(mounted)) {
      FLOG(KELDORA_WARN, "Cannot open the mount point %s: %s", mounted, LastError().str());
      roots_.erase(mounted);
      return RootUnavailable;
    }
    root = opened;
  }
  out.root = root;
  out.rel = flr::relativeForm(pos == std::string::npos ? std::string() : path.substr(pos + 1));
  out.host = host;
  return Resolved;
}

// ---------------------------------------------------------------------------------------
// Sorting and formatting

namespace browse {

namespace {

bool compareAsName(const DirEntryInfo& a, const DirEntryInfo& b, bool ascending) {
  if (a.isDir != b.isDir) return ascending ? a.isDir : b.isDir;
  const std::string ua = upper(a.name), ub = upper(b.name);
  return ascending ? ua < ub : ua > ub;
}

std::string typeOf(const std::string& upperName) {
  const size_t dot = upperName.rfind('.');
  return dot == std::string::npos ? "FILE" : upperName.substr(dot + 1);
}

bool compareAsType(const DirEntryInfo& a, const DirEntryInfo& b, bool ascending) {
  if (a.isDir != b.isDir) return ascending ? a.isDir : b.isDir;
  const std::string ta = typeOf(upper(a.name)), tb = typeOf(upper(b.name));
  if (ta == tb) return compareAsName(a, b, ascending);
  return ascending ? ta < tb : ta > tb;
}

}  // namespace

bool sortsBefore(const DirEntryInfo& a, const DirEntryInfo& b, const std::string& key) {
  bool ascending = true;
  std::string field = key;
  if (!field.empty() && (field[0] == '-' || field[0] == '+')) {
    ascending = field[0] == '+';
    field.erase(0, 1);
  }
  if (field == "name") return compareAsName(a, b, ascending);
  if (field == "type") return compareAsType(a, b, ascending);
  if (field == "dlm") return ascending ? a.mtime < b.mtime : a.mtime > b.mtime;
  if (field == "size") return ascending ? a.size < b.size : b.size < a.size;
  return compareAsName(a, b, true);
}

void sortEntries(std::vector<DirEntryInfo>& entries, const std::string& key) {
  std::sort(entries.begin(), entries.end(),
            [&key](const DirEntryInfo& a, const DirEntryInfo& b) { return sortsBefore(a, b, key); });
}

std::string formatDlm(time_t t) {
  struct tm tm;
  char buf[127];
  if (!localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%A, %B %d, %Y %I:%M:%S %p", &tm) == 0)
    return std::string();
  return buf;
}

}  // namespace browse

// ---------------------------------------------------------------------------------------
// getdirinfo

int RestoreFileBrowseGetDirInfoHandler::parseOptions(XmlCommand& cmd) {
  const auto& attrs = cmd.getAttributes();
  const bool any = attrs.count("pathname") || attrs.count("sort") || attrs.count("startentry") ||
                   attrs.count("maxentries");
  enumRoot_ = true;
  if (!any || !attrs.count("pathname")) return 0;
  startPath_ = cmd.optValue("pathname", "");
  const Resolution r = resolve(startPath_, dir_);
  if (r == Refused || r == RootUnavailable) {
    refused_ = true;
    return -1;
  }
  if (r == Untranslated) return 0;
  enumRoot_ = false;
  sortKey_ = cmd.optValue("sort", "name");
  startEntry_ = cmd.optValueInt32("startentry", 0);
  maxEntries_ = cmd.optValueInt32("maxentries", browse::kMaxListedEntries);
  return 0;
}

int RestoreFileBrowseGetDirInfoHandler::processCommand(XmlCommand& cmd, std::string& errorText) {
  if (parseOptions(cmd) != 0) return -1;
  return enumRoot_ ? listRoot(errorText) : listDirectory();
}

int RestoreFileBrowseGetDirInfoHandler::listRoot(std::string& errorText) {
  auto& map = service_->getMountPointMap();
  int counter = 0;
  for (const auto& set : volumeSets_) {
    int rc = set->scanMappedVolumes(std::map<std::string, FILE*>(), false, false, false);
    if (rc == 0) rc = set->scanMappedVolumes(std::map<std::string, FILE*>(), true, false, false);
    if (rc != 0) return rc;
    std::vector<RestoreVolumeMetadataMap> maps;
    set->fetchRestoreVolumeMetadataMaps(maps);
    for (const RestoreVolumeMetadataMap& m : maps) {
      std::string mp = m.getCurrentVolMeta().getMountPoint();
      // A volume that is not mounted must not turn into the host's root directory.
      if (mp.empty()) {
        FLOG(KELDORA_WARN, "A volume of volume set %s has no mount point: not listed", set->getUuid());
        continue;
      }
      if (mp.back() != '/') mp += '/';
      const std::string key = "MountPoint_" + std::to_string(++counter) + "/";
      mountpointArray_.push_back(mp);
      map.emplace(key, mp);
    }
  }
  if (mountpointArray_.empty()) {
    errorText += "No applications suitable for file level restore found for backup image ";
    return 1;
  }
  return 0;
}

int RestoreFileBrowseGetDirInfoHandler::listDirectory() {
  struct stat st;
  if (!dir_.root->statAt(dir_.rel, st, true) || !S_ISDIR(st.st_mode)) {
    FLOG(KELDORA_INFO, "failed to find directory=%s\n", dir_.host);
    return -1;
  }
  const int fd = dir_.root->openAt(dir_.rel, O_RDONLY | O_DIRECTORY);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const LastError e;
    if (fd >= 0) ::close(fd);
    FLOG(KELDORA_WARN, "Error when enumerating directory %s: %s\n", dir_.host, e.str());
    return -1;
  }
  while (static_cast<int>(direntArray_.size()) < browse::kMaxListedEntries) {
    struct dirent* de = ::readdir(d);
    if (!de) break;
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat es;
    // Dangling links and links that lead out of the image are not listed.
    if (!dir_.root->statAt(flr::joinRel(dir_.rel, name), es, true)) continue;
    DirEntryInfo e;
    e.name = name;
    e.isDir = S_ISDIR(es.st_mode);
    e.isFile = S_ISREG(es.st_mode);
    if ((e.isDir && name == ".keldora") || (!e.isDir && !e.isFile)) continue;
    e.mtime = es.st_mtime;
    e.size = e.isFile ? static_cast<uint64_t>(es.st_size) : 0;
    direntArray_.push_back(e);
  }
  ::closedir(d);
  return 0;
}

int RestoreFileBrowseGetDirInfoHandler::getCommandResponseEnumRoot(XmlCommand** reply) {
  XmlCommand* x = new XmlCommand("restore-file", 0u);
  x->addAttr("op", "getdirinfo");
  x->addAttr("numentries", static_cast<uint32_t>(mountpointArray_.size()));
  x->addAttr("totalentries", static_cast<uint32_t>(mountpointArray_.size()));
  x->addAttr("value", "OK");
  XmlCommand* entries = new XmlCommand("entries", 0u);
  for (const auto& kv : service_->getMountPointMap()) {
    XmlCommand* e = new XmlCommand("entry", 0u);
    e->addAttr("name", kv.first);
    e->addAttr("type", "folder");
    e->addAttr("dcr", "");
    e->addAttr("dlm", "");
    e->addAttr("size", "");
    entries->addChildBack(e);
  }
  x->addChild(entries);
  *reply = x;
  return 0;
}

int RestoreFileBrowseGetDirInfoHandler::getCommandResponse(XmlCommand** reply) {
  if (enumRoot_) return getCommandResponseEnumRoot(reply);
  browse::sortEntries(direntArray_, sortKey_);
  const int total = static_cast<int>(direntArray_.size());
  const int end = maxEntries_ < 0 ? total : std::min(total, maxEntries_);
  XmlCommand* x = new XmlCommand("restore-file", 0u);
  x->addAttr("op", "getdirinfo");
  x->addAttr("numentries", static_cast<int32_t>(end));
  x->addAttr("totalentries", static_cast<int32_t>(total));
  x->addAttr("value", "OK");
  XmlCommand* entries = new XmlCommand("entries", 0u);
  for (int i = startEntry_ < 0 ? end : startEntry_; i < end; ++i) {
    const DirEntryInfo& d = direntArray_[static_cast<size_t>(i)];
    XmlCommand* e = new XmlCommand("entry", 0u);
    e->addAttr("name", d.name);
    e->addAttr("type", d.isDir ? "folder" : d.isFile ? "file" : "unknown");
    e->addAttr("dlm", browse::formatDlm(d.mtime));
    e->addAttr("size", d.size);
    entries->addChildBack(e);
  }
  x->addChild(entries);
  direntArray_.clear();
  *reply = x;
  return 0;
}

// ---------------------------------------------------------------------------------------
// getsummary

int RestoreFileBrowseGetSummaryHandler::parseOptions(XmlCommand& cmd, std::string& errorText) {
  if (!cmd.getAttributes().count("name")) {
    FLOG(KELDORA_INFO, " %s\n", std::string("Cannot find attribute name in restore-file command getsummary"));
    errorText += "Failed to process options for restore-browse command getsummary";
    return 1;
  }
  name_ = cmd.optValue("name", "");
  return 0;
}

int RestoreFileBrowseGetSummaryHandler::processCommand(XmlCommand& cmd, std::string& errorText) {
  if (parseOptions(cmd, errorText) != 0) return 1;
  if (resolve(name_, dir_) != Resolved || !traverseDirectory(dir_)) {
    FLOG(KELDORA_WARN, "Cannot sum up %s: not a readable directory of the image", name_);
    errorText += "Failed to process options for restore-browse command getsummary";
    return 1;
  }
  return 0;
}

bool RestoreFileBrowseGetSummaryHandler::traverseDirectory(const ImagePath& dir) {
  const flr::Beneath& root = *dir.root;
  struct stat st;
  if (!root.statAt(dir.rel, st, true) || !S_ISDIR(st.st_mode)) return false;
  Visited visited{{st.st_dev, st.st_ino}};
  std::vector<std::string> pending{dir.rel};
  bool first = true;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    if (!root.listNames(rel, names)) {
      if (first) return false;
      continue;
    }
    first = false;
    for (const std::string& n : names) {
      const std::string child = flr::joinRel(rel, n);
      struct stat cs;
      if (!root.statAt(child, cs, true)) continue;
      if (S_ISDIR(cs.st_mode)) {
        totalSize_ += 1024;
        ++numFolders_;
        // A link cycle, or a folder reached twice, is walked once.
        if (visited.emplace(cs.st_dev, cs.st_ino).second) pending.push_back(child);
      } else if (S_ISREG(cs.st_mode)) {
        totalSize_ += static_cast<uint64_t>(cs.st_size);
        ++numFiles_;
      }
    }
  }
  return true;
}

int RestoreFileBrowseGetSummaryHandler::getCommandResponse(XmlCommand** reply) {
  XmlCommand* x = new XmlCommand("restore-file", 0u);
  x->addAttr("numsubfolders", static_cast<int32_t>(numFolders_));
  x->addAttr("numfiles", static_cast<int32_t>(numFiles_));
  x->addAttr("totalsize", totalSize_);
  x->addAttr("op", "getsummary");
  x->addAttr("value", "OK");
  *reply = x;
  return 0;
}
