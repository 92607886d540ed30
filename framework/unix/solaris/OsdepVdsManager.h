#pragma once
// The Solaris device manager: the one concrete device manager of the agent. It finds the
// appliance's LUNs by their SCSI LUN id after a rescan, labels disks, removes LUNs and
// the volumes on them, reports the SAN initiators and logs on to iSCSI targets. The
// mount, file-system and metadata operations answer as DefaultVdsManager does for now.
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

#include "framework/unix/UnixVdsManager.h"
#include "framework/unix/solaris/VMProvider.h"

class OsdepVdsManager : public UnixVdsManager {
public:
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
    static constexpr int NODE_CREATE_FAILED = 5413;
    static constexpr int CLEAR_VOL_FAILED = 5474;
    static constexpr int INTERNAL_ERROR = 5478;
    static constexpr int FC_PORTS_FAILED = 5503;
    static constexpr int SCSI_LIST_FAILED = 5505;
    static constexpr int NOT_ZFS = 5518;
    static constexpr int NO_MOUNTPOINT = 5394;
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
    // Block path + "s0" of every path of every NAA LUN of the list. 0.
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
    // The first binary NAA designator of VPD page 0x83 of a raw device. 0, 5391 or 5392.
    virtual int fetchScsiLunUuid(const std::string& devname, std::string& uuid);
    int fetchLunId(const std::string& devname, std::string& lunId) override;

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
    virtual int deactivateLvmVgs(const std::vector<LunDesc>& luns, bool stale, bool permanentUnmap, bool ignoreDeps);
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

    // --- what the volume-manager providers use (least forms where noted)
    // The installed device manager when it is this class, else the process's own one.
    static OsdepVdsManager& current();
    // A name without "/" is a ZFS dataset (unmounted with the datasets below it);
    // anything else goes to "umount" ("umount -f" when forced). 0 or non-zero.
    virtual int umountFS(const std::string& mntpt, bool force);
    // What the device's own provider reports.
    virtual int findDevLunExtents(const std::string& devPath, std::vector<LunExtent>& lunExtents,
                                  std::vector<LunDesc>& virtualDisks);
    // Slice 0 of the disk (its LUN id, start and length from the label). 0 or non-zero.
    virtual int findScsiDiskExtents(const std::string& device, std::vector<LunExtent>& extents);
    // A "hostObjects" element, one "hostObject" per extent; 5187 when a LUN has no
    // disk-map entry (out untouched).
    virtual int getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                     const std::vector<DiskMapDetails>& diskmap, std::string& catalogString,
                                     const std::vector<std::string>& pvList);
    virtual int getLunExtentFromMetadata(XmlCommand* hostObject, std::vector<LunExtent>& lunExtents);  // 0 or 5189

protected:
    // SCSI pass-through of fetchScsiLunUuid: USCSICMD on Solaris, the simulated host's
    // inquiry elsewhere. -1 and errno on failure.
    virtual int scsiOpen(const std::string& device);
    virtual int scsiInquiryPage83(int fd, uint8_t* buf, size_t len);
    virtual void scsiClose(int fd);
    // The partition of blockPath at startOffset; the partition layer fills it in (5387 till then).
    virtual int findPartitionDev(const std::string& blockPath, uint64_t startOffset, uint64_t length,
                                 std::string& partDev);
    // The md.tab the SVM operations rewrite.
    virtual std::string mdTabPath() const { return MD_TAB; }

private:
    // The rescan and lookup attempts shared by both scans; `found` decides whether the
    // map answers every wanted LUN. 0, 5374 or 5377.
    int runScanAttempts(bool& avoidRescan, bool watchQuit, const std::function<bool(const BlockDevMap&)>& found);
    // "s0" on an EFI label, "s2" otherwise, or the partition of a partial PartitionProp.
    int chooseSlice(const std::string& blockPath, const PartitionProp* partProp, std::string& dev);
    // Remembers the last id a disk listing read for each disk; a failed read keeps it.
    void noteListedId(const std::string& disk, const std::string& lunId);
    bool listedAsOurs(const std::string& disk);
    int writeMdTab(const std::vector<std::string>& lines);
    int readMdTab(std::vector<std::string>& lines);

    std::mutex listedMutex_;
    std::map<std::string, std::string> listedIds_;
};
