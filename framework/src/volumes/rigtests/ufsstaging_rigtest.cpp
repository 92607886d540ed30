// A backup volume set on the simulated host (run through in-simhost.sh) with the real
// device manager: a UFS staging LUN is scanned, labelled, given a file system, mounted
// under the job's mount point and filled, unmounted and described; the next backup
// reuses it from that document without a new file system and finds the files again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/src/tests/StubJobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"

using namespace unix_test;
using namespace rig;

namespace {

const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);
const std::string kLun = "6D0C4E20000000000000000000000D01";

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class UfsStaging : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        previous_ = &vdsManager();
        setVdsManager(&dm_);
    }
    void TearDown() override {
        setVdsManager(previous_);
        RigTest::TearDown();
    }
    // The staging volume of one backup, its LUN as the appliance describes it.
    static std::shared_ptr<BackupStagingVolume> staging(StagingDiskDetails::DISK_STATE state,
                                                        const std::string& lun = kLun) {
        auto v = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails d;
        d.setUuid("stage-1");
        d.setSize(32ull << 20);
        StagingDiskDetails disk;
        disk.setUuid("disk-1");
        disk.setLunid(lun);
        disk.setDiskState(state);
        d.addStagingDisk(disk);
        v->setVolumeDetails(d);
        FileSystemProp ufs;
        ufs.setDisplayName("ufs");
        v->setFsProp(ufs);
        return v;
    }
    // Scanned, prepared and mounted at a fresh mount point of the job.
    void bringUp(BackupVolumeSet& set, const std::shared_ptr<BackupStagingVolume>& v) {
        bool avoid = false;
        ASSERT_EQ(0, set.scanMappedVolumes(false, avoid));
        EXPECT_EQ("/dev/dsk/c6t4d0", v->getVolumeDetails().getStagingDisks()[0].getDiskName().substr(0, 15));
        ASSERT_EQ(0, set.prepareMappedVolumes(false));
        EXPECT_EQ("/dev/dsk/c6t4d0s0", v->getVolUuid());
        std::string mp;
        ASSERT_EQ(0, vdsManager().getNextFreeMountPoint(v->getMountPointPrefix(), mp));
        EXPECT_EQ(0u, mp.find("/kdr/mnt/Job_1_mountpoint_")) << mp;
        v->setPrimaryMountPoint(mp);
        ASSERT_EQ(0, v->mountVolume(false));
        EXPECT_TRUE(contains(TempDir::read("/etc/mnttab"), "/dev/dsk/c6t4d0s0\t" + mp + "\tufs\t"));
    }

    OsdepVdsManager dm_;
    VdsManager* previous_ = nullptr;
    StubJobSession session_{"Job_1"};
};

TEST_F(UfsStaging, FirstBackupThenTheLunReusedFromTheDocument) {
    ctl("lun add " + kLun + " --size 64M --via fc:c6 --paths c6t4d0 --label none");
    JobSession::Registration bound(&session_);

    std::string doc;
    {
        BackupVolumeSet set;
        set.setUuid("set-1");
        auto v = staging(StagingDiskDetails::UNFORMATTED);
        set.addStagingVolume(v);
        clearCommandsLog();
        ASSERT_NO_FATAL_FAILURE(bringUp(set, v));
        const std::string log = commandsLog();
        EXPECT_TRUE(contains(log, "\"argv\":[\"format\",\"-L\",\"efi\",\"-d\",\"c6t4d0\"]"));
        EXPECT_TRUE(contains(log, "\"argv\":[\"newfs\",\"/dev/rdsk/c6t4d0s0\"]"));
        const std::string mp = v->getPrimaryMountPoint();
        std::ofstream(mp + "/backup.dat") << "first copy\n";
        ASSERT_EQ(0, v->unmountVolume(false, false));
        EXPECT_FALSE(contains(TempDir::read("/etc/mnttab"), mp));
        ASSERT_EQ(0, set.exportMappedVolumes());
        ASSERT_EQ(0, set.getMetadata(doc));
        EXPECT_TRUE(contains(doc, "volName=\"/dev/dsk/c6t4d0s0\"")) << doc;
        // The extent names the staging disk through the disk map, the LUN in the unique id.
        EXPECT_TRUE(contains(doc, "<hostObject uniqueId=\"disk-1\" volumeLength=\"58685440\" "
                                  "volumeStartOffset=\"17408\"/>"))
            << doc;
        EXPECT_TRUE(contains(doc, "uniqueId=\"" + kLun + ":17408:58685440\"")) << doc;
    }

    // The next backup: the same LUN, now formatted, found from the document.
    BackupVolumeSet next;
    next.setUuid("set-1");
    auto v = staging(StagingDiskDetails::PREFORMATTED);
    next.addStagingVolume(v);
    ASSERT_EQ(0, next.initStagingVolumeDetails(doc));
    clearCommandsLog();
    ASSERT_NO_FATAL_FAILURE(bringUp(next, v));
    const std::string log = commandsLog();
    EXPECT_FALSE(contains(log, "\"newfs\"")) << log;
    EXPECT_FALSE(contains(log, "\"format\",\"-L\"")) << log;
    EXPECT_EQ("first copy\n", TempDir::read(v->getPrimaryMountPoint() + "/backup.dat"));
    const std::string mp = v->getPrimaryMountPoint();
    ASSERT_EQ(0, v->unmountVolume(false, false));
    EXPECT_EQ(0, dm_.releaseMountPoint(mp, true, "", ""));
    EXPECT_FALSE(std::filesystem::exists(mp));

    // A restore: the image of that backup on a cloned LUN, found through the document.
    const std::string clone = "6D0C4E20000000000000000000000D02";
    ctl("lun clone " + kLun + " " + clone + " --paths c6t3d0");
    RestoreVolumeSet restore;
    ASSERT_EQ(0, restore.initialize(doc));
    std::vector<DiskMapDetails> maps{DiskMapDetails("disk-1", "", clone)};
    std::map<std::string, std::string> locals;
    ASSERT_EQ(0, restore.updateVolumesWithLunMaps(maps, locals, DATA_MOVEMENT_MODE(), false));
    EXPECT_TRUE(restore.isAffectedForRestore());
    ASSERT_EQ(0, restore.scanMappedVolumes({}, false, false, false));
    ASSERT_EQ(0, restore.mountMappedVolumes());
    StagingVolumeGroup::MountPointList mounted;
    ASSERT_EQ(0, restore.getStagingVolumeMountPoints(mounted));
    ASSERT_EQ(1u, mounted.size());
    const std::string restoredAt = mounted[0].first;
    EXPECT_TRUE(contains(TempDir::read("/etc/mnttab"), "/dev/dsk/c6t3d0s0\t" + restoredAt + "\t")) << restoredAt;
    EXPECT_EQ("first copy\n", TempDir::read(restoredAt + "/backup.dat"));
    ASSERT_EQ(0, restore.unmountMappedVolumes(false));
    EXPECT_FALSE(contains(TempDir::read("/etc/mnttab"), restoredAt));
    ASSERT_EQ(0, restore.removeMappedLuns(false, true));
    EXPECT_FALSE(dm_.isLunidTrack(clone));
}

// A staging LUN that the host holds in a pool of its own is refused, and the clean-up of
// the failed job (unmount, export) leaves that pool imported.
TEST_F(UfsStaging, ALunInAPoolOfTheHostIsRefusedAndThePoolStays) {
    const std::string lun = "6D0C4E20000000000000000000000D11";
    ctl("lun add " + lun + " --size 64M --via fc:c6 --paths c6t6d0 --label efi");
    int status = -1;
    const std::string created = sh("devfsadm && zpool create prodpool c6t6d0", &status);
    ASSERT_EQ(0, status) << created;
    JobSession::Registration bound(&session_);

    BackupVolumeSet set;
    set.setUuid("set-2");
    auto v = staging(StagingDiskDetails::PREFORMATTED, lun);
    set.addStagingVolume(v);
    bool avoid = false;
    ASSERT_EQ(0, set.scanMappedVolumes(false, avoid));
    EXPECT_NE(0, set.prepareMappedVolumes(false));
    EXPECT_EQ("", v->getVolUuid()) << "a failed preparation gives the volume no device";
    clearCommandsLog();
    set.unmountMappedVolumes(false);
    set.exportMappedVolumes();
    const std::string log = commandsLog();
    EXPECT_FALSE(contains(log, "\"zpool\",\"export\"")) << log;
    EXPECT_TRUE(contains(sh("zpool list -H -o name,health"), "prodpool\tONLINE")) << sh("zpool list");
}

}  // namespace
