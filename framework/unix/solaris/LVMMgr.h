#pragma once
// Answers about SVM disk sets and metadevices and about ZFS pools for the device
// manager and the providers: which pools exist, which disks a pool uses, which pool a
// disk's label names, and the size policy of ZFS staging volumes with its per-job
// properties file ("ZFS_" + dataset with '/' as '_' + "_props" in the job's folder).
//
// Every name goes into a command as one shell-quoted word; pool commands run under
// Zpool's pool-command lock. Out lists are appended to, never cleared. Sizes are
// 512-byte blocks.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qrn/common/config/ZpoolLabel.h"
#include "qrn/common/utils/KeldoraLogger.h"

class LVMMgr {
public:
    static constexpr int NOT_FOUND = 5445;
    static constexpr int ZPOOL_PROPERTY_FAILED = 5436;
    static constexpr int POOL_LIST_FAILED = 5440;
    static constexpr int POOL_PV_LIST_FAILED = 5444;
    static constexpr int ZFS_LV_DETAILS_FAILED = 5508;
    static constexpr int VOL_LIST_FAILED = 5195;
    static constexpr int LV_DETAILS_FAILED = 5199;
    static constexpr int INVALID_PV = 5235;
    static constexpr int PV_LIST_FAILED = 5341;
    static constexpr int LV_LIST_FAILED = 5342;
    static constexpr int PV_VG_FAILED = 5343;
    static constexpr int CLAIM_PV_FAILED = 5351;
    static constexpr int VG_LIST_FAILED = 5368;

    // The process-wide manager (or the one installed with install()).
    static LVMMgr& instance();
    // Puts `mgr` in place of the process-wide manager (null: the built-in one again).
    static void install(LVMMgr* mgr);

    LVMMgr() = default;
    virtual ~LVMMgr() = default;
    LVMMgr(const LVMMgr&) = delete;
    LVMMgr& operator=(const LVMMgr&) = delete;

    // --- SVM
    virtual int fetchVolList(std::vector<std::string>& volList);
    virtual int fetchVgList(std::vector<std::string>& vgList);
    virtual int fetchVolumePvList(const std::string& volName, std::vector<std::string>& pvList);
    virtual int fetchVgPvList(const std::string& vgName, std::vector<std::string>& pvList);
    virtual int fetchVgLvList(const std::string& vgName, std::vector<std::string>& lvList);
    virtual int fetchPvVg(const std::string& pvPath, std::string& vgName);
    // The metadevices ("/dev/md/dsk/dN") that name a slice of the disk of pvPath (a disk
    // or slice path ending in "s" and digits) as a whole word.
    virtual int fetchPvDevs(const std::string& pvPath, std::vector<std::string>& devList);
    // The disk set of a metadevice path: empty in the local set. Always 0.
    virtual int fetchLvVg(const std::string& lvdevpath, std::string& vgName);
    virtual int fetchLvSoftPartition(const std::string& lvdevpath, std::string& spName);
    virtual int findPvInDiskSet(const std::string& vgName, const std::string& diskname, bool& found);
    // Size in 512-byte blocks of a ZFS dataset (its staging size) or of a metadevice.
    virtual int fetchLvSize(const std::string& lvdevpath, std::string& size);

    // --- ZFS pools
    virtual int fetchPoolList(std::vector<std::string>& poolList);  // 0 or 5440
    // Leaf devices of the pool, sorted, without group rows or the pool itself. 0 or 5444.
    virtual int fetchPoolPvList(const std::string& poolName, std::vector<std::string>& pvList);
    // The pool and every dataset below it. 0 or 5440.
    virtual int fetchPoolZfsList(const std::string& poolName, std::vector<std::string>& zfsList);
    // A pure rule: a dataset's first component, or the pool of an existing /dev/zvol path.
    // 0 or 5436.
    virtual int fetchPoolName(const std::string& devPath, std::string& poolName);
    // The derived pool is imported.
    virtual bool isZfsPool(const std::string& devPath);
    virtual int fetchZfsPoolName(const std::string& volPath, std::string& poolName);  // 0 or 5436
    // The staging size for a dataset: the pool's size, grown to the data's uncompressed
    // size (plus a margin) when that is larger. 0 or 5508.
    virtual int fetchZfsLvSize(const std::string& lvdevpath, std::string& size);
    virtual void getZfsUncompressedCapacity(const std::string& poolName, const std::string& lvdevpath,
                                            uint64_t usedSize, uint64_t& uncompressedSize, bool& doubled);
    // 0 (file missing, or the value read), 1 when it exists but cannot be opened.
    virtual int getZfsUnCompressedValFromConfig(const std::string& lvdevpath, uint64_t& prevUnCompressedSize);
    // Writes the properties file of the ZFS dataset mounted at lvdevpath.
    virtual void createVolConfigFile(const std::string& lvdevpath, uint64_t unCompressedSize);
    // The job of the calling thread's session; "" without one.
    virtual std::string getJobName();
    // The label of a disk, parsed by this class's own rules. 0, or 5436 (zdb failed),
    // 5445 (no device).
    virtual int getZdbZpoolLabel(std::string devName, ZpoolLabel& zpoolLabel);
    // A bare disk name under /dev/dsk/ with "s0" unless it names a slice. 0 or 5445.
    virtual int getZdbDevicePath(std::string devName, std::string& zdbDevicePath);
    // 0 when the pool the disk's label names is imported with this disk among its
    // devices, and also when its device list cannot be read (an exported pool); poolName
    // holds the label's name whenever a label was read. 5445 otherwise.
    virtual int fetchDevPoolName(const std::string& devPath, std::string& poolName);
    // As fetchDevPoolName, but 0 only when the pool is seen imported with this disk: 5444
    // when its device list cannot be read.
    virtual int fetchImportedDevPoolName(const std::string& devPath, std::string& poolName);
    virtual int exportPools(std::vector<std::string> poolList);  // always 0

    // The properties file of a dataset in the calling job's folder; "" when the job's
    // name is not one path component.
    std::string zfsPropertiesPath(const std::string& dataset);
    static std::string zfsPropertiesFile(const std::string& dataset);
    // The file at path opened for reading without following a link; null when it cannot
    // be opened, `exists` false when nothing is there.
    static FILE* openZfsProperties(const std::string& path, bool& exists);

protected:
    // The mount table createVolConfigFile reads.
    virtual std::string mountTable() const;

private:
    // A count command, then at most that many lines of the list command, each handed to
    // take (false stops). Returns code when a command cannot start, zeroResult after
    // zeroMessage when the count is missing or 0.
    template <class Take>
    int countThenList(const std::string& countCmd, const std::string& listCmd, int code,
                      KELDORA_LOGGER_SEVERITY zeroSeverity,
                      const char* zeroMessage, const std::string& zeroArg, int zeroResult, Take take);

    std::mutex lvm_mtx_;
};
