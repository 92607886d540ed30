// The Oracle restore service against a recording runner: what it asks of the databases,
// RMAN and ASM for each request, and what it answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "framework/src/MountRecords.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "providers/oracle/restore/tests/FixedMountsRestoreService.h"
#include "qrn/common/framework/ExecutionResult.h"

// The string spells out the suite and test name of the RestoreRunner case at the end, which skips
// itself unless the effective user is root. Rename the two together.
KDR_ROOT_TESTS("RestoreRunner.SoftwareOwnerIsTheOwnerOfATrustedHomesOracleBinary");

namespace {

// The banner in an RMAN log is 42 stars, the job name and 42 stars again. Tests compare the whole
// log text with it, so the count matters as much as the name.
const std::string kStars(42, '*');

// Records every action as one line; RMAN runs append their scripted log text and answer
// with their scripted code.
class RecordingRunner : public OracleRestoreRunner {
public:
    // The defaults describe a run that succeeds without saying anything. Looking up a SID no test
    // has scripted creates such an entry, so a test fills in only what deviates: {1, "text"} is a
    // failing run that did start, because ran keeps its default of true.
    struct Run {
        int rc = 0;
        std::string log;   // appended to the RMAN log by the run
        bool ran = true;   // false: refused before its script started
    };

    // Kept in the order the service made them. Most tests compare the whole list, so the order of
    // databases against each other and against their disk groups is part of what they pin down.
    std::vector<std::string> calls;
    std::map<std::string, Run> restores;  // by SID
    std::map<std::string, Run> recovers;
    // Result codes by SID. A SID without an entry reads as 0, so each database opens and mounts
    // unless a test says otherwise.
    std::map<std::string, int> opens;
    std::map<std::string, int> mountEndBackups;
    std::set<std::string> running;  // still up after a stop

    // Leaves the instance as it is. The home that the source restore tests see in their restore
    // line is therefore the ORACLE_HOME of the request, not one found on the machine running the
    // tests.
    void processEnv(OracleInstance&) override {}
    // Reports success without setting a name, so the instance name recorded by the backup stays.
    // NamingRunner overrides this to show the opposite case.
    int processInstanceName(OracleInstance&) override { return 0; }
    // Nothing of this host's oratab or Oracle homes.
    std::string homeOfStoppedDatabase(const OracleInstance&, const std::string&) override { return std::string(); }
    // No owner: nothing is created in the agent's log folder.
    std::string oracleUser(const std::string&) override { return std::string(); }
    std::map<std::string, std::string> owners;  // by SID: who owns its Oracle software; none when absent
    // An empty answer means that the owner cannot be told. Where the request names no user either,
    // the service is expected to refuse that database with 5037.
    std::string softwareOwner(const OracleInstance& db) override
    {
        const auto it = owners.find(db.getName());
        return it == owners.end() ? std::string() : it->second;
    }
    // Unlike the overload with a name, this one does not add the SID to stopped, so it has no
    // influence on what instanceExists answers later.
    int stopDatabase(OracleInstance& db) override { return note("stop " + db.getName()); }
    int stopDatabase(OracleInstance& db, const std::string& name, bool clustered) override
    {
        // This is what turns an instance listed in upBefore from running to down. Without it the
        // check that follows a stop would still see the database up, and each prepare in those
        // tests would end with 5711.
        stopped.insert(db.getName());
        return note("stop " + db.getName() + " as " + name + (clustered ? " rac" : ""));
    }
    std::map<std::string, int> starts;  // by SID: a start that does not bring it up open
    std::map<std::string, std::string> startOutputs;  // by SID: what SQL*Plus says to the start
    // The line has no " as NAME" part, which lets a test tell this start, made after a restore to
    // the source, from the named one made by the prepare and the post-restore step.
    int startDatabase(OracleInstance& db, std::string& output) override
    {
        note("start " + db.getName());
        output = startOutputs[db.getName()];
        return starts[db.getName()];
    }
    // Output and code come from the same two maps as in the other overload, so a test scripts a
    // start by SID without knowing which overload the service will choose. The unnamed flag is not
    // recorded.
    int startDatabase(OracleInstance& db, const std::string& name, bool, std::string& output) override
    {
        output = startOutputs[db.getName()];
        note("start " + db.getName() + " as " + name);
        return starts[db.getName()];
    }
    std::map<std::string, std::string> modes;  // by SID: its open mode after a start that failed
    // The question is noted as "mode? SID" because tests check not only the answer but also when
    // it is asked: after a start with a non-zero code, and not after one that succeeded. An
    // unscripted SID gives an empty mode, which counts as not mounted.
    std::string openMode(OracleInstance& db) override
    {
        note("mode? " + db.getName());
        return modes[db.getName()];
    }
    int mountEndBackup(OracleInstance& db) override
    {
        note("mountEndBackup " + db.getName());
        return mountEndBackups[db.getName()];
    }
    std::set<std::string> upBefore;  // running until their first stop
    std::set<std::string> stopped;
    // Two kinds of instance answer yes. One in running stays up whatever is done to it; one in
    // upBefore is up until its named stop. With upBefore holding ORCL, the answers around "stop
    // ORCL as ORCL" are yes and then no; with PROD in running they are yes both times.
    bool instanceExists(const std::string& sid, const std::string& osuser, const std::map<std::string, std::string>&,
                        bool clustered) override
    {
        // User and cluster flag are part of the line, so the tests also see as whom the service
        // asked and whether it took the database for a clustered one.
        note("running? " + sid + " as " + osuser + (clustered ? " (cluster)" : ""));
        return running.count(sid) != 0 || (upBefore.count(sid) != 0 && stopped.count(sid) == 0);
    }
    bool bannerless = false;  // the marker line is lost
    // Writes the marker for real, because the service reads the log back and judges a failed run
    // by the text after the last marker. A runner that merely noted the call would make each
    // excused failure look unexcused.
    void logOperationName(const std::shared_ptr<OracleInstance>&, const std::shared_ptr<RmanBackupOptions>& options,
                          const std::string& marker) override
    {
        if (!bannerless)
            std::ofstream(options->getRmanLog(), std::ios::app) << marker << "\n";
    }
    int restoreDatabase(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>& o,
                        const std::string& recoverytime, const std::string& osuser,
                        const std::vector<std::shared_ptr<LogSeq>>& logseqs, std::string& output,
                        const std::string& hosttz, const std::string&, bool, bool& ran) override
    {
        // Set on each call, since the service uses it to decide whether a failed restore has
        // touched the database. When it is false no stop is expected afterwards.
        ran = restores[db->getName()].ran;
        // The inputs are flattened into name=value pairs separated by blanks, so a test can
        // compare the full line or cut it at a pair such as " channels=". Changing the order of
        // the pairs breaks both.
        note("restore " + db.get()->getName() + " home=" + db->getOracleHome() + " tag=" + o->getTag() +
             " from=" + o->getDestination() + " arch=" + o->getArchiveLogDestination() +
             " channels=" + std::to_string(o->getNumberOfChannels()) + " until=" + recoverytime + " user=" + osuser +
             " ranges=" + std::to_string(logseqs.size()) + " hosttz=" + hosttz);
        // Comes after the note, so the call is on record also for a run that fails.
        return scripted(restores, db->getName(), o, output);
    }
    int uncatalogRestoredImages(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>&,
                                std::string&) override
    {
        return note("uncatalog " + db->getName());
    }
    int recoverInbandDatabase(const std::shared_ptr<OracleInstance>& db, const std::shared_ptr<RmanBackupOptions>& o,
                              const std::string& recoverytime, const std::string& osuser, const std::string&,
                              const std::string&, bool, std::string& output) override
    {
        // The tag, archive log folder, channels, end time and user are what the recovery tests
        // vary. There is no home in this line, unlike in the restore line.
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
    // Succeeds for any group. Starting a group again after a failed prepare is therefore seen in
    // the calls, not in a code.
    int startDiskgroup(const std::string& dg) override { return note("start dg " + dg); }
    std::set<std::string> stuckDiskgroups;  // still mounted after a forced stop
    int stopDiskgroup(const std::string& dg) override
    {
        // Noted before the answer is chosen, so a group that stays mounted still shows its stop.
        // The 1 returned for it makes the prepare end with 5147 and start again what it had
        // already stopped.
        note("stop dg " + dg);
        return stuckDiskgroups.count(dg) != 0 ? 1 : 0;
    }
    void removeStagingDiskgroup(const std::string& dg) override { note("drop dg " + dg); }

private:
    // Returning 0 lets an override record its call and report success in a single return
    // statement.
    int note(const std::string& line)
    {
        calls.push_back(line);
        return 0;
    }
    // Shared by restore and recovery, which differ only in the map they pass. The scripted text
    // goes both to the log file and to the output argument, so the service finds the same words
    // whichever of the two it reads.
    static int scripted(std::map<std::string, Run>& runs, const std::string& sid,
                        const std::shared_ptr<RmanBackupOptions>& o, std::string& output)
    {
        const Run run = runs[sid];
        // Append mode keeps the marker that logOperationName has already written. Truncating here
        // would remove the banner and with it the line from which a failed run is judged.
        std::ofstream(o->getRmanLog(), std::ios::app) << run.log;
        output = run.log;
        return run.rc;
    }
};

// The service with its targets filled in directly and its restored mount points fixed.
class TestService : public FixedMountsRestoreService {
public:
    // Fills in by hand what initializeRestoreTargets_Impl would load. The entity and the instance
    // are added together and in the same order, so the two lists stay parallel; a test that adds
    // one of them alone would break that.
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
        // The instance starts without an Oracle home. A restore to the source has to take it from
        // the request, which the case with a missing home relies on.
        applications_.push_back(std::make_shared<OracleInstance>(sid, "sys", "pw"));
    }
};

// Builds a request whose applications sit under the backup host and whose extra options follow as
// a sibling of the host metadata. The host's time zone comes back in the restore line as
// hosttz=Asia/Kolkata.
std::string request(const std::string& homes, const std::string& options = "")
{
    // The opening tag carries no attributes. The log image test replaces exactly the text
    // "<restore-init>" at the start of the string to add one, so this literal has to stay first.
    return "<restore-init><hostObjectMetadata><backupHost timeZone=\"Asia/Kolkata\" isdst=\"False\">"
           "<applicationsAndVolumesets><applications>" +
           homes + "</applications></applicationsAndVolumesets></backupHost></hostObjectMetadata>" + options +
           "</restore-init>";
}

const std::string kTwoHomes = "<application type=\"Oracle\" name=\"ORCL\" ORACLE_HOME=\"/u01/orcl\"/>"
                              "<application type=\"Oracle\" name=\"PROD\" ORACLE_HOME=\"/u01/prod\"/>";

// Runs syncLiveVolumesFromStagingVolumes_Impl for two databases, ORCL and PROD, against a new
// runner each time. A case that needs other input calls fresh() and changes only that part before
// run().
class RestoreToSourceTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new service, runner and RMAN logs for the next case.
    void fresh()
    {
        // The job name is held by a process-wide object and becomes the middle of the banner, so
        // it must be set before the service runs.
        CurrentJobName::get()->setJobName("Job_4711");
        // Opened with truncation and closed at once: the log exists and is empty. Text left from
        // the previous case of a loop could otherwise excuse or explain a failure of this one.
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
        // Options are key#value pairs separated by "|". The time is in milliseconds and is passed
        // on unchanged as the until= value.
        svc.setRestoreOptions("username#oracle|recover#yes|recoverytime#1700000000000");
        svc.addDatabase("ORCL", "ORCL_TAG", dir.file("ORCL_rman.log"));
        svc.addDatabase("PROD", "PROD_TAG", dir.file("PROD_rman.log"));
        // ORCL gets two mount points on purpose, because the restore is expected to read from the
        // last one, /mnt/orcl.
        svc.ownMounts = {{"ORCL", {"/mnt/orcl_old", "/mnt/orcl"}}, {"PROD", {"/mnt/prod"}}};
    }
    // Cleared because the name would otherwise stay set for tests that run later in the same
    // process.
    void TearDown() override { CurrentJobName::get()->setJobName(""); }

    // The code returned here and the one stored in result are not the same thing: some failures
    // show up in the return value alone, so tests check them separately.
    int run() { return owned->syncLiveVolumesFromStagingVolumes_Impl(result); }
    TestService& service() { return *owned; }
    // Compares plain text from the start of each line, not whole words. The prefix "stop" also
    // finds "stop dg DATA", and "restore" finds the lines of both databases, so the caller chooses
    // a prefix that is long enough.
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

// The plain good case. Each database is finished, with restore, open and uncatalog, before the
// next one begins, and each line shows that database's own home, tag and mount. The archive folder
// is empty because no mount was recorded for either SID.
TEST_F(RestoreToSourceTest, EachDatabaseRestoresFromItsOwnEntryAndLastOwnMountThenOpens)
{
    EXPECT_EQ(0, run());
    const std::vector<std::string> expected = {
        "restore ORCL home=/u01/orcl tag=ORCL_TAG from=/mnt/orcl arch= channels=2 until=1700000000000 user=oracle "
        "ranges=0 hosttz=Asia/Kolkata",
        "open ORCL",
        "uncatalog ORCL",
        "restore PROD home=/u01/prod tag=PROD_TAG from=/mnt/prod arch= channels=2 until=1700000000000 user=oracle "
        "ranges=0 hosttz=Asia/Kolkata",
        "open PROD",
        "uncatalog PROD",
    };
    EXPECT_EQ(expected, runner->calls);
    EXPECT_TRUE(service().hasLogReplayed());
    // The comparison is exact: one banner and nothing else, since the scripted run wrote no text
    // of its own.
    EXPECT_EQ(kStars + "Job_4711" + kStars + "\n", unix_test::TempDir::read(dir.file("ORCL_rman.log")));
}

// A failed RMAN run counts as finished only with RMAN-06054 after this job's last banner.
// The options reader trims a key and takes "||" as a "|" of the value; the logged
// options hide all of what it would read as the password.
TEST_F(RestoreToSourceTest, RestoreOptionsAreLoggedWithoutThePassword)
{
    // The two spellings test different slips. Comparing the key untrimmed would miss "password "
    // and log it whole; ending the value at the first bar would hide ab and leave tig3r, although
    // the value is ab|tig3r.
    for (const char* options : {"username#oracle|password #tig3r|recoverytime#1700000000000",
                                "username#oracle|password#ab||tig3r|recoverytime#1700000000000"}) {
        service().setRestoreOptions(options);
        // A new capture for each spelling, so text logged in the first pass cannot satisfy the
        // check of the second.
        unix_test::LogCapture log;
        run();
        EXPECT_TRUE(log.has("RESTOREOPTIONS,=")) << log.text();
        EXPECT_FALSE(log.has("tig3r")) << log.text();
    }
}

// RMAN returns an error when recovery has used up the archived logs it has, and that is the normal
// end here. The cases fix how narrow the exception is: RMAN-06054 in any letter case, after the
// last banner of this job, and from a run that did start. Other failures give 5069 and end the
// step.
TEST_F(RestoreToSourceTest, RmanFailureIsExcusedOnlyByMissingLogErrorAfterTheLastBanner)
{
    const std::string banner = kStars + "Job_4711" + kStars + "\n";
    // The log is made of three layers in this order: before, the banner written by the runner, and
    // during. In the third case during contains a second banner, so only RMAN-00571 lies after the
    // last one and the RMAN-06054 above it does not count.
    struct Case {
        const char* name;
        std::string before;  // already in the log before this job's banner
        std::string during;  // written by the failing run
        int code;
        std::vector<std::string> orclCalls;
    } cases[] = {
        {"after the banner, any case", "", "rman-06054: media recovery requesting unknown archived log\n", 0,
         {"restore ORCL", "open ORCL", "uncatalog ORCL"}},
        {"only in an earlier run of this job", banner + "RMAN-06054: unknown log\n", "RMAN-03002: failure\n", 5069,
         {"restore ORCL", "stop ORCL"}},
        {"in a line that only contains the job name", "", "Job_4711 RMAN-06054\n" + banner + "RMAN-00571\n", 5069,
         {"restore ORCL", "stop ORCL"}},
        {"no log text at all", "", "", 5069, {"restore ORCL", "stop ORCL"}},
        {"no banner of this job", "", "", 5069, {"restore ORCL", "stop ORCL"}},
        // Refused before its script ran (a missing copy, an unsafe value): production runs on.
        {"refused before its script", "", "RMAN-06054: unknown log\n", 5069, {"restore ORCL"}},
    };
    for (const Case& c : cases) {
        fresh();
        std::ofstream(dir.file("ORCL_rman.log"), std::ios::trunc) << c.before;
        // The third value is ran. It is false for one case alone, whose text holds RMAN-06054 and
        // is still not excused, and whose database is not stopped because nothing was done to it.
        runner->restores["ORCL"] = {1, c.during, std::string(c.name) != "refused before its script"};
        if (std::string(c.name) == "no banner of this job") {
            // The marker never reached the log: an older excuse must not count.
            runner->bannerless = true;
            // Opens the file again with truncation, so the older RMAN-06054 is all the log holds
            // before the run. With the marker suppressed there is no banner to search from, and
            // the old line must not be taken for this run's.
            std::ofstream(dir.file("ORCL_rman.log"), std::ios::trunc) << "RMAN-06054: unknown log\n";
        }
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

// Each case lacks one thing a restore needs, and the step is expected to end there with that
// thing's own code: 5037 for the user, 5752 for the Oracle home, 5554 for the mount. The restores
// column shows how far it came: with 1 the first database was restored, with 0 none was.
TEST_F(RestoreToSourceTest, StepEndsAtTheFirstDatabaseItCannotRestore)
{
    struct Case {
        const char* name;
        std::string options;
        std::string homes;
        std::map<std::string, std::vector<std::string>> mounts;
        int code;
        size_t restores;
        // Has a default so that cases which do not deal with owners can leave it out.
        std::map<std::string, std::string> owners = {};
    } cases[] = {
        {"no OS user", "recover#yes", kTwoHomes, {{"ORCL", {"/m1"}}, {"PROD", {"/m2"}}}, 5037, 0},
        // Without a user, a database runs as the owner of its software; one whose owner
        // cannot be told is refused before its restore stops it.
        {"no OS user, no owner of the second", "recover#yes|username#", kTwoHomes,
         {{"ORCL", {"/m1"}}, {"PROD", {"/m2"}}}, 5037, 1, {{"ORCL", "ora1"}}},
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
        runner->owners = c.owners;
        EXPECT_EQ(c.code, run()) << c.name;
        EXPECT_EQ(c.restores, callsStarting("restore").size()) << c.name;
        // Only the missing user is also written to the result object. The other two codes come
        // back as the return value, and the result stays at 0.
        EXPECT_EQ(c.code == 5037 ? 5037 : 0, result->getErrorCode()) << c.name;
    }
    // The owner's name reaches the restore and the open.
    fresh();
    // No time is given either, so until= is expected to be empty in both lines.
    service().setRestoreOptions("recover#yes");
    runner->owners = {{"ORCL", "ora1"}, {"PROD", "ora2"}};
    EXPECT_EQ(0, run());
    EXPECT_EQ((std::vector<std::string>{
                  "restore ORCL home=/u01/orcl tag=ORCL_TAG from=/mnt/orcl arch= channels=2 until= user=ora1 "
                  "ranges=0 hosttz=Asia/Kolkata",
                  "open ORCL",
                  "uncatalog ORCL",
                  "restore PROD home=/u01/prod tag=PROD_TAG from=/mnt/prod arch= channels=2 until= user=ora2 "
                  "ranges=0 hosttz=Asia/Kolkata",
                  "open PROD",
                  "uncatalog PROD"}),
              runner->calls);
}

// Unlike a failed restore, a failed open does not end the step: PROD is still restored and opened.
// Both databases are stopped, and the first code wins, so 7 is returned and not 9.
TEST_F(RestoreToSourceTest, FirstFailedOpenIsReportedAndItsDatabaseStopped)
{
    runner->opens["ORCL"] = 7;
    runner->opens["PROD"] = 9;
    EXPECT_EQ(7, run());
    EXPECT_EQ((std::vector<std::string>{"stop ORCL", "stop PROD"}), callsStarting("stop"));
    // The reply's error text names each database whose open failed.
    EXPECT_EQ("Open of ORCL failed. Open of PROD failed. ", service().getErrorMsg());
}

TEST_F(RestoreToSourceTest, WithoutRecoverYesEveryDatabaseIsLeftMounted)
{
    // Only the word yes asks for an open. "true", an absent option and an empty value count alike
    // as no, and the database then goes through a stop and a start.
    for (const char* options : {"username#oracle|recover#true", "username#oracle", "username#oracle|recover#"}) {
        fresh();
        service().setRestoreOptions(options);
        EXPECT_EQ(0, run()) << options;
        EXPECT_TRUE(callsStarting("open").empty()) << options;
        std::vector<std::string> afterRestore;
        // Drops the restore lines, which other tests cover, so that the list shows only what
        // follows each restore.
        for (const auto& call : runner->calls)
            if (call.compare(0, 7, "restore") != 0)
                afterRestore.push_back(call);
        EXPECT_EQ((std::vector<std::string>{"stop ORCL", "start ORCL", "uncatalog ORCL", "stop PROD", "start PROD",
                                            "uncatalog PROD"}), afterRestore)
            << options;
    }
}

// The start's code alone does not decide. After a non-zero code the open mode is asked, and
// MOUNTED turns the failure into success. Otherwise the database is stopped, its restored images
// are not uncataloged, and the start's own code, -1 or 1, is returned.
TEST_F(RestoreToSourceTest, WithoutRecoverYesAStartThatLeavesTheDatabaseUnmountedFailsTheRestore)
{
    const std::string noPfile = "ORA-01078: failure in processing system parameters\n"
                                "LRM-00109: could not open parameter file '/u01/orcl/dbs/initORCL.ora'\n";
    struct Case {
        std::string name;
        int start;          // the start's code
        std::string said;   // what SQL*Plus said to it
        std::string mode;   // the open mode asked afterwards
        int code;
        std::vector<std::string> after;  // ORCL's calls after its restore
        // Made from the ORA- and LRM- lines of the output, joined with "; ". Progress lines such
        // as "ORACLE instance started." do not appear in it.
        std::string message;
    } cases[] = {
        {"started", 0, "", "", 0, {"stop ORCL", "start ORCL", "uncatalog ORCL"}, ""},
        // A restored control file lets the start go no further than the mount: what is asked.
        {"mounted, the open refused", -1,
         "ORACLE instance started.\nDatabase mounted.\nORA-01589: must use RESETLOGS or NORESETLOGS option for "
         "database open\n",
         "MOUNTED", 0, {"stop ORCL", "start ORCL", "mode? ORCL", "uncatalog ORCL"}, ""},
        {"instance down", -1, noPfile, "", -1, {"stop ORCL", "start ORCL", "mode? ORCL", "stop ORCL"},
         "Start of ORCL failed: ORA-01078: failure in processing system parameters; LRM-00109: could not open "
         "parameter file '/u01/orcl/dbs/initORCL.ora'. "},
        {"not mounted", 1, "ORACLE instance started.\nORA-00205: error in identifying control file, check alert log "
                           "for more info\n",
         "", 1, {"stop ORCL", "start ORCL", "mode? ORCL", "stop ORCL"},
         "Start of ORCL failed: ORA-00205: error in identifying control file, check alert log for more info. "},
    };
    for (const Case& c : cases) {
        fresh();
        service().setRestoreOptions("username#oracle");
        runner->starts["ORCL"] = c.start;
        runner->startOutputs["ORCL"] = c.said;
        runner->modes["ORCL"] = c.mode;
        // A start that fails is returned at the end, not at once. The checks on PROD below depend
        // on that, in contrast to an RMAN failure, which ends the step.
        EXPECT_EQ(c.code, run()) << c.name;
        EXPECT_EQ(c.message, service().getErrorMsg()) << c.name;
        std::vector<std::string> orcl;
        for (const auto& call : runner->calls)
            if (call.compare(0, 7, "restore") != 0 && call.find("ORCL") != std::string::npos)
                orcl.push_back(call);
        EXPECT_EQ(c.after, orcl) << c.name;
        // The next database is restored all the same.
        EXPECT_EQ((std::vector<std::string>{"start PROD"}), callsStarting("start PROD")) << c.name;
        EXPECT_EQ((std::vector<std::string>{"uncatalog PROD"}), callsStarting("uncatalog PROD"))
            << c.name;
    }
}

// The request's rmanchannels option replaces the loaded count if it is a whole number above zero,
// and values over 255 become 255. Otherwise the loaded count stays, and a loaded 0 gives 2: "4x"
// leaves 3 at 3 but turns 0 into 2.
TEST_F(RestoreToSourceTest, UserChannelsWinOnlyAsPositiveWholeNumbers)
{
    struct Case {
        std::string options;
        // Set on the entity in the loop below, to tell a count that was kept from one that was
        // defaulted.
        int loaded;  // the count the entity's options already hold
        std::string channels;
    } cases[] = {
        {"<restore-option name=\"rmanchannels\" value=\"4\"/>", 3, "channels=4"},
        {"<restore-option name=\"rmanchannels\" value=\"0\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"-3\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"4x\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"4x\"/>", 0, "channels=2"},
        {"<restore-option name=\"RMANCHANNELS\" value=\"5\"/>", 3, "channels=3"},
        {"<restore-option name=\"rmanchannels\" value=\"99999999999\"/>", 3, "channels=255 "},
        {"<restore-option name=\"rmanchannels\" value=\"4294967298\"/>", 3, "channels=255 "},
        {"<restore-option name=\"rmanchannels\" value=\"-4294967295\"/>", 3, "channels=3 "},
        {"<restore-option value=\"6\"/><restore-option name=\"rmanchannels\"/>"
         "<restore-option name=\"rmanchannels\" value=\"7\"/><restore-option name=\"rmanchannels\" value=\"8\"/>",
         3, "channels=7"},
    };
    for (const Case& c : cases) {
        fresh();
        service().setRestoreInitXml(request(kTwoHomes, "<restore-options>" + c.options + "</restore-options>"));
        // Done after fresh(), since that call builds new entities with new options. A count set
        // before it would be lost.
        for (auto& e : service().restoreEntities())
            e.rmanOptions->setNumberOfChannels(c.loaded);
        EXPECT_EQ(0, run()) << c.options;
        ASSERT_FALSE(callsStarting("restore ORCL").empty());
        EXPECT_NE(std::string::npos, callsStarting("restore ORCL")[0].find(c.channels)) << c.options;
    }
}

// The state is kept by SID outside the service, so one job can leave a mount for the next. For a
// database image the data still comes from the job's own mount, and the recorded one is passed as
// the folder of the archived logs.
TEST_F(RestoreToSourceTest, RecordedMountServesAsArchiveLogsOfADbImageAndIsConsumed)
{
    OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
    EXPECT_EQ(0, run());
    EXPECT_NE(std::string::npos, callsStarting("restore ORCL")[0].find("from=/mnt/orcl arch=/mnt/orcl_log"));
    std::string left;
    // The restore has used the entry up. If it stayed, a later restore of ORCL would recover from
    // logs that belong to another job.
    EXPECT_FALSE(OracleRestoreState::findMountpoint("ORCL", left));
}

// A log image restored onto the data image an earlier job mounted: the data comes from
// that mount, the archived logs from this job's own log mounts, found by their stem.
TEST_F(RestoreToSourceTest, LogImageRestoredOverARecordedDataMountRecoversFromItsOwnLogs)
{
    // In the first case the mounts end in _1 and _2, and the folder passed on is their common
    // stem, /mnt/Job_7_orcl. In the second ORCL has no mount of its own and is still restored,
    // with an empty archive folder, whereas a missing mount in an ordinary restore gives 5554.
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> mounts;
        std::vector<std::string> restores;
    } cases[] = {
        {"own log mounts",
         {{"ORCL", {"/mnt/Job_7_orcl_1", "/mnt/Job_7_orcl_2"}}, {"PROD", {"/mnt/Job_7_prod_1"}}},
         {"restore ORCL from=/mnt/orcl_db arch=/mnt/Job_7_orcl", "restore PROD from=/mnt/prod_db arch=/mnt/Job_7_prod"}},
        {"no own mount", {{"PROD", {"/mnt/Job_7_prod_1"}}},
         {"restore ORCL from=/mnt/orcl_db arch=", "restore PROD from=/mnt/prod_db arch=/mnt/Job_7_prod"}},
    };
    for (const Case& c : cases) {
        fresh();
        std::string init = request(kTwoHomes);
        // Puts the policy option that marks a log image into the opening tag. The length is taken
        // from the literal so that exactly this tag is replaced.
        init.replace(0, std::string("<restore-init>").size(), "<restore-init policyoptions=\"quorvanetype#log\">");
        service().setRestoreInitXml(init);
        service().ownMounts = c.mounts;
        OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_db");
        OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_db");
        EXPECT_EQ(0, run()) << c.name;
        std::vector<std::string> restores;
        // Shortens a line to SID, from and arch. The text behind " channels=" goes first, then the
        // piece from " home=" up to " from=", which also takes the tag along. The positions come
        // from the uncut line and still hold, because both lie before the cut.
        for (const std::string& call : callsStarting("restore "))
            restores.push_back(call.substr(0, call.find(" channels=")).replace(call.find(" home="),
                                                                               call.find(" from=") - call.find(" home="), ""));
        EXPECT_EQ(c.restores, restores) << c.name;
    }
}

// On ASM the entries of ownMounts are disk group names, not folders. The database is stopped
// before its staging group is dropped, since an instance still using the group would stand in the
// way. The step ends with ORCL, so PROD's group is not touched.
TEST_F(RestoreToSourceTest, AsmStagingDiskgroupIsDroppedAlsoAfterAFailedRestore)
{
    service().setUseASM(true);
    service().ownMounts = {{"ORCL", {"STG_DG"}}, {"PROD", {"STG_DG2"}}};
    runner->restores["ORCL"] = {1, "RMAN-03002\n"};
    EXPECT_EQ(5069, run());
    // Skips the first call, the restore itself, and compares what was done after it.
    EXPECT_EQ((std::vector<std::string>{"stop ORCL", "drop dg STG_DG"}),
              std::vector<std::string>(runner->calls.begin() + 1, runner->calls.end()));
}

// In band: the database is mounted out of backup mode and recovered in place, from the
// first log range's end when no time is given.
TEST_F(RestoreToSourceTest, InbandRecoveryStopsOnlyAfterAnUnexcusedFailure)
{
    // In each case only ORCL is scripted, and PROD runs through with success. The returned code
    // and the error text therefore belong to ORCL alone.
    struct Case {
        const char* name;
        int endBackup;
        RecordingRunner::Run recover;
        int start;
        int code;
        std::vector<std::string> calls;
        std::string errors;  // the service's error text afterwards
        const char* startOutput = "";
    } cases[] = {
        // The recovery opened the database and shut it down: it is started, not opened again.
        {"recovered", 0, {0, ""}, 0, 0,
         {"start dg DATA", "mountEndBackup ORCL", "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
          "start ORCL", "uncatalog ORCL"},
         ""},
        {"recovered, but it does not come up open", 0, {0, ""}, -1, -1,
         {"start dg DATA", "mountEndBackup ORCL", "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
          "start ORCL", "stop ORCL"},
         "Start of ORCL failed. "},
        // SQL*Plus's reason, without its frame, reaches the error text.
        {"recovered, but its parameter file is gone", 0, {0, ""}, -1, -1,
         {"start dg DATA", "mountEndBackup ORCL", "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
          "start ORCL", "stop ORCL"},
         "Start of ORCL failed: ORA-01078: failure in processing system parameters; LRM-00109: could not open "
         "parameter file '/u01/db/dbs/initORCL.ora'. ",
         "KDR_RESULT_BEGIN\nORA-01078: failure in processing system parameters\nLRM-00109: could not open parameter "
         "file '/u01/db/dbs/initORCL.ora'\nKDR_RESULT_END\n"},
        {"missing log after the banner", 0, {1, "RMAN-06054: unknown log\n"}, 0, 0,
         {"start dg DATA", "mountEndBackup ORCL", "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
          "open ORCL", "uncatalog ORCL"},
         ""},
        {"recovery failed", 0, {1, "RMAN-03002: failure of recover command\n"}, 0, 5069,
         {"start dg DATA", "mountEndBackup ORCL", "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
          "stop ORCL"},
         "Recovery of ORCL failed: RMAN-03002: failure of recover command. "},
        {"mount failed", 3, {0, ""}, 0, 5069, {"start dg DATA", "mountEndBackup ORCL"}, "Recovery of ORCL failed. "},
    };
    for (const Case& c : cases) {
        fresh();
        service().setDataMovementType(INBAND);
        service().setRestoreOptions("username#oracle|recover#yes");
        // The getter returns a reference, so assigning to it sets the service's own collection.
        service().getUniqueInbandDiskgroups() = {"DATA"};
        // The arguments are thread, first and last sequence, and begin and end time in seconds.
        // The end, 1700000000, is expected as until=1700000000000, because the recovery time is in
        // milliseconds.
        service().addLogSeq("ORCL", LogSeq("1", "5", "9", 1699990000, 1700000000));
        // A recovery in place reads the live volumes, so it has to work without any restored
        // mount.
        service().ownMounts.clear();
        runner->mountEndBackups["ORCL"] = c.endBackup;
        runner->recovers["ORCL"] = c.recover;
        runner->starts["ORCL"] = c.start;
        runner->startOutputs["ORCL"] = c.startOutput;
        EXPECT_EQ(c.code, run()) << c.name;
        std::vector<std::string> orcl;
        for (const auto& call : runner->calls)
            if (call.find("ORCL") != std::string::npos || call.find(" dg ") != std::string::npos)
                orcl.push_back(call);
        EXPECT_EQ(c.calls, orcl) << c.name;
        EXPECT_EQ(c.errors, service().getErrorMsg()) << c.name;
    }
}

// An end time of 0 means that the range has no date. The first case must pass over it and take
// 1700000000 from the second range. Where no range has a date, until= stays empty, and 0 is not
// turned into a recovery time.
TEST_F(RestoreToSourceTest, InbandRecoveryPointSkipsUndatedRanges)
{
    const std::pair<std::vector<LogSeq>, std::string> cases[] = {
        {{LogSeq("0", "0", "0", 0, 0), LogSeq("1", "5", "9", 1699990000, 1700000000)}, "1700000000000"},
        {{LogSeq("2", "815", "0", 0, 0), LogSeq("1", "4711", "0", 0, 0)}, ""},
    };
    for (const auto& c : cases) {
        fresh();
        service().setDataMovementType(INBAND);
        service().setRestoreOptions("username#oracle|recover#yes");
        for (const LogSeq& seq : c.first)
            service().addLogSeq("ORCL", seq);
        service().ownMounts.clear();
        EXPECT_EQ(0, run()) << c.second;
        const auto recover = std::find_if(runner->calls.begin(), runner->calls.end(),
                                          [](const std::string& call) { return call.find("recover ORCL") == 0; });
        // Checked with ASSERT because the next line reads through the iterator, which would be
        // invalid if no recovery had been recorded.
        ASSERT_NE(runner->calls.end(), recover) << c.second;
        // The blank behind the value makes the comparison exact. For the undated case it is "
        // until= ", which fits only an empty time.
        EXPECT_NE(std::string::npos, recover->find(" until=" + c.second + " ")) << *recover;
    }
}

// The second database's own image end, not the first one's.
TEST_F(RestoreToSourceTest, InbandRecoveryEndsEachDatabaseAtItsOwnImage)
{
    service().setDataMovementType(INBAND);
    service().setRestoreOptions("username#oracle|recover#yes");
    service().addLogSeq("ORCL", LogSeq("1", "5", "9", 1699990000, 1700000000));
    service().addLogSeq("PROD", LogSeq("1", "7", "8", 1699990000, 1700000090));
    service().ownMounts.clear();
    EXPECT_EQ(0, run());
    EXPECT_EQ((std::vector<std::string>{
                  "recover ORCL tag=ORCL_TAG arch= channels=2 until=1700000000000 user=oracle",
                  "recover PROD tag=PROD_TAG arch= channels=2 until=1700000090000 user=oracle"}),
              callsStarting("recover"));
}

// Three conditions lead to the same quiet 0: another operation than a restore, a rebalance, and no
// supported databases. Each is set back before the next one is tried, so each run is held back by
// one condition alone.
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

namespace {

// Restore targets from the request's application metadata and the backup's metadata files.
class RestoreTargetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runner = std::make_shared<RecordingRunner>();
        svc.setRunner(runner);
    }
    // The map owns its open files, and the service reads from them without closing them. Tests
    // that load twice close and clear the map themselves, so that what is closed here is only what
    // was opened last.
    ~RestoreTargetsTest() override
    {
        for (auto& f : files)
            std::fclose(f.second);
    }

    // A metadata file as the backup leaves it, its RMAN log recorded out of the agent's log
    // folder.
    void metadata(const std::string& file, const std::string& sid, const std::string& tag,
                  const std::string& instance = "")
    {
        // The text is produced by the piece itself, not typed in, so the tests do not depend on
        // the format of the metadata file.
        OracleBackupPiece piece;
        piece.setSid(sid);
        piece.setTag(tag);
        piece.setInstanceName(instance);
        piece.setRmanLogLocation(dir.file(sid + "_rman.log"));
        piece.setUsername("sys");
        std::string xml;
        piece.saveAsMetaDataXml(xml);
        // Writes the file and opens it for reading. Using the same name again without closing the
        // old entry would lose its handle.
        files[file] = std::fopen(dir.write(file, xml).c_str(), "r");
    }
    int init(const std::string& apps)
    {
        // Passes the fixture's files and no result object, so the outcome is read from the
        // service.
        return svc.initializeRestoreTargets_Impl(nullptr, apps, {}, files);
    }
    // Shows an entity as SID/tag/channels, for example ORCL/TAGA/2. The tag tells apart two
    // entities of one database.
    std::vector<std::string> entities() const
    {
        std::vector<std::string> out;
        for (const auto& e : svc.getRestoreEntities())
            out.push_back(e.appname + "/" + e.rmanOptions->getTag() + "/" +
                          std::to_string(e.rmanOptions->getNumberOfChannels()));
        return out;
    }

    unix_test::TempDir dir;
    std::map<std::string, FILE*> files;
    std::shared_ptr<RecordingRunner> runner;
    TestService svc;
};

// Each input, also an empty or unreadable one, returns 0, so the two flags are the only sign of
// what was found. An Oracle entry needs a name to count as a target; without a target the file
// system entry beside it does not make a group. The root must be called applications.
TEST_F(RestoreTargetsTest, OracleApplicationsOfAnyCaseAreTheTargetsAndOtherTypesCountForTheGroup)
{
    struct Case {
        const char* apps;
        bool support;
        bool group;
    } cases[] = {
        {"<applications><application type=\"oRaClE\" name=\"ORCL\"/><application type=\"fs\" name=\"/u\"/>"
         "</applications>",
         true, true},
        {"<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>", true, false},
        {"<applications><application type=\"Oracle\"/><application type=\"fs\" name=\"/u\"/></applications>", false,
         false},
        {"<apps><application type=\"Oracle\" name=\"ORCL\"/></apps>", false, false},
        {"", false, false},
        {"not xml", false, false},
    };
    for (const Case& c : cases) {
        TestService s;
        s.setRunner(runner);
        EXPECT_EQ(0, s.initializeRestoreTargets_Impl(nullptr, c.apps, {}, {})) << c.apps;
        EXPECT_EQ(c.support, s.supportRestore()) << c.apps;
        EXPECT_EQ(c.group, s.isConsistencyGrp()) << c.apps;
    }
}

// A range with an attribute missing is dropped, as 13-14 is here, while one whose five attributes
// are all present but empty is kept as ":-@0-0". Ranges of two elements with the same name end up
// in one list, in the order of the document.
TEST_F(RestoreTargetsTest, LogRangesNeedAllFiveAttributesAndFollowDocumentOrder)
{
    // The last ORCL range tests signs. The C conversion strtoull skips the leading blank and wraps
    // -18428729675200069633 around to 18014398509481983, which looks like a real time. Expected is
    // 0, the same as for the plain -5.
    init("<applications>"
         "<application type=\"Oracle\" name=\"ORCL\" DBTimeZone=\"+05:30\"><LogSequences>"
         "<LogSequence Thread=\"1\" beginLSN=\"10\" endLSN=\"12\" beginPIT=\"100\" endPIT=\"200\"/>"
         "<LogSequence Thread=\"1\" beginLSN=\"13\" endLSN=\"14\" beginPIT=\"300\"/>"
         "<LogSequence Thread=\"\" beginLSN=\"\" endLSN=\"\" beginPIT=\"\" endPIT=\"\"/>"
         "</LogSequences></application>"
         "<application type=\"Oracle\" name=\"ORCL\" DBTimeZone=\"\"><LogSequences>"
         "<LogSequence Thread=\"2\" beginLSN=\"7\" endLSN=\"9\" beginPIT=\"400\" endPIT=\"500\"/>"
         // A negative time is none, never nearly 2^64.
         "<LogSequence Thread=\"2\" beginLSN=\"10\" endLSN=\"11\" beginPIT=\"-5\" endPIT=\" -18428729675200069633\"/>"
         "</LogSequences></application>"
         "<application><LogSequences>"
         "<LogSequence Thread=\"3\" beginLSN=\"1\" endLSN=\"2\" beginPIT=\"1\" endPIT=\"2\"/>"
         "</LogSequences></application></applications>");
    std::vector<std::string> ranges;
    for (const auto& seq : svc.getLogSeqs("ORCL"))
        ranges.push_back(seq->getThreadNumber() + ":" + seq->getStartSequence() + "-" + seq->getEndSequence() + "@" +
                         std::to_string(seq->getBeginTime()) + "-" + std::to_string(seq->getEndTime()));
    EXPECT_EQ((std::vector<std::string>{"1:10-12@100-200", ":-@0-0", "2:7-9@400-500", "2:10-11@0-0"}), ranges);
    // The element without a type and name is no database, yet its range is stored under the empty
    // name.
    EXPECT_EQ(1u, svc.getLogSeqs("").size());
    // The second ORCL element has an empty time zone and does not overwrite the first one's.
    EXPECT_EQ("+05:30", svc.getDBTimeZone());
    EXPECT_TRUE(svc.isConsistencyGrp());  // two typed elements count, though one database
}

// Five metadata files and one other file are offered, and three become entities. They are written
// with B first and come back with A first, because the map sorts by file name. SIDs are compared
// with their letter case, so ORCL and orcl are two databases.
TEST_F(RestoreTargetsTest, MetadataFilesOfAffectedDatabasesBecomeEntitiesInFileNameOrder)
{
    metadata("B_rman.conf", "ORCL", "TAGB");
    metadata("A_rman.conf", "ORCL", "TAGA");
    metadata("C_rman.conf", "orcl", "TAGC");           // another database by case
    metadata("D_rman.conf", "OTHER", "TAGD");          // not in the job
    // The job names this database too, so it is not dropped for being outside the job. What rules
    // it out is the SID, which has characters of a path.
    metadata("E_rman.conf", "../etc", "TAGE");         // not a plain name
    files["connector.conf"] = std::fopen(dir.write("connector.conf", "x=1\n").c_str(), "r");
    init("<applications><application type=\"Oracle\" name=\"ORCL\"/><application type=\"Oracle\" name=\"orcl\"/>"
         "<application type=\"Oracle\" name=\"../etc\"/></applications>");
    EXPECT_EQ((std::vector<std::string>{"ORCL/TAGA/2", "ORCL/TAGB/2", "orcl/TAGC/2"}), entities());
    // There is one application for each entity, not for each database: ORCL has two files and
    // takes the first two places, so orcl stands at index 2.
    ASSERT_EQ(3u, svc.applications_.size());
    EXPECT_EQ("orcl", svc.applications_[2]->getName());
    // The fixture's log lies outside the agent's log folder: the restore logs to the folder's.
    EXPECT_EQ("/var/kdr/log/ORCL_rman.log", svc.getRestoreEntities()[0].rmanOptions->getRmanLog());
}

// The job's banner goes only into a log of the agent's log folder, and the failed run is
// judged and explained from the text after it: a restore that logged anywhere else could
// never excuse RMAN's normal end of recovery, and root would read a file of a folder the
// database's owner writes. Such a recorded log (an older backup's own) gives way to the
// database's log of the folder; a log of the folder is kept.
TEST_F(RestoreTargetsTest, RecordedRmanLogOutsideTheLogFolderGivesWayToTheDefaultOne)
{
    // A recorded log is kept if it lies directly in the log folder under a plain file name. The
    // cases that give way are a relative path, another folder, a subfolder, a path that climbs out
    // with "..", the bare "..", and a name with shell characters.
    struct Case {
        std::string recorded;
        std::string used;
    } cases[] = {
        {"", "/var/kdr/log/ORCL_rman.log"},
        {"/var/kdr/log/orcl_custom.log", "/var/kdr/log/orcl_custom.log"},
        {dir.file("ORCL_rman.log"), "/var/kdr/log/ORCL_rman.log"},
        {"/home/oracle/rman/ORCL_rman.log", "/var/kdr/log/ORCL_rman.log"},
        {"/var/kdr/log/../../etc/shadow", "/var/kdr/log/ORCL_rman.log"},
        {"/var/kdr/log/sub/ORCL_rman.log", "/var/kdr/log/ORCL_rman.log"},
        {"/var/kdr/log/..", "/var/kdr/log/ORCL_rman.log"},
        {"/var/kdr/log/$(id).log", "/var/kdr/log/ORCL_rman.log"},
        {"relative.log", "/var/kdr/log/ORCL_rman.log"},
    };
    for (const Case& c : cases) {
        // Closes the previous pass's handle before the map is cleared, as clearing alone would
        // leak it.
        for (auto& f : files)
            std::fclose(f.second);
        files.clear();
        OracleBackupPiece piece;
        piece.setSid("ORCL");
        piece.setTag("TAGA");
        piece.setRmanLogLocation(c.recorded);
        std::string xml;
        piece.saveAsMetaDataXml(xml);
        files["A_rman.conf"] = std::fopen(dir.write("A_rman.conf", xml).c_str(), "r");
        TestService s;
        s.setRunner(runner);
        s.initializeRestoreTargets_Impl(nullptr, "<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>",
                                        {}, files);
        ASSERT_EQ(1u, s.getRestoreEntities().size()) << c.recorded;
        EXPECT_EQ(c.used, s.getRestoreEntities()[0].rmanOptions->getRmanLog()) << c.recorded;
        // What the backup recorded stays as it was.
        EXPECT_EQ(c.recorded, s.getRestoreEntities()[0].backupPiece->getRmanLogLocation()) << c.recorded;
    }
}

// This option is read more loosely than the request's rmanchannels: digits in front of other text
// count, so "3x" gives 3, and text or a negative number gives 0 and not the old value. A 0 is
// stored as such; the restore step later turns it into 2.
TEST_F(RestoreTargetsTest, ChannelCountComesFromTheDataMovementOptions)
{
    struct Case {
        const char* options;
        int channels;
    } cases[] = {{"", 2},
                 {"numberofchannels#4", 4},
                 {"numberofchannels#abc", 0},
                 {"numberofchannels#3x", 3},
                 // Bounded as RMAN's allocation is, never cut to 32 bits.
                 {"numberofchannels#99999999999", 255},
                 {"numberofchannels#4294967298", 255},
                 {"numberofchannels#256", 255},
                 {"numberofchannels#-5", 0}};
    for (const Case& c : cases) {
        for (auto& f : files)
            std::fclose(f.second);
        files.clear();
        metadata("A_rman.conf", "ORCL", "TAGA");
        TestService s;
        s.setRunner(runner);
        s.setDataMovementOptions(c.options);
        s.initializeRestoreTargets_Impl(nullptr, "<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>",
                                        {}, files);
        ASSERT_EQ(1u, s.getRestoreEntities().size()) << c.options;
        EXPECT_EQ(c.channels, s.getRestoreEntities()[0].rmanOptions->getNumberOfChannels()) << c.options;
    }
}

// Having Oracle databases in the request is enough for supportRestore, even though no backup
// metadata came with it. The call still succeeds and leaves both lists empty.
TEST_F(RestoreTargetsTest, NoConfigurationFilesLoadNothing)
{
    EXPECT_EQ(0, init("<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>"));
    EXPECT_TRUE(svc.supportRestore());
    EXPECT_TRUE(svc.getRestoreEntities().empty());
    EXPECT_TRUE(svc.applications_.empty());
}

// Finds an instance for ORCL only. PROD falls through and shows what happens where the host has
// nothing to add.
class NamingRunner : public RecordingRunner {
public:
    int processInstanceName(OracleInstance& db) override
    {
        if (db.getName() == "ORCL")
            db.setInstanceName("ORCL_1");
        return 0;
    }
};

// The name found must reach both the backup piece and the application, since they are separate
// objects. For PROD nothing is found, and the recorded PRODX stays.
TEST_F(RestoreTargetsTest, InstanceFoundOnTheHostReplacesTheRecordedName)
{
    auto naming = std::make_shared<NamingRunner>();
    svc.setRunner(naming);
    metadata("A_rman.conf", "ORCL", "TAGA", "ORCLX");
    metadata("B_rman.conf", "PROD", "TAGB", "PRODX");
    init("<applications><application type=\"Oracle\" name=\"ORCL\"/><application type=\"Oracle\" name=\"PROD\"/>"
         "</applications>");
    ASSERT_EQ(2u, svc.getRestoreEntities().size());
    EXPECT_EQ("ORCL_1", svc.getRestoreEntities()[0].backupPiece->getInstanceName());
    EXPECT_EQ("ORCL_1", std::dynamic_pointer_cast<OracleInstance>(svc.applications_[0])->getInstanceName());
    EXPECT_EQ("PRODX", std::dynamic_pointer_cast<OracleInstance>(svc.applications_[1])->getInstanceName());
}

// ORCL runs from the home the host shows; PROD runs nowhere, its home comes from the
// stopped-database look-up, which notes what it was asked.
class StoppedProdRunner : public RecordingRunner {
public:
    // Giving ORCL a home marks it as running for the service. PROD gets none, which is what leads
    // to the look-up below.
    void processEnv(OracleInstance& db) override
    {
        if (db.getName() == "ORCL")
            db.setOracleHome("/u01/orcl");
    }
    // Records who was asked about and with which home. "PROD/PRODX /u01/rec_p" shows that the
    // instance name was already known by then and that the request's ORACLE_HOME was handed over
    // as a hint.
    std::string homeOfStoppedDatabase(const OracleInstance& db, const std::string& recorded) override
    {
        asked.push_back(db.getName() + "/" + db.getInstanceName() + " " + recorded);
        return found;
    }
    std::vector<std::string> asked;
    std::string found;
};

TEST_F(RestoreTargetsTest, HomeOfADatabaseThatDoesNotRunIsLookedUpAndKeptForTheLaterSteps)
{
    // Every OracleDiscover object here works on one shared cache, so entries from one pass would
    // answer the look-ups of the next. Access to it is enclosed by lock and unlock.
    auto clear = [] {
        OracleDiscover::lockDiscoveryCache();
        OracleDiscover().clearCacheDetailsWithDBInstance("orcl", "ORCLX");
        OracleDiscover().clearCacheDetailsWithDBInstance("prod", "PRODX");
        OracleDiscover::unlockDiscoveryCache();
    };
    const std::string apps = "<applications><application type=\"Oracle\" name=\"ORCL\" ORACLE_HOME=\"/u01/rec_o\"/>"
                             "<application type=\"Oracle\" name=\"PROD\" ORACLE_HOME=\"/u01/rec_p\"/></applications>";
    // Runs once with a home that is found and once with an empty answer. In the second pass PROD
    // must stay without a home and the cache must have no entry for it, so that later steps do not
    // work with a home that does not exist.
    for (const std::string found : {"/u01/prod", ""}) {
        clear();
        auto stopped = std::make_shared<StoppedProdRunner>();
        stopped->found = found;
        TestService s;
        s.setRunner(stopped);
        s.setRestoreOptype(RestoreService::RESTORE);
        metadata("A_rman.conf", "ORCL", "TAGA", "ORCLX");
        metadata("B_rman.conf", "PROD", "TAGB", "PRODX");
        EXPECT_EQ(0, s.initializeRestoreTargets_Impl(nullptr, apps, {}, files));
        ASSERT_EQ(2u, s.applications_.size());
        // One question only: ORCL already has its home from the host and is not looked up.
        EXPECT_EQ(std::vector<std::string>{"PROD/PRODX /u01/rec_p"}, stopped->asked);
        EXPECT_EQ("/u01/orcl", std::dynamic_pointer_cast<OracleInstance>(s.applications_[0])->getOracleHome());
        EXPECT_EQ(found, std::dynamic_pointer_cast<OracleInstance>(s.applications_[1])->getOracleHome());
        OracleDiscover::lockDiscoveryCache();
        OracleDiscover d;
        EXPECT_EQ(found.empty() ? "" : "PRODX", d.getDBInstanceFromCache("PROD"));
        EXPECT_EQ(found, d.getInstanceOraclehomeFromCache("PRODX"));
        // A running one's home is the one found here, not the backup host's.
        EXPECT_EQ("/u01/orcl", d.getInstanceOraclehomeFromCache("ORCLX"));
        OracleDiscover::unlockDiscoveryCache();
        // The handles were opened by metadata() in this pass. They are closed and removed here
        // because the next pass uses the same file names.
        for (auto& f : files)
            std::fclose(f.second);
        files.clear();
    }
    clear();

    // A mount or unmount job looks for no home of a database that does not run here, and
    // leaves the backup host's home out of the agent's cache.
    for (const auto optype : {RestoreService::MOUNT, RestoreService::UNMOUNT}) {
        // The look-up would give a home if it were asked, so an empty home further down shows that
        // the question was not put at all.
        auto stopped = std::make_shared<StoppedProdRunner>();
        stopped->found = "/u01/prod";
        TestService s;
        s.setRunner(stopped);
        s.setRestoreOptype(optype);
        metadata("B_rman.conf", "PROD", "TAGB", "PRODX");
        EXPECT_EQ(0, s.initializeRestoreTargets_Impl(nullptr, apps, {}, files));
        ASSERT_EQ(1u, s.applications_.size());
        EXPECT_TRUE(stopped->asked.empty());
        EXPECT_EQ("", std::dynamic_pointer_cast<OracleInstance>(s.applications_[0])->getOracleHome());
        OracleDiscover::lockDiscoveryCache();
        OracleDiscover d;
        EXPECT_EQ("", d.getDBInstanceFromCache("PROD")) << optype;
        EXPECT_EQ("", d.getInstanceOraclehomeFromCache("PRODX")) << optype;
        OracleDiscover::unlockDiscoveryCache();
        for (auto& f : files)
            std::fclose(f.second);
        files.clear();
        clear();
    }
}

}  // namespace

namespace {

// Preparation: the in-band stop, the request's options, the target SID checks.
class PrepareTest : public ::testing::Test {
protected:
    // Starts each test as an out-of-band mount without databases. The tests of an in-band restore
    // change the operation and the data movement themselves or through inbandOfTwo().
    void SetUp() override { fresh(); }
    void fresh()
    {
        runner = std::make_shared<RecordingRunner>();
        owned = std::make_unique<TestService>();
        owned->setRunner(runner);
        owned->setSupportRestore(true);
        owned->setRestoreOptype(RestoreService::MOUNT);
        owned->setDataMovementType(OUTOFBAND);
    }
    TestService& svc() { return *owned; }
    // There is no result object. Codes are read from the return value and messages from
    // getErrorMsg().
    int prepare() { return owned->prepareApplicationsForRestore_Impl(nullptr); }
    // An in-band restore of ORCL and PROD, both on DATA.
    void inbandOfTwo()
    {
        // Sets up databases and their shared disk group, but not whether they are running. A test
        // about starting again also has to fill upBefore, because a database that was not up is
        // not started.
        svc().setRestoreOptype(RestoreService::RESTORE);
        svc().setDataMovementType(INBAND);
        svc().setRestoreOptions("username#oracle");
        svc().getUniqueInbandDiskgroups() = {"DATA"};
        svc().addDatabase("ORCL", "T1", dir.file("o.log"));
        svc().addDatabase("PROD", "T2", dir.file("p.log"));
    }

    unix_test::TempDir dir;
    std::shared_ptr<RecordingRunner> runner;
    std::unique_ptr<TestService> owned;
};

// A disk group force-stopped under a running instance brings it down: the databases go
// first, cleanly, then their disk groups.
TEST_F(PrepareTest, InbandRestoreStopsDatabasesThenDiskgroupsAndReadsNoOptions)
{
    svc().setRestoreOptype(RestoreService::RESTORE);
    svc().setDataMovementType(INBAND);
    svc().setRestoreOptions("username#oracle");
    svc().setRestoreInitXml("<restore-init mulitRestore=\"true\" nasStaging=\"yes\"/>");
    // Given with FRA first and expected to be stopped with DATA first, so the groups are handled
    // in name order.
    svc().getUniqueInbandDiskgroups() = {"FRA", "DATA"};
    svc().addDatabase("ORCL", "T1", dir.file("o.log"));
    svc().addDatabase("PROD", "T2", dir.file("p.log"));
    EXPECT_EQ(0, prepare());
    // Each stop stands between two questions. The first tells whether the database was up and may
    // be started again later, the second whether the stop worked. The stop is issued here although
    // the first answer is no.
    EXPECT_EQ((std::vector<std::string>{"running? ORCL as oracle", "stop ORCL as ORCL", "running? ORCL as oracle",
                                        "running? PROD as oracle", "stop PROD as PROD", "running? PROD as oracle",
                                        "stop dg DATA", "stop dg FRA"}),
              runner->calls);
    // The request asks for both flags, and both stay off. The attribute is spelled mulitRestore as
    // in the flag test below, where that spelling does switch the flag on.
    EXPECT_FALSE(svc().isMultiRestore());
    EXPECT_FALSE(svc().isNasStaging());
}

// What the prepare stopped is written down beside the job's record, in the order it is
// started again, for a start after a crash; it goes once the job's end or the restore has it.
TEST_F(PrepareTest, InbandRestoreWritesDownWhatItStoppedUntilTheJobOrTheRestoreHasIt)
{
    unix_test::TempDir tmp;
    const std::string saved = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
    // The folder is a process-wide setting, so the old one is kept and put back at the end of the
    // test.
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(tmp.path());
    StubJobSession job("R1");
    JobSession::Registration registered(&job);
    // Returns what the .stopped files list, in the order it would be started. The stored steps run
    // the other way, PROD, ORCL, DATA, so they are read from the back.
    auto listed = [] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(mount_records::folder(), ec)) {
            const std::string name = e.path().filename().string();
            // The length test has to come before the subtraction: for a name shorter than eight
            // characters, size() - 8 would wrap around to a huge unsigned position.
            if (name[0] != '.' || name.size() < 8 || name.compare(name.size() - 8, 8, ".stopped") != 0)
                continue;
            std::string pid, record;
            std::vector<mount_records::Step> steps;
            EXPECT_TRUE(mount_records::read(e.path().string(), pid, record, steps));
            for (auto it = steps.rbegin(); it != steps.rend(); ++it)
                out.push_back(it->kind + " " + it->values.at(0));
        }
        return out;
    };
    const std::vector<std::string> stopped{"diskgroup DATA", "database ORCL", "database PROD"};
    // Each case is one way in which the job can go on after the prepare, with the starts expected
    // from then on.
    const struct {
        const char* end;
        std::vector<std::string> started;
    } ends[] = {
        {"appliance has the unmount", {}},
        {"unmount refused", {"start dg DATA", "start ORCL as ORCL", "start PROD as PROD"}},
        {"job ends", {"start dg DATA", "start ORCL as ORCL", "start PROD as PROD"}},
        // Started again by the prepare itself.
        {"a database stays up", {}},
    };
    for (const auto& e : ends) {
        const std::string end = e.end;
        std::shared_ptr<mount_records::Record> record = mount_records::Record::open("R1", "IMG1");
        ASSERT_TRUE(record);
        fresh();
        inbandOfTwo();
        // Both databases have to be up at first, since only those are written down and started
        // again.
        runner->upBefore = {"ORCL", "PROD"};
        if (end == "a database stays up") {
            // PROD stays up after its stop, so the prepare gives up with 5711. It has started ORCL
            // again by itself before it returns, which is why this case expects no further starts.
            runner->running = {"PROD"};
            EXPECT_EQ(5711, prepare());
        } else {
            EXPECT_EQ(0, prepare());
            EXPECT_EQ(stopped, listed());
        }
        // Taken after the prepare, so the calls compared at the end are only those of the unmount
        // and of the end of the job.
        const size_t mark = runner->calls.size();
        if (end == "appliance has the unmount") {
            svc().afterInbandUnmount(0);
            // A good unmount alone does not remove the list. Until the volumes are handed over the
            // databases may still have to come back, and the file is needed if the process ends
            // before that.
            EXPECT_EQ(stopped, listed()) << "before the reply";
            svc().setLiveVolumesHandedOver();
        } else if (end == "unmount refused") {
            svc().afterInbandUnmount(5179);
        }
        // In the case where the job simply ends, the list is still needed at this point. It goes
        // with the service, which is destroyed next.
        if (end != "job ends") {
            EXPECT_EQ(std::vector<std::string>{}, listed()) << end;
        }
        // Destroying the service stands for the end of the job. Whatever is still owed a start is
        // started here.
        owned.reset();
        EXPECT_EQ(std::vector<std::string>{}, listed()) << end;
        EXPECT_EQ(e.started, std::vector<std::string>(runner->calls.begin() + mark, runner->calls.end())) << end;
        record->keep();
    }
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(saved);
}

// Nothing is written to the live volumes before they are unmounted: a prepare or an
// unmount that fails starts again what the prepare stopped; once the unmount has
// succeeded, a later failure leaves them down.
TEST_F(PrepareTest, InbandRestoreThatFailsBeforeWritingStartsAgainWhatItStopped)
{
    // Builds a new in-band restore with both databases running, so none of the blocks below sees
    // the stops of the one before.
    auto inband = [&] {
        fresh();
        inbandOfTwo();
        runner->upBefore = {"ORCL", "PROD"};
    };
    // Returns the calls made since a position noted earlier, to separate the starts from the stops
    // of the prepare.
    auto after = [&](size_t from) { return std::vector<std::string>(runner->calls.begin() + from, runner->calls.end()); };

    // The second database does not go down: the first one is started again.
    inband();
    // ORCL went down and PROD did not. No disk group has been stopped yet, so ORCL is the only
    // thing to start, and PROD, which is still up, gets no start.
    runner->running = {"PROD"};
    EXPECT_EQ(5711, prepare());
    EXPECT_EQ((std::vector<std::string>{"running? ORCL as oracle", "stop ORCL as ORCL", "running? ORCL as oracle",
                                        "running? PROD as oracle", "stop PROD as PROD", "running? PROD as oracle",
                                        "start ORCL as ORCL"}),
              runner->calls);

    // A disk group stays mounted: the appliance would write the LUNs under it. What was
    // stopped comes up again, disk groups before their databases.
    inband();
    svc().getUniqueInbandDiskgroups() = {"DATA", "FRA"};
    runner->stuckDiskgroups = {"FRA"};
    EXPECT_EQ(5147, prepare());
    EXPECT_EQ((std::vector<std::string>{"running? ORCL as oracle", "stop ORCL as ORCL", "running? ORCL as oracle",
                                        "running? PROD as oracle", "stop PROD as PROD", "running? PROD as oracle",
                                        "stop dg DATA", "stop dg FRA", "start dg DATA", "start ORCL as ORCL",
                                        "start PROD as PROD"}),
              runner->calls);
    const size_t failed = runner->calls.size();
    // The failed prepare has already started everything. The end of the service must find nothing
    // left to do, or each database would be started a second time.
    owned.reset();
    EXPECT_EQ(std::vector<std::string>{}, after(failed)) << "started twice";
    runner->stuckDiskgroups.clear();

    // The unmount is refused (5179): disk group, then databases, up again, once.
    inband();
    EXPECT_EQ(0, prepare());
    size_t mark = runner->calls.size();
    // The code passed in comes back unchanged, so the caller can return it directly while the
    // databases are being started.
    EXPECT_EQ(5179, svc().afterInbandUnmount(5179));
    EXPECT_EQ((std::vector<std::string>{"start dg DATA", "start ORCL as ORCL", "start PROD as PROD"}), after(mark));
    mark = runner->calls.size();
    EXPECT_EQ(5179, svc().afterInbandUnmount(5179));
    EXPECT_EQ(std::vector<std::string>{}, after(mark));

    // After a good unmount the appliance writes: nothing is started again.
    inband();
    EXPECT_EQ(0, prepare());
    mark = runner->calls.size();
    EXPECT_EQ(0, svc().afterInbandUnmount(0));
    // The first call reported success, so the later 7 must not start anything: the volumes may be
    // written to by then, and an instance on top of them would see changing data.
    EXPECT_EQ(7, svc().afterInbandUnmount(7));
    svc().setLiveVolumesHandedOver();
    EXPECT_EQ(std::vector<std::string>{}, after(mark));

    // A database that was down before the restore is not started by it.
    inband();
    // PROD was down before the restore. The prepare issues its stop all the same, but does not
    // list it among the things to start again.
    runner->upBefore = {"ORCL"};
    EXPECT_EQ(0, prepare());
    mark = runner->calls.size();
    svc().afterInbandUnmount(5179);
    EXPECT_EQ((std::vector<std::string>{"start dg DATA", "start ORCL as ORCL"}), after(mark));

    // The job ends between the prepare and the unmount (a cancel): up again, in order.
    inband();
    EXPECT_EQ(0, prepare());
    mark = runner->calls.size();
    owned.reset();
    EXPECT_EQ((std::vector<std::string>{"start dg DATA", "start ORCL as ORCL", "start PROD as PROD"}), after(mark));
    // Ended after an unmount whose reply the appliance had, or after a refused one:
    // nothing more. Ended after a good unmount whose reply never reached the appliance:
    // nothing was written, so up again, in order.
    const struct {
        int unmount;
        bool handedOver;
        std::vector<std::string> started;
    } ends[] = {
        {0, true, {}},
        {5179, false, {}},
        {0, false, {"start dg DATA", "start ORCL as ORCL", "start PROD as PROD"}},
    };
    for (const auto& e : ends) {
        inband();
        EXPECT_EQ(0, prepare());
        svc().afterInbandUnmount(e.unmount);
        if (e.handedOver)
            svc().setLiveVolumesHandedOver();
        mark = runner->calls.size();
        owned.reset();
        EXPECT_EQ(e.started, after(mark)) << e.unmount << " " << e.handedOver;
    }
}

// Not every flag takes the same words: TRUE works for mulitRestore while yes does not for
// mulitRestoreEnd, and nasStaging is on with yes but not with True. Attributes count only under
// restore-init, whereas the options are read under another root too.
TEST_F(PrepareTest, RequestAttributesAndOptionsBecomeTheServiceFlags)
{
    struct Case {
        std::string request;
        std::string expected;  // multi end nas rebalance migrate switch asm nodes
    } cases[] = {
        {"<restore-init mulitRestore=\"TRUE\" mulitRestoreEnd=\"yes\" multiRestoreOpname=\"op1\"/>",
         "multi=1 end=0 op=op1 nas=0 rebal=0 migr=0 switch=0 asm=0 nodes="},
        {"<restore-init migrateasm=\"YES\" localtarget=\"/u02\"/>",
         "multi=0 end=0 op= nas=0 rebal=0 migr=1 switch=0 asm=0 nodes="},
        {"<restore-init migrateasm=\"yes\"/>", "multi=0 end=0 op= nas=0 rebal=1 migr=0 switch=0 asm=0 nodes="},
        {"<restore-init nasStaging=\"True\"><restore-options><restore-option name=\"volgroupname\" value=\"DG1\"/>"
         "<restore-option name=\"volgroupname\" value=\"DG2\"/></restore-options></restore-init>",
         "multi=0 end=0 op= nas=0 rebal=0 migr=0 switch=0 asm=1 nodes="},
        {"<restore-init nasStaging=\"yes\"><restore-options><restore-option name=\"volgroupname\" value=\"DG1\"/>"
         "<restore-option name=\"asmracnodelist\" value=\"n1,n2\"/><restore-option value=\"x\"/>"
         "<restore-option name=\"restoretype\" value=\"ASMSwitch\"/></restore-options></restore-init>",
         "multi=0 end=0 op= nas=1 rebal=0 migr=0 switch=1 asm=0 nodes=n1,n2"},
        {"<other mulitRestore=\"true\"><restore-options><restore-option name=\"asmracnodelist\" value=\"n3\"/>"
         "</restore-options></other>",
         "multi=0 end=0 op= nas=0 rebal=0 migr=0 switch=0 asm=1 nodes=n3"},
    };
    for (const Case& c : cases) {
        fresh();
        // A database is needed here since an ASM switch without metadata would end with 5995, as
        // the SID checks below show.
        svc().addDatabase("ORCL", "T1", dir.file("o.log"));
        svc().setRestoreInitXml(c.request);
        EXPECT_EQ(0, prepare()) << c.request;
        TestService& s = svc();
        const std::string got = "multi=" + std::to_string(s.isMultiRestore()) +
                                " end=" + std::to_string(s.isMultiRestoreEnd()) + " op=" + s.getMultiRestoreOpName() +
                                " nas=" + std::to_string(s.isNasStaging()) + " rebal=" + std::to_string(s.isRebalance()) +
                                " migr=" + std::to_string(s.isMigrate()) + " switch=" + std::to_string(s.iSswitch()) +
                                " asm=" + std::to_string(s.useASM()) + " nodes=" + s.getASMNodeList();
        EXPECT_EQ(c.expected, got) << c.request;
    }
}

// The options reader trims a key and takes "||" as a "|" of the value; the logged
// options hide all of what it would read as the password.
TEST_F(PrepareTest, RestoreOptionsAreLoggedWithoutThePassword)
{
    for (const char* options : {"password #tig3r|recoverytime#1", "password#ab||tig3r|recoverytime#1"}) {
        fresh();
        svc().addDatabase("ORCL", "T1", dir.file("o.log"));
        svc().setRestoreInitXml("<restore-init><restore-options><restore-option name=\"restoretype\" "
                                "value=\"ASMSwitch\"/></restore-options></restore-init>");
        svc().setRestoreOptions(options);
        unix_test::LogCapture log;
        EXPECT_EQ(0, prepare()) << options;
        EXPECT_TRUE(log.has("RESTOREOPTIONS,=")) << log.text();
        EXPECT_FALSE(log.has("tig3r")) << log.text();
    }
}

// A given value is written whatever the piece held before, and anything but true clears the flag.
// Without the attribute the piece keeps its own.
TEST_F(PrepareTest, ChildFlagIsWrittenToEveryPieceOnlyWhenGiven)
{
    for (const char* value : {"no", "TRUE"}) {
        fresh();
        svc().addDatabase("ORCL", "T1", dir.file("o.log"));
        // Presets the opposite of what is expected: true for "no", false for "TRUE". A prepare
        // that wrote nothing would fail in both passes.
        svc().getRestoreEntities()[0].backupPiece->setIsChild(std::string(value) == "no");
        svc().setRestoreInitXml(std::string("<restore-init child=\"") + value + "\"/>");
        prepare();
        EXPECT_EQ(std::string(value) == "TRUE", svc().getRestoreEntities()[0].backupPiece->isChild()) << value;
    }
    fresh();
    svc().addDatabase("ORCL", "T1", dir.file("o.log"));
    svc().getRestoreEntities()[0].backupPiece->setIsChild(true);
    svc().setRestoreInitXml("<restore-init/>");
    prepare();
    EXPECT_TRUE(svc().getRestoreEntities()[0].backupPiece->isChild());
}

// Job-level entries or a switch need backup metadata, else 5995. With job-level entries each
// database also needs a databasesid of its own, else 5309. A mount then asks whether that target
// already runs and refuses it with 5244; an unmount does not ask, as its target is expected to be
// up.
TEST_F(PrepareTest, TargetSidChecks)
{
    struct Case {
        const char* name;
        RestoreService::RESTORE_OPTYPE op;
        bool entities;
        // Where this is empty the provisioning checks do not take place, even if a database has
        // entries of its own. The first case shows it: NEW is named, and nothing is asked.
        std::map<std::string, std::string> top;  // job-level provisioning entries
        std::map<std::string, std::string> orcl;  // the database's own entries
        std::set<std::string> running;
        const char* restoretype;
        int code;
        std::vector<std::string> calls;
    } cases[] = {
        {"only sub-collections", RestoreService::MOUNT, true, {}, {{"databasesid", "NEW"}}, {}, "", 0, {}},
        {"switch without metadata", RestoreService::MOUNT, false, {}, {}, {}, "asmswitch", 5995, {}},
        {"switch with metadata", RestoreService::MOUNT, true, {}, {}, {}, "asmswitch", 0, {}},
        {"options without metadata", RestoreService::MOUNT, false, {{"standalone", "true"}}, {}, {}, "", 5995, {}},
        {"no target SID", RestoreService::UNMOUNT, true, {{"x", "1"}}, {}, {}, "", 5309, {}},
        {"unmount never checks running", RestoreService::UNMOUNT, true, {{"x", "1"}}, {{"databasesid", "NEW"}},
         {"NEW"}, "", 0, {}},
        // "standalone" is the database's own option, as the mount reads it.
        {"mount, standalone, free", RestoreService::MOUNT, true, {{"x", "1"}},
         {{"databasesid", "NEW"}, {"username", "oracle"}, {"standalone", "True"}}, {}, "", 0,
         {"running? NEW as oracle"}},
        {"mount, target running", RestoreService::MOUNT, true, {{"x", "1"}}, {{"databasesid", "NEW"}}, {"NEW"}, "",
         5244, {"running? NEW as  (cluster)"}},
    };
    for (const Case& c : cases) {
        fresh();
        svc().setRestoreOptype(c.op);
        if (c.entities)
            svc().addDatabase("ORCL", "T1", dir.file("o.log"));
        NameValueCollection options;
        for (const auto& kv : c.top)
            options.add(kv.first, kv.second);
        NameValueCollection sub;
        for (const auto& kv : c.orcl)
            sub.add(kv.first, kv.second);
        // An empty collection is left out altogether, so the case without a target SID has no
        // entry for ORCL at all.
        if (!c.orcl.empty())
            options.addSubCollection("ORCL", sub);
        svc().setProvisionOptions(options);
        svc().setRestoreInitXml(std::string("<restore-init><restore-options><restore-option name=\"restoretype\" "
                                            "value=\"") +
                                c.restoretype + "\"/></restore-options></restore-init>");
        runner->running = c.running;
        EXPECT_EQ(c.code, prepare()) << c.name;
        EXPECT_EQ(c.calls, runner->calls) << c.name;
    }
}

// After an in-band restore: disk groups up, then each database recovered from its log image.
class PostRestoreTest : public PrepareTest {
protected:
    // Uses the service as the fixture left it. No prepare has to come first, because the
    // databases, disk groups and options are set directly.
    int post() { return owned->processApplicationsPostRestore_Impl(nullptr); }
};

// Both recoveries fail and the step still goes through all of its work: each database is started
// after its recovery and the next one follows. The scripted codes 3 and 4 do not come out; the
// caller gets 5999, and the reasons are in the error text.
TEST_F(PostRestoreTest, EachDatabaseIsRecoveredFromItsRecordedLogMountAndStarted)
{
    inbandOfTwo();
    // A count of 0 is not passed on to RMAN. The recovery lines show 2.
    svc().setDataMovementOptions("numberofchannels#0");
    svc().addLogSeq("ORCL", LogSeq("1", "5", "9", 1699990000, 1700000000));
    OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
    OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
    // RMAN frames its errors with a line of equals signs under RMAN-00571. That line is left out
    // of the message, and the two lines with a real reason are joined with "; ".
    runner->recovers["ORCL"] = {
        3, "RMAN-00571: ===========================================================\n"
           "RMAN-03002: failure of recover command at 01/05/2024 10:00:00\n"
           "ORA-01124: cannot recover data file 1 - file is in use or recovery\n"};
    runner->recovers["PROD"] = {4, ""};
    // A code of the catalogue, with RMAN's own reason.
    EXPECT_EQ(5999, post());
    EXPECT_NE(std::string::npos, svc().getErrorMsg().find("Recovery of ORCL failed: RMAN-03002: failure of recover "
                                                          "command at 01/05/2024 10:00:00; ORA-01124: cannot recover "
                                                          "data file 1 - file is in use or recovery"))
        << svc().getErrorMsg();
    EXPECT_EQ(std::string::npos, svc().getErrorMsg().find("RMAN-00571")) << svc().getErrorMsg();
    EXPECT_NE(std::string::npos, svc().getErrorMsg().find("Recovery of PROD failed")) << svc().getErrorMsg();
    // Each failure once, in their order.
    EXPECT_EQ("Recovery of ORCL failed: RMAN-03002: failure of recover command at 01/05/2024 10:00:00; ORA-01124: "
              "cannot recover data file 1 - file is in use or recovery. Recovery of PROD failed. ",
              svc().getErrorMsg());
    // The tag here is the SID and an underscore, not the T1 of the backup piece. PROD has no log
    // ranges, so it is recovered to the time found for ORCL.
    EXPECT_EQ((std::vector<std::string>{
                  "start dg DATA", "mountEndBackup ORCL",
                  "recover ORCL tag=ORCL_ arch=/mnt/orcl_log channels=2 until=1700000000000 user=oracle",
                  "start ORCL as ORCL", "mountEndBackup PROD",
                  "recover PROD tag=PROD_ arch=/mnt/prod_log channels=2 until=1700000000000 user=oracle",
                  "start PROD as PROD"}),
              runner->calls);
    std::string left;
    // The recorded mount is used up even though the recovery failed.
    EXPECT_FALSE(OracleRestoreState::findMountpoint("ORCL", left));
}

TEST_F(PostRestoreTest, RestoreOptionsAreLoggedWithoutThePassword)
{
    for (const char* options : {"username#oracle|password #tig3r", "username#oracle|password#ab||tig3r"}) {
        fresh();
        inbandOfTwo();
        svc().setRestoreOptions(options);
        unix_test::LogCapture log;
        // The returned code does not matter here. The check is about what was logged on the way.
        post();
        EXPECT_TRUE(log.has("RESTOREOPTIONS,=")) << log.text();
        EXPECT_FALSE(log.has("tig3r")) << log.text();
    }
}

// The recovery itself succeeds and only the start fails. The start's -1 is not returned as such,
// as it would be in a restore to the source, but as 5999. The two KDR_RESULT lines around Oracle's
// text do not reach the message.
TEST_F(PostRestoreTest, AStartThatFailsAfterTheRecoveryFailsTheRestoreWithOraclesReason)
{
    inbandOfTwo();
    svc().addLogSeq("ORCL", LogSeq("1", "5", "9", 1699990000, 1700000000));
    OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
    OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
    runner->starts["ORCL"] = -1;
    runner->startOutputs["ORCL"] = "KDR_RESULT_BEGIN\nORA-01078: failure in processing system parameters\n"
                                   "LRM-00109: could not open parameter file '/u01/db/dbs/initORCL.ora'\nKDR_RESULT_END\n";
    EXPECT_EQ(5999, post());
    EXPECT_EQ("Start of ORCL failed: ORA-01078: failure in processing system parameters; LRM-00109: could not open "
              "parameter file '/u01/db/dbs/initORCL.ora'. ",
              svc().getErrorMsg());
    // The next database is recovered and started all the same.
    EXPECT_EQ("start PROD as PROD", runner->calls.back());
}

TEST_F(PostRestoreTest, WithoutARecoveryTimeTheImageEndsAtItsFirstDatedRange)
{
    // An end of 0 is an undated range, as images taken before the backup dated its ranges carry.
    struct Case {
        const char* name;
        std::vector<LogSeq> ranges;
        std::string until;
    };
    // In the first case the end is that of the first range added, 1700000000, although the second
    // one ends 60 seconds later and has a lower thread number. Neither the latest end nor the
    // thread decides, only the order.
    const std::vector<Case> cases = {
        {"dated", {LogSeq("2", "8", "9", 1699990000, 1700000000), LogSeq("1", "5", "7", 1699990000, 1700000060)},
         "1700000000000"},
        {"undated first", {LogSeq("0", "0", "0", 0, 0), LogSeq("1", "5", "7", 1699990000, 1700000060)},
         "1700000060000"},
        {"undated", {LogSeq("2", "815", "0", 0, 0), LogSeq("1", "4711", "0", 0, 0)}, ""},
    };
    for (const Case& c : cases) {
        fresh();
        inbandOfTwo();
        for (const LogSeq& seq : c.ranges)
            svc().addLogSeq("ORCL", seq);
        OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
        OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
        EXPECT_EQ(0, post()) << c.name;
        std::vector<std::string> recovers;
        for (const auto& call : runner->calls)
            if (call.compare(0, 8, "recover ") == 0)
                recovers.push_back(call.substr(call.find(" until=")));
        // The point found for the first database serves the next one too.
        EXPECT_EQ((std::vector<std::string>{" until=" + c.until + " user=oracle", " until=" + c.until + " user=oracle"}),
                  recovers)
            << c.name;
    }
}

// Each database's image ends where its own logs end; one without dated ranges of its own
// takes the point found for an earlier one, and a given time serves them all.
TEST_F(PostRestoreTest, EachDatabaseIsRecoveredToTheEndOfItsOwnImage)
{
    // PROD takes ORCL's point when its own range has no date. It does not work the other way
    // round: ORCL comes first, has no range, and is recovered without a time even though PROD has
    // one. A time in the options overrides both images.
    struct Case {
        const char* name;
        std::string options;
        std::vector<LogSeq> orcl, prod;
        std::vector<std::string> until;  // ORCL's, then PROD's
    };
    const std::vector<Case> cases = {
        {"each its own", "username#oracle", {LogSeq("1", "5", "9", 1699990000, 1700000000)},
         {LogSeq("1", "7", "8", 1699990000, 1700000090)}, {"1700000000000", "1700000090000"}},
        {"the second's undated", "username#oracle", {LogSeq("1", "5", "9", 1699990000, 1700000000)},
         {LogSeq("1", "7", "8", 0, 0)}, {"1700000000000", "1700000000000"}},
        {"the first without ranges", "username#oracle", {}, {LogSeq("1", "7", "8", 1699990000, 1700000090)},
         {"", "1700000090000"}},
        {"a time given", "username#oracle|recoverytime#1690000000000", {LogSeq("1", "5", "9", 1699990000, 1700000000)},
         {LogSeq("1", "7", "8", 1699990000, 1700000090)}, {"1690000000000", "1690000000000"}},
    };
    for (const Case& c : cases) {
        fresh();
        inbandOfTwo();
        svc().setRestoreOptions(c.options);
        for (const LogSeq& seq : c.orcl)
            svc().addLogSeq("ORCL", seq);
        for (const LogSeq& seq : c.prod)
            svc().addLogSeq("PROD", seq);
        OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
        OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
        EXPECT_EQ(0, post()) << c.name;
        std::vector<std::string> until;
        for (const auto& call : runner->calls)
            if (call.compare(0, 8, "recover ") == 0)
                until.push_back(call.substr(call.find(" until=") + 7, call.find(" user=") - call.find(" until=") - 7));
        EXPECT_EQ(c.until, until) << c.name;
    }
}

// The count is read from the data movement options, with the upper limit of 255. A negative number
// or text shows up as 2 in the recovery line, where the loading step above stores 0.
TEST_F(PostRestoreTest, ChannelCountIsBoundedAsRmanAllocates)
{
    const struct {
        const char* options;
        const char* channels;
    } cases[] = {
        {"numberofchannels#5", " channels=5 "},           {"numberofchannels#99999999999", " channels=255 "},
        {"numberofchannels#4294967298", " channels=255 "}, {"numberofchannels#-5", " channels=2 "},
        {"numberofchannels#x", " channels=2 "},
    };
    for (const auto& c : cases) {
        fresh();
        inbandOfTwo();
        svc().setDataMovementOptions(c.options);
        svc().addLogSeq("ORCL", LogSeq("1", "5", "9", 1699990000, 1700000000));
        OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
        OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
        EXPECT_EQ(0, post()) << c.options;
        for (const auto& call : runner->calls) {
            if (call.compare(0, 8, "recover ") == 0) {
                EXPECT_NE(std::string::npos, call.find(c.channels)) << c.options << ": " << call;
            }
        }
    }
}

// Input is checked as the work goes on, not beforehand, so the calls show how far it came. Without
// a user, and with no owner known, only the disk group has been started when 5037 is returned.
TEST_F(PostRestoreTest, InbandEndsAtTheFirstMissingPieceOfInput)
{
    inbandOfTwo();
    svc().setRestoreOptions("recover#yes");
    EXPECT_EQ(5037, post());
    EXPECT_EQ((std::vector<std::string>{"start dg DATA"}), runner->calls);

    fresh();
    inbandOfTwo();
    OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
    // PROD has no recorded log mount. This is noticed after it has been mounted out of backup
    // mode, so that is the last call, and ORCL has been recovered and started by then.
    EXPECT_EQ(1134, post());
    EXPECT_EQ("start ORCL as ORCL", runner->calls[3]);
    EXPECT_EQ("mountEndBackup PROD", runner->calls.back());
}

// The appliance may name the Oracle OS user only with the command after its write: the
// prepare and the recovery take the owner of each database's software then, and a database
// whose owner cannot be told is refused before anything of production is stopped.
TEST_F(PostRestoreTest, InbandRestoreWithoutAUserRunsAsTheSoftwareOwnerOrStopsNothing)
{
    // A user named in the request comes before the owner of the software, as the first case shows
    // with ora1 and ora2 set but not used. In the second case the prepare runs as the owners and
    // the recovery as the user named later.
    struct Case {
        const char* name;
        std::string unmountOptions;  // those of the command the prepare runs under
        std::string mountOptions;    // those of the recovery's command
        std::map<std::string, std::string> owners;
        int prepared;
        std::vector<std::string> prepareCalls;
        int posted;
        std::vector<std::string> recoveredAs;
        std::string error;
    } cases[] = {
        {"named both times", "username#oracle", "username#oracle", {{"ORCL", "ora1"}, {"PROD", "ora2"}}, 0,
         {"running? ORCL as oracle", "stop ORCL as ORCL", "running? ORCL as oracle", "running? PROD as oracle",
          "stop PROD as PROD", "running? PROD as oracle", "stop dg DATA"},
         0, {"user=oracle", "user=oracle"}, ""},
        {"named only after the write", "", "username#oracle", {{"ORCL", "ora1"}, {"PROD", "ora2"}}, 0,
         {"running? ORCL as ora1", "stop ORCL as ORCL", "running? ORCL as ora1", "running? PROD as ora2",
          "stop PROD as PROD", "running? PROD as ora2", "stop dg DATA"},
         0, {"user=oracle", "user=oracle"}, ""},
        {"never named", "recover#yes", "username#|recover#yes", {{"ORCL", "ora1"}, {"PROD", "ora2"}}, 0,
         {"running? ORCL as ora1", "stop ORCL as ORCL", "running? ORCL as ora1", "running? PROD as ora2",
          "stop PROD as PROD", "running? PROD as ora2", "stop dg DATA"},
         0, {"user=ora1", "user=ora2"}, ""},
        {"the second's owner unknown", "", "", {{"ORCL", "ora1"}}, 5037, {}, 5037, {"user=ora1"},
         "No Oracle OS user for PROD: the request names none, and no Oracle home of it is known on this host. "},
    };
    for (const Case& c : cases) {
        fresh();
        inbandOfTwo();
        runner->owners = c.owners;
        runner->upBefore = {"ORCL", "PROD"};
        svc().setRestoreOptions(c.unmountOptions);
        EXPECT_EQ(c.prepared, prepare()) << c.name;
        EXPECT_EQ(c.prepareCalls, runner->calls) << c.name;
        EXPECT_EQ(c.error, svc().getErrorMsg()) << c.name;

        // The recovery, as it would run after the write.
        runner->calls.clear();
        OracleRestoreState::recordMountpoint("ORCL", "/mnt/orcl_log");
        OracleRestoreState::recordMountpoint("PROD", "/mnt/prod_log");
        svc().setRestoreOptions(c.mountOptions);
        EXPECT_EQ(c.posted, post()) << c.name;
        std::vector<std::string> users;
        for (const auto& call : runner->calls)
            if (call.compare(0, 8, "recover ") == 0)
                users.push_back(call.substr(call.rfind(' ') + 1));
        EXPECT_EQ(c.recoveredAs, users) << c.name;
        std::string left;
        // A recovery that was refused leaves its entry behind. Both are taken out so that the next
        // case does not find a mount of this one.
        OracleRestoreState::takeMountpoint("ORCL", left);
        OracleRestoreState::takeMountpoint("PROD", left);
    }
}

// The last of the three is a restore too, but an out-of-band one as set by the fixture. Recovery
// at this point belongs to in-band restores, so nothing is asked of the runner.
TEST_F(PostRestoreTest, OtherOperationsOnlyLog)
{
    svc().addDatabase("ORCL", "T1", dir.file("o.log"));
    for (auto op : {RestoreService::MOUNT, RestoreService::UNMOUNT, RestoreService::RESTORE}) {
        svc().setRestoreOptype(op);
        EXPECT_EQ(0, post());
    }
    EXPECT_TRUE(runner->calls.empty());
}

}  // namespace

namespace {

// The unmount of an ASM mount: the job's marker names the disk group whose folder goes.
class UnmountCleanupTest : public PostRestoreTest {
protected:
    void SetUp() override
    {
        // The base class builds the service that the lines below change, so it has to run first.
        PostRestoreTest::SetUp();
        saved_ = KeldoraSingleton<AgentDirs>::ref().installDir();
        KeldoraSingleton<AgentDirs>::ref().setInstallDir(install.path());
        ::mkdir(install.file("touch").c_str(), 0755);
        // The marker is a file in the touch folder with the name of the job, so this name and the
        // touch("Job_77") of the tests belong together.
        CurrentJobName::get()->setJobName("Job_77");
        svc().setRestoreOptype(RestoreService::UNMOUNT);
        svc().addDatabase("ORCL", "T1", dir.file("o.log"));
    }
    void TearDown() override
    {
        KeldoraSingleton<AgentDirs>::ref().setInstallDir(saved_);
        CurrentJobName::get()->setJobName("");
    }
    std::string touch(const std::string& name) const { return install.file("touch/" + name); }
    static bool exists(const std::string& path)
    {
        // lstat looks at the entry itself, so a symbolic link counts as present whatever it points
        // to.
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    unix_test::TempDir install;
    std::string saved_;
};

// The marker's text is turned to upper case, so "data" removes the folder DATA. An empty name or
// one with a line break removes no folder, but the marker goes all the same. Without ASM neither
// is touched.
TEST_F(UnmountCleanupTest, MarkerNamesTheDiskgroupFolderToRemove)
{
    struct Case {
        const char* name;
        bool asm_;
        std::string marker;
        bool markerGone;
        bool folderGone;
    } cases[] = {
        {"lower-case name", true, "data", true, true},
        {"empty marker", true, "", true, false},
        {"name with a line break", true, "data\n", true, false},
        {"not on ASM", false, "data", false, false},
    };
    for (const Case& c : cases) {
        ::mkdir(touch("DATA").c_str(), 0755);
        // The folder is not empty, so its removal has to include its contents.
        std::ofstream(touch("DATA/ctl.trc")) << "x";
        std::ofstream(touch("Job_77")) << c.marker;
        svc().getRestoreEntities()[0].rmanOptions->setUseASM(c.asm_);
        EXPECT_EQ(0, post()) << c.name;
        EXPECT_EQ(c.markerGone, !exists(touch("Job_77"))) << c.name;
        EXPECT_EQ(c.folderGone, !exists(touch("DATA"))) << c.name;
        ::unlink(touch("Job_77").c_str());
    }
}

TEST_F(UnmountCleanupTest, AMarkerThatIsNoRegularFileIsLeftAlone)
{
    svc().getRestoreEntities()[0].rmanOptions->setUseASM(true);
    ::mkdir(touch("DATA").c_str(), 0755);
    // The link leads to a file that holds a valid name. If it were followed, the folder DATA would
    // be removed, and the last check would notice.
    std::ofstream(install.file("elsewhere")) << "DATA";
    ASSERT_EQ(0, ::symlink(install.file("elsewhere").c_str(), touch("Job_77").c_str()));
    EXPECT_EQ(0, post());
    EXPECT_TRUE(exists(touch("Job_77")));
    EXPECT_TRUE(exists(touch("DATA")));
}

}  // namespace

namespace {

// Uses the real runner on real files, since ownership and mode are what the answer depends on. The
// owner of bin/oracle is given only if the home exists, is not writable by its group, and the
// binary does not belong to root. Otherwise the answer is empty.
TEST(RestoreRunner, SoftwareOwnerIsTheOwnerOfATrustedHomesOracleBinary)
{
    // Giving files to another user takes root, so for anyone else the test is skipped and does not
    // fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own homes";
    unix_test::TempDir dir;
    // The first case expects the name nobody, so this user ID must have that name on the machine
    // running the test.
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        uid_t binaryOwner;
        mode_t homeMode;
        bool made;
        std::string owner;
    } cases[] = {
        {"the owner's home", nobody, 0755, true, "nobody"},
        {"its binary root's", 0, 0755, true, ""},
        {"a home others may change", nobody, 0775, true, ""},
        {"no such home", nobody, 0755, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string home = dir.file("home" + std::to_string(n++));
        if (c.made) {
            std::filesystem::create_directories(home + "/bin");
            std::ofstream(home + "/bin/oracle") << "";
            for (const std::string& p : {home, home + "/bin"})
                ASSERT_EQ(0, ::chown(p.c_str(), nobody, nobody));
            ASSERT_EQ(0, ::chown((home + "/bin/oracle").c_str(), c.binaryOwner, 0));
            // Set with chmod after the folder was created, because the mode at creation depends on
            // the umask and might lose the group's write permission that the third case needs.
            ASSERT_EQ(0, ::chmod(home.c_str(), c.homeMode));
        }
        OracleInstance db("PROD");
        db.setOracleHome(home);
        EXPECT_EQ(c.owner, OracleRestoreRunner().softwareOwner(db)) << c.name;
    }
    // An instance without any home is asked as well. It gives an empty owner, the same as a home
    // that does not exist.
    OracleInstance homeless("PROD");
    EXPECT_EQ("", OracleRestoreRunner().softwareOwner(homeless));
}

}  // namespace
