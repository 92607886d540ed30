#include "providers/oracle/OracleTouchFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "providers/oracle/OracleFileChores.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace oracle_touch {

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool statAt(int fd, const std::string& name, struct stat& st)
{
    return fd >= 0 && isComponent(name) && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool isComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Folder::Folder(const std::string& path) : fd_(oracle_files::openDirectoryStrict(path)), path_(path) {}

Folder::Folder(const Folder& parent, const std::string& name)
    : fd_(parent.ok() && isComponent(name) ? ::openat(parent.fd(), name.c_str(), kDirFlags) : -1),
      path_(parent.pathOf(name))
{
}

std::vector<std::string> Folder::list() const
{
    std::vector<std::string> names;
    if (fd() >= 0)
        oracle_files::listEntries(fd(), names);
    return names;
}

bool Folder::exists(const std::string& name) const
{
    struct stat st;
    return statAt(fd(), name, st);
}

bool Folder::isRegular(const std::string& name) const
{
    struct stat st;
    return statAt(fd(), name, st) && S_ISREG(st.st_mode);
}

bool Folder::read(const std::string& name, std::string& text) const
{
    text.clear();
    return fd() >= 0 && isComponent(name) && oracle_files::readFileAt(fd(), name, text);
}

bool Folder::write(const std::string& name, const std::string& text, mode_t mode, uid_t uid, gid_t gid) const
{
    if (fd() < 0 || !isComponent(name))
        return false;
    struct stat st;
    if (statAt(fd(), name, st) && !S_ISREG(st.st_mode))
        return false;
    const std::string temp = "." + name + ".kdrtmp";
    ::unlinkat(fd(), temp.c_str(), 0);
    int out = ::openat(fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    bool ok = writeAll(out, text);
    if (ok && (uid != (uid_t)-1 || gid != (gid_t)-1))
        ok = ::fchown(out, uid, gid) == 0;
    ok = ok && ::fchmod(out, mode) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::renameat(fd(), temp.c_str(), fd(), name.c_str()) == 0;
    if (!ok)
        ::unlinkat(fd(), temp.c_str(), 0);
    return ok;
}

bool Folder::rename(const std::string& from, const std::string& to, std::string& error) const
{
    if (fd() < 0 || !isComponent(from) || !isComponent(to)) {
        error = std::strerror(EINVAL);
        return false;
    }
    if (::renameat(fd(), from.c_str(), fd(), to.c_str()) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

bool Folder::remove(const std::string& name) const
{
    struct stat st;
    if (!statAt(fd(), name, st))
        return false;
    return ::unlinkat(fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

FILE* Folder::openRead(const std::string& name) const
{
    if (fd() < 0 || !isComponent(name))
        return nullptr;
    int in = ::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return nullptr;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return nullptr;
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    FILE* file = ::fdopen(in, "r");
    if (!file)
        ::close(in);
    return file;
}

bool Folder::owner(uid_t& uid, gid_t& gid) const
{
    struct stat st;
    if (fd() < 0 || ::fstat(fd(), &st) != 0)
        return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

void removeKeeperFolder(const Folder& touch, const std::string& name, const char* operation)
{
    if (!isComponent(name)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s is no folder name under %s, nothing removed\n",
                operation, name, touch.path());
        return;
    }
    if (!touch.exists(name))
        return;
    Folder folder(touch, name);
    if (!folder.ok()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s is not a folder, left in place\n", operation,
                touch.pathOf(name));
        return;
    }
    for (const std::string& entry : folder.list()) {
        if (!folder.remove(entry))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s: %s\n", operation,
                    folder.pathOf(entry), std::strerror(errno));
    }
    if (!touch.remove(name))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s: %s\n", operation,
                folder.path(), std::strerror(errno));
}

}  // namespace oracle_touch
