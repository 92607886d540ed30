// hostsim ctl: every form changes the state as documented; bad arguments change nothing.

#include "hostsim/tests/RigTest.h"

#include "hostsim/api/HostsimApi.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace hostsim::test {
namespace {

// Drives hostsim ctl as a separate process and judges it by what it leaves behind: the state file,
// the slice folders and the answers of simulated commands. SetUp seeds one LUN, HBA, portal,
// export and busy mount, and the tests build on these entries or collide with them on purpose.
// Exit 2 goes with a request that is malformed, and 1 with a well-formed one that the present
// state does not allow. The last two tests cover parallel calls and a state file that cannot be
// parsed.
const std::string A = "6D0C4E2000000000000000000000000A";
// SetUp does not add this one, so it serves both as an unknown id and as a free one for new LUNs.
const std::string B = "6D0C4E2000000000000000000000000B";

class CtlTest : public RigTest {
protected:
    void SetUp() override {
        // The reset comes first, because it deletes the state file and would take the entries
        // added below with it.
        RigTest::SetUp();
        if (IsSkipped()) return;
        // The EFI label matters to later tests: it gives the LUN an s0, but no s3.
        ASSERT_EQ(0, ctl({"lun", "add", A, "--size", "1G", "--via", "fc:c3", "--paths", "c3t0d1", "--label", "efi"}).exit);
        // The port WWN is in upper case here, and a later test expects it back in lower case.
        ASSERT_EQ(0, ctl({"hba", "add", "c3", "--port-wwn", "210000E08B000003", "--node-wwn", "200000e08b000003"}).exit);
        ASSERT_EQ(0, ctl({"portal", "add", "192.0.2.5", "--target", "iqn.2026-01.com.example:t1"}).exit);
        ASSERT_EQ(0, ctl({"nfs", "export", "192.0.2.6", "/export/a"}).exit);
        ASSERT_EQ(0, ctl({"mount", "busy", "/srv/data", "--pids", "10"}).exit);
    }
};

// The expected exit also decides whether the usage text must appear: it is required with 2.
struct BadCase {
    std::vector<std::string> args;
    int exit;
};

TEST_F(CtlTest, BadArgumentsAndUnknownNamesChangeNothing) {
    const std::vector<std::string> addTail = {"--size", "1G", "--via", "fc:c3", "--paths"};
    // Puts "lun add ID" in front of the options, so that a row shows just what is wrong with it.
    const auto add = [&](const std::string& id, std::vector<std::string> more) {
        std::vector<std::string> a = {"lun", "add", id};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Similar rows can differ in exit code. The path c3t0d9 given twice in one call is malformed
    // (2), while c3t0d1 already belongs to the seeded LUN (1). Slice s9 is no slice name (2),
    // while s3 is one that the EFI label lacks (1). The portal with ":3260" and the export with a
    // final slash collide with seeded entries once their names are put in standard form. Among API
    // faults, --errno is refused for label, --result for open, and --range for open as well.
    const std::vector<BadCase> cases = {
        {{}, 2},
        {{"frob"}, 2},
        {{"lun"}, 2},
        {{"lun", "add"}, 2},
        {{"lun", "grow", A}, 2},
        {add("ZZ", {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add("ABC", {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(B, {"--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(B, {"--size", "0", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(B, {"--size", "1X", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(B, {"--size", "1G", "--via", "nfs:x", "--paths", "c3t0d9"}), 2},
        {add(B, {"--size", "1G", "--via", "iscsi:", "--paths", "c3t0d9"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3d0"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9,c3t0d9"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9", "--label", "zfs"}), 2},
        {add(B, {"--size", "4K", "--via", "fc:c3", "--paths", "c3t0d9", "--label", "efi"}), 2},
        {add(B, {"--size", "4M", "--via", "fc:c3", "--paths", "c3t0d9", "--label", "vtoc"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9", "--vpd83", "XYZ"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9", "--vpd83", "ABC"}), 2},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9", "--color", "red"}), 2},
        {add(B, {"--size", "1G", "--size", "2G", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(B, {"--via", "fc:c3", "--paths", "c3t0d9", "--size"}), 2},
        {add(B, {"extra", "--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9"}), 2},
        {add(A, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d9"}), 1},
        {add(B, {"--size", "1G", "--via", "fc:c3", "--paths", "c3t0d2,c3t0d1"}), 1},
        {{"lun", "map"}, 2},
        {{"lun", "unmap", B}, 1},
        {{"lun", "offline", A, "c9t9d9"}, 1},
        {{"lun", "offline", B}, 1},
        {{"lun", "clone", B, "6D0C4E2000000000000000000000000C", "--paths", "c3t0d3"}, 1},
        {{"lun", "clone", A, A, "--paths", "c3t0d3"}, 1},
        {{"lun", "clone", A, B}, 2},
        {{"lun", "clone", A, B, "--paths", "c3t0d1"}, 1},
        {{"hba", "add", "c4", "--port-wwn", "210000e08b000004"}, 2},
        {{"hba", "add", "c4", "--port-wwn", "210000e08b00000", "--node-wwn", "200000e08b000004"}, 2},
        {{"hba", "add", "x4", "--port-wwn", "210000e08b000004", "--node-wwn", "200000e08b000004"}, 2},
        {{"hba", "add", "c3", "--port-wwn", "210000e08b000004", "--node-wwn", "200000e08b000004"}, 1},
        {{"hba", "remove", "c3"}, 2},
        {{"portal", "add", "300.1.1.1", "--target", "iqn.x"}, 2},
        {{"portal", "add", "192.0.2.7:70000", "--target", "iqn.x"}, 2},
        {{"portal", "add", "192.0.2.7", "--target", "iqn.x", "--digests", "some"}, 2},
        {{"portal", "add", "192.0.2.7"}, 2},
        {{"portal", "add", "192.0.2.5:3260", "--target", "iqn.x"}, 1},
        {{"nfs", "export", "192.0.2.6", "export/b"}, 2},
        {{"nfs", "export", "192.0.2.6", "/export/b", "--rpc", "udp"}, 2},
        {{"nfs", "export", "-x", "/export/b"}, 2},
        {{"nfs", "export", "192.0.2.6", "/export/a/"}, 1},
        {{"mount", "busy", "srv/data", "--pids", "1"}, 2},
        {{"mount", "busy", "/srv/x", "--pids", "0"}, 2},
        {{"mount", "busy", "/srv/x", "--pids", "1,a"}, 2},
        {{"mount", "busy", "/srv/x"}, 2},
        {{"mount", "busy", "/srv/data", "--clear", "--hard"}, 2},
        {{"mount", "busy", "/srv/x", "--clear"}, 1},
        {{"fs", "dirty", A, "s9"}, 2},
        {{"fs", "dirty", B, "s0"}, 1},
        {{"fs", "dirty", A, "s3"}, 1},
        {{"fs", "clean", A, "s0"}, 2},
        {{"host", "boot", ""}, 2},
        {{"host", "boot", "a\nb"}, 2},
        {{"host", "release", "5 10"}, 2},
        {{"host", "boot"}, 2},
        {{"host", "name", "x"}, 2},
        {{"svm", "add"}, 2},
        {{"svm", "add", "--set", "bad set", "d10 1 1 c1t1d0s0"}, 2},
        {{"fault", "add"}, 2},
        {{"fault", "add", "--match", "("}, 2},
        {{"fault", "add", "--match", "x", "--api", "open", "--lun", A}, 2},
        {{"fault", "add", "--match", "x", "--times", "0"}, 2},
        {{"fault", "add", "--match", "x", "--exit", "256"}, 2},
        {{"fault", "add", "--match", "x", "--delay", "soon"}, 2},
        {{"fault", "add", "--match", "x", "--lun", A}, 2},
        {{"fault", "add", "--api", "disk", "--lun", A}, 2},
        {{"fault", "add", "--api", "open"}, 2},
        {{"fault", "add", "--api", "label", "--lun", A, "--errno", "EIO"}, 2},
        {{"fault", "add", "--api", "open", "--lun", A, "--result", "1"}, 2},
        {{"fault", "add", "--api", "open", "--lun", A, "--range", "0-1"}, 2},
        {{"fault", "add", "--api", "read", "--lun", A, "--range", "5-1"}, 2},
        {{"fault", "add", "--api", "read", "--lun", A, "--range", "x"}, 2},
        {{"fault", "add", "--api", "open", "--lun", A, "--errno", "EWHAT"}, 2},
        {{"fault", "add", "--api", "open", "--lun", A, "--times", "2"}, 2},
        {{"fault", "add", "--api", "open", "--lun", B}, 1},
        {{"fault", "clear", "now"}, 2},
        {{"switch", "no-such-switch", "on"}, 2},
        {{"switch", "nfs-strict-options", "maybe"}, 2},
        {{"show", "lun", B}, 1},
        {{"show", "everything"}, 2},
    };
    for (const auto& c : cases) {
        std::string line;
        // Brackets keep empty arguments and embedded spaces visible in a failure message.
        for (const auto& a : c.args) line += " [" + a + "]";
        SCOPED_TRACE(line);
        // Kept as raw text, not parsed, so even a rewrite of the file with equal content in
        // another layout would be noticed.
        const std::string before = readFile(statePath());
        const Result r = ctl(c.args);
        EXPECT_EQ(c.exit, r.exit) << r.err;
        if (c.exit == 2) {
            EXPECT_NE(std::string::npos, r.err.find("usage: hostsim ctl")) << r.err;
        }
        // Complaints go to stderr, so a caller that parses stdout gets nothing from a refused
        // call.
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, readFile(statePath()));
    }
}

TEST_F(CtlTest, LunFormsKeepTheirRecords) {
    Json lun = stateNow().get("luns").get(A);
    // 1G counts in powers of 1024: 1024 * 1024 * 1024 = 1073741824.
    EXPECT_EQ(1073741824, lun.get("size").num());
    EXPECT_EQ("fc:c3", lun.get("via").str());
    EXPECT_EQ("efi", lun.get("label").str());
    // A new LUN is mapped unless it is unmapped later.
    EXPECT_TRUE(lun.get("mapped").boolean());

    // Ids are kept upper-case whatever the case they were given in.
    const std::string lower = "6d0c4e2000000000000000000000000b";
    // The id is B in lower case, so the record must turn up under B below.
    ASSERT_EQ(0, ctl({"lun", "add", lower, "--size", "2T", "--via", "iscsi:iqn.x", "--paths", "c5t0d1,c5t0d2",
                      "--vpd83", "0083000c"}).exit);
    lun = stateNow().get("luns").get(B);
    // 2T is 2 * 1024^4 = 2199023255552, which does not fit in 32 bits.
    EXPECT_EQ(2199023255552, lun.get("size").num());
    // No --label was given, and the record says "none" rather than leaving the field out.
    EXPECT_EQ("none", lun.get("label").str());
    EXPECT_EQ("0083000C", lun.get("vpd83").str());
    EXPECT_EQ(2u, lun.get("paths").size());

    ASSERT_EQ(0, ctl({"lun", "unmap", lower}).exit);
    // The default of true makes a missing field fail the check, so "mapped" must really be stored
    // as false. The record itself survives the unmap.
    EXPECT_FALSE(stateNow().get("luns").get(B).get("mapped").boolean(true));
    ASSERT_EQ(0, ctl({"lun", "map", B}).exit);
    EXPECT_TRUE(stateNow().get("luns").get(B).get("mapped").boolean());

    ASSERT_EQ(0, ctl({"lun", "offline", B, "c5t0d2"}).exit);
    // Repeated on purpose: a path that is already offline must not be listed twice.
    ASSERT_EQ(0, ctl({"lun", "offline", B, "c5t0d2"}).exit);
    EXPECT_EQ(1u, stateNow().get("luns").get(B).get("offline").size());
    // Without a path every path of the LUN goes offline, so the list grows from one entry to two.
    ASSERT_EQ(0, ctl({"lun", "offline", B}).exit);
    EXPECT_EQ(2u, stateNow().get("luns").get(B).get("offline").size());

    const Result show = ctl({"show", "lun", lower});
    ASSERT_EQ(0, show.exit);
    // The lower-case id finds the record here too, and the output is that record alone, as JSON.
    EXPECT_EQ(stateNow().get("luns").get(B), Json::parse(show.out));
}

TEST_F(CtlTest, CloneCopiesLabelAndSliceData) {
    const std::string s0 = lunDataDir(A) + "/s0";
    struct stat st;
    // The folder is there as soon as the LUN is added with a label; no mount or format step comes
    // first.
    ASSERT_EQ(0, ::stat(s0.c_str(), &st));
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    // An EFI label has one data slice: the reserved s8 gets no folder.
    EXPECT_NE(0, ::stat((lunDataDir(A) + "/s8").c_str(), &st));
    boost::filesystem::create_directories(s0 + "/dir/sub");
    std::ofstream(s0 + "/dir/sub/file") << "payload";
    ::symlink("dir/sub/file", (s0 + "/link").c_str());

    // Unmapping the source shows that it can still be cloned and that the clone does not inherit
    // this: it is expected to be mapped below.
    ASSERT_EQ(0, ctl({"lun", "unmap", A}).exit);
    ASSERT_EQ(0, ctl({"lun", "clone", A, B, "--paths", "c3t0d2"}).exit);
    const Json clone = stateNow().get("luns").get(B);
    EXPECT_EQ("efi", clone.get("label").str());
    EXPECT_EQ(A, clone.get("clonedFrom").str());
    EXPECT_TRUE(clone.get("mapped").boolean());
    // The clone has paths of its own, so it starts with none of them offline.
    EXPECT_EQ(0u, clone.get("offline").size());
    const std::string c0 = lunDataDir(B) + "/s0";
    EXPECT_EQ("payload", readFile(c0 + "/dir/sub/file"));
    char target[64] = {0};
    // readlink looks at the link itself, so a copy that had followed it and stored a plain file
    // would fail. It adds no terminating zero; the cleared buffer and the byte held back supply
    // one.
    ASSERT_GT(::readlink((c0 + "/link").c_str(), target, sizeof target - 1), 0);
    // The target stays relative, so inside the clone the link leads to the clone's own file.
    EXPECT_STREQ("dir/sub/file", target);
    // The image is a copy: writing it leaves the source as it was.
    std::ofstream(c0 + "/dir/sub/file") << "changed";
    EXPECT_EQ("payload", readFile(s0 + "/dir/sub/file"));
}

TEST_F(CtlTest, SliceFoldersAreTmpfsOfTheSliceSize) {
    ASSERT_EQ(0, ctl({"lun", "add", B, "--size", "64M", "--via", "fc:c3", "--paths", "c3t0d2", "--label", "vtoc"}).exit);
    // 64M is 67108864 bytes, or 131072 sectors of 512. Slice s2 spans the whole disk, while s0
    // gives up the first kVtocFirst sectors.
    for (const auto& [slice, sectors] : std::vector<std::pair<std::string, uint64_t>>{
             {"s0", 131072 - kVtocFirst}, {"s2", 131072}}) {
        SCOPED_TRACE(slice);
        const std::string dir = lunDataDir(B) + "/" + slice;
        EXPECT_TRUE(isTmpfs(dir));
        struct statvfs sv;
        ASSERT_EQ(0, ::statvfs(dir.c_str(), &sv));
        // The size of the whole file system, not its free space, so files inside would not change
        // the result.
        const uint64_t bytes = sv.f_blocks * sv.f_frsize;
        // tmpfs rounds its size up to whole pages.
        EXPECT_GE(bytes, sectors * kSector);
        // Rounding up adds less than one page of 4096 bytes, so a larger gap would mean a wrong
        // slice size.
        EXPECT_LT(bytes, sectors * kSector + 4096);
    }
}

TEST_F(CtlTest, PortsExportsBusyMountsAndDirtySlices) {
    // A snapshot that must outlive the references taken from it below. It does not follow later
    // ctl calls, so checks after a change read the state again.
    Json s = stateNow();
    const Json& hba = s.get("hbas").get("c3");
    EXPECT_EQ("210000e08b000003", hba.get("portWwn").str());
    EXPECT_TRUE(hba.get("configured").boolean());
    ASSERT_EQ(0, ctl({"hba", "add", "c4", "--port-wwn", "210000e08b000004", "--node-wwn", "200000e08b000004",
                      "--unconfigured"}).exit);
    // The default is the opposite of the expected value, so a record without the field would fail.
    EXPECT_FALSE(stateNow().get("hbas").get("c4").get("configured").boolean(true));

    const Json& portal = s.get("portals").get("192.0.2.5:3260");
    EXPECT_EQ("iqn.2026-01.com.example:t1", portal.get("target").str());
    // Without --digests the portal gets "any".
    EXPECT_EQ("any", portal.get("digests").str());
    ASSERT_EQ(0, ctl({"portal", "add", "192.0.2.5:3261", "--target", "iqn.y", "--digests", "none-only"}).exit);
    // The port is split off the address and stored as a number as well as in the key.
    EXPECT_EQ(3261, stateNow().get("portals").get("192.0.2.5:3261").get("port").num());

    const Json& exp = s.get("exports").get("192.0.2.6:/export/a");
    // Without --rpc an export gets "all".
    EXPECT_EQ("all", exp.get("rpc").str());
    EXPECT_TRUE(isTmpfs(exp.get("dir").str()));

    // The final slash is dropped, so this hits the seeded entry for /srv/data. Its pid 10 is
    // replaced, not extended: two pids remain, not three.
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/data/", "--pids", "7,8", "--hard"}).exit);
    Json busy = stateNow().get("busy").get("/srv/data");
    EXPECT_EQ(2u, busy.get("pids").size());
    EXPECT_TRUE(busy.get("hard").boolean());
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/data", "--clear"}).exit);
    // Clearing removes the entry itself rather than leaving one with an empty pid list.
    EXPECT_FALSE(stateNow().get("busy").has("/srv/data"));

    // "0" and "s0" name the same slice. Both calls succeed, but a single "s0" is recorded.
    ASSERT_EQ(0, ctl({"fs", "dirty", A, "0"}).exit);
    ASSERT_EQ(0, ctl({"fs", "dirty", A, "s0"}).exit);
    EXPECT_EQ(Json::parse("[\"s0\"]"), stateNow().get("luns").get(A).get("dirty"));
}

TEST_F(CtlTest, HostSvmFaultsSwitchesAndShow) {
    // The text is kept with its leading and repeated spaces, and who prints it back with a newline
    // added.
    ASSERT_EQ(0, ctl({"host", "boot", "   .       system boot  Jan  2 03:04"}).exit);
    ASSERT_EQ(0, ctl({"host", "release", "5.11"}).exit);
    EXPECT_EQ("   .       system boot  Jan  2 03:04\n", run({"who", "-b"}).out);
    EXPECT_EQ("5.11\n", run({"uname", "-r"}).out);

    // Each argument is one whole line of the configuration, so the quotes belong to the call.
    ASSERT_EQ(0, ctl({"svm", "add", "d10 -m d11 1", "d11 1 1 c1t1d0s0"}).exit);
    ASSERT_EQ(0, ctl({"svm", "add", "--set", "set1", "set1/d20 1 1 c1t2d0s0"}).exit);
    Json svm = stateNow().get("svm");
    // Still two after the second call: with --set, the other line went under "set1" instead.
    EXPECT_EQ(2u, svm.get("").size());
    EXPECT_EQ("set1/d20 1 1 c1t2d0s0", svm.get("set1").at(0).str());

    // The delay is given in seconds and stored in milliseconds, so 0.25 becomes 250.
    ASSERT_EQ(0, ctl({"fault", "add", "--match", "^zpool ", "--times", "3", "--exit", "0", "--stdout", "x",
                      "--delay", "0.25"}).exit);
    // The range takes size suffixes: 1M is 1048576 and 2M is 2097152.
    ASSERT_EQ(0, ctl({"fault", "add", "--api", "read", "--lun", A, "--errno", "ENXIO", "--range", "1M-2M"}).exit);
    // "-5" starts with a dash, yet must be read as the value of --result and not as another
    // option.
    ASSERT_EQ(0, ctl({"fault", "add", "--api", "label", "--lun", A, "--result", "-5"}).exit);
    Json s = stateNow();
    const Json& f = s.get("faults").at(0);
    EXPECT_EQ(3, f.get("times").num());
    EXPECT_EQ(0, f.get("exit").num());
    EXPECT_EQ("x\n", f.get("stdout").str());
    EXPECT_EQ(250, f.get("delayMs").num());
    // API faults have a list of their own, in the order added: read at 0, label at 1.
    const Json& read = s.get("apiFaults").at(0);
    EXPECT_EQ(ENXIO, read.get("errno").num());
    EXPECT_EQ(1048576, read.get("from").num());
    EXPECT_EQ(2097152, read.get("to").num());
    EXPECT_EQ(-5, s.get("apiFaults").at(1).get("result").num());
    // One clear empties both lists, for commands and for API calls.
    ASSERT_EQ(0, ctl({"fault", "clear"}).exit);
    EXPECT_EQ(0u, stateNow().get("faults").size());
    EXPECT_EQ(0u, stateNow().get("apiFaults").size());

    // One switch starts on and the other off, so the two calls below test a change in each
    // direction.
    EXPECT_TRUE(switchOn(stateNow(), "nfs-strict-options"));
    EXPECT_FALSE(switchOn(stateNow(), "cfgadm-accept-slice"));
    ASSERT_EQ(0, ctl({"switch", "nfs-strict-options", "off"}).exit);
    ASSERT_EQ(0, ctl({"switch", "cfgadm-accept-slice", "on"}).exit);
    EXPECT_FALSE(switchOn(stateNow(), "nfs-strict-options"));
    EXPECT_TRUE(switchOn(stateNow(), "cfgadm-accept-slice"));

    const Result all = ctl({"show"});
    ASSERT_EQ(0, all.exit);
    EXPECT_EQ(stateNow(), Json::parse(all.out));
    const Result mounts = ctl({"show", "mounts"});
    ASSERT_EQ(0, mounts.exit);
    // This is the busy entry from SetUp, which this test has not touched.
    EXPECT_TRUE(Json::parse(mounts.out).get("busy").has("/srv/data"));
    const Result calls = ctl({"show", "calls"});
    ASSERT_EQ(0, calls.exit);
    const Json c = Json::parse(calls.out);
    // The two are the who and uname runs near the top; the many ctl calls do not count as
    // commands.
    ASSERT_EQ(2u, c.get("commands").size());
    EXPECT_EQ(Json::parse("[\"who\",\"-b\"]"), c.get("commands").at(0).get("argv"));
}

TEST_F(CtlTest, ConcurrentCallsLoseNoChange) {
    // Each call holds the state's lock from reading to writing it.
    std::string script;
    // Twelve rounds start three background processes each, so 36 calls compete for the same state
    // file.
    for (int i = 0; i < 12; ++i) {
        char id[64];
        // The counter fills the last four digits in decimal, which is valid hexadecimal too, so
        // the ids ending in 0000 to 0011 are distinct.
        std::snprintf(id, sizeof id, "6D0C4E2000000000000000000000%04d", i);
        script += "hostsim ctl lun add " + std::string(id) + " --size 1G --via fc:c3 --paths c8t0d" +
                  std::to_string(i) + " & hostsim ctl fs dirty " + A + " s0" +
                  " & pkgrm -n hyxagent > /dev/null 2>&1 & ";
    }
    script += "wait";
    // A plain wait returns 0 whatever the jobs returned, so this shows just that the script ran;
    // the counts below are the real check.
    ASSERT_EQ(0, run({"sh", "-c", script}).exit);
    const Json s = stateNow();
    // Twelve new LUNs and the seeded one. A call that wrote back an old copy of the state would
    // have dropped some.
    EXPECT_EQ(13u, s.get("luns").size());
    // Twelve calls marked the same slice, which must still be listed once.
    EXPECT_EQ(1u, s.get("luns").get(A).get("dirty").size());
    // One line for each pkgrm, including those that found the package already gone. Lost or mixed
    // lines would break the count or the parsing.
    EXPECT_EQ(12u, logLines("commands.log").size());
}

TEST_F(CtlTest, UnreadableStateFailsCleanly) {
    // Run while the state is still readable, so that the device name opened below can be set up.
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // JSON cut off in the middle. The temporary stream closes at the end of the statement, so the
    // next process sees the full text.
    std::ofstream(statePath(), std::ios::trunc) << "{\"luns\": [";
    const Result c = ctl({"show"});
    EXPECT_EQ(1, c.exit);
    EXPECT_NE(std::string::npos, c.err.find("state.json")) << c.err;
    const Result w = run({"who", "-b"});
    // The command does not fall back to the default host's answer: it prints nothing on stdout and
    // fails.
    EXPECT_EQ(1, w.exit);
    EXPECT_EQ("", w.out);
    // Cleared so that the EIO checked below can only come from the open call.
    errno = 0;
    EXPECT_EQ(-1, diskIo().open("/dev/rdsk/c3t0d1s0", O_RDONLY));
    EXPECT_EQ(EIO, errno);
    // The broken file is left as it was, not replaced by a fresh default host, so its content can
    // still be inspected or repaired.
    EXPECT_EQ("{\"luns\": [", readFile(statePath()));
}

}  // namespace
}  // namespace hostsim::test
