/*
 * Declares the manager that vdsManager() hands out while none is installed. It overrides the
 * operations that are pure in VdsManager and inherits the rest, so a call either reaches a stub
 * here or runs the interface's own default. Those defaults do not share one result: extendFS()
 * gives 0, freezeFS() gives 1 and convertFS() gives CONVERT_FS_UNSUPPORTED, so ENOTSUP is not the
 * only sign of a missing feature. The class has no data members, so calls leave no state behind
 * and need no order among themselves.
 */
#pragma once
// The storage manager of a host without a platform device manager: it keeps every
// default of the interface, and the operations that have no default fail with
// ENOTSUP (false for questions) and leave their outputs untouched. Starting and
// stopping it succeed, so the agent runs without storage support.

#include "framework/src/vdsmanager/VdsManager.h"

// A pure virtual added to VdsManager needs an override here as well; without it this class becomes
// abstract and vdsManager() has no built-in object to fall back on. The override keyword turns a
// signature that no longer matches into a compile error instead of a separate overload.
class DefaultVdsManager : public VdsManager {
public:
    int initialize() override { return 0; }
    int queryFcHbaPorts(std::vector<HBAPort>& vecHBAPort) override;
    int queryIscsiAdapters(std::vector<IscsiAdapter>& vecIscsiAdapter) override;
    // Succeeds, unlike the port and adapter queries above, which return ENOTSUP. A 0 from this
    // call therefore does not mean that an HBA was found.
    int queryHbaAttributes() override { return 0; }
    int queryConnectorStats() override;
    int findVolumeUuid(const std::string& filePath, std::string& uuid, bool forceoob) override;
    int computeSize(const std::string& filePath, uint64_t* pCapacity, uint64_t* pFreeSpace, bool forceoob) override;
    int getFSProp(const std::string& filePath, FileSystemProp& fsprop, std::string& mntPoint,
                  const std::string& volDesc, bool stagingVol) override;
    int makeFS(std::string& dev, const std::string& label, const FileSystemProp& in, FileSystemProp& out,
               bool canRetry) override;
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev, bool wholeDisk,
                       bool& makeFs, bool& extendFs, bool unmap, const std::string& jobName) override;
    // Has nine parameters against eight above, the extra one being convertFs. The fourth changes
    // meaning too, from wholeDisk to fixUnalignedPartitions; both are bool, so the compiler cannot
    // catch a mix-up.
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                       bool fixUnalignedPartitions, bool& makeFs, bool& extendFs, bool& convertFs, bool unmap,
                       const std::string& jobName) override;
    // partprop comes from ScanMap::partProp_ when scanLuns() makes the call. This class does not
    // follow the pointer, so null is accepted here.
    int scanLun(LunDesc& lunDesc, std::string& dev, bool& avoidRescan, const std::vector<SanPortDetails>& zjmSanPorts,
                const std::vector<SanPortDetails>& hostSanPorts, PartitionProp* partprop, bool bOnline,
                bool bEnumDiskVolume, int iRescanRetries) override;
    int fetchLunId(const std::string& devname, std::string& lunid) override;
    int removeLun(std::vector<LunDesc>& lunDescList, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                  bool do_unmount, bool permanent_unmap, bool ignore_deps, bool migrate) override;
    int unmountLun(std::vector<LunDesc>& lunDescList, std::vector<std::string>& devList) override;
    using VdsManager::mountDev;
    // Declaring mountDev in this class hides the inherited overloads, and the using-declaration
    // above brings the seven-argument form back for calls made on a DefaultVdsManager. Calls
    // through a VdsManager reference find it either way.
    int mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints, const std::string& logVolume,
                 const std::string& jobName, const FileSystemProp& fsprop, bool dummy) override;
    // Also takes six arguments; the third one, a vector here and a string above, decides which
    // form is called.
    int mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints, std::vector<std::string>& mountDirs,
                 const std::string& logVolume, const std::string& jobName, bool wantDriveLetter) override;
    int getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev, std::string& fstype,
                     std::string& mntopts, bool& networkshare) override;
    // Device locks are refused, while the inherited lockDeviceManagerExclusive() and
    // lockBusRescan() return 0 without locking anything. Success from those gives no exclusion on
    // this manager.
    int lockDev(const std::string& dev, void*& lockContext) override;
    int unlockDev(const std::string& dev, void*& lockContext) override;
    int unmountMntpt(const std::string& mntpt, bool deleteAllMountPoints, bool force) override;
    int exportVolume(const std::string& volUuid) override;
    int importVolume(const std::string& volMeta) override;
    int findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                       std::vector<LunDesc>& virtualDisks, bool forceoob) override;
    using VdsManager::getFsMetadata;
    // The using-declaration above keeps the inherited form with a LUN list visible. That form
    // drops the list and calls this one virtually, so it ends in ENOTSUP too.
    int getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                      const std::vector<DiskMapDetails>& diskmap, std::string& catalogString) override;
    int doSnapshot(const std::string& volName, const std::string& volsetUuid, std::string& snapName,
                   std::string& snapTag, DATA_MOVEMENT_MODE dataMovementMode, bool fastPath,
                   uint32_t snapSpace) override;
    int deleteSnapshot(const std::string& snapName, const FileSystemProp& fsProp) override;
    int getNextFreeMountPoint(const std::string& prefix, std::string& mountPoint) override;
    int getNextFreeClusterMountPoint(const std::string& prefix, std::string srcMountPoint,
                                     std::string& mountPoint) override;
    int getBackupStagingMountPoint(const std::string& userDefinedMountPoint, const std::string& appId,
                                   const std::string& job, std::string& uniqueMountPoint, const std::string& voluuid,
                                   std::vector<std::string>& mountDirs) override;
    int releaseMountPoint(std::string mountPoint, bool bForceDeleteDir, std::string job,
                          std::string mntPtDir) override;
    void syncMountPoint(std::string mountPoint) override;
    int getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) override;
    int getVolumeDetailsFromMetadata(const std::string& volumeXml, VolumeDetails& details) override;
    int updateVolumeWithLunMaps(std::string& metadata, std::vector<DiskMapDetails>& lunmaps,
                                std::map<std::string, std::string>& lunLocalMaps, bool& affectedForRestore) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountpoint,
                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan, bool mounted,
                                    const std::vector<SanPortDetails>& zjmSanPorts,
                                    const std::vector<SanPortDetails>& hostSanPorts,
                                    const std::string& restoreOptions, const std::vector<std::string>& volMap,
                                    const bool& neverScanWithLunExtents, bool lvmPvidChanged) override;
    // Refuses, whereas the inherited removeVolumeLv() and disableVolumeLv() return 0 without
    // acting. A 0 from those does not show that a volume is gone.
    int removeVolume(const std::string& metadata) override;
    int removeLuns(const std::string& metadata, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                   bool do_unmount) override;
    bool isZjmMountedVolume(const std::string& volpath) override;
    int findLunMountpoints(std::vector<LunDesc>& lunDescList, std::vector<std::string>& mountpoints,
                           std::vector<std::string>& devList) override;
    int LogonIscsiTarget(const std::string& strTarget, const std::string& strTargetPortal, bool logoff) override;
    int cleanupStaleDevices(const std::vector<LunDesc>& vscsiLuns, std::vector<LunDesc>& staleLuns,
                            const std::vector<SanPortDetails>& sanports) override;
    int createSourceHostLayout(const std::string& layoutXml, std::string& diskMaps, bool createallFsLayout) override;
    // Takes a non-const string, so a literal or temporary cannot be passed, unlike the
    // two-argument form below.
    int unmountZFS(std::string& volMeta) override;
    int unmountZFS(const std::string& dev, const FileSystemProp& fsprop) override;
    // maponlyperimage is an input even though it is a reference; the const marks it apart from the
    // outputs mapOnly and bWantDriveLetter. The type must stay const bool& to match the interface.
    int fetchMountOptions(const std::string& volMetadata, const std::string& restoreOptions,
                          const NameValueCollection& provisioningOptions, const std::string& prefix,
                          const std::string& postfix, const bool& maponlyperimage,
                          std::vector<std::string>& vecMountPoints, bool& mapOnly, bool& bWantDriveLetter) override;
    int fetchMountOptions(const std::string& volMetadata, std::vector<std::string> mountedvolmap,
                          const std::string& prefix, std::vector<std::string>& vecMountPoints, bool usesrcmountpoint,
                          bool& bWantDriveLetter) override;
    bool getMaxFSLVMCapabilities(const std::string& fsType, uint64_t& maxfssize, uint64_t& maxlvmgrainsize) override;
    // The inherited hasLVMPackages() is a bool and answers true even on this manager, so the two
    // package checks cannot be read the same way.
    int hasNFSPackges() override;
    int hasNFSConnectivity(const std::string& server) override;
};
