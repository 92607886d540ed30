#include "providers/oracle/OracleFileChores.h"

#include <dirent.h>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace oracle_files {

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> entries(int dirfd)
{
    std::vector<std::string> names;
    listEntries(dirfd, names);
    return names;
}

}  // namespace

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool listEntries(int dirfd, std::vector<std::string>& names)
{
    int copy = ::dup(dirfd);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(dir);
    return ok;
}

int openDirectoryStrict(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return -1;
    int fd = ::open("/", kDirFlags);
    size_t pos = 1;
    while (fd >= 0 && pos < path.size()) {
        size_t slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty() || part == ".")
            continue;
        int next = ::openat(fd, part.c_str(), kDirFlags);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool removeAt(int dirfd, const std::string& name)
{
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
    int sub = ::openat(dirfd, name.c_str(), kDirFlags);
    if (sub < 0)
        return false;
    bool ok = true;
    for (const std::string& n : entries(sub))
        ok = removeAt(sub, n) && ok;
    ::close(sub);
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool walkFiles(int dirfd, const std::string& path,
               const std::function<void(int, const std::string&, const std::string&, const struct stat&)>& visit)
{
    bool ok = true;
    for (const std::string& n : entries(dirfd)) {
        struct stat st;
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        const std::string child = path + "/" + n;
        if (S_ISREG(st.st_mode)) {
            visit(dirfd, n, child, st);
        } else if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dirfd, n.c_str(), kDirFlags);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = walkFiles(sub, child, visit) && ok;
            ::close(sub);
        }
    }
    return ok;
}

bool copyFileAt(int srcdir, const std::string& name, int destdir, const std::string& destName)
{
    const std::string& target = destName.empty() ? name : destName;
    int in = ::openat(srcdir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    const bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && copyOpenFile(in, st, destdir, target, st.st_mode & 07777);
    ::close(in);
    return ok;
}

bool copyOpenFile(int in, const struct stat& st, int destdir, const std::string& name, mode_t mode)
{
    if (::unlinkat(destdir, name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    int out = ::openat(destdir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Owner before mode: a change of owner clears the set-id bits.
    if (::fchown(out, st.st_uid, st.st_gid) != 0 && ::geteuid() == 0)
        ok = false;
    if (::fchmod(out, mode) != 0)
        ok = false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0)
        ok = false;
    ::close(out);
    return ok;
}

bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, const std::string& owner)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (ok && !owner.empty()) {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(4096);
        if (::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found)
            ok = ::fchown(fd, found->pw_uid, found->pw_gid) == 0;
    }
    return ::close(fd) == 0 && ok;
}

bool writeFileAt(int dirfd, const std::string& name, const std::string& text, mode_t mode)
{
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return false;
    // Non-blocking, so that a fifo put in its place after the check cannot hold us.
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    return ::close(fd) == 0 && ok;
}

bool readFileAt(int dirfd, const std::string& name, std::string& text)
{
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text.clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace oracle_files
