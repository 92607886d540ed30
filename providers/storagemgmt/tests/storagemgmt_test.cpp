#include <gtest/gtest.h>

#include <map>
#include <set>

#include "framework/src/entity/Application.h"
#include "framework/src/managedservices/tests/ServiceTestSupport.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/storagemgmt/ReplaceLunSyncer.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "providers/storagemgmt/StorageMgmtServiceProvider.h"

using namespace svctest;

namespace {

std::vector<LunDesc> luns(std::initializer_list<const char*> ids) {
    std::vector<LunDesc> out;
    for (const char* id : ids) {
        LunDesc d;
        d.lunUuid = id;
        out.push_back(d);
    }
    return out;
}

std::string idsOf(const std::vector<LunDesc>& list) {
    std::string out;
    for (const LunDesc& d : list) out += (out.empty() ? "" : ",") + d.lunUuid;
    return out;
}

// A device manager that journals what it is asked and answers what the test sets.
class ScriptedVds : public DefaultVdsManager {
public:
    int lockDeviceManagerShared() override {
        journal.add("lock");
        return lockRc;
    }
    int unlockDeviceManager() override {
        journal.add("unlock");
        return 0;
    }
    int removeLun(std::vector<LunDesc>& list, const std::vector<SanPortDetails>&, bool stale, bool unmount,
                  bool permanent, bool ignoreDeps, bool migrate) override {
        journal.add("remove " + idsOf(list) + " stale=" + std::to_string(stale) + " unmount=" + std::to_string(unmount) +
                    " permanent=" + std::to_string(permanent) + " ignore=" + std::to_string(ignoreDeps) +
                    " migrate=" + std::to_string(migrate));
        list.clear();  // what the step changes must stay in its own copy
        return removeRc;
    }
    int scanLun(LunDesc& lun, std::string& dev, bool&, const std::vector<SanPortDetails>&,
                const std::vector<SanPortDetails>&, PartitionProp*, bool, bool, int retries) override {
        journal.add("scan " + lun.lunUuid + " " + std::to_string(retries));
        dev = devices.count(lun.lunUuid) ? devices[lun.lunUuid] : "/dev/dsk/" + lun.lunUuid;
        return scanRc;
    }
    int prepareVolumes(const std::map<std::string, LunDesc>& map, bool mount) override {
        std::string e = "prepare";
        for (const auto& entry : map) e += " " + entry.first + "=" + entry.second.lunUuid;
        journal.add(e + (mount ? " mount" : ""));
        return prepareRc;
    }
    int cleanupStaleDevices(const std::vector<LunDesc>&, std::vector<LunDesc>& stale,
                            const std::vector<SanPortDetails>&) override {
        stale = luns({"stale1"});
        return cleanupRc;
    }
    int unmountLun(std::vector<LunDesc>& list, std::vector<std::string>&) override {
        journal.add("unmountLun " + idsOf(list));
        // A failed unmount leaves the first of the source's mounts in place.
        if (unmountLunRc != 0 && unmountLunRc != 5382 && !mountedNow.empty())
            mountedNow = {*mountedNow.begin()};
        else
            mountedNow.clear();
        return unmountLunRc;
    }
    int getNextFreeMountPoint(const std::string& prefix, std::string& mp) override {
        mp = "/kdr/mnt/" + prefix + "_mountpoint_1";
        journal.add("allocate " + mp);
        return 0;
    }
    using DefaultVdsManager::mountDev;
    int mountDev(const std::string& dev, std::vector<std::string>& mps, const std::string&, const std::string&,
                 const FileSystemProp& fs, bool) override {
        journal.add("mount " + dev + " " + mps.front() + (fs.getMountOptions().empty() ? "" : " " + fs.getMountOptions()));
        return 0;
    }
    int unmountMntpt(const std::string& mp, bool, bool) override {
        journal.add("unmount " + mp);
        return unmountRc;
    }
    int releaseMountPoint(std::string mp, bool, std::string, std::string) override {
        journal.add("release " + mp);
        return 0;
    }
    int findLunMountpoints(std::vector<LunDesc>&, std::vector<std::string>& mps, std::vector<std::string>&) override {
        for (const auto& m : mountedNow) mps.push_back(m.first);
        return mountedNow.empty() ? 5382 : 0;
    }
    int getMountProp(const std::string& path, std::string& dir, std::string& dev, std::string& type,
                     std::string& options, bool& network) override {
        if (!mountedNow.count(path)) {
            dir = "/";
            dev = "/dev/dsk/root";
            return 0;
        }
        dir = path;
        dev = mountedNow.at(path);
        type = "ufs";
        options = "rw,nologging,dev=1e00000";
        network = false;
        return 0;
    }
    using DefaultVdsManager::getMountProp;
    bool isApplianceLun(const std::string& id) override { return foreign.count(id) == 0; }

    Journal journal;
    std::set<std::string> foreign;  // LUN ids of another array's disks
    std::map<std::string, std::string> mountedNow;  // the source's mounts: mount point to device
    std::map<std::string, std::string> devices;
    int lockRc = 0, removeRc = 0, scanRc = 0, prepareRc = 0, cleanupRc = 0, unmountLunRc = 0, unmountRc = 0;
};

// The target of a replacement without a real volume model behind it.
class FakeTargetSet : public BackupVolumeSet {
public:
    explicit FakeTargetSet(Journal& j) : journal(j) {}
    int scanMappedVolumes(const bool&, bool&) override {
        journal.add("target scan");
        return scanRc;
    }
    int prepareMappedVolumes(bool) override {
        journal.add("target prepare");
        return 0;
    }
    int mountMappedVolumes() override {
        journal.add("target mount");
        return 0;
    }
    int unmountMappedVolumes(bool) override {
        journal.add("target unmount");
        return 0;
    }
    int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps) override {
        maps.assign(mapCount, SyncerVolumeMetadataMap());
        return 0;
    }
    Journal& journal;
    int scanRc = 0;
    size_t mapCount = 1;
};

class TestStorage : public StorageMgmtService {
public:
    TestStorage(JobSession* s, Journal& j) : StorageMgmtService(nullptr, s), journal(j) {}
    int buildReplaceTarget(const std::string& mp, const std::string& tgt, std::shared_ptr<Application>& app,
                           std::shared_ptr<BackupVolumeSet>& set) override {
        journal.add("build " + mp + " " + tgt);
        app = std::make_shared<Application>(mp, "", "FileSystem", "FileSystem", "");
        target = std::make_shared<FakeTargetSet>(journal);
        target->scanRc = targetScanRc;
        set = target;
        return 0;
    }
    Journal& journal;
    std::shared_ptr<FakeTargetSet> target;
    int targetScanRc = 0;
};

// A copy that runs until told otherwise.
class TestSyncer : public ReplaceLunSyncer {
public:
    TestSyncer(Journal& j, std::vector<EXECUTION_STATUS> steps, int code) : journal(j), steps_(std::move(steps)), code_(code) {}
    int open() override {
        journal.add("copy start");
        return 0;
    }
    void getExecutionResult(ExecutionResult& out) override {
        EXECUTION_STATUS s = steps_.front();
        if (steps_.size() > 1) steps_.erase(steps_.begin());
        out = ExecutionResult(s, s == FAILED ? code_ : 0);
    }
    void stop() override { journal.add("copy stop"); }
    Journal& journal;

private:
    std::vector<EXECUTION_STATUS> steps_;
    int code_;
};

class StorageMgmtTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KDR_TEST_TIMESCALE", "0.01", 1);
        setVdsManager(&vds);
    }
    void TearDown() override {
        setVdsManager(nullptr);
        setReplaceLunSyncerFactory(nullptr);
    }
    void useSyncer(std::vector<EXECUTION_STATUS> steps, int code = 0) {
        setReplaceLunSyncerFactory([this, steps, code](const ReplaceLunSyncerRequest& r) {
            EXPECT_EQ(1u, r.applications.size());
            EXPECT_EQ(&session, r.session);
            return std::unique_ptr<ReplaceLunSyncer>(new TestSyncer(vds.journal, steps, code));
        });
    }
    FakeSession session;
    ScriptedVds vds;
    TestStorage svc{&session, vds.journal};
};

}  // namespace

TEST(StorageMgmtProviderTest, IdentityKindsAndFactories) {
    StorageMgmtServiceProvider p;
    EXPECT_EQ("StorageMgmtConnector", p.name());
    EXPECT_EQ("Keldora StorageMgmt Connector", p.desc());
    EXPECT_EQ(1, p.version());
    EXPECT_EQ(0, p.capabilities());
    const std::pair<const char*, bool> types[] = {{"StorageMgmt", true}, {"storagemgmt", false}, {"", false}};
    for (const auto& t : types) EXPECT_EQ(t.second, p.isInstanceSupported(t.first)) << t.first;
    for (int k = ServiceProvider::DISCOVERY; k <= ServiceProvider::RESYNCAPP; ++k)
        EXPECT_EQ(k == ServiceProvider::STORAGEMGMT, p.isServiceSupported(static_cast<ServiceProvider::SERVICE_TYPE>(k)));

    FakeSession session;
    EXPECT_EQ(22, p.createDiscoveryService(nullptr, &session));
    EXPECT_EQ(22, p.createBackupService(nullptr, &session));
    EXPECT_EQ(22, p.createRestoreService(nullptr, &session));
    EXPECT_EQ(22, p.createTruncateAppLogsService(nullptr, &session));
    EXPECT_EQ(-1, p.createStorageMgmtService(nullptr, &session));
    StorageMgmtService* svc = nullptr;
    ASSERT_EQ(0, p.createStorageMgmtService(&svc, &session));
    std::unique_ptr<StorageMgmtService> owned(svc);
    EXPECT_EQ(&p, owned->getProvider());
    EXPECT_EQ("STORAGEMGMT", owned->serviceType());

    ACE_Service_Object_Exterminator gobbler = nullptr;
    ACE_Service_Object* made = _make_StorageMgmtServiceProvider(&gobbler);
    ASSERT_NE(nullptr, made);
    ASSERT_NE(nullptr, gobbler);
    EXPECT_TRUE(dynamic_cast<StorageMgmtServiceProvider*>(made));
    gobbler(made);
    EXPECT_TRUE(registerStorageMgmtProvider());
}

TEST_F(StorageMgmtTest, ScanRemovesStaleDevicesUnderTheLockAndKeepsTheCallersList) {
    Running running(svc);
    std::vector<LunDesc> list = luns({"naa.1", "naa.2"});
    ExecutionResult r = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.scanLuns(e, list, {}, false); });
    EXPECT_TRUE(r.isCompleted());
    EXPECT_EQ((std::vector<std::string>{"lock",
                                        "remove naa.1,naa.2 stale=1 unmount=1 permanent=0 ignore=0 migrate=0",
                                        "unlock", "scan naa.1 50", "scan naa.2 50"}),
              vds.journal.entries());
    EXPECT_EQ(2u, list.size());

    // Without the lock nothing is removed, but the scan still runs.
    vds.journal.clear();
    vds.lockRc = 1;
    r = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.scanLuns(e, list, {}, false); });
    EXPECT_TRUE(r.isCompleted());
    EXPECT_EQ((std::vector<std::string>{"lock", "scan naa.1 50", "scan naa.2 50"}), vds.journal.entries());

    vds.scanRc = 3;
    r = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.scanLuns(e, list, {}, false); });
    EXPECT_EQ(5062, r.getErrorCode());
}

TEST_F(StorageMgmtTest, StepFailuresGetTheStepsOwnCodes) {
    struct Case {
        const char* name;
        std::function<void(ScriptedVds&)> arrange;
        std::function<int(AsyncEvent<ExecutionContext>*)> step;
        int code;
    };
    std::vector<LunDesc> list = luns({"naa.1"});
    const Case cases[] = {
        {"prepare scan", [](ScriptedVds& v) { v.scanRc = 4; },
         [&](AsyncEvent<ExecutionContext>* e) { return svc.prepareVolumes(e, list, true); }, 5062},
        {"prepare", [](ScriptedVds& v) { v.prepareRc = 4; },
         [&](AsyncEvent<ExecutionContext>* e) { return svc.prepareVolumes(e, list, true); }, 5163},
        {"remove mapped", [](ScriptedVds& v) { v.removeRc = 4; },
         [&](AsyncEvent<ExecutionContext>* e) { return svc.removeMappedLuns(e, list, {}, true, false, ""); }, 5060},
        {"remove unmapped", [](ScriptedVds& v) { v.removeRc = 4; },
         [&](AsyncEvent<ExecutionContext>* e) { return svc.removeUnmappedLuns(e, list, {}, false, true); }, 5060},
        {"cleanup", [](ScriptedVds& v) { v.cleanupRc = 4; },
         [&](AsyncEvent<ExecutionContext>* e) { return svc.cleanupStaleDevices(e, list, {}); }, 5095},
        {"cleanup ok", [](ScriptedVds&) {},
         [&](AsyncEvent<ExecutionContext>* e) { return svc.cleanupStaleDevices(e, list, {}); }, 0},
    };
    Running running(svc);
    for (const Case& c : cases) {
        vds.scanRc = vds.prepareRc = vds.removeRc = vds.cleanupRc = 0;
        c.arrange(vds);
        EXPECT_EQ(c.code, runStep(c.step).getErrorCode()) << c.name;
    }
    // A failed clean-up still leaves what the device manager reported.
    EXPECT_EQ("stale1", idsOf(svc.getStaleLunsPostCleanup()));
}

TEST_F(StorageMgmtTest, PreparationTakesEachDeviceOnceAndMigrateFollowsTheType) {
    vds.devices = {{"naa.1", "/dev/dsk/c1"}, {"naa.2", "/dev/dsk/c1"}};
    Running running(svc);
    std::vector<LunDesc> list = luns({"naa.1", "naa.2"});
    EXPECT_TRUE(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.prepareVolumes(e, list, false); }).isCompleted());
    EXPECT_EQ("prepare /dev/dsk/c1=naa.1", vds.journal.entries().back());

    for (const std::pair<const char*, const char*>& c : {std::make_pair("", "migrate=0"), std::make_pair("clone", "migrate=1")}) {
        vds.journal.clear();
        runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.removeMappedLuns(e, list, {}, true, true, c.first); });
        EXPECT_EQ(std::string("remove naa.1,naa.2 stale=0 unmount=1 permanent=1 ignore=1 ") + c.second,
                  vds.journal.entries().front());
    }
}

TEST_F(StorageMgmtTest, AStoppedServiceRefuses) {
    {
        Running running(svc);
    }
    AsyncEvent<ExecutionContext> event;
    EXPECT_EQ(5042, svc.scanLuns(&event, {}, {}, false));
    EXPECT_EQ(5042, svc.replaceLun(&event, "a", "b"));
}

TEST_F(StorageMgmtTest, ReplacementOfAnUnmountedSourceCopiesAndUnmountsBoth) {
    vds.unmountLunRc = 5382;
    vds.unmountRc = 1;  // a failed final unmount does not change the result
    useSyncer({RUNNING, COMPLETED});
    EXPECT_EQ(0, svc.replaceLun_Impl(nullptr, "naa.src", "naa.tgt"));
    EXPECT_EQ((std::vector<std::string>{"unmountLun naa.src", "scan naa.src 50", "allocate /kdr/mnt/Job_7_mountpoint_1",
                                        "mount /dev/dsk/naa.src /kdr/mnt/Job_7_mountpoint_1",
                                        "build /kdr/mnt/Job_7_mountpoint_1 naa.tgt", "target scan", "target prepare",
                                        "target mount", "copy start", "copy stop",
                                        "unmount /kdr/mnt/Job_7_mountpoint_1", "target unmount"}),
              vds.journal.entries());
}

TEST_F(StorageMgmtTest, ReplacementEndsOnCancelCopyFailureOrSetupFailureWithNothingMounted) {
    struct Case {
        const char* name;
        std::vector<EXECUTION_STATUS> steps;
        int copyCode;
        bool cancel;
        int targetScanRc;
        int code;
    };
    const Case cases[] = {
        {"cancel", {RUNNING}, 0, true, 0, 5140},
        {"copy failed", {RUNNING, FAILED}, 5019, false, 0, 5019},
        {"target scan", {RUNNING}, 0, false, 5062, 5062},
    };
    for (const Case& c : cases) {
        vds.journal.clear();
        session.cancelled = c.cancel;
        svc.targetScanRc = c.targetScanRc;
        useSyncer(c.steps, c.copyCode);
        EXPECT_EQ(c.code, svc.replaceLun_Impl(nullptr, "naa.src", "naa.tgt")) << c.name;
        std::vector<std::string> j = vds.journal.entries();
        auto has = [&](const std::string& e) { return std::find(j.begin(), j.end(), e) != j.end(); };
        EXPECT_TRUE(has("unmount /kdr/mnt/Job_7_mountpoint_1")) << c.name;
        EXPECT_TRUE(has("target unmount")) << c.name;
        EXPECT_EQ(c.targetScanRc == 0, has("copy stop")) << c.name;
        // The folder made for the source goes too, whether the copy ran or not.
        EXPECT_TRUE(has("release /kdr/mnt/Job_7_mountpoint_1")) << c.name;
    }
    session.cancelled = false;

    // Without a syncer the copy cannot start.
    setReplaceLunSyncerFactory(nullptr);
    svc.targetScanRc = 0;
    EXPECT_EQ(5018, svc.replaceLun_Impl(nullptr, "naa.src", "naa.tgt"));
}

// The target is given a new file system: a target that names the source would wipe the
// very files it is to receive, and one that is not the appliance's (another array's disk)
// files that no job of ours owns; such a disk as the source would lose its mounts.
TEST_F(StorageMgmtTest, AReplacementOntoItsOwnLunOrAnotherArraysIsRefusedBeforeAnythingIsTouched) {
    useSyncer({RUNNING, COMPLETED});
    vds.foreign = {"600A0B80002"};
    const std::pair<const char*, const char*> cases[] = {
        {"600A0B80001", "600A0B80001"}, {"600A0B80001", "600a0b80001"}, {"600A0B80001", "600A0B80002"},
        // Nor is another array's disk a source: its file system is the host's own.
        {"600A0B80002", "600A0B80001"}};
    for (const auto& c : cases) {
        vds.journal.clear();
        EXPECT_EQ(5001, svc.replaceLun_Impl(nullptr, c.first, c.second)) << c.first << " " << c.second;
        EXPECT_TRUE(vds.journal.entries().empty()) << c.first << " " << c.second;
    }
}

// The source is unmounted for the copy only: a replacement that fails mounts it again
// where the host had it, parents first, with the options it had; one that succeeds does not.
TEST_F(StorageMgmtTest, AFailedReplacementMountsTheSourceWhereTheHostHadIt) {

    const std::string parent = "mount /dev/dsk/c1t1d0s0 /srv/p rw,nologging";
    const std::string child = "mount /dev/dsk/c1t1d0s1 /srv/p/q rw,nologging";
    struct Case {
        const char* name;
        std::vector<EXECUTION_STATUS> steps;
        int unmountLunRc;
        int code;
        std::vector<std::string> remounts;
    };
    const Case cases[] = {
        {"copied", {RUNNING, COMPLETED}, 0, 0, {}},
        {"copy failed", {RUNNING, FAILED}, 0, 5019, {parent, child}},
        // The unmount left /srv/p mounted: only what it did unmount is mounted again.
        {"source unmount failed", {RUNNING}, 5059, 5059, {child}},
    };
    for (const Case& c : cases) {
        vds.journal.clear();
        vds.mountedNow = {{"/srv/p/q", "/dev/dsk/c1t1d0s1"}, {"/srv/p", "/dev/dsk/c1t1d0s0"}};
        vds.unmountLunRc = c.unmountLunRc;
        useSyncer(c.steps, c.code);
        EXPECT_EQ(c.code, svc.replaceLun_Impl(nullptr, "naa.src", "naa.tgt")) << c.name;
        std::vector<std::string> remounts;
        for (const std::string& e : vds.journal.entries())
            if (e.compare(0, 20, "mount /dev/dsk/c1t1d") == 0) remounts.push_back(e);
        EXPECT_EQ(c.remounts, remounts) << c.name;
    }
}

namespace {

class HelperStorage : public StorageMgmtService {
public:
    explicit HelperStorage(JobSession* s) : StorageMgmtService(nullptr, s) {}
    using StorageMgmtService::ExecuteCommand;
    using StorageMgmtService::findBootDiskIndex;
};

class DiskFindingVds : public DefaultVdsManager {
public:
    int findDisksOfVolume(const std::string& vol, std::set<std::string>& disks) override {
        if (vol == "broken") return 1;
        if (vol == "boot") disks.insert("\\\\.\\PHYSICALDRIVE3");
        return 0;
    }
};

}  // namespace

TEST(StorageMgmtHelpersTest, CommandsRunWithoutAShellAndReportHowTheyEnded) {
    FakeSession session;
    HelperStorage svc(&session);
    struct Case {
        std::vector<std::string> args;
        int seconds;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {{"-c", "echo \"$0\"", "a b;c"}, 10, 0, "a b;c\n"},
        {{"-c", "exit 3"}, 10, -2, ""},
        {{"-c", "sleep 5"}, 1, -4, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.code, svc.ExecuteCommand("/bin/sh", c.seconds, c.args, out)) << c.args[1];
        EXPECT_EQ(c.output, out) << c.args[1];
    }
}

TEST(StorageMgmtHelpersTest, TheBootDiskIndexComesFromTheFirstBootVolumeWithADisk) {
    DiskFindingVds vds;
    setVdsManager(&vds);
    FakeSession session;
    HelperStorage svc(&session);
    const std::string map =
        "<mountmap><app><vol mountedvolumeid=\"data\" isBootVolume=\"false\"/>"
        "<vol mountedvolumeid=\"broken\" isBootVolume=\"true\"/><vol mountedvolumeid=\"none\" isBootVolume=\"true\"/>"
        "</app><app><vol mountedvolumeid=\"boot\" isBootVolume=\"true\"/></app></mountmap>";
    int index = -7;
    EXPECT_EQ(0, svc.findBootDiskIndex(map, index));
    EXPECT_EQ(3, index);
    index = -7;
    EXPECT_EQ(-1, svc.findBootDiskIndex("<mountmap><app><vol mountedvolumeid=\"boot\"/></app></mountmap>", index));
    EXPECT_EQ(-7, index);
    setVdsManager(nullptr);
}
