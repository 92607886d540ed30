#include "zadozirad/src/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/TargetPath.h"

namespace fs = boost::filesystem;

namespace {

const mode_t kFileMode = 0600;

// A folder the engine may keep its state in: its own, and nobody else may write it.
bool isOwn(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool readAll(int fd, std::string& text) {
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

// A regular file of `dir` for reading; a FIFO planted at the name is not waited on.
int openRegular(int dir, const std::string& leaf) {
    const int fd = dir == AT_FDCWD ? ::open(leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                                   : kdrtree::openAt(dir, leaf, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

StateFolder& stateFolder() { return KeldoraSingleton<StateFolder>::ref(); }

void StateFolder::follow(const fs::path& dir) {
    if (dir != path_) {
        fd_.Close();
        path_ = dir;
        return;
    }
    if (!fd_.IsValid()) return;
    struct stat now, held;
    if (::lstat(path_.c_str(), &now) != 0 || ::fstat(fd_, &held) != 0 || !kdrtree::sameEntry(now, held)) fd_.Close();
}

bool StateFolder::open(const fs::path& dir, bool create) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    follow(dir);
    return openLocked(create);
}

bool StateFolder::openLocked(bool create) {
    if (fd_.IsValid()) return true;
    if (path_.parent_path().empty()) return false;
    const std::string name = path_.filename().string();
    kdrtree::Fd parent(::open(path_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.IsValid() || !kdrtree::isName(name)) return false;
    struct stat st;
    if (kdrtree::lstatAt(parent, name, &st) != 0) {
        if (errno != ENOENT || !create) return false;
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (kdrtree::lstatAt(parent, name, &st) != 0) return false;
    }
    if (!isOwn(st)) return false;
    fd_ = kdrtree::openDirAt(parent, name, &st);
    if (!fd_.IsValid()) return false;
    // Files an earlier run left open to others are closed to them before anything is
    // read from them.
    std::vector<std::string> names;
    kdrtree::listAt(fd_, names);
    for (const std::string& n : names) {
        struct stat f;
        if (kdrtree::lstatAt(fd_, n, &f) == 0 && S_ISREG(f.st_mode) && (f.st_mode & 077) != 0)
            kdrtree::chmodAt(fd_, n, kFileMode, &f);
    }
    return true;
}

void StateFolder::prepare(const fs::path& dir) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    follow(dir);
    if (fd_.IsValid() || path_.parent_path().empty()) return;
    const std::string shown = path_.string();
    const std::string name = path_.filename().string();
    kdrtree::Fd parent(::open(path_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!parent.IsValid() || !kdrtree::isName(name) || kdrtree::lstatAt(parent, name, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Removing %s: it is not a folder", shown);
        if (::unlinkat(parent, name.c_str(), 0) != 0) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to remove %s: %s", shown, err.str());
            throw ShutdownException(zadozirad_exit::TargetUnwritable);
        }
        return;
    }
    if (isOwn(st)) {
        openLocked(false);
        return;
    }
    const std::string aside = name + ".set-aside." + std::to_string(static_cast<long long>(::time(nullptr))) + "." +
                              std::to_string(static_cast<long>(::getpid()));
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
            "Setting aside %s as %s: the job-state folder is owned by user %u with mode %o, not the engine's own", shown,
            aside, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to set aside %s: %s", shown, err.str());
        throw ShutdownException(zadozirad_exit::TargetUnwritable);
    }
}

bool StateFolder::locate(const fs::path& file, kdrtree::Fd& held, int& dir, std::string& leaf) {
    leaf = file.filename().string();
    if (!path_.empty() && file.parent_path() == path_) {
        if (!fd_.IsValid() && !openLocked(false)) {
            errno = ENOENT;
            return false;
        }
        dir = fd_;
        return kdrtree::isName(leaf) || (errno = EINVAL, false);
    }
    // Elsewhere: the caller's own path, its folder as given.
    const fs::path parent = file.parent_path();
    held = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!held.IsValid()) return false;
    dir = held;
    return kdrtree::isName(leaf) || (errno = EINVAL, false);
}

bool StateFolder::exists(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    struct stat st;
    return locate(file, held, dir, leaf) && kdrtree::lstatAt(dir, leaf, &st) == 0 && S_ISREG(st.st_mode);
}

int StateFolder::openRead(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    if (!locate(file, held, dir, leaf)) return -1;
    return openRegular(dir, leaf);
}

bool StateFolder::read(const fs::path& file, std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    text.clear();
    kdrtree::Fd fd(openRead(file));
    return fd.IsValid() && readAll(fd, text);
}

bool StateFolder::write(const fs::path& file, const std::string& text, bool durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    return locate(file, held, dir, leaf) &&
           kdrtree::writeFileAt(dir, leaf, text, kFileMode, static_cast<uid_t>(-1), static_cast<gid_t>(-1), durable);
}

bool StateFolder::append(const fs::path& file, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string old;
    if (!read(file, old) && errno != ENOENT) old.clear();
    return write(file, old + text);
}

bool StateFolder::remove(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    if (!locate(file, held, dir, leaf)) return errno == ENOENT;
    return ::unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT;
}

bool StateFolder::removeAll(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    if (!locate(file, held, dir, leaf)) return errno == ENOENT;
    return kdrtree::removeAllAt(dir, leaf);
}

void StateFolder::syncFolder(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kdrtree::Fd held;
    int dir = -1;
    std::string leaf;
    if (!locate(file, held, dir, leaf)) return;
    kdrtree::Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.IsValid()) (void)::fsync(readable);
}

bool StateFolder::copyIn(const fs::path& from, const fs::path& file) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The log may lie on the staging volume: reached without a link (TargetPath.h).
    kdrtree::Fd in(targetpath::open(from, O_RDONLY | O_NONBLOCK, 0));
    struct stat st;
    if (!in.IsValid() || ::fstat(in, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string text;
    if (!readAll(in, text)) return false;
    return write(file, text);
}
