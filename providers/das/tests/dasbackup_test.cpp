// The file-system backup service: which applications it takes, their staging targets
// and sizes, the copy of every staging volume with the copy engine, the export and the
// snapshot steps; and the backup-direction syncer's primary side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "providers/FileSystem.h"
#include "providers/das/BackupSmartVolumeSyncer.h"
#include "providers/das/DasServiceProvider.h"
#include "providers/das/tests/DasTestSupport.h"
#include "providers/das/unix/UnixDasBackupService.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/tests/LogCapture.h"

using das_test::Host;
using syncer_test::readFile;

namespace {

const std::vector<std::vector<std::string>> kTable = {
    {"/dev/dsk/c1t0d0s0", "/srv/data", "ufs", "rw"},
    {"/dev/dsk/c1t1d0s0", "/srv/logs", "ufs", "rw"},
    {"nfshost:/export/home", "/net/home", "nfs", "rw"},
    {"tank/fs", "/tank", "zfs", "rw"},
};

BackupItem item(const std::string& name, const std::string& type, const std::string& options = "") {
    BackupItem i;
    i.setName(name);
    i.setType(type);
    i.setOptions(options);
    return i;
}

class CancelSession : public StubJobSession {
public:
    CancelSession() : StubJobSession("J1") {}
    bool isCancelRequested() const override { return cancel; }
    std::string getJobAppId() const override { return "42"; }
    std::atomic<bool> cancel{false};
};

class BackupTest : public ::testing::Test {
protected:
    BackupTest() : host_(kTable), service_(&provider_, &session_) {
        host_.vds.capacities["/srv/data"] = 10240;
        host_.vds.capacities["/srv/logs"] = 1000;
    }
    int add(const BackupItem& i) {
        BackupItem copy = i;
        std::vector<LunDesc> luns;
        return service_.addAppForSnapshot_Impl(copy, luns);
    }
    int targets() { return service_.identifyBackupTargets_Impl(nullptr, {}); }
    std::vector<std::shared_ptr<Application>>& apps() { return service_.getApplications(); }

    Host host_;
    CancelSession session_;
    DasServiceProvider provider_;
    UnixDasBackupService service_;
};

TEST_F(BackupTest, TheServiceTakesMountedFileSystemsAndShares) {
    struct Case {
        const char* name;
        const char* type;
        int answer;
    };
    const Case cases[] = {
        {"/srv/data", "FileSystem", 1},
        {"nfshost:/export/home", "FileSystem", 1},
        {"nfshost:/export//home", "NFS", 1},
        {"nfshost:/export//home", "FileSystem", 5563},
        {"nfshost:/export/home/", "NFS", 5563},
        {"/net/home", "NFS", 5563},
        {"/missing", "FileSystem", 5563},
        {"/missing", "FileSystem", 5563},
        {"ORCL", "Oracle", 0},
        {"/srv/data", "filesystem", 0},
    };
    for (const Case& c : cases) {
        BackupItem i = item(c.name, c.type);
        EXPECT_EQ(c.answer, service_.isAppSupported_Impl(i)) << c.name << " " << c.type;
    }
    const std::string text = service_.getErrorMsg();
    EXPECT_EQ(std::string("appname nfshost:/export//home is not protectable. Please check whether the application is "
                          "installed/configured correctly") +
                  "appname nfshost:/export/home/ is not protectable. Please check whether the application is "
                  "installed/configured correctly" +
                  "appname /net/home is not protectable. Please check whether the application is "
                  "installed/configured correctly" +
                  "appname /missing is not protectable. Please check whether the application is installed/configured "
                  "correctly",
              text);
}

TEST_F(BackupTest, IntakeBuildsTheApplicationFromTheMountTable) {
    ASSERT_EQ(0, add(item("/srv/data", "FileSystem", "forceoobbackup#true|forceoobbackup#FALSE|stagingdisksize#10")));
    ASSERT_EQ(0, add(item("nfshost:/export/home", "FileSystem", "forceoobbackup#TRUE")));
    EXPECT_EQ(22, add(item("ORCL", "Oracle")));
    ASSERT_EQ(2u, apps().size());
    auto data = std::dynamic_pointer_cast<FileSystem>(apps()[0]);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<NFS>(apps()[0]));
    EXPECT_EQ(10ULL << 30, data->getStagingDiskSize());
    ASSERT_EQ(1u, data->getPhysicalComponents().size());
    const auto& pc = data->getPhysicalComponents().front();
    EXPECT_EQ("/srv/data", pc->getFilesetDesc()->getPath());
    EXPECT_EQ("Mountpoint", pc->getType());
    EXPECT_FALSE(pc->getForceOOB());
    EXPECT_EQ("/srv/data", data->getBackupItem().getName());
    auto share = std::dynamic_pointer_cast<NFS>(apps()[1]);
    ASSERT_NE(nullptr, share);
    EXPECT_TRUE(share->getPhysicalComponents().front()->getForceOOB());
    EXPECT_EQ("/net/home", share->getPhysicalComponents().front()->getFilesetDesc()->getPath());

    host_.vds.answer("findVolumeUuid", {5050});
    EXPECT_EQ(5050, add(item("/srv/logs", "FileSystem", "stagingdiskmountpoint#/stage|stagingdiskfstype#zfs|"
                                                          "stagingdiskoverheadallocationpercentage#30")));
    EXPECT_EQ(2u, apps().size());
    // The staging settings were taken before the failure.
    EXPECT_EQ("/stage", service_.getStagingdiskMountPoint());
    EXPECT_EQ("zfs", service_.getStagingdiskFsType());
    EXPECT_EQ(30u, service_.getStagingdiskAllocationOverheadPercent());
}

// The job counts an item as offline unless a service says it took it: the answer is the
// item the service took, whatever class the mount table made of it, and file-system names
// differ in letter case.
TEST_F(BackupTest, AnItemCountsAsTakenExactlyWhenItsIntakeTookIt) {
    struct Case {
        const char* name;
        const char* type;
        bool taken;
    };
    const Case cases[] = {
        {"/srv/data", "FileSystem", true},
        {"nfshost:/export/home", "FileSystem", true},  // an NFS object
        {"/srv/logs", "NFS", true},                    // a FileSystem object
        {"nfshost:/export//home", "NFS", true},
        {"/SRV/DATA", "FileSystem", false},
        {"/srv/data", "filesystem", false},
        {"/tank", "FileSystem", false},  // not added
    };
    for (const Case& c : cases) {
        if (c.taken) {
            ASSERT_EQ(0, add(item(c.name, c.type))) << c.name;
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(c.taken, service_.isAppProtected(item(c.name, c.type))) << c.name << " " << c.type;
    }
}

TEST_F(BackupTest, BadStagingSizesAreNotGiven) {
    test_support::LogCapture log(KELDORA_WARN);
    for (const char* size : {"abc", "0", "-5", "99999999999"}) {
        ASSERT_EQ(0, add(item("/srv/data", "FileSystem", std::string("stagingdisksize#") + size)));
        EXPECT_EQ(0u, apps().back()->getStagingDiskSize()) << size;
    }
    EXPECT_EQ(4u, log.count("which is not a positive number"));
}

struct SizeCase {
    uint64_t capacity;
    const char* options;
    const char* limitTB;  // nullptr: the default
    int code;
    uint64_t size;
    uint64_t desired;
};

TEST_F(BackupTest, StagingTargetsAreSizedAndLimited) {
    const uint64_t tib = 1ULL << 40;
    const SizeCase cases[] = {
        {10240, "", nullptr, 0, 10240, 12288},
        {1000, "", nullptr, 0, 1000, 1000},
        {10240, "stagingdiskoverheadallocationpercentage#0", nullptr, 0, 10240, 10240},
        {10240, "stagingdiskoverheadallocationpercentage#50", nullptr, 0, 10240, 15360},
        // The leading number counts, as in every provider.
        {10240, "stagingdiskoverheadallocationpercentage#25%", nullptr, 0, 10240, 12800},
        // No number reads as 0; a negative one or one too large is ignored: the default of 20 stays.
        {10240, "stagingdiskoverheadallocationpercentage#abc", nullptr, 0, 10240, 10240},
        {10240, "stagingdiskoverheadallocationpercentage#-1", nullptr, 0, 10240, 12288},
        {10240, "stagingdiskoverheadallocationpercentage#-99999999999", nullptr, 0, 10240, 12288},
        {10240, "stagingdiskoverheadallocationpercentage#99999999999", nullptr, 0, 10240, 12288},
        // An overhead beyond what 64 bits hold asks for the largest size, not for a wrapped small one.
        {10 * tib, "stagingdiskoverheadallocationpercentage#2000000000", nullptr, 0, 10 * tib,
         UINT64_MAX},
        {128 * tib, "", nullptr, 0, 128 * tib, 128 * tib + ((128 * tib / 5) / 512) * 512},
        {128 * tib + 1, "", nullptr, 5289, 0, 0},
        {128 * tib + 1, "", "abc", 5289, 0, 0},
        {500 * tib, "stagingdisksize#10", nullptr, 0, 10ULL << 30, 10ULL << 30},
        {10240, "", "0", 5289, 0, 0},
        {200 * tib, "", "18446744073709551615", 0, 200 * tib, 200 * tib + ((200 * tib / 5) / 512) * 512},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " " + c.options + " " + (c.limitTB ? c.limitTB : "-"));
        host_.rig.config().remove(ConnectorConfig::MAX_AUTO_STAGING_DISK);
        if (c.limitTB) {
            ASSERT_TRUE(host_.rig.config().set(ConnectorConfig::MAX_AUTO_STAGING_DISK, c.limitTB));
        }
        host_.vds.capacities["/srv/data"] = c.capacity;
        UnixDasBackupService service(&provider_, &session_);
        BackupItem i = item("/srv/data", "FileSystem", c.options);
        std::vector<LunDesc> luns;
        ASSERT_EQ(0, service.addAppForSnapshot_Impl(i, luns));
        EXPECT_EQ(c.code, service.identifyBackupTargets_Impl(nullptr, {}));
        if (c.code != 0) {
            EXPECT_TRUE(service.getTargets().empty());
            EXPECT_NE(std::string::npos, service.getWarningMsg().find("The operating system reports that the disk is"));
            continue;
        }
        ASSERT_EQ(1u, service.getTargets().size());
        const StagingVolumeDetails d = service.getTargets().front()->getStagingVolumeDetails().front();
        EXPECT_EQ(c.size, d.getSize());
        EXPECT_EQ(c.desired, d.getDesiredSize());
    }
    test_support::LogCapture log(KELDORA_WARN);
    host_.rig.config().remove(ConnectorConfig::MAX_AUTO_STAGING_DISK);
    host_.vds.capacities["/srv/data"] = 128 * tib + 1;
    UnixDasBackupService service(&provider_, &session_);
    BackupItem i = item("/srv/data", "FileSystem");
    std::vector<LunDesc> luns;
    service.addAppForSnapshot_Impl(i, luns);
    EXPECT_EQ(5289, service.identifyBackupTargets_Impl(nullptr, {}));
    EXPECT_TRUE(log.has("The protected volume is 128 TiB which is larger than 128 TiB"));
    EXPECT_EQ("The operating system reports that the disk is 128 TiB.  This is likely larger than the actual amount "
              "of data on the disk.",
              service.getWarningMsg());
}

TEST_F(BackupTest, ATargetStepStoppedMidwayKeepsTheEarlierTargets) {
    host_.vds.capacities["/tank"] = 4096;
    ASSERT_EQ(0, add(item("/tank", "FileSystem")));
    ASSERT_EQ(0, add(item("/srv/data", "FileSystem")));
    host_.vds.capacities["/srv/data"] = (129ULL << 40);
    EXPECT_EQ(5289, targets());
    ASSERT_EQ(1u, service_.getTargets().size());
    EXPECT_EQ("/tank", service_.getTargets().front()->getUuid());
    EXPECT_TRUE(service_.getTargets().front()->getStagingVolumeDetails().front().isZfsSrc());
}

// The copy step on one prepared staging volume per application, with the fake engine.
class SyncStepTest : public BackupTest {
protected:
    void prepare(const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const std::string& n : names) items.emplace_back(n, "FileSystem");
        prepareItems(items);
    }
    // Items of these names and types.
    void prepareItems(const std::vector<std::pair<std::string, std::string>>& items) {
        for (const auto& i : items) ASSERT_EQ(0, add(item(i.first, i.second, "enablecatalog#true")));
        ASSERT_EQ(0, targets());
        int seq = 0;
        for (const auto& set : service_.getTargets()) {
            // What preparing the mapped staging volumes leaves behind.
            auto volumes = set->getStagingVolumes();
            ASSERT_EQ(1u, volumes.size());
            const std::string uuid = "stg-" + std::to_string(++seq);
            volumes[0]->setVolUuid(uuid);
            volumes[0]->setCurrentVolMetadata("<logicalVolume volName=\"" + uuid + "\"/>");
            volumes[0]->setPrimaryMountPoint(host_.rig.root() + "/" + uuid);
        }
        service_.setDataMovementMode(OUTOFBAND);
    }
    int sync() { return service_.syncStagingVolumes_Impl(result_); }

    std::shared_ptr<ExecutionResult> result_ = std::make_shared<ExecutionResult>(RUNNING, 0);
};

TEST_F(SyncStepTest, EachApplicationIsCopiedIntoItsStagingVolume) {
    host_.rig.output("[1] 50.00% (x) (stats: 700 bytes; duration: 2 secs)\nCopied 3 files (4096 bytes)\n"
                     "Application-size: 5000\nApplication-Reserved-size: 6000\nSkippedFile:/srv/data/a\tbusy\n");
    prepare({"/srv/data"});
    JobSession::Registration bound(&session_);
    EXPECT_EQ(0, sync());
    const std::vector<std::string> args = host_.rig.argv();
    EXPECT_EQ((std::vector<std::string>{"zadozirad", "--job=J1", "--source", "/srv/data", "--target",
                                        host_.rig.root() + "/stg-1", "--keldora-dir", host_.rig.root() + "/stg-1",
                                        "--report-progress", "--indexfile",
                                        host_.rig.tmpData() + "/J1/index0.txt.gz", "--ntfs-compression-threshold",
                                        "50"}),
              args);
    const uint64_t* stats = service_.getStats();
    EXPECT_EQ(4096u, stats[STATCOL_BYTES_COPIED]);
    EXPECT_EQ(5000u, stats[STATCOL_APPLICATION_SIZE]);
    EXPECT_EQ(6000u, stats[STATCOL_APPLICATION_RESERVED_SIZE]);
    EXPECT_EQ(6000u, stats[STATCOL_DEVICE_SIZE]);
    EXPECT_EQ(6000u, stats[STATCOL_ALLOCATED_DEVICE_SIZE]);
    EXPECT_EQ(1u, service_.getHostEvents().size());
    EXPECT_EQ(100, result_->getProgress());
    // The staging volume was mounted before the copy: it stays so.
    EXPECT_EQ(host_.rig.root() + "/stg-1", service_.getTargets().front()->getStagingVolumes()[0]->getPrimaryMountPoint());
}

TEST_F(SyncStepTest, EveryApplicationOfAJobGetsACatalogueIndexOfItsOwn) {
    // Each run records its arguments in a file of its own: the copies run at once.
    std::ofstream(host_.rig.engine(), std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.$$\"\n";
    prepare({"/srv/data", "/srv/logs"});
    JobSession::Registration bound(&session_);
    EXPECT_EQ(0, sync());
    std::map<std::string, std::string> indexBySource;
    for (const auto& e : std::filesystem::directory_iterator(host_.rig.root())) {
        if (e.path().filename().string().compare(0, 5, "argv.") != 0) continue;
        const std::vector<std::string> args = syncer_test::lines(readFile(e.path().string()));
        const auto source = std::find(args.begin(), args.end(), "--source");
        const auto index = std::find(args.begin(), args.end(), "--indexfile");
        ASSERT_TRUE(source != args.end() && source + 1 != args.end());
        ASSERT_TRUE(index != args.end() && index + 1 != args.end());
        indexBySource[*(source + 1)] = *(index + 1);
    }
    ASSERT_EQ(2u, indexBySource.size());
    // Two copies writing one file would leave the appliance one catalogue, or a mixed one.
    EXPECT_NE(indexBySource["/srv/data"], indexBySource["/srv/logs"]);
    std::set<std::string> names;
    for (const auto& i : indexBySource) names.insert(i.second);
    EXPECT_EQ((std::set<std::string>{host_.rig.tmpData() + "/J1/index0.txt.gz",
                                     host_.rig.tmpData() + "/J1/index1.txt.gz"}),
              names);
}

// The staging volume names its application as the job's item: an item the mount table
// made the other kind of object is still the one copied, with its own options.
TEST_F(SyncStepTest, AnItemTakenAsTheOtherKindIsCopiedWithItsOwnOptions) {
    std::ofstream(host_.rig.engine(), std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.$$\"\n";
    prepareItems({{"/srv/logs", "NFS"}, {"nfshost:/export/home", "FileSystem"}});
    JobSession::Registration bound(&session_);
    EXPECT_EQ(0, sync()) << service_.getErrorMsg();
    std::set<std::string> indexed;
    for (const auto& e : std::filesystem::directory_iterator(host_.rig.root())) {
        if (e.path().filename().string().compare(0, 5, "argv.") != 0) continue;
        const std::vector<std::string> args = syncer_test::lines(readFile(e.path().string()));
        const auto source = std::find(args.begin(), args.end(), "--source");
        ASSERT_TRUE(source != args.end() && source + 1 != args.end());
        // The catalogue is asked for in the item's options only.
        if (std::find(args.begin(), args.end(), "--indexfile") != args.end()) indexed.insert(*(source + 1));
    }
    EXPECT_EQ((std::set<std::string>{"/srv/logs", "/net/home"}), indexed);
}

TEST_F(SyncStepTest, AFullStagingDiskFailsTheStepAndAsksForResizes) {
    host_.rig.output("ErrorInfo: no space left\n");
    host_.rig.exitCode(20);
    prepare({"/srv/data", "/srv/logs"});
    service_.setNoUnMap(true);
    host_.vds.ioError = true;
    EXPECT_EQ(5078, sync());
    EXPECT_EQ("no space left", service_.getErrorMsg());
    EXPECT_EQ((std::map<std::string, uint64_t>{{"/srv/data", 0}, {"/srv/logs", 0}}), service_.getResizeApps());
    EXPECT_TRUE(service_.getUnMapOnFail());
}

TEST_F(SyncStepTest, ACancelEndsEveryRunningCopy) {
    host_.rig.silent();
    prepare({"/srv/data", "/srv/logs"});
    session_.cancel = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5140, sync());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SyncStepTest, TheStepReportsTheMeanProgressAndBytesOfItsCopies) {
    // Both copies stop at 40% after 1000 bytes in 10 seconds and run on until ended.
    host_.rig.output("[1] 40.00% (x) (stats: 1000 bytes; duration: 10 secs)\n");
    host_.rig.silent();
    prepare({"/srv/data", "/srv/logs"});
    std::thread step([&] { EXPECT_EQ(5140, sync()); });
    for (int i = 0; i < 400 && result_->getDatacopied() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(40, result_->getProgress());
    EXPECT_EQ(1000u, result_->getDatacopied());
    EXPECT_DOUBLE_EQ(10.0, result_->getDuration());
    session_.cancel = true;
    step.join();
}

TEST_F(SyncStepTest, MovementOptionsCarryTheCredentials) {
    prepare({"/srv/data"});
    auto volumes = service_.getTargets().front()->getStagingVolumes();
    std::vector<StagingVolumeDetails> d = service_.getTargets().front()->getStagingVolumeDetails();
    d[0].setCopyAcls(true);
    service_.getTargets().front()->setStagingVolumeDetails(d);
    service_.setAuthUserName("job-user");
    service_.setAuthPassword("job-pass");
    service_.setDataMovementOptions("username#opt-user|password#" + EncHelper::encryptEncodeAes256("opt-pass"));
    EXPECT_EQ(0, sync());
    EXPECT_EQ("--password\nopt-pass\n--username\nopt-user\n\n", host_.rig.stdinText());
    service_.setDataMovementOptions("password#" + EncHelper::encryptEncodeAes256("ignored"));
    EXPECT_EQ(0, sync());
    EXPECT_EQ("--password\njob-pass\n--username\njob-user\n\n", host_.rig.stdinText());
}

TEST_F(SyncStepTest, InBandCopiesNothingAndExportsNothing) {
    prepare({"/srv/data"});
    for (DATA_MOVEMENT_MODE mode : {INBAND, UNKNOWN}) {
        service_.setDataMovementMode(mode);
        sync();  // the sizes of the live mount points, whatever they are here
        EXPECT_FALSE(std::filesystem::exists(host_.rig.root() + "/argv.txt"));
        EXPECT_EQ(0, service_.exportStagingVolumes_Impl(nullptr));
        EXPECT_EQ(0, service_.cleanupPostSnapshot_Impl(nullptr, false));
    }
    service_.setDataMovementMode(OUTOFBAND);
    EXPECT_EQ(0, service_.doSnapshot_Impl(nullptr));
    EXPECT_EQ(0, service_.cleanupPostSnapshot_Impl(nullptr, true));
    EXPECT_EQ(0, service_.prepareApplications_Impl(nullptr));
    EXPECT_EQ(0, service_.freezeApplications_Impl(nullptr));
    EXPECT_EQ(0, service_.unfreezeApplications_Impl(nullptr));
    std::multimap<std::string, FILE*> files;
    EXPECT_EQ(0, service_.getBackupConfigFiles_Impl(nullptr, files));
    EXPECT_TRUE(files.empty());
}

// A storage manager that makes snapshots, as the one of this platform does not: the live
// volumes named in `failSnap` cannot be snapshotted, the snapshots in `failDelete` cannot
// be deleted.
class SnapshottingVds : public syncer_test::HostVds {
public:
    int doSnapshot(const std::string& vol, const std::string&, std::string& snapName, std::string&,
                   DATA_MOVEMENT_MODE, bool, uint32_t) override {
        log("doSnapshot " + vol);
        if (failSnap.count(vol)) return 5091;
        snapName = "snap:" + vol;
        return 0;
    }
    int deleteSnapshot(const std::string& snapName, const FileSystemProp&) override {
        log("deleteSnapshot " + snapName);
        return failDelete.count(snapName) ? 5 : 0;
    }
    std::unordered_set<std::string> failSnap, failDelete;
};

std::vector<std::string> snapshotCalls(const SnapshottingVds& vds) {
    std::vector<std::string> out;
    for (const std::string& call : vds.calls)
        if (call.compare(0, 10, "doSnapshot") == 0 || call.compare(0, 14, "deleteSnapshot") == 0) out.push_back(call);
    return out;
}

TEST_F(SyncStepTest, SnapshotsAreDeletedSetBySetUntilTheFirstFailure) {
    prepare({"/srv/data", "/srv/logs"});
    ASSERT_EQ(2u, service_.getTargets().size());
    std::vector<std::string> live;
    for (const auto& set : service_.getTargets()) {
        std::vector<std::string> vols;
        set->getLiveVolumes(vols);
        ASSERT_EQ(1u, vols.size());
        live.push_back(vols.front());
    }
    struct Case {
        const char* name;
        std::unordered_set<std::string> failSnap, failDelete;
        int cleanup;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"all deleted", {}, {}, 0,
         {"doSnapshot " + live[0], "doSnapshot " + live[1], "deleteSnapshot snap:" + live[0],
          "deleteSnapshot snap:" + live[1]}},
        // The second set keeps its snapshot: the cleanup stops at the first failure.
        {"first deletion fails", {}, {"snap:" + live[0]}, 5092,
         {"doSnapshot " + live[0], "doSnapshot " + live[1], "deleteSnapshot snap:" + live[0]}},
        // A set that could not be snapshotted is copied live; the next set is still snapshotted.
        {"first snapshot fails", {live[0]}, {}, 0,
         {"doSnapshot " + live[0], "doSnapshot " + live[1], "deleteSnapshot snap:" + live[1]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshottingVds vds;
        vds.failSnap = c.failSnap;
        vds.failDelete = c.failDelete;
        EXPECT_EQ(0, service_.doSnapshot_Impl(nullptr));
        // The copy reads each snapshot taken; a set whose snapshot failed, its live file system.
        for (size_t i = 0; i < live.size(); ++i) {
            bool isSnap = false;
            ASSERT_TRUE(service_.getTargets()[i]->getLiveVolume(live[i], true, isSnap));
            EXPECT_EQ(c.failSnap.count(live[i]) == 0, isSnap) << live[i];
        }
        EXPECT_EQ(c.cleanup, service_.cleanupPostSnapshot_Impl(nullptr, false));
        EXPECT_EQ(c.calls, snapshotCalls(vds));
        // The job's error-path cleanup after it: only what is still there goes, and it succeeds.
        vds.failDelete.clear();
        vds.calls.clear();
        EXPECT_EQ(0, service_.cleanupPostSnapshot_Impl(nullptr, true));
        std::vector<std::string> left;
        if (c.cleanup != 0)
            for (size_t i = 0; i < live.size(); ++i) left.push_back("deleteSnapshot snap:" + live[i]);
        EXPECT_EQ(left, snapshotCalls(vds));
    }
}

TEST(BackupSyncerTest, ThePrimarySideIsTheApplicationTheFirstEntityNames) {
    Host host(kTable);
    auto app = [](const std::string& name, const std::string& type) {
        auto a = std::make_shared<FileSystem>(name, type, nullptr, nullptr);
        auto fileset = std::make_shared<FilesetDesc>(name, "*", true, true);
        auto pc = std::make_shared<PhysicalComponent>(name, name, "Mountpoint", "", 0, 0, fileset, false);
        EXPECT_EQ(0, pc->initialize());
        a->addPhysicalComponent(pc);
        return a;
    };
    auto first = app("/srv/logs", "NFS");
    auto second = app("/srv/logs", "FileSystem");
    auto staging = std::make_shared<BackupStagingVolume>();
    staging->addAffectedProtectableEntity(second);
    ASSERT_EQ(0, staging->initialize(0));
    auto set = std::make_shared<BackupVolumeSet>();
    set->addStagingVolume(staging);
    set->setUuid("/srv/logs");
    ASSERT_EQ(0, set->initializeFromStagingVolumes());
    std::vector<SyncerVolumeMetadataMap> maps;
    ASSERT_EQ(0, set->fetchSyncerVolumeMetadataMaps(maps));
    ASSERT_EQ(1u, maps.size());

    BackupSmartVolumeSyncer syncer(set, maps[0], "", "", "", {first, second}, nullptr, false, "", {});
    EXPECT_EQ(0, syncer.preparePrimaryVolume());
    EXPECT_EQ("/srv/logs", syncer.getSrcMountpoint());
    EXPECT_FALSE(syncer.isSrcSnapshot());
    EXPECT_EQ("/srv/logs", syncer.getSnapMountpoint());
    EXPECT_EQ("", syncer.getTgtMountpoint());
    EXPECT_EQ(0, syncer.unpreparePrimaryVolume());

    BackupSmartVolumeSyncer wrongType(set, maps[0], "", "", "", {first}, nullptr, false, "", {});
    EXPECT_EQ(-1, wrongType.preparePrimaryVolume());
    BackupSmartVolumeSyncer noEntity(set, SyncerVolumeMetadataMap(), "", "", "", {second}, nullptr, false, "", {});
    EXPECT_EQ(-1, noEntity.preparePrimaryVolume());

    std::vector<NASVolumeMap> nas(2);
    EXPECT_FALSE(syncer.getNasVolumeMap(nas));
    EXPECT_TRUE(nas.empty());
    BackupItem withMaps = item("/srv/logs", "FileSystem");
    withMaps.addNasVolumeMap(NASVolumeMap());
    second->setBackupItem(withMaps);
    EXPECT_TRUE(syncer.getNasVolumeMap(nas));
    EXPECT_EQ(1u, nas.size());

    // Unmounted after the intake: its folder is not the application's file system.
    std::ofstream(host.rig.root() + "/mnttab", std::ios::trunc) << das_test::mnttab({kTable[0], kTable[2]});
    BackupSmartVolumeSyncer unmounted(set, maps[0], "", "", "", {second}, nullptr, false, "", {});
    EXPECT_EQ(5563, unmounted.preparePrimaryVolume());
}

}  // namespace
