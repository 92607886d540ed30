// The stand-in's ASM model on the rig: its ctl forms and their errors, and how sqlplus as
// sysasm, asmcmd, kfed, srvctl and crsctl answer what the model does not hold or refuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "oraclesim/tests/RigSupport.h"

namespace {

using rig::sh;

const std::string kGrid = "/u01/app/12.2.0/grid";
const std::string kDev = "/kdr/asmdev/keldora_m1";

// A tool of the grid home as the grid user with the ASM environment.
rig::Run tool(const std::string& line)
{
    return sh("su grid -c " + rig::quote("ORACLE_SID=+ASM1 ORACLE_HOME=" + kGrid + " " + kGrid + "/bin/" + line));
}

class ASMModel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        sh("oraclesim ctl home add " + kGrid + " --owner grid --version 12.2.0.1.0 --grid");
        std::filesystem::create_directories("/kdr/asmdev");
        std::ofstream(kDev).close();
    }
    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        sh("oraclesim ctl journal reset; oraclesim ctl fault clear");
    }
};

}  // namespace

TEST_F(ASMModel, ControlFormsAndTheirErrors)
{
    const struct {
        std::string args;
        int exit;
    } cases[] = {
        {"asm add", 2},
        {"asm add --home /nohome", 1},
        {"asm add --home " + kGrid + " --sid ASM1", 2},
        {"dg add DATA", 2},
        {"dg add 1DATA --disk " + kDev + "=D1", 2},
        {"dg add DATA --disk " + kDev + "=D1 --state lost", 2},
        {"dg add DATA --disk /kdr/asmdev/none=D1", 1},
        {"dg add DATA --disk " + kDev + "=D1 --mb 10", 2},
        {"crs check maybe", 2},
        {"crs add", 2},
        {"crs add ora.x.db --attr NOVALUE", 2},
    };
    for (const auto& c : cases) {
        const rig::Run r = sh("oraclesim ctl " + c.args);
        EXPECT_EQ(c.exit, r.exit) << c.args << ": " << r.out;
    }
    EXPECT_NE(std::string::npos, sh("oraclesim ctl asm add").out.find("ctl dg add NAME --disk DEV=NAME"));
}

TEST_F(ASMModel, ToolsAnswerFromTheModelAndRefuseWhatItCannotDo)
{
    rig::ctl("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*'");
    rig::ctl("dg add DATA --disk " + kDev + "=DATA_0000");
    EXPECT_EQ(1, sh("oraclesim ctl asm add --home " + kGrid).exit) << "runs already";

    std::ofstream("/kdr/garbage.sql") << "set pages 0\nselect nonsense;\nexit;";
    ::chmod("/kdr/garbage.sql", 0644);
    rig::Run r = tool("sqlplus -s / as sysasm @/kdr/garbage.sql");
    EXPECT_EQ(1, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("ORA-00900")) << r.out;
    r = tool("sqlplus -s / as sysasm @/kdr/kdr_scripts/asmDiskgroupState.sql data");
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("KDR_SEPARATOR_TAG=MOUNTED\n", r.out);
    r = tool("sqlplus -s / as sysasm @/kdr/none.sql");
    EXPECT_EQ(1, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("SP2-0310")) << r.out;

    r = tool("asmcmd --nocp ls +DATA/orcl");
    EXPECT_EQ(1, r.exit);
    EXPECT_EQ("ASMCMD-8002: entry 'orcl' does not exist in directory '+DATA/'\n", r.out);
    r = tool("asmcmd ls NODG/orcl");
    EXPECT_EQ(1, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("ASMCMD-8001")) << r.out;
    EXPECT_EQ("parameter:/dev/rdsk/*\n", tool("asmcmd dsget --parameter").out);

    r = tool("kfed read /kdr/asmdev/none");
    EXPECT_EQ(1, r.exit);
    EXPECT_NE(std::string::npos, tool("kfed read " + kDev).out.find("kfdhdb.grpname:                   DATA ; 0x048: length=4"));

    rig::ctl("crs add ora.orcl.db --attr 'START_DEPENDENCIES=hard(ora.DATA.dg)'");
    r = tool("crsctl modify resource ora.orcl.db -attr 'START_DEPENDENCIES=hard(ora.RECO.dg)' -f -unsupported");
    EXPECT_EQ(1, r.exit) << "a dependency list only in quotes";
    EXPECT_NE(std::string::npos, r.out.find("CRS-0160")) << r.out;
    r = tool("crsctl modify resource ora.orcl.db -attr \"START_DEPENDENCIES='hard(ora.RECO.dg)'\" -f");
    EXPECT_EQ(1, r.exit) << "release 12 wants -unsupported for ora. resources";
    EXPECT_NE(std::string::npos, r.out.find("CRS-4995")) << r.out;
    EXPECT_EQ(0, tool("crsctl modify resource ora.orcl.db -attr \"START_DEPENDENCIES='hard(ora.RECO.dg)'\" -f "
                      "-unsupported").exit);
    EXPECT_NE(std::string::npos, tool("crsctl status resource ora.orcl.db -f").out.find("START_DEPENDENCIES=hard(ora.RECO.dg)\n"));
    EXPECT_EQ(1, tool("crsctl status resource ora.none.db -f").exit);
    EXPECT_EQ(0, tool("crsctl delete resource ora.orcl.db -f").exit);
    EXPECT_EQ(1, tool("crsctl delete resource ora.orcl.db -f").exit);

    EXPECT_EQ("Disk Group DATA is running on simhost\n", tool("srvctl status diskgroup -g DATA").out);
    EXPECT_EQ(1, tool("srvctl status diskgroup -g NODG").exit);
    EXPECT_EQ("ASM is running on simhost\n", tool("srvctl status asm").out);

    // ASM ends: sqlplus cannot log on, srvctl says so.
    const hostsim::Json state = hostsim::Json::parse(sh("oraclesim ctl show").out);
    const long long pid = state.get("asm").get("pid").num();
    ASSERT_GT(pid, 1);
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    for (int i = 0; i < 100 && tool("srvctl status asm").out != "ASM is not running.\n"; ++i)
        ::usleep(20000);
    EXPECT_EQ("ASM is not running.\n", tool("srvctl status asm").out);
    r = tool("sqlplus -s / as sysasm @/kdr/kdr_scripts/asmDiskgroupState.sql DATA");
    EXPECT_EQ(1, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("ORA-01034")) << r.out;
}
