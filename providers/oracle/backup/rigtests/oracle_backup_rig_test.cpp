// The Oracle backup service on the simulated host with the stand-in Oracle: admission and
// its refusals, the staging target, the prepare phase and the metadata file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <fstream>
#include <memory>

#include "framework/src/managedservices/BackupItem.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/host/OracleServiceProvider.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/rman/RMANProxy.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::sh;

namespace {

const char* const kLogJobOptions = "quorvane#true|quorvanetype#log|logstagingdisksize#20";

const std::string kCommon = std::string(KDR_SOURCE_DIR) + "/oraclesim/scenarios/common.sh";

// A database of the scenarios' kind; extra --set arguments follow.
void addDb(const std::string& name, const std::string& logMode, const std::string& openMode, const std::string& extra)
{
    const rig::Run r = sh(std::string("bash -c ") +
                          rig::quote(std::string(". ") + kCommon + "; mapfile -t answers < <(db_answers " + name + " " +
                                     name + " " + logMode + " PRIMARY " + rig::quote(openMode) +
                                     "); oraclesim ctl db add " + name + " --home \"$HOME19\" \"${answers[@]}\" " +
                                     "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata " + extra));
    ASSERT_EQ(0, r.exit) << r.out;
}

class BackupRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable()) return;
        fs::create_directories("/var/kdr/log");  // the daemon makes it at start
        const rig::Run r = sh(std::string("bash -c ") +
                              rig::quote(std::string(". ") + kCommon +
                                         "; home19; ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2; listener"));
        ASSERT_EQ(0, r.exit) << r.out;
        addDb("PROD", "ARCHIVELOG", "READ WRITE", "--set " + rig::quote("getLogSequences.sql=1 4711 2 815"));
        addDb("NOARCH", "NOARCHIVELOG", "READ WRITE", "");
        addDb("MNT", "ARCHIVELOG", "MOUNTED", "");
        addDb("BUSY", "ARCHIVELOG", "READ WRITE", "--set detectRunningRmanJob.sql=1");
        addDb("DOWN", "ARCHIVELOG", "READ WRITE", "");
        // Opened with RESETLOGS (or new) and no log switched since: no archived log of its
        // incarnation yet.
        addDb("FRESH", "ARCHIVELOG", "READ WRITE", "--set archivedlogs=");
        for (const char* db : {"PROD", "NOARCH", "MNT", "BUSY", "FRESH"}) ctl(std::string("db start ") + db);
    }

    void SetUp() override
    {
        if (!rig::rigAvailable()) GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        previous_ = &vdsManager();
        setVdsManager(&dm_);
    }

    void TearDown() override
    {
        if (previous_ != nullptr) setVdsManager(previous_);
    }

    int admit(OracleBackupService& service, const std::string& name, const std::string& options = "quorvanetype#db")
    {
        item_.setType("Oracle");
        item_.setName(name);
        item_.setOptions(options);
        return service.isAppSupported_Impl(item_);
    }

    // PROD admitted, added and its staging targets identified, in `mode`.
    ::testing::AssertionResult identified(OracleBackupService& service, DATA_MOVEMENT_MODE mode,
                                          const std::string& options = "quorvanetype#db")
    {
        if (admit(service, "PROD", options) != 1)
            return ::testing::AssertionFailure() << "admit: " << service.getErrorMsg();
        std::vector<LunDesc> disks;
        if (const int rc = service.addAppForSnapshot_Impl(item_, disks))
            return ::testing::AssertionFailure() << "addAppForSnapshot: " << rc;
        service.setDataMovementMode(mode);
        if (const int rc = service.identifyBackupTargets_Impl(nullptr, {}))
            return ::testing::AssertionFailure() << "identifyBackupTargets: " << rc;
        return ::testing::AssertionSuccess();
    }

    OsdepVdsManager dm_;
    VdsManager* previous_ = nullptr;
    OracleServiceProvider provider_;
    StubJobSession session_{"Job_100"};
    BackupItem item_;
};

TEST_F(BackupRig, AcceptedDatabaseGetsItsStagingTargetAndSequences)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_EQ(1, admit(service, "PROD")) << service.getErrorMsg();
    struct stat st;
    ASSERT_EQ(0, ::stat("/var/kdr/log/.dp_PROD", &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<LunDesc> disks;
    ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));

    service.setDataMovementMode(OUTOFBAND);
    ASSERT_EQ(0, service.identifyBackupTargets_Impl(nullptr, {}));
    ASSERT_EQ(1u, service.getTargets().size());
    const auto mgr = service.getOracleBackupMgr("PROD");
    EXPECT_EQ(mgr->getTag(), "PROD_");
    EXPECT_EQ(mgr->getBackupPiece()->getStagingVDiskSize(), 100ull << 30);

    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    const auto& seqs = mgr->getBackupPiece()->getLogSeqVec();
    ASSERT_EQ(2u, seqs.size());
    EXPECT_EQ(seqs[0]->getThreadNumber(), "1");
    EXPECT_EQ(seqs[0]->getStartSequence(), "4711");
    EXPECT_EQ(seqs[1]->getThreadNumber(), "2");
    EXPECT_EQ(seqs[1]->getStartSequence(), "815");

    EXPECT_EQ(0, service.freezeApplications_Impl(nullptr));
    EXPECT_EQ(0, service.unfreezeApplications_Impl(nullptr));
    EXPECT_EQ(0, service.cleanupPostSnapshot_Impl(nullptr, false));
    EXPECT_NE(0, ::stat("/var/kdr/log/.dp_PROD", &st));

    std::multimap<std::string, FILE*> files;
    ASSERT_EQ(0, service.getBackupConfigFiles_Impl(nullptr, files));
    const auto meta = files.find("PROD__rman.conf");
    ASSERT_NE(meta, files.end());
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, meta->second)) > 0;) text.append(buf, n);
    EXPECT_NE(text.find("rmantag=\"PROD_\""), std::string::npos) << text;
    EXPECT_NE(text.find("DBID=\"1234567890\""), std::string::npos) << text;
    EXPECT_LT(text.find("Thread=\"2\""), text.find("Thread=\"1\"")) << text;
    for (auto& f : files) std::fclose(f.second);
}

TEST_F(BackupRig, InBandJobEntersAndLeavesHotBackupMode)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_TRUE(identified(service, INBAND));
    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    EXPECT_NE(0u, service.getOracleBackupMgr("PROD")->getBackupPiece()->getArchiveCompletionTime());
    ASSERT_EQ(0, service.freezeApplications_Impl(nullptr));
    ASSERT_EQ(0, service.unfreezeApplications_Impl(nullptr)) << rig::slurp("/var/lib/oraclesim/journal.jsonl");
    std::multimap<std::string, FILE*> files;
    ASSERT_EQ(0, service.getBackupConfigFiles_Impl(nullptr, files));
    EXPECT_EQ(1u, files.count("PROD__rman.conf"));
    EXPECT_EQ(1u, files.count("PROD__backup.ora"));
    for (auto& f : files) std::fclose(f.second);
}

// The database's touch folder is the Oracle user's after the unfreeze: backup-finish sends
// only the regular files in it, never what a link there leads to, and waits on nothing.
TEST_F(BackupRig, BackupFinishSendsNothingTheOracleUserLinksTo)
{
    const std::string secrets = "/kdr/i92_rootonly";  // beside the touch folder, so a hard link can reach it
    fs::remove_all(secrets);
    fs::create_directories(secrets);
    ::chmod(secrets.c_str(), 0700);
    std::ofstream(secrets + "/topsecret") << "ROOT-ONLY-CONTENT";
    ::chmod((secrets + "/topsecret").c_str(), 0600);

    OracleBackupService service(&provider_, &session_);
    ASSERT_TRUE(identified(service, INBAND));
    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    ASSERT_EQ(0, service.freezeApplications_Impl(nullptr));
    ASSERT_EQ(0, service.unfreezeApplications_Impl(nullptr));
    const std::string folder = "/kdr/touch/PROD";
    struct stat st;
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
    ASSERT_NE(0u, st.st_uid) << "the folder is the Oracle user's";

    const auto finish = [&](std::multimap<std::string, FILE*>& files) {
        auto run = std::async(std::launch::async, [&] { return service.getBackupConfigFiles_Impl(nullptr, files); });
        if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader stuck on a FIFO go, then fail.
            while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                for (const std::string& fifo : {folder + "/PROD_controlfile.trace", folder + "/configfiles/pipe"}) {
                    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) ::close(fd);
                }
            ADD_FAILURE() << "backup-finish waited on a FIFO";
        }
        EXPECT_EQ(0, run.get());
    };
    const auto sent = [](std::multimap<std::string, FILE*>& files) {
        std::string all;
        for (auto& f : files) {
            all += f.first + ":";
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.second)) > 0;) all.append(buf, n);
            all += "\n";
            std::fclose(f.second);
        }
        files.clear();
        return all;
    };
    std::multimap<std::string, FILE*> files;

    // configfiles itself a link to a root-only folder.
    fs::remove_all(folder + "/configfiles");
    fs::create_directory_symlink(secrets, folder + "/configfiles");
    finish(files);
    std::string all = sent(files);
    EXPECT_EQ(std::string::npos, all.find("ROOT-ONLY-CONTENT")) << all;
    EXPECT_NE(std::string::npos, all.find("PROD__backup.ora:")) << all;

    // A real folder of hers holding a wallet, a link, a hard link and a FIFO; the trace a FIFO.
    fs::remove(folder + "/configfiles");
    fs::create_directory(folder + "/configfiles");
    std::ofstream(folder + "/configfiles/cwallet.sso") << "WALLET";
    fs::create_symlink(secrets + "/topsecret", folder + "/configfiles/soft");
    ASSERT_EQ(0, ::link((secrets + "/topsecret").c_str(), (folder + "/configfiles/hard").c_str()));
    ASSERT_EQ(0, ::mkfifo((folder + "/configfiles/pipe").c_str(), 0600));
    fs::remove(folder + "/PROD_controlfile.trace");
    ASSERT_EQ(0, ::mkfifo((folder + "/PROD_controlfile.trace").c_str(), 0600));
    finish(files);
    all = sent(files);
    EXPECT_EQ(std::string::npos, all.find("ROOT-ONLY-CONTENT")) << all;
    EXPECT_NE(std::string::npos, all.find("cwallet.sso:WALLET")) << all;
    for (const char* refused : {"soft:", "hard:", "pipe:", "PROD_controlfile.trace:"})
        EXPECT_EQ(std::string::npos, all.find(refused)) << refused << " in " << all;
    fs::remove_all(folder + "/configfiles");
    fs::remove(folder + "/PROD_controlfile.trace");
    fs::remove_all(secrets);
}

// The Oracle user's configfiles folder gives backup-finish only wallet files: none that
// goes out under the name of a file the agent makes itself.
TEST_F(BackupRig, BackupFinishTakesNoneOfTheAgentsOwnNamesFromTheConfigFolder)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_TRUE(identified(service, INBAND));
    const std::string folder = "/kdr/touch/PROD/configfiles";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const uid_t oracle = 54321;
    ASSERT_EQ(0, ::chown("/kdr/touch/PROD", oracle, oracle));
    ASSERT_EQ(0, ::chown(folder.c_str(), oracle, oracle));
    const char* const planted[] = {"PROD__rman.conf", "OTHER__rman.conf", "PROD_datafiles_readonly_catalog.conf",
                                   "PROD_srvctl_config.conf", "PROD__backup.ora", "PROD_controlfile.trace",
                                   "OTHER__rman.conf.sso", "x_datafiles_readonly_catalog.conf.p12"};
    for (const char* name : planted) {
        std::ofstream(folder + "/" + name) << "FORGED";
        ASSERT_EQ(0, ::chown((folder + "/" + name).c_str(), oracle, oracle));
    }
    for (const char* name : {"cwallet.sso", "ewallet.p12"}) {
        std::ofstream(folder + "/" + name) << "WALLET";
        ASSERT_EQ(0, ::chown((folder + "/" + name).c_str(), oracle, oracle));
    }
    std::multimap<std::string, FILE*> files;
    ASSERT_EQ(0, service.getBackupConfigFiles_Impl(nullptr, files));
    std::map<std::string, std::vector<std::string>> sent;
    for (auto& f : files) {
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.second)) > 0;) text.append(buf, n);
        sent[f.first].push_back(text);
        std::fclose(f.second);
    }
    ASSERT_EQ(1u, sent["PROD__rman.conf"].size());
    EXPECT_NE(std::string::npos, sent["PROD__rman.conf"][0].find("<oraclebackupmetadata")) << sent["PROD__rman.conf"][0];
    for (const char* name : planted)
        for (const std::string& text : sent[name])
            EXPECT_NE("FORGED", text) << name;
    EXPECT_EQ(std::vector<std::string>{"WALLET"}, sent["cwallet.sso"]);
    EXPECT_EQ(std::vector<std::string>{"WALLET"}, sent["ewallet.p12"]);
    fs::remove_all(folder);
}

// A catalog is left out for an error its query printed, never for the database's own file
// names that hold an error code's letters.
TEST_F(BackupRig, CatalogFilesAreLeftOutOnlyForTheQuerysErrors)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_TRUE(identified(service, OUTOFBAND));
    const struct Case {
        const char* script;
        const char* answer;
        const char* file;
        const char* sent;  // nullptr: no file
    } cases[] = {
        {"readonlyDatafileCatalog", "5 /u02/oradata/SP2-PROD/ro01.dbf", "PROD_datafiles_readonly_catalog.conf",
         "5,/u02/oradata/SP2-PROD/ro01.dbf"},
        {"temptbsCatalog", "TEMP /u03/ORA-TEMP/temp01.dbf", "PROD_temp_tablespace_catalog.conf",
         "TEMP,/u03/ORA-TEMP/temp01.dbf"},
        {"redoCatalog", "1 /u04/redo/SP2-ORA-redo01.log 1 200", "PROD_redo_catalog.conf",
         "1,/u04/redo/SP2-ORA-redo01.log,1,200"},
        {"undoCatalog", "select x\n   *\nERROR at line 1:\nORA-00942: table or view does not exist",
         "PROD_undo_catalog.conf", nullptr},
        {"getNonOpenPDBs", "SP2-0310: unable to open file \"x.sql\"", "PROD_nonopen_pdbs_catalog.conf", nullptr},
    };
    for (const Case& c : cases)
        ctl(std::string("fault add --tool sqlplus --match ") + c.script + " --stdout " + rig::quote(c.answer));
    std::multimap<std::string, FILE*> files;
    ASSERT_EQ(0, service.getBackupConfigFiles_Impl(nullptr, files));
    ctl("fault clear");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto found = files.find(c.file);
        if (c.sent == nullptr) {
            EXPECT_EQ(found, files.end());
            continue;
        }
        ASSERT_NE(found, files.end());
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, found->second)) > 0;) text.append(buf, n);
        EXPECT_EQ(c.sent, text);
    }
    for (auto& f : files) std::fclose(f.second);
}

TEST_F(BackupRig, SecondItemOfTheSameNameKeepsTheFirstManager)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_EQ(1, admit(service, "PROD"));
    const auto first = service.getOracleBackupMgr("PROD");
    EXPECT_EQ(1, admit(service, "PROD"));
    EXPECT_EQ(first, service.getOracleBackupMgr("PROD"));
    struct stat st;
    EXPECT_EQ(0, ::stat("/var/kdr/log/.dp_PROD", &st));  // the dropped second manager left it
    // Both items are added; the database is still backed up once, onto one staging disk.
    std::vector<LunDesc> disks;
    ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
    ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
    EXPECT_EQ(1u, service.getApplications().size());
    service.setDataMovementMode(OUTOFBAND);
    ASSERT_EQ(0, service.identifyBackupTargets_Impl(nullptr, {}));
    EXPECT_EQ(1u, service.getTargets().size());
    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    EXPECT_EQ(2u, first->getBackupPiece()->getLogSeqVec().size()) << "one range for each thread";
}

TEST_F(BackupRig, JobsOfOneDatabaseShareItsSecretFileUntilTheLastEnds)
{
    StubJobSession logSession{"Job_200"};
    auto dbJob = std::make_unique<OracleBackupService>(&provider_, &session_);
    auto logJob = std::make_unique<OracleBackupService>(&provider_, &logSession);
    ASSERT_EQ(1, admit(*dbJob, "PROD"));
    ASSERT_EQ(1, admit(*logJob, "PROD"));
    struct stat st;
    EXPECT_EQ(0, logJob->cleanupPostSnapshot_Impl(nullptr, false));
    EXPECT_EQ(0, ::stat("/var/kdr/log/.dp_PROD", &st)) << "the database job still logs in with it";
    // The database job's backup-finish while the log job still logs in.
    std::vector<LunDesc> disks;
    ASSERT_EQ(0, dbJob->addAppForSnapshot_Impl(item_, disks));
    std::multimap<std::string, FILE*> files;
    EXPECT_EQ(0, dbJob->getBackupConfigFiles_Impl(nullptr, files));
    for (auto& f : files) std::fclose(f.second);
    EXPECT_EQ(0, ::stat("/var/kdr/log/.dp_PROD", &st)) << "backup-finish left the log job without it";
    logJob.reset();
    EXPECT_EQ(0, ::stat("/var/kdr/log/.dp_PROD", &st));
    dbJob.reset();
    EXPECT_NE(0, ::stat("/var/kdr/log/.dp_PROD", &st));
}

TEST_F(BackupRig, RefusalsCarryTheirCodes)
{
    struct Case {
        const char* db;
        const char* options;
        int code;
        const char* message;
    } cases[] = {
        {"DOWN", "quorvanetype#db", 5563, ""},
        {"NOARCH", "quorvanetype#db", 5556, "Oracle is running in nonarchivelog mode"},
        {"MNT", "quorvanetype#db", 5586, "Oracle is running in MOUNTED state and is not standby"},
        {"../x", "quorvanetype#db", 5564, "invalid database name"},
        {"PROD", "archivebackuptime#1;x", 5564, "invalid value for option archivebackuptime"},
    };
    for (const Case& c : cases) {
        OracleBackupService service(&provider_, &session_);
        EXPECT_EQ(c.code, admit(service, c.db, c.options)) << c.db;
        EXPECT_EQ(c.message, service.getErrorMsg()) << c.db;
        std::vector<LunDesc> disks;
        // A database that failed init has no manager; a refused one keeps its manager.
        const bool kept = c.code == 5556 || c.code == 5586;
        EXPECT_EQ(kept, static_cast<bool>(service.getOracleBackupMgr(c.db))) << c.db;
        if (!kept) {
            EXPECT_EQ(1, service.addAppForSnapshot_Impl(item_, disks));
        }
    }
    EXPECT_FALSE(fs::exists("/var/kdr/log/.dp_x"));
}

TEST_F(BackupRig, RunningRmanWorkEndsTheWaitAtTheLimit)
{
    fs::create_directories("/kdr/config");
    std::ofstream("/kdr/config/oracle.conf") << "wait_timeout=0\n";
    OracleBackupService service(&provider_, &session_);
    ASSERT_EQ(1, admit(service, "BUSY")) << service.getErrorMsg();
    std::vector<LunDesc> disks;
    ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
    service.setDataMovementMode(OUTOFBAND);
    EXPECT_EQ(5990, service.prepareApplications_Impl(nullptr));
    fs::remove("/kdr/config/oracle.conf");
}

// No archived log of the incarnation is no failed query: the job goes on with the ranges
// it can record.
TEST_F(BackupRig, DatabaseWithoutArchivedLogsIsPrepared)
{
    const struct {
        const char* what;
        DATA_MOVEMENT_MODE mode;
        const char* options;
        size_t entries;  // the one fallback entry of thread "0", or none
    } cases[] = {
        {"out of band", OUTOFBAND, "quorvanetype#db", 1},
        {"in band", INBAND, "quorvanetype#db", 0},
        {"log job", OUTOFBAND, kLogJobOptions, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OracleBackupService service(&provider_, &session_);
        ASSERT_EQ(1, admit(service, "FRESH", c.options)) << service.getErrorMsg();
        std::vector<LunDesc> disks;
        ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
        service.setDataMovementMode(c.mode);
        EXPECT_EQ(0, service.prepareApplications_Impl(nullptr));
        const auto& seqs = service.getOracleBackupMgr("FRESH")->getBackupPiece()->getLogSeqVec();
        ASSERT_EQ(c.entries, seqs.size());
        for (const auto& seq : seqs) {
            EXPECT_EQ("0", seq->getThreadNumber());
            EXPECT_EQ("0", seq->getStartSequence());
        }
    }
}

// The log folder holds the agent's own records beside the RMAN logs: the databases' stored
// passwords (hidden files) and the ASM home it found. An RMAN log named after one of them
// is refused by the job, by the agent's marker lines and by the helper that appends RMAN's
// output, so none of them is written through.
TEST_F(BackupRig, RmanLogNamedAfterTheAgentsOwnRecordsIsRefused)
{
    const std::string home = "/u01/app/oracle/product/19c/dbhome_1";
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {".dp_PROD", true},
        {".cp_PROD", true},
        {".dp_PROD.Ab12Cd", true},
        {"kdr_asmhome", true},
        {"PROD_custom.log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/var/kdr/log/") + c.name;
        fs::remove(path);
        if (c.own) {
            std::ofstream(path) << "record\n";
            ::chmod(path.c_str(), 0600);
        }
        OracleBackupService service(&provider_, &session_);
        const int answer = admit(service, "PROD", "quorvanetype#db|rmanloglocation#" + path);
        EXPECT_EQ(c.own ? 5564 : 1, answer) << service.getErrorMsg();
        if (c.own) {
            EXPECT_EQ("invalid value for option rmanloglocation", service.getErrorMsg());
        }
        // The record as the agent keeps it (the admission may have laid the password anew).
        const std::string before = rig::slurp(path);

        // What the copy step does with the job's RMAN log: the marker line, then a run.
        auto db = std::make_shared<OracleInstance>("PROD");
        db->setOracleHome(home);
        auto options = std::make_shared<RmanBackupOptions>(2, "", "", path);
        RMANProxy(db, options).logOperationName("Job_100_marker", path);
        const rig::Run run = sh(std::string("bash -c ") +
                                rig::quote("echo \"/  NOCATALOG,list copy;," + path + ",PROD,PROD,os,''," + home +
                                           "\" | /kdr/kdr_scripts/rmanShell.sh"));
        if (c.own) {
            EXPECT_EQ(before, rig::slurp(path)) << run.out;
            EXPECT_NE(0, run.exit) << run.out;
        } else {
            EXPECT_NE(std::string::npos, rig::slurp(path).find("Job_100_marker")) << run.out;
        }
        fs::remove(path);
    }
}

TEST_F(BackupRig, OneDatabaseFailingFailsThePhaseForAll)
{
    // The busy database comes first: the one after it succeeding must not hide its failure.
    fs::create_directories("/kdr/config");
    std::ofstream("/kdr/config/oracle.conf") << "wait_timeout=0\n";
    OracleBackupService service(&provider_, &session_);
    std::vector<LunDesc> disks;
    for (const char* db : {"BUSY", "PROD"}) {
        ASSERT_EQ(1, admit(service, db)) << db << ": " << service.getErrorMsg();
        ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks)) << db;
    }
    service.setDataMovementMode(OUTOFBAND);
    EXPECT_EQ(5990, service.prepareApplications_Impl(nullptr));
    EXPECT_EQ(2u, service.getOracleBackupMgr("PROD")->getBackupPiece()->getLogSeqVec().size())
        << "the second database was still prepared";
    fs::remove("/kdr/config/oracle.conf");
}

}  // namespace

// The archive-log job's manager: its log staging target, sequences and refusal.
// A database job whose database yields no volume to stage (here "LOG", which makes a
// database manager while the instance takes it for a log backup and lists no device)
// fails identification; it never answers 0 without a staging target.
TEST_F(BackupRig, DatabaseJobWithoutAStagingTargetFailsIdentification)
{
    const struct {
        const char* options;
        int rc;
    } cases[] = {
        {"quorvanetype#db", 0},
        {"quorvanetype#dblog", 0},
        {"quorvanetype#LOG", 5564},
        {"quorvanetype#Log", 5564},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        OracleBackupService service(&provider_, &session_);
        ASSERT_EQ(1, admit(service, "PROD", c.options)) << service.getErrorMsg();
        EXPECT_NE(nullptr, std::dynamic_pointer_cast<OracleDbBackupMgr>(service.getOracleBackupMgr("PROD")));
        std::vector<LunDesc> disks;
        ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
        service.setDataMovementMode(OUTOFBAND);
        EXPECT_EQ(c.rc, service.identifyBackupTargets_Impl(nullptr, {}));
        EXPECT_EQ(c.rc == 0 ? 1u : 0u, service.getTargets().size());
    }
}

TEST_F(BackupRig, LogStagingTargetOfTheAskedSize)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_TRUE(identified(service, OUTOFBAND, kLogJobOptions));
    ASSERT_EQ(1u, service.getTargets().size());
    const std::vector<StagingVolumeDetails> details = service.getTargets().front()->getStagingVolumeDetails();
    ASSERT_EQ(1u, details.size());
    EXPECT_EQ("PROD_archivelog", details.front().getUuid());
    EXPECT_EQ(21474836480ull, details.front().getSize());
    const auto mgr = service.getOracleBackupMgr("PROD");
    EXPECT_FALSE(mgr->getRmanOptions()->useASM());

    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    const auto& seqs = mgr->getBackupPiece()->getLogSeqVec();
    ASSERT_EQ(2u, seqs.size());
    EXPECT_EQ("1", seqs[0]->getThreadNumber());
    EXPECT_EQ("4711", seqs[0]->getStartSequence());
    EXPECT_EQ("0", seqs[0]->getEndSequence());
    EXPECT_EQ("815", seqs[1]->getStartSequence());
}

TEST_F(BackupRig, NoArchiveLogModeIsRefused)
{
    OracleBackupService service(&provider_, &session_);
    EXPECT_EQ(5557, admit(service, "NOARCH", kLogJobOptions));
    EXPECT_EQ("Oracle is running in nonarchivelog mode", service.getErrorMsg());
}
