#pragma once
// Whole files and walks of a tree that other users may write, on the calls of
// TreeAccess.h: every folder is opened from the one before it without following a link,
// every file is read or made relative to an open folder, and a link met on the way is
// skipped or refused, never followed. Calls return false (or -1) with errno set; nothing
// here logs or throws.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "qrn/common/utils/TreeAccess.h"

namespace kdrtree {

// The absolute folder `path`, opened from "/" with no link anywhere on the way (a link in
// any folder, root's too, fails with ELOOP): for trees whose every folder some user may
// have replaced. -1 for a relative path (EINVAL) or ".." in it (EXDEV).
int openDirNoLinks(const std::string& path);

// The whole regular file `name` of `dirFd`, opened without following a link and without
// waiting on a FIFO; false for a link (ELOOP) or anything but a regular file (EINVAL).
bool readFileAt(int dirFd, const std::string& name, std::string& text);

// Calls visit(dirFd, name, path, st) for every regular file below the open folder `dirFd`
// (`path` names it in messages); sub-folders are entered by descriptor and checked to be
// the ones listed, links and other entries are passed over. False when an entry could not
// be judged or a folder not opened; the rest is still walked.
using FileVisit =
    std::function<void(int dirFd, const std::string& name, const std::string& path, const struct stat& st)>;
bool walkFilesAt(int dirFd, const std::string& path, const FileVisit& visit);

// The regular file `in` (`st` its status) copied into `destDir` as `name` with `mode`
// and st's owner (when root runs this) and times: written under a new name beside it and
// renamed over whatever stands there, so a link at `name` is replaced, never followed.
bool copyOpenFileAt(int in, const struct stat& st, int destDir, const std::string& name, mode_t mode);
// The regular file `name` of `srcDir` copied the same way into `destDir` as `destName`
// (default `name`), with its own mode.
bool copyFileAt(int srcDir, const std::string& name, int destDir, const std::string& destName = std::string());

// `text` written into the regular file `name` of `dirFd` itself (created when missing,
// else truncated: the file keeps its inode, owner and links), given `mode`. A link there
// fails (ELOOP); a folder, FIFO or device is left alone (EEXIST).
bool overwriteFileAt(int dirFd, const std::string& name, const std::string& text, mode_t mode);

// A new file at `path` holding `text` with `mode` and, when `owner` names a known user,
// that user's owner and group: the folder is reached following only links root alone could
// have made, and the file is written beside the name and renamed over it (a link there
// is replaced, never followed).
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, const std::string& owner);

}  // namespace kdrtree
