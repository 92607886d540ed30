// The disk, port, iSCSI and volume-manager commands, run the way the product runs them
// (through sh, with its pipelines) where their output is parsed.

#include "hostsim/tests/RigTest.h"

#include <fstream>

#include <sys/stat.h>

namespace hostsim::test {
namespace {

// Runs the disk, port, iSCSI and volume-manager commands against the simulated host and checks
// exit codes, printed text and the effect on labels, device nodes and metadevices. Tests describe
// the hardware with addLun() and ctl(), and where disk nodes matter they run devfsadm to bring
// /dev in line with it. Commands go through run() when the exact result counts and through sh()
// when a pipeline has to be able to parse the output. Tables of refused calls are often followed
// by a check that the state did not change.
const std::string A = "6D0C4E2000000000000000000000000A";
const std::string B = "6D0C4E2000000000000000000000000B";
const std::string C = "6D0C4E2000000000000000000000000C";
// PA and PB are units 1 and 2 behind one target port. cfgadm writes the same paths in lower case,
// as c3::500a0b8000112233,1 and c3::500a0b8000112233,2.
const std::string PA = "c3t500A0B8000112233d1";
const std::string PB = "c3t500A0B8000112233d2";

// Reads the label from the simulator's state and not from a command's output, so it shows what was
// really stored.
std::string labelOf(const std::string& id) { return stateNow().get("luns").get(id).get("label").str(); }

class StorageTest : public RigTest {};

// The LUN on c10 is added first but must be listed last: controllers are ordered by number, where
// plain text order would put c10 before c3.
TEST_F(StorageTest, FormatListsEveryPathWithNodes) {
    addLun(A, "1G", "fc:c10", "c10t0d1");
    // One LUN with two paths, PB and PA with its last digit replaced, which gives
    // c3t500A0B8000112233d9. The listing has to show both.
    addLun(B, "1G", "fc:c3", PB + "," + PA.substr(0, PA.size() - 1) + "9");
    addLun(C, "1G", "fc:c3", "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const Result listing = sh("echo | format -e");
    ASSERT_EQ(0, listing.exit) << listing.err;
    EXPECT_NE(std::string::npos, listing.out.find("       0. c3t0d2 <KELDORA-VDISK-1.0>\n")) << listing.out;
    // No other line of the listing has a second word that starts with "c".
    EXPECT_EQ("c3t0d2\nc3t500A0B8000112233d2\nc3t500A0B8000112233d9\nc10t0d1\n",
              sh("echo |format -e |awk '{print $2}'|grep '^c'  2>/dev/null").out);

    // A LUN gone from the array stays listed, unreachable, until its nodes are cleaned up.
    ASSERT_EQ(0, ctl({"lun", "unmap", B}).exit);
    ASSERT_EQ(0, ctl({"lun", "offline", A}).exit);
    addLun("6D0C4E2000000000000000000000000D", "1G", "fc:c3", "c3t0d3");
    // Unmapping takes both paths of B and the offline takes the path of A, so three entries are
    // unavailable while c3t0d2 still answers.
    EXPECT_EQ("c3t500A0B8000112233d2\nc3t500A0B8000112233d9\nc10t0d1\n",
              sh("echo|format | grep 'drive not available' | awk '{print $2}'").out);
    // One run does both jobs: it drops the nodes of the lost LUNs and makes those of c3t0d3, added
    // since the last rescan.
    ASSERT_EQ(0, run({"devfsadm", "-C"}).exit);
    EXPECT_EQ("c3t0d2\nc3t0d3\n", sh("echo |format -e |awk '{print $2}'|grep '^c'").out);
    EXPECT_EQ(1, run({"format", "-x"}).exit);
}

// Covers both ways to write a label, the menu driven through standard input and the direct -L
// option, and checks the label that is stored afterwards.
TEST_F(StorageTest, FormatWritesLabels) {
    // A row gives the LUN's size and label beforehand, the command with its standard input, and
    // the exit code and label expected afterwards.
    struct Case {
        std::string size, before;
        std::vector<std::string> args;
        std::string input;
        int exit;
        std::string after;
    };
    const std::vector<std::string> menu = {"format", "-d", PA};
    const std::vector<std::string> efi = {"format", "-L", "efi", "-d", PA};
    // Leaving the menu without writing a label still exits with 0, so only the stored label tells
    // a declined or skipped one from a written one.
    const std::vector<Case> table = {
        {"1G", "none", menu, "label\ny\n\n", 0, "vtoc"},          // a bare disk gets a VTOC
        {"1G", "efi", menu, "label\ny\n\n", 0, "efi"},            // the label it has is kept
        {"1G", "vtoc", menu, "label\ny\n\n", 0, "vtoc"},
        {"1G", "none", menu, "label\nn\n", 0, "none"},            // not confirmed
        {"1G", "none", menu, "verify\nquit\nlabel\ny\n", 0, "none"},  // quit before label
        {"3T", "none", menu, "label\ny\n", 0, "efi"},             // past 2 TiB only EFI fits
        {"1G", "vtoc", efi, "", 0, "efi"},
        {"1G", "none", efi, "", 0, "efi"},
        {"1G", "none", {"format", "-L", "efi", "-d", "c3t9d9"}, "", 1, "none"},
        {"1G", "none", {"format", "-L", "gpt", "-d", PA}, "", 1, "none"},
        {"1G", "none", {"format", "-d"}, "", 1, "none"},
    };
    for (const Case& t : table) {
        SCOPED_TRACE(t.before + " " + t.args.back() + " " + t.input);
        // Rows are independent: the host is reset and the LUN made anew, so a label written by one
        // row cannot reach the next.
        resetHost();
        addLun(A, t.size, "fc:c3", PA, t.before);
        ASSERT_EQ(0, run({"devfsadm"}).exit);
        const Result r = run(t.args, t.input);
        EXPECT_EQ(t.exit, r.exit) << r.out << r.err;
        EXPECT_EQ(t.after, labelOf(A));
    }
    // The label's data slices get their folders.
    EXPECT_EQ("none", labelOf(A));
    // The last row was refused and left the disk bare, so this pipeline writes a first label and
    // gets a VTOC.
    ASSERT_EQ(0, sh("echo 'label\ny\n'| format -d " + PA + " >/dev/null 2>&1 ").exit);
    EXPECT_TRUE(exists(lunDataDir(A) + "/s0"));
    EXPECT_TRUE(exists(lunDataDir(A) + "/s2"));
    ASSERT_EQ(0, sh("format -L efi -d " + PA + " >/dev/null 2>&1 ").exit);
    EXPECT_TRUE(exists(lunDataDir(A) + "/s0"));
    // Relabelling also removes folders: s2 belonged to the VTOC and is not a slice of the new EFI
    // label.
    EXPECT_FALSE(exists(lunDataDir(A) + "/s2"));

    // An unreachable disk is not labelled.
    ASSERT_EQ(0, ctl({"lun", "unmap", A}).exit);
    EXPECT_EQ(1, run({"format", "-L", "vtoc", "-d", PA}).exit);
    // The refused call left the label stored for the LUN as it was.
    EXPECT_EQ("efi", labelOf(A));
}

TEST_F(StorageTest, PrtvtocPrintsTheLabelsSlices) {
    addLun(A, "1G", "fc:c3", PA, "efi");
    addLun(B, "1G", "fc:c3", PB, "vtoc");
    addLun(C, "1G", "fc:c3", "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // Drops the comment lines that start with an asterisk, then prints the fourth column, the
    // first sector, of slice 0.
    const std::string first = " 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ";
    // The s2 name works on the EFI disk as well, although its label has no such slice: it serves
    // to reach the disk's label.
    EXPECT_EQ("34\n", sh("prtvtoc /dev/dsk/" + PA + "s2" + first).out);
    EXPECT_EQ("16065\n", sh("prtvtoc /dev/dsk/" + PB + "s2" + first).out);
    // The disk has no label; the error goes to /dev/null and the pipeline yields nothing.
    EXPECT_EQ("", sh("prtvtoc /dev/dsk/c3t0d2s2" + first).out);

    const Result efi = run({"prtvtoc", "/dev/rdsk/" + PA + "s0"});
    ASSERT_EQ(0, efi.exit) << efi.err;
    EXPECT_NE(std::string::npos, efi.out.find("* 2097152 sectors\n")) << efi.out;
    // Columns four to six are first sector, length and last sector: 34 + 2080700 - 1 = 2080733.
    // Slice 8 follows directly at 2080734 and ends at 2097117, short of the disk's 2097152
    // sectors.
    EXPECT_NE(std::string::npos, efi.out.find("\n       0     4    00         34   2080700   2080733\n")) << efi.out;
    EXPECT_NE(std::string::npos, efi.out.find("\n       8    11    00    2080734     16384   2097117\n")) << efi.out;
    const Result vtoc = run({"prtvtoc", "/dev/rdsk/" + PB + "s2"});
    // Slice 2 of the VTOC spans the whole disk, sectors 0 to 2097151, and so overlaps the other
    // slices.
    EXPECT_NE(std::string::npos, vtoc.out.find("\n       2     5    01          0   2097152   2097151\n")) << vtoc.out;

    const std::string file = "/srv/not-a-disk";
    ASSERT_EQ(0, sh("touch " + file).exit);
    ASSERT_EQ(0, ctl({"lun", "unmap", B}).exit);
    // Four ways to fail: a disk without a label, a LUN that is gone, a plain file and a name
    // without a node. Standard output must stay empty, because callers parse it as slices.
    for (const std::string& dev : std::vector<std::string>{"/dev/rdsk/c3t0d2s2", "/dev/rdsk/" + PB + "s2", file, "/dev/rdsk/c9t9d9s2"}) {
        SCOPED_TRACE(dev);
        const Result r = run({"prtvtoc", dev});
        EXPECT_EQ(1, r.exit);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("prtvtoc: " + dev + ": "));
    }
}

// Takes a LUN behind an unconfigured port from invisible to usable, then removes it from the array
// and cleans up the attachment point it leaves behind.
TEST_F(StorageTest, FcPortsAndAttachmentPoints) {
    ASSERT_EQ(0, ctl({"hba", "add", "c3", "--port-wwn", "2100001B32A4C3D1", "--node-wwn", "2000001B32A4C3D1"}).exit);
    // c5 starts unconfigured, so the first devfsadm below makes no nodes for the LUN behind it.
    ASSERT_EQ(0, ctl({"hba", "add", "c5", "--port-wwn", "2101001B32A4C3D1", "--node-wwn", "2001001B32A4C3D1",
                      "--unconfigured"}).exit);
    addLun(A, "1G", "fc:c3", PA);
    addLun(B, "1G", "fc:c5", "c5t500A0B8000112233d2");
    // The names were given in upper case and are printed in lower case. The node lines match too,
    // since the grep looks for WWN anywhere in the line.
    EXPECT_EQ("HBA Port WWN: 2100001b32a4c3d1\n        Node WWN: 2000001b32a4c3d1\n"
              "HBA Port WWN: 2101001b32a4c3d1\n        Node WWN: 2001001b32a4c3d1\n",
              sh("fcinfo hba-port  2>/dev/null |grep WWN ").out);
    EXPECT_EQ("        OS Device Name: /dev/cfg/c3\n        OS Device Name: /dev/cfg/c5\n",
              sh("fcinfo hba-port | grep 'OS Device'").out);

    // The rescan configures every port, so the LUN behind c5 gets its nodes.
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    EXPECT_FALSE(exists("/dev/rdsk/c5t500A0B8000112233d2s0"));
    // awk keeps the part after the last slash, so /dev/cfg/c5 becomes c5, and xargs hands the port
    // names to cfgadm.
    EXPECT_EQ(0, sh("fcinfo hba-port 2>/dev/null |grep 'OS Device' | awk -F'/' '{print $NF}'| "
                    "xargs cfgadm -c configure 2>/dev/null").exit);
    // Configuring the port does not make the nodes by itself as far as this test relies on it; the
    // rescan that follows has to.
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    EXPECT_TRUE(exists("/dev/rdsk/c5t500A0B8000112233d2s0"));

    const Result rows = run({"cfgadm", "-al", "-o", "show_SCSI_LUN"});
    ASSERT_EQ(0, rows.exit) << rows.err;
    EXPECT_NE(std::string::npos,
              rows.out.find("c3::500a0b8000112233,1         disk         connected    configured   unknown\n"))
        << rows.out;
    const std::string unconfigured = "cfgadm -al -o show_SCSI_LUN |grep unconfigured| awk '{print $1}'";
    EXPECT_EQ("", sh(unconfigured).out);
    ASSERT_EQ(0, ctl({"lun", "unmap", B}).exit);
    // A LUN that is gone keeps its row, now marked unconfigured, until it is cleaned up by the
    // unconfigure call below.
    EXPECT_EQ("c5::500a0b8000112233,2\n", sh(unconfigured).out);

    // The operand the clean-up builds carries "s2", which only the switch lets through.
    const std::vector<std::string> unconfigure = {"cfgadm", "-c", "unconfigure", "-o", "unusable_SCSI_LUN"};
    // Appends one attachment point to a copy of the fixed arguments and returns the exit code, so
    // calls do not affect one another's argument list.
    const auto with = [&](const std::string& ap) {
        auto v = unconfigure;
        v.push_back(ap);
        return run(v).exit;
    };
    // Exit code 2 stands for an operand that is not understood, while the two calls below are well
    // formed and fail with 1.
    EXPECT_EQ(2, with("c5::500a0b8000112233,2s2"));
    EXPECT_EQ(1, with("c3::500a0b8000112233,1"));  // still usable
    EXPECT_EQ(1, with("c3::500a0b8000112233,7"));
    // The three refused calls left the row where it was.
    EXPECT_EQ("c5::500a0b8000112233,2\n", sh(unconfigured).out);
    ASSERT_EQ(0, ctl({"switch", "cfgadm-accept-slice", "on"}).exit);
    EXPECT_EQ(0, with("c5::500a0b8000112233,2s2"));
    EXPECT_EQ("", sh(unconfigured).out);
    // The clean-up took the nodes along, with no devfsadm run in between.
    EXPECT_FALSE(exists("/dev/rdsk/c5t500A0B8000112233d2s0"));

    // The same split of codes: 1 for a port that does not exist, 2 for a malformed attachment
    // point or an unknown action.
    EXPECT_EQ(1, run({"cfgadm", "-c", "configure", "c9"}).exit);
    EXPECT_EQ(2, run({"cfgadm", "-c", "configure", "c5::x"}).exit);
    EXPECT_EQ(2, run({"cfgadm", "-c", "bogus", "c5"}).exit);
    EXPECT_EQ(1, run({"fcinfo", "hba-port", "2100001b32a4c3ff"}).exit);
}

// One LUN has two paths and only PB is lost, so every step on PB has to leave PA working.
TEST_F(StorageTest, LuxadmRemovesAndOfflinesPaths) {
    addLun(A, "1G", "fc:c3", PA + "," + PB);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    ASSERT_EQ(0, ctl({"lun", "offline", A, PB}).exit);
    // The clean-up's two steps on the unreachable path, without a prompt.
    EXPECT_EQ(0, run({"luxadm", "remove_device", "/dev/rdsk/" + PB + "s2"}, "").exit);
    // remove_device takes the nodes away at once, without a rescan.
    EXPECT_FALSE(exists("/dev/dsk/" + PB + "s0"));
    // Accepted although the path's nodes were removed just before, so the two steps work in this
    // order.
    EXPECT_EQ(0, run({"luxadm", "-e", "offline", "/dev/rdsk/" + PB + "s2"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    EXPECT_TRUE(exists("/dev/dsk/" + PA + "s0"));

    // The host's offline holds after the array brings the path back, until the port is
    // configured again.
    ASSERT_EQ(0, run({"luxadm", "-e", "offline", "/dev/rdsk/" + PA + "s2"}).exit);
    // The array still offers this path, but the clean-up removes its nodes because the host itself
    // took it offline.
    ASSERT_EQ(0, run({"devfsadm", "-C"}).exit);
    EXPECT_FALSE(exists("/dev/dsk/" + PA + "s0"));
    // Configuring the port lifts the host's offline; the nodes come back with the rescan after it.
    ASSERT_EQ(0, run({"cfgadm", "-c", "configure", "c3"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    EXPECT_TRUE(exists("/dev/dsk/" + PA + "s0"));

    EXPECT_EQ(1, run({"luxadm", "remove_device", "/dev/rdsk/c3t9d9s2"}).exit);
    EXPECT_EQ(1, run({"luxadm", "-e", "offline", "/dev/rdsk/c3t9d9s2"}).exit);
    EXPECT_EQ(1, run({"luxadm", "probe"}).exit);
}

// A session needs a discovery address, SendTargets enabled, digests the portal accepts and a
// rescan. The test adds these one at a time and watches the connection count.
TEST_F(StorageTest, IscsiDiscoveryDigestsAndSessions) {
    const std::string iqn = "iqn.2026-01.com.keldora:t1";
    ASSERT_EQ(0, ctl({"portal", "add", "192.0.2.5", "--target", iqn, "--digests", "none-only"}).exit);
    addLun(A, "1G", "iscsi:" + iqn, "c4t0d1");
    const std::string adm = "/usr/sbin/iscsiadm ";
    const std::string digests = adm + "list initiator-node 2>/dev/null | egrep \"Header Digest|Data Digest\"";
    EXPECT_EQ("Initiator node name: iqn.2026-01.com.example:01:simhost\n",
              sh(adm + "list initiator-node  2>/dev/null | grep 'Initiator node name'").out);
    // The part before the slash is the default and the part after it the configured value, with a
    // dash while none is set.
    EXPECT_EQ("                Header Digest: NONE/-\n                Data Digest: NONE/-\n", sh(digests).out);
    // Digest names are accepted in either case and printed in upper case. Setting CRC32 here also
    // prepares the refusal by the portal further down.
    ASSERT_EQ(0, run({"iscsiadm", "modify", "initiator-node", "-h", "CRC32", "-d", "crc32"}).exit);
    EXPECT_EQ("                Header Digest: NONE/CRC32\n                Data Digest: NONE/CRC32\n", sh(digests).out);

    // Three results must be kept apart: no output when the target is unknown, 0 when it was
    // discovered without a session, and 1 when it is logged on.
    const std::string connections = adm + "list target " + iqn + " 2>/dev/null | grep 'Connections'";
    EXPECT_EQ(1, sh(adm + "list discovery-address 192.0.2.5:3260 2>/dev/null").exit);
    ASSERT_EQ(0, sh(adm + "add discovery-address 192.0.2.5:3260 >/dev/null 2>&1 ").exit);
    EXPECT_EQ("Discovery Address: 192.0.2.5:3260\n", sh(adm + "list discovery-address 192.0.2.5:3260").out);
    // Without SendTargets nothing is discovered.
    ASSERT_EQ(0, run({"devfsadm", "-i", "iscsi"}).exit);
    EXPECT_EQ("", sh(connections).out);
    ASSERT_EQ(0, sh(adm + "modify discovery --sendtargets enable >/dev/null 2>&1").exit);
    // The portal refuses CRC32: the target is found but no session comes up.
    ASSERT_EQ(0, run({"devfsadm", "-i", "iscsi"}).exit);
    EXPECT_EQ("        Connections: 0\n", sh(connections).out);
    // The digests set to none for the log-on, then restored: the session stays.
    ASSERT_EQ(0, sh(adm + "modify initiator-node -h none -d none 2>/dev/null").exit);
    ASSERT_EQ(0, sh("/usr/sbin/devfsadm -i iscsi >/dev/null 2>&1").exit);
    // Digests are negotiated at log-on, so restoring CRC32 after the rescan does not disturb the
    // session already up.
    ASSERT_EQ(0, sh(adm + "modify initiator-node -h CRC32 -d CRC32 2>/dev/null").exit);
    EXPECT_EQ("        Connections: 1\n", sh(connections).out);
    EXPECT_TRUE(exists("/dev/rdsk/c4t0d1s0"));

    // Log-off: SendTargets off ends the session; the address goes; an unknown one fails.
    ASSERT_EQ(0, sh(adm + "modify discovery --sendtargets disable 2>&1").exit);
    // Empty and not 0: with SendTargets off the target itself is forgotten, not just its session.
    EXPECT_EQ("", sh(connections).out);
    EXPECT_NE(std::string::npos, sh(adm + "list discovery").out.find("Send Targets: disabled\n"));
    EXPECT_EQ(0, sh(adm + "remove discovery-address 192.0.2.5:3260 2>&1").exit);
    EXPECT_EQ("", sh(adm + "list discovery-address").out);
    const Result unknown = sh(adm + "remove discovery-address 192.0.2.5:3260 2>&1");
    EXPECT_EQ(1, unknown.exit);
    EXPECT_EQ("iscsiadm: Discovery address 192.0.2.5:3260 not found\n", unknown.out);

    // Refused arguments: an octet above 255, port 0, an unknown digest, a value that is neither
    // enable nor disable, an unknown object to list, and no subcommand at all.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"add", "discovery-address", "300.0.0.1"}, {"add", "discovery-address", "1.2.3.4:0"},
          {"modify", "initiator-node", "-h", "md5"}, {"modify", "discovery", "--sendtargets", "maybe"},
          {"list", "everything"}, {}}) {
        std::vector<std::string> argv = {"iscsiadm"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        EXPECT_EQ(1, run(argv).exit) << argv.size();
    }
}

TEST_F(StorageTest, ZonesAndStatistics) {
    ASSERT_EQ(0, ctl({"switch", "global-zone", "on"}).exit);
    EXPECT_EQ("1\n", sh("zoneadm list -v 2>/dev/null |grep global |wc -l").out);
    // The two trailing numbers are interval and count, so prstat prints one report and ends
    // instead of running on.
    const Result agent = run({"prstat", "-p", "1234,5678", "1", "1"});
    ASSERT_EQ(0, agent.exit);
    EXPECT_NE(std::string::npos, agent.out.find("\n  1234 root "));
    EXPECT_NE(std::string::npos, agent.out.find("\n  5678 root "));
    EXPECT_NE(std::string::npos, agent.out.find("\nTotal: 2 processes"));
    const Result host = run({"prstat", "-t", "1", "1"});
    ASSERT_EQ(0, host.exit);
    // With -t the report is a summary by user, so its header starts with the process count and not
    // with a PID.
    EXPECT_EQ(0u, host.out.find(" NPROC USERNAME"));
    EXPECT_EQ(1, run({"prstat", "-p", "x"}).exit);
    EXPECT_EQ(1, run({"zoneadm", "boot"}).exit);
}

// Builds a mirror on one half, attaches a second half and clears the lot, while d5 and the set's
// d20 must stay untouched until they are named.
TEST_F(StorageTest, MetadevicesListAttachAndClear) {
    addLun(A, "1G", "fc:c3", PA, "efi");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // d10 is a mirror over d11, which sits on the one real LUN. The disks under d12 and d5 exist
    // only as names, which is enough for listing, attaching and clearing.
    ASSERT_EQ(0, ctl({"svm", "add", "d10 -m d11 1", "d11 1 1 " + PA + "s0", "d12 1 1 c3t0d5s0", "d5 2 1 c3t0d6s0 1 c3t0d7s0"}).exit);
    ASSERT_EQ(0, ctl({"svm", "add", "--set", "blue", "blue/d20 1 1 c3t0d8s0"}).exit);

    // cut splits at the letter d, so both d10 and blue/d20 leave their number in field 2. The sort
    // is numeric, which puts 5 before 10.
    EXPECT_EQ("5\n10\n11\n12\n20\n", sh("metastat -ap | awk '{print $1}'| sed '/^$/d' | cut -d 'd' -f 2 | sort -n").out);
    EXPECT_EQ("d10 -m d11 1\nd11 1 1 " + PA + "s0\n", run({"metastat", "-p", "d10"}).out);
    // The long form: its size from the LUN's slice, the disks it sits on.
    const Result mirror = run({"metastat", "-a", "/dev/md/dsk/d10"});
    ASSERT_EQ(0, mirror.exit) << mirror.err;
    EXPECT_EQ(0u, mirror.out.find("d10: Mirror\n    Submirror 0: d11\n"));
    // The size comes up from the bottom: slice 0 of a 1G EFI disk has 2080700 sectors, d11 takes
    // that size and d10 takes it from d11.
    EXPECT_EQ("2080700\n", sh("metastat -a /dev/md/dsk/d10 2>/dev/null | grep Size | awk '{print $2}' | head -1").out);
    EXPECT_NE(std::string::npos, mirror.out.find("Device Relocation Information:\nDevice   Reloc  Device ID\n" + PA));

    struct Form {
        std::vector<std::string> argv;
        int exit;
    };
    // A metadevice of a set is found only when -s names the set: d20 alone fails, and so does d10
    // when looked for in blue.
    const std::vector<Form> forms = {
        {{"metastat", "d10"}, 0},
        {{"metastat", "-s", "blue", "/dev/md/blue/dsk/d20"}, 0},
        {{"metastat", "-s", "blue", "d10"}, 1},
        {{"metastat", "d20"}, 1},
        {{"metastat", "d99"}, 1},
        {{"metastat", "-s", "green", "d10"}, 1},
        {{"metastat", "-x"}, 1},
        {{"metattach", "d11", "d12"}, 1},   // not a mirror
        {{"metattach", "d10", "d99"}, 1},
        {{"metattach", "d10", "d11"}, 1},   // already attached
        {{"metattach", "d10"}, 1},
        {{"metaclear", "d11"}, 1},          // in use by d10
        {{"metaclear", "-r", "d99"}, 1},
        {{"metaclear"}, 1},
    };
    for (const Form& f : forms) {
        std::string line;
        for (const auto& w : f.argv) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(f.exit, run(f.argv).exit);
    }
    EXPECT_EQ(0, sh("metastat  /dev/md/dsk/d10 >/dev/null 2>&1").exit);

    const Result attach = sh("metattach d10 d12 2>/dev/null ");
    EXPECT_EQ(0, attach.exit);
    // The new submirror is added after d11. That d11 is still there also shows that the refused
    // metaclear in the table did not remove it.
    EXPECT_EQ("d10 -m d11 d12 1\n", sh("metastat -p d10 | head -1").out);
    // With -r the mirror goes first and its submirrors after it, both the original d11 and the d12
    // attached just now.
    const Result clear = run({"metaclear", "-r", "d10"});
    EXPECT_EQ(0, clear.exit) << clear.err;
    EXPECT_EQ("d10: Mirror is cleared\nd11: Concat/Stripe is cleared\nd12: Concat/Stripe is cleared\n", clear.out);
    EXPECT_EQ("d5 2 1 c3t0d6s0 1 c3t0d7s0\nblue/d20 1 1 c3t0d8s0\n", run({"metastat", "-ap"}).out);
    EXPECT_EQ(0, run({"metaclear", "-s", "blue", "-r", "d20"}).exit);
    EXPECT_EQ("d5 2 1 c3t0d6s0 1 c3t0d7s0\n", run({"metastat", "-ap"}).out);
}


// The three tools share slices of one disk, and the order shows how they depend on one another:
// the dump device falls back on swap, and a slice used for swap cannot become the dedicated dump
// device.
TEST_F(StorageTest, SwapAreasDumpDeviceAndStateDatabaseReplicas) {
    addLun(A, "1G", "fc:c3", PA, "vtoc");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const std::string s1 = "/dev/dsk/" + PA + "s1", s0 = "/dev/dsk/" + PA + "s0";

    // Nothing configured: each tool says so the way the platform's does.
    EXPECT_EQ(1, run({"swap", "-l"}).exit);
    EXPECT_EQ("       Dump device: none (dumps disabled)\n", sh("dumpadm | grep 'Dump device'").out);
    const Result none = run({"metadb"});
    EXPECT_EQ(1, none.exit);
    EXPECT_EQ("metadb: simhost: there are no existing databases\n", none.err);

    ASSERT_EQ(0, run({"swap", "-a", s1}).exit);
    const Result swaps = run({"swap", "-l"});
    EXPECT_EQ(0, swaps.exit);
    EXPECT_EQ(0u, swaps.out.find("swapfile             dev  swaplo blocks   free\n" + s1 + " ")) << swaps.out;
    EXPECT_EQ(s1 + "\n", sh("swap -l | awk 'NR>1 {print $1}'").out);
    // The dump device follows swap until one is dedicated.
    EXPECT_EQ("       Dump device: " + s1 + " (swap)\n", sh("dumpadm | grep 'Dump device'").out);
    EXPECT_EQ(1, run({"dumpadm", "-d", s1}).exit);  // used by swap
    // s0 is not in use, so it can be dedicated; from then on the dump device no longer follows
    // swap.
    ASSERT_EQ(0, run({"dumpadm", "-d", s0}).exit);
    EXPECT_EQ("       Dump device: " + s0 + " (dedicated)\n", sh("dumpadm | grep 'Dump device'").out);

    EXPECT_EQ(1, run({"metadb", "-a", PA + "s7"}).exit);  // the first replicas need -f
    ASSERT_EQ(0, run({"metadb", "-a", "-f", "-c", "2", PA + "s7"}).exit);
    const Result replicas = run({"metadb", "-i"});
    EXPECT_EQ(0, replicas.exit);
    // Replicas lie one after the other on the slice: the first starts at block 16 and is 8192
    // blocks long, so the second starts at 16 + 8192 = 8208.
    EXPECT_EQ(0u, replicas.out.find("        flags           first blk       block count\n"
                                    "     a m  p  luo        16              8192            /dev/dsk/" + PA + "s7\n"
                                    "     a    p  luo        8208            8192            /dev/dsk/" + PA + "s7\n"))
        << replicas.out;
    // Two replicas on one slice give two lines with the same name, after the header that NR>1
    // skips.
    EXPECT_EQ("/dev/dsk/" + PA + "s7\n/dev/dsk/" + PA + "s7\n", sh("metadb | awk 'NR>1 {print $NF}'").out);

    struct Form {
        std::vector<std::string> argv;
        int exit;
    };
    // Unknown or missing options give 2 for swap and dumpadm, while requests that do not fit the
    // present state give 1.
    const std::vector<Form> forms = {
        {{"swap", "-a", s1}, 1},                  // already a swap area
        {{"swap", "-a", "/dev/dsk/c9t9d9s1"}, 1},  // no such device
        {{"swap", "-d", s0}, 1},                  // not one
        {{"swap"}, 2},
        {{"dumpadm", "-x"}, 2},
        {{"metadb", "-a", "-f", PA + "s7"}, 1},   // a replica is there already
        {{"metadb", "-d", PA + "s6"}, 1},
        {{"metadb", "-s", "green"}, 1},
        {{"metadb", "-a", "-d", PA + "s6"}, 1},
    };
    for (const Form& f : forms) {
        std::string line;
        for (const auto& w : f.argv) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(f.exit, run(f.argv).exit);
    }
    // Deleting by slice removes both replicas on it. They are the last ones, so -f is given, and
    // afterwards metadb fails as it did at the start.
    ASSERT_EQ(0, run({"metadb", "-d", "-f", PA + "s7"}).exit);
    EXPECT_EQ(1, run({"metadb"}).exit);
    ASSERT_EQ(0, run({"swap", "-d", s1}).exit);
    EXPECT_EQ(1, run({"swap", "-l"}).exit);
}

// Works without any LUN: sets, drives and metadevices come from ctl alone, and so do their nodes
// under /dev/md.
TEST_F(StorageTest, DiskSetsAndMetadeviceNodes) {
    ASSERT_EQ(0, ctl({"svm", "add", "d10 -m d11 1", "d11 1 1 c3t0d6s0", "d12 1 1 c3t0d7s0"}).exit);
    // Two soft partitions back to back on one slice: d20 starts at 1 and is 4096 long, so d21
    // starts at 1 + 4096 = 4097.
    ASSERT_EQ(0, ctl({"svm", "add", "--set", "set1", "--drives", "c3t0d8,c3t0d9", "set1/d20 -p c3t0d8s0 -o 1 -b 4096",
                      "set1/d21 -p c3t0d8s0 -o 4097 -b 2048"}).exit);
    ASSERT_EQ(0, ctl({"svm", "add", "--set", "set2", "--drives", "c3t1d0"}).exit);
    EXPECT_EQ(2, ctl({"svm", "add", "--drives", "c3t0d8"}).exit);  // drives belong to a named set
    EXPECT_EQ(2, ctl({"svm", "add", "--set", "set1", "--drives", "sda"}).exit);
    // The line has to begin with a metadevice name; a disk slice in its place is refused like the
    // drive name sda above.
    EXPECT_EQ(2, ctl({"svm", "add", "c3t0d8s0 1 1"}).exit);

    struct stat st;
    ASSERT_EQ(0, ::stat("/dev/md/dsk/d10", &st));
    // The dsk folder holds block nodes and the rdsk folder character nodes, for a set's
    // metadevices as well.
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    ASSERT_EQ(0, ::stat("/dev/md/set1/rdsk/d21", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ("d10\nd11\nd12\n", sh("ls /dev/md/dsk | while read line; do echo $line; done;").out);
    // The metadevices built on a disk, the way the provider finds them (-p of a mirror
    // prints its submirrors too).
    EXPECT_EQ("d10\nd11\n", sh("ls /dev/md/dsk | while read line; do metastat -p $line 2>/dev/null | egrep -e c3t0d6 "
                          "> /dev/null; if [ $? -eq 0 ]; then echo $line ; fi; done").out);

    // The fourth word of the line is the set's name with a comma attached, which cut removes. set2
    // is listed although it has drives and no metadevices.
    EXPECT_EQ("set1\nset2\n", sh("metaset 2>/dev/null | grep 'Set name' | awk '{print $4}' | cut -d , -f 1").out);
    // sed prints from the Drive heading to the end and grep drops the heading itself, which leaves
    // the drive names, one to a line.
    const std::string drives = " 2>/dev/null | awk '{print $1}'  | sed -n '/Drive/,$p' | grep -v Drive | awk '{print $1}' "
                               "| sed '/^$/d'";
    EXPECT_EQ("c3t0d8\nc3t0d9\n", sh("metaset -s set1" + drives).out);
    EXPECT_EQ("c3t1d0\n", sh("metaset -s set2" + drives).out);
    EXPECT_EQ(1, run({"metaset", "-s", "set9"}).exit);

    // Soft partitions: their size is the sum of their extents.
    EXPECT_EQ("4096\n", sh("metastat -s set1 /dev/md/set1/dsk/d20 2>/dev/null | grep Size | awk '{print $2}' | head -1").out);
    EXPECT_EQ("d21:\n", sh("metastat -s set1 d21 2>/dev/null | grep -i \"soft partition\" | awk '{print $1}'").out);
    EXPECT_EQ("set1/d20 -p c3t0d8s0 -o 1 -b 4096\nset1/d21 -p c3t0d8s0 -o 4097 -b 2048\n", run({"metastat", "-s", "set1", "-p"}).out);

    // Cleared metadevices lose their nodes; a mounted one is not cleared.
    { std::ofstream("/etc/mnttab", std::ios::app) << "/dev/md/set1/dsk/d21\t/srv/sp\tufs\trw,dev=1\t1700000000\n"; }
    // The line in mnttab alone makes d21 count as mounted; nothing is really mounted at /srv/sp.
    EXPECT_EQ(1, run({"metaclear", "-s", "set1", "d21"}).exit);
    EXPECT_EQ(0, run({"metaclear", "-s", "set1", "d20"}).exit);
    EXPECT_FALSE(exists("/dev/md/set1/dsk/d20"));
    EXPECT_TRUE(exists("/dev/md/set1/dsk/d21"));
    // Recursive again: d11 goes together with d10, while d12 was never attached here and keeps its
    // node.
    EXPECT_EQ(0, run({"metaclear", "-r", "d10"}).exit);
    EXPECT_EQ("d12\n", sh("ls /dev/md/dsk").out);
}

}  // namespace
}  // namespace hostsim::test
