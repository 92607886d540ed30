// ASM helper probes: the zone-dependent ps command lines, the real filters of their
// pipelines over fixed process listings, and the Oracle base of a home's inventory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/ASMHelper.h"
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
        if (cmd.rfind("zoneadm ", 0) == 0 && !zoneListing.empty())
            stand = "printf '%s' " + EscapeHelper::shellQuote(zoneListing) + " " + cmd.substr(cmd.find('|'));
        else if (cmd.rfind("zoneadm ", 0) == 0 && !zoneCount.empty())
            stand = "printf '%s\\n' " + EscapeHelper::shellQuote(zoneCount);
        else if (cmd.rfind("ps ", 0) == 0 && cmd.find('|') != std::string::npos)
            stand = "printf '%s' " + EscapeHelper::shellQuote(listing + (everyZone(cmd) ? otherZones : "")) + " " +
                    cmd.substr(cmd.find('|'));
        return UnixUtils::runPopenCmd(stand, exitcode, logfailure, lines, Output, logCmd);
    }

    // The oratab names a grid home whose oracle binary this test's user owns.
    int readFromFile(const std::string& file, std::string& str) override
    {
        if (file != "/etc/oratab")
            return 5582;
        str = oratab;
        return 0;
    }

    TempDir grid;
    std::string oratab = "# homes\nORCL:/u01/db:N\n+ASM:" + grid.path() + ":N\n";
    std::string zoneCount;  // empty: zoneadm is missing
    std::string zoneListing;  // what "zoneadm list -v" prints, through the probe's filters
    std::string listing;
    // Processes of the host's other zones: Solaris ps selects the inclusive OR of its
    // selection options, and with -e or -A every process of every zone, "-z0" or not.
    std::string otherZones;
    std::vector<std::string> commands;

private:
    static bool everyZone(const std::string& cmd)
    {
        std::istringstream words(cmd.substr(0, cmd.find('|')));
        for (std::string w; words >> w;)
            if (w.size() > 1 && w[0] == '-' && w.find_first_of("eA", 1) != std::string::npos)
                return true;
        return false;
    }

    bool made_ = std::filesystem::create_directories(grid.path() + "/bin") &&
                 (grid.write("bin/oracle", "#!/bin/true\n"), true);
};

// The user these tests run as, who owns the grid home's binary, and two who do not.
const std::string me = ::getpwuid(::geteuid())->pw_name;
const std::string other = me == "nobody" ? "daemon" : "nobody";
const std::string third = me == "daemon" ? "bin" : "daemon";

// A listed process: its effective user, its command, and its real user when that differs
// (a setuid program run by another user).
struct Proc {
    Proc(std::string u, std::string c, std::string r = std::string())
        : user(std::move(u)), command(std::move(c)), realUser(std::move(r))
    {
    }
    std::string user;
    std::string command;
    std::string realUser;
};

// A uid column of the user, 5 wide.
std::string userColumn(const std::string& user)
{
    std::string column = unix_test::psUid(user);
    column.resize(std::max<size_t>(column.size(), 5), ' ');
    return column;
}

// "ps -eo ruid,uid,pid,stime,time,args" of the processes.
std::string ownerListing(const std::vector<Proc>& procs)
{
    std::string text = "RUID   UID   PID    STIME        TIME COMMAND\n";
    int pid = 1200;
    for (const auto& p : procs)
        text += userColumn(p.realUser.empty() ? p.user : p.realUser) + " " + userColumn(p.user) + " " +
                std::to_string(pid++) + " 10:00:01 00:00:01 " + p.command + "\n";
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
        {"1", "ps  -z0  -o ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep",
         "ps  -z0  -o ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
         "ps  -z0  -o ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep"},
        {"0", "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep"},
        {"", "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep"},
        {"no zones", "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
         "ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep"},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.zoneCount = c.zoneCount;
        runner.listing = ownerListing({{me, "asm_pmon_+ASM"}});
        std::string user;
        EXPECT_TRUE(ASMHelper::isASMInstanceRunning()) << c.zoneCount;
        EXPECT_TRUE(ASMHelper::getASMUser(user)) << c.zoneCount;
        EXPECT_TRUE(ASMHelper::checkASMUser(me)) << c.zoneCount;
        const std::string zone = "zoneadm list -v 2>/dev/null | awk '$2 == \"global\"' | wc -l";
        EXPECT_EQ((std::vector<std::string>{zone, c.running, zone, c.owner, zone, c.check}), runner.commands)
            << c.zoneCount;
    }
}

// In a non-global zone "zoneadm list -v" shows that zone alone: one whose name or path
// holds the word global is no global zone, and its processes are listed without "-z0"
// (with it, ps would list none and ASM would count as stopped).
TEST(ASMHelperZone, OnlyTheZoneNamedGlobalIsTheGlobalZone)
{
    const std::string header = "  ID NAME             STATUS     PATH                           BRAND    IP    \n";
    const struct {
        const char* what;
        std::string listing;
        bool global;
    } cases[] = {
        {"global zone of a zoned host",
         header + "   0 global           running    /                              native   shared\n"
                  "   3 db1              running    /zones/db1                     native   shared\n",
         true},
        {"zone named like it", header + "   3 oraglobal        running    /zones/oraglobal               native   shared\n",
         false},
        {"zone on a path named like it", header + "   4 db1              running    /export/global/db1             native   shared\n",
         false},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.zoneListing = c.listing;
        runner.listing = ownerListing({{me, "asm_pmon_+ASM"}});
        EXPECT_EQ(c.global, ASMHelper::isGlobalZone()) << c.what;
        runner.commands.clear();
        EXPECT_TRUE(ASMHelper::isASMInstanceRunning()) << c.what;
        ASSERT_EQ(2u, runner.commands.size()) << c.what;
        EXPECT_EQ(c.global, runner.commands[1].find(" -z0 ") != std::string::npos) << c.what << ": " << runner.commands[1];
    }
}

// In the global zone the probes ask for the global zone's own processes: a non-global
// zone's ASM, or a process its root starts under any uid and a monitor's name, is no ASM
// of this host's.
TEST(ASMHelperZone, ProcessesOfOtherZonesAreNoASMOfThisHost)
{
    const std::string header = "  ID NAME             STATUS     PATH                           BRAND    IP    \n";
    const std::string zones = header + "   0 global           running    /                              native   shared\n"
                                       "   3 db1              running    /zones/db1                     native   shared\n";
    const struct {
        const char* what;
        std::vector<Proc> here, elsewhere;
        bool running;
        bool owner;
        bool checkMe;
    } cases[] = {
        {"ASM only in another zone", {}, {{me, "asm_pmon_+ASM"}}, false, false, false},
        {"ASM here and in another zone", {{me, "asm_pmon_+ASM1"}}, {{me, "asm_pmon_+ASM2"}}, true, true, true},
        {"another zone's database monitor", {}, {{me, "asm_pmon_other"}}, false, false, false},
        {"ASM here only", {{me, "asm_pmon_+ASM"}}, {}, true, true, true},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.zoneListing = zones;
        runner.listing = ownerListing(c.here);
        std::string rest = ownerListing(c.elsewhere);
        runner.otherZones = rest.substr(rest.find('\n') + 1);
        EXPECT_EQ(c.running, ASMHelper::isASMInstanceRunning()) << c.what;
        std::string user = "before";
        EXPECT_EQ(c.owner, ASMHelper::getASMUser(user)) << c.what;
        EXPECT_EQ(c.owner ? me : "before", user) << c.what;
        EXPECT_EQ(c.checkMe, ASMHelper::checkASMUser(me)) << c.what;
        std::string sid = "before";
        EXPECT_EQ(c.owner, ASMHelper::getASMSid(sid)) << c.what;
    }
}

TEST(ASMHelperProcesses, OwnerAndRunningFromListings)
{
    const std::string myUid = std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::vector<Proc> procs;
        bool running;
        const char* owner;  // null: none found
        bool checkMe;
        const char* sid;  // null: none found
    } cases[] = {
        {"one ASM", {{third, "ora_pmon_orcl"}, {me, "asm_pmon_+ASM"}}, true, me.c_str(), true, "+ASM"},
        {"numbered ASM", {{me, "asm_pmon_+ASM1"}}, true, me.c_str(), true, "+ASM1"},
        {"two ASM, one owner", {{me, "asm_pmon_+ASM1"}, {me, "asm_pmon_+ASM2"}}, true, me.c_str(), false, "+ASM1"},
        {"not a +ASM name", {{me, "asm_pmon_other"}}, true, nullptr, true, nullptr},
        {"database only", {{third, "ora_pmon_orcl"}}, false, nullptr, false, nullptr},
        // Processes any local user can start: none of them is an ASM that runs, names the
        // grid user or gives the ASM SID.
        {"another owner", {{other, "asm_pmon_+ASM9"}}, false, nullptr, false, nullptr},
        {"another owner first", {{other, "asm_pmon_+ASM9"}, {me, "asm_pmon_+ASM1"}}, true, me.c_str(), true, "+ASM1"},
        {"name in the arguments", {{other, "sleep 600 asm_pmon_+ASM"}}, false, nullptr, false, nullptr},
        {"owner's process argued so", {{me, "tail -f asm_pmon_+ASM"}}, false, nullptr, false, nullptr},
        {"longer command name", {{me, "xasm_pmon_+ASMx"}}, false, nullptr, false, nullptr},
        // The owner is named from the number, whatever length the name has.
        {"owner's numeric uid", {{myUid, "asm_pmon_+ASM"}}, true, me.c_str(), true, "+ASM"},
        // A cut name is no owner.
        {"a name ps cut", {{me.substr(0, me.size() - 1) + "+", "asm_pmon_+ASM"}}, false, nullptr, false, nullptr},
        // The grid home's oracle binary is setuid to its owner: another user who runs it
        // under a monitor's name has the owner's effective user, not the owner's real one.
        {"owner's binary run by another", {{me, "asm_pmon_+ASM", other}}, false, nullptr, false, nullptr},
        {"run by another first", {{me, "asm_pmon_+ASM9", other}, {me, "asm_pmon_+ASM1"}}, true, me.c_str(), true,
         "+ASM1"},
        {"another's binary run by the owner", {{other, "asm_pmon_+ASM", me}}, false, nullptr, false, nullptr},
        // A command word of any length is read without running out of stack.
        {"a name of 100,000 digits", {{other, "asm_pmon_+ASM" + std::string(100000, '9')}}, false, nullptr, false,
         nullptr},
        {"and the owner's", {{me, "asm_pmon_+ASM1"}, {me, "asm_pmon_+ASM" + std::string(100000, '7')}}, true,
         me.c_str(), false, "+ASM1"},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.listing = ownerListing(c.procs);
        EXPECT_EQ(c.running, ASMHelper::isASMInstanceRunning()) << c.what;
        std::string user = "before";
        EXPECT_EQ(c.owner != nullptr, ASMHelper::getASMUser(user)) << c.what;
        EXPECT_EQ(c.owner ? c.owner : "before", user) << c.what;
        EXPECT_EQ(c.checkMe, ASMHelper::checkASMUser(me)) << c.what;
        EXPECT_FALSE(ASMHelper::checkASMUser(me.substr(0, me.size() - 1))) << c.what;
        std::string sid = "before";
        EXPECT_EQ(c.sid != nullptr, ASMHelper::getASMSid(sid)) << c.what;
        EXPECT_EQ(c.sid ? c.sid : "before", sid) << c.what;
    }
}

TEST(ASMHelperProcesses, MonitorOwnerMustOwnTheGridHome)
{
    struct Case {
        const char* what;
        std::string oratab;
    } cases[] = {
        {"no ASM line", "ORCL:/u01/db:N\n"},
        {"no oratab", ""},
        {"home without oracle", "+ASM:/nonexistent/grid:N\n"},
        {"relative home", "+ASM:grid:N\n"},
    };
    for (const auto& c : cases) {
        ListingRunner runner;
        runner.oratab = c.oratab;
        runner.listing = ownerListing({{me, "asm_pmon_+ASM"}});
        std::string user = "before";
        EXPECT_FALSE(ASMHelper::getASMUser(user)) << c.what;
        EXPECT_EQ("before", user) << c.what;
        EXPECT_FALSE(ASMHelper::checkASMUser(me)) << c.what;
        EXPECT_FALSE(ASMHelper::isASMInstanceRunning()) << c.what;
    }
    // A home on a dated listing line (month and day in two words) still counts.
    ListingRunner dated;
    std::string user;
    dated.listing = "RUID   UID   PID    STIME        TIME COMMAND\n" + userColumn(me) +
                    " " + userColumn(me) + " 1200 Dec 27 00:00:01 asm_pmon_+ASM\n" + other + " " + other +
                    " 1201 Dec 27 00:00:01 x asm_pmon_+ASM\n";
    EXPECT_TRUE(ASMHelper::getASMUser(user));
    EXPECT_EQ(me, user);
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

// The home is its owner's: a FIFO at the properties file, or a file far larger than any
// properties file (a sparse one costs her nothing), must neither stop nor exhaust the
// probe that root runs for discovery and restores. Each answers false at once.
TEST(ASMHelperBase, OracleBaseOfAnOwnersOddFileAnswersNoAtOnce)
{
    TempDir dir;
    const std::string base = dir.path() + "/base";
    std::filesystem::create_directories(base);
    const std::string good = "<?xml version=\"1.0\"?>\n<HOME><PROPERTY_LIST><PROPERTY NAME=\"ORACLE_BASE\" VAL=\"" +
                             base + "\"/></PROPERTY_LIST></HOME>\n";
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"fifo", [](const std::string& file) { ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600)); }},
        {"sparse terabyte",
         [&good](const std::string& file) {
             std::ofstream(file) << good;
             ASSERT_EQ(0, ::truncate(file.c_str(), off_t(1) << 40));
         }},
    };
    for (const auto& c : cases) {
        const std::string home = dir.path() + "/home_" + c.what;
        std::filesystem::create_directories(home + "/inventory/ContentsXML");
        const std::string file = home + "/inventory/ContentsXML/oraclehomeproperties.xml";
        c.make(file);
        std::promise<bool> answer;
        std::future<bool> answered = answer.get_future();
        std::thread probe([&] {
            std::string value = "old";
            answer.set_value(ASMHelper::getORACLEBASE(home, value));
        });
        const bool inTime = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!inTime) {
            // Release a probe waiting for a writer, so that the test ends.
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        probe.join();
        EXPECT_TRUE(inTime) << c.what;
        EXPECT_FALSE(answered.get()) << c.what;
    }
}
