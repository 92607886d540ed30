// The ZFS half of LVMMgr: pool queries, the label reader and the staging size policy
// with its properties file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/JobSession.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepText.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

using zfs_text::quote;

namespace {

// Text that does not start with a number gives 0, and a value too large for 64 bits gives the
// largest one.
uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// Rounds to the nearest whole number, 1500.5 to 1501, with 0 for anything not above zero. The
// value must stay below 2^63, the limit of what llround returns.
uint64_t rounded(double v) { return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v)); }

// Runs a query under the pool-command lock; false when it could not start.
bool query(const std::string& cmd, std::string& out) {
    // The exit code is dropped: a command that ran and failed counts as success, usually with
    // empty output because its messages go to /dev/null.
    int exitcode = 0;
    return Zpool::instance().runUnderLock(cmd, exitcode, out, false) == 0;
}

std::vector<std::string> allLines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

int LVMMgr::fetchPoolList(std::vector<std::string>& poolList) {
    const std::string cmd = "zpool list -H -o name 2>/dev/null";
    std::string out;
    if (!query(cmd, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return POOL_LIST_FAILED;
    }
    for (const std::string& l : allLines(out)) poolList.push_back(l);
    return 0;
}

// A command that starts but prints nothing gives 0 and leaves pvList unchanged; the error code
// stands for an empty name or a command that could not be started.
int LVMMgr::fetchPoolPvList(const std::string& poolName, std::vector<std::string>& pvList) {
    if (poolName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchPoolPvList: poolName is not set");
        return POOL_PV_LIST_FAILED;
    }
    // The header names the pool on the first line: a name holding NAME must not start
    // the config there.
    const std::string cmd = "zpool status " + quote(poolName) +
                            " 2>/dev/null | awk 'NR>1' | sed -n '/NAME/,$p' | grep -v 'NAME' | grep -v 'errors' "
                            "| awk '{print $1}' | grep -v '^mirror' | grep -v '^raidz' | grep -v '^log' | grep -v '^cache' "
                            "| grep -v '^spare' | sort | uniq";
    std::string out;
    if (!query(cmd, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return POOL_PV_LIST_FAILED;
    }
    for (const std::string& l : allLines(out)) {
        // The first row of the config table is the pool itself, which the greps for group rows let
        // through.
        if (l.empty() || l == poolName) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchPoolPvList: PV is : %s", l.c_str());
        pvList.push_back(l);
    }
    return 0;
}

int LVMMgr::fetchPoolZfsList(const std::string& poolName, std::vector<std::string>& zfsList) {
    if (poolName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchPoolZfsList: poolName is not set");
        return POOL_LIST_FAILED;
    }
    // Added before the query, so the pool is in the list even when 5440 is returned. The recursive
    // listing names the pool as well, so callers must be ready to meet it twice.
    zfsList.push_back(poolName);
    const std::string cmd = "zfs list -rH -o name " + quote(poolName) + " 2>/dev/null";
    std::string out;
    if (!query(cmd, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd.c_str(), errno);
        return POOL_LIST_FAILED;
    }
    for (const std::string& l : allLines(out)) zfsList.push_back(l);
    return 0;
}

// Clears poolName first, then derives it from the shape of the path without asking any zpool
// command. An absolute path outside /dev/zvol/, such as a mount point, ends in the error.
int LVMMgr::fetchPoolName(const std::string& devPath, std::string& poolName) {
    poolName.clear();
    if (!devPath.empty() && devPath[0] != '/') {
        // "tank/data" gives "tank"; without a slash the whole text is the pool.
        poolName = devPath.substr(0, devPath.find('/'));
    } else if (devPath.compare(0, 10, "/dev/zvol/") == 0) {
        struct stat st;
        if (UnixUtils::instance().statPath(devPath, st) == 0) {
            size_t pos = 0;
            bool enough = true;
            // Steps past four slashes: in "/dev/zvol/dsk/tank/vol1" they are at 0, 4, 9 and 13, so
            // pos ends at 14, where "tank" starts. A path with fewer, such as "/dev/zvol/dsk",
            // leaves the name empty.
            for (int i = 0; i < 4 && enough; ++i) {
                pos = devPath.find('/', pos);
                enough = pos != std::string::npos;
                if (enough) ++pos;
            }
            if (enough) {
                const size_t next = devPath.find('/', pos);
                poolName = devPath.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            }
        }
    }
    if (poolName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Pool name for %s cannot be determined", "fetchPoolName",
                devPath.c_str());
        return ZPOOL_PROPERTY_FAILED;
    }
    return 0;
}

bool LVMMgr::isZfsPool(const std::string& devPath) {
    // Held across both calls below, and fetchPoolList takes the pool-command lock inside it. The
    // mutex is not recursive: nothing reached from here may call isZfsPool again, and code that
    // holds the pool-command lock must not call it either.
    std::lock_guard<std::mutex> hold(lvm_mtx_);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: devPath %s", "isZfsPool", devPath.c_str());
    std::string pool;
    std::vector<std::string> pools;
    if (fetchPoolName(devPath, pool) != 0 || fetchPoolList(pools) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "isZfsPool: Failed to extract zpools while looking for %s",
                pool.c_str());
        return false;
    }
    if (std::find(pools.begin(), pools.end(), pool) == pools.end()) return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "isZfsPool : Found poolname = %s", pool.c_str());
    return true;
}

int LVMMgr::fetchZfsPoolName(const std::string& volPath, std::string& poolName) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchZfsPoolName : volPath %s", volPath.c_str());
    // The candidate is kept apart so that poolName changes only once the pool is known to be
    // imported.
    std::string derived;
    if (fetchPoolName(volPath, derived) != 0) return ZPOOL_PROPERTY_FAILED;
    std::vector<std::string> pools;
    // A failed listing is passed on with its own code, 5440; a pool that is merely absent from the
    // list gives 5436.
    const int rc = fetchPoolList(pools);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchZfsPoolName: Failed to extract zpools while looking for %s",
                poolName.c_str());
        return rc;
    }
    if (std::find(pools.begin(), pools.end(), derived) == pools.end()) return ZPOOL_PROPERTY_FAILED;
    poolName = derived;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchZfsPoolName : poolname = %s", poolName.c_str());
    return 0;
}

// Takes the pool's size as the answer and raises it only when the data, with deduplication and
// compression undone, would not fit. The raised value is the one remembered in the properties
// file, twice the used size, or the estimate plus a margin, in that order of preference.
int LVMMgr::fetchZfsLvSize(const std::string& lvdevpath, std::string& size) {
    std::string pool;
    int rc = fetchZfsPoolName(lvdevpath, pool);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchZfsLvSize: Failed to fetch zfs pool name for %s",
                lvdevpath.c_str());
        return rc;
    }
    const std::string cmd = "zpool list -H -o size " + quote(pool) + " 2>/dev/null";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchZfsLvSize: Spawning cmd: %s", cmd.c_str());
    std::string out;
    if (!query(cmd, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchZfsLvSize: Failed to run cmd %s with error %d",
                cmd.c_str(), errno);
        return ZFS_LV_DETAILS_FAILED;
    }
    std::string text = out.substr(0, out.find('\n'));
    // Turns the unit into 512-byte blocks: 1K is 2 blocks and each further unit is 1024 times the
    // one before. "1.5T" becomes 1.5 * 2147483648 = 3221225472.
    double multiplier = 1;
    const size_t unit = text.find_first_of("KMGTPE");
    if (unit != std::string::npos) {
        switch (text[unit]) {
            case 'K': multiplier = 2; break;
            case 'M': multiplier = 2048; break;
            case 'G': multiplier = 2097152; break;
            case 'T': multiplier = 2147483648.0; break;
            case 'P': multiplier = 2199023255552.0; break;
            // Only E can get here, since the search above finds no letter outside the cases.
            default: multiplier = 2251799813685248.0; break;
        }
        // Leaves the bare number, so that empty output and a unit without a number are both caught
        // by the check below.
        text.erase(unit);
    }
    if (text.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchZfsLvSize: Size of the pool %s is null", pool.c_str());
        return ZFS_LV_DETAILS_FAILED;
    }
    const uint64_t poolSize = rounded(std::strtod(text.c_str(), nullptr) * multiplier);
    // Set before the used capacity is read: if that fails, the function still returns 0 and the
    // pool's size stands.
    size = std::to_string(poolSize);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchZfsLvSize: Zpool size for pool %s is %s blocks",
            pool.c_str(), size.c_str());
    uint64_t used = 0;
    if (Zfs::instance().getZfsUsedCapacity(lvdevpath, used) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get used capacity of ZFS %s", "fetchZfsLvSize",
                lvdevpath.c_str());
        return 0;
    }
    // Starts at the used size because getZfsUncompressedCapacity adjusts the value in place, and
    // leaves it alone when neither feature is enabled.
    uint64_t uncompressed = used;
    bool doubled = false;
    getZfsUncompressedCapacity(pool, lvdevpath, used, uncompressed, doubled);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: UsedCapacity %Q Uncompressed usedCapacity %Q of ZFS filesystem %s",
            "fetchZfsLvSize", used, uncompressed, lvdevpath.c_str());
    uint64_t answer = poolSize;
    if (poolSize < uncompressed) {
        // Stays 0 when the file or its size line is missing, and the test below then passes over
        // it.
        uint64_t prev = 0;
        rc = getZfsUnCompressedValFromConfig(lvdevpath, prev);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: prevUnCompressedSize %Q", "fetchZfsLvSize", prev);
        // A remembered size wins only when it is larger than the new estimate, so an old, smaller
        // value cannot shrink the answer.
        if (rc == 0 && prev != 0 && uncompressed < prev) {
            answer = prev;
        } else if (doubled) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Setting poolSize to twice the usedCapacity %Q",
                    "fetchZfsLvSize", uncompressed);
            answer = uncompressed;
        } else {
            // The margin is rounded down to a multiple of 512. With a pool of 8000 and an estimate
            // of 10000, 20% is 2000, which becomes 1536, and the answer is 11536.
            uint64_t margin = uncompressed * 20 / 100;
            margin -= margin % 512;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s: Setting poolSize to usedCapacity(%Q) plus 20%% of usedCapacity (%Q)", "fetchZfsLvSize",
                    uncompressed, margin);
            answer = uncompressed + margin;
        }
    }
    size = std::to_string(answer);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchZfsLvSize: Zpool size for pool %s is set to %s (blocks)",
            pool.c_str(), size.c_str());
    return 0;
}

// Expects uncompressedSize to hold usedSize and doubled to be false on entry. Deduplication is
// handled before compression; doubled tells the caller that a ratio could not be read and a factor
// of two was used in its place.
void LVMMgr::getZfsUncompressedCapacity(const std::string& poolName, const std::string& lvdevpath, uint64_t usedSize,
                                        uint64_t& uncompressedSize, bool& doubled) {
    Zfs& zfs = Zfs::instance();
    Zpool& zpool = Zpool::instance();
    if (zfs.isZfsDedupEnabled(lvdevpath)) {
        uint64_t allocated = 0;
        uint64_t referenced = 0;
        // Zero in either figure means there is nothing to compute with, so the pool's ratio is
        // tried next.
        if (zpool.getZpoolDedupDataSize(poolName, allocated, referenced) == 0 && allocated != 0 && referenced != 0) {
            // Replaces the space the deduplicated data takes with the space its references stand
            // for: 1000 used, 300 allocated and 900 referenced give 1600.
            uncompressedSize = uncompressedSize - allocated + referenced;
        } else {
            std::string ratio;
            if (zpool.getZpoolDedupratio(poolName, ratio) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get dedup ratio for ZFS %s",
                        "getZfsUncompressedCapacity", lvdevpath.c_str());
                uncompressedSize *= 2;
                doubled = true;
            } else {
                // strtod stops at the first character that does not belong to the number, so
                // "1.50x" counts as 1.5 and 1000 becomes 1500.
                uncompressedSize = rounded(static_cast<double>(usedSize) * std::strtod(ratio.c_str(), nullptr));
            }
        }
    }
    if (zfs.isZfsCompressionEnabled(lvdevpath)) {
        std::string ratio;
        if (zfs.getZfsCompressratio(lvdevpath, ratio) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get compress ratio for ZFS %s",
                    "getZfsUncompressedCapacity", lvdevpath.c_str());
            // When both ratios are unreadable the size is doubled once, not to four times the used
            // size.
            if (!doubled) {
                uncompressedSize *= 2;
                doubled = true;
            }
        } else {
            uncompressedSize = rounded(static_cast<double>(usedSize) * std::strtod(ratio.c_str(), nullptr));
        }
    }
}

std::string LVMMgr::mountTable() const { return FSMntEnt::MNTTAB; }

std::string LVMMgr::getJobName() {
    const JobSession* session = JobSession::get();
    return session != nullptr ? session->getJobName() : std::string();
}

std::string LVMMgr::zfsPropertiesFile(const std::string& dataset) {
    // "tank/data" gives "ZFS_tank_data_props". With every slash replaced, the result is a single
    // path component.
    std::string name = dataset;
    std::replace(name.begin(), name.end(), '/', '_');
    return "ZFS_" + name + "_props";
}

std::string LVMMgr::zfsPropertiesPath(const std::string& dataset) {
    const std::string dir = KeldoraSingleton<AgentDirs>::ref().getJobDir(getJobName());
    // An empty path is passed on as a signal: openZfsProperties reports it as a file that does not
    // exist, and createVolConfigFile as one it failed to create.
    return dir.empty() ? std::string() : dir + "/" + zfsPropertiesFile(dataset);
}

FILE* LVMMgr::openZfsProperties(const std::string& path, bool& exists) {
    struct stat st;
    // lstat looks at a link itself, not at its target. A link at this path therefore exists but
    // fails to open below because of O_NOFOLLOW, and the caller gets null with exists true.
    exists = !path.empty() && ::lstat(path.c_str(), &st) == 0;
    if (!exists) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "r");
    // When fdopen fails the descriptor is still ours to close. On success it belongs to the
    // stream, which the caller must fclose.
    if (f == nullptr && fd >= 0) ::close(fd);
    return f;
}

int LVMMgr::getZfsUnCompressedValFromConfig(const std::string& lvdevpath, uint64_t& prevUnCompressedSize) {
    const std::string path = zfsPropertiesPath(lvdevpath);
    bool exists = false;
    FILE* f = openZfsProperties(path, exists);
    // A missing file is not an error: 0 is returned and prevUnCompressedSize keeps the caller's
    // value, so the caller has to set it beforehand.
    if (!exists) return 0;
    if (f == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open file %s for reading\n",
                "getZfsUnCompressedValFromConfig", path.c_str());
        return 1;
    }
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // 19 is the length of the key, so the value after it does not matter here;
        // "ZFSUsedCapacity" differs within those characters and is skipped.
        if (line.compare(0, 19, "ZFSUnCompressedSize") != 0) continue;
        const std::vector<std::string> parts = StringUtils::split(line, '=', 0);
        // A key without a value is passed over and reading goes on. The first line that has both
        // ends the search: "ZFSUnCompressedSize=4096" gives 4096.
        if (parts.size() < 2) continue;
        prevUnCompressedSize = number(parts[1]);
        break;
    }
    std::fclose(f);
    return 0;
}

// Finds the dataset through the mount table, checks that its pool is imported and only then writes
// the file. Nothing is returned, so each failure shows up in the log at most. unCompressedSize is
// in bytes.
void LVMMgr::createVolConfigFile(const std::string& lvdevpath, uint64_t unCompressedSize) {
    const char* const who = "createVolConfigFile";
    std::string dataset;
    {
        // The inner block ends the table's life before any pool command runs.
        FSMntEnt table(mountTable());
        std::string mp;
        std::string dev;
        bool network = false;
        while (table.nextMntEnt(mp, dev, network)) {
            if (mp.empty() || dev.empty()) continue;
            // The mount point must match character for character, so "/export/" does not find
            // "/export". The first matching entry wins.
            if (mp == lvdevpath) {
                dataset = dev;
                break;
            }
        }
    }
    // A mount of another file system ends here without a file: its device, such as
    // /dev/dsk/c0t0d0s0, yields no pool name.
    if (dataset.empty() || !isZfsPool(dataset)) return;
    std::string pool;
    if (fetchZfsPoolName(dataset, pool) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to fetch zfs pool name for %s", who,
                dataset.c_str());
        return;
    }
    uint64_t used = 0;
    if (Zfs::instance().getZfsUsedCapacity(dataset, used) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get used capacity of ZFS %s", who,
                dataset.c_str());
        return;
    }
    const std::string path = zfsPropertiesPath(dataset);
    // An earlier file is emptied and rewritten, not appended to. O_NOFOLLOW makes the open fail if
    // the last component is a link.
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create ZFS properities config file %s", who,
                path.c_str());
        return;
    }
    // Stored in 512-byte blocks, because fetchZfsLvSize compares the value with sizes in blocks:
    // 1048576 bytes are written as 2048. The last key must stay the one
    // getZfsUnCompressedValFromConfig looks for.
    const std::string text = "ZpoolName=" + pool + "\nZFSName=" + dataset + "\nZFSUsedCapacity=" +
                             std::to_string(used) + "\nZFSUnCompressedSize=" + std::to_string(unCompressedSize / 512) +
                             "\n";
    // A short write is logged as well; what was written stays in the file.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to populate ZFS properities config file %s", who,
                path.c_str());
    ::close(fd);
}

int LVMMgr::getZdbDevicePath(std::string devName, std::string& zdbDevicePath) {
    if (devName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: devname is empty", "getZdbDevicePath");
        return NOT_FOUND;
    }
    // An absolute path is taken as it stands, without a slice being added.
    if (devName[0] == '/') {
        zdbDevicePath = devName;
        return 0;
    }
    zdbDevicePath = "/dev/dsk/" + devName;
    // "c0t1d0" becomes "/dev/dsk/c0t1d0s0", while "c0t1d0s3" already names a slice and only gets
    // the directory.
    if (osdep_text::sliceSuffix(devName) == std::string::npos) zdbDevicePath += "s0";
    return 0;
}

int LVMMgr::getZdbZpoolLabel(std::string devName, ZpoolLabel& zpoolLabel) {
    std::string dev;
    int rc = getZdbDevicePath(devName, dev);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get zdb dev path for %s", "getZdbZpoolLabel",
                devName.c_str());
        return rc;
    }
    const std::string cmd = "zdb -l " + quote(dev) + " 2>/dev/null";
    int exitcode = 0;
    std::vector<std::string> pieces;
    {
        // Takes the pool-command lock itself, since query does not return raw pieces, and lets it
        // go before parsing. The mutex is not recursive, so callers must not hold it.
        std::lock_guard<std::mutex> hold(Zpool::instance().getZpoolCmdLock());
        rc = UnixUtils::instance().runPopenRaw(cmd, exitcode, pieces, 1023);
    }
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s : %s", cmd.c_str(), std::strerror(errno));
        return ZPOOL_PROPERTY_FAILED;
    }
    // Set at "vdev_tree" and never reset. Below that point names such as "guid" describe devices
    // of the tree and must not replace the disk's own values. As zdb prints several copies of the
    // label, the outer fields are read only up to the first tree.
    bool inVdev = false;
    for (const std::string& piece : pieces) {
        // The label's fields are indented; headings and rulers start in the first column and are
        // skipped.
        if (piece.empty() || piece[0] != ' ') continue;
        const std::string line = strings::trim_copy(piece);
        if (line.empty()) continue;
        std::vector<std::string> parts;
        // Splitting at either sign covers both "name='tank'" and "name: 'tank'". The pieces after
        // the name are joined again with ":", so a value that itself holds a colon keeps it.
        StringUtils::split(parts, line, ":=", 0);
        if (parts.empty()) continue;
        const std::string name = strings::trim_copy(parts[0]);
        const std::string value =
            strings::trim_copy(StringUtils::join(std::vector<std::string>(parts.begin() + 1, parts.end()), ":"));
        if (!inVdev) {
            if (name == "timestamp") zpoolLabel.setTimestamp(value);
            else if (name == "version") zpoolLabel.setVersion(number(value));
            else if (name == "name") zpoolLabel.setPoolName(zfs_text::unquote(value));
            else if (name == "state") zpoolLabel.setState(number(value));
            else if (name == "txg") zpoolLabel.setTxg(number(value));
            else if (name == "pool_guid") zpoolLabel.setPoolGuid(number(value));
            else if (name == "hostid") zpoolLabel.setHostid(number(value));
            else if (name == "hostname") zpoolLabel.setHostname(zfs_text::unquote(value));
            else if (name == "top_guid") zpoolLabel.setTopGuid(number(value));
            else if (name == "guid") zpoolLabel.setGuid(number(value));
            else if (name == "vdev_children") zpoolLabel.setVdevChildren(number(value));
            else if (name == "vdev_tree") inVdev = true;
        } else {
            if (name == "ashift") zpoolLabel.setAshift(number(value));
            else if (name == "asize") zpoolLabel.setAsize(number(value));
            else if (name == "islog" || name == "is_log") zpoolLabel.setIslog(number(value));
            else if (name == "metaslab_array") zpoolLabel.setMetaslabArray(number(value));
            else if (name == "metaslab_shift") zpoolLabel.setMetaslabShift(number(value));
        }
    }
    // Checked after the parsing, so zpoolLabel may already hold values when the error is returned;
    // callers should use it only on 0.
    if (exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Command %s exit code: %d", cmd.c_str(), exitcode);
        return ZPOOL_PROPERTY_FAILED;
    }
    return 0;
}

int LVMMgr::fetchDevPoolName(const std::string& devPath, std::string& poolName) {
    const int rc = fetchImportedDevPoolName(devPath, poolName);
    // Only the unreadable device list is turned into success. By then poolName already holds the
    // name from the label, while a disk without a match keeps its NOT_FOUND.
    if (rc != POOL_PV_LIST_FAILED) return rc;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed fetching pvlist for %s, assuming exported pool",
            "fetchDevPoolName", poolName.c_str());
    return 0;
}

int LVMMgr::fetchImportedDevPoolName(const std::string& devPath, std::string& poolName) {
    // The raw device is read: "/dev/dsk/c0t1d0s0" becomes "/dev/rdsk/c0t1d0s0". Being absolute, it
    // passes through getZdbDevicePath unchanged, so devPath has to name the slice that carries the
    // label.
    const std::string raw = "/dev/rdsk/" + osdep_text::baseName(devPath);
    ZpoolLabel label;
    const int rc = getZdbZpoolLabel(raw, label);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool label for %s", "fetchDevPoolName",
                raw.c_str());
        return rc;
    }
    // Written before the pool's devices are compared, so the caller gets the label's name even if
    // a later step fails.
    poolName = label.getPoolName();
    if (poolName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to get the poolname for physical disk %s with error %d", devPath.c_str(), errno);
        return NOT_FOUND;
    }
    std::vector<std::string> pvs;
    if (fetchPoolPvList(poolName, pvs) != 0) return POOL_PV_LIST_FAILED;
    // A pool made on slice 0 lists the slice; one made on the whole disk lists the disk.
    auto disk = [](std::string name) {
        name = osdep_text::baseName(name);
        // "/dev/dsk/c0t1d0s0" and "c0t1d0" both become "c0t1d0", while "c0t1d0s3" stays as it is
        // and matches only itself. The size test keeps a name that is just "s0" from becoming
        // empty.
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "s0") == 0) name.erase(name.size() - 2);
        return name;
    };
    const std::string mine = disk(devPath);
    for (const std::string& pv : pvs)
        if (disk(pv) == mine) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to match poolName %s, for %s in zpool",
            "fetchDevPoolName", poolName.c_str(), devPath.c_str());
    return NOT_FOUND;
}

int LVMMgr::exportPools(std::vector<std::string> poolList) {
    // No result is looked at, so a pool that cannot be exported does not keep the later ones from
    // being tried.
    for (const std::string& p : poolList) Zpool::instance().exportPool(p);
    return 0;
}
