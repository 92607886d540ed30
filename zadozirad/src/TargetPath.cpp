#include "zadozirad/src/TargetPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace fs = boost::filesystem;

namespace {

struct RootFd {
    std::string path;
    int fd = -1;
    ~RootFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_rootMutex;
std::shared_ptr<RootFd> g_root;
std::atomic<unsigned> g_rootGeneration{0};
std::atomic<bool> g_haveOpenat2{true};

// Each thread keeps the root it last used, so that an open takes no lock and touches no
// shared counter; a new root bumps the generation and the threads fetch it again.
thread_local std::shared_ptr<RootFd> t_root;
thread_local unsigned t_rootGeneration = ~0u;

bool sameRoot(const RootFd& r, const char* root, size_t len) {
    return r.path.size() == len && r.path.compare(0, len, root, len) == 0;
}

// The open root directory for `root` (its first `len` bytes), opened once and kept while
// the root stays the same.
RootFd* rootFor(const char* root, size_t len) {
    if (t_root && t_rootGeneration == g_rootGeneration.load(std::memory_order_acquire) && sameRoot(*t_root, root, len))
        return t_root.get();
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (!g_root || !sameRoot(*g_root, root, len)) {
        std::string path(root, len);
        int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        auto r = std::make_shared<RootFd>();
        r->path = std::move(path);
        r->fd = fd;
        g_root = r;
        g_rootGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    t_root = g_root;
    t_rootGeneration = g_rootGeneration.load(std::memory_order_acquire);
    return t_root.get();
}

// A path resolved against the target root: the root's descriptor and the rest of the path.
// The rest points into the caller's path, or into `own` when it had to be trimmed.
struct Resolved {
    RootFd* root = nullptr;
    const char* rel = nullptr;
    size_t relLen = 0;
    std::string own;
    bool confined() const { return root != nullptr; }
    std::string relString() const { return std::string(rel, relLen); }
};

Resolved resolve(const fs::path& p) {
    Resolved r;
    const std::string& rootPath = KeldoraSingleton<ZadozIradConfig>::ref().targetPath().string();
    size_t rootLen = rootPath.size();
    while (rootLen > 1 && rootPath[rootLen - 1] == '/') --rootLen;
    if (rootLen == 0) return r;
    const std::string& s = p.string();
    size_t start;
    if (rootLen == 1 && rootPath[0] == '/') {
        if (s.empty() || s[0] != '/') return r;
        start = 0;
    } else {
        if (s.size() <= rootLen || s.compare(0, rootLen, rootPath, 0, rootLen) != 0 || s[rootLen] != '/') return r;
        start = rootLen;
    }
    const size_t first = s.find_first_not_of('/', start);
    if (first == std::string::npos) return r;  // the root itself
    size_t end = s.size();
    while (end - first > 1 && s[end - 1] == '/') --end;
    r.root = rootFor(rootPath.data(), rootLen);
    if (!r.root) return Resolved();
    if (end == s.size()) {
        r.rel = s.c_str() + first;
    } else {
        r.own.assign(s, first, end - first);
        r.rel = r.own.c_str();
    }
    r.relLen = end - first;
    return r;
}

// Walks `rel` one component at a time below `dirfd`, refusing links and "..".
int walkOpen(int dirfd, const std::string& rel, int flags, mode_t mode) {
    int cur = dirfd;
    size_t pos = 0;
    for (;;) {
        size_t slash = rel.find('/', pos);
        std::string comp = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        bool last = slash == std::string::npos;
        if (comp == "..") {
            if (cur != dirfd) ::close(cur);
            errno = EXDEV;
            return -1;
        }
        int next;
        if (comp.empty() || comp == ".") {
            next = last ? ::openat(cur, ".", flags | O_NOFOLLOW | O_CLOEXEC, mode) : -2;
        } else if (last) {
            next = ::openat(cur, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        } else {
            next = ::openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next == -2) {
            pos = slash + 1;
            continue;
        }
        int err = errno;
        if (cur != dirfd) ::close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        if (last) return next;
        cur = next;
        pos = slash + 1;
    }
}

// Where a path of PATH_MAX bytes or more is cut: the last '/' that leaves a head the
// system calls take; npos when there is none.
size_t longPathCut(const std::string& p) {
    if (p.size() < PATH_MAX) return std::string::npos;
    size_t cut = p.rfind('/', PATH_MAX - 2);
    return cut == 0 ? std::string::npos : cut;
}

int openBelow(int dirfd, const std::string& rel, int flags, mode_t mode);

// Opens the head of a long path as a directory and the rest below it; the rest never
// follows a link, as nothing below a root the engine walks is reached through one.
template <class OpenHead>
int openInPieces(size_t cut, const std::string& p, OpenHead openHead, int flags, mode_t mode) {
    const int head = openHead(p.substr(0, cut));
    if (head < 0) return -1;
    const int fd = openBelow(head, p.substr(cut + 1), flags, mode);
    const int err = errno;
    ::close(head);
    errno = err;
    return fd;
}

// `rel` is NUL-terminated at `len`.
int openBelow(int dirfd, const char* rel, size_t len, int flags, mode_t mode) {
    if (len >= PATH_MAX) {
        const std::string whole(rel, len);
        const size_t cut = longPathCut(whole);
        if (cut != std::string::npos)
            return openInPieces(cut, whole, [dirfd](const std::string& head) {
                return openBelow(dirfd, head, O_PATH | O_DIRECTORY, 0);
            }, flags, mode);
    }
    if (g_haveOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM) return -1;
        if (errno == ENOSYS) g_haveOpenat2.store(false);
    }
    return walkOpen(dirfd, std::string(rel, len), flags, mode);
}

int openBelow(int dirfd, const std::string& rel, int flags, mode_t mode) {
    return openBelow(dirfd, rel.c_str(), rel.size(), flags, mode);
}

// The parent directory of a resolved path and its last component. `fd` is the descriptor
// to use with the *at calls; it is closed by the destructor when it was opened here.
struct Parent {
    int fd = AT_FDCWD;
    bool owned = false;
    std::string leaf;
    std::shared_ptr<RootFd> root;  // keeps the root descriptor open while used
    ~Parent() {
        if (owned && fd >= 0) ::close(fd);
    }
};

// A path outside the target root, opened as given; a long one in pieces.
int openUnconfined(const std::string& p, int flags, mode_t mode) {
    const size_t cut = longPathCut(p);
    if (cut == std::string::npos) return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return openInPieces(cut, p, [](const std::string& head) {
        return ::open(head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }, flags, mode);
}

bool openParent(const fs::path& p, Parent& out) {
    Resolved r = resolve(p);
    if (!r.confined()) {
        const std::string& s = p.string();
        const size_t slash = s.rfind('/');
        if (s.size() < PATH_MAX || slash == std::string::npos || slash == 0) {
            out.fd = AT_FDCWD;
            out.leaf = s;
            return true;
        }
        out.fd = openUnconfined(s.substr(0, slash), O_PATH | O_DIRECTORY, 0);
        if (out.fd < 0) return false;
        out.owned = true;
        out.leaf = s.substr(slash + 1);
        return true;
    }
    out.root = t_root;  // the root resolve() just gave this thread
    const std::string rel = r.relString();
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        out.fd = r.root->fd;
        out.leaf = rel;
    } else {
        int fd = openBelow(r.root->fd, rel.substr(0, slash), O_PATH | O_DIRECTORY, 0);
        if (fd < 0) return false;
        out.fd = fd;
        out.owned = true;
        out.leaf = rel.substr(slash + 1);
    }
    if (out.leaf == "..") {
        errno = EXDEV;
        return false;
    }
    return true;
}

}  // namespace

namespace targetpath {

int open(const fs::path& p, int flags, mode_t mode) {
    Resolved r = resolve(p);
    if (!r.confined()) return openUnconfined(p.string(), flags, mode);
    return openBelow(r.root->fd, r.rel, r.relLen, flags, mode);
}

int lstat(const fs::path& p, struct stat* st) {
    if (p.size() < PATH_MAX) return ::lstat(p.c_str(), st);
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::fstatat(parent.fd, parent.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

ssize_t readlink(const fs::path& p, char* buf, size_t size) {
    if (p.size() < PATH_MAX) return ::readlink(p.c_str(), buf, size);
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::readlinkat(parent.fd, parent.leaf.c_str(), buf, size);
}

DIR* opendir(const fs::path& p) {
    if (p.size() < PATH_MAX) return ::opendir(p.c_str());
    const int fd = open(p, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

int lchown(const fs::path& p, uid_t uid, gid_t gid) {
    if (p.size() < PATH_MAX) return ::lchown(p.c_str(), uid, gid);
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::fchownat(parent.fd, parent.leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

int chmod(const fs::path& p, mode_t mode) {
    if (p.size() < PATH_MAX) return ::chmod(p.c_str(), mode);
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::fchmodat(parent.fd, parent.leaf.c_str(), mode, 0);
}

int utimens(const fs::path& p, const struct timespec times[2]) {
    if (p.size() < PATH_MAX) return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::utimensat(parent.fd, parent.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int mkdir(const fs::path& p, mode_t mode) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::mkdirat(parent.fd, parent.leaf.c_str(), mode);
}

int mkfifo(const fs::path& p, mode_t mode) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::mkfifoat(parent.fd, parent.leaf.c_str(), mode);
}

int symlink(const char* text, const fs::path& p) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::symlinkat(text, parent.fd, parent.leaf.c_str());
}

int link(const fs::path& existing, const fs::path& p) {
    Parent from, to;
    if (!openParent(existing, from) || !openParent(p, to)) return -1;
    return ::linkat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str(), 0);
}

int unlink(const fs::path& p) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::unlinkat(parent.fd, parent.leaf.c_str(), 0);
}

int rmdir(const fs::path& p) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::unlinkat(parent.fd, parent.leaf.c_str(), AT_REMOVEDIR);
}

int rename(const fs::path& from, const fs::path& to) {
    Parent a, b;
    if (!openParent(from, a) || !openParent(to, b)) return -1;
    return ::renameat(a.fd, a.leaf.c_str(), b.fd, b.leaf.c_str());
}

int mountOf(const fs::path& p, Mount* out) {
    int dirfd = AT_FDCWD;
    const char* name = p.c_str();
    Parent parent;
    if (p.size() >= PATH_MAX) {
        if (!openParent(p, parent)) return -1;
        dirfd = parent.fd;
        name = parent.leaf.c_str();
    }
    struct statx stx;
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) return -1;
    out->type = stx.stx_mode & S_IFMT;
    out->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
#ifdef STATX_ATTR_MOUNT_ROOT
    out->rootKnown = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    out->root = out->rootKnown && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    out->rootKnown = false;
    out->root = false;
#endif
    return 0;
}

}  // namespace targetpath
