#pragma once
// Questions about SVM disk sets and metadevices and about ZFS pools, answered from the
// host's commands. One process-wide instance; out lists are appended to, never cleared.

#include <cstdint>
#include <string>
#include <vector>

#include "qrn/common/utils/KeldoraLogger.h"

class ZpoolLabel;

class LVMMgr {
public:
    static constexpr int NOT_FOUND = 5445;
    static constexpr int VOL_LIST_FAILED = 5195;
    static constexpr int LV_DETAILS_FAILED = 5199;
    static constexpr int INVALID_PV = 5235;
    static constexpr int PV_LIST_FAILED = 5341;
    static constexpr int LV_LIST_FAILED = 5342;
    static constexpr int PV_VG_FAILED = 5343;
    static constexpr int CLAIM_PV_FAILED = 5351;
    static constexpr int VG_LIST_FAILED = 5368;

    static LVMMgr& instance();
    virtual ~LVMMgr() = default;

    // SVM.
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
    // Size in 512-byte blocks of a metadevice (or of a ZFS staging volume).
    virtual int fetchLvSize(const std::string& lvdevpath, std::string& size);

    // ZFS (least forms until the pool queries land).
    virtual bool isZfsPool(const std::string& /*devPath*/) { return false; }
    virtual int fetchZfsLvSize(const std::string& /*lvdevpath*/, std::string& /*size*/) { return 5508; }
    // The imported pool whose label lists the disk; NOT_FOUND when none.
    virtual int fetchDevPoolName(const std::string& /*devPath*/, std::string& /*poolName*/) { return NOT_FOUND; }
    virtual int exportPools(const std::vector<std::string>& /*pools*/) { return 0; }
    virtual int getZdbZpoolLabel(const std::string& /*devName*/, ZpoolLabel& /*label*/) { return NOT_FOUND; }
    virtual int fetchZfsPoolName(const std::string& /*name*/, std::string& /*pool*/) { return NOT_FOUND; }
    virtual int fetchPoolPvList(const std::string& /*pool*/, std::vector<std::string>& /*list*/) { return NOT_FOUND; }
    virtual int createVolConfigFile(const std::string& /*lvdevpath*/, uint64_t /*size*/) { return 0; }

private:
    // A count command, then at most that many lines of the list command, each handed to
    // take (false stops). Returns code when a command cannot start, zeroResult after
    // zeroMessage when the count is missing or 0.
    template <class Take>
    int countThenList(const std::string& countCmd, const std::string& listCmd, int code,
                      KELDORA_LOGGER_SEVERITY zeroSeverity,
                      const char* zeroMessage, const std::string& zeroArg, int zeroResult, Take take);
};
