#pragma once
// System calls on target paths. A path below the run's target root is resolved from the
// root without following a symbolic link in any component, so that a copy into a live
// tree never writes through a link planted in it; other paths are used as given.
// Each call returns what its system call returns, with errno set on failure.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace targetpath {

int open(const boost::filesystem::path& p, int flags, mode_t mode);
int mkdir(const boost::filesystem::path& p, mode_t mode);
int mkfifo(const boost::filesystem::path& p, mode_t mode);
int symlink(const char* text, const boost::filesystem::path& p);
int link(const boost::filesystem::path& existing, const boost::filesystem::path& p);
int unlink(const boost::filesystem::path& p);
int rmdir(const boost::filesystem::path& p);
int rename(const boost::filesystem::path& from, const boost::filesystem::path& to);

}  // namespace targetpath
