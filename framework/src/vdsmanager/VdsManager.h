#pragma once
// The storage-manager interface: every storage operation of the agent, in a fixed
// order, with the behaviour a platform gets when it leaves an operation out. One object
// implements it per process (see vdsManager() below).
//
// An int result is 0 on success, otherwise an errno value or an error-catalogue code;
// a bool result answers a question (false: no, or not supported). Outputs are passed
// by non-const reference. The interface holds no data and takes no lock.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeDetails.h"
#include "qrn/common/config/HostEvent.h"
#include "qrn/common/utils/LvmInfo.h"

class AuxVolumeDetails;
class ExportClient;
class ExportRule;
class NameValueCollection;
class SanPortDetails;

class VdsManager {
public:
    // convertFS where the platform cannot convert file systems.
    static constexpr int CONVERT_FS_UNSUPPORTED = 5618;

    VdsManager() = default;
    virtual ~VdsManager() = default;
    VdsManager(const VdsManager&) = delete;
    VdsManager& operator=(const VdsManager&) = delete;

    // --- life cycle and host inventory
    virtual int initialize() = 0;
    virtual int shutdown() { return 0; }
    virtual int refreshOSObjects(bool, bool, bool) { return 0; }
    virtual int getDiskMappings(bool /*uUpdateCache*/, std::string /*platform*/,
                                std::map<std::string, uint64_t>& /*localDisks*/,
                                std::map<std::string, uint64_t>& /*iScsiDisks*/) { return 0; }
    virtual int queryFcHbaPorts(std::vector<HBAPort>& vecHBAPort) = 0;
    virtual int queryIscsiAdapters(std::vector<IscsiAdapter>& vecIscsiAdapter) = 0;
    virtual int queryHbaAttributes() = 0;
    virtual int queryConnectorStats() = 0;

    // --- volumes and file systems
    virtual int findVolumeUuid(const std::string& filePath, std::string& uuid, bool forceoob) = 0;
    virtual int computeSize(const std::string& filePath, uint64_t* pCapacity, uint64_t* pFreeSpace,
                            bool forceoob) = 0;
    virtual int getFSProp(const std::string& filePath, FileSystemProp& fsprop, std::string& mntPoint,
                          const std::string& volDesc, bool stagingVol) = 0;
    virtual int makeFS(std::string& dev, const std::string& label, const FileSystemProp& in, FileSystemProp& out,
                       bool canRetry) = 0;
    virtual int extendFS(const std::string& /*dev*/, const std::string& /*sourceDev*/, const FileSystemProp& /*in*/,
                         FileSystemProp& /*out*/) { return 0; }
    virtual int convertFS(const std::string& /*dev*/, const FileSystemProp& /*in*/, FileSystemProp& /*out*/) {
        return CONVERT_FS_UNSUPPORTED;
    }

    // --- partitions of staging disks
    virtual int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                               bool wholeDisk, bool& makeFs, bool& extendFs, bool unmap,
                               const std::string& jobName) = 0;
    virtual int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                               bool fixUnalignedPartitions, bool& makeFs, bool& extendFs, bool& convertFs, bool unmap,
                               const std::string& jobName) = 0;
    virtual int fetchPartitionBootableVolume(StagingVolumeDetails /*svd*/, const PartitionProp& /*partprop*/,
                                             std::string& /*partDev*/,
                                             std::vector<std::shared_ptr<AuxVolumeDetails>>& /*auxVolumes*/,
                                             bool /*fixUnalignedPartitions*/, bool& /*makeFs*/, bool& /*extendFs*/,
                                             bool& /*convertFs*/, bool /*unmap*/, const std::string& /*jobName*/) {
        return -1;
    }

    // --- LUNs
    virtual int scanLun(LunDesc& lunDesc, std::string& dev, bool& avoidRescan,
                        const std::vector<SanPortDetails>& zjmSanPorts,
                        const std::vector<SanPortDetails>& hostSanPorts, PartitionProp* partprop, bool bOnline,
                        bool bEnumDiskVolume, int iRescanRetries) = 0;
    // Scans the entries in order; the first failure ends the loop and is returned.
    virtual int scanLuns(std::vector<ScanMap>& scanMap, bool& avoidRescan,
                         const std::vector<SanPortDetails>& zjmSanPorts,
                         const std::vector<SanPortDetails>& hostSanPorts, bool bOnline, bool bEnumDiskVolume,
                         int iRescanRetries);
    virtual int fetchLunId(const std::string& devname, std::string& lunid) = 0;
    // Whether a LUN id names one of the appliance's LUNs, which the agent may wipe when
    // it is handed one as a fresh target.
    virtual bool isApplianceLun(const std::string& /*lunid*/) { return false; }
    virtual int removeLun(std::vector<LunDesc>& lunDescList, const std::vector<SanPortDetails>& zjmSanPorts,
                          bool stale, bool do_unmount, bool permanent_unmap, bool ignore_deps, bool migrate) = 0;
    virtual int unmountLun(std::vector<LunDesc>& lunDescList, std::vector<std::string>& devList) = 0;
    virtual int offlineLun(std::vector<LunDesc>& /*lunDescList*/) { return 0; }

    // --- mounting
    // Mounts through the six-argument form; the repair flag is not supported there.
    virtual int mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints,
                         const std::string& logVolume, const std::string& jobName, bool repair_fs,
                         const FileSystemProp& fsprop, bool fWantDriveLetter);
    virtual int mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints,
                         const std::string& logVolume, const std::string& jobName, const FileSystemProp& fsprop,
                         bool dummy) = 0;
    virtual int mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints,
                         std::vector<std::string>& mountDirs, const std::string& logVolume,
                         const std::string& jobName, bool wantDriveLetter) = 0;
    virtual int getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev,
                             std::string& fstype, std::string& mntopts, bool& networkshare) = 0;
    virtual int lockDev(const std::string& dev, void*& lockContext) = 0;
    virtual int unlockDev(const std::string& dev, void*& lockContext) = 0;
    virtual int unmountMntpt(const std::string& mntpt, bool deleteAllMountPoints, bool force) = 0;
    virtual int exportVolume(const std::string& volUuid) = 0;
    virtual int importVolume(const std::string& volMeta) = 0;

    // --- LUN extents and volume metadata
    virtual int findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                               std::vector<LunDesc>& virtualDisks, bool forceoob) = 0;
    // Clears metadataArray; nothing else is touched.
    virtual int getFsMetadataFromMappedLuns(const std::map<std::string, bool>& /*lunmaps*/,
                                            const std::map<std::string, std::string>& /*lunLocalMaps*/,
                                            std::vector<std::string>& metadataArray,
                                            std::map<std::string, FILE*>& /*configFiles*/,
                                            const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                                            const std::vector<SanPortDetails>& /*hostSanPorts*/,
                                            const std::string& /*opName*/) {
        metadataArray.clear();
        return 0;
    }
    virtual int getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                              const std::vector<DiskMapDetails>& diskmap, std::string& catalogString) = 0;
    // Forwards to the form without the LUN list.
    virtual int getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                              const std::vector<DiskMapDetails>& diskmap, const std::vector<LunDesc>& /*lunDescList*/,
                              std::string& catalogString) {
        return getFsMetadata(volPath, fsprop, mntpt, diskmap, catalogString);
    }

    // --- snapshots
    virtual int doSnapshot(const std::string& volName, const std::string& volsetUuid, std::string& snapName,
                           std::string& snapTag, DATA_MOVEMENT_MODE dataMovementMode, bool fastPath,
                           uint32_t snapSpace) = 0;
    virtual int verifySnapshot(const std::string& /*snapName*/, const std::string& /*snapTag*/) { return 0; }
    virtual int deleteSnapshot(const std::string& snapName, const FileSystemProp& fsProp) = 0;

    // --- mount points
    virtual int getNextFreeMountPoint(const std::string& prefix, std::string& mountPoint) = 0;
    virtual int getNextFreeClusterMountPoint(const std::string& prefix, std::string srcMountPoint,
                                             std::string& mountPoint) = 0;
    virtual bool getNextFreeDriveLetter(const std::string& /*startDrive*/, std::string& /*freeMountPoint*/,
                                        bool /*up*/) { return false; }
    virtual int getBackupStagingMountPoint(const std::string& userDefinedMountPoint, const std::string& appId,
                                           const std::string& job, std::string& uniqueMountPoint,
                                           const std::string& voluuid, std::vector<std::string>& mountDirs) = 0;
    virtual int releaseMountPoint(std::string mountPoint, bool bForceDeleteDir, std::string job,
                                  std::string mntPtDir) = 0;
    virtual void syncMountPoint(std::string mountPoint) = 0;

    // --- volume metadata and volume removal
    virtual int getVolumeConfigFiles(const std::string& volName,
                                     std::multimap<std::string, FILE*>& configFiles) = 0;
    virtual int getVolumeDetailsFromMetadata(const std::string& volumeXml, VolumeDetails& details) = 0;
    virtual int updateVolumeWithLunMaps(std::string& metadata, std::vector<DiskMapDetails>& lunmaps,
                                        std::map<std::string, std::string>& lunLocalMaps,
                                        bool& affectedForRestore) = 0;
    virtual int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountpoint,
                                            std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                            bool mounted, const std::vector<SanPortDetails>& zjmSanPorts,
                                            const std::vector<SanPortDetails>& hostSanPorts,
                                            const std::string& restoreOptions,
                                            const std::vector<std::string>& volMap,
                                            const bool& neverScanWithLunExtents, bool lvmPvidChanged) = 0;
    virtual int removeVolume(const std::string& metadata) = 0;
    virtual int removeVolumeLv(const std::string& /*dev*/) { return 0; }
    virtual int disableVolumeLv(const std::string& /*dev*/) { return 0; }
    virtual int removeLuns(const std::string& metadata, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                           bool do_unmount) = 0;
    virtual int prepareVolumes(const std::map<std::string, LunDesc>& /*lunDescMap*/, bool /*doMount*/) { return 0; }
    virtual bool isZjmMountedVolume(const std::string& volpath) = 0;
    virtual int findLunMountpoints(std::vector<LunDesc>& lunDescList, std::vector<std::string>& mountpoints,
                                   std::vector<std::string>& devList) = 0;

    // --- mount options, stale devices and host layouts
    virtual int LogonIscsiTarget(const std::string& strTarget, const std::string& strTargetPortal, bool logoff) = 0;
    virtual int cleanupStaleDevices(const std::vector<LunDesc>& vscsiLuns, std::vector<LunDesc>& staleLuns,
                                    const std::vector<SanPortDetails>& sanports) = 0;
    virtual int createSourceHostLayout(const std::string& layoutXml, std::string& diskMaps,
                                       bool createallFsLayout) = 0;
    virtual int unmountZFS(std::string& volMeta) = 0;
    virtual int unmountZFS(const std::string& dev, const FileSystemProp& fsprop) = 0;
    virtual int fetchMountOptions(const std::string& volMetadata, const std::string& restoreOptions,
                                  const NameValueCollection& provisioningOptions, const std::string& prefix,
                                  const std::string& postfix, const bool& maponlyperimage,
                                  std::vector<std::string>& vecMountPoints, bool& mapOnly,
                                  bool& bWantDriveLetter) = 0;
    virtual int fetchMountOptions(const std::string& volMetadata, std::vector<std::string> mountedvolmap,
                                  const std::string& prefix, std::vector<std::string>& vecMountPoints,
                                  bool usesrcmountpoint, bool& bWantDriveLetter) = 0;
    virtual int fetchMigrationOptions(const std::string& /*volMetadata*/, const std::string& /*restoreOptions*/,
                                      std::string& /*migrationTarget*/) { return 0; }
    virtual int prepareForMount(std::vector<std::string>& /*vecMountPoints*/,
                                std::vector<std::string>& /*mountDirs*/) { return 0; }
    virtual int removeUnmountedEmptyDirectories() { return 0; }
    virtual int cleanStaleDevices() { return 0; }
    virtual int fetchStaleDevices() { return 0; }
    virtual int dumpLvmLayout(std::vector<std::string>& /*filesystems*/, std::vector<std::string>& /*applications*/,
                              std::string& /*layoutXml*/) { return 0; }
    virtual int captureHostAppsLayout(std::vector<std::string>& /*filesystems*/,
                                      std::vector<std::string>& /*applications*/,
                                      std::multimap<std::string, FILE*>& /*configFiles*/) { return 0; }
    virtual int unoptimizeMappedDisks() { return 0; }

    // --- capabilities
    virtual bool multiDiskVolumeSupported() { return false; }
    virtual bool multiDiskVolumeSupported(const FileSystemProp& /*fsprop*/) { return false; }
    virtual bool nasNfsMountSupported() { return false; }
    virtual bool nasSmbMountSupported() { return false; }
    virtual bool nasNfsExportSupported() { return false; }
    virtual bool nasSmbExportSupported() { return false; }
    virtual bool quorvaneCapable() { return false; }
    virtual bool persistentMountSupported() { return false; }
    virtual bool isExpandable(const FileSystemProp& /*in*/) { return false; }

    // --- freeze and volume lookups
    virtual bool isFreezeSuppored(const FileSystemProp& /*fsprop*/, std::string /*mntpt*/) { return false; }
    virtual int freezeFS(const FileSystemProp& /*fsprop*/, std::string /*mntpt*/, uint64_t /*timeout*/) { return 1; }
    virtual int unfreezeFS(const FileSystemProp& /*fsprop*/, std::string /*mntpt*/) { return 1; }
    virtual void createVolConfigFile(std::string& /*filePath*/, uint64_t /*size*/) {}
    virtual int getVolumeMountPoints(const std::string& /*volumeName*/, std::vector<std::string>& /*mountPoints*/) {
        return 0;
    }
    virtual int getVolumeForFile(const std::string& /*file*/, std::string& /*volGuid*/) { return 1; }
    virtual int findLunUuidFromDeviceName(const std::string& /*deviceName*/, std::string& /*lunUuid*/,
                                          std::string& /*lunLocalId*/) { return 1; }
    virtual bool getMaxFSLVMCapabilities(const std::string& fsType, uint64_t& maxfssize,
                                         uint64_t& maxlvmgrainsize) = 0;
    virtual bool hasLVMPackages() { return true; }
    virtual int hasNFSPackges() = 0;
    virtual int hasNFSConnectivity(const std::string& server) = 0;

    // --- NAS shares and exports
    virtual int mountNFS(const std::string& /*server*/, const std::string& /*path*/, const std::string& /*username*/,
                         const std::string& /*password*/, const std::string& /*mntpt*/,
                         const std::string& /*mntopts*/) { return 0; }
    virtual int umountNFS(const std::string& /*path*/) { return 0; }
    virtual int mountSMB(const std::string& /*server*/, const std::string& /*path*/, const std::string& /*username*/,
                         const std::string& /*password*/, const std::string& /*mntpt*/,
                         const std::string& /*mntopts*/) { return 0; }
    virtual int umountSMB(const std::string& /*path*/) { return 0; }
    virtual int mountIOTest(const std::string& /*path*/) { return 0; }
    virtual int validateNFSExports(const std::string& /*path*/, const std::vector<ExportClient>& /*clients*/,
                                   std::string& /*errorMsg*/) { return 0; }
    virtual int validateSMBExports(const std::string& /*path*/, const std::vector<ExportRule>& /*rules*/,
                                   std::string& /*errorMsg*/) { return 0; }
    virtual int updateNFSExports(const std::string& /*mountPoint*/, const std::string& /*exportPath*/,
                                 const std::vector<ExportClient>& /*clients*/, bool /*persistence*/) { return 1; }
    virtual int updateSMBExports(const std::string& /*mountPoint*/, const std::string& /*exportPath*/,
                                 const std::vector<ExportRule>& /*rules*/, bool /*persistence*/) { return 1; }
    virtual int unexportAll(const std::string& /*path*/, bool /*persistence*/) { return 1; }
    virtual int getNFSExports(const std::string& /*path*/, std::vector<ExportRule>& /*rules*/) { return 1; }
    virtual int getSMBExports(const std::string& /*path*/, std::vector<ExportRule>& /*rules*/) { return 1; }

    // --- disks, volumes and host facts
    virtual int offlineDisk(const std::string& /*deviceName*/, bool /*bEnumDiskVolume*/) { return 0; }
    virtual int onlineDisk(const std::string& /*diskName*/, bool /*bEnumDiskVolume*/) { return 0; }
    virtual int persistMountpoint(std::string /*mountpoint*/) { return 1; }
    virtual int forgetMountpoint(std::string /*mountpoint*/) { return 1; }
    virtual int getLunLayoutInformation(const std::string& /*deviceName*/, uint32_t& /*partitionStyle*/,
                                        uint32_t& /*MBRSignature*/, std::string& /*GPTId*/) { return 0; }
    virtual bool isDriveLayoutIdUnique(const std::string& /*deviceName*/) { return true; }
    virtual int findDisksOfVolume(const std::string& /*volPath*/, std::set<std::string>& /*disks*/) { return 0; }
    virtual int setUniqueDiskSignature(const std::string& /*deviceName*/) { return 0; }
    virtual bool didWeReboot() { return false; }
    virtual bool rebootRemountReqd() { return false; }
    virtual void waitForSAN() {}
    virtual int activateVolumes(const std::vector<std::string>& /*volumes*/) { return 0; }
    virtual int getVolumeLabel(const std::string& /*volPath*/, std::string& /*label*/) { return 0; }
    virtual int setVolumeLabel(const std::string& /*volPath*/, const std::string& /*label*/) { return 0; }
    virtual int getVolumeFreeSpace(const std::string& /*volPath*/, uint64_t& /*freeSpace*/) { return 0; }
    virtual int getVolumeFileSystem(const std::string& /*volPath*/, std::string& /*fsType*/) { return 0; }

    // --- changed-block tracking
    virtual int getcbtversion(std::string& /*error_msg*/, std::string& /*serverVersion*/,
                              std::string& /*driverVersion*/, std::string& /*protocolVersion*/) { return 1; }
    virtual bool blockCbtSupported() { return false; }

    // --- identity and locks
    virtual bool isEqualVolumeUuid(const std::string& lhs, const std::string& rhs) { return lhs == rhs; }
    virtual int lockDeviceManagerShared() { return 0; }
    virtual int lockDeviceManagerExclusive() { return 0; }
    virtual int unlockDeviceManager() { return 0; }
    virtual int lockBusRescan() { return 0; }
    virtual int unlockBusRescan() { return 0; }

    // --- more host facts
    virtual std::string getBootVolume() { return std::string(); }
    virtual std::string getSystemVolume() { return std::string(); }
    virtual bool isBootVolume(std::string /*volumeName*/) { return false; }
    virtual int getVolumeGroupInfo(std::vector<VolumeGroupInfo>& /*vg_info*/) { return 0; }
    virtual int getLvmInfo(std::vector<std::string>& /*req_lvms*/, std::vector<LvmInfo>& /*lvm_info*/) { return 0; }
    virtual int onlineVolume(const std::string& /*volName*/, bool& /*broghtOnline*/) { return 0; }
    virtual int offlineVolume(const std::string& /*volName*/) { return 0; }
    virtual int enumerateBootableDisks(std::vector<std::string>& /*bootDisks*/) { return 0; }
    virtual int getAdditionalPageFileSpace(uint64_t& /*pfSize*/) { return 0; }
    virtual bool isVolumeOnLoopBackDisk(const std::string& /*volumeGuid*/) { return false; }
    virtual bool isClusteredVolume(const std::string& /*volGuid*/) { return false; }
    virtual int onlineLun(const std::string& /*diskName*/) { return 0; }
    virtual int initializeZephraControlDevice() { return 0; }
    virtual std::string getServiceAccount() { return std::string(); }
    virtual bool IOErrorTest(const std::string& /*device*/) { return false; }

    // --- job events
    virtual std::vector<HostEvent> getJobEvents(const std::string& /*jobName*/) { return {}; }
    virtual void clearJobEvents(const std::string& /*jobName*/) {}

    // --- partitions, boot and mount-point bookkeeping
    virtual int findDiskPartitions(const std::string& /*wholeDev*/, std::vector<std::string>& /*partList*/) {
        return 0;
    }
    virtual bool isUEFIBoot() { return false; }
    virtual bool isProxyHost() { return false; }
    virtual bool isBackupStagingMountpoint(const std::string& /*mntPnt*/) { return false; }
    virtual void addBackupStagingMountPoint(const std::string& /*jobname*/, const std::string& /*mountPnt*/) {}
    virtual bool addMountJobAssignedMntPnts(const std::string& /*jobname*/) { return false; }
    virtual void removeMountedImageMntPnt(const std::string& /*mntpt*/) {}
    virtual void readMountedImageMnts(std::unordered_set<std::string>& /*mountsSaved*/) {}
    virtual void disablePersistentMountEntries(const std::vector<std::string>& /*mntpts*/,
                                               std::vector<std::string>& /*fstabmnts*/,
                                               std::vector<std::string>& /*systemd_automnts*/) {}
    virtual void enablePersistentMountEntries(const std::vector<std::string>& /*fstabmnts*/,
                                              const std::vector<std::string>& /*systemd_automnts*/) {}
    virtual bool isVolMountIncompatible(const std::string& /*volPath*/, const std::string& /*fsUuid*/,
                                        const std::string& /*fsLabel*/) { return false; }
    virtual int mountMongoDBRestoreVolumes(const std::string& /*filePath*/) { return 0; }
    virtual void mountMongoDBVols() {}
};

// The process-wide storage manager. Until a platform installs its device manager this
// is the DefaultVdsManager, which keeps every default of the interface.
VdsManager& vdsManager();
// Puts `manager` in place of the process-wide storage manager (null: the built-in one
// again). The caller keeps it alive while installed; callers already holding the
// previous reference keep using that one.
void setVdsManager(VdsManager* manager);
