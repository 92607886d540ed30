// The Oracle restore service against a recording runner: what it asks of the databases,
// RMAN and ASM for each request, and what it answers.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/CurrentJobName.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/OracleBackupPiece.h"
#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleRestoreRunner.h"
#include "providers/oracle/OracleRestoreService.h"
#include "providers/oracle/OracleRestoreState.h"
#include "providers/oracle/RmanBackupOptions.h"
#include "qrn/common/framework/ExecutionResult.h"

namespace {

const std::string kStars(42, '*');

// Records every action as one line; RMAN runs append their scripted log text and answer
// with their scripted code.
class RecordingRunner : public OracleRestoreRunner {
public:
    struct Run {
        int rc = 0;
        std::string log;  // appended to the RMAN log by the run
    };

    std::vector<std::string> calls;
    std::map<std::string, Run> restores;  // by SID
    std::map<std::string, Run> recovers;
    std::map<std::string, int> opens;
    std::map<std::string, int> mountEndBackups;
    std::set<std::string> running;  // still up after a stop

    void processEnv(OracleInstance&) override {}
    int processInstanceName(OracleInstance&) override { return 0; }
    int stopDatabase(OracleInstance& db) override { return note("stop " + db.getName()); }
    int stopDatabase(OracleInstance& db, const std::string& name, bool clustered) override
    {
        return note("stop " + db.getName() + " as " + name + (clustered ? " rac" : ""));
    }
    int startDatabase(OracleInstance& db) override { return note("start " + db.getName()); }
    int startDatabase(OracleInstance& db, const std::string& name, bool) override
    {
        return note("start " + db.getName() + " as " + name);
    }
    int mountEndBackup(OracleInstance& db) override
    {
        note("mountEndBackup " + db.getName());
        return mountEndBackups[db.getName()];
    }
    bool instanceExists(const std::string& sid, const std::string& osuser, const std::map<std::string, std::string>&,
                        bool) override
    {
        note("running? " + sid + " as " + osuser);
        return running.count(sid) != 0;
    }
    void logOperationName(const std::shared_ptr<OracleInstance>&, const std::shared_ptr<RmanBackupOptions>& options,
                          const std::string& marker) override
    {
        std::ofstream(options->getRmanLog(), std::ios::app) << marker << "\n";
    }
    int restoreDatabase(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>& o,
                        const std::string& recoverytime, const std::string& osuser,
                        const std::vector<std::shared_ptr<LogSeq>>& logseqs, std::string& output,
                        const std::string& hosttz, const std::string&, bool) override
    {
        note("restore " + db.get()->getName() + " home=" + db->getOracleHome() + " tag=" + o->getTag() +
             " from=" + o->getDestination() + " arch=" + o->getArchiveLogDestination() +
             " channels=" + std::to_string(o->getNumberOfChannels()) + " until=" + recoverytime + " user=" + osuser +
             " ranges=" + std::to_string(logseqs.size()) + " hosttz=" + hosttz);
        return scripted(restores, db->getName(), o, output);
    }
    int recoverInbandDatabase(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>& o,
                              const std::string& recoverytime, const std::string& osuser, const std::string&,
                              std::string& output) override
    {
        note("recover " + db->getName() + " tag=" + o->getTag() + " arch=" + o->getArchiveLogDestination() +
             " channels=" + std::to_string(o->getNumberOfChannels()) + " until=" + recoverytime + " user=" + osuser);
        return scripted(recovers, db->getName(), o, output);
    }
    int openDatabase(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>&,
                     const std::string&, std::string&) override
    {
        note("open " + db->getName());
        return opens[db->getName()];
    }
    int startDiskgroup(const std::string& dg) override { return note("start dg " + dg); }
    int stopDiskgroup(const std::string& dg) override { return note("stop dg " + dg); }
    void removeStagingDiskgroup(const std::string& dg) override { note("drop dg " + dg); }

private:
    int note(const std::string& line)
    {
        calls.push_back(line);
        return 0;
    }
    static int scripted(std::map<std::string, Run>& runs, const std::string& sid,
                        const std::shared_ptr<RmanBackupOptions>& o, std::string& output)
    {
        const Run run = runs[sid];
        std::ofstream(o->getRmanLog(), std::ios::app) << run.log;
        output = run.log;
        return run.rc;
    }
};

// The service with its targets filled in directly and its restored mount points fixed.
class TestService : public OracleRestoreService {
public:
    TestService() : OracleRestoreService(nullptr, nullptr) {}
    using OracleRestoreService::applications_;
    std::map<std::string, std::vector<std::string>> ownMounts;

    int gatherRestoredMountpoints() override
    {
        restoredMountpoints_.clear();
        restoredMountpointmaps_ = ownMounts;
        for (const auto& app : ownMounts)
            for (const auto& m : app.second)
                restoredMountpoints_.push_back(m);
        return 0;
    }

    void addDatabase(const std::string& sid, const std::string& tag, const std::string& rmanLog)
    {
        auto piece = std::make_shared<OracleBackupPiece>();
        piece->setSid(sid);
        piece->setTag(tag);
        piece->setUsername("sys");
        piece->setPassword("pw");
        RestoreEntity e;
        e.appname = sid;
        e.backupPiece = piece;
        e.rmanOptions = std::make_shared<RmanBackupOptions>(0, "", tag, rmanLog);
        restoreEntities().push_back(e);
        applications_.push_back(std::make_shared<OracleInstance>(sid, "sys", "pw"));
    }
};

std::string request(const std::string& homes, const std::string& options = "")
{
    return "<restore-init><hostObjectMetadata><backupHost timeZone=\"Asia/Kolkata\" isdst=\"False\">"
           "<applicationsAndVolumesets><applications>" +
           homes + "</applications></applicationsAndVolumesets></backupHost></hostObjectMetadata>" + options +
           "</restore-init>";
}

const std::string kTwoHomes = "<application type=\"Oracle\" name=\"ORCL\" ORACLE_HOME=\"/u01/orcl\"/>"
                              "<application type=\"Oracle\" name=\"PROD\" ORACLE_HOME=\"/u01/prod\"/>";

class RestoreToSourceTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new service, runner and RMAN logs for the next case.
    void fresh()
    {
        CurrentJobName::get()->setJobName("Job_4711");
        std::ofstream(dir.file("ORCL_rman.log"), std::ios::trunc);
        std::ofstream(dir.file("PROD_rman.log"), std::ios::trunc);
        runner = std::make_shared<RecordingRunner>();
        result = std::make_shared<ExecutionResult>();
        owned = std::make_unique<TestService>();
        TestService& svc = *owned;
        svc.setRunner(runner);
        svc.setSupportRestore(true);
        svc.setRestoreOptype(RestoreService::RESTORE);
        svc.setDataMovementType(OUTOFBAND);
        svc.setRestoreInitXml(request(kTwoHomes));
        svc.setRestoreOptions("username#oracle|recover#yes|recoverytime#1700000000000");
        svc.addDatabase("ORCL", "ORCL_TAG", dir.file("ORCL_rman.log"));
        svc.addDatabase("PROD", "PROD_TAG", dir.file("PROD_rman.log"));
        svc.ownMounts = {{"ORCL", {"/mnt/orcl_old", "/mnt/orcl"}}, {"PROD", {"/mnt/prod"}}};
    }
    void TearDown() override { CurrentJobName::get()->setJobName(""); }

    int run() { return owned->syncLiveVolumesFromStagingVolumes_Impl(result); }
    TestService& service() { return *owned; }
    std::vector<std::string> callsStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& c : runner->calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }

    unix_test::TempDir dir;
    std::shared_ptr<RecordingRunner> runner;
    std::unique_ptr<TestService> owned;
    std::shared_ptr<ExecutionResult> result;
};

TEST_F(RestoreToSourceTest, EachDatabaseRestoresFromItsOwnEntryAndLastOwnMountThenOpens)
{
    EXPECT_EQ(0, run());
    const std::vector<std::string> expected = {
        "restore ORCL home=/u01/orcl tag=ORCL_TAG from=/mnt/orcl arch= channels=2 until=1700000000000 user=oracle "
        "ranges=0 hosttz=Asia/Kolkata",
        "open ORCL",
        "restore PROD home=/u01/prod tag=PROD_TAG from=/mnt/prod arch= channels=2 until=1700000000000 user=oracle "
        "ranges=0 hosttz=Asia/Kolkata",
        "open PROD",
    };
    EXPECT_EQ(expected, runner->calls);
    EXPECT_TRUE(service().hasLogReplayed());
    EXPECT_EQ(kStars + "Job_4711" + kStars + "\n", unix_test::TempDir::read(dir.file("ORCL_rman.log")));
}

// A failed RMAN run counts as finished only with RMAN-06054 after this job's last banner.
TEST_F(RestoreToSourceTest, RmanFailureIsExcusedOnlyByMissingLogErrorAfterTheLastBanner)
{
    const std::string banner = kStars + "Job_4711" + kStars + "\n";
    struct Case {
        const char* name;
        std::string before;  // already in the log before this job's banner
        std::string during;  // written by the failing run
        int code;
        std::vector<std::string> orclCalls;
    } cases[] = {
        {"after the banner, any case", "", "rman-06054: media recovery requesting unknown archived log\n", 0,
         {"restore ORCL", "open ORCL"}},
        {"only in an earlier run of this job", banner + "RMAN-06054: unknown log\n", "RMAN-03002: failure\n", 5069,
         {"restore ORCL", "stop ORCL"}},
        {"in a line that only contains the job name", "", "Job_4711 RMAN-06054\n" + banner + "RMAN-00571\n", 5069,
         {"restore ORCL", "stop ORCL"}},
        {"no log text at all", "", "", 5069, {"restore ORCL", "stop ORCL"}},
    };
    for (const Case& c : cases) {
        fresh();
        std::ofstream(dir.file("ORCL_rman.log"), std::ios::trunc) << c.before;
        runner->restores["ORCL"] = {1, c.during};
        EXPECT_EQ(c.code, run()) << c.name;
        std::vector<std::string> orcl;
        for (const auto& call : runner->calls)
            if (call.find(" ORCL") != std::string::npos)
                orcl.push_back(call.substr(0, call.find(" ORCL") + 5));
        EXPECT_EQ(c.orclCalls, orcl) << c.name;
        // An unexcused failure ends the step before the next database.
        EXPECT_EQ(c.code == 0 ? 1u : 0u, callsStarting("restore PROD").size()) << c.name;
        EXPECT_EQ(c.code, result->getErrorCode()) << c.name;
    }
}

TEST_F(RestoreToSourceTest, StepEndsAtTheFirstDatabaseItCannotRestore)
{
    struct Case {
        const char* name;
        std::string options;
        std::string homes;
        std::map<std::string, std::vector<std::string>> mounts;
        int code;
        size_t restores;
    } cases[] = {
        {"no OS user", "recover#yes", kTwoHomes, {{"ORCL", {"/m1"}}, {"PROD", {"/m2"}}}, 5037, 0},
        {"no Oracle home for the second", "username#oracle|recover#yes",
         "<application type=\"Oracle\" name=\"orcl\" ORACLE_HOME=\"/u01/orcl\"/>", {{"ORCL", {"/m1"}}, {"PROD", {"/m2"}}},
         5752, 1},
        {"no own mount for the first", "username#oracle|recover#yes", kTwoHomes, {{"PROD", {"/m2"}}}, 5554, 0},
    };
    for (const Case& c : cases) {
        fresh();
        service().setRestoreOptions(c.options);
        service().setRestoreInitXml(request(c.homes));
        service().ownMounts = c.mounts;
        EXPECT_EQ(c.code, run()) << c.name;
        EXPECT_EQ(c.restores, callsStarting("restore").size()) << c.name;
    }
}

TEST_F(RestoreToSourceTest, FirstFailedOpenIsReportedAndItsDatabaseStopped)
{
    runner->opens["ORCL"] = 7;
    runner->opens["PROD"] = 9;
    EXPECT_EQ(7, run());
    EXPECT_EQ((std::vector<std::string>{"stop ORCL", "stop PROD"}), callsStarting("stop"));
}

TEST_F(RestoreToSourceTest, WithoutRecoverYesEveryDatabaseIsLeftMounted)
{
    for (const char* options : {"username#oracle|recover#true", "username#oracle", "username#oracle|recover#"}) {
        fresh();
        service().setRestoreOptions(options);
        EXPECT_EQ(0, run()) << options;
        EXPECT_TRUE(callsStarting("open").empty()) << options;
        std::vector<std::string> afterRestore;
        for (const auto& call : runner->calls)
            if (call.compare(0, 7, "restore") != 0)
                afterRestore.push_back(call);
        EXPECT_EQ((std::vector<std::string>{"stop ORCL", "start ORCL", "stop PROD", "start PROD"}), afterRestore)
            << options;
    }
}

TEST_F(RestoreToSourceTest, UserChannelsWinOnlyAsPositiveWholeNumbers)
{
    struct Case {
        std::string options;
        int loaded;  // the count the entity's options already hold
        std::string channels;
    } cases[] = {
        {"<restore-option name=\"rmanchannels\" value=\"4\"/>", 3, "channels=4"},
        {"<restore-option name=\"rmanchannels\" value=\"0\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"-3\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"4x\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"4x\"/>", 0, "channels=2"},
        {"<restore-option name=\"RMANCHANNELS\" value=\"5\"/>", 3, "channels=3"},
        {"<restore-option value=\"6\"/><restore-option name=\"rmanchannels\"/>"
         "<restore-option name=\"rmanchannels\" value=\"7\"/><restore-option name=\"rmanchannels\" value=\"8\"/>",
         3, "channels=7"},
    };
    for (const Case& c : cases) {
        fresh();
        service().setRestoreInitXml(request(kTwoHomes, "<restore-options>" + c.options + "</restore-options>"));
        for (auto& e : service().restoreEntities())
            e.rmanOptions->setNumberOfChannels(c.loaded);
        EXPECT_EQ(0, run()) << c.options;
        ASSERT_FALSE(callsStarting("restore ORCL").empty());
        EXPECT_NE(std::string::npos, callsStarting("restore ORCL")[0].find(c.channels)) << c.options;
    }
}

TEST_F(RestoreToSourceTest, RecordedMountServesAsArchiveLogsOfADbImageAndIsConsumed)
{
    OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
    EXPECT_EQ(0, run());
    EXPECT_NE(std::string::npos, callsStarting("restore ORCL")[0].find("from=/mnt/orcl arch=/mnt/orcl_log"));
    std::string left;
    EXPECT_FALSE(OracleRestoreState::findMountpoint("ORCL", left));
}

TEST_F(RestoreToSourceTest, AsmStagingDiskgroupIsDroppedAlsoAfterAFailedRestore)
{
    service().setUseASM(true);
    service().ownMounts = {{"ORCL", {"STG_DG"}}, {"PROD", {"STG_DG2"}}};
    runner->restores["ORCL"] = {1, "RMAN-03002\n"};
    EXPECT_EQ(5069, run());
    EXPECT_EQ((std::vector<std::string>{"stop ORCL", "drop dg STG_DG"}),
              std::vector<std::string>(runner->calls.begin() + 1, runner->calls.end()));
}

TEST_F(RestoreToSourceTest, NothingIsDoneOutsideARestoreOrWithoutOracleDatabases)
{
    service().setRestoreOptype(RestoreService::MOUNT);
    EXPECT_EQ(0, run());
    service().setRestoreOptype(RestoreService::RESTORE);
    service().setRebalance(true);
    EXPECT_EQ(0, run());
    service().setRebalance(false);
    service().setSupportRestore(false);
    EXPECT_EQ(0, run());
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_FALSE(service().hasLogReplayed());
}

}  // namespace
