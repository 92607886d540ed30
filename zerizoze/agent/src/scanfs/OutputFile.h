#pragma once
// One output file of a scan ("scanfs.txt" or the index). The "--out" folder may be one
// that other users write (a sticky /tmp): a link at the file's name, or a file there that
// is not this user's, is refused rather than followed or truncated, and a failed run
// removes only the file it opened itself.

#include <sys/types.h>

#include <string>

namespace scanfs {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // A descriptor open for writing on `path`, created or emptied; -1 and errno on failure
  // (ELOOP for a link, EPERM for a file of another user's or with other names).
  int open(const std::string& path);
  // Removes the file when its name still leads to the one opened; a missing file counts as
  // removed.
  void remove();

 private:
  int dir_ = -1;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool opened_ = false;
};

}  // namespace scanfs
