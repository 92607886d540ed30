#pragma once
// Paths of a mounted backup image as the appliance names them: URI decoding, the
// refusal of names that could climb out, and resolution below a root directory that no
// path, ".." or symbolic link can leave.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qrn/common/utils/SmartHandle.h"

namespace flr {

using Fd = SmartHandleT<int, FileDescriptorHelper>;

// "%" and two characters become one byte (a character that is no hexadecimal digit
// counts as 0), "+" a blank; the last two characters are always kept as they are.
std::string uriDecode(const std::string& text);

// A NUL byte or a ".." component.
bool isRefusedPath(const std::string& path);

// `path` without leading, trailing and doubled "/"; "." for nothing left.
std::string relativeForm(const std::string& path);

// The path is one plain name: not empty, no "/", not "." or "..", no NUL.
bool isPlainName(const std::string& name);

// True when `path` is `root` or lies below it, compared on whole components; `rest` is
// then what follows, without a leading "/" (empty for the root itself). With
// `ignoreCase` the comparison ignores ASCII case.
bool splitBelow(const std::string& root, const std::string& path, std::string& rest, bool ignoreCase = false);

// The name under which a file meant to be called `name` is written until it is whole:
// hidden, the same for every run to that name (so that the next run removes what a crash
// left), and within the length of one name.
std::string partialName(const std::string& name);
// Removes the partial file `part` of the folder `dirFd` when one is there (a regular file).
// Only for a name this writer claims (PartialClaim): another job may be writing it.
void removePartial(int dirFd, const std::string& part);

// The partial name one writer of this process uses for `name` in the folder `dirFd`:
// partialName(name), or, while another job of the agent writes under that one, a name of
// its own. What is there under the claimed name is a crashed run's leftover, never a live
// writer's. Released when the claim goes.
class PartialClaim {
 public:
  PartialClaim(int dirFd, const std::string& name);
  ~PartialClaim();
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  const std::string& part() const { return part_; }

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string part_;
};
// Gives the whole file `part` its name `name` in the folder `dirFd`, never replacing a
// file of that name: false with errno (EEXIST when the name is taken). `part` is gone
// afterwards in either case.
bool publishPartial(int dirFd, const std::string& part, const std::string& name);

// The mounted image a restore reads: paths are resolved below it, its own symbolic links
// followed only while they stay below it (kdrtree::openFollowingBeneath); a path that
// leads out fails with EXDEV. What a restore writes goes through kdrtree::Tree instead.
class Beneath {
 public:
  Beneath() = default;
  // Opens `dir` (following links in it: the root itself is trusted); false with errno.
  bool open(const std::string& dir);
  bool isOpen() const { return fd_.IsValid(); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Opens `rel` below the root; -1 with errno. `followLast` false does not follow a
  // link in the last component (O_NOFOLLOW; with O_PATH the link itself is opened).
  int openAt(const std::string& rel, int flags, mode_t mode = 0, bool followLast = true) const;
  // stat of `rel` (links followed below the root when `follow`); false with errno.
  bool statAt(const std::string& rel, struct stat& st, bool follow) const;
  // The names in the directory `rel` ("." and ".." left out); false with errno when it
  // cannot be read. `followLast` false refuses a link as the directory itself.
  bool listNames(const std::string& rel, std::vector<std::string>& names, bool followLast = true) const;
  // The host path of `rel` (for messages and logs).
  std::string hostPath(const std::string& rel) const;

 private:
  Fd fd_;
  std::string path_;
};

// Parent part and last component of a relative path ("." for no parent).
void splitLast(const std::string& rel, std::string& parent, std::string& name);
// `a` + "/" + `b`, where "." stands for nothing.
std::string joinRel(const std::string& a, const std::string& b);

}  // namespace flr
