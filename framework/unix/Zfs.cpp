#include "framework/unix/Zfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zpool.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

using zfs_text::quote;

namespace {

std::atomic<Zfs*> installedZfs{nullptr};

bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs a command (under the pool-command lock when `locked`) and tells whether it worked
// (runner and exit code both 0).
bool runOk(const std::string& cmd, std::string& out, bool locked) {
    int exitcode = 0;
    const int rc = locked ? Zpool::instance().runUnderLock(cmd, exitcode, out, true)
                          : UnixUtils::instance().runPopenCmdLogAll(cmd, exitcode, out, Zpool::LOGGED_LINES);
    return rc == 0 && exitcode == 0;
}

// The tool ends each failure line with its reason after ": "; a dataset name or a mount
// point earlier in the line may hold any words.
bool poolOutOfSpace(const std::string& output) {
    static const std::string reason = ": out of space";
    for (const std::string& line : zfs_text::lines(output))
        if (line.size() >= reason.size() && line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
            return true;
    return false;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return UnixUtils::instance().statPath(path, st) == 0;
}

}  // namespace

Zfs& Zfs::instance() {
    Zfs* z = installedZfs.load(std::memory_order_acquire);
    return z != nullptr ? *z : KeldoraSingleton<Zfs>::ref();
}

void Zfs::install(Zfs* zfs) { installedZfs.store(zfs, std::memory_order_release); }

std::string Zfs::mountTable() const { return FSMntEnt::MNTTAB; }

bool Zfs::zfsAvailable() {
    std::lock_guard<std::mutex> hold(availMutex_);
    if (zfsAvailChecked_) return zfsAvail_;
    bool answered = true;
    for (const char* probe : {"zfs -? 2>&1", "zfs help 2>&1"}) {
        int exitcode = 0;
        const int rc = UnixUtils::instance().runPopenCmd(probe, exitcode, true);
        if (rc == 0 && exitcode == 0) {
            zfsAvailChecked_ = true;
            zfsAvail_ = true;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ZFS available", "zfsAvailable");
            return true;
        }
        answered = answered && rc == 0;
    }
    // A probe that could not be started says nothing about ZFS: the next call asks again.
    zfsAvailChecked_ = answered;
    zfsAvail_ = false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ZFS not available", "zfsAvailable");
    return false;
}

int Zfs::zvolCreate(const std::string& pool, const std::string& volume, const std::string& size) {
    std::string cmd = "zfs create -V " + quote(size) + " ";
    if (vdsManager().isProxyHost()) {
        int blockSize = DEFAULT_ZVOL_BLOCK_SIZE;
        const std::string configured =
            KeldoraSingleton<ConnectorConfig>::ref().getValue(ConnectorConfig::ZVOL_BLOCK_SIZE);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(configured.c_str(), &end, 10);
        if (configured.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Failed with bad_lexical_cast while reading connector config parameter ZvolBlockSize %s",
                    configured.c_str());
        } else if (v != 0) {
            blockSize = static_cast<int>(v);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using zvol block size %d", blockSize);
        cmd += " -b " + std::to_string(blockSize) + " -o primarycache=metadata ";
    }
    cmd += quote(pool + "/" + volume) + " 2>&1";
    int exitcode = 0;
    std::string out;
    const int rc = Zpool::instance().runUnderLock(cmd, exitcode, out, true);
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs zvol create err = %d exitcode = %d", "zvolCreate", rc,
                exitcode);
        return ZVOL_CREATE_FAILED;
    }
    return zfsWaitForDeviceSymlink("/dev/zvol/" + pool + "/" + volume);
}

int Zfs::zfsWaitForDeviceSymlink(const std::string& link) {
    if (pathExists(link)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zfs::zfsWaitForDeviceSymlink() - Found device link %s",
                link.c_str());
        return 0;
    }
    const int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "Zfs::zfsWaitForDeviceSymlink() - Waiting for device link %s, attempt %d", link.c_str(), attempt);
        int exitcode = 0;
        std::string out;
        const int rc = UnixUtils::instance().runPopenCmdLogAll("udevadm settle --exit-if-exists=" + quote(link),
                                                               exitcode, out, Zpool::LOGGED_LINES);
        if (rc != 0 || exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Zfs::zfsWaitForDeviceSymlink() - Failed to find device symlink %s, err %d, exitcode %d",
                    link.c_str(), rc, exitcode);
            continue;
        }
        if (pathExists(link)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zfs::zfsWaitForDeviceSymlink() - Found device link %s",
                    link.c_str());
            return 0;
        }
        Clock::sleepSeconds(PAUSE_SECONDS);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Zfs::zfsWaitForDeviceSymlink() - Failed to find device link %s after %d retries.", link.c_str(), attempts);
    return ZVOL_CREATE_FAILED;
}

int Zfs::extendZvol(const std::string& pool, const std::string& volume, const std::string& size) {
    const std::string cmd = "zfs set volsize=" + quote(size) + " " + quote(pool + "/" + lastComponent(volume)) + " 2>&1";
    int exitcode = 0;
    std::string out;
    const int rc = Zpool::instance().runUnderLock(cmd, exitcode, out, true);
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs zvol extend err = %d exitcode = %d", "extendZvol", rc,
                exitcode);
        return ZVOL_EXTEND_FAILED;
    }
    return 0;
}

int Zfs::getProperty(const std::string& property, const std::string& dataset, ZfsProperty& result) {
    return Zpool::instance().readPropertyRow("zfs get -H " + quote(property) + " " + quote(dataset) + " 2> /dev/null",
                                             true, GET_PROPERTY_FAILED, result);
}

int Zfs::setProperty(const std::string& property, const std::string& value, const std::string& dataset) {
    std::string out;
    runOk("zfs set " + quote(property + "=" + value) + " " + quote(dataset) + " 2>&1", out, true);
    if (poolOutOfSpace(out)) return OUT_OF_SPACE;
    ZfsProperty p;
    if (getProperty(property, dataset, p) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to verify if property %s is set to %s for %s",
                "setProperty", property.c_str(), value.c_str(), dataset.c_str());
        return SET_PROPERTY_FAILED;
    }
    if (p.value == value) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: property %s value %s != %s for %s", "setProperty",
            property.c_str(), p.value.c_str(), value.c_str(), dataset.c_str());
    return SET_PROPERTY_FAILED;
}

bool Zfs::isLegacyMntpt(const std::string& dataset) {
    ZfsProperty p;
    if (getProperty("mountpoint", dataset, p) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get mountpoint property for %s", "isLegacyMntpt",
                dataset.c_str());
        return false;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "dev mountpoint value = %s", p.value.c_str());
    return p.value == "legacy";
}

bool Zfs::isZfsCompressionEnabled(const std::string& dataset) {
    ZfsProperty p;
    if (getProperty("compression", dataset, p) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get compression property for %s",
                "isZfsCompressionEnabled", dataset.c_str());
        return false;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ZFS compression value = %s", p.value.c_str());
    return p.value != "off";
}

bool Zfs::isZfsDedupEnabled(const std::string& dataset) {
    ZfsProperty p;
    if (getProperty("dedup", dataset, p) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get dedup property for %s", "isZfsDedupEnabled",
                dataset.c_str());
        return false;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ZFS dedup value = %s", p.value.c_str());
    return p.value != "off";
}

int Zfs::getZfsCompressratio(const std::string& dataset, std::string& ratio) {
    ZfsProperty p;
    const int rc = getProperty("compressratio", dataset, p);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get compressratio property for %s",
                "getZfsCompressratio", dataset.c_str());
        return rc;
    }
    ratio = Zpool::ratioNumber(p.value);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ZFS compressratio value = %s", ratio.c_str());
    return 0;
}

int Zfs::getZfsUsedCapacity(const std::string& dataset, uint64_t& used) {
    ZfsProperty p;
    const int rc = getProperty("used", dataset, p);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get used property for %s", "getZfsUsedCapacity",
                dataset.c_str());
        return rc;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ZFS Used value: %s", p.value.c_str());
    bool empty = false;
    const uint64_t blocks = Zpool::sizeInBlocks(p.value, empty);
    if (empty) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Used size of the ZFS filesystem %s is null",
                "getZfsUsedCapacity", dataset.c_str());
        return GET_PROPERTY_FAILED;
    }
    used = blocks;
    return 0;
}

std::string Zfs::calcPoolName(const std::string& device) {
    if (!zfsAvailable()) return std::string();
    if (device.empty() || device[0] != '/') return device.substr(0, device.find('/'));
    std::string dev = device;
    if (begins(dev, "/dev/zvol/")) {
        Clock::sleepSeconds(PAUSE_SECONDS);
        Zpool::instance().zpoolStatus();
    }
    if (begins(dev, "/dev/zd")) {
        std::string zvol;
        findZvolFromZd(dev, zvol);
        dev = zvol;
    }
    if (!begins(dev, "/dev/zvol/") || !pathExists(dev)) return std::string();
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        pos = dev.find('/', pos);
        if (pos == std::string::npos) return std::string();
        ++pos;
    }
    return dev.substr(pos, dev.find('/', pos) == std::string::npos ? std::string::npos : dev.find('/', pos) - pos);
}

bool Zfs::isZfsPool(const std::string& device, std::string& poolName) {
    if (!zfsAvailable()) return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: dev %s", "isZfsPool", device.c_str());
    poolName = calcPoolName(device);
    if (poolName.empty()) return false;
    const int attempts = poolName.compare(0, 5, "kdrvg") == 0 ? 5 : 2;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Fetching list of zpools on the system", "isZfsPool");
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<std::string> pools;
        const int rc = Zpool::instance().getZpoolList(pools);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool list, err = %d", "isZfsPool", rc);
        if (std::find(pools.begin(), pools.end(), poolName) != pools.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found pool name %s in list of zpools after %d retries",
                    "isZfsPool", poolName.c_str(), attempt);
            return true;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to find pool %s in list of pool names: %s. retry %d", "isZfsPool", poolName.c_str(),
                StringUtils::join(pools, ", ").c_str(), attempt);
        Clock::sleepSeconds(PAUSE_SECONDS);
    }
    return false;
}

int Zfs::getSubsetPath(const std::string& device, std::string& poolName, std::string& subset) {
    if (device.empty()) return SUBSET_PATH_FAILED;
    if (device[0] != '/') {
        const size_t slash = device.find('/');
        poolName = device.substr(0, slash);
        subset = slash == std::string::npos ? std::string() : device.substr(slash + 1);
        return 0;
    }
    if (begins(device, "/dev/zvol/")) {
        const std::vector<std::string> f = StringUtils::split(device, '/', 0);
        if (f.size() < 5) return SUBSET_PATH_FAILED;
        poolName = f[4];
        std::vector<std::string> rest(f.begin() + 5, f.end());
        subset = StringUtils::join(rest, "/");
        return 0;
    }
    if (begins(device, "/dev/zd")) {
        std::string zvol;
        const int rc = findZvolFromZd(device, zvol);
        if (rc != 0) return rc;
        return getSubsetPath(zvol, poolName, subset);
    }
    return 0;
}

int Zfs::findZvolFromZd(const std::string& device, std::string& zvol) {
    const std::string cmd = "zfs list -t volume | awk '{print $1}' | grep -v NAME";
    int exitcode = 0;
    std::string out;
    const int rc = Zpool::instance().runUnderLock(cmd, exitcode, out, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return VOLUME_LIST_FAILED;
    }
    for (const std::string& name : zfs_text::lines(out)) {
        const std::string path = name[0] == '/' ? name : "/dev/zvol/" + name;
        char target[1025];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (lastComponent(target) == lastComponent(device)) {
            zvol = path;
            return 0;
        }
    }
    return 0;
}

// --- mounting

int Zfs::umountLegacy(const std::string& dataset, std::string mountPoint, bool force) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs legacy umount %s", "umountLegacy", dataset.c_str());
    if (mountPoint.empty()) mountPoint = UnixUtils::instance().getDevMountpoint(dataset);
    if (mountPoint.empty()) return 0;
    uint32_t procs = 0;
    UnixUtils::instance().checkFSProcs(mountPoint, procs);
    int exitcode = 0;
    std::string out;
    const int rc = UnixUtils::instance().runPopenCmdLogAll((force ? "umount -f " : "umount ") + quote(dataset) + " 2>&1",
                                                           exitcode, out, Zpool::LOGGED_LINES);
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs legacy umount err = %d exitcode = %d", "umountLegacy",
                rc, exitcode);
        return UMOUNT_FAILED;
    }
    return 0;
}

int Zfs::umount(const std::string& dataset, std::string mountPoint, bool force) {
    if (mountPoint.empty()) mountPoint = UnixUtils::instance().getDevMountpoint(dataset);
    if (mountPoint.empty()) return 0;
    if (isLegacyMntpt(dataset)) return umountLegacy(dataset, mountPoint, force);
    uint32_t procs = 0;
    UnixUtils::instance().checkFSProcs(mountPoint, procs);
    std::string out;
    int exitcode = 0;
    int rc = Zpool::instance().runUnderLock((force ? "zfs umount -f " : "zfs umount ") + quote(dataset) + " 2>&1",
                                            exitcode, out, true);
    if (rc == 0 && exitcode == 0) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs umount failed err = %d exitcode = %d", "umount", rc,
            exitcode);
    if (!force) return UMOUNT_FAILED;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs umount %s with os umount", "umount", dataset.c_str());
    rc = UnixUtils::instance().runPopenCmdLogAll("umount -f " + quote(dataset) + " 2>&1", exitcode, out,
                                                           Zpool::LOGGED_LINES);
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Zfs os umount err = %d exitcode = %d", "umount", rc,
                exitcode);
        return UMOUNT_FAILED;
    }
    return 0;
}

int Zfs::umountFS(const std::string& dataset, bool force) {
    if (dataset.empty() || dataset[0] == '/') return UMOUNT_FAILED;
    std::vector<std::pair<std::string, std::string>> below;  // (mount point, dataset)
    {
        FSMntEnt table(mountTable());
        std::string mp;
        std::string special;
        bool network = false;
        while (table.nextMntEnt(mp, special, network)) {
            if (mp.empty() || special.empty()) continue;
            if (special.compare(0, dataset.size() + 1, dataset + "/") == 0) below.emplace_back(mp, special);
        }
    }
    const std::string status = "zpool status " + quote(dataset) + " |awk '/state:/{print $2}'";
    int exitcode = 0;
    std::string out;
    const int rc = Zpool::instance().runUnderLock(status, exitcode, out, false, true);
    const std::string state = zfs_text::lastLine(out);
    if (rc == 0 && exitcode == 0 && !state.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zfs::umountFS - pool state: %s", state.c_str());
        if (state != "ONLINE") Zpool::instance().bringPoolOnline(dataset);
    }
    // Deepest mount point first: a mount below another sorts after it, whatever the
    // datasets are named (pq/b at /x holds pq/a at /x/sub).
    std::sort(below.begin(), below.end());
    std::reverse(below.begin(), below.end());
    for (const auto& d : below) umount(d.second, std::string(), force);
    return umount(dataset, std::string(), force);
}

namespace {

// Runs a mount command, once more through the shell when it fails; the mount table
// alone decides.
int mountAndCheck(std::string cmd, const std::string& dataset, const std::string& mountPoint, const char* who) {
    std::string out;
    if (!runOk(cmd, out, true)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Command failed with popen, retrying with system() %s",
                std::strerror(errno));
        // Through the runner too: recorded, and ended by the agent's stop.
        int exitcode = 0;
        UnixUtils::instance().runPopenCmd(cmd, exitcode);
    }
    if (UnixUtils::instance().getDevMountpoint(dataset).empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to mount %s at %s", who, dataset.c_str(),
                mountPoint.c_str());
        return Zfs::MOUNT_FAILED;
    }
    return 0;
}

}  // namespace

int Zfs::mountLegacy(const std::string& dataset, const std::string& mountPoint, const std::string& options) {
    std::string cmd = "mount -F zfs ";
    if (!options.empty()) cmd += " -o " + quote(options) + " ";
    cmd += quote(dataset) + " " + quote(mountPoint) + " 2>&1";
    return mountAndCheck(cmd, dataset, mountPoint, "mountLegacy");
}

int Zfs::mount(const std::string& dataset, const std::string& mountPoint, const std::string& options) {
    if (isLegacyMntpt(dataset)) return mountLegacy(dataset, mountPoint, options);
    // ZFS mounts the dataset at its mountpoint property.
    std::string cmd = "zfs mount ";
    if (!options.empty()) cmd += " -o " + quote(options) + " ";
    cmd += quote(dataset) + " 2>&1";
    return mountAndCheck(cmd, dataset, mountPoint, "mount");
}

int Zfs::mountDev(const std::string& dataset, const std::string& mountPoint, const std::string& options,
                  bool override, const std::function<bool()>& ready) {
    const auto stopped = [&] { return ready && !ready(); };
    if (dataset.empty() || dataset[0] == '/') return MOUNT_FAILED;
    const std::string current = UnixUtils::instance().getDevMountpoint(dataset);
    if (current == mountPoint) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s already mounted at %s", "mountDev", dataset.c_str(),
                mountPoint.c_str());
        return 0;
    }
    const std::string pool = Zpool::instance().getDevPoolname(dataset);
    if (pool.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: poolname is empty for %s", "mountDev", dataset.c_str());
        return MOUNT_FAILED;
    }
    bool found = false;
    for (int attempt = 0; attempt < 6 && !found; ++attempt) {
        std::vector<std::string> pools;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Fetching list of zpool on the system", "mountDev");
        const int rc = Zpool::instance().getZpoolList(pools);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get pool list, err = %d", "mountDev", rc);
        if (std::find(pools.begin(), pools.end(), pool) != pools.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found pool name %s in list of zpools after %d retries",
                    "mountDev", pool.c_str(), attempt);
            found = true;
            break;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find pool %s in list of pool names: %s",
                "mountDev", pool.c_str(), StringUtils::join(pools, ", ").c_str());
        Clock::sleepSeconds(PAUSE_SECONDS);
    }
    if (!found) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to find pool name %s in list of pools, even after 5 retries", "mountDev", pool.c_str());
        return MOUNT_FAILED;
    }
    if (isLegacyMntpt(dataset)) {
        // Not forced: a dataset in use where it is mounted stays with its users, and the
        // mount below then finds it mounted elsewhere.
        umountLegacy(dataset, current, false);
        if (stopped()) return MOUNT_FAILED;
        return mountLegacy(dataset, mountPoint, options);
    }
    ZfsProperty p;
    const int prc = getProperty("mountpoint", dataset, p);
    if (prc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get mountpoint property for %s", "mountDev",
                dataset.c_str());
        return prc;
    }
    const bool zfsManaged = begins(p.source, "inherited") || p.source == "default";
    if (!current.empty() && zfsManaged && !override) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s already mounted at %s", "mountDev", dataset.c_str(),
                current.c_str());
        return 0;
    }
    if (stopped()) return MOUNT_FAILED;
    if (setProperty("mountpoint", mountPoint, dataset) == OUT_OF_SPACE) return OUT_OF_SPACE;
    // A dataset that was mounted is there now: only one that is not gets mounted next.
    if (ready && UnixUtils::instance().getDevMountpoint(dataset) != mountPoint && stopped()) return MOUNT_FAILED;
    return mount(dataset, mountPoint, std::string());
}
