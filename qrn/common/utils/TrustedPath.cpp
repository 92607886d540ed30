/*
 * Walks a path one folder at a time from a held descriptor, following a symbolic link only when
 * the folder holding it belongs to root and nobody else may write there. The path is split into a
 * queue of parts; a followed link puts its target's parts at the front, and the walk goes on from
 * there. Opening a folder, making one and finding a parent are the same walk with different
 * arguments. Separately, a regular file can be rewritten in place through one descriptor.
 */
#include "qrn/common/utils/TrustedPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "qrn/common/utils/TreeAccess.h"

namespace trusted_path {

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int kMaxLinks = 40;  // as the system allows before ELOOP

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so the destructor no longer closes the descriptor.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Empty and "." parts are dropped, ".." is kept: "/a//./b/" gives a, b. They go in as one block,
// so their order holds before what is still queued.
void pushFront(std::deque<std::string>& parts, const std::string& path) {
    std::vector<std::string> add;
    size_t from = 0;
    while (from <= path.size()) {
        const size_t slash = path.find('/', from);
        const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (!part.empty() && part != ".") add.push_back(part);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    parts.insert(parts.begin(), add.begin(), add.end());
}

// The target of the link `name` in `dir` when root vouches for it; false and errno.
bool trustedLink(int dir, const std::string& name, std::string& target) {
    if (!rootOnlyFolder(dir)) {
        errno = ELOOP;
        return false;
    }
    std::vector<char> buf(4096);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlinkat cuts a long target without an error, so a full buffer counts as cut: 4095 bytes
    // pass, 4096 do not.
    if (static_cast<size_t>(n) >= buf.size() || n == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

// A missing entry counts as no link. The call may change errno, so walk saves its own first.
bool isLink(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Follows the link `name` of `cur` when root vouches for it: its target goes in front of
// the parts still to walk, from the top for an absolute target.
bool follow(Fd& cur, const std::string& name, std::deque<std::string>& parts, int& links) {
    std::string target;
    // The count runs over the whole walk, so links pointing at each other end here on the 41st.
    if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    if (!trustedLink(cur.get(), name, target)) return false;
    // trustedLink refuses an empty target, so the first character exists. A relative target
    // continues from cur, the folder holding the link: with b a link to "../d" in /a, the rest "c"
    // becomes "..", "d", "c".
    if (target[0] == '/') {
        cur.reset(::open("/", kDirFlags));
        if (cur.get() < 0) return false;
    }
    pushFront(parts, target);
    return true;
}

// Walks `parts` from the top (absolute path) or the current folder; with `parent` the last
// entry is left unopened and its name returned in `leaf`.
int walk(const std::string& path, std::deque<std::string>& parts, bool parent, bool followLeaf, std::string* leaf,
         const mode_t* make = nullptr) {
    Fd cur(::open(!path.empty() && path[0] == '/' ? "/" : ".", kDirFlags));
    if (cur.get() < 0) return -1;
    int links = 0;
    for (;;) {
        while (parts.size() > (parent ? 1u : 0u)) {
            const std::string part = parts.front();
            parts.pop_front();
            // ".." is opened from the folder actually reached, after links were followed, not
            // worked out from the text of the path.
            int next = part == ".." ? ::openat(cur.get(), "..", kDirFlags) : kdrtree::openDirAt(cur.get(), part);
            if (next < 0 && errno == ENOENT && make && part != "..") {
                // Made in the folder held and opened from it: nothing by path.
                const bool made = ::mkdirat(cur.get(), part.c_str(), *make) == 0;
                // EEXIST means another process made the entry first; it is used if it opens as a
                // folder, and its mode is left alone.
                if (made || errno == EEXIST) next = kdrtree::openDirAt(cur.get(), part);
                // mkdirat applies the umask: 0777 under 022 would give 0755.
                if (next >= 0 && made && ::fchmod(next, *make) != 0) {
                    const int e = errno;
                    ::close(next);
                    errno = e;
                    return -1;
                }
            }
            if (next >= 0) {
                cur.reset(next);
                continue;
            }
            const int saved = errno;
            // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR as well as ELOOP,
            // and a plain file gives ENOTDIR too; isLink tells them apart.
            if ((saved != ELOOP && saved != ENOTDIR) || !isLink(cur.get(), part)) {
                errno = saved;
                return -1;
            }
            if (!follow(cur, part, parts, links)) return -1;
        }
        if (!parent) return cur.release();
        // A last link to "/" leaves no part, and so no name to return.
        if (parts.empty() || parts.front() == "..") {
            errno = EINVAL;
            return -1;
        }
        // Checked again after each link, so a chain is followed to its end. A link to "data/x"
        // queues both parts: the inner loop opens data and x becomes the new leaf. A missing entry
        // ends the loop too, so a file still to be made can be named.
        if (!followLeaf || !isLink(cur.get(), parts.front())) break;
        const std::string name = parts.front();
        parts.pop_front();
        if (!follow(cur, name, parts, links)) return -1;
    }
    *leaf = parts.front();
    return cur.release();
}

}  // namespace

bool rootOnlyFolder(int dirfd) {
    struct stat st;
    // Group and other write bits must both be clear: 0755 passes, 0775 and 01777 do not.
    return ::fstat(dirfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

int openFolder(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::deque<std::string> parts;
    pushFront(parts, path);
    return walk(path, parts, false, false, nullptr);
}

int makeFolder(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::deque<std::string> parts;
    pushFront(parts, path);
    return walk(path, parts, false, false, nullptr, &mode);
}

int openParent(const std::string& path, std::string& name, bool followLeaf) {
    std::deque<std::string> parts;
    pushFront(parts, path);
    // The trailing slash is looked for in path itself, since pushFront drops it.
    if (parts.empty() || path.back() == '/' || parts.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    return walk(path, parts, true, followLeaf, &name);
}

int rewriteFileAt(int dirfd, const std::string& name, const std::function<bool(const struct stat&)>& accept,
                  const std::function<bool(std::string&)>& edit, int mode) {
    // Non-blocking so that a fifo put at the name cannot hold the open.
    Fd fd(kdrtree::openAt(dirfd, name, O_RDWR | O_NONBLOCK));
    if (fd.get() < 0) return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    // Judged on the open descriptor, so accept sees the very file that is written below.
    if (!S_ISREG(st.st_mode) || !accept(st)) return EPERM;
    std::string text;
    char buf[65536];
    for (;;) {
        // The text length doubles as the file offset, so a short read simply continues where it
        // stopped.
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Nothing has been written yet, so a refusal by edit leaves the file as it was.
    if (!edit(text)) return ECANCELED;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    // Cut after writing, for a text that got shorter: 4 bytes over 10 leave 6 old ones to remove.
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0 || ::fsync(fd.get()) != 0) return errno;
    // A negative mode keeps the present one. It is set after the writes, as writing can clear
    // set-id bits.
    if (mode >= 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return errno;
    // Released first so that the destructor does not close it again and the result of close can be
    // returned.
    const int closing = fd.release();
    return ::close(closing) == 0 ? 0 : errno;
}

}  // namespace trusted_path
