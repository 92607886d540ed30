#pragma once
// A host for the file-system provider's tests: a mount table of its own and a recording
// storage manager that knows the staging and image mount points of the agent's jobs.

#include <string>
#include <unordered_set>
#include <vector>

#include "framework/src/volumes/tests/RecordingVdsManager.h"
#include "providers/MountTable.h"
#include "providers/tests/SyncerTestSupport.h"

namespace das_test {

// special, mount point, type, options (Solaris mnttab layout).
inline std::string mnttab(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& r : rows) text += r[0] + "\t" + r[1] + "\t" + r[2] + "\t" + r[3] + "\t1766800000\n";
    return text;
}

class HostVds : public RecordingVdsManager {
public:
    bool isBackupStagingMountpoint(const std::string& mp) override { return stagingMounts.count(mp) != 0; }
    void readMountedImageMnts(std::unordered_set<std::string>& out) override {
        out.insert(imageMounts.begin(), imageMounts.end());
    }
    int getBackupStagingMountPoint(const std::string& requested, const std::string& appId, const std::string& job,
                                   std::string& mp, const std::string& uuid, std::vector<std::string>& dirs) override {
        log("getBackupStagingMountPoint " + requested + " app=" + appId + " job=" + job + " " + uuid);
        mp = requested.empty() ? (appId.empty() ? std::string() : "/kdr/mnt/Staging_" + appId) : requested;
        if (!mp.empty()) dirs = {mp};
        return result("getBackupStagingMountPoint");
    }
    void syncMountPoint(std::string mp) override { log("syncMountPoint " + mp); }
    bool IOErrorTest(const std::string& device) override {
        log("IOErrorTest " + device);
        return ioError;
    }

    std::unordered_set<std::string> stagingMounts;
    std::unordered_set<std::string> imageMounts;
    bool ioError = false;
};

// Installs a mount table and a storage manager that knows its local file systems.
class Host {
public:
    explicit Host(const std::vector<std::vector<std::string>>& rows) {
        setMountTableForTests(rig.root() + "/mnttab");
        std::ofstream(rig.root() + "/mnttab") << mnttab(rows);
        for (const auto& r : rows) {
            FileSystemProp p;
            p.setDisplayName(r[2]);
            vds.fsProps[r[1]] = p;
            vds.fsMountPoints[r[1]] = r[1];
        }
    }
    ~Host() { setMountTableForTests(""); }

    syncer_test::EngineRig rig;
    HostVds vds;
};

}  // namespace das_test
