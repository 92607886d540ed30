// A staging disk group from the first backup to the removal of its LUNs, with the real
// ASM manager behind the ASM provider: the stand-in's ASM model holds the disk group,
// the simulated host the LUNs and their nodes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/unix/solaris/ASMProvider.h"
#include "framework/unix/solaris/ASMService.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "hostsim/src/Json.h"
#include "providers/oracle/asm/ASMManager.h"
#include "qrn/common/config/SanPortDetails.h"

namespace fs = std::filesystem;

namespace {

// The 60 s wait after an extension in 60 ms.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

const std::string kGrid = "/u01/app/19.0.0/grid";
const std::string kAsm = ASMService::KDR_ASM_DEVPATH;

// The tail completes the identifier, so the two LUNs of the test, 0C41 and 0C42, differ in their
// last digit only.
std::string id(const char* tail) { return std::string("6D0C4E2000000000000000000000") + tail; }

// Returns void because ASSERT_EQ can only be used in such a function. A failed command ends this
// helper and marks the test failed, but the caller runs on.
void oraclesim(const std::string& args)
{
    // Starts at a failing value, so a status that is not filled in cannot pass for success.
    int status = -1;
    const std::string out = rig::sh("oraclesim ctl " + args, &status);
    ASSERT_EQ(0, status) << args << ": " << out;
}

// A snapshot parsed afresh on each call, so a check made after a provider call has to call it
// again.
hostsim::Json model() { return hostsim::Json::parse(rig::sh("oraclesim ctl show")); }

// The tools the stand-in ran, one line each: the tool and its arguments.
std::vector<std::string> journal()
{
    std::vector<std::string> out;
    std::istringstream in(rig::sh("oraclesim ctl show journal"));
    for (std::string line; std::getline(in, line);) {
        const hostsim::Json rec = hostsim::Json::parse(line);
        std::string text;
        // Single spaces join the arguments, so one search string can span a tool and its operands,
        // as in "asmRebalanceDiskgroup.sql KDRAB_C_D 11".
        for (const hostsim::Json& a : rec.get("argv").items())
            text += (text.empty() ? "" : " ") + a.str();
        out.push_back(text);
    }
    return out;
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one.
size_t countOf(const std::vector<std::string>& lines, const std::string& needle)
{
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(needle) != std::string::npos;
    return n;
}

LunDesc lun(const std::string& lunId)
{
    LunDesc l;
    l.lunUuid = lunId;
    l.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    return l;
}

// Each disk is described as UNFORMATTED, also when a later call names one that is already in the
// group.
StagingVolumeDetails staging(const std::string& uuid, const std::vector<std::string>& disks)
{
    StagingVolumeDetails svd;
    svd.setUuid(uuid);
    for (const std::string& d : disks) {
        StagingDiskDetails disk;
        disk.setDiskName(d);
        disk.setDiskState(StagingDiskDetails::UNFORMATTED);
        svd.getStagingDisks().push_back(disk);
    }
    svd.setAsmCompatibility("19.0.0.0");
    return svd;
}

std::set<std::string> nodes()
{
    std::set<std::string> out;
    // With the error code a missing directory yields an empty set instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kAsm, ec))
        out.insert(e.path().filename().string());
    return out;
}

class StagingRig : public rig::ManagerRigTest<OsdepVdsManager> {
protected:
    static void SetUpTestSuite()
    {
        oraclesim("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        // Appended, so existing entries stay; the temporary stream closes at the end of the
        // statement, and the entry is on disk before the next command runs.
        std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        oraclesim("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*'");
    }
    void SetUp() override
    {
        ManagerRigTest::SetUp();
        // The instance is a static pointer to a member of this fixture, so TearDown has to reset
        // it before the object goes away.
        ASMInstance::setInstance(&asm_);
        asm_.setVersion("19.3.0.0.0");
        asm_.setMajorVersion(19);
    }
    void TearDown() override
    {
        ASMInstance::setInstance(nullptr);
        ManagerRigTest::TearDown();
    }
    void addLun(const std::string& lunId, const std::string& paths)
    {
        rig::ctl("lun add " + lunId + " --size 64M --via fc:c6 --paths " + paths + " --label efi");
        rig::sh("devfsadm");
    }

    ASMManager asm_;
    std::vector<SanPortDetails> none_;
};

TEST_F(StagingRig, CreatedReusedExtendedAndTakenDownByTheLunRemoval)
{
    const std::string a = id("0C41");
    const std::string b = id("0C42");
    addLun(a, "c6t7d0");
    addLun(b, "c6t8d0");
    // A node is named after the slice and the LUN id, joined by a hyphen: c6t7d0s0- and then the
    // id ending in 0C41.
    const std::string nodeA = kAsm + "c6t7d0s0-" + a;
    const std::string nodeB = kAsm + "c6t8d0s0-" + b;
    ASMProvider provider;
    std::string vol;
    // All three start as true, so finding them false below proves that the provider wrote them.
    bool makeFs = true, extendFs = true, whole = true;

    // First backup: a disk group named after the staging uuid on the LUN's node.
    oraclesim("journal reset");
    ASSERT_EQ(0, provider.fetchStagingVolume(staging("ab:c.d", {"/dev/dsk/c6t7d0s0"}), vol, makeFs, extendFs, whole,
                                             false));
    // KDR is put in front, letters become upper case, and the colon and the dot each become an
    // underscore: ab:c.d gives KDRAB_C_D.
    EXPECT_EQ("KDRAB_C_D", vol);
    EXPECT_FALSE(makeFs || extendFs || whole);
    // The search string set up for the suite is kept and the node directory is added behind it.
    EXPECT_EQ("/dev/rdsk/*,/dev/keldora/asm/*", model().get("asm").get("diskstring").str());
    const hostsim::Json group = model().get("dgs").get("KDRAB_C_D");
    EXPECT_EQ("MOUNTED", group.get("state").str());
    EXPECT_EQ("19.0.0.0", group.get("compat_asm").str());
    ASSERT_EQ(1u, group.get("disks").size());
    // The disk is looked up by the first key, since its name within the group is not part of the
    // check.
    EXPECT_EQ(nodeA, group.get("disks").get(group.get("disks").keys()[0]).get("path").str());
    EXPECT_EQ("KDRAB_C_D", asm_.getDeviceDiskgroup("/dev/rdsk/c6t7d0s0")) << "node and disk read alike";
    struct stat st;
    // Has to stop the test on failure, because st would otherwise be read unset.
    ASSERT_EQ(0, ::stat(nodeA.c_str(), &st));
    EXPECT_EQ(54322u, st.st_uid) << "the grid user's";

    // Reuse: the compatibility raised, nothing added.
    oraclesim("journal reset");
    StagingVolumeDetails again = staging("ab:c.d", {"/dev/dsk/c6t7d0s0"});
    again.setAsmCompatibility("19.3.0.0");
    ASSERT_EQ(0, provider.fetchStagingVolume(again, vol, makeFs, extendFs, whole, false));
    EXPECT_EQ("KDRAB_C_D", vol);
    EXPECT_EQ("19.3.0.0", model().get("dgs").get("KDRAB_C_D").get("compat_asm").str());
    EXPECT_EQ(0u, countOf(journal(), "asmCreateDiskGroup"));
    EXPECT_EQ(0u, countOf(journal(), "asmAddDiskToDiskgroup.sql"));

    // Extension by one LUN: added and rebalanced.
    oraclesim("journal reset");
    // The full disk list is passed, including the one already in the group; only the second is
    // new.
    ASSERT_EQ(0, provider.fetchStagingVolume(staging("ab:c.d", {"/dev/dsk/c6t7d0s0", "/dev/dsk/c6t8d0s0"}), vol,
                                             makeFs, extendFs, whole, false));
    const std::vector<std::string> extended = journal();
    EXPECT_EQ(1u, countOf(extended, "asmAddDiskToDiskgroup.sql KDRAB_C_D " + nodeB));
    EXPECT_EQ(1u, countOf(extended, "asmRebalanceDiskgroup.sql KDRAB_C_D 11"));
    std::list<std::string> disks;
    EXPECT_EQ(0, asm_.getASMDisks("KDRAB_C_D", disks, ""));
    // List comparison also checks the order and that neither disk appears twice.
    EXPECT_EQ((std::list<std::string>{nodeA, nodeB}), disks);

    // The LUN removal takes it down for good: dependencies, dismount, stop, drop; nodes gone.
    oraclesim("crs add ora.orcl.db --attr 'START_DEPENDENCIES=hard(ora.KDRAB_C_D.dg,ora.DATA.dg)'");
    oraclesim("crs add ora.KDRAB_C_D.dg");
    oraclesim("journal reset");
    std::vector<LunDesc> luns = {lun(a), lun(b)};
    EXPECT_EQ(0, m_.removeLun(luns, none_, false, false, true, false, false));
    const std::vector<std::string> down = journal();
    const std::vector<std::string> steps = {"crsctl modify resource ora.orcl.db",
                                            "asmDismountDiskgroup.sql KDRAB_C_D",
                                            "srvctl status diskgroup -g KDRAB_C_D",
                                            "srvctl remove diskgroup -g KDRAB_C_D -f",
                                            "asmDropDiskgroupForce.sql KDRAB_C_D"};
    // The position only moves forward, so the steps must appear in this order, though other lines
    // may lie between them. Once a step is not found the position stays at the end and the later
    // ones fail too, so the first message is the one to read.
    size_t at = 0;
    for (const std::string& step : steps) {
        while (at < down.size() && down[at].find(step) == std::string::npos)
            ++at;
        EXPECT_LT(at, down.size()) << step << " missing or out of order";
    }
    EXPECT_FALSE(model().get("dgs").has("KDRAB_C_D"));
    EXPECT_FALSE(model().get("crsres").has("ora.KDRAB_C_D.dg"));
    EXPECT_EQ("hard(ora.DATA.dg)", model().get("crsres").get("ora.orcl.db").get("START_DEPENDENCIES").str());
    EXPECT_TRUE(nodes().empty());
}

}  // namespace
