// ASM helper probes: the zone-dependent ps command lines, the real filters of their
// pipelines over fixed process listings, and the Oracle base of a home's inventory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/ASMHelper.h"
#include "qrn/common/utils/EscapeHelper.h"

using unix_test::TempDir;

namespace {

// Answers "zoneadm" with a zone count (none: zoneadm missing) and runs every "ps"
// pipeline for real with the listing in place of ps, so that the probes' grep, awk,
// tr and cut filters are what is tested. Records each command.
class ListingRunner : public UnixUtils {
public:
    ListingRunner() { UnixUtils::install(this); }
    ~ListingRunner() override { UnixUtils::install(nullptr); }

    using UnixUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override
    {
        commands.push_back(cmd);
        std::string stand = "exit 127";
        if (cmd.rfind("zoneadm ", 0) == 0 && !zoneCount.empty())
            stand = "printf '%s\\n' " + EscapeHelper::shellQuote(zoneCount);
        else if (cmd.rfind("ps ", 0) == 0 && cmd.find('|') != std::string::npos)
            stand = "printf '%s' " + EscapeHelper::shellQuote(listing) + " " + cmd.substr(cmd.find('|'));
        return UnixUtils::runPopenCmd(stand, exitcode, logfailure, lines, Output, logCmd);
    }

    std::string zoneCount;  // empty: zoneadm is missing
    std::string listing;
    std::vector<std::string> commands;
};

// "ps -eo user:20,pid,stime,time,args" and "ps -f" shapes of the same processes.
std::string ownerListing(const std::vector<std::pair<std::string, std::string>>& procs)
{
    std::string text = "USER                   PID    STIME        TIME COMMAND\n";
    int pid = 1200;
    for (const auto& p : procs) {
        std::string user = p.first;
        user.resize(20, ' ');
        text += user + " " + std::to_string(pid++) + " 10:00:01 00:00:01 " + p.second + "\n";
    }
    return text;
}

}  // namespace

TEST(ASMHelperZone, ZoneOptionOfEachProbe)
{
    struct Case {
        const char* zoneCount;
        const char* running;
        const char* owner;
        const char* check;
    } cases[] = {
        {"1", "ps -f  -z0 | grep asm_pmon | grep -v grep ",
         "ps  -z0  -eo user:20,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'",
         "ps  -z0  -eo user:20,pid,stime,time,args | grep asm_pmon | grep -v grep | tr -s \" \" | cut -d \" \" -f1"},
        {"0", "ps -f  -ea | grep asm_pmon | grep -v grep ",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon | grep -v grep | tr -s \" \" | cut -d \" \" -f1"},
        {"", "ps -f  -ea | grep asm_pmon | grep -v grep ",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon | grep -v grep | tr -s \" \" | cut -d \" \" -f1"},
        {"no zones", "ps -f  -ea | grep asm_pmon | grep -v grep ",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'",
         "ps  -eo user:20,pid,stime,time,args | grep asm_pmon | grep -v grep | tr -s \" \" | cut -d \" \" -f1"},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.zoneCount = c.zoneCount;
        runner.listing = ownerListing({{"grid", "asm_pmon_+ASM"}});
        std::string user;
        EXPECT_TRUE(ASMHelper::isASMInstanceRunning()) << c.zoneCount;
        EXPECT_TRUE(ASMHelper::getASMUser(user)) << c.zoneCount;
        EXPECT_TRUE(ASMHelper::checkASMUser("grid")) << c.zoneCount;
        const std::string zone = "zoneadm list -v 2>/dev/null |grep global |wc -l";
        EXPECT_EQ((std::vector<std::string>{zone, c.running, zone, c.owner, zone, c.check}), runner.commands)
            << c.zoneCount;
    }
}

TEST(ASMHelperProcesses, OwnerAndRunningFromListings)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> procs;
        bool running;
        const char* owner;  // null: none found
        bool checkGrid;
    } cases[] = {
        {"one ASM", {{"oracle", "ora_pmon_orcl"}, {"grid", "asm_pmon_+ASM"}}, true, "grid", true},
        {"two ASM owners", {{"grid", "asm_pmon_+ASM1"}, {"grid2", "asm_pmon_+ASM2"}}, true, "grid", false},
        {"two ASM, one owner", {{"grid", "asm_pmon_+ASM1"}, {"grid", "asm_pmon_+ASM2"}}, true, "grid", false},
        {"not a +ASM name", {{"grid", "asm_pmon_other"}}, true, nullptr, true},
        {"database only", {{"oracle", "ora_pmon_orcl"}}, false, nullptr, false},
        {"other owner", {{"oracle", "asm_pmon_+ASM"}}, true, "oracle", false},
        {"longer name", {{"gridx", "asm_pmon_+ASM"}}, true, "gridx", false},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.listing = ownerListing(c.procs);
        EXPECT_EQ(c.running, ASMHelper::isASMInstanceRunning()) << c.what;
        std::string user = "before";
        EXPECT_EQ(c.owner != nullptr, ASMHelper::getASMUser(user)) << c.what;
        EXPECT_EQ(c.owner ? c.owner : "before", user) << c.what;
        EXPECT_EQ(c.checkGrid, ASMHelper::checkASMUser("grid")) << c.what;
    }
}

TEST(ASMHelperProcesses, FailedListingAnswersNo)
{
    unix_test::StubUtils stub;  // every command exits 127
    std::string user = "kept";
    EXPECT_FALSE(ASMHelper::isASMInstanceRunning());
    EXPECT_FALSE(ASMHelper::getASMUser(user));
    EXPECT_EQ("kept", user);
    EXPECT_FALSE(ASMHelper::checkASMUser(""));
    EXPECT_FALSE(ASMHelper::isGlobalZone());
}

TEST(ASMHelperBase, OracleBaseFromInventory)
{
    TempDir dir;
    const std::string base = dir.path() + "/base";
    std::filesystem::create_directories(base);
    const std::string missing = dir.path() + "/nobase";
    const auto prop = [](const std::string& name, const std::string& val) {
        return "<PROPERTY NAME=\"" + name + "\" VAL=\"" + val + "\"/>";
    };
    struct Case {
        const char* what;
        std::string xml;  // empty: no file
        bool found;
        std::string value;  // oraclebase afterwards
    } cases[] = {
        {"no file", "", false, "old"},
        {"base", "<HOME><PROPERTY_LIST>" + prop("ORACLE_HOME_NAME", "h") + prop("ORACLE_BASE", base) +
                     "</PROPERTY_LIST></HOME>",
         true, base},
        {"missing dir", "<HOME><PROPERTY_LIST>" + prop("ORACLE_BASE", missing) + "</PROPERTY_LIST></HOME>", false,
         missing},
        {"empty value", "<HOME><PROPERTY_LIST>" + prop("ORACLE_BASE", "") + "</PROPERTY_LIST></HOME>", false, ""},
        {"no list", "<HOME>" + prop("ORACLE_BASE", base) + "</HOME>", false, "old"},
        {"no property", "<HOME><PROPERTY_LIST/></HOME>", false, "old"},
        {"not xml", "ORACLE_BASE=" + base, false, "old"},
        {"later list overrides", "<HOME><PROPERTY_LIST>" + prop("ORACLE_BASE", base) + "</PROPERTY_LIST>" +
                                     "<PROPERTY_LIST>" + prop("ORACLE_BASE", missing) + "</PROPERTY_LIST></HOME>",
         true, missing},
        {"first existing in a list", "<HOME><PROPERTY_LIST>" + prop("ORACLE_BASE", missing) +
                                         prop("ORACLE_BASE", base) + prop("ORACLE_BASE", "") + "</PROPERTY_LIST></HOME>",
         true, base},
    };
    for (const auto& c : cases) {
        const std::string home = dir.path() + "/home_" + std::to_string(&c - cases);
        std::filesystem::create_directories(home + "/inventory/ContentsXML");
        if (!c.xml.empty())
            dir.write("home_" + std::to_string(&c - cases) + "/inventory/ContentsXML/oraclehomeproperties.xml",
                      "<?xml version=\"1.0\"?>\n" + c.xml);
        std::string value = "old";
        EXPECT_EQ(c.found, ASMHelper::getORACLEBASE(home, value)) << c.what;
        EXPECT_EQ(c.value, value) << c.what;
    }
}
