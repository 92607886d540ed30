// zpool, zfs, zdb and fmadm: pools in the LUNs' labels, datasets on real binds, and the
// outputs and exit codes the product reads through its own pipelines.

#include "hostsim/tests/RigTest.h"

#include <regex>

#include <sys/stat.h>

namespace hostsim::test {
namespace {

// Keys of the LUNs under test. SetUp adds the first three, while A2 stays unused until the clone
// test creates it as the copy of A. The tests pass these keys to ctl and look LUNs up by them in
// the rig's state, whereas the simulated commands take the c3t0dN device names instead.
const std::string A = "6D0C4E2000000000000000000000000A";
const std::string B = "6D0C4E2000000000000000000000000B";
const std::string C = "6D0C4E2000000000000000000000000C";
const std::string A2 = "6D0C4E2000000000000000000000002A";

// Splits on newlines for the tests that count output lines. The newline that ends the text adds no
// empty entry: "a\nb\n" gives two lines and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Splits on runs of blanks or tabs and drops them, so a comparison through it ignores column
// widths. It can't tell a tab from a blank; a test that cares about the separator has to look at
// the raw text as well.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The -p makes a folder that already exists acceptable, which lets a test call this twice for one
// path. A failed ASSERT in a helper returns from the helper alone: the failure is recorded, but
// the calling test runs on.
void mkdir(const std::string& dir) { ASSERT_EQ(0, run({"mkdir", "-p", dir}).exit); }

// Three labelled LUNs with their nodes: A c3t0d1, B c3t0d2 (EFI), C c3t0d3 (no label).
class ZfsTest : public RigTest {
protected:
    // A skip inside the base SetUp returns from that function only, so it has to be checked here
    // before any LUN is added. devfsadm runs after all three addLun calls because the tests open
    // the LUNs through the device nodes.
    void SetUp() override {
        RigTest::SetUp();
        if (IsSkipped()) return;
        addLun(A, "1G", "fc:c3", "c3t0d1", "efi");
        addLun(B, "1G", "fc:c3", "c3t0d2", "efi");
        addLun(C, "512M", "fc:c3", "c3t0d3");
        ASSERT_EQ(0, run({"devfsadm"}).exit);
    }
    // Also reached when a test stops at a failed ASSERT, so pools and mounts left halfway don't
    // leak into the next test. A skipped test has added nothing and leaves the host alone.
    void TearDown() override {
        if (!IsSkipped()) resetHost();
    }
    // A pool on A's slice 0 with its file system at /kdr/mnt/p.
    void makePool(const std::string& name = "kdrvg1") {
        // The failmode given here is what PropertiesAsTheParsersReadThem later reads back with the
        // source "local". Setting the mount point below also moves the mounted file system there,
        // so callers write files under /kdr/mnt at once without a zfs mount.
        ASSERT_EQ(0, run({"zpool", "create", "-f", "-o", "failmode=continue", name, "/dev/dsk/c3t0d1s0"}).exit);
        mkdir("/kdr/mnt/" + name);
        ASSERT_EQ(0, run({"zfs", "set", "mountpoint=/kdr/mnt/" + name, name}).exit);
    }
    // zdb prints the label several times, so awk leaves at the first pool_guid and one value comes
    // back, with its newline cut off. A device without a readable label gives an empty string,
    // since the error text is dropped.
    std::string guidOf(const std::string& dev) {
        const Result r = sh("zdb -l " + dev + " 2>/dev/null | awk '/pool_guid/ {print $2; exit}'");
        return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
    }
};

// Follows one pool from two LUNs through export, refused and partial imports, a rename and a third
// LUN. The steps build on each other: the GUID read while the pool is imported is the key for
// every import below, and the file written before the export proves that the data came back.
TEST_F(ZfsTest, PoolLivesInTheLabelsAndMovesWithExportAndImport) {
    makePool();
    ASSERT_EQ(0, run({"zpool", "add", "-f", "kdrvg1", "/dev/dsk/c3t0d2s0"}).exit);
    EXPECT_EQ("kdrvg1\n", sh("zpool list -H -o name 2>/dev/null").out);
    // The pattern checks the form a size parser needs, one number and one unit letter; the exact
    // value follows. Two 1G LUNs give 1.98G rather than 2.00G, so a pool's size is a little less
    // than the sum of its LUNs.
    const std::string size = sh("zpool list -H -o size kdrvg1 2>/dev/null").out;
    EXPECT_TRUE(std::regex_match(size, std::regex("[0-9.]+[KMGT]\n"))) << size;
    EXPECT_EQ("1.98G\n", size);

    // Compared as a whole because the pipelines below cut it by line and column. The name column
    // is as wide as the longest indented name plus two blanks: "  c3t0d1s0" has 10 characters, so
    // STATE starts after 12 and "kdrvg1" gets 6 blanks.
    const std::string status = run({"zpool", "status", "kdrvg1"}).out;
    EXPECT_EQ("  pool: kdrvg1\n state: ONLINE\n scrub: none requested\nconfig:\n\n"
              "\tNAME        STATE     READ WRITE CKSUM\n"
              "\tkdrvg1      ONLINE       0     0     0\n"
              "\t  c3t0d1s0  ONLINE       0     0     0\n"
              "\t  c3t0d2s0  ONLINE       0     0     0\n\n"
              "errors: No known data errors\n",
              status);
    // The product's device list and pool:state pipelines.
    EXPECT_EQ("c3t0d1s0\nc3t0d2s0\n",
              sh("zpool status kdrvg1 2>/dev/null | awk 'NR>1' | sed -n '/NAME/,$p' | grep -v 'NAME' |  grep -v "
                 "'errors' | awk '{print $1}' | sort -u | grep -v '^kdrvg1$' | grep -v '^$'")
                  .out);
    // The second awk keeps each odd line and joins it to the even line after it, so "kdrvg1" and
    // "ONLINE" become "kdrvg1:ONLINE". This holds only while each pool prints exactly one "pool:"
    // and one "state:" line, in that order; one extra match would shift every later pair.
    EXPECT_EQ("kdrvg1:ONLINE\n",
              sh("zpool status | awk '/pool:|state:/ {print $2}' | awk 'NR%2{p=$0;next}{print p\":\"$0}'").out);

    // Both members carry the pool; a label names its own vdev.
    const std::string guid = guidOf("/dev/rdsk/c3t0d1s0");
    ASSERT_FALSE(guid.empty());
    EXPECT_EQ(guid, guidOf("/dev/rdsk/c3t0d2s0"));
    const std::string label = run({"zdb", "-l", "/dev/rdsk/c3t0d2s0"}).out;
    // Four label copies per device are why readers of zdb output take the first match. The ids
    // count from 0, so the LUN added second carries id 1 of 2 children. Pool fields are indented
    // by 4 blanks and those of the vdev by 8, and the searches below include that indent.
    EXPECT_EQ(4u, lines(sh("zdb -l /dev/rdsk/c3t0d2s0 | grep '^LABEL'").out).size());
    EXPECT_NE(std::string::npos, label.find("\n    name: 'kdrvg1'\n    state: 0\n")) << label;
    EXPECT_NE(std::string::npos, label.find("\n    vdev_children: 2\n    vdev_tree:\n        type: 'disk'\n        id: 1\n"));
    EXPECT_NE(std::string::npos, label.find("\n        is_log: 0\n"));

    ASSERT_EQ(0, sh("echo kept > /kdr/mnt/kdrvg1/file").exit);
    // An export has to show in four places: the pool list, mnttab, the mount point, where the file
    // is no longer visible, and the label, whose state goes from 0 to 1.
    ASSERT_EQ(0, run({"zpool", "export", "kdrvg1"}).exit);
    EXPECT_EQ("", sh("zpool list -H -o name").out);
    EXPECT_EQ("", readFile("/etc/mnttab"));
    EXPECT_FALSE(exists("/kdr/mnt/kdrvg1/file"));
    EXPECT_NE(std::string::npos, run({"zdb", "-l", "/dev/dsk/c3t0d1s0"}).out.find("\n    state: 1\n"));

    // -d names a folder: a device gives "Not a directory" unless the switch reads it.
    const Result byDevice = run({"zpool", "import", "-f", "-d", "/dev/rdsk/c3t0d1s0", guid, "kdrvg1"});
    EXPECT_EQ(1, byDevice.exit);
    EXPECT_EQ("cannot open '/dev/rdsk/c3t0d1s0': Not a directory\n", byDevice.err);
    ASSERT_EQ(0, ctl({"switch", "zpool-import-d-device", "on"}).exit);
    // With the switch on, the device itself is accepted, so this failure has another cause than
    // the one above: the label says the pool has two members and one was named. Naming both in the
    // next import succeeds.
    const Result partial = run({"zpool", "import", "-f", "-d", "/dev/rdsk/c3t0d1s0", guid, "kdrvg1"});
    EXPECT_EQ(1, partial.exit) << "one device of two";
    EXPECT_NE(std::string::npos, partial.err.find("one or more devices is currently unavailable"));
    ASSERT_EQ(0, run({"zpool", "import", "-f", "-d", "/dev/rdsk/c3t0d1s0", "-d", "/dev/rdsk/c3t0d2s0", guid,
                      "kdrvg1_2"}).exit);
    EXPECT_EQ("kdrvg1_2\n", sh("zpool list -H -o name").out);
    EXPECT_EQ("kept\n", readFile("/kdr/mnt/kdrvg1/file")) << "mounted where its property says";
    // Position 0 means the line is the first in mnttab. It pairs the new pool name with the old
    // folder: the import renames the pool but leaves the mountpoint property as it was set.
    EXPECT_EQ(0u, readFile("/etc/mnttab").find("kdrvg1_2\t/kdr/mnt/kdrvg1\tzfs\t"));
    EXPECT_NE(std::string::npos, run({"zdb", "-l", "/dev/rdsk/c3t0d2s0"}).out.find("name: 'kdrvg1_2'"));
    // Growing after the import: a third LUN given as a whole disk gets an EFI label.
    ASSERT_EQ(0, run({"zpool", "add", "-f", "kdrvg1_2", "c3t0d3"}).exit);
    // SetUp added this LUN without a label, so "efi" can only come from the zpool add. As it was
    // given as a whole disk, status shows it without a slice, padded to the same 12 columns.
    EXPECT_EQ("efi", stateNow().get("luns").get(C).get("label").str());
    EXPECT_NE(std::string::npos, run({"zpool", "status", "kdrvg1_2"}).out.find("\n\t  c3t0d3    ONLINE"));
}

// Runs a table of commands that must fail with exit code 1 and a known message, then checks how
// labels guard a disk. Pool p2 is created and exported first so that its label stays on the second
// LUN: that makes a plain create there ask for -f, and leaves a pool to import.
TEST_F(ZfsTest, RefusalsExitOne) {
    makePool("p1");
    ASSERT_EQ(0, run({"zpool", "create", "p2", "/dev/dsk/c3t0d2s0"}).exit);
    ASSERT_EQ(0, run({"zpool", "export", "p2"}).exit);
    // An empty err has two meanings. For an import row it says that the command must succeed; for
    // any other row just the exit code counts, because searching for an empty string always
    // matches.
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    // The rows share one host and their order matters. p2 has to stay exported up to the row that
    // imports it, and a refused create or add must leave nothing behind for the rows after it. The
    // two "cannot open" creates differ in cause: c3t0d3 exists but has no slice 0, while c9t9d9
    // has no device node at all.
    const std::vector<Case> table = {
        {{"zpool", "status", "nopool"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "list", "-H", "-o", "size", "nopool"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "get", "dedupratio", "nopool"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "export", "nopool"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "clear", "nopool"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "add", "-f", "nopool", "/dev/dsk/c3t0d2s0"}, "cannot open 'nopool': no such pool\n"},
        {{"zpool", "create", "p1", "/dev/dsk/c3t0d2s0"}, "cannot create 'p1': pool already exists\n"},
        {{"zpool", "create", "-f", "p3", "/dev/dsk/c3t0d1s0"}, "/dev/dsk/c3t0d1s0 is part of active ZFS pool p1."},
        {{"zpool", "create", "p3", "/dev/dsk/c3t0d2s0"}, "use '-f' to override"},
        {{"zpool", "create", "p3", "/dev/dsk/c3t0d3s0"},
         "cannot open '/dev/dsk/c3t0d3s0': No such device or address\n"},  // the label has no s0
        {{"zpool", "create", "p3", "/dev/dsk/c9t9d9s0"}, "cannot open '/dev/dsk/c9t9d9s0': No such file or directory\n"},
        {{"zpool", "add", "p1", "/dev/dsk/c3t0d1s0"}, "is part of active ZFS pool p1"},
        {{"zpool", "import", "-f", "nopool"}, "cannot import 'nopool': no such pool available\n"},
        {{"zpool", "import", "-f", "p2", "p1"}, "a pool with that name is already created/imported"},
        {{"zpool", "import", "p2"}, ""},  // exported cleanly: no -f needed (it is imported here)
        {{"zdb", "-l", "/dev/rdsk/c3t0d3s2"}, ""},
        {{"zdb", "-l", "/dev/rdsk/c9t9d9s0"}, "cannot open '/dev/rdsk/c9t9d9s0': No such file or directory\n"},
        {{"zfs", "get", "-H", "mountpoint", "p1/none"}, "cannot open 'p1/none': dataset does not exist\n"},
        {{"zfs", "get", "-H", "mountpoint", "p1/a b;\"c'"}, "cannot open 'p1/a b;\"c'': invalid character ';' in name\n"},
        {{"zfs", "set", "used=1G", "p1"}, "cannot set property for 'p1': 'used' is readonly\n"},
        {{"zfs", "mount", "p1"}, "cannot mount 'p1': filesystem already mounted\n"},
        {{"zfs", "umount", "p2/x"}, "cannot open 'p2/x': dataset does not exist\n"},
    };
    for (const Case& t : table) {
        std::string line;
        for (const auto& w : t.argv) line += w + " ";
        SCOPED_TRACE(line);
        const Result r = run(t.argv);
        if (t.argv[1] == "import" && t.err.empty()) {
            EXPECT_EQ(0, r.exit) << r.err;
            continue;
        }
        EXPECT_EQ(1, r.exit) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(t.err)) << r.err;
    }
    // This text is on standard output, so the table, which looks at standard error, can't check
    // it. Copies are numbered from 0, which makes label 3 the last of the four.
    EXPECT_NE(std::string::npos, run({"zdb", "-l", "/dev/rdsk/c3t0d3s2"}).out.find("failed to unpack label 3\n"));
    // The name with quotes, blanks and ";" reached the command as one argument.
    const auto log = logLines("commands.log");
    // The row was "zfs get -H mountpoint" plus the name, which is five words with the name at
    // index 4. If a shell had split the name at its blank or ";", the count or that word would
    // differ.
    bool seen = false;
    for (const Json& l : log) seen = seen || (l.get("argv").size() == 5 && l.get("argv").at(4).str() == "p1/a b;\"c'");
    EXPECT_TRUE(seen);
    // A member of an imported pool is neither relabelled nor made a UFS.
    EXPECT_EQ(1, run({"format", "-L", "efi", "-d", "c3t0d1"}).exit);
    EXPECT_EQ(1, sh("echo | newfs /dev/rdsk/c3t0d1s0").exit);
    // An exported pool's label survives a rewrite of the same label, not a new kind.
    ASSERT_EQ(0, run({"zpool", "export", "p1"}).exit);
    ASSERT_EQ(0, run({"format", "-L", "efi", "-d", "c3t0d1"}).exit);
    EXPECT_EQ(0, run({"zdb", "-l", "/dev/rdsk/c3t0d1s0"}).exit);
    ASSERT_EQ(0, run({"format", "-L", "vtoc", "-d", "c3t0d1"}).exit);
    EXPECT_EQ(1, run({"zdb", "-l", "/dev/rdsk/c3t0d1s0"}).exit);
}

// Checks the exact text that parsers split: names, values, sources and separators. The datasets
// form a small tree, with p/a/b two levels below the pool and p/l on a legacy mount point, so that
// local, inherited and default values all occur.
TEST_F(ZfsTest, PropertiesAsTheParsersReadThem) {
    // The availability probe: "zfs -?" answers 0, "zfs help" is not a command here.
    EXPECT_EQ(0, sh("zfs -? 2>&1").exit);
    EXPECT_EQ(2, sh("zfs help 2>&1").exit);
    makePool("p");
    ASSERT_EQ(0, run({"zfs", "create", "p/a"}).exit);
    ASSERT_EQ(0, run({"zfs", "create", "-o", "mountpoint=legacy", "p/l"}).exit);
    ASSERT_EQ(0, run({"zfs", "create", "p/a/b"}).exit);
    // used is read-only for zfs set, as the refusal table shows, so ctl puts the statistics in
    // place. Compression, in contrast, is set on the pool after its children exist, which means
    // that p/a must pick up the change and not keep a value from its creation.
    ASSERT_EQ(0, ctl({"zfs", "prop", "p/a", "compressratio", "2.05x"}).exit);
    ASSERT_EQ(0, ctl({"zfs", "prop", "p/a", "used", "1.5G"}).exit);
    ASSERT_EQ(0, run({"zfs", "set", "compression=on", "p"}).exit);
    // The expected line holds four tab-separated fields: dataset, property, value and source. An
    // inherited source names the dataset where the value was set, not the direct parent, so p/a/b
    // reports p and not p/a. Statistics have no source and show "-".
    struct Case {
        std::string prop, dataset, line;
    };
    const std::vector<Case> table = {
        {"mountpoint", "p", "p\tmountpoint\t/kdr/mnt/p\tlocal"},
        {"mountpoint", "p/a/b", "p/a/b\tmountpoint\t/kdr/mnt/p/a/b\tinherited from p"},
        {"mountpoint", "p/l", "p/l\tmountpoint\tlegacy\tlocal"},
        {"compression", "p/a", "p/a\tcompression\ton\tinherited from p"},
        {"dedup", "p/a", "p/a\tdedup\toff\tdefault"},
        {"compressratio", "p/a", "p/a\tcompressratio\t2.05x\t-"},
        {"used", "p/a", "p/a\tused\t1.5G\t-"},
        {"type", "p", "p\ttype\tfilesystem\t-"},
    };
    for (const Case& t : table) {
        SCOPED_TRACE(t.prop + " " + t.dataset);
        const Result r = sh("zfs get -H " + t.prop + " '" + t.dataset + "' 2> /dev/null");
        EXPECT_EQ(t.line + "\n", r.out);
    }
    EXPECT_EQ("p\np/a\np/a/b\np/l\n", sh("zfs list -rH -o name 'p' 2>/dev/null").out);
    EXPECT_EQ("", sh("zfs list -t volume 2>/dev/null | awk '{print $1}' | grep -v NAME").out);
    // A dataset's used size follows what it holds.
    ASSERT_EQ(0, sh("head -c 1048576 /dev/zero > /kdr/mnt/p/a/b/f").exit);
    // A file of 1048576 bytes is 1.00M, and the dataset reports slightly more than its content.
    // The fixed 1.5G on p/a doesn't carry over to this child.
    EXPECT_EQ("p/a/b\tused\t1.03M\t-\n", sh("zfs get -H used p/a/b").out);

    // zpool get: blank-separated by default, tab-separated with the switch or -H.
    ASSERT_EQ(0, ctl({"zfs", "prop", "p", "dedupratio", "1.50x"}).exit);
    // The sed drops the header line. Since words() treats blanks and tabs alike, the missing tab
    // is checked separately on the raw text.
    const std::string blanks = sh("zpool get dedupratio p 2>/dev/null | sed 1d").out;
    EXPECT_EQ((std::vector<std::string>{"p", "dedupratio", "1.50x", "-"}), words(blanks));
    EXPECT_EQ(std::string::npos, blanks.find('\t'));
    EXPECT_EQ("p\tdedupratio\t1.50x\t-\n", sh("zpool get -H dedupratio p").out);
    ASSERT_EQ(0, ctl({"switch", "zpool-get-tabs", "on"}).exit);
    EXPECT_EQ("p\tdedupratio\t1.50x\t-\n", sh("zpool get dedupratio p 2>/dev/null | sed 1d").out);
    // The switch is still on here, hence the tabs without -H.
    EXPECT_EQ("p\tfailmode\tcontinue\tlocal\n", sh("zpool get failmode p | sed 1d").out);

    // zdb label forms the parsers accept.
    ASSERT_EQ(0, ctl({"switch", "zdb-islog", "on"}).exit);
    ASSERT_EQ(0, ctl({"switch", "zdb-equals", "on"}).exit);
    // Both switches act on the same output: "name: 'p'" becomes "name='p'", "vdev_tree:" loses its
    // colon, and "is_log: 0" turns into "islog=0".
    const std::string label = run({"zdb", "-l", "/dev/rdsk/c3t0d1s0"}).out;
    EXPECT_NE(std::string::npos, label.find("\n    name='p'\n")) << label;
    EXPECT_NE(std::string::npos, label.find("\n    vdev_tree\n        type='disk'\n"));
    EXPECT_NE(std::string::npos, label.find("\n        islog=0\n"));
}

// Takes a tree of datasets through unmounting, moving, legacy mounts, paths outside the rig and
// export. Each block starts from the mounts the one before it left, so moving a block changes what
// the later ones find.
TEST_F(ZfsTest, MountsAreBindsWithMnttabLines) {
    makePool("p");
    ASSERT_EQ(0, run({"zfs", "create", "p/a"}).exit);
    ASSERT_EQ(0, run({"zfs", "create", "p/a/b"}).exit);
    ASSERT_EQ(0, run({"zfs", "create", "p/c"}).exit);
    ASSERT_EQ(0, sh("echo x > /kdr/mnt/p/a/b/f").exit);
    // Each dataset is a file system of its own.
    struct stat a, b;
    ASSERT_EQ(0, ::stat("/kdr/mnt/p/a", &a));
    ASSERT_EQ(0, ::stat("/kdr/mnt/p/a/b", &b));
    // A plain folder inside p/a would report the same device number as p/a, so differing numbers
    // show a real mount.
    EXPECT_NE(a.st_dev, b.st_dev);
    const std::string mnttab = readFile("/etc/mnttab");
    // The search stops at "dev=" because the device number after it isn't fixed. The leading
    // newline ties the match to the start of a line, so the name can't match as the tail of a
    // longer one.
    EXPECT_NE(std::string::npos,
              mnttab.find("\np/a/b\t/kdr/mnt/p/a/b\tzfs\trw,devices,setuid,nonbmand,exec,xattr,atime,dev="));

    // Descendants first; a parent with a mount below it is busy even forced.
    const Result parent = run({"zfs", "umount", "-f", "p/a"});
    EXPECT_EQ(1, parent.exit);
    EXPECT_EQ("cannot unmount '/kdr/mnt/p/a': Device busy\n", parent.err);
    // Busy without --hard: the plain unmount is refused and the forced one goes through. The
    // export at the end of this test uses --hard, which holds even against -f.
    ASSERT_EQ(0, ctl({"mount", "busy", "/kdr/mnt/p/c", "--pids", "77"}).exit);
    EXPECT_EQ(1, run({"zfs", "umount", "p/c"}).exit);
    EXPECT_EQ(0, run({"zfs", "umount", "-f", "p/c"}).exit);
    // The child comes first, since p/a stays busy while p/a/b is mounted below it. Mounting again
    // goes the other way round: a parent mounted last would cover the child's folder.
    for (const std::string ds : {"p/a/b", "p/a"}) EXPECT_EQ(0, run({"zfs", "umount", ds}).exit) << ds;
    EXPECT_FALSE(exists("/kdr/mnt/p/a/b/f"));
    EXPECT_EQ(1, run({"zfs", "umount", "p/a"}).exit);
    EXPECT_EQ(0, sh("zfs mount 'p/a' 2>&1").exit);
    EXPECT_EQ(0, sh("zfs mount 'p/a/b' 2>&1").exit);
    EXPECT_EQ("x\n", readFile("/kdr/mnt/p/a/b/f"));

    // A new mount point moves the dataset and what inherits it.
    mkdir("/kdr/mnt/new");
    // p/a/b has no mount point of its own, so it moves along to /kdr/mnt/new/b, and the old path
    // has to be empty afterwards.
    ASSERT_EQ(0, run({"zfs", "set", "mountpoint=/kdr/mnt/new", "p/a"}).exit);
    EXPECT_EQ("x\n", readFile("/kdr/mnt/new/b/f"));
    EXPECT_FALSE(exists("/kdr/mnt/p/a/b"));

    // Legacy: mount(1M) and umount(1M) by the dataset's name.
    mkdir("/kdr/mnt/leg");
    // The two sets of commands exclude each other. zfs mount and zfs umount refuse a legacy
    // dataset, and mount -F zfs refuses one that isn't legacy, with its own exit code 33 instead
    // of 1.
    ASSERT_EQ(0, run({"zfs", "set", "mountpoint=legacy", "p/c"}).exit);
    EXPECT_EQ(1, run({"zfs", "mount", "p/c"}).exit);
    EXPECT_EQ(33, run({"mount", "-F", "zfs", "p/a", "/kdr/mnt/leg"}).exit) << "not a legacy dataset";
    ASSERT_EQ(0, sh("mount -F zfs  -o ro  'p/c' '/kdr/mnt/leg' 2>&1").exit);
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find("p/c\t/kdr/mnt/leg\tzfs\tro,devices,"));
    EXPECT_NE(0, sh("touch /kdr/mnt/leg/x").exit) << "read-only";
    EXPECT_EQ(1, run({"zfs", "umount", "p/c"}).exit);
    EXPECT_EQ(0, sh("umount -f 'p/c' 2>&1").exit);

    // Outside the rig's own folders a mount point is only listed: nothing made or bound.
    ASSERT_EQ(0, run({"zfs", "set", "mountpoint=/zfsonly/q", "p/a"}).exit);
    EXPECT_FALSE(exists("/zfsonly"));
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find("p/a\t/zfsonly/q\tzfs\t"));
    // The inherited child is listed at /zfsonly/q/b and has to go before p/a, the same order as
    // for real mounts. Both unmounts must work although no such folder exists.
    EXPECT_EQ(0, run({"umount", "/zfsonly/q/b"}).exit);
    EXPECT_EQ(0, run({"zfs", "umount", "p/a"}).exit);
    EXPECT_EQ(std::string::npos, readFile("/etc/mnttab").find("/zfsonly"));
    // Nor through a link out of them.
    ASSERT_EQ(0, ::symlink("/usr", "/kdr/mnt/out"));
    ASSERT_EQ(0, run({"zfs", "set", "mountpoint=/kdr/mnt/out/zfsnew", "p/a"}).exit);
    // The dataset was unmounted above, and setting a mount point doesn't mount an unmounted
    // dataset, so this needs an explicit mount. The path looks as if it lay under /kdr/mnt but
    // leads to /usr through the link, and therefore gets a mnttab line and no folder.
    ASSERT_EQ(0, run({"zfs", "mount", "p/a"}).exit);
    EXPECT_FALSE(exists("/usr/zfsnew"));
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find("p/a\t/kdr/mnt/out/zfsnew\tzfs\t"));
    ASSERT_EQ(0, run({"zfs", "umount", "p/a"}).exit);
    ::unlink("/kdr/mnt/out");

    // Export unmounts everything of the pool, refused while one of them is busy.
    ASSERT_EQ(0, ctl({"mount", "busy", "/kdr/mnt/p", "--pids", "77", "--hard"}).exit);
    // A refused export must leave the pool as it was, which is why the mount is still expected in
    // mnttab. Once the busy mark is cleared, the same export works without -f.
    EXPECT_EQ(1, run({"zpool", "export", "-f", "p"}).exit);
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find("p\t/kdr/mnt/p\t"));
    ASSERT_EQ(0, ctl({"mount", "busy", "/kdr/mnt/p", "--clear"}).exit);
    EXPECT_EQ(0, run({"zpool", "export", "p"}).exit);
    EXPECT_EQ("", readFile("/etc/mnttab"));
}

// The table appears only when there is something to count: dedup has to be on before the file is
// written, as "no DDT entries" is the answer for the fresh pool.
TEST_F(ZfsTest, DedupTotalLine) {
    makePool("p");
    EXPECT_EQ("", sh("zpool status -D p 2>/dev/null | grep 'Total'").out);
    EXPECT_NE(std::string::npos, run({"zpool", "status", "-D", "p"}).out.find(" dedup: no DDT entries\n"));
    ASSERT_EQ(0, run({"zfs", "set", "dedup=on", "p"}).exit);
    ASSERT_EQ(0, sh("head -c 1048576 /dev/zero > /kdr/mnt/p/f").exit);
    ASSERT_EQ(0, ctl({"zfs", "prop", "p", "dedupratio", "2.00x"}).exit);
    // After the word "Total" come two groups of four columns, allocated and then referenced, so
    // indexes 2 and 6 are the same column in each. Referenced is allocated times the ratio: 1.03M
    // x 2.00 = 2.06M.
    const auto total = words(sh("zpool status -D p 2>/dev/null | grep 'Total'").out);
    ASSERT_EQ(9u, total.size());
    EXPECT_EQ("Total", total[0]);
    EXPECT_EQ("1.03M", total[2]);
    EXPECT_EQ("2.06M", total[6]);
}

// The names a.b and axb are chosen so that a dot used as a regular expression matches both. The
// test then separates three things: the fault that fmadm lists, the state that zpool shows, and a
// state forced by ctl.
TEST_F(ZfsTest, HealthFaultsAndRepairs) {
    makePool("a.b");
    ASSERT_EQ(0, run({"zpool", "create", "axb", "/dev/dsk/c3t0d2s0"}).exit);
    ASSERT_EQ(0, ctl({"pool", "fault", "a.b", "--vdev", "c3t0d1s0"}).exit);
    ASSERT_EQ(0, ctl({"pool", "fault", "axb", "--vdev", "c3t0d2s0"}).exit);
    EXPECT_EQ("DEGRADED\n", sh("zpool status 'a.b' |awk '/state:/{print $2}'").out);
    // The product's two filters, the pool name taken literally.
    const std::string fmri = "fmadm faulty |grep 'FMRI' |awk '/pool_name=a\\.b\\/|pool_name=a\\.b\"/ {print $3}'";
    // On a FRU line, getline moves to the next line, which counts only if it starts with "Name";
    // its third word is the result. The pattern wants "/" or a quote right after the pool name, so
    // a pool whose name merely begins with a.b doesn't match.
    const std::string fru = "fmadm faulty |awk '/FRU/ {getline;if($1==\"Name\") print $0}' |awk "
                            "'/pool_name=a\\.b\\/|pool_name=a\\.b\"/ {print $3}'";
    EXPECT_EQ("zfs://pool_name=a.b/vdev_name=c3t0d1s0\n", sh(fmri).out);
    EXPECT_EQ("\"zfs://pool_name=a.b\"\n", sh(fru).out);
    // Unescaped, the dot matches the other pool too.
    EXPECT_EQ(2u, lines(sh("fmadm faulty |grep 'FMRI' |awk '/pool_name=a.b\\// {print $3}'").out).size());
    // One repair closes the fault under both of its names, the FMRI with the vdev and the quoted
    // FRU name, so the second call finds nothing and returns 1. The order matters too: zpool clear
    // brings a.b back ONLINE because the fault was repaired first, while axb, cleared without a
    // repair, returns 0 and stays DEGRADED.
    EXPECT_EQ(0, run({"fmadm", "repaired", "zfs://pool_name=a.b/vdev_name=c3t0d1s0"}).exit);
    EXPECT_EQ(1, run({"fmadm", "repaired", "\"zfs://pool_name=a.b\""}).exit) << "repaired already";
    EXPECT_EQ("", sh(fmri).out);
    EXPECT_EQ(0, run({"zpool", "clear", "a.b"}).exit);
    EXPECT_EQ("ONLINE\n", sh("zpool status 'a.b' |awk '/state:/{print $2}'").out);
    EXPECT_EQ(0, run({"zpool", "clear", "axb"}).exit);
    EXPECT_EQ("DEGRADED\n", sh("zpool status axb |awk '/state:/{print $2}'").out) << "its fault stays";
    EXPECT_NE(std::string::npos, run({"fmadm", "faulty"}).out.find("pool_name=axb"));

    // A state set by ctl; sticky ones survive zpool clear.
    ASSERT_EQ(0, ctl({"pool", "state", "a.b", "FAULTED", "--sticky"}).exit);
    // The clear reports success even though the sticky state stays, so its exit code alone doesn't
    // tell whether a pool is healthy.
    EXPECT_EQ(0, run({"zpool", "clear", "a.b"}).exit);
    EXPECT_EQ("a.b:FAULTED\naxb:DEGRADED\n",
              sh("zpool status | awk '/pool:|state:/ {print $2}' | awk 'NR%2{p=$0;next}{print p\":\"$0}'").out);
    ASSERT_EQ(0, ctl({"pool", "size", "a.b", "1.5G"}).exit);
    EXPECT_EQ("1.5G\n", sh("zpool list -H -o size 'a.b' 2>/dev/null").out);
    // A member that cannot be reached.
    ASSERT_EQ(0, ctl({"lun", "unmap", B}).exit);
    // No zpool command ran since the LUN was unmapped, so status has to notice the missing member
    // by itself. UNAVAIL takes the place of the DEGRADED that axb showed before.
    const std::string status = run({"zpool", "status", "axb"}).out;
    EXPECT_NE(std::string::npos, status.find(" state: UNAVAIL\n")) << status;
    EXPECT_NE(std::string::npos, status.find("c3t0d2s0  UNAVAIL      0     0     0  cannot open"));
    // Exit code 1 stands for a pool that doesn't exist, 2 for a state word that ctl doesn't know.
    EXPECT_EQ(1, ctl({"pool", "state", "nopool", "ONLINE"}).exit);
    EXPECT_EQ(2, ctl({"pool", "state", "a.b", "SLEEPY"}).exit);
}

// The staging rounds with the command lines the provider builds (every name one quoted word).
TEST_F(ZfsTest, StagingRoundsAsTheProviderRunsThem) {
    // The dash and underscore are deliberate test content: this name passes through grep, sed and
    // awk patterns as well as shell quotes.
    const std::string pool = "kdrvg5f1e-77_a";
    for (const std::string disk : {"c3t0d1", "c3t0d2"}) {
        // Each disk is labelled twice, once by option and once through the dialogue on standard
        // input. The compiler has already turned \n into real newlines, so format reads "label"
        // and "y" as separate lines.
        ASSERT_EQ(0, sh("format -L efi -d '" + disk + "' >/dev/null 2>&1 ").exit);
        ASSERT_EQ(0, sh("echo 'label\ny\n'| format -d '" + disk + "' >/dev/null 2>&1 ").exit);
    }
    ASSERT_EQ(0, sh("zpool create -f -o failmode=continue '" + pool + "' '/dev/dsk/c3t0d1s0' '/dev/dsk/c3t0d2s0' 2>&1")
                     .exit);
    // One line per label copy: the reader takes the first word.
    EXPECT_EQ(pool, words(sh("zdb -l '/dev/dsk/c3t0d1s0' 2>/dev/null | grep ' name:' |awk '{print $2}' |sed \"s/'//g\"").out)[0]);
    EXPECT_EQ(pool + "\n", sh("zpool status | grep 'pool:' | awk '{print $2}' ").out);
    mkdir("/kdr/mnt/stage1");
    ASSERT_EQ(0, sh("zfs set 'mountpoint=/kdr/mnt/stage1' '" + pool + "' 2>&1").exit);
    EXPECT_EQ(pool + "\tmountpoint\t/kdr/mnt/stage1\tlocal\n", sh("zfs get -H mountpoint '" + pool + "' 2> /dev/null").out);
    ASSERT_EQ(0, sh("echo backup > /kdr/mnt/stage1/data").exit);
    // Unmounting before the export is the order the rounds keep. The label survives both steps,
    // which lets the next round read the GUID from the raw device while no pool is imported.
    ASSERT_EQ(0, sh("zfs umount '" + pool + "' 2>&1").exit);
    ASSERT_EQ(0, sh("zpool export '" + pool + "' 2>&1").exit);
    EXPECT_EQ(1, ctl({"zfs", "prop", pool, "used", "1G"}).exit) << "exported: no dataset to set";

    // Next round: the pool comes back by its GUID, the first form failing on a device.
    const std::string guid = guidOf("/dev/rdsk/c3t0d1s0");
    // The device switch is off in this test, so naming a device after -d fails and the folder form
    // below has to do the work. That import also mounts the file system, as the read of the data
    // file shows.
    EXPECT_EQ(1, sh("zpool import -f -d /dev/rdsk/'c3t0d1s0'  '" + guid + "' '" + pool + "' 2>&1").exit);
    ASSERT_EQ(0, sh("zpool import -f -d /dev/rdsk/ '" + guid + "' '" + pool + "' 2>&1").exit);
    EXPECT_EQ("backup\n", readFile("/kdr/mnt/stage1/data"));
    ASSERT_EQ(0, sh("zfs umount -f '" + pool + "' 2>&1").exit);
    ASSERT_EQ(0, sh("format -L efi -d 'c3t0d3' >/dev/null 2>&1 ").exit);
    // The pool is extended while its file system is unmounted. Afterwards all three labels must
    // carry the name, the new disk's included; head -1 picks one of the copies on each.
    ASSERT_EQ(0, sh("zpool add -f '" + pool + "' '/dev/dsk/c3t0d3s0' 2>&1").exit);
    for (const std::string disk : {"c3t0d1s0", "c3t0d2s0", "c3t0d3s0"})
        EXPECT_EQ(pool + "\n", sh("zdb -l '/dev/dsk/" + disk + "' 2>/dev/null | grep ' name:' |awk '{print $2}' "
                                  "|sed \"s/'//g\" | head -1").out)
            << disk;
    EXPECT_EQ("c3t0d1s0\nc3t0d2s0\nc3t0d3s0\n",
              sh("zpool status '" + pool + "' 2>/dev/null | sed -n '/NAME/,$p' | grep -v 'NAME' | grep -v 'errors' | "
                 "awk '{print $1}' | grep -v '^mirror' | grep -v '^raidz' | grep -v '^log' | grep -v '^cache' | grep "
                 "-v '^spare' | sort | uniq | grep -v '^$' | grep -v '^" + pool + "$'")
                  .out);
    // The staging file system mounted by the device manager's road: mountpoint, then zfs mount.
    mkdir("/kdr/mnt/stage2");
    ASSERT_EQ(0, sh("zfs set 'mountpoint=/kdr/mnt/stage2' '" + pool + "' 2>&1").exit);
    EXPECT_EQ(std::string::npos, readFile("/etc/mnttab").find("stage1"));
    // This first mount must succeed, which it could not if setting the mount point had already
    // mounted the dataset. The second is refused, and its message is in out because the shell
    // sends standard error there.
    EXPECT_EQ(0, sh("zfs mount '" + pool + "' 2>&1").exit);
    const Result again = sh("zfs mount '" + pool + "' 2>&1");
    EXPECT_EQ(1, again.exit);
    EXPECT_EQ("cannot mount '" + pool + "': filesystem already mounted\n", again.out);
    EXPECT_EQ("backup\n", readFile("/kdr/mnt/stage2/data"));
    EXPECT_NE(std::string::npos, readFile("/etc/mnttab").find(pool + "\t/kdr/mnt/stage2\tzfs\t"));
    // The LUNs add up to 1G + 1G + 512M = 2.5G, and the pool again shows slightly less than the
    // sum.
    EXPECT_EQ("2.46G\n", sh("zpool list -H -o size '" + pool + "' 2>/dev/null").out);
}

// Original and clone carry the same pool GUID, so each import has to settle which copy it takes.
// The file content tells them apart: "changed" is written to the clone alone, and "image" must
// still be on the original.
TEST_F(ZfsTest, ClonedLunsCarryTheirPool) {
    makePool("kdrvg1");
    ASSERT_EQ(0, sh("echo image > /kdr/mnt/kdrvg1/f").exit);
    ASSERT_EQ(0, run({"zpool", "export", "kdrvg1"}).exit);
    const std::string guid = guidOf("/dev/rdsk/c3t0d1s0");
    // The clone is taken after the export, so its label describes an exported pool just like the
    // original's. Its node c3t0d9 is there for the import only after devfsadm has run.
    ASSERT_EQ(0, ctl({"lun", "clone", A, A2, "--paths", "c3t0d9"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // By its GUID under a new name: the newest copy is the one imported.
    ASSERT_EQ(0, run({"zpool", "import", "-f", guid, "kdrvg1_9"}).exit);
    EXPECT_NE(std::string::npos, run({"zpool", "status", "kdrvg1_9"}).out.find("\t  c3t0d9s0  ONLINE"));
    EXPECT_EQ("image\n", readFile("/kdr/mnt/kdrvg1/f"));
    ASSERT_EQ(0, sh("echo changed > /kdr/mnt/kdrvg1/f").exit);
    ASSERT_EQ(0, run({"zpool", "export", "kdrvg1_9"}).exit);
    // -d names a folder and only its entries are searched, links to device nodes too:
    // with a link to the original alone, the newer copy of that GUID stays out.
    mkdir("/kdr/links");
    ASSERT_EQ(0, run({"ln", "-s", "/dev/dsk/c3t0d1s0", "/kdr/links/c3t0d1s0"}).exit);
    // Without a pool name or GUID, import just lists what it finds and imports nothing, so the
    // search can be checked before it is used.
    const std::string listed = run({"zpool", "import", "-d", "/kdr/links"}).out;
    EXPECT_NE(std::string::npos, listed.find("  pool: kdrvg1\n")) << listed;
    EXPECT_EQ(std::string::npos, listed.find("c3t0d9")) << listed;
    mkdir("/kdr/mnt/kdrvg1");
    ASSERT_EQ(0, run({"zpool", "import", "-f", "-d", "/kdr/links", guid, "kdrvg1"}).exit);
    EXPECT_NE(std::string::npos, run({"zpool", "status", "kdrvg1"}).out.find("\t  c3t0d1s0  ONLINE"));
    // Reading "image" here proves that the write to the clone didn't reach the original.
    EXPECT_EQ("image\n", readFile("/kdr/mnt/kdrvg1/f"));
    ASSERT_EQ(0, run({"zpool", "export", "kdrvg1"}).exit);
    // An empty folder holds no pool.
    ASSERT_EQ(0, run({"rm", "/kdr/links/c3t0d1s0"}).exit);
    EXPECT_EQ(1, run({"zpool", "import", "-f", "-d", "/kdr/links", guid, "kdrvg1_2"}).exit);
    // The original is still importable on its own, with its own data.
    mkdir("/kdr/mnt/kdrvg1");
    // Both LUNs are in /dev/dsk and share the GUID, but the clone was renamed to kdrvg1_9 by its
    // import. The name kdrvg1 therefore fits the original alone, where the GUID would fit both.
    ASSERT_EQ(0, run({"zpool", "import", "-f", "-d", "/dev/dsk", "kdrvg1"}).exit) << "one matching pool by name";
    EXPECT_NE(std::string::npos, run({"zpool", "status", "kdrvg1"}).out.find("\t  c3t0d1s0  ONLINE"));
    EXPECT_EQ("image\n", readFile("/kdr/mnt/kdrvg1/f"));
}

}  // namespace
}  // namespace hostsim::test
