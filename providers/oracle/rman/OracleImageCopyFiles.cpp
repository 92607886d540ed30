#include "providers/oracle/rman/OracleImageCopyFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "qrn/common/utils/TreeFiles.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_imagecopy {

namespace {

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies name of the open folder srcdir when it is one of owner's wallet files; the
// caller has logged what it copies.
bool copyWalletFile(int srcdir, const std::string& name, const std::string& shown, int destdir, uid_t owner)
{
    if (!isWalletFileName(name)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer: %s is not a wallet file, not copied\n",
                shown);
        return false;
    }
    const int in = ::openat(srcdir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
        if (in >= 0)
            ::close(in);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleVolumeSyncer: %s is not a regular file of the database owner, not copied\n", shown);
        return false;
    }
    const bool ok = kdrtree::copyOpenFileAt(in, st, destdir, name, 0600);
    ::close(in);
    if (!ok)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: failed to copy wallet file %s: %s\n", shown,
                std::strerror(errno));
    return ok;
}

std::vector<std::string> sortedNames(int dirfd)
{
    std::vector<std::string> names;
    const int copy = ::dup(dirfd);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    while (struct dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int copyFolder(const std::string& folder, int destdir, uid_t owner)
{
    const int src = kdrtree::openDirNoLinks(folder);
    if (src < 0)
        return 0;
    int copied = 0;
    for (const std::string& name : sortedNames(src)) {
        struct stat st;
        if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            !isWalletFileName(name))
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, copy configuration file. %s \n", name);
        if (copyWalletFile(src, name, folder + "/" + name, destdir, owner))
            ++copied;
    }
    ::close(src);
    return copied;
}

bool copyOneFile(const std::string& path, int destdir, uid_t owner)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int src = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0)
        return false;
    const bool ok = copyWalletFile(src, baseName(path), path, destdir, owner);
    ::close(src);
    if (ok)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, copy wallet from location. %s \n", path);
    return ok;
}

int withDestination(const std::string& destdir, const std::function<int(int)>& copy)
{
    const int dest = kdrtree::openDirNoLinks(destdir);
    if (dest < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleVolumeSyncer: wallet destination %s is not a folder, no wallet copied\n", destdir);
        return 0;
    }
    const int copied = copy(dest);
    ::close(dest);
    return copied;
}

}  // namespace

bool isRealFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool stagingFoldersSound(const std::string& mountpoint)
{
    if (mountpoint.empty() || !isRealFolder(mountpoint))
        return false;
    for (const char* sub : {"archivelog", "datafile"}) {
        struct stat st;
        const std::string path = mountpoint + "/" + sub;
        if (::lstat(path.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno != ENOENT)
            return false;
    }
    return true;
}

bool prepareRmanLog(const std::string& path, const std::string& owner)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    return errno == ENOENT && kdrtree::writeNewFile(path, "", 0640, owner);
}

bool forcesLevelZero(const std::string& value) { return strings::iequals(value, "true"); }

bool levelOneNeedsOwnTag(const std::string& version)
{
    for (size_t i = 0; i < version.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(version[i])) ||
            (i > 0 && std::isdigit(static_cast<unsigned char>(version[i - 1]))))
            continue;
        size_t j = i;
        int major = 0;
        while (j < version.size() && std::isdigit(static_cast<unsigned char>(version[j])) && major < 1000)
            major = major * 10 + (version[j++] - '0');
        if (j + 1 >= version.size() || version[j] != '.' || !std::isdigit(static_cast<unsigned char>(version[j + 1])))
            continue;
        int minor = 0;
        for (++j; j < version.size() && std::isdigit(static_cast<unsigned char>(version[j])) && minor < 1000; ++j)
            minor = minor * 10 + (version[j] - '0');
        return major == 10 || (major == 11 && minor == 1);
    }
    return false;
}

bool isWalletFileName(const std::string& name) { return endsWith(name, ".sso") || endsWith(name, ".p12"); }

int copyWallet(const std::string& wallet, const std::string& destdir, uid_t owner)
{
    if (isRealFolder(wallet))
        return withDestination(destdir, [&](int dest) { return copyFolder(wallet, dest, owner); });
    return withDestination(destdir, [&](int dest) {
        int copied = 0;
        size_t start = 0;
        while (start <= wallet.size()) {
            size_t comma = wallet.find(',', start);
            if (comma == std::string::npos)
                comma = wallet.size();
            const std::string piece = wallet.substr(start, comma - start);
            if (!piece.empty() && copyOneFile(piece, dest, owner))
                ++copied;
            start = comma + 1;
        }
        return copied;
    });
}

int copyWalletLocation(const std::string& location, const std::string& destdir, uid_t owner)
{
    if (isRealFolder(location))
        return withDestination(destdir, [&](int dest) { return copyFolder(location, dest, owner); });
    return withDestination(destdir, [&](int dest) { return copyOneFile(location, dest, owner) ? 1 : 0; });
}

bool resetConfigFolder(const std::string& folder, std::string& why)
{
    why.clear();
    const std::string name = baseName(folder);
    const int parent = kdrtree::openDirNoLinks(parentOf(folder));
    if (parent < 0 || name.empty() || name == "." || name == "..") {
        why = std::string("cannot open the folder above it: ") + std::strerror(errno);
        if (parent >= 0)
            ::close(parent);
        return false;
    }
    bool ok = true;
    if (!kdrtree::removeAllAt(parent, name)) {
        why = std::strerror(errno);
        ok = false;
    }
    struct stat st;
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        why += (why.empty() ? "" : "; ") + std::string("cannot make it: ") + std::strerror(errno);
        ok = false;
    } else if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
               ::fchmodat(parent, name.c_str(), 0700, 0) != 0) {
        why += (why.empty() ? "" : "; ") + std::string("it is not a folder of mode 0700");
        ok = false;
    }
    ::close(parent);
    return ok;
}

}  // namespace oracle_imagecopy
