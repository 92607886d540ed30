// The application-aware mount step of the Oracle restore service against recording
// host actions: which branch a request takes, what each database's clone is given, the
// multi-step hand-over, the failure codes with their clean-up, and what a clone leaves.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/CurrentJobName.h"
#include "framework/src/NameValueCollection.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/restore/OracleAppMount.h"
#include "providers/oracle/restore/OracleAppUnmount.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/restore/tests/AppMountTestSupport.h"
#include "providers/oracle/restore/tests/FixedMountsRestoreService.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"
#include "qrn/common/framework/ExecutionResult.h"

using appmount_test::homeOwner;
using unix_test::LogCapture;

namespace {

const std::string kPassword = "pa ss'$;x";

class QuietRunner : public OracleRestoreRunner {
public:
    std::set<std::string> running;
    std::vector<std::string> checks;
    void processEnv(OracleInstance&) override {}
    int processInstanceName(OracleInstance&) override { return 0; }
    bool instanceExists(const std::string& sid, const std::string& osuser, const std::map<std::string, std::string>&,
                        bool clustered) override
    {
        checks.push_back(sid + " " + osuser + (clustered ? " rac" : ""));
        if (onCheck)
            onCheck(sid);
        return running.count(sid) != 0;
    }
    std::function<void(const std::string& sid)> onCheck;  // runs at each instance check
};

// Records every host action; clones answer cloneRc.
class RecordingActions : public appmount::Actions {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::string> cloneSecrets;
    int cloneRc = 0;
    int major = 19;
    bool csh = false;
    std::string ip = "10.0.0.5";
    std::string gridUser = "gridinfrastructure";
    std::string leaveError;  // written as the clone's error file when it fails
    std::string errorFolder;

    int runAsRoot(const std::string& cmd, const std::map<std::string, std::string>& secrets) override
    {
        calls.push_back("root " + cmd);
        return clone(cmd, secrets);
    }
    int runAsOwner(const std::string& cmd, const std::string& user,
                   const std::map<std::string, std::string>& secrets) override
    {
        calls.push_back("owner " + user + " " + cmd);
        return clone(cmd, secrets);
    }
    int prepareCloneFolder(const std::string& folder, const std::string& user) override
    {
        calls.push_back("folder " + folder + " " + user);
        return 0;
    }
    bool isCSH(const std::string&) override { return csh; }
    int asmMajorVersion() override { return major; }
    void stopDiskgroup(const std::string& dg) override { calls.push_back("stop -f " + dg); }
    void startDiskgroup(const std::string& dg) override { calls.push_back("start " + dg); }
    std::string asmBase() override { return ""; }
    std::string asmHome() override { return ""; }
    std::string asmUser() override { return gridUser; }
    std::string hostIp() override { return ip; }
    void waitSeconds(unsigned s) override { calls.push_back("wait " + std::to_string(s)); }
    void describeMounted(OracleInstance& m) override { m.setVersion("described"); }
    void gatherSysInfo() override { calls.push_back("sysinfo"); }

    // The calls that hold text.
    std::vector<std::string> with(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.find(text) != std::string::npos)
                out.push_back(c);
        return out;
    }

private:
    int clone(const std::string& cmd, const std::map<std::string, std::string>& secrets)
    {
        if (cmd.find("OracleAppMount") == std::string::npos)
            return 0;
        cloneSecrets = secrets;
        if (cloneRc != 0 && !leaveError.empty())
            std::ofstream(errorFolder + "/CLN_errMsg") << leaveError;
        return cloneRc;
    }
};

class TestService : public FixedMountsRestoreService {
public:
    using OracleRestoreService::provisionOptions_;
    int cleanups = 0;

    void addDatabase(const std::string& sid)
    {
        restoreEntities().push_back(restore_test::entityOf(sid));
        applications_.push_back(std::make_shared<OracleInstance>(sid, "kdrbk", kPassword));
    }
};

std::string restoreInit(const std::string& rootAttrs, const std::string& policy = "quorvanetype#db",
                        const std::string& zone = "GMT+0530", const std::string& dst = "False")
{
    return "<restore-init " + rootAttrs + " policyoptions=\"" + policy +
           "\"><hostObjectMetadata><backupHost timeZone=\"" + zone + "\" isdst=\"" + dst +
           "\" consistencyPoint=\"2023-11-14 22:13:20\"/></hostObjectMetadata></restore-init>";
}

class AppMountTest : public ::testing::Test {
protected:
    restore_test::InstallDir install;
    std::string home = install.path() + "/u01/home";
    std::string user = homeOwner();
    std::shared_ptr<QuietRunner> runner = std::make_shared<QuietRunner>();
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    std::unique_ptr<TestService> svc;
    RestoreService::AppMappings mappings;

    void SetUp() override
    {
        CurrentJobName::get()->setJobName("job_42");
        std::filesystem::create_directories(home + "/network/admin");
        std::ofstream(home + "/network/admin/tnsnames.ora") << "\n";
        if (struct passwd* pw = ::getpwnam(user.c_str())) {
            ASSERT_EQ(0, ::chown(home.c_str(), pw->pw_uid, pw->pw_gid));
        }
        std::filesystem::create_directories(install.path() + "/kdr_scripts/oracleclone");
        std::filesystem::create_directories(install.path() + "/tmpdata/job_42");
        actions->errorFolder = install.path() + "/kdr_scripts/oracleclone";
        fresh();
    }
    void TearDown() override { CurrentJobName::get()->setJobName(""); }

    void fresh(const std::map<std::string, std::string>& extra = {})
    {
        svc = std::make_unique<TestService>();
        svc->setRunner(runner);
        svc->setMountActions(actions);
        svc->setSupportRestore(true);
        svc->setRestoreOptype(RestoreService::MOUNT);
        svc->setDataMovementType(OUTOFBAND);
        svc->setMultiRestore(true);
        svc->setMultiRestoreEnd(true);
        svc->setRestoreInitXml(restoreInit("mountoptype=\"mount\""));
        svc->addDatabase("PROD");
        svc->ownMounts = {{"PROD", {"/kdr/mnt/Staging_1"}}};
        NameValueCollection own;
        std::map<std::string, std::string> opts = {
            {"databasesid", "CLN"}, {"orahome", home}, {"username", user}, {"standalone", "true"}};
        for (const auto& kv : extra)
            opts[kv.first] = kv.second;
        for (const auto& kv : opts)
            own.add(kv.first, kv.second);
        NameValueCollection all;
        all.add("rrecovery", "TRUE");
        all.addSubCollection("PROD", own);
        svc->setProvisionOptions(all);
        mappings.clear();
    }

    int run() { return svc->mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false); }

    // A second database, SALES, to be cloned as CLN2, a SID that runs already: the mount
    // fails on it after PROD's clone.
    void addSalesWhoseSidRuns()
    {
        svc->addDatabase("SALES");
        NameValueCollection all = svc->getProvisionOptions();
        NameValueCollection sales;
        for (const auto& kv : std::map<std::string, std::string>{
                 {"databasesid", "CLN2"}, {"orahome", home}, {"username", user}, {"standalone", "true"}})
            sales.add(kv.first, kv.second);
        all.addSubCollection("SALES", sales);
        svc->setProvisionOptions(all);
        runner->running = {"CLN2"};
    }
};

}  // namespace

TEST_F(AppMountTest, OneStepMountClonesAsTheOwnerAndRecordsTheDatabase)
{
    LogCapture log(KELDORA_DEBUG);
    svc->setQuorvaneGeneration(2);
    ASSERT_EQ(0, run());
    // The clone's folder, and the job's folder where it leaves the reply's files.
    EXPECT_EQ((std::vector<std::string>{"folder " + install.path() + "/kdr_scripts/oracleclone " + user,
                                        "folder " + install.touch() + "/JOB_42 " + user}),
              actions->with("folder "));
    EXPECT_TRUE(std::filesystem::is_directory(install.touch() + "/JOB_42"));
    const auto owner = actions->with("owner " + user + " ");
    ASSERT_EQ(1u, owner.size());
    EXPECT_NE(std::string::npos,
              owner[0].find("/kdr/kdr_scripts/oracleclone/OracleAppMount.sh 'CLN' '" + home + "' '/kdr/mnt/Staging_1'"))
        << owner[0];
    EXPECT_NE(std::string::npos, owner[0].find("ouser=kdrbk;export ouser;")) << owner[0];
    EXPECT_NE(std::string::npos, owner[0].find("jobname=job_42;export jobname;")) << owner[0];
    EXPECT_EQ(kPassword, actions->cloneSecrets["opass"]);
    const auto chown = actions->with("chownerperm.sh");
    ASSERT_EQ(1u, chown.size());
    EXPECT_EQ("root /kdr/kdr_scripts/oracleclone/chownerperm.sh '" + user + "' '/kdr/mnt/Staging_1'", chown[0]);
    const auto tns = actions->with("updateTNSNames.sh");
    ASSERT_EQ(1u, tns.size());
    EXPECT_NE(std::string::npos, tns[0].find("standalone=true;export standalone;/kdr/kdr_scripts/oracleclone/"
                                             "updateTNSNames.sh 'CLN' '" + home + "' '10.0.0.5'"))
        << tns[0];
    EXPECT_EQ(std::string::npos, tns[0].find("opass")) << tns[0];
    ASSERT_EQ(1u, mappings.size());
    EXPECT_EQ("CLN", mappings.begin()->first->getName());
    EXPECT_EQ("PROD", mappings.begin()->second->getName());
    EXPECT_TRUE(svc->hasLogReplayed()) << "rrecovery=TRUE at generation 2";
    EXPECT_EQ("/kdr/mnt/Staging_1", svc->restoreEntities()[0].dbMount);
    EXPECT_TRUE(svc->restoreEntities()[0].mountStarted);
    // Checked with the options, and again at the final step; standalone: not the cluster.
    EXPECT_EQ((std::vector<std::string>{"CLN " + user, "CLN " + user}), runner->checks);
    for (const auto& c : actions->calls)
        EXPECT_EQ(std::string::npos, c.find("pa ss")) << c;
    EXPECT_FALSE(log.has("pa ss")) << log.text();
}

TEST_F(AppMountTest, OptionChecksAndRunningInstanceEndTheMountWithTheirCodes)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> extra;
        int code;
    } cases[] = {
        {"empty orahome", {{"orahome", ""}}, 5310},
        {"31-byte SID", {{"databasesid", std::string(31, 'S')}}, 5479},
        {"SID with a slash", {{"databasesid", "C/N"}}, 5309},
        {"not the Oracle user", {{"username", "root"}}, 5516},
        {"no TNS folder", {{"tnsadmindir", "/nonexistent"}}, 5538},
        {"no tnsnames.ora", {{"tnsadmindir", "/"}}, 5539},
    };
    for (const auto& c : cases) {
        actions->calls.clear();
        fresh(c.extra);
        EXPECT_EQ(c.code, run()) << c.what;
        EXPECT_TRUE(actions->with("OracleAppMount").empty()) << c.what;
        EXPECT_TRUE(mappings.empty()) << c.what;
    }
    fresh();
    runner->running = {"CLN"};
    EXPECT_EQ(5244, run());
    runner->running.clear();
}

TEST_F(AppMountTest, ARegisteredCloneOfTheSidIsLeftToItsOwnUnmount)
{
    const std::string record = install.path() + "/kdr_scripts/oracleclone/CLN.clone";
    const std::string mine = "sid=CLN\nhome=" + home + "\nowner=" + user + "\nmount=/kdr/mnt/Staging_1\n";
    const struct {
        const char* what;
        bool remount;
        std::string text;  // the record; "" for none
        const char* refusal;  // "" when the clone runs
    } cases[] = {
        {"no record", false, "", ""},
        {"a record, no remount", false, mine, "A clone CLN of an earlier mount is still registered; unmount it first"},
        {"a record of this image, remount", true, mine, ""},
        {"a record of another image, remount", true, "sid=CLN\nhome=" + home + "\nmount=/kdr/mnt/Staging_9\n",
         "A clone CLN of another image is still registered; unmount it first"},
        {"a record of another home, remount", true, "sid=CLN\nhome=/u01/other\nmount=/kdr/mnt/Staging_1\n",
         "A clone CLN of another image is still registered; unmount it first"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(record);
        if (!c.text.empty())
            std::ofstream(record) << c.text;
        actions->calls.clear();
        fresh();
        svc->setRestoreInitXml(restoreInit(c.remount ? "remount=\"true\"" : "mountoptype=\"mount\""));
        const std::string refusal = c.refusal;
        EXPECT_EQ(refusal.empty() ? 0 : 5241, run()) << c.what;
        EXPECT_EQ(refusal.empty() ? 1u : 0u, actions->with("OracleAppMount").size()) << c.what;
        if (!refusal.empty()) {
            EXPECT_EQ(refusal, svc->getErrorMsg()) << c.what;
            // Not this job's clone: its clean-up rewinds nothing of it.
            EXPECT_FALSE(svc->restoreEntities()[0].mountStarted) << c.what;
        }
    }
    std::filesystem::remove(record);
    // Anything at the record's name counts: the script would take a link for the record.
    std::filesystem::create_symlink("/nonexistent", record);
    fresh();
    EXPECT_EQ(5241, run());
    std::filesystem::remove(record);
}

TEST_F(AppMountTest, FailedCloneReportsItsErrorTextAndReleasesTheLock)
{
    actions->cloneRc = -1;
    actions->leaveError = "boom\nline2 " + kPassword + "\n";
    EXPECT_EQ(5241, run());
    EXPECT_EQ("boom\nline2 *********\n", svc->getErrorMsg());
    EXPECT_FALSE(restore_test::exists(actions->errorFolder + "/CLN_errMsg"));
    EXPECT_TRUE(actions->with("updateTNSNames").empty());
    EXPECT_TRUE(mappings.empty());
    // The lock is free again for the next clone or teardown.
    EXPECT_TRUE(oracle_unmount::mountLock().try_lock());
    oracle_unmount::mountLock().unlock();
}

TEST_F(AppMountTest, RollForwardGetsTheArchiveMountAndTheTimestamp)
{
    svc->setRestoreOptions("recoverytime#1700000000000");
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Staging_1", "/kdr/mnt/Staging_1_2", "/kdr/mnt/Staging_10"}}};
    ASSERT_EQ(0, run());
    const auto owner = actions->with("owner " + user + " ");
    ASSERT_EQ(1u, owner.size());
    // The last mount point is the archive mount without a recorded one; 22:13:20 UTC is
    // 03:43:20 next day at GMT+0530.
    EXPECT_NE(std::string::npos, owner[0].find("OracleAppMount_tstamp.sh 'CLN' '" + home +
                                               "' '/kdr/mnt/Staging_10' '/kdr/mnt/Staging_10' '20231115034320'"))
        << owner[0];
}

TEST_F(AppMountTest, ARecoveryTimeThatNamesNoInstantMakesNoClone)
{
    const struct {
        std::string time;
        bool clones;
    } cases[] = {
        {"1700000000000", true},
        {"0", true},
        {"-1", false},
        {"tomorrow", false},
        {"99999999999999999999999", false},
        {std::string(65536, '9'), false},
    };
    for (const auto& c : cases) {
        actions->calls.clear();
        fresh();
        svc->setRestoreOptions("recoverytime#" + c.time);
        EXPECT_EQ(c.clones ? 0 : 5241, run()) << c.time.substr(0, 30);
        EXPECT_EQ(c.clones ? 1u : 0u, actions->with("OracleAppMount_tstamp.sh").size()) << c.time.substr(0, 30);
        if (!c.clones) {
            EXPECT_EQ(0u, svc->getErrorMsg().find("Invalid recovery time \"" + c.time.substr(0, 20)))
                << svc->getErrorMsg().substr(0, 200);
            EXPECT_LT(svc->getErrorMsg().size(), 200u);
        }
    }
}

TEST_F(AppMountTest, LogImageThenDatabaseImageMakesOneClone)
{
    // Step 1: the log image, not the final step.
    svc->setMultiRestoreEnd(false);
    svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Log_7_1", "/kdr/mnt/Log_7_2"}}};
    OracleRestoreState::recordMountpoint("OTHER", "/kdr/mnt/Other_1");
    ASSERT_EQ(0, run());
    EXPECT_TRUE(actions->with("OracleAppMount").empty());
    ASSERT_EQ(1u, mappings.size());
    EXPECT_EQ("CLN", mappings.begin()->first->getName());

    // Step 2: the database image, final; the log mount point is handed over once.
    fresh();
    svc->setRestoreOptions("recoverytime#1700000000000");
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Staging_1"}}};
    ASSERT_EQ(0, run());
    const auto clones = actions->with("OracleAppMount");
    ASSERT_EQ(1u, clones.size());
    EXPECT_NE(std::string::npos, clones[0].find("'/kdr/mnt/Staging_1' '/kdr/mnt/Log_7' '20231115034320'"))
        << clones[0];
    // The log folders themselves go to the owner, not their stem, which is no folder.
    EXPECT_EQ((std::vector<std::string>{"root /kdr/kdr_scripts/oracleclone/chownerperm.sh '" + user +
                                        "' '/kdr/mnt/Log_7_1' '/kdr/mnt/Log_7_2'"}),
              actions->with("chownerperm.sh '" + user + "' '/kdr/mnt/Log"));
    std::string left;
    EXPECT_FALSE(OracleRestoreState::findMountpoint("CLN", left));
    EXPECT_TRUE(OracleRestoreState::takeMountpoint("OTHER", left)) << "another job's entry is not touched";

    // The other order: the database image first, the log image final; its own log
    // mounts are handed over, the database image's and other names are not.
    actions->calls.clear();
    fresh();
    svc->setMultiRestoreEnd(false);
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Staging_1"}}};
    ASSERT_EQ(0, run());
    fresh();
    svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
    svc->setRestoreOptions("recoverytime#1700000000000");
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Log_8_1", "/kdr/mnt/Log_8_x", "/kdr/mnt/Log_80_1", "/kdr/mnt/Log_8_2"}}};
    ASSERT_EQ(0, run());
    EXPECT_EQ((std::vector<std::string>{"root /kdr/kdr_scripts/oracleclone/chownerperm.sh '" + user +
                                        "' '/kdr/mnt/Log_8_1' '/kdr/mnt/Log_8_2'"}),
              actions->with("chownerperm.sh '" + user + "' '/kdr/mnt/Log"));

    // A mount point recorded by an earlier step without its log mounts (an agent started
    // since): nothing to hand over, and no hand-over of nothing.
    actions->calls.clear();
    fresh();
    OracleRestoreState::recordMountpoint("CLN", "/kdr/mnt/Log_9");
    svc->setRestoreOptions("recoverytime#1700000000000");
    ASSERT_EQ(0, run());
    EXPECT_EQ(1u, actions->with("OracleAppMount").size());
    EXPECT_TRUE(actions->with("chownerperm.sh '" + user + "' '/kdr/mnt/Log").empty());
    for (const auto& c : actions->calls)
        EXPECT_NE("root /kdr/kdr_scripts/oracleclone/chownerperm.sh '" + user + "'", c);
}

TEST_F(AppMountTest, ARequestThatIsNoStepOfAMultiRestoreMakesNoDatabaseAndSaysSo)
{
    for (const bool end : {false, true}) {
        actions->calls.clear();
        fresh();
        svc->setMultiRestore(false);
        svc->setMultiRestoreEnd(end);
        EXPECT_EQ(5241, run()) << end;
        EXPECT_TRUE(actions->with("OracleAppMount").empty()) << end;
        EXPECT_TRUE(mappings.empty()) << "no record of a database the job did not make";
        EXPECT_EQ("The mount request is not marked as a step of a multi-restore (mulitRestore): no database CLN was "
                  "made",
                  svc->getErrorMsg());
    }
}

TEST_F(AppMountTest, AsmCloneRestartsTheDiskgroupAndRunsAsRoot)
{
    fresh({{"standalone", "false"}});
    svc->setUseASM(true);
    svc->ownMounts = {{"PROD", {"DATA_CLN"}}};
    ASSERT_EQ(0, run());
    std::vector<std::string> head(actions->calls.begin(), actions->calls.begin() + 4);
    EXPECT_EQ((std::vector<std::string>{"stop -f DATA_CLN", "wait 30", "start DATA_CLN", "wait 30"}), head);
    const auto clone = actions->with("asmclone/OracleAppMount.sh");
    ASSERT_EQ(1u, clone.size());
    EXPECT_EQ(0u, clone[0].find("root ")) << clone[0];
    EXPECT_NE(std::string::npos, clone[0].find("GRIDUSER=gridinfrastructure;export GRIDUSER;useasm=true;export useasm;"
                                               "/kdr/kdr_scripts/asmclone/OracleAppMount.sh "
                                               "'CLN' '" + home + "' 'DATA_CLN' '10.0.0.5'"))
        << clone[0];
    EXPECT_EQ("DATA_CLN", unix_test::TempDir::read(install.touch() + "/CLN.asmappmount"));
    EXPECT_EQ((std::vector<std::string>{"CLN " + user + " rac", "CLN " + user + " rac"}), runner->checks);

    // Release 12 and a stand-alone database keep the disk group running.
    for (const auto& v : std::vector<std::pair<int, std::string>>{{12, "false"}, {19, "true"}}) {
        actions->calls.clear();
        actions->major = v.first;
        fresh({{"standalone", v.second}});
        svc->setUseASM(true);
        svc->ownMounts = {{"PROD", {"DATA_CLN"}}};
        ASSERT_EQ(0, run());
        EXPECT_TRUE(actions->with("stop -f").empty()) << v.first;
    }
}

TEST_F(AppMountTest, DispatchOfOtherOperations)
{
    svc->setRestoreOptype(RestoreService::UNMOUNT);
    EXPECT_EQ(0, run());
    fresh();
    svc->setRebalance(true);
    EXPECT_EQ(0, run());
    fresh();
    svc->setSupportRestore(false);
    EXPECT_EQ(0, run());
    EXPECT_TRUE(actions->calls.empty());

    // No provisioning pair at the top level: the restore branch records a log mount.
    fresh();
    svc->setProvisionOptions(NameValueCollection());
    svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Log_3_1", "/kdr/mnt/Log_3_2"}}};
    EXPECT_EQ(0, run());
    std::string recorded;
    EXPECT_TRUE(OracleRestoreState::takeMountpoint("PROD", recorded));
    EXPECT_EQ("/kdr/mnt/Log_3", recorded);
    EXPECT_TRUE(actions->calls.empty());
}

TEST_F(AppMountTest, RecoveryPointOfAChildImage)
{
    const std::string child = "quorvanetype#db|oraclechildbackup#true";
    // The restore targets file the image's log ranges under the database the image was
    // taken of (PROD), whatever SID it is mounted as. A log range of PROD, then a point
    // recorded by an earlier log mount, then an empty recorded point: only the first two
    // roll the clone forward. A range the backup could not date (end 0) is no point: the
    // clone is not rolled forward to 1970. Ranges of another database of the image that
    // is named like the new SID are not the image's end.
    const struct {
        const char* what;
        const char* rangeOf;
        const char* recorded;
        const char* script;
        bool undated = false;
    } cases[] = {
        {"log range", "PROD", nullptr, "OracleAppMount_tstamp.sh"},
        {"recorded point", nullptr, "1700000000000", "OracleAppMount_tstamp.sh"},
        {"empty recorded point", nullptr, "", "OracleAppMount.sh"},
        {"undated range, then a recorded point", nullptr, "1700000000000", "OracleAppMount_tstamp.sh", true},
        {"undated range alone", nullptr, nullptr, "OracleAppMount.sh", true},
        {"range of another database named CLN", "CLN", nullptr, "OracleAppMount.sh"},
    };
    for (const auto& c : cases) {
        actions->calls.clear();
        fresh();
        svc->setRestoreInitXml(restoreInit("", child));
        if (c.rangeOf)
            svc->addLogSeq(c.rangeOf, LogSeq("1", "10", "20", 1699990000, 1700000000));
        if (c.undated)
            svc->addLogSeq("PROD", LogSeq("1", "10", "0", 0, 0));
        if (c.recorded)
            OracleRestoreState::recordPointInTime("CLN", c.recorded);
        ASSERT_EQ(0, run()) << c.what;
        const auto clones = actions->with("/oracleclone/OracleAppMount");
        ASSERT_EQ(1u, clones.size()) << c.what;
        EXPECT_NE(std::string::npos, clones[0].find(std::string("/") + c.script + " 'CLN'")) << c.what << clones[0];
        if (std::string(c.script) != "OracleAppMount.sh") {
            EXPECT_NE(std::string::npos, clones[0].find("'20231115034320'")) << c.what << clones[0];
        }
        std::string left;
        EXPECT_FALSE(OracleRestoreState::findPointInTime("CLN", left)) << c.what;
    }
}

TEST_F(AppMountTest, ConsistencyPointOfALogImageRollsTheCloneToThatWallClock)
{
    // The log image's consistency point is the source host's wall clock; the child image
    // that follows rolls its clone forward to that same wall clock, whatever the zone.
    const struct {
        const char* zone;
        const char* dst;
    } cases[] = {
        {"GMT+0530", "False"}, {"GMT-0500", "True"}, {"GMT", "False"},
        {"GMT", "True"},  // no standard offset, in summer time (London)
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.zone) + " isdst=" + c.dst;
        actions->calls.clear();
        fresh();
        svc->setMultiRestoreEnd(false);
        svc->setRestoreInitXml(restoreInit("", "quorvanetype#log|oraclechildbackup#true", c.zone, c.dst));
        svc->ownMounts = {{"PROD", {"/kdr/mnt/Log_7_1"}}};
        ASSERT_EQ(0, run()) << what;
        EXPECT_TRUE(actions->with("/oracleclone/OracleAppMount").empty()) << what;

        fresh();
        svc->setRestoreInitXml(restoreInit("", "quorvanetype#db|oraclechildbackup#true", c.zone, c.dst));
        ASSERT_EQ(0, run()) << what;
        const auto clones = actions->with("/oracleclone/OracleAppMount_tstamp.sh");
        ASSERT_EQ(1u, clones.size()) << what;
        EXPECT_NE(std::string::npos, clones[0].find("'20231114221320'")) << what << "\n" << clones[0];
    }
}

TEST_F(AppMountTest, SwitchOfALogImageMountsAsUsualAndALaterFailureKeepsEarlierDatabases)
{
    svc->setSwitch(true);
    svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
    ASSERT_EQ(0, run());
    EXPECT_EQ(1u, actions->with("/oracleclone/OracleAppMount").size());
    EXPECT_FALSE(svc->hasLogReplayed());

    // Two databases; the second has no Oracle home: its code, the first stays recorded.
    fresh();
    svc->addDatabase("SALES");
    NameValueCollection all = svc->getProvisionOptions();
    NameValueCollection sales;
    sales.add("databasesid", "CLN2");
    sales.add("username", user);
    all.addSubCollection("SALES", sales);
    svc->setProvisionOptions(all);
    EXPECT_EQ(5310, run());
    ASSERT_EQ(1u, mappings.size());
    EXPECT_EQ("PROD", mappings.begin()->second->getName());
}

// The second database's SID runs already, which is found before the mount lock is taken:
// taking back the first one's clone waits, as an unmount's rewind does, for another job's
// clone or teardown that holds the lock.
TEST_F(AppMountTest, AFailedMountTakesItsClonesBackOnlyUnderTheMountLock)
{
    addSalesWhoseSidRuns();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread other;
    runner->onCheck = [&](const std::string& sid) {
        if (sid != "CLN2" || other.joinable())
            return;
        other = std::thread([&] {
            std::lock_guard<std::mutex> busy(oracle_unmount::mountLock());
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return held; });
    };
    auto mount = std::async(std::launch::async, [this] { return run(); });
    EXPECT_EQ(std::future_status::timeout, mount.wait_for(std::chrono::milliseconds(500)))
        << "the clean-up ran beside another job's clone or teardown";
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(5244, mount.get());
    if (other.joinable())
        other.join();
    EXPECT_EQ(1u, actions->with("/oracleclone/OracleAppMount").size());
    EXPECT_FALSE(svc->restoreEntities()[0].mountStarted) << "CLN was taken back";
    runner->onCheck = nullptr;
    runner->running.clear();

    // With no clone started there is nothing to take back: the refusal does not wait.
    fresh({{"orahome", ""}});
    std::unique_lock<std::mutex> busy(oracle_unmount::mountLock());
    auto refused = std::async(std::launch::async, [this] { return run(); });
    const std::future_status status = refused.wait_for(std::chrono::seconds(30));
    busy.unlock();
    EXPECT_EQ(std::future_status::ready, status);
    EXPECT_EQ(5310, refused.get());
}

// The SID map is read when a database's mount begins; one changed before a later database
// fails (the DBA naming the next mount's SID) does not turn the clean-up onto another SID.
TEST_F(AppMountTest, AFailedMountTakesBackTheSidItClonedWhateverTheSidMapSaysMeanwhile)
{
    for (const char* before : {"", "PROD CLN\n"}) {
        SCOPED_TRACE(std::string("sid map before: ") + before);
        fresh();
        install.put("tmpdata/sidmap", before);
        addSalesWhoseSidRuns();
        runner->onCheck = [this](const std::string& sid) {
            if (sid == "CLN2")
                install.put("tmpdata/sidmap", "PROD OTHER\n");
        };
        LogCapture log(KELDORA_DEBUG);
        EXPECT_EQ(5244, run());
        runner->onCheck = nullptr;
        runner->running.clear();
        EXPECT_TRUE(log.has("/asmclone/OracleASMDBRewind.sh 'CLN' ")) << log.text();
        EXPECT_FALSE(log.has("'OTHER'")) << log.text();
    }
}

TEST_F(AppMountTest, RestoreBranchRecordsEachDatabasesOwnLogMount)
{
    // A log image of two databases mounted for their restore to the source: each later
    // recovery takes its archive logs by its own name, so each name keeps its own mount.
    svc->addDatabase("SALES");
    svc->setProvisionOptions(NameValueCollection());
    svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Log_3_1", "/kdr/mnt/Log_3_2"}}, {"SALES", {"/kdr/mnt/Log_4_1"}}};
    OracleRestoreState::recordMountpoint("SALES", "/kdr/mnt/Stale_1");
    EXPECT_EQ(0, run());
    std::string prod, sales;
    EXPECT_TRUE(OracleRestoreState::takeMountpoint("PROD", prod));
    EXPECT_EQ("/kdr/mnt/Log_3", prod);
    EXPECT_TRUE(OracleRestoreState::takeMountpoint("SALES", sales));
    EXPECT_EQ("/kdr/mnt/Log_4", sales);

    // A database image: the names' entries are dropped and none is left.
    fresh();
    svc->addDatabase("SALES");
    svc->setProvisionOptions(NameValueCollection());
    svc->ownMounts = {{"PROD", {"/kdr/mnt/Staging_1"}}, {"SALES", {"/kdr/mnt/Staging_2"}}};
    OracleRestoreState::recordMountpoint("PROD", "/kdr/mnt/Log_5");
    OracleRestoreState::recordMountpoint("SALES", "/kdr/mnt/Log_6");
    EXPECT_EQ(0, run());
    EXPECT_FALSE(OracleRestoreState::findMountpoint("PROD", prod));
    EXPECT_FALSE(OracleRestoreState::findMountpoint("SALES", sales));
    EXPECT_TRUE(actions->calls.empty());
}

TEST_F(AppMountTest, AnEarlierStepUnmountedLeavesNothingForALaterMountOfItsSid)
{
    // An earlier step of a multi-restore that never got its final step (the final step
    // failed, or was never sent), then unmounted: a later mount of the same SID must not
    // roll forward from the log folders that went with it, nor give them to its owner.
    for (const char* image : {"log", "db"}) {
        actions->calls.clear();
        fresh();
        svc->setMultiRestoreEnd(false);
        svc->setRestoreInitXml(restoreInit("", std::string("quorvanetype#") + image + "|oraclechildbackup#true"));
        svc->ownMounts = {{"PROD", {"/kdr/mnt/Old_7_1", "/kdr/mnt/Old_7_2"}}};
        ASSERT_EQ(0, run()) << image;
        OracleRestoreState::recordMountpoint("OTHER", "/kdr/mnt/Other_1");
        svc->setRestoreOptype(RestoreService::UNMOUNT);
        EXPECT_EQ(0, svc->unmountMappedApplications_Impl(std::make_shared<ExecutionResult>())) << image;
        // Nor the point in time the child log image was consistent to.
        std::string pit;
        EXPECT_FALSE(OracleRestoreState::findPointInTime("CLN", pit)) << image << ": " << pit;

        fresh();
        svc->setRestoreOptions("recoverytime#1700000000000");
        ASSERT_EQ(0, run()) << image;
        for (const auto& c : actions->calls)
            EXPECT_EQ(std::string::npos, c.find("/kdr/mnt/Old_7")) << image << ": " << c;
        std::string left;
        EXPECT_TRUE(OracleRestoreState::takeMountpoint("OTHER", left)) << "another job's entry is not touched";
    }
}

TEST_F(AppMountTest, AnotherJobsUnmountLeavesAnEarlierStepsRecordOfANameLikeItsOwn)
{
    // An earlier step waits for its final step while another job unmounts an image whose
    // mount point is the earlier one's with "_" and more: that unmount is not of these
    // mounts and drops nothing of them.
    const struct {
        const char* image;  // of the earlier step
        std::vector<std::string> earlier;
        std::string other;  // the other job's mount
        std::string handed;  // what the final step's clone is given
    } cases[] = {
        {"db", {"/kdr/mnt/Img"}, "/kdr/mnt/Img_2", "'/kdr/mnt/Img'"},
        {"db", {"/kdr/mnt/Img_1"}, "/kdr/mnt/Img_1_2", "'/kdr/mnt/Img_1'"},
    };
    for (const auto& c : cases) {
        actions->calls.clear();
        fresh();
        svc->setMultiRestoreEnd(false);
        svc->setRestoreInitXml(restoreInit("", std::string("quorvanetype#") + c.image));
        svc->ownMounts = {{"PROD", c.earlier}};
        ASSERT_EQ(0, run()) << c.other;

        fresh({{"databasesid", "OTH"}});
        svc->ownMounts = {{"PROD", {c.other}}};
        svc->setRestoreOptype(RestoreService::UNMOUNT);
        EXPECT_EQ(0, svc->unmountMappedApplications_Impl(std::make_shared<ExecutionResult>())) << c.other;
        std::string left;
        EXPECT_TRUE(OracleRestoreState::findMountpoint("CLN", left)) << c.other;

        actions->calls.clear();
        fresh();
        svc->setRestoreInitXml(restoreInit("", "quorvanetype#log"));
        svc->ownMounts = {{"PROD", {"/kdr/mnt/Arch_1"}}};
        ASSERT_EQ(0, run()) << c.other;
        const auto owner = actions->with("OracleAppMount.sh");
        ASSERT_EQ(1u, owner.size()) << c.other;
        EXPECT_NE(std::string::npos, owner[0].find("'CLN' '" + home + "' " + c.handed)) << owner[0];
    }
}
