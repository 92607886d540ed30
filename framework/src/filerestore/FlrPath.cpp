#include "framework/src/filerestore/FlrPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace flr {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(const std::string& a, const std::string& b, size_t n, bool ignoreCase) {
  if (a.size() < n || b.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (ignoreCase ? lower(a[i]) != lower(b[i]) : a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::string uriDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (; i + 2 < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

bool isRefusedPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

std::string relativeForm(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '/';
      out.append(path, start, end - start);
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool splitBelow(const std::string& root, const std::string& path, std::string& rest, bool ignoreCase) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty()) return false;
  if (r == "/") {
    if (path.empty() || path[0] != '/') return false;
  } else {
    if (!sameText(r, path, r.size(), ignoreCase)) return false;
    if (path.size() > r.size() && path[r.size()] != '/') return false;
  }
  size_t at = r == "/" ? 0 : r.size();
  while (at < path.size() && path[at] == '/') ++at;
  rest = path.substr(at);
  return true;
}

std::string partialName(const std::string& name) {
  static const char kPrefix[] = ".kdr-partial-";
  std::string out = kPrefix + name;
  if (out.size() <= 255) return out;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return kPrefix + std::string(buf);
}

namespace {

std::mutex& claimsMutex() {
  static std::mutex m;
  return m;
}
std::set<std::tuple<dev_t, ino_t, std::string>>& claims() {
  static std::set<std::tuple<dev_t, ino_t, std::string>> c;
  return c;
}

}  // namespace

PartialClaim::PartialClaim(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstat(dirFd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  std::lock_guard<std::mutex> g(claimsMutex());
  for (unsigned n = 0;; ++n) {
    const std::string candidate = n == 0 ? partialName(name) : partialName(name + "~" + std::to_string(n));
    if (claims().emplace(dev_, ino_, candidate).second) {
      part_ = candidate;
      return;
    }
  }
}

PartialClaim::~PartialClaim() {
  std::lock_guard<std::mutex> g(claimsMutex());
  claims().erase(std::make_tuple(dev_, ino_, part_));
}

void removePartial(int dirFd, const std::string& part) {
  struct stat st;
  if (::fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::unlinkat(dirFd, part.c_str(), 0);
}

bool publishPartial(int dirFd, const std::string& part, const std::string& name) {
  bool ok = ::linkat(dirFd, part.c_str(), dirFd, name.c_str(), 0) == 0;
  int err = ok ? 0 : errno;
  if (!ok && err != EEXIST) {
    // A file system without hard links: the name is taken over only while it is free.
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      err = EEXIST;
    } else {
      ok = ::renameat(dirFd, part.c_str(), dirFd, name.c_str()) == 0;
      err = ok ? 0 : errno;
    }
  }
  ::unlinkat(dirFd, part.c_str(), 0);
  errno = err;
  return ok;
}

bool Beneath::open(const std::string& dir) {
  fd_.Close();
  // The root may lie in a tree its users write (a live file system restored into): a link
  // on the way to it is followed only where root alone could have made it.
  const int fd = trusted_path::openFolder(dir);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = dir;
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  return true;
}

int Beneath::openAt(const std::string& rel, int flags, mode_t mode, bool followLast) const {
  if (!fd_.IsValid()) {
    errno = EBADF;
    return -1;
  }
  return kdrtree::openFollowingBeneath(fd_, relativeForm(rel), flags, mode, followLast);
}

bool Beneath::statAt(const std::string& rel, struct stat& st, bool follow) const {
  Fd fd(openAt(rel, O_PATH, 0, follow));
  if (!fd.IsValid()) return false;
  return ::fstat(fd, &st) == 0;
}

bool Beneath::listNames(const std::string& rel, std::vector<std::string>& names, bool followLast) const {
  const int fd = openAt(rel, O_RDONLY | O_DIRECTORY, 0, followLast);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    errno = e;
    return false;
  }
  while (struct dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return true;
}

std::string Beneath::hostPath(const std::string& rel) const {
  const std::string r = relativeForm(rel);
  if (r == ".") return path_;
  return path_ == "/" ? "/" + r : path_ + "/" + r;
}

void splitLast(const std::string& rel, std::string& parent, std::string& name) {
  const std::string r = relativeForm(rel);
  const size_t slash = r.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    name = r;
  } else {
    parent = r.substr(0, slash);
    name = r.substr(slash + 1);
  }
}

std::string joinRel(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b.empty() ? "." : b;
  if (b.empty() || b == ".") return a;
  return a + "/" + b;
}

}  // namespace flr
