// Instance and clusterware probes: their environment prefixes and command lines, the
// pmon check against a stand-in ps, refused names, and the grid keeper file.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"

using unix_test::LogCapture;
using unix_test::StubUtils;
using unix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The stub matches on command text, so the probe string comes from ASMHelper itself and the two
// can't drift apart.
const char* const kZoneProbe = ASMHelper::kZoneProbe;

// An Oracle home with an NLS data folder and, optionally, an inventory naming base.
std::string makeHome(const TempDir& dir, const std::string& name, const std::string& base)
{
    const std::string home = dir.path() + "/" + name;
    // This folder decides whether ORA_NLS10 is expected: the clusterware test deletes it from its
    // bare home and the assignment disappears.
    fs::create_directories(home + "/nls/data");
    fs::create_directories(home + "/inventory/ContentsXML");
    // With an empty base no properties file is written, which is how a test gets a home that
    // yields no ORACLE_BASE.
    if (!base.empty())
        dir.write(name + "/inventory/ContentsXML/oraclehomeproperties.xml",
                  "<HOME><PROPERTY_LIST><PROPERTY NAME=\"ORACLE_BASE\" VAL=\"" + base +
                      "\"/></PROPERTY_LIST></HOME>");
    return home;
}

// A stand-in ps first on PATH: prints `listing` and leaves a mark that it ran.
class FakePs {
public:
    explicit FakePs(const std::string& listing) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        // The script appends its arguments to "ran" on each run. The listing is a quoted argument
        // to printf '%s' rather than the format, so percent signs and backslashes in it print as
        // they are.
        const std::string ps = dir_.write("ps", "#!/bin/sh\necho \"$@\" >> " + dir_.file("ran") + "\nprintf '%s' " +
                                                    ShellUtil::quote(listing) + "\n");
        ::chmod(ps.c_str(), 0755);
        ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
    }
    // The body runs before dir_ is destroyed, so PATH stops naming the folder before the folder
    // goes away.
    ~FakePs() { ::setenv("PATH", saved_.c_str(), 1); }
    std::string calls() const { return TempDir::read(dir_.file("ran")); }

private:
    TempDir dir_;
    std::string saved_;
};

// The install folder (and so the touch folder) inside a TempDir while the object lives.
class InstallDir : public TempDir {
public:
    // The TempDir base is built first, so path() is valid here, and saved_ takes the old folder
    // before the body replaces it. The destructor restores the process-wide setting before the
    // base class is torn down.
    InstallDir() : saved_(dirs().installDir()) { dirs().setInstallDir(path()); }
    ~InstallDir() { dirs().setInstallDir(saved_); }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

private:
    std::string saved_;
};

}  // namespace

TEST(OracleProbeLines, ClusterwareStatusPrefixes)
{
    StubUtils stub;
    TempDir dir;
    fs::create_directories(dir.path() + "/base");
    const std::string home = makeHome(dir, "home", dir.path() + "/base");
    const std::string bare = makeHome(dir, "bare", "");
    // Without the nls folder and without a naming base, only ORACLE_HOME and PATH should be left
    // in the prefix.
    fs::remove_all(bare + "/nls");
    // awk joins the tag to each output line, so a line "x" becomes "KDR_SEPARATOR_TAG=x".
    const std::string tag = " | awk '{ print \"KDR_SEPARATOR_TAG=\" $0 }'";
    const std::string h = "'" + home + "'", nls = "'" + home + "/nls/data'", base = "'" + dir.path() + "/base'";
    struct Case {
        const char* what;
        // A std::map iterates by key, whatever order the row lists. TNS_ADMIN is written before A
        // in one row, yet A is expected first on the line.
        std::map<std::string, std::string> env;
        bool csh;
        std::string line;
    } cases[] = {
        {"bourne home", {{"orahome", home}}, false,
         "ORACLE_HOME=" + h + ";export ORACLE_HOME;ORA_NLS10=" + nls + ";export ORA_NLS10;ORACLE_BASE=" + base +
             ";export ORACLE_BASE;PATH=$ORACLE_HOME/bin:$PATH;export PATH;srvctl status database -d 'PROD'" + tag},
        {"csh home", {{"ORAHOME", home}}, true,
         "setenv ORACLE_HOME " + h + ";setenv ORA_NLS10 " + nls + ";setenv ORACLE_BASE " + base +
             ";setenv PATH ${ORACLE_HOME}/bin:${PATH};srvctl status database -d 'PROD'" + tag},
        {"bare home", {{"orahome", bare}}, false,
         "ORACLE_HOME='" + bare + "';export ORACLE_HOME;PATH=$ORACLE_HOME/bin:$PATH;export PATH;"
                                  "srvctl status database -d 'PROD'" + tag},
        {"other keys in order, empty and odd ones skipped",
         {{"TNS_ADMIN", "/t n"}, {"A", "x;id"}, {"EMPTY", ""}, {"X;id", "v"}, {"orahome", ""}}, false,
         "A='x;id';export A;TNS_ADMIN='/t n';export TNS_ADMIN;PATH=$ORACLE_HOME/bin:$PATH;export PATH;"
         "srvctl status database -d 'PROD'" + tag},
        {"no password of the options on the line",
         {{"password", "tiger"}, {"DbPassword", "x"}, {"SYSPWD", "y"}, {"wallet_secret", "z"}, {"A", "v"}}, false,
         "A='v';export A;PATH=$ORACLE_HOME/bin:$PATH;export PATH;srvctl status database -d 'PROD'" + tag},
        {"csh other key", {{"TNS_ADMIN", "/t"}}, true,
         "setenv TNS_ADMIN '/t';setenv PATH ${ORACLE_HOME}/bin:${PATH};srvctl status database -d 'PROD'" + tag},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, oracle_probes::racStatusLine("PROD", c.env, c.csh)) << c.what;
    // A refused database name gives an empty line, not a partial command, so an empty result is
    // the sign of refusal.
    for (const char* bad : {"", "PROD;id", "a b", "$(id)"})
        EXPECT_EQ("", oracle_probes::racStatusLine(bad, {}, false)) << bad;
}

// The options are the request's; a C-shell owner reads "!" as history even in quotes.
TEST(OracleProbeLines, RacStatusLineValuesReachACShellUnchanged)
{
    if (::access("/bin/csh", X_OK) != 0)
        GTEST_SKIP() << "no /bin/csh on this host";
    TempDir dir;
    // This file can only appear if a value was run as a command instead of being assigned.
    const std::string planted = dir.path() + "/planted";
    const struct {
        std::map<std::string, std::string> env;
        // What both printenv calls should print, joined by a newline. The last newline is absent
        // because execute is expected to return the output without it.
        std::string printed;
    } cases[] = {
        // Word 2 of the line is A's value, quotes and all: pasted into B it would run.
        {{{"A", "; touch " + planted + " ;"}, {"B", "!#:2"}}, "; touch " + planted + " ;\n!#:2"},
        {{{"A", "a!b"}, {"B", "!!"}}, "a!b\n!!"},
    };
    for (const auto& c : cases) {
        const std::string line = oracle_probes::racStatusLine("PROD", c.env, true);
        // Cutting before the PATH assignment keeps the variable assignments and drops srvctl,
        // which need not exist on the test host. The prefix still ends in ";", so more commands
        // can be appended directly.
        const std::string prefix = line.substr(0, line.find("setenv PATH"));
        std::string out;
        const std::string script = prefix + "printenv A;printenv B";
        // The -f option keeps the user's csh startup files from changing the result. Quoting
        // carries the script through the outer shell as one word, and 2>&1 puts csh's own errors
        // into the failure message.
        EXPECT_EQ(0, ShellUtil::execute("/bin/csh -f -c " + ShellUtil::quote(script) + " 2>&1", out, 0, false))
            << line << "\n" << out;
        EXPECT_EQ(c.printed, out) << line;
    }
    EXPECT_FALSE(fs::exists(planted)) << "an option ran a command";
}

TEST(OracleProbeLines, SrvctlPrefixAndBaseFolder)
{
    TempDir dir;
    fs::create_directories(dir.path() + "/base");
    const std::string home = makeHome(dir, "home", dir.path() + "/base");
    // An existing path that is not a folder, used as the second home's base to tell the two modes
    // of srvctlPrefix apart.
    const std::string fileBase = dir.write("filebase", "x");
    const std::string home2 = makeHome(dir, "home2", fileBase);
    const std::string tail = "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
    // PATH has to come last because it expands $ORACLE_HOME, which must be set by then.
    const std::string withBase = "ORACLE_BASE='" + dir.path() + "/base';export ORACLE_BASE;ORACLE_SID='PROD';"
                                 "export ORACLE_SID;ORACLE_HOME='" + home + "';export ORACLE_HOME;ORA_NLS10='" +
                                 home + "/nls/data';export ORA_NLS10;" + tail;
    EXPECT_EQ(withBase, oracle_probes::srvctlPrefix(home, "PROD", false));
    // The last argument selects the removal. With a real base folder it makes no difference to the
    // line.
    EXPECT_EQ(withBase, oracle_probes::srvctlPrefix(home, "PROD", true));
    // A base that is a plain file counts for the stop and the configuration, not the removal.
    const std::string rest = "ORACLE_SID='PROD';export ORACLE_SID;ORACLE_HOME='" + home2 +
                             "';export ORACLE_HOME;ORA_NLS10='" + home2 + "/nls/data';export ORA_NLS10;" + tail;
    EXPECT_EQ("ORACLE_BASE='" + fileBase + "';export ORACLE_BASE;" + rest,
              oracle_probes::srvctlPrefix(home2, "PROD", false));
    EXPECT_EQ(rest, oracle_probes::srvctlPrefix(home2, "PROD", true));
}

// "ps -eo ruid,uid,pid,stime,time,args" lines: real user, effective user, command.
std::string ownerListing(const std::vector<std::vector<std::string>>& procs)
{
    // The heading is part of the canned answer, so the code reading the listing has to pass over
    // it.
    std::string text = "RUID   UID   PID    STIME        TIME COMMAND\n";
    int pid = 1234;
    // Each entry needs three strings, indexed without a check. Pids count up from 1234, so the
    // rows differ.
    for (const auto& p : procs)
        text += unix_test::psUid(p[0]) + " " + unix_test::psUid(p[1]) + " " + std::to_string(pid++) +
                " 10:00:01 00:00:01 " + p[2] + "\n";
    return text;
}

const std::string me = ::getpwuid(::geteuid())->pw_name;
// Must differ from me, or the foreign-process rows would match: when the tests run as nobody, this
// becomes daemon. It reads me, so it has to stay defined after it.
const std::string other = me == "nobody" ? "daemon" : "nobody";
// The stub is keyed on the exact text, including the double space after ps. The final grep drops
// the line of the searching grep itself.
const char* const kListing = "ps  -eo ruid,uid,pid,stime,time,args | grep ora_pmon_ | grep -v grep";

TEST(OracleProbes, PmonListingPerZone)
{
    const std::string listing = ownerListing({{me, me, "ora_pmon_orcl"}});
    {
        // The block ends this stub's life before the loop below sets up its own.
        StubUtils stub;
        stub.answer(kZoneProbe, "1\n");
        stub.answer("ps  -z0  -o ruid,uid,pid,stime,time,args | grep ora_pmon_ | grep -v grep", listing);
        // The listing is tied to the -z0 command, so finding the instance also shows that a probe
        // answer of 1 led to that form of ps.
        EXPECT_TRUE(OracleUtil::instanceExists("orcl", "", me, {}, false));
    }
    // The casts give both elements one type, which the braced list needs. A probe answering 0 and
    // one with no answer must both lead to the listing of all processes.
    for (const char* zones : {static_cast<const char*>("0\n"), static_cast<const char*>(nullptr)}) {
        StubUtils stub;
        if (zones)
            stub.answer(kZoneProbe, zones);
        stub.answer(kListing, listing);
        EXPECT_TRUE(OracleUtil::instanceExists("orcl", "", me, {}, false));
    }
}

TEST(OracleProbes, InstanceFromItsProcessMonitor)
{
    TempDir dir;
    const std::string home = makeHome(dir, "home", "");
    fs::create_directories(home + "/bin");
    // The test process creates this file, so its owner is me. That is what lets rows passing this
    // home find orcl although their Oracle user is "nosuch_kdr".
    dir.write("home/bin/oracle", "");
    StubUtils stub;  // no zoneadm: a host without zones
    // Each row is real user, effective user, command. FORGED has me only as effective user and is
    // expected not to count, so the real user decides.
    stub.answer(kListing, ownerListing({{me, me, "ora_pmon_orcl"},
                                        {me, me, "ora_pmon_PROD2"},
                                        // The owner's setuid oracle binary, run by another user.
                                        {other, me, "ora_pmon_FORGED"},
                                        // Another user's process of a monitor's name.
                                        {other, other, "ora_pmon_OTHER"}}));
    const std::map<std::string, std::string> ownHome{{"orahome", home}};
    struct Case {
        const char* sid;
        const char* inst;
        std::string user;
        std::map<std::string, std::string> env;
        bool rac;
        bool running;
    } cases[] = {
        {"orcl", "", me, {}, false, true},        // the SID stands for an empty instance name
        {"x", "orcl", me, {}, false, true},       //
        {"orcl1", "", me, {}, false, false},      // the whole name: ora_pmon_orcl is not orcl1
        {"orc", "", me, {}, false, false},        //
        {"PROD", "PROD2", me, {}, false, true},   //
        {"PROD", "prod2", me, {}, false, false},  // the name as given
        // The owner of the home's software counts as well as the Oracle user.
        {"orcl", "", "nosuch_kdr", ownHome, false, true},
        {"orcl", "", "nosuch_kdr", {}, false, false},
        {"FORGED", "", me, ownHome, false, false},
        {"OTHER", "", me, ownHome, false, false},
        {"OTHER", "", other, {}, false, true},  // the Oracle user's own
        // root is refused for su, so the clusterware is not asked; ps still answers.
        {"orcl", "", "root", ownHome, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.running, OracleUtil::instanceExists(c.sid, c.inst, c.user, c.env, c.rac))
            << c.sid << "/" << c.inst << "/" << c.user;
}

TEST(OracleProbes, RefusedNamesRunNothing)
{
    StubUtils stub;
    // Two nets: the stub records commands passed to it, and this ps catches one that reaches a
    // real shell.
    FakePs ps("ora_pmon_x\n");
    // A preset value shows that a refused call leaves the output argument untouched.
    std::string config = "kept";
    EXPECT_FALSE(OracleUtil::instanceExists("orcl;id", "", "oracle", {}, true));
    EXPECT_FALSE(OracleUtil::instanceExists("orcl", "a b", "oracle", {}, false));
    EXPECT_EQ(-1, OracleUtil::removeDatabase("/u01/home", "oracle", "PROD;id"));
    EXPECT_EQ(-1, OracleUtil::getDatabaseConfig("/u01/home", "oracle", "$(id)", config));
    EXPECT_EQ("kept", config);
    // Clusterware lines never run as root.
    EXPECT_EQ(-1, OracleUtil::removeDatabase("/u01/home", "root", "PROD"));
    EXPECT_EQ(-1, OracleUtil::getDatabaseConfig("/u01/home", "root", "PROD", config));
    EXPECT_EQ("", ps.calls());
    EXPECT_TRUE(stub.commands.empty());
}

TEST(OracleProbes, GridKeeperKeepsTheFirstUser)
{
    InstallDir dir;
    const std::string keeper = dir.file("touch/grid.keeper");
    EXPECT_EQ("", OracleUtil::getGridUser());
    // An empty user counts as success but creates nothing, not even the touch folder.
    EXPECT_EQ(0, OracleUtil::keepGridUser(""));
    EXPECT_FALSE(fs::exists(dir.file("touch")));
    EXPECT_EQ(0, OracleUtil::keepGridUser("grid"));
    EXPECT_EQ("grid", TempDir::read(keeper));
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("touch").c_str(), &st));
    // The 07777 mask includes the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // A second user also gets 0, though the stored name stays "grid"; the return value does not
    // tell whether the name was written.
    EXPECT_EQ(0, OracleUtil::keepGridUser("grid2"));
    EXPECT_EQ("grid", OracleUtil::getGridUser());
    // Only the first line counts, with its surrounding blanks trimmed, so "  asmadmin " reads as
    // "asmadmin".
    dir.write("touch/grid.keeper", "  asmadmin \nother\n");
    EXPECT_EQ("asmadmin", OracleUtil::getGridUser());
    dir.write("touch/grid.keeper", " \n");
    EXPECT_EQ("", OracleUtil::getGridUser());

    // A planted link, even a dangling one, is neither followed nor replaced.
    fs::remove(keeper);
    const std::string target = dir.file("elsewhere");
    // The target is never created, so an existence check that follows the link would report no
    // keeper, and a plain create would write to "elsewhere".
    fs::create_symlink(target, keeper);
    EXPECT_EQ(0, OracleUtil::keepGridUser("grid"));
    EXPECT_FALSE(fs::exists(target));
    // is_symlink looks at the link itself, so this holds although the target is missing.
    EXPECT_TRUE(fs::is_symlink(keeper));
}

TEST(OracleProbes, GridKeeperWithoutTouchFolder)
{
    InstallDir dir;
    // A plain file of that name keeps the folder from being created and makes the keeper path
    // unreadable, which getGridUser reports as an empty name.
    dir.write("touch", "a file where the folder belongs");
    LogCapture log;
    EXPECT_EQ(5159, OracleUtil::keepGridUser("grid"));
    EXPECT_TRUE(log.has("keepGridUser: Failed to create /kdr/touch directory for creating grid keeper file"));
    EXPECT_EQ("", OracleUtil::getGridUser());
}
