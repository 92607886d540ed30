#pragma once
// The Unix layer of the device manager: the state the Unix storage operations share
// (job mount points, LUN-tracking journal, removable-device cache and their locks), the
// device-manager lock, the host probes, and the defaults of operations that do nothing
// on this platform. The platform class derives from it; operations not built here yet
// answer as DefaultVdsManager does.

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/DefaultVdsManager.h"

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

    // --- volume metadata read by the providers (least forms)
    // The LUN and partition of one "hostObject"; partProp_ is the caller's to delete. 0 or 5189.
    virtual int parseVolume(XmlCommand* hostObject, ScanMap& scanMap);
    // Same length and every left extent somewhere in the right list.
    virtual bool lunExtentsMatch(const std::vector<LunExtent>& left, const std::vector<LunExtent>& right);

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
    std::shared_timed_mutex skipMntedImgMntPtMutex_;
};
