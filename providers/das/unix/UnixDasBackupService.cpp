/*
 * Turns the file systems and NFS shares of a backup into volume sets and takes and removes their
 * snapshots. Each item is checked against the mount table and becomes an application in
 * applications_. Identifying the targets must come after that, since it builds one staging volume
 * and one volume set per application and puts the sets in backupTargets_, which the snapshot and
 * cleanup steps then walk. The staging size travels with its application, while overhead
 * percentage, mount point and file-system type are set on the service and so are shared by all its
 * applications.
 */
#include "providers/das/unix/UnixDasBackupService.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/FileSystem.h"
#include "providers/MountTable.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/StringUtils.h"

namespace {
const int kErrInvalidArgument = 22;
const int kErrOffline = 5563;
const int kErrNeedsStagingSize = 5289;
const int kErrSnapshotDelete = 5092;
const uint64_t kGiB = 1ULL << 30;
const uint64_t kTiB = 1ULL << 40;
const uint64_t kDefaultMaxAutoStagingTB = 128;

// The largest size staged without an explicit staging size, in bytes.
uint64_t maxAutoStagingBytes(uint64_t& limitTB) {
    // The configured figure also goes back to the caller in TB, for use in its message.
    limitTB = KeldoraSingleton<ConnectorConfig>::ref().get<unsigned long long>(ConnectorConfig::MAX_AUTO_STAGING_DISK);
    // Guards the multiplication below. The largest figure that fits is 16777215; one more would be
    // 2^64 bytes and wrap to 0, turning a huge limit into none at all. Larger figures therefore
    // give the highest possible value. A configured 0 gives a limit of 0 bytes, so every volume
    // with a size then needs an explicit staging size.
    if (limitTB > std::numeric_limits<uint64_t>::max() / kTiB) return std::numeric_limits<uint64_t>::max();
    return limitTB * kTiB;
}
}  // namespace

// The result is not a yes or no: see the three outcomes of isProtectableApp.
int UnixDasBackupService::isAppSupported_Impl(BackupItem& item) { return isProtectableApp(item.getName(), item.getType()); }

// Returns 0 for a type other than FileSystem or NFS, 1 when the name is mounted, and kErrOffline
// when the type fits but no row of the mount table matches. Callers must not read a non-zero
// result as "protectable".
int UnixDasBackupService::isProtectableApp(const std::string& name, const std::string& type) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasBackupService::isProtectableApp: appname %s apptype %s",
            name, type);
    if (type != "FileSystem" && type != "NFS") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::isProtectableApp: Supported application type %s and %s. Actual type %s",
                "FileSystem", "NFS", type);
        return 0;
    }
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device;
    bool network = false;
    while (table->nextMntEnt(mountPoint, device, network)) {
        // A share is known by its device, such as host:/path, and a local file system by the
        // directory it is mounted on.
        const std::string candidate = network ? device : mountPoint;
        if (name == candidate) return 1;
        // The looser comparison by path elements is for NFS items only. The exact one above
        // ignores the type, so a FileSystem item named like a share's device is accepted too.
        if (type == "NFS" && samePathElements(name, candidate)) return 1;
    }
    const std::string text =
        "appname " + name + " is not protectable. Please check whether the application is installed/configured correctly";
    setErrorMsg(text);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasBackupService::isProtectableApp: %s ", text);
    return kErrOffline;
}

// Returns the directory where the name is mounted, or an empty string if it is not. Without a
// match fsType keeps the value it came with, and isNetwork holds that of the last row read, so
// callers must test the returned path before they use either. The log device is always returned
// empty.
std::string UnixDasBackupService::getMountpoint(const std::string& name, std::string& fsType, bool& isNetwork,
                                                std::string& logDevice) {
    logDevice.clear();
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device, type, options;
    while (table->nextMntEnt(mountPoint, device, type, options, isNetwork)) {
        const std::string candidate = isNetwork ? device : mountPoint;
        // Whether paths are compared by elements depends here on the row being a network mount,
        // not on the type asked for, because this method is not told the type.
        if (name == candidate || (isNetwork && samePathElements(name, candidate))) {
            fsType = type;
            return mountPoint;
        }
    }
    return std::string();
}

int UnixDasBackupService::addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>&) {
    const std::string name = item.getName();
    const std::string type = item.getType();
    // Only an unsupported type is refused here. A name that is not mounted gives kErrOffline,
    // which is not 0, so the item goes on and its mount point below is empty.
    if (isProtectableApp(name, type) == 0) return kErrInvalidArgument;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasBackupService::addAppForSnapshot_Impl: appname %s apptype %s",
            name, type);

    PolicyOptionsParser options(item.getOptions());
    // Zero means that no size was set. It makes the staging volume size itself and brings in the
    // size limit in identifyBackupTargets_Impl.
    uint64_t stagingSize = 0;
    std::string value;
    if (options.findValue("stagingdisksize", value) && !value.empty()) {
        // strtol reports overflow only through errno and does not reset it on success, so an old
        // ERANGE would make a good number look bad.
        errno = 0;
        char* end = nullptr;
        const long gb = std::strtol(value.c_str(), &end, 10);
        // Text without leading digits leaves end at the start, and overflow shows as ERANGE. Text
        // after the number is accepted: "100GB" is read as 100. The int bounds keep the value
        // valid for the %d in the log line.
        const bool number = end != value.c_str() && errno != ERANGE && gb >= INT_MIN && gb <= INT_MAX;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: staging disk size: %dGB",
                static_cast<int>(number ? gb : 0));
        if (number && gb > 0) {
            // Widened before multiplying, so the product is computed in 64 bits. Even the largest
            // int times 2^30 stays below 2^61 and cannot overflow. A setting of 100 gives
            // 107374182400 bytes.
            stagingSize = static_cast<uint64_t>(gb) * kGiB;
        } else {
            // A size of no GB or fewer would make the staging volume size itself anyway.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "UnixDasBackupService: ignoring staging disk size %s, which is not a positive number", value);
        }
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: no staging disk size set");
    }
    // The same string serves every lookup, so it is emptied each time to keep one option's text
    // from being taken for the next one's.
    value.clear();
    if (options.findValue("stagingdiskoverheadallocationpercentage", value) && !value.empty()) {
        uint32_t pct = 0;
        // If the text is refused, the service keeps the percentage it already had and the item is
        // still added.
        if (BackupService::readOverheadPercent(value, pct)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                    "UnixDasBackupService: staging disk overhead allocation percentage: %d", static_cast<int>(pct));
            setStagingdiskAllocationOverheadPercent(pct);
        } else {
            // Taken as unsigned, a negative percentage would ask for a staging disk many times the source.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "UnixDasBackupService: ignoring staging disk overhead allocation percentage %s, which is "
                    "negative or too large",
                    value);
        }
    }
    value.clear();
    if (options.findValue("stagingdiskmountpoint", value) && !value.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: staging disk mount point: %s", value);
        // Kept on the service, so it also holds for the other applications of this backup, as does
        // the file-system type below.
        setStagingdiskMountPoint(value);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: no staging disk mount point set");
    }
    value.clear();
    if (options.findValue("stagingdiskfstype", value) && !value.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: staging disk fs type: %s", value);
        setStagingdiskFsType(value);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: no staging disk fs type set");
    }
    value.clear();
    bool forceOob = false;
    // Unlike the options above, this one takes the last value if it is given more than once. Only
    // "true", in upper or lower case, switches it on; "1" or "yes" leaves it off.
    if (options.findLastValue("forceoobbackup", value) && !value.empty()) {
        forceOob = strings::iequals(value, "true");
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "UnixDasBackupService: force oob set: %s", value);
    }

    std::string fsType, logDevice;
    bool network = false;
    const std::string mountPoint = getMountpoint(name, fsType, network, logDevice);
    // Without a match the flag still describes the last row read. If that row were a share, an
    // unmounted local file system would be made into an NFS object below.
    if (mountPoint.empty()) network = false;
    // Covers everything below the mount point.
    auto fileset = std::make_shared<FilesetDesc>(mountPoint, "*", true, true);
    auto pc = std::make_shared<PhysicalComponent>(name, name, "Mountpoint", "Filesystem Mountpoint", 0, 0, fileset,
                                                  forceOob);
    // This comes before the application is built, so an item that fails adds nothing to
    // applications_. Options it has already set on the service stay set.
    const int rc = pc->initialize();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::addAppForSnapshot_Impl: Failed initializing physical component object for %s, "
                "err %d ",
                name, rc);
        return rc;
    }
    std::shared_ptr<FileSystem> app;
    // The class follows the mount that was found, not the type in the item.
    if (network) {
        app = std::make_shared<NFS>(name, nullptr, nullptr);
    } else {
        app = std::make_shared<FileSystem>(name, nullptr, nullptr);
    }
    app->addPhysicalComponent(pc);
    app->setStagingDiskSize(stagingSize);
    // The copy reads the application's own options (catalogue, paths) from its item.
    app->setBackupItem(item);
    applications_.push_back(app);
    return 0;
}

// Works through the applications in order and stops at the first that fails. Sets already finished
// stay in backupTargets_, so after an error the list may be partly filled.
int UnixDasBackupService::identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>) {
    for (const auto& app : applications_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasBackupService::identifyBackupTargets_Impl: appname %s",
                app->getName());
        auto staging = std::make_shared<BackupStagingVolume>();
        // The application and the sizing wishes are handed over before initialize(), which is
        // given the explicit size or 0.
        staging->addAffectedProtectableEntity(app);
        staging->setDesiredSizePercent(getStagingdiskAllocationOverheadPercent());
        staging->setDesiredFsType(getStagingdiskFsType());
        staging->setPreferLVM(isPreferLVM());
        int rc = staging->initialize(app->getStagingDiskSize());
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "UnixDasBackupService::identifyBackupTargets_Impl: Failed initializing backup staging volume "
                    "object for %s, err %d ",
                    app->getName(), rc);
            return rc;
        }
        std::string fsType, logDevice;
        bool network = false;
        // Called for the file-system type alone. If the name is not mounted the type stays empty,
        // and the source is not treated as ZFS.
        getMountpoint(app->getName(), fsType, network, logDevice);
        if (fsType == "zfs") {
            staging->setZfsSrc(true);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasBackupService::identifyBackupTargets_Impl: Zfs source");
        }
        auto set = std::make_shared<BackupVolumeSet>();
        set->addStagingVolume(staging);
        // The application's name serves as the identifier of the set and is passed on again when
        // the snapshot is taken.
        set->setUuid(app->getName());
        rc = set->initializeFromStagingVolumes();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "UnixDasBackupService::identifyBackupTargets_Impl: Failed initializing backup staging volume set "
                    "object for %s, err %d ",
                    app->getName(), rc);
            return rc;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::identifyBackupTargets_Impl: stagingvolume uuid %s size %Q/%Q",
                staging->getUuid(), staging->getSize(), staging->getVolumeDetails().getDesiredSize());
        uint64_t limitTB = kDefaultMaxAutoStagingTB;
        const uint64_t limit = maxAutoStagingBytes(limitTB);
        // An explicit size lifts the limit. Otherwise only a volume above it is refused: with a
        // limit of 128 TB, one of exactly 128 TiB passes and one of 129 TiB needs the policy
        // option.
        if (app->getStagingDiskSize() == 0 && staging->getSize() > limit) {
            // Whole TiB, rounded down, so a volume of 128.5 TiB that exceeds a limit of 128 is
            // reported as 128.
            const uint64_t sizeTB = staging->getSize() / kTiB;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "UnixDasBackupService::identifyBackupTargets_Impl: The protected volume is %d TiB which is larger "
                    "than %d TiB and requires that the staging disk size is set via policy option for this application",
                    sizeTB, limitTB);
            setWarningMsg(strings::format(
                "The operating system reports that the disk is %d TiB.  This is likely larger than the actual amount "
                "of data on the disk.",
                sizeTB));
            return kErrNeedsStagingSize;
        }
        // Reached only after the size check, so a set refused for its size is never snapshotted.
        backupTargets_.push_back(set);
    }
    return 0;
}

// The file-system cache is flushed only when data moves in band. In the other modes this step does
// nothing and succeeds.
int UnixDasBackupService::prepareApplications_Impl(std::shared_ptr<ExecutionResult>) {
    if (getDataMovementMode() == INBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::prepareApplications_Impl: Begin flushing filesystem cache using sync()");
        ::sync();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::prepareApplications_Impl: End flushing filesystem cache using sync()");
    }
    return 0;
}

int UnixDasBackupService::doSnapshot_Impl(std::shared_ptr<ExecutionResult>) {
    for (const auto& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::doSnapshot_Impl: snapshot live volume of volume set %s", set->getUuid());
        // A failed snapshot does not fail the backup. It is logged, the live volume is used
        // instead, and the remaining sets are still tried, so this step always returns 0.
        if (set->snapshotAllLiveVolumes(getDataMovementMode(), set->getUuid(), false) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed snapshotting live volumes, using live volume ... ");
        }
    }
    return 0;
}

// The base class cleans up first, whatever the mode, and its result is not passed on. Snapshots
// are deleted here only for out-of-band backups; in other modes they are left in place.
int UnixDasBackupService::cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> result, bool err_path) {
    BackupService::cleanupPostSnapshot_Impl(result, err_path);
    if (getDataMovementMode() != OUTOFBAND) return 0;
    for (const auto& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasBackupService::cleanupPostSnapshot_Impl: delete live volume snapshots for volume set %s",
                set->getUuid());
        // The first failure ends the loop, so sets after it are not reached. The caller gets
        // kErrSnapshotDelete, and the underlying code appears only in the log.
        const int rc = set->deleteAllLiveVolumeSnapshots();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "UnixDasBackupService::cleanupPostSnapshot_Impl: failed deleting live volume snapshots for volume "
                    "set %s, err %d ",
                    set->getUuid(), rc);
            return kErrSnapshotDelete;
        }
    }
    return 0;
}
