// ZFS staging pools through the device manager on the simulated host (run through
// in-simhost.sh): made on two LUNs and written to, exported, imported and grown by the
// next backup, then a cloned image of the pool activated under a new name and read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/ZVolProvider.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"

using namespace unix_test;
using namespace rig;

namespace {

const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

std::string id(const char* tail) { return std::string("6D0C4E2000000000000000000000") + tail; }

class ZfsRig : public ManagerRigTest<OsdepVdsManager> {
protected:
    // The devices of the LUNs after a scan.
    std::vector<std::string> scan(const std::vector<std::string>& ids) {
        std::vector<ScanMap> maps;
        for (const std::string& i : ids) {
            LunDesc l;
            l.lunUuid = i;
            maps.emplace_back(l, nullptr);
        }
        bool avoid = false;
        EXPECT_EQ(0, m_.scanLuns(maps, avoid, none_, none_, true, false, 3));
        std::vector<std::string> devs;
        for (const ScanMap& m : maps) devs.push_back(m.device_);
        return devs;
    }
    static StagingVolumeDetails staging(const std::vector<std::string>& devs) {
        StagingVolumeDetails v;
        v.setUuid("vol-7");
        v.setExpandable(true);
        for (const std::string& d : devs) {
            StagingDiskDetails disk;
            disk.setDiskName(d);
            v.getStagingDisks().push_back(disk);
        }
        return v;
    }
    // Mounts the dataset at mp (moving it there) and answers where the table has it.
    static std::string mountAt(const std::string& dataset, const std::string& mp) {
        EXPECT_EQ(0, Zfs::instance().mountDev(dataset, mp, "", true)) << dataset;
        EXPECT_FALSE(readOnly(dataset)) << dataset;
        return UnixUtils::instance().getDevMountpoint(dataset);
    }
    static bool readOnly(const std::string& dataset) {
        return sh("awk -F'\t' '$1 == \"" + dataset + "\" {print $4}' /etc/mnttab").compare(0, 3, "ro,") == 0;
    }
    static std::string pools() { return sh("zpool list -H -o name"); }

    std::vector<SanPortDetails> none_;
};

}  // namespace

TEST_F(ZfsRig, StagingPoolAcrossBackupsAndAClonedImage) {
    const std::string pool = "kdrvgvol-7";
    for (const char* t : {"0C01", "0C02", "0C03"})
        ctl(std::string("lun add ") + id(t) + " --size 128M --via fc:c6 --paths c6t" + std::string(1, t[3]) +
            "d0 --label none");

    // First backup: a new pool on two LUNs, written to and exported.
    std::vector<std::string> devs = scan({id("0C01"), id("0C02")});
    ASSERT_EQ((std::vector<std::string>{"/dev/dsk/c6t1d0s2", "/dev/dsk/c6t2d0s2"}), devs);
    std::shared_ptr<VMProvider> zvol = m_.getVMProvider(KDR_VM_TYPE_ZVOL);
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;
    ASSERT_EQ(0, zvol->fetchStagingVolume(staging(devs), vol, makeFs, extendFs, whole, false));
    EXPECT_EQ(pool, vol);
    EXPECT_FALSE(makeFs);
    EXPECT_FALSE(extendFs);
    EXPECT_EQ(KDR_VM_TYPE_ZVOL, m_.getVMProviderFromDevice(pool)->getVmType());
    std::string mp = mountAt(pool, "/kdr/mnt/stage");
    ASSERT_EQ("/kdr/mnt/stage", mp);
    std::ofstream(mp + "/data.txt") << "first backup";
    EXPECT_EQ(0, m_.exportVolume(pool));
    EXPECT_EQ(std::string::npos, pools().find(pool)) << pools();

    // Next backup with a third LUN: imported from its labels and grown.
    devs = scan({id("0C01"), id("0C02"), id("0C03")});
    ASSERT_EQ((std::vector<std::string>{"/dev/dsk/c6t1d0s0", "/dev/dsk/c6t2d0s0", "/dev/dsk/c6t3d0s2"}), devs);
    ASSERT_EQ(0, zvol->fetchStagingVolume(staging(devs), vol, makeFs, extendFs, whole, false));
    EXPECT_EQ(pool, vol);
    EXPECT_FALSE(makeFs);
    EXPECT_TRUE(extendFs);
    std::vector<std::string> members;
    ASSERT_EQ(0, Zpool::instance().fetchPoolPvList(pool, members));
    EXPECT_EQ((std::vector<std::string>{"c6t1d0s0", "c6t2d0s0", "c6t3d0s0"}), members);
    mp = mountAt(pool, "/kdr/mnt/stage2");
    ASSERT_EQ("/kdr/mnt/stage2", mp);
    EXPECT_EQ("first backup", TempDir::read(mp + "/data.txt"));
    std::ofstream(mp + "/data.txt") << "second backup";
    EXPECT_EQ(0, m_.exportVolume(pool));

    // A third backup on the same LUNs reuses the pool as it is.
    ASSERT_EQ(0, zvol->fetchStagingVolume(staging(devs), vol, makeFs, extendFs, whole, false));
    EXPECT_EQ(pool, vol);
    EXPECT_FALSE(makeFs);
    EXPECT_FALSE(extendFs);
    mp = mountAt(pool, "/kdr/mnt/stage3");
    ASSERT_EQ("/kdr/mnt/stage3", mp);
    EXPECT_EQ("second backup", TempDir::read(mp + "/data.txt"));

    // The image's metadata names the pool's three LUN extents.
    std::string metadata;
    ASSERT_EQ(0, m_.getVMProviderFromDevice(pool)->getVolMetadata(pool, {}, metadata));
    XmlCommand lv;
    XmlCommand::deserialize(lv, metadata);
    EXPECT_EQ("zfs", lv.optValue("lvmType", ""));
    EXPECT_EQ(pool, lv.optValue("vgName", ""));
    int objects = 0;
    for (XmlCommand* ho = lv.children; ho != nullptr; ho = ho->next) ++objects;
    EXPECT_EQ(3, objects);
    EXPECT_EQ(0, m_.exportVolume(pool));

    // The image: clones of the three LUNs, the originals gone; the metadata names the
    // clones as the LUN-map rewrite would.
    const char* clones[][2] = {{"0C01", "0D01"}, {"0C02", "0D02"}, {"0C03", "0D03"}};
    for (const auto& c : clones) {
        ctl(std::string("lun clone ") + id(c[0]) + " " + id(c[1]) + " --paths c7t" + std::string(1, c[1][3]) + "d0");
        ctl(std::string("lun unmap ") + id(c[0]));
        for (size_t at = metadata.find(id(c[0])); at != std::string::npos; at = metadata.find(id(c[0])))
            metadata.replace(at, id(c[0]).size(), id(c[1]));
    }
    sh("devfsadm -C");
    std::string voluuid;
    bool avoid = false;
    ASSERT_EQ(0, m_.getVMProviderFromMetadata(metadata)->scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid,
                                                                                      none_, none_, "", {}));
    ASSERT_EQ(0u, voluuid.find(pool + "_")) << voluuid;
    EXPECT_NE(std::string::npos, pools().find(voluuid)) << pools();
    XmlCommand activated;
    XmlCommand::deserialize(activated, metadata);
    EXPECT_EQ(voluuid, activated.optValue("volName", ""));
    mp = mountAt(voluuid, "/kdr/mnt/image");
    ASSERT_EQ("/kdr/mnt/image", mp);
    EXPECT_EQ("second backup", TempDir::read(mp + "/data.txt"));
}

// A host pool whose name holds "pool:" is listed before the staging pool: the staging
// pool given up after its copy is still exported, and the host pool stays.
TEST_F(ZfsRig, AStagingPoolListedAfterAPoolNamedWithAStatusWordIsExported) {
    const std::string pool = "kdrvgvol-7";
    for (const char* t : {"0C21", "0C22"})
        ctl(std::string("lun add ") + id(t) + " --size 128M --via fc:c6 --paths c6t2" + std::string(1, t[3]) +
            "d0 --label none");
    std::vector<std::string> devs = scan({id("0C21"), id("0C22")});
    ASSERT_EQ(2u, devs.size());
    sh("zpool create -f datapool:1 c6t21d0");
    ASSERT_NE(std::string::npos, pools().find("datapool:1")) << pools();
    std::shared_ptr<VMProvider> zvol = m_.getVMProvider(KDR_VM_TYPE_ZVOL);
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;
    ASSERT_EQ(0, zvol->fetchStagingVolume(staging({devs[1]}), vol, makeFs, extendFs, whole, false));
    ASSERT_EQ(pool, vol);
    EXPECT_EQ(0, m_.exportVolume(pool));
    EXPECT_EQ(std::string::npos, ("\n" + pools()).find("\n" + pool + "\n")) << pools();
    EXPECT_NE(std::string::npos, ("\n" + pools()).find("\ndatapool:1\n")) << pools();
}

TEST_F(ZfsRig, APoolThatZfsCannotListIsNeitherReportedExportedNorLeftToALunRemoval) {
    const std::string pool = "kdrvgvol-7";
    ctl("lun add " + id("0C31") + " --size 128M --via fc:c6 --paths c6t31d0 --label none");
    std::vector<std::string> devs = scan({id("0C31")});
    ASSERT_EQ(1u, devs.size());
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;
    ASSERT_EQ(0, m_.getVMProvider(KDR_VM_TYPE_ZVOL)->fetchStagingVolume(staging(devs), vol, makeFs, extendFs, whole,
                                                                         false));
    ASSERT_EQ(pool, vol);
    LunDesc lun;
    lun.lunUuid = id("0C31");
    // zpool status fails (its pipe's awk does not).
    ctl("fault add --match '^zpool status' --exit 1 --stderr 'internal error'");
    EXPECT_NE(0, m_.exportVolume(pool));
    EXPECT_NE(0, m_.getVMProvider(KDR_VM_TYPE_ZVOL)->deactivateVolumes({lun}, false, false, false));
    ctl("fault clear");
    EXPECT_NE(std::string::npos, ("\n" + pools()).find("\n" + pool + "\n")) << pools();
    // Once ZFS answers, the pool goes.
    EXPECT_EQ(0, m_.exportVolume(pool));
    EXPECT_EQ(std::string::npos, ("\n" + pools()).find("\n" + pool + "\n")) << pools();
}

// A pool on a LUN being removed whose INQUIRY fails now (the disk listing read the LUN's id
// on it before): the removal is refused with the pool still imported, never answered 0
// with the pool left on a LUN about to be unmapped. Once the LUN answers, the pool goes.
TEST_F(ZfsRig, APoolOnALunThatStoppedAnsweringIsNotLeftToItsRemoval) {
    ctl("lun add " + id("0C51") + " --size 128M --via fc:c6 --paths c6t51d0 --label none");
    ASSERT_EQ(1u, scan({id("0C51")}).size());
    sh("zpool create -f lunpool c6t51d0");
    ASSERT_NE(std::string::npos, ("\n" + pools()).find("\nlunpool\n")) << pools();
    OsdepVdsManager::BlockDevMap listed;
    m_.fetchBlockDevices(listed);
    ASSERT_EQ(1u, listed.count(id("0C51")));
    LunDesc lun;
    lun.lunUuid = id("0C51");
    std::shared_ptr<VMProvider> zvol = m_.getVMProvider(KDR_VM_TYPE_ZVOL);
    for (const char* how : {"--errno EIO", "--errno ETIMEDOUT", "--sense 2/04/01"}) {
        ctl("fault add --api inquiry --lun " + id("0C51") + " " + how);
        EXPECT_NE(0, zvol->deactivateVolumes({lun}, false, false, false)) << how;
        ctl("fault clear");
        EXPECT_NE(std::string::npos, ("\n" + pools()).find("\nlunpool\n")) << how << ": " << pools();
    }
    EXPECT_EQ(0, zvol->deactivateVolumes({lun}, false, false, false));
    EXPECT_EQ(std::string::npos, ("\n" + pools()).find("\nlunpool\n")) << pools();
}

// A legacy dataset in use where it is mounted (another job's mount of the same image) is
// not torn away from its users to be mounted at a new place: the mount fails and the
// busy mount stays. One that is not in use still moves.
TEST_F(ZfsRig, ALegacyDatasetInUseElsewhereIsNotForcedAway) {
    ctl(std::string("lun add ") + id("0C33") + " --size 128M --via fc:c6 --paths c6t33d0 --label none");
    sh("devfsadm");
    sh("zpool create pl c6t33d0 && zfs create -o mountpoint=legacy pl/l && mkdir -p /kdr/mnt/first /kdr/mnt/second "
       "/kdr/mnt/third && mount -F zfs pl/l /kdr/mnt/first");
    ASSERT_EQ("/kdr/mnt/first", UnixUtils::instance().getDevMountpoint("pl/l"));
    ctl("mount busy /kdr/mnt/first --pids 1");
    FileSystemProp zfs;
    zfs.setDisplayName("zfs");
    EXPECT_NE(0, m_.mountFS("pl/l", "/kdr/mnt/second", "", zfs));
    EXPECT_EQ("/kdr/mnt/first", UnixUtils::instance().getDevMountpoint("pl/l"));

    ctl("mount busy /kdr/mnt/first --clear");
    EXPECT_EQ(0, m_.mountFS("pl/l", "/kdr/mnt/third", "", zfs));
    EXPECT_EQ("/kdr/mnt/third", UnixUtils::instance().getDevMountpoint("pl/l"));
}

// Every dataset of a pool has the pool's LUN extents: a mounted dataset is found again
// by its path below the pool, whatever the pool is called now.
TEST_F(ZfsRig, AMountedDatasetIsFoundByItsPathBelowThePool) {
    for (const char* t : {"0C41", "0C42"})
        ctl(std::string("lun add ") + id(t) + " --size 128M --via fc:c6 --paths c6t4" + t[3] + "d0 --label none");
    sh("devfsadm");
    int status = -1;
    const std::string made = sh("zpool create pz c6t41d0 c6t42d0 && zfs create pz/a && zfs create 'pz/b x' && "
                                "zfs create pz/a/b", &status);
    ASSERT_EQ(0, status) << made;
    FileSystemProp zfs;
    zfs.setDisplayName("zfs");
    std::string recorded;
    ASSERT_EQ(0, m_.getFsMetadata("pz/a/b", zfs, "/pz/a/b", {}, recorded));
    const std::string volName = "volName=\"pz/a/b\"";
    ASSERT_NE(std::string::npos, recorded.find(volName)) << recorded;
    struct Case {
        const char* backedUp;  // the volume name the backup recorded, in a pool of another name
        int rc;
        const char* voluuid;
        const char* mountPoint;
    } cases[] = {{"oldpool/a/b", 0, "pz/a/b", "/pz/a/b"},
                 {"oldpool/a", 0, "pz/a", "/pz/a"},
                 {"oldpool/b x", 0, "pz/b x", "/pz/b x"},
                 {"oldpool", 0, "pz", "/pz"},
                 {"oldpool/c", 5179, "", ""}};
    for (const Case& c : cases) {
        std::string meta = recorded;
        meta.replace(meta.find(volName), volName.size(), std::string("volName=\"") + c.backedUp + "\"");
        std::string voluuid, mp;
        EXPECT_EQ(c.rc, m_.scanMountedVolumeAndUpdateMetadata(meta, voluuid, mp, false)) << c.backedUp;
        EXPECT_EQ(c.voluuid, voluuid) << c.backedUp;
        EXPECT_EQ(c.mountPoint, mp) << c.backedUp;
    }
}

// Mount points need not follow the dataset names: pq/b at /kdr/mnt/x holds pq/a at
// /kdr/mnt/x/sub. Unmounting the pool takes the inner mount first, forced or not, and
// leaves nothing of the pool mounted, so that it can be exported.
TEST_F(ZfsRig, DatasetsMountedBelowOthersAreUnmountedFirst) {
    ctl(std::string("lun add ") + id("0C44") + " --size 128M --via fc:c6 --paths c6t44d0 --label none");
    sh("devfsadm");
    sh("zpool create pq c6t44d0 && zfs create -o mountpoint=/kdr/mnt/x pq/b && "
       "zfs create -o mountpoint=/kdr/mnt/x/sub pq/a");
    for (bool force : {false, true}) {
        sh("zfs mount -a");
        ASSERT_EQ("/kdr/mnt/x/sub", UnixUtils::instance().getDevMountpoint("pq/a"));
        EXPECT_EQ(0, Zfs::instance().umountFS("pq", force)) << force;
        EXPECT_EQ("", sh("grep '^pq' /etc/mnttab")) << force;
    }
    EXPECT_EQ("", sh("zpool export pq 2>&1"));
}
