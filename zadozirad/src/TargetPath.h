#pragma once
// System calls on the engine's paths. A path below the run's target root or source root
// (the snapshot root when the source is read through one) is resolved from that root
// without following a symbolic link in any component (qrn/common/utils/TreeAccess.h), so
// that a copy into or out of a live tree never reaches through a link planted in it, and
// the last component is never followed; other paths are used as given. A path of PATH_MAX
// bytes or more, which the system calls refuse, is opened one piece at a time. Each call
// returns what its system call returns, with errno set on failure.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <boost/filesystem/path.hpp>

namespace targetpath {

int open(const boost::filesystem::path& p, int flags, mode_t mode);
// Without following a link in the last component, as lstat does.
int lstat(const boost::filesystem::path& p, struct stat* st);
ssize_t readlink(const boost::filesystem::path& p, char* buf, size_t size);
DIR* opendir(const boost::filesystem::path& p);
int mkdir(const boost::filesystem::path& p, mode_t mode);
int mkfifo(const boost::filesystem::path& p, mode_t mode);
int symlink(const char* text, const boost::filesystem::path& p);
int link(const boost::filesystem::path& existing, const boost::filesystem::path& p);
int unlink(const boost::filesystem::path& p);
int rmdir(const boost::filesystem::path& p);
int rename(const boost::filesystem::path& from, const boost::filesystem::path& to);

// The device of an entry, links not followed, and whether a file system is mounted on
// it (a bind mount of the same file system keeps the device, so the device alone does
// not tell).
struct Mount {
    mode_t type = 0;  // the S_IFMT bits
    dev_t dev = 0;
    bool root = false;
    bool rootKnown = false;  // false where the system cannot tell a mount's root
};
int mountOf(const boost::filesystem::path& p, Mount* out);

}  // namespace targetpath
