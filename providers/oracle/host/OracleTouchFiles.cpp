#include "providers/oracle/host/OracleTouchFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qrn/common/utils/TreeFiles.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace oracle_touch {

namespace {

bool statAt(int fd, const std::string& name, struct stat& st)
{
    return fd >= 0 && kdrtree::lstatAt(fd, name, &st) == 0;
}

}  // namespace

Folder::Folder(const std::string& path) : fd_(kdrtree::openDirNoLinks(path)), path_(path) {}

Folder::Folder(const Folder& parent, const std::string& name)
    : fd_(parent.ok() ? kdrtree::openDirAt(parent.fd(), name) : -1), path_(parent.pathOf(name))
{
}

std::vector<std::string> Folder::list() const
{
    std::vector<std::string> names;
    if (ok())
        kdrtree::listAt(fd(), names);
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
    return ok() && kdrtree::readFileAt(fd(), name, text);
}

bool Folder::write(const std::string& name, const std::string& text, mode_t mode, uid_t uid, gid_t gid) const
{
    if (!ok() || !isComponent(name))
        return false;
    struct stat st;
    if (statAt(fd(), name, st) && !S_ISREG(st.st_mode))
        return false;
    return kdrtree::writeFileAt(fd(), name, text, mode, uid, gid, false);
}

bool Folder::rename(const std::string& from, const std::string& to, std::string& error) const
{
    if (!ok() || !isComponent(from) || !isComponent(to)) {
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
    if (!ok())
        return nullptr;
    const int in = kdrtree::openAt(fd(), name, O_RDONLY | O_NONBLOCK);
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
    if (!ok() || ::fstat(fd(), &st) != 0)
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
