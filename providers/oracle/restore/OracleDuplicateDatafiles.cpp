#include "providers/oracle/restore/OracleDuplicateDatafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "providers/oracle/asm/ASMManager.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_restore {

using kdrtree::Fd;

namespace {

std::string failure(const std::string& path)
{
    return std::string(std::strerror(errno)) + ": " + path;
}

void cleanupFailed(const std::string& what)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s\n", "cleanupMetaData", what);
}

// A file, a link or an empty folder; a folder with entries fails as it should.
bool removeEntry(int dirfd, const std::string& name)
{
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return ::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

}  // namespace

void cleanupMetaData(const std::string& dgname, bool removedir)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: cleanup for diskgroup %s \n", dgname);
    if (dgname.empty())
        return;
    if (!ASMManager::validDiskgroupName(dgname)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: %s is not a disk-group name; no metadata removed\n", dgname);
        return;
    }
    const std::string name = strings::toUpper(dgname);
    const std::string touch = oracle_paths::touchDir();
    const std::string folder = touch + "/" + name;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return;
    Fd parent(kdrtree::openDirNoLinks(touch));
    Fd dir(!parent.IsValid() ? -1 : kdrtree::openDirAt(parent, name));
    std::vector<std::string> entries;
    if (!dir.IsValid() || !kdrtree::listAt(dir, entries)) {
        cleanupFailed(failure(folder));
        return;
    }
    for (const std::string& entry : entries) {
        const std::string path = folder + "/" + entry;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: cleanup file %s under %s \n", path,
                folder);
        if (!removeEntry(dir, entry)) {
            cleanupFailed(failure(path));
            return;
        }
    }
    if (!removedir)
        return;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: remove %s \n", folder);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        cleanupFailed(failure(folder));
}

std::string datafileCopyKey(const std::string& path)
{
    const size_t cut = path.rfind('_');
    return cut == std::string::npos ? path : path.substr(0, cut);
}

bool datafilecompare::operator()(const std::pair<std::string, long>& lp, const std::pair<std::string, long>& rp) const
{
    const std::string l = datafileCopyKey(lp.first);
    const std::string r = datafileCopyKey(rp.first);
    return l < r || (l == r && lp.second < rp.second);
}

void deleteDuplicateDatafiles(const std::string& mntpt)
{
    static const char* const op = "deleteDuplicateDatafiles";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Deleting duplicate datafiles from %s\n", op, mntpt);
    const std::string folder = mntpt + "/datafile";
    Fd dir(kdrtree::openDirNoLinks(folder));
    std::vector<std::string> names;
    if (!dir.IsValid() || !kdrtree::listAt(dir, names))
        return;
    struct Copy {
        std::pair<std::string, long> file;
        bool link;
    };
    std::vector<Copy> copies;
    for (const std::string& name : names) {
        struct stat st, own;
        if (!strings::starts_with(name, "data_") || ::fstatat(dir, name.c_str(), &st, 0) != 0 ||
            !S_ISREG(st.st_mode) || ::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string path = folder + "/" + name;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Added datafile path %s\n", op, path);
        copies.push_back({{path, static_cast<long>(st.st_mtime)}, S_ISLNK(own.st_mode)});
    }
    // A link has its target's time: at a tie the file sorts last and stays, so that a
    // link to a copy of its own group never outlives the copy it names.
    const datafilecompare before;
    std::sort(copies.begin(), copies.end(), [&before](const Copy& a, const Copy& b) {
        if (before(a.file, b.file))
            return true;
        if (before(b.file, a.file))
            return false;
        return a.link && !b.link;
    });
    std::string previous;
    for (const Copy& copy : copies) {
        const auto& file = copy.file;
        if (!previous.empty() && datafileCopyKey(file.first) == datafileCopyKey(previous)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s: Found duplicate paths %s and %s. Deleting the older file %s\n", op, previous, file.first,
                    previous);
            // The link itself when a copy is one; nothing it points to.
            ::unlinkat(dir, previous.substr(folder.size() + 1).c_str(), 0);
        }
        previous = file.first;
    }
}

}  // namespace oracle_restore
