// The process-wide ASM interface: the built-in form that knows no ASM, and installing
// another manager in its place.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/asm/ASMManager.h"

namespace {

// Overrides a single answer, so a true from isASMInstanceRunning shows that the call reached this
// object and not the built-in form, which says false.
class RunningASM : public ASMInstance {
public:
    bool isASMInstanceRunning() const override { return true; }
};

}  // namespace

TEST(ASMInterface, BuiltInFormKnowsNoASM)
{
    // No manager has been installed in this test, so instance() hands out the built-in form, and
    // the calls below run without an ASM on the host.
    ASMInstance& none = ASMInstance::instance();
    EXPECT_FALSE(none.isASMInstanceRunning());
    EXPECT_FALSE(none.is10g());
    EXPECT_FALSE(none.isASMDiskgroup("DATA"));
    EXPECT_FALSE(none.isDiskgroupMounted("DATA", ""));
    EXPECT_EQ("", none.getDeviceDiskgroup("/dev/rdsk/c1t0d0s0"));
    EXPECT_EQ("", none.generateDGName("KDRX"));
    uid_t uid = 0;
    gid_t gid = 0;
    EXPECT_NE(0, none.getASMOwner(uid, gid));
    std::list<std::string> disks;
    const std::list<std::string> devices{"/dev/keldora/asm/a"};
    struct Case {
        const char* what;
        int got;
        int code;
    };
    // The calls run while the array is being filled, in the order written, so disks already holds
    // the outcome of getASMDisks when it is checked after the loop. The zero codes belong to
    // requests that count as done when there is no ASM.
    const Case cases[] = {
        {"getASMDisks", none.getASMDisks("DATA", disks, ""), 5143},
        {"createDiskgroup", none.createDiskgroup(devices, "DATA", "", "", ""), 5145},
        {"mountDiskgroup", none.mountDiskgroup("DATA"), 5146},
        {"unmountDiskgroup", none.unmountDiskgroup("DATA", false, false), 5147},
        {"dropDiskgroup", none.dropDiskgroup("DATA"), 5148},
        {"addDiskToDiskgroup", none.addDiskToDiskgroup("DATA", "/dev/keldora/asm/a"), 5149},
        {"rebalanceDiskgroup", none.rebalanceDiskgroup("DATA", "11"), 5151},
        {"renameDiskgroup", none.renameDiskgroup(devices, "A", "B"), 5154},
        {"stopDiskgroup (not running)", none.stopDiskgroup("DATA", "", false), 0},
        {"removeCRSStartDependency", none.removeCRSStartDependency("DATA"), 0},
        {"clearCRSResource", none.clearCRSResource("DATA"), 0},
        {"copyASMLogFiles", none.copyASMLogFiles("/u01/arch/1_7.arc", "+DATA/logs"), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, c.got) << c.what;
    EXPECT_TRUE(disks.empty());
    EXPECT_NE(0, none.addDiskstring("/dev/keldora/asm/*", false));
    EXPECT_NE(0, none.updateAsmCompatibility("DATA", "19.0", ""));
    // Both flags start true, so finding them false proves that the call wrote them.
    bool inSwitch = true;
    bool removal = true;
    EXPECT_EQ(0, none.checkDGSwitchStatus("DATA", inSwitch, removal));
    EXPECT_FALSE(inSwitch);
    EXPECT_FALSE(removal);
    // The failing lookup must leave the caller's string alone; an empty start value could not show
    // that.
    std::string controlfile = "kept";
    EXPECT_EQ(5162, none.findBackupCrtlFileOnASM("+DATA/ORCL", controlfile));
    EXPECT_EQ("kept", controlfile);
}

TEST(ASMInterface, InstalledManagerAnswersUntilRemoved)
{
    RunningASM running;
    // The interface keeps the address of this local object, so it has to be taken out again before
    // the test returns.
    ASMInstance::setInstance(&running);
    EXPECT_EQ(&running, &ASMInstance::instance());
    EXPECT_TRUE(ASMInstance::instance().isASMInstanceRunning());
    ASMInstance::setInstance(nullptr);
    EXPECT_NE(&running, &ASMInstance::instance());
    EXPECT_FALSE(ASMInstance::instance().isASMInstanceRunning());

    // The real manager is one too.
    ASMInstance::setInstance(&ASMManager::instance());
    // The cast makes both sides ASMInstance pointers, so the same base object is compared.
    EXPECT_EQ(static_cast<ASMInstance*>(&ASMManager::instance()), &ASMInstance::instance());
    ASMInstance::setInstance(nullptr);
}
