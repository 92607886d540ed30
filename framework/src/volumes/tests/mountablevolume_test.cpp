/*
 * Checks how single volumes are recorded, scanned, mounted, locked and unmounted without touching
 * a device. The fixture owns a RecordingVdsManager, which writes operations down as text and hands
 * back result codes. A test queues codes with `answer`, calls the volume, then compares the return
 * value with the text in `vds.calls`. A queued code is used up by one call, after which the
 * operation falls back to its default result, so `answer` has to come before the call it steers.
 * Calls pile up, which is why tests clear the list before the step they judge. The record tests at
 * the top work on plain values and need no fixture.
 */
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/StagingVolume.h"

#include <gtest/gtest.h>

#include "framework/src/NameValueCollection.h"
#include "framework/src/volumes/tests/VolumeTestKit.h"
#include "qrn/common/utils/tests/LogCapture.h"

using namespace voltest;
using Calls = std::vector<std::string>;

namespace {

// Builds an element with a uuid and nothing inside, for the case where the volume has to fall back
// on metadata it already holds.
std::string liveElement(const std::string& uuid)
{
    return "<liveVolume uuid=\"" + uuid + "\"/>";
}

// ------------------------------------------------------------------ records

TEST(StagingRecords, Defaults)
{
    // Both ZFS settings start as the word "off", not as empty text, so comparing with "" does not
    // detect an untouched record.
    StagingVolumeDetails d;
    EXPECT_EQ("off", d.getZfsCompression());
    EXPECT_EQ("off", d.getZfsDedup());
    EXPECT_EQ(0u, d.getSize());
    EXPECT_EQ(0u, d.getDesiredSize());
    EXPECT_TRUE(d.getStagingDisks().empty());
    StagingDiskDetails disk;
    EXPECT_EQ(StagingDiskDetails::UNFORMATTED, disk.getDiskState());
    EXPECT_EQ(nullptr, disk.getNasMountReq());
}

// The own uuid is recognised whatever its case: with "vol-A" set, the list x1, VOL-a, x3 leaves
// "x1,x3". A second call appends to the earlier result instead of replacing it.
TEST(StagingRecords, AlternateUuidsSkipTheOwnUuidAndAccumulate)
{
    StagingVolumeDetails d;
    d.setUuid("vol-A");
    d.setAlternateUuids({"x1", "VOL-a", "x3"});
    EXPECT_EQ("x1,x3", d.getAlternateUuids());
    d.setAlternateUuids({"x4"});
    EXPECT_EQ("x1,x3,x4", d.getAlternateUuids());
    // When the only alternate is the volume's own uuid, the result is empty text without a stray
    // comma.
    StagingVolumeDetails own;
    own.setUuid("vol-A");
    own.setAlternateUuids({"vol-a"});
    EXPECT_EQ("", own.getAlternateUuids());
}

// An edit made through getStagingDisks() has to reach the record itself, while a copied record
// keeps a disk list of its own.
TEST(StagingRecords, DiskListIsSharedByReferenceNotByCopies)
{
    StagingVolumeDetails d;
    d.addStagingDisk(voltest::disk("d1", "L1"));
    // The copy must be taken before the rename; taken later it would carry the new name too and
    // show nothing.
    StagingVolumeDetails before = d;
    d.getStagingDisks()[0].setDiskName("c2t1d0");
    EXPECT_EQ("c2t1d0", d.getStagingDisks()[0].getDiskName());
    EXPECT_EQ("", before.getStagingDisks()[0].getDiskName());
}

// Copies of a disk point at one request object, so the checks compare pointers and not contents.
// Setting another request on one copy must leave the others where they were.
TEST(StagingRecords, CopiesShareOneNasRequestUntilOneIsRepointed)
{
    StagingDiskDetails a;
    a.setNasMountReq(nfsRequest("srv1", "/s1"));
    StagingDiskDetails b = a;
    StagingVolumeDetails d;
    d.addStagingDisk(a);
    // Stops here on null, because two null pointers would pass the equality checks that follow.
    ASSERT_NE(nullptr, a.getNasMountReq());
    EXPECT_EQ(a.getNasMountReq(), b.getNasMountReq());
    EXPECT_EQ(a.getNasMountReq(), d.getStagingDisks()[0].getNasMountReq());
    // Kept so that the request can be recognised by identity after `b` has been repointed and `a`
    // reset.
    const NasMountReq* first = a.getNasMountReq();
    b.setNasMountReq(nfsRequest("srv2", "/s2"));
    a = StagingDiskDetails();  // the volume's copy now holds the first request alone
    EXPECT_EQ(first, d.getStagingDisks()[0].getNasMountReq());
    EXPECT_EQ("srv1", d.getStagingDisks()[0].getNasMountReq()->getServerName());
    EXPECT_EQ("srv2", b.getNasMountReq()->getServerName());
}

// ------------------------------------------------------------------ mounting

class MountTest : public ::testing::Test {
protected:
    // Builds volumes on one fixed device, which is why its path keeps turning up in the expected
    // calls. Without metadata a mount is recorded as mountDev with that path; with metadata it
    // becomes mountMeta followed by the name inside the metadata, such as "d". `primary` is the
    // mount point used when the mount call names none.
    std::shared_ptr<MountableVolume> volume(const std::string& metadata = "", const std::string& primary = "")
    {
        auto v = std::make_shared<MountableVolume>("/dev/dsk/c2t1d0s0", fsprop("ufs"));
        v->setCurrentVolMetadata(metadata);
        v->setPrimaryMountPoint(primary);
        return v;
    }
    // Volumes are not handed this object, yet their calls land in it. As a fixture member it
    // outlives the volumes local to a test body, which matters because a locked volume still
    // mounts itself while being destroyed.
    RecordingVdsManager vds;
};

// Blanks and tabs are cut at the ends only, so " \t/kdr/mnt/a  " is mounted as "/kdr/mnt/a". A
// blank left inside has to be escaped with a backslash, otherwise 5200 comes back before anything
// is recorded.
TEST_F(MountTest, MountPointIsTrimmedAndBareSpacesAreRefused)
{
    auto v = volume(logicalVolume("/dev/dsk/c2t1d0s0", "", "ufs"));
    EXPECT_EQ(0, v->mountVolume(" \t/kdr/mnt/a  ", "", false, false));
    EXPECT_EQ((Calls{"prepareForMount /kdr/mnt/a", "mountMeta /dev/dsk/c2t1d0s0 /kdr/mnt/a log= job="}), vds.calls);

    vds.calls.clear();
    EXPECT_EQ(5200, v->mountVolume("/kdr/mnt/my dir", "", false, false));
    EXPECT_EQ(5200, v->mountVolume(" /kdr/mnt/x y ", "", true, false)) << "refused before the unlock";
    EXPECT_TRUE(vds.calls.empty());
    // The doubled backslash is C++ escaping; the path passed on holds a single one in front of the
    // blank.
    EXPECT_EQ(0, v->mountVolume("/kdr/mnt/my\\ dir", "", false, false));

    // Where the host itself shows the volume mounted is a folder, not the appliance's text:
    // a production volume found at a mount point with a space is mounted there again.
    auto production = volume(logicalVolume("/dev/dsk/c2t1d0s0", "/srv/my data", "ufs"));
    vds.scanMountPoint = "/srv/my data";
    bool avoid = false;
    // The scan has to come first, since it is what ties the volume to "/srv/my data". The unmount
    // then locks it, so the later mount can show both the remount and the unlock.
    ASSERT_EQ(0, production->scanVolume(false, avoid, true, false));
    ASSERT_EQ(0, production->unmountVolume("/srv/my data", true, false));
    vds.calls.clear();
    EXPECT_EQ(0, production->mountVolume("/srv/my data", "", true, false));
    EXPECT_TRUE(vds.called("mountMeta")) << "mounted again";
    EXPECT_FALSE(production->isLocked());
    EXPECT_EQ(5200, production->mountVolume("/srv/other place", "", false, false)) << "a place it was not found at";
}

TEST_F(MountTest, PreconditionsThatMountNothing)
{
    // With neither metadata nor mount point the result depends on the unlock: a plain mount is
    // refused with -22, while a mount with unlock still runs the preparation and frees the device.
    auto none = volume();
    EXPECT_EQ(-22, none->mountVolume(false));
    EXPECT_TRUE(vds.calls.empty());

    EXPECT_EQ(0, none->mountVolume(true));
    EXPECT_EQ((Calls{"prepareForMount", "unlockDev /dev/dsk/c2t1d0s0"}), vds.calls);

    vds.calls.clear();
    // The map-only flag outranks the mount point: the volume has /kdr/mnt/a, yet mounting and
    // unmounting report 0 and record nothing.
    auto mapOnly = volume("", "/kdr/mnt/a");
    mapOnly->setMapOnly(true);
    EXPECT_EQ(0, mapOnly->mountVolume(false));
    EXPECT_EQ(0, mapOnly->unmountVolume(false, true));
    EXPECT_TRUE(vds.calls.empty());

    // Preparation comes before mount and unlock, and its code 17 is returned unchanged.
    vds.answer("prepareForMount", {17});
    EXPECT_EQ(17, volume("", "/kdr/mnt/a")->mountVolume(true));
    EXPECT_FALSE(vds.called("unlockDev")) << "a refused preparation keeps the lock";
}

TEST_F(MountTest, FailedMountCodes)
{
    // For a plain mount these codes reach the caller as they are. 5184 is not in the list and is
    // folded into the general 5056.
    const int kept[] = {5202, 5517, 5569, 5570, 5578, 5296};
    for (int code : kept) {
        vds.answer("mountDev", {code});
        EXPECT_EQ(code, volume("", "/kdr/mnt/a")->mountVolume(false)) << code;
    }
    vds.answer("mountDev", {5184});
    EXPECT_EQ(5056, volume("", "/kdr/mnt/a")->mountVolume(false));

    vds.calls.clear();
    // Queued under mountDev although this volume is recorded as mountMeta: both forms draw on the
    // same answers. With unlock even 5202, which a plain mount keeps, turns into 5057.
    vds.answer("mountDev", {5202});
    EXPECT_EQ(5057, volume(logicalVolume("d", "", "ufs"), "/kdr/mnt/a")->mountVolume(true));
    EXPECT_EQ("unlockDev /dev/dsk/c2t1d0s0", vds.calls.back()) << "unlocked although the mount failed";
    // The code 5202 was used up by the mount before, so this mount works and 5057 comes from the
    // failed unlock alone.
    vds.answer("unlockDev", {3});
    EXPECT_EQ(5057, volume("", "/kdr/mnt/a")->mountVolume(true));
}

TEST_F(MountTest, MountPointsListedOnceOnlyWithMetadata)
{
    auto bare = volume();
    bare->mountVolume("/kdr/mnt/a", "", false, false);
    bare->mountVolume("/kdr/mnt/a", "", false, false);
    // Whoever reads this list from a volume without metadata has to allow for repeats.
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/a", "/kdr/mnt/a"}), bare->getMountPoints());
    EXPECT_EQ("mountDev /dev/dsk/c2t1d0s0 /kdr/mnt/a /kdr/mnt/a log= job=", vds.calls.back());

    auto described = volume(logicalVolume("d", "", "ufs"));
    described->mountVolume("/kdr/mnt/a", "", false, false);
    described->mountVolume("/kdr/mnt/a", "", false, false);
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/a"}), described->getMountPoints());
}

TEST_F(MountTest, JobNamePrefixesTheMountAndDriveLetterNeedsAnAffectedVolume)
{
    // Has to stay alive until the end of the test, since the job name in the prefix and in the
    // recorded mounts comes from it.
    TestJobSession job("Job_9");
    auto v = volume(logicalVolume("d", "", "ufs"), "/kdr/mnt/a");
    // Being affected is what puts the trailing `dl` on the first mount; the later mount with
    // unlock is recorded without it.
    v->setAffectedForRestore(true);
    EXPECT_EQ("Job_9", v->getMountPointPrefix());
    v->mountVolume("RETAINLOG", false);
    EXPECT_EQ("mountMeta d /kdr/mnt/a log=RETAINLOG job=Job_9 dl", vds.calls.back());
    v->mountVolume(true);
    // The last entry of the whole list would be the unlock, so the last mountMeta is picked out
    // instead.
    EXPECT_EQ("mountMeta d /kdr/mnt/a log= job=Job_9", vds.callsOf("mountMeta").back()) << "never with unlock";
}

// One override applied to a volume whose metadata starts with mount point /old and options "orig",
// mounted at /kdr/mnt/new. An expected value equal to its starting value means that the override
// left it alone.
struct SpecCase {
    const char* name;
    std::string spec;
    std::string mntspec;
    std::string fsType;
    // With true, type and options may still be replaced, but the mount point in the metadata stays
    // /old.
    bool unlock;
    // expected attributes of the mounted metadata
    std::string newFsType;
    std::string newOptions;
    std::string newMountPoint;
};

// The case's name, so that test names stay the same from run to run.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

class SpecTest : public MountTest, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(SpecTest, AppliedToTheMetadataBeforeTheMount)
{
    const SpecCase& c = GetParam();
    // Both specs hold a mount point, a type and options, parted by colons. "/data:xfs:rw,noatime"
    // yields xfs and "rw,noatime", but /data is not written to the metadata; the place actually
    // mounted at, /kdr/mnt/new, is.
    auto v = volume(logicalVolume("d", "/old", c.fsType, {}, " mountOptions=\"orig\""), "/kdr/mnt/new");
    v->setSpec(c.spec);
    v->setMntSpec(c.mntspec);
    test_support::LogCapture log;
    ASSERT_EQ(0, v->mountVolume("", "", c.unlock, false));
    // The log names where the file-system type came from whenever the mount point is replaced.
    const bool fromSpec = c.newMountPoint != "/old" && c.spec != "" && c.spec != "*";
    // While /old is kept both flags are false and neither message may appear, even in the unlock
    // case that changes the type to zfs. Otherwise the message names the spec, unless that is
    // empty or "*".
    const bool fromMntSpec = c.newMountPoint != "/old" && !fromSpec;
    EXPECT_EQ(fromSpec, log.has("Overriding Generic LVM filesystem type with " + c.newFsType +
                                " fs type from the backup metadata spec. Setting mount point for volume @ "
                                "/kdr/mnt/new"))
        << log.text();
    EXPECT_EQ(fromMntSpec, log.has("Overriding Generic LVM filesystem type with " + c.newFsType +
                                   " fs type from the mntspec in the backup metadata. Setting mount point for "
                                   "volume @ /kdr/mnt/new"))
        << log.text();
    EXPECT_EQ(c.newFsType, attr(vds.lastMountedMetadata, "fsType"));
    EXPECT_EQ(c.newOptions, attr(vds.lastMountedMetadata, "mountOptions"));
    EXPECT_EQ(c.newMountPoint, attr(vds.lastMountedMetadata, "mountPoint"));
}

// A spec takes effect on the generic LVM type only, needs an options field and may not name btrfs;
// doubled colons count as one. An mntspec also works on ufs, but has its turn only when the spec
// is empty or "*".
INSTANTIATE_TEST_SUITE_P(
    Mount, SpecTest,
    ::testing::Values(
        SpecCase{"SpecOnGenericLvm", "/data:xfs:rw,noatime", "", "Generic LVM Volume", false, "xfs", "rw,noatime",
                 "/kdr/mnt/new"},
        SpecCase{"SpecMergesSeparators", "/data::ext4::ro", "", "Generic LVM Volume", false, "ext4", "ro",
                 "/kdr/mnt/new"},
        SpecCase{"SpecIgnoredOnOtherTypes", "/data:xfs:rw", "", "ufs", false, "ufs", "orig", "/old"},
        SpecCase{"SpecBtrfsIgnored", "/data:btrfs:rw", "", "Generic LVM Volume", false, "Generic LVM Volume", "orig",
                 "/old"},
        SpecCase{"SpecWithoutOptionsIgnored", "/data:xfs", "", "Generic LVM Volume", false, "Generic LVM Volume",
                 "orig", "/old"},
        SpecCase{"StarSpecFallsToMntSpec", "*", "/m:zfs:rw", "ufs", false, "zfs", "rw", "/kdr/mnt/new"},
        SpecCase{"MntSpecAnyType", "", "/m:zfs:rw", "ufs", false, "zfs", "rw", "/kdr/mnt/new"},
        SpecCase{"MntSpecWithUnlockKeepsMountPoint", "", "/m:zfs:rw", "ufs", true, "zfs", "rw", "/old"},
        SpecCase{"MntSpecShortIgnored", "", "/m", "ufs", false, "ufs", "orig", "/old"},
        SpecCase{"MntSpecBtrfsIgnored", "", "/m:btrfs:rw", "ufs", false, "ufs", "orig", "/old"}),
    [](const ::testing::TestParamInfo<SpecCase>& i) { return std::string(i.param.name); });

// Looks at the first field alone, so the short mntspec "/b" is good enough here, although a mount
// ignores an mntspec without type and options.
TEST(MountPointFromSpec, FirstFieldOfSpecElseMountSpec)
{
    struct Case {
        std::string spec, mntspec, expected;
    } cases[] = {{"/a:ufs:rw", "/b:ufs:rw", "/a"}, {"*", "/b:ufs:rw", "/b"}, {"", "/b", "/b"}, {"*", "", ""},
                 {"", "", ""}};
    for (const Case& c : cases) {
        MountableVolume v;
        v.setSpec(c.spec);
        v.setMntSpec(c.mntspec);
        EXPECT_EQ(c.expected, v.getMountPointFromSpec()) << c.spec << " / " << c.mntspec;
    }
}

// ------------------------------------------------------------------ unmounting and the device lock

TEST_F(MountTest, UnmountResults)
{
    auto v = volume("", "/kdr/mnt/a");
    EXPECT_EQ(0, v->unmountVolume(false, true));
    // The trailing digits vary with the two arguments: (false, true) is recorded as 11.
    EXPECT_EQ((Calls{"unmountMntpt /kdr/mnt/a 11"}), vds.calls);

    vds.answer("unmountMntpt", {5386});
    EXPECT_EQ(5058, v->unmountVolume(false, false));
    EXPECT_EQ("/kdr/mnt/a", v->getPrimaryMountPoint());

    // The failure has to be queued again because the earlier one is used up. Unlike the plain
    // unmount, which keeps the mount point after 5058, the locking form forgets it after 5059 and
    // does not go on to lockDev.
    vds.answer("unmountMntpt", {5386});
    EXPECT_EQ(5059, v->unmountVolume(true, false));
    EXPECT_EQ("", v->getPrimaryMountPoint());
    EXPECT_TRUE(v->getMountPoints().empty());
    EXPECT_FALSE(vds.called("lockDev"));

    // Here the unmount works and the lock fails. The code is 5059 again, and the volume must not
    // count as locked, since a locked volume is mounted again on destruction.
    auto w = volume("", "/kdr/mnt/b");
    vds.answer("lockDev", {4});
    EXPECT_EQ(5059, w->unmountVolume(true, false));
    EXPECT_FALSE(w->isLocked());
}

TEST_F(MountTest, WithoutMountPointOnlyAZfsUnmountIsTried)
{
    // Without a mount point the ZFS unmount is tried first. Its default answer 5518 is turned into
    // 0 and the lock follows; an answer of 0 or 5184 is returned as it is and ends the call before
    // the lock.
    auto v = volume();
    EXPECT_EQ(0, v->unmountVolume(true, false)) << "5518: not ZFS, nothing to do";
    EXPECT_EQ((Calls{"unmountZFS", "lockDev /dev/dsk/c2t1d0s0"}), vds.calls);
    for (int code : {0, 5184}) {
        vds.calls.clear();
        vds.answer("unmountZFS", {code});
        EXPECT_EQ(code, v->unmountVolume(true, false));
        EXPECT_EQ((Calls{"unmountZFS"}), vds.calls);
    }
}

TEST_F(MountTest, LockedVolumeIsRemountedWhenDestroyed)
{
    {
        // The inner scope destroys the volume while the recorder still exists. Clearing the list
        // as the last statement leaves just what the destruction records.
        auto v = volume("", "/kdr/mnt/prod");
        ASSERT_EQ(0, v->unmountVolume(true, false));
        EXPECT_TRUE(v->isLocked());
        vds.calls.clear();
    }
    EXPECT_EQ((Calls{"prepareForMount /kdr/mnt/prod", "mountDev /dev/dsk/c2t1d0s0 /kdr/mnt/prod /kdr/mnt/prod log= job="}),
              vds.calls);

    vds.calls.clear();
    {
        // Mounting explicitly with unlock clears the lock, so destruction has nothing left to
        // restore.
        auto v = volume("", "/kdr/mnt/prod");
        v->unmountVolume(true, false);
        EXPECT_EQ(0, v->mountVolume(true));
        EXPECT_FALSE(v->isLocked());
        vds.calls.clear();
    }
    EXPECT_TRUE(vds.calls.empty());
}

// ------------------------------------------------------------------ scans, options, lookups

TEST_F(MountTest, ScanningAMountedVolumeNamesItsDevice)
{
    // An id outside /dev gains that prefix: dsk/c2t1d0s0 becomes /dev/dsk/c2t1d0s0. The test for
    // the prefix ignores case, so "/DEV/..." is left as written, and so is an NFS share.
    struct Case {
        std::string uuid, fsType, expected;
    } cases[] = {{"dsk/c2t1d0s0", "ufs", "/dev/dsk/c2t1d0s0"},
                 {"/DEV/dsk/c2t1d0s0", "ufs", "/DEV/dsk/c2t1d0s0"},
                 {"srv:/share", "NFS", "srv:/share"}};
    for (const Case& c : cases) {
        MountableVolume v(c.uuid, fsprop(c.fsType));
        v.setCurrentVolMetadata(logicalVolume(c.uuid, "", c.fsType));
        vds.scanMountPoint = "/kdr/mnt/found";
        bool avoid = false;
        ASSERT_EQ(0, v.scanVolume(false, avoid, true, false));
        EXPECT_EQ(c.expected, v.getVolUuid());
        EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/found"}), v.getMountPoints());
    }
    // Map-only skips the scan just when the third argument is true; with false the scan runs and
    // its code 5179 comes back.
    MountableVolume mapOnly("x", fsprop("ufs"));
    mapOnly.setMapOnly(true);
    vds.calls.clear();
    bool avoid = false;
    EXPECT_EQ(0, mapOnly.scanVolume(false, avoid, true, false));
    EXPECT_TRUE(vds.calls.empty());
    vds.answer("scanVolumeAndUpdateMetadata", {5179});
    EXPECT_EQ(5179, mapOnly.scanVolume(false, avoid, false, false));
}

TEST_F(MountTest, RestoreOptionsAndVolumeMaps)
{
    const NameValueCollection none;
    auto v = volume(logicalVolume("d", "", "ufs"));
    EXPECT_EQ(0, v->updateVolumeWithRestoreOptions("", none, true, false));
    EXPECT_TRUE(vds.calls.empty());

    // The postfix follows the spec: "*" gives _archivelog, "/u01:ufs:rw" gives its first field
    // /u01. The same arguments are recorded with `maponly` for "*" and without it for the real
    // path.
    v->setSpec("*");
    EXPECT_EQ(0, v->updateVolumeWithRestoreOptions("opts", none, true, true));
    EXPECT_EQ("fetchMountOptions opts prefix= postfix=_archivelog maponly", vds.calls.back());
    v->setSpec("/u01:ufs:rw");
    vds.answer("fetchMountOptions", {12});
    EXPECT_EQ(12, v->updateVolumeWithRestoreOptions("opts", none, true, true));
    EXPECT_EQ("fetchMountOptions opts prefix= postfix=/u01", vds.calls.back());

    // An empty list of maps ends the call at once, unless the second argument is true; then the
    // operation still runs, with 0 maps.
    vds.calls.clear();
    EXPECT_EQ(0, v->updateVolumeWithVolumeMaps({}, false));
    EXPECT_TRUE(vds.calls.empty());
    EXPECT_EQ(0, v->updateVolumeWithVolumeMaps({}, true));
    EXPECT_EQ((Calls{"fetchVolmapMountOptions 0 usesrc"}), vds.calls);
}

TEST_F(MountTest, MatchingIdsAndSavedMountPoint)
{
    auto v = volume(logicalVolume("d", "", "ufs"));
    // The comparison uses the device path the volume was built with, not the name "d" in its
    // metadata, so the first map misses and the second one hits.
    std::vector<DiskMapDetails> maps{DiskMapDetails("other", "0", "L1")};
    EXPECT_FALSE(v->findMatchingId(maps));
    maps.push_back(DiskMapDetails("/dev/dsk/c2t1d0s0", "1", "L2"));
    EXPECT_TRUE(v->findMatchingId(maps));
    // The generic LVM type counts as matched even when there are no maps at all.
    auto generic = volume(logicalVolume("d", "", "Generic LVM Volume"));
    EXPECT_TRUE(generic->findMatchingId({}));

    EXPECT_EQ("", v->getSavedSourceMountPoint());
    v->setSavedVolMetadata(logicalVolume("d", "/u01", "ufs"));
    EXPECT_EQ("/u01", v->getSavedSourceMountPoint());
    // The attribute exists, but on a liveVolume element instead of volume metadata, so it is not
    // picked up.
    v->setSavedVolMetadata("<liveVolume mountPoint=\"/x\"/>");
    EXPECT_EQ("", v->getSavedSourceMountPoint());
}

TEST_F(MountTest, NasStagingSkipsDeviceOperations)
{
    auto v = volume(logicalVolume("d", "", "nfs"));
    v->setNasStaging(true);
    std::vector<DiskMapDetails> maps;
    std::map<std::string, std::string> local;
    EXPECT_EQ(0, v->exportVolume());
    EXPECT_EQ(0, v->importVolume());
    EXPECT_EQ(0, v->removeVolume());
    EXPECT_EQ(0, v->removeLuns(true, true));
    EXPECT_EQ(0, v->updateVolumeWithLunMaps(maps, local));
    EXPECT_TRUE(vds.calls.empty());
    // Clearing the flag on the same volume shows that the flag made the steps idle, not the nfs
    // type in the metadata.
    v->setNasStaging(false);
    vds.answer("exportVolume", {8});
    EXPECT_EQ(8, v->exportVolume());
}

TEST(VolumeEntities, DeletingRemovesOnlyTheFirstEqualText)
{
    Volume v;
    // Equal texts are stored as separate entries, so a text added twice has to be deleted twice.
    v.addAffectedProtectableEntityXml("<a/>");
    v.addAffectedProtectableEntityXml("<a/>");
    v.deleteAffectedProtectableEntityXml("<a/>");
    EXPECT_EQ(1u, v.getAffectedProtectableEntityXml().size());
}

// ------------------------------------------------------------------ live and staging volumes

TEST_F(MountTest, LiveVolumeSnapshotsOnThisPlatform)
{
    // A missing uuid is refused with -22, whereas a logdev volume is reported as done without any
    // call.
    LiveVolume noUuid;
    EXPECT_EQ(-22, noUuid.doSnapshot(INBAND, "set", false, 0));
    LiveVolume logdev("/dev/md/dsk/d1", fsprop("logdev"));
    EXPECT_EQ(0, logdev.doSnapshot(INBAND, "set", false, 0));
    EXPECT_TRUE(vds.calls.empty());

    LiveVolume v("/dev/dsk/c1t0d0s0", fsprop("ufs"));
    // Result 0 does not mean that a snapshot is there: the call is recorded, but the follow-up
    // step answers 5249 and the deletion has nothing to do.
    EXPECT_EQ(0, v.doSnapshot(OUTOFBAND, "set", true, 3));
    EXPECT_FALSE(v.hasSnapshot()) << "no snapshot is named on this platform";
    EXPECT_EQ(5249, v.postFreezeApplicaitonVolume());
    EXPECT_EQ(0, v.deleteSnapshot());
    EXPECT_EQ((Calls{"doSnapshot /dev/dsk/c1t0d0s0 space=3"}), vds.calls);
    vds.answer("doSnapshot", {5249});
    EXPECT_EQ(5249, v.doSnapshot(OUTOFBAND, "set", true, 3));
}

TEST_F(MountTest, LiveVolumeReadsItsElement)
{
    // Two metadata elements are given to show that the last one is used, here /dev/second.
    const std::string element = "<liveVolume uuid=\"saved-1\"><protectableEntities><entity entityName=\"a\"/>"
                                "<entity entityName=\"b\"/></protectableEntities>" +
                                logicalVolume("/dev/first", "/m1", "ufs") +
                                logicalVolume("/dev/second", "/m2", "ufs", {}, " lvmType=\"AsM\"") + "</liveVolume>";
    // With the second argument true the volume keeps /dev/mine as its uuid, and the element's own
    // uuid is stored apart as the saved one.
    LiveVolume kept("/dev/mine", fsprop("ufs"));
    ASSERT_EQ(0, kept.initialize(element, true));
    EXPECT_EQ("/dev/mine", kept.getVolUuid());
    EXPECT_EQ("saved-1", kept.getSavedLiveVolUuid());
    EXPECT_EQ("/dev/second", attr(kept.getSavedVolMetadata(), "volName"));
    EXPECT_EQ(kept.getSavedVolMetadata(), kept.getCurrentVolMetadata());
    ASSERT_EQ(2u, kept.getAffectedProtectableEntityXml().size());
    EXPECT_EQ("a", attr(kept.getAffectedProtectableEntityXml()[0], "entityName"));
    // The element spells the type "AsM", so the comparison has to ignore case.
    EXPECT_TRUE(kept.isASMVolume());

    LiveVolume fresh;
    ASSERT_EQ(0, fresh.initialize(element, false));
    EXPECT_EQ("/dev/second", fresh.getVolUuid()) << "without a rescan the uuid comes from the metadata read";
    // The element carries no metadata, so the uuid comes from the metadata set beforehand and not
    // from "saved-2".
    LiveVolume noMetadata;
    noMetadata.setCurrentVolMetadata(logicalVolume("/dev/current", "", "ufs"));
    ASSERT_EQ(0, noMetadata.initialize(liveElement("saved-2"), false));
    EXPECT_EQ("/dev/current", noMetadata.getVolUuid());

    LiveVolume bad;
    EXPECT_EQ(-22, bad.initialize("<liveVolume/>", true));
    EXPECT_EQ(-22, bad.initialize("", true));
}

TEST_F(MountTest, LiveVolumeQuestionsComeFromTheMetadata)
{
    LiveVolume v("/dev/x", fsprop("ufs"));
    // The metadata contradicts the ufs type given to the constructor, and the metadata has to win.
    v.setCurrentVolMetadata(logicalVolume("/dev/x", "/m", "__unknown__", {},
                                          " isLogVolume=\"true\" logVolumeUniqueId=\"j1\" uniqueId=\"u1\""));
    EXPECT_TRUE(v.isLogVolume());
    EXPECT_TRUE(v.hasLogVolume());
    EXPECT_TRUE(v.isUnknownFstype());
    EXPECT_EQ("u1", v.uniqueId());
    EXPECT_EQ("j1", v.logvolUuid());
    EXPECT_FALSE(v.isASMVolume());
    RestoreVolumeMetadataMap m = v.fetchRestoreVolumeMetadataMaps();
    EXPECT_EQ("/m", m.getCurrentVolMeta().getMountPoint());
    EXPECT_EQ("", m.getSavedVolMeta().getVolUuid());
    EXPECT_TRUE(m.getAffectedPeXml().empty());
}

TEST_F(MountTest, StagingVolumeEntitiesAndSyncerMap)
{
    StagingVolume v;
    v.addAffectedProtectableEntityXml("<entity entityName=\"a\"/>");
    SyncerVolumeMetadataMap m = v.fetchSyncerVolumeMetadataMaps();
    EXPECT_EQ("", m.getVolDetails().getVolUuid());
    EXPECT_EQ(1u, m.getAffectedPeXml().size());
    EXPECT_TRUE(vds.calls.empty()) << "no metadata is fetched for a volume without uuid";

    auto app = application("app", "FileSystem");
    v.addRecoverableEntity(app);
    // Adding an entity object also adds its text, while adding a text creates no object: one
    // object and two texts, with the object's text first.
    v.addRecoverableEntityXml("<entity entityName=\"x\"/>");
    EXPECT_EQ(1u, v.getRecoverableEntities().size());
    EXPECT_EQ(2u, v.getRecoverableEntityXml().size());
    EXPECT_EQ("app", attr(v.getRecoverableEntityXml()[0], "entityName"));
    EXPECT_TRUE(v.getAuxVolumeDetails().empty());
}

}  // namespace
