#include "zerizoze/agent/src/scanfs/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace scanfs {

OutputFile::~OutputFile() {
  if (dir_ >= 0) ::close(dir_);
}

int OutputFile::open(const std::string& path) {
  if (dir_ >= 0) ::close(dir_);
  opened_ = false;
  dir_ = trusted_path::openParent(path, name_, false);
  if (dir_ < 0) return -1;
  int fd = kdrtree::openAt(dir_, name_, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    // One there already is emptied only when it is a plain file of this user's alone.
    fd = kdrtree::openAt(dir_, name_, O_WRONLY | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, O_WRONLY) != 0)) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
  }
  struct stat st;
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  opened_ = true;
  return fd;
}

void OutputFile::remove() {
  struct stat st;
  if (!opened_ || kdrtree::lstatAt(dir_, name_, &st) != 0) return;
  if (st.st_dev == dev_ && st.st_ino == ino_) ::unlinkat(dir_, name_.c_str(), 0);
  opened_ = false;
}

}  // namespace scanfs
