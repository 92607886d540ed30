/*
 * Gives Oracle ASM its own character device nodes for mapped LUNs and takes disk groups through
 * their life on them: staging groups are found, created or extended, groups of restored images are
 * renamed and mounted, and groups are released before their LUNs go. A node's name ends in the LUN
 * id, which is how later calls find it again. getKdrBlockDevice is the node lookup that the
 * staging, restore and release paths share, and prepareVolumes makes the nodes, points ASM at them
 * and mounts. Release takes two calls: deactivateVolumes while the LUNs are still mapped, then
 * postDeactivateVolumes to delete their nodes. The node folder is the state these calls share, so
 * its owner and mode are judged before nodes in it are used.
 */
#include "framework/unix/solaris/ASMService.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/HostObjectScan.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/OsdepText.h"
#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

const char* const ASMService::KDR_ASM_DEVPATH = "/dev/keldora/asm/";
const char* const ASMService::KDR_ASMTMP_DEVPATH = "/dev/keldora/asm_tmp/";

namespace {

// Covers the entries directly in the node folder. A node in the asm_tmp folder does not match, so
// ASM does not find it through this pattern.
const std::string kPattern = std::string(ASMService::KDR_ASM_DEVPATH) + "*";
const char* const kRebalancePower = "11";
// The "pvUuid" of a LUN the appliance added to the image after the backup.
const char* const kNewPv = "newpv";
const char* const KDR_FS_TYPE_RAWFS = "rawfs";

#define ASM_LOG(severity, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, severity, __VA_ARGS__)

ASMInstance& asmi() { return ASMInstance::instance(); }

// Uses lstat, so a link whose target is gone still counts as present and can be removed by the
// caller. Any lstat failure counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The result of unlink is dropped, so removing a node that is already gone is no error.
void removeNode(const std::string& path) { ::unlink(path.c_str()); }

// The node's own status, not that of anything a link names.
int nodeStatus(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) != 0) return UnixUtils::STAT_FAILED;
    return 0;
}

// A node name of the LUN: "-" and its whole id at the end, in either case (per-path and
// LUN-id nodes alike); an id inside a longer one is another LUN's.
bool namesLun(const std::string& name, const std::string& lunid) {
    // The dash is part of the comparison: for the id 6001 the name "scsi-6001" matches and
    // "scsi-AB6001" does not, although both end in the id. An empty id is ruled out first, as it
    // would otherwise match any name ending in a dash.
    const std::string tail = "-" + lunid;
    return !lunid.empty() && name.size() >= tail.size() &&
           ::strcasecmp(name.c_str() + name.size() - tail.size(), tail.c_str()) == 0;
}

// The device number of a disk path or node; false for anything else. A node and the
// disk it stands for share it, whichever path ASM lists.
bool deviceNumber(const std::string& path, dev_t& rdev) {
    struct stat st;
    // Here stat has to follow links: the entries under /dev/rdsk on Solaris are links, and it is
    // the device behind them whose number is compared. On failure rdev keeps the caller's value,
    // so callers look at the result first.
    if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return false;
    rdev = st.st_rdev;
    return true;
}

// Drops the paths and keeps the descriptors in path order. A LUN that is mapped under two paths
// appears twice.
std::vector<LunDesc> descs(const std::map<std::string, LunDesc>& lunDescMap) {
    std::vector<LunDesc> out;
    for (const auto& e : lunDescMap) out.push_back(e.second);
    return out;
}

}  // namespace

ASMService& ASMService::instance() { return KeldoraSingleton<ASMService>::ref(); }

// Joins folder, base name, a dash and the id in capitals: /dev/rdsk/c2t1d0s0 with the id 60a9
// gives c2t1d0s0-60A9 in the folder. An empty result means that no node name can be formed. The
// spelling has to stay the same for creating, finding and deleting, since nothing else records
// which node belongs to which LUN.
std::string ASMService::nodePath(const char* folder, const std::string& device, const std::string& lunUuid) {
    // The LUN id names a file of the node folder: one plain name component.
    if (lunUuid.empty() || lunUuid.find('/') != std::string::npos || lunUuid.find('\0') != std::string::npos)
        return std::string();
    const std::string base = osdep_text::baseName(device);
    if (base.empty() || base == "." || base == "..") return std::string();
    // The id as the host reads it: a request may spell its hex digits in lower case.
    return folder + base + "-" + strings::toUpper(lunUuid);
}

namespace {

// A node folder (and its parent) fit to hold nodes: real directories of root's that no
// one else may write. missing tells whether one of them is absent.
bool folderSafe(const std::string& folder, bool& missing) {
    // The trailing slashes have to go before rfind is used. From "/dev/keldora/asm/" the loop
    // below gets /dev/keldora and /dev/keldora/asm; with the slash left on, it would look at the
    // folder twice and not at its parent.
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    missing = false;
    for (const std::string& d : {dir.substr(0, dir.rfind('/')), dir}) {
        struct stat st;
        if (::lstat(d.c_str(), &st) != 0) {
            // Only a directory that is plainly absent is acceptable here, because it can still be
            // created. Any other lstat error, such as a lack of access, gives false. The parent is
            // looked at first, so an absent parent ends the check without a look at the folder.
            missing = true;
            return errno == ENOENT;
        }
        // The mask 022 stands for the write bits of group and others: 0755 passes and 0775 is
        // refused. Because lstat was used, a link is refused even when it leads to a proper
        // directory.
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    }
    return true;
}

// True means that the caller must leave the folder alone. An absent folder is not refused, so
// callers still have to expect that opening it or looking up a node in it fails.
bool refusedFolder(const char* fn, const std::string& folder) {
    bool missing = false;
    if (folderSafe(folder, missing)) return false;
    ASM_LOG(KELDORA_WARN, "%s: Refusing node folder %s: not a directory of root's writable by root alone", fn,
            folder.c_str());
    return true;
}

// The entries of the node folder named for the LUN, read by name only.
std::vector<std::string> nodesNamedFor(const std::string& lunid) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(ASMService::KDR_ASM_DEVPATH);
    // A folder that cannot be opened gives the same empty list as one without a node for the LUN.
    if (dir == nullptr) return out;
    while (struct dirent* e = ::readdir(dir))
        if (namesLun(e->d_name, lunid)) out.push_back(std::string(ASMService::KDR_ASM_DEVPATH) + e->d_name);
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Goes by names alone and opens no node, so deactivateVolumes can ask it about a folder that
// refusedFolder has just turned down.
bool folderNamesLun(const std::string& lunid) { return !nodesNamedFor(lunid).empty(); }

}  // namespace

// Creates what is missing of the last two levels, parent first, and then has refusedFolder judge
// the whole, whether or not anything was made. A directory that already exists is not repaired: a
// wrong owner or mode ends in NODE_FAILED. The level above the parent must exist, since mkdir
// makes one level at a time.
int ASMService::makeNodeFolder(const std::string& folder) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (const std::string& d : {dir.substr(0, dir.rfind('/')), dir}) {
        struct stat st;
        if (::lstat(d.c_str(), &st) == 0 || errno != ENOENT) continue;
        // Root's and 0755 whatever the umask; one made meanwhile by someone else is judged below.
        const bool made = ::mkdir(d.c_str(), 0755) == 0;
        // Another process created the directory between lstat and mkdir. Its owner and mode are
        // left alone here, and the check at the end decides.
        if (!made && errno == EEXIST) continue;
        // mkdir applies the umask to the mode it is given: under a umask of 027 the 0755 comes out
        // as 0750, which the chmod puts right.
        if (!made || ::chmod(d.c_str(), 0755) != 0 || ::chown(d.c_str(), 0, 0) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to create node folder %s, error %d", "makeNodeFolder", d.c_str(), errno);
            return NODE_FAILED;
        }
    }
    return refusedFolder("makeNodeFolder", folder) ? NODE_FAILED : 0;
}

// --- nodes

int ASMService::getKdrBlockDevice(const std::string& osdev, const std::string& lunUuid, std::string& kdrdev,
                                  std::map<std::string, LunDesc> blockDevMap) {
    // Looks for a node in three steps and stops at the first that fits: the name built from this
    // path, the name "scsi-" plus the id, then the names built from the LUN's other paths in
    // blockDevMap. Nodes that contradict the disk are deleted on the way, so this lookup changes
    // the folder. NO_NODE means that the search ended without a match or that no name could be
    // formed; other codes come from the device queries or a refused folder. kdrdev is set only
    // together with a result of 0.
    const char* const fn = "getKdrBlockDevice";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    UnixUtils& utils = UnixUtils::instance();
    std::string partition;
    // ASM works on the user partition, not on the path as given, so the partition supplies both
    // the base name and the device number that a node is measured by.
    int rc = dm.getUserPartition(osdev, partition);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, osdev.c_str());
        return rc;
    }
    struct stat partSt;
    rc = utils.statPath(partition, partSt);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, partition.c_str(), rc);
        return rc;
    }
    const std::string candidate = nodePath(KDR_ASM_DEVPATH, partition, lunUuid);
    if (candidate.empty()) return NO_NODE;
    // Must come before the first look at a node, because the steps below both hand out and delete
    // entries of this folder by name.
    if (refusedFolder(fn, KDR_ASM_DEVPATH)) return NODE_FAILED;
    ASM_LOG(KELDORA_INFO,
            "%s: Checking ASM link %s while finding keldora device for osdev %s, user partition %s and lunUuid %s", fn,
            candidate.c_str(), osdev.c_str(), partition.c_str(), lunUuid.c_str());
    if (exists(candidate)) {
        struct stat st;
        rc = nodeStatus(candidate, st);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, candidate.c_str(), rc);
            return rc;
        }
        // A path name can come to stand for another device while the node keeps its old number,
        // and ASM would then read the wrong disk. Type and number must both agree with the
        // partition; otherwise the node is removed and the search goes on with the other names.
        if (S_ISCHR(st.st_mode) && st.st_rdev == partSt.st_rdev) {
            ASM_LOG(KELDORA_INFO, "%s: Found %s with same rdev details as %s", fn, candidate.c_str(),
                    partition.c_str());
            kdrdev = candidate;
            return 0;
        }
        ASM_LOG(KELDORA_WARN, "%s: Unlink %s (%d) with unmatched rdev details from %s (%d)", fn, candidate.c_str(),
                static_cast<int>(st.st_rdev), partition.c_str(), static_cast<int>(partSt.st_rdev));
        removeNode(candidate);
    }
    // This form of name holds no path, so it can belong to any path of the LUN and its device
    // number need not equal this partition's. The identity read from the device itself is compared
    // instead.
    const std::string idNode = std::string(KDR_ASM_DEVPATH) + "scsi-" + strings::toUpper(lunUuid);
    ASM_LOG(KELDORA_INFO,
            "%s: Checking ASM link %s while finding keldora block device for osdev %s, user partition %s and lunUuid "
            "%s",
            fn, idNode.c_str(), osdev.c_str(), partition.c_str(), lunUuid.c_str());
    if (exists(idNode)) {
        std::string id;
        struct stat st;
        // The type is settled first, so the SCSI query further on is not sent through a link or to
        // an ordinary file.
        const bool isNode = nodeStatus(idNode, st) == 0 && S_ISCHR(st.st_mode);
        if (!isNode || dm.fetchScsiLunUuid(idNode, id) != 0 || ::strcasecmp(id.c_str(), lunUuid.c_str()) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Removing node %s with stale lun-id %s", fn, idNode.c_str(), id.c_str());
            removeNode(idNode);
        } else {
            ASM_LOG(KELDORA_INFO, "%s: Found keldora device link %s with same details as %s:%s", fn, idNode.c_str(),
                    osdev.c_str(), partition.c_str());
            kdrdev = idNode;
            return 0;
        }
    }
    // Reached only when both direct names gave no usable node. The partition's number may still be
    // held by a node that carries another LUN's id, and that one has to go before a new node with
    // the same number is made.
    cleanStaleAsmLinks(partSt, lunUuid);
    ASM_LOG(KELDORA_INFO,
            "%s: Walking through all block devices while finding keldora block device for osdev %s, user partition "
            "%s and lunUuid %s",
            fn, osdev.c_str(), partition.c_str(), lunUuid.c_str());
    // A node of another path stands for this one only when both show the same extents.
    std::vector<LunExtent> extents;
    std::vector<LunDesc> virtualDisks;
    rc = dm.findDevLunExtents(partition, extents, virtualDisks);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find lun extents of %s", fn, partition.c_str());
        return rc;
    }
    // Tries the LUN's other paths. Trouble with one of them skips that path instead of ending the
    // search, as the next may still have a good node; only the extents of the wanted partition,
    // read above, are indispensable.
    for (const auto& entry : blockDevMap) {
        if (::strcasecmp(entry.second.lunUuid.c_str(), lunUuid.c_str()) != 0) continue;
        std::string other;
        if (dm.getUserPartition(entry.first, other) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, entry.first.c_str());
            continue;
        }
        struct stat otherSt;
        rc = utils.statPath(other, otherSt);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, other.c_str(), rc);
            continue;
        }
        const std::string dup = nodePath(KDR_ASM_DEVPATH, other, lunUuid);
        ASM_LOG(KELDORA_INFO,
                "%s: Checking duplicate device ASM link %s while finding keldora block device for osdev %s, user "
                "partition %s and lunUuid %s",
                fn, dup.c_str(), osdev.c_str(), partition.c_str(), lunUuid.c_str());
        // There is no node for this path, but its device number may still sit under another LUN's
        // name. The number is at hand here, so the sweep is made before going on.
        if (!exists(dup)) {
            cleanStaleAsmLinks(otherSt, lunUuid);
            continue;
        }
        ASM_LOG(KELDORA_INFO,
                "%s: Found duplicate device ASM link %s while finding keldora block device for osdev %s, user "
                "partition %s and lunUuid %s",
                fn, dup.c_str(), osdev.c_str(), partition.c_str(), lunUuid.c_str());
        struct stat dupSt;
        rc = nodeStatus(dup, dupSt);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, dup.c_str(), rc);
            removeNode(dup);
            continue;
        }
        if (!S_ISCHR(dupSt.st_mode) || dupSt.st_rdev != otherSt.st_rdev) {
            ASM_LOG(KELDORA_WARN, "%s: Unlink %s (%d) with unmatched rdev details from %s (%d)", fn, dup.c_str(),
                    static_cast<int>(dupSt.st_rdev), other.c_str(), static_cast<int>(otherSt.st_rdev));
            removeNode(dup);
            continue;
        }
        std::vector<LunExtent> otherExtents;
        // Emptied after a failure, so that a partly filled list is not compared as if it were
        // complete.
        if (dm.findDevLunExtents(other, otherExtents, virtualDisks) != 0) otherExtents.clear();
        // The same LUN id is not enough, since the user partitions on two paths could cover
        // different ranges. Matching extents show that this node reaches the same blocks; without
        // a match it is removed and the next path tried.
        if (dm.lunExtentsMatch(extents, otherExtents)) {
            ASM_LOG(KELDORA_INFO, "%s: Found keldora device link %s with same details as %s using duplicate %s", fn,
                    dup.c_str(), partition.c_str(), other.c_str());
            kdrdev = dup;
            return 0;
        }
        ASM_LOG(KELDORA_WARN, "%s: Unlink %s with unmatched lun details from %s", fn, dup.c_str(), other.c_str());
        removeNode(dup);
    }
    return NO_NODE;
}

// Removes nodes that have the given device number but do not end in the given LUN id. Left in
// place, they would show ASM one disk under two names. A node of the right LUN stays whatever its
// path part is, and links or other file types that can be read are passed over. An entry whose
// status cannot be read is removed too.
void ASMService::cleanStaleAsmLinks(const struct stat& devstatbuf, const std::string& lunid) {
    const char* const fn = "cleanStaleAsmLinks";
    DIR* dir = ::opendir(KDR_ASM_DEVPATH);
    if (dir == nullptr) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to open %s for finding scsi devices", fn, KDR_ASM_DEVPATH);
        return;
    }
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = KDR_ASM_DEVPATH + name;
        struct stat st;
        const int rc = nodeStatus(path, st);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, path.c_str(), rc);
            removeNode(path);
        } else if (S_ISCHR(st.st_mode) && st.st_rdev == devstatbuf.st_rdev && !namesLun(name, lunid)) {
            ASM_LOG(KELDORA_WARN, "%s: Unlinking stale path %s with same rdev details but missing lunid %s", fn,
                    path.c_str(), lunid.c_str());
            removeNode(path);
        }
    }
    ::closedir(dir);
}

namespace {

// Mode 0660 and the given owner on a node; 0 or 5417.
int ownNode(const char* fn, const std::string& node, uid_t user, gid_t group) {
    // 0660 gives others no access, so it is the owner and group set by the lchown below that let
    // ASM open the node. Both steps have to succeed for the node to count as ready.
    if (::chmod(node.c_str(), 0660) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to change permissions of %s to add to ASM, error: %d", fn, node.c_str(),
                errno);
        return ASMService::OWNERSHIP_FAILED;
    }
    if (::lchown(node.c_str(), user, group) != 0) {
        ASM_LOG(KELDORA_INFO, "%s: Failed to change ownership of %s to add to ASM, error: %d", fn, node.c_str(),
                errno);
        return ASMService::OWNERSHIP_FAILED;
    }
    return 0;
}

// A fresh node in folder for devPath; 0 or the failure.
int makeNode(const char* fn, const char* folder, const std::string& node, const std::string& devPath,
             const char* message) {
    // The folder is created or judged before anything is removed or made in it, so a refused
    // folder stays as it was.
    int rc = ASMService::makeNodeFolder(folder);
    if (rc != 0) return rc;
    // The text comes from the caller and is used as a format: it needs exactly three %s, for the
    // function name, the device and the node, in that order.
    ASM_LOG(KELDORA_WARN, message, fn, devPath.c_str(), node.c_str());
    // Clears an entry left under this name, which may be of another type or stand for another
    // device, so that the node is made new.
    removeNode(node);
    rc = OsdepVdsManager::current().makeNewNode(node, devPath, 0660);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to create ASM node %s for device %s, error %d", fn, node.c_str(),
                devPath.c_str(), errno);
        return rc;
    }
    return 0;
}

}  // namespace

// Gives ASM one node for the LUN and withdraws the host's own block paths from it. A node that
// getKdrBlockDevice finds is used again, otherwise a new one is made. Then the paths in
// blockDevMap whose descriptor equals lundesc are restricted, and the node gets its mode and owner
// as the last step. A failure inside the loop therefore returns with the node present but not yet
// handed to the ASM owner.
int ASMService::prepareVolume(const std::string& devPath, LunDesc lundesc, uid_t user, gid_t group, bool /*reinit*/,
                              std::set<std::string>& /*dgList*/, const std::map<std::string, LunDesc>& blockDevMap) {
    const char* const fn = "prepareVolume";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    UnixUtils& utils = UnixUtils::instance();
    std::string node;
    // Any failure of the lookup leads to a new node, not just NO_NODE. A refused folder still
    // stops the work, because makeNode judges the folder again.
    if (getKdrBlockDevice(devPath, lundesc.lunUuid, node, blockDevMap) != 0) {
        node = nodePath(KDR_ASM_DEVPATH, devPath, lundesc.lunUuid);
        if (node.empty()) return NO_NODE;
        const int rc = makeNode(fn, KDR_ASM_DEVPATH, node, devPath,
                                "%s: Failed to find Keldora block device for disk %s, creating new entry %s");
        if (rc != 0) return rc;
    }
    // The disk can still be used from this host when this fails, so it is logged and the work goes
    // on.
    if (dm.setDevShareable(devPath) != 0)
        ASM_LOG(KELDORA_WARN, "%s: Failed to make device %s shareable. Will perform single node backup", fn,
                devPath.c_str());
    // Copied now: getpwnam's answer is the process's one, rewritten by the next lookup of
    // any job thread while the loop below runs tools.
    struct passwd rootEntry;
    struct group sysEntry;
    struct passwd* root = nullptr;
    struct group* sys = nullptr;
    // The entries filled below point into these buffers, so both must live until the loop is done.
    // A group's member list is stored in the buffer as well, which is why that one is far larger
    // than the one for the user.
    std::vector<char> rootBuf(4096), sysBuf(1 << 16);
    // An unknown name is not an error for this call: it returns 0 and leaves the result pointer
    // null. Real errors are mapped to null as well, so the loop has a single case to test.
    if (::getpwnam_r("root", &rootEntry, rootBuf.data(), rootBuf.size(), &root) != 0) root = nullptr;
    if (::getgrnam_r("sys", &sysEntry, sysBuf.data(), sysBuf.size(), &sys) != 0) sys = nullptr;
    for (const auto& entry : blockDevMap) {
        if (!(entry.second == lundesc)) continue;
        const std::string& path = entry.first;
        std::string partition;
        int rc = dm.getUserPartition(path, partition);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, path.c_str());
            return rc;
        }
        struct stat pathSt;
        struct stat partSt;
        rc = utils.statPath(path, pathSt);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat block device %s, error: %d", fn, path.c_str(), rc);
            return rc;
        }
        rc = utils.statPath(partition, partSt);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to stat %s with error %d", fn, partition.c_str(), rc);
            return rc;
        }
        // 022 picks out the write bits of group and others. A mode of 0660 has one of them set and
        // leads to 0640 on the partition; 0640 or 0600 has neither and is left alone. With the
        // group unable to write, ASM is left with the node as its way to the disk instead of
        // several paths to one LUN.
        if ((pathSt.st_mode & 022) != 0) {
            if (::chmod(partition.c_str(), 0640) != 0)
                ASM_LOG(KELDORA_WARN, "%s: Failed to change permissions of %s to prevent ASM from viewing it, error: %d",
                        fn, partition.c_str(), errno);
            else
                ASM_LOG(KELDORA_INFO,
                        "%s: Changed permissions of block device %s to ensure ASM does not see multiple paths", fn,
                        partition.c_str());
        }
        if (root == nullptr) ASM_LOG(KELDORA_INFO, "%s: wrong username", fn);
        if (sys == nullptr) ASM_LOG(KELDORA_INFO, "%s: wrong group name", fn);
        // Handing the partition to root and sys takes it from any ASM owner it had. The lookups
        // may have failed, so both pointers are tested before use. A failed chown is only logged,
        // because the node itself is still to come.
        if (root != nullptr && sys != nullptr && ::chown(partition.c_str(), root->pw_uid, sys->gr_gid) != 0)
            ASM_LOG(KELDORA_INFO, "%s: Failed to change ownership of %s, error: %d", fn, partition.c_str(), errno);
        ASM_LOG(KELDORA_INFO, "%s: Block device %s has the right ASM permissions", fn, path.c_str());
    }
    return ownNode(fn, node, user, group);
}

// Makes a node for each LUN, points ASM at the node folder and, with doMount, mounts the disk
// groups found on the nodes. A disk that cannot be prepared does not end the run at once; with
// doMount it shows up as NO_NODE in the second lookup. outDgName gets the group of the last node
// that names one, so for disks of several groups it holds just one of the names.
int ASMService::prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, std::string& outDgName,
                               bool doMount) {
    const char* const fn = "prepareVolumes";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    uid_t uid = 0;
    gid_t gid = 0;
    // The nodes are to be given to this owner, so nothing is created before it is known.
    if (asmi().getASMOwner(uid, gid) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to get grid owner details of ASM", fn);
        return NO_OWNER;
    }
    std::map<std::string, LunDesc> blockDevMap;
    // Collects the host's paths to these LUNs once. The same map serves for making the nodes and
    // for finding them again, so both steps work from one view of the devices.
    int rc = dm.findAllDevices(descs(lunDescMap), blockDevMap, true);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find block devices for ASM disks", fn);
        return rc;
    }
    for (const auto& entry : lunDescMap) {
        std::string partition;
        if (dm.getUserPartition(entry.first, partition) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, entry.first.c_str());
            return NO_USER_PARTITION;
        }
        std::set<std::string> dgList;
        if (prepareVolume(partition, entry.second, uid, gid, false, dgList, blockDevMap) != 0)
            ASM_LOG(KELDORA_WARN, "%s: Failed to prepare volumes for ASM operations. Continuing processing other disks",
                    fn);
    }
    // The nodes have to exist by now, since ASM is to discover them through this pattern. A
    // failure here is let pass on 10g and ends the call on other releases.
    if (asmi().addDiskstring(kPattern, false) != 0 && !asmi().is10g()) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to add disks to ASM", fn);
        return DISKSTRING_FAILED;
    }
    // Enough for callers that need only nodes, such as addNewDisks, whose disks are in no group
    // yet. outDgName is left untouched in this case.
    if (!doMount) return 0;
    std::vector<std::string> nodes;
    for (const auto& entry : lunDescMap) {
        std::string node;
        if (getKdrBlockDevice(entry.first, entry.second.lunUuid, node, blockDevMap) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to find keldora disk path for disk %s", fn, entry.first.c_str());
            return NO_NODE;
        }
        nodes.push_back(node);
    }
    std::set<std::string> diskgroups;
    // Notes that at least one disk names no group. It turns a later failure into
    // NO_VOLUME_ON_STAGING, which fetchStagingVolume can go on from when no disk is preformatted,
    // while MOUNT_FAILED makes it stop.
    bool headerMissing = false;
    for (const std::string& node : nodes) {
        const std::string dg = asmi().getDeviceDiskgroup(node);
        if (dg.empty()) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to identify diskgroup for device %s", fn, node.c_str());
            headerMissing = true;
        } else {
            diskgroups.insert(dg);
            outDgName = dg;
        }
    }
    if (diskgroups.empty()) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find disk group with mapped disks after ASM processing", fn);
        return headerMissing ? NO_VOLUME_ON_STAGING : NO_DISKGROUP;
    }
    // The one retry is for the whole loop, not for each group. With groups A and B, if A mounts
    // only on the second round, the retry is used up, and B failing once ends the call. The
    // iterator moves on only past a mounted group, so the retry meets the same group again.
    bool retried = false;
    for (auto it = diskgroups.begin(); it != diskgroups.end();) {
        if (!asmi().isDiskgroupMounted(*it, "") && asmi().mountDiskgroup(*it) != 0)
            ASM_LOG(KELDORA_WARN, "%s: Failed to mount disk group %s", fn, it->c_str());
        // The state decides, not the result of the mount call: a mount that reported an error for
        // a group that is up all the same counts as done.
        if (asmi().isDiskgroupMounted(*it, "")) {
            ++it;
            continue;
        }
        if (retried) return headerMissing ? NO_VOLUME_ON_STAGING : MOUNT_FAILED;
        retried = true;
        asmi().addDiskstring(kPattern, true);
    }
    return 0;
}

// For callers that know only paths: reads each path's LUN id and builds the map that the other
// overload works on. All ids are read before anything is changed, so one unreadable disk ends in
// NO_LUN_ID with no node made. A path given twice counts once, because emplace keeps the first
// entry.
int ASMService::prepareVolumes(const std::vector<std::string>& devList, std::string& outDgName, bool doMount) {
    const char* const fn = "prepareVolumes";
    std::map<std::string, LunDesc> lunDescMap;
    for (const std::string& path : devList) {
        std::string id;
        if (OsdepVdsManager::current().fetchLunId(path, id) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to fetch lunid of disk %s", fn, path.c_str());
            return NO_LUN_ID;
        }
        LunDesc d;
        d.lunUuid = id;
        d.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
        lunDescMap.emplace(path, d);
    }
    const int rc = prepareVolumes(lunDescMap, outDgName, doMount);
    if (rc != 0) ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing", fn);
    return rc;
}

// Returns nodes that already exist and makes none, so prepareVolumes has to have run for these
// LUNs. The nodes come in the order of the paths in the map. After a failure the list may hold
// those found so far, and the callers in this file then give up without using it.
int ASMService::getKdrDiskList(const std::map<std::string, LunDesc>& lunDescMap,
                               std::list<std::string>& kdrDiskList) {
    const char* const fn = "getKdrDiskList";
    // No LUNs is an error here rather than an empty list, so a caller does not go on to create or
    // extend a disk group with nothing.
    if (lunDescMap.empty()) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find disk list to find keldora devices for Oracle ASM diskgroup", fn);
        return NO_NODE;
    }
    std::map<std::string, LunDesc> blockDevMap;
    int rc = OsdepVdsManager::current().findAllDevices(descs(lunDescMap), blockDevMap, true);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find block devices for ASM disks", fn);
        return rc;
    }
    for (const auto& entry : lunDescMap) {
        std::string node;
        rc = getKdrBlockDevice(entry.first, entry.second.lunUuid, node, blockDevMap);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to find keldora disk path for staging disk %s in staging volume details",
                    fn, entry.first.c_str());
            return rc;
        }
        kdrDiskList.push_back(node);
    }
    return 0;
}

// Makes a node in the asm_tmp folder, which discoverVolumeManager hands to a second rename
// attempt. The name follows the same rule as in the main folder, with the LUN id read from the
// disk itself.
int ASMService::createASMTMPNode(const std::string& devPath, std::list<std::string>& asmtmpdevList, uid_t user,
                                 gid_t group) {
    const char* const fn = "createASMTMPNode";
    std::string id;
    if (OsdepVdsManager::current().fetchLunId(devPath, id) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to fetch lunid of disk %s", fn, devPath.c_str());
        return NO_LUN_ID;
    }
    const std::string node = nodePath(KDR_ASMTMP_DEVPATH, devPath, id);
    if (node.empty()) return NO_LUN_ID;
    int rc = makeNode(fn, KDR_ASMTMP_DEVPATH, node, devPath,
                      "%s: Keldora Tmp ASM block device for disk %s, creating new entry %s");
    if (rc != 0) return rc;
    // Listed before its ownership is set, so a node stays in the list even when ownNode fails.
    asmtmpdevList.push_back(node);
    if (OsdepVdsManager::current().setDevShareable(devPath) != 0)
        ASM_LOG(KELDORA_WARN, "%s: Failed to make device %s shareable. Will perform on single node", fn,
                devPath.c_str());
    return ownNode(fn, node, user, group);
}

// Takes the disk paths, not the node names. Each name is worked out again from path and LUN id, so
// the paths must be the ones that createASMTMPNode was given. A disk whose id cannot be read ends
// the run with NO_LUN_ID.
int ASMService::deleteASMTMPNodes(const std::list<std::string>& devList) {
    const char* const fn = "deleteASMTMPNodes";
    for (const std::string& path : devList) {
        std::string id;
        if (OsdepVdsManager::current().fetchLunId(path, id) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to fetch lunid of disk %s", fn, path.c_str());
            return NO_LUN_ID;
        }
        const std::string node = nodePath(KDR_ASMTMP_DEVPATH, path, id);
        if (node.empty() || refusedFolder(fn, KDR_ASMTMP_DEVPATH)) continue;
        ASM_LOG(KELDORA_WARN, "%s: Keldora Tmp ASM block device %s for disk %s", fn, node.c_str(), path.c_str());
        removeNode(node);
    }
    return 0;
}

int ASMService::getOsDevice(const std::string& kdrdev, std::string& osdev) {
    // The prefix is five characters long: ORCL:DATA1 becomes /dev/oracleasm/disks/DATA1. Any other
    // name is passed on as it stands.
    const std::string path = kdrdev.compare(0, 5, "ORCL:") == 0 ? "/dev/oracleasm/disks/" + kdrdev.substr(5) : kdrdev;
    return OsdepVdsManager::current().getOsDevice(path, osdev);
}

// Appends the host devices in the order of the ASM names. It stops at the first that cannot be
// resolved, and osdevs then holds those before it.
int ASMService::getOsDevices(const std::list<std::string>& kdrdevs, std::list<std::string>& osdevs) {
    for (const std::string& k : kdrdevs) {
        std::string osdev;
        const int rc = getOsDevice(k, osdev);
        if (rc != 0) return rc;
        osdevs.push_back(osdev);
    }
    return 0;
}

// --- staging disk groups

std::string ASMService::stagingDiskgroupName(const std::string& uuid) {
    // The same uuid gives the same name, so a repeated request arrives at the same group:
    // "a1:b2.c3" becomes KDRA1_B2_C3. The capitals fit the way ASM keeps group names.
    std::string name = "kdr" + EscapeHelper::replaceInvalidChars(uuid, "/:. ", '_');
    // The cast to unsigned char is required, as toupper is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Returns the staging disk group on the given disks, used again where there is one and created
// otherwise. The partitions and LUN ids are gathered first, then findStagingVolume tries to mount
// what the disks hold. A group name from there leads to extendAndReuseStagingVolume, so staging
// disks added since then join the group; no name leads to createStagingVolume.
int ASMService::fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool unmap) {
    const char* const fn = "fetchStagingVolume";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::map<std::string, LunDesc> lunDescMap;
    bool preformatted = false;
    for (const StagingDiskDetails& disk : svd.getStagingDisks()) {
        std::string partition;
        if (dm.getUserPartition(disk.getDiskName(), partition) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, disk.getDiskName().c_str());
            return NO_USER_PARTITION;
        }
        std::string id;
        if (dm.fetchLunId(partition, id) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to fetch lunid of disk %s", fn, partition.c_str());
            return NO_LUN_ID;
        }
        // One preformatted disk sets this for the whole set. The disks are then expected to carry
        // a group, and failing to bring it up is an error instead of a reason to create one over
        // their content.
        if (disk.getDiskState() == StagingDiskDetails::PREFORMATTED) preformatted = true;
        LunDesc d;
        d.lunUuid = id;
        d.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
        lunDescMap.emplace(partition, d);
    }
    std::string dgName;
    const int found = findStagingVolume(lunDescMap, dgName);
    if (found != 0) {
        if (preformatted) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to find ASM disk group on preformatted staging disks!", fn);
            return found;
        }
        // These two codes say that the disks were read and that a disk without a group was found,
        // or no group at all. Any other code means that the question stayed open, and creating a
        // group then could overwrite one that is there.
        if (found != NO_DISKGROUP && found != NO_VOLUME_ON_STAGING) {
            ASM_LOG(KELDORA_WARN, "%s: Error %d while preparing ASM staging disks!", fn, found);
            return found;
        }
    }
    const std::string asmCompat = svd.getAsmCompatibility();
    const std::string dbCompat = svd.getAsmDatabaseCompatibility();
    // A name can be present even though the search failed: when some disks name a group and others
    // have no header, NO_VOLUME_ON_STAGING comes back with the name filled in. Such a set is
    // extended, not created anew.
    if (!dgName.empty()) {
        if (asmi().updateAsmCompatibility(dgName, asmCompat, dbCompat) != 0)
            ASM_LOG(KELDORA_WARN,
                    "%s: Failed to update ASM and/or RDBMS compatibility on diskgroup %s. Continuing...", fn,
                    dgName.c_str());
        // Set before the extension, so the caller knows the group's name even when extending it
        // fails.
        stagingVol = dgName;
        return extendAndReuseStagingVolume(lunDescMap, dgName, unmap);
    }
    ASM_LOG(KELDORA_INFO, "%s: Creating new ASM disk group from staging disks", fn);
    int rc = createStagingVolume(lunDescMap, svd.getUuid(), dgName, dbCompat, asmCompat, svd.getAsmAuSize());
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to create staging volume", fn);
        // The disk string is given to ASM once more before the second and last try, which covers a
        // first failure caused by disks that ASM had not discovered yet.
        asmi().addDiskstring(kPattern, true);
        rc = createStagingVolume(lunDescMap, svd.getUuid(), dgName, dbCompat, asmCompat, svd.getAsmAuSize());
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to create staging volume", fn);
            return rc;
        }
    }
    stagingVol = dgName;
    return 0;
}

// Tries twice, 30 seconds apart, to give freshly mapped disks time to appear. Disks without any
// group fail the first try as well, so creating a new staging group takes at least those 30
// seconds.
int ASMService::findStagingVolume(const std::map<std::string, LunDesc>& lunDescMap, std::string& dgName) {
    const char* const fn = "findStagingVolume";
    if (prepareVolumes(lunDescMap, dgName, true) == 0) return 0;
    ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing. Retrying in 30 seconds...", fn);
    Clock::sleepSeconds(30);
    const int rc = prepareVolumes(lunDescMap, dgName, true);
    if (rc != 0) ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing after retry", fn);
    return rc;
}

// Creates the group in an order that leaves the disks untouched for as long as possible: the nodes
// are found, then the disks are checked for use, and only then are they labelled and given to ASM.
int ASMService::createStagingVolume(const std::map<std::string, LunDesc>& lunDescMap, const std::string& compName,
                                    std::string& dgName, const std::string& dbCompat, const std::string& asmCompat,
                                    int auSize) {
    const char* const fn = "createStagingVolume";
    dgName = stagingDiskgroupName(compName);
    // A name already in use is only reported here. The outcome of createDiskgroup decides, and a
    // clash then comes back as NAME_TAKEN.
    if (asmi().isASMDiskgroup(dgName))
        ASM_LOG(KELDORA_WARN, "%s: unique volume group name for diskgroup %s exists in the cluster. Continuing...", fn,
                dgName.c_str());
    // The nodes are looked up before any label is written, so a missing one returns with the disks
    // unchanged.
    std::list<std::string> nodes;
    if (getKdrDiskList(lunDescMap, nodes) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find Keldora reference to Oracle ASM disks in staging volume details", fn);
        return NO_NODE;
    }
    // None is labelled unless none is in use by the host.
    for (const auto& entry : lunDescMap) {
        const int busy = OsdepVdsManager::current().checkDiskNotInUse(entry.first);
        if (busy != 0) return busy;
    }
    for (const auto& entry : lunDescMap) OsdepVdsManager::current().labelDisk(entry.first);
    ASM_LOG(KELDORA_INFO, "%s: Creating disk group %s as staging ASM disk group", fn, dgName.c_str());
    const std::string compUuid = EscapeHelper::replaceInvalidChars(compName, "/:. ", '_');
    if (asmi().createDiskgroup(nodes, dgName, compUuid, dbCompat, asmCompat, auSize) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to create disk group %s", fn, dgName.c_str());
        // Asks for the name again to tell a clash with an existing group from other reasons for
        // the failure.
        if (asmi().isASMDiskgroup(dgName)) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to create diskgroup %s, as it already exists in the cluster", fn,
                    dgName.c_str());
            return NAME_TAKEN;
        }
        return CREATE_FAILED;
    }
    return 0;
}

// Brings the staging disks that are not yet members into the group. When all of them are members
// already it returns 0 at once, without a rebalance or a wait.
int ASMService::extendAndReuseStagingVolume(const std::map<std::string, LunDesc>& lunDescMap,
                                            const std::string& dgName, bool unmap) {
    const char* const fn = "extendAndReuseStagingVolume";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::list<std::string> nodes;
    if (getKdrDiskList(lunDescMap, nodes) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find Keldora node referencing Oracle ASM disks in staging volume details",
                fn);
        return NO_NODE;
    }
    std::list<std::string> members;
    if (asmi().getASMDisks(dgName, members, "") != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to fetch disks corresponding to diskgroup %s", fn, dgName.c_str());
        return NO_MEMBERS;
    }
    // A member listed under another path of the node's disk is that node already.
    std::set<dev_t> memberDevices;
    for (const std::string& m : members) {
        dev_t rdev = 0;
        if (deviceNumber(m, rdev)) memberDevices.insert(rdev);
    }
    std::vector<std::string> added;
    for (const std::string& node : nodes) {
        // The name is compared first and the device number second. ASM may list a member as
        // /dev/rdsk/c1t1d0s0 while the node has its own name in the node folder; by name alone
        // that member would look new and be labelled while in use.
        if (std::find(members.begin(), members.end(), node) != members.end()) continue;
        dev_t rdev = 0;
        if (deviceNumber(node, rdev) && memberDevices.count(rdev) != 0) continue;
        ASM_LOG(KELDORA_INFO, "%s: Adding disk %s for extending VG", fn, node.c_str());
        added.push_back(node);
        std::string id;
        // The node may have been built from another path of the LUN, so its name does not lead
        // back to an entry of lunDescMap. The id read from the device does.
        const int rc = dm.fetchScsiLunUuid(node, id);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to extract UUID of %s for extending VG", fn, node.c_str());
            return rc;
        }
        ASM_LOG(KELDORA_INFO, "%s: Extracted UUID %s of disk %s for extending VG", fn, id.c_str(), node.c_str());
        for (const auto& entry : lunDescMap) {
            // The LUN of that id only: another LUN's longer id may hold it.
            if (entry.first.empty() || ::strcasecmp(entry.second.lunUuid.c_str(), id.c_str()) != 0) continue;
            const int busy = dm.checkDiskNotInUse(entry.first);
            if (busy != 0) return busy;
            ASM_LOG(KELDORA_INFO, "%s: Formatting disk %s for extending VG", fn, entry.first.c_str());
            dm.labelDisk(entry.first);
        }
    }
    if (added.empty()) {
        ASM_LOG(KELDORA_INFO, "%s: Not extending staging diskgroup %s", fn, dgName.c_str());
        return 0;
    }
    // Adding starts only after the loop above has checked and labelled all new disks, so a busy
    // one returns before the group is changed.
    for (const std::string& node : added) {
        if (asmi().addDiskToDiskgroup(dgName, node) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to extend diskgroup %s with new staging disks", fn, dgName.c_str());
            return EXTEND_FAILED;
        }
    }
    // With unmap there is no rebalance here, only a wait of 120 seconds. Otherwise a rebalance is
    // requested and 60 seconds pass before its result is looked at, so the wait is spent after a
    // failure too.
    if (unmap) {
        Clock::sleepSeconds(120);
    } else {
        const int rc = asmi().rebalanceDiskgroup(dgName, kRebalancePower);
        Clock::sleepSeconds(60);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to rebalance Oracle ASM diskgroup %s after adding disk", fn,
                    dgName.c_str());
            return REBALANCE_FAILED;
        }
    }
    ASM_LOG(KELDORA_WARN, "%s: Extended staging diskgroup %s", fn, dgName.c_str());
    return 0;
}

// --- release before LUN removal

int ASMService::deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool /*stale*/, bool permanentUnmap,
                                  bool ignoreDeps) {
    // Runs while the LUNs are still mapped. It collects the disk groups on them from the nodes,
    // from raw slices where there is no node, and from node names for LUNs the host did not list.
    // Groups that consist wholly of these LUNs are then taken down. The nodes found are left for
    // postDeactivateVolumes to remove, except that getKdrBlockDevice drops stale ones it meets. A
    // non-zero result means that a group could not be released.
    const char* const fn = "deactivateVolumes";
    std::map<std::string, LunDesc> blockDevMap;
    // Not fatal: a LUN that is missing from the map is looked for by its node name further down.
    if (OsdepVdsManager::current().findAllDevices(lunDescList, blockDevMap, true) != 0)
        ASM_LOG(KELDORA_WARN, "%s: Failed to find block devices for luns being deactivated", fn);
    std::vector<std::string> nodes;
    std::set<std::string> diskgroups;
    for (const auto& entry : blockDevMap) {
        std::string node;
        const int nrc = getKdrBlockDevice(entry.first, entry.second.lunUuid, node, blockDevMap);
        // A folder that is no longer root's alone is not read; a disk group ASM reads
        // through a node of this LUN there may still be mounted.
        if (nrc == NODE_FAILED && folderNamesLun(entry.second.lunUuid)) {
            ASM_LOG(KELDORA_WARN, "%s: Cannot tell the diskgroup of the node of lun %s in %s; its luns are kept", fn,
                    entry.second.lunUuid.c_str(), KDR_ASM_DEVPATH);
            return NODE_FAILED;
        }
        if (nrc != 0) {
            // Without a node ASM may still read the LUN through its own slice (a disk
            // string of /dev/rdsk/*): the header there names its disk group.
            if (!asmi().isASMInstanceRunning() && !asmi().hasASMIndication()) continue;
            // Only hosts with a running instance or some sign of ASM get this far; on others a LUN
            // without a node has no group to release. A refused folder that holds no name for this
            // LUN leads here as well.
            const std::string raw = "/dev/rdsk/" + osdep_text::baseName(entry.first);
            const std::string dg = asmi().getDeviceDiskgroup(raw);
            if (dg.empty()) continue;
            ASM_LOG(KELDORA_INFO, "%s: lun %s has no node; its slice %s holds diskgroup %s", fn,
                    entry.second.lunUuid.c_str(), raw.c_str(), dg.c_str());
            // The slice is listed along with the nodes, because releaseCheck compares the group's
            // members with this list.
            nodes.push_back(raw);
            diskgroups.insert(dg);
            continue;
        }
        nodes.push_back(node);
        const std::string dg = asmi().getDeviceDiskgroup(node);
        if (!dg.empty()) diskgroups.insert(dg);
    }
    // A LUN the disk listing did not show (its identity could not be read this time) may
    // still be behind its node, read by a mounted disk group: its node counts.
    if (!refusedFolder(fn, KDR_ASM_DEVPATH)) {
        for (const LunDesc& lun : lunDescList) {
            const bool listed = std::any_of(blockDevMap.begin(), blockDevMap.end(), [&](const auto& e) {
                return ::strcasecmp(e.second.lunUuid.c_str(), lun.lunUuid.c_str()) == 0;
            });
            if (listed) continue;
            for (const std::string& node : nodesNamedFor(lun.lunUuid)) {
                struct stat st;
                if (nodeStatus(node, st) != 0 || !S_ISCHR(st.st_mode)) continue;
                // A node found through a listed LUN is not taken twice. A duplicate would make the
                // list differ from the member list in releaseCheck even when both hold the same
                // disks.
                if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
                ASM_LOG(KELDORA_INFO, "%s: lun %s is not listed; reading its node %s", fn, lun.lunUuid.c_str(),
                        node.c_str());
                nodes.push_back(node);
                const std::string dg = asmi().getDeviceDiskgroup(node);
                if (!dg.empty()) diskgroups.insert(dg);
            }
        }
    }
    // Only logs; no node is released here. The message is used as a format and needs three %s when
    // a group is passed and two when the pointer is null.
    auto released = [&](const char* message, const std::string* dg) {
        for (const std::string& node : nodes) {
            if (dg != nullptr)
                ASM_LOG(KELDORA_INFO, message, fn, node.c_str(), dg->c_str());
            else
                ASM_LOG(KELDORA_INFO, message, fn, node.c_str());
        }
    };
    const char* const unlisted =
        "%s: Any Keldora node references %s for Oracle ASM disk would be cleaned up post lun removal";
    if (diskgroups.size() > 1) {
        ASM_LOG(KELDORA_INFO, "%s: Disks to be cleaned up span more than one diskgroup", fn);
        // Every group passes its checks before any is touched: one that refuses leaves
        // them all as they are.
        std::vector<std::string> toClean;
        for (const std::string& dg : diskgroups) {
            Release what = Release::Keep;
            const int rc = releaseCheck(fn, dg, nodes, what);
            // Nothing has been changed at this point. If DATA passes and FRA turns out to hold
            // other disks too, FOREIGN_DISKS is returned and DATA is still as it was.
            if (rc != 0) return rc;
            // Groups to be kept, with or without a switch file, drop out here and are not an
            // error.
            if (what == Release::CleanUp) toClean.push_back(dg);
        }
        for (const std::string& dg : toClean) {
            const int rc = cleanupDiskgroup(dg, permanentUnmap, ignoreDeps);
            if (rc != 0) {
                ASM_LOG(KELDORA_WARN, "%s: Failed to cleanup diskgroup %s", fn, dg.c_str());
                return rc;
            }
        }
        released("%s: Any Keldora node references %s for Oracle ASM diskgroups would be cleaned up post lun removal",
                 nullptr);
        Clock::sleepSeconds(60);
        return 0;
    }
    if (diskgroups.empty()) {
        ASM_LOG(KELDORA_WARN, "%s: No ASM diskgroups found on disks", fn);
        released("%s: Any Keldora node references %s to Oracle ASM disk would be cleaned up post lun removal", nullptr);
        return 0;
    }
    const std::string dg = *diskgroups.begin();
    const char* const laterOf =
        "%s: Any Keldora node references %s for Oracle ASM disk of diskgroup %s would be cleaned up post lun removal";
    Release what = Release::Keep;
    int rc = releaseCheck(fn, dg, nodes, what);
    if (rc != 0) return rc;
    // The three outcomes differ in the wait as well. Keep returns at once, KeepForSwitch skips the
    // cleanup but still waits 60 seconds, and CleanUp does both.
    if (what == Release::Keep) {
        released(unlisted, nullptr);
        return 0;
    }
    if (what == Release::CleanUp) {
        rc = cleanupDiskgroup(dg, permanentUnmap, ignoreDeps);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to cleanup diskgroup %s", fn, dg.c_str());
            return rc;
        }
    }
    released(laterOf, &dg);
    Clock::sleepSeconds(60);
    return 0;
}

// Decides what is to happen to one group and changes nothing. CleanUp requires that all its listed
// members are among the nodes. Keep applies when none are, or when a group that is not mounted
// cannot be listed. A switch file gives KeepForSwitch or SWITCH_FORBIDS, and a partial overlap
// gives FOREIGN_DISKS. The nodes are taken by value because they are sorted here for the binary
// searches.
int ASMService::releaseCheck(const char* fn, const std::string& dg, std::vector<std::string> nodes, Release& what) {
    what = Release::Keep;
    bool inSwitch = false;
    bool removalAllowed = false;
    const int rc = asmi().checkDGSwitchStatus(dg, inSwitch, removalAllowed);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find diskgroup switch status for %s", fn, dg.c_str());
        return rc;
    }
    // A switch file is considered before the member list: the group itself is left alone, and the
    // file alone says whether its disks may go.
    if (inSwitch) {
        ASM_LOG(KELDORA_INFO, "%s: Found switch file while cleaning up disks for diskgroup %s", fn, dg.c_str());
        if (!removalAllowed) {
            ASM_LOG(KELDORA_WARN, "%s: Switch file does not allow removing disks of diskgroup %s", fn, dg.c_str());
            return SWITCH_FORBIDS;
        }
        ASM_LOG(KELDORA_INFO,
                "%s: Removing disks of diskgroup %s without cleaning up the diskgroup as switch file is present", fn,
                dg.c_str());
        what = Release::KeepForSwitch;
        return 0;
    }
    std::sort(nodes.begin(), nodes.end());
    std::list<std::string> listed;
    const int lrc = asmi().getASMDisks(dg, listed, nodes.empty() ? std::string() : nodes.front());
    if (lrc != 0) {
        // Unlisted, a mounted group may have disks besides these: refused as one with foreign disks is.
        if (asmi().isDiskgroupMounted(dg, "")) {
            ASM_LOG(KELDORA_WARN,
                    "%s: Failed to fetch disks corresponding to mounted diskgroup %s. Its disks are not removed", fn,
                    dg.c_str());
            return lrc;
        }
        ASM_LOG(KELDORA_WARN,
                "%s: Failed to fetch disks corresponding to diskgroup %s. Removing devices without cleaning up "
                "diskgroup",
                fn, dg.c_str());
        // The outcome is still Keep from the start of the function, so the LUNs may be removed
        // without any cleanup of the group.
        return 0;
    }
    // A member ASM lists under another path of a node's disk (the LUN's own slice) is that
    // node: the same device number.
    std::map<dev_t, std::string> nodeOf;
    for (const std::string& n : nodes) {
        dev_t rdev = 0;
        if (deviceNumber(n, rdev)) nodeOf.emplace(rdev, n);
    }
    std::vector<std::string> members;
    for (const std::string& m : listed) {
        dev_t rdev = 0;
        // A member that is a node already, or whose number cannot be read, keeps its own name;
        // another is replaced by the node with the same number. If /dev/rdsk/c3t0d0s0 shares its
        // number with the node c3t0d0s0-60A9, it counts as that node and not as a foreign disk.
        const auto same = std::binary_search(nodes.begin(), nodes.end(), m) || !deviceNumber(m, rdev)
                              ? nodeOf.end()
                              : nodeOf.find(rdev);
        members.push_back(same == nodeOf.end() ? m : same->second);
    }
    std::sort(members.begin(), members.end());
    size_t inList = 0;
    // Each hit adds one. With nodes n1 and n2 and members n1, n2 and x the count is 2 of 3, so the
    // group has a foreign disk and is refused. A member that could not be matched by number falls
    // on that side too, and a group without listed members counts 0 and is kept.
    for (const std::string& m : members) inList += std::binary_search(nodes.begin(), nodes.end(), m);
    if (inList == 0) {
        ASM_LOG(KELDORA_WARN,
                "%s: Diskgroup %s has none of the disks in the list of luns being deactivated. Skip cleaning the "
                "diskgroup",
                fn, dg.c_str());
        return 0;
    }
    if (inList < members.size()) {
        ASM_LOG(KELDORA_WARN,
                "%s: Diskgroup %s has a mix of foreign disks and the list of luns being deactivated! Failing with out "
                "cleaning the diskgroup",
                fn, dg.c_str());
        return FOREIGN_DISKS;
    }
    // Only the message differs. Nodes n1 and n2 with the single member n1 still lead to cleanup,
    // since the group lies wholly within the disks being removed.
    if (members == nodes)
        ASM_LOG(KELDORA_INFO,
                "%s: All disks being deactivated are part of Diskgroup %s. Diskgroup will be cleaned up before "
                "cleaning up disks",
                fn, dg.c_str());
    else
        ASM_LOG(KELDORA_WARN,
                "%s: Some disks being deactivated are not part of diskgroup %s, diskgroup will still be cleaned up as "
                "its disks are a subset of disks being cleaned up",
                fn, dg.c_str());
    what = Release::CleanUp;
    return 0;
}

// Takes the group down step by step: start dependencies, mount, cluster resource, and at the end
// the group itself if the unmap is permanent. A failure in one of the first three steps returns at
// once and leaves the later ones undone, so the group is not dropped while it may still be in use.
int ASMService::cleanupDiskgroup(const std::string& dgname, bool permanentUnmap, bool ignoreDeps) {
    const char* const fn = "cleanupDiskgroup";
    int rc = asmi().removeCRSStartDependency(dgname);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to find/remove some CRS dependencies for disk group %s", fn, dgname.c_str());
        return rc;
    }
    rc = asmi().unmountDiskgroup(dgname, false, ignoreDeps);
    // An error from the dismount matters only while the group is still mounted; a group that was
    // down already goes on to the next step.
    if (rc != 0 && asmi().isDiskgroupMounted(dgname, "")) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to dismount disk group %s", fn, dgname.c_str());
        return rc;
    }
    rc = asmi().stopDiskgroup(dgname, "", false);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to stop disk group %s", fn, dgname.c_str());
        return rc;
    }
    // The order of the conditions is the rule: the group is dropped only after its cluster
    // resource was cleared and only for a permanent unmap. A failed drop is logged and does not
    // change the result, as the group is already dismounted.
    if (asmi().clearCRSResource(dgname) == 0 && permanentUnmap && asmi().dropDiskgroup(dgname) != 0)
        ASM_LOG(KELDORA_WARN, "%s: Failed to drop disk group %s", fn, dgname.c_str());
    return 0;
}

// The second half of the release: deletes the nodes of the given LUNs, other than busy ones. It
// returns 0 in every case, a refused or unreadable folder included, so the caller does not fail
// over leftover nodes.
int ASMService::postDeactivateVolumes(const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns) {
    const char* const fn = "postDeactivateVolumes";
    if (refusedFolder(fn, KDR_ASM_DEVPATH)) return 0;
    DIR* dir = ::opendir(KDR_ASM_DEVPATH);
    if (dir == nullptr) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to open %s for finding scsi devices", fn, KDR_ASM_DEVPATH);
        return 0;
    }
    // The names are gathered before any is deleted, because readdir makes no promise about entries
    // that are removed while it is reading.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = KDR_ASM_DEVPATH + name;
        for (const LunDesc& lun : lunDescList) {
            // The whole id behind the name's "-" (per-path and LUN-id nodes alike): an id
            // that only ends another LUN's is not that LUN.
            const std::string& id = lun.lunUuid;
            if (!namesLun(name, id)) continue;
            // The node of a busy LUN stays, since a process may still have the disk open through
            // it.
            if (busyLuns.count(id)) {
                ASM_LOG(KELDORA_INFO, "%s: Not cleaning up any Keldora node references %s for busy Oracle ASM device",
                        fn, path.c_str());
                uint32_t procs = 0;
                UnixUtils::instance().checkFSProcs(path, procs);
            } else {
                ASM_LOG(KELDORA_INFO, "%s: Cleaning up any Keldora node references %s for Oracle ASM disk", fn,
                        path.c_str());
                removeNode(path);
            }
            // One matching LUN settles the entry, so a LUN given twice in the list does not handle
            // the node a second time.
            break;
        }
    }
    return 0;
}

// --- disk groups of restored images

bool ASMService::multiDiskVolumeSupported() { return asmi().isASMInstanceRunning(); }

bool ASMService::isASMDiskgroup(const std::string& diskgroup) { return asmi().isASMDiskgroup(diskgroup); }

bool ASMService::isASMDisk(const std::string& disk, std::string& dgname) {
    // dgname is written in either case and comes back empty when the disk names no group, which is
    // also what makes the result false.
    dgname = asmi().getDeviceDiskgroup(disk);
    return !dgname.empty();
}

bool ASMService::isASMDisk(const std::string& disk) {
    std::string dg;
    return isASMDisk(disk, dg);
}

// vmDev is the name of a disk group here. Its members, as ASM lists them, go into pvList; each is
// then resolved to the host's device, and the extents are read from that. The results are appended
// to what the caller's lists hold, and after a failure they may be partly filled.
int ASMService::findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                                  std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) {
    const char* const fn = "findVMDiskExtents";
    std::list<std::string> disks;
    int rc = asmi().getASMDisks(vmDev, disks, "");
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to fetch disks corresponding to diskgroup %s", fn, vmDev.c_str());
        return rc;
    }
    pvList.insert(pvList.end(), disks.begin(), disks.end());
    std::list<std::string> devices;
    rc = getOsDevices(disks, devices);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to fetch block device corresponding to some ASM disks of diskgroup %s", fn,
                vmDev.c_str());
        return rc;
    }
    for (const std::string& device : devices) {
        rc = OsdepVdsManager::current().findDevLunExtents(device, lunExtents, virtualDisks);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to fetch extents corresponding to disk %s of diskgroup %s", fn,
                    device.c_str(), vmDev.c_str());
            return rc;
        }
    }
    return 0;
}

int ASMService::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                               const std::vector<LunDesc>& lunDescList, std::string& catalogString) {
    // Describes a disk group as a logicalVolume element. An empty catalogString starts a new
    // element, while a filled one is parsed and added to. The string is replaced only at the very
    // end, so after a failure the caller still has its old text.
    const char* const fn = "getVolMetadata";
    XmlCommandPtr lv(catalogString.empty() ? new XmlCommand("logicalVolume", 0u)
                                           : unix_text::parseDocument(catalogString).release());
    if (!lv) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to deserialize XML string", fn);
        return NOT_XML;
    }
    std::vector<std::string> disks;
    std::vector<LunExtent> extents;
    std::vector<LunDesc> descriptors;
    int rc = findVMDiskExtents(volPath, disks, extents, descriptors);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to fetch disks corresponding to diskgroup %s", fn, volPath.c_str());
        return rc;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    for (LunExtent& extent : extents) {
        const auto known = std::find(lunDescList.begin(), lunDescList.end(), extent.getLunDesc());
        // Where the caller knows the LUN, its own descriptor is the one written to the metadata,
        // in place of the equal one found on the host.
        if (known != lunDescList.end()) extent.setLunDesc(*known);
        std::string objectsXml;
        rc = dm.getLunExtentMetadata(std::vector<LunExtent>(1, extent), "", diskmap, objectsXml);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to lun extent metadata for volume %s", fn, volPath.c_str());
            return rc;
        }
        XmlCommandPtr objects = unix_text::parseDocument(objectsXml);
        lv->inheritChildren(objects.get());
    }
    // A disk group has no separate volume beneath it here, so the group's name serves as volume
    // name, group name and unique id. scanVolumeAndUpdateMetadata reads isLVM and vgName back when
    // the image is restored.
    lv->addAttr("isLVM", "true");
    lv->addAttr("lvmType", "asm");
    lv->addAttr("vgName", volPath);
    lv->addAttr("volName", volPath);
    lv->addAttr("uniqueId", volPath);
    lv->addAttr("mountOptions", "");
    lv->addAttr("fsType", KDR_FS_TYPE_RAWFS);
    catalogString = lv->serialize(false);
    return 0;
}

int ASMService::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& /*voluuid*/,
                                            std::map<std::string, FILE*> /*configFiles*/, bool& avoidRescan,
                                            const std::vector<SanPortDetails>& zjmSanPorts,
                                            const std::vector<SanPortDetails>& hostSanPorts,
                                            const std::string& restoreOptions,
                                            const std::vector<std::string>& volMap) {
    // Brings a backed-up disk group up on this host. The disks named in the metadata are scanned
    // for, a target name is chosen, the group is renamed and mounted under it, and disks added to
    // the image later are joined to it. The metadata is rewritten only when all of this has
    // worked, so after a failure the caller still has the text it passed in.
    const char* const fn = "scanVolumeAndUpdateMetadata";
    XmlCommandPtr lv = unix_text::parseDocument(metadata);
    if (!lv) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to scan ASM volume : Failed to deserialize XML string", fn);
        return NOT_XML;
    }
    if (lv->name != "logicalVolume") {
        ASM_LOG(KELDORA_WARN, "%s: Failed to scan ASM volume : Invalid XML string", fn);
        return XML_CONTENT_MISSING;
    }
    // An absent isLVM reads as false, so the metadata has to carry the mark that getVolMetadata
    // sets.
    if (lv->optValue("isLVM", "false") == "false") {
        ASM_LOG(KELDORA_WARN, "%s: Failed to scan LVM volume from metadata: Not an LVM volume", fn);
        return XML_CONTENT_MISSING;
    }
    const std::string vgName = lv->optValue("vgName", "");
    const std::string vgUuid = lv->optValue("vgUuid", "");

    HostObjectScan scan;
    int rc = scan.parse(*lv);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to parse ASM volume from volume metadata", fn);
        return rc;
    }
    rc = scan.scan(avoidRescan, zjmSanPorts, hostSanPorts);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to scan ASM volume from volume metadata", fn);
        return rc;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::vector<std::string> devices;
    std::vector<std::string> newDisks;
    std::map<std::string, LunDesc> newLuns;
    for (const ScanMap& m : scan.maps) {
        std::string partition;
        rc = dm.getUserPartition(m.device_, partition);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s", fn, m.device_.c_str());
            return rc;
        }
        // A new disk was not part of the backed-up group, so it must stay out of the list whose
        // headers are renamed. It is kept twice: by its scanned device for the use check and the
        // label, and by its partition for the node.
        if (m.uuid_ == kNewPv) {
            newDisks.push_back(m.device_);
            newLuns.emplace(partition, m.lunDesc_);
        } else {
            devices.push_back(partition);
        }
    }
    std::string preferred;
    rc = preferredDiskgroupName(vgName, restoreOptions, volMap, preferred);
    if (rc != 0) return rc;
    std::string target;
    std::vector<std::string> added;
    // Passed along so that a group which already contains the new disks, for example from an
    // earlier run, is still recognised as the image's own.
    for (const auto& l : newLuns) added.push_back(l.first);
    rc = discoverVolumeManager(devices, vgName, vgUuid, preferred, target, added);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to discover ASM volume group while scanning volume metadata", fn);
        return rc;
    }
    // Can only follow the discovery above, which settles the target name; disks are added to that
    // group and to no other.
    if (!newDisks.empty()) {
        rc = addNewDisks(newDisks, newLuns, target);
        if (rc != 0) return rc;
        // The mark is cleared once the disks are members. Left in, a later scan of this metadata
        // would take them for new again and label disks that hold data.
        for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next)
            if (ho->name == "hostObject" && ho->optValue("pvUuid", "") == kNewPv) ho->addAttr("pvUuid", "");
        ASM_LOG(KELDORA_INFO, "%s: Extended staging diskgroup %s", fn, target.c_str());
    }
    // The final name can differ from the backed-up one, and later steps such as importVolume find
    // the group by what is written here.
    lv->addAttr("volName", target);
    lv->addAttr("vgName", target);
    metadata = lv->serialize(false);
    return 0;
}

// Joins new disks to the restored group: check, label, make nodes, add, rebalance. The target has
// to be a group that ASM already knows, as none is created here.
int ASMService::addNewDisks(const std::vector<std::string>& newDisks, const std::map<std::string, LunDesc>& newLuns,
                            const std::string& target) {
    const char* const fn = "scanVolumeAndUpdateMetadata";
    OsdepVdsManager& dm = OsdepVdsManager::current();
    // Checking and labelling are separate loops, so no label is written until all the new disks
    // have been found not in use.
    for (const std::string& disk : newDisks) {
        const int busy = dm.checkDiskNotInUse(disk);
        if (busy != 0) return busy;
    }
    for (const std::string& disk : newDisks) dm.labelDisk(disk);
    std::string ignored;
    // Without doMount only the nodes and the disk string are set up. The new disks belong to no
    // group yet, so there is nothing to mount and no name to get back.
    int rc = prepareVolumes(newLuns, ignored, false);
    if (rc != 0 && rc != NO_DISKGROUP) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing. Retrying in 30 seconds...", fn);
        Clock::sleepSeconds(30);
        rc = prepareVolumes(newLuns, ignored, false);
        if (rc != 0 && rc != NO_DISKGROUP) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing after retry", fn);
            return rc;
        }
    }
    std::list<std::string> nodes;
    // prepareVolumes carries on past a disk it could not prepare, so this lookup is what notices a
    // missing node before the group is changed.
    if (getKdrDiskList(newLuns, nodes) != 0) {
        ASM_LOG(KELDORA_WARN,
                "%s: Failed to find Keldora node referencing Oracle ASM disks in staging volume details", fn);
        return NO_NODE;
    }
    for (const std::string& node : nodes) {
        if (asmi().addDiskToDiskgroup(target, node) != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to extend diskgroup %s with new disk %sn", fn, target.c_str(),
                    node.c_str());
            return EXTEND_FAILED;
        }
    }
    rc = asmi().rebalanceDiskgroup(target, kRebalancePower);
    // The wait comes before the result is judged, so it is spent after a failed rebalance as well.
    Clock::sleepSeconds(60);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to rebalance Oracle ASM diskgroup %s after adding disk", fn, target.c_str());
        return REBALANCE_FAILED;
    }
    return 0;
}

// Mounts the disk group that the metadata names, unless it is mounted already. Metadata of
// something other than a volume group is no error and returns 0 with nothing done.
int ASMService::importVolume(const std::string& volMeta) {
    const char* const fn = "importVolume";
    ASM_LOG(KELDORA_INFO, "%s: importVolume %s", fn, volMeta.c_str());
    VolumeDetails details;
    const int rc = OsdepVdsManager::current().getVolumeDetailsFromMetadata(volMeta, details);
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to get volume details from meta for importing %s", fn, volMeta.c_str());
        return rc;
    }
    if (!details.isLvm()) return 0;
    const std::string dg = details.getVgName();
    if (dg.empty()) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to read vgName from %s", fn, volMeta.c_str());
        return XML_CONTENT_MISSING;
    }
    if (!asmi().isDiskgroupMounted(dg, "")) {
        const int mounted = asmi().mountDiskgroup(dg);
        if (mounted != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to mount disk group %s in mapped disks", fn, dg.c_str());
            // A mount that reports an error is forgiven when the group turns out to be up; only
            // one that is still down returns the code.
            if (!asmi().isDiskgroupMounted(dg, "")) return mounted;
        }
    }
    return 0;
}

// Finds the name wished for the restored group. The volume map is asked first and the restore
// options second; with neither, preferred stays as the caller passed it and the result is 0. For
// vgName DATA, an entry with the backed-up name DATA and the mounted name DATA_T gives DATA_T.
int ASMService::preferredDiskgroupName(const std::string& vgName, const std::string& restoreOptions,
                                       const std::vector<std::string>& volMap, std::string& preferred) {
    const char* const fn = "scanVolumeAndUpdateMetadata";
    // Whole documents only: read up to a flaw ("DATA&X" taken as "DATA"), a name could
    // turn into another group's, this host's own among them.
    for (const std::string& text : volMap) {
        XmlCommandPtr entry = unix_text::parseWholeDocument(text);
        // A map entry that cannot be read is skipped, since the others may still match. Unreadable
        // restore options are an error further down, because the wish they held would be lost
        // without notice.
        if (!entry) continue;
        const std::string mounted = entry->optValue("mountedvgname", "");
        const std::string backedUp = entry->optValue("backedupvgname", "");
        // The second half accepts metadata that was already rewritten: after a scan its vgName is
        // the mounted name and no longer the backed-up one.
        if (!mounted.empty() && (backedUp == vgName || mounted == vgName)) {
            ASM_LOG(KELDORA_INFO, "Using preferred diskgroup name %s from mounted volume map for backup diskgroup %s",
                    mounted.c_str(), backedUp.c_str());
            preferred = mounted;
            return 0;
        }
    }
    if (restoreOptions.empty()) return 0;
    XmlCommandPtr options = unix_text::parseWholeDocument(restoreOptions);
    if (!options) {
        ASM_LOG(KELDORA_INFO,
                "%s - Failed to get restore options from metadata : Failed to deserialize restore options %s", fn,
                restoreOptions.c_str());
        return XML_CONTENT_MISSING;
    }
    if (options->name != "restore-options") {
        ASM_LOG(KELDORA_WARN, "%s - Failed to get restore options from metadata : restore options element missing",
                fn);
        return XML_CONTENT_MISSING;
    }
    // The first volgroupname option that has a value attribute is taken. If that value is empty
    // the search still ends, and discoverVolumeManager treats the empty name as no wish at all.
    for (const XmlCommand* o = options->children; o != nullptr; o = o->next) {
        if (o->name != "restore-option" || o->optValue("name", "") != "volgroupname" || !o->attributes.count("value"))
            continue;
        preferred = o->optValue("value", "");
        ASM_LOG(KELDORA_INFO, "Using preferred diskgroup name %s from restore options", preferred.c_str());
        break;
    }
    return 0;
}

bool ASMService::holdsDevices(const std::string& dg, const std::vector<std::string>& devices,
                              const std::vector<std::string>& added) {
    // The headers of a copy name its source's disk group, so only the group's member list
    // tells the image's own group from one of this host's; a node and its disk share
    // their device number.
    auto deviceOf = [](const std::string& path, dev_t& rdev) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return false;
        rdev = st.st_rdev;
        return true;
    };
    std::list<std::string> listed;
    // With no devices, or with a member list that cannot be read, the group is not taken for the
    // image's own.
    if (devices.empty() || asmi().getASMDisks(dg, listed, "") != 0) return false;
    std::set<dev_t> members;
    for (const std::string& m : listed) {
        dev_t rdev = 0;
        // A member without a device number could be any disk, so the question is answered with no
        // rather than guessed.
        if (!deviceOf(m, rdev)) return false;
        members.insert(rdev);
    }
    std::set<dev_t> image;
    for (const std::string& d : devices) {
        dev_t rdev = 0;
        if (!deviceOf(d, rdev) || members.count(rdev) == 0) return false;
        image.insert(rdev);
    }
    // New disks may be members but need not be, so they widen the allowed set without being
    // required. One whose number cannot be read is left out.
    for (const std::string& d : added) {
        dev_t rdev = 0;
        if (deviceOf(d, rdev)) image.insert(rdev);
    }
    // The image's disks are known to be members by now; this asks the reverse, that no member lies
    // outside. For image disks d1 and d2 with d3 added, the members d1, d2 or d1, d2, d3 pass,
    // while d1, d2, d4 fails. std::includes needs sorted ranges, which the sets provide.
    return std::includes(image.begin(), image.end(), members.begin(), members.end());
}

// Chooses the group's final name, renames the disk headers to it, then makes nodes and mounts. If
// ASM already has the group and it holds just these disks, it is used again and the rename is
// skipped, which lets a repeated scan succeed.
int ASMService::discoverVolumeManager(std::vector<std::string> devList, const std::string& vgName,
                                      const std::string& /*vgUuid*/, const std::string& useVgname,
                                      std::string& newVg, const std::vector<std::string>& addedDevices) {
    const char* const fn = "discoverVolumeManager";
    // Held to the end of the function, through the rename, the mount and the retry wait. Released
    // after the name was chosen, it would let a second job holding this lock see the same name as
    // free and take it too.
    std::unique_lock<std::shared_timed_mutex> naming(MntVolgroupNameMutex);
    // The first disk's header speaks for the set. Without disks the header is empty, and no
    // existing group can then be used again.
    const std::string header = devList.empty() ? std::string() : asmi().getDeviceDiskgroup(devList.front());
    if (!useVgname.empty()) {
        // A wished name that is in use is accepted only if the header names it and the members are
        // these disks. Otherwise the call fails with NAME_TAKEN and does not fall back to a
        // generated name.
        if (asmi().isASMDiskgroup(useVgname)) {
            if (::strcasecmp(header.c_str(), useVgname.c_str()) == 0 && holdsDevices(useVgname, devList, addedDevices)) {
                ASM_LOG(KELDORA_INFO, "%s: Reusing already discovered diskgroup %s", fn, header.c_str());
                newVg = header;
                return 0;
            }
            ASM_LOG(KELDORA_WARN,
                    "%s: Failed to honor restore option for naming target disk group as %s. Diskgroup already exists",
                    fn, useVgname.c_str());
            return NAME_TAKEN;
        }
        newVg = useVgname;
    } else {
        ASM_LOG(KELDORA_INFO, "%s: check ASM diskgroup from device %s - from metadata %s", fn, header.c_str(),
                vgName.c_str());
        // Headers that differ from the metadata can come from an earlier rename: with DATA in the
        // metadata and DATA_1 in the headers, the members of DATA_1 show whether it is this image.
        // Where the header still has the backed-up name, this branch is skipped and a fresh name
        // is generated.
        if (!header.empty() && ::strcasecmp(header.c_str(), vgName.c_str()) != 0 && asmi().isASMDiskgroup(header)) {
            if (!holdsDevices(header, devList, addedDevices)) {
                ASM_LOG(KELDORA_WARN,
                        "%s: Diskgroup %s named in the image's disk headers is another disk group of this host", fn,
                        header.c_str());
                return NAME_TAKEN;
            }
            ASM_LOG(KELDORA_INFO, "%s: Reusing already discovered diskgroup %s", fn, header.c_str());
            newVg = header;
            return 0;
        }
        newVg = asmi().generateDGName(vgName);
        if (newVg.empty()) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to generate unique diskgroup name based on diskgroup name %s", fn,
                    vgName.c_str());
            return NO_UNIQUE_NAME;
        }
    }
    ASM_LOG(KELDORA_INFO, "%s: Using %s as target disk group name", fn, newVg.c_str());
    ASM_LOG(KELDORA_WARN, "%s: Renaming disk group in mapped disks from %s to %s", fn, vgName.c_str(), newVg.c_str());
    const std::list<std::string> devices(devList.begin(), devList.end());
    int rc = asmi().renameDiskgroup(devices, vgName, newVg);
    // This one result code opens a second way, the rename through temporary nodes. If the device
    // manager sees no need for such nodes the code stays in rc and is returned below, as other
    // failures are.
    if (rc == 5154) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to rename disk group in mapped disks from %s to %s retry with asmtmpdevices",
                fn, vgName.c_str(), newVg.c_str());
        if (OsdepVdsManager::current().isASMTMPDEVneeded()) {
            uid_t uid = 0;
            gid_t gid = 0;
            if (asmi().getASMOwner(uid, gid) != 0) ASM_LOG(KELDORA_WARN, "%s: Failed to get grid owner details of ASM", fn);
            std::list<std::string> tmpNodes;
            for (const std::string& dev : devList) createASMTMPNode(dev, tmpNodes, uid, gid);
            rc = asmi().renameDiskgroup(tmpNodes, vgName, newVg);
            // Runs whatever the second rename gave, and is passed the disk paths from which it
            // works out the node names.
            deleteASMTMPNodes(devices);
        }
    }
    if (rc != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to rename disk group in mapped disks from %s to %s", fn, vgName.c_str(),
                newVg.c_str());
        return rc;
    }
    // Has to follow the rename, as the mount goes by the group name in the headers. newVg is an
    // output here: on success it ends as the name read back from the disks.
    if (prepareVolumes(devList, newVg, true) != 0) {
        ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing. Retrying in 30 seconds...", fn);
        Clock::sleepSeconds(30);
        rc = prepareVolumes(devList, newVg, true);
        if (rc != 0) {
            ASM_LOG(KELDORA_WARN, "%s: Failed to prepare disks for ASM processing after retry", fn);
            return rc;
        }
    }
    return 0;
}
