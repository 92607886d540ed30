// Labels, slices, file systems, mounts and the volume metadata of the Solaris device
// manager, against tables of labels, VPD pages, stat records and mount-table lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/tests/OsdepTestSupport.h"
#include "framework/unix/tests/UnixTestSupport.h"

using namespace unix_test;
using namespace osdep_test;

namespace {

// The comma expression runs setenv while this file's globals are being initialised, before any
// test body starts. The final 1 overwrites a value already in the environment, so a run does not
// depend on the shell it was started from. The constant itself carries no information.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);
const std::string kLun = "6D0C4E20000000000000000000000C01";

// The fake manager installed as the process's, so that the providers reach it.
class DiskTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so dir exists before dm takes it, and
    // previous saves the installed manager before the body replaces it. Reordering the three
    // fields breaks this.
    DiskTest() : dm(dir), previous(&vdsManager()) { setVdsManager(&dm); }
    // The destructor body runs before the members are destroyed, so the process gets its old
    // manager back while dm is still alive, and no global pointer to a dead object is left for the
    // next test.
    ~DiskTest() override { setVdsManager(previous); }

    // A VTOC label with slice 2 the whole disk and slice 6 from sector 2048.
    FakeLabel vtoc(int slice) {
        // The slice argument is what the label read answers: the index of the slice that was
        // opened, or a negative number when a test overwrites it to make the read fail. Each entry
        // is a start and a length in 512-byte sectors. Slice 0 ends at 16065 + 100000 = 116065,
        // inside the 131072 sectors of slice 2.
        FakeLabel l;
        l.vtoc = slice;
        l.slices.resize(8, {0, 0});
        l.slices[0] = {16065, 100000};
        l.slices[2] = {0, 131072};
        l.slices[6] = {2048, 4096};
        return l;
    }
    // The VTOC read answers -5, which sends the caller on to the EFI read, and that one answers
    // the slice. Slice 0 covers sectors 34 to 114653 and entry 8 starts right behind it at 114654.
    // In bytes slice 0 starts at 34 * 512 = 17408 and is 114620 * 512 = 58685440 long, the two
    // numbers the metadata tests below spell out.
    FakeLabel efi(int slice) {
        FakeLabel l;
        l.vtoc = -5;
        l.efi = slice;
        l.slices = {{34, 114620}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {114654, 16384}};
        return l;
    }

    TempDir dir;
    TestDm dm;
    VdsManager* previous;
    StubUtils stub;
};

// Each row sets up which raw paths have a label and which answer a LUN id, then checks the result
// together with the exact list of label opens, so a change in path choice or retry count fails
// here even when the extent is still right.
TEST_F(DiskTest, ExtentsOfASliceFromItsLabel) {
    struct Case {
        const char* name;
        const char* device;
        std::vector<std::pair<std::string, FakeLabel>> labels;
        std::vector<std::string> pages;  // raw paths that answer the LUN id
        int rc;
        uint64_t start, length;  // bytes
        // Raw paths whose label was opened, in order and with repeats. A row without a LUN id
        // expects an empty list: the id is asked for first, and without one the label is not
        // touched.
        std::vector<std::string> opened;
    };
    // A VTOC read of -7 moves the caller on to the extended VTOC, which answers slice 6. The -3 of
    // the broken label below has no such second way and ends in 5387.
    FakeLabel ext = vtoc(6);
    ext.vtoc = -7;
    ext.ext = 6;
    FakeLabel broken;
    broken.vtoc = -3;
    // Devices are given by their block or raw name, but the label is read through /dev/rdsk, and a
    // name without a slice is read through s0. For slice 6 the expected extent is sector 2048 and
    // 4096 sectors, so 1048576 and 2097152 bytes.
    const Case cases[] = {
        {"slice of a VTOC label", "/dev/dsk/c2t3d0s6", {{"/dev/rdsk/c2t3d0s6", vtoc(6)}}, {"/dev/rdsk/c2t3d0s6"}, 0,
         2048 * 512, 4096 * 512, {"/dev/rdsk/c2t3d0s6"}},
        {"whole disk reads slice 0", "/dev/rdsk/c2t3d0", {{"/dev/rdsk/c2t3d0s0", vtoc(0)}}, {"/dev/rdsk/c2t3d0s0"}, 0,
         16065ull * 512, 100000ull * 512, {"/dev/rdsk/c2t3d0s0"}},
        {"EFI label", "/dev/dsk/c2t3d0s0", {{"/dev/rdsk/c2t3d0s0", efi(0)}}, {"/dev/rdsk/c2t3d0s0"}, 0, 34 * 512,
         114620ull * 512, {"/dev/rdsk/c2t3d0s0"}},
        {"extended VTOC", "/dev/dsk/c2t3d0s6", {{"/dev/rdsk/c2t3d0s6", ext}}, {"/dev/rdsk/c2t3d0s6"}, 0, 2048 * 512,
         4096 * 512, {"/dev/rdsk/c2t3d0s6"}},
        {"LUN id from slice 0 on the retry", "/dev/dsk/c2t3d0s6", {{"/dev/rdsk/c2t3d0s6", vtoc(6)}},
         {"/dev/rdsk/c2t3d0s0"}, 0, 2048 * 512, 4096 * 512, {"/dev/rdsk/c2t3d0s6"}},
        {"no label", "/dev/dsk/c2t3d0s6", {{"/dev/rdsk/c2t3d0s6", broken}}, {"/dev/rdsk/c2t3d0s6"}, 5387, 0, 0,
         {"/dev/rdsk/c2t3d0s6"}},
        {"cannot be opened: seven tries", "/dev/dsk/c2t3d0s6", {}, {"/dev/rdsk/c2t3d0s6"}, 5391, 0, 0,
         std::vector<std::string>(7, "/dev/rdsk/c2t3d0s6")},
        {"no LUN id on either path", "/dev/dsk/c2t3d0s6", {{"/dev/rdsk/c2t3d0s6", vtoc(6)}}, {}, 5391, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // dm lives as long as the test, so labels, pages and recorded opens of one row would
        // otherwise answer for, or be counted in, the next.
        dm.labels.clear();
        dm.pages.clear();
        dm.labelOpens.clear();
        for (const auto& l : c.labels) dm.labels[l.first] = l.second;
        for (const auto& p : c.pages) dm.disk(p, kLun);
        std::vector<LunExtent> extents;
        EXPECT_EQ(c.rc, dm.findScsiDiskExtents(c.device, extents)) << c.name;
        EXPECT_EQ(c.opened, dm.labelOpens) << c.name;
        // A failed search has to leave the list empty. The continue also keeps the element checks
        // below away from an empty vector.
        if (c.rc != 0) {
            EXPECT_TRUE(extents.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(1u, extents.size()) << c.name;
        EXPECT_EQ(kLun, extents[0].getUuid()) << c.name;
        EXPECT_EQ(c.start, extents[0].startOffset()) << c.name;
        EXPECT_EQ(c.length, extents[0].length()) << c.name;
    }
}

// The first half takes the size of a device from the label entry of the slice that was opened. The
// second half goes the other way, from a byte range to the slice that covers exactly that range.
TEST_F(DiskTest, GeometryAndTheSliceAtAPlace) {
    dm.labels["/dev/rdsk/c2t1d0s0"] = efi(0);
    dm.labels["/dev/rdsk/c2t1d0s6"] = vtoc(6);
    // This name has no slice form, so it is opened as it stands, without a change to /dev/rdsk.
    // Its label answers slice 2, hence the expected size of 131072 sectors.
    dm.labels["/dev/keldora/asm/scsi-X"] = vtoc(2);
    FakeLabel broken;
    broken.vtoc = -1;
    dm.labels["/dev/rdsk/c2t2d0s0"] = broken;
    struct Case {
        const char* device;
        int rc;
        uint64_t size;
        const char* opened;
    };
    const Case cases[] = {
        {"/dev/dsk/c2t1d0", 0, 114620ull * 512, "/dev/rdsk/c2t1d0s0"},
        {"/dev/dsk/c2t1d0s6", 0, 4096 * 512, "/dev/rdsk/c2t1d0s6"},
        {"/dev/keldora/asm/scsi-X", 0, 131072ull * 512, "/dev/keldora/asm/scsi-X"},
        {"/dev/dsk/c2t2d0", 5387, 7, "/dev/rdsk/c2t2d0s0"},
        {"/dev/dsk/c2t9d0s1", 5391, 7, "/dev/rdsk/c2t9d0s1"},
    };
    for (const Case& c : cases) {
        dm.labelOpens.clear();
        // The 7 is a mark: rows that fail expect to find it again, which shows that getDeviceSize
        // writes its result only on success.
        uint64_t size = 7;
        EXPECT_EQ(c.rc, dm.getDeviceSize(c.device, size)) << c.device;
        EXPECT_EQ(c.size, size) << c.device;
        EXPECT_EQ(std::vector<std::string>{c.opened}, dm.labelOpens) << c.device;
    }
    // The device has no label here, and getDeviceSize answers 5391 for it. With a null place for
    // the result the expected return is 0.
    EXPECT_EQ(0, dm.computeDevSize("/dev/dsk/c2t9d0s1", nullptr));

    struct Place {
        uint64_t start, length;
        int rc;
        const char* partDev;
    };
    // Start and length must both match a slice. The third row has the start of slice 6 but is one
    // sector short, 4095 instead of 4096, so it ends in 5387 and partDev keeps its old text.
    const Place places[] = {
        {2048 * 512, 4096 * 512, 0, "/dev/dsk/c2t1d0s6"},
        {0, 131072ull * 512, 0, "/dev/dsk/c2t1d0s2"},
        {2048 * 512, 4095 * 512, 5387, "none"},
    };
    // The size rows above needed the EFI label on slice 0. The search by place reads the label
    // through slice 0 as well, and only the VTOC table has slices 2 and 6 at the places asked for,
    // so the label is exchanged between the two halves.
    dm.labels["/dev/rdsk/c2t1d0s0"] = vtoc(0);
    for (const Place& p : places) {
        std::string partDev = "none";
        EXPECT_EQ(p.rc, dm.findPartitionDev("/dev/dsk/c2t1d0", p.start, p.length, partDev)) << p.length;
        EXPECT_EQ(p.partDev, partDev);
    }
    std::string partDev;
    EXPECT_EQ(5391, dm.findPartitionDev("/dev/dsk/c2t9d0", 0, 1, partDev));
}

TEST_F(DiskTest, PartitionOfAStagingVolume) {
    // The command is compared as a whole string, including the blank at its end. The pipeline
    // drops the comment lines that start with a star and prints the fourth column, the first
    // sector, of the row for partition 0. An answer of 34 therefore means that slice 0 exists and
    // starts at sector 34.
    const std::string prtvtoc = "prtvtoc '/dev/dsk/c2t1d0s2' 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ";
    // Makes one staging disk for each state given. All of them get the same device name, so the
    // two-disk volumes below name c2t1d0 twice; the number of disks is what matters there.
    auto staging = [](std::vector<StagingDiskDetails::DISK_STATE> states) {
        StagingVolumeDetails svd;
        for (auto s : states) {
            StagingDiskDetails d;
            d.setDiskName("/dev/dsk/c2t1d0");
            d.setDiskState(s);
            svd.getStagingDisks().push_back(d);
        }
        return svd;
    };
    const PartitionProp pp(0, true, 0, 1, -1, -1);
    std::string partDev = "x";
    // Both flags start as true, so the false expected for extendFs after the first successful call
    // must have been written by that call.
    bool makeFs = true, extendFs = true;
    // A volume without disks is refused with 5216 before a single command is run.
    EXPECT_EQ(5216, dm.fetchPartition(staging({}), pp, partDev, false, makeFs, extendFs, false, "j"));
    EXPECT_TRUE(stub.commands.empty());

    // Nothing to reuse on the first call for an unformatted disk.
    EXPECT_EQ(5049, dm.fetchPartition("/dev/dsk/c2t1d0", pp, false, partDev, true, true));
    EXPECT_EQ("x", partDev);
    EXPECT_TRUE(stub.commands.empty());

    // One unformatted disk: labelled, slice 0, a file system to make.
    stub.answer(prtvtoc, "34\n");
    ASSERT_EQ(0, dm.fetchPartition(staging({StagingDiskDetails::UNFORMATTED}), pp, partDev, false, makeFs, extendFs,
                                   false, "j"));
    // The staging disk was named without a slice; the caller gets back the slice that was found on
    // it, which is the device to use from then on.
    EXPECT_EQ("/dev/dsk/c2t1d0s0", partDev);
    EXPECT_TRUE(makeFs);
    EXPECT_FALSE(extendFs);
    // The host's uses of the disk are asked for first; then the disk is labelled.
    const std::vector<std::string> labelled = {"swap -l 2>/dev/null", "dumpadm 2>/dev/null", "metadb 2>/dev/null",
                                               "metastat -a -p 2>/dev/null", "metaset 2>/dev/null",
                                               "format -L efi -d 'c2t1d0' >/dev/null 2>&1 ",
                                               "format -L efi -d 'c2t1d0' >/dev/null 2>&1 ",
                                               "echo 'label\ny\n'| format -d 'c2t1d0' >/dev/null 2>&1 ", prtvtoc};
    EXPECT_EQ(labelled, stub.commands);

    // One preformatted disk: the ZFS provider leaves it to plain use; its label is kept.
    stub.commands.clear();
    // makeFs is still true from the case before, so the false checked below is a real result. The
    // one command expected is the slice lookup: neither the probes for other uses nor format may
    // run on a disk that is already prepared.
    ASSERT_EQ(0, dm.fetchPartition(staging({StagingDiskDetails::PREFORMATTED}), pp, partDev, false, makeFs, extendFs,
                                   false, "j"));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", partDev);
    EXPECT_FALSE(makeFs);
    EXPECT_EQ(std::vector<std::string>{prtvtoc}, stub.commands);

    // Two disks go to the ZFS provider too, which makes a pool of them (no zpool here).
    stub.commands.clear();
    // No zpool command has an answer here, so the pool cannot be made and the call ends in 5222.
    // The search below shows that the creation was really tried and that the error did not come
    // from an earlier check.
    EXPECT_EQ(5222, dm.fetchPartition(staging({StagingDiskDetails::UNFORMATTED, StagingDiskDetails::UNFORMATTED}), pp,
                                      partDev, false, makeFs, extendFs, false, "j"));
    EXPECT_NE(stub.commands.end(), std::find_if(stub.commands.begin(), stub.commands.end(), [](const std::string& c) {
                  return c.compare(0, 12, "zpool create") == 0;
              }));
    // The base refuses anything but one disk.
    EXPECT_EQ(5238, dm.UnixVdsManager::fetchPartition(staging({StagingDiskDetails::UNFORMATTED,
                                                                StagingDiskDetails::UNFORMATTED}),
                                                       pp, partDev, false, makeFs, extendFs, false, "j"));
}

// One unformatted staging disk, c2t1d0.
static StagingVolumeDetails unformattedStagingDisk() {
    StagingVolumeDetails svd;
    StagingDiskDetails d;
    d.setDiskName("/dev/dsk/c2t1d0");
    // This state is the one that leads to labelling, so it is the dangerous input for the tests
    // that expect a disk in use to be left alone.
    d.setDiskState(StagingDiskDetails::UNFORMATTED);
    svd.getStagingDisks().push_back(d);
    return svd;
}

TEST_F(DiskTest, AStagingDiskInUseIsNeverRelabelled) {
    // An unformatted staging disk whose slice is still mounted: the host's own file system, a
    // saved image mount or another job's staging mount. Labelling it would destroy that data.
    auto staging = unformattedStagingDisk;
    // The manager's root is joined to the name without a slash in between, so it has to end in
    // one. The path must be the same text in the saved list and in the mount table for the row to
    // be about a saved image mount.
    const std::string saved = dm.root() + "image_mountpoint_1";
    {
        // The stream is a temporary and is closed at the end of the statement, so the line is on
        // disk before the manager reads the file.
        std::ofstream(dir.file("MountedImagesMountPoints")) << "job7 " << saved << "\n";
    }
    const std::string stagingMp = dm.root() + "Staging_job9";
    dm.addBackupStagingMountPoint("job9", stagingMp);
    struct Case {
        const char* name;
        std::vector<std::string> mount;
    };
    const Case cases[] = {
        {"host file system on slice 6", {"/dev/dsk/c2t1d0s6", "/data", "ufs"}},
        {"saved image mount on slice 0", {"/dev/dsk/c2t1d0s0", saved, "ufs"}},
        {"another job's staging mount", {"/dev/dsk/c2t1d0s0", stagingMp, "ufs"}},
    };
    const PartitionProp pp(0, true, 0, 1, -1, -1);
    for (const Case& c : cases) {
        // Each row has exactly one mount, so a refusal can only come from that mount and not from
        // one left over from the row before.
        dm.setMounts({c.mount});
        stub.commands.clear();
        std::string partDev = "x";
        bool makeFs = false, extendFs = false;
        // Only the failure is checked here, not its code. What matters is the pair: the call
        // fails, and no command with the word format in it, whether direct or fed by echo, was
        // run.
        EXPECT_NE(0, dm.fetchPartition(staging(), pp, partDev, false, makeFs, extendFs, false, "j")) << c.name;
        EXPECT_TRUE(std::none_of(stub.commands.begin(), stub.commands.end(),
                                 [](const std::string& cmd) { return cmd.find("format") != std::string::npos; }))
            << c.name;
        EXPECT_NE("/dev/dsk/c2t1d0s0", partDev) << c.name;
    }
    // A table that cannot be read proves nothing: the disk is left alone.
    dm.tableUnreadable();
    stub.commands.clear();
    {
        std::string partDev;
        bool makeFs = false, extendFs = false;
        EXPECT_NE(0, dm.fetchPartition(staging(), pp, partDev, false, makeFs, extendFs, false, "j"));
        EXPECT_TRUE(std::none_of(stub.commands.begin(), stub.commands.end(),
                                 [](const std::string& cmd) { return cmd.find("format") != std::string::npos; }));
    }
    // A mount of another disk whose name starts the same does not count.
    dm.setMounts({{"/dev/dsk/c2t1d01s0", "/data", "ufs"}});
    stub.commands.clear();
    // The slice lookup gets an answer only now, because this is the first call of the test that is
    // meant to get past the checks and on to the finished label.
    stub.answer("prtvtoc '/dev/dsk/c2t1d0s2' 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ", "34\n");
    std::string partDev;
    bool makeFs = false, extendFs = false;
    EXPECT_EQ(0, dm.fetchPartition(staging(), pp, partDev, false, makeFs, extendFs, false, "j"));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", partDev);
    EXPECT_TRUE(makeFs);
}

TEST_F(DiskTest, AStagingDiskTheHostUsesOtherwiseIsNeverRelabelled) {
    // Unmounted, but in use all the same: each row is what the host's own tools (or its
    // vfstab) say about disk c2t1d0, in their documented forms. A use of c2t1d01, or of a
    // file whose name ends like a slice, is not one of c2t1d0.
    auto staging = unformattedStagingDisk;
    // Real output starts with a heading line, which must not be taken for a device. The rows put
    // the heading in front of their data lines.
    const std::string swapHeader = "swapfile             dev  swaplo blocks   free\n";
    const std::string metadbHeader = "        flags           first blk       block count\n";
    struct Case {
        const char* name;
        const char* cmd;  // "" for the vfstab
        std::string answer;
        bool inUse;
    };
    // The tools name a disk in different ways, and each has to be recognised: swap, dumpadm and
    // metadb print the full /dev/dsk path, metastat the bare slice c2t1d0s0, and metaset the bare
    // disk c2t1d0. Rows marked false come close without being a use: a longer disk number, a file
    // in another folder, a line behind a comment sign, or no output at all.
    const Case cases[] = {
        {"swap area", "swap -l 2>/dev/null", swapHeader + "/dev/dsk/c2t1d0s1   32,17      8  205624  192720\n", true},
        {"dedicated dump device", "dumpadm 2>/dev/null",
         "      Dump content: kernel pages\n       Dump device: /dev/dsk/c2t1d0s1 (dedicated)\n"
         "Savecore directory: /var/crash/host\n  Savecore enabled: yes\n",
         true},
        {"state database replica", "metadb 2>/dev/null",
         metadbHeader + "     a m  p  luo        16              8192            /dev/dsk/c2t1d0s7\n", true},
        {"metadevice component", "metastat -a -p 2>/dev/null", "d10 -m d11 1\nd11 1 1 c2t1d0s0\n", true},
        {"disk-set drive", "metaset 2>/dev/null",
         "\nSet name = blue, Set number = 1\n\nHost                Owner\n  host             Yes\n\nDrive    "
         "Dbase\n\nc2t1d0   Yes  \n",
         true},
        {"file system in the vfstab", "",
         "#device\tdevice\tmount\n/dev/dsk/c2t1d0s6\t/dev/rdsk/c2t1d0s6\t/data\tufs\t2\tyes\t-\n", true},
        {"swap area in the vfstab", "", "/dev/dsk/c2t1d0s1\t-\t-\tswap\t-\tno\t-\n", true},
        {"swap area on another disk", "swap -l 2>/dev/null", swapHeader + "/dev/dsk/c2t1d01s1 32,17 8 205624 205624\n",
         false},
        {"swap file named like a slice", "swap -l 2>/dev/null", swapHeader + "/export/c2t1d0s1 - 16 4096 4096\n",
         false},
        {"dump device on another disk", "dumpadm 2>/dev/null", "       Dump device: /dev/dsk/c2t1d01s1 (swap)\n",
         false},
        {"vfstab line commented out", "", "#/dev/dsk/c2t1d0s6\t/dev/rdsk/c2t1d0s6\t/data\tufs\t2\tyes\t-\n",
         false},
        {"no replicas, no metadevices", "metadb 2>/dev/null", "", false},
    };
    const PartitionProp pp(0, true, 0, 1, -1, -1);
    const std::string prtvtoc = "prtvtoc '/dev/dsk/c2t1d0s2' 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ";
    for (const Case& c : cases) {
        // Answers have to go as well as the recorded commands: a swap area reported in one row
        // would otherwise still be reported in the next, and a row expecting success would fail.
        stub.answers.clear();
        stub.commands.clear();
        stub.answer(prtvtoc, "34\n");
        // Rewritten for each row, and empty when the row is about a command, so an entry of an
        // earlier row cannot cause the refusal.
        std::ofstream(dir.file("vfstab"), std::ios::trunc) << (*c.cmd ? "" : c.answer);
        // Everything but swap answers with exit code 1, both in rows that are in use and in rows
        // that are not. The text printed therefore has to decide: the dump device on c2t1d0 is
        // refused and the one on c2t1d01 is accepted, with the same exit code.
        if (*c.cmd) stub.answer(c.cmd, c.answer, std::string(c.cmd).compare(0, 4, "swap") == 0 ? 0 : 1);
        std::string partDev = "x";
        bool makeFs = false, extendFs = false;
        const int rc = dm.fetchPartition(staging(), pp, partDev, false, makeFs, extendFs, false, "j");
        const bool formatted = std::any_of(stub.commands.begin(), stub.commands.end(),
                                           [](const std::string& cmd) { return cmd.find("format") != std::string::npos; });
        if (c.inUse) {
            // Three things together make a refusal: the code 5049, no format command, and a
            // partDev that still holds the x put in before the call.
            EXPECT_EQ(5049, rc) << c.name;
            EXPECT_FALSE(formatted) << c.name;
            EXPECT_EQ("x", partDev) << c.name;
        } else {
            EXPECT_EQ(0, rc) << c.name;
            EXPECT_TRUE(formatted) << c.name;
            EXPECT_EQ("/dev/dsk/c2t1d0s0", partDev) << c.name;
        }
    }
}

// The rows compare the whole list of commands, so they fix the order as well: first the probes,
// then newfs on the slice asked for, then newfs on slice 0 if the first run failed.
TEST_F(DiskTest, MakeFileSystems) {
    // newfs gets the raw device, not the block device passed to makeFS. The echo gives it one
    // empty line to read, so that a question finds input instead of waiting for a terminal.
    const std::string newfs6 = "echo | newfs  '/dev/rdsk/c2t1d0s6' 2>/dev/null ";
    const std::string newfs0 = "echo | newfs  '/dev/rdsk/c2t1d0s0' 2>/dev/null ";
    // The host's uses of the disk are asked for before anything is written; a swap area
    // on another slice of it keeps the file system from being made.
    const std::vector<std::string> probes = {"swap -l 2>/dev/null", "dumpadm 2>/dev/null", "metadb 2>/dev/null",
                                             "metastat -a -p 2>/dev/null", "metaset 2>/dev/null"};
    // The swap area is on slice 1 while the file system is meant for slice 6. The check therefore
    // has to compare disks, not slices.
    const std::string swapOnS1 = "swapfile             dev  swaplo blocks   free\n"
                                 "/dev/dsk/c2t1d0s1   32,17      8  205624  192720\n";
    struct Case {
        const char* name;
        const char* type;
        std::vector<std::pair<std::string, int>> answers;
        int rc;
        const char* dev;
        std::vector<std::string> commands;  // after the probes
        // The default lets the rows for a free disk leave this field out. An empty string means
        // that the swap probe gets no special answer.
        std::string swap = "";
    };
    // When the second run succeeds on slice 0, dev still names slice 6, so the caller's device
    // name is not changed by the fallback. The same swap area gives 5183 for ufs and 5438 for zfs.
    const Case cases[] = {
        {"ufs", "ufs", {{newfs6, 0}}, 0, "/dev/dsk/c2t1d0s6", {newfs6}},
        {"empty type is ufs", "", {{newfs6, 0}}, 0, "/dev/dsk/c2t1d0s6", {newfs6}},
        {"second run on slice 0", "ufs", {{newfs6, 1}, {newfs0, 0}}, 0, "/dev/dsk/c2t1d0s6", {newfs6, newfs0}},
        {"both runs fail", "ufs", {{newfs6, 1}, {newfs0, 1}}, 5183, "/dev/dsk/c2t1d0s6", {newfs6, newfs0}},
        {"disk in use", "ufs", {{newfs6, 0}}, 5183, "/dev/dsk/c2t1d0s6", {}, swapOnS1},
        {"disk in use, zfs", "zfs", {}, 5438, "/dev/dsk/c2t1d0s6", {}, swapOnS1},
    };
    for (const Case& c : cases) {
        stub.answers.clear();
        stub.commands.clear();
        for (const auto& a : c.answers) stub.answer(a.first, "", a.second);
        if (!c.swap.empty()) stub.answer("swap -l 2>/dev/null", c.swap);
        FileSystemProp in, out;
        in.setDisplayName(c.type);
        in.setBlkSize(8192);
        std::string dev = "/dev/dsk/c2t1d0s6";
        EXPECT_EQ(c.rc, dm.makeFS(dev, "", in, out, false)) << c.name;
        EXPECT_EQ(c.dev, dev) << c.name;
        // The first use found ends the probes.
        std::vector<std::string> expected = c.swap.empty() ? probes : std::vector<std::string>{probes[0]};
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(expected, stub.commands) << c.name;
        // These hold for each row, including those that fail and the zfs row that is refused: out
        // is filled in with ufs, rw and the caller's block size before the outcome is known.
        EXPECT_EQ("ufs", out.getDisplayName()) << c.name;
        EXPECT_EQ("rw", out.getMountOptions()) << c.name;
        EXPECT_EQ(8192, out.getBlkSize()) << c.name;
    }

    stub.commands.clear();
    FileSystemProp in, out;
    in.setDisplayName("zfs");
    std::string dev = "/dev/dsk/c2t1d0s2";
    // Unknown commands exit 127 here: a failed pool creation.
    EXPECT_EQ(5438, dm.makeFS(dev, "", in, out, false));
    EXPECT_EQ("/dev/dsk/c2t1d0s2", dev);

    // Each lambda is called on the spot to build a property object with just a name. Of the three
    // types only ufs is reported as not expandable.
    EXPECT_TRUE(dm.isExpandable([] { FileSystemProp p; p.setDisplayName("zfs"); return p; }()));
    EXPECT_TRUE(dm.isExpandable([] { FileSystemProp p; p.setDisplayName("nfs"); return p; }()));
    EXPECT_FALSE(dm.isExpandable([] { FileSystemProp p; p.setDisplayName("ufs"); return p; }()));
    EXPECT_EQ(0, dm.extendFS("d", "s", in, out));
}

TEST_F(DiskTest, ZfsPoolMadeOnTheWholeDisk) {
    // Every command succeeds: the pool's name comes back in dev.
    class AllOk : public StubUtils {
    public:
        using StubUtils::runPopenCmd;
        // Registers an empty answer for whatever command arrives and only then passes it on, so no
        // command can be unknown. Empty output from the probes also means that no use of the disk
        // is found, which lets the pool creation go ahead.
        int runPopenCmd(const std::string& cmd, int& exitcode, bool lf, uint64_t lines, std::string& out,
                        bool logCmd) override {
            answer(cmd, "");
            return StubUtils::runPopenCmd(cmd, exitcode, lf, lines, out, logCmd);
        }
    } ok;
    FileSystemProp in, out;
    in.setDisplayName("zfs");
    std::string dev = "/dev/dsk/c2t1d0s2";
    ASSERT_EQ(0, dm.makeFS(dev, "", in, out, false));
    // The host's uses of the disk are asked for first (five probes).
    ASSERT_EQ(7u, ok.commands.size());
    ok.commands.erase(ok.commands.begin(), ok.commands.begin() + 5);
    // The slice c2t1d0s2 was passed in, but the pool is made on the whole disk, so the slice is
    // cut from the name. dev already holds the new pool name at this point, which is why it can be
    // used to build the expected command.
    EXPECT_EQ("zpool create '" + dev + "' '/dev/dsk/c2t1d0' 2>/dev/null ", ok.commands[0]);
    EXPECT_EQ(0u, dev.find("kdr_pool_"));
    EXPECT_EQ("zfs", out.getDisplayName());
    // The pool's mount point: nothing is mounted there in the table, so it is unmounted by path.
    EXPECT_EQ("umount '/" + dev + "'", ok.commands[1]);
}

TEST_F(DiskTest, ZfsPoolIsMadeUnderThePoolCommandLock) {
    // Another thread's pool command holds the lock for 3 s: the create waits for it.
    std::mutex& poolLock = Zpool::instance().getZpoolCmdLock();
    // Taken before the thread is started; otherwise the maker could get the lock first and the
    // test would prove nothing.
    std::unique_lock<std::mutex> held(poolLock);
    std::atomic<bool> done{false};
    const auto started = std::chrono::steady_clock::now();
    // Written by the maker thread and read only after join, which orders the two accesses, so a
    // plain variable is enough. The flag done is read while the thread runs and has to be atomic.
    std::chrono::steady_clock::duration took{};
    std::thread maker([&] {
        FileSystemProp in, out;
        in.setDisplayName("zfs");
        std::string dev = "/dev/dsk/c2t1d0s2";
        // The result is ignored on purpose: zpool create has no answer in this stub and fails. The
        // test is about when the command is run, not how it ends.
        dm.makeFS(dev, "", in, out, false);
        took = std::chrono::steady_clock::now() - started;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(std::none_of(stub.commands.begin(), stub.commands.end(),
                             [](const std::string& c) { return c.compare(0, 13, "zpool create ") == 0; }));
    // The lock must be released before join. In the other order this thread would wait for the
    // maker while the maker waits for the lock, and the test would hang.
    held.unlock();
    maker.join();
    // The clock was started after the lock was taken and before the thread existed, so a create
    // that waited cannot have taken less than the three seconds of the sleep.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_EQ(1, std::count_if(stub.commands.begin(), stub.commands.end(),
                               [](const std::string& c) { return c.compare(0, 13, "zpool create ") == 0; }));
}

// With true as the last argument the file system is first only checked, and the exit code of that
// check decides whether an error is returned or a repair follows. With false the repair is run at
// once.
TEST_F(DiskTest, FileSystemChecks) {
    const std::string check = "fsck -F 'ufs' -m '/dev/rdsk/c2t1d0s0' >/dev/null 2>&1 ";
    const std::string repair = "fsck -F 'ufs' -y '/dev/rdsk/c2t1d0s0' >/dev/null 2>&1";
    struct Case {
        int exit;
        int rc;
        bool repaired;
    };
    // Only 32 becomes an error, and only 137 leads to a repair, seen as a second command. The
    // codes 33 and 34 count as success just like 0, so a test for nonzero would not do here.
    for (const Case& c : {Case{0, 0, false}, Case{32, 5506, false}, Case{33, 0, false}, Case{34, 0, false},
                          Case{137, 0, true}}) {
        stub.commands.clear();
        stub.answer(check, "", c.exit);
        FileSystemProp p;
        p.setDisplayName("ufs");
        EXPECT_EQ(c.rc, dm.fsckFS("/dev/dsk/c2t1d0s0", p, true)) << c.exit;
        EXPECT_EQ(c.repaired ? 2u : 1u, stub.commands.size()) << c.exit;
    }
    stub.commands.clear();
    FileSystemProp p;
    p.setDisplayName("ufs");
    EXPECT_EQ(0, dm.fsckFS("/dev/dsk/c2t1d0s0", p, false));
    EXPECT_EQ(std::vector<std::string>{repair}, stub.commands);
    // For these two types the call succeeds without running anything, even when a check is asked
    // for.
    for (const char* type : {"nfs", "rawfs"}) {
        stub.commands.clear();
        p.setDisplayName(type);
        EXPECT_EQ(0, dm.fsckFS("/dev/dsk/c2t1d0s0", p, true));
        EXPECT_TRUE(stub.commands.empty()) << type;
    }
}

TEST_F(DiskTest, MountsJudgedByTheTable) {
    FileSystemProp raw, ufs, nfs;
    raw.setDisplayName("rawfs");
    ufs.setDisplayName("ufs");
    nfs.setDisplayName("nfs");
    // Mount points are folders of the test's own: a mount goes only on a folder reached by
    // root's links.
    const std::string m = dir.file("m"), other = dir.file("other");
    ::mkdir(m.c_str(), 0755);
    ::mkdir(other.c_str(), 0755);
    std::vector<std::string> none;
    // An empty list of mount points is refused with 5380. The raw type in the next case succeeds
    // with a mount point but runs no command, as there is no file system to mount.
    EXPECT_EQ(5380, dm.mountDev("/dev/dsk/c2t1d0s0", none, "", "j", ufs, false));
    std::vector<std::string> mp(1, m);
    EXPECT_EQ(0, dm.mountDev("/dev/dsk/c2t1d0s0", mp, "", "j", raw, false));
    EXPECT_TRUE(stub.commands.empty());

    // Mounted elsewhere: given up after the first attempt.
    dm.setMounts({{"/dev/dsk/c2t1d0s0", "/elsewhere", "ufs"}});
    EXPECT_EQ(5184, dm.mountFS("/dev/dsk/c2t1d0s0", m, "", ufs));
    const std::string mount = "mount -F 'ufs' -o 'onerror=umount' '/dev/dsk/c2t1d0s0' '" + m + "' 2>/dev/null ";
    // One attempt gives two commands: the device itself and then slice 0 of the same disk. Here
    // the device already is slice 0, so the same text is counted twice. The slice 6 case below
    // separates the two, with four attempts giving four commands for each name.
    EXPECT_EQ(2, std::count(stub.commands.begin(), stub.commands.end(), mount));

    // Options: empty items dropped; the error policy only on UFS; none at all without -o.
    stub.commands.clear();
    // The mount point is in the table, but for another device, so slice 6 is seen neither there
    // nor elsewhere. That is why the call goes through all its attempts instead of stopping after
    // the first.
    dm.setMounts({{"srv:/x", m, "nfs"}});
    // The double comma and the comma at the end leave empty items. They must disappear, so that
    // the option text becomes rw,largefiles,onerror=umount without a gap.
    ufs.setMountOptions("rw,,largefiles,");
    EXPECT_EQ(5184, dm.mountFS("/dev/dsk/c2t1d0s6", m, "", ufs));
    EXPECT_EQ(4, std::count(stub.commands.begin(), stub.commands.end(),
                            "mount -F 'ufs' -o 'rw,largefiles,onerror=umount' '/dev/dsk/c2t1d0s6' '" + m +
                                "' 2>/dev/null "));
    EXPECT_EQ(4, std::count(stub.commands.begin(), stub.commands.end(),
                            "mount -F 'ufs' -o 'rw,largefiles,onerror=umount' '/dev/dsk/c2t1d0s0' '" + m +
                                "' 2>/dev/null "));
    // The mount command has no answer and fails, and still the result is 0: the table shows srv:/x
    // on m, and the table decides. The command has no -o, since nfs gets no error policy and no
    // options were given.
    EXPECT_EQ(0, dm.mountFS("srv:/x", m, "", [] { FileSystemProp p; p.setDisplayName("nfs"); return p; }()));
    EXPECT_EQ("mount -F 'nfs' 'srv:/x' '" + m + "' 2>/dev/null ", stub.commands[stub.commands.size() - 1]);

    // A ZFS dataset already at its mount point needs no mount; elsewhere is 5184.
    FileSystemProp zfs;
    zfs.setDisplayName("zfs");
    dm.setMounts({{"pool/fs", m, "zfs"}});
    EXPECT_EQ(0, dm.mountFS("pool/fs", m, "", zfs));
    EXPECT_EQ(5184, dm.mountFS("pool/fs", other, "", zfs));

    // umountFS: a dataset is judged by the table, a path by umount's exit.
    stub.commands.clear();
    // The dataset is still in the table after the attempt, hence 5386. Once the table is empty the
    // same call gives 0, although no command was given a different answer.
    EXPECT_EQ(5386, dm.umountFS("pool/fs", false));
    dm.setMounts({});
    EXPECT_EQ(0, dm.umountFS("pool/fs", false));
    // The dataset goes to the ZFS unmount, never to the system's umount.
    EXPECT_TRUE(std::none_of(stub.commands.begin(), stub.commands.end(),
                             [](const std::string& c) { return c.compare(0, 6, "umount") == 0; }));
    // Only the forced form has an answer. The plain form of the last call is therefore an unknown
    // command with a failing exit, which gives 5386 for a path.
    stub.answer("umount -f '" + m + "'", "");
    EXPECT_EQ(0, dm.umountFS(m, true));
    EXPECT_EQ(5386, dm.umountFS(m, false));

    // Server and path are quoted separately with the colon between them, so the blank in the path
    // stays inside one shell word. The user and password passed in do not show up in the command
    // at all.
    stub.answer("mount -F nfs -o 'vers=3' 'srv':'/x y' '" + m + "' 2>&1", "");
    EXPECT_EQ(0, dm.mountNFS("srv", "/x y", "u", "p", m, "vers=3"));
    EXPECT_EQ(5184, dm.mountNFS("srv", "/x y", "u", "p", m, ""));
    EXPECT_EQ("mount -F nfs 'srv':'/x y' '" + m + "' 2>&1", stub.commands.back());
}

TEST_F(DiskTest, MountHoldingAPath) {
    // Case B: a local file system is decided by device number.
    dm.setMounts({{"/dev/dsk/c0t0d0s0", "/", "ufs"},
                  {"/dev/dsk/c0t1d0s7", "/export/home", "ufs", "rw,logging"},
                  {"srv:/net", "/net", "nfs"},
                  {"srv:/a", "/net/a", "nfs"},
                  {"pool/fs", "/pool/fs", "zfs"}});
    // The second argument is the device number. A file belongs to the local mount whose folder has
    // the same number: /export/home/u/f has 2, as does /export/home, while /etc/passwd has 1, as
    // does the root. The 9 of the block devices matches no folder, so it cannot decide a row by
    // accident.
    dm.node("/dev/dsk/c0t0d0s0", 9, S_IFBLK);
    dm.node("/dev/dsk/c0t1d0s7", 9, S_IFBLK);
    dm.node("/", 1, S_IFDIR);
    dm.node("/export/home", 2, S_IFDIR);
    dm.node("/export/home/u/f", 2, S_IFREG);
    dm.node("/etc/passwd", 1, S_IFREG);
    dm.node("/net", 3, S_IFDIR);
    dm.node("/net/a", 4, S_IFDIR);
    dm.node("/net/a/b", 4, S_IFREG);
    dm.node("/net/ab", 3, S_IFREG);
    struct Case {
        const char* path;
        int rc;
        const char* mntdir;
        const char* mntdev;
        bool network;
    };
    // Network mounts are found by path, and the deepest one wins: /net/a/b belongs to /net/a and
    // not to /net. The name /net/ab only starts with the same letters and belongs to /net, so the
    // comparison has to end at a slash. A path without a node fails with 5422.
    const Case cases[] = {
        {"/export/home/u/f", 0, "/export/home", "/dev/dsk/c0t1d0s7", false},
        {"/etc/passwd", 0, "/", "/dev/dsk/c0t0d0s0", false},
        {"/net/a/b", 0, "/net/a", "srv:/a", true},
        {"/net/ab", 0, "/net", "srv:/net", true},
        {"/net/a", 0, "/net/a", "srv:/a", true},
        {"/nowhere", 5422, "-", "-", false},
    };
    for (const Case& c : cases) {
        // The dashes are marks. The row for the missing path expects them back, which shows that a
        // failed lookup writes neither folder nor device.
        std::string dir = "-", dev = "-", type, opts;
        bool network = false;
        EXPECT_EQ(c.rc, dm.getMountProp(c.path, dir, dev, type, opts, network)) << c.path;
        EXPECT_EQ(c.mntdir, dir) << c.path;
        EXPECT_EQ(c.mntdev, dev) << c.path;
        EXPECT_EQ(c.network, network) << c.path;
    }
    std::string dir, dev, type;
    ASSERT_EQ(0, dm.getMountProp("/export/home/u/f", dir, dev, type));
    EXPECT_EQ("ufs", type);
    // A file whose device no mount shares, with no share above it.
    dm.setMounts({{"/dev/dsk/c0t1d0s7", "/export/home", "ufs"}});
    EXPECT_EQ(5395, dm.getMountProp("/etc/passwd", dir));

    dm.setMounts({{"/dev/md/set1/dsk/d10", "/a", "ufs"}, {"/dev/md/dsk/d1", "/b", "ufs"},
                  {"/dev/md/set1/dsk/d11", "/c", "ufs"}, {"pool1", "/pool1", "zfs"}, {"pool1/fs", "/pool1/fs", "zfs"},
                  {"pool10/fs", "/pool10/fs", "zfs"}, {"/dev/dsk/c1t0d0s0/", "/d", "ufs"}, {"srv:/e", "/e", "nfs"}});
    std::vector<std::string> mps;
    // Only metadevices with set1 in their path count, so the local d1 on /b is left out, and the
    // results keep the order of the table.
    EXPECT_EQ(0, dm.findDSMountPoint("set1", mps));
    EXPECT_EQ((std::vector<std::string>{"/a", "/c"}), mps);
    std::vector<std::string> devs;
    // The pool itself and its datasets are wanted. pool10/fs starts with the same letters but is
    // another pool, so the name must end or be followed by a slash.
    EXPECT_EQ(0, dm.findPoolDevList("pool1", devs));
    EXPECT_EQ((std::vector<std::string>{"pool1", "pool1/fs"}), devs);
    // A slash at the end of a name counts on neither side, the table's or the caller's.
    const std::pair<const char*, const char*> named[] = {
        {"/dev/dsk/c1t0d0s0", "/d"}, {"/dev/dsk/c1t0d0s0/", "/d"}, {"srv:/e", "/e"}, {"srv:/e/", "/e"}, {"srv:/", ""}};
    for (const auto& n : named) EXPECT_EQ(n.second, dm.getDevMountpoint(n.first)) << n.first;
    // Mount points are compared as given: with the slash at its end /d/ finds nothing, although
    // the table has /d. This differs from the device names just above.
    EXPECT_EQ("", dm.getMountpointDev("/d/"));
    EXPECT_EQ("pool1/fs", dm.getMountpointDev("/pool1/fs"));
}

// The share above a path is judged where the path really leads: a link or ".." inside
// one share's folder that leads into another share is that other share's.
TEST_F(DiskTest, MountHoldingAPathReachedThroughLinks) {
    // This test builds real folders and links, so the manager has to look at the file system
    // itself and not at the table of nodes the other tests fill in.
    dm.realStat = true;
    // The temporary folder may itself be reached through a link. Resolving it first makes the
    // mount folders in the table agree with the resolved paths the lookup arrives at. realpath
    // allocates the result when given a null buffer, so it is copied into t and then freed.
    char* top = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(nullptr, top);
    const std::string t = top;
    std::free(top);
    for (const char* d : {"/a", "/b", "/b/sub", "/ab"}) ASSERT_EQ(0, ::mkdir((t + d).c_str(), 0755));
    std::ofstream(t + "/b/sub/f") << "x";
    std::ofstream(t + "/ab/g") << "x";
    ASSERT_EQ(0, ::symlink((t + "/b/sub").c_str(), (t + "/a/tob").c_str()));
    // A relative target is resolved from the folder that holds the link, so ../ab inside /a leads
    // to the sibling /ab. The link to /b/sub is absolute, so both kinds are covered.
    ASSERT_EQ(0, ::symlink("../ab", (t + "/a/toab").c_str()));
    ASSERT_EQ(0, ::symlink((t + "/a").c_str(), (t + "/ab/toa").c_str()));
    dm.setMounts({{"srv:/a", t + "/a", "nfs"}, {"srv:/b", t + "/b", "nfs"}, {"srv:/ab", t + "/ab", "nfs"}});
    struct Case {
        std::string path, mntdev;
    };
    // Take /a/tob/f: as text it lies below the share srv:/a, but tob leads to /b/sub, so the file
    // is /b/sub/f and belongs to srv:/b. The folder /ab is there so that /a does not match it by
    // its first letters.
    const Case cases[] = {
        {t + "/b/sub/f", "srv:/b"},
        {t + "/a/tob/f", "srv:/b"},
        {t + "/a/tob", "srv:/b"},
        {t + "/a/../b/sub/f", "srv:/b"},
        {t + "/a/toab/g", "srv:/ab"},
        {t + "/a/toab", "srv:/ab"},
        {t + "/ab/toa", "srv:/a"},
        {t + "/a/", "srv:/a"},
        {t + "/a", "srv:/a"},
    };
    for (const Case& c : cases) {
        std::string mntdir, mntdev, type, opts;
        bool network = false;
        EXPECT_EQ(0, dm.getMountProp(c.path, mntdir, mntdev, type, opts, network)) << c.path;
        EXPECT_EQ(c.mntdev, mntdev) << c.path;
        // The first five characters of the device are srv:/ and are cut off, so srv:/b becomes /b.
        // The mount folder without the resolved top must be the same.
        EXPECT_EQ("/" + c.mntdev.substr(5), mntdir.substr(t.size())) << c.path;
        EXPECT_TRUE(network) << c.path;
    }
}

// A table that cannot be read shows nothing mounted: that proves no unmount, and a LUN
// whose mounts cannot be looked up is not one without mounts.
TEST_F(DiskTest, UnreadableTableIsNoProofOfAnUnmount) {
    const std::string m = dir.file("m");
    ::mkdir(m.c_str(), 0755);
    dm.setMounts({{"pool/fs", m, "zfs"}, {"/dev/dsk/c2t1d0s0", m + "/u", "ufs"}});
    dm.lunDevices[kLun] = {"/dev/dsk/c2t1d0s0"};
    LunDesc lun;
    lun.lunUuid = kLun;
    std::vector<LunDesc> luns(1, lun);
    std::vector<std::string> mps, devs;
    // A first run with a readable table shows that the setup does find the mount. Without it, the
    // errors below could come from a wrong setup instead of the unreadable table.
    ASSERT_EQ(0, dm.findLunMountpoints(luns, mps, devs));
    EXPECT_EQ((std::vector<std::string>{m + "/u"}), mps);
    EXPECT_EQ(5386, dm.umountFS("pool/fs", false));

    dm.tableUnreadable();
    struct Case {
        const char* what;
        std::function<int()> call;
        int rc;
    };
    // The two kinds of error stay apart: 5386 where an unmount could not be shown to have worked,
    // and 5005 where the mounts of a LUN could not be looked up. None of the rows may answer 0
    // with an empty list.
    const Case cases[] = {
        {"dataset unmount", [&] { return dm.umountFS("pool/fs", false); }, 5386},
        {"mount points of a LUN", [&] { mps.clear(); return dm.findLunMountpoints(luns, mps, devs); }, 5005},
        {"unmount of a LUN's file systems", [&] { return dm.unmountLun(luns, devs); }, 5005},
        {"unmount of a mount point", [&] { return dm.unmountMntpt(m + "/u", false, false); }, 5386},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.call()) << c.what;
}

TEST_F(DiskTest, LunFileSystemsMountedOneInsideTheOtherGoInnerFirst) {
    const std::string m = dir.file("m");
    ::mkdir(m.c_str(), 0755);
    ::mkdir((m + "/in").c_str(), 0755);
    // As the host's umount: a folder with a file system mounted below it is busy.
    struct Umount : StubUtils {
        // A local struct cannot reach the test's members, so it is given the manager by pointer
        // after it has been built.
        TestDm* dm = nullptr;
        std::vector<std::vector<std::string>> mounts;
        using StubUtils::runPopenCmd;
        int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& out,
                        bool logCmd) override {
            if (cmd.compare(0, 8, "umount '") != 0)
                return StubUtils::runPopenCmd(cmd, exitcode, logfailure, lines, out, logCmd);
            commands.push_back(cmd);
            // Eight characters of command and opening quote are cut at the front and one quote at
            // the end, nine in all. For umount '/m' the text has 11 characters, so two remain: /m.
            const std::string path = cmd.substr(8, cmd.size() - 9);
            exitcode = 0;
            // The slash is part of the comparison, so only entries truly below the folder make it
            // busy. With both file systems mounted, m is refused because of m/in, and m/in itself
            // can go.
            for (const auto& e : mounts)
                if (e[1].compare(0, path.size() + 1, path + "/") == 0) exitcode = 16;
            // Only a successful unmount takes the entry out, and the manager's table is updated at
            // once. The outer folder can therefore be unmounted by a later command in the same
            // call.
            if (exitcode == 0) {
                mounts.erase(std::remove_if(mounts.begin(), mounts.end(),
                                            [&](const std::vector<std::string>& e) { return e[1] == path; }),
                             mounts.end());
                dm->setMounts(mounts);
            }
            return 0;
        }
    } umount;
    umount.dm = &dm;
    umount.mounts = {{"/dev/dsk/c2t1d0s0", m, "ufs"}, {"/dev/dsk/c2t1d0s6", m + "/in", "ufs"}};
    dm.setMounts(umount.mounts);
    // The outer device is listed first on purpose: working through the devices in this order would
    // meet the busy folder first and fail the last check.
    dm.lunDevices[kLun] = {"/dev/dsk/c2t1d0s0", "/dev/dsk/c2t1d0s6"};
    LunDesc lun;
    lun.lunUuid = kLun;
    std::vector<LunDesc> luns(1, lun);
    std::vector<std::string> devs;
    EXPECT_EQ(0, dm.unmountLun(luns, devs));
    EXPECT_TRUE(umount.mounts.empty());
    const auto first = std::find_if(umount.commands.begin(), umount.commands.end(),
                                    [](const std::string& c) { return c.compare(0, 7, "umount ") == 0; });
    // With both entries gone the result is right, but that alone would also pass if the outer
    // folder had been tried, refused and tried again. The first umount command shows that the
    // inner one was chosen from the start.
    EXPECT_EQ("umount '" + m + "/in'", first == umount.commands.end() ? "" : *first);
}

TEST_F(DiskTest, VolumeMetadataWritten) {
    dm.labels["/dev/rdsk/c2t1d0s0"] = efi(0);
    dm.disk("/dev/rdsk/c2t1d0s0", kLun);
    dm.node("/dev/dsk/c2t1d0s0", 9, S_IFBLK);
    struct Case {
        const char* display;
        const char* mountOptions;
        const char* fsType;
        bool logVolume;
    };
    // The name nfs3 is written down as ufs, whereas logdev keeps its name and gets isLogVolume as
    // well. Empty mount options leave the attribute out rather than writing it empty.
    const Case cases[] = {
        {"ufs", "rw", "ufs", false},
        {"nfs3", "", "ufs", false},
        {"logdev", "rw", "logdev", true},
    };
    // The numbers come from slice 0 of the EFI label: 34 * 512 = 17408 for the start and 114620 *
    // 512 = 58685440 for the length. The volume's own uniqueId joins the LUN id with the same two
    // numbers, separated by colons.
    const std::string ext = "uniqueId=\"" + kLun + "\" volumeLength=\"58685440\" volumeStartOffset=\"17408\"";
    for (const Case& c : cases) {
        FileSystemProp p;
        p.setDisplayName(c.display);
        p.setMountOptions(c.mountOptions);
        p.setBlkSize(8192);
        std::string meta;
        ASSERT_EQ(0, dm.getFsMetadata("/dev/dsk/c2t1d0s0", p, "/mnt/x", {}, meta)) << c.display;
        const std::string options = *c.mountOptions ? std::string("mountOptions=\"") + c.mountOptions + "\" " : "";
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolume blockSize=\"8192\" fsType=\"" +
                      std::string(c.fsType) + "\" isLVM=\"false\" " +
                      (c.logVolume ? "isLogVolume=\"true\" " : "") + options + "mountPoint=\"/mnt/x\" uniqueId=\"" + kLun +
                      ":17408:58685440\" volName=\"/dev/dsk/c2t1d0s0\"><hostObject " + ext + "/></logicalVolume>",
                  meta)
            << c.display;
    }
    FileSystemProp p;
    p.setDisplayName("ufs");
    // A slice whose disk answers its LUN id and then cannot be opened for its label: the
    // failure, never the marker of a disk without page 0x83.
    std::string meta;
    // Only the labels are removed; the disk still answers its LUN id. This separates a label that
    // cannot be opened from a disk without an id.
    dm.labels.clear();
    EXPECT_EQ(5391, dm.getFsMetadata("/dev/dsk/c2t1d0s0", p, "/mnt/x", {}, meta));
    EXPECT_EQ(std::string::npos, meta.find("hostObject")) << meta;
    // Disk maps that do not name the LUN: the provider's error, the first stage kept.
    dm.labels["/dev/rdsk/c2t1d0s0"] = efi(0);
    // The map names a LUN that is not the one found, so no host object can be written. The
    // document stops after its first stage, where blockSize is -1 because p was given no size.
    EXPECT_EQ(5187, dm.getFsMetadata("/dev/dsk/c2t1d0s0", p, "/mnt/x", {DiskMapDetails("c", "0", "OTHER")}, meta));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolume blockSize=\"-1\" fsType=\"ufs\" "
              "mountPoint=\"/mnt/x\"/>",
              meta);
}

// The marker of a disk without page 0x83 is for a disk that says so; a device that is
// there and cannot be read fails the search, with nothing appended.
TEST_F(DiskTest, ExtentsOfADeviceThatCannotBeReadAreAFailure) {
    const std::string raw = "/dev/rdsk/c2t1d0s6", slice0 = "/dev/rdsk/c2t1d0s0", dev = "/dev/dsk/c2t1d0s6";
    dm.node(dev, 9, S_IFBLK);
    // Stands for an extent that an earlier device has already put into the list. It has to stay
    // first and unchanged whether the search succeeds or not.
    const LunExtent earlier("6D0C4E2EARLIER", 0, 1);
    struct Case {
        const char* name;
        std::function<void()> disk;
        int rc;
        const char* lun;  // of the one extent appended
    };
    // The slice's own path is asked first and then slice 0. The marker is written as soon as one
    // of them says the page is not supported, even if the other failed; when both fail the result
    // is 5399. A label read of -1 is also 5399 here, while getDeviceSize above gives 5387 for the
    // same answer.
    const Case cases[] = {
        {"the disk answers its LUN id", [&] { dm.disk(raw, kLun); }, 0, kLun.c_str()},
        {"a disk without page 0x83", [&] {
             dm.noPage83(raw);
             dm.noPage83(slice0);
         }, 0,
         "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED"},
        {"the slice's path fails, slice 0 has no page", [&] {
             dm.failingPath(raw);
             dm.noPage83(slice0);
         }, 0,
         "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED"},
        {"a path that fails", [&] {
             dm.failingPath(raw);
             dm.failingPath(slice0);
         }, 5399, nullptr},
        {"a disk that cannot be opened", [] {}, 5391, nullptr},
        {"a disk whose label cannot be opened", [&] {
             dm.disk(raw, kLun);
             dm.labels.erase(raw);
         }, 5391, nullptr},
        {"a disk whose label read fails with an I/O error", [&] {
             dm.disk(raw, kLun);
             dm.labels[raw].vtoc = -1;
         }, 5399, nullptr},
        {"an EFI disk whose label read fails with an I/O error", [&] {
             dm.disk(raw, kLun);
             dm.labels[raw].vtoc = -5;
             dm.labels[raw].efi = -1;
         }, 5399, nullptr},
    };
    for (const Case& c : cases) {
        dm.pages.clear();
        dm.inquiryFails.clear();
        // A good label is put back before the row's own setup runs, because some rows erase or
        // damage it. Calling the setup first would undo their change.
        dm.labels[raw] = vtoc(6);
        c.disk();
        std::vector<LunExtent> extents(1, earlier);
        std::vector<LunDesc> vdisks;
        EXPECT_EQ(c.rc, dm.findLunExtents(dev, extents, vdisks, false)) << c.name;
        // The list has two entries if a row names a LUN and one if it does not, so a failure must
        // not append anything.
        ASSERT_EQ(c.lun ? 2u : 1u, extents.size()) << c.name;
        EXPECT_EQ(earlier, extents[0]) << c.name;
        if (c.lun) {
            EXPECT_EQ(c.lun, extents[1].getUuid()) << c.name;
        }
    }
    // The volume metadata of a volume on such a device is not written either.
    dm.failingPath(raw);
    dm.failingPath(slice0);
    FileSystemProp p;
    p.setDisplayName("ufs");
    std::string meta;
    EXPECT_EQ(5399, dm.getFsMetadata(dev, p, "/mnt/x", {}, meta));
    EXPECT_EQ(std::string::npos, meta.find("hostObject")) << meta;
}

TEST_F(DiskTest, HostObjectsOfExtents) {
    const std::vector<LunExtent> three = {LunExtent("6D0C4E2A", 0, 10), LunExtent("6D0C4E2B", 512, 20),
                                          LunExtent("6D0C4E2C", 1024, 30)};
    std::string out;
    // The host objects come out in the reverse order of the extents: the last one given is written
    // first. Comparing the whole text fixes that order.
    ASSERT_EQ(0, dm.getLunExtentMetadata(three, "", {}, out));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hostObjects>"
              "<hostObject uniqueId=\"6D0C4E2C\" volumeLength=\"30\" volumeStartOffset=\"1024\"/>"
              "<hostObject uniqueId=\"6D0C4E2B\" volumeLength=\"20\" volumeStartOffset=\"512\"/>"
              "<hostObject uniqueId=\"6D0C4E2A\" volumeLength=\"10\" volumeStartOffset=\"0\"/></hostObjects>",
              out);
    const std::vector<DiskMapDetails> maps = {DiskMapDetails("compA", "0", "6D0C4E2A"),
                                              DiskMapDetails("compB", "1", "6D0C4E2B")};
    // The extent for 6D0C4E2B is matched with the second map, so its uniqueId is replaced by the
    // component name compB and the map's index 1 is added. The device path is cut down to its last
    // part for pvName.
    ASSERT_EQ(0, dm.getLunExtentMetadata({three[1]}, "pv1", maps, out, {"/dev/dsk/c1t0d0s0"}));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hostObjects><hostObject index=\"1\" pvName=\"c1t0d0s0\" "
              "pvUuid=\"pv1\" uniqueId=\"compB\" volumeLength=\"20\" volumeStartOffset=\"512\"/></hostObjects>",
              out);
    out = "untouched";
    // The maps know two of the three LUNs. 6D0C4E2C is missing, so the whole call fails and out
    // keeps its old text instead of receiving the two that were found.
    EXPECT_EQ(5187, dm.getLunExtentMetadata(three, "", maps, out));
    EXPECT_EQ("untouched", out);

    struct Case {
        const char* xml;
        int rc;
        uint64_t start, length;
    };
    // The last length is 2^64 - 512, which fits only an unsigned 64-bit number; together with the
    // start of 512 it comes to exactly 2^64. Each row that gives 5189 lacks an attribute or has a
    // number that is not made of digits alone.
    for (const Case& c : {Case{"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"5\"/>", 0, 0, 5},
                          Case{"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\"/>", 5189, 0, 0},
                          Case{"<hostObject volumeStartOffset=\"0\" volumeLength=\"5\"/>", 5189, 0, 0},
                          // Read whole and unsigned: no wrap of "-5", no cut of "5abc", no
                          // saturation of a length past 2^63.
                          Case{"<hostObject uniqueId=\"A\" volumeStartOffset=\"-5\" volumeLength=\"5\"/>", 5189, 0, 0},
                          Case{"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"5abc\"/>", 5189, 0, 0},
                          Case{"<hostObject uniqueId=\"A\" volumeStartOffset=\"512\" "
                               "volumeLength=\"18446744073709551104\"/>",
                               0, 512, 18446744073709551104ull}}) {
        XmlCommandPtr e(XmlCommand::deserialize(c.xml));
        std::vector<LunExtent> got;
        EXPECT_EQ(c.rc, dm.getLunExtentFromMetadata(e.get(), got)) << c.xml;
        // Also checks that a rejected element adds nothing to the list, and protects the access to
        // got[0].
        ASSERT_EQ(c.rc == 0 ? 1u : 0u, got.size()) << c.xml;
        if (c.rc == 0) {
            EXPECT_EQ(c.start, got[0].startOffset()) << c.xml;
            EXPECT_EQ(c.length, got[0].length()) << c.xml;
        }
    }
}

TEST_F(DiskTest, MountedVolumeFoundAgain) {
    struct Case {
        const char* name;
        std::string meta;
        int rc;
        const char* mountPointAttr;  // in the document afterwards; null: unchanged
        const char* voluuid;         // afterwards
    };
    // The volume model passes the volume's recorded device and mount point in: a
    // volume not found must not come back as found there.
    const std::string recordedDev = "/dev/dsk/c9t9d0s0", recordedMp = "/srv/gone";
    dm.setMounts({{"/dev/dsk/c2t1d0s0", "/kdr/mnt/a", "ufs"}, {"srv:/share", "/nfs/s", "nfs"}});
    dm.node("/dev/dsk/c2t1d0s0", 9, S_IFBLK);
    dm.node("/kdr/mnt/a", 5, S_IFDIR);
    dm.labels["/dev/rdsk/c2t1d0s0"] = efi(0);
    dm.disk("/dev/rdsk/c2t1d0s0", kLun);
    // Start and length equal slice 0 of the EFI label set above in bytes. All three values must
    // agree with what is read from the mounted disk for the volume to be recognised.
    const std::string ho = "<hostObject uniqueId=\"" + kLun + "\" volumeStartOffset=\"17408\" volumeLength=\"58685440\"/>";
    // The row by extents records c9t9d0s0, but its LUN is now found behind c2t1d0s0, so voluuid
    // changes to that name. ASM and NFS volumes are settled by their volName, and voluuid keeps
    // the recorded device. Unknown extents or none at all give 5179, while a damaged host object
    // or a wrong root gives 5189.
    const Case cases[] = {
        {"ASM", "<logicalVolume fsType=\"rawfs\" volName=\"DATA\"/>", 0, "DATA", "/dev/dsk/c9t9d0s0"},
        {"NFS", "<logicalVolume fsType=\"nfs\" volName=\"srv:/share\"/>", 0, "/nfs/s", "/dev/dsk/c9t9d0s0"},
        {"by extents", "<logicalVolume fsType=\"ufs\" volName=\"/dev/dsk/c9t9d0s0\">" + ho + "</logicalVolume>", 0,
         "/kdr/mnt/a", "/dev/dsk/c2t1d0s0"},
        {"no host object", "<logicalVolume fsType=\"ufs\" volName=\"x\"/>", 5179, nullptr, "/dev/dsk/c9t9d0s0"},
        {"extents of a LUN not mounted",
         "<logicalVolume fsType=\"ufs\" volName=\"/dev/dsk/c9t9d0s0\"><hostObject uniqueId=\"6D0C4E2FFFFF\" "
         "volumeStartOffset=\"17408\" volumeLength=\"58685440\"/></logicalVolume>",
         5179, nullptr, "/dev/dsk/c9t9d0s0"},
        {"bad host object", "<logicalVolume fsType=\"ufs\"><hostObject uniqueId=\"A\"/></logicalVolume>", 5189, nullptr,
         "/dev/dsk/c9t9d0s0"},
        {"not XML", "not xml", 5001, nullptr, "/dev/dsk/c9t9d0s0"},
        {"wrong root", "<volume/>", 5189, nullptr, "/dev/dsk/c9t9d0s0"},
    };
    for (const Case& c : cases) {
        // Fresh copies for each row, because the call may change all three. The recorded values
        // are put in so that a failed search can be seen to leave them alone.
        std::string meta = c.meta, voluuid = recordedDev, mp = recordedMp;
        EXPECT_EQ(c.rc, dm.scanMountedVolumeAndUpdateMetadata(meta, voluuid, mp, false)) << c.name;
        if (c.mountPointAttr)
            EXPECT_NE(std::string::npos, meta.find(std::string("mountPoint=\"") + c.mountPointAttr + "\"")) << c.name;
        else
            EXPECT_EQ(c.meta, meta) << c.name;
        EXPECT_EQ(c.voluuid, voluuid) << c.name;
        if (c.rc != 0) {
            EXPECT_EQ(recordedMp, mp) << c.name;
        }
    }
}

}  // namespace

// Extents that carry no LUN id (a disk without page 0x83, a metadevice, a volume backed
// up out of band) tell no volume from another: only the recorded device is the volume.
TEST_F(DiskTest, MountedVolumeWithoutLunIdIsItsRecordedDevice) {
    dm.setMounts({{"/dev/dsk/c0t0d0s0", "/", "ufs"},
                  {"/dev/md/dsk/d10", "/data10", "ufs"},
                  {"/dev/md/dsk/d1", "/data1", "ufs"},
                  {"/dev/dsk/c1t2d0s6", "/data", "ufs"},
                  {"/dev/dsk/c2t1d0s0", "/kdr/mnt/a", "ufs"},
                  {"srv:/share", "/nfs/s", "nfs"}});
    // Each mount point gets a number of its own, 21 to 26, so no two of them look like the same
    // file system.
    dev_t d = 20;
    for (const char* dev : {"/dev/dsk/c0t0d0s0", "/dev/md/dsk/d10", "/dev/md/dsk/d1", "/dev/dsk/c1t2d0s6",
                            "/dev/dsk/c2t1d0s0"})
        dm.node(dev, 9, S_IFBLK);
    for (const char* mp : {"/", "/data10", "/data1", "/data", "/kdr/mnt/a", "/nfs/s"}) dm.node(mp, ++d, S_IFDIR);
    dm.lvmVolumes = {"/dev/md/dsk/d10", "/dev/md/dsk/d1"};
    // Only c2t1d0 answers page 0x83.
    dm.labels["/dev/rdsk/c2t1d0s0"] = efi(0);
    dm.disk("/dev/rdsk/c2t1d0s0", kLun);
    // All rows use this same extent, with start and length 0. Since several mounted devices would
    // produce it too, matching by extent could pick any of them.
    const std::string none =
        "<hostObject uniqueId=\"INQUIRY_VPD_PAGE_83_NOT_SUPPORTED\" volumeStartOffset=\"0\" volumeLength=\"0\"/>";
    struct Case {
        const char* volName;
        int rc;
        const char* voluuid;
        const char* mountPoint;
    };
    // d1 and d10 are both mounted and d10 comes first in the table, so the recorded name has to be
    // compared whole. The last row is not mounted anywhere and must give 5179, even though other
    // volumes without an id are present.
    const Case cases[] = {
        {"/dev/dsk/c1t2d0s6", 0, "/dev/dsk/c1t2d0s6", "/data"},
        {"/dev/md/dsk/d1", 0, "/dev/md/dsk/d1", "/data1"},
        // Recorded out of band, its LUN id readable now.
        {"/dev/dsk/c2t1d0s0", 0, "/dev/dsk/c2t1d0s0", "/kdr/mnt/a"},
        // A share is written down as "ufs" with the marker for its extent.
        {"srv:/share", 0, "srv:/share", "/nfs/s"},
        {"/dev/dsk/c9t9d0s0", 5179, "", ""},
    };
    for (const Case& c : cases) {
        std::string meta = std::string("<logicalVolume fsType=\"ufs\" volName=\"") + c.volName + "\">" + none +
                           "</logicalVolume>";
        // Both start empty, unlike in the test before, so the values checked below can only come
        // from the call, and for the volume not found they must stay empty.
        std::string voluuid, mp;
        EXPECT_EQ(c.rc, dm.scanMountedVolumeAndUpdateMetadata(meta, voluuid, mp, false)) << c.volName;
        EXPECT_EQ(c.voluuid, voluuid) << c.volName;
        EXPECT_EQ(c.mountPoint, mp) << c.volName;
    }
}
