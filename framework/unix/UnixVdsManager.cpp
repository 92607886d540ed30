#include "framework/unix/UnixVdsManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Mutex.h>
#include <ace/Singleton.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/src/JobSession.h"
#include "framework/unix/DiskCalls.h"
#include "framework/unix/UnixUtils.h"
#include "qrn/common/framework/QRNLogger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/Rng.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

const char* const UnixVdsManager::LUNID_LIST_FILE = "lunid.list";
const char* const UnixVdsManager::LUNID_LIST_FILE_TMP = "lunid.list.tmp";
const char* const UnixVdsManager::LUNID_LIST_FILE_UPDATED = "lunid.list.updated";
const char* const UnixVdsManager::BOOT_TIME_FILE = "lastboottime";
const char* const UnixVdsManager::PROXY_HOST_DIR = "/kdr/bdd-config";
const char* const UnixVdsManager::MOUNTED_IMAGE_MOUNTS_FILE = "/kdr/tmpdata/MountedImagesMountPoints";
const char* const UnixVdsManager::KDR_MNT_BASEDIR = "/kdr/mnt/";
const char* const UnixVdsManager::ISCSI_DEFAULT_PORT = "3260";
const char* const UnixVdsManager::ISCSI_DEFAULT_GRP_PORTAL_TAG = "1";

namespace {

constexpr uint64_t kProbeBlock = 4096;
constexpr uint64_t kFirstProbeOffset = 10ull * 1024 * 1024;
constexpr int kProbeAttempts = 5;

UnixUtils& utils() { return UnixUtils::instance(); }

QRNLogger& engineLog() { return *ACE_Singleton<QRNLogger, ACE_Mutex>::instance(); }

// What the calling thread holds of one manager's lock.
struct LockHold {
    const void* owner;
    int shared;      // nested shared holds
    bool exclusive;  // the one exclusive hold
};

thread_local std::vector<LockHold> threadHolds;

LockHold& holdOf(const void* owner) {
    for (LockHold& h : threadHolds) {
        if (h.owner == owner) {
            return h;
        }
    }
    threadHolds.push_back(LockHold{owner, 0, false});
    return threadHolds.back();
}

void forgetHold(const void* owner) {
    threadHolds.erase(std::remove_if(threadHolds.begin(), threadHolds.end(),
                                     [owner](const LockHold& h) { return h.owner == owner; }),
                      threadHolds.end());
}

// Blank-separated fields; a run of blanks is one separator, a leading blank gives an
// empty first field.
std::vector<std::string> blankFields(const std::string& line) {
    std::vector<std::string> f;
    size_t i = 0;
    if (!line.empty() && line[0] == ' ') {
        f.emplace_back();
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
    }
    while (i < line.size()) {
        const size_t end = line.find(' ', i);
        f.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
        if (end == std::string::npos) {
            break;
        }
        i = end;
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
    }
    return f;
}

// Nothing at all under that name, not even a dangling link.
bool absent(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Applies the records of a LUN journal to `ids` in file order; false when the file
// could not be read to its end.
bool applyJournal(std::istream& in, std::map<std::string, bool>& ids, bool log) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        const std::vector<std::string> f = blankFields(line);
        if (f.size() < 2) {
            continue;
        }
        if (f[0] == "ADD") {
            if (log) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding lunid %s for tracking\n", f[1].c_str());
            ids[f[1]] = true;
        } else if (f[0] == "REMOVE") {
            if (log) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Removing lunid %s for tracking\n", f[1].c_str());
            ids.erase(f[1]);
        }
    }
    return !in.bad();
}

// Writes `text` to a new file at `path`, forced to disk. False (errno set) on any
// failure; a partly written file is removed.
bool writeWholeFile(const std::string& path, const std::string& text, bool& opened) {
    opened = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    opened = true;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
    }
    const int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
    } else {
        errno = saved;
    }
    if (!ok) {
        const int err = errno;
        ::unlink(path.c_str());
        errno = err;
    }
    return ok;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

UnixVdsManager::~UnixVdsManager() { forgetHold(this); }

std::string UnixVdsManager::tmpDataPath(const char* name) {
    return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/" + name;
}

// --- device-manager lock

int UnixVdsManager::lockDeviceManagerShared() {
    LockHold& h = holdOf(this);
    if (h.shared == 0 && !h.exclusive) {
        deviceManagerMutex.lock_shared();
    }
    ++h.shared;
    return 0;
}

int UnixVdsManager::lockDeviceManagerExclusive() {
    LockHold& h = holdOf(this);
    if (h.shared > 0 || h.exclusive) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to lock device manager\n",
                "lockDeviceManagerExclusive");
        return LOCK_FAILED;
    }
    deviceManagerMutex.lock();
    holdOf(this).exclusive = true;
    return 0;
}

int UnixVdsManager::unlockDeviceManager() {
    LockHold& h = holdOf(this);
    if (h.shared > 0) {
        if (--h.shared == 0 && !h.exclusive) {
            deviceManagerMutex.unlock_shared();
            forgetHold(this);
        }
        return 0;
    }
    if (h.exclusive) {
        deviceManagerMutex.unlock();
        forgetHold(this);
        return 0;
    }
    forgetHold(this);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unlock device manager!!!\n", "unlockDeviceManager");
    return UNLOCK_FAILED;
}

// --- LUN-tracking journal

int UnixVdsManager::loadLunidsTrack() {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    const std::string path = tmpDataPath(LUNID_LIST_FILE);
    std::ifstream in(path);
    if (!in) {
        // Only a journal that is not there holds nothing the set lacks.
        if (!absent(path)) lunidsUnread_ = true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open %s - %s\n", "loadLunidsTrack",
                path.c_str(), "Failed");
        return LUNID_OPEN_FAILED;
    }
    if (!applyJournal(in, lunidsTrack, true)) {
        lunidsUnread_ = true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to read %s to its end", "loadLunidsTrack",
                path.c_str());
        return LUNID_OPEN_FAILED;
    }
    lunidsUnread_ = false;
    lunidsRemovedUnread_.clear();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: loading done", "loadLunidsTrack");
    return 0;
}

bool UnixVdsManager::isLunidsTrackUpdated() { return pathExists(tmpDataPath(LUNID_LIST_FILE_UPDATED)); }

int UnixVdsManager::setLunidsTrackUpdated() {
    const std::string path = tmpDataPath(LUNID_LIST_FILE_UPDATED);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open %s - %s\n", "setLunidsTrackUpdated",
                path.c_str(), e.c_str());
        return LUNID_OPEN_FAILED;
    }
    ::close(fd);
    return 0;
}

bool UnixVdsManager::mergeUnreadJournal() {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    if (!lunidsUnread_) return true;
    const std::string journal = tmpDataPath(LUNID_LIST_FILE);
    std::map<std::string, bool> onDisk;
    std::ifstream in(journal);
    if ((!in && !absent(journal)) || (in && !applyJournal(in, onDisk, false))) return false;
    for (const auto& id : onDisk)
        if (lunidsRemovedUnread_.count(id.first) == 0) lunidsTrack.insert(id);
    lunidsUnread_ = false;
    lunidsRemovedUnread_.clear();
    return true;
}

int UnixVdsManager::flushLunidsTrack() {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    const std::string tmp = tmpDataPath(LUNID_LIST_FILE_TMP);
    const std::string journal = tmpDataPath(LUNID_LIST_FILE);
    if (!mergeUnreadJournal()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s cannot be read: not written over", "flushLunidsTrack",
                journal.c_str());
        return LUNID_UPDATE_FAILED;
    }
    std::string text;
    for (const auto& id : lunidsTrack) {
        text += "ADD " + id.first + "\n";
    }
    bool opened = false;
    if (!writeWholeFile(tmp, text, opened)) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to %s %s - %s\n", "flushLunidsTrack",
                opened ? "write" : "open", tmp.c_str(), e.c_str());
        // A journal that could not be written whole must not replace the old one.
        return opened ? LUNID_UPDATE_FAILED : LUNID_OPEN_FAILED;
    }
    if (renameFile(tmp, journal) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to rename file %s to %s", "flushLunidsTrack",
                tmp.c_str(), journal.c_str());
        return LUNID_UPDATE_FAILED;
    }
    return 0;
}

int UnixVdsManager::addLunidTrack(const std::vector<std::string>& lunids) {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    for (const std::string& id : lunids) {
        const std::string upper = strings::toUpper(id);
        lunidsTrack[upper] = true;
        lunidsRemovedUnread_.erase(upper);
    }
    return flushLunidsTrack();
}

int UnixVdsManager::addLunidTrack(const std::string& lunid) { return addLunidTrack(std::vector<std::string>{lunid}); }

int UnixVdsManager::removeLunidTrack(const std::string& lunid) {
    return removeLunidTrack(std::vector<std::string>{lunid});
}

int UnixVdsManager::removeLunidTrack(const std::vector<std::string>& lunids) {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    for (const std::string& id : lunids) {
        const std::string upper = strings::toUpper(id);
        lunidsTrack.erase(upper);
        if (lunidsUnread_) lunidsRemovedUnread_.insert(upper);
    }
    return flushLunidsTrack();
}

bool UnixVdsManager::isLunidTrack(const std::string& lunid) {
    std::lock_guard<std::recursive_mutex> lock(lunidsMutex);
    mergeUnreadJournal();
    return lunidsTrack.count(strings::toUpper(lunid)) != 0;
}

// --- removable-device cache

int UnixVdsManager::findCachedRemovableDevices(const LunDesc& lun, std::vector<std::string>& devices) {
    std::shared_lock<std::shared_timed_mutex> lock(deviceCacheMutex);
    for (const auto& entry : cachedRemovableDevices) {
        if (entry.second == lun) {
            devices.push_back(entry.first);
        }
    }
    return 0;
}

int UnixVdsManager::addCachedRemovableDevice(const LunDesc& lun, const std::string& device) {
    std::unique_lock<std::shared_timed_mutex> lock(deviceCacheMutex);
    cachedRemovableDevices[device] = lun;
    return 0;
}

int UnixVdsManager::deleteCachedRemovableDevice(const std::string& device) {
    std::unique_lock<std::shared_timed_mutex> lock(deviceCacheMutex);
    cachedRemovableDevices.erase(device);
    return 0;
}

// --- host probes

std::string UnixVdsManager::getBootTime() {
    int exitcode = 0;
    std::string out;
    if (utils().runPopenCmd("who -b", exitcode, out) != 0 || exitcode != 0) {
        return std::string();
    }
    const size_t p = out.find("system boot");
    return p == std::string::npos ? std::string() : out.substr(p);
}

bool UnixVdsManager::didWeReboot() {
    const std::string current = getBootTime();
    if (current.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s: Failed to find current boot time, skipping",
                "didWeReboot");
        return false;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: curboottime = %s", "didWeReboot", current.c_str());
    const std::string path = tmpDataPath(BOOT_TIME_FILE);
    bool rebooted = true;
    if (pathExists(path)) {
        std::string last;
        const bool read = utils().readFromFile(path, last) == 0;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: lastboottime = %s", "didWeReboot", last.c_str());
        if (last == current) {
            return false;
        }
        // A record that could not be read says nothing: no replay now, and it stays for the
        // next start to read.
        if (!read) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s cannot be read, kept as it is", "didWeReboot",
                    path.c_str());
            return false;
        }
        // An empty record (a write cut short) says nothing about a reboot: no replay,
        // but the current line is recorded for the next start.
        rebooted = !last.empty();
    }
    const std::string tmp = path + ".tmp";
    bool opened = false;
    if (!writeWholeFile(tmp, current, opened) || renameFile(tmp, path) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to open file %s", "didWeReboot", e.c_str());
        ::unlink(tmp.c_str());
    }
    return rebooted;
}

void UnixVdsManager::waitForSAN() { Clock::sleepSeconds(10); }

bool UnixVdsManager::isProxyHost() {
    struct stat st;
    return utils().statPath(PROXY_HOST_DIR, st) == 0 && S_ISDIR(st.st_mode);
}

int UnixVdsManager::hasNFSPackges() {
    int exitcode = 0;
    const int rc = utils().runPopenCmd("pkginfo 2>/dev/null | grep SUNWnfsc", exitcode, true);
    if (rc == 0 && exitcode == 0) {
        return 0;
    }
    engineLog().logMsgFmt(QRNLOG_WARN, "%s: Failed to find NFS packages on the host. err %d and exitcode %d",
                          "hasNFSPackges", rc, exitcode);
    return NFS_PACKAGES_MISSING;
}

int UnixVdsManager::hasNFSConnectivity(const std::string& server) {
    const std::string host = EscapeHelper::shellQuote(server);
    int rc = 0;
    int exitcode = 0;
    auto probe = [&](const std::string& cmd) {
        rc = utils().runPopenCmd(cmd, exitcode, true);
        return rc == 0 && exitcode == 0;
    };
    const bool linuxNames = pathExists("/etc/redhat-release") || pathExists("/etc/SuSE-release");
    const std::string mapper = linuxNames ? " rpcbind 2>&1" : " portmapper 2>&1";
    if (!probe("rpcinfo -T tcp " + host + mapper) && !probe("rpcinfo -t " + host + " rpcbind 2>&1")) {
        engineLog().logMsgFmt(QRNLOG_WARN,
                              "%s: Failed to find connect rpcbind or portmapper service on NFS server. err %d and "
                              "exitcode %d",
                              "hasNFSConnectivity", rc, exitcode);
        return NFS_RPCBIND_UNREACHABLE;
    }
    if (probe("rpcinfo -T tcp " + host + " nfs 2>&1") || probe("rpcinfo -t " + host + " nfs 2>&1")) {
        return 0;
    }
    engineLog().logMsgFmt(QRNLOG_WARN, "%s: Failed to find connect nfs service on NFS server. err %d and exitcode %d",
                          "hasNFSConnectivity", rc, exitcode);
    return NFS_SERVICE_UNREACHABLE;
}

namespace {

// One entry the write test made on the share, known by its inode so that the clean-up
// removes it and nothing a user of the share put under its name.
struct MadeEntry {
    std::string rel;
    struct stat st;
    bool folder;
};

void logTestFailure(const std::string& path, const std::string& rel) {
    LastError e;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s/%s: %s", "mountIOTest", path.c_str(), rel.c_str(), e.c_str());
}

// A new 4 MiB file of zeros; an entry already there (a link, a file) fails the test.
bool writeTestFile(const kdrtree::Tree& share, const std::string& rel, std::vector<MadeEntry>& made) {
    kdrtree::Fd fd(share.open(rel, O_WRONLY | O_CREAT | O_EXCL, 0644));
    MadeEntry entry{rel, {}, false};
    bool ok = fd.IsValid() && ::fstat(fd, &entry.st) == 0;
    if (ok) made.push_back(entry);
    static const std::vector<char> zeros(1048576, 0);
    for (int i = 0; ok && i < 4; ++i) {
        for (size_t done = 0; ok && done < zeros.size();) {
            const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    if (fd.IsValid() && !fd.Close()) ok = false;
    if (!ok) logTestFailure(share.path(), rel);
    return ok;
}

// A new folder `rel` that is the one just made, owned like `owner` when given.
bool makeTestFolder(const kdrtree::Tree& share, const std::string& rel, const struct stat* owner,
                    std::vector<MadeEntry>& made) {
    MadeEntry entry{rel, {}, true};
    if (share.mkdir(rel, 0755) != 0) return false;
    if (share.lstat(rel, &entry.st) != 0 || !S_ISDIR(entry.st.st_mode) || (owner && entry.st.st_uid != owner->st_uid))
        return false;
    made.push_back(entry);
    return true;
}

}  // namespace

int UnixVdsManager::mountIOTest(const std::string& path) {
    // The share's root belongs to its users: everything below it is reached from the one
    // folder opened here, never through a link.
    kdrtree::Tree share;
    const int top = trusted_path::openFolder(path);
    if (top < 0 || !share.adopt(top, path)) {
        logTestFailure(path, ".");
        return MOUNT_IO_TEST_FAILED;
    }
    // The test works in a folder of its own under a fresh name: whatever the share's users
    // keep there, under any name, is neither in its way nor touched.
    std::vector<MadeEntry> made;
    std::string base;
    for (unsigned attempt = 0; attempt < 100 && made.empty(); ++attempt) {
        base = ".keldora_mounttest." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        if (makeTestFolder(share, base, nullptr, made)) break;
        if (errno != EEXIST) break;
    }
    bool ok = !made.empty();
    if (!ok) logTestFailure(path, base);
    ok = ok && writeTestFile(share, base + "/testfile", made);
    if (ok) {
        // The folder must be the one just made: like the test file, whom the share makes
        // this host's root owns it.
        ok = makeTestFolder(share, base + "/testdir", &made.back().st, made);
        if (!ok) logTestFailure(path, base + "/testdir");
    }
    ok = ok && writeTestFile(share, base + "/testdir/testfile2", made);
    // The test leaves nothing behind on the share, and removes only what it made.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        struct stat now;
        if (share.lstat(it->rel, &now) == 0 && kdrtree::sameEntry(now, it->st)) {
            if (it->folder) share.rmdir(it->rel);
            else share.unlink(it->rel);
        }
    }
    return ok ? 0 : MOUNT_IO_TEST_FAILED;
}

int UnixVdsManager::ioOpenDevice(const std::string& device) { return diskCalls().open(device, O_RDONLY); }

int UnixVdsManager::ioDirectOn(int fd) { return diskCalls().directioOn(fd); }

ssize_t UnixVdsManager::ioReadAt(int fd, void* buf, size_t len, uint64_t offset) {
    if (diskCalls().lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        return -2;  // the attempt is skipped
    }
    return diskCalls().read(fd, buf, len);
}

void UnixVdsManager::ioClose(int fd) { diskCalls().close(fd); }

bool UnixVdsManager::IOErrorTest(const std::string& device) {
    uint64_t size = 0;
    if (getDeviceSize(device, size) != 0 || size < kFirstProbeOffset) {
        return false;
    }
    const uint64_t last = (size + kProbeBlock - 1) / kProbeBlock * kProbeBlock - kProbeBlock;
    const int fd = ioOpenDevice(device);
    if (fd < 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to open device %s. %s", "IOErrorTest",
                device.c_str(), e.c_str());
        return false;
    }
    if (ioDirectOn(fd) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to activate Direct I/O for device %s. %s",
                "IOErrorTest", device.c_str(), e.c_str());
        ioClose(fd);
        return false;
    }
    std::unique_ptr<char[]> buf(new char[kProbeBlock + 1]);
    bool failed = false;
    for (int i = 0; i < kProbeAttempts && !failed; ++i) {
        uint64_t offset = rng::getRandomNumber<uint64_t>(kFirstProbeOffset, std::max(last, kFirstProbeOffset));
        offset = (offset + kProbeBlock - 1) / kProbeBlock * kProbeBlock;
        errno = 0;
        const ssize_t n = ioReadAt(fd, buf.get(), kProbeBlock, offset);
        if (n == -1 && errno == EIO) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Device %s has I/O errors", "IOErrorTest",
                    device.c_str());
            failed = true;
        }
    }
    ioClose(fd);
    return failed;
}

bool UnixVdsManager::deviceExistsWithLunId(const std::vector<std::string>& blockDevs,
                                           const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns,
                                           std::vector<std::string>& busyDevs) {
    busyLuns.clear();
    busyDevs.clear();
    for (const std::string& dev : blockDevs) {
        struct stat st;
        if (utils().statPath(dev, st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
            continue;
        }
        std::string lunid;
        if (fetchLunId(dev, lunid) != 0) {
            continue;
        }
        for (const LunDesc& ld : lunDescList) {
            if (ld.lunUuid == lunid) {
                busyLuns.insert(lunid);
                busyDevs.push_back(dev);
            }
        }
    }
    return !busyLuns.empty();
}

void UnixVdsManager::getIscsiPortalInfo(const std::string& portal, std::string& ip, std::string& port,
                                        std::string& tag) {
    const size_t colon = portal.find(':');
    if (colon == std::string::npos) {
        ip = portal;
        port = ISCSI_DEFAULT_PORT;
        tag = ISCSI_DEFAULT_GRP_PORTAL_TAG;
        return;
    }
    ip = portal.substr(0, colon);
    const std::string rest = portal.substr(colon + 1);
    const size_t comma = rest.find(',');
    if (comma == std::string::npos) {
        port = rest;
        tag = ISCSI_DEFAULT_GRP_PORTAL_TAG;
    } else {
        port = rest.substr(0, comma);
        tag = rest.substr(comma + 1);
    }
}

std::string UnixVdsManager::getJobName() {
    JobSession* session = JobSession::get();
    return session == nullptr ? std::string() : session->getJobName();
}

int UnixVdsManager::renameFile(const std::string& srcFile, const std::string& dstFile) {
    if (::rename(srcFile.c_str(), dstFile.c_str()) != 0) {
        LastError e;
        engineLog().logMsgFmt(QRNLOG_WARN, "%s: Failed to rename %s to %s, error %s", "renameFile", srcFile.c_str(),
                              dstFile.c_str(), e.c_str());
        return RENAME_FAILED;
    }
    return 0;
}
