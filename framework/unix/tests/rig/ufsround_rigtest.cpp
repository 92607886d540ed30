// A staging LUN on the simulated host (run through in-simhost.sh) taken through a whole
// UFS round: labelled, given a file system, mounted with real files, described in its
// volume metadata, then a clone of it found, mounted and read back under the restore's
// mount point, and given up again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/vdsmanager/VdsManager.h"

using namespace unix_test;
using namespace rig;

namespace {

// This runs while globals are initialised, so the variable is in the environment before a test
// starts. The comma expression discards setenv's result and leaves the constant true.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);


// Only the tail tells one LUN from another, so LUNs present on the host together need different
// tails. The tests take theirs from separate ranges: 0B01, 0B11 and 0B21 onwards.
std::string id(const char* tail) { return std::string("6D0C4E2000000000000000000000") + tail; }

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Reads the mount table afresh on each call, so a check sees the state after the last command. Its
// fields are separated by tabs, and searching for "\t/srv/data\t" therefore does not match an
// entry for /srv/data/a.
std::string mnttab() { return TempDir::read("/etc/mnttab"); }

class UfsRound : public ManagerRigTest<OsdepVdsManager> {
protected:
    static LunDesc lun(const std::string& lunId) {
        LunDesc l;
        l.lunUuid = lunId;
        return l;
    }
    // Describes a staging volume of exactly one disk in the given state.
    static StagingVolumeDetails staging(const std::string& disk, StagingDiskDetails::DISK_STATE state) {
        StagingVolumeDetails svd;
        StagingDiskDetails d;
        d.setDiskName(disk);
        d.setDiskState(state);
        svd.getStagingDisks().push_back(d);
        return svd;
    }

    // Stands for both SAN port lists wherever a call wants them, as these tests restrict nothing
    // by port.
    std::vector<SanPortDetails> none_;
};

// Each step works on what the previous one left: the partition device feeds makeFS, its properties
// feed the mount, and the metadata feeds the clone's scan. ASSERT guards results that later steps
// need, while EXPECT lets the round go on.
TEST_F(UfsRound, BackupThenMountOfTheClone) {
    const std::string src = id("0B01"), copy = id("0B02");
    ctl("lun add " + src + " --size 64M --via fc:c6 --paths c6t5d0 --label none");
    LunDesc l = lun(src);
    std::string scanned;
    bool avoid = false;
    ASSERT_EQ(0, m_.scanLun(l, scanned, avoid, none_, none_, nullptr, true, false, 3));
    // Without a label the scan answers slice 2. After labelling below, the same disk is used
    // through slice 0.
    EXPECT_EQ("/dev/dsk/c6t5d0s2", scanned);

    // One unformatted disk: labelled EFI, slice 0, a file system to make.
    clearCommandsLog();
    std::string partDev;
    // Both flags start opposite to the expected answers, so the checks pass only if fetchPartition
    // really sets them.
    bool makeFs = false, extendFs = true;
    const PartitionProp whole(0, true, 0, 1, -1, -1);
    ASSERT_EQ(0, m_.fetchPartition(staging("/dev/dsk/c6t5d0", StagingDiskDetails::UNFORMATTED), whole, partDev,
                                   false, makeFs, extendFs, false, "job1"));
    EXPECT_EQ("/dev/dsk/c6t5d0s0", partDev);
    EXPECT_TRUE(makeFs);
    EXPECT_FALSE(extendFs);
    std::string log = commandsLog();
    EXPECT_TRUE(contains(log, "\"argv\":[\"format\",\"-L\",\"efi\",\"-d\",\"c6t5d0\"]")) << log;
    // The earlier EFI command has "-L" right after "format", so this search finds only the plain
    // relabel run. Looking for the stdin text from that position on keeps input logged earlier
    // from satisfying the check.
    const size_t relabel = log.find("\"argv\":[\"format\",\"-d\",\"c6t5d0\"]");
    ASSERT_NE(std::string::npos, relabel) << log;
    EXPECT_TRUE(contains(log.substr(relabel), "\"stdin\":\"label\\ny\\n")) << log;

    FileSystemProp in, out;
    in.setDisplayName("ufs");
    // makeFS gets a copy, so that the comparison afterwards can show that it leaves the caller's
    // device name alone.
    std::string dev = partDev;
    ASSERT_EQ(0, m_.makeFS(dev, "", in, out, true));
    EXPECT_EQ(partDev, dev);
    EXPECT_EQ("ufs", out.getDisplayName());
    EXPECT_EQ("rw", out.getMountOptions());
    // The caller names the block device under /dev/dsk, but newfs must be given the raw one under
    // /dev/rdsk.
    EXPECT_TRUE(contains(commandsLog(), "\"argv\":[\"newfs\",\"/dev/rdsk/c6t5d0s0\"]"));

    std::string mp;
    ASSERT_EQ(0, m_.getNextFreeMountPoint("job1", mp));
    // A find result of 0 means the path starts with this prefix; what follows the last underscore
    // is left open.
    EXPECT_EQ(0u, mp.find("/kdr/mnt/job1_mountpoint_"));
    std::vector<std::string> mps(1, mp);
    // The properties makeFS filled in supply type and options here: "rw" goes in, and the mount
    // command carries "rw,onerror=umount".
    ASSERT_EQ(0, m_.mountDev(partDev, mps, "", "job1", out, false));
    EXPECT_TRUE(contains(mnttab(), "/dev/dsk/c6t5d0s0\t" + mp + "\tufs\t")) << mnttab();
    EXPECT_TRUE(contains(commandsLog(), "\"-o\",\"rw,onerror=umount\",\"/dev/dsk/c6t5d0s0\""));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // does not keep the file system busy at the unmount.
    std::ofstream(mp + "/data.txt") << "first backup\n";
    std::filesystem::create_directories(mp + "/dir");
    std::ofstream(mp + "/dir/more.txt") << "more\n";

    // The metadata of the mounted slice, byte for byte.
    std::string meta;
    ASSERT_EQ(0, m_.getFsMetadata(partDev, out, mp, {}, meta));
    std::vector<LunExtent> ext;
    // The extent is asked for separately so that the expected text can be built from it. The
    // volume's uniqueId is LUN id, start and length joined by colons, here the source id, 17408
    // and the slice length.
    ASSERT_EQ(0, m_.findScsiDiskExtents(partDev, ext));
    ASSERT_EQ(1u, ext.size());
    const std::string start = std::to_string(ext[0].startOffset()), length = std::to_string(ext[0].length());
    EXPECT_EQ(17408u, ext[0].startOffset());
    // The comparison is of whole strings, so a change in attribute order or spacing fails it as
    // much as a wrong value does.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolume blockSize=\"-1\" "
                                 "fsType=\"ufs\" isLVM=\"false\" mountOptions=\"rw\" mountPoint=\"" + mp +
                                 "\" uniqueId=\"" + src + ":" + start + ":" + length + "\" volName=\"" + partDev +
                                 "\"><hostObject uniqueId=\"" + src + "\" volumeLength=\"" + length +
                                 "\" volumeStartOffset=\"" + start + "\"/></logicalVolume>";
    EXPECT_EQ(expected, meta);

    // The order matters: the mount has to go before releaseMountPoint can remove the directory,
    // and the clone is taken only after the files have been written and the file system unmounted.
    ASSERT_EQ(0, m_.unmountMntpt(mp, false, false));
    EXPECT_FALSE(contains(mnttab(), mp));
    EXPECT_EQ(0, m_.releaseMountPoint(mp, true, "job1", ""));
    EXPECT_FALSE(std::filesystem::exists(mp));

    // The image of that backup, presented as a new LUN.
    ctl("lun clone " + src + " " + copy + " --paths c6t6d0");
    // Maps the source LUN to its clone. The rewrite puts the clone's id into the hostObject, which
    // is what the following scan has to go by.
    std::vector<DiskMapDetails> maps{DiskMapDetails(src, "", copy)};
    std::map<std::string, std::string> locals;
    bool affected = false;
    ASSERT_EQ(0, m_.updateVolumeWithLunMaps(meta, maps, locals, affected));
    EXPECT_TRUE(affected);
    EXPECT_TRUE(contains(meta, "<hostObject uniqueId=\"" + copy + "\""));

    std::string voluuid, unusedMp;
    avoid = false;
    // The source LUN is still on the host with the same contents and slice layout. Getting
    // c6t6d0s0 and not c6t5d0s0 shows that the rewritten LUN id decides which disk is taken.
    ASSERT_EQ(0, m_.scanVolumeAndUpdateMetadata(meta, voluuid, unusedMp, {}, avoid, false, none_, none_, "", {},
                                                false, false));
    EXPECT_EQ("/dev/dsk/c6t6d0s0", voluuid);
    EXPECT_TRUE(contains(meta, "volName=\"/dev/dsk/c6t6d0s0\""));

    // The doubled and the trailing slash are deliberate: the target must come out as /srv/restore,
    // the form in which later calls and the mount table name it.
    const std::string options =
        "<restore-options><restore-option name=\"mountpointperimage\" value=\"/srv//restore/\"/></restore-options>";
    std::vector<std::string> targets;
    bool mapOnly = false, drive = false;
    ASSERT_EQ(0, m_.fetchMountOptions(meta, options, NameValueCollection(), "job2", "", false, targets, mapOnly,
                                      drive));
    ASSERT_EQ(std::vector<std::string>{"/srv/restore"}, targets);
    EXPECT_FALSE(mapOnly);
    std::vector<std::string> dirs;
    // The list returned here holds the parent, /srv, and not the mount point itself. mountDev
    // records it in the metadata as mountDirectories, and the release at the end gets it again.
    ASSERT_EQ(0, m_.prepareForMount(targets, dirs));
    EXPECT_EQ(std::vector<std::string>{"/srv"}, dirs);
    ASSERT_EQ(0, m_.mountDev(meta, targets, dirs, "", "job2", false));
    EXPECT_TRUE(contains(meta, "mountPoint=\"/srv/restore\""));
    EXPECT_TRUE(contains(meta, "mountDirectories=\"/srv\""));
    EXPECT_EQ("first backup\n", TempDir::read("/srv/restore/data.txt"));
    EXPECT_EQ("more\n", TempDir::read("/srv/restore/dir/more.txt"));

    // Busy: with no wait cycle configured the unmount gives up at once.
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    std::filesystem::create_directories("/kdr/conf");
    config.init("/kdr/conf", true);
    // The configuration is a singleton shared by the tests in this process, so the value is set to
    // 1 again once the busy case is done.
    ASSERT_TRUE(config.set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "0"));
    ctl("mount busy /srv/restore --pids 1");
    EXPECT_EQ(5386, m_.unmountMntpt("/srv/restore", false, false));
    ctl("mount busy /srv/restore --clear");
    config.set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "1");

    ASSERT_EQ(0, m_.unmountMntpt("/srv/restore", false, false));
    // Given /srv as the directory to stop at, the release removes /srv/restore and leaves /srv
    // standing.
    EXPECT_EQ(0, m_.releaseMountPoint("/srv/restore", true, "job2", dirs.front()));
    EXPECT_FALSE(std::filesystem::exists("/srv/restore"));
    EXPECT_TRUE(std::filesystem::exists("/srv"));

    // By now the metadata names the clone, so it is the clone that is removed and must no longer
    // be tracked.
    EXPECT_EQ(0, m_.removeLuns(meta, none_, false, true));
    EXPECT_FALSE(m_.isLunidTrack(copy));
}

TEST_F(UfsRound, MountRetriesTheSliceZeroAndStopsAtAMountElsewhere) {
    const std::string lunId = id("0B11");
    ctl("lun add " + lunId + " --size 64M --via fc:c6 --paths c6t7d0 --label efi");
    LunDesc l = lun(lunId);
    std::string scanned;
    bool avoid = false;
    ASSERT_EQ(0, m_.scanLun(l, scanned, avoid, none_, none_, nullptr, true, false, 3));
    FileSystemProp in, out;
    std::string dev = "/dev/dsk/c6t7d0s0";
    ASSERT_EQ(0, m_.makeFS(dev, "", in, out, true));

    // s6 is no slice of the EFI label: refused twice, then slice 0 is mounted.
    std::filesystem::create_directories("/kdr/mnt/retry");
    clearCommandsLog();
    // The call succeeds although the requested slice cannot be mounted. The log must show both
    // devices, and the mount table must name slice 0, not the slice asked for.
    ASSERT_EQ(0, m_.mountFS("/dev/dsk/c6t7d0s6", "/kdr/mnt/retry", "", out));
    const std::string log = commandsLog();
    EXPECT_TRUE(contains(log, "\"argv\":[\"mount\",\"-F\",\"ufs\",\"-o\",\"rw,onerror=umount\",\"/dev/dsk/c6t7d0s6\""));
    EXPECT_TRUE(contains(log, "\"argv\":[\"mount\",\"-F\",\"ufs\",\"-o\",\"rw,onerror=umount\",\"/dev/dsk/c6t7d0s0\""));
    EXPECT_TRUE(contains(mnttab(), "/dev/dsk/c6t7d0s0\t/kdr/mnt/retry\t"));

    // Mounted elsewhere already: 5184 at once, one mount command only.
    std::filesystem::create_directories("/kdr/mnt/other");
    clearCommandsLog();
    EXPECT_EQ(5184, m_.mountFS("/dev/dsk/c6t7d0s0", "/kdr/mnt/other", "", out));
    size_t mounts = 0;
    const std::string log2 = commandsLog();
    // Each search resumes one character past the last hit, so every mount command is counted once.
    // The quote before "mount" keeps umount commands out of the count.
    for (size_t at = log2.find("\"argv\":[\"mount\""); at != std::string::npos;
         at = log2.find("\"argv\":[\"mount\"", at + 1))
        ++mounts;
    EXPECT_EQ(2u, mounts);  // the attempt and its one rerun

    // A check that reports a dirty file system, and the repair that follows.
    EXPECT_EQ(0, m_.umountFS("/kdr/mnt/retry", false));
    ctl("fs dirty " + lunId + " s0");
    // With true as the last argument fsckFS only checks, and a dirty file system gives 5506. With
    // false it repairs, which the second check confirms by returning 0.
    EXPECT_EQ(5506, m_.fsckFS("/dev/dsk/c6t7d0s0", out, true));
    EXPECT_EQ(0, m_.fsckFS("/dev/dsk/c6t7d0s0", out, false));
    EXPECT_EQ(0, m_.fsckFS("/dev/dsk/c6t7d0s0", out, true));
    // A dirty file system is repaired before its mount.
    ctl("fs dirty " + lunId + " s0");
    ASSERT_EQ(0, m_.mountFS("/dev/dsk/c6t7d0s0", "/kdr/mnt/retry", "", out));
    EXPECT_EQ(0, m_.umountFS("/kdr/mnt/retry", false));
    // Nothing is mounted there any more, and the answer is 5386, the same code a busy mount point
    // gives.
    EXPECT_EQ(5386, m_.umountFS("/kdr/mnt/retry", false));

    // newfs on a slice the label lacks runs again on slice 0.
    clearCommandsLog();
    dev = "/dev/dsk/c6t7d0s6";
    ASSERT_EQ(0, m_.makeFS(dev, "", in, out, true));
    // The caller's name stays at s6 even though newfs ran on slice 0, so the returned name does
    // not tell which slice was formatted.
    EXPECT_EQ("/dev/dsk/c6t7d0s6", dev);
    EXPECT_TRUE(contains(commandsLog(), "\"argv\":[\"newfs\",\"/dev/rdsk/c6t7d0s0\"]"));

    // Geometry and the slice at a place, from the label.
    uint64_t size = 0;
    ASSERT_EQ(0, m_.getDeviceSize("/dev/dsk/c6t7d0", size));
    std::vector<LunExtent> ext;
    ASSERT_EQ(0, m_.findScsiDiskExtents("/dev/dsk/c6t7d0s0", ext));
    // The size given for the whole disk name equals the length of slice 0.
    EXPECT_EQ(ext[0].length(), size);
    EXPECT_EQ(0, m_.computeDevSize("/dev/dsk/c6t7d0s0", nullptr));

    // A mounted volume found again by its extents.
    std::vector<std::string> mps(1, "/kdr/mnt/retry");
    ASSERT_EQ(0, m_.mountDev("/dev/dsk/c6t7d0s0", mps, "", "j", out, false));
    std::string meta;
    // The metadata is written with a mount point that is deliberately wrong. The scan must find
    // the volume by its extents and replace /old/place with /kdr/mnt/retry.
    ASSERT_EQ(0, m_.getFsMetadata("/dev/dsk/c6t7d0s0", out, "/old/place", {}, meta));
    std::string voluuid, found;
    ASSERT_EQ(0, m_.scanMountedVolumeAndUpdateMetadata(meta, voluuid, found, false));
    EXPECT_EQ("/dev/dsk/c6t7d0s0", voluuid);
    EXPECT_EQ("/kdr/mnt/retry", found);
    EXPECT_TRUE(contains(meta, "mountPoint=\"/kdr/mnt/retry\""));

    // Its LUN's mount points, unmounted and released before the LUN goes.
    std::vector<LunDesc> luns{lun(lunId)};
    std::vector<std::string> points, devs;
    // The devices collected here are the input of unmountLun. Using the same list a second time
    // gives 5382, because those mounts are already gone.
    ASSERT_EQ(0, m_.findLunMountpoints(luns, points, devs));
    EXPECT_EQ(std::vector<std::string>{"/kdr/mnt/retry"}, points);
    EXPECT_EQ(0, m_.unmountLun(luns, devs));
    EXPECT_FALSE(contains(mnttab(), "/kdr/mnt/retry"));
    EXPECT_FALSE(std::filesystem::exists("/kdr/mnt/retry"));
    EXPECT_EQ(5382, m_.unmountLun(luns, devs));
}

TEST_F(UfsRound, BusyUnmountWaitsAndUnmountsWhatLiesBelow) {
    const std::string outer = id("0B21"), inner = id("0B22");
    ctl("lun add " + outer + " --size 64M --via fc:c6 --paths c6t8d0 --label efi");
    ctl("lun add " + inner + " --size 64M --via fc:c6 --paths c6t9d0 --label efi");
    bool avoid = false;
    std::string scanned;
    for (const std::string& l : {outer, inner}) {
        LunDesc d = lun(l);
        ASSERT_EQ(0, m_.scanLun(d, scanned, avoid, none_, none_, nullptr, true, false, 3));
    }
    FileSystemProp in, out;
    // makeFS takes the device name by reference, so the loop variable is a string of its own for
    // each device.
    for (std::string dev : {"/dev/dsk/c6t8d0s0", "/dev/dsk/c6t9d0s0"}) ASSERT_EQ(0, m_.makeFS(dev, "", in, out, true));
    std::filesystem::create_directories("/srv/data");
    std::vector<std::string> mp(1, "/srv/data");
    ASSERT_EQ(0, m_.mountDev("/dev/dsk/c6t8d0s0", mp, "", "j", out, false));
    // This directory has to be made after the outer mount. Made earlier, it would lie in the
    // underlying directory and be hidden once /srv/data is mounted.
    std::filesystem::create_directories("/srv/data/a");
    mp.assign(1, "/srv/data/a");
    ASSERT_EQ(0, m_.mountDev("/dev/dsk/c6t9d0s0", mp, "", "j", out, false));

    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    std::filesystem::create_directories("/kdr/conf");
    config.init("/kdr/conf", true);
    ASSERT_TRUE(config.set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "1"));
    ASSERT_TRUE(config.set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "false"));
    // Only the outer mount is held busy. The inner one could be unmounted at any time, so whether
    // it stays depends on the nested-volumes setting alone.
    ctl("mount busy /srv/data --pids 1");
    {
        // The capture is confined to this block, so the text checked comes from this one unmount.
        LogCapture log;
        EXPECT_EQ(5386, m_.unmountMntpt("/srv/data", false, false));
        const std::string text = log.text();
        for (const char* wait : {"sleeping for 2 minutes", "sleeping for 4 minutes", "sleeping for 8 minutes",
                                 "sleeping for 16 minutes", "sleeping for 32 minutes"})
            EXPECT_TRUE(contains(text, wait)) << wait;
        EXPECT_TRUE(contains(text, "Nested mountpoints present under /srv/data. Unmount the mountpoints /srv/data/a "
                                   "in the order mentioned before unmounting /srv/data"));
        EXPECT_TRUE(contains(text, "Finding active processes using /srv/data"));
    }
    EXPECT_TRUE(contains(mnttab(), "\t/srv/data/a\t")) << "only reported";

    // Nested unmounting on: what lies below goes, /srv/data stays busy.
    ASSERT_TRUE(config.set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "true"));
    // The result is still 5386 because the outer mount is held, yet the inner one is gone: a
    // failed call can have unmounted what lay below.
    EXPECT_EQ(5386, m_.unmountMntpt("/srv/data", false, false));
    EXPECT_FALSE(contains(mnttab(), "\t/srv/data/a\t"));
    EXPECT_TRUE(contains(mnttab(), "\t/srv/data\t"));

    // Let go of during the waits: unmounted at the next attempt.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ctl("mount busy /srv/data --clear");
    });
    // This must stay an EXPECT: an ASSERT would return before the join, and destroying a thread
    // that is still joinable ends the process.
    EXPECT_EQ(0, m_.unmountMntpt("/srv/data", false, true));
    release.join();
    EXPECT_FALSE(contains(mnttab(), "\t/srv/data\t"));
    ASSERT_TRUE(config.set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "false"));
}

}  // namespace
