// The volume syncer's task: its sequence and result, the staging side and the option
// lookups.

#include <gtest/gtest.h>

#include "providers/tests/SyncerTestSupport.h"

using namespace syncer_test;

namespace {

// Each step answers its scripted code and is recorded.
class StepSyncer : public VolumeSyncer {
public:
    StepSyncer(std::shared_ptr<VolumeSet> set = nullptr, const SyncerVolumeMetadataMap& map = SyncerVolumeMetadataMap(),
               JobSession* session = nullptr, bool noUnmount = false, const std::string& options = "",
               const std::vector<std::string>& appOptions = {})
        : VolumeSyncer(std::move(set), map, "", "", options, session, noUnmount, "", appOptions) {}

    int preparePrimaryVolume() override { return step("preparePrimary"); }
    int unpreparePrimaryVolume() override { return step("unpreparePrimary"); }
    int prepareStagingVolume() override { return stubStaging ? step("prepareStaging") : VolumeSyncer::prepareStagingVolume(); }
    int unprepareStagingVolume() override {
        return stubStaging ? step("unprepareStaging") : VolumeSyncer::unprepareStagingVolume();
    }
    int syncFilesets() override {
        std::lock_guard<std::mutex> lock(resultMutex());
        result.setProgress(40);
        result.addErrorMsg("copy trouble");
        return step("sync");
    }
    int step(const std::string& name) {
        steps += name + " ";
        auto it = codes.find(name);
        return it == codes.end() ? 0 : it->second;
    }

    bool stubStaging = true;
    std::map<std::string, int> codes;
    std::string steps;
};

struct SequenceCase {
    const char* failing;
    int code;
    const char* steps;
};

TEST(VolumeSyncerTest, TheSequenceUndoesWhatWasPreparedAndKeepsTheFirstFailure) {
    const SequenceCase cases[] = {
        {"", 0, "preparePrimary prepareStaging sync unprepareStaging unpreparePrimary "},
        {"preparePrimary", 7, "preparePrimary "},
        {"prepareStaging", 8, "preparePrimary prepareStaging unpreparePrimary "},
        {"sync", 9, "preparePrimary prepareStaging sync unprepareStaging unpreparePrimary "},
        {"unprepareStaging", 10, "preparePrimary prepareStaging sync unprepareStaging unpreparePrimary "},
        {"unpreparePrimary", 11, "preparePrimary prepareStaging sync unprepareStaging unpreparePrimary "},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.failing);
        StepSyncer s;
        if (c.code) s.codes[c.failing] = c.code;
        s.setErrorMsg(c.code == 9 ? "engine failed" : "");
        ASSERT_EQ(0, s.open());
        s.wait();
        EXPECT_EQ(c.steps, s.steps);
        ExecutionResult r;
        s.getExecutionResult(r);
        if (c.code == 0) {
            EXPECT_TRUE(r.isCompleted());
            EXPECT_EQ(0, r.getProgress());
            EXPECT_EQ("", r.getErrorMsg());
        } else {
            EXPECT_TRUE(r.isFailed());
            EXPECT_EQ(c.code, r.getErrorCode());
        }
        // The task's own failure text replaces what the copy gathered.
        const char* message = c.code == 9 ? "engine failed" : c.code == 0 ? "" : "copy trouble";
        if (c.code >= 9) {
            EXPECT_EQ(message, r.getErrorMsg());
        }
    }
}

class StagingTest : public ::testing::Test {
protected:
    StagingTest() : session_("J1") {
        set_ = std::make_shared<BackupVolumeSet>();
        set_->setUuid("/srv/data");
        staging_ = std::make_shared<BackupStagingVolume>();
        staging_->setVolUuid("stg-1");
        set_->addStagingVolume(staging_);
        VolumeDetails vd;
        vd.setVolUuid("stg-1");
        map_.setVolDetails(vd);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const std::string& c : vds_.calls)
            if (c.compare(0, 8, "prepareF") != 0) out.push_back(c);
        return out;
    }

    HostVds vds_;
    StubJobSession session_;
    std::shared_ptr<BackupVolumeSet> set_;
    std::shared_ptr<BackupStagingVolume> staging_;
    SyncerVolumeMetadataMap map_;
};

TEST_F(StagingTest, MountsAtTheJobsStagingMountPointAndReleasesIt) {
    struct AppIdSession : StubJobSession {
        AppIdSession() : StubJobSession("J1") {}
        std::string getJobAppId() const override { return "42"; }
    } session;
    StepSyncer s(set_, map_, &session);
    s.stubStaging = false;
    ASSERT_EQ(0, s.open());
    s.wait();
    ExecutionResult r;
    s.getExecutionResult(r);
    EXPECT_TRUE(r.isCompleted());
    EXPECT_EQ((std::vector<std::string>{"getBackupStagingMountPoint  app=42 job=J1 stg-1",
                                        "mountDev stg-1 /kdr/mnt/Staging_42 /kdr/mnt/Staging_42 log= job=J1",
                                        "unmountMntpt /kdr/mnt/Staging_42 10",
                                        "releaseMountPoint /kdr/mnt/Staging_42 force job=J1 dir=/kdr/mnt/Staging_42"}),
              calls());
}

TEST_F(StagingTest, WithoutAnAppIdAFreeMountPointIsTaken) {
    JobSession::Registration bound(&session_);
    StepSyncer s(set_, map_, &session_);
    EXPECT_EQ(0, s.VolumeSyncer::prepareStagingVolume());
    EXPECT_EQ("/kdr/mnt/J1_mountpoint_1", staging_->getPrimaryMountPoint());
    vds_.answer("getNextFreeMountPoint", {5427});
    staging_->setPrimaryMountPoint("");
    EXPECT_EQ(5054, s.VolumeSyncer::prepareStagingVolume());
}

TEST_F(StagingTest, AMountedStagingVolumeIsLeftAsFound) {
    staging_->setPrimaryMountPoint("/already");
    StepSyncer s(set_, map_);
    EXPECT_EQ(0, s.VolumeSyncer::prepareStagingVolume());
    EXPECT_EQ(0, s.VolumeSyncer::unprepareStagingVolume());
    EXPECT_TRUE(calls().empty());
}

TEST_F(StagingTest, NoUnmountFlushesInsteadAndUnknownVolumesFail) {
    StepSyncer keep(set_, map_, nullptr, true);
    EXPECT_EQ(0, keep.VolumeSyncer::prepareStagingVolume());
    vds_.calls.clear();
    EXPECT_EQ(0, keep.VolumeSyncer::unprepareStagingVolume());
    EXPECT_EQ(std::vector<std::string>{"syncMountPoint " + staging_->getPrimaryMountPoint()}, calls());

    VolumeDetails other;
    other.setVolUuid("nope");
    SyncerVolumeMetadataMap missing;
    missing.setVolDetails(other);
    StepSyncer lost(set_, missing);
    EXPECT_EQ(5220, lost.VolumeSyncer::prepareStagingVolume());
    EXPECT_EQ(-1, lost.VolumeSyncer::unprepareStagingVolume());
    EXPECT_FALSE(lost.checkIOError());

    vds_.ioError = true;
    EXPECT_TRUE(keep.checkIOError());
    vds_.answer("getBackupStagingMountPoint", {5200});
    staging_->setPrimaryMountPoint("");
    StepSyncer refused(set_, map_);
    EXPECT_EQ(5200, refused.VolumeSyncer::prepareStagingVolume());
}

TEST(VolumeSyncerOptionsTest, JobAndApplicationOptionsAreSearchedInTheirOrder) {
    StepSyncer s(nullptr, SyncerVolumeMetadataMap(), nullptr, false,
                 "level#2|paths#/j1,/j2|noval|multi#a#b| spaced #x",
                 {"other#1", "level#1|paths#/a,,x,/b,|empty#", "paths#/c"});
    EXPECT_EQ("1", s.getAppOptionValue("level"));
    EXPECT_EQ("2", s.getOptionValue("level"));
    EXPECT_EQ("a#b", s.getOptionValue("multi"));
    EXPECT_EQ("x", s.getOptionValue("spaced"));
    EXPECT_EQ("", s.getOptionValue("noval"));
    EXPECT_EQ("", s.getOptionValue(""));
    EXPECT_EQ("", s.getAppOptionValue("empty"));
    EXPECT_EQ((std::vector<std::string>{"/a,x", "/b", "/c"}), s.getAppOptionValues("paths"));
    EXPECT_EQ((std::vector<std::string>{"/j1", "/j2"}), s.getOptionValues("paths"));
    EXPECT_EQ((std::vector<std::string>{"/j1", "/j2"}),
              StepSyncer(nullptr, SyncerVolumeMetadataMap(), nullptr, false, "paths#/j1,/j2", {"x#1"})
                  .getAppOptionValues("paths"));
    StepSyncer none(nullptr, SyncerVolumeMetadataMap(), nullptr, false, "", {});
    EXPECT_TRUE(none.getOptionValues("paths").empty());
    EXPECT_EQ("", none.getOptionValue("level"));
}

}  // namespace
