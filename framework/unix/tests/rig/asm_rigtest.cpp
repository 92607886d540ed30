// ASM and SVM on the simulated host (run through in-simhost.sh), with a stand-in ASM
// instance: the agent's device nodes of appliance LUNs, staging disk groups through a
// first backup, reuse and extension, and their release before the LUNs are removed;
// SVM units on appliance LUNs cleared by the removal.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "framework/unix/solaris/ASMProvider.h"
#include "framework/unix/solaris/ASMService.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/tests/FakeASMInstance.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"

using namespace unix_test;
using namespace rig;
namespace fs = std::filesystem;

namespace {

// The 30, 60 and 120 s waits in 30, 60 and 120 ms.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

std::string id(const char* tail) { return std::string("6D0C4E2000000000000000000000") + tail; }
const std::string kAsm = ASMService::KDR_ASM_DEVPATH;

LunDesc lun(const std::string& lunId) {
    LunDesc l;
    l.lunUuid = lunId;
    l.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    return l;
}

std::set<std::string> nodes() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kAsm, ec)) out.insert(e.path().filename().string());
    return out;
}

struct stat statOf(const std::string& path) {
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    return st;
}

StagingVolumeDetails staging(const std::string& uuid, const std::vector<std::string>& disks, bool preformatted = false) {
    StagingVolumeDetails svd;
    svd.setUuid(uuid);
    for (const std::string& d : disks) {
        StagingDiskDetails disk;
        disk.setDiskName(d);
        disk.setDiskState(preformatted ? StagingDiskDetails::PREFORMATTED : StagingDiskDetails::UNFORMATTED);
        svd.getStagingDisks().push_back(disk);
    }
    svd.setAsmCompatibility("19.0.0.0");
    return svd;
}

long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class AsmRig : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        setVdsManager(&m_);
        std::error_code ec;
        fs::remove_all("/dev/keldora", ec);
    }
    void TearDown() override {
        setVdsManager(nullptr);
        RigTest::TearDown();
    }
    // A LUN on the given paths (comma-separated), with its nodes made.
    void addLun(const std::string& lunId, const std::string& paths) {
        ctl("lun add " + lunId + " --size 64M --via fc:c6 --paths " + paths + " --label efi");
        sh("devfsadm");
    }

    OsdepVdsManager m_;
    FakeASMInstance asm_;
    ASMService& svc_ = ASMService::instance();
    std::vector<SanPortDetails> none_;
};

TEST_F(AsmRig, OneNodePerLunAndThePathsKeptFromASM) {
    const std::string l = id("0B01");
    addLun(l, "c6t1d0,c7t1d0");
    ASSERT_EQ(0, ::chmod("/dev/dsk/c6t1d0s0", 0666));
    ASSERT_EQ(0, ::chmod("/dev/dsk/c7t1d0s0", 0640));
    ASSERT_EQ(0, ::chmod("/dev/rdsk/c7t1d0s0", 0600));
    ::umask(077);
    std::string dg = "untouched";
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t1d0s0", lun(l)}}, dg, false));
    ::umask(022);
    EXPECT_EQ("untouched", dg);
    EXPECT_EQ((std::set<std::string>{"c6t1d0s0-" + l}), nodes());

    const struct stat node = statOf(kAsm + "c6t1d0s0-" + l);
    EXPECT_TRUE(S_ISCHR(node.st_mode));
    EXPECT_EQ(0660u, node.st_mode & 07777);
    EXPECT_EQ(asm_.ownerUid, node.st_uid);
    EXPECT_EQ(asm_.ownerGid, node.st_gid);
    EXPECT_EQ(statOf("/dev/rdsk/c6t1d0s0").st_rdev, node.st_rdev);
    for (const char* folder : {"/dev/keldora", "/dev/keldora/asm"}) {
        const struct stat st = statOf(folder);
        EXPECT_EQ(0755u, st.st_mode & 07777) << folder;
        EXPECT_EQ(0u, st.st_uid) << folder;
    }
    const gid_t sys = ::getgrnam("sys")->gr_gid;
    const struct stat p1 = statOf("/dev/rdsk/c6t1d0s0");
    const struct stat p2 = statOf("/dev/rdsk/c7t1d0s0");
    EXPECT_EQ(0u, p1.st_uid);
    EXPECT_EQ(sys, p1.st_gid);
    EXPECT_EQ(0640u, p1.st_mode & 07777) << "its path could be written by others";
    EXPECT_EQ(0u, p2.st_uid);
    EXPECT_EQ(sys, p2.st_gid);
    EXPECT_EQ(0600u, p2.st_mode & 07777) << "left as it was";
    EXPECT_EQ(1u, asm_.count("addDiskstring /dev/keldora/asm/*"));

    // Again through the other path: the node is found, not made twice.
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c7t1d0s0", lun(l)}}, dg, false));
    EXPECT_EQ(1u, nodes().size());

    std::string os;
    EXPECT_EQ(0, svc_.getOsDevice(kAsm + "c6t1d0s0-" + l, os));
    EXPECT_EQ("/dev/rdsk/c6t1d0s0", os);

    // The other path's node stands for this one only when the extents of both can be read.
    const std::map<std::string, LunDesc> paths = {{"/dev/dsk/c6t1d0s0", lun(l)}, {"/dev/dsk/c7t1d0s0", lun(l)}};
    std::string node7;
    EXPECT_EQ(0, svc_.getKdrBlockDevice("/dev/dsk/c7t1d0s0", l, node7, paths));
    EXPECT_EQ(kAsm + "c6t1d0s0-" + l, node7);
    ctl("fault add --api label --lun " + l + " --result -1");
    node7.clear();
    const int rc = svc_.getKdrBlockDevice("/dev/dsk/c7t1d0s0", l, node7, paths);
    EXPECT_NE(0, rc);
    EXPECT_NE(ASMService::NO_NODE, rc) << "the extents' failure";
    EXPECT_EQ("", node7);
}

TEST_F(AsmRig, StaleNodesGo) {
    const std::string l = id("0B11");
    const std::string other = id("0B12");
    addLun(l, "c6t2d0");
    addLun(other, "c6t3d0");
    ASSERT_EQ(0, ASMService::makeNodeFolder(kAsm));
    auto plant = [](const std::string& name, const char* like) {
        ASSERT_EQ(0, ::mknod((kAsm + name).c_str(), S_IFCHR | 0600, statOf(like).st_rdev)) << name;
    };
    plant("c6t2d0s0-" + l, "/dev/rdsk/c6t2d0s1");  // other device numbers
    plant("scsi-" + l, "/dev/rdsk/c6t3d0s0");     // reads the other LUN's id
    plant("old-name", "/dev/rdsk/c6t2d0s0");      // no LUN id in its name
    plant("c6t3d0s0-" + other, "/dev/rdsk/c6t3d0s0");
    std::string dg;
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t2d0s0", lun(l)}}, dg, false));
    EXPECT_EQ((std::set<std::string>{"c6t2d0s0-" + l, "c6t3d0s0-" + other}), nodes());
    EXPECT_EQ(statOf("/dev/rdsk/c6t2d0s0").st_rdev, statOf(kAsm + "c6t2d0s0-" + l).st_rdev);

    // A LUN-id node that reads right is the node; no per-path node is made.
    ::unlink((kAsm + "c6t3d0s0-" + other).c_str());
    plant("scsi-" + other, "/dev/rdsk/c6t3d0s0");
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t3d0s0", lun(other)}}, dg, false));
    EXPECT_EQ((std::set<std::string>{"c6t2d0s0-" + l, "scsi-" + other}), nodes());
}

// A second node of the LUN's device is the LUN's only when its name ends in "-" and the
// LUN's id (either case); one whose name holds the id inside a longer one goes too.
TEST_F(AsmRig, AStaleNodeWhoseNameHoldsTheIdInsideAnotherGoes) {
    const std::string l = id("0B13");
    addLun(l, "c6t51d0");
    ASSERT_EQ(0, ASMService::makeNodeFolder(kAsm));
    const dev_t rdev = statOf("/dev/rdsk/c6t51d0s0").st_rdev;
    for (const std::string& name : {"c9t9d0s0-" + l + "00", "c9t9d0s0-77" + l})
        ASSERT_EQ(0, ::mknod((kAsm + name).c_str(), S_IFCHR | 0600, rdev)) << name;
    std::string lower = l;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(0, ::mknod((kAsm + "c6t51d0s0-" + lower).c_str(), S_IFCHR | 0600, rdev));
    std::string dg;
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t51d0s0", lun(l)}}, dg, false));
    EXPECT_EQ((std::set<std::string>{"c6t51d0s0-" + l, "c6t51d0s0-" + lower}), nodes());
}

TEST_F(AsmRig, ANodeFolderSomeoneElseControlsIsRefused) {
    const std::string l = id("0B21");
    addLun(l, "c6t4d0");
    fs::create_directories("/kdr/elsewhere");
    fs::create_directories("/dev/keldora");
    fs::create_directory_symlink("/kdr/elsewhere", "/dev/keldora/asm");
    std::string dg;
    std::set<std::string> dgs;
    EXPECT_EQ(ASMService::NODE_FAILED,
              svc_.prepareVolume("/dev/rdsk/c6t4d0s0", lun(l), 1, 1, false, dgs, {{"/dev/dsk/c6t4d0s0", lun(l)}}));
    EXPECT_TRUE(fs::is_empty("/kdr/elsewhere"));
    fs::remove("/dev/keldora/asm");

    fs::create_directory("/dev/keldora/asm");
    ::chmod("/dev/keldora/asm", 0777);
    EXPECT_EQ(ASMService::NODE_FAILED,
              svc_.prepareVolume("/dev/rdsk/c6t4d0s0", lun(l), 1, 1, false, dgs, {{"/dev/dsk/c6t4d0s0", lun(l)}}));
    EXPECT_TRUE(fs::is_empty("/dev/keldora/asm"));
}

TEST_F(AsmRig, MountingTheDiskGroupsFoundOnTheLuns) {
    const std::string a = id("0B31");
    const std::string b = id("0B32");
    addLun(a, "c6t5d0");
    addLun(b, "c6t6d0");
    const std::map<std::string, LunDesc> luns = {{"/dev/dsk/c6t5d0s0", lun(a)}, {"/dev/dsk/c6t6d0s0", lun(b)}};
    std::string dg;
    // Fresh LUNs: no header names a disk group.
    EXPECT_EQ(ASMService::NO_VOLUME_ON_STAGING, svc_.prepareVolumes(luns, dg, true));

    asm_.groups["DATA"].mounted = false;
    asm_.groups["FRA"].mounted = false;
    asm_.label("/dev/rdsk/c6t5d0s0", "FRA");
    asm_.label("/dev/rdsk/c6t6d0s0", "DATA");
    EXPECT_EQ(0, svc_.prepareVolumes(luns, dg, true));
    EXPECT_EQ("DATA", dg) << "the name read from the later node";
    EXPECT_TRUE(asm_.groups["DATA"].mounted);
    EXPECT_TRUE(asm_.groups["FRA"].mounted);

    // One that stays unmounted: the disk string again, one more try, then 5177.
    asm_.groups["DATA"].mounted = false;
    asm_.failures["mountDiskgroup"] = -1;
    asm_.calls.clear();
    EXPECT_EQ(ASMService::MOUNT_FAILED, svc_.prepareVolumes(luns, dg, true));
    EXPECT_EQ(2u, asm_.count("mountDiskgroup DATA"));
    EXPECT_EQ(1u, asm_.count("addDiskstring /dev/keldora/asm/* replace"));
    asm_.failures["mountDiskgroup"] = 1;
    EXPECT_EQ(0, svc_.prepareVolumes(luns, dg, true)) << "one retry";
    // With a LUN whose header names nothing the same failure reads 5578; no LUN at all, 5176.
    asm_.headers.erase(statOf("/dev/rdsk/c6t5d0s0").st_rdev);
    asm_.groups["DATA"].mounted = false;
    asm_.failures["mountDiskgroup"] = -1;
    EXPECT_EQ(ASMService::NO_VOLUME_ON_STAGING, svc_.prepareVolumes(luns, dg, true));
    asm_.failures.erase("mountDiskgroup");
    EXPECT_EQ(ASMService::NO_DISKGROUP, svc_.prepareVolumes(std::map<std::string, LunDesc>(), dg, true));

    // The disk string: fatal unless the release is 10g.
    asm_.failures["addDiskstring"] = -1;
    EXPECT_EQ(ASMService::DISKSTRING_FAILED, svc_.prepareVolumes(luns, dg, false));
    asm_.tenG = true;
    EXPECT_EQ(0, svc_.prepareVolumes(luns, dg, false));
    asm_.ownerKnown = false;
    EXPECT_EQ(ASMService::NO_OWNER, svc_.prepareVolumes(luns, dg, false));
}

TEST_F(AsmRig, StagingDiskGroupFromFirstBackupToLunRemoval) {
    const std::string a = id("0B41");
    const std::string b = id("0B42");
    addLun(a, "c6t7d0");
    addLun(b, "c6t8d0");
    ASMProvider provider;
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;

    // First backup: nothing on the LUN, a disk group named after the staging uuid.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, provider.fetchStagingVolume(staging("ab:c.d", {"/dev/dsk/c6t7d0s0"}), vol, makeFs, extendFs, whole,
                                             false));
    EXPECT_GE(msSince(start), 30) << "one retry of the preparation";
    EXPECT_EQ("KDRAB_C_D", vol);
    EXPECT_FALSE(makeFs || extendFs || whole);
    const std::string nodeA = kAsm + "c6t7d0s0-" + a;
    const std::string nodeB = kAsm + "c6t8d0s0-" + b;
    EXPECT_EQ(1u, asm_.count("createDiskgroup KDRAB_C_D ab_c_d [] [19.0.0.0] " + nodeA));
    EXPECT_EQ((std::vector<std::string>{nodeA}), asm_.groups["KDRAB_C_D"].members);

    // Reuse: the compatibility raised, nothing added, no rebalance.
    asm_.calls.clear();
    StagingVolumeDetails again = staging("ab:c.d", {"/dev/dsk/c6t7d0s0"});
    again.setAsmCompatibility("19.3.0.0");
    EXPECT_EQ(0, provider.fetchStagingVolume(again, vol, makeFs, extendFs, whole, false));
    EXPECT_EQ("KDRAB_C_D", vol);
    EXPECT_EQ(1u, asm_.count("updateAsmCompatibility KDRAB_C_D [19.3.0.0] []"));
    EXPECT_EQ(0u, asm_.count("rebalanceDiskgroup KDRAB_C_D 11"));

    // Extension by one LUN: added and rebalanced with power 11, then 60 s.
    asm_.calls.clear();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, provider.fetchStagingVolume(staging("ab:c.d", {"/dev/dsk/c6t7d0s0", "/dev/dsk/c6t8d0s0"}), vol,
                                             makeFs, extendFs, whole, false));
    EXPECT_GE(msSince(start), 60);
    EXPECT_EQ(1u, asm_.count("addDiskToDiskgroup KDRAB_C_D " + nodeB));
    EXPECT_EQ(1u, asm_.count("rebalanceDiskgroup KDRAB_C_D 11"));
    EXPECT_EQ((std::vector<std::string>{nodeA, nodeB}), asm_.groups["KDRAB_C_D"].members);
    EXPECT_EQ("KDRAB_C_D", asm_.getDeviceDiskgroup("/dev/rdsk/c6t8d0s0")) << "node and disk read alike";

    // Taken down by the LUN removal, for good: nodes gone afterwards.
    asm_.calls.clear();
    std::vector<LunDesc> luns = {lun(a), lun(b)};
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, false, true, false, false));
    const std::vector<std::string> down = {"removeCRSStartDependency KDRAB_C_D", "unmountDiskgroup KDRAB_C_D",
                                           "stopDiskgroup KDRAB_C_D", "clearCRSResource KDRAB_C_D",
                                           "dropDiskgroup KDRAB_C_D"};
    std::vector<std::string> seen;
    for (const std::string& c : asm_.calls)
        if (std::find(down.begin(), down.end(), c) != down.end()) seen.push_back(c);
    EXPECT_EQ(down, seen);
    EXPECT_FALSE(asm_.isASMDiskgroup("KDRAB_C_D"));
    EXPECT_TRUE(nodes().empty());
}

// A staging disk group whose disk ASM lists under the LUN's own path already holds that
// LUN: nothing is relabelled or added again.
TEST_F(AsmRig, AStagingDiskListedUnderItsOwnPathIsNotAddedAgain) {
    const std::string a = id("0BE6");
    addLun(a, "c6t48d0");
    asm_.groups["KDRS1"].members = {"/dev/rdsk/c6t48d0s0"};
    asm_.label("/dev/rdsk/c6t48d0s0", "KDRS1");
    ASMProvider provider;
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;
    clearCommandsLog();
    EXPECT_EQ(0, provider.fetchStagingVolume(staging("s1", {"/dev/dsk/c6t48d0s0"}), vol, makeFs, extendFs, whole,
                                             false));
    EXPECT_EQ("KDRS1", vol);
    EXPECT_EQ(0u, asm_.count("addDiskToDiskgroup KDRS1 " + kAsm + "c6t48d0s0-" + a));
    EXPECT_EQ(0u, asm_.count("rebalanceDiskgroup KDRS1 11"));
    EXPECT_EQ(std::string::npos, commandsLog().find("\"format\",\"-L\",\"efi\"")) << commandsLog();
}

// Extending a staging disk group labels the new LUN only: a member whose id merely holds
// the new LUN's id (a 16-digit id inside a 32-digit one) keeps its label.
TEST_F(AsmRig, OnlyTheNewLunOfAStagingDiskGroupIsLabelled) {
    const std::string shortId = "5000C50000000A07";
    const std::string longId = "6D0C4E20000000005000C50000000A07";
    addLun(longId, "c6t49d0");
    addLun(shortId, "c6t50d0");
    ASMProvider provider;
    std::string vol;
    bool makeFs = true, extendFs = true, whole = true;
    ASSERT_EQ(0, provider.fetchStagingVolume(staging("s2", {"/dev/dsk/c6t49d0s0"}), vol, makeFs, extendFs, whole,
                                             false));
    clearCommandsLog();
    EXPECT_EQ(0, provider.fetchStagingVolume(staging("s2", {"/dev/dsk/c6t49d0s0", "/dev/dsk/c6t50d0s0"}), vol,
                                             makeFs, extendFs, whole, false));
    EXPECT_EQ(1u, asm_.count("addDiskToDiskgroup KDRS2 " + kAsm + "c6t50d0s0-" + shortId));
    const std::string log = commandsLog();
    EXPECT_NE(std::string::npos, log.find("\"format\",\"-L\",\"efi\",\"-d\",\"c6t50d0\"")) << log;
    EXPECT_EQ(std::string::npos, log.find("\"format\",\"-L\",\"efi\",\"-d\",\"c6t49d0\"")) << log;
}

TEST_F(AsmRig, StagingCornerCases) {
    const std::string a = id("0B51");
    const std::string b = id("0B52");
    addLun(a, "c6t9d0");
    addLun(b, "c6t10d0");
    std::string vol;
    // Preformatted disks without a disk group: the error, nothing created.
    EXPECT_EQ(ASMService::NO_VOLUME_ON_STAGING,
              svc_.fetchStagingVolume(staging("u1", {"/dev/dsk/c6t9d0s0"}, true), vol, false));
    EXPECT_EQ(0u, asm_.count("createDiskgroup KDRU1 u1 [] [19.0.0.0] " + kAsm + "c6t9d0s0-" + a));

    // A creation that fails once succeeds after the disk string is put again.
    asm_.failures["createDiskgroup"] = 1;
    EXPECT_EQ(0, svc_.fetchStagingVolume(staging("u1", {"/dev/dsk/c6t9d0s0"}), vol, false));
    EXPECT_EQ("KDRU1", vol);
    EXPECT_EQ(2u, asm_.count("createDiskgroup KDRU1 u1 [] [19.0.0.0] " + kAsm + "c6t9d0s0-" + a));
    EXPECT_EQ(1u, asm_.count("addDiskstring /dev/keldora/asm/* replace"));

    // Extension for a backup that unmaps afterwards: 120 s, no rebalance.
    asm_.calls.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, svc_.fetchStagingVolume(staging("u1", {"/dev/dsk/c6t9d0s0", "/dev/dsk/c6t10d0s0"}), vol, true));
    EXPECT_GE(msSince(start), 120);
    EXPECT_EQ(1u, asm_.count("addDiskToDiskgroup KDRU1 " + kAsm + "c6t10d0s0-" + b));
    EXPECT_EQ(0u, asm_.count("rebalanceDiskgroup KDRU1 11"));

    // Two failed creations on fresh disks: the second result; a name already taken: 5180.
    asm_.groups.clear();
    asm_.headers.clear();
    asm_.failures["createDiskgroup"] = 2;
    EXPECT_EQ(ASMService::CREATE_FAILED, svc_.fetchStagingVolume(staging("u2", {"/dev/dsk/c6t9d0s0"}), vol, false));
    asm_.groups["KDRU3"].members = {"/elsewhere"};
    EXPECT_EQ(ASMService::NAME_TAKEN, svc_.fetchStagingVolume(staging("u3", {"/dev/dsk/c6t9d0s0"}), vol, false));
    EXPECT_EQ("KDRAB_C_D", ASMService::stagingDiskgroupName("ab:c.d"));
    EXPECT_EQ("KDRA_B_C_D_E", ASMService::stagingDiskgroupName("a/b:c.d e"));
}

// The appliance may spell a LUN's id in lower case, the host reads it in upper case: the
// LUN keeps its one node, and its disk group goes down before a removal that names the
// LUN so, which then takes the node away.
TEST_F(AsmRig, ALunIdSpelledInLowerCaseIsTheSameLun) {
    const auto lower = [](std::string id) {
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        return id;
    };
    const std::string a = id("0C71"), b = id("0C72");
    addLun(a, "c6t61d0");
    addLun(b, "c6t62d0");
    const std::string na = kAsm + "c6t61d0s0-" + a, nb = kAsm + "c6t62d0s0-" + b;
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t61d0s0", lun(a)}, {"/dev/dsk/c6t62d0s0", lun(b)}}, dg, false));
    EXPECT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t61d0s0", lun(lower(a))}}, dg, false));
    EXPECT_EQ((std::set<std::string>{"c6t61d0s0-" + a, "c6t62d0s0-" + b}), nodes()) << "one node per LUN";
    std::list<std::string> listed;
    EXPECT_EQ(0, svc_.getKdrDiskList({{"/dev/dsk/c6t61d0s0", lun(lower(a))}}, listed));
    EXPECT_EQ(std::list<std::string>{na}, listed);

    asm_.groups["DG5"].members = {nb};
    asm_.label(nb, "DG5");
    std::vector<LunDesc> luns = {lun(lower(b))};
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, false, true, false, false));
    EXPECT_EQ(1u, asm_.count("unmountDiskgroup DG5")) << "the disk group goes down first";
    EXPECT_FALSE(asm_.isASMDiskgroup("DG5"));
    EXPECT_EQ(0u, nodes().count("c6t62d0s0-" + b)) << "the removed LUN's node goes";
}

TEST_F(AsmRig, ReleaseBeforeRemoval) {
    const std::string a = id("0B61");
    const std::string b = id("0B62");
    const std::string c = id("0B63");
    addLun(a, "c6t11d0");
    addLun(b, "c6t12d0");
    addLun(c, "c6t13d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes(
                     {{"/dev/dsk/c6t11d0s0", lun(a)}, {"/dev/dsk/c6t12d0s0", lun(b)}, {"/dev/dsk/c6t13d0s0", lun(c)}},
                     dg, false));
    const std::string na = kAsm + "c6t11d0s0-" + a, nb = kAsm + "c6t12d0s0-" + b, nc = kAsm + "c6t13d0s0-" + c;
    auto group = [&](const std::string& name, const std::vector<std::string>& members) {
        asm_.groups[name].members = members;
        asm_.groups[name].mounted = true;
        for (const std::string& m : members) asm_.label(m, name);
    };

    // LUNs without any disk group: 0, ASM not asked to do anything.
    asm_.calls.clear();
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a)}, false, true, false));
    EXPECT_TRUE(asm_.calls.empty());

    group("DG2", {na, nb});
    asm_.calls.clear();
    EXPECT_EQ(ASMService::FOREIGN_DISKS, svc_.deactivateVolumes({lun(a)}, false, true, false));
    EXPECT_TRUE(asm_.groups["DG2"].mounted);

    asm_.groups["DG2"].inSwitch = true;
    EXPECT_EQ(ASMService::SWITCH_FORBIDS, svc_.deactivateVolumes({lun(a)}, false, true, false));
    asm_.groups["DG2"].removalAllowed = true;
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a), lun(b)}, false, true, false));
    EXPECT_TRUE(asm_.groups["DG2"].mounted) << "a switch holds it";
    asm_.groups["DG2"].inSwitch = false;

    // The headers name it but ASM lists other paths only: left alone.
    asm_.groups["DG2"].members = {"/dev/rdsk/c9t0d0s0"};
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a)}, false, true, false));
    EXPECT_TRUE(asm_.groups["DG2"].mounted);

    // All disks, not for good: down but not dropped; then two disk groups in name order.
    asm_.groups["DG2"].members = {na, nb};
    asm_.calls.clear();
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a), lun(b)}, false, false, true));
    EXPECT_FALSE(asm_.groups["DG2"].mounted);
    EXPECT_EQ(1u, asm_.count("unmountDiskgroup DG2 force"));
    EXPECT_EQ(0u, asm_.count("dropDiskgroup DG2"));
    group("DG1", {nc});
    asm_.calls.clear();
    asm_.failures["stopDiskgroup"] = 1;
    EXPECT_EQ(-1, svc_.deactivateVolumes({lun(a), lun(b), lun(c)}, false, true, false));
    EXPECT_EQ(1u, asm_.count("stopDiskgroup DG1"));
    EXPECT_EQ(0u, asm_.count("stopDiskgroup DG2")) << "the first failure ends it";
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a), lun(b), lun(c)}, false, true, false));
    std::vector<std::string> drops;
    for (const std::string& call : asm_.calls)
        if (call.rfind("dropDiskgroup", 0) == 0) drops.push_back(call);
    EXPECT_EQ((std::vector<std::string>{"dropDiskgroup DG1", "dropDiskgroup DG2"}), drops);

    // After removal: the busy LUN keeps its node.
    std::set<std::string> busy = {b};
    EXPECT_EQ(0, svc_.postDeactivateVolumes({lun(a), lun(b)}, busy));
    EXPECT_EQ((std::set<std::string>{"c6t12d0s0-" + b, "c6t13d0s0-" + c}), nodes());
}

// A disk group whose disks ASM cannot list may hold others than those going: while it is
// mounted the removal is refused, as one with foreign disks is; a dismounted one is let go.
TEST_F(AsmRig, AMountedDiskGroupWhoseDisksCannotBeListedKeepsItsLuns) {
    const std::string a = id("0BD1"), b = id("0BD2"), c = id("0BD3");
    addLun(a, "c6t41d0");
    addLun(b, "c6t42d0");
    addLun(c, "c6t43d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes(
                     {{"/dev/dsk/c6t41d0s0", lun(a)}, {"/dev/dsk/c6t42d0s0", lun(b)}, {"/dev/dsk/c6t43d0s0", lun(c)}},
                     dg, false));
    const std::string na = kAsm + "c6t41d0s0-" + a, nb = kAsm + "c6t42d0s0-" + b, nc = kAsm + "c6t43d0s0-" + c;
    struct Case {
        const char* what;
        std::vector<LunDesc> luns;
        bool mounted;
        int rc;
    };
    const Case cases[] = {
        {"one disk of a mounted group", {lun(a)}, true, 5143},
        {"one disk of a mounted group, with another group's", {lun(a), lun(c)}, true, 5143},
        {"one disk of a dismounted group", {lun(a)}, false, 0},
    };
    for (const Case& k : cases) {
        asm_.groups.clear();
        asm_.headers.clear();
        asm_.groups["PROD"].members = {na, nb};
        asm_.groups["PROD"].mounted = k.mounted;
        asm_.groups["IMG"].members = {nc};
        for (const std::string& n : {na, nb}) asm_.label(n, "PROD");
        asm_.label(nc, "IMG");
        asm_.failures["getASMDisks"] = -1;
        asm_.calls.clear();
        EXPECT_EQ(k.rc, svc_.deactivateVolumes(k.luns, false, true, false)) << k.what;
        EXPECT_EQ(k.mounted, asm_.groups["PROD"].mounted) << k.what;
        EXPECT_EQ(0u, asm_.count("dropDiskgroup PROD")) << k.what;
        EXPECT_EQ(0u, asm_.count("dropDiskgroup IMG")) << k.what;
    }
    asm_.failures.clear();
}

// LUNs that hold disks of several disk groups: each group gets the checks a single one
// gets, and a refusal leaves every group as it was.
TEST_F(AsmRig, ARemovalSpanningDiskGroupsChecksEachBeforeTouchingAny) {
    const std::string a = id("0BA1"), b = id("0BA2"), c = id("0BA3");
    addLun(a, "c6t21d0");
    addLun(b, "c6t22d0");
    addLun(c, "c6t23d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes(
                     {{"/dev/dsk/c6t21d0s0", lun(a)}, {"/dev/dsk/c6t22d0s0", lun(b)}, {"/dev/dsk/c6t23d0s0", lun(c)}},
                     dg, false));
    const std::string na = kAsm + "c6t21d0s0-" + a, nb = kAsm + "c6t22d0s0-" + b, nc = kAsm + "c6t23d0s0-" + c;
    struct Case {
        const char* what;
        std::vector<LunDesc> luns;
        bool imgSwitch, imgSwitchAllows;
        int rc;
        bool prodStays, imgStays;
    };
    const Case cases[] = {
        {"PROD keeps b", {lun(a), lun(c)}, false, false, ASMService::FOREIGN_DISKS, true, true},
        {"IMG's switch forbids", {lun(a), lun(b), lun(c)}, true, false, ASMService::SWITCH_FORBIDS, true, true},
        {"IMG's switch allows", {lun(a), lun(b), lun(c)}, true, true, 0, false, true},
        {"all of both", {lun(a), lun(b), lun(c)}, false, false, 0, false, false},
    };
    for (const Case& k : cases) {
        asm_.groups.clear();
        asm_.headers.clear();
        asm_.groups["PROD"].members = {na, nb};
        asm_.groups["IMG"].members = {nc};
        asm_.groups["IMG"].inSwitch = k.imgSwitch;
        asm_.groups["IMG"].removalAllowed = k.imgSwitchAllows;
        for (const std::string& n : {na, nb}) asm_.label(n, "PROD");
        asm_.label(nc, "IMG");
        asm_.calls.clear();
        EXPECT_EQ(k.rc, svc_.deactivateVolumes(k.luns, false, true, false)) << k.what;
        for (const auto& g : {std::make_pair("PROD", k.prodStays), std::make_pair("IMG", k.imgStays)}) {
            const std::string name = g.first;
            EXPECT_EQ(g.second, asm_.groups.count(name) == 1 && asm_.groups[name].mounted) << k.what << " " << name;
            EXPECT_EQ(g.second ? 0u : 1u, asm_.count("dropDiskgroup " + name)) << k.what << " " << name;
            EXPECT_EQ(g.second ? 0u : 1u, asm_.count("removeCRSStartDependency " + name)) << k.what << " " << name;
        }
    }
}

TEST_F(AsmRig, SvmUnitsOnApplianceLunsAreClearedByTheRemoval) {
    const std::string l = id("0B71");
    addLun(l, "c6t14d1");
    addLun(id("0B72"), "c6t14d10");
    ctl("svm add \"d40 1 1 c6t14d1s0\" \"d41 1 1 c6t14d10s0\"");
    std::vector<LunDesc> luns = {lun(l)};
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, false, false, false, false));
    const std::string units = sh("metastat -p");
    EXPECT_EQ(std::string::npos, units.find("d40 ")) << units;
    EXPECT_NE(std::string::npos, units.find("d41 1 1 c6t14d10s0")) << units;
}

// ASM may list a disk of the LUN under the LUN's own path rather than its node: it is the
// same disk, and the disk group is released as one on the node would be.
TEST_F(AsmRig, ADiskListedUnderTheLunsOwnPathIsTheLunsDisk) {
    const std::string a = id("0BE5");
    addLun(a, "c6t47d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t47d0s0", lun(a)}}, dg, false));
    asm_.label(kAsm + "c6t47d0s0-" + a, "OSPATH");
    // With a disk elsewhere besides: foreign disks, refused.
    asm_.groups["OSPATH"].members = {"/dev/rdsk/c6t47d0s0", "/dev/rdsk/c6t2d0s0"};
    EXPECT_EQ(ASMService::FOREIGN_DISKS, svc_.deactivateVolumes({lun(a)}, false, false, false));
    EXPECT_TRUE(asm_.groups["OSPATH"].mounted);
    asm_.groups["OSPATH"].members = {"/dev/rdsk/c6t47d0s0"};
    asm_.calls.clear();
    EXPECT_EQ(0, svc_.deactivateVolumes({lun(a)}, false, false, false));
    EXPECT_FALSE(asm_.groups["OSPATH"].mounted) << "dismounted before its LUN goes";
    EXPECT_EQ(1u, asm_.count("unmountDiskgroup OSPATH"));
}

// A disk group the removal may not take down (it has disks elsewhere) still reads its disk
// through the agent's node: the refused removal leaves that node where it is.
TEST_F(AsmRig, ARefusedRemovalKeepsTheNodeItsDiskGroupReads) {
    const std::string a = id("0BE8");
    addLun(a, "c6t52d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t52d0s0", lun(a)}}, dg, false));
    const std::string node = "c6t52d0s0-" + a;
    asm_.label(kAsm + node, "MIXED");
    asm_.groups["MIXED"].members = {kAsm + node, "/dev/rdsk/c6t2d0s0"};
    std::vector<LunDesc> luns = {lun(a)};
    EXPECT_EQ(ASMService::FOREIGN_DISKS, m_.removeLun(luns, none_, false, false, false, false, false));
    EXPECT_TRUE(asm_.groups["MIXED"].mounted);
    EXPECT_EQ(1u, nodes().count(node));
}

// A node folder handed to another owner or opened to others is not read, but the disk
// groups on its nodes are still ASM's: a removal of LUNs that have nodes there is refused,
// their disk group left mounted; LUNs without a node there go as before.
TEST_F(AsmRig, ANodeFolderNoLongerRootsOwnKeepsTheLunsWithNodesInIt) {
    const std::string a = id("0BE9"), b = id("0BEA");
    addLun(a, "c6t53d0");
    addLun(b, "c6t54d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t53d0s0", lun(a)}}, dg, false));
    const std::string node = kAsm + "c6t53d0s0-" + a;
    asm_.label(node, "PROD");
    asm_.groups["PROD"].members = {node};
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"owned by the grid user", 54322, 0755},
        {"writable by its group", 0, 0775},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chown(kAsm.c_str(), c.owner, 0)) << c.what;
        ASSERT_EQ(0, ::chmod(kAsm.c_str(), c.mode)) << c.what;
        std::vector<LunDesc> luns = {lun(a)};
        EXPECT_NE(0, m_.removeLun(luns, none_, false, false, true, false, false)) << c.what;
        EXPECT_TRUE(asm_.groups["PROD"].mounted) << c.what;
        EXPECT_EQ(1u, nodes().count("c6t53d0s0-" + a)) << c.what;
        std::vector<LunDesc> other = {lun(b)};
        EXPECT_EQ(0, m_.removeLun(other, none_, false, false, true, false, false)) << c.what;
    }
    ::chown(kAsm.c_str(), 0, 0);
    ::chmod(kAsm.c_str(), 0755);
}

// A LUN the disk listing cannot identify this time (its INQUIRY fails) still has its node,
// and the disk group that reads through it: the removal does not take that for a LUN
// without ASM, neither releasing it under the mounted group nor deleting the node.
TEST_F(AsmRig, ALunTheListingMissesKeepsItsDiskGroupAndNode) {
    const std::string a = id("0BEB"), b = id("0BEC");
    addLun(a, "c6t55d0");
    addLun(b, "c6t56d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t55d0s0", lun(a)}, {"/dev/dsk/c6t56d0s0", lun(b)}}, dg, false));
    const std::string na = "c6t55d0s0-" + a, nb = "c6t56d0s0-" + b;
    asm_.label(kAsm + na, "PROD");
    asm_.label(kAsm + nb, "PROD");
    asm_.groups["PROD"].members = {kAsm + na, kAsm + nb};
    ctl("fault add --api inquiry --lun " + a);
    std::vector<LunDesc> one = {lun(a)};
    EXPECT_NE(0, m_.removeLun(one, none_, false, false, true, false, false));
    EXPECT_TRUE(asm_.groups["PROD"].mounted);
    EXPECT_EQ(1u, nodes().count(na));
    // Both LUNs of the group: it is taken down before they go.
    std::vector<LunDesc> both = {lun(a), lun(b)};
    EXPECT_EQ(0, m_.removeLun(both, none_, false, false, true, false, false));
    EXPECT_FALSE(asm_.groups.count("PROD") && asm_.groups["PROD"].mounted);
    ctl("fault clear");
}

// ASM may read a LUN through its own slice, without any node of the agent's (a disk
// string of /dev/rdsk/*): the disk group its header names is released or kept as one
// read through a node is.
TEST_F(AsmRig, ADiskGroupOnALunsOwnSliceIsSeenWithoutANode) {
    struct Case {
        const char* what;
        const char* lun;
        const char* disk;
        bool foreign;  // the group also has a disk that is not going
        int rc;
        bool mountedAfter;
    };
    const Case cases[] = {
        {"all its disks go", "0BED", "c6t57d0", false, 0, false},
        {"another disk stays", "0BEE", "c6t58d0", true, ASMService::FOREIGN_DISKS, true},
    };
    for (const Case& c : cases) {
        const std::string l = id(c.lun);
        addLun(l, c.disk);
        const std::string raw = std::string("/dev/rdsk/") + c.disk + "s0";
        asm_.groups.clear();
        asm_.headers.clear();
        asm_.label(raw, "RAW");
        asm_.groups["RAW"].members = {raw};
        if (c.foreign) asm_.groups["RAW"].members.push_back("/dev/rdsk/c9t0d0s0");
        std::vector<LunDesc> luns = {lun(l)};
        EXPECT_EQ(c.rc, m_.removeLun(luns, none_, false, false, true, false, false)) << c.what;
        EXPECT_EQ(c.mountedAfter, asm_.groups.count("RAW") != 0 && asm_.groups["RAW"].mounted) << c.what;
    }
}

// After a removal only the removed LUNs' nodes go: a node is the LUN's when its name
// ends in "-" and the LUN's whole id, not when the id is merely the end of another id.
TEST_F(AsmRig, OnlyTheNodesOfTheRemovedLunsGo) {
    const std::string a = id("0BF1"), b = id("0BF2");
    addLun(a, "c6t45d0");
    addLun(b, "c6t46d0");
    std::string dg;
    ASSERT_EQ(0, svc_.prepareVolumes({{"/dev/dsk/c6t45d0s0", lun(a)}, {"/dev/dsk/c6t46d0s0", lun(b)}}, dg, false));
    ASSERT_EQ(0, ::mknod((kAsm + "scsi-" + b).c_str(), S_IFCHR | 0660, statOf("/dev/rdsk/c6t46d0s0").st_rdev));
    const std::string na = "c6t45d0s0-" + a, nb = "c6t46d0s0-" + b;
    struct Case {
        const char* what;
        std::vector<LunDesc> luns;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"an id that ends another", {lun("1"), lun(a.substr(4))}, {na, nb, "scsi-" + b}},
        {"an empty id", {lun("")}, {na, nb, "scsi-" + b}},
        {"a whole id", {lun(a)}, {nb, "scsi-" + b}},
        {"the other whole id", {lun(b)}, {}},
    };
    for (const Case& c : cases) {
        std::set<std::string> busy;
        EXPECT_EQ(0, svc_.postDeactivateVolumes(c.luns, busy)) << c.what;
        EXPECT_EQ(c.left, nodes()) << c.what;
    }
}

// A metadevice whose clear fails (it is mounted) still stands on the LUN: the removal
// says so and the LUN stays, its file system with it.
TEST_F(AsmRig, AMetadeviceThatCannotBeClearedKeepsItsLun) {
    const std::string l = id("0BE1");
    addLun(l, "c6t44d0");
    ctl("svm add \"d60 1 1 c6t44d0s0\"");
    std::ofstream("/etc/mnttab", std::ios::app) << "/dev/md/dsk/d60\t/srv/md60\tufs\trw\t0\n";
    std::vector<LunDesc> luns = {lun(l)};
    EXPECT_EQ(5379, m_.removeLun(luns, none_, false, false, false, false, false));
    EXPECT_NE(std::string::npos, sh("metastat -p").find("d60 1 1 c6t44d0s0"));
    EXPECT_NE(std::string::npos, sh("ls /dev/dsk").find("c6t44d0s0"));
    std::ofstream("/etc/mnttab", std::ios::trunc);
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, false, false, false, false));
    EXPECT_EQ(std::string::npos, sh("metastat -p").find("d60 "));
}

// A metadevice that also sits on disks outside the removed LUNs is the host's: a mirror
// with one side on an appliance LUN keeps its other side, and nothing of it is cleared.
TEST_F(AsmRig, RemovalLeavesMetadevicesThatAlsoSitElsewhere) {
    const std::string l = id("0BC1");
    addLun(l, "c6t31d0");
    ctl("svm add \"d50 -m d51 d52 1\" \"d51 1 1 c6t2d0s0\" \"d52 1 1 c6t31d0s0\" \"d53 1 1 c6t31d0s1\"");
    std::vector<LunDesc> luns = {lun(l)};
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, true, false, false, false)) << "the mirror keeps its other side";
    const std::string units = sh("metastat -p");
    for (const char* kept : {"d50 -m d51 d52 1", "d51 1 1 c6t2d0s0", "d52 1 1 c6t31d0s0"})
        EXPECT_NE(std::string::npos, units.find(kept)) << kept << "\n" << units;
    EXPECT_EQ(std::string::npos, units.find("d53 ")) << units;
}

TEST_F(AsmRig, ImageDiskGroupNamedAndMountedOnTheMappedLuns) {
    const std::string a = id("0B81");
    const std::string b = id("0B82");
    addLun(a, "c6t15d0");
    addLun(b, "c6t16d0");
    const std::vector<std::string> devs = {"/dev/rdsk/c6t15d0s0", "/dev/rdsk/c6t16d0s0"};
    for (const std::string& d : devs) asm_.label(d, "DG1");
    std::string vg;

    // A preferred name another disk group holds: refused, the disks keep their name.
    asm_.groups["TAKEN"].members = {"/elsewhere"};
    EXPECT_EQ(ASMService::NAME_TAKEN, svc_.discoverVolumeManager(devs, "DG1", "", "TAKEN", vg));
    EXPECT_EQ("DG1", asm_.getDeviceDiskgroup(devs[0]));

    // No preferred name, headers with the backed-up name: a generated name, renamed, mounted.
    EXPECT_EQ(0, svc_.discoverVolumeManager(devs, "DG1", "", "", vg));
    EXPECT_EQ("GENERATED", vg);
    EXPECT_EQ("GENERATED", asm_.getDeviceDiskgroup(kAsm + "c6t16d0s0-" + b));
    EXPECT_TRUE(asm_.groups["GENERATED"].mounted);

    // Again: the headers carry a name this host has, which is reused without renaming.
    asm_.calls.clear();
    EXPECT_EQ(0, svc_.discoverVolumeManager(devs, "DG1", "", "", vg));
    EXPECT_EQ("GENERATED", vg);
    // ... and so is a preferred name the headers already carry.
    EXPECT_EQ(0, svc_.discoverVolumeManager(devs, "DG1", "", "GENERATED", vg));
    EXPECT_TRUE(std::none_of(asm_.calls.begin(), asm_.calls.end(),
                             [](const std::string& c) { return c.rfind("renameDiskgroup", 0) == 0; }));
    EXPECT_EQ("GENERATED", vg);

    // Headers that cannot be rewritten on the disks are rewritten on temporary nodes.
    asm_.failures["renameDiskgroup"] = 1;
    EXPECT_EQ(0, svc_.discoverVolumeManager(devs, "GENERATED", "", "WANTED", vg));
    EXPECT_EQ("WANTED", vg);
    const std::string tmp = ASMService::KDR_ASMTMP_DEVPATH;
    EXPECT_EQ(1u, asm_.count("renameDiskgroup GENERATED WANTED " + tmp + "c6t15d0s0-" + a + " " + tmp +
                             "c6t16d0s0-" + b));
    EXPECT_TRUE(fs::is_empty(tmp)) << "removed again";

    asm_.generatedName.clear();
    for (const std::string& d : devs) asm_.label(d, "DG9");
    EXPECT_EQ(ASMService::NO_UNIQUE_NAME, svc_.discoverVolumeManager(devs, "DG9", "", "", vg));
}

// A copy's headers name its source's disk group: a host group of that name is the image's
// only when the image's devices are its disks.
TEST_F(AsmRig, AHostDiskGroupOfTheImagesNameIsNotTakenForTheImage) {
    addLun(id("0BB1"), "c6t24d0");
    addLun(id("0BB2"), "c6t25d0");
    const std::vector<std::string> devs = {"/dev/rdsk/c6t24d0s0"};
    const std::string prodDisk = "/dev/rdsk/c6t25d0s0";
    struct Case {
        const char* what;
        const char* header;      // on the image's LUN
        const char* preferred;   // the target name asked for
        std::vector<std::string> members;  // of the host's disk group named in the header
        int rc;
        const char* vg;
    };
    const Case cases[] = {
        {"production's DATA asked for", "DATA", "DATA", {prodDisk}, ASMService::NAME_TAKEN, ""},
        {"production's DATA in the headers", "DATA", "", {prodDisk}, ASMService::NAME_TAKEN, ""},
        {"a group of the image and another disk", "DATA", "DATA", {prodDisk, devs[0]}, ASMService::NAME_TAKEN, ""},
        {"a group without the image", "DATA", "", {}, ASMService::NAME_TAKEN, ""},
        {"the image's own group asked for", "DATA", "DATA", {devs[0]}, 0, "DATA"},
        {"the image's own group in the headers", "DATA", "", {devs[0]}, 0, "DATA"},
    };
    for (const Case& k : cases) {
        asm_.groups.clear();
        asm_.headers.clear();
        asm_.groups[k.header].members = k.members;
        asm_.label(prodDisk, k.header);
        asm_.label(devs[0], k.header);
        asm_.calls.clear();
        std::string vg;
        EXPECT_EQ(k.rc, svc_.discoverVolumeManager(devs, "SRC", "", k.preferred, vg)) << k.what;
        EXPECT_EQ(k.vg, vg) << k.what;
        EXPECT_EQ(0u, asm_.count("renameDiskgroup SRC DATA " + devs[0])) << k.what;
        EXPECT_TRUE(asm_.groups[k.header].mounted) << k.what;
        EXPECT_EQ(k.header, asm_.getDeviceDiskgroup(prodDisk)) << k.what;
    }
}

TEST_F(AsmRig, ImageDiskGroupBroughtUpFromItsMetadata) {
    const std::string a = id("0B91");
    const std::string b = id("0B92");
    addLun(a, "c6t17d0");
    addLun(b, "c6t18d0");
    asm_.label("/dev/rdsk/c6t17d0s0", "DG1");
    // The image's LUN a, and b added by the appliance after the backup.
    const std::string metadata0 =
        "<logicalVolume isLVM=\"true\" lvmType=\"asm\" vgName=\"DG1\" volName=\"DG1\" uniqueId=\"DG1\" "
        "fsType=\"rawfs\"><hostObject uniqueId=\"" + a + "\" volumeStartOffset=\"0\" volumeLength=\"67108864\"/>"
        "<hostObject uniqueId=\"" + b + "\" volumeStartOffset=\"0\" volumeLength=\"67108864\" pvUuid=\"newpv\"/>"
        "</logicalVolume>";
    const std::string options =
        "<restore-options><restore-option name=\"volgroupname\" value=\"RESTORED\"/></restore-options>";
    ASMProvider provider;
    std::string metadata = metadata0;
    std::string voluuid;
    bool avoid = false;
    ASSERT_EQ(0, provider.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, none_, none_, options, {}));
    const std::string nodeA = kAsm + "c6t17d0s0-" + a;
    const std::string nodeB = kAsm + "c6t18d0s0-" + b;
    EXPECT_EQ(1u, asm_.count("renameDiskgroup DG1 RESTORED /dev/rdsk/c6t17d0s0")) << "the new LUN is not renamed";
    EXPECT_TRUE(asm_.groups["RESTORED"].mounted);
    EXPECT_EQ(1u, asm_.count("addDiskToDiskgroup RESTORED " + nodeB));
    EXPECT_EQ(1u, asm_.count("rebalanceDiskgroup RESTORED 11"));
    EXPECT_EQ((std::set<std::string>{"c6t17d0s0-" + a, "c6t18d0s0-" + b}), nodes());
    EXPECT_EQ("RESTORED", asm_.getDeviceDiskgroup(nodeA));
    XmlCommandPtr lv(XmlCommand::deserialize(metadata));
    ASSERT_TRUE(lv);
    EXPECT_EQ("RESTORED", lv->optValue("vgName", ""));
    EXPECT_EQ("RESTORED", lv->optValue("volName", ""));
    for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next) EXPECT_EQ("", ho->optValue("pvUuid", ""));

    // A second scan of the same image finds its LUNs under that name and keeps it.
    asm_.calls.clear();
    metadata = metadata0;
    ASSERT_EQ(0, provider.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, none_, none_, options, {}));
    EXPECT_NE(std::string::npos, metadata.find("vgName=\"RESTORED\"")) << metadata;

    // The disk group described again for a backup: one host object per LUN from the labels.
    asm_.groups["RESTORED"].members = {nodeA, nodeB};
    std::string catalog;
    ASSERT_EQ(0, provider.getVolMetadata("RESTORED", {}, catalog));
    lv.reset(XmlCommand::deserialize(catalog));
    ASSERT_TRUE(lv);
    EXPECT_EQ("asm", lv->optValue("lvmType", ""));
    std::vector<std::string> ids;
    for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next) {
        ids.push_back(ho->optValue("uniqueId", ""));
        EXPECT_LT(0u, ho->optValueUInt64("volumeLength", 0));
    }
    EXPECT_EQ((std::vector<std::string>{b, a}), ids);
}

}  // namespace
