// Taking back the app-aware mounts of a job: the rewind line, the options it is made of,
// which databases it runs for, and the ASM steps on an ASM image.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/src/NameValueCollection.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleMountCleanup.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/host/ShellUtil.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

using namespace oracle_restore;
using restore_test::InstallDir;
using unix_test::LogCapture;

namespace {

const char* const kScript = "/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh";

// Records the ASM calls of the cleanup while installed.
class RecordingASM : public ASMInstance {
public:
    RecordingASM() { ASMInstance::setInstance(this); }
    ~RecordingASM() override { ASMInstance::setInstance(nullptr); }
    int removeCRSStartDependency(const std::string& dg) override { return note("deps " + dg); }
    int unmountDiskgroup(const std::string& dg, bool skip, bool force) override
    {
        return note("unmount " + dg + (skip ? " skip" : "") + (force ? " force" : ""));
    }
    int dropDiskgroup(const std::string& dg) override { return note("drop " + dg); }
    std::vector<std::string> calls;

private:
    int note(const std::string& call)
    {
        calls.push_back(call);
        return 0;
    }
};

class BackupPieceWithSid : public OracleBackupPiece {
public:
    explicit BackupPieceWithSid(const std::string& sid)
    {
        loadFromMetaDataXml("<oraclebackupmetadata sid=\"" + sid + "\"/>");
    }
};

RestoreEntity entity(const std::string& sid, const std::string& dbMount, bool started)
{
    RestoreEntity e;
    e.appname = sid;
    e.dbMount = dbMount;
    e.backupPiece = std::make_shared<BackupPieceWithSid>(sid);
    e.mountStarted = started;
    return e;
}

NameValueCollection options(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    NameValueCollection c;
    for (const auto& p : pairs)
        c.add(p.first, p.second);
    return c;
}

struct Recorder {
    std::vector<std::string> commands;
    int code = 0;  // what every run answers
    ShellRun recorder()
    {
        return [this](const std::string& c) {
            commands.push_back(c);
            return code;
        };
    }
};

const char* const kOratab = "/kdr/kdr_scripts/oracleclone/cleanupOratab.sh";

}  // namespace

TEST(RewindCommand, BourneEnvironmentAndQuotedArguments)
{
    const std::string tail = std::string(kScript) + " 'CLN' '/u01/app/oracle/product/19.0.0/dbhome_1' 'oracle'";
    const struct {
        RewindFlags flags;
        std::string preamble;
    } cases[] = {
        {{}, "useexistingorapw=false;export useexistingorapw;nooratabupdate=false;export nooratabupdate;"},
        {{true, false, false, true},
         "notnsupdate=true;export notnsupdate;useexistingorapw=false;export useexistingorapw;"
         "nooratabupdate=true;export nooratabupdate;"},
        {{true, true, true, true},
         "notnsupdate=true;export notnsupdate;addlistenerentry=true;export addlistenerentry;"
         "useexistingorapw=true;export useexistingorapw;nooratabupdate=true;export nooratabupdate;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.preamble + tail,
                  rewindCommand("CLN", "/u01/app/oracle/product/19.0.0/dbhome_1", "oracle", c.flags));

    // No user: nothing after the last blank.
    EXPECT_EQ(cases[0].preamble + kScript + " 'CLN' '/h' ", rewindCommand("CLN", "/h", "", {}));
}

TEST(RewindCommand, ValuesReachTheScriptAsOneWordEach)
{
    // What /bin/sh makes of the line, with the script replaced by a printf of its arguments.
    const std::string line = rewindCommand("C;LN", "/u01/it's $(home)", "ora cle", {});
    std::string shown = line;
    shown.replace(shown.find(kScript), std::string(kScript).size(), "printf '[%s]' \"$nooratabupdate\"");
    std::string out;
    ASSERT_EQ(0, ShellUtil::execute(shown, out, 0, false));
    EXPECT_EQ("[false][C;LN][/u01/it's $(home)][ora cle]", out);
}

TEST(MountCleanup, RunsForStartedMountsWithTheirOptions)
{
    InstallDir install;
    install.put("tmpdata/sidmap", "SRC1 MAPPED\n");
    NameValueCollection job = options({{"nooratabupdate", "TRUE"}, {"username", "joblevel"}});
    job.addSubCollection("SRC1", options({{"orahome", "/h1"}, {"username", "oracle"}, {"notnsupdate", "True"},
                                          {"useexistingorapw", "true"}}));
    job.addSubCollection("SRC2", options({{"databasesid", "CLN"}, {"orahome", "/h2"}, {"addlistenerentry", "true"}}));
    job.addSubCollection("SRC3", options({{"databasesid", "NOPE"}, {"orahome", "/h3"}}));

    RecordingASM asmi;
    Recorder run;
    cleanupMountedApplications({entity("SRC1", "", true), entity("SRC2", "", true), entity("SRC3", "", false)}, job,
                               false, false, run.recorder());
    ASSERT_EQ(2u, run.commands.size());
    // The SID map wins over "databasesid"; "useexistingorapw" counts at job level only.
    EXPECT_EQ("tnsadmindir='/h1/network/admin';export tnsadmindir;"
              "notnsupdate=true;export notnsupdate;useexistingorapw=false;export useexistingorapw;"
              "nooratabupdate=true;export nooratabupdate;" +
                  std::string(kScript) + " 'MAPPED' '/h1' 'oracle'",
              run.commands[0]);
    EXPECT_EQ("tnsadmindir='/h2/network/admin';export tnsadmindir;"
              "addlistenerentry=true;export addlistenerentry;useexistingorapw=false;export useexistingorapw;"
              "nooratabupdate=true;export nooratabupdate;" +
                  std::string(kScript) + " 'CLN' '/h2' 'joblevel'",
              run.commands[1]);
    EXPECT_TRUE(asmi.calls.empty()) << "a file-system image";
}

TEST(MountCleanup, SkipsDatabasesWithoutSidOrHome)
{
    InstallDir install;
    NameValueCollection job;
    job.addSubCollection("NOSID", options({{"orahome", "/h"}}));
    job.addSubCollection("NOHOME", options({{"databasesid", "CLN"}, {"orahome", ""}}));
    RecordingASM asmi;
    Recorder run;
    LogCapture log(KELDORA_WARN);
    cleanupMountedApplications({entity("NOSID", "DATA", true), entity("NOHOME", "DATA", true)}, job, true, false,
                               run.recorder());
    EXPECT_TRUE(run.commands.empty());
    EXPECT_TRUE(asmi.calls.empty()) << "neither dismounted nor dropped";
    EXPECT_TRUE(log.has("cleanupMountedApplications: missing database name"));
    EXPECT_TRUE(log.has("cleanupMountedApplications: Missing ORACLE_HOME"));

    // Nothing started: nothing runs and nothing is logged.
    log.clear();
    cleanupMountedApplications({entity("NOSID", "DATA", false)}, job, true, false, run.recorder());
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ("", log.text());
}

TEST(MountCleanup, AsmImageTakesTheDiskGroupDownUnlessRemounted)
{
    for (bool remount : {false, true}) {
        InstallDir install;
        install.put("touch/CLNDG/clone.log", "x");
        NameValueCollection job = options({{"databasesid", "CLN"}, {"orahome", "/h"}, {"username", "oracle"}});
        RecordingASM asmi;
        Recorder run;
        cleanupMountedApplications({entity("ORCL", "clndg", true)}, job, true, remount, run.recorder());
        ASSERT_EQ(2u, run.commands.size());
        EXPECT_EQ(0u, run.commands[0].find("tnsadmindir='/h/network/admin';export tnsadmindir;useexistingorapw=false;"))
            << run.commands[0];
        EXPECT_EQ(std::string(kOratab) + " 'CLN'", run.commands[1]);
        EXPECT_FALSE(restore_test::exists(install.touch() + "/CLNDG")) << "metadata folder removed";
        std::vector<std::string> expected{"deps clndg", "unmount clndg"};
        if (!remount)
            expected.push_back("drop clndg");
        EXPECT_EQ(expected, asmi.calls) << "remount " << remount;
    }
}

// A clone that came up before the failure is named in its TNS folder and in oratab: the
// rewind is told the folder, and the oratab entry goes once the rewind succeeded.
TEST(MountCleanup, RewindLooksInTheTnsFolderAndOratabFollowsASuccessfulOne)
{
    const std::string rewind = std::string(kScript) + " 'CLN' '/h' 'oracle'";
    const std::string flags = "useexistingorapw=false;export useexistingorapw;nooratabupdate=false;export nooratabupdate;";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> own;
        const char* nooratab;
        int code;
        std::vector<std::string> commands;
    } cases[] = {
        {"home's folder", {}, "", 0,
         {"tnsadmindir='/h/network/admin';export tnsadmindir;" + flags + rewind, std::string(kOratab) + " 'CLN'"}},
        {"own folder", {{"tnsadmindir", "/u01/it's tns"}}, "false", 0,
         {"tnsadmindir='/u01/it'\\''s tns';export tnsadmindir;" + flags + rewind, std::string(kOratab) + " 'CLN'"}},
        {"rewind failed", {}, "", 1, {"tnsadmindir='/h/network/admin';export tnsadmindir;" + flags + rewind}},
        {"no oratab update", {}, "TRUE", 0,
         {"tnsadmindir='/h/network/admin';export tnsadmindir;useexistingorapw=false;export useexistingorapw;"
          "nooratabupdate=true;export nooratabupdate;" + rewind}},
    };
    for (const auto& c : cases) {
        InstallDir install;
        NameValueCollection job = options({{"nooratabupdate", c.nooratab}});
        auto own = c.own;
        own.insert(own.end(), {{"databasesid", "CLN"}, {"orahome", "/h"}, {"username", "oracle"}});
        job.addSubCollection("ORCL", options(own));
        RecordingASM asmi;
        Recorder run;
        run.code = c.code;
        cleanupMountedApplications({entity("ORCL", "", true)}, job, false, false, run.recorder());
        EXPECT_EQ(c.commands, run.commands) << c.name;
    }
}
