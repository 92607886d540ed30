#pragma once
// The Solaris device manager: the one concrete device manager of the agent. It finds the
// appliance's LUNs by their SCSI LUN id after a rescan, labels disks, removes LUNs and
// the volumes on them, reports the SAN initiators and logs on to iSCSI targets. The
// partitions, file systems, mounts, LUN extents and volume metadata of a disk slice.
//
// Every command runs through UnixUtils with each inserted value shell-quoted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/unix/DiskCalls.h"
#include "framework/unix/UnixVdsManager.h"
#include "framework/unix/solaris/VMProvider.h"

class OsdepVdsManager : public UnixVdsManager {
public:
    // The slices of a disk label, in sectors.
    struct SliceTable {
        using Slice = DiskCalls::Slice;
        std::vector<Slice> slices;
    };
    // LUN id (upper-case hex) to the block paths that report it, in listing order.
    using BlockDevMap = std::map<std::string, std::vector<std::string>>;

    static const char* const MD_TAB;        // "/etc/lvm/md.tab"
    static const char* const KDR_LUN_PREFIX;  // "6D0C4E2", the appliance's LUNs
    static const char* const KDR_ASM_DIR;     // "/dev/keldora/asm"

    static constexpr int QUIT_REQUESTED = 5374;
    static constexpr int UNSUPPORTED_LUNID_TYPE = 5375;
    static constexpr int SCSI_DEVICE_NOT_FOUND = 5377;
    static constexpr int ISCSI_ADM_FAILED = 5385;
    static constexpr int INVALID_SCSI_DEVICE = 5387;
    static constexpr int SCSI_OPEN_FAILED = 5391;
    static constexpr int LUNID_FETCH_FAILED = 5392;
    static constexpr int SCSI_INQUIRY_FAILED = UnixVdsManager::DEVICE_READ_FAILED;
    static constexpr int NODE_CREATE_FAILED = 5413;
    static constexpr int CLEAR_VOL_FAILED = 5474;
    static constexpr int INTERNAL_ERROR = 5478;
    static constexpr int FC_PORTS_FAILED = 5503;
    static constexpr int SCSI_LIST_FAILED = 5505;
    static constexpr int NOT_ZFS = 5518;
    static constexpr int NO_MOUNTPOINT = 5394;
    static constexpr int NO_LOGICAL_VOLUME = 5049;
    static constexpr int FS_CREATE_FAILED = 5183;
    static constexpr int MOUNT_FAILED = 5184;
    static constexpr int DISKMAP_MISSING = 5187;
    static constexpr int XML_CONTENT = 5189;
    static constexpr int NO_STAGING_DISKS = 5216;
    static constexpr int NO_MOUNTPOINT_LIST = 5380;
    static constexpr int NO_LUN_MOUNTPOINT = 5382;
    static constexpr int UNMOUNT_FAILED = 5386;
    static constexpr int NO_MOUNT_PROPERTIES = 5395;
    static constexpr int STATVFS_FAILED = 5426;
    static constexpr int ZPOOL_CREATE_FAILED = 5438;
    static constexpr int FSCK_NEEDED = 5506;
    static constexpr int NO_STAGING_POOL = 5578;
    static constexpr int NO_EXTENT_MATCH = 5179;
    static constexpr uint64_t MAX_FS_SIZE = 262144;   // read as GiB
    static constexpr uint64_t MAX_LVM_SIZE = 65536;  // read as GiB

    using VdsManager::getFsMetadata;
    int doSnapshot(const std::string&, const std::string&, std::string&, std::string&, DATA_MOVEMENT_MODE, bool,
                   uint32_t) override { return 0; }
    int deleteSnapshot(const std::string&, const FileSystemProp&) override { return 0; }
    int cleanupStaleDevices(const std::vector<LunDesc>&, std::vector<LunDesc>&,
                            const std::vector<SanPortDetails>&) override { return 0; }
    // Not available on this platform.
    int createSourceHostLayout(const std::string&, std::string&, bool) override { return 1; }
    // The volume model then unmounts the ordinary way.
    int unmountZFS(std::string&) override { return NOT_ZFS; }
    int unmountZFS(const std::string&, const FileSystemProp&) override { return NOT_ZFS; }
    bool getMaxFSLVMCapabilities(const std::string& fsType, uint64_t& maxfssize, uint64_t& maxlvmgrainsize) override;
    bool isASMTMPDEVneeded() override { return true; }
    // The ASM questions of the Unix layer, answered by the host's ASM.
    bool asmDiskgroupMounted(const std::string& diskgroup) override;
    std::string asmDeviceDiskgroup(const std::string& devPath) override;
    virtual int removePv(const std::string& /*dev*/) { return 0; }
    virtual int rmdev(const std::string& /*dev*/) { return 0; }

    // --- start-up and capabilities
    // The ASM provider's initialize, which never fails.
    int initialize() override;
    // "multiStagingDisk" on and the ZFS provider able to span disks.
    bool multiDiskVolumeSupported() override;
    bool multiDiskVolumeSupported(const FileSystemProp& fsprop) override;

    // --- SAN initiators and host statistics
    int queryFcHbaPorts(std::vector<HBAPort>& ports) override;          // 0 or 5503
    int queryIscsiAdapters(std::vector<IscsiAdapter>& adapters) override;  // 0 or 5385
    int queryConnectorStats() override;                                 // logs; 0

    // --- iSCSI targets
    int LogonIscsiTarget(const std::string& strTarget, const std::string& strTargetPortal, bool logoff) override;
    virtual int addIscsiTarget(const std::string& strTarget, const std::string& strPortal);
    // The discovery address first; SendTargets off only when no address is left. 0.
    virtual int removeIscsiTarget(const std::string& strTarget, const std::string& strPortal);
    // 0 registered, -1 not, 5385 when iscsiadm cannot run.
    virtual int checkIscsiDiscoveryTarget(const std::string& portalIP, const std::string& portalPort);
    virtual int checkIscsiTargetOnline(const std::string& strTarget);
    virtual int modifyInitiatorDigest();
    virtual void enableIscsiTargetDiscovery();
    virtual void configureIscsidevices();

    // --- LUN scans (under the exclusive device-manager lock)
    int scanLuns(std::vector<ScanMap>& scanMap, bool& avoidRescan, const std::vector<SanPortDetails>& zjmSanPorts,
                 const std::vector<SanPortDetails>& hostSanPorts, bool bOnline, bool bEnumDiskVolume,
                 int iRescanRetries) override;
    int scanLun(LunDesc& lunDesc, std::string& dev, bool& avoidRescan, const std::vector<SanPortDetails>& zjmSanPorts,
                const std::vector<SanPortDetails>& hostSanPorts, PartitionProp* partprop, bool bOnline,
                bool bEnumDiskVolume, int iRescanRetries) override;
    // Every listed disk whose LUN id can be read.
    virtual void fetchBlockDevices(BlockDevMap& blockDevMap);
    // The device of each map's LUN as a scan would give it, from the disks the host shows
    // now (no rescan, nothing journalled). 0, or 5377 when a LUN has none.
    virtual int findLunDevices(std::vector<ScanMap>& scanMap);
    // Block path + "s0" of every path of every NAA LUN of the list. 0, or 5505 when the
    // disks cannot be listed.
    virtual int findBlockDevices(const std::vector<LunDesc>& luns, std::map<std::string, LunDesc>& devices);
    virtual int findBlockDevices(const LunDesc& lun, std::vector<std::string>& blockDevs, bool all);
    // Every slice of every path under /dev/dsk reporting the id. 0 or 5391.
    virtual int findBlockDevices(const std::string& lunUuid, std::vector<std::string>& blockDevs);
    virtual int findAllDevices(const std::vector<LunDesc>& luns, std::map<std::string, LunDesc>& devices, bool all);
    virtual int deleteBlockDevice(const std::string& /*dev*/) { return 0; }
    // The appliance's disks (tracked ones, and with includeUntracked every 6D0C4E2 one),
    // keyed by block path. 0 or 5505.
    virtual int fetchKdrDevices(std::map<std::string, LunDesc>& lunDescMap, bool includeParitions,
                                bool includeUntracked);

    // --- LUN identity
    // The first binary NAA designator of the logical unit in VPD page 0x83 of a raw device
    // (else the first of a port or device). 0; 5392 when the device has none to give (no
    // SCSI pass-through, ILLEGAL REQUEST for the page, no NAA designator); 5391 when it
    // cannot be opened, 5399 when its INQUIRY does not complete.
    virtual int fetchScsiLunUuid(const std::string& devname, std::string& uuid);
    int fetchLunId(const std::string& devname, std::string& lunId) override;
    // The appliance's prefix, in either case, or an id the LUN journal holds.
    bool isApplianceLun(const std::string& lunid) override;
    // The id the last disk listing read on disk (a name such as c2t1d0), kept when a later
    // read failed; empty when none was read.
    std::string lastListedLunId(const std::string& disk) { return listedId(disk); }
    // The disks the last listing read lunId on (in either case) whose id cannot be read
    // now: they may still carry what the LUN carries.
    std::vector<std::string> unreadableDisksListedAs(const std::string& lunId);

    // --- labels and nodes
    int labelDisk(const std::string& devName) override;  // always 0
    int getUserPartition(const std::string& devName, std::string& userPartition) override;  // 0 or 1
    virtual int makeNewNode(const std::string& newDev, const std::string& srcDev, mode_t mode);  // 0, stat, 5413
    virtual int getOsDevice(const std::string& device, std::string& osdev);  // 0, stat error, 5387

    // --- LUN removal
    // Returns the first failure of the unmount or the deactivation; every step runs.
    int removeLun(std::vector<LunDesc>& luns, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                  bool do_unmount, bool permanent_unmap, bool ignore_deps, bool migrate) override;
    // luxadm only on disks whose last id read in this process is an appliance or tracked
    // one. 0 or 1.
    int cleanStaleDevices() override;
    int deactivateLvmVgs(const std::vector<LunDesc>& luns, bool stale, bool permanentUnmap, bool ignoreDeps) override;
    virtual int deactivateLvmVgs(const std::vector<LunDesc>& luns, bool permanentUnmap, bool ignoreDeps);
    virtual int postDeactivateLvmVgs(const std::vector<LunDesc>& luns, std::set<std::string>& busy);
    virtual int deactivateVolumes(const LunDesc& lun);
    virtual int clearVol(const std::string& volume);  // 0 or 5474
    virtual int exportPools(LunDesc lun);
    virtual void replacePoolnameinZvol(const std::string& zvolPath, const std::string& newPool, std::string& outPath);

    // --- volume-manager providers (a new one per call, never null)
    virtual std::shared_ptr<VMProvider> getVMProvider(const std::string& type);
    virtual std::shared_ptr<VMProvider> getVMProviderFromDevice(const std::string& device);
    virtual std::shared_ptr<VMProvider> getVMProviderFromMetadata(const std::string& metadata);
    virtual bool isLvmVolume(const std::string& device);
    int exportVolume(const std::string& volUuid) override;
    int importVolume(const std::string& volMeta) override;
    int prepareVolumes(const std::map<std::string, LunDesc>& devices, bool doMount) override;

    // --- SVM metadevice names in md.tab
    virtual int changeMetaDeviceNames(const std::string& uniqstr, std::string& newVolName);  // 0 or 5478
    virtual std::vector<std::string> getVolNumbers(const std::string& uniqstr, size_t n);
    virtual int changeForMirrors(std::vector<std::string>& mdList, const std::string& uniqstr);  // 0 or 5478
    virtual int attachMirrors(const std::vector<std::string>& mdList);                          // 0 or 5478
    virtual void replaceSubstr(std::string& text, const std::string& oldPiece, const std::string& newPiece);
    virtual void addSubstr(std::string& text, const std::string& oldPiece, const std::string& newPiece);

    // 0 and the mount point of the first mount-table entry whose device is devPath, or 5394.
    virtual int findDevMountpoint(const std::string& devPath, std::string& mountPoint);
    int getDeviceSize(const std::string& devPath, uint64_t& devSize) override;

    // The installed device manager when it is this class, else the process's own one
    // (what the volume-manager providers reach).
    static OsdepVdsManager& current();

    // --- partitions and disk geometry (OsdepDisk.cpp)
    using UnixVdsManager::fetchPartition;
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev, bool wholeDisk,
                       bool& makeFs, bool& extendFs, bool unmap, const std::string& jobName) override;
    // Labels wholeDev (mkpart) and gives its data slice; 5049 for a disk that holds a pool.
    int fetchPartition(const std::string& wholeDev, const PartitionProp& partprop, bool mkpart, std::string& partDev,
                       bool forceMakePart, bool verifyFs) override;
    // Bytes of a slice or logical volume. 0, 5387, 5391 or the size query's error.
    virtual int getDevGeometry(const std::string& devPath, uint64_t* devSize);
    int computeDevSize(const std::string& devPath, uint64_t* pCapacity) override;
    // The extent of the slice a disk or slice path names, from its label. 0, 5387, 5391
    // or the LUN-id error.
    virtual int findScsiDiskExtents(const std::string& device, std::vector<LunExtent>& extents);

    // --- file systems (OsdepFs.cpp)
    int makeFS(std::string& dev, const std::string& label, const FileSystemProp& in, FileSystemProp& out,
               bool canRetry) override;
    int extendFS(const std::string& dev, const std::string& sourceDev, const FileSystemProp& in,
                 FileSystemProp& out) override;
    bool isExpandable(const FileSystemProp& in) override;
    void createVolConfigFile(std::string& filePath, uint64_t size) override;
    int getStagingVolProp(const FileSystemProp& in, FileSystemProp& out, std::string& mkfsOptions) override;
    virtual std::string getMakeFSOptions(const std::string& fstype);
    // Check only (5506 when the file system needs checking) or repair (always 0).
    virtual int fsckFS(const std::string& dev, const FileSystemProp& props, bool check);

    // --- mounts (OsdepMount.cpp)
    using UnixVdsManager::mountDev;
    int mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints, const std::string& logVolume,
                 const std::string& jobName, const FileSystemProp& fsprop, bool dummy) override;
    int mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints, std::vector<std::string>& mountDirs,
                 const std::string& logVolume, const std::string& jobName, bool wantDriveLetter) override;
    virtual int mountFS(const std::string& dev, const std::string& mntpt, const std::string& logVolume,
                        const FileSystemProp& props);
    int umountFS(const std::string& mntpt, bool force) override;
    // Unmounts what a killed agent left mounted of these staging disks under the mount
    // root (no running job owns it, no saved image mount names it), after stopping the
    // copy runs it left writing there. 0, or the first unmount failure.
    virtual int releaseStaleStagingMounts(const std::vector<StagingDiskDetails>& disks);
    // True when a slice of the disk is mounted, or when the table cannot be read; the
    // mount point found goes to mountPoint.
    bool diskHasMounts(const std::string& disk, std::string& mountPoint);
    // True when the host uses the disk (a bare name, c2t1d0) in a way a new label or file
    // system would destroy: a mounted slice, a vfstab entry, a swap area, the dump device,
    // a state database replica, a metadevice component, a disk-set drive, a ZFS pool's
    // label on a slice (a label of `ownPool` aside). `use` says which. Also true when that
    // cannot be told.
    bool diskInUse(const std::string& disk, std::string& use, const std::string& ownPool = std::string());
    // 0 when the disk of devName may be labelled, else 5049 with the use logged.
    int checkDiskNotInUse(const std::string& devName, const std::string& ownPool = std::string());
    int mountNFS(const std::string& server, const std::string& path, const std::string& username,
                 const std::string& password, const std::string& mntpt, const std::string& mntopts) override;
    int umountNFS(const std::string& path) override;
    using UnixVdsManager::getMountProp;
    int getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev, std::string& fstype,
                     std::string& mntopts, bool& networkshare) override;
    int computeVfsSize(const std::string& mntPoint, uint64_t* pCapacity) override;
    // Mount points of the metadevices of SVM disk set vgName, in table order. 0.
    virtual int findDSMountPoint(const std::string& vgName, std::vector<std::string>& mountpoints);
    int findLunMountpoints(std::vector<LunDesc>& lunDescList, std::vector<std::string>& mountpoints,
                           std::vector<std::string>& devList) override;  // 0 or 5382
    virtual int findPvMountpoints(const std::string& hdiskName, std::string& setName,
                                  std::vector<std::string>& mountpoints, bool skip);  // 0
    // The same, leaving out metadevices also built on disks outside `ours` (disk names).
    int findPvMountpoints(const std::string& hdiskName, std::string& setName, std::vector<std::string>& mountpoints,
                          bool skip, const std::set<std::string>& ours);
    virtual int findPoolDevList(const std::string& pool, std::vector<std::string>& devices);  // 0

    // --- LUN extents and volume metadata (OsdepMetadata.cpp)
    int getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                      const std::vector<DiskMapDetails>& diskmap, std::string& catalogString) override;
    // A "hostObjects" element, one "hostObject" per extent. 0 or 5187 (out untouched).
    virtual int getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                     const std::vector<DiskMapDetails>& diskmap, std::string& catalogString,
                                     const std::vector<std::string>& pvList);
    virtual int getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                     const std::vector<DiskMapDetails>& diskmap, std::string& catalogString);
    virtual int getLunExtentFromMetadata(XmlCommand* hostObject, std::vector<LunExtent>& lunExtents);  // 0 or 5189
    int scanMountedVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountPoint,
                                           bool neverScanWithLunExtents) override;
    int scanLvmVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountPoint,
                                       std::map<std::string, FILE*> configFiles, bool& avoidRescan, bool mounted,
                                       const std::vector<SanPortDetails>& zjmSanPorts,
                                       const std::vector<SanPortDetails>& hostSanPorts,
                                       const std::string& restoreOptions, const std::vector<std::string>& volMap,
                                       bool lvmPvidChanged) override;
    int getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) override;
    int findDevLunExtents(const std::string& devPath, std::vector<LunExtent>& lunExtents,
                          std::vector<LunDesc>& virtualDisks) override;
    int findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                       std::vector<LunDesc>& virtualDisks, bool forceoob) override;
    virtual int findPoolDiskExtents(const std::string& name, std::vector<std::string>& disks,
                                    std::vector<LunExtent>& extents);
    // The mounted file system whose LUN extents are `extents`. 0 or 5179.
    virtual int findDevWithLunExtents(const std::vector<LunExtent>& extents, const std::string& volName,
                                      std::string& voluuid, std::string& mountPoint);

protected:
    // SCSI pass-through of fetchScsiLunUuid: USCSICMD on Solaris, the simulated host's
    // inquiry elsewhere. -1 and errno on failure, the target's status and sense in `st`.
    virtual int scsiOpen(const std::string& device);
    virtual int scsiInquiryPage83(int fd, uint8_t* buf, size_t len, DiskCalls::ScsiStatus& st);
    virtual void scsiClose(int fd);
    // The partition of blockPath at startOffset; the partition layer fills it in (5387 till then).
    virtual int findPartitionDev(const std::string& blockPath, uint64_t startOffset, uint64_t length,
                                 std::string& partDev);
    // The md.tab the SVM operations rewrite.
    virtual std::string mdTabPath() const { return MD_TAB; }
    // The file systems and swap areas the host mounts at boot.
    virtual std::string vfstabPath() const { return "/etc/vfstab"; }

    // Disk labels: a slice number (0 or more) with the slice table in sectors, or a
    // negative VT_* value. The system's libadm and libefi on Solaris, the simulated
    // host's label calls elsewhere.
    virtual int labelOpen(const std::string& rawDevice);  // a descriptor, or -1 and errno
    virtual void labelClose(int fd);
    virtual int readVtoc(int fd, SliceTable& table);
    virtual int readEfi(int fd, SliceTable& table);
    virtual int readExtVtoc(int fd, SliceTable& table);
    // The ZFS wrapper's mount and unmount of a pool or dataset; `ready` is asked right
    // before each command that can mount it (false: 5184, nothing mounted).
    virtual int zfsMount(const std::string& dev, const std::string& mntpt, const std::string& mntopts,
                         const std::function<bool()>& ready);
    virtual void zfsUmount(const std::string& dev, bool force);
    // The lock that serialises pool commands: the pool wrapper's.
    virtual std::mutex& zpoolCmdLock();

private:
    // read_vtoc, then the EFI or extended reader the answer calls for.
    int readLabel(int fd, SliceTable& table);
    // The label of the raw device behind devPath and the slice it names. 0, 5387 or 5391.
    int readDeviceLabel(const std::string& devPath, SliceTable& table, int& slice);
    // The first sector of slice 0 as prtvtoc prints it; false when prtvtoc cannot start.
    static bool slice0FirstSector(const std::string& device, std::string& token);
    // The raw device whose label describes devPath.
    static std::string labelDevice(const std::string& devPath);
    // The rescan and lookup attempts shared by both scans; `found` decides whether the
    // map answers every wanted LUN. 0, 5374 or 5377.
    int runScanAttempts(bool& avoidRescan, bool watchQuit, const std::function<bool(const BlockDevMap&)>& found);
    // "s0" on an EFI label, "s2" otherwise, or the partition of a partial PartitionProp.
    int chooseSlice(const std::string& blockPath, const PartitionProp* partProp, std::string& dev);
    // fetchBlockDevices' work; false when the disk listing could not be started.
    bool listBlockDevices(BlockDevMap& blockDevMap);
    // Remembers the last id a disk listing read for each disk; a failed read keeps it.
    void noteListedId(const std::string& disk, const std::string& lunId);
    // The id the last listing read for disk; empty when none was read.
    std::string listedId(const std::string& disk);
    bool listedAsOurs(const std::string& disk);
    // The last listing read another array's id on the disk (neither an appliance id nor a
    // tracked one).
    bool listedAsForeign(const std::string& disk);
    // Whether disk (a name such as c2t1d0) reports an appliance LUN id or one the journal holds.
    bool isApplianceDisk(const std::string& disk);
    int writeMdTab(const std::vector<std::string>& lines);
    int readMdTab(std::vector<std::string>& lines);

    std::mutex listedMutex_;
    std::map<std::string, std::string> listedIds_;
};
