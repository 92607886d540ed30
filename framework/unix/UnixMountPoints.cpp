// The agent's mount points: naming, checking, creating and releasing them, the job
// mount-point registry and the mounted-images file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/JobSession.h"
#include "framework/src/MountRecords.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/TrustedPath.h"

using unix_text::collapseSlashes;
using unix_text::endsWithNoCase;
using unix_text::hasDotComponent;
using unix_text::runRmdir;

namespace {

// Codes from 5901 up tell why an existing folder cannot take a mount, and getNextVolumeMountPoint
// returns them as they are. getBackupStagingMountPoint folds them, and a failed mkdir, into 5202.
constexpr int kInvalidMountPoint = 5200;
constexpr int kAssignFailed = 5202;
constexpr int kMkdirFailed = 5427;
constexpr int kReleaseFailed = 5428;
constexpr int kNonEmptyDir = 5901;
constexpr int kNotDir = 5902;
constexpr int kMounted = 5903;

// A folder's name as the lists of folders keep it: single slashes, none at the end.
std::string plainDir(const std::string& path) {
    // "//data//a/" becomes "/data/a". The size test keeps "/" from shrinking to nothing. Sets and
    // maps keyed by folder rely on this one spelling.
    std::string plain = collapseSlashes(path);
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

// Follows links, so a link to nothing counts as absent, and so does a path that cannot be looked
// up for lack of permission.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// True for an existing directory without entries.
bool isEmptyDir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    // A path that cannot be opened, or is no directory, counts as not empty: callers then leave it
    // alone instead of mounting on it.
    if (d == nullptr) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        // Every directory lists these two, so they do not count as content.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// The fields of a mounted-images line; every blank ends a field.
std::vector<std::string> blankSplit(const std::string& line) {
    // Starts with one empty field, so an empty line gives one field, "job /a" gives two, and "job
    // /a" with two blanks gives three. Readers accept exactly two and skip the rest.
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ' ')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The folder `dir` reached by root's links alone (trusted_path::openFolder), its status in
// `st`; false with errno set when the walk is refused.
bool heldFolder(const std::string& dir, struct stat& st) {
    // The status is read through the open descriptor, so it belongs to the folder the walk arrived
    // at, even if the name is pointed elsewhere right after.
    const int fd = trusted_path::openFolder(dir);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0;
    // Kept aside because close may change errno, and the callers tell a refused link (ELOOP) from
    // other failures by it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

}  // namespace

// Makes a new, uniquely named folder under the mount root straight away. It is not assigned to a
// job here, and mountPoint is filled even on failure, so callers must go by the return code.
int UnixVdsManager::getNextFreeMountPoint(const std::string& prefix, std::string& mountPoint) {
    const std::string base = mntBaseDir();
    mountPoint = base;
    // The prefix names one directory of the mount root, never a path elsewhere.
    // Nor a name the mount table cannot hold on one line.
    const bool control = std::any_of(prefix.begin(), prefix.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, which would refuse names in UTF-8.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (prefix.find('/') != std::string::npos || prefix == "." || prefix == ".." || control) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid mount point prefix %s", "getNextFreeMountPoint",
                prefix);
        return kMkdirFailed;
    }
    // The prefix "ora" gives "ora_mountpoint_" and the unique text; without a prefix the name
    // starts at "mountpoint_".
    const std::string leaf = (prefix.empty() ? "" : prefix + "_") + "mountpoint_" + UnixUtils::instance().getUniqStr();
    ::mkdir(base.c_str(), 0755);
    ::chmod(base.c_str(), 0755);
    mountPoint = base + leaf;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getNextFreeMountPoint() - mountpoint: %s", mountPoint);
    // Noted before it is made, so there is no moment at which the folder exists without its note.
    // One that is already there is not the agent's and is not noted.
    if (!pathExists(mountPoint)) mount_records::noteDir(mountPoint);
    // mkdir fails on an existing name, so two callers cannot end up sharing one folder.
    const int rc = ::mkdir(mountPoint.c_str(), 0755);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create directory %s with error %d",
                "getNextFreeMountPoint", mountPoint, rc);
        return kMkdirFailed;
    }
    return 0;
}

// Compares the exact text that was handed out. Takes no lock, so the caller must hold
// JobVolMntPtMutex_.
bool UnixVdsManager::isMountPointAssigned(const std::string& job, const std::string& mountPoint) {
    auto it = mapJobAssignedMountPoints.find(job);
    if (it == mapJobAssignedMountPoints.end()) return false;
    for (const std::string& mp : it->second)
        if (mp == mountPoint) return true;
    return false;
}

// Finds a name that the job does not have yet and that the host can mount on, and assigns it to
// the job. The mutex is held from the search to the assignment, so two threads cannot settle on
// the same name for a job.
int UnixVdsManager::getNextVolumeMountPoint(const std::string& mountPoint, const std::string& job,
                                            std::string& outMountPoint, std::vector<std::string>& mountDirs,
                                            std::string mntpt, bool createdir) {
    outMountPoint.clear();
    std::string base = mountPoint;
    // Shared by both places that build a numbered name, so no number is tried twice and the search
    // moves on.
    unsigned counter = 1;
    std::unique_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
    // A log volume recorded under a bare name is kept apart from the data volume: "/mnt/db" with
    // "ORCL_archivelog" becomes "/mnt/db_Log".
    if (endsWithNoCase(mntpt, "_archivelog") && (mntpt.empty() || mntpt[0] != '/')) base += "_Log";
    std::string candidate = base;
    for (;;) {
        while (isMountPointAssigned(job, candidate)) candidate = base + "_" + std::to_string(counter++);
        // The folder is judged by the name it has on the host; the job keeps its own text.
        const std::string folder = unix_text::hostPath(candidate);
        // Nothing is there, so the name is free. If "/mnt/a" is already the job's, "/mnt/a_1" is
        // tried; should that exist with files in it, "/mnt/a_2" is next.
        if (!pathExists(folder)) break;
        const std::string dev = getMountpointDev(folder);
        std::string absolute = folder;
        if (absolute.empty() || absolute[0] != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd) != nullptr) absolute = std::string(cwd) + "/" + candidate;
        }
        // An existing folder is good enough when nothing is mounted on it and it is empty.
        if (dev.empty() && isEmptyDir(absolute)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using %s as mountpoint\n", "getNextVolumeMountPoint",
                    candidate);
            break;
        }
        // Only numbered names are passed over. When the plain name itself is occupied on the host,
        // the caller is told why instead of getting a folder nobody asked for.
        if (candidate != base) {
            candidate = base + "_" + std::to_string(counter++);
            continue;
        }
        struct stat st;
        if (!dev.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: can't use mountpoint %s because there's already a filesystem mounted on device %s",
                    "getNextVolumeMountPoint", absolute, dev);
            return kMounted;
        }
        // No device is mounted here, so a directory reaching this point has entries or could not
        // be opened for a look.
        if (::stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: can't use mountpoint %s because a non-empty directory already exists",
                    "getNextVolumeMountPoint", absolute);
            return kNonEmptyDir;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: can't use mountpoint %s because it already exists and is not a directory",
                "getNextVolumeMountPoint", absolute);
        return kNotDir;
    }
    if (createdir) {
        // Runs with JobVolMntPtMutex_ held and takes the mutexes of the made and judged folders
        // inside it. Code that holds one of those must not ask for JobVolMntPtMutex_, or two
        // threads could wait for each other.
        const int rc = createDir(candidate, mountDirs);
        if (rc != 0) return rc;
    }
    outMountPoint = candidate;
    // Assigned only after the folder could be made, so a failure leaves no claim behind. The list
    // keeps the job's own text, not the host path, and later lookups compare with that text.
    mapJobAssignedMountPoints[job].push_back(candidate);
    return 0;
}

// Reserves a name without touching the file system: false is passed on for createdir, whatever the
// caller gave, and mountDirs stays empty.
int UnixVdsManager::getNextVolumeMountPoint(const std::string& mountPoint, const std::string& job,
                                            std::string& outMountPoint, std::string mntpt, bool /*createDir*/) {
    std::vector<std::string> mountDirs;
    return getNextVolumeMountPoint(mountPoint, job, outMountPoint, mountDirs, mntpt, false);
}

// True if the job already owns the name, if nothing exists there, or if an empty directory does.
// It assigns nothing, and the answer is only as good as the moment, since the mutex is released on
// return.
bool UnixVdsManager::isMountPointValidForJob(const std::string& mountPoint, const std::string& job) {
    std::unique_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
    if (isMountPointAssigned(job, mountPoint)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "isMountPointValidForJob - job %s mountpoint %s is already assigned\n", job, mountPoint);
        return true;
    }
    const std::string folder = unix_text::hostPath(mountPoint);
    if (!pathExists(folder)) return true;
    // An empty directory can take the mount; nothing of the user's is removed to find out.
    return isEmptyDir(folder);
}

// Takes the user's mount point, or else a folder named after the application, and allocates it for
// the job. With neither given it returns 0 and an empty uniqueMountPoint, so callers must check
// for that.
int UnixVdsManager::getBackupStagingMountPoint(const std::string& userDefinedMountPoint, const std::string& appId,
                                               const std::string& job, std::string& uniqueMountPoint,
                                               const std::string& voluuid, std::vector<std::string>& mountDirs) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "getBackupStagingMountPoint - userDefinedMountPoint=%s appId=%s job=%s voluuid=%s\n", userDefinedMountPoint,
            appId, job, voluuid);
    uniqueMountPoint.clear();
    int rc = 0;
    std::string mountPoint;
    if (userDefinedMountPoint.empty()) {
        if (!appId.empty()) {
            // One folder of the mount root, with a name the mount table can hold on one line.
            if (appId.find('/') != std::string::npos || appId == "." || appId == ".." ||
                unix_text::hasControlChar(appId)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "getBackupStagingMountPoint - Invalid application id %s specified\n", appId);
                return kInvalidMountPoint;
            }
            ::chmod(mntBaseDir().c_str(), 0755);
            // Just the name; the folder itself is made by createDir during the allocation below.
            mountPoint = mntBaseDir() + "Staging_" + appId;
        }
    } else {
        mountPoint = collapseSlashes(userDefinedMountPoint);
        // The size test comes first, so an empty path is refused before its first character is
        // read, and "/" alone is refused with it.
        if (mountPoint.size() < 2 || mountPoint[0] != '/' || hasDotComponent(mountPoint) ||
            unix_text::hasControlChar(mountPoint)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "getBackupStagingMountPoint - Invalid Mount Point %s specified\n", userDefinedMountPoint);
            return kInvalidMountPoint;
        }
    }
    JobSession* session = JobSession::get();
    if (session != nullptr && session->getDbType() == "log" && !mountPoint.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "getBackupStagingMountPoint - Appending _alog to the log mount point");
        // Added before the allocation so that a number follows it: the second log mount of a job
        // on "/mnt/x" gets "/mnt/x_alog_1".
        mountPoint += "_alog";
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getBackupStagingMountPoint - mountPoint=%s \n", mountPoint);
    // voluuid goes in where the recorded mount point is expected, so an id ending in _archivelog
    // would get the "_Log" ending too. Any failure leaves uniqueMountPoint empty.
    if (!mountPoint.empty() &&
        getNextVolumeMountPoint(mountPoint, job, uniqueMountPoint, mountDirs, voluuid, true) != 0)
        rc = kAssignFailed;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getBackupStagingMountPoint - uniqueMountPoint=%s \n",
            uniqueMountPoint);
    return rc;
}

// Removes the folder where it is the agent's to remove, then drops the job's claim on it. The
// claim goes even if the folder could not be removed. The recursive removals report nothing back,
// so what they leave standing does not turn into 5428.
int UnixVdsManager::releaseMountPoint(std::string mountPoint, bool bForceDeleteDir, std::string job,
                                      std::string mntPtDir) {
    // The job's list holds the text it was handed; the host has the folder it names.
    const std::string handedOut = mountPoint;
    mountPoint = unix_text::hostPath(mountPoint);
    bool failed = false;
    if (hasDotComponent(mountPoint)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "releaseMountPoint - not releasing %s: not a plain path",
                mountPoint);
        failed = true;
    } else if (!mountPoint.empty()) {
        const std::string base = mntBaseDir();
        bool directlyUnderRoot = false;
        const bool underRoot =
            mountPoint.size() >= base.size() && strncasecmp(mountPoint.c_str(), base.c_str(), base.size()) == 0;
        if (underRoot) {
            while (mountPoint.size() > base.size() && mountPoint.back() == '/') mountPoint.pop_back();
            // Trailing slashes are gone by now, or "db_1/" would look nested. Under a root of
            // "/agent/mnt/", "/agent/mnt/db_1" leaves "db_1" and lies directly below it, while
            // "db/data" is deeper.
            const std::string rest = mountPoint.substr(base.size());
            directlyUnderRoot = !rest.empty() && rest.find('/') == std::string::npos;
        }
        // Nested folders may have parents that the agent made as well, so they are removed
        // upwards. A folder directly under the mount root has none to clear and goes to the single
        // rmdir at the end.
        if (bForceDeleteDir && !directlyUnderRoot && (underRoot || !mntPtDir.empty())) {
            deleteDirectoryRecursive(mountPoint, mntPtDir);
        } else if (bForceDeleteDir && !underRoot) {
            // Without a stop directory (a release from the volume document alone) the walk
            // still removes only the folders the agent made, and no parent of the user's.
            deleteDirectoryRecursive(plainDir(mountPoint), mntPtDir);
        } else if (!underRoot && !isMadeDir(mountPoint)) {
            // Outside the mount root only a folder the agent made is its to remove: one that
            // was there before, or that someone else mounted on, stays.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "releaseMountPoint - %s was not made by the agent, it stays", mountPoint);
            // Leaving someone else's folder in place is a success; only a folder that is missing
            // altogether is reported.
            failed = !pathExists(mountPoint);
        } else {
            // For "/data" the slash is at 0 and the parent is "/", not an empty string.
            const size_t up = mountPoint.rfind('/');
            // The way to the parent is checked before the removal. rmdir takes an empty directory
            // only, so a folder with files in it, or one still mounted on, stays and the release
            // fails.
            failed = !reachedByRootsLinks(up == 0 ? "/" : mountPoint.substr(0, up), mountPoint) ||
                     ::rmdir(mountPoint.c_str()) != 0;
            if (!failed) {
                // Gone: a folder of that name that someone makes later is not the agent's.
                forgetJudgedDir(mountPoint);
                std::lock_guard<std::mutex> g(madeDirsMutex_);
                loadMadeDirsLocked();
                // Folders from getNextFreeMountPoint are not in this list, so the file is
                // rewritten only if an entry really went.
                if (madeDirs_.erase(plainDir(mountPoint)) != 0) saveMadeDirsLocked();
            }
        }
    }
    if (!job.empty()) {
        std::unique_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
        auto it = mapJobAssignedMountPoints.find(job);
        if (it != mapJobAssignedMountPoints.end()) {
            // A release without a mount point gives up everything the job holds.
            if (mountPoint.empty()) {
                mapJobAssignedMountPoints.erase(it);
            } else {
                // The list may hold either spelling, the host's or the one handed out, so both are
                // removed. A job left without mount points loses its entry.
                it->second.remove(mountPoint);
                it->second.remove(handedOut);
                if (it->second.empty()) mapJobAssignedMountPoints.erase(it);
            }
        }
    }
    return failed ? kReleaseFailed : 0;
}

// Makes sure the folder exists, remembers its identity for mountPointUnchanged, and records
// whether the agent made it or found it. mountDirs receives the folder itself if it was there,
// otherwise the deepest parent that was.
int UnixVdsManager::createDir(const std::string& path, std::vector<std::string>& mountDirs) {
    const std::string work = unix_text::hostPath(path);
    if (work.empty() || work[0] != '/' || hasDotComponent(work)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Directory %s is not a plain absolute path", path);
        return kMkdirFailed;
    }
    struct stat st;
    if (::stat(work.c_str(), &st) == 0) {
        // The image goes on what the path leads to: never by a link a local user could
        // have planted or swapped on the way. The folder is kept for the mount to check.
        struct stat held;
        if (!reachedByRootsLinks(work, path, &held)) return kMkdirFailed;
        keepJudgedDir(work, held);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Directory %s already exists", work);
        mountDirs.push_back(work);
        const std::string base = mntBaseDir();
        const std::string plain = collapseSlashes(work);
        std::lock_guard<std::mutex> g(madeDirsMutex_);
        loadMadeDirsLocked();
        // The insert stands last so that a folder made by the agent, or one under the mount root,
        // never enters the list of found ones. Its result tells whether the list changed and needs
        // writing.
        if (madeDirs_.count(plain) == 0 && plain.compare(0, base.size(), base) != 0 && foundDirs_.insert(plain).second)
            saveDirListLocked("founddirs", foundDirs_);
        return 0;
    }
    // errno is still that of the stat above. These three values are expected when the path is not
    // there yet; others are logged, and the attempt to make the folder goes on.
    if (errno != EEXIST && errno != ENOTDIR && errno != ENOENT)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Directory %s could not be queried for existence: %s\n", path,
                std::strerror(errno));
    // From the root down: the deepest directory that is there, and below it the ones that
    // mkdir -p is about to make.
    std::string ancestor = "/";
    // For "/data/a/b" with only "/data" present, ancestor ends as "/data" and missing holds
    // "/data/a" and "/data/a/b", parents first.
    std::vector<std::string> missing;
    std::string at;
    size_t start = 1;
    while (start <= work.size()) {
        size_t slash = work.find('/', start);
        if (slash == std::string::npos) slash = work.size();
        // An empty piece between two slashes is skipped, so the names collected have single
        // slashes and match the keys of madeDirs_.
        if (slash > start) {
            at += "/" + work.substr(start, slash - start);
            // Once one level is missing, those below are taken as missing without a look.
            if (missing.empty() && pathExists(at))
                ancestor = at;
            else
                missing.push_back(at);
        }
        start = slash + 1;
    }
    if (!reachedByRootsLinks(ancestor, path)) return kMkdirFailed;
    mountDirs.push_back(ancestor);
    // All of them are noted before the first one is made, so an interruption halfway leaves no
    // folder without a note.
    for (const std::string& d : missing) mount_records::noteDir(d);
    // Made folder by folder from the one held before, 0755 as mkdir -p under umask 022
    // makes them: mkdir -p would follow a link she swaps in while it runs.
    const int fd = trusted_path::makeFolder(work, 0755);
    // Saved at once: the calls below can change errno before the message is written.
    const int err = errno;
    if (fd >= 0) {
        struct stat held;
        // The identity comes from the descriptor of the folder just made, not from a second lookup
        // of the path, which could lead to another folder by then.
        if (::fstat(fd, &held) == 0) keepJudgedDir(work, held);
        ::close(fd);
    } else
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Directory %s could not be made: %s", path,
                err == ELOOP ? "its way passes a link that a local user could have made" : std::strerror(err));
    // Done after a failure as well: making "/data/a/b" may stop after "/data/a", and that folder
    // is the agent's to remove. The existence test below sorts out which ones came to be.
    std::lock_guard<std::mutex> g(madeDirsMutex_);
    loadMadeDirsLocked();
    bool made = false, unfound = false;
    for (const std::string& d : missing)
        if (pathExists(d)) {
            // The insert has to stand left of the ||. The other way round, the second folder would
            // no longer be inserted once made is true. The same holds for the erase.
            made = madeDirs_.insert(d).second || made;
            unfound = foundDirs_.erase(d) != 0 || unfound;
        }
    if (made) saveMadeDirsLocked();
    if (unfound) saveDirListLocked("founddirs", foundDirs_);
    return fd < 0 ? kMkdirFailed : 0;
}

// Tells whether dir can be opened by the trusted walk, and logs the reason if not. named is the
// path the caller was asked for and serves the message; st, if given, receives the folder's
// status.
bool UnixVdsManager::reachedByRootsLinks(const std::string& dir, const std::string& named, struct stat* st) {
    struct stat own;
    if (heldFolder(dir, st != nullptr ? *st : own)) return true;
    const int err = errno;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Directory %s refused: the way to %s %s", named, dir,
            err == ELOOP ? std::string("passes a link that a local user could have made")
                         : std::string("cannot be walked: ") + std::strerror(err));
    return false;
}

// Remembers device and inode under the folder's plain spelling. A later call for the same path
// replaces the earlier identity.
void UnixVdsManager::keepJudgedDir(const std::string& path, const struct stat& st) {
    FolderId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
    std::lock_guard<std::mutex> g(judgedDirsMutex_);
    judgedDirs_[plainDir(path)] = id;
}

// Called after a removal. With the old identity kept, a folder made later under the same name
// would have another inode and mountPointUnchanged would refuse it.
void UnixVdsManager::forgetJudgedDir(const std::string& path) {
    std::lock_guard<std::mutex> g(judgedDirsMutex_);
    judgedDirs_.erase(plainDir(path));
}

// Checks that the folder is still the one judged earlier. id goes in and out: known, it is what
// the folder is compared with; unknown, it is filled from createDir's record or else from the
// folder as it is now. Passing the same id to a later call then reveals a swap in between.
bool UnixVdsManager::mountPointUnchanged(const std::string& mntpt, FolderId& id) {
    struct stat st;
    if (!heldFolder(mntpt, st)) {
        const int err = errno;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Mount point %s refused, nothing is mounted on it: the way %s",
                mntpt,
                err == ELOOP ? std::string("passes a link that a local user could have made")
                             : std::string("cannot be walked: ") + std::strerror(err));
        return false;
    }
    if (!id.known) {
        std::lock_guard<std::mutex> g(judgedDirsMutex_);
        auto it = judgedDirs_.find(plainDir(mntpt));
        if (it != judgedDirs_.end()) id = it->second;
    }
    // No record of this folder exists, so there is nothing to compare with: its present state
    // becomes the reference for later calls.
    if (!id.known) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
        return true;
    }
    // Both numbers are needed, because an inode number is unique only within its device.
    if (st.st_dev == id.dev && st.st_ino == id.ino) return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Mount point %s was replaced since it was made or checked, nothing is mounted on it", mntpt);
    return false;
}

// id has to date from before the mount, since the test is whether the device has changed since. A
// folder that cannot be walked to counts as not covered.
bool UnixVdsManager::mountPointCovered(const std::string& mntpt, const FolderId& id) {
    struct stat st;
    // A file system mounted on the folder answers with a device of its own.
    return heldFolder(mntpt, st) && st.st_dev != id.dev;
}

// Reads both lists into memory on the first use. The caller must hold madeDirsMutex_, which guards
// the two sets and the flag.
void UnixVdsManager::loadMadeDirsLocked() {
    if (madeDirsLoaded_) return;
    madeDirsLoaded_ = true;
    if (KeldoraSingleton<AgentDirs>::ref().tmpDataDir().empty()) return;
    // A folder that went since (removed by an undo, or by hand) is no longer the agent's,
    // nor one that was found.
    for (const auto& list : {std::make_pair("madedirs", &madeDirs_), std::make_pair("founddirs", &foundDirs_)}) {
        std::ifstream in(tmpDataPath(list.first));
        std::string line;
        while (std::getline(in, line)) {
            const std::string dir = mount_records::decode(line);
            // Entries are added to what the sets already hold. A blank line, or a folder that no
            // longer exists, is passed over; the file itself is not changed until the next save.
            if (!line.empty() && pathExists(dir)) list.second->insert(dir);
        }
    }
    // A folder the agent made is not the user's, whatever a list written before a crash says.
    for (const std::string& d : madeDirs_) foundDirs_.erase(d);
}

void UnixVdsManager::saveMadeDirsLocked() { saveDirListLocked("madedirs", madeDirs_); }

// Writes the whole set anew, one encoded folder a line, as loadMadeDirsLocked reads it back. The
// caller holds madeDirsMutex_. If writing fails the set in memory still counts for this run, but a
// restart would not know the change.
void UnixVdsManager::saveDirListLocked(const char* name, const std::set<std::string>& dirs) {
    // Without the agent's folders (before their set-up) nothing is kept.
    const std::string& folder = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
    if (folder.empty()) return;
    const std::string path = tmpDataPath(name);
    ::mkdir(folder.c_str(), 0755);
    std::string text;
    for (const std::string& d : dirs) text += mount_records::encode(d) + "\n";
    if (!mount_records::replaceWhole(path, text))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Could not keep the list of folders in %s: %s", path,
                std::strerror(errno));
}

// Takes madeDirsMutex_ itself, and a std::mutex cannot be taken twice by one thread. Code that
// already holds it has to look in madeDirs_ directly, as deleteDirectoryRecursive does.
bool UnixVdsManager::isMadeDir(const std::string& path) {
    const std::string plain = plainDir(path);
    std::lock_guard<std::mutex> g(madeDirsMutex_);
    loadMadeDirsLocked();
    return madeDirs_.count(plain) != 0;
}

// True for a folder outside the mount root that was already there when createDir was asked for it.
bool UnixVdsManager::isFoundDir(const std::string& path) {
    const std::string plain = plainDir(path);
    std::lock_guard<std::mutex> g(madeDirsMutex_);
    loadMadeDirsLocked();
    return foundDirs_.count(plain) != 0;
}

int UnixVdsManager::prepareForMount(std::vector<std::string>& vecMountPoints, std::vector<std::string>& mountDirs) {
    for (const std::string& mp : vecMountPoints) {
        // Stops at the first failure. Folders made for earlier entries stay, and mountDirs lists
        // what was reached so far.
        const int rc = createDir(mp, mountDirs);
        if (rc != 0) return rc;
    }
    return 0;
}

// Removes path and then its parents, upwards, until a folder may not or cannot be removed. With
// "/data" as mntPtDir, "/data/a/b" and "/data/a" go and "/data" stays. Returns 0 however far it
// got.
int UnixVdsManager::deleteDirectoryRecursive(const std::string& path, const std::string& mntPtDir) {
    std::string root = mntBaseDir();
    // The walked path carries no slash at its end, so the root must not either, or the comparison
    // that stops the walk would miss it.
    if (!root.empty() && root.back() == '/') root.pop_back();
    if (hasDotComponent(path)) return 0;
    std::string p = path;
    // Both limits are tested before the removal, so neither the stop directory nor the mount root
    // is removed. An empty mntPtDir sets no limit, as p holds at least one slash here.
    while (p.find('/') != std::string::npos && p != mntPtDir && p != root) {
        {
            // Only what createDir made goes: a folder that was there before stays.
            std::lock_guard<std::mutex> g(madeDirsMutex_);
            loadMadeDirsLocked();
            if (madeDirs_.count(p) == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "deleteDirectoryRecursive - %s was not made by the agent, it stays\n", p);
                break;
            }
        }
        // rmdir keeps the last name, not the way to it: a link swapped in there stops the walk.
        const size_t up = p.rfind('/');
        if (!reachedByRootsLinks(up == 0 ? "/" : p.substr(0, up), p)) break;
        int exitcode = 0;
        // Success takes both: the command could be run, and it ended with 0. A folder that stays
        // keeps its parent from being empty, so going further up would be pointless.
        if (runRmdir(p, exitcode) != 0 || exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "deleteDirectoryRecursive - rmdir %s failed error %d\n", p,
                    exitcode);
            break;
        }
        forgetJudgedDir(p);
        {
            std::lock_guard<std::mutex> g(madeDirsMutex_);
            // The mutex was released during the rmdir, so the entry may be gone already; the list
            // is written only if this call removed it.
            if (madeDirs_.erase(p) != 0) saveMadeDirsLocked();
        }
        const size_t slash = p.rfind('/');
        // The parent would be "/", which is where the walk ends.
        if (slash == 0) break;
        p = p.substr(0, slash);
    }
    return 0;
}

// Clears old, unused folders directly under the mount root. A folder goes only after passing all
// the tests below: not listed as mounted, a directory, a day old, not a mount point, and no job's.
int UnixVdsManager::removeUnmountedEmptyDirectories() {
    const std::string base = mntBaseDir();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Removing Unmounted Empty Directories in %s", base);
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return 0;
    // The names are collected first, so that nothing is removed from a directory while it is being
    // read.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    const time_t now = ::time(nullptr);
    for (const std::string& name : names) {
        const std::string path = base + name;
        int exitcode = 0;
        std::string output;
        // A first look at the list of mounts. If the command fails or finds nothing, the folder is
        // not yet taken as free: isDirMountPoint below checks the mount table itself.
        if (UnixUtils::instance().runPopenCmd("mount 2>/dev/null | grep -w " + EscapeHelper::shellQuote(path), exitcode,
                                              output) == 0 &&
            exitcode == 0 && !output.empty())
            continue;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "removeUnmountedEmptyDirectories: Failed to stat %s", path);
            continue;
        }
        // Measured from the last change in the folder, in seconds: at 86399 it is kept, at 86400,
        // a full day, it may go.
        if (!S_ISDIR(st.st_mode) || now - st.st_mtime <= 86399) continue;
        if (isDirMountPoint(path, true)) continue;
        // A mount point handed to a job and not mounted on yet is that job's, however old
        // the folder: held across the removal, so none is handed out meanwhile.
        std::shared_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
        // Job texts are brought to their plain spelling before they are compared, so one with a
        // trailing slash still protects its folder.
        const bool held = std::any_of(
            mapJobAssignedMountPoints.begin(), mapJobAssignedMountPoints.end(), [&](const auto& job) {
                return std::any_of(job.second.begin(), job.second.end(),
                                   [&](const std::string& mp) { return plainDir(mp) == path; });
            });
        if (held) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "removeUnmountedEmptyDirectories: %s is a job's mount point, it stays", path);
            continue;
        }
        // Whether the folder is empty was not tested above. rmdir decides that, leaving one with
        // entries in place, and the logged err is then -1.
        const int rc = ::rmdir(path.c_str());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "removeUnmountedEmptyDirectories: Removed Directory: %s err %d",
                path, rc);
    }
    return 0;
}

// Looks for the path in the mount table both as given and with its links resolved, because the
// table may hold either spelling.
bool UnixVdsManager::isDirMountPoint(std::string path, bool /*useStat*/) {
    std::string real;
    // A path that cannot be resolved is compared as it was given.
    if (UnixUtils::instance().realPath(path, real) != 0) real = path;
    std::unique_ptr<FSMntEnt> table = mountTable();
    // Unread, it may be mounted: nothing is removed on the word of a table that was not read.
    if (!table->isOpen()) return true;
    std::string mp, sp;
    bool network = false;
    while (table->nextMntEnt(mp, sp, network))
        if (!mp.empty() && !sp.empty() && (mp == path || mp == real)) return true;
    return false;
}

// Looks through the mount points of all jobs for the exact text, so another spelling of the same
// folder is not found.
bool UnixVdsManager::isBackupStagingMountpoint(const std::string& mntPnt) {
    std::shared_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
    for (const auto& job : mapJobAssignedMountPoints)
        for (const std::string& mp : job.second)
            if (mp == mntPnt) return true;
    return false;
}

// Assigns a mount point that was allocated elsewhere, without a check of the folder or for
// duplicates. A doubled entry does no lasting harm, since the release removes every equal one.
// Without a job or a mount point nothing is added.
void UnixVdsManager::addBackupStagingMountPoint(const std::string& jobname, const std::string& mountPnt) {
    if (jobname.empty() || mountPnt.empty()) return;
    std::unique_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
    mapJobAssignedMountPoints[jobname].push_back(mountPnt);
}

// Appends the job's mount points to the mounted-images file, where readMountedImageMnts finds
// them. The file's mutex is taken before the job mutex; other code needing both must keep that
// order. True also covers a job with nothing to record.
bool UnixVdsManager::addMountJobAssignedMntPnts(const std::string& jobname) {
    std::unique_lock<std::shared_timed_mutex> fileLock(skipMntedImgMntPtMutex_);
    if (jobname.empty()) return false;
    const std::string file = mountedImagesFile();
    std::ofstream out(file, std::ios::app);
    if (!out) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Could not open file : %s, to write mounted image, error:%s", "addMountJobAssignedMntPnts", file,
                e.str());
        return false;
    }
    std::shared_lock<std::shared_timed_mutex> g(JobVolMntPtMutex_);
    auto it = mapJobAssignedMountPoints.find(jobname);
    if (it == mapJobAssignedMountPoints.end()) return true;
    const auto unrecordable = [](const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; };
    for (const std::string& mp : it->second) {
        // A line must split into exactly the job and the mount point.
        if (unrecordable(jobname) || unrecordable(mp)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Not recording mount point %s of job %s: blanks and line breaks cannot be recorded",
                    "addMountJobAssignedMntPnts", mp, jobname);
            // One unrecordable mount point does not stop the others from being written, and it
            // does not make the call fail.
            continue;
        }
        out << jobname << ' ' << mp << '\n';
    }
    // Closed before the test, since buffered lines may reach the disk only now and a full file
    // system would show up here.
    out.close();
    if (!out) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Could not write mounted image to file : %s, error:%s",
                "addMountJobAssignedMntPnts", file, e.str());
        return false;
    }
    return true;
}

// Drops the records of one mount point, whichever job they belong to, by copying the remaining
// lines to a second file. The exclusive lock keeps readers and writers of this class out until the
// copy has replaced the original.
void UnixVdsManager::removeMountedImageMntPnt(const std::string& mntpt) {
    std::unique_lock<std::shared_timed_mutex> fileLock(skipMntedImgMntPtMutex_);
    if (mntpt.empty()) return;
    const std::string file = mountedImagesFile();
    std::ifstream in(file);
    if (!in) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, Open file failed %s, error:%s", "removeMountedImageMntPnt",
                file, e.str());
        return;
    }
    const std::string tmp = file + "_tmp";
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = blankSplit(line);
        // A line that does not split into two fields is dropped along the way, as the reader would
        // skip it anyway.
        if (f.size() == 2 && f[1] != mntpt) out << line << '\n';
    }
    in.close();
    // Closing writes out what is still buffered, so the test below covers the whole copy.
    out.close();
    // A copy cut short (a full file system) would lose the other mounts' records.
    if (!out) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Could not write %s, error:%s; %s is kept as it was",
                "removeMountedImageMntPnt", tmp, e.str(), file);
        ::unlink(tmp.c_str());
        return;
    }
    // Until this step the old file is untouched, so every earlier return leaves the records as
    // they were.
    renameFile(tmp, file);
}

// Adds the recorded mount points to mountsSaved and keeps what is already in it. A file that
// cannot be opened adds nothing. Several readers may run at once, as the lock is shared.
void UnixVdsManager::readMountedImageMnts(std::unordered_set<std::string>& mountsSaved) {
    std::shared_lock<std::shared_timed_mutex> fileLock(skipMntedImgMntPtMutex_);
    std::ifstream in(mountedImagesFile());
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = blankSplit(line);
        if (f.size() == 2) mountsSaved.insert(f[1]);
    }
}
