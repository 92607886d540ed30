#pragma once
// Reaching the start of a tree that other users may write, by a path that root or an
// operator named (an Oracle home from oratab, the folder of an --out file, a hosts file).
//
// A symbolic link on the way is followed only when the folder that holds it is one that
// root alone may change (root's, without write for group or others): in any other folder
// its owner may have planted it, or may swap it in while we look, and the walk fails with
// ELOOP. Every folder is opened from the one before it (openat, O_NOFOLLOW), so what was
// judged is what is used. Below the folder returned, callers keep to *at calls with
// O_NOFOLLOW / AT_SYMLINK_NOFOLLOW.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace trusted_path {

// Whether the folder open at dirfd is root's and writable by root alone.
bool rootOnlyFolder(int dirfd);

// The folder `path` names, opened O_RDONLY|O_DIRECTORY|O_CLOEXEC; -1 and errno on failure
// (ELOOP: a link where only root's links are followed). A relative path starts at the
// current folder.
int openFolder(const std::string& path);

// As openFolder, making the folders missing on the way (mkdirat in the folder held, given
// `mode` whatever the umask); a link on the way is followed by the same rule.
int makeFolder(const std::string& path, mode_t mode);

// The folder that holds the last entry of `path`, opened as openFolder does, and that
// entry's name in it. With followLeaf a link at the end is followed like the folders' links
// (only out of a root-only folder), so that `name` is never a link root could not vouch for;
// without it the last entry is left to the caller, who opens it with O_NOFOLLOW. -1 and
// errno on failure; a path whose last component is "." or ".." or empty names no entry
// (EINVAL).
int openParent(const std::string& path, std::string& name, bool followLeaf);

// Rewrites the file `name` of the folder open at dirfd in place: opened without following a
// link, taken only when it is a regular file that `accept` agrees to, its text handed to
// `edit` and written back into the same file (the inode read is the one written), then
// synced. 0 when written; otherwise the errno: ELOOP for a link, EPERM when not a regular
// file or refused by `accept`, ECANCELED when `edit` answered false (nothing written), or
// the failing call's. A `mode` other than -1 is set on the file too.
int rewriteFileAt(int dirfd, const std::string& name, const std::function<bool(const struct stat&)>& accept,
                  const std::function<bool(std::string&)>& edit, int mode = -1);

}  // namespace trusted_path
