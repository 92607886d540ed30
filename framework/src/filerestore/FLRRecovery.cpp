// The recovery of a "recoverfiles" request: every item of the mounted image is read
// below its mounted mount point, never following a link out of it, and written below its
// target (the target directory or the backed-up mount point: live trees that local users
// also write), where no link is followed at all: a link where a folder is expected fails
// that item.

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "framework/src/entity/Host.h"
#include "framework/src/filerestore/FLRService.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/TrustedPath.h"

#define FLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

const char* kMe = "FLRService";

// The source without its last component ("/" for a name right below the root).
std::string parentText(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string joinText(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The backed-up mount point as the source spells it.
std::string rootText(const std::string& key, const std::string& source) {
  std::string k = key;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k == "/" ? k : source.substr(0, k.size());
}

std::string renamedName(const std::string& name, unsigned n) {
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return base + "_restore_" + std::to_string(n) + ext;
}

std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  return ".kdr-recover." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owner, mode and times of `st` onto the open `fd`; logs the first failure.
bool setMetadata(int fd, const struct stat& st, const std::string& path) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    FLOG(KELDORA_WARN, "copyMetadata: Failed to set ownership [%d, %d] on %s: %s", static_cast<int>(st.st_uid),
         static_cast<int>(st.st_gid), path, LastError().str());
    return false;
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) {
    FLOG(KELDORA_WARN, "copyMetadata: Failed to set mode [%o] on %s: %s", static_cast<unsigned>(st.st_mode & 07777),
         path, LastError().str());
    return false;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) {
    FLOG(KELDORA_WARN, "copyMetadata: Failed to set times [atime {%u, %u} mtime {%u, %u}] on %s: %s",
         static_cast<unsigned>(st.st_atim.tv_sec), static_cast<unsigned>(st.st_atim.tv_nsec),
         static_cast<unsigned>(st.st_mtim.tv_sec), static_cast<unsigned>(st.st_mtim.tv_nsec), path,
         LastError().str());
    return false;
  }
  return true;
}

}  // namespace

int FLRService::doRecovery() {
  std::map<std::string, std::string, StringUtils::string_igreater> map;
  {
    std::map<std::string, std::string> plain;
    getBackupToMountedMap(plain);
    map.insert(plain.begin(), plain.end());
  }
  visited_.clear();
  kdrtree::Tree targetRoot;
  if (!targetDir_.empty() && targetDir_[0] != '/') {
    // Relative, it would name a folder of whatever the agent was started in.
    FLOG(KELDORA_WARN, "%s: Failed to create recovery directory %s: not an absolute path", kMe, targetDir_);
    setErrorMsg(targetDir_ + " could not be created: it is not an absolute path.");
    return 5587;
  }
  if (!targetDir_.empty()) {
    // Made folder by folder from the top; a link on the way only where root alone could
    // have put it.
    const int fd = trusted_path::makeFolder(targetDir_, 0755);
    if (fd < 0 || !targetRoot.adopt(fd, targetDir_)) {
      const LastError e;
      FLOG(KELDORA_WARN, "%s: Failed to create recovery directory %s: %s", kMe, targetDir_, e.str());
      const std::string parent = parentText(targetDir_);
      std::string root = targetDir_.substr(0, targetDir_.find('/', 1));
      struct stat st;
      if (e.isFileOrPathNotFound() && ::stat(root.c_str(), &st) != 0) {
        Host host;
        host.discoverHostDetails();
        setErrorMsg(strings::format(" %s cannot be created because %s is not a valid drive on %s", targetDir_, root,
                                    host.getHostname()));
      } else if (e.isFileOrPathNotFound() && !parent.empty() && ::stat(parent.c_str(), &st) != 0) {
        setErrorMsg(targetDir_ + " could not be created because " + parent + " doesn't exist.");
      } else {
        setErrorMsg(targetDir_ + " could not be created: " + e.str() + ".");
      }
      return 5587;
    }
  }

  Tally t;
  bool diskFull = false;
  std::map<std::string, std::unique_ptr<flr::Beneath>> roots;
  auto rootFor = [&roots](const std::string& dir) -> const flr::Beneath* {
    auto& slot = roots[dir];
    if (!slot) {
      std::unique_ptr<flr::Beneath> b(new flr::Beneath);
      if (!b->open(dir)) return nullptr;
      slot = std::move(b);
    }
    return slot.get();
  };
  std::map<std::string, std::unique_ptr<kdrtree::Tree>> liveRoots;
  auto liveRootFor = [&liveRoots](const std::string& dir) -> const kdrtree::Tree* {
    auto& slot = liveRoots[dir];
    if (!slot) {
      const int fd = trusted_path::openFolder(dir);
      std::unique_ptr<kdrtree::Tree> t(new kdrtree::Tree);
      if (fd < 0 || !t->adopt(fd, dir)) return nullptr;
      slot = std::move(t);
    }
    return slot.get();
  };

  for (RecoveryEntry& e : recoveryEntries_) {
    auto failed = [&](const char* why) {
      FLOG(KELDORA_WARN, "%s: Refusing to recover %s as %s: %s", kMe, e.source, e.targetFileName, why);
      if (e.type == EntryDirectory)
        ++t.failedDirs;
      else
        ++t.failedFiles;
    };
    if (flr::isRefusedPath(e.source) || e.source.empty() || e.source[0] != '/') {
      failed("the source must be an absolute path without \"..\"");
      continue;
    }
    if (!flr::isPlainName(e.targetFileName)) {
      failed("the target name must be one plain name");
      continue;
    }
    // Names on this host differ by case: the mount point the entry spells exactly wins,
    // and only then one that matches it without regard to case.
    auto key = map.end();
    std::string rest;
    for (bool ignoreCase : {false, true}) {
      for (auto it = map.begin(); it != map.end() && key == map.end(); ++it)
        if (flr::splitBelow(it->first, e.source, rest, ignoreCase)) key = it;
      if (key != map.end()) break;
    }
    if (key == map.end()) {
      FLOG(KELDORA_WARN, "%s: No valid source volume found for %s", kMe, e.source);
      ++t.failedFiles;
      continue;
    }
    const flr::Beneath* srcRoot = rootFor(key->second);
    if (!srcRoot) {
      failed("its mounted mount point cannot be opened");
      continue;
    }
    const Location src{srcRoot, flr::relativeForm(rest)};

    Target tgt;
    const std::string dir = parentText(e.source);
    if (targetDir_.empty()) {
      const std::string root = rootText(key->first, e.source);
      std::string trest;
      if (!flr::splitBelow(root, joinText(dir, e.targetFileName), trest)) {
        failed("its original location lies outside the backed-up mount point");
        continue;
      }
      tgt.root = liveRootFor(root);
      tgt.rel = flr::relativeForm(trest);
      if (!tgt.root) {
        failed("the backed-up mount point cannot be opened on this host");
        continue;
      }
    } else {
      tgt.root = &targetRoot;
      tgt.rel = bKeepDirectoryStructure_ ? flr::joinRel(flr::relativeForm(dir), e.targetFileName) : e.targetFileName;
    }

    struct stat ls;
    if (srcRoot->statAt(src.rel, ls, false) && S_ISLNK(ls.st_mode)) e.type = EntrySymlink;
    const char* kind = e.type == EntryDirectory ? "directory" : e.type == EntrySymlink ? "symlink" : "file";
    FLOG(KELDORA_INFO, "%s: Recovering %s %s to %s", kMe, kind, e.source, tgt.path());
    lastErr_ = 0;
    bool ok;
    if (e.type == EntryDirectory) {
      ok = copyDir(src, tgt, conflict_, t);
    } else {
      ok = e.type == EntrySymlink ? copySymlink(src, tgt, conflict_, bKeepDirectoryStructure_)
                                  : copyFile(src, tgt, conflict_, bKeepDirectoryStructure_);
      if (ok)
        ++t.successCount;
      else
        ++t.failedFiles;
    }
    if (!ok && lastErr_ == ENOSPC) {
      FLOG(KELDORA_WARN, "%s: Recovery failed because the disk is full", kMe);
      diskFull = true;
      break;
    }
  }
  if (t.failedFiles != 0 || t.failedDirs != 0)
    setErrorMsg(strings::format("Successfully recovered %u, failed to recover %u files and %u directories",
                                static_cast<unsigned long long>(t.successCount),
                                static_cast<unsigned long long>(t.failedFiles),
                                static_cast<unsigned long long>(t.failedDirs)));
  if (diskFull) return 5589;
  return t.failedFiles != 0 || t.failedDirs != 0 ? 5588 : 0;
}

void FLRService::logTargetFolderFailure(const std::string& path) const {
  if (lastErr_ == ELOOP)
    FLOG(KELDORA_WARN,
         "%s: Failed to create target directory %s: a link stands where a folder is expected; it is not followed", kMe,
         path);
  else
    FLOG(KELDORA_WARN, "%s: Failed to create target directory %s: %s", kMe, path, LastError(lastErr_).str());
}

flr::Fd FLRService::targetParent(const Target& target, bool make, std::string& name) {
  std::string parent;
  flr::splitLast(target.rel, parent, name);
  flr::Fd dir(make ? target.root->makeDirs(parent, 0755) : target.root->openDir(parent));
  if (!dir.IsValid()) {
    lastErr_ = errno;
    logTargetFolderFailure(target.root->hostPath(parent));
  } else if (!flr::isPlainName(name)) {
    lastErr_ = EINVAL;
    FLOG(KELDORA_WARN, "%s: %s is no place for a file", kMe, target.path());
    return flr::Fd();
  }
  return dir;
}

bool FLRService::placeNew(const Target& target, int dirFd, const std::string& name,
                          CONFLICT_RESOLUTION_TYPE conflict, const char* what,
                          const std::function<bool(int, const std::string&)>& make, bool partial) {
  // Another job may be writing the same name into this folder: each writes its own.
  std::unique_ptr<flr::PartialClaim> claim(partial ? new flr::PartialClaim(dirFd, name) : nullptr);
  const std::string part = claim ? claim->part() : std::string();
  if (partial) flr::removePartial(dirFd, part);
  // The entry under `final`: written whole first when it is a file.
  auto put = [&](const std::string& final) {
    if (!partial) return make(dirFd, final);
    if (!make(dirFd, part)) return false;
    if (flr::publishPartial(dirFd, part, final)) return true;
    lastErr_ = errno;
    if (lastErr_ != EEXIST)
      FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, what, target.path(), LastError(lastErr_).str());
    return false;
  };
  struct stat ts;
  if (::fstatat(dirFd, name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) != 0) {
    if (put(name)) return true;
    if (lastErr_ != EEXIST) return false;
    // Taken meanwhile, by another job writing the same name: the conflict rule decides.
    if (::fstatat(dirFd, name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  switch (conflict) {
    case Skip:
      FLOG(KELDORA_INFO, "%s: Skipping recovery of %s because it already exists", kMe, target.path());
      return true;
    case Overwrite: {
      // The old item stays until its replacement is complete.
      const std::string tmp = partial ? part : temporaryName();
      if (!make(dirFd, tmp)) return false;
      if (S_ISDIR(ts.st_mode) && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
        FLOG(KELDORA_WARN, "%s: Failed to remove %s because it is being overwritten: %s", kMe, target.path(),
             LastError().str());
      if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) == 0) return true;
      lastErr_ = errno;
      ::unlinkat(dirFd, tmp.c_str(), 0);
      if (lastErr_ == EBUSY) return placeNew(target, dirFd, name, RenameRecovered, what, make);
      FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, what, target.path(), LastError(lastErr_).str());
      return false;
    }
    case RenameRecovered:
      for (unsigned n = 0; n < 100000; ++n) {
        const std::string candidate = renamedName(name, n);
        if (::fstatat(dirFd, candidate.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0) continue;
        FLOG(KELDORA_INFO,
             "%s: Recovered %s %s will be renamed to %s because the %s already exists and overwrite was not specified",
             kMe, what, name, candidate, what);
        if (put(candidate)) return true;
        if (lastErr_ != EEXIST) return false;
      }
      lastErr_ = EEXIST;
      return false;
  }
  return false;
}

bool FLRService::copyContents(const Location& source, int dirFd, const std::string& name) {
  const std::string shown = source.path();
  flr::Fd in(source.root->openAt(source.rel, O_RDONLY | O_NONBLOCK, 0, false));
  struct stat st;
  const bool opened = in.IsValid() && ::fstat(in, &st) == 0;
  if (!opened || !S_ISREG(st.st_mode)) {
    lastErr_ = opened ? EINVAL : errno;
    FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, shown, name, LastError(lastErr_).str());
    return false;
  }
  flr::Fd out(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.IsValid()) {
    lastErr_ = errno;
    if (lastErr_ != EEXIST)
      FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, shown, name, LastError(lastErr_).str());
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(out, buf.data(), static_cast<size_t>(n)))) {
      lastErr_ = errno;
      FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, shown, name, LastError(lastErr_).str());
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  if (ok && !setMetadata(out, st, name)) {
    lastErr_ = errno;
    ok = false;
  }
  if (ok && (::fsync(out) != 0 || !out.Close())) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, shown, name, LastError(lastErr_).str());
    ok = false;
  }
  if (!ok) ::unlinkat(dirFd, name.c_str(), 0);
  return ok;
}

bool FLRService::copyFile(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict,
                          bool bKeepDirectoryStructure) {
  struct stat st;
  if (!source.root->statAt(source.rel, st, false)) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Source file %s does not exist", kMe, source.path());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    lastErr_ = EINVAL;
    FLOG(KELDORA_WARN, "%s: Source file %s is not a file", kMe, source.path());
    return false;
  }
  std::string name;
  flr::Fd dir = targetParent(target, bKeepDirectoryStructure, name);
  if (!dir.IsValid()) return false;
  return placeNew(
      target, dir, name, conflict, "file", [&](int d, const std::string& n) { return copyContents(source, d, n); },
      true);
}

bool FLRService::copySymlink(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict,
                             bool bKeepDirectoryStructure) {
  struct stat st;
  if (!source.root->statAt(source.rel, st, false)) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Source symlink %s does not exist", kMe, source.path());
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    lastErr_ = EINVAL;
    FLOG(KELDORA_WARN, "%s: Source symlink %s is not a file", kMe, source.path());
    return false;
  }
  flr::Fd link(source.root->openAt(source.rel, O_PATH, 0, false));
  // Room for the longest text a link can hold, and one byte to tell a cut one.
  char buf[PATH_MAX + 1];
  const ssize_t n = link.IsValid() ? ::readlinkat(link, "", buf, sizeof buf) : -1;
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) {
    lastErr_ = n == 0 ? ENOENT : n > 0 ? ENAMETOOLONG : errno;
    FLOG(KELDORA_WARN, "%s: Unable to determine link target for %s: %s", kMe, source.path(),
         LastError(lastErr_).str());
    return false;
  }
  const std::string text(buf, static_cast<size_t>(n));
  std::string name;
  flr::Fd dir = targetParent(target, bKeepDirectoryStructure, name);
  if (!dir.IsValid()) return false;
  return placeNew(target, dir, name, conflict, "symlink", [&](int d, const std::string& ln) {
    if (::symlinkat(text.c_str(), d, ln.c_str()) == 0) return true;
    lastErr_ = errno;
    if (lastErr_ != EEXIST)
      FLOG(KELDORA_WARN, "%s: Failed copying %s to %s: %s", kMe, source.path(), target.path(),
           LastError(lastErr_).str());
    return false;
  });
}

bool FLRService::copyDir(const Location& source, const Target& target, CONFLICT_RESOLUTION_TYPE conflict,
                         Tally& t) {
  struct stat ss;
  if (!source.root->statAt(source.rel, ss, false)) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Source directory %s does not exist", kMe, source.path());
    ++t.failedDirs;
    return false;
  }
  if (!S_ISDIR(ss.st_mode)) {
    lastErr_ = ENOTDIR;
    FLOG(KELDORA_WARN, "%s: Source directory %s is not a directory", kMe, source.path());
    ++t.failedDirs;
    return false;
  }
  // Folders are merged: an existing one is used as it is.
  flr::Fd tdir(target.root->makeDirs(target.rel, 0755));
  if (!tdir.IsValid()) {
    lastErr_ = errno;
    logTargetFolderFailure(target.path());
    ++t.failedDirs;
    return false;
  }
  // Only a folder this walk is inside of is a loop; one that an earlier entry, or an
  // earlier branch, copied is copied again to its own target.
  const std::pair<dev_t, ino_t> self(ss.st_dev, ss.st_ino);
  if (!visited_.insert(self).second) return true;
  struct Leave {
    std::set<std::pair<dev_t, ino_t>>& set;
    std::pair<dev_t, ino_t> id;
    ~Leave() { set.erase(id); }
  } leave{visited_, self};
  std::vector<std::string> names;
  if (!source.root->listNames(source.rel, names, false)) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Source directory %s cannot be read: %s", kMe, source.path(), LastError(lastErr_).str());
    ++t.failedDirs;
    return false;
  }
  for (const std::string& n : names) {
    const Location cs{source.root, flr::joinRel(source.rel, n)};
    const Target ct{target.root, flr::joinRel(target.rel, n)};
    struct stat es;
    if (!source.root->statAt(cs.rel, es, false)) continue;
    bool ok;
    if (S_ISREG(es.st_mode) || S_ISLNK(es.st_mode)) {
      // A link comes back as a link with its text; nothing it names is followed.
      ok = S_ISREG(es.st_mode) ? copyFile(cs, ct, conflict, false) : copySymlink(cs, ct, conflict, false);
      if (ok)
        ++t.successCount;
      else
        ++t.failedFiles;
    } else if (S_ISDIR(es.st_mode)) {
      ok = copyDir(cs, ct, conflict, t);
    } else {
      FLOG(KELDORA_WARN, "%s: Unknown file type %d for %s", kMe, static_cast<int>(es.st_mode & S_IFMT), cs.path());
      continue;
    }
    if (!ok && lastErr_ == ENOSPC) return false;
  }
  if (!setMetadata(tdir, ss, target.path())) {
    lastErr_ = errno;
    FLOG(KELDORA_WARN, "%s: Failed to copy directory metadata for %s: %s", kMe, target.path(),
         LastError(lastErr_).str());
    return false;
  }
  return true;
}
