/*
 * Checks the staging volume of a backup through its life: sizing from the source components,
 * metadata, LUN scan and removal, partition and file-system preparation, and NAS targets. The
 * fixture's recording manager is installed for the whole test, and a test scripts its answers,
 * calls the volume, then compares return code, volume state and the exact list of calls. Cases run
 * in a loop create a local manager per round, which takes over from the fixture's one until the
 * round ends. Scripted answers are used up, so a test that repeats a failure queues it again.
 */
#include "framework/src/volumes/BackupStagingVolume.h"

#include <gtest/gtest.h>

#include "framework/src/volumes/tests/VolumeTestKit.h"

using namespace voltest;
using Calls = std::vector<std::string>;

namespace {

class BackupStagingVolumeTest : public ::testing::Test {
protected:
    // Sizing, uuid and file-system lookup start from the affected entity, so this is the least a
    // volume needs before initialize can succeed.
    std::shared_ptr<BackupStagingVolume> volumeOf(std::shared_ptr<ProtectableEntity> pe)
    {
        auto v = std::make_shared<BackupStagingVolume>();
        v->addAffectedProtectableEntity(pe);
        return v;
    }

    // Being a fixture member, it is installed before the test body runs and outlives the managers
    // and volumes created there.
    RecordingVdsManager vds;
};

// ------------------------------------------------------------------ sizing

TEST_F(BackupStagingVolumeTest, SizesFromEveryComponentWithTheMarginAndTakesTheFirstsFileSystem)
{
    // The two components differ in capacity, file system and the out-of-band flag, so the
    // expectations show which one each value was taken from.
    auto app = application("app1", "FileSystem");
    app->addPhysicalComponent(component(vds, "/data1"));
    app->addPhysicalComponent(component(vds, "/data2", true));
    vds.capacities = {{"/data1", 5000000000ull}, {"/data2", 2000123456ull}};
    vds.fsProps["/data1"] = fsprop("ufs", "rw");
    vds.fsProps["/data2"] = fsprop("zfs");
    vds.expandable = true;
    auto v = volumeOf(app);

    ASSERT_EQ(0, v->initialize(0));
    EXPECT_EQ(7000123456ull, v->getSize());
    // The default margin is 20 percent: 7000123456 gives 1400024691, rounded down to 2734423
    // sectors of 512 bytes, or 1400024576. The total itself is not rounded, so the sum is
    // 8400148032.
    EXPECT_EQ(8400148032ull, v->getDesiredSize());
    EXPECT_EQ("ufs", v->getFSProp().getDisplayName());
    EXPECT_EQ("app1", v->getUuid());
    StagingVolumeDetails d = v->getVolumeDetails();
    EXPECT_TRUE(d.isExpandable());
    EXPECT_FALSE(d.multiDiskSupport());
    EXPECT_EQ("uuid-of:/data1", d.getDevname());
    // Sizes are read from both components before a single config file is written, with the summed
    // size and the last component's path. File system and device uuid are then asked of the first
    // component alone.
    EXPECT_EQ((Calls{"computeSize /data1", "computeSize /data2 oob", "createVolConfigFile /data2 7000123456",
                     "getFSProp /data1 staging", "findVolumeUuid /data1"}),
              vds.calls);
}

TEST_F(BackupStagingVolumeTest, MarginIsRoundedDownToWholeSectors)
{
    // At 20 percent, 1000 bytes give a margin of 200, less than one sector, so nothing is added.
    // For 10240 the margin is 2048, exactly four sectors, which makes 12288.
    struct Case {
        uint64_t total;
        uint32_t pct;
        uint64_t desired;
    } cases[] = {{1000, 20, 1000}, {10240, 20, 12288}, {10240, 0, 10240}, {1ull << 40, 100, 1ull << 41},
                 // a margin beyond 64 bits keeps the largest size, never one that wrapped below the volume
                 {1ull << 40, UINT32_MAX, UINT64_MAX}};
    for (const Case& c : cases) {
        // Declared ahead of the component, so that the component's discovery runs against this
        // manager and is cut from its log.
        RecordingVdsManager local;
        auto pc = component(local, "/d");
        local.capacities["/d"] = c.total;
        BackupStagingVolume v;
        v.setDesiredSizePercent(c.pct);
        ASSERT_EQ(0, v.computeSize({pc}));
        EXPECT_EQ(c.total, v.getSize()) << c.total;
        EXPECT_EQ(c.desired, v.getDesiredSize()) << c.total << " at " << c.pct << "%";
    }
}

TEST_F(BackupStagingVolumeTest, SizeOverrideFixesBothSizesButStillReadsTheFileSystem)
{
    auto pc = component(vds, "/d");
    vds.fsProps["/d"] = fsprop("ufs");
    auto v = volumeOf(pc);
    // A size other than 0 replaces the computed one and gets no margin, so both sizes are 4096.
    // The uuid and the file system still come from the component.
    ASSERT_EQ(0, v->initialize(4096));
    EXPECT_EQ(4096u, v->getSize());
    EXPECT_EQ(4096u, v->getDesiredSize());
    EXPECT_FALSE(vds.called("computeSize"));
    EXPECT_EQ("ufs", v->getFSProp().getDisplayName());
    EXPECT_EQ("/d", v->getUuid());
}

TEST_F(BackupStagingVolumeTest, SecondOfThreeComponentsFailingLeavesTheRecordAndWritesNoConfigFile)
{
    auto app = application("app", "FileSystem");
    for (const char* p : {"/a", "/b", "/c"})
        app->addPhysicalComponent(component(vds, p));
    // The first component succeeds and the second fails, so the third must not be asked.
    vds.answer("computeSize", {0, 7});
    auto v = volumeOf(app);
    EXPECT_EQ(5050, v->computeSize({app->getPhysicalComponents().begin(), app->getPhysicalComponents().end()}));
    EXPECT_EQ(0u, v->getSize());
    // The direct call used up both answers, so they are queued again for initialize.
    vds.answer("computeSize", {0, 7});
    vds.calls.clear();
    // initialize turns the 5050 of computeSize into a plain 1. The call list that follows also
    // proves that neither the config file nor the file-system lookup is reached.
    EXPECT_EQ(1, v->initialize(0));
    EXPECT_EQ((Calls{"computeSize /a", "computeSize /b"}), vds.calls);
    EXPECT_EQ(0u, v->getDesiredSize());
}

TEST_F(BackupStagingVolumeTest, InitializeErrors)
{
    BackupStagingVolume empty;
    // Without an affected entity there is nothing to size, which has a code of its own.
    EXPECT_EQ(5044, empty.initialize(0));
    EXPECT_EQ(-22, empty.initUuid(nullptr));

    auto pc = component(vds, "/d");
    vds.answer("getFSProp", {5});
    auto v = volumeOf(pc);
    // The same failing lookup is tried twice: through initialize it ends as 1, through initFSProp
    // directly as 5051.
    EXPECT_EQ(1, v->initialize(0));
    vds.answer("getFSProp", {5});
    EXPECT_EQ(5051, v->initFSProp(pc));
}

// ------------------------------------------------------------------ current metadata

TEST_F(BackupStagingVolumeTest, CurrentMetadataReportsTheStagingUuidAsMountPoint)
{
    BackupStagingVolume v;
    v.setUuid("stg-1");
    // Taken from the volume after its uuid was set and written back with the disk added, since
    // changes to this local copy do not reach the volume by themselves.
    StagingVolumeDetails d = v.getVolumeDetails();
    d.addStagingDisk(disk("d1", "6D0C4E2A", 0, "hctl 1:0:0:1"));
    v.setVolumeDetails(d);
    v.setVolUuid("/dev/dsk/c2t1d0s0");
    v.setFsProp(fsprop("ufs"));
    // The stored text names a real mount path, so the expectation below holds only if the volume
    // puts its staging uuid in that place.
    vds.metadata["/dev/dsk/c2t1d0s0"] = logicalVolume("/dev/dsk/c2t1d0s0", "/kdr/mnt/Staging_x", "ufs");

    std::string md = v.getCurrentVolMetadata();
    EXPECT_EQ("stg-1", attr(md, "mountPoint"));
    EXPECT_EQ((Calls{"getFsMetadata /dev/dsk/c2t1d0s0 mnt=stg-1 fs=ufs d1/6D0C4E2A"}), vds.calls);
    // The second read must come from the stored text; another getFsMetadata call would raise the
    // count to 2.
    v.getCurrentVolMetadata();
    EXPECT_EQ(1u, vds.callsOf("getFsMetadata").size()) << "built once";

    BackupStagingVolume nas;
    nas.setUuid("stg-2");
    StagingVolumeDetails nd;
    nd.setUuid("stg-2");
    nd.setNasApp(true);
    nas.setVolumeDetails(nd);
    nas.setVolUuid("/vol");
    vds.metadata["/vol"] = logicalVolume("/vol", "", "nas");
    // For a NAS application no mount point may be added to the metadata, while the manager is
    // still asked with the uuid as mount point and nas as type.
    EXPECT_FALSE(hasAttr(nas.getCurrentVolMetadata(), "mountPoint"));
    EXPECT_EQ("getFsMetadata /vol mnt=stg-2 fs=nas", vds.calls.back());
}

TEST_F(BackupStagingVolumeTest, SavedStagingVolumeElementGivesFileSystemProperties)
{
    BackupStagingVolume v;
    v.setUuid("stg-1");
    // Starts out as ufs, so the zfs and rw seen later can have come only from the saved element.
    v.setCurrentVolMetadata(logicalVolume("/dev/x", "", "ufs"));
    vds.expandable = true;
    const std::string saved = "<stagingVolume uuid=\"stg-1\"><protectableEntities/>" +
                              logicalVolume("/dev/x", "", "zfs", {}, " mountOptions=\"rw\"") + "</stagingVolume>";
    ASSERT_EQ(0, v.initStagingVolumeDetails(saved));
    EXPECT_EQ("zfs", v.getFSProp().getDisplayName());
    EXPECT_EQ("zfs", attr(v.getCurrentVolMetadata(), "fsType"));
    EXPECT_EQ("rw", attr(v.getCurrentVolMetadata(), "mountOptions"));
    // The expandable flag is worked out again for the file system just read, not left at its
    // earlier value.
    EXPECT_TRUE(v.getVolumeDetails().isExpandable());

    // Another uuid, no uuid, another element name and text that is not XML are all refused with
    // -22, and the file-system properties stay empty.
    for (const std::string& bad : {std::string("<stagingVolume uuid=\"other\"/>"), std::string("<stagingVolume/>"),
                                   std::string("<liveVolume uuid=\"stg-1\"/>"), std::string("not xml")}) {
        BackupStagingVolume w;
        w.setUuid("stg-1");
        EXPECT_EQ(-22, w.initStagingVolumeDetails(bad)) << bad;
        EXPECT_EQ("", w.getFSProp().getDisplayName());
    }
}

// A saved "logicalVolume" that cannot be read tells nothing of the staging volume: the
// properties learnt from the source stay, and a reused volume is extended as its own type.
TEST_F(BackupStagingVolumeTest, UnreadableSavedLogicalVolumeKeepsTheSourceFileSystem)
{
    // One element lacks volName and the other has it empty. The recording manager answers 5189 for
    // both, yet initStagingVolumeDetails reports success.
    for (const std::string& lv : {std::string("<logicalVolume fsType=\"zfs\"/>"),
                                  std::string("<logicalVolume volName=\"\" fsType=\"zfs\"/>")}) {
        RecordingVdsManager local;
        TestJobSession job("Job_7");
        BackupStagingVolume v;
        v.setFsProp(fsprop("ufs", "rw"));
        StagingVolumeDetails d;
        d.setUuid("stg-1");
        d.setSize(1 << 20);
        d.addStagingDisk(disk("d0", "6D0C4E20"));
        v.setVolumeDetails(d);
        ASSERT_EQ(0, v.initStagingVolumeDetails("<stagingVolume uuid=\"stg-1\">" + lv + "</stagingVolume>")) << lv;
        EXPECT_EQ("ufs", v.getFSProp().getDisplayName()) << lv;
        EXPECT_EQ("rw", v.getFSProp().getMountOptions()) << lv;

        local.partitionDevice = "/dev/dsk/c2t0d0s0";
        local.partitionMakeFs = false;
        local.partitionExtendFs = true;
        ASSERT_EQ(0, v.prepareVolume(false)) << lv;
        // The two spaces enclose an empty label, as this volume has no affected entity to take a
        // display name from.
        EXPECT_EQ((Calls{"extendFS /dev/dsk/c2t0d0s0  ufs"}), local.callsOf("extendFS")) << lv;
        EXPECT_TRUE(local.callsOf("makeFS").empty()) << lv;
    }
}

TEST_F(BackupStagingVolumeTest, ExportSkipsNasAndUnpreparedVolumes)
{
    BackupStagingVolume v;
    // Without a volume uuid the export is a success that does nothing.
    EXPECT_EQ(0, v.exportVolume());
    v.setVolUuid("/dev/dsk/c2t1d0s0");
    vds.answer("exportVolume", {9});
    // The device manager's code is passed on unchanged, unlike the scan and removal failures,
    // which get codes of their own.
    EXPECT_EQ(9, v.exportVolume());
    v.setNasStaging(true);
    // The uuid is still set here, so the NAS flag alone prevents a second call.
    EXPECT_EQ(0, v.exportVolume());
    EXPECT_EQ((Calls{"exportVolume /dev/dsk/c2t1d0s0"}), vds.calls);
}

TEST_F(BackupStagingVolumeTest, SyncerMapCarriesTheChangeId)
{
    BackupStagingVolume v;
    StagingVolumeDetails d;
    d.setChangeId("chg-7");
    v.setVolumeDetails(d);
    v.setVolUuid("/dev/x");
    v.addAffectedProtectableEntityXml("<entity entityName=\"a\"/>");
    SyncerVolumeMetadataMap m = v.fetchSyncerVolumeMetadataMaps();
    // The change id lives in the staging details and the uuid in the volume; the map has to bring
    // both together.
    EXPECT_EQ("chg-7", m.getVolDetails().getChangeId());
    EXPECT_EQ("/dev/x", m.getVolDetails().getVolUuid());
    EXPECT_EQ(1u, m.getAffectedPeXml().size());
}

// ------------------------------------------------------------------ scan and removal

class StagingScanTest : public BackupStagingVolumeTest {
protected:
    // Replaces the details as a whole, so calling it again within a test drops the earlier disks.
    void withDisks(std::vector<StagingDiskDetails> disks)
    {
        StagingVolumeDetails d;
        d.setUuid("stg");
        for (auto& x : disks)
            d.addStagingDisk(x);
        v.setVolumeDetails(d);
    }
    std::vector<std::string> diskNames() const
    {
        std::vector<std::string> out;
        // A named copy keeps the disks alive while the loop runs over them.
        const StagingVolumeDetails details = v.getVolumeDetails();
        for (const auto& d : details.getStagingDisks())
            out.push_back(d.getDiskName());
        return out;
    }
    BackupStagingVolume v;
    bool avoid = false;
};

TEST_F(StagingScanTest, RemovesStaleDevicesUnderTheSharedLockAndScansWithoutIt)
{
    // The middle disk has no LUN id. It must be left out of the removal and the scan and still
    // keep its place, or the device of d3 would land on d2.
    withDisks({disk("d1", "6D0C4E2A"), disk("d2", ""), disk("d3", "6D0C4E2B")});
    vds.devices = {{"6D0C4E2A", "c2t1d0"}, {"6D0C4E2B", "c2t2d0"}};
    ASSERT_EQ(0, v.scanVolume(true, avoid, false, false));
    // The lock is released before the directory cleanup and the scan, and the words locked and
    // unlocked in the lines prove it.
    EXPECT_EQ((Calls{"lockDeviceManagerShared", "removeLun 6D0C4E2A 6D0C4E2B 11000 locked", "unlockDeviceManager",
                     "removeUnmountedEmptyDirectories",
                     "scanLuns 6D0C4E2A/0/ 6D0C4E2B/0/ unlocked hostports=0 11 retries=50"}),
              vds.calls);
    EXPECT_EQ((std::vector<std::string>{"c2t1d0", "", "c2t2d0"}), diskNames());
    EXPECT_EQ(2u, v.getLunDescList().size());
}

TEST_F(StagingScanTest, MappedLunsAreOnlyUnmounted)
{
    withDisks({disk("d1", "6D0C4E2A")});
    vds.devices["6D0C4E2A"] = "c2t1d0";
    // With false as first argument the devices are unmounted instead of removed, and the
    // device-manager lock is not taken.
    ASSERT_EQ(0, v.scanVolume(false, avoid, false, false));
    EXPECT_EQ((Calls{"unmountLun 6D0C4E2A", "removeUnmountedEmptyDirectories",
                     "scanLuns 6D0C4E2A/0/ unlocked hostports=0 11 retries=50"}),
              vds.calls);
}

TEST_F(StagingScanTest, RefusedLockSkipsTheRemovalAndTheScanGoesOn)
{
    withDisks({disk("d1", "6D0C4E2A")});
    vds.devices["6D0C4E2A"] = "c2t1d0";
    vds.answer("lockDeviceManagerShared", {5596});
    // A refused lock is no error for the scan: it skips the removal, and it must not unlock what
    // it never held.
    ASSERT_EQ(0, v.scanVolume(true, avoid, false, false));
    EXPECT_FALSE(vds.called("removeLun"));
    EXPECT_FALSE(vds.called("unlockDeviceManager"));
    EXPECT_EQ("scanLuns 6D0C4E2A/0/ unlocked hostports=0 11 retries=50", vds.calls.back());
}

TEST_F(StagingScanTest, LocalIdsAreCarriedByTheirPrefix)
{
    // The prefix selects the id type and is cut off: "hctl 2:0:1:3" is carried as 2:0:1:3. With an
    // unknown prefix the local id is dropped and the plain LUN id is used.
    struct Case {
        std::string localId;
        std::string carried;
        int type;
    } cases[] = {{"hctl 2:0:1:3", "2:0:1:3", LUNID_TYPE_HCTL},
                 {"pci 0000:03:00.0", "0000:03:00.0", LUNID_TYPE_PCI_HCTL},
                 {"scsi 1", "", SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER},
                 {"", "", SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER}};
    for (const Case& c : cases) {
        RecordingVdsManager local;
        local.devices["6D0C4E2A"] = "c2t1d0";
        BackupStagingVolume w;
        StagingVolumeDetails d;
        d.addStagingDisk(disk("d1", "6D0C4E2A", 0, c.localId));
        w.setVolumeDetails(d);
        // A typed id is refused by the device manager's scan.
        EXPECT_EQ(c.type == 0 ? 0 : 5046, w.scanVolume(true, avoid, false, false)) << c.localId;
        // The descriptors are filled before the scan runs, so they can be checked even where it
        // failed.
        ASSERT_EQ(1u, w.getLunDescList().size());
        EXPECT_EQ(c.carried, w.getLunDescList()[0].lunLocalId) << c.localId;
        EXPECT_EQ(c.type, w.getLunDescList()[0].lunIdType) << c.localId;
    }
}

TEST_F(StagingScanTest, FailedScanKeepsDiskNamesAndReports5046)
{
    StagingDiskDetails named = disk("d1", "6D0C4E2A");
    named.setDiskName("old");
    withDisks({named});
    // The scan fails as a whole, so the name from an earlier scan must stay, and the caller sees
    // 5046 instead of 5377.
    vds.answer("scanLuns", {5377});
    EXPECT_EQ(5046, v.scanVolume(true, avoid, false, false));
    EXPECT_EQ((std::vector<std::string>{"old"}), diskNames());
    EXPECT_FALSE(vds.locked);
}

TEST_F(StagingScanTest, NasOnlyVolumeScansNothingAndDuplicateLunsShareTheirDevice)
{
    // The disk carries a LUN id as well, so it is the NAS mount point that keeps it out of the
    // scan.
    StagingDiskDetails nas = disk("n1", "6D0C4E2A");
    nas.setNasMountPoint("/export/share");
    withDisks({nas});
    ASSERT_EQ(0, v.scanVolume(true, avoid, false, false));
    EXPECT_FALSE(vds.called("scanLuns"));
    EXPECT_TRUE(v.getLunDescList().empty());

    // Both disks name one LUN, and the device found for it has to reach both of them.
    withDisks({disk("d1", "6D0C4E2A"), disk("d2", "6D0C4E2A")});
    vds.devices["6D0C4E2A"] = "c2t1d0";
    ASSERT_EQ(0, v.scanVolume(false, avoid, false, false));
    EXPECT_EQ((std::vector<std::string>{"c2t1d0", "c2t1d0"}), diskNames());
}

TEST_F(StagingScanTest, RemovalReports5045ForAnyFailure)
{
    // In the second row the volume removal fails and the LUNs are removed all the same. In the
    // third the lock is refused: no removal is tried and 5045 is returned, whereas a scan goes on
    // after such a refusal.
    struct Case {
        int removeVolume;
        int lock;
        int removeLun;
        int expected;
        bool lunRemovalCalled;
    } cases[] = {{0, 0, 0, 0, true}, {3, 0, 0, 5045, true}, {0, 5596, 0, 5045, false}, {0, 0, 4, 5045, true}};
    for (const Case& c : cases) {
        RecordingVdsManager local;
        local.answer("removeVolume", {c.removeVolume});
        local.answer("lockDeviceManagerShared", {c.lock});
        local.answer("removeLun", {c.removeLun});
        BackupStagingVolume w;
        StagingVolumeDetails d;
        d.addStagingDisk(disk("d1", "6D0C4E2A"));
        d.addStagingDisk(disk("d2", ""));
        w.setVolumeDetails(d);
        w.setCurrentVolMetadata(logicalVolume("/dev/x", "", "ufs"));
        EXPECT_EQ(c.expected, w.removeVolume());
        EXPECT_EQ(c.lunRemovalCalled, local.called("removeLun"));
        EXPECT_FALSE(local.locked);
        if (c.lunRemovalCalled) {
            // The second disk has no LUN id, so a single id is listed.
            EXPECT_EQ("removeLun 6D0C4E2A 11000 locked", local.callsOf("removeLun").front());
        }
    }
    BackupStagingVolume noDisks;
    // The managers of the loop are gone by now, so the fixture's one is installed again and takes
    // this script.
    vds.answer("removeVolume", {3});
    EXPECT_EQ(0, noDisks.removeVolume()) << "without disks a failed volume removal is not reported";
    EXPECT_EQ((Calls{"removeVolume"}), vds.calls);
}

// ------------------------------------------------------------------ preparation

struct PrepCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    std::string sourceFs;
    int disks;
    std::string desired;
    // What fetchPartition hands back: a device path, or the bare name of a pool.
    std::string partDev;
    bool partMake;
    bool partExtend;
    // Queued for extendFS in every case, also where no extension is expected; there it simply
    // stays unused, as makeRc does for makeFS.
    int extendRc;
    int makeRc;
    bool raw;
    bool asmSrc;
    bool asmTgt;
    bool nasApp;
    // expectations
    int result;
    // Extension lines come first and format lines after them, because the test collects them in
    // two passes; the order between the two kinds is not checked.
    Calls fsCalls;  // extendFS / makeFS lines
    std::string volUuid;
    std::string fsType;  // display name afterwards
    // States what the details say afterwards, not whether makeFS ran: a raw block device ends with
    // true and no call, a failed format with false despite one.
    bool mkfsFlag;
    bool extendFlag;
    // Set for zfs on a single disk. A pool handed back for two disks leaves it false although the
    // type becomes zfs.
    bool zpool;
};

// The case's name, so that test names stay the same from run to run.
void PrintTo(const PrepCase& c, std::ostream* os) { *os << c.name; }

class PrepareVolumeTest : public BackupStagingVolumeTest, public ::testing::WithParamInterface<PrepCase> {};

TEST_P(PrepareVolumeTest, DecisionTable)
{
    const PrepCase& c = GetParam();
    TestJobSession job("Job_42");
    auto app = application("app", "FileSystem", "App Display");
    BackupStagingVolume v;
    v.addAffectedProtectableEntity(app);
    v.setFsProp(fsprop(c.sourceFs));
    v.setDesiredFsType(c.desired);
    StagingVolumeDetails d;
    d.setUuid("stg");
    d.setSize(1 << 20);
    for (int i = 0; i < c.disks; ++i) {
        // Disk 0 gets LUN id 6D0C4E20 and name c2t0d0, the name expected as volume uuid where a
        // KVM disk is used whole.
        StagingDiskDetails x = disk("d" + std::to_string(i), "6D0C4E2" + std::to_string(i));
        x.setDiskName("c2t" + std::to_string(i) + "d0");
        d.addStagingDisk(x);
    }
    d.setUseRawBlockDevice(c.raw);
    d.setAsmSrc(c.asmSrc);
    d.setAsmTgt(c.asmTgt);
    d.setNasApp(c.nasApp);
    v.setVolumeDetails(d);
    // Stored with the source type, so the check at the end shows that preparation also updates the
    // type inside the metadata.
    v.setCurrentVolMetadata(logicalVolume("dev", "", c.sourceFs));
    vds.partitionDevice = c.partDev;
    vds.partitionMakeFs = c.partMake;
    vds.partitionExtendFs = c.partExtend;
    vds.answer("extendFS", {c.extendRc});
    vds.answer("makeFS", {c.makeRc});

    EXPECT_EQ(c.result, v.prepareVolume(true));
    // A retry is expected in the makeFS line just where no type was asked for; the rows that
    // format as a desired type go without it.
    Calls fsCalls = vds.callsOf("extendFS");
    for (const auto& m : vds.callsOf("makeFS"))
        fsCalls.push_back(m);
    EXPECT_EQ(c.fsCalls, fsCalls);
    EXPECT_EQ(c.volUuid, v.getVolUuid());
    EXPECT_EQ(c.fsType, v.getFSProp().getDisplayName());
    StagingVolumeDetails after = v.getVolumeDetails();
    EXPECT_EQ(c.mkfsFlag, after.isMakeFs());
    EXPECT_EQ(c.extendFlag, after.isExtendFs());
    EXPECT_EQ(c.zpool, after.getZpool());
    // The metadata is compared for successful single-disk cases with a known type; the KVM type is
    // left out.
    if (c.result == 0 && !c.fsType.empty() && c.disks == 1 && c.fsType != "KVM based Virtual Machine") {
        EXPECT_EQ(c.fsType, attr(v.getCurrentVolMetadata(), "fsType"));
    }
}

const char* const kPart = "/dev/dsk/c2t0d0s0";

// A desired type wins over an extension, so the device is formatted anew and both flags end up
// true, as they do after a failed extension. A pool name means that no makeFS call is made and the
// type is zfs, whatever was asked for. A rawfs source with the ASM flag passes an empty type, and
// the recording manager's ufs is taken over from the answer. Two KVM disks fail with 5238 and
// leave the volume uuid empty.
INSTANTIATE_TEST_SUITE_P(
    Backup, PrepareVolumeTest,
    ::testing::Values(
        PrepCase{"NewUfs", "ufs", 1, "", kPart, true, false, 0, 0, false, false, false, false, 0,
                 {"makeFS /dev/dsk/c2t0d0s0 App Display ufs retry"}, kPart, "ufs", true, false, false},
        PrepCase{"ReusedKeepsFileSystem", "ufs", 1, "", kPart, false, false, 0, 0, false, false, false, false, 0, {},
                 kPart, "ufs", false, false, false},
        PrepCase{"Extended", "ufs", 1, "", kPart, false, true, 0, 0, false, false, false, false, 0,
                 {"extendFS /dev/dsk/c2t0d0s0 App Display ufs"}, kPart, "ufs", false, true, false},
        PrepCase{"FailedExtensionFallsBackToMkfs", "ufs", 1, "", kPart, false, true, 5, 0, false, false, false, false,
                 0, {"extendFS /dev/dsk/c2t0d0s0 App Display ufs", "makeFS /dev/dsk/c2t0d0s0 App Display ufs retry"},
                 kPart, "ufs", true, true, false},
        PrepCase{"DesiredTypeReformatsInsteadOfExtending", "ufs", 1, "zfs", kPart, false, true, 0, 0, false, false,
                 false, false, 0, {"makeFS /dev/dsk/c2t0d0s0 App Display zfs"}, kPart, "zfs", true, true, false},
        PrepCase{"SingleDiskZfsIsAPool", "zfs", 1, "", "stgpool", true, false, 0, 0, false, false, false, false, 0,
                 {}, "stgpool", "zfs", true, false, true},
        PrepCase{"PoolHandedBackMountsAsZfs", "ufs", 2, "", "stgpool", false, false, 0, 0, false, false, false,
                 false, 0, {}, "stgpool", "zfs", false, false, false},
        // A pool handed back is never reformatted as the type asked for.
        PrepCase{"UfsAskedOnAPoolKeepsThePool", "ufs", 2, "ufs", "stgpool", false, false, 0, 0, false, false, false,
                 false, 0, {}, "stgpool", "zfs", false, false, false},
        PrepCase{"UfsAskedOnANewPoolMakesThePool", "zfs", 1, "ufs", "stgpool", true, false, 0, 0, false, false, false,
                 false, 0, {}, "stgpool", "zfs", true, false, true},
        PrepCase{"RawAsmSourceGetsDefaultType", "rawfs", 1, "", kPart, true, false, 0, 0, false, true, false, false,
                 0, {"makeFS /dev/dsk/c2t0d0s0 App Display  retry"}, kPart, "ufs", true, false, false},
        PrepCase{"NasApplication", "ufs", 1, "zfs", kPart, true, false, 0, 0, false, false, false, true, 0,
                 {"makeFS /dev/dsk/c2t0d0s0 App Display nas"}, kPart, "nas", true, false, false},
        PrepCase{"RawBlockDeviceMakesNoFileSystem", "ufs", 1, "", kPart, true, false, 0, 0, true, false, false, false,
                 0, {}, kPart, "ufs", true, false, false},
        PrepCase{"MakeFsFailureIs5047", "ufs", 1, "", kPart, true, false, 0, 5183, false, false, false, false, 5047,
                 {"makeFS /dev/dsk/c2t0d0s0 App Display ufs retry"}, kPart, "ufs", false, false, false},
        PrepCase{"KvmOneDiskUsesTheDiskWhole", "KVM based Virtual Machine", 1, "", kPart, true, false, 0, 0, false,
                 false, false, false, 0, {}, "c2t0d0", "KVM based Virtual Machine", false, false, false},
        PrepCase{"KvmTwoDisksUnsupported", "KVM based Virtual Machine", 2, "", kPart, true, false, 0, 0, false, false,
                 false, false, 5238, {}, "", "KVM based Virtual Machine", false, false, false}),
    [](const ::testing::TestParamInfo<PrepCase>& i) { return std::string(i.param.name); });

TEST_F(BackupStagingVolumeTest, PartitionRequestAndItsFailure)
{
    TestJobSession job("Job_42");
    BackupStagingVolume v;
    v.setFsProp(fsprop("zfs"));
    StagingVolumeDetails d;
    d.setUuid("stg");
    d.setSize(1000);
    d.addStagingDisk(disk("d1", "6D0C4E2A"));
    v.setVolumeDetails(d);
    // The code is passed on as it is, and the call list ends here: no file system may be made
    // after a failed partition step.
    vds.answer("fetchPartition", {5238});
    EXPECT_EQ(5238, v.prepareVolume(false));
    EXPECT_EQ((Calls{"fetchPartition stg 1000 job=Job_42 zpool=1"}), vds.calls);
    EXPECT_TRUE(v.getVolumeDetails().getZpool()) << "set before the partition step";
    EXPECT_FALSE(v.getVolumeDetails().isMakeFs());

    BackupStagingVolume boot;
    boot.setBootableVolume();
    boot.setVolumeDetails(d);
    // The same details are used, so the bootable flag alone makes the difference; the count of 1
    // is the call made by the plain volume above.
    EXPECT_EQ(-1, boot.prepareVolume(false));
    EXPECT_EQ(1u, vds.callsOf("fetchPartition").size()) << "the bootable form is not the plain one";
}

TEST_F(BackupStagingVolumeTest, WithoutDisksNothingIsPrepared)
{
    BackupStagingVolume v;
    EXPECT_EQ(0, v.prepareVolume(false));
    // Success without disks must not touch the host at all, so even the partition request is
    // missing.
    EXPECT_TRUE(vds.calls.empty());
}

// ------------------------------------------------------------------ NAS preparation

class NasPrepareTest : public BackupStagingVolumeTest {
protected:
    // Builds a target of one NFS disk without a LUN id. The tests get it as a member, so they can
    // change it before giving it to a volume.
    void SetUp() override
    {
        StagingVolumeDetails d;
        d.setUuid("stg-nas");
        d.setNASTgt(true);
        StagingDiskDetails x = disk("n1", "");
        x.setNasMountPoint("/export/stg");
        NasMountReq req = nfsRequest("10.0.0.5", "/export/stg");
        x.setNasMountReq(req);
        d.addStagingDisk(x);
        details = d;
    }
    StagingVolumeDetails details;
};

TEST_F(NasPrepareTest, WritesNfsMetadataWithoutThePassword)
{
    BackupStagingVolume v;
    v.setVolumeDetails(details);
    ASSERT_EQ(0, v.prepareVolume(false));
    // The package check comes before the server check, and nothing is partitioned, formatted or
    // mounted.
    EXPECT_EQ((Calls{"hasNFSPackges", "hasNFSConnectivity 10.0.0.5"}), vds.calls);
    EXPECT_TRUE(v.isNasStaging());
    // Server and share path joined by a colon serve as volume uuid and, further down, as volName
    // in the metadata.
    EXPECT_EQ("10.0.0.5:/export/stg", v.getVolUuid());
    ASSERT_NE(nullptr, v.getNasMountReq());
    const std::string md = v.getCurrentVolMetadata();
    EXPECT_EQ("true", attr(md, "nasStaging"));
    EXPECT_EQ("nfs", attr(md, "fsType"));
    EXPECT_EQ("10.0.0.5:/export/stg", attr(md, "volName"));
    EXPECT_EQ(std::string::npos, md.find("s3cret-share-pw"));
    // The attribute itself has to be missing, not merely blank, while the share element that
    // describes the request must still be present.
    EXPECT_EQ(std::string::npos, md.find("password"));
    EXPECT_NE(std::string::npos, md.find("<nas-share"));
    EXPECT_EQ(std::string::npos, attr(md, "mountOptions").find("noac"));
    EXPECT_FALSE(v.getVolumeDetails().isMakeFs());
}

TEST_F(NasPrepareTest, AsmSourceTurnsAttributeCachingOff)
{
    BackupStagingVolume v;
    details.setAsmSrc(true);
    v.setVolumeDetails(details);
    ASSERT_EQ(0, v.prepareVolume(false));
    const std::string opts = attr(v.getCurrentVolMetadata(), "mountOptions");
    // Compares the last five characters, so noac has to be the final option and follow another
    // one.
    EXPECT_EQ(",noac", opts.substr(opts.size() - 5)) << opts;
    // These two checks catch an empty option left by joining the parts and an ac that would
    // contradict noac.
    EXPECT_EQ(std::string::npos, opts.find(",,")) << opts;
    EXPECT_EQ(std::string::npos, opts.find(",ac,")) << opts;
}

TEST_F(NasPrepareTest, HostOrServerChecksFailWithTheirCodes)
{
    // Two different codes for the connectivity check show that the result is passed on and not
    // replaced by a fixed one.
    for (auto c : std::vector<std::pair<std::string, int>>{{"hasNFSPackges", 1161},
                                                             {"hasNFSConnectivity", 1162},
                                                             {"hasNFSConnectivity", 1163}}) {
        RecordingVdsManager local;
        local.answer(c.first, {c.second});
        BackupStagingVolume v;
        v.setVolumeDetails(details);
        EXPECT_EQ(c.second, v.prepareVolume(false));
        // The NAS flag and the uuid are set before the checks, so both are in place even after a
        // failure.
        EXPECT_TRUE(v.isNasStaging());
        EXPECT_EQ("10.0.0.5:/export/stg", v.getVolUuid());
        // The qualified call reads the stored text. The staging volume's own getter would ask the
        // manager to build metadata when none is there and so hide that nothing was written.
        EXPECT_EQ("", v.Volume::getCurrentVolMetadata()) << "metadata is written only after the checks";
    }
}

TEST_F(NasPrepareTest, FirstDiskWithoutRequestFails)
{
    StagingVolumeDetails d;
    d.setNASTgt(true);
    d.addStagingDisk(disk("n1", ""));
    BackupStagingVolume v;
    v.setVolumeDetails(d);
    // The missing request is noticed before anything else: no host check is made, and unlike a
    // failed check it leaves the NAS flag unset.
    EXPECT_EQ(5189, v.prepareVolume(false));
    EXPECT_TRUE(vds.calls.empty());
    EXPECT_FALSE(v.isNasStaging());
}

}  // namespace
