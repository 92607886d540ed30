// Backup volume sets on the simulated host (run through in-simhost.sh) with the real
// device manager, for the two staging kinds beside UFS: a NAS share exported by a
// simulated server, mounted over NFS and described without its password, then found
// again by the next backup; and a ZFS source whose single staging LUN becomes a pool
// mounted as "zfs", which the next backup imports again from the LUN instead of making
// a new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/config/XmlOperations.h"

using namespace unix_test;
using namespace rig;

namespace {

const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
std::string mnttab() { return TempDir::read("/etc/mnttab"); }

class StagingRig : public ManagerRigTest<OsdepVdsManager> {
protected:
    // Prepared and mounted at a fresh mount point of the job; answers the mount point.
    std::string bringUp(BackupVolumeSet& set, const std::shared_ptr<BackupStagingVolume>& v) {
        bool avoid = false;
        EXPECT_EQ(0, set.scanMappedVolumes(false, avoid));
        EXPECT_EQ(0, set.prepareMappedVolumes(false));
        std::string mp;
        EXPECT_EQ(0, vdsManager().getNextFreeMountPoint(v->getMountPointPrefix(), mp));
        EXPECT_EQ(0u, mp.find("/kdr/mnt/Job_1_mountpoint_")) << mp;
        v->setPrimaryMountPoint(mp);
        EXPECT_EQ(0, v->mountVolume(false));
        return mp;
    }
    // Unmounted, the mount point released and gone.
    void takeDown(const std::shared_ptr<BackupStagingVolume>& v, const std::string& mp) {
        ASSERT_EQ(0, v->unmountVolume(false, false));
        EXPECT_FALSE(contains(mnttab(), "\t" + mp + "\t")) << mnttab();
        EXPECT_EQ(0, m_.releaseMountPoint(mp, true, "", ""));
        EXPECT_FALSE(std::filesystem::exists(mp));
    }

    StubJobSession session_{"Job_1"};
};

// ------------------------------------------------------------------ NAS share

const char kServer[] = "127.0.0.1";
const char kShare[] = "/export/kdrstage";

NasMountReq nasRequest() {
    NasMountReq req;
    req.setType("nfs");
    req.setServerName(kServer);
    req.setSharePath(kShare);
    req.setUsername("backup");
    req.setPassword("s3cret-share-pw");
    // Shares mount read-only unless the request says otherwise; staging is written to.
    req.addProps(NasMountProp(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RO, "false"));
    return req;
}

std::shared_ptr<BackupStagingVolume> nasStaging() {
    StagingVolumeDetails d;
    d.setUuid("stage-nas");
    d.setNASTgt(true);
    StagingDiskDetails share;
    share.setUuid("share-1");
    share.setNasMountPoint(kShare);
    share.setNasMountReq(nasRequest());
    d.addStagingDisk(share);
    auto v = std::make_shared<BackupStagingVolume>();
    v->setVolumeDetails(d);
    return v;
}

TEST_F(StagingRig, NasShareMountedOverNfsAndDescribedWithoutItsPassword) {
    ctl(std::string("nfs export ") + kServer + " " + kShare);
    JobSession::Registration bound(&session_);
    const std::string special = std::string(kServer) + ":" + kShare;

    std::string doc;
    {
        BackupVolumeSet set;
        set.setUuid("set-nas");
        auto v = nasStaging();
        set.addStagingVolume(v);
        clearCommandsLog();
        const std::string mp = bringUp(set, v);
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(v->isNasStaging());
        EXPECT_EQ(special, v->getVolUuid());
        EXPECT_TRUE(contains(mnttab(), special + "\t" + mp + "\tnfs\trw,")) << mnttab();
        const std::string log = commandsLog();
        EXPECT_TRUE(contains(log, "\"argv\":[\"mount\",\"-F\",\"nfs\"")) << log;
        EXPECT_FALSE(contains(log, "s3cret-share-pw")) << log;
        EXPECT_FALSE(contains(log, "\"format\"")) << log;
        std::ofstream(mp + "/backup.dat") << "on the share\n";
        ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
        ASSERT_EQ(0, set.exportMappedVolumes());
        ASSERT_EQ(0, set.getMetadata(doc));
        EXPECT_TRUE(contains(doc, kShare)) << doc;
        EXPECT_FALSE(contains(doc, "s3cret-share-pw")) << doc;
        EXPECT_FALSE(contains(doc, "password")) << doc;
    }

    // The next backup mounts the same share again and finds the file on it.
    BackupVolumeSet next;
    next.setUuid("set-nas");
    auto v = nasStaging();
    next.addStagingVolume(v);
    ASSERT_EQ(0, next.initStagingVolumeDetails(doc));
    const std::string mp = bringUp(next, v);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ("on the share\n", TempDir::read(mp + "/backup.dat"));
    ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));

    // A mount of that image: the share named by the staging volume's uuid, mounted without
    // attribute caching at a mount point of the job, then unmounted and its folder gone.
    RestoreVolumeSet restore;
    ASSERT_EQ(0, restore.initialize(doc));
    NasMountReq req = nasRequest();
    req.setVolumeId("stage-nas");
    ASSERT_EQ(0, restore.updateVolumesFromNasShare(&req));
    std::vector<DiskMapDetails> noLuns;
    std::map<std::string, std::string> locals;
    ASSERT_EQ(0, restore.updateVolumesWithLunMaps(noLuns, locals, OUTOFBAND, false));
    ASSERT_TRUE(restore.isAffectedForRestore());
    ASSERT_EQ(1u, restore.getStagingVolumes().size());
    auto rs = std::dynamic_pointer_cast<RestoreStagingVolume>(restore.getStagingVolumes()[0]);
    ASSERT_TRUE(rs);
    ASSERT_EQ(0, rs->updateMountOptions("noac"));
    EXPECT_FALSE(contains(rs->getSavedVolMetadata(), "s3cret-share-pw")) << rs->getSavedVolMetadata();
    clearCommandsLog();
    ASSERT_EQ(0, restore.mountMappedVolumes());
    const std::string at = rs->getPrimaryMountPoint();
    EXPECT_EQ(0u, at.find("/kdr/mnt/Job_1_mountpoint_")) << at;
    const std::string table = mnttab();
    const size_t row = table.find(special + "\t" + at + "\tnfs\t");
    ASSERT_NE(std::string::npos, row) << table;
    const std::string options = table.substr(row, table.find('\n', row) - row);
    EXPECT_TRUE(contains(options, ",noac")) << options;
    EXPECT_EQ("on the share\n", TempDir::read(at + "/backup.dat"));
    EXPECT_FALSE(contains(commandsLog(), "s3cret-share-pw")) << commandsLog();
    // The mount's reply maps the folder it mounted to the staging volume the backup named.
    EXPECT_EQ((std::map<std::string, std::string>{{at, "stage-nas"}}), restore.fetchMount2BkpVolumeMappings());
    ASSERT_EQ(0, restore.unmountMappedVolumes(false));
    EXPECT_FALSE(contains(mnttab(), "\t" + at + "\t")) << mnttab();
    EXPECT_FALSE(std::filesystem::exists(at));
    EXPECT_EQ("", rs->getPrimaryMountPoint());
}

// ------------------------------------------------------------------ ZFS source

const std::string kZfsLun = "6D0C4E20000000000000000000000E01";

// The staging volume of a ZFS source: its pool made by the pool provider.
std::shared_ptr<BackupStagingVolume> zfsStaging(StagingDiskDetails::DISK_STATE state) {
    StagingVolumeDetails d;
    d.setUuid("stage-z");
    d.setSize(96ull << 20);
    d.setZfsSrc(true);
    StagingDiskDetails disk;
    disk.setUuid("disk-z");
    disk.setLunid(kZfsLun);
    disk.setDiskState(state);
    d.addStagingDisk(disk);
    auto v = std::make_shared<BackupStagingVolume>();
    v->setVolumeDetails(d);
    FileSystemProp zfs;
    zfs.setDisplayName("zfs");
    v->setFsProp(zfs);
    return v;
}

TEST_F(StagingRig, ZfsSourceStagingPoolFoundAgainByTheNextBackup) {
    ctl("lun add " + kZfsLun + " --size 128M --via fc:c6 --paths c6t5d0 --label none");
    JobSession::Registration bound(&session_);

    std::string doc, pool;
    {
        BackupVolumeSet set;
        set.setUuid("set-z");
        auto v = zfsStaging(StagingDiskDetails::UNFORMATTED);
        set.addStagingVolume(v);
        clearCommandsLog();
        const std::string mp = bringUp(set, v);
        ASSERT_FALSE(HasFailure());
        pool = v->getVolUuid();
        // The pool is named after the staging volume and made on the labelled slice.
        EXPECT_EQ("kdrvgstage-z", pool);
        EXPECT_TRUE(contains(commandsLog(), "\"zpool\",\"create\",\"-f\",\"-o\",\"failmode=continue\","
                                            "\"kdrvgstage-z\",\"/dev/dsk/c6t5d0s0\"]"))
            << commandsLog();
        EXPECT_EQ("zfs", v->getFSProp().getDisplayName());
        EXPECT_TRUE(contains(mnttab(), pool + "\t" + mp + "\tzfs\t")) << mnttab();
        std::ofstream(mp + "/backup.dat") << "in the pool\n";
        // A pool is described while it is imported: its members come from the pool.
        ASSERT_EQ(0, set.getMetadata(doc));
        EXPECT_TRUE(contains(doc, "volName=\"" + pool + "\"")) << doc;
        EXPECT_TRUE(contains(doc, "fsType=\"zfs\"")) << doc;
        EXPECT_TRUE(contains(doc, "uniqueId=\"disk-z\"")) << doc;
        ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
        ASSERT_EQ(0, set.exportMappedVolumes());
        EXPECT_FALSE(contains(sh("zpool list -H -o name"), pool));
    }

    // The next backup: the pool is imported from the LUN's label, not made again.
    BackupVolumeSet next;
    next.setUuid("set-z");
    auto v = zfsStaging(StagingDiskDetails::PREFORMATTED);
    next.addStagingVolume(v);
    ASSERT_EQ(0, next.initStagingVolumeDetails(doc));
    clearCommandsLog();
    const std::string mp = bringUp(next, v);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(pool, v->getVolUuid());
    EXPECT_EQ("zfs", v->getFSProp().getDisplayName());
    const std::string log = commandsLog();
    EXPECT_FALSE(contains(log, "\"zpool\",\"create\"")) << log;
    EXPECT_TRUE(contains(log, "\"zpool\",\"import\"")) << log;
    EXPECT_TRUE(contains(mnttab(), pool + "\t" + mp + "\tzfs\t")) << mnttab();
    EXPECT_EQ("in the pool\n", TempDir::read(mp + "/backup.dat"));
    ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
    EXPECT_EQ(0, next.exportMappedVolumes());
}

// A staging pool grown by a LUN the appliance added: the pool is extended in place, and
// the volume stays a ZFS volume for the mount and for the document the appliance keeps.
TEST_F(StagingRig, StagingPoolGrownByASecondLunStaysZfs) {
    const std::string first = "6D0C4E20000000000000000000000E11";
    const std::string added = "6D0C4E20000000000000000000000E12";
    ctl("lun add " + first + " --size 128M --via fc:c6 --paths c6t7d0 --label none");
    ctl("lun add " + added + " --size 128M --via fc:c6 --paths c6t8d0 --label none");
    // Its own staging volume and LUN, apart from the pool of the test before.
    auto grownStaging = [&](StagingDiskDetails::DISK_STATE state) {
        auto v = zfsStaging(state);
        StagingVolumeDetails d = v->getVolumeDetails();
        d.setUuid("stage-g");
        d.getStagingDisks()[0].setLunid(first);
        v->setVolumeDetails(d);
        return v;
    };
    JobSession::Registration bound(&session_);

    std::string doc, pool;
    {
        BackupVolumeSet set;
        set.setUuid("set-z");
        auto v = grownStaging(StagingDiskDetails::UNFORMATTED);
        set.addStagingVolume(v);
        const std::string mp = bringUp(set, v);
        ASSERT_FALSE(HasFailure());
        pool = v->getVolUuid();
        std::ofstream(mp + "/backup.dat") << "in the pool\n";
        ASSERT_EQ(0, set.getMetadata(doc));
        ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
        ASSERT_EQ(0, set.exportMappedVolumes());
    }

    BackupVolumeSet next;
    next.setUuid("set-z");
    auto v = grownStaging(StagingDiskDetails::PREFORMATTED);
    StagingVolumeDetails d = v->getVolumeDetails();
    StagingDiskDetails second;
    second.setUuid("disk-z2");
    second.setLunid(added);
    second.setDiskState(StagingDiskDetails::UNFORMATTED);
    d.addStagingDisk(second);
    d.setSize(192ull << 20);
    v->setVolumeDetails(d);
    next.addStagingVolume(v);
    ASSERT_EQ(0, next.initStagingVolumeDetails(doc));
    clearCommandsLog();
    const std::string mp = bringUp(next, v);
    ASSERT_FALSE(HasFailure());
    const std::string log = commandsLog();
    EXPECT_TRUE(contains(log, "\"zpool\",\"add\"")) << log;
    EXPECT_FALSE(contains(log, "\"zpool\",\"create\"")) << log;
    EXPECT_EQ(pool, v->getVolUuid());
    EXPECT_TRUE(v->getVolumeDetails().isExtendFs());
    EXPECT_EQ("zfs", v->getFSProp().getDisplayName());
    EXPECT_TRUE(contains(mnttab(), pool + "\t" + mp + "\tzfs\t")) << mnttab();
    EXPECT_EQ("in the pool\n", TempDir::read(mp + "/backup.dat"));
    std::string grown;
    ASSERT_EQ(0, next.getMetadata(grown));
    EXPECT_TRUE(contains(grown, "fsType=\"zfs\"")) << grown;
    EXPECT_FALSE(contains(grown, "fsType=\"\"")) << grown;
    ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
    EXPECT_EQ(0, next.exportMappedVolumes());
}

// The pool of a file-system source, grown by a third LUN: the pool is kept and mounted as
// it is, with the copy of the last backup in it; no file system is made on the pool's name.
TEST_F(StagingRig, UfsSourcePoolGrownByAThirdLunIsKept) {
    const std::string a = "6D0C4E20000000000000000000000E21";
    const std::string b = "6D0C4E20000000000000000000000E22";
    const std::string c = "6D0C4E20000000000000000000000E23";
    ctl("lun add " + a + " --size 128M --via fc:c6 --paths c6t9d0 --label none");
    ctl("lun add " + b + " --size 128M --via fc:c6 --paths c6t10d0 --label none");
    ctl("lun add " + c + " --size 128M --via fc:c6 --paths c6t11d0 --label none");
    JobSession::Registration bound(&session_);
    auto make = [&](int n, StagingDiskDetails::DISK_STATE st) {
        auto v = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails d;
        d.setUuid("stage-u");
        d.setSize(192ull << 20);
        const std::string luns[] = {a, b, c};
        for (int i = 0; i < n; ++i) {
            StagingDiskDetails disk;
            disk.setUuid("disk-u" + std::to_string(i));
            disk.setLunid(luns[i]);
            disk.setDiskState(i < 2 ? st : StagingDiskDetails::UNFORMATTED);
            d.addStagingDisk(disk);
        }
        v->setVolumeDetails(d);
        FileSystemProp ufs;
        ufs.setDisplayName("ufs");
        v->setFsProp(ufs);
        return v;
    };
    {
        BackupVolumeSet set;
        set.setUuid("set-u");
        auto v = make(2, StagingDiskDetails::UNFORMATTED);
        set.addStagingVolume(v);
        const std::string mp = bringUp(set, v);
        ASSERT_FALSE(HasFailure());
        std::ofstream(mp + "/backup.dat") << "two disks\n";
        ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
        ASSERT_EQ(0, set.exportMappedVolumes());
    }
    BackupVolumeSet next;
    next.setUuid("set-u");
    auto v = make(3, StagingDiskDetails::PREFORMATTED);
    next.addStagingVolume(v);
    clearCommandsLog();
    const std::string mp = bringUp(next, v);
    ASSERT_FALSE(HasFailure());
    const std::string log = commandsLog();
    EXPECT_TRUE(contains(log, "\"zpool\",\"add\"")) << log;
    EXPECT_FALSE(contains(log, "\"zpool\",\"create\"")) << log;
    EXPECT_EQ("kdrvgstage-u", v->getVolUuid());
    EXPECT_EQ("zfs", v->getFSProp().getDisplayName());
    EXPECT_TRUE(contains(mnttab(), "kdrvgstage-u\t" + mp + "\tzfs\t")) << mnttab();
    EXPECT_EQ("two disks\n", TempDir::read(mp + "/backup.dat"));
    ASSERT_NO_FATAL_FAILURE(takeDown(v, mp));
    EXPECT_EQ(0, next.exportMappedVolumes());
}

}  // namespace
