// newfs, fsck, mount and umount: real binds of the slices' and exports' folders, the
// mnttab lines and the exit codes the product goes by.

#include "hostsim/tests/RigTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "hostsim/api/HostsimApi.h"

namespace hostsim::test {
namespace {

// Runs the simulated newfs, fsck, mount and umount commands and checks their exit codes, their
// messages, /etc/mnttab and the real mounts behind them. The fixture prepares one EFI-labelled LUN
// with a UFS on s0; a test then alters the simulated hardware through ctl(), runs devfsadm so that
// new LUNs get device nodes, and only then mounts. Data is looked at from both sides, at the mount
// point and in the LUN's own data folder, to show that the two are one place. Most steps build on
// the state left by the step before, so they cannot be reordered freely.
const std::string A = "6D0C4E2000000000000000000000000A";
const std::string B = "6D0C4E2000000000000000000000000B";
// RAW and DSK are the raw and the block node of the same slice. The tests pass RAW to newfs and
// fsck and DSK to mount, and MountRefusals expects both names to be recognised as one slice.
const std::string RAW = "/dev/rdsk/c3t0d1s0";
const std::string DSK = "/dev/dsk/c3t0d1s0";

// Fixes the port to c3 and defaults to an EFI label. The call inside must stay qualified: the
// plain name would find this wrapper, which hides the outer function and takes no port argument.
void addLun(const std::string& id, const std::string& paths, const std::string& label = "efi",
            const std::string& size = "1G") {
    hostsim::test::addLun(id, size, "fc:c3", paths, label);
}

// A failed ASSERT returns from this helper only, so the calling test carries on. With -p an
// existing folder is not an error.
void mkdir(const std::string& dir) { ASSERT_EQ(0, run({"mkdir", "-p", dir}).exit); }

// A labelled LUN with a fresh UFS on s0 and the mount points /srv/m1, /srv/m2.
class FsTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // A skip raised in the base SetUp() returns from that function only, so it has to be
        // tested again here before the host is touched.
        if (IsSkipped()) return;
        addLun(A, "c3t0d1");
        // The nodes under /dev/rdsk and /dev/dsk come from this rescan, so it has to run before
        // newfs can open RAW.
        ASSERT_EQ(0, run({"devfsadm"}).exit);
        ASSERT_EQ(0, sh("echo | newfs  " + RAW + " 2>/dev/null ").exit);
        mkdir("/srv/m1");
        mkdir("/srv/m2");
    }
    void TearDown() override {
        // googletest calls TearDown() for a skipped test too, hence the same check as in SetUp().
        if (!IsSkipped()) resetHost();
    }
};

// Follows one file system through its whole life: check, mount, write, clone, unmount and mount
// again, with the file's content compared at each stage where it should be visible.
TEST_F(FsTest, UfsRoundTrip) {
    EXPECT_EQ(0, sh("fsck -F ufs -m " + RAW + " >/dev/null 2>&1 ").exit);
    EXPECT_TRUE(exists(lunDataDir(A) + "/s0/lost+found"));
    ASSERT_EQ(0, sh("mount -F ufs -o rw,onerror=umount " + DSK + " /srv/m1 2>/dev/null ").exit);

    struct stat node;
    ASSERT_EQ(0, ::stat(DSK.c_str(), &node));
    char dev[32];
    // The dev= option is the device number in hex with the minor number in the low 18 bits. Major
    // 32 and minor 8, for example, give 32 << 18 = 0x800000, then 800008.
    std::snprintf(dev, sizeof dev, "%x", (::major(node.st_rdev) << 18) | ::minor(node.st_rdev));
    const std::string mnttab = readFile("/etc/mnttab");
    const std::string head = DSK + "\t/srv/m1\tufs\trw,intr,largefiles,logging,xattr,onerror=umount,dev=" + dev + "\t";
    // Position 0 means that the line starts the table. The head stops after the tab that follows
    // dev=, because the mount time behind it changes from run to run.
    ASSERT_EQ(0u, mnttab.find(head)) << mnttab;
    // The first newline is also the last character, so there is exactly one line. An empty table
    // would pass as well, since both sides become npos, which is why the ASSERT above comes first.
    EXPECT_EQ(mnttab.size() - 1, mnttab.find('\n'));
    EXPECT_EQ(0u, run({"mount"}).out.find("/srv/m1 on " + DSK +
                                          " read/write/intr/largefiles/logging/xattr/onerror=umount/dev=" + dev + " on "));

    // A real file system: the files land in the slice's folder, on its own tmpfs.
    ASSERT_EQ(0, sh("mkdir /srv/m1/d && echo payload > /srv/m1/d/f").exit);
    // Written through the mount point and read back from the LUN's folder, which shows that the
    // mount is a bind and not a copy.
    EXPECT_EQ("payload\n", readFile(lunDataDir(A) + "/s0/d/f"));
    struct stat mp, parent;
    ASSERT_EQ(0, ::stat("/srv/m1", &mp));
    ASSERT_EQ(0, ::stat("/srv", &parent));
    // A folder with something mounted on it reports another device number than its parent.
    EXPECT_NE(mp.st_dev, parent.st_dev);

    // The clone carries the file system and its files.
    ASSERT_EQ(0, ctl({"lun", "clone", A, B, "--paths", "c3t0d2"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // The clone was taken after the file was written and needed its own rescan to get a node. It
    // is mounted read-only so that the touch below has to fail.
    ASSERT_EQ(0, run({"mount", "-F", "ufs", "-o", "ro", "/dev/dsk/c3t0d2s0", "/srv/m2"}).exit);
    EXPECT_EQ("payload\n", readFile("/srv/m2/d/f"));
    EXPECT_NE(0, sh("touch /srv/m2/new 2>/dev/null").exit);

    EXPECT_EQ(0, run({"umount", "/srv/m1"}).exit);
    // This unmount names the special and the one before it the mount point; both forms must find
    // their mount.
    EXPECT_EQ(0, run({"umount", "/dev/dsk/c3t0d2s0"}).exit);
    EXPECT_EQ("", readFile("/etc/mnttab"));
    EXPECT_EQ("", run({"mount"}).out);
    // With the mount gone, the empty folder underneath shows again. The remount below proves that
    // the file was hidden and not deleted.
    EXPECT_FALSE(exists("/srv/m1/d"));
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    EXPECT_EQ("payload\n", readFile("/srv/m1/d/f"));
}

// One LUN carries an EFI label, one a VTOC and one no label at all, so that the table can tell a
// slice missing from the label from a disk without one.
TEST_F(FsTest, NewfsOnlyOnAnUnmountedSliceOfTheLabel) {
    addLun(B, "c3t0d2", "vtoc");
    ASSERT_EQ(0, ctl({"lun", "add", "6D0C4E2000000000000000000000000C", "--size", "1G", "--via", "fc:c3", "--paths",
                      "c3t0d3"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // Keeps s0 of the first LUN in use for the table's "is mounted" row.
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    struct Case {
        std::string dev;
        int exit;
        std::string err;
    };
    const std::vector<Case> table = {
        {"/dev/rdsk/c3t0d1s6", 1, "/dev/rdsk/c3t0d1s6: No such device or address\n"},  // not in the EFI label
        {"/dev/rdsk/c3t0d1s8", 1, "/dev/rdsk/c3t0d1s8: No such device\n"},
        {"/dev/rdsk/c3t0d3s0", 1, "/dev/rdsk/c3t0d3s0: No such device or address\n"},  // no label
        {RAW, 1, "newfs: " + RAW + " is mounted, can't mkfs\n"},
        {"/srv/m1", 1, "/srv/m1: No such device\n"},
        {"/dev/rdsk/c3t0d2s0", 0, ""},
    };
    // The last row succeeds and leaves a UFS on c3t0d2s0, which the steps after the loop mount.
    // Messages are compared for refusals only.
    for (const Case& t : table) {
        SCOPED_TRACE(t.dev);
        const Result r = run({"newfs", t.dev}, "\n");
        EXPECT_EQ(t.exit, r.exit);
        if (t.exit) {
            EXPECT_EQ(t.err, r.err);
        }
    }
    // s2 covers s0 on a VTOC: a new file system there leaves none on s0.
    ASSERT_EQ(0, run({"mount", "-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m2"}).exit);
    // s2 overlaps the mounted s0, so newfs refuses it although s2 itself is not mounted.
    EXPECT_EQ(1, run({"newfs", "/dev/rdsk/c3t0d2s2"}).exit);
    ASSERT_EQ(0, run({"umount", "/srv/m2"}).exit);
    // A leftover file, put straight into the slice's folder, shows that newfs empties the slice.
    ASSERT_EQ(0, sh("echo x > " + lunDataDir(B) + "/s2/old").exit);
    ASSERT_EQ(0, run({"newfs", "/dev/rdsk/c3t0d2s2"}).exit);
    EXPECT_FALSE(exists(lunDataDir(B) + "/s2/old"));
    // The UFS that s0 had a moment ago was wiped through s2, so mount now finds no file system and
    // gives 32.
    EXPECT_EQ(32, run({"mount", "-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m2"}).exit);
    ASSERT_EQ(0, ctl({"lun", "unmap", B}).exit);
    // The node is still there, but no array answers behind it any more.
    EXPECT_EQ(1, run({"newfs", "/dev/rdsk/c3t0d2s2"}).exit);
}

// Takes a slice through its states and the exit codes they give: 0 for a clean one, 32 for a dirty
// or empty one, 33 for a mounted one, and 0 again after a repair.
TEST_F(FsTest, FsckChecksAndRepairs) {
    addLun(B, "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const auto check = [](const std::string& raw) { return sh("fsck -F ufs -m " + raw + " >/dev/null 2>&1 ").exit; };
    EXPECT_EQ(0, check(RAW));
    EXPECT_EQ(32, check("/dev/rdsk/c3t0d2s0"));  // no file system yet
    // Even with -y, fsck repairs an existing file system and does not create one.
    EXPECT_EQ(32, sh("fsck -F ufs -y /dev/rdsk/c3t0d2s0 >/dev/null 2>&1").exit);
    ASSERT_EQ(0, ctl({"fs", "dirty", A, "0"}).exit);
    EXPECT_EQ(32, check(RAW));
    EXPECT_EQ(32, run({"fsck", "-F", "ufs", "-n", RAW}).exit);
    // Still 32 after the -n run above, so answering no to everything repaired nothing.
    EXPECT_EQ(32, check(RAW));
    // Dirty: read-write refused, read-only allowed; mounted: 33 for both forms.
    EXPECT_EQ(32, run({"mount", "-F", "ufs", "-o", "rw", DSK, "/srv/m1"}).exit);
    ASSERT_EQ(0, run({"mount", "-F", "ufs", "-o", "ro", DSK, "/srv/m1"}).exit);
    EXPECT_EQ(33, check(RAW));
    EXPECT_EQ(33, run({"fsck", "-F", "ufs", "-y", RAW}).exit);
    // fsck -y refuses a mounted slice with 33, so the repair has to wait for this unmount.
    ASSERT_EQ(0, run({"umount", "/srv/m1"}).exit);
    EXPECT_EQ(0, sh("fsck -F ufs -y " + RAW + " >/dev/null 2>&1").exit);
    EXPECT_EQ(0, check(RAW));
    EXPECT_EQ(0, run({"mount", "-F", "ufs", "-o", "rw", DSK, "/srv/m1"}).exit);

    // Calls that cannot be carried out give 1, apart from the 32 and 33 that describe a slice: a
    // type other than ufs, no device named, and a device without a node.
    EXPECT_EQ(1, run({"fsck", "-F", "zfs", "-m", RAW}).exit);
    EXPECT_EQ(1, run({"fsck", "-F", "ufs", "-m"}).exit);
    EXPECT_EQ(1, run({"fsck", "-F", "ufs", "-m", "/dev/rdsk/c9t9d9s0"}).exit);
}

// Refusals are told apart by exit code: 33 when the slice, the export or the mount point is
// already in use, 32 for other failed mounts, 1 for a call with too few operands.
TEST_F(FsTest, MountRefusals) {
    ASSERT_EQ(0, ctl({"nfs", "export", "nas1", "/export/a"}).exit);
    // The nas2 row counts on this --rpc value, under which the server's nfs service gives no
    // answer.
    ASSERT_EQ(0, ctl({"nfs", "export", "nas2", "/export/b", "--rpc", "t"}).exit);
    addLun(B, "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    mkdir("/srv/m3");
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const std::vector<Case> table = {
        {{"-F", "ufs", DSK, "/srv/m2"}, 33},                   // mounted elsewhere
        {{"-F", "ufs", "/dev/rdsk/c3t0d1s0", "/srv/m2"}, 33},  // the same slice by another node
        {{"-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m1"}, 33},   // mount point in use
        {{"-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m2"}, 32},   // no file system
        {{"-F", "ufs", "/dev/dsk/c3t0d1s6", "/srv/m2"}, 32},   // not in the label
        {{"-F", "ufs", "/dev/dsk/c9t9d9s0", "/srv/m2"}, 32},
        {{"-F", "ufs", DSK + "x", "/srv/nowhere"}, 32},
        {{"-F", "nfs", "nas1:/export/a", "/srv/nowhere"}, 32},
        {{"-F", "nfs", "nas9:/export/a", "/srv/m2"}, 32},       // no such server
        {{"-F", "nfs", "nas1:/export/z", "/srv/m2"}, 32},       // no such export
        {{"-F", "nfs", "nas2:/export/b", "/srv/m2"}, 32},       // nfs does not answer
        {{"-F", "nfs", "-o", "vers=3,turbo", "nas1:/export/a", "/srv/m2"}, 32},
        {{"-F", "nfs", "-o", "vers=", "nas1:/export/a", "/srv/m2"}, 32},
        {{"-F", "nfs", "nas1", "/srv/m2"}, 32},
        {{"-F", "zfs", "pool", "/srv/m2"}, 32},
        {{"-F", "ufs", DSK}, 1},
        {{"-F", "nfs", "nas1:/export/a", "/etc"}, 32},         // system folders stay as they are
        {{"-F", "nfs", "nas1:/export/a", "/usr/lib"}, 32},
        {{"-F", "nfs", "nas1:/export/a", "/srv"}, 32},
        {{"-F", "nfs", "nas1:/export/a", root() + "/data"}, 32},
        {{"-F", "nfs", "-o", "vers=3,proto=tcp,hard,intr,rsize=32768", "nas1:/export/a", "/srv/m2"}, 0},
        {{"-F", "nfs", "nas1:/export/a", "/srv/m3"}, 33},      // mounted already
    };
    // The rows share one host and run in order. The row that expects 0 mounts nas1:/export/a on
    // /srv/m2, so rows needing that folder free come before it, and the row after it gets 33 for
    // the same export on /srv/m3.
    for (const Case& t : table) {
        std::vector<std::string> argv = {"mount"};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        std::string line;
        for (const auto& w : argv) line += w + " ";
        SCOPED_TRACE(line);
        const Result r = run(argv);
        EXPECT_EQ(t.exit, r.exit) << r.err;
    }
    // DSK on /srv/m1 and the export on /srv/m2: the refused rows left nothing in the state.
    EXPECT_EQ(2u, stateNow().get("mounts").size());
    ASSERT_EQ(0, run({"umount", "/srv/m2"}).exit);
    ASSERT_EQ(0, ctl({"switch", "nfs-strict-options", "off"}).exit);
    // The same options gave 32 in the table. With the switch off the unknown word is accepted and
    // copied into mnttab as written.
    EXPECT_EQ(0, run({"mount", "-F", "nfs", "-o", "vers=3,turbo", "nas1:/export/a", "/srv/m2"}).exit);
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find("nas1:/export/a\t/srv/m2\tnfs\trw,vers=3,turbo,dev="));
    // A slice in use is not relabelled.
    EXPECT_EQ(1, run({"format", "-L", "vtoc", "-d", "c3t0d1"}).exit);
    const int fd = diskIo().open(RAW.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Vtoc vtoc;
    // read_vtoc answers VT_ENOTSUP on an EFI disk, so the refused format left the old label in
    // place.
    EXPECT_EQ(VT_ENOTSUP, diskLabels().read_vtoc(fd, &vtoc));
    diskIo().close(fd);
}

// A mount can be busy by a mark set through ctl, which -f overrides unless the mark is --hard, or
// by a real process whose working directory lies inside it.
TEST_F(FsTest, UmountBusyAndForced) {
    // The host's own lines in mnttab are left alone.
    const std::string own = "/dev/sda1\t/srv/data\text4\trw,dev=801\t1700000000\n";
    { std::ofstream("/etc/mnttab", std::ios::app) << own; }
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/m1", "--pids", "4242"}).exit);
    const Result busy = run({"umount", "/srv/m1"});
    EXPECT_EQ(1, busy.exit);
    EXPECT_EQ("umount: /srv/m1 busy\n", busy.err);
    EXPECT_EQ(0, run({"umount", "-f", "/srv/m1"}).exit);
    EXPECT_EQ(own, readFile("/etc/mnttab"));

    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/m1", "--pids", "4242", "--hard"}).exit);
    EXPECT_EQ(1, run({"umount", "-f", "/srv/m1"}).exit);
    // The hard mark withstood -f, so it is cleared here to let the next steps see only the real
    // process.
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/m1", "--clear"}).exit);

    // A process working inside keeps it busy for real, until forced.
    const Result inside = sh("cd /srv/m1 && umount /srv/m1");
    EXPECT_EQ(1, inside.exit);
    EXPECT_EQ("umount: /srv/m1 busy\n", inside.err);
    EXPECT_EQ(0, sh("cd /srv/m1 && umount -f /srv/m1").exit);
    // The file is compared whole, so the foreign line must survive byte for byte while the
    // simulator's own lines come and go around it.
    EXPECT_EQ(own, readFile("/etc/mnttab"));

    const Result gone = run({"umount", "/srv/m1"});
    EXPECT_EQ(1, gone.exit);
    EXPECT_EQ("umount: /srv/m1 not mounted\n", gone.err);
    EXPECT_EQ(1, run({"umount", "/srv/data"}).exit);  // not ours to take away
    EXPECT_EQ(1, run({"umount"}).exit);
}

// A mount point reached through a link: the table names the folder the mount covered, and
// an unmount by the special undoes that mount wherever the link points by then.
TEST_F(FsTest, MountThroughALinkNamesTheFolderCovered) {
    ASSERT_EQ(0, ctl({"nfs", "export", "nas1", "/export/a"}).exit);
    addLun(B, "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // A second file system that could be mounted, so that the 33 in the loop can only come from
    // the occupied mount point.
    ASSERT_EQ(0, sh("echo | newfs /dev/rdsk/c3t0d2s0 2>/dev/null").exit);
    // True when dir lies on another device than /srv, that is, when something is mounted on it. A
    // failed stat counts as not covered.
    const auto covered = [](const std::string& dir) {
        struct stat d, parent;
        return ::stat(dir.c_str(), &d) == 0 && ::stat("/srv", &parent) == 0 && d.st_dev != parent.st_dev;
    };
    struct Case {
        std::vector<std::string> mount;
        std::string special;
    };
    // The same steps run for a UFS slice and for an NFS export. Each round removes /srv/via at its
    // end, since symlink() fails on a name that exists.
    for (const Case& c : {Case{{"mount", "-F", "ufs", DSK, "/srv/via"}, DSK},
                          Case{{"mount", "-F", "nfs", "nas1:/export/a", "/srv/via"}, "nas1:/export/a"}}) {
        SCOPED_TRACE(c.special);
        ASSERT_EQ(0, ::symlink("/srv/m1", "/srv/via"));
        ASSERT_EQ(0, run(c.mount).exit);
        EXPECT_EQ(0u, readFile("/etc/mnttab").find(c.special + "\t/srv/m1\t")) << readFile("/etc/mnttab");
        EXPECT_TRUE(covered("/srv/m1"));
        // The link now leads elsewhere; a mount point in use is found by what it leads to.
        ASSERT_EQ(0, ::unlink("/srv/via"));
        ASSERT_EQ(0, ::symlink("/srv/m2", "/srv/via"));
        EXPECT_EQ(33, run({"mount", "-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m1"}).exit);
        EXPECT_EQ(0, run({"umount", c.special}).exit);
        EXPECT_FALSE(covered("/srv/m1"));
        // The link pointed to /srv/m2 during the unmount, yet neither folder may be left with a
        // mount.
        EXPECT_FALSE(covered("/srv/m2"));
        EXPECT_EQ("", readFile("/etc/mnttab"));
        ASSERT_EQ(0, ::unlink("/srv/via"));
    }
    // umount of a link's name takes the mount of the folder it leads to.
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m2"}).exit);
    ASSERT_EQ(0, ::symlink("/srv/m2", "/srv/via"));
    EXPECT_EQ(0, run({"umount", "/srv/via"}).exit);
    EXPECT_FALSE(covered("/srv/m2"));
    EXPECT_EQ("", readFile("/etc/mnttab"));
    ::unlink("/srv/via");
}

// Sets up what could hold an unmount back, a mount nested inside another and a hard busy mark, and
// expects a boot to clear both mounts all the same.
TEST_F(FsTest, ABootLineDropsEveryMount) {
    const std::string own = "/dev/sda1\t/srv/data\text4\trw,dev=801\t1700000000\n";
    { std::ofstream("/etc/mnttab", std::ios::app) << own; }
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    ASSERT_EQ(0, sh("echo kept > /srv/m1/f").exit);
    // Made inside the mounted file system, to serve as the mount point for the clone. While the
    // inner mount exists, the outer one cannot simply be taken away first.
    mkdir("/srv/m1/inner");
    ASSERT_EQ(0, ctl({"lun", "clone", A, B, "--paths", "c3t0d2"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    ASSERT_EQ(0, run({"mount", "-F", "ufs", "/dev/dsk/c3t0d2s0", "/srv/m1/inner"}).exit);
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/m1", "--pids", "4242", "--hard"}).exit);

    ASSERT_EQ(0, ctl({"host", "boot", "   .       system boot  Feb  3 04:05"}).exit);
    // Only the simulated mounts go; the host's own line outlives the boot.
    EXPECT_EQ(own, readFile("/etc/mnttab"));
    EXPECT_EQ("", run({"mount"}).out);
    EXPECT_FALSE(exists("/srv/m1/f"));
    // The data stays on the LUN and mounts again.
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/m1", "--clear"}).exit);
    ASSERT_EQ(0, run({"mount", "-F", "ufs", DSK, "/srv/m1"}).exit);
    EXPECT_EQ("kept\n", readFile("/srv/m1/f"));
    EXPECT_EQ(0, run({"umount", "/srv/m1"}).exit);
}

}  // namespace
}  // namespace hostsim::test
