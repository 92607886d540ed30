// The ASM manager without an ASM: command lines of its runners and how a shell reads
// them, generated scripts, output filters, releases, users, and the switch marker files.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// These need root: a process view of their own, without the host's ASM processes.
KDR_ROOT_TESTS("ASMRunners.WithoutGridUserNothingRuns"
               ":ASMUsers.LargeGroupAndUserEntriesAreFound"
               ":ASMUsers.GridHomesSqlplusRunsAsTheHomesOwner"
               ":ASMUsers.CredentialsOfAUserThatDoesNotOwnASMAreNotTaken"
               ":DiskFixture.RenameFailuresLeaveTheHeadersAsTheyWere"
               ":DiskgroupFixture.FoldersAndFilesInsideDiskgroups");

using unix_test::LogCapture;
using unix_test::TempDir;

namespace {

// The install folder (and with it the touch folder) inside a TempDir while it lives.
class InstallDir : public TempDir {
public:
    // The TempDir base is built before saved_ and before this body, so path() already names a real
    // folder here. saved_ takes the install folder before setInstallDir replaces it; reading it
    // afterwards would make the destructor restore the temporary path.
    InstallDir() : saved_(dirs().installDir())
    {
        dirs().setInstallDir(path());
        std::filesystem::create_directory(touch());
    }
    // This body runs before the TempDir base is destroyed, so the shared AgentDirs stops naming
    // the temporary folder while that folder's object still lives. Nested objects unwind
    // correctly: the inner one puts the outer one's path back, which the disk status test further
    // down relies on.
    ~InstallDir() { dirs().setInstallDir(saved_); }
    std::string touch() const { return path() + "/touch"; }
    // AgentDirs is one object for the whole process, so two InstallDir objects must have nested
    // lifetimes. If the first were destroyed before the second, the second would restore a path
    // that is no longer in use.
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

private:
    std::string saved_;
};

// Drops the status of ShellUtil::execute and returns the captured text alone, so a line that fails
// in the shell shows up as a wrong string in the caller's comparison and not as an error of its
// own.
std::string sh(const std::string& line)
{
    std::string out;
    ShellUtil::execute(line, out, 0, false);
    return out;
}

}  // namespace

TEST(ASMRunnerLines, EnvironmentPrefixInBothSyntaxes)
{
    // The fields are, in order, the instance id, the home, the NLS folder and the base, as the
    // expected text below shows. The first flag of environmentPrefix picks csh syntax; the second
    // adds ORA_CRSCTL_UNSUPPORTED_FLAG.
    ASMManager::Env env{"+ASM1", "/u01/app/grid", "/u01/app/grid/nls/data", "/u01/app/base"};
    EXPECT_EQ("ORACLE_SID='+ASM1';export ORACLE_SID;ORACLE_HOME='/u01/app/grid';export ORACLE_HOME;"
              "ORA_NLS10='/u01/app/grid/nls/data';export ORA_NLS10;ORACLE_BASE='/u01/app/base';export ORACLE_BASE;"
              "PATH=$ORACLE_HOME/bin:$PATH;export PATH;LD_LIBRARY_PATH_64=$ORACLE_HOME/lib;export LD_LIBRARY_PATH_64;"
              "LD_LIBRARY_PATH=$ORACLE_HOME/lib;export LD_LIBRARY_PATH;",
              ASMManager::environmentPrefix(env, false, false));
    EXPECT_EQ("setenv ORACLE_SID '+ASM1';setenv ORACLE_HOME '/u01/app/grid';setenv ORA_NLS10 '/u01/app/grid/nls/data';"
              "setenv PATH ${ORACLE_HOME}/bin:${PATH};setenv LD_LIBRARY_PATH ${ORACLE_HOME}/lib;"
              "setenv LD_LIBRARY_PATH_64 ${ORACLE_HOME}/lib;setenv ORA_CRSCTL_UNSUPPORTED_FLAG true;",
              ASMManager::environmentPrefix(env, true, true))
        << "csh sets no ORACLE_BASE";

    // With both optional fields empty, the whole assignment has to vanish, not just its value: an
    // exported but empty ORA_NLS10 or ORACLE_BASE would still reach the tool's environment.
    env.nls.clear();
    env.base.clear();
    const std::string bourne = ASMManager::environmentPrefix(env, false, true);
    EXPECT_EQ(std::string::npos, bourne.find("ORA_NLS10"));
    EXPECT_EQ(std::string::npos, bourne.find("ORACLE_BASE"));
    EXPECT_NE(std::string::npos, bourne.find("ORA_CRSCTL_UNSUPPORTED_FLAG=true;export ORA_CRSCTL_UNSUPPORTED_FLAG;"));

    // What a shell makes of it: values with blanks and quotes stay whole.
    env = {"+ASM1", "/u01/it's grid", "", ""};
    // The prefix is judged by a real shell here. "${PATH%%:*}" cuts everything from the first
    // colon on, so it yields the entry that the prefix put in front: for the home "/u01/it's grid"
    // that is "/u01/it's grid/bin", with its blank and quote intact.
    EXPECT_EQ("+ASM1|/u01/it's grid|/u01/it's grid/bin|/u01/it's grid/lib",
              sh(ASMManager::environmentPrefix(env, false, false) +
                 "printf '%s|%s|%s|%s' \"$ORACLE_SID\" \"$ORACLE_HOME\" \"${PATH%%:*}\" \"$LD_LIBRARY_PATH\""));
}

// escapeParams has to let blanks separate words while every other character the table uses loses
// its meaning to the shell. "x;y z" must therefore arrive as two words, "x;y" and "z", and must
// not end the command at the semicolon.
TEST(ASMRunnerLines, ParametersReachTheToolAsTheirWords)
{
    const struct {
        const char* params;
        const char* words;  // one a line, as printf sees them
    } cases[] = {
        {"DATA", "DATA"},
        {"x;y z", "x;y\nz"},
        {"DATA /dev/rdsk/c1t0d0s6", "DATA\n/dev/rdsk/c1t0d0s6"},
        {"a'b \"c\" $(id) `id` a|b a&b <x> (y) *", "a'b\n\"c\"\n$(id)\n`id`\na|b\na&b\n<x>\n(y)\n*"},
        {"back\\slash #c ~root !1 {a,b} [ab]?", "back\\slash\n#c\n~root\n!1\n{a,b}\n[ab]?"},
    };
    for (const auto& c : cases) {
        std::string escaped;
        ASSERT_TRUE(ASMManager::escapeParams(c.params, escaped)) << c.params;
        // printf repeats its format for each argument, so every word comes out on a line of its
        // own and the word boundaries become visible. The "cd /" puts the shell in a folder that
        // has entries, so a "*" left unescaped would expand to their names and fail the
        // comparison.
        EXPECT_EQ(c.words, sh("cd / && printf '%s\\n' " + escaped)) << c.params;
    }
    // The string starts non-empty to prove that the call overwrites it. If escapeParams merely
    // added to it, or returned early for empty input, "left" would end up behind a script's file
    // name as a parameter.
    std::string escaped = "left";
    EXPECT_TRUE(ASMManager::escapeParams("", escaped));
    EXPECT_EQ("", escaped) << "nothing to append after the file name";
    for (const char* bad : {"a\nb", "a\rb"})
        EXPECT_FALSE(ASMManager::escapeParams(bad, escaped)) << "a line end would end the shell word";
}

// frameCommand surrounds a tool's output with markers, so that processBanner can cut the answer
// out of whatever else the shell prints, and passes the tool's own status through. Each row is run
// by a real shell and checked for both.
TEST(ASMRunnerLines, FramedCommandKeepsItsStatusAndWords)
{
    const struct {
        const char* command;
        int status;
        const char* words;
    } cases[] = {
        {"echo 'Instance +ASM1 is running'; echo on node hosta", 0, "Instance+ASM1isrunningonnodehosta"},
        {"echo 'ASMCMD-8002: entry does not exist'; exit 1", -1, "ASMCMD-8002:entrydoesnotexist"},
        {"false", -1, ""},
        {"echo DATA,RECO", 0, "DATA,RECO"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The command runs in a subshell here only so that its exit ends that subshell.
        const std::string line = ASMManager::frameCommand(std::string("(") + c.command + ")", false);
        // ShellUtil::execute is expected to report -1 for the rows that exit with 1. Their text
        // still has to arrive: the ASMCMD-8002 row fails and nevertheless delivers its message
        // between the markers.
        EXPECT_EQ(c.status, ShellUtil::execute(line, out, 0, false)) << c.command;
        // With true as its second argument, processBanner takes the blanks and line ends out of
        // the text. Two echoes, "Instance +ASM1 is running" and "on node hosta", therefore come
        // back as the single word "Instance+ASM1isrunningonnodehosta".
        EXPECT_EQ(c.words, OracleUtil::processBanner(out, true)) << c.command;
    }
    // The csh form has to save $status in rc before the closing marker is echoed, because that
    // echo sets $status itself. Without the saved value, a failed kfed would end with the status
    // of the echo, which is 0.
    EXPECT_EQ("echo KDR_SEPARATOR_TAG=;kfed read '/dev/x';set rc=$status;echo KDR_ENDSEPARATOR_TAG;exit $rc",
              ASMManager::frameCommand("kfed read '/dev/x'", true));
}

TEST(ASMRunners, WithoutGridUserNothingRuns)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process view of its own";
    // No ASM runs on the build machine: the owner probe finds nobody.
    std::string owner;
    // Both probes must come back empty before the test means anything. With an ASM owner present,
    // the real runners below would switch to that account and really run the script and the touch
    // command.
    if (ASMHelper::getASMUser(owner) || ASMHelper::isASMInstanceRunning())
        GTEST_SKIP() << "an ASM instance runs here";
    LogCapture log;
    ASMManager asmi;
    // The text is given a value first so that "left untouched" can be told from "cleared": after
    // two refused runs it must still read "kept". A caller can therefore not take the result for
    // an answer; it has to look at NO_GRID_USER.
    std::string result = "kept";
    EXPECT_EQ(ASMManager::NO_GRID_USER, asmi.executeASMSql("asmDiskgroupState.sql", "DATA", result, true));
    EXPECT_EQ(ASMManager::NO_GRID_USER, asmi.executeASMCmd("touch /tmp/never", result, true, true));
    EXPECT_EQ("kept", result);
    EXPECT_TRUE(log.has("executeASMSql: failed to acquire grid user, not executing asmDiskgroupState.sql"));
    EXPECT_TRUE(log.has("executeASMCmd: failed to acquire grid user, not executing touch /tmp/never"));
    EXPECT_FALSE(asmi.isASMInstanceRunning());
}

// generateSqlfile puts a fixed head in front of the statement and "exit;" behind it. The head
// switches off headings, feedback and timing so that sqlplus prints plain values, and WHENEVER
// SQLERROR turns an SQL error into a failing exit status, which is what the runners' callers go
// by.
TEST(ASMSqlFile, FrameModeAndReplacement)
{
    TempDir dir;
    const std::string path = dir.write("asmCreateDiskGroup_STG.sql", "old content that is longer than the new one");
    ASSERT_TRUE(ASMManager::generateSqlfile(path, "create diskgroup STG external redundancy disk '/dev/a'\n;"));
    EXPECT_EQ("set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
              "set linesize 32767\nWHENEVER SQLERROR EXIT FAILURE\n"
              "create diskgroup STG external redundancy disk '/dev/a'\n;\nexit;",
              TempDir::read(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the check
    // demands exactly 0755 and not merely the right permission bits.
    EXPECT_EQ(0755u, st.st_mode & 07777);

    // A link planted in place of the script is replaced, not written through.
    const std::string target = dir.write("target", "keep");
    const std::string link = dir.file("asmUpdateDiskgroups.sql");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    ASSERT_TRUE(ASMManager::generateSqlfile(link, "alter system set asm_diskgroups='';"));
    EXPECT_EQ("keep", TempDir::read(target));
    // A folder that does not exist makes the call fail; it is not created on the way. Callers need
    // the scripts folder to be there beforehand, as the fixtures further down arrange.
    EXPECT_FALSE(ASMManager::generateSqlfile(dir.file("missing/x.sql"), "x"));

    // A disk that takes only part of the script: no script, and the caller is told, so
    // that half a statement (and no "exit;") never runs as if it had been written.
    const std::string cut = dir.file("asmUpdateDiskgroups.sql");
    // The file size limit holds for a whole process, so it is set in a forked child. The test
    // process keeps its own limit and can go on writing logs and temporary files.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The head of the script is 131 bytes long, so a limit of 150 leaves room for 19 bytes of
        // the statement: the file would end after "alter system set as". SIGXFSZ is ignored
        // beforehand because by default it kills the process; ignored, it lets the write fail with
        // an error that the code has to notice.
        const struct rlimit small = {150, 150};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const bool made =
            ASMManager::generateSqlfile(cut, "alter system set asm_diskgroups='DATA','FRA','KDRSTG1','KDRSTG2';");
        ::_exit(made ? 1 : 0);
    }
    // The child turns the outcome round: exit code 0 means that generateSqlfile reported the
    // failure, 1 that it claimed success. It leaves through _exit so that the copied test
    // framework runs no exit handlers and does not flush buffered output a second time.
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "a script cut short was reported as written";
    EXPECT_FALSE(std::filesystem::exists(cut)) << TempDir::read(cut);
}

// processShOutput picks lines out of crsctl and kfed text by the name in front of the value. Its
// last argument chooses between collecting the matching lines, each with a line end, and taking
// just the first one without a line end.
TEST(ASMOutputFilters, LinesByPrefix)
{
    const std::string crs = "NAME=ora.orcl.db\n"
                            "start_dependencies=hard(ora.DATA.dg)\n"
                            "START_DEPENDENCIES_RTE_INTERNAL=y\n"
                            "START_DEPENDENCIES=weak(x)\n"
                            "START_DEPENDENCIES_TEMPLATE=z";
    // The result starts with text to show that matches are added behind it. The prefix is compared
    // without regard to case, so the lower-case line is taken too, while the names ending in
    // _RTE_INTERNAL and _TEMPLATE are skipped although they begin with the same prefix.
    std::string result = "front\n";
    EXPECT_EQ(0, ASMManager::processShOutput(crs, "START_DEPENDENCIES", result, false));
    EXPECT_EQ("front\nstart_dependencies=hard(ora.DATA.dg)\nSTART_DEPENDENCIES=weak(x)\n", result);
    result.clear();
    EXPECT_EQ(0, ASMManager::processShOutput(crs, "start_dependencies", result, true));
    EXPECT_EQ("start_dependencies=hard(ora.DATA.dg)", result);
    // No match, empty input and an empty prefix are all failures that leave the result alone. An
    // empty prefix would otherwise fit every line and hand the caller the complete resource dump.
    result = "x";
    EXPECT_EQ(-1, ASMManager::processShOutput(crs, "STOP_DEPENDENCIES", result, false));
    EXPECT_EQ(-1, ASMManager::processShOutput("", "NAME", result, false));
    EXPECT_EQ(-1, ASMManager::processShOutput(crs, "", result, false));
    EXPECT_EQ("x", result);

    // The words decide by the attribute's name alone, never by what its value names.
    const struct {
        const char* line;
        const char* prefix;
        bool kept;
    } names[] = {
        {"START_DEPENDENCIES=hard(ora.GOLD_TEMPLATE.dg,ora.STG.dg)", "START_DEPENDENCIES", true},
        {"STOP_DEPENDENCIES=hard(shutdown:ora.X_RTE_INTERNAL.dg)", "STOP_DEPENDENCIES", true},
        {"START_DEPENDENCIES_RTE_INTERNAL=<xml>ora.STG.dg</xml>", "START_DEPENDENCIES", false},
        {"START_DEPENDENCIES_TEMPLATE=hard(ora.STG.dg)", "START_DEPENDENCIES", false},
        {"kfdhdb.grpname:             GOLD_TEMPLATE ; 0x048: length=13", "kfdhdb.grpname", true},
        {"kfdhdb.grpname_TEMPLATE:    DATA ; 0x048: length=4", "kfdhdb.grpname", false},
    };
    for (const auto& c : names) {
        std::string kept;
        // The expected status and text go together: a kept line returns 0 and comes back
        // unchanged, a rejected one returns -1 and leaves the string empty. A disk group called
        // GOLD_TEMPLATE must pass, since that word stands in the value and not in the attribute's
        // name.
        EXPECT_EQ(c.kept ? 0 : -1, ASMManager::processShOutput(c.line, c.prefix, kept, true)) << c.line;
        EXPECT_EQ(c.kept ? c.line : "", kept) << c.line;
    }
}

TEST(ASMVersions, PowerCeilingAndReleaseTwelve)
{
    // The rows on either side of a limit matter: 11.2.0.1.0 gives 11 and 11.2.0.2.0 gives 1024,
    // and a bare "11.2" counts as the lower one. An empty or unreadable version falls back to 11,
    // the smaller bound, and a trailing blank does no harm.
    const struct {
        const char* version;
        int ceiling;
        bool twelve;
    } cases[] = {
        {"", 11, false},          {"10.2.0.4.0", 11, false},  {"11.1.0.7.0", 11, false},
        {"11.2.0.1.0", 11, false}, {"11.2.0.2.0", 1024, false}, {"11.2.0.4.0", 1024, false},
        {"11.3", 1024, false},     {"12.1.0.2.0", 1024, true}, {"18.0.0.0.0", 1024, true},
        {"11.2", 11, false},       {"12", 1024, false},        {"12.1", 1024, true},
        {"19.3.0.0.0 ", 1024, true}, {"x.y", 11, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ceiling, ASMManager::powerFactorCeiling(c.version)) << c.version;
        EXPECT_EQ(c.twelve, ASMManager::is12cOrHigherVersion(c.version)) << c.version;
    }
    ASMManager asmi;
    EXPECT_EQ(11, asmi.getPowerFactorCeiling());
    asmi.setVersion("19.0.0.0.0");
    EXPECT_EQ(1024, asmi.getPowerFactorCeiling());

    // Nothing has read the release yet: the ceiling reads it (once), or stays 11 when ASM
    // does not answer.
    struct Answering : ASMManager {
        // Hands out the major number for one script name and the full release for any other, and
        // counts the runs so that the test can see a second read. An empty release stands for an
        // ASM that does not answer, hence the failing status.
        int executeASMSql(const std::string& file, std::string, std::string& result, bool) override
        {
            ++runs;
            result = file == "asmMajorVersion.sql" ? major : release;
            return release.empty() ? 1 : 0;
        }
        std::string major, release;
        int runs = 0;
    };
    const struct {
        const char *major, *release;
        int ceiling;
    } unread[] = {{"19", "19.3.0.0.0", 1024}, {"11", "11.2.0.1.0", 11}, {"11", "11.2.0.4.0", 1024}, {"", "", 11}};
    for (const auto& c : unread) {
        Answering fresh;
        fresh.major = c.major;
        fresh.release = c.release;
        // The call goes through a const reference to the base class, which is how a caller without
        // the concrete type asks. Afterwards getVersion on the object itself has to show the
        // release, so the lazy read must have stored what it found.
        const ASMInstance& process = fresh;
        EXPECT_EQ(c.ceiling, process.getPowerFactorCeiling()) << c.release;
        EXPECT_EQ(c.release, fresh.getVersion());
        // A rebalance asked for before anything read the release takes the same bound.
        Answering rebalance;
        rebalance.major = c.major;
        rebalance.release = c.release;
        // 100 lies between the two ceilings, so validPower accepts it exactly when the ceiling is
        // 1024. For release 11.2.0.1.0 it is refused, and for 11.2.0.4.0 it is accepted, although
        // neither object was asked for its version first.
        EXPECT_EQ(c.ceiling == 1024, rebalance.validPower("100")) << c.release;
        // The promise to read once is checked just for rows that have a release. When ASM gave no
        // answer there is nothing to keep, and the test leaves open whether a later call asks
        // again.
        if (*c.release) {
            const int runs = fresh.runs;
            EXPECT_EQ(c.ceiling, process.getPowerFactorCeiling()) << c.release;
            EXPECT_EQ(runs, fresh.runs) << "read again";
        }
    }
    // The allocation unit size starts at 4 and is a plain number of megabytes; the create test
    // further down sets 8 and finds '8M' in its statement.
    EXPECT_EQ(4, asmi.getAUSize());
    asmi.setAUSize(8);
    EXPECT_EQ(8, asmi.getAUSize());
}

// Follows one account from name to ids: getUserProperties resolves a name and lets the configured
// group override the primary one, keepGridUser records the name in the touch folder, and
// getGridUserName, getGridOwner and getUsername read that record back.
TEST(ASMUsers, IdsGroupsAndTheGridKeeper)
{
    InstallDir install;
    ASMManager asmi;
    // 77 is a marker that differs from root's 0. It shows whether a call wrote the ids, and after
    // a failed lookup the user id has to be 77 still.
    uid_t uid = 77;
    gid_t gid = 77;
    EXPECT_EQ(0, asmi.getUserProperties("root", uid, gid));
    EXPECT_EQ(0u, uid);
    EXPECT_EQ(0u, gid);
    {
        LogCapture log;
        uid = gid = 77;
        EXPECT_EQ(5178, asmi.getUserProperties("no_such_grid_user", uid, gid));
        EXPECT_EQ(77u, uid);
        EXPECT_TRUE(log.has("getUserProperties: Failed to get user details for no_such_grid_user"));
    }

    // The configured device group wins over the primary group; an unknown one is only warned.
    TempDir conf;
    // The configuration is shared by the whole process, so it is pointed at a folder of the test's
    // own, and the group name set below is emptied again afterwards. Left in place, it would
    // change the group ids that later tests get.
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    config.init(conf.path().c_str(), true);
    struct group* daemonGroup = ::getgrnam("daemon");
    ASSERT_NE(nullptr, daemonGroup);
    const gid_t daemonGid = daemonGroup->gr_gid;
    ASSERT_TRUE(config.set(ConnectorConfig::ORACLE_GROUP_NAME, "daemon"));
    EXPECT_EQ(0, asmi.getUserProperties("root", uid, gid));
    EXPECT_EQ(daemonGid, gid);
    {
        LogCapture log;
        // An unknown group name must not fail the lookup of the user: the call still returns 0,
        // falls back to root's primary group 0 and says so in the log.
        ASSERT_TRUE(config.set(ConnectorConfig::ORACLE_GROUP_NAME, "no_such_group"));
        EXPECT_EQ(0, asmi.getUserProperties("root", uid, gid));
        EXPECT_EQ(0u, gid);
        EXPECT_TRUE(log.has("Failed to find group id for ASM user group name no_such_group from configuration file"));
    }
    ASSERT_TRUE(config.set(ConnectorConfig::ORACLE_GROUP_NAME, ""));

    // Keeper: none, recorded, a stale name replaced.
    std::string user = "x";
    // Without a record both readers return 1. That is a different code from 5178, which stands for
    // a name that was given but is not known to the system.
    EXPECT_EQ(1, asmi.getGridUserName(user));
    EXPECT_EQ(1, asmi.getGridOwner(uid, gid));
    EXPECT_EQ(0, asm_probes::keepGridUser("root"));
    EXPECT_EQ("root", TempDir::read(install.touch() + "/grid.keeper"));
    EXPECT_EQ(0, asmi.getGridUserName(user));
    EXPECT_EQ("root", user);
    uid = gid = 77;
    EXPECT_EQ(0, asmi.getGridOwner(uid, gid));
    EXPECT_EQ(0u, uid);
    EXPECT_EQ("root", asmi.getUsername());
    // The second call replaces the recorded name, with no check here that an account called grid
    // exists. An empty name is accepted with 0 but writes nothing, so a failed probe for the owner
    // cannot wipe out a good record.
    EXPECT_EQ(0, asm_probes::keepGridUser("grid"));
    EXPECT_EQ("grid", asm_probes::getGridUser());
    EXPECT_EQ(0, asm_probes::keepGridUser(""));
    EXPECT_EQ("grid", TempDir::read(install.touch() + "/grid.keeper"));
}

// A device group of many members (a directory-backed dba group), and a grid user whose
// entry is long: both are found, in a group and password database of the test's own.
TEST(ASMUsers, LargeGroupAndUserEntriesAreFound)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount view of its own";
    TempDir dir;
    std::string members;
    // Names member0 to member799 joined by commas make a member list of 7889 bytes. A group lookup
    // with a small fixed buffer fails on that with ERANGE, which must not be mistaken for a group
    // that does not exist.
    for (int i = 0; i < 800; ++i)
        members += (i ? ",member" : "member") + std::to_string(i);
    const std::string group = dir.write("group", TempDir::read("/etc/group") + "kdrbigdba:x:54329:" + members + "\n");
    const std::string passwd = dir.write(
        "passwd", TempDir::read("/etc/passwd") + "kdrlonggrid:x:54330:54329:" + std::string(3000, 'g') +
                      ":/nonexistent:/bin/sh\n");
    TempDir conf;
    // The group name is configured before the fork, so the child inherits it with its copy of the
    // process memory and need not open the configuration after its mounts have changed.
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    config.init(conf.path().c_str(), true);
    ASSERT_TRUE(config.set(ConnectorConfig::ORACLE_GROUP_NAME, "kdrbigdba"));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The child gets its own mount namespace, and everything below "/" is made private first.
        // Without that step the two bind mounts could propagate back and the host itself would see
        // the test's user and group files.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        ASMManager asmi;
        uid_t uid = 77;
        gid_t gid = 77;
        // root's own group is 0, so 54329 can come only from the configured group with its 800
        // members. The group stays configured for the next lookup too, which is why that one
        // checks the user id and leaves the group id out.
        if (asmi.getUserProperties("root", uid, gid) != 0 || gid != 54329)
            ::_exit(3);
        uid = gid = 77;
        if (asmi.getUserProperties("kdrlonggrid", uid, gid) != 0 || uid != 54330)
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // The setting is taken back before the exit codes are judged. An ASSERT that fails returns
    // from the test at once, and a reset placed behind it would be skipped, leaving kdrbigdba
    // configured for the tests that follow.
    config.set(ConnectorConfig::ORACLE_GROUP_NAME, "");
    ASSERT_TRUE(WIFEXITED(status));
    // Exit codes carry the child's findings, since expectations that fail in a forked process do
    // not reach the parent: 2 means the mounts failed, 3 the large group, 4 the long user entry.
    // The separate checks exist for their messages; the last one also catches any other code.
    EXPECT_NE(2, WEXITSTATUS(status)) << "no mount view of its own";
    EXPECT_NE(3, WEXITSTATUS(status)) << "the configured group of many members was not found";
    EXPECT_NE(4, WEXITSTATUS(status)) << "a user with a long entry was taken for unknown";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ASMUsers, GridHomesSqlplusRunsAsTheHomesOwner)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own homes and switch users";
    // su as the host's: the line runs with the account's ids.
    TempDir tools;
    ::chmod(tools.path().c_str(), 0755);
    tools.write("su", "#!/bin/sh\nexec setpriv --reuid=\"$2\" --regid=\"$(id -g \"$2\")\" --clear-groups "
                      "/bin/sh -c \"$4\"\n");
    ::chmod(tools.file("su").c_str(), 0755);
    // The variable is copied into a string on purpose. The pointer that getenv returns may become
    // invalid once setenv replaces PATH, and the old value is needed again at the end of the test.
    const std::string savedPath = std::getenv("PATH");
    ::setenv("PATH", (tools.path() + ":" + savedPath).c_str(), 1);
    const std::string ran = tools.file("ran");
    // A 10g sqlplus whose banner tells who ran it; it also leaves a mark.
    auto home = [&](const std::string& name, uid_t owner) {
        // Builds a home whose sqlplus both leaves its user id in the file "ran" and prints it as
        // the last number of the release. The account that ran it is thus seen twice, once through
        // the returned version and once on disk.
        const std::string h = tools.file(name);
        std::filesystem::create_directories(h + "/bin");
        const std::string sqlplus = tools.write(name + "/bin/sqlplus",
                                                "#!/bin/sh\necho \"$(id -u)\" >> " + ran +
                                                    "\n[ \"$1\" = -version ] && printf '\\nSQL*Plus: Release "
                                                    "10.2.0.%s - Production\\n' \"$(id -u)\"\n");
        tools.write(name + "/bin/oracle", "");
        ::chmod(sqlplus.c_str(), 0755);
        // The home, its bin folder and both programs get the same owner, so whichever of them the
        // probe looks at, the answer is that account. Modes are opened to 0755 afterwards so that
        // another user can enter and execute.
        for (const std::string& p : {h, h + "/bin", h + "/bin/oracle", sqlplus})
            EXPECT_EQ(0, ::chown(p.c_str(), owner, owner)) << p;
        ::chmod(h.c_str(), 0755);
        ::chmod((h + "/bin").c_str(), 0755);
        return h;
    };
    // The mark file must exist with mode 0666 before the first run, because the script appends to
    // it under the home owner's id and that account could not create or open it otherwise.
    tools.write("ran", "");
    ::chmod(ran.c_str(), 0666);
    // For the home owned by id 65534 the banner ends in 65534 and the same number stands in the
    // mark file. For the home owned by root the probe fails, empties the version that read "kept"
    // and leaves the mark file empty.
    const struct {
        const char* name;
        uid_t owner;
        int status;
        const char* version;
        const char* ranAs;
    } cases[] = {
        {"grid", 65534, 0, "Release 10.2.0.65534 - Production", "65534\n"},
        {"rootgrid", 0, -1, "", ""},  // a home that is no account's own: nothing runs
    };
    for (const auto& c : cases) {
        tools.write("ran", "");
        std::string version = "kept";
        EXPECT_EQ(c.status, asm_probes::getSqlplusVersion(home(c.name, c.owner), version)) << c.name;
        EXPECT_EQ(c.version, version) << c.name;
        EXPECT_EQ(c.ranAs, TempDir::read(ran)) << c.name;
    }
    std::string version;
    // The last row above left the mark file empty, so finding it empty once more shows that
    // nothing was started for a home that does not exist either.
    EXPECT_EQ(-1, asm_probes::getSqlplusVersion(tools.file("nosuch"), version));
    EXPECT_EQ("", TempDir::read(ran));
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(ASMUsers, CredentialsOfAUserThatDoesNotOwnASMAreNotTaken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process view of its own";
    std::string owner;
    if (ASMHelper::getASMUser(owner))
        GTEST_SKIP() << "an ASM instance runs here";
    InstallDir install;
    LogCapture log;
    ASMManager asmi;
    // With no ASM instance on the host there is no owner that the name could match. The user must
    // then be neither remembered in the object nor recorded in the keeper file, and the log may
    // name the user but not the password.
    asmi.setCredentials("oracle", "secret-pw");
    EXPECT_EQ("", asmi.getUsername());
    EXPECT_FALSE(std::filesystem::exists(install.touch() + "/grid.keeper"));
    EXPECT_TRUE(log.has("setCredentials: oracle does not own the ASM instance"));
    EXPECT_FALSE(log.has("secret-pw"));
}

// A lock file in the touch folder marks a disk group that is in the middle of a switch, and words
// of the form NAME=VALUE in it say how far the switch has got. The rows ask four methods about the
// same file: whether it exists, whether it is removable, whether an undo is possible and whether
// it may be deleted.
TEST(ASMSwitchLock, WordsOfTheLockFile)
{
    InstallDir install;
    ASMManager asmi;
    // The group name is put in lower case for the path. Lock files must have one spelling, since
    // callers may pass the name in either case and would otherwise miss each other's locks.
    EXPECT_EQ(install.touch() + "/.stgdg_switch.conf", ASMManager::switchLockPath("StgDG"));

    // Words are read whole and without regard to case, parted by blanks, tabs or line ends.
    // DB_REBALANCE=NOT_DONE is the telling row: it does not allow an undo, yet deleteSwitchLock
    // still removes the file. An empty file counts as a switch that is neither removable nor
    // undoable.
    const struct {
        const char* content;
        bool removable;
        bool undo;
        bool deleted;
    } cases[] = {
        {"DB_SWITCH=YES\nDB_REBALANCE=NO\nUNMAP=NO\n", false, true, true},
        {"UNMAP=NO KDR_MANAGED_SWITCH=YES", true, false, false},
        {"db_rebalance=no", false, true, true},
        {"DB_REBALANCE=NOT_DONE", false, false, true},
        {"DB_REBALANCE=YES\tunmap=yes", true, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        const std::string path = install.write("touch/.stgdg_switch.conf", c.content);
        // Both flags start with the value that most rows contradict: inSwitch false and removable
        // true. A call that failed to set them would therefore be noticed.
        bool inSwitch = false, removable = true;
        EXPECT_EQ(0, asmi.checkDGSwitchStatus("STGDG", inSwitch, removable));
        EXPECT_TRUE(inSwitch) << c.content;
        EXPECT_EQ(c.removable, removable) << c.content;
        EXPECT_TRUE(asmi.usedInSwitch("stgdg")) << "one lock file whatever the case";
        EXPECT_EQ(c.undo, asmi.isundoSwitch("STGDG")) << c.content;
        asmi.deleteSwitchLock("STGDG");
        EXPECT_EQ(c.deleted, !std::filesystem::exists(path)) << c.content;
        // Rows whose lock is kept would otherwise leave their file behind; removing a file that is
        // already gone is no error for std::filesystem::remove.
        std::filesystem::remove(path);
    }

    // For a group without a lock, inSwitch is set to false but removable is not written at all. A
    // caller has to give removable a value before the call and should read it only when inSwitch
    // came back true.
    bool inSwitch = true, removable = true;
    EXPECT_EQ(0, asmi.checkDGSwitchStatus("DATA", inSwitch, removable));
    EXPECT_FALSE(inSwitch);
    EXPECT_TRUE(removable) << "left as the caller set it";
    EXPECT_FALSE(asmi.isundoSwitch("DATA"));
    EXPECT_EQ(0, asmi.unsetUnmapFlag("DATA"));
    EXPECT_FALSE(std::filesystem::exists(ASMManager::switchLockPath("DATA"))) << "never created";

    // The rewrite puts one word on each line, turns DB_REBALANCE and UNMAP to YES and adds
    // KDR_MANAGED_SWITCH=YES; DB_SWITCH stays as it was. From then on an undo is refused and
    // deleteSwitchLock keeps the file, though the switch now reports itself as removable.
    const std::string path = install.write("touch/.stgdg_switch.conf", "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO");
    EXPECT_EQ(0, asmi.unsetUnmapFlag("STGDG"));
    EXPECT_EQ("DB_SWITCH=YES\nDB_REBALANCE=YES\nUNMAP=YES\nKDR_MANAGED_SWITCH=YES\n", TempDir::read(path));
    EXPECT_FALSE(asmi.isundoSwitch("STGDG"));
    asmi.deleteSwitchLock("STGDG");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(0, asmi.checkDGSwitchStatus("STGDG", inSwitch, removable));
    EXPECT_TRUE(inSwitch);
    EXPECT_TRUE(removable);

    // A disk that takes no new text: the lock stays as it was, and the caller is told.
    const std::string before = "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO";
    install.write("touch/.stgdg_switch.conf", before);
    // As in the script test, the limit is confined to a forked child, and exit code 0 stands for a
    // failure that was properly reported.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With a limit of 0 bytes not even the first character can be written. Emptying the lock
        // and then failing would lose the state of the switch, so the test compares the complete
        // old text and not just the file's existence.
        const struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::_exit(asmi.unsetUnmapFlag("STGDG") == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "a lock that could not be written was reported as written";
    EXPECT_EQ(before, TempDir::read(path));
    // Comparing the whole folder listing with the one lock path also catches a leftover under a
    // name the test does not know, such as a new version that was begun beside the lock.
    EXPECT_EQ((std::vector<std::filesystem::path>{path}),
              std::vector<std::filesystem::path>(std::filesystem::directory_iterator(install.touch()),
                                                 std::filesystem::directory_iterator()))
        << "no temporary file left";
}

// The indication file is an empty marker whose existence alone counts. setASMIndication creates
// it, and once it is there hasASMIndication answers yes even on a host where the other probes find
// no ASM.
TEST(ASMSwitchLock, IndicationFile)
{
    InstallDir install;
    ASMManager asmi;
    EXPECT_EQ(install.touch() + "/.asmindication", ASMManager::indicationPath());
    // The negative half holds just for hosts that have neither an oratab nor a running instance.
    // There the question must be answered with no, and asking it must not create the marker, or
    // the next call would say yes.
    if (asm_probes::oratabPath().empty() && !asmi.isASMInstanceRunning()) {
        EXPECT_FALSE(asmi.hasASMIndication());
        EXPECT_FALSE(std::filesystem::exists(ASMManager::indicationPath()));
    }
    // std::filesystem::remove deletes a folder only when it is empty, so this also relies on
    // nothing having been written to the touch folder so far. The next call then has to create the
    // folder itself.
    std::filesystem::remove(install.touch());
    ASMManager::setASMIndication();
    EXPECT_TRUE(std::filesystem::exists(ASMManager::indicationPath())) << "the folder is made first";
    EXPECT_EQ("", TempDir::read(ASMManager::indicationPath()));
    EXPECT_TRUE(asmi.hasASMIndication());
}

namespace {

// Answers the two runners from tables (the first answer whose key starts the file name
// or command line); records every call. Unknown calls fail with no output.
class FakeASM : public ASMManager {
public:
    struct Answer {
        int status;
        std::string output;
    };
    // Version and major number are set up front, so power checks and compatibility defaults use 19
    // without running the version scripts. A test that needs another release sets it afterwards or
    // changes client.
    FakeASM()
    {
        setVersion("19.0.0.0.0");
        setMajorVersion(19);
    }
    std::string getClientVersion() const override { return client; }
    std::string client = "Release 19.0.0.0.0 - Production";

    int executeASMSql(const std::string& file, std::string params, std::string& result, bool processResults) override
    {
        // The recorded text drops the blank when there are no parameters, while pick below gets
        // the file name with a trailing blank in either case. Keys are compared as prefixes, so
        // "asmDiskgroups.sql" still fits, and expectations on calls can be written without the
        // blank.
        calls.push_back(file + (params.empty() ? "" : " " + params));
        // A generated script as it stood when it ran (some are removed right after).
        if (std::filesystem::exists(sqlfilePath(file)))
            scripts[file] = TempDir::read(sqlfilePath(file));
        const Answer a = pick(file + " " + params);
        // The raw answer is passed on when the caller wants to read the markers itself. Otherwise
        // it goes through the real processBanner, so the tests exercise the same extraction as a
        // live run.
        result = processResults ? OracleUtil::processBanner(a.output, false) : a.output;
        return a.status;
    }
    int executeASMCmd(const std::string& command, std::string& result, bool asroot, bool) override
    {
        calls.push_back((asroot ? "root: " : "") + command);
        const Answer a = pick(command);
        // Commands for the grid user get markers around the answer and come back stripped of
        // blanks, as from a framed command. Root commands return the text untouched, because their
        // callers split it at blanks and line ends.
        result = asroot ? a.output : OracleUtil::processBanner("KDR_SEPARATOR_TAG= " + a.output + " KDR_ENDSEPARATOR_TAG", true);
        return a.status;
    }
    int executeASMCmdLines(const std::string& command, std::string& output, bool = false) override
    {
        calls.push_back(command);
        // The text a merge writes back, as it stood when merged.
        const size_t text = command.find(" text='");
        // " text='" is 7 characters long and the command ends with one closing quote, hence minus
        // 8 for the length. For "kfed merge 'd' text='/t/h'" the match is at 14 and the size is
        // 26, which gives the 4 characters "/t/h".
        if (text != std::string::npos)
            merged.push_back(TempDir::read(command.substr(text + 7, command.size() - text - 8)));
        const Answer a = pick(command);
        output = a.output;
        return a.status;
    }
    int runAsRoot(const std::string& command, std::string& output) override
    {
        // Recorded with the same "root: " mark that executeASMCmd uses, but the key is matched
        // without it. A test can therefore answer a command without caring which of the two ways
        // ran it, and still see in calls that it ran as root.
        calls.push_back("root: " + command);
        const Answer a = pick(command);
        output = a.output;
        return a.status;
    }
    std::string racMemberNodes(const std::string& database) override
    {
        // Recorded like a command, so that tests can check that the node list is asked for once
        // and before the first address lookup.
        calls.push_back("nodes of " + database);
        return nodes;
    }
    void localHost(std::string& name, std::string& ip) override
    {
        name = hostname;
        ip = hostip;
    }
    std::string nodes, hostname, hostip;

    void answer(const std::string& key, int status, const std::string& output = "")
    {
        // Keys are prefixes and the order of these calls matters: a longer, more specific key has
        // to be added before a shorter one that it begins with, or the shorter one answers first.
        answers.push_back({key, {status, output}});
    }
    // Later answers for the same key replace earlier ones only after they were used once.
    std::vector<std::pair<std::string, Answer>> answers;
    // The fake keeps three views of a run: calls holds what was started, in order; scripts holds
    // the last text of each generated file; merged holds the header text of each merge. The last
    // two are copied during the run since the code may delete the files afterwards.
    std::vector<std::string> calls;
    std::map<std::string, std::string> scripts;
    std::vector<std::string> merged;

private:
    Answer pick(const std::string& call)
    {
        for (auto it = answers.begin(); it != answers.end(); ++it)
            if (call.compare(0, it->first.size(), it->first) == 0) {
                // The answer is copied before the erase, which would invalidate both the iterator
                // and the element it points to.
                Answer a = it->second;
                // A key given twice answers in turn.
                for (auto later = it + 1; later != answers.end(); ++later)
                    if (later->first == it->first) {
                        // An answer is used up only if the same key was given again further on.
                        // With "up" followed by "down" for one status command, the first call gets
                        // "up" and each later call gets "down", because the last answer stays.
                        answers.erase(it);
                        break;
                    }
                return a;
            }
        // Fails like a command that could not be run, so a test that forgot an answer, or code
        // that runs something unexpected, meets an error and not an empty success.
        return {-1, ""};
    }
};

}  // namespace

// The state methods run srvctl and read its sentences; "is not running" must not pass for "is
// running". Names and node lists are checked before a command line is built, so the number of
// recorded calls tells refused requests from executed ones.
TEST(ASMStateProbes, SrvctlStatesStartsAndStops)
{
    {
        FakeASM a;
        // One running instance is enough: the second sentence says that orcl2 is down, and the
        // database still counts as running.
        a.answer("srvctl status database -d 'ORCL'", 0, "Instance orcl1 is running on node a\nInstance orcl2 is not running on node b");
        EXPECT_TRUE(a.isDatabaseRunning("ORCL"));
        // The table is emptied because another answer for the same key would come into play only
        // after the old one had been used once more.
        a.answers.clear();
        a.answer("srvctl status database -d 'ORCL'", 0, "Instance orcl1 is not running on node a");
        EXPECT_FALSE(a.isDatabaseRunning("ORCL"));
        EXPECT_FALSE(a.isDatabaseRunning("OR'CL")) << "refused before any run";
        EXPECT_EQ(2u, a.calls.size());
    }
    {
        FakeASM a;
        a.answer("srvctl status diskgroup -g 'STG' -n 'node1,node2'", 0, "Disk Group STG is running on node1,node2");
        EXPECT_TRUE(a.isDiskgroupRunning("STG", "node1,node2"));
        a.answer("srvctl status diskgroup -g 'DATA'", 0, "Disk Group DATA is not running");
        EXPECT_FALSE(a.isDiskgroupRunning("DATA", ""));
        EXPECT_FALSE(a.isDiskgroupRunning("STG", "node1;reboot"));
        EXPECT_FALSE(a.isDiskgroupRunning("+STG", ""));
        EXPECT_EQ(2u, a.calls.size());
    }
    // Stop: already down; stopped; failed but down afterwards; failed and still up; failed
    // and the cluster cannot tell (a failed status is no "down").
    const std::string up = "Disk Group STG is running on hosta";
    const std::string down = "Disk Group STG is not running";
    const std::string untold = "PRCR-1070 : Failed to check if resource ora.STG.dg is registered\n"
                               "CRS-0184 : Cannot communicate with the CRS daemon.";
    // The count of calls shows how far stopDiskgroup goes. A group that is already down costs the
    // first status call alone, a clean stop adds the stop itself, and a failed stop adds a second
    // status call, whose answer decides between 0 and 1.
    const struct {
        const char* before;
        int stopStatus;
        const char* after;
        int result;
        size_t calls;
    } stops[] = {
        {"down", 0, "", 0, 1},
        {"up", 0, "", 0, 2},
        {"up", 1, "down", 0, 3},
        {"up", 1, "up", 1, 3},
        {"up", 1, "untold", 1, 3},
    };
    for (const auto& c : stops) {
        FakeASM a;
        // The first status answer is the state before the stop and the second, under the same key,
        // the state after it; pick hands them out in that order. For rows with no second answer,
        // the first would be repeated if it were asked for.
        a.answer("srvctl status diskgroup -g 'STG'", 0, std::string(c.before) == "up" ? up : down);
        if (std::string(c.after) == "untold")
            a.answer("srvctl status diskgroup -g 'STG'", 1, untold);
        else if (*c.after)
            a.answer("srvctl status diskgroup -g 'STG'", 0, std::string(c.after) == "up" ? up : down);
        a.answer("srvctl stop diskgroup -g 'STG' -f", c.stopStatus);
        EXPECT_EQ(c.result, a.stopDiskgroup("STG", "", true)) << c.before << c.stopStatus << c.after;
        EXPECT_EQ(c.calls, a.calls.size()) << c.before << c.stopStatus << c.after;
        if (c.calls > 1) {
            EXPECT_EQ("srvctl stop diskgroup -g 'STG' -f", a.calls[1]);
        }
    }
    {
        // The same for a database: a failed stop whose status fails too is no stop.
        FakeASM a;
        // The stop fails and so does the status call after it. A text without "is running" would
        // look like a stopped database if the status of that call were ignored, so the result has
        // to be 1.
        a.answer("srvctl status database -d 'ORCL'", 0, "Instance orcl1 is running on node a");
        a.answer("srvctl status database -d 'ORCL'", 1, "PRCD-1027 : Failed to retrieve database ORCL");
        a.answer("srvctl stop database -d 'ORCL'", 1, "PRCR-1133 : Failed to stop database ORCL");
        EXPECT_EQ(1, a.stopDatabase("ORCL"));
        // A database the cluster does not know may still run (started by hand): the stop is
        // tried, and srvctl's refusal is what comes back.
        FakeASM unknown;
        unknown.answer("srvctl status database -d 'ORCL'", 1, "PRCD-1120 : The resource for database ORCL could not be found.");
        unknown.answer("srvctl stop database -d 'ORCL'", 1, "PRCD-1120 : The resource for database ORCL could not be found.");
        EXPECT_EQ(1, unknown.stopDatabase("ORCL"));
        EXPECT_EQ((std::vector<std::string>{"srvctl status database -d 'ORCL'", "srvctl stop database -d 'ORCL'",
                                            "srvctl status database -d 'ORCL'"}),
                  unknown.calls);
    }
    FakeASM start;
    start.answer("srvctl start diskgroup -g 'STG' -n 'node1'", 0);
    EXPECT_EQ(0, start.startDiskgroup("STG", "node1"));
    // Nodes are separated by commas. A blank makes the list invalid, and -1 comes back before
    // srvctl is started.
    EXPECT_EQ(-1, start.startDiskgroup("STG", "node1 node2"));
}

TEST(ASMStateProbes, NothingRunsWithoutGridUserAndChangesDoNotSucceed)
{
    FakeASM a;
    // Two short prefixes cover every tool used below: "asm" fits the sql scripts as well as
    // asmcmd. Each method then has to decide what the missing grid user means for its own result.
    a.answer("srvctl", ASMManager::NO_GRID_USER);
    a.answer("asm", ASMManager::NO_GRID_USER);
    EXPECT_FALSE(a.isDiskgroupRunning("STG", ""));
    EXPECT_EQ(ASMManager::NO_GRID_USER, a.stopDiskgroup("STG", "", false));
    EXPECT_EQ(ASMManager::NO_GRID_USER, a.stopDatabase("ORCL"));
    EXPECT_EQ(ASMManager::NO_GRID_USER, a.startDiskgroup("STG", ""));
    uint64_t mb = 9;
    // The code NO_GRID_USER is passed through and the size is still set to 0, so that a caller
    // that looks just at the number does not work with the 9 from before.
    EXPECT_EQ(ASMManager::NO_GRID_USER, a.getDiskgroupFreeMB("STG", mb));
    EXPECT_EQ(0u, mb);
    // Without a grid user the answer is no. That differs from a script that ran and failed, for
    // which a later test expects yes.
    EXPECT_FALSE(a.hasASMDiskstring());
    std::string cf;
    EXPECT_EQ(5162, a.findBackupCrtlFileOnASM("+STG/orcl/backup", cf));
}

TEST(ASMStateProbes, SqlReadersSizesAndCompatibility)
{
    // A size counts as read only if the script succeeded and the marked value is a number. In the
    // third row the status is 0 but the value is "ORA-15001", so the result is 1 and the size 0; a
    // real size of 0 can be told apart by its result of 0.
    const struct {
        const char* output;
        int status;
        int result;
        uint64_t mb;
    } sizes[] = {
        {"KDR_SEPARATOR_TAG=20480", 0, 0, 20480},
        {"KDR_SEPARATOR_TAG=0", 0, 0, 0},
        {"ORA-15001: diskgroup does not exist KDR_SEPARATOR_TAG=ORA-15001", 0, 1, 0},
        {"", 1, 1, 0},
    };
    for (const auto& c : sizes) {
        FakeASM a;
        a.answer("asmDiskgroupFreeSize.sql STG", c.status, c.output);
        a.answer("asmDiskgroupTotalSize.sql STG", c.status, c.output);
        uint64_t free = 7, total = 7;
        EXPECT_EQ(c.result, a.getDiskgroupFreeMB("STG", free)) << c.output;
        EXPECT_EQ(c.result, a.getDiskgroupTotalMB("STG", total)) << c.output;
        EXPECT_EQ(c.mb, free);
        EXPECT_EQ(c.mb, total);
    }
    FakeASM a;
    a.answer("asmDeviceSize.sql /dev/rdsk/c2t1d0s6", 0, "KDR_SEPARATOR_TAG=10240");
    // This method returns the size itself and has no separate status, so 0 also stands for a
    // refused path. The blank in the second path would split one script parameter into two.
    EXPECT_EQ(10240u, a.getDeviceOSSizeMB("/dev/rdsk/c2t1d0s6"));
    EXPECT_EQ(0u, a.getDeviceOSSizeMB("/dev/x y"));
    a.answer("asmDiskgroupCompatibility.sql DATA", 0, "KDR_SEPARATOR_TAG=12.2.0.1");
    a.answer("asmDiskgroupDatabaseCompatibility.sql DATA", 0, "KDR_SEPARATOR_TAG=11.2.0.4");
    std::string asmCompat, dbCompat;
    EXPECT_EQ(0, a.getDiskgroupCompatibility("DATA", asmCompat));
    EXPECT_EQ(0, a.getDiskgroupDatabaseCompatibility("DATA", dbCompat));
    EXPECT_EQ("12.2.0.1", asmCompat);
    EXPECT_EQ("11.2.0.4", dbCompat);
    EXPECT_EQ(-1, a.getDiskgroupCompatibility("DA;TA", asmCompat));

    // The list comes in with an entry and keeps it: getCandidateDisks adds behind what is there,
    // one entry for each marker. Callers that want a fresh list have to clear it themselves.
    std::list<std::string> disks{"/dev/keep"};
    a.answer("asmCandidateDisks.sql", 0, "KDR_SEPARATOR_TAG=/dev/rdsk/a KDR_SEPARATOR_TAG=/dev/rdsk/b");
    EXPECT_EQ(0, a.getCandidateDisks(disks));
    EXPECT_EQ((std::list<std::string>{"/dev/keep", "/dev/rdsk/a", "/dev/rdsk/b"}), disks);

    // Only a marked value that is empty says that there is no disk string. If the answer has no
    // marker or the script failed, the method says yes, so an unclear answer is not taken as
    // permission to set one.
    const struct {
        const char* output;
        int status;
        bool has;
    } diskstrings[] = {
        {"KDR_SEPARATOR_TAG=/dev/rdsk/*", 0, true},
        {"KDR_SEPARATOR_TAG=", 0, false},
        {"no marker", 0, true},
        {"", 1, true},
    };
    for (const auto& c : diskstrings) {
        FakeASM d;
        d.answer("asmDiskstring.sql", c.status, c.output);
        EXPECT_EQ(c.has, d.hasASMDiskstring()) << c.output;
    }
}

TEST(ASMStateProbes, RebalanceProgressDiskStatusAndUndrop)
{
    InstallDir install;
    // Scripts are generated into this folder below the install folder, and InstallDir creates just
    // the touch folder. Without it, writing the disk status script fails, as a later block shows
    // on purpose.
    std::filesystem::create_directory(install.path() + "/kdr_scripts");
    {
        FakeASM a;
        auto status = boost::shared_ptr<ASMRebalanceStatus>(new ASMRebalanceStatus);
        // Rows that are plain numbers, with no state in front, are accepted too, and of 12 and 7
        // the estimate becomes 7. No rows at all means that nothing is being rebalanced, hence 0
        // minutes.
        a.answer("asmrestoreRebalanceStatus.sql STG", 0, "KDR_SEPARATOR_TAG=12 KDR_SEPARATOR_TAG=7");
        EXPECT_EQ(0, a.checkRebalanceStatus(status, "STG"));
        EXPECT_EQ(7, status->getEstminutes());
        a.answers.clear();
        a.answer("asmrestoreRebalanceStatus.sql STG", 0, "");
        EXPECT_EQ(0, a.checkRebalanceStatus(status, "STG"));
        EXPECT_EQ(0, status->getEstminutes());
        a.answers.clear();
        a.answer("asmrestoreRebalanceStatus.sql STG", 3, "");
        // The 5 is set to show that a failed query returns its own status and leaves the last
        // estimate. Setting it to 0 would tell the caller that the rebalance is over.
        status->setEstminutes(5);
        EXPECT_EQ(3, a.checkRebalanceStatus(status, "STG"));
        EXPECT_EQ(5, status->getEstminutes());
    }
    // One row per pass: a pass that waits, runs or is reaped keeps the rebalance going
    // whatever its estimate says.
    const struct {
        const char* rows;
        int minutes;
    } passes[] = {
        {"RUN:0", 1},
        {"WAIT:0", 1},
        {"REAP:0", 1},
        {"DONE:0 DONE:0", 0},
        {"DONE:0 RUN:0 WAIT:0", 1},
        {"RUN:12 WAIT:0", 12},
        {"WAIT:0 RUN:12", 12},
        {"ERRORS:0", 0},
        {"HALT:4", 0},
        {"run:3", 3},
    };
    // An active pass counts for at least one minute, because 0 means finished: "RUN:0" gives 1.
    // Among several passes the larger estimate holds, in either order, so "RUN:12 WAIT:0" and
    // "WAIT:0 RUN:12" both give 12. A halted pass adds nothing, and the state is read without
    // regard to case.
    for (const auto& c : passes) {
        FakeASM a;
        std::string out;
        std::istringstream rows(c.rows);
        for (std::string row; rows >> row;)
            out += "KDR_SEPARATOR_TAG=" + row + " ";
        a.answer("asmrestoreRebalanceStatus.sql STG", 0, out);
        auto status = boost::shared_ptr<ASMRebalanceStatus>(new ASMRebalanceStatus);
        status->setEstminutes(9);
        EXPECT_EQ(0, a.checkRebalanceStatus(status, "STG")) << c.rows;
        EXPECT_EQ(c.minutes, status->getEstminutes()) << c.rows;
    }

    // Each value is path, header status and state. Disks that are all FORMER and NORMAL are
    // finished and give 0, a disk that is still a MEMBER gives 5723, and one that is DROPPING
    // gives 5722 even though a MEMBER follows it. A script that fails without output returns its
    // own status.
    const struct {
        const char* values;
        int status;
        int result;
    } checks[] = {
        {"KDR_SEPARATOR_TAG=/dev/keldora1:FORMER:NORMAL KDR_SEPARATOR_TAG=/dev/keldora2:FORMER:NORMAL", 0, 0},
        {"KDR_SEPARATOR_TAG=/dev/keldora1:FORMER:NORMAL KDR_SEPARATOR_TAG=/dev/keldora2:MEMBER:NORMAL", 0, 5723},
        {"KDR_SEPARATOR_TAG=/dev/keldora1:FORMER:DROPPING KDR_SEPARATOR_TAG=/dev/keldora2:MEMBER:NORMAL", 0, 5722},
        {"KDR_SEPARATOR_TAG=/dev/keldora1:FORMER:HUNG", 4, 4},
        {"KDR_SEPARATOR_TAG=/dev/keldora1:FORMER:HUNG KDR_SEPARATOR_TAG=/dev/keldora2:FORMER:NORMAL", 4, 0},
        {"", 0, 0},
        {"", 6, 6},
    };
    const std::string script = install.path() + "/kdr_scripts/asmRebalanceDisksStatus_STG.sql";
    for (const auto& c : checks) {
        FakeASM a;
        a.answer("asmRebalanceDisksStatus_STG.sql", c.status, c.values);
        // The disk list arrives as ready-made quoted SQL literals and goes into the query's "in
        // (...)" as it is. That is why the method checks its shape before writing anything, as the
        // refused values further down show.
        EXPECT_EQ(c.result, a.checkStatusOfASMDisks("STG", "'/dev/keldora1','/dev/keldora2'", true)) << c.values;
        EXPECT_EQ((std::vector<std::string>{"asmRebalanceDisksStatus_STG.sql"}), a.calls);
    }
    EXPECT_NE(std::string::npos,
              TempDir::read(script).find("select 'KDR_SEPARATOR_TAG=' || d.path ||':'|| upper(d.header_status) "
                                         "||':'||upper(d.state)\nfrom v$asm_disk d\n"
                                         "where d.path in ('/dev/keldora1','/dev/keldora2')\n"
                                         "and d.path like '%keldora%';\nexit;"));
    {
        // Reused unless asked to regenerate; refused paths write and run nothing.
        std::ofstream(script) << "kept";
        FakeASM a;
        a.answer("asmRebalanceDisksStatus_STG.sql", 0, "");
        // With false as the last argument an existing script is run as it stands, even though this
        // call names another disk. A caller whose disk list has changed has to pass true.
        EXPECT_EQ(0, a.checkStatusOfASMDisks("STG", "'/dev/other'", false));
        EXPECT_EQ("kept", TempDir::read(script));
        EXPECT_EQ(0, a.checkStatusOfASMDisks("STG", "", true));
        // These values would close the list early, lack the quotes, break the line or name a
        // relative path. Each gives -1, and the single recorded call and the unchanged file show
        // that neither a script nor a run came of them.
        for (const char* bad : {"'/dev/a'') or 1=1 --'", "/dev/a", "'/dev/a\n'", "'rel/path'"})
            EXPECT_EQ(-1, a.checkStatusOfASMDisks("STG", bad, true)) << bad;
        EXPECT_EQ(1u, a.calls.size());
        EXPECT_EQ("kept", TempDir::read(script));
    }
    {
        // A check whose script cannot be written has checked nothing: no "the disks are gone".
        InstallDir noScripts;
        FakeASM a;
        a.answer("asmRebalanceDisksStatus_STG.sql", 0, "");
        EXPECT_EQ(5800, a.checkStatusOfASMDisks("STG", "'/dev/keldora1'", true));
        EXPECT_TRUE(a.calls.empty());
    }
    {
        FakeASM a;
        a.answer("asmUndropRebalance.sql STG 8", 0);
        EXPECT_EQ(0, a.undropWithRebalanceDiskgroup("STG", "8"));
        // 2000 is above the ceiling of 1024, and "8 nowait" is more than a number and would add a
        // word to the statement. After the release is set to 11.1 the ceiling drops to 11, so 12
        // is refused as well; the call count stays at the one accepted request.
        EXPECT_EQ(-1, a.undropWithRebalanceDiskgroup("STG", "2000"));
        EXPECT_EQ(-1, a.undropWithRebalanceDiskgroup("STG", "8 nowait"));
        a.setVersion("11.1.0.7.0");
        EXPECT_EQ(-1, a.undropWithRebalanceDiskgroup("STG", "12")) << "above the release's ceiling";
        EXPECT_EQ(1u, a.calls.size());
    }
}

TEST(ASMStateProbes, BackupControlFileAndRootTools)
{
    FakeASM a;
    // The complete pipeline is the key, so the test also fixes its filters: control file backups
    // by their cf-D name, none with _standby, and the first one of the rest. The name found is
    // joined to the folder with a slash.
    a.answer("asmcmd --nocp ls '+STG/orcl/backup/' | grep -i cf-d | grep -v _standby | head -1", 0,
             "cf-D_orcl-id-123");
    std::string cf;
    EXPECT_EQ(0, a.findBackupCrtlFileOnASM("+STG/orcl/backup", cf));
    EXPECT_EQ("+STG/orcl/backup/cf-D_orcl-id-123", cf);
    // Two different causes end in 5162: a path with shell syntax, which is refused, and a folder
    // for which the command fails. The caller learns that there is no usable control file, not
    // why.
    EXPECT_EQ(5162, a.findBackupCrtlFileOnASM("+STG/$(id)", cf));
    EXPECT_EQ(5162, a.findBackupCrtlFileOnASM("+STG/none", cf));

    TempDir dir;
    EXPECT_TRUE(ASMManager::rootMayRun("/bin/sh"));
    // The test's own folder is set to 0755, so it is not itself open to others. What rules the
    // tool out is a folder further up, which means that rootMayRun has to look at the whole path
    // and not just at the file.
    const std::string tool = dir.write("srvctl", "#!/bin/sh\n");
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_FALSE(ASMManager::rootMayRun(tool)) << "/tmp is writable by all";
    EXPECT_FALSE(ASMManager::rootMayRun(dir.file("missing")));
    const std::string link = dir.file("kfed");
    // The link leads to /bin/sh, which was accepted under its own name a few lines above. The
    // refusal therefore has to come from the place where the link lies and not from its target.
    ASSERT_EQ(0, ::symlink("/bin/sh", link.c_str()));
    EXPECT_FALSE(ASMManager::rootMayRun(link)) << "a root tool behind a link others could swap";
    EXPECT_FALSE(ASMManager::rootMayRun(""));
}

// The login role follows the release that the ASM home's sqlplus reports; a probe that
// reported nothing (sqlplus could not run) decides nothing for the calls after it.
TEST(ASMVersions, LoginRoleIsKeptOnlyOnceTheReleaseWasRead)
{
    // Release 10 logs in as sysdba, later ones as sysasm. An empty report gives sysasm for that
    // call but is not remembered, so a release 10 that is read next still switches to sysdba; once
    // a release has been read, a later report changes nothing.
    const std::string ten = "Release 10.2.0.4.0 - Production", nineteen = "Release 19.0.0.0.0 - Production";
    const struct {
        std::string first, then;
        const char *firstRole, *role;
    } cases[] = {
        {ten, "", "sysdba", "sysdba"},
        {nineteen, ten, "sysasm", "sysasm"},
        {"", ten, "sysasm", "sysdba"},
        {"", nineteen, "sysasm", "sysasm"},
        {"", "", "sysasm", "sysasm"},
    };
    for (const auto& c : cases) {
        FakeASM a;
        a.client = c.first;
        EXPECT_EQ(c.firstRole, a.getRole()) << c.first;
        a.client = c.then;
        EXPECT_EQ(c.role, a.getRole()) << c.first << " then " << c.then;
    }
}

// A name starts with a letter and goes on with letters, digits or underscores, up to 30
// characters: the alphabet plus "1234" is exactly 30 and passes, with "12345" it is 31 and fails.
// Names go unquoted into SQL statements, so nothing outside this set may get through.
TEST(ASMDiskgroupNames, Validation)
{
    for (const char* ok : {"DATA_1", "STG", "a", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"})
        EXPECT_TRUE(ASMManager::validDiskgroupName(ok)) << ok;
    for (const char* bad : {"", "1DATA", "DATA-1", "_DATA", "ABCDEFGHIJKLMNOPQRSTUVWXYZ12345", "DA TA", "D'A", "+DATA"})
        EXPECT_FALSE(ASMManager::validDiskgroupName(bad)) << bad;
}

// Values as long as a request can carry are judged, not crashed on.
TEST(ASMRequestValues, NodeListsAndDevicePaths)
{
    // A list of 20000 names and a single name of 65536 characters guard against matching that
    // recurses once per character and runs out of stack. The same long name with one bad character
    // at its end has to be refused, so the check must read to the very end.
    std::string manyNodes = "n0";
    for (int i = 1; i < 20000; ++i)
        manyNodes += ",n" + std::to_string(i);
    const std::string longName(65536, 'a');
    // Commas need a name on both sides, and a name may not begin with "-", which a tool would take
    // for an option. The string with a NUL is built with its length, since a plain literal would
    // end at that byte, and the UTF-8 literal is split so that the "c" is not read as part of the
    // hex escape.
    const struct {
        std::string nodes;
        bool valid;
    } nodeLists[] = {
        {"", true}, {"rac1", true}, {"rac1,rac2.example.com,node_3,a-b", true}, {"1rac", true},
        {manyNodes, true}, {longName, true}, {longName + ",", false},
        {",rac1", false}, {"rac1,", false}, {"rac1,,rac2", false}, {"-n", false}, {"rac1,-n", false},
        {".rac", false}, {"rac 1", false}, {"rac1;rac2", false}, {"r\xc3\xa4" "c", false},
        {std::string("ra\0c", 4), false}, {"$(touch /kdr/pwn)", false}, {"rac1\nrac2", false},
    };
    for (const auto& c : nodeLists)
        EXPECT_EQ(c.valid, ASMManager::validNodeList(c.nodes)) << c.nodes.substr(0, 40);

    // A device path has to be absolute, name something below "/" and stay within a small set of
    // characters. Blanks, quotes, "$" and line ends are refused because such paths end up in shell
    // commands, script parameters and SQL literals.
    const struct {
        std::string path;
        bool valid;
    } paths[] = {
        {"/dev/rdsk/c2t5d0s6", true}, {"/kdr/dev/disk-1.img", true}, {"/a:b+c_d", true}, {"/" + longName, true},
        {"", false}, {"/", false}, {"dev/rdsk/c2t5d0s6", false}, {"/dev/rdsk/c2t5 d0s6", false},
        {"/dev/'x'", false}, {"/dev/$(touch /kdr/pwn)", false}, {std::string("/dev/a\0b", 8), false},
        {"/dev/a\nb", false}, {"/dev/\xc3\xa4", false}, {"/" + longName + " ", false},
    };
    for (const auto& c : paths)
        EXPECT_EQ(c.valid, ASMManager::validDevicePath(c.path)) << c.path.substr(0, 40);
}

// cleanupHoldingProcess works in three rounds: it collects the holders of every device, hands the
// devices over to root, and then ends the processes whose command name contains a tag. Changing
// the owner first keeps an ended command from being started again and reopening the device.
TEST(ASMHolders, OnlyTaggedCommandsAreEndedAfterTheDevicesChangeOwner)
{
    const std::list<std::string> devices{"/dev/rdsk/c2t5d0s6", "/dev/rdsk/c2t6d0s6"};
    const std::list<std::string> tags{"kdrscan", "Backup"};
    FakeASM a;
    // fuser puts access letters behind the process numbers, so "987c" means 987 and "10234o" means
    // 10234. "1c" is pid 1 and is left out, as are "0" and "x12", which has no leading digit. An
    // answer for pid 12 is prepared below, but no call may ask for it.
    a.answer("fuser -c '/dev/rdsk/c2t5d0s6'", 0, "  987c 1c 10234o x12 0");
    // fuser returns 1 here and its output is used all the same. 987 holds both devices, so its
    // name is asked for twice, yet it is ended once.
    a.answer("fuser -c '/dev/rdsk/c2t6d0s6'", 1, "987");
    // Tags are found anywhere in the name and in any case: "kdrscan" fits the path ending in
    // KDRSCAN, and "Backup" fits "backupd". The kills come in the order of the numbers as text, so
    // 10234 goes before 987.
    a.answer("ps -o comm= -p 987", 0, "/opt/kdr/bin/KDRSCAN");
    a.answer("ps -o comm= -p 10234", 0, "backupd");
    a.answer("ps -o comm= -p 12", 0, "sleep");
    a.cleanupHoldingProcess(devices, tags);
    EXPECT_EQ((std::vector<std::string>{
                  "root: fuser -c '/dev/rdsk/c2t5d0s6'", "root: ps -o comm= -p 987", "root: ps -o comm= -p 10234",
                  "root: fuser -c '/dev/rdsk/c2t6d0s6'", "root: ps -o comm= -p 987",
                  "root: chown root:disk '/dev/rdsk/c2t5d0s6'", "root: chown root:disk '/dev/rdsk/c2t6d0s6'",
                  "root: kill -9 10234", "root: kill -9 987"}),
              a.calls)
        << "pid 1 and tokens without a leading number are never asked about; 987 is ended once";

    // A holder whose command name holds no tag (its arguments may) is left alone; without
    // tags nothing is asked, changed or ended.
    FakeASM b;
    b.answer("fuser -c '/dev/rdsk/c2t5d0s6'", 0, "4242");
    b.answer("ps -o comm= -p 4242", 0, "sleep");
    b.cleanupHoldingProcess({"/dev/rdsk/c2t5d0s6"}, tags);
    b.cleanupHoldingProcess({"/dev/rdsk/c2t5d0s6"}, {});
    // The first two entries belong to the first cleanup: the holder is a sleep, so neither the
    // owner nor the process is touched. The last entry is the second cleanup, which looks up the
    // holders but, having no tags, does not even ask for their names.
    EXPECT_EQ((std::vector<std::string>{"root: fuser -c '/dev/rdsk/c2t5d0s6'", "root: ps -o comm= -p 4242",
                                        "root: fuser -c '/dev/rdsk/c2t5d0s6'"}),
              b.calls);
}

namespace {

// A fake whose scripts folder is a temporary install folder.
struct DiskgroupFixture : public ::testing::Test {
    // Members are built before this body runs, so install already points at its temporary folder.
    // Being declared before the fake, it is also destroyed after it, and the scripts folder
    // outlives the object that writes there.
    DiskgroupFixture() { std::filesystem::create_directory(install.path() + "/kdr_scripts"); }
    std::string script(const std::string& name) const { return install.path() + "/kdr_scripts/" + name; }
    InstallDir install;
    FakeASM a;
};

}  // namespace

TEST_F(DiskgroupFixture, CreateWritesTheStatementAndKeepsIt)
{
    a.answer("asmDiskgroupExists.sql KDRSTG", 0, "KDR_SEPARATOR_TAG=0");
    a.answer("asmCreateDiskGroup_KDRSTG.sql", 0);
    a.setAUSize(8);
    EXPECT_EQ(0, a.createDiskgroup({"/dev/rdsk/c2t1d0s6", "/dev/rdsk/c2t2d0s6"}, "KDRSTG", "ORCL", "11.2.0.4", ""));
    EXPECT_EQ("set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
              "set linesize 32767\nWHENEVER SQLERROR EXIT FAILURE\n"
              "create diskgroup KDRSTG external redundancy disk '/dev/rdsk/c2t1d0s6','/dev/rdsk/c2t2d0s6'\n"
              " ATTRIBUTE  'au_size' = '8M','COMPATIBLE.ASM' = '19.0.0.0.0','COMPATIBLE.RDBMS' = '11.2.0.4';\nexit;",
              TempDir::read(script("asmCreateDiskGroup_KDRSTG.sql")));
    // Unlike the update scripts in later tests, this one stays on disk after the run, readable and
    // with mode 0755, so the statement that created the group can still be looked up.
    struct stat st;
    ASSERT_EQ(0, ::stat(script("asmCreateDiskGroup_KDRSTG.sql").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"asmDiskgroupExists.sql KDRSTG", "asmCreateDiskGroup_KDRSTG.sql"}), a.calls);

    // Release 10: no attributes; a refused create by ASM is 5145.
    FakeASM old;
    // It writes to the same script name as the first half, so finding the short statement shows
    // that the older file was replaced. Release 10 does not know the attributes, and leaving them
    // out is decided by the client version, even though the object's own version says 19.
    old.client = "Release 10.2.0.4.0 - Production";
    old.answer("asmDiskgroupExists.sql KDRSTG", 0, "KDR_SEPARATOR_TAG=1");
    old.answer("asmCreateDiskGroup_KDRSTG.sql", 1, "ORA-15030");
    EXPECT_EQ(5145, old.createDiskgroup({"/dev/rdsk/c2t1d0s6"}, "KDRSTG", "", "", "10.2"));
    EXPECT_NE(std::string::npos, TempDir::read(script("asmCreateDiskGroup_KDRSTG.sql"))
                                     .find("\ncreate diskgroup KDRSTG external redundancy disk '/dev/rdsk/c2t1d0s6'\n;\nexit;"));
    EXPECT_EQ("sysdba", old.getRole());
    EXPECT_EQ("sysasm", a.getRole());

    // Refused: nothing written, nothing run.
    const struct {
        std::list<std::string> devices;
        const char* dg;
        const char* db;
        const char* asmv;
    } refused[] = {
        {{"/dev/a'b"}, "KDRSTG2", "", ""},   {{"dev/a"}, "KDRSTG2", "", ""},
        {{"/dev/a"}, "KDR STG", "", ""},     {{"/dev/a"}, "KDRSTG2", "11.2'", ""},
        {{"/dev/a"}, "KDRSTG2", "", "12;"},  {{}, "KDRSTG2", "", ""},
    };
    // Each row spoils one argument: the devices, the group name, the database version or the ASM
    // version. All of them share the code 5145 with a create that ASM refused, so the empty list
    // of calls is what shows that nothing was started.
    for (const auto& c : refused) {
        FakeASM f;
        EXPECT_EQ(5145, f.createDiskgroup(c.devices, c.dg, "", c.db, c.asmv)) << c.dg;
        EXPECT_TRUE(f.calls.empty()) << c.dg;
    }
    EXPECT_FALSE(std::filesystem::exists(script("asmCreateDiskGroup_KDRSTG2.sql")));
}

TEST_F(DiskgroupFixture, DismountSwitchLockForcedFallbackAndStartupList)
{
    // While this lock exists, unmounting and dropping report success without doing anything. The 0
    // therefore does not prove that the group is gone; a caller that needs to know has to ask for
    // its state or for the lock.
    install.write("touch/.stg_switch.conf", "DB_REBALANCE=NO");
    EXPECT_EQ(0, a.unmountDiskgroup("STG", false, true));
    EXPECT_EQ(0, a.dropDiskgroup("STG"));
    EXPECT_TRUE(a.calls.empty()) << "a disk group in a switch is left alone";
    std::filesystem::remove(install.touch() + "/.stg_switch.conf");

    // The plain dismount is tried first and the forced one follows only if it failed. After that
    // the group is taken out of ASM's start-up list: from DATA,STG,RECO the list is written back
    // as 'DATA','RECO'. If STG is not in the list, no update is run.
    const struct {
        int plain;
        int forced;
        const char* startup;
        const char* update;  // statement of the first update; "" for none
        int result;
    } cases[] = {
        {0, 0, "KDR_SEPARATOR_TAG=DATA,STG,RECO", "alter system set asm_diskgroups='DATA','RECO';", 0},
        // ASM names are case-insensitive: the list may spell the group otherwise.
        {0, 0, "KDR_SEPARATOR_TAG=DATA,Stg,RECO", "alter system set asm_diskgroups='DATA','RECO';", 0},
        {1, 0, "KDR_SEPARATOR_TAG=STG", "alter system set asm_diskgroups='';", 0},
        {0, 0, "KDR_SEPARATOR_TAG=DATA", "", 0},
        {0, 0, "KDR_SEPARATOR_TAG=", "", 0},
        {1, 1, "KDR_SEPARATOR_TAG=STG", "alter system set asm_diskgroups='';", 5147},
    };
    for (const auto& c : cases) {
        FakeASM f;
        f.answer("asmDismountDiskgroup.sql STG", c.plain);
        f.answer("asmDismountDiskgroupForce.sql STG", c.forced);
        // The state query answers DISMOUNTED for every row. In the last row both dismounts fail,
        // yet the group is down, so the start-up list is still cleaned; the return value stays
        // 5147.
        f.answer("asmDiskgroupState.sql STG", 0, "KDR_SEPARATOR_TAG=DISMOUNTED");
        f.answer("asmDiskgroups.sql", 0, c.startup);
        f.answer("asmUpdateDiskgroups.sql", 0);
        EXPECT_EQ(c.result, f.unmountDiskgroup("STG", true, false)) << c.startup;
        const bool updated = std::find(f.calls.begin(), f.calls.end(), "asmUpdateDiskgroups.sql") != f.calls.end();
        EXPECT_EQ(*c.update != 0, updated) << c.startup;
        // The statement is read from the copy that the fake took during the run, because the file
        // itself has been deleted by the time unmountDiskgroup returns.
        if (updated) {
            EXPECT_NE(std::string::npos, f.scripts["asmUpdateDiskgroups.sql"].find(std::string("\n") + c.update + "\nexit;"))
                << f.scripts["asmUpdateDiskgroups.sql"];
        }
        EXPECT_EQ(c.plain != 0, std::find(f.calls.begin(), f.calls.end(), "asmDismountDiskgroupForce.sql STG") !=
                                    f.calls.end());
        EXPECT_FALSE(std::filesystem::exists(script("asmUpdateDiskgroups.sql"))) << "removed after the run";
    }

    // Still mounted after both dismounts: 5147 at once, the start-up list untouched.
    FakeASM mounted;
    // The short key answers the plain and the forced script alike, since both names begin with it.
    mounted.answer("asmDismountDiskgroup", 1);
    mounted.answer("asmDiskgroupState.sql STG", 0, "KDR_SEPARATOR_TAG=MOUNTED");
    EXPECT_EQ(5147, mounted.unmountDiskgroup("STG", true, false));
    EXPECT_EQ(std::find(mounted.calls.begin(), mounted.calls.end(), "asmDiskgroups.sql"), mounted.calls.end());

    // The plain update failing falls back to the scoped one.
    FakeASM scoped;
    // When the plain "alter system" fails, a second script with SCOPE=BOTH is tried, and its
    // success makes the whole cleanup a success. It has a file name of its own, so both statements
    // can be told apart in scripts.
    scoped.answer("asmDiskgroups.sql", 0, "KDR_SEPARATOR_TAG=STG,DATA");
    scoped.answer("asmUpdateDiskgroups.sql", 1);
    scoped.answer("asmUpdateDiskgroupsScope.sql", 0);
    EXPECT_EQ(0, scoped.cleanupDiskgroup("STG"));
    EXPECT_EQ("asmUpdateDiskgroupsScope.sql", scoped.calls.back());
    EXPECT_NE(std::string::npos,
              scoped.scripts["asmUpdateDiskgroupsScope.sql"].find("\nalter system set asm_diskgroups='DATA' SCOPE=BOTH;\n"));
    // An entry ASM would not have written is not copied into a statement.
    FakeASM odd;
    // The second entry contains a quote and a semicolon. The entries that stay are written back as
    // quoted literals, so one such entry stops the whole update with 5147 after the list was read,
    // and the list remains as it is.
    odd.answer("asmDiskgroups.sql", 0, "KDR_SEPARATOR_TAG=STG,DATA';drop");
    EXPECT_EQ(5147, odd.cleanupDiskgroup("STG"));
    EXPECT_EQ(1u, odd.calls.size());
}

TEST_F(DiskgroupFixture, DiskListingMountsOnlyWhenNeeded)
{
    // The expected sequence is state, start-up list, mount, disks, dismount, start-up list. The
    // list is read before the mount and again after the dismount so that the two can be compared;
    // here it is empty both times and no update follows.
    a.answer("asmDiskgroupState.sql DATA", 0, "KDR_SEPARATOR_TAG=DISMOUNTED");
    a.answer("asmMountDiskgroup.sql DATA", 0);
    a.answer("asmDiskgroupDisks.sql DATA", 0, "KDR_SEPARATOR_TAG=/dev/rdsk/a KDR_SEPARATOR_TAG=/dev/rdsk/b");
    a.answer("asmDismountDiskgroup.sql DATA", 0);
    a.answer("asmDiskgroups.sql", 0, "KDR_SEPARATOR_TAG=");
    std::list<std::string> disks;
    EXPECT_EQ(0, a.getASMDisks("DATA", disks, ""));
    EXPECT_EQ((std::list<std::string>{"/dev/rdsk/a", "/dev/rdsk/b"}), disks);
    EXPECT_EQ((std::vector<std::string>{"asmDiskgroupState.sql DATA", "asmDiskgroups.sql", "asmMountDiskgroup.sql DATA",
                                        "asmDiskgroupDisks.sql DATA", "asmDismountDiskgroup.sql DATA",
                                        "asmDiskgroups.sql"}),
              a.calls);

    FakeASM m;
    // A group that is mounted already costs two calls, the state and the listing. It is neither
    // mounted nor dismounted, so a group that is in use does not go away because somebody listed
    // its disks.
    m.answer("asmDiskgroupState.sql DATA", 0, "KDR_SEPARATOR_TAG=MOUNTED");
    m.answer("asmDiskgroupDisknames.sql DATA", 0, "KDR_SEPARATOR_TAG=DATA_0000");
    std::list<std::string> names;
    EXPECT_EQ(0, m.getASMDiskNames("DATA", names));
    EXPECT_EQ((std::list<std::string>{"DATA_0000"}), names);
    EXPECT_EQ(2u, m.calls.size());
    // This object has no answers, so the state query fails as well. An unknown state is treated
    // like a group that is not mounted, and 5143 comes from the mount that then fails.
    FakeASM none;
    EXPECT_EQ(5143, none.getASMDisks("DATA", names, "")) << "not mounted and the mount fails";
}

// A group mounted only to list its disks keeps its place in ASM's start-up list when it
// had one: listing the disks of a production group dismounted here changes nothing ASM
// reads at its next start. One that ASM listed only because of that mount leaves it again.
TEST_F(DiskgroupFixture, DiskListingKeepsTheStartupListAsItWas)
{
    const struct {
        const char* startup;  // the list before the mount, then after it
        const char* after;
        const char* update;   // statement written back; "" for none
    } cases[] = {
        {"KDR_SEPARATOR_TAG=DATA,FRA", "KDR_SEPARATOR_TAG=DATA,FRA", ""},
        {"KDR_SEPARATOR_TAG=data,Fra", "KDR_SEPARATOR_TAG=data,Fra", ""},
        {"KDR_SEPARATOR_TAG=DATA", "KDR_SEPARATOR_TAG=DATA,FRA", "alter system set asm_diskgroups='DATA';"},
        {"KDR_SEPARATOR_TAG=", "KDR_SEPARATOR_TAG=FRA", "alter system set asm_diskgroups='';"},
        // Unreadable before the mount: nothing is known to be the agent's, nothing is taken out.
        {nullptr, "KDR_SEPARATOR_TAG=DATA,FRA", ""},
    };
    for (const auto& c : cases) {
        FakeASM f;
        f.answer("asmDiskgroupState.sql FRA", 0, "KDR_SEPARATOR_TAG=DISMOUNTED");
        // Both answers use the same key, so the first is consumed by the read before the mount and
        // the second serves the read after the dismount. A row with no first list gets a failing
        // read in its place.
        if (c.startup)
            f.answer("asmDiskgroups.sql", 0, c.startup);
        else
            f.answer("asmDiskgroups.sql", 1, "ORA-01034");
        f.answer("asmDiskgroups.sql", 0, c.after);
        f.answer("asmMountDiskgroup.sql FRA", 0);
        f.answer("asmDiskgroupDisks.sql FRA", 0, "KDR_SEPARATOR_TAG=/dev/rdsk/f1");
        f.answer("asmDismountDiskgroup.sql FRA", 0);
        f.answer("asmUpdateDiskgroups.sql", 0);
        std::list<std::string> disks;
        const char* shown = c.startup ? c.startup : "(unreadable)";
        EXPECT_EQ(0, f.getASMDisks("FRA", disks, "")) << shown;
        EXPECT_EQ((std::list<std::string>{"/dev/rdsk/f1"}), disks) << shown;
        EXPECT_NE(f.calls.end(), std::find(f.calls.begin(), f.calls.end(), "asmDismountDiskgroup.sql FRA")) << shown;
        // An entry in scripts exists only if the update ran, so it doubles as the sign that the
        // list was written. For the row that goes from DATA to DATA,FRA the statement has to put
        // back DATA alone.
        const bool updated = f.scripts.count("asmUpdateDiskgroups.sql") != 0;
        EXPECT_EQ(*c.update != 0, updated) << shown;
        if (updated) {
            EXPECT_NE(std::string::npos, f.scripts["asmUpdateDiskgroups.sql"].find(std::string("\n") + c.update + "\nexit;"))
                << f.scripts["asmUpdateDiskgroups.sql"];
        }
    }
}

namespace {

// ASM's start-up list as sqlplus would keep it: read by asmDiskgroups.sql, set by the
// generated update scripts as they stand on disk when they run.
struct StartupListASM : FakeASM {
    // The list and its mutex belong to the test and are held by reference, so two objects see one
    // start-up list, as two jobs on one ASM would. The mutex protects single reads and writes of
    // the string and does not make a read followed by an update one step.
    StartupListASM(std::mutex& m, std::string& list) : m_(m), list_(list) {}
    int executeASMSql(const std::string& file, std::string params, std::string& result, bool processResults) override
    {
        if (file == "asmDiskgroups.sql") {
            std::lock_guard<std::mutex> lock(m_);
            result = "KDR_SEPARATOR_TAG=" + list_;
            return 0;
        }
        if (file.rfind("asmUpdateDiskgroups", 0) != 0)
            return FakeASM::executeASMSql(file, params, result, processResults);
        if (duringRun) {
            // The hook is taken out before it is called, so it runs once even if that object runs
            // another update later. It runs before the script is opened: if the other job replaced
            // or deleted the shared file in the meantime, this run would see it.
            auto other = duringRun;
            duringRun = nullptr;
            other();
        }
        if (!std::filesystem::exists(sqlfilePath(file)))
            return 1;  // SP2-0310: unable to open file
        const std::string text = TempDir::read(sqlfilePath(file));
        // "asm_diskgroups=" is 15 characters long, and the value ends at the first ";" or blank,
        // which also leaves out a SCOPE clause. From asm_diskgroups='DATA','STGB'; it takes
        // 'DATA','STGB', and without the quotes the list becomes DATA,STGB.
        const size_t at = text.find("asm_diskgroups=");
        std::string value = text.substr(at + 15, text.find_first_of("; ", at) - at - 15);
        value.erase(std::remove(value.begin(), value.end(), '\''), value.end());
        std::lock_guard<std::mutex> lock(m_);
        list_ = value;
        return 0;
    }
    std::function<void()> duringRun;
    std::mutex& m_;
    std::string& list_;
};

}  // namespace

// Two jobs taking their staging groups out of the start-up list at once: each update
// runs its own statement on the list the other left, and both groups are gone.
TEST_F(DiskgroupFixture, StartupListCleanupsOfTwoJobsBothHold)
{
    std::mutex m;
    // If the jobs take turns, the first turns this list into DATA,STGB and the second into DATA.
    // If both read it before either wrote, the later write would bring back the group that the
    // other had removed.
    std::string list = "DATA,STGA,STGB";
    StartupListASM a(m, list), b(m, list);
    std::mutex doneM;
    std::condition_variable doneCv;
    bool done = false;
    int rcB = -1;
    std::thread second;
    // B starts while A's update runs, and is given half a second to get in A's way.
    a.duringRun = [&]() {
        // The second job starts at the most delicate moment, when the first has read the list and
        // written its script but has not run it. Code that makes the jobs take turns holds the
        // second one back here.
        second = std::thread([&]() {
            rcB = b.cleanupDiskgroup("STGB");
            std::lock_guard<std::mutex> lock(doneM);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock<std::mutex> lock(doneM);
        // The wait has a limit because a second job that is held back cannot finish while the
        // first is still inside its update. Waiting for it without a limit would be a deadlock;
        // after 500 ms the first job goes on and then lets the other in.
        doneCv.wait_for(lock, std::chrono::milliseconds(500), [&]() { return done; });
    };
    EXPECT_EQ(0, a.cleanupDiskgroup("STGA"));
    // rcB is written by the other thread without the lock; the join orders that write before the
    // read below and makes sure that the list has reached its final state.
    second.join();
    EXPECT_EQ(0, rcB);
    EXPECT_EQ("DATA", list);
    EXPECT_FALSE(std::filesystem::exists(script("asmUpdateDiskgroups.sql")));
    EXPECT_FALSE(std::filesystem::exists(script("asmUpdateDiskgroupsScope.sql")));
}

TEST_F(DiskgroupFixture, DiskChangesRefuseWhatWouldAlterTheStatement)
{
    a.answer("asmAddDiskToDiskgroup.sql STG /dev/rdsk/c3t0d0s6", 0);
    a.answer("asmDropDiskFromDiskgroup.sql STG STG_0001", 0);
    a.answer("asmRebalanceDiskgroup.sql STG 1024", 0);
    // The plain drop fails and the forced one succeeds, so dropDiskgroup returns 0. For a mount
    // there is no such second way, and its failure comes back as 5146.
    a.answer("asmDropDiskgroup.sql STG", 1);
    a.answer("asmDropDiskgroupForce.sql STG", 0);
    a.answer("asmMountDiskgroup.sql STG", 1);
    EXPECT_EQ(0, a.addDiskToDiskgroup("STG", "/dev/rdsk/c3t0d0s6"));
    EXPECT_EQ(0, a.dropDiskFromDiskgroup("STG", "STG_0001"));
    EXPECT_EQ(0, a.rebalanceDiskgroup("STG", "1024"));
    EXPECT_EQ(0, a.dropDiskgroup("STG"));
    EXPECT_EQ(5146, a.mountDiskgroup("STG"));
    // The number of calls is noted after the requests that ran. All the refused ones that follow
    // must leave it unchanged, which shows that they were turned down before any script started.
    const size_t ran = a.calls.size();
    EXPECT_EQ(5149, a.addDiskToDiskgroup("STG", "/dev/x;y"));
    EXPECT_EQ(5149, a.addDiskToDiskgroup("STG", "/dev/x /dev/y"));
    EXPECT_EQ(5150, a.dropDiskFromDiskgroup("STG", "STG_0001 force"));
    // 1024 was accepted above and 1025 is one past the ceiling. For the short form of
    // rebalanceDiskgroup a bad power gives 5151, the same code whether the number is too large,
    // negative or too high for the release.
    EXPECT_EQ(5151, a.rebalanceDiskgroup("STG", "1025"));
    EXPECT_EQ(5151, a.rebalanceDiskgroup("STG", "-1"));
    EXPECT_EQ(5148, a.dropDiskgroup("STG including contents"));
    // This form takes lists of disks to add and to drop. Paths go into the statement in quotes and
    // disk names without them, so a quote is refused in either list, with 5800.
    EXPECT_EQ(5800, a.rebalanceDiskgroup("STG", "4", {"/dev/a'"}, {"STG_0000"}));
    EXPECT_EQ(5800, a.rebalanceDiskgroup("STG", "4", {"/dev/a"}, {"'STG_0000'"}));
    EXPECT_EQ(5478, a.updateAttribute("STG", "au_size", "4"));
    EXPECT_EQ(5478, a.updateAttribute("STG", "compatible.asm", "12.1'"));
    EXPECT_EQ(ran, a.calls.size());
    a.setVersion("11.1.0.7.0");
    EXPECT_EQ(5151, a.rebalanceDiskgroup("STG", "12")) << "above the release's ceiling";

    a.answer("asmRebalance_STG.sql", 0);
    // Adding, dropping and rebalancing are one statement, so ASM moves the data once, from the old
    // disks to the new ones. As two statements they would start two rebalances, and after a
    // failure in between the group would be left half changed.
    EXPECT_EQ(0, a.rebalanceDiskgroup("STG", "4", {"/dev/rdsk/n1", "/dev/rdsk/n2"}, {"STG_0000", "STG_0001"}));
    EXPECT_NE(std::string::npos, TempDir::read(script("asmRebalance_STG.sql"))
                                     .find("alter diskgroup STG add disk  '/dev/rdsk/n1','/dev/rdsk/n2'\n drop disk  "
                                           "STG_0000,STG_0001\n rebalance power 4 nowait;\nexit;"));
    // With no answer for the script, the run itself fails and gives 5801, as opposed to the 5800
    // for values that were refused before anything was written.
    FakeASM failing;
    EXPECT_EQ(5801, failing.rebalanceDiskgroup("STG", "4", {"/dev/rdsk/n1"}, {"STG_0000"}));
}

TEST_F(DiskgroupFixture, CompatibilityIsOnlyRaised)
{
    const struct {
        const char* current;
        int readStatus;
        const char* target;
        bool updated;
    } cases[] = {
        {"KDR_SEPARATOR_TAG=12.2.0.1", 0, "12.1", false},
        {"KDR_SEPARATOR_TAG=12.1.0.0", 0, "12.1", false},
        {"KDR_SEPARATOR_TAG=11.2.0.2", 0, "12.1", true},
        {"", 1, "12.1", true},
    };
    for (const auto& c : cases) {
        FakeASM f;
        f.answer("asmDiskgroupCompatibility.sql STG", c.readStatus, c.current);
        f.answer("asmUpdateDiskGroup_STG.sql", 0);
        EXPECT_EQ(0, f.updateAsmCompatibility("STG", c.target, "")) << c.current;
        EXPECT_EQ(c.updated, f.calls.back() == "asmUpdateDiskGroup_STG.sql") << c.current;
        if (c.updated) {
            EXPECT_NE(std::string::npos,
                      f.scripts["asmUpdateDiskGroup_STG.sql"].find("\nalter diskgroup STG set attribute 'compatible.asm'='12.1';\n"));
        }
    }
    FakeASM f;
    f.answer("asmDiskgroupCompatibility.sql STG", 0, "KDR_SEPARATOR_TAG=19.0.0.0.0");
    f.answer("asmDiskgroupDatabaseCompatibility.sql STG", 0, "KDR_SEPARATOR_TAG=11.2.0.4");
    f.answer("asmUpdateDiskGroup_STG.sql", 1, "ORA-15242");
    EXPECT_EQ(5478, f.updateAsmCompatibility("STG", "", "12.1.0.2")) << "ASM part from the software version";
    EXPECT_FALSE(std::filesystem::exists(script("asmUpdateDiskGroup_STG.sql")));
    // For a release 10 client the method returns 0 without asking anything, since such groups are
    // created without these attributes in the first place.
    FakeASM old;
    old.client = "Release 10.2.0.4.0";
    EXPECT_EQ(0, old.updateAsmCompatibility("STG", "11.2", "11.2"));
    EXPECT_TRUE(old.calls.empty());
}

TEST_F(DiskgroupFixture, GeneratedNames)
{
    // A fixed seed makes the random letters repeat from run to run, so a failure can be
    // reproduced.
    std::srand(7);
    a.answer("asmDiskgroupExists.sql", 0, "KDR_SEPARATOR_TAG=0");
    const struct {
        const char* base;
        const char* prefix;
    } cases[] = {{"ORCLDB01", "ORCLDB_"}, {"db", "db_"}, {"", ""}};
    // Names have 17 characters. Up to six characters of the base and an underscore come first and
    // random letters fill the rest: "ORCLDB01" gives "ORCLDB_" and 10 letters, "db" gives "db_"
    // and 14. An empty base has no underscore and yields 17 letters.
    for (const auto& c : cases) {
        const std::string name = a.generateDGName(c.base);
        ASSERT_EQ(17u, name.size()) << c.base;
        EXPECT_EQ(c.prefix, name.substr(0, std::strlen(c.prefix)));
        EXPECT_EQ(std::string::npos, name.find_first_not_of("abcdefghijklmnopqrstuvwxy", std::strlen(c.prefix)));
        EXPECT_TRUE(ASMManager::validDiskgroupName(name.empty() ? "x" : name) || *c.base == 0) << name;
    }
    // Every proposed name is reported as existing. The search gives up after 511 tries and returns
    // an empty name, which callers have to treat as a failure.
    FakeASM taken;
    taken.answer("asmDiskgroupExists.sql", 0, "KDR_SEPARATOR_TAG=1");
    EXPECT_EQ("", taken.generateDGName("STG"));
    EXPECT_EQ(511u, taken.calls.size());
    // A name ASM could not be asked about is not taken as free, nor asked about again.
    for (const auto& answer : {std::make_pair(1, "ORA-01034: ORACLE not available"),
                               std::make_pair(0, "KDR_SEPARATOR_TAG=ORA-01034")}) {
        FakeASM unasked;
        // Both a failed query and a successful one whose value is an ORA text count as no answer.
        // One call is enough to stop: if ASM is down, trying hundreds of further names would only
        // repeat the same error.
        unasked.answer("asmDiskgroupExists.sql", answer.first, answer.second);
        EXPECT_EQ("", unasked.generateDGName("STG")) << answer.second;
        EXPECT_EQ(1u, unasked.calls.size()) << answer.second;
    }
}

// removeCRSStartDependency and its stop counterpart read the resource, rewrite one attribute
// without the disk group, send it with crsctl modify and read the resource again to see that the
// group is gone. The three calls per changed row are these steps.
TEST(ASMCrsDependencies, RemovalRewritesTheAttributeAndVerifies)
{
    const std::string dbStatus = "crsctl status resource 'ora.orcl.db' -f";
    // Entries may carry prefixes such as global: or uniform: in either order, and the group's name
    // is matched whole and without regard to case, so STG does not take STG2 with it. A list that
    // loses its last entry disappears with its keyword, and each list that stays is followed by a
    // blank, hence the one before the closing quote.
    const struct {
        const char* dg;
        bool start;
        const char* before;
        const char* value;  // what crsctl receives after -attr; "" when nothing is modified
    } cases[] = {
        {"STG", true,
         "START_DEPENDENCIES=hard(ora.DATA.dg,ora.STG.dg) weak(type:ora.listener.type) pullup(ora.DATA.dg,ora.STG.dg)",
         "START_DEPENDENCIES='hard(ora.DATA.dg) weak(type:ora.listener.type) pullup(ora.DATA.dg) '"},
        {"STG", true, "START_DEPENDENCIES=hard(ora.DATA.dg,global:ora.STG.dg) pullup(global:ora.STG.dg)",
         "START_DEPENDENCIES='hard(ora.DATA.dg) '"},
        {"stg", true, "START_DEPENDENCIES=hard(ora.STG.dg,uniform:ora.DATA.dg)",
         "START_DEPENDENCIES='hard(uniform:ora.DATA.dg) '"},
        {"STG", true, "START_DEPENDENCIES=hard(global:uniform:ora.STG.dg,ora.STG2.dg)",
         "START_DEPENDENCIES='hard(ora.STG2.dg) '"},
        {"STG", false, "STOP_DEPENDENCIES=hard(intermediate:ora.asm,shutdown:ora.STG.dg)",
         "STOP_DEPENDENCIES='hard(intermediate:ora.asm) '"},
        {"STG", true, "START_DEPENDENCIES=hard(uniform:global:ora.STG.dg,ora.DATA.dg) pullup(uniform:global:ora.STG.dg)",
         "START_DEPENDENCIES='hard(ora.DATA.dg) '"},
        {"STG", false, "STOP_DEPENDENCIES=hard(intermediate:ora.asm,uniform:global:shutdown:ora.STG.dg)",
         "STOP_DEPENDENCIES='hard(intermediate:ora.asm) '"},
        {"STG", true, "START_DEPENDENCIES=hard(ora.FRA_TEMPLATE.dg,ora.STG.dg) pullup(ora.X_RTE_INTERNAL.dg,ora.STG.dg)",
         "START_DEPENDENCIES='hard(ora.FRA_TEMPLATE.dg) pullup(ora.X_RTE_INTERNAL.dg) '"},
        {"STG", true, "START_DEPENDENCIES=hard(ora.DATA.dg,ora.STG2.dg)", ""},
        {"STG", true, "TYPE=ora.database.type", ""},
    };
    for (const auto& c : cases) {
        FakeASM a;
        a.answer(dbStatus, 0, std::string("NAME=ora.orcl.db\n") + c.before + "\nSTART_DEPENDENCIES_RTE_INTERNAL=x");
        // This second answer is what the resource shows after the change. It no longer names the
        // group, which is the condition for the result 0.
        a.answer(dbStatus, 0, "NAME=ora.orcl.db\nSTART_DEPENDENCIES=hard(ora.DATA.dg)\nSTOP_DEPENDENCIES=hard(x)");
        a.answer("crsctl modify resource", 0);
        EXPECT_EQ(0, c.start ? a.removeCRSStartDependency(c.dg, "ora.orcl.db")
                             : a.removeCRSStopDependency(c.dg, "ora.orcl.db"))
            << c.before;
        if (*c.value) {
            ASSERT_EQ(3u, a.calls.size()) << c.before;
            // The value is quoted twice: the inner quotes are for crsctl, which reads the
            // attribute's value between them, and ShellUtil::quote then makes the whole assignment
            // one word for the shell.
            EXPECT_EQ("crsctl modify resource 'ora.orcl.db' -attr " + ShellUtil::quote(c.value) + " -f -unsupported",
                      a.calls[1]);
        } else {
            EXPECT_EQ(1u, a.calls.size()) << c.before;
        }
    }

    FakeASM failing;
    // Without an answer the resource cannot be read, which gives 5160. Once it can be read, a
    // modify that fails gives 5161, and so does one that claims success while the second read
    // still names the group.
    EXPECT_EQ(5160, failing.removeCRSStartDependency("STG", "ora.orcl.db"));
    failing.answer(dbStatus, 0, "START_DEPENDENCIES=hard(ora.STG.dg,ora.DATA.dg)");
    EXPECT_EQ(5161, failing.removeCRSStartDependency("STG", "ora.orcl.db")) << "the modify fails";
    FakeASM kept;
    kept.answer(dbStatus, 0, "START_DEPENDENCIES=hard(ora.STG.dg,ora.DATA.dg)");
    kept.answer("crsctl modify resource", 0);
    EXPECT_EQ(5161, kept.removeCRSStartDependency("STG", "ora.orcl.db")) << "still listed afterwards";
    FakeASM refused;
    EXPECT_EQ(5160, refused.removeCRSStartDependency("STG", "ora.orcl.db;reboot"));
    EXPECT_TRUE(refused.calls.empty());
}

TEST(ASMCrsDependencies, EveryDatabaseIsProcessed)
{
    FakeASM a;
    a.answer("crsctl status resource -w \"TYPE = ora.database.type\"", 0,
             "NAME=ora.a.db\nTYPE=ora.database.type\n\nNAME=ora.b.db\nTYPE=ora.database.type\n\nNAME=ora.c.db");
    for (const char* db : {"a", "b", "c"}) {
        const std::string status = std::string("crsctl status resource 'ora.") + db + ".db' -f";
        a.answer(status, 0, "START_DEPENDENCIES=hard(ora.DATA.dg,ora.STG.dg)\nSTOP_DEPENDENCIES=hard(ora.DATA.dg)");
    }
    // This answer has to come before the general one for "crsctl modify resource", since the first
    // matching prefix wins; in the other order the refusal for b would never be used.
    a.answer("crsctl modify resource 'ora.b.db'", 1);
    a.answer("crsctl modify resource", 0);
    // The status texts keep naming STG after a change, so the removals fail their check even where
    // the modify worked. What matters is the count of three: a failure on one database must not
    // keep the next ones from being processed, and the error still comes back at the end.
    EXPECT_EQ(5161, a.removeCRSStartDependency("STG"));
    EXPECT_EQ(3, std::count_if(a.calls.begin(), a.calls.end(), [](const std::string& c) {
                  return c.compare(0, 22, "crsctl modify resource") == 0;
              }));

    InstallDir install;
    install.write("touch/.stg_switch.conf", "DB_REBALANCE=NO");
    FakeASM b;
    EXPECT_EQ(0, b.removeCRSStartDependency("STG"));
    EXPECT_EQ(0, b.clearCRSResource("STG"));
    EXPECT_TRUE(b.calls.empty()) << "a disk group in a switch keeps its resources";
}

// Two jobs that each take a staging group out of one database's dependencies at once: the
// second write must not bring back the group the first took out.
TEST(ASMCrsDependencies, TwoRemovalsFromOneResourceAtOnceBothHold)
{
    // Plays a cluster with a single resource whose start attribute really changes, so that the
    // second job reads what the first one wrote. The mutex guards the string and the counter,
    // while the order of the jobs is left to the code under test.
    struct OneResource : FakeASM {
        std::mutex m;
        std::condition_variable cv;
        int reads = 0;
        std::string start = "hard(ora.DATA.dg,ora.STG1.dg,ora.STG2.dg)";
        int executeASMCmdLines(const std::string& command, std::string& output, bool) override
        {
            std::unique_lock<std::mutex> hold(m);
            if (command == "crsctl status resource 'ora.orcl.db' -f") {
                // The answer is built before the wait, so the first reader gets the text as it was
                // when it asked, even if the other job changes the attribute meanwhile. That is
                // how two jobs would come to rewrite the same old list.
                output = "NAME=ora.orcl.db\nSTART_DEPENDENCIES=" + start + "\n";
                // The first read waits a while for the other job's, as a slow crsctl would.
                if (++reads == 1)
                    cv.wait_for(hold, std::chrono::milliseconds(500), [&] { return reads > 1; });
                cv.notify_all();
                return 0;
            }
            // These are the doubly quoted ends of the value: inside a shell word in single quotes,
            // an inner quote is written as '\''. Cutting between them yields the bare value, for
            // instance "hard(ora.DATA.dg,ora.STG2.dg) " after the first removal.
            const std::string open = "-attr 'START_DEPENDENCIES='\\''", close = "'\\'''";
            const size_t at = command.find(open);
            if (command.compare(0, 22, "crsctl modify resource") != 0 || at == std::string::npos)
                return 1;
            const size_t from = at + open.size();
            start = command.substr(from, command.find(close, from) - from);
            return 0;
        }
    } cluster;
    int first = -1, second = -1;
    // Both threads use the same object, so whatever makes the removals take turns has to work
    // between threads of one process and not just between separate managers.
    std::thread a([&] { first = cluster.removeCRSStartDependency("STG1", "ora.orcl.db"); });
    std::thread b([&] { second = cluster.removeCRSStartDependency("STG2", "ora.orcl.db"); });
    a.join();
    b.join();
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    EXPECT_EQ("hard(ora.DATA.dg) ", cluster.start);
}

TEST(ASMCrsDependencies, SavedAttributesSpfileDiskgroupsAndHealth)
{
    FakeASM a;
    // For the database ORCL the staging groups are KDRORCL and KDRORCL with an underscore and a
    // suffix. Such an entry is left out when it has a prefix like global:, so KDRORCL_1 goes here,
    // while the plain ora.KDRORCL.dg in the first list stays. The second list holds nothing else
    // and vanishes with its keyword.
    a.answer("crsctl status resource 'ora.orcl.db' -f | grep -i -w START_DEPENDENCIES", 0,
             "START_DEPENDENCIES=hard(ora.DATA.dg,global:ora.KDRORCL_1.dg,ora.KDRORCL.dg)  "
             "pullup(global:uniform:ora.KDRORCL.dg)");
    EXPECT_EQ("START_DEPENDENCIES=hard(ora.DATA.dg,ora.KDRORCL.dg)", a.getCRSStartDependency("ORCL"));
    // The staging group's entry first, alone or last in its group: the saved text is one
    // the cluster takes back as it was, less that entry.
    const struct {
        const char* attribute;
        const char* saved;
    } staged[] = {
        {"START_DEPENDENCIES=hard(global:uniform:ora.KDRORCL.dg,ora.DATA.dg) pullup(ora.DATA.dg)",
         "START_DEPENDENCIES=hard(ora.DATA.dg) pullup(ora.DATA.dg)"},
        {"START_DEPENDENCIES=hard(ora.DATA.dg) pullup(global:ora.KDRORCL.dg)", "START_DEPENDENCIES=hard(ora.DATA.dg)"},
        {"START_DEPENDENCIES=hard(global:ora.KDRORCL_1.dg) weak(type:ora.listener.type) pullup:always(ora.FRA.dg)",
         "START_DEPENDENCIES=weak(type:ora.listener.type) pullup:always(ora.FRA.dg)"},
        {"START_DEPENDENCIES=hard(ora.DATA.dg,ora.FRA.dg,uniform:global:ora.KDRORCL.dg)",
         "START_DEPENDENCIES=hard(ora.DATA.dg,ora.FRA.dg)"},
        {"START_DEPENDENCIES=hard(ora.DATA.dg,global:ora.KDRORCL.dg,ora.FRA.dg)",
         "START_DEPENDENCIES=hard(ora.DATA.dg,ora.FRA.dg)"},
        {"START_DEPENDENCIES=hard(global:ora.KDRORCL2.dg)", "START_DEPENDENCIES=hard(global:ora.KDRORCL2.dg)"},
    };
    for (const auto& c : staged) {
        FakeASM f;
        // The longer key must be added first. The second key is a prefix of the same pipeline
        // without its last grep, so in the other order it would answer the check that
        // setCRSDependency makes after the change.
        f.answer("crsctl status resource 'ora.orcl.db' -f | grep -i -w START_DEPENDENCIES | grep 'orcl'", 1);
        f.answer("crsctl status resource 'ora.orcl.db' -f | grep -i -w START_DEPENDENCIES", 0,
                 std::string(c.attribute) + "\n");
        const std::string saved = f.getCRSStartDependency("ORCL");
        EXPECT_EQ(c.saved, saved) << c.attribute;
        // The modify has no answer and the check finds nothing, so the result is 1. The test is
        // after the command text: the saved attribute has to go back to crsctl unchanged, split at
        // its first "=" and quoted in the same two layers.
        EXPECT_EQ(1, f.setCRSDependency("ORCL", saved));
        const std::string value = saved.substr(saved.find('=') + 1);
        ASSERT_EQ(3u, f.calls.size()) << c.attribute;
        EXPECT_EQ("crsctl modify resource 'ora.orcl.db' -attr " + ShellUtil::quote("START_DEPENDENCIES='" + value + "'") +
                      " -f -unsupported",
                  f.calls[1])
            << c.attribute;
    }
    // Names are added to the set that is passed in, so FRA stays although the attribute does not
    // mention it. KDRORCL_1 is missing because it is already gone from the dependency text.
    std::set<std::string> groups{"FRA"};
    EXPECT_EQ(0, a.getCRSDiskgroups("ORCL", groups));
    EXPECT_EQ((std::set<std::string>{"DATA", "FRA", "KDRORCL"}), groups);
    FakeASM upperCase;
    // Resource names are case-sensitive while database names are given in either case. The
    // lower-case name is tried first and fails here; the upper-case one answers, which makes two
    // calls.
    upperCase.answer("crsctl status resource 'ora.ORCL.db' -f | grep -i -w STOP_DEPENDENCIES", 0,
                     "STOP_DEPENDENCIES=hard(x)");
    EXPECT_EQ("STOP_DEPENDENCIES=hard(x)", upperCase.getCRSStopDependency("orcl"));
    EXPECT_EQ(2u, upperCase.calls.size());

    FakeASM set;
    // A saved text needs the form NAME=VALUE, and the value may not contain a quote, since it is
    // put between quotes for crsctl. Both texts are turned down before any command is run.
    EXPECT_EQ(1, set.setCRSDependency("ORCL", "START_DEPENDENCIES"));
    EXPECT_EQ(1, set.setCRSDependency("ORCL", "START_DEPENDENCIES=hard(x)'; reboot '"));
    EXPECT_TRUE(set.calls.empty());
    set.answer("crsctl status resource 'ora.orcl.db' -f | grep -i -w START_DEPENDENCIES | grep 'orcl'", 1);
    EXPECT_EQ(1, set.setCRSDependency("ORCL", "START_DEPENDENCIES=hard(ora.DATA.dg)"));
    ASSERT_EQ(2u, set.calls.size());
    EXPECT_EQ("crsctl modify resource 'ora.orcl.db' -attr " + ShellUtil::quote("START_DEPENDENCIES='hard(ora.DATA.dg)'") +
                  " -f -unsupported",
              set.calls[0]);

    // An attribute is set as one quoted word and read back: taken only when the resource
    // then holds it; a value that could leave its quotes is never sent.
    {
        FakeASM f;
        f.answer("crsctl modify resource", 0);
        f.answer("crsctl status resource 'ora.orcl.db' -f", 0, "NAME=ora.orcl.db\nSPFILE=+NEW/orcl/spfileorcl.ora\n");
        EXPECT_EQ(0, f.setCRSAttribute("ora.orcl.db", "SPFILE", "+NEW/orcl/spfileorcl.ora"));
        EXPECT_EQ("crsctl modify resource 'ora.orcl.db' -attr " + ShellUtil::quote("SPFILE='+NEW/orcl/spfileorcl.ora'") +
                      " -f -unsupported",
                  f.calls[0]);
    }
    FakeASM refused;
    refused.answer("crsctl modify resource", 1, "CRS-4000: Command Modify failed, or completed with errors.");
    EXPECT_NE(0, refused.setCRSAttribute("ora.orcl.db", "SPFILE", "+NEW/orcl/spfileorcl.ora"));
    // crsctl reports success, but the resource still shows the old parameter file. The method
    // compares what it reads back with what it set, so a change that did not take effect is not
    // reported as done.
    FakeASM unchanged;
    unchanged.answer("crsctl modify resource", 0);
    unchanged.answer("crsctl status resource 'ora.orcl.db' -f", 0, "NAME=ora.orcl.db\nSPFILE=+DATA/orcl/spfileorcl.ora\n");
    EXPECT_NE(0, unchanged.setCRSAttribute("ora.orcl.db", "SPFILE", "+NEW/orcl/spfileorcl.ora"));
    FakeASM hostile;
    EXPECT_EQ(-1, hostile.setCRSAttribute("ora.orcl.db", "SPFILE", "+NEW/x'; reboot '"));
    EXPECT_EQ(-1, hostile.setCRSAttribute("ora.orcl.db", "SPFILE", "+NEW/x\ny"));
    EXPECT_EQ(-1, hostile.setCRSAttribute("ora.orcl.db", "spfile;x", "+NEW/x"));
    EXPECT_TRUE(hostile.calls.empty());

    static const char* const kUp = "CRS-4638: Oracle High Availability Services is online\n"
                                   "CRS-4537: Cluster Ready Services is online\n"
                                   "CRS-4529: Cluster Synchronization Services is online\n"
                                   "CRS-4533: Event Manager is online\n";
    static const char* const kCrsDown = "CRS-4638: Oracle High Availability Services is online\n"
                                        "CRS-4535: Cannot communicate with Cluster Ready Services\n"
                                        "CRS-4530: Communications failure contacting Cluster Synchronization "
                                        "Services daemon\n"
                                        "CRS-4534: Cannot communicate with Event Manager\n";
    // Healthy means that status 0 comes with either the online lines of the cluster services or
    // the older "appears healthy" lines. High Availability Services alone is not enough, nor are
    // services running in exclusive mode or an empty answer; these give 5708. A failing status is
    // returned as it is, with a text in front of the output.
    const struct {
        int status;
        const char* output;
        int result;
        const char* message;
    } health[] = {
        {0, kUp, 0, "kept"},
        {0, "CSS appears healthy\nCRS appears healthy\nEVM appears healthy\n", 0, "kept"},
        {0, "CRS-4535: Cluster Ready Services offline", 5708, "CRS-4535: Cluster Ready Services offline"},
        {1, "CRS-4639", 1, "error checking crsctl statusCRS-4639"},
        // What crsctl prints when a daemon is down: no "offline" anywhere.
        {0, kCrsDown, 5708, kCrsDown},
        {0, "CRS-4639: Could not contact Oracle High Availability Services\n", 5708,
         "CRS-4639: Could not contact Oracle High Availability Services\n"},
        {0, "CRS-4638: Oracle High Availability Services is online\n", 5708,
         "CRS-4638: Oracle High Availability Services is online\n"},
        {0, "CRS-4638: Oracle High Availability Services is online\nCRS-4692: Cluster Ready Services is online in "
            "exclusive mode\nCRS-4529: Cluster Synchronization Services is online\n",
         5708,
         "CRS-4638: Oracle High Availability Services is online\nCRS-4692: Cluster Ready Services is online in "
         "exclusive mode\nCRS-4529: Cluster Synchronization Services is online\n"},
        {0, "", 5708, ""},
    };
    for (const auto& c : health) {
        FakeASM f;
        f.answer("crsctl check crs", c.status, c.output);
        // In the healthy rows the message must still read "kept", so callers may show it only when
        // the result is not 0. Otherwise it carries crsctl's own text for the log or the user.
        std::string message = "kept";
        EXPECT_EQ(c.result, f.checkCRSStatus(message));
        EXPECT_EQ(c.message, message);
    }

    // The removal is answered with a failure, and clearCRSResource still returns 0: getting rid of
    // the resource is attempted, not required. The name comes in as "stg" and goes out in upper
    // case, as the cluster spells it.
    FakeASM clear;
    clear.answer("crsctl status resource -t | grep -i 'ora.STG.dg'", 0, "ora.STG.dg");
    clear.answer("srvctl remove diskgroup -g 'STG' -f", 1);
    EXPECT_EQ(0, clear.clearCRSResource("stg"));
    EXPECT_EQ("srvctl remove diskgroup -g 'STG' -f", clear.calls.back());
}

// framedLines is the counterpart of processBanner for output whose line structure matters, such as
// a resource dump. The banner before the opening marker and the text behind the closing one go, as
// do the line ends next to the markers; without markers nothing counts as an answer.
TEST(ASMRunnerLines, FramedLinesKeepTheirBreaks)
{
    EXPECT_EQ("NAME=ora.a.db\nTYPE=x", ASMManager::framedLines("banner\nKDR_SEPARATOR_TAG=\nNAME=ora.a.db\nTYPE=x\n"
                                                                 "KDR_ENDSEPARATOR_TAG\nlogout"));
    EXPECT_EQ("", ASMManager::framedLines("no markers"));
}

namespace {

// A header dump as kfed read prints it, one field a line.
std::string headerDump(const std::string& group)
{
    // The length field follows the group name, as in a real dump, so the tests can see it being
    // updated: "DATA" gives length=4. The disk and failure group lengths are fixed at 9, which
    // fits DATA_0000. The last line has no line end, which matters for the restored header further
    // down.
    return "kfbh.endian:                          1 ; 0x000: 0x01\n"
           "kfdhdb.driver.provstr:         ORCLDISK ; 0x000: length=8\n"
           "kfdhdb.dskname:               " + group + "_0000 ; 0x028: length=9\n"
           "kfdhdb.grpname:                   " + group + " ; 0x048: length=" + std::to_string(group.size()) + "\n"
           "kfdhdb.fgname:                " + group + "_0000 ; 0x068: length=9";
}

struct DiskFixture : public DiskgroupFixture {
    DiskFixture()
    {
        // Plain empty files in the install folder stand in for disks. They have to exist, since
        // the code skips a device that is missing; their contents never count because kfed itself
        // is faked.
        for (const char* name : {"d1", "d2", "d3"})
            devices.push_back(install.write(name, ""));
    }
    std::list<std::string> devices;
    std::string read(const std::string& dev) const { return "kfed read '" + dev + "'"; }
    std::string merge(size_t i, const std::string& dev) const
    {
        // Rebuilds the exact command expected for a disk: its rewritten dump lies in a folder
        // named after the old group, with the disk's position in the list in the file name. The
        // name DATA is fixed here, so it fits only renames that start from DATA.
        return "kfed merge '" + dev + "' text='" + install.touch() + "/DATA/asmdisk_" + std::to_string(i) +
               "_DATA_header.config'";
    }
};

}  // namespace

TEST_F(DiskFixture, DiskgroupOfADeviceFromItsHeader)
{
    // The value stands between the colon and the semicolon; without either of them no group is
    // reported. The name in front is compared whole and in any case, so grpname_TEMPLATE is passed
    // over and the next line gives Y. A failed read yields nothing even when its output looks
    // complete.
    const struct {
        int status;
        std::string dump;
        std::string group;
    } cases[] = {
        {0, headerDump("DATA"), "DATA"},
        {0, "KFDHDB.GRPNAME:   reco ; 0x048: length=4", "reco"},
        {0, "kfdhdb.grpname_TEMPLATE: X ;\nkfdhdb.grpname: Y ; 0x048: length=1", "Y"},
        {0, "kfdhdb.grpname:   DATA_TEMPLATE ; 0x048: length=13", "DATA_TEMPLATE"},
        {0, "kfdhdb.dskname: DATA_0000 ; 0x028: length=9", ""},
        {0, "kfdhdb.grpname: DATA", ""},
        {0, "kfdhdb.grpname; DATA :", ""},
        {0, "", ""},
        {1, headerDump("DATA"), ""},
    };
    const std::string dev = devices.front();
    for (const auto& c : cases) {
        FakeASM f;
        f.answer(read(dev), c.status, c.dump);
        EXPECT_EQ(c.group, f.getDeviceDiskgroup(dev)) << c.dump;
        EXPECT_EQ((std::vector<std::string>{read(dev)}), f.calls);
    }
    FakeASM f;
    EXPECT_EQ("", f.getDeviceDiskgroup(install.file("missing")));
    EXPECT_TRUE(f.calls.empty()) << "a missing device is not read";
}

TEST(ASMDiskHeaders, ValueOfADumpLine)
{
    // The new value goes directly behind the first colon, without the padding, and the number
    // after "length=" becomes its size: STG gives 3 and kdrdk12 gives 7. A line that lacks the
    // colon before the semicolon, the semicolon or the length value is left exactly as it was.
    const struct {
        std::string value, line, rewritten;
    } cases[] = {
        {"STG", "kfdhdb.grpname:                   DATA ; 0x048: length=4", "kfdhdb.grpname:STG ; 0x048: length=3"},
        {"kdrdk12", "kfdhdb.driver.provstr:         ORCLDISK ; 0x000: length=8",
         "kfdhdb.driver.provstr:kdrdk12 ; 0x000: length=7"},
        {"STG", "kfdhdb.grpname DATA ; 0x048: length=4", "kfdhdb.grpname DATA ; 0x048: length=4"},
        {"STG", "kfdhdb.grpname: DATA 0x048: length=4", "kfdhdb.grpname: DATA 0x048: length=4"},
        {"STG", "kfdhdb.grpname: DATA ; 0x048: length", "kfdhdb.grpname: DATA ; 0x048: length"},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        ASMManager::replaceStringValue(c.value, line);
        EXPECT_EQ(c.rewritten, line);
    }
}

TEST_F(DiskFixture, RenameRewritesEveryHeaderThenMerges)
{
    for (bool twelve : {false, true}) {
        FakeASM f;
        if (!twelve) {
            // Below release 12 the driver string of the header is rewritten together with the
            // group name; from 12 on it stays ORCLDISK. The older release runs first, and its
            // leftovers are removed at the end of its pass.
            f.setVersion("11.2.0.4.0");
            f.setMajorVersion(11);
        }
        // The expected order is all reads and then all merges. No header is changed until every
        // one of them has been read and rewritten, so a disk that cannot be read stops the rename
        // while the group is still whole.
        std::vector<std::string> expected;
        for (const std::string& dev : devices) {
            f.answer(read(dev), 0, headerDump("DATA"));
            expected.push_back(read(dev));
        }
        size_t i = 0;
        for (const std::string& dev : devices) {
            f.answer(merge(i, dev), 0);
            expected.push_back(merge(i++, dev));
        }
        // The new name is given in lower case and has to appear as STG in the headers. Disk names
        // are not touched: DATA_0000 stays in dskname.
        ASSERT_EQ(0, f.renameDiskgroup(devices, "DATA", "stg"));
        EXPECT_EQ(expected, f.calls);
        ASSERT_EQ(3u, f.merged.size());
        for (size_t n = 0; n < 3; ++n) {
            const std::string& text = f.merged[n];
            EXPECT_NE(std::string::npos, text.find("\nkfdhdb.grpname:STG ; 0x048: length=3\n")) << text;
            EXPECT_NE(std::string::npos, text.find("kfdhdb.dskname:               DATA_0000 ; 0x028: length=9\n"));
            // The three disks get kdrdk1, kdrdk2 and kdrdk3, numbered from 1 in list order, each
            // with length 6. The index n counts from 0, hence the addition.
            const std::string provstr = twelve ? "kfdhdb.driver.provstr:         ORCLDISK ; 0x000: length=8\n"
                                               : "kfdhdb.driver.provstr:kdrdk" + std::to_string(n + 1) +
                                                     " ; 0x000: length=6\n";
            EXPECT_NE(std::string::npos, text.find(provstr)) << text;
        }
        const std::string folder = install.touch() + "/DATA";
        if (twelve) {
            EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing left behind";
        } else {
            // The older release leaves one file behind in the group's folder, while the header
            // files themselves are deleted. Removing the folder afterwards gives the next pass a
            // clean start, so that its check for leftovers says something about that pass alone.
            EXPECT_EQ("kdrdk1;", TempDir::read(folder + "/DATA.config"));
            EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(folder), {})) << "only the tracker stays";
            std::filesystem::remove_all(folder);
        }
    }
}

TEST_F(DiskFixture, RenameFailuresLeaveTheHeadersAsTheyWere)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process view of its own";
    std::string owner;
    if (ASMHelper::getASMUser(owner))
        GTEST_SKIP() << "an ASM instance runs here";
    // A copy with indexes, so that the expected calls can name the first, second and third disk.
    const std::vector<std::string> d(devices.begin(), devices.end());
    {
        // The merge of the second disk fails: the first gets its original header back.
        FakeASM f;
        for (const std::string& dev : d)
            f.answer(read(dev), 0, headerDump("DATA"));
        f.answer(merge(0, d[0]), 0);
        f.answer(merge(1, d[1]), 1);
        // The same command as for the first merge is given again, for the run that puts the
        // original back. The file name is identical in both, so the contents of the header file
        // must have changed in between, which the merged texts below confirm.
        f.answer(merge(0, d[0]), 0);
        EXPECT_EQ(5156, f.renameDiskgroup(devices, "DATA", "STG"));
        EXPECT_EQ((std::vector<std::string>{read(d[0]), read(d[1]), read(d[2]), merge(0, d[0]), merge(1, d[1]),
                                            merge(0, d[0])}),
                  f.calls);
        ASSERT_EQ(3u, f.merged.size());
        // The third merge carries the first disk's dump as it was read, with the line end that it
        // lacked. The second disk needs no restoring, since its merge failed, and the third was
        // never reached.
        EXPECT_EQ(headerDump("DATA") + "\n", f.merged[2]);
        EXPECT_FALSE(std::filesystem::exists(install.touch() + "/DATA/asmdisk_0_DATA_header.config"));
    }
    // The second of three disks is the bad one. An unreadable header and an empty dump both give
    // 5154, and a dump without a group name gives 5155; in each case the good first disk must not
    // have been written either.
    const struct {
        const char* what;
        std::string dump2;
        int status2;
        int rc;
    } cases[] = {
        {"a header that cannot be read", headerDump("DATA"), 1, 5154},
        {"an empty dump", "", 0, 5154},
        {"a dump without the disk group", "kfdhdb.dskname: DATA_0000 ; 0x028: length=9", 0, 5155},
    };
    for (const auto& c : cases) {
        FakeASM f;
        f.answer(read(d[0]), 0, headerDump("DATA"));
        f.answer(read(d[1]), c.status2, c.dump2);
        f.answer(read(d[2]), 0, headerDump("DATA"));
        EXPECT_EQ(c.rc, f.renameDiskgroup(devices, "DATA", "STG")) << c.what;
        EXPECT_TRUE(f.merged.empty()) << c.what << ": nothing is merged";
    }
    FakeASM f;
    // The old name becomes part of a folder path, so "DATA/.." would lead out of the group's own
    // folder, and the new name goes into the header text. Both are checked as disk group names
    // before the first header is read.
    for (const auto& names : std::vector<std::pair<std::string, std::string>>{{"DATA/..", "STG"}, {"DATA", "S'G"}})
        EXPECT_NE(0, f.renameDiskgroup(devices, names.first, names.second));
    EXPECT_NE(0, f.renameDiskgroup({"/dev/x;reboot"}, "DATA", "STG"));
    EXPECT_TRUE(f.calls.empty()) << "refused names and paths run nothing";
    // This is the real manager and not the fake, which is why the test needs a host without an ASM
    // owner. With valid names it gets as far as running kfed and reports the missing grid user.
    ASMManager none;
    EXPECT_EQ(ASMManager::NO_GRID_USER, none.renameDiskgroup(devices, "DATA", "STG"));
}

TEST_F(DiskgroupFixture, DiskStringsAreReadAndChanged)
{
    // The line must begin with the name that was asked for, otherwise the answer is 5164, as for a
    // failed command. Found but empty is 5181, a code of its own. Patterns are trimmed, and empty
    // and repeated ones drop out because they are collected in a set.
    const struct {
        int status;
        std::string output;
        int rc;
        std::set<std::string> patterns;
    } reads[] = {
        {0, "parameter:/dev/rdsk/*,/kdr/asm/*", 0, {"/dev/rdsk/*", "/kdr/asm/*"}},
        {0, "parameter: /kdr/asm/* ,,/dev/rdsk/*,/kdr/asm/*", 0, {"/dev/rdsk/*", "/kdr/asm/*"}},
        {0, "parameter:", 5181, {}},
        {0, "", 5181, {}},
        {0, "/dev/rdsk/*", 5164, {}},
        {1, "parameter:/dev/rdsk/*", 5164, {}},
    };
    for (const auto& c : reads) {
        FakeASM f;
        f.answer("asmcmd --nocp dsget --parameter", c.status, c.output);
        std::set<std::string> patterns;
        EXPECT_EQ(c.rc, f.getASMDiskstring("parameter", patterns)) << c.output;
        EXPECT_EQ(c.patterns, patterns) << c.output;
    }

    const std::string get = "asmcmd --nocp dsget --", set = "asmcmd --nocp dsset --";
    // addDiskstring puts a new pattern behind the existing ones and takes it out of the profile.
    // With replace set, a pattern that is already there is first removed and then added at the
    // end, so two settings are made. A failure to set the parameter gives 5164 and the profile is
    // not touched; a missing profile is no error.
    const struct {
        const char* what;
        std::string pattern;
        bool replace;
        std::string profile;
        int setStatus;
        int rc;
        std::vector<std::string> sets;
    } adds[] = {
        {"new pattern", "/kdr/asm/*", false, "profile:/dev/a*", 0, 0,
         {set + "parameter '/dev/a*,/dev/b*,/kdr/asm/*'"}},
        {"present, kept; profile loses it", "/dev/a*", false, "profile:/dev/a*,/dev/c*", 0, 0,
         {set + "profile '/dev/c*,'"}},
        {"present, moved to the end", "/dev/a*", true, "profile:/dev/c*", 0, 0,
         {set + "parameter '/dev/b*'", set + "parameter '/dev/b*,/dev/a*'"}},
        {"setting fails", "/kdr/asm/*", false, "profile:/dev/a*", 1, 5164,
         {set + "parameter '/dev/a*,/dev/b*,/kdr/asm/*'"}},
        {"no profile", "/kdr/asm/*", false, "", 0, 0, {set + "parameter '/dev/a*,/dev/b*,/kdr/asm/*'"}},
        {"a quote stays in its word", "/x'y", false, "profile:/x'y", 0, 0,
         {set + "parameter '/dev/a*,/dev/b*,/x'\\''y'", set + "profile ''"}},
    };
    for (const auto& c : adds) {
        FakeASM f;
        // The patterns are delivered as b, a and expected back as a, b: they pass through a sorted
        // set, so their original order is not kept.
        f.answer(get + "parameter", 0, "parameter:/dev/b*,/dev/a*");
        f.answer(get + "profile", 0, c.profile);
        f.answer(set, c.setStatus);
        EXPECT_EQ(c.rc, f.addDiskstring(c.pattern, c.replace)) << c.what;
        // Just the dsset commands are compared. How often and in what order the current values are
        // read is left open, so that can change without breaking the test.
        std::vector<std::string> sets;
        for (const std::string& call : f.calls)
            if (call.rfind(set, 0) == 0)
                sets.push_back(call);
        EXPECT_EQ(c.sets, sets) << c.what;
    }
    // Without the current patterns a new setting would replace them by the one new pattern, and
    // ASM would lose sight of the existing disks. The method therefore stops after the failed
    // read.
    FakeASM f;
    f.answer(get + "parameter", 1);
    EXPECT_EQ(5164, f.addDiskstring("/kdr/asm/*", false));
    EXPECT_EQ(1u, f.calls.size()) << "nothing set without the parameter";
}

TEST_F(DiskgroupFixture, FoldersAndFilesInsideDiskgroups)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process view of its own";
    std::string owner;
    if (ASMHelper::getASMUser(owner))
        GTEST_SKIP() << "an ASM instance runs here";
    const std::string asmcmd = "asmcmd --nocp ";
    // Each row runs one method against answers that are handed out in turn. The point is how a
    // method judges its tool: asmcmd may return 0 and still print ASMCMD-8002, so the folder check
    // adds 2>&1 and reads the text. For mkdir the failure on the database folder is ignored, as it
    // may exist already; that of the last folder counts.
    const struct {
        const char* what;
        std::function<int(ASMManager&)> op;
        std::vector<std::pair<int, std::string>> answers;
        int rc;
        std::vector<std::string> calls;
    } cases[] = {
        {"folder exists", [](ASMManager& m) { return m.isASMDirExist("DATA", "orcl", "arch"); }, {{0, "a.dbf"}}, 0,
         {asmcmd + "ls 'DATA/orcl/arch' 2>&1"}},
        {"folder missing", [](ASMManager& m) { return m.isASMDirExist("DATA", "orcl", "arch"); },
         {{0, "ASMCMD-8002: entry 'arch' does not exist in directory '+DATA/orcl/'"}}, 1,
         {asmcmd + "ls 'DATA/orcl/arch' 2>&1"}},
        {"ls fails", [](ASMManager& m) { return m.isASMDirExist("DATA", "orcl", "arch"); }, {{1, ""}}, 1,
         {asmcmd + "ls 'DATA/orcl/arch' 2>&1"}},
        {"mkdir of an existing database folder",
         [](ASMManager& m) { return m.mkASMdir("DATA", "orcl", "img"); }, {{1, ""}, {0, ""}}, 0,
         {asmcmd + "mkdir 'DATA/orcl'", asmcmd + "mkdir 'DATA/orcl/img'"}},
        {"mkdir fails", [](ASMManager& m) { return m.mkASMdir("DATA", "orcl", "img"); }, {{0, ""}, {1, ""}}, 5152,
         {asmcmd + "mkdir 'DATA/orcl'", asmcmd + "mkdir 'DATA/orcl/img'"}},
        {"rm of a file", [](ASMManager& m) { return m.rmFilesFromASMDir("+DATA/orcl", "x;y"); }, {{0, ""}}, 0,
         {asmcmd + "rm -rf '+DATA/orcl/x;y'"}},
        {"rm fails", [](ASMManager& m) { return m.rmFilesFromASMDir("+DATA/orcl/*"); }, {{1, ""}}, 5157,
         {asmcmd + "rm -rf '+DATA/orcl/*'"}},
        {"count", [](ASMManager& m) { return m.getASMDirFilecount("+DATA/orcl"); }, {{0, "12"}}, 12,
         {asmcmd + "ls '+DATA/orcl' | wc -l"}},
        {"count of nonsense", [](ASMManager& m) { return m.getASMDirFilecount("+DATA/orcl"); }, {{0, "many"}}, 0,
         {asmcmd + "ls '+DATA/orcl' | wc -l"}},
        {"count fails", [](ASMManager& m) { return m.getASMDirFilecount("+DATA/orcl"); }, {{1, "7"}}, 0,
         {asmcmd + "ls '+DATA/orcl' | wc -l"}},
        {"copy", [](ASMManager& m) { return m.copyASMLogFiles("/var/kdr/log/a b.log", "+DATA/orcl/log"); },
         {{3, ""}}, 3, {asmcmd + "cp '/var/kdr/log/a b.log' '+DATA/orcl/log'"}},
    };
    for (const auto& c : cases) {
        FakeASM f;
        // All answers share the key "asmcmd --nocp ", so they are used in the order of the calls:
        // for mkdir the first goes to the database folder and the second to the one below it.
        for (const auto& a : c.answers)
            f.answer(asmcmd, a.first, a.second);
        EXPECT_EQ(c.rc, c.op(f)) << c.what;
        EXPECT_EQ(c.calls, f.calls) << c.what;
    }
    // Nothing runs without a grid user, and nothing is reported done.
    ASMManager none;
    EXPECT_EQ(1, none.isASMDirExist("DATA", "orcl", "arch"));
    EXPECT_EQ(5152, none.mkASMdir("DATA", "orcl", "img"));
    EXPECT_EQ(5157, none.rmFilesFromASMDir("+DATA/orcl/*"));
    EXPECT_EQ(0, none.getASMDirFilecount("+DATA/orcl"));
    EXPECT_EQ(ASMManager::NO_GRID_USER, none.copyASMLogFiles("/var/kdr/log/a", "+DATA/orcl"));
}

TEST(ASMMemberHosts, LocalNodeAndTheOthersByTheirAddress)
{
    using Hosts = std::vector<std::pair<std::string, std::string>>;
    // The local node takes its address from localHost without a lookup. For the others dig is
    // asked for the node name plus the local host's domain, the part after its first dot. A host
    // name without a domain leaves just the dot, so node1 is looked up as 'node1.'.
    const struct {
        const char* what;
        std::string hostname, nodes;
        std::vector<std::pair<std::string, std::pair<int, std::string>>> digs;
        Hosts hosts;
        std::vector<std::string> calls;
    } cases[] = {
        {"local node and one in the domain", "node1.example.com", "node1\nnode2\n",
         {{"dig +short 'node2.example.com'", {0, "10.0.0.2\n"}}},
         {{"node1", "10.0.0.1"}, {"node2", "10.0.0.2"}},
         {"nodes of orcl", "root: dig +short 'node2.example.com'"}},
        {"node1 is not the host node10", "node10", "node1 node10",
         {{"dig +short 'node1.'", {0, "10.0.0.5"}}},
         {{"node1", "10.0.0.5"}, {"node10", "10.0.0.1"}},
         {"nodes of orcl", "root: dig +short 'node1.'"}},
        {"names ignore case", "NODE2.example.com", "node2", {}, {{"node2", "10.0.0.1"}}, {"nodes of orcl"}},
        {"nodes DNS does not know are left out", "node1.d", "node1 node2 node3",
         {{"dig +short 'node2.d'", {0, "  \n"}}, {"dig +short 'node3.d'", {9, "10.0.0.3"}}},
         {{"node1", "10.0.0.1"}},
         {"nodes of orcl", "root: dig +short 'node2.d'", "root: dig +short 'node3.d'"}},
        {"no nodes", "node1.d", " \n", {}, {}, {"nodes of orcl"}},
        {"a node name with a shell word break never reaches root's shell", "node1.d", "x;reboot", {}, {},
         {"nodes of orcl"}},
        // The names come from the Oracle owner's srvctl; dig runs as root and takes an
        // argument starting with "-", "+" or "@" for an option or a server, not a name.
        {"what is not a host name never reaches dig", "node1.d", "-f/tmp/list +tcp @ns1 -k/tmp/key a..b node2",
         {{"dig +short 'node2.d'", {0, "10.0.0.2"}}},
         {{"node2", "10.0.0.2"}},
         {"nodes of orcl", "root: dig +short 'node2.d'"}},
        {"a host name with hyphens and a domain of its own", "node1.d", "rac-2 rac3.other.org",
         {{"dig +short 'rac-2.d'", {0, "10.0.0.2"}}, {"dig +short 'rac3.other.org.d'", {0, "10.0.0.3"}}},
         {{"rac-2", "10.0.0.2"}, {"rac3.other.org", "10.0.0.3"}},
         {"nodes of orcl", "root: dig +short 'rac-2.d'", "root: dig +short 'rac3.other.org.d'"}},
        // Only addresses are an ipaddress: an alias's target name and dig's own remarks
        // are not; several addresses stay one a line.
        {"addresses only", "node1.d", "node2 node3 node4 node5",
         {{"dig +short 'node2.d'", {0, "rac2.d.\n10.0.0.2\n"}},
          {"dig +short 'node3.d'", {0, "rac3.d.\n"}},
          {"dig +short 'node4.d'", {0, "10.0.0.4\n10.0.0.14\n"}},
          {"dig +short 'node5.d'", {0, ";; connection timed out; no servers could be reached\nfd00::5\n"}}},
         {{"node2", "10.0.0.2"}, {"node4", "10.0.0.4\n10.0.0.14"}, {"node5", "fd00::5"}},
         {"nodes of orcl", "root: dig +short 'node2.d'", "root: dig +short 'node3.d'", "root: dig +short 'node4.d'",
          "root: dig +short 'node5.d'"}},
    };
    // A node that cannot be resolved or is refused is left out, and the method still returns 0.
    // Callers have to compare the list with the nodes they expect, since a missing member is not
    // reported.
    for (const auto& c : cases) {
        FakeASM f;
        f.hostname = c.hostname;
        f.hostip = "10.0.0.1";
        f.nodes = c.nodes;
        for (const auto& d : c.digs)
            f.answer(d.first, d.second.first, d.second.second);
        std::list<MemberHostDetails> hosts;
        EXPECT_EQ(0, f.getMemberHostDetails("orcl", hosts)) << c.what;
        // The details are turned into plain pairs so that a failed comparison can print both
        // lists; their order is that of the node list.
        Hosts got;
        for (const MemberHostDetails& h : hosts)
            got.emplace_back(h.getHostName(), h.getHostIp());
        EXPECT_EQ(c.hosts, got) << c.what;
        EXPECT_EQ(c.calls, f.calls) << c.what;
    }
}

TEST(ASMMemberHosts, InstancesNeedTheASMHome)
{
    // The expected failure depends on the host naming no ASM home, so a machine with one skips the
    // test. Without the home, 5158 has to come back before a command is run, and the list of
    // instances stays empty.
    if (!asm_probes::getASMOracleHome().empty())
        GTEST_SKIP() << "this host names an ASM home";
    FakeASM f;
    std::vector<std::string> instances;
    EXPECT_EQ(5158, f.getMembers("orcl", instances));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(instances.empty());
}
