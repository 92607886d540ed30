// The backup-direction syncer's snapshot branches, on a volume set whose live volume
// comes back as a snapshot (the device manager of this platform never makes one).

#include <memory>

#include <gtest/gtest.h>

#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/volumes/LiveVolume.h"
#include "providers/FileSystem.h"
#include "providers/das/BackupSmartVolumeSyncer.h"
#include "providers/tests/SyncerTestSupport.h"

namespace {

// Records the mount options each mount was asked for.
class SnapshotVds : public syncer_test::HostVds {
public:
    using DefaultVdsManager::mountDev;
    // The options are noted before the call is passed on, so a mount that is made to fail is
    // recorded too. The using line keeps the other mountDev overloads visible, which this override
    // would otherwise hide.
    int mountDev(const std::string& dev, std::vector<std::string>& mps, const std::string& logVolume,
                 const std::string& job, const FileSystemProp& prop, bool unlock) override {
        mountOptions.push_back(prop.getMountOptions());
        return HostVds::mountDev(dev, mps, logVolume, job, prop, unlock);
    }
    // Goes into the same log as the other device calls, so tests can check both that a mount point
    // was registered and for which job.
    void addBackupStagingMountPoint(const std::string& job, const std::string& mp) override {
        log("addBackupStagingMountPoint " + job + " " + mp);
    }
    std::vector<std::string> mountOptions;
};

// A backup set whose live volume is the given snapshot volume.
class SnapshotSet : public BackupVolumeSet {
public:
    explicit SnapshotSet(std::shared_ptr<MountableVolume> snapshot) : snapshot_(std::move(snapshot)) {}
    // The same volume comes back either way, but it is called a snapshot only if the caller asked
    // to follow to one.
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string&, bool follow, bool& isSnapshot) override {
        isSnapshot = follow;
        return snapshot_;
    }
    // This is the path the syncer must report as its source, while the data is read from where the
    // snapshot is mounted.
    int getLiveMountPoints(std::vector<std::string>& mps) override {
        mps.push_back("/srv/data");
        return 0;
    }

private:
    std::shared_ptr<MountableVolume> snapshot_;
};

// The application and the metadata map both name /srv/data, so the syncer can match one to the
// other. The order of the members matters: bound_ takes the address of session_ and has to be
// declared after it.
class SnapshotTest : public ::testing::Test {
protected:
    SnapshotTest() : session_("J1"), bound_(&session_) {
        app_ = std::make_shared<FileSystem>("/srv/data", nullptr, nullptr);
        auto fileset = std::make_shared<FilesetDesc>("/srv/data", "*", true, true);
        auto pc = std::make_shared<PhysicalComponent>("/srv/data", "/srv/data", "Mountpoint", "", 0, 0, fileset, false);
        // A fatal ASSERT cannot be used in a constructor, so a failure here is reported and the
        // test still runs.
        EXPECT_EQ(0, pc->initialize());
        app_->addPhysicalComponent(pc);
        map_.setAffectedPeXml({"<entity entityName=\"/srv/data\" entityType=\"FileSystem\"/>"});
    }
    // The file-system kind travels in the display name, and it is what makes the tests below
    // differ. Device and options are the same for every kind.
    std::shared_ptr<LiveVolume> snapshot(const std::string& fsType) {
        FileSystemProp prop;
        prop.setDisplayName(fsType);
        prop.setMountOptions("rw");
        return std::make_shared<LiveVolume>("/dev/snap0", prop);
    }
    // Callers that keep their own pointer to the volume can look at its mount point and options
    // after the syncer has worked on it.
    std::unique_ptr<BackupSmartVolumeSyncer> syncer(std::shared_ptr<MountableVolume> volume) {
        return std::unique_ptr<BackupSmartVolumeSyncer>(new BackupSmartVolumeSyncer(
            std::make_shared<SnapshotSet>(volume), map_, "", "", "", {app_}, &session_, false, "", {}));
    }

    SnapshotVds vds_;
    StubJobSession session_;
    JobSession::Registration bound_;
    std::shared_ptr<FileSystem> app_;
    SyncerVolumeMetadataMap map_;
};

TEST_F(SnapshotTest, ASnapshotIsMountedForTheCopyAndReleasedAfterIt) {
    auto snap = snapshot("jfs2");
    auto s = syncer(snap);
    // Drops whatever was logged while the syncer was built, so the checks below see only the
    // preparation and its undoing.
    vds_.calls.clear();
    ASSERT_EQ(0, s->preparePrimaryVolume());
    EXPECT_EQ("/kdr/mnt/J1_mountpoint_1", snap->getPrimaryMountPoint());
    // Mounted with ",snapshot" for this mount only.
    EXPECT_EQ(std::vector<std::string>{"rw,snapshot"}, vds_.mountOptions);
    // The volume's own options must be back to "rw" after the mount. Otherwise a second mount
    // would carry the suffix as well.
    EXPECT_EQ("rw", snap->getFSProp().getMountOptions());
    EXPECT_TRUE(vds_.called("addBackupStagingMountPoint J1 /kdr/mnt/J1_mountpoint_1"));
    EXPECT_TRUE(s->isSrcSnapshot());
    EXPECT_EQ("/kdr/mnt/J1_mountpoint_1", s->getSnapMountpoint());
    EXPECT_EQ("/srv/data", s->getSrcMountpoint());
    EXPECT_EQ(0, s->unpreparePrimaryVolume());
    EXPECT_TRUE(vds_.called("releaseMountPoint /kdr/mnt/J1_mountpoint_1"));
}

TEST_F(SnapshotTest, AFailedMountKeepsTheOptionsAndOtherKindsAreNotMounted) {
    auto snap = snapshot("jfs2");
    // Makes the next mount fail with 5. The ufs mount further down succeeds again, so this answer
    // is used up by then.
    vds_.answer("mountDev", {5});
    vds_.calls.clear();
    // The volume's own failure comes back, and nothing is registered.
    EXPECT_NE(0, syncer(snap)->preparePrimaryVolume());
    // The options have to be put back on the failure path too, not just after a mount that worked.
    EXPECT_EQ("rw", snap->getFSProp().getMountOptions());
    EXPECT_FALSE(vds_.called("addBackupStagingMountPoint"));

    // A ufs volume is mounted with its options unchanged; the ",snapshot" suffix was seen for
    // jfs2.
    auto ufs = snapshot("ufs");
    vds_.mountOptions.clear();
    EXPECT_EQ(0, syncer(ufs)->preparePrimaryVolume());
    EXPECT_EQ(std::vector<std::string>{"rw"}, vds_.mountOptions);

    // For these kinds nothing is mounted and preparation still succeeds, with the device path
    // itself standing as the primary mount point.
    for (const char* kind : {"mmfs", "btrfs"}) {
        auto unmounted = snapshot(kind);
        vds_.mountOptions.clear();
        EXPECT_EQ(0, syncer(unmounted)->preparePrimaryVolume()) << kind;
        EXPECT_EQ("/dev/snap0", unmounted->getPrimaryMountPoint());
        EXPECT_TRUE(vds_.mountOptions.empty());
    }
    // When no mount point can be had, the caller gets 5054 and not the 5427 of the device manager.
    vds_.answer("getNextFreeMountPoint", {5427});
    EXPECT_EQ(5054, syncer(snapshot("ufs"))->preparePrimaryVolume());
}

}  // namespace
