#pragma once
// The Solaris device manager: the one concrete device manager of the agent. For now it
// carries the platform's fixed answers; the LUN, label and device operations come with
// the rest of the Solaris layer and answer as DefaultVdsManager does until then.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/unix/UnixVdsManager.h"

class OsdepVdsManager : public UnixVdsManager {
public:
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

    // 0 and the mount point of the first mount-table entry whose device is devPath, or 5394.
    virtual int findDevMountpoint(const std::string& devPath, std::string& mountPoint);
    int getDeviceSize(const std::string& devPath, uint64_t& devSize) override;
};
