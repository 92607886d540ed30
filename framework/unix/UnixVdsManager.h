#pragma once
// The Unix layer of the device manager: the state the Unix storage operations share
// (job mount points, LUN-tracking journal, removable-device cache and their locks), the
// device-manager lock, the host probes, and the defaults of operations that do nothing
// on this platform. The platform class derives from it; operations not built here yet
// answer as DefaultVdsManager does.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/DefaultVdsManager.h"

class FSMntEnt;
class XmlCommand;

class UnixVdsManager : public DefaultVdsManager {
public:
    static const char* const LUNID_LIST_FILE;          // "lunid.list"
    static const char* const LUNID_LIST_FILE_TMP;      // "lunid.list.tmp"
    static const char* const LUNID_LIST_FILE_UPDATED;  // "lunid.list.updated"
    static const char* const BOOT_TIME_FILE;           // "lastboottime"
    static const char* const PROXY_HOST_DIR;           // "/kdr/bdd-config"
    static const char* const MOUNTED_IMAGE_MOUNTS_FILE;
    static const char* const KDR_MNT_BASEDIR;
    static const char* const ISCSI_DEFAULT_PORT;            // "3260"
    static const char* const ISCSI_DEFAULT_GRP_PORTAL_TAG;  // "1"

    static constexpr int LOCK_FAILED = 5596;
    static constexpr int UNLOCK_FAILED = 5597;
    static constexpr int LUNID_OPEN_FAILED = 5600;
    static constexpr int LUNID_UPDATE_FAILED = 5632;
    static constexpr int NFS_PACKAGES_MISSING = 1161;
    static constexpr int NFS_RPCBIND_UNREACHABLE = 1162;
    static constexpr int NFS_SERVICE_UNREACHABLE = 1163;
    static constexpr int MOUNT_IO_TEST_FAILED = 5567;
    static constexpr int RENAME_FAILED = 1073;
    // A LUN search that reached a device and could not read it: its open failed, or its
    // INQUIRY did not complete or its label read met an I/O error. Unlike a disk that
    // answers without page 0x83, such a device has a LUN that is merely unknown now.
    static constexpr int DEVICE_OPEN_FAILED = 5391;
    static constexpr int DEVICE_READ_FAILED = 5399;

    UnixVdsManager() = default;
    ~UnixVdsManager() override;

    // --- device-manager lock. Shared holds of one thread nest (counted); asking for it
    // exclusive while the thread holds it in any form fails with 5596 rather than wait
    // for itself. unlockDeviceManager releases the thread's innermost hold.
    int lockDeviceManagerShared() override;
    int lockDeviceManagerExclusive() override;
    int unlockDeviceManager() override;

    // --- platform defaults
    int queryHbaAttributes() override { return 0; }
    int lockDev(const std::string&, void*&) override { return 0; }
    int unlockDev(const std::string&, void*&) override { return 0; }
    int getNextFreeClusterMountPoint(const std::string&, std::string, std::string&) override { return 0; }
    bool quorvaneCapable() override { return true; }
    bool persistentMountSupported() override { return true; }
    bool hasLVMPackages() override { return true; }
    bool rebootRemountReqd() override { return true; }
    // The offset read from volume metadata stays in bytes on this platform.
    virtual void convertToCylinders(XmlCommand* /*hostObject*/, uint64_t& /*offset*/) {}
    virtual int setDevShareable(const std::string& /*devPath*/) { return 0; }
    virtual int setLabelAndVolUuid(const std::string& /*dev*/, const std::string& /*label*/,
                                   const std::string& /*volUuid*/) { return 0; }
    virtual bool isNativeMpathDevice(const std::string& /*devPath*/) { return false; }
    virtual int changeFSUuid(const std::string& /*dev*/, const std::string& /*fsType*/) { return 0; }
    virtual int addEntryToNestedUnmounts(const std::string& /*mountPoint*/) { return 0; }
    virtual int remountNestedMounts(const std::string& /*mountPoint*/) { return 0; }
    // Replaced by the platform class.
    int queryConnectorStats() override { return 0; }
    int exportVolume(const std::string&) override { return 0; }
    int importVolume(const std::string&) override { return 0; }
    int prepareVolumes(const std::map<std::string, LunDesc>&, bool) override { return 0; }
    virtual int labelDisk(const std::string& /*devName*/) { return 0; }
    virtual int getUserPartition(const std::string& devName, std::string& userPartition) {
        userPartition = devName;
        return 0;
    }
    virtual bool isASMTMPDEVneeded() { return false; }
    using DefaultVdsManager::fetchPartition;
    // Whole-device form.
    virtual int fetchPartition(const std::string& /*wholeDev*/, const PartitionProp& /*partProp*/,
                               bool /*createPartition*/, std::string& /*partDev*/, bool /*force*/,
                               bool /*verifyFs*/) { return 0; }

    // --- platform operations the probes need
    // 0 and the size in bytes, or an error code.
    virtual int getDeviceSize(const std::string& devPath, uint64_t& devSize) = 0;

    // --- platform operations the Unix layer builds on (the platform class gives them;
    // ENOTSUP here)
    // Unmounts what is mounted at mntpt (a name without "/": that ZFS file system).
    virtual int umountFS(const std::string& /*mntpt*/, bool /*force*/) { return ENOTSUP; }
    // Bytes of a disk or logical volume; a null pCapacity gives 0 at once.
    virtual int computeDevSize(const std::string& /*devPath*/, uint64_t* /*pCapacity*/) { return ENOTSUP; }
    // Capacity of the file system mounted at mntPoint.
    virtual int computeVfsSize(const std::string& /*mntPoint*/, uint64_t* /*pCapacity*/) { return ENOTSUP; }
    virtual int getStagingVolProp(const FileSystemProp& /*in*/, FileSystemProp& /*out*/, std::string& /*mkfsOptions*/) {
        return ENOTSUP;
    }
    virtual int findDevLunExtents(const std::string& /*devPath*/, std::vector<LunExtent>& /*lunExtents*/,
                                  std::vector<LunDesc>& /*virtualDisks*/) { return ENOTSUP; }
    virtual int scanMountedVolumeAndUpdateMetadata(std::string& /*metadata*/, std::string& /*voluuid*/,
                                                   std::string& /*mountPoint*/, bool /*neverScanWithLunExtents*/) {
        return ENOTSUP;
    }
    virtual int scanLvmVolumeAndUpdateMetadata(std::string& /*metadata*/, std::string& /*voluuid*/,
                                               std::string& /*mountPoint*/, std::map<std::string, FILE*> /*configFiles*/,
                                               bool& /*avoidRescan*/, bool /*mounted*/,
                                               const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                                               const std::vector<SanPortDetails>& /*hostSanPorts*/,
                                               const std::string& /*restoreOptions*/,
                                               const std::vector<std::string>& /*volMap*/, bool /*lvmPvidChanged*/) {
        return ENOTSUP;
    }
    virtual int deactivateLvmVgs(const std::vector<LunDesc>& /*luns*/, bool /*stale*/, bool /*permanentUnmap*/,
                                 bool /*ignoreDeps*/) { return 0; }

    // The stat record of a path, symbolic links followed. 0 or 5422.
    virtual int statPath(const std::string& filePath, struct stat& statbuf);

    // --- ASM questions; the ASM manager answers them once it is built (no disk group yet)
    virtual bool asmDiskgroupMounted(const std::string& /*diskgroup*/) { return false; }
    virtual std::string asmDeviceDiskgroup(const std::string& /*devPath*/) { return std::string(); }

    // --- volume metadata (UnixVolumeMetadata.cpp)
    int getVolumeDetailsFromMetadata(const std::string& volumeXml, VolumeDetails& details) override;
    // The LUN and partition of one "hostObject"; partProp_ is the caller's to delete. 0 or 5189.
    virtual int parseVolume(XmlCommand* hostObject, ScanMap& scanMap);
    virtual int scanVolume(XmlCommand* hostObject, std::string& device, bool& avoidRescan,
                           const std::vector<SanPortDetails>& zjmSanPorts,
                           const std::vector<SanPortDetails>& hostSanPorts);
    int findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                       std::vector<LunDesc>& virtualDisks, bool forceoob) override;
    // 0, -22 for a network share, or the callee's error.
    virtual int findVolLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                                  std::vector<LunDesc>& virtualDisks);
    // Same length and every left extent somewhere in the right list.
    virtual bool lunExtentsMatch(const std::vector<LunExtent>& left, const std::vector<LunExtent>& right);
    int findVolumeUuid(const std::string& filePath, std::string& uuid, bool forceoob) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountpoint,
                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan, bool mounted,
                                    const std::vector<SanPortDetails>& zjmSanPorts,
                                    const std::vector<SanPortDetails>& hostSanPorts,
                                    const std::string& restoreOptions, const std::vector<std::string>& volMap,
                                    const bool& neverScanWithLunExtents, bool lvmPvidChanged) override;
    bool isZjmMountedVolume(const std::string& volpath) override;
    int updateVolumeWithLunMaps(std::string& metadata, std::vector<DiskMapDetails>& lunmaps,
                                std::map<std::string, std::string>& lunLocalMaps, bool& affectedForRestore) override;
    virtual void populateNewDiskObjects(std::string& metadata, const std::vector<DiskMapDetails>& lunmaps,
                                        const std::map<std::string, std::string>& lunLocalMaps);
    int removeVolume(const std::string& metadata) override;
    int removeLuns(const std::string& metadata, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                   bool do_unmount) override;

    // --- restore mount and migration options (UnixMountOptions.cpp)
    int fetchMountOptions(const std::string& volMetadata, const std::string& restoreOptions,
                          const NameValueCollection& provisioningOptions, const std::string& job,
                          const std::string& postfix, const bool& maponlyperimage,
                          std::vector<std::string>& vecMountPoints, bool& mapOnly, bool& bWantDriveLetter) override;
    int fetchMountOptions(const std::string& volMetadata, std::vector<std::string> mountedvolmap,
                          const std::string& prefix, std::vector<std::string>& vecMountPoints, bool usesrcmountpoint,
                          bool& bWantDriveLetter) override;
    int fetchMigrationOptions(const std::string& volMetadata, const std::string& restoreOptions,
                              std::string& migrationTarget) override;

    // --- mount points and their registries (UnixMountPoints.cpp)
    int getNextFreeMountPoint(const std::string& prefix, std::string& mountPoint) override;
    virtual int getNextVolumeMountPoint(const std::string& mountPoint, const std::string& job,
                                        std::string& outMountPoint, std::vector<std::string>& mountDirs,
                                        std::string mntpt, bool createdir);
    // Never creates the directory.
    virtual int getNextVolumeMountPoint(const std::string& mountPoint, const std::string& job,
                                        std::string& outMountPoint, std::string mntpt, bool createDir);
    // Caller holds JobVolMntPtMutex_.
    virtual bool isMountPointAssigned(const std::string& job, const std::string& mountPoint);
    virtual bool isMountPointValidForJob(const std::string& mountPoint, const std::string& job);
    int getBackupStagingMountPoint(const std::string& userDefinedMountPoint, const std::string& appId,
                                   const std::string& job, std::string& uniqueMountPoint, const std::string& voluuid,
                                   std::vector<std::string>& mountDirs) override;
    int releaseMountPoint(std::string mountPoint, bool bForceDeleteDir, std::string job,
                          std::string mntPtDir) override;
    int prepareForMount(std::vector<std::string>& vecMountPoints, std::vector<std::string>& mountDirs) override;
    virtual int createDir(const std::string& path, std::vector<std::string>& mountDirs);
    // Whether `dir` is reached from "/" following only links root alone could have made;
    // a WARN naming `named` when not. `st`, when given, gets the folder reached.
    static bool reachedByRootsLinks(const std::string& dir, const std::string& named, struct stat* st = nullptr);

    // --- the folder a mount lands on: the one createDir made or judged, never one a local
    // user swapped in on the way after it (UnixMountPoints.cpp, UnixMount.cpp)
    struct FolderId {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
    };
    // Right before a mount command: mntpt reached by root's links alone, and the folder
    // createDir kept for it (else the one `id` holds from an earlier call, else the one
    // reached now, which `id` then takes). False, logged, when the walk is refused or
    // reaches another folder: nothing is to be mounted.
    bool mountPointUnchanged(const std::string& mntpt, FolderId& id);
    // Whether mntpt, reached by root's links alone, now holds a file system mounted on `id`.
    bool mountPointCovered(const std::string& mntpt, const FolderId& id);
    // The mount points the table shows for `special`, in table order.
    std::vector<std::string> mountPointsOf(const std::string& special);
    // After a mount command of `special` meant for mntpt (the folder `id`): a mount of it the
    // table shows now and not among `before` that is not on that folder (the command followed
    // a link swapped in meanwhile) is unmounted again, by `unmount` when given (it gets the
    // mount point), else by umount of the special (of that mount point when `special` was
    // mounted before). True when there was such a mount.
    bool undoMisplacedMount(const std::string& special, const std::vector<std::string>& before,
                            const std::string& mntpt, const FolderId& id,
                            const std::function<void(const std::string&)>& unmount = nullptr);
    // Held from the table's `before` of a mount of `special` until undoMisplacedMount has
    // looked: another job's mount of the same special (a share mounted for two jobs at once)
    // would otherwise count as this mount landed elsewhere, and be taken down.
    class SpecialMountGuard {
    public:
        explicit SpecialMountGuard(const std::string& special);
        ~SpecialMountGuard();
        SpecialMountGuard(const SpecialMountGuard&) = delete;
        SpecialMountGuard& operator=(const SpecialMountGuard&) = delete;

    private:
        std::string special_;
    };
    virtual int deleteDirectoryRecursive(const std::string& path, const std::string& mntPtDir);
    int removeUnmountedEmptyDirectories() override;
    virtual bool isDirMountPoint(std::string path, bool useStat);
    bool isBackupStagingMountpoint(const std::string& mntPnt) override;
    void addBackupStagingMountPoint(const std::string& jobname, const std::string& mountPnt) override;
    bool addMountJobAssignedMntPnts(const std::string& jobname) override;
    void removeMountedImageMntPnt(const std::string& mntpt) override;
    void readMountedImageMnts(std::unordered_set<std::string>& mountsSaved) override;

    // --- mounting and unmounting (UnixMount.cpp)
    using DefaultVdsManager::mountDev;
    int mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints, std::vector<std::string>& mountDirs,
                 const std::string& logVolume, const std::string& jobName, bool wantDriveLetter) override;
    int unmountMntpt(const std::string& mntpt, bool deleteAllMountPoints, bool force) override;
    int unmountLun(std::vector<LunDesc>& lunDescList, std::vector<std::string>& devList) override;
    void syncMountPoint(std::string mountPoint) override;
    virtual std::string getDevMountpoint(std::string dev);
    virtual std::string getMountpointDev(std::string mntpnt);

    // --- file-system properties and sizes (UnixFsProp.cpp)
    int getFSProp(const std::string& filePath, FileSystemProp& fsprop, std::string& mntPoint,
                  const std::string& volDesc, bool stagingVol) override;
    int computeSize(const std::string& filePath, uint64_t* pCapacity, uint64_t* pFreeSpace, bool forceoob) override;
    virtual int computeFsSize(const std::string& volPath, uint64_t* pCapacity, uint64_t* pFreeSpace, bool forceoob);
    using DefaultVdsManager::getMountProp;
    virtual int getMountProp(const std::string& filePath, std::string& mntdir);
    virtual int getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev);
    virtual int getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev,
                             std::string& fstype);
    int getVolumeForFile(const std::string& file, std::string& volGuid) override;
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev, bool wholeDisk,
                       bool& makeFs, bool& extendFs, bool unmap, const std::string& jobName) override;
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                       bool fixUnalignedPartitions, bool& makeFs, bool& extendFs, bool& convertFs, bool unmap,
                       const std::string& jobName) override;

    // --- LUN-tracking journal
    virtual int loadLunidsTrack();
    virtual bool isLunidsTrackUpdated();
    virtual int setLunidsTrackUpdated();
    virtual int addLunidTrack(const std::vector<std::string>& lunids);
    virtual int flushLunidsTrack();
    virtual int addLunidTrack(const std::string& lunid);
    virtual int removeLunidTrack(const std::string& lunid);
    virtual int removeLunidTrack(const std::vector<std::string>& lunids);
    virtual bool isLunidTrack(const std::string& lunid);

    // --- removable-device cache
    virtual int findCachedRemovableDevices(const LunDesc& lun, std::vector<std::string>& devices);
    virtual int addCachedRemovableDevice(const LunDesc& lun, const std::string& device);
    virtual int deleteCachedRemovableDevice(const std::string& device);

    // --- host probes
    bool didWeReboot() override;
    virtual std::string getBootTime();
    void waitForSAN() override;
    bool isProxyHost() override;
    int hasNFSPackges() override;
    int hasNFSConnectivity(const std::string& server) override;
    int mountIOTest(const std::string& path) override;
    bool IOErrorTest(const std::string& device) override;
    virtual bool deviceExistsWithLunId(const std::vector<std::string>& blockDevs,
                                       const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns,
                                       std::vector<std::string>& busyDevs);
    virtual void getIscsiPortalInfo(const std::string& portal, std::string& ip, std::string& port,
                                    std::string& tag);
    virtual std::string getJobName();
    virtual int renameFile(const std::string& srcFile, const std::string& dstFile);

protected:
    // The mounted-file-system table the mount operations walk.
    virtual std::unique_ptr<FSMntEnt> mountTable();
    // The agent's mount root, with its trailing "/".
    virtual std::string mntBaseDir() const { return KDR_MNT_BASEDIR; }
    // The mounted-images file.
    virtual std::string mountedImagesFile() const { return MOUNTED_IMAGE_MOUNTS_FILE; }
    // Reads of IOErrorTest, one seam for the platform's device access: the system calls
    // on Solaris, the simulated host's disk calls in the Linux build. -1 and errno on
    // failure; ioReadAt gives -2 when it cannot position.
    virtual int ioOpenDevice(const std::string& device);
    virtual int ioDirectOn(int fd);
    virtual ssize_t ioReadAt(int fd, void* buf, size_t len, uint64_t offset);
    virtual void ioClose(int fd);

    // Journal and marker paths in the agent's temporary-data folder.
    static std::string tmpDataPath(const char* name);

    std::shared_timed_mutex JobVolMntPtMutex_;
    std::shared_timed_mutex deviceCacheMutex;
    std::mutex unmountKillFSProcMutex;
    std::shared_timed_mutex deviceManagerMutex;
    std::map<std::string, std::list<std::string>> mapJobAssignedMountPoints;
    std::map<std::string, LunDesc> cachedRemovableDevices;
    std::map<std::string, bool> lunidsTrack;
    std::recursive_mutex lunidsMutex;
    // The journal is there but was not read whole (or not yet loaded at all): its records
    // are merged in before it is written again, less the ids removed meanwhile.
    bool lunidsUnread_ = true;
    std::set<std::string> lunidsRemovedUnread_;
    bool mergeUnreadJournal();  // true when the set holds the journal's records
    std::shared_timed_mutex skipMntedImgMntPtMutex_;
    // The directories createDir made, the only ones a forced release may remove. Kept in
    // the temporary-data folder too: an image mounted before a restart is unmounted by a
    // later agent process.
    std::mutex madeDirsMutex_;
    std::set<std::string> madeDirs_;
    bool madeDirsLoaded_ = false;
    void loadMadeDirsLocked();
    void saveMadeDirsLocked();
    void saveDirListLocked(const char* name, const std::set<std::string>& dirs);
    // The directories outside the mount root that createDir found there and the agent did
    // not make: the user's, which neither a failed mount nor a release removes. Kept beside
    // the made ones, so that a release after a restart knows them too.
    std::set<std::string> foundDirs_;

    // The folder createDir made or judged for each mount point (plain path), until the
    // agent removes it.
    std::mutex judgedDirsMutex_;
    std::map<std::string, FolderId> judgedDirs_;
    void keepJudgedDir(const std::string& path, const struct stat& st);
    void forgetJudgedDir(const std::string& path);

protected:
    bool isFoundDir(const std::string& path);
    // A folder createDir made (and no release has removed since).
    bool isMadeDir(const std::string& path);
};
