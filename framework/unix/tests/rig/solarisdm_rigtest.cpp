// The Solaris device manager on the simulated host (run through in-simhost.sh): LUNs
// found after a rescan, journalled, labelled and removed; FC ports; iSCSI log-on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/config/SanPortDetails.h"

using namespace unix_test;
using namespace rig;

namespace {

// The comma expression sets the variable while the program's globals are initialised, before the
// tests run, and then yields true. The last argument of 1 replaces a value already in the
// environment.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

// Opening with trunc empties the log, and the temporary stream closes at once. Searches that
// follow then see only commands run after this call, which the checks for an absent command depend
// on.
void clearCommandsLog() { std::ofstream(simhost() + "/log/commands.log", std::ios::trunc); }

// A 16-byte NAA type 6 id of the appliance.
std::string id(const char* tail) { return std::string("6D0C4E2000000000000000000000") + tail; }

class SolarisRig : public RigTest {
protected:
    // Describes a LUN by its id alone; the other fields keep their defaults.
    static LunDesc lun(const std::string& lunId) {
        LunDesc l;
        l.lunUuid = lunId;
        return l;
    }
    // Reads the file rather than the manager's memory, so a test can check that isLunidTrack and
    // the journal on disk agree.
    std::string journal() const { return TempDir::read("/kdr/tmpdata/lunid.list"); }

    OsdepVdsManager m_;
    std::vector<SanPortDetails> none_;
};

TEST_F(SolarisRig, ScansFindEachLabelAndJournalTheLuns) {
    struct Case {
        const char* tail;
        const char* label;
        const char* paths;
        const char* device;
    };
    // The slice depends on the label: an EFI disk is reported as s0, a VTOC disk and an unlabelled
    // one as s2. The first LUN has two paths, and the one on c6 is expected.
    const Case cases[] = {
        {"0A11", "efi", "c6t1d0,c7t1d0", "/dev/dsk/c6t1d0s0"},
        {"0A12", "vtoc", "c6t2d0", "/dev/dsk/c6t2d0s2"},
        {"0A13", "none", "c6t3d0", "/dev/dsk/c6t3d0s2"},
    };
    std::vector<ScanMap> scan;
    for (const Case& c : cases) {
        ctl("lun add " + id(c.tail) + " --size 64M --via fc:c6 --paths " + c.paths + " --label " + c.label);
        // Entries are added in the order of the cases, so the same index serves both lists below.
        scan.emplace_back(lun(id(c.tail)), nullptr);
    }
    clearCommandsLog();
    bool avoid = false;
    ASSERT_EQ(0, m_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    // The flag started as false, so the scan itself raised it after finding the LUNs. A scan that
    // finds nothing lowers it, as the removal test below shows.
    EXPECT_TRUE(avoid);
    for (size_t i = 0; i < scan.size(); ++i) {
        EXPECT_EQ(cases[i].device, scan[i].device_) << cases[i].label;
        EXPECT_TRUE(m_.isLunidTrack(id(cases[i].tail)));
        EXPECT_NE(std::string::npos, journal().find(id(cases[i].tail)));
    }
    const std::string log = commandsLog();
    EXPECT_NE(std::string::npos, log.find("\"argv\":[\"devfsadm\"]"));
    // The label is read through s2 even for the EFI disk, whose reported device is s0.
    EXPECT_NE(std::string::npos, log.find("\"argv\":[\"prtvtoc\",\"/dev/dsk/c6t1d0s2\"]"));
    EXPECT_EQ(std::string::npos, log.find("cfgadm"));  // found on the first attempt

    // The second path of the LUN is found by the slice walk too.
    std::vector<std::string> devs;
    // The scan gave one device for this LUN, while this call lists its slices on both paths, such
    // as c7t1d0s0 and c6t1d0s3.
    ASSERT_EQ(0, m_.findBlockDevices(id("0A11"), devs));
    EXPECT_NE(devs.end(), std::find(devs.begin(), devs.end(), "/dev/dsk/c7t1d0s0"));
    EXPECT_NE(devs.end(), std::find(devs.begin(), devs.end(), "/dev/dsk/c6t1d0s3"));
    // Lower-case digits name the same LUN.
    std::string lower = id("0A11");
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> same;
    ASSERT_EQ(0, m_.findBlockDevices(lower, same));
    EXPECT_EQ(devs, same);

    // A bare disk gets the EFI label, after which the scan picks s0.
    clearCommandsLog();
    m_.labelDisk("/dev/dsk/c6t3d0s2");
    const std::string labelLog = commandsLog();
    // Two format commands are expected: one with -L efi, then one without it that is fed its
    // answers on standard input. The second pattern cannot match the first command, since -L
    // stands before -d there.
    EXPECT_NE(std::string::npos, labelLog.find("\"argv\":[\"format\",\"-L\",\"efi\",\"-d\",\"c6t3d0\"]"))
        << labelLog;
    const size_t relabel = labelLog.find("\"argv\":[\"format\",\"-d\",\"c6t3d0\"]");
    ASSERT_NE(std::string::npos, relabel) << labelLog;
    // The search starts at the second format command, so input logged before it cannot satisfy the
    // check.
    EXPECT_NE(std::string::npos, labelLog.find("\"stdin\":\"label\\ny\\n", relabel)) << labelLog;
    LunDesc bare = lun(id("0A13"));
    std::string dev;
    // The same disk came back as s2 in the first scan. Now that it is labelled, s0 is the right
    // device.
    ASSERT_EQ(0, m_.scanLun(bare, dev, avoid, none_, none_, nullptr, true, false, 3));
    EXPECT_EQ("/dev/dsk/c6t3d0s0", dev);

    std::string got;
    EXPECT_EQ(0, m_.fetchLunId("/dev/dsk/c6t2d0s2", got));
    EXPECT_EQ(id("0A12"), got);
    std::map<std::string, LunDesc> ours;
    EXPECT_EQ(0, m_.fetchKdrDevices(ours, false, false));
    // The keys are disk names without a slice. If the disk were missing, the index operator would
    // add an empty entry and the comparison would fail.
    EXPECT_EQ(id("0A11"), ours["/dev/dsk/c6t1d0"].lunUuid);
}

TEST_F(SolarisRig, ALunNeverSeenAndItsRemoval) {
    ctl("lun add " + id("0A21") + " --size 64M --via fc:c8 --paths c8t1d0 --label efi");
    std::vector<ScanMap> scan = {ScanMap(lun(id("0A21")), nullptr)};
    bool avoid = false;
    // This scan must succeed first: it puts the id in the journal and shows the manager the drive
    // that disappears next.
    ASSERT_EQ(0, m_.scanLuns(scan, avoid, none_, none_, true, false, 3));

    ctl("lun unmap " + id("0A21"));
    clearCommandsLog();
    LunDesc gone = lun(id("0A21"));
    std::string dev;
    // With the LUN unmapped the scan gives 5377 and lowers the flag. Unlike a scan that finds its
    // LUNs on the first attempt, it goes on to cfgadm.
    EXPECT_EQ(5377, m_.scanLun(gone, dev, avoid, none_, none_, nullptr, true, false, 3));
    EXPECT_FALSE(avoid);
    std::string log = commandsLog();
    EXPECT_NE(std::string::npos, log.find("\"cfgadm\",\"-c\",\"configure\""));
    // The drive format no longer reaches was last listed as ours: its path goes.
    EXPECT_NE(std::string::npos, log.find("\"argv\":[\"luxadm\",\"remove_device\",\"/dev/rdsk/c8t1d0s2\"]"));

    std::vector<LunDesc> luns = {gone};
    // The failed scan leaves the id in the journal. removeLun is what takes it out, from both
    // memory and file, and it answers 0 although the LUN is already gone.
    EXPECT_TRUE(m_.isLunidTrack(id("0A21")));
    EXPECT_EQ(0, m_.removeLun(luns, none_, true, false, false, false, false));
    EXPECT_FALSE(m_.isLunidTrack(id("0A21")));
    EXPECT_EQ(std::string::npos, journal().find(id("0A21")));
}

// A file system mounted on a LUN whose INQUIRY fails now (the disk listing read the LUN's
// id on it before): its removal is refused with the file system still mounted, never
// answered 0 with it left on a LUN about to be unmapped. Once the LUN answers, it goes.
TEST_F(SolarisRig, AFileSystemOnALunThatStoppedAnsweringIsNotLeftToItsRemoval) {
    ctl("lun add " + id("0A9B") + " --size 64M --via fc:c12 --paths c12t9d1 --label efi");
    sh("devfsadm");
    const std::string mp = "/kdr/mnt/answering";
    std::filesystem::create_directories(mp);
    int status = -1;
    // Standard input comes from /dev/null, so a question from newfs meets end of file instead of
    // blocking the test.
    const std::string made = sh("newfs /dev/rdsk/c12t9d1s0 </dev/null && mount -F ufs /dev/dsk/c12t9d1s0 " + mp,
                                &status);
    ASSERT_EQ(0, status) << made;
    OsdepVdsManager::BlockDevMap listed;
    // The listing has to be taken while the LUN still answers, since it ties the disk to its id.
    // After the fault is set, an INQUIRY can no longer give that id.
    m_.fetchBlockDevices(listed);
    ASSERT_EQ(1u, listed.count(id("0A9B")));
    // Looks in the mount table on each call, so the same check serves before and after the
    // removal.
    const auto mounted = [&] { return !UnixUtils::instance().getDevMountpoint("/dev/dsk/c12t9d1s0").empty(); };
    std::vector<LunDesc> luns = {lun(id("0A9B"))};
    // The fault touches the inquiry call of this LUN alone, so the mount stays in place while the
    // id cannot be read.
    ctl("fault add --api inquiry --lun " + id("0A9B"));
    EXPECT_NE(0, m_.removeLun(luns, none_, false, true, false, false, false));
    ctl("fault clear");
    EXPECT_TRUE(mounted());
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, true, false, false, false));
    EXPECT_FALSE(mounted());
}

TEST_F(SolarisRig, AnotherArraysOutageKeepsItsPaths) {
    const std::string foreign = "600A0B800000000000000000000B0A31";
    ctl("lun add " + foreign + " --size 64M --via fc:c9 --paths c9t1d0 --label efi");
    ctl("lun add " + id("0A31") + " --size 64M --via fc:c9 --paths c9t2d0 --label efi");
    std::map<std::string, LunDesc> seen;
    sh("devfsadm");
    // Both disks are listed while they answer, so the manager knows which LUN stood behind each
    // path before either is lost.
    m_.fetchKdrDevices(seen, false, true);
    // Both disks stop answering, but for different reasons: the other array's LUN is only offline
    // and may return, while the appliance's LUN is unmapped.
    ctl("lun offline " + foreign);
    ctl("lun unmap " + id("0A31"));
    clearCommandsLog();
    EXPECT_EQ(0, m_.cleanStaleDevices());
    const std::string log = commandsLog();
    EXPECT_EQ(std::string::npos, log.find("\"luxadm\",\"remove_device\",\"/dev/rdsk/c9t1d0s2\"")) << log;
    // Its LUN path stays configured too; the appliance's unmapped one is let go.
    EXPECT_EQ(std::string::npos, log.find("\"unusable_SCSI_LUN\",\"c9::1,0\"")) << log;
    // The disk c9t2d0 appears to cfgadm as c9::2,0, meaning target 2 and LUN 0 on controller c9.
    // The other array's c9t1d0 would be c9::1,0.
    EXPECT_NE(std::string::npos, log.find("\"unusable_SCSI_LUN\",\"c9::2,0\"")) << log;
}

TEST_F(SolarisRig, FcPortsAndInitiator) {
    ctl("hba add c10 --port-wwn 2100001b32a00001 --node-wwn 2000001b32a00001");
    std::vector<HBAPort> ports;
    ASSERT_EQ(0, m_.queryFcHbaPorts(ports));
    bool found = false;
    // The host may have other ports, so the added one is looked up by its port name and then its
    // node name is compared.
    for (const HBAPort& p : ports)
        if (p.wwnPort_ == "2100001b32a00001") found = p.wwnNode_ == "2000001b32a00001";
    EXPECT_TRUE(found);
    std::vector<IscsiAdapter> adapters;
    ASSERT_EQ(0, m_.queryIscsiAdapters(adapters));
    ASSERT_EQ(1u, adapters.size());
    // A find result of 0 means that the name starts with "iqn.", not merely that it contains it.
    EXPECT_EQ(0u, adapters[0].initiatorName_.find("iqn."));
    EXPECT_EQ(0, m_.queryConnectorStats());
}

TEST_F(SolarisRig, IscsiLogonBringsTheLunsAndLogoffRemovesTheAddress) {
    const std::string iqn = "iqn.2026-01.kdr:rig0";
    ctl("portal add 192.0.2.40 --target " + iqn);
    ctl("lun add " + id("0A41") + " --size 64M --via iscsi:" + iqn + " --paths c11t0d0 --label efi");
    // The last argument chooses the direction: false logs on and true logs off.
    ASSERT_EQ(0, m_.LogonIscsiTarget(iqn, "192.0.2.40", false));
    EXPECT_EQ(0, m_.checkIscsiDiscoveryTarget("192.0.2.40", "3260"));
    std::string got;
    // The test never runs devfsadm itself, so the device can be read here only if the log-on made
    // its nodes.
    EXPECT_EQ(0, m_.fetchLunId("/dev/dsk/c11t0d0s0", got));
    EXPECT_EQ(id("0A41"), got);
    // Logged on already: only the nodes again.
    clearCommandsLog();
    // The address now carries its port, yet it must be recognised as the one already added, so no
    // "add" command may appear in the log.
    ASSERT_EQ(0, m_.LogonIscsiTarget(iqn, "192.0.2.40:3260", false));
    EXPECT_EQ(std::string::npos, commandsLog().find("\"add\""));
    EXPECT_EQ(0, m_.LogonIscsiTarget(iqn, "192.0.2.40", true));
    // The answer was 0 after the log-on. After the log-off the address is no longer found, which
    // gives -1.
    EXPECT_EQ(-1, m_.checkIscsiDiscoveryTarget("192.0.2.40", "3260"));
    // An address never added: still 0.
    EXPECT_EQ(0, m_.LogonIscsiTarget(iqn, "192.0.2.41", true));
}

TEST_F(SolarisRig, MetadevicesAndNodes) {
    ctl("svm add \"d30 1 1 c6t2d0s0\"");
    EXPECT_TRUE(m_.isLvmVolume("/dev/md/dsk/d30"));
    EXPECT_FALSE(m_.isLvmVolume("/dev/md/dsk/d31"));

    ctl("lun add " + id("0A51") + " --size 64M --via fc:c12 --paths c12t1d0 --label efi");
    sh("devfsadm");
    std::filesystem::create_directories("/kdr/tmpdata/nodes");
    const std::string node = "/kdr/tmpdata/nodes/c12t1d0s0";
    ASSERT_EQ(0, m_.makeNewNode(node, "/dev/rdsk/c12t1d0s0", 0660));
    struct stat a, b;
    ASSERT_EQ(0, ::stat(node.c_str(), &a));
    ASSERT_EQ(0, ::stat("/dev/rdsk/c12t1d0s0", &b));
    EXPECT_TRUE(S_ISCHR(a.st_mode));
    // Equal device numbers show that the new node leads to the same disk slice as the source,
    // whatever its name.
    EXPECT_EQ(b.st_rdev, a.st_rdev);
    // The node exists from the call above, and a second attempt is refused with 5413 instead of
    // replacing it.
    EXPECT_EQ(5413, m_.makeNewNode(node, "/dev/rdsk/c12t1d0s0", 0660));
    std::string osdev;
    EXPECT_EQ(0, m_.getOsDevice("/dev/rdsk/c12t1d0s0", osdev));
    EXPECT_EQ("/dev/rdsk/c12t1d0s0", osdev);
}

// A metadevice on a LUN being removed whose INQUIRY fails now (the disk listing read the
// LUN's id on it before): the removal is refused with the metadevice in place, never
// answered 0 with it left on a LUN about to be unmapped. Once the LUN answers, it goes.
TEST_F(SolarisRig, AMetadeviceOnALunThatStoppedAnsweringIsNotLeftToItsRemoval) {
    ctl("lun add " + id("0A9A") + " --size 64M --via fc:c12 --paths c12t9d0 --label vtoc");
    sh("devfsadm");
    ctl("svm add \"d71 1 1 c12t9d0s0\"");
    // The providers reach the process's device manager: this one, with its listing.
    struct Installed {
        // The initialiser saves the current manager before the constructor body replaces it. The
        // destructor puts it back even when an ASSERT leaves the test early; otherwise the process
        // would keep a pointer to a manager that ends with the test.
        VdsManager* previous = &vdsManager();
        explicit Installed(VdsManager* dm) { setVdsManager(dm); }
        ~Installed() { setVdsManager(previous); }
    } installed(&m_);
    OsdepVdsManager::BlockDevMap listed;
    // Taken before any fault is set, so the manager holds the id of this disk when the INQUIRY
    // later fails.
    m_.fetchBlockDevices(listed);
    ASSERT_EQ(1u, listed.count(id("0A9A")));
    std::shared_ptr<VMProvider> svm = m_.getVMProvider(KDR_VM_TYPE_LVM);
    // The INQUIRY fails in two ways, once with an errno and once with sense data. Either must lead
    // to a refusal.
    for (const char* how : {"--errno EIO", "--sense 2/04/01"}) {
        ctl("fault add --api inquiry --lun " + id("0A9A") + " " + how);
        EXPECT_NE(0, svm->deactivateVolumes({lun(id("0A9A"))}, false, false, false)) << how;
        ctl("fault clear");
        EXPECT_TRUE(m_.isLvmVolume("/dev/md/dsk/d71")) << how;
    }
    // The same id in the caller's lower case.
    std::string lower = id("0A9A");
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ctl("fault add --api inquiry --lun " + id("0A9A"));
    // The refusal has to hold for a lower-case id as well. If the case mattered, the LUN would
    // look unrelated to the metadevice and the call could answer 0.
    EXPECT_NE(0, svm->deactivateVolumes({lun(lower)}, false, false, false));
    ctl("fault clear");
    EXPECT_EQ(0, svm->deactivateVolumes({lun(id("0A9A"))}, false, false, false));
    EXPECT_FALSE(m_.isLvmVolume("/dev/md/dsk/d71"));
}

TEST_F(SolarisRig, AgentAsmNodesLeadBackToTheirDisks) {
    ctl("lun add " + id("0A61") + " --size 64M --via fc:c14 --paths c14t1d0 --label efi");
    ctl("lun add " + id("0A62") + " --size 64M --via fc:c14 --paths c14t2d0 --label efi");
    sh("devfsadm");
    std::filesystem::create_directories("/dev/keldora/asm");
    const std::string dir = "/dev/keldora/asm/";
    struct Case {
        const char* name;
        std::string node, source;
        int rc;
        std::string osdev;
    };
    // The name of a node decides, first by its slice and then by the LUN id at its end. A slice
    // that exists is returned under /dev/rdsk, while a disk found by id is returned as its s0
    // under /dev/dsk. The last node is made from a real disk, yet its unknown id gives 5387, so
    // the device number is not used to find the disk.
    const Case cases[] = {
        {"a node of the slice it names", dir + "c14t1d0s0-" + id("0A61"), "/dev/rdsk/c14t1d0s0", 0,
         "/dev/rdsk/c14t1d0s0"},
        {"a node by LUN id", dir + "scsi-" + id("0A62"), "/dev/rdsk/c14t2d0s0", 0, "/dev/dsk/c14t2d0s0"},
        {"a node whose slice name is gone: its LUN id", dir + "c15t9d0s0-" + id("0A62"), "/dev/rdsk/c14t2d0s0", 0,
         "/dev/dsk/c14t2d0s0"},
        {"a node of no known LUN", dir + "c15t9d0s0-" + id("0AFF"), "/dev/rdsk/c14t2d0s0", 5387, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, m_.makeNewNode(c.node, c.source, 0660)) << c.name;
        // The old text must not survive: the failing case expects an empty string, so the output
        // is cleared on error too.
        std::string osdev = "stale";
        EXPECT_EQ(c.rc, m_.getOsDevice(c.node, osdev)) << c.name;
        EXPECT_EQ(c.osdev, osdev) << c.name;
        ::unlink(c.node.c_str());
    }
}

TEST_F(SolarisRig, MdTabRenamedAndMirrorsReattached) {
    ctl("svm add \"d60 1 1 c6t2d0s1\" \"d62 1 1 c6t2d0s3\"");
    ctl("host release 5.10");
    {
        std::ofstream("/etc/lvm/md.tab") << "d10 -m d11 d12 1\nd11 1 1 c6t2d0s4\nd12 1 1 c6t2d0s5\n";
    }
    const std::vector<std::string> free = m_.getVolNumbers("u", 3);
    ASSERT_EQ(3u, free.size());
    // d60 is in use by the metadevice made above, so it must not be offered as free.
    EXPECT_EQ(free.end(), std::find(free.begin(), free.end(), "d60"));
    std::string first;
    ASSERT_EQ(0, m_.changeMetaDeviceNames("u", first));
    EXPECT_EQ(free[0], first);
    // The names are replaced in the order they appear: d10 becomes the first free one, d11 the
    // second and d12 the third. The mirror line must follow its submirrors, or it would refer to
    // names that no longer exist.
    EXPECT_EQ(free[0] + " -m " + free[1] + " " + free[2] + " 1\n" + free[1] + " 1 1 c6t2d0s4\n" + free[2] +
                  " 1 1 c6t2d0s5\n",
              TempDir::read("/etc/lvm/md.tab"));
    std::vector<std::string> list;
    ASSERT_EQ(0, m_.changeForMirrors(list, "u"));
    // Only the second submirror is listed under its mirror. It is the one that attachMirrors then
    // attaches with metattach, while the first is left out of the list.
    EXPECT_EQ((std::vector<std::string>{"mirrorName=" + free[0], free[2]}), list);
    clearCommandsLog();
    EXPECT_EQ(0, m_.attachMirrors(list));
    EXPECT_NE(std::string::npos,
              commandsLog().find("\"argv\":[\"metattach\",\"" + free[0] + "\",\"" + free[2] + "\"]"));
    // The rewriting of md.tab must leave no helper file named md.tab. plus a suffix in the
    // directory.
    for (const auto& e : std::filesystem::directory_iterator("/etc/lvm"))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("md.tab.")) << e.path();
}

}  // namespace
