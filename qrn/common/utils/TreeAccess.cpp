/*
 * Opens, creates, changes and removes entries below a directory descriptor by relative path. A
 * path is cleaned by normalize, which refuses "..", then opened by openat2 or, where that does not
 * serve, component by component with openat. Calls that act on a name open its parent folder and
 * hand the last component to the matching *at call. New file contents go to a temporary file in
 * the same folder and are renamed into place. Tree keeps the root descriptor its calls start from,
 * so openRoot or adopt must succeed first. Failures are reported through errno, which cleanup
 * therefore preserves.
 */
#include "qrn/common/utils/TreeAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace kdrtree {

namespace {

#ifdef O_PATH
// O_PATH asks for no read permission on the folder itself, so a folder with mode 0711 can still be
// passed through.
const int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
const int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Process-wide: the first ENOSYS clears it and later opens go straight to the walk. Relaxed order
// is enough, since a stale read costs one more failing call.
std::atomic<bool> g_openat2{true};

// Keeps errno across a close.
void closeKeep(int fd) {
    const int e = errno;
    ::close(fd);
    errno = e;
}

// `rel` without leading, doubled and trailing "/" and without "." components; "" for the
// root. False (errno) for ".." or NUL.
bool normalize(const std::string& rel, std::string& out) {
    // "/a//./b/" becomes "a/b": empty and "." components are skipped, so an absolute path is read
    // as one below the root.
    out.clear();
    // c_str() would end at the NUL, and the system call would see a shorter path than the one
    // checked here.
    if (rel.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    out.reserve(rel.size());
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const size_t n = end - start;
        // Refused even where the path would stay inside, as in "a/../b". EXDEV is also what
        // openat2 gives for a path leaving the tree.
        if (n == 2 && rel[start] == '.' && rel[start + 1] == '.') {
            errno = EXDEV;
            return false;
        }
        if (n > 0 && !(n == 1 && rel[start] == '.')) {
            if (!out.empty()) out += '/';
            out.append(rel, start, n);
        }
        start = end + 1;
    }
    return true;
}

// The checks an open descriptor must pass: the entry judged, and with O_CREAT but no
// O_EXCL a regular file (a planted FIFO or device is not written as a file).
int checkOpened(int fd, int flags, const struct stat* judged) {
    // Takes over `fd`: it is closed when a check fails. A negative one passes through with the
    // errno of the failed open.
    if (fd < 0) return fd;
    const bool createShared = (flags & O_CREAT) && !(flags & O_EXCL);
    if (!judged && !createShared) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        closeKeep(fd);
        return -1;
    }
    // Compared on the open descriptor, so a rename after this point cannot change what was
    // checked.
    if (judged && !sameEntry(st, *judged)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    if (createShared && !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// How often one component is tried again while a rename elsewhere keeps changing what
// its name holds; then the race is reported as such (EAGAIN).
const int kRaceTries = 64;

// After an open of `name` in `dirFd` failed: whether to try it again. A link at the name
// reads as ELOOP; a failure the entry now there contradicts (ENOTDIR, ENOENT or ELOOP for
// a folder or an entry that exists) is a rename racing the lookup, tried again until
// `tries` run out and then reported as EAGAIN, never as a missing entry.
bool retryRaced(int dirFd, const char* name, int& tries) {
    // Saved first, because the fstatat below overwrites errno.
    const int err = errno;
    if (err != ENOTDIR && err != ENOENT && err != ELOOP) return false;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = err;
        // An ENOTDIR or ELOOP whose name is gone by now goes on to the retry instead: something
        // was there a moment ago.
        if (err == ENOENT) return false;  // missing, as the open said
    } else if (S_ISLNK(st.st_mode)) {
        // With O_DIRECTORY and O_NOFOLLOW a link makes the open fail with ENOTDIR; callers get
        // ELOOP in both cases.
        errno = ELOOP;
        return false;
    } else if (err == ENOTDIR && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;  // a file where a folder is asked for
        return false;
    }
    // Counts failed opens: the 64th ends the loop, so there are at most 63 repeats.
    if (++tries < kRaceTries) return true;
    errno = EAGAIN;
    return false;
}

// Expects a normalized, non-empty `rel`. For "a/b/c" it opens a from `dirFd`, b from a, and c from
// b with the caller's flags, closing a and b on the way.
int walk(int dirFd, const std::string& rel, int flags, mode_t mode) {
    int cur = dirFd;
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string comp = rel.substr(start, last ? std::string::npos : slash - start);
        int next;
        // Starts anew for each component, so a long path does not use up its tries early.
        int tries = 0;
        do {
            next = last ? ::openat(cur, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(cur, comp.c_str(), kWalkFlags);
        } while (next < 0 && retryRaced(cur, comp.c_str(), tries));
        // `dirFd` belongs to the caller and stays open. The folder just left is closed even when
        // the open failed, without losing that errno.
        if (cur != dirFd) closeKeep(cur);
        if (next < 0 || last) return next;
        cur = next;
        start = slash + 1;
    }
}

#ifdef SYS_openat2
// -2: not usable here, walk instead.
int openat2Beneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
    struct open_how how;
    // The kernel answers E2BIG when fields it does not know are nonzero, so the whole struct must
    // start out zeroed.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 rejects a nonzero mode without O_CREAT with EINVAL, where openat ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_NO_SYMLINKS refuses a link in any component, which matches the O_NOFOLLOW the walk
    // puts on each step.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0; tries < 16; ++tries) {
        const long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; EINTR: a signal.
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
        // EPERM may come from a system call filter and E2BIG from a differing struct size. Both
        // send just this open to the walk; ENOSYS has switched openat2 off for later ones too.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return -2;
        // A link met on the way or a name missing may be a rename racing the lookup as
        // well: the walk tells them apart, component by component.
        if (errno == ENOTDIR || errno == ENOENT) return -2;
        return -1;
    }
    // A rename that keeps racing the lookup: the walk goes on from what each step holds.
    return -2;
}
#endif

// For "conf" in process 4242 the first call gives something like ".conf.tmp.4242.0.a1b2c3". The
// counter keeps threads of one process apart, the process id separates processes, and the clock
// bits help when an id is used again.
std::string tempNameFor(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    const unsigned long long stamp =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u.%llx", static_cast<long>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed), stamp & 0xffffffull);
    std::string base = "." + name;
    // The name is shortened, not the suffix that makes it unique. With NAME_MAX 255 and an 18-byte
    // suffix, 237 bytes are left for the dot and the name.
    const size_t room = NAME_MAX - std::strlen(suffix);
    if (base.size() > room) base.resize(room);
    return base + suffix;
}

// "a/b/c" splits into "a/b" and "c"; "c" alone gives an empty parent, which parentOf takes as the
// root.
void splitLast(const std::string& norm, std::string& parent, std::string& leaf) {
    const size_t slash = norm.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        leaf = norm;
    } else {
        parent = norm.substr(0, slash);
        leaf = norm.substr(slash + 1);
    }
}

// The folder of `rel` below `root` and its last component; `own` holds the folder when
// it is not the root itself.
bool parentOf(int root, const std::string& rel, Fd& own, int& dir, std::string& leaf) {
    std::string norm;
    if (!normalize(rel, norm)) return false;
    // The root has no name below itself, so it cannot be split. Methods that allow it, such as
    // Tree::lstat, handle it before coming here.
    if (norm.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string parentRel;
    splitLast(norm, parentRel, leaf);
    if (parentRel.empty()) {
        // Borrowed, not duplicated: `dir` is valid only as long as the root, or in the other case
        // `own`, stays open.
        dir = root;
        return true;
    }
    // openBeneath adds the two masked flags itself.
    own = openBeneath(root, parentRel, kWalkFlags & ~(O_NOFOLLOW | O_CLOEXEC));
    if (!own.IsValid()) return false;
    dir = own;
    return true;
}

}  // namespace

// A short write goes on where it stopped: if 4 of 10 bytes were taken, the next call offers 6 from
// offset 4. Size 0 succeeds without a write.
bool writeAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Taking this as progress would loop forever, so it becomes an error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Switching it on where the kernel lacks the call costs one failed attempt, which clears the flag
// again.
void useOpenat2(bool on) { g_openat2.store(on, std::memory_order_relaxed); }

// Exactly one component. A "/" or ".." would let the *at calls given this name reach outside the
// folder they are given.
bool isName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    // Opening "." instead of duplicating `dirFd` yields a descriptor with the caller's own flags
    // and its own read position.
    if (norm.empty()) return ::openat(dirFd, ".", flags | O_CLOEXEC, mode);
#ifdef SYS_openat2
    // The kernel refuses a path of PATH_MAX bytes or more in one call; the walk passes one
    // component at a time and has no such limit on the whole.
    if (g_openat2.load(std::memory_order_relaxed) && norm.size() < PATH_MAX) {
        const int fd = openat2Beneath(dirFd, norm, flags, mode);
        if (fd != -2) return fd;
    }
#endif
    return walk(dirFd, norm, flags, mode);
}

// Returns a descriptor of the last folder, which the caller must close; for an empty path that is
// `dirFd`'s own folder. Folders made before a failure stay.
int makeDirsAt(int dirFd, const std::string& rel, mode_t mode) {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    // A descriptor of its own, so the loop can close each `cur` alike without touching the
    // caller's `dirFd`.
    int cur = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (cur >= 0 && start < norm.size()) {
        size_t end = norm.find('/', start);
        if (end == std::string::npos) end = norm.size();
        const std::string name = norm.substr(start, end - start);
        start = end + 1;
        // Made in the folder held, then opened without following: a link swapped in
        // between fails here.
        const bool made = ::mkdirat(cur, name.c_str(), mode) == 0;
        // EEXIST is no failure yet: openDirAt decides, giving ENOTDIR for a file and ELOOP for a
        // link.
        const int next = made || errno == EEXIST ? openDirAt(cur, name) : -1;
        closeKeep(cur);
        cur = next;
        // mkdirat applies the umask, so 0777 under umask 022 would end as 0755. Folders that were
        // already there keep their mode.
        if (cur >= 0 && made && ::fchmod(cur, mode) != 0) {
            closeKeep(cur);
            cur = -1;
        }
    }
    return cur;
}

namespace {

const int kMaxLinks = 40;  // as the system allows before ELOOP

// The components of `text` ("" and "." left out) in front of `parts`.
void pushFront(std::vector<std::string>& parts, const std::string& text) {
    // With `parts` holding {"c"}, the text "x/y" leaves {"c", "y", "x"}, and x is taken next. ".."
    // is kept, since the walk resolves it.
    std::vector<std::string> add;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start && !(end - start == 1 && text[start] == '.')) add.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // `parts` is kept reversed: the next component at the back.
    parts.insert(parts.end(), add.rbegin(), add.rend());
}

// openFollowingBeneath one component at a time: the folders on the way held as a stack
// below `dirFd`, a link's text put in front of what is left, ".." one step up the stack.
int walkFollowing(int dirFd, const std::string& norm, int flags, mode_t mode, bool followLast) {
    // Take "a/l/b" where l is a link to "../c": a is held, the link's text is queued before b,
    // ".." drops a, c is opened from `dirFd`, and b from c.
    std::vector<Fd> held;
    std::vector<std::string> parts;
    pushFront(parts, norm);
    int links = 0;
    while (!parts.empty()) {
        const int cur = held.empty() ? dirFd : static_cast<int>(held.back());
        const std::string comp = parts.back();
        parts.pop_back();
        // Stepping back to the descriptor already held, rather than opening "..", keeps the walk
        // inside even if that folder was moved elsewhere meanwhile.
        if (comp == "..") {
            if (held.empty()) {
                errno = EXDEV;
                return -1;
            }
            held.pop_back();
            continue;
        }
        // Judged after the pop. A component followed by a link's remaining ".." is not the last,
        // so it is opened as a folder.
        const bool last = parts.empty();
        const int fd = last ? ::openat(cur, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                            : ::openat(cur, comp.c_str(), kWalkFlags);
        struct stat st;
        if (fd >= 0) {
            if (!last) {
                held.emplace_back(fd);
                continue;
            }
            // With O_PATH a link is opened itself: followed when asked to.
#ifdef O_PATH
            if (!followLast || !(flags & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
#else
            return fd;
#endif
            ::close(fd);
        } else {
            const int err = errno;
            // A link shows as ELOOP at the last component and as ENOTDIR on the way, where
            // O_DIRECTORY is set. ENOTDIR can also mean a plain file, hence the look at the entry.
            if ((err != ELOOP && err != ENOTDIR) || ::fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(st.st_mode)) {
                errno = err;
                return -1;
            }
        }
        if (last && !followLast) {
            errno = ELOOP;
            return -1;
        }
        // Counted over the whole walk, so two links naming each other end at the 41st step with
        // ELOOP.
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return -1;
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(cur, comp.c_str(), text, sizeof text);
        // readlinkat cuts a long text silently and adds no NUL. A completely filled buffer may
        // have been cut, so it is refused.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof text) {
            if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return -1;
        }
        // An absolute text starts at the process's root, not at `dirFd`. It is refused even if it
        // would lead back inside, as RESOLVE_BENEATH does.
        if (text[0] == '/') {
            errno = EXDEV;
            return -1;
        }
        // The link itself is not held, so its text is resolved from `cur`, the folder containing
        // it.
        pushFront(parts, std::string(text, static_cast<size_t>(n)));
    }
    // What is left names a folder reached by ".." or a link to ".".
    const int cur = held.empty() ? dirFd : static_cast<int>(held.back());
    // Opened anew because a held descriptor carries kWalkFlags, not the flags the caller asked
    // for.
    return ::openat(cur, ".", flags | O_CLOEXEC, mode);
}

}  // namespace

int openFollowingBeneath(int dirFd, const std::string& rel, int flags, mode_t mode, bool followLast) {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    if (norm.empty()) return ::openat(dirFd, ".", flags | O_CLOEXEC, mode);
#ifdef SYS_openat2
    if (g_openat2.load(std::memory_order_relaxed) && norm.size() < PATH_MAX) {
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = static_cast<unsigned long long>(flags | (followLast ? 0 : O_NOFOLLOW) | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? mode : 0;
        // Links are followed here as long as each step stays beneath `dirFd`. Magic links, as
        // under /proc, jump without a path and are refused.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int tries = 0; tries < kRaceTries; ++tries) {
            const long fd = ::syscall(SYS_openat2, dirFd, norm.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
            // Unlike in openat2Beneath, ENOENT and ENOTDIR are final here. Running out of tries
            // also ends in walkFollowing.
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
            break;
        }
    }
#endif
    return walkFollowing(dirFd, norm, flags, mode, followLast);
}

// Returns a descriptor the caller owns. `judged`, when given, is the earlier stat of this name;
// ESTALE means another entry has taken its place since.
int openAt(int dirFd, const std::string& name, int flags, mode_t mode, const struct stat* judged) {
    if (!isName(name)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    int tries = 0;
    do {
        fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && retryRaced(dirFd, name.c_str(), tries));
    if (fd < 0) return -1;
    return checkOpened(fd, flags, judged);
}

int openDirAt(int dirFd, const std::string& name, const struct stat* judged) {
    // Not O_PATH: makeDirsAt calls fchmod on the result, which an O_PATH descriptor answers with
    // EBADF.
    return openAt(dirFd, name, O_RDONLY | O_DIRECTORY, 0, judged);
}

int lstatAt(int dirFd, const std::string& name, struct stat* st) {
    if (!isName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::fstatat(dirFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int lchownAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
    if (!isName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

// times[0] is the access time and times[1] the modification time; a null pointer sets both to now.
// A link's own times are changed, not its target's.
int utimensAt(int dirFd, const std::string& name, const struct timespec times[2]) {
    if (!isName(name)) {
        errno = EINVAL;
        return -1;
    }
    return ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

namespace {

// "/proc/self/fd/N": the entry `fd` holds, reached without a lookup by name. A link held
// by an O_PATH descriptor would be followed from there, so it is refused.
bool procName(int fd, char (&buf)[64]) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", fd);
    return true;
}

}  // namespace

// The empty path makes fchownat act on `fd` itself, which works for O_PATH descriptors and for a
// link held by one. Where the flag is unknown (EINVAL), fchown serves ordinary descriptors.
int lchownFd(int fd, uid_t uid, gid_t gid) {
#ifdef AT_EMPTY_PATH
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL) return -1;
#endif
    return ::fchown(fd, uid, gid);
}

// fchmod refuses an O_PATH descriptor, while the /proc name reaches the same entry. ENOENT is
// taken to mean that /proc is not mounted.
int chmodFd(int fd, mode_t mode) {
    char proc[64];
    if (!procName(fd, proc)) return -1;
    if (::chmod(proc, mode) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::fchmod(fd, mode);
}

int utimensFd(int fd, const struct timespec times[2]) {
    char proc[64];
    if (!procName(fd, proc)) return -1;
    // Flags are 0 on purpose: the /proc name is itself a link and must be followed to reach the
    // entry.
    if (::utimensat(AT_FDCWD, proc, times, 0) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::futimens(fd, times);
}

int chmodAt(int dirFd, const std::string& name, mode_t mode, const struct stat* judged) {
    if (!isName(name)) {
        errno = EINVAL;
        return -1;
    }
#ifdef O_PATH
    // O_PATH holds an entry of any type without opening it for use, so a device or FIFO is not
    // disturbed. The checks and the change then concern the same entry, whatever happens to its
    // name.
    Fd entry(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.IsValid()) return -1;
    struct stat st;
    if (::fstat(entry, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (judged && !sameEntry(st, *judged)) {
        errno = ESTALE;
        return -1;
    }
    if (chmodFd(entry, mode) == 0) return 0;
    // Without /proc, chmodFd falls back to fchmod, which fails with EBADF on this O_PATH
    // descriptor.
    if (errno != ENOENT && errno != EBADF) return -1;
    // No /proc: a FIFO, file or folder through a descriptor of its own (O_NONBLOCK, so a
    // FIFO without a writer does not hold us), checked to be the same entry.
    if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    Fd own(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!own.IsValid()) return -1;
    struct stat now;
    if (::fstat(own, &now) != 0) return -1;
    // The name was looked up a second time, so it may lead to a different entry than the one
    // checked above.
    if (!sameEntry(now, st)) {
        errno = ESTALE;
        return -1;
    }
    return ::fchmod(own, mode);
#else
    if (judged) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!sameEntry(st, *judged)) {
            errno = ESTALE;
            return -1;
        }
    }
    return ::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
#endif
}

bool listAt(int dirFd, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor and closedir closes it, so `dirFd` must not be passed
    // itself. Opening "." also works when `dirFd` is O_PATH.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        closeKeep(fd);
        return false;
    }
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
        const char* n = de->d_name;
        if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) names.emplace_back(n);
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

// An entry already missing counts as removed. The first failure stops the work, and what was
// deleted until then stays deleted.
bool removeAllAt(int dirFd, const std::string& name) {
    struct stat st;
    if (lstatAt(dirFd, name, &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        // Passing `st` makes the open fail with ESTALE if another folder was put at the name after
        // the lstat. One descriptor stays open per level of nesting.
        Fd dir(openDirAt(dirFd, name, &st));
        if (!dir.IsValid()) return false;
        std::vector<std::string> names;
        // The list is complete before the first removal, so deleting does not disturb the reading.
        if (!listAt(dir, names)) return false;
        for (const std::string& n : names)
            if (!removeAllAt(dir, n)) return false;
        // An entry added since the listing makes this fail with ENOTEMPTY.
        return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

TempFile::~TempFile() { discard(); }

// Opens the temporary file for writing through fd(). Nothing appears under `name` until commit();
// a second create() drops an uncommitted file first.
bool TempFile::create(int dirFd, const std::string& name, mode_t mode) {
    discard();
    if (!isName(name)) {
        errno = EINVAL;
        return false;
    }
    // A duplicate, so the caller may close `dirFd` before commit() or discard() needs the folder.
    dir_ = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (!dir_.IsValid()) return false;
    for (int tries = 0; tries < 16; ++tries) {
        const std::string temp = tempNameFor(name);
        // O_EXCL fails on anything already at the name, links included; the next try then gets a
        // new name from the counter.
        const int fd = ::openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        fd_ = fd;
        name_ = name;
        // Set before the fchmod, so that discard() can remove the file if that fails.
        temp_ = temp;
        // The mode asked for, whatever the umask.
        if (::fchmod(fd_, mode) != 0) {
            const int e = errno;
            discard();
            errno = e;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool TempFile::commit(bool flush) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // Flushed before the rename; otherwise a crash could leave the new name with contents that
    // never reached the disk.
    bool ok = !flush || ::fsync(fd_) == 0;
    int err = errno;
    const int fd = fd_;
    // Cleared before the close, so that discard() cannot close the same number again after it has
    // been reused.
    fd_ = -1;
    // close can report a delayed write error, for example on a network file system. The old file
    // then stays in place.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Within one folder the rename replaces the old file in one step: readers find the old
    // contents or the new, not a mixture.
    if (ok && ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // An empty name tells discard() that there is nothing left to remove.
        temp_.clear();
        return true;
    }
    discard();
    errno = err;
    return false;
}

// Callable in any state and more than once. It leaves errno as it was, so failing callers can
// return straight after it.
void TempFile::discard() {
    if (fd_ >= 0) {
        const int e = errno;
        ::close(fd_);
        errno = e;
        fd_ = -1;
    }
    if (!temp_.empty() && dir_.IsValid()) {
        const int e = errno;
        ::unlinkat(dir_, temp_.c_str(), 0);
        errno = e;
    }
    temp_.clear();
}

bool writeFileAt(int dirFd, const std::string& name, const std::string& text, mode_t mode, uid_t uid, gid_t gid,
                 bool flush) {
    TempFile file;
    // On each early return the destructor of `file` removes the temporary file, and the old
    // contents of `name` stay.
    if (!file.create(dirFd, name, mode)) return false;
    if (!writeAll(file.fd(), text.data(), text.size())) return false;
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(file.fd(), uid, gid) != 0)
        return false;
    // chown clears set-id bits; the mode asked for stands.
    if (::fchmod(file.fd(), mode) != 0) return false;
    return file.commit(flush);
}

bool Tree::openRoot(const std::string& root, bool followRoot) {
    fd_.Close();
    // O_NOFOLLOW concerns the last component only; links earlier in `root` are followed either
    // way.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followRoot ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    return adopt(fd, root);
}

bool Tree::adopt(int fd, const std::string& path) {
    // From here the Tree owns `fd`, and closes it if the fstat fails. With an O_PATH descriptor,
    // lchown, chmod and utimens of the root itself would fail with EBADF.
    fd_ = fd;
    if (::fstat(fd_, &rootStat_) != 0) {
        fd_.Close();
        return false;
    }
    path_ = path;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    return true;
}

// Compares text only. With path_ "/srv/data", "/srv/data/a" gives "a" and "/srv/data" gives ".". A
// ".." in the rest is passed on, and normalize refuses it on use.
bool Tree::relativeOf(const std::string& abs, std::string& rel) const {
    if (path_.empty()) return false;
    size_t at;
    if (path_ == "/") {
        if (abs.empty() || abs[0] != '/') return false;
        at = 0;
    } else {
        if (abs.compare(0, path_.size(), path_) != 0) return false;
        // Keeps "/srv/database" from counting as inside "/srv/data".
        if (abs.size() > path_.size() && abs[path_.size()] != '/') return false;
        at = path_.size();
    }
    while (at < abs.size() && abs[at] == '/') ++at;
    rel = at < abs.size() ? abs.substr(at) : ".";
    return true;
}

std::string Tree::hostPath(const std::string& rel) const {
    std::string norm;
    // A path normalize refuses is joined as given, so the result is text and no proof that the
    // entry lies inside.
    if (!normalize(rel, norm)) norm = rel;
    if (norm.empty()) return path_;
    return path_ == "/" ? "/" + norm : path_ + "/" + norm;
}

int Tree::openDir(const std::string& rel, const struct stat* judged) const {
    return open(rel, O_RDONLY | O_DIRECTORY, 0, judged);
}

int Tree::open(const std::string& rel, int flags, mode_t mode, const struct stat* judged) const {
    return checkOpened(openBeneath(fd_, rel, flags, mode), flags, judged);
}

bool Tree::parent(const std::string& rel, Fd& dir, std::string& leaf) const {
    Fd own;
    int fd = -1;
    if (!parentOf(fd_, rel, own, fd, leaf)) return false;
    if (!own.IsValid()) {
        // Folder is the root: a duplicate is handed out, since the caller's closing of `dir` must
        // not close the Tree's own descriptor.
        own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (!own.IsValid()) return false;
    }
    dir = std::move(own);
    return true;
}

// The *at call `body` on the folder and last component of `rel`.
#define KDR_TREE_AT(rel, body)                                   \
    Fd own_;                                                     \
    int dir = -1;                                                \
    std::string leaf;                                            \
    if (!parentOf(fd_, rel, own_, dir, leaf)) return -1;         \
    return body

// The root has no parent to go through, so it is asked by descriptor. KDR_TREE_AT declares locals
// and returns, so it must be the last statement.
int Tree::lstat(const std::string& rel, struct stat* st) const {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    if (norm.empty()) return ::fstat(fd_, st);
    KDR_TREE_AT(norm, ::fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

// Returns the length of the text, which has no NUL at the end and is cut to `size`.
ssize_t Tree::readlink(const std::string& rel, char* buf, size_t size) const {
    KDR_TREE_AT(rel, ::readlinkat(dir, leaf.c_str(), buf, size));
}

int Tree::lchown(const std::string& rel, uid_t uid, gid_t gid) const {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    if (norm.empty()) return ::fchown(fd_, uid, gid);
    KDR_TREE_AT(norm, ::fchownat(dir, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Tree::chmod(const std::string& rel, mode_t mode) const {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    if (norm.empty()) return ::fchmod(fd_, mode);
    // Goes through chmodAt, which with O_PATH refuses a link with ELOOP instead of changing its
    // target.
    KDR_TREE_AT(norm, chmodAt(dir, leaf, mode));
}

int Tree::utimens(const std::string& rel, const struct timespec times[2]) const {
    std::string norm;
    if (!normalize(rel, norm)) return -1;
    if (norm.empty()) return ::futimens(fd_, times);
    KDR_TREE_AT(norm, ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The umask applies here, unlike in makeDirs, and a missing parent is an error.
int Tree::mkdir(const std::string& rel, mode_t mode) const {
    KDR_TREE_AT(rel, ::mkdirat(dir, leaf.c_str(), mode));
}

int Tree::mkfifo(const std::string& rel, mode_t mode) const {
    KDR_TREE_AT(rel, ::mkfifoat(dir, leaf.c_str(), mode));
}

int Tree::mknod(const std::string& rel, mode_t mode, dev_t dev) const {
    KDR_TREE_AT(rel, ::mknodat(dir, leaf.c_str(), mode, dev));
}

// `text` is stored unchecked and may point outside the tree; open() refuses to follow such a link
// later.
int Tree::symlink(const char* text, const std::string& rel) const {
    KDR_TREE_AT(rel, ::symlinkat(text, dir, leaf.c_str()));
}

int Tree::unlink(const std::string& rel) const {
    KDR_TREE_AT(rel, ::unlinkat(dir, leaf.c_str(), 0));
}

int Tree::rmdir(const std::string& rel) const {
    KDR_TREE_AT(rel, ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR));
}

#undef KDR_TREE_AT

int Tree::link(const std::string& existing, const std::string& rel) const {
    Fd ownA, ownB;
    int a = -1, b = -1;
    std::string leafA, leafB;
    if (!parentOf(fd_, existing, ownA, a, leafA) || !parentOf(fd_, rel, ownB, b, leafB)) return -1;
    // Flag 0 means a link at `existing` is not followed: the new name refers to the link itself.
    return ::linkat(a, leafA.c_str(), b, leafB.c_str(), 0);
}

int Tree::rename(const std::string& from, const std::string& to) const {
    Fd ownA, ownB;
    int a = -1, b = -1;
    std::string leafA, leafB;
    if (!parentOf(fd_, from, ownA, a, leafA) || !parentOf(fd_, to, ownB, b, leafB)) return -1;
    // Both folders are held open by now, so renaming a folder above them does not change where the
    // entry goes. An existing file at `to` is replaced.
    return ::renameat(a, leafA.c_str(), b, leafB.c_str());
}

bool Tree::writeFile(const std::string& rel, const std::string& text, mode_t mode, uid_t uid, gid_t gid) const {
    Fd own;
    int dir = -1;
    std::string leaf;
    if (!parentOf(fd_, rel, own, dir, leaf)) return false;
    return writeFileAt(dir, leaf, text, mode, uid, gid);
}

// Returns an open descriptor that the caller must close, not 0.
int Tree::makeDirs(const std::string& rel, mode_t mode) const { return makeDirsAt(fd_, rel, mode); }

bool Tree::removeAll(const std::string& rel) const {
    Fd own;
    int dir = -1;
    std::string leaf;
    // A missing parent means there is nothing to remove. The root itself gives EINVAL from
    // parentOf and so returns false.
    if (!parentOf(fd_, rel, own, dir, leaf)) return errno == ENOENT;
    return removeAllAt(dir, leaf);
}

}  // namespace kdrtree
