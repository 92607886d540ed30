#pragma once
// The one way root touches a tree that other users may write (a live file system a
// restore writes into, a staging copy whose root its owner holds, a share, a home, a
// folder a user names). Everything starts from a descriptor of the tree's root: each
// folder on the way is opened with O_NOFOLLOW|O_DIRECTORY (on Linux one openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS), the last component is acted on with the *at
// calls and AT_SYMLINK_NOFOLLOW, and ".." is refused. A symbolic link met where a folder
// or file is expected fails that call with ELOOP; it is never followed. A folder or file
// that is no longer the one judged (device and inode) fails with ESTALE.
//
// Calls return what their system call returns (-1, false or an invalid descriptor on
// failure) with errno set; nothing here logs or throws.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "qrn/common/utils/SmartHandle.h"

namespace kdrtree {

using Fd = SmartHandleT<int, FileDescriptorHelper>;

// One path component: not empty, not "." or "..", without "/" or NUL.
bool isName(const std::string& name);

// All of `size` bytes written to `fd` (EINTR retried; a write of nothing is EIO).
bool writeAll(int fd, const char* data, size_t size);

// Whether `st` is the entry `judged` describes (same device and inode).
inline bool sameEntry(const struct stat& st, const struct stat& judged) {
    return st.st_dev == judged.st_dev && st.st_ino == judged.st_ino;
}

// ---- One folder, held as a descriptor; `name` is one component of it. -------------

// The folder `name` of `dirFd`, not a link, opened O_RDONLY|O_DIRECTORY (listable, usable
// as the base of the *at calls). With `judged`, the folder opened must be that entry
// (ESTALE otherwise).
int openDirAt(int dirFd, const std::string& name, const struct stat* judged = nullptr);
// The entry `name` of `dirFd` opened with `flags` and O_NOFOLLOW|O_CLOEXEC. A link fails
// with ELOOP; with `judged` the entry opened must be that one (ESTALE). With O_CREAT
// and without O_EXCL an existing entry that is not a regular file fails with EEXIST.
int openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0, const struct stat* judged = nullptr);
// lstat of `name` in `dirFd`.
int lstatAt(int dirFd, const std::string& name, struct stat* st);
// Owner and group of the entry itself (a link's own, never its target's).
int lchownAt(int dirFd, const std::string& name, uid_t uid, gid_t gid);
// Mode of the entry; a link fails with ELOOP. A FIFO, device or socket is reached through
// an O_PATH descriptor, so nothing is opened that a reader or writer could notice. With
// `judged` the entry must be that one (ESTALE).
int chmodAt(int dirFd, const std::string& name, mode_t mode, const struct stat* judged = nullptr);
// Owner, mode and times of the entry a descriptor holds (one opened with O_PATH too, as
// a FIFO, device or link is held without being opened): nothing is looked up by name.
int lchownFd(int fd, uid_t uid, gid_t gid);
int chmodFd(int fd, mode_t mode);
int utimensFd(int fd, const struct timespec times[2]);
// Times of the entry itself.
int utimensAt(int dirFd, const std::string& name, const struct timespec times[2]);
// The whole of `text` into `name`: written to a new file beside it (O_CREAT|O_EXCL|
// O_NOFOLLOW), given `mode` and, unless -1, `uid`/`gid`, flushed to disk unless `flush`
// is false, then renamed over `name`. A link at `name` is replaced, never followed. The
// new file is gone on failure.
bool writeFileAt(int dirFd, const std::string& name, const std::string& text, mode_t mode,
                 uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1), bool flush = true);
// `name` and everything below it, walked by descriptor; links are removed, not followed.
// A missing `name` is success.
bool removeAllAt(int dirFd, const std::string& name);
// The names in the folder `dirFd` ("." and ".." left out); false when it cannot be read.
bool listAt(int dirFd, std::vector<std::string>& names);

// A file written under a temporary name in a folder and then given its name: the way a
// file others may not see half-made, or that a link at its name must not redirect, is
// written. The temporary file goes if the object dies uncommitted.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A new file beside `name` in the folder `dirFd` (held by a descriptor of its own),
    // created O_CREAT|O_EXCL|O_NOFOLLOW with `mode`.
    bool create(int dirFd, const std::string& name, mode_t mode);
    int fd() const { return fd_; }
    // Flushes (unless `flush` is false) and closes the file and renames it over the name.
    // False (errno set) leaves nothing behind.
    bool commit(bool flush = true);
    // Removes the temporary file.
    void discard();

private:
    Fd dir_;
    std::string name_;
    std::string temp_;
    int fd_ = -1;
};

// ---- A tree: a root and paths relative to it. ------------------------------------

class Tree {
public:
    Tree() = default;
    Tree(Tree&&) = default;
    Tree& operator=(Tree&&) = default;

    // Opens `root` as the tree's root. The root's own path is the caller's (it names
    // the tree) and links in it are followed unless `followRoot` is false.
    bool openRoot(const std::string& root, bool followRoot = true);
    // Takes over a descriptor of a folder as the root; `path` is for messages.
    bool adopt(int fd, const std::string& path);
    bool isOpen() const { return fd_.IsValid(); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The root as it was opened (device and inode).
    const struct stat& rootStat() const { return rootStat_; }

    // `abs` relative to the root when it is the root (".") or lies below it, compared on
    // whole components; false otherwise.
    bool relativeOf(const std::string& abs, std::string& rel) const;
    // The host path of `rel`, for messages.
    std::string hostPath(const std::string& rel) const;

    // `rel` is relative to the root; "" and "." name the root itself; a leading "/",
    // doubled and trailing "/" are ignored; ".." and NUL are refused (EXDEV, EINVAL).

    // The folder `rel` as O_RDONLY|O_DIRECTORY; a link anywhere fails.
    int openDir(const std::string& rel, const struct stat* judged = nullptr) const;
    // The entry `rel` with `flags` (as openAt), no link anywhere on the way.
    int open(const std::string& rel, int flags, mode_t mode = 0, const struct stat* judged = nullptr) const;
    // The folder holding `rel` and `rel`'s last component. `rel` must not be the root.
    bool parent(const std::string& rel, Fd& dir, std::string& leaf) const;

    int lstat(const std::string& rel, struct stat* st) const;
    ssize_t readlink(const std::string& rel, char* buf, size_t size) const;
    int lchown(const std::string& rel, uid_t uid, gid_t gid) const;
    int chmod(const std::string& rel, mode_t mode) const;
    int utimens(const std::string& rel, const struct timespec times[2]) const;
    int mkdir(const std::string& rel, mode_t mode) const;
    int mkfifo(const std::string& rel, mode_t mode) const;
    int mknod(const std::string& rel, mode_t mode, dev_t dev) const;
    int symlink(const char* text, const std::string& rel) const;
    int link(const std::string& existing, const std::string& rel) const;
    int unlink(const std::string& rel) const;
    int rmdir(const std::string& rel) const;
    int rename(const std::string& from, const std::string& to) const;
    bool writeFile(const std::string& rel, const std::string& text, mode_t mode,
                   uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1)) const;
    bool removeAll(const std::string& rel) const;
    // The folder `rel`, made with its missing parents (makeDirsAt).
    int makeDirs(const std::string& rel, mode_t mode) const;

private:
    Fd fd_;
    std::string path_;
    struct stat rootStat_ = {};
};

// Opens `rel` below the folder `dirFd` with no link and no ".." on the way (openat2 where
// the system has it, else one component at a time); the last component with `flags` and
// O_NOFOLLOW. The engine of Tree::open, for callers that hold a folder of their own.
int openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0);

// The folder `rel` below the folder `dirFd`, made with the folders missing on the way
// (each made with mkdirat in the folder held before it and given `mode` whatever the
// umask), opened O_RDONLY|O_DIRECTORY. No link is followed: one where a folder is
// expected fails with ELOOP. "" and "." give the folder itself.
int makeDirsAt(int dirFd, const std::string& rel, mode_t mode);

// Opens `rel` below the folder `dirFd` following symbolic links only while they stay
// below it: for a tree whose links are part of what it holds and that only root writes
// (a mounted backup image read by a restore). A link that leads out or is absolute, and
// ".." in `rel`, fail with EXDEV; `followLast` false opens a link at the end itself (with
// O_PATH) or fails with ELOOP. Never for a tree others may write: openBeneath is.
int openFollowingBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0, bool followLast = true);

// Whether openBeneath may use openat2 (tests run both ways; the walk is what systems
// without it get).
void useOpenat2(bool on);

}  // namespace kdrtree
