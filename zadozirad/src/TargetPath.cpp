#include "zadozirad/src/TargetPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/TreeAccess.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace fs = boost::filesystem;

namespace {

struct Root {
    std::string path;
    kdrtree::Tree tree;
};

std::mutex g_rootMutex;
std::vector<std::shared_ptr<Root>> g_roots;
std::atomic<unsigned> g_rootGeneration{0};

// Each thread keeps the roots it has used, so that a call takes no lock and touches no
// shared counter; a new root bumps the generation and the threads fetch the list again.
thread_local std::vector<std::shared_ptr<Root>> t_roots;
thread_local unsigned t_rootGeneration = ~0u;

bool sameText(const std::string& a, const char* b, size_t len) {
    return a.size() == len && a.compare(0, len, b, len) == 0;
}

// The open root for `root` (its first `len` bytes), opened once and kept while the process
// runs.
const Root* rootFor(const char* root, size_t len) {
    if (t_rootGeneration == g_rootGeneration.load(std::memory_order_acquire)) {
        for (const auto& r : t_roots)
            if (sameText(r->path, root, len)) return r.get();
    }
    std::lock_guard<std::mutex> lock(g_rootMutex);
    const Root* found = nullptr;
    for (const auto& r : g_roots)
        if (sameText(r->path, root, len)) found = r.get();
    if (!found) {
        auto r = std::make_shared<Root>();
        r->path.assign(root, len);
        if (!r->tree.openRoot(r->path)) return nullptr;
        g_roots.push_back(r);
        found = r.get();
        g_rootGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    t_roots = g_roots;
    t_rootGeneration = g_rootGeneration.load(std::memory_order_acquire);
    return found;
}

// The length of `rootPath` without trailing "/" when `s` lies strictly below it (0 when
// not), and where the part below begins.
size_t belowRoot(const std::string& rootPath, const std::string& s, size_t& first) {
    size_t rootLen = rootPath.size();
    while (rootLen > 1 && rootPath[rootLen - 1] == '/') --rootLen;
    if (rootLen == 0) return 0;
    size_t start;
    if (rootLen == 1 && rootPath[0] == '/') {
        if (s.empty() || s[0] != '/') return 0;
        start = 0;
    } else {
        if (s.size() <= rootLen || s.compare(0, rootLen, rootPath, 0, rootLen) != 0 || s[rootLen] != '/') return 0;
        start = rootLen;
    }
    first = s.find_first_not_of('/', start);
    if (first == std::string::npos) return 0;  // the root itself
    return rootLen;
}

// A path resolved against one of the run's roots (the target, the source or the snapshot
// it is read through): the root and the rest of the path below it.
struct Resolved {
    const Root* root = nullptr;
    std::string rel;
    bool confined() const { return root != nullptr; }
};

// Every tree the engine walks may be written by others while it runs: a restore writes
// into a live file system, a backup reads one and writes a staging copy whose root has
// the source root's owner. Below those roots nothing is reached through a link.
Resolved resolve(const fs::path& p) {
    Resolved r;
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    const std::string* roots[] = {&config.targetPath().string(), &config.sourcePath().string()};
    const std::string& s = p.string();
    size_t bestLen = 0, bestFirst = 0;
    const std::string* best = nullptr;
    for (const std::string* root : roots) {
        size_t first = 0;
        const size_t len = belowRoot(*root, s, first);
        if (len > bestLen || (len != 0 && !best)) {
            bestLen = len;
            bestFirst = first;
            best = root;
        }
    }
    if (!best) return r;
    r.root = rootFor(best->data(), bestLen);
    if (!r.root) return Resolved();
    r.rel.assign(s, bestFirst, std::string::npos);
    return r;
}

// A path outside the run's roots, opened as given (its last component not followed); a
// path the system calls refuse as too long is opened in two pieces.
int openUnconfined(const std::string& p, int flags, mode_t mode) {
    if (p.size() < PATH_MAX) return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    size_t cut = p.rfind('/', PATH_MAX - 2);
    if (cut == std::string::npos || cut == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int head = ::open(p.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (head < 0) return -1;
    const int fd = kdrtree::openBeneath(head, p.substr(cut + 1), flags, mode);
    const int err = errno;
    ::close(head);
    errno = err;
    return fd;
}

// The folder of a path and its last component, for the *at calls.
struct Parent {
    int fd = AT_FDCWD;
    kdrtree::Fd held;
    std::string leaf;
};

bool openParent(const fs::path& p, Parent& out) {
    Resolved r = resolve(p);
    std::string s = r.confined() ? r.rel : p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (!r.confined() && s.size() < PATH_MAX) {
        // As given: the caller's own paths outside the trees the run walks.
        out.fd = AT_FDCWD;
        out.leaf = s;
        return true;
    }
    const size_t slash = s.rfind('/');
    out.leaf = slash == std::string::npos ? s : s.substr(slash + 1);
    if (out.leaf == "..") {
        errno = EXDEV;
        return false;
    }
    if (r.confined()) {
        if (slash == std::string::npos) {
            out.fd = r.root->tree.fd();
            return true;
        }
        out.held = kdrtree::openBeneath(r.root->tree.fd(), s.substr(0, slash), O_PATH | O_DIRECTORY);
    } else {
        out.held = openUnconfined(slash == 0 ? std::string("/") : s.substr(0, slash), O_PATH | O_DIRECTORY, 0);
    }
    if (!out.held.IsValid()) return false;
    out.fd = out.held;
    return true;
}

}  // namespace

namespace targetpath {

int open(const fs::path& p, int flags, mode_t mode) {
    Resolved r = resolve(p);
    if (!r.confined()) return openUnconfined(p.string(), flags, mode);
    return kdrtree::openBeneath(r.root->tree.fd(), r.rel, flags, mode);
}

int lstat(const fs::path& p, struct stat* st) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::fstatat(parent.fd, parent.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

ssize_t readlink(const fs::path& p, char* buf, size_t size) {
    Parent parent;
    if (!openParent(p, parent)) return -1;
    return ::readlinkat(parent.fd, parent.leaf.c_str(), buf, size);
}

DIR* opendir(const fs::path& p) {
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
    Parent parent;
    if (!openParent(p, parent)) return -1;
    struct statx stx;
    if (::statx(parent.fd, parent.leaf.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0)
        return -1;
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
