// The database image-copy run on the simulated host with the stand-in Oracle and the real
// helper scripts: the RMAN steps in order with their markers, the control-file autobackup
// put back at every end, the copies on the staging folder, the figures, and the codes of
// the failures RMAN, SQL*Plus or the staging folder can bring.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/OracleDbVolumeSyncer.h"
#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace fs = std::filesystem;
using hostsim::Json;
using rig::ctl;

namespace {

const std::string kHome = "/u01/app/oracle/product/19";
const std::string kLog = "/var/kdr/log/PROD_rman.log";
const std::string kMount = "/srv/stage/PROD";
const uid_t kOracle = 54321;

// The staging volume's mount point stands in for a mounted staging LUN.
class StagedSyncer : public OracleDbVolumeSyncer {
public:
    using OracleDbVolumeSyncer::OracleDbVolumeSyncer;
    std::string getTgtMountpoint() const override { return kMount; }
};

// Cancelled once the RMAN log holds the job's marker line.
class CancelSession : public StubJobSession {
public:
    explicit CancelSession(std::string marker) : StubJobSession("Job_100"), marker_("Job_100" + std::move(marker)) {}
    bool isCancelRequested() const override
    {
        if (!cancelled_)
            cancelled_ = rig::slurp(kLog).find(marker_ + "\n") != std::string::npos;
        return cancelled_;
    }

private:
    std::string marker_;
    mutable std::atomic<bool> cancelled_{false};
};

std::vector<Json> rmanRuns()
{
    std::vector<Json> out;
    for (const std::string& line : rig::journal("rman"))
        out.push_back(Json::parse(line));
    return out;
}

// Every rman statement since the journal reset, in order.
std::vector<std::string> statements()
{
    std::vector<std::string> out;
    for (const Json& run : rmanRuns())
        for (const Json& s : run.get("statements").items())
            out.push_back(s.str());
    return out;
}

// The marker lines of the RMAN log, without the job name, in order.
std::vector<std::string> markers()
{
    std::vector<std::string> out;
    std::istringstream in(rig::slurp(kLog));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Job_100_", 0) == 0)
            out.push_back(line.substr(8));
        else if (line.find("Job_100") != std::string::npos && line.rfind("****", 0) == 0)
            out.push_back(line);
    return out;
}

std::vector<std::string> datafileCopies()
{
    std::vector<std::string> out;
    if (fs::exists(kMount + "/datafile"))
        for (const auto& e : fs::directory_iterator(kMount + "/datafile"))
            out.push_back(e.path().string());
    return out;
}

std::vector<std::string> fullRun(bool level0)
{
    std::vector<std::string> steps;
    const std::string stars(42, '*');
    steps.push_back(stars + "Job_100" + stars);
    auto both = [&](const std::string& s) {
        steps.push_back(s + "_Start");
        steps.push_back(s + "_Complete");
    };
    for (const char* s : {"Crosscheck_Backup_Before_Cataloging", "Catalog_Backup_Images_On_Stagingdisk"})
        both(s);
    if (level0) {
        both("Level_0_Backup");
        both("Catalog_ImageCopy_As_Level_0_Post_MSB");
    }
    for (const char* s : {"Level_1_Backup_Merge", "Archivelog_Backup", "Crosscheck_Processing_Obsolete",
                          "Archivelog_Catchup_Backup", "Controlfile_Backup", "Delete_Level_1_Backupsets",
                          "Uncatalog_Backup_Image"})
        both(s);
    return steps;
}

class ImageCopyRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        fs::create_directories("/var/kdr/log");
        fs::create_directories("/var/kdr/conf");
        KeldoraSingleton<ConnectorConfig>::ref().init("/var/kdr/conf", true);
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle");
        std::string files;
        for (int i = 1; i <= 5; ++i)
            files += (i > 1 ? " " : "") + std::string("/u02/oradata/PROD/file0") + std::to_string(i) + ".dbf";
        ctl("db add PROD --home " + kHome + " --user sys --password pw --set " + rig::quote("datafiles=" + files));
        ctl("db start PROD");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_SKIP() << "needs scripts/in-simhost.sh --oracle";
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        ctl("journal reset");
        ctl("fault clear");
        ctl("helpers production");
        CurrentJobName::get()->setJobName("Job_100");
        fs::remove_all("/srv/stage");
        fs::create_directories(kMount);
        fs::remove(kLog);
        fresh();
    }

    void fresh()
    {
        db = std::make_shared<OracleInstance>("PROD", "sys", "");
        db->setOracleHome(kHome);
        db->setInstanceName("PROD");
        db->setVersion("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        db->setNumberOfDatafiles(5);
        db->setTotalCurrentSize(10737418240ull);
        db->setFreeSize(4294967296ull);
        db->setTotalMaxSize(21474836480ull);
        db->setIncarnation(2);
        options = std::make_shared<RmanBackupOptions>(2, "", "", kLog);
        options->setSectionsize(256000);
        options->setNumberOfArchiveChannels(2);
        piece = std::make_shared<OracleBackupPiece>();
    }

    int run(JobSession* session = nullptr, const std::string& jobOptions = "")
    {
        syncer = std::make_unique<StagedSyncer>(std::make_shared<BackupVolumeSet>(), SyncerVolumeMetadataMap(),
                                                jobOptions, db, options, piece, session, false, "");
        JobSession::Registration bound(session);
        return syncer->syncFilesets();
    }

    // Whether the last autobackup statement switches it on, after it was switched off.
    static bool autobackupPutBack()
    {
        const std::vector<std::string> all = statements();
        int last = -1;
        bool off = false;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == "configure controlfile autobackup off")
                off = true, last = 0;
            else if (all[i] == "configure controlfile autobackup on")
                last = 1;
        }
        return off && last == 1;
    }

public:
    std::shared_ptr<OracleInstance> db;
    std::shared_ptr<RmanBackupOptions> options;
    std::shared_ptr<OracleBackupPiece> piece;
    std::unique_ptr<StagedSyncer> syncer;
};

}  // namespace

TEST_F(ImageCopyRig, FirstRunCopiesEveryDatafileThenUpdatesTheCopies)
{
    const std::string wallet = "/srv/wallet";
    fs::create_directories(wallet);
    for (const char* name : {"cwallet.sso", "ewallet.p12", "readme.txt"}) {
        std::ofstream(wallet + "/" + name) << name;
        ASSERT_EQ(0, ::chown((wallet + "/" + name).c_str(), kOracle, kOracle));
    }
    std::ofstream("/srv/planted.sso") << "not the wallet";
    fs::create_symlink("/srv/planted.sso", wallet + "/a.sso");
    options->setWalletfullpath(wallet);
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    EXPECT_EQ(fullRun(true), markers());
    EXPECT_EQ(5u, datafileCopies().size());
    const std::vector<std::string> all = statements();
    auto at = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
    const auto level0 = at("backup incremental level 0 as copy  section size 256000m database tag 'PROD_' skip offline");
    ASSERT_LT(level0, static_cast<long>(all.size()));
    EXPECT_LT(at("configure controlfile autobackup off"), level0);
    EXPECT_EQ("configure controlfile autobackup on", [&] {
        std::string last;
        for (const std::string& s : all)
            if (s.rfind("configure controlfile autobackup", 0) == 0)
                last = s;
        return last;
    }());
    EXPECT_EQ("PROD_", options->getTag());
    EXPECT_EQ(kMount, options->getDestination());
    EXPECT_EQ(kMount + "/archivelog", syncer->getHandle());
    EXPECT_EQ(6442450944u, syncer->getMdlApplicationSize());
    EXPECT_EQ(21474836480u, syncer->getMdlApplicationReservedSpace());
    struct stat st;
    ASSERT_EQ(0, ::lstat(kMount.c_str(), &st));
    EXPECT_EQ(kOracle, st.st_uid);
    ASSERT_EQ(0, ::lstat(kLog.c_str(), &st));
    EXPECT_EQ(kOracle, st.st_uid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_FALSE(fs::is_empty(kMount + "/archivelog"));
    for (const char* name : {"cwallet.sso", "ewallet.p12"}) {
        ASSERT_EQ(0, ::lstat((kMount + "/" + name).c_str(), &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    EXPECT_FALSE(fs::exists(kMount + "/readme.txt"));
    EXPECT_FALSE(fs::exists(kMount + "/a.sso"));

    // The next run merges into the copies it finds.
    ctl("journal reset");
    fs::remove(kLog);
    fresh();
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    EXPECT_EQ(fullRun(false), markers());
    EXPECT_EQ(5u, datafileCopies().size());
}

TEST_F(ImageCopyRig, FailuresEndWithTheirCodesAndPutTheAutobackupBack)
{
    const std::string noSpace = "ORA-19502: write error on file, block number 1\nLinux-x86_64 Error: 28: No space left on device";
    const struct Case {
        const char* what;
        std::function<void(ImageCopyRig&)> setup;
        int code;
        bool pastStart;  // the run had switched the autobackup off
    } cases[] = {
        {"out of space in level 0",
         [&](ImageCopyRig&) { ctl("fault add --tool rman --match 'incremental level 0' --exit 1 --stdout " + rig::quote(noSpace)); },
         5552, true},
        {"missing datafile without an online move",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'incremental level 0' --exit 1 --stdout 'ORA-19935: datafile moved'");
         },
         5544, true},
        {"unreadable copy at catalogue",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'catalog start with' --stdout 'ORA-27037: unable to obtain file status'");
         },
         5543, false},
        {"log switch fails",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'alter system archive log current' --times 1 --exit 1 --stdout 'RMAN-00569'");
         },
         5546, true},
        {"archive-log backup read nothing",
         [](ImageCopyRig&) { ctl("fault add --tool sqlplus --match getLastArchivelogBackupInputbytes --stdout 0"); }, 5547,
         true},
        {"RMAN status failed after level 1",
         [](ImageCopyRig&) {
             ctl("fault add --tool sqlplus --match rmanStatus --times 1 --stdout COMPLETED");
             ctl("fault add --tool sqlplus --match rmanStatus --times 1 --stdout FAILED");
         },
         5545, true},
        {"control file unreadable between its markers",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'backup current controlfile' --stdout "
                 "'ORA-00205: error in identifying control file'");
         },
         5550, true},
        {"incarnation change with two resetlogs",
         [](ImageCopyRig& t) {
             t.db->setPreviousIncarnation(3);
             t.db->setIncarnation(4);
             ctl("fault add --tool sqlplus --match getResetlogsChangeCount --stdout 2");
         },
         5997, false},
        {"fewer copies than datafiles", [](ImageCopyRig& t) { t.db->setNumberOfDatafiles(7); }, 5544, true},
        {"no staging folder", [](ImageCopyRig&) { fs::remove_all(kMount); }, 5994, false},
        {"link for the datafile folder",
         [](ImageCopyRig&) {
             fs::create_directories("/srv/elsewhere");
             fs::create_directory_symlink("/srv/elsewhere", kMount + "/datafile");
         },
         5994, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup(*this);
        EXPECT_EQ(c.code, run()) << rig::slurp(kLog);
        const std::vector<std::string> all = statements();
        if (c.pastStart) {
            EXPECT_TRUE(autobackupPutBack());
        } else {
            for (const std::string& s : all)
                EXPECT_NE(0u, s.find("configure controlfile autobackup")) << s;
        }
        EXPECT_FALSE(fs::exists("/srv/elsewhere") && !fs::is_empty("/srv/elsewhere"));
    }
}

TEST_F(ImageCopyRig, OnlineMoveRetriesTheLevel0Copy)
{
    ctl("fault add --tool rman --match 'incremental level 0' --times 1 --exit 1 --stdout 'ORA-19935: datafile moved'");
    ctl("fault add --tool sqlplus --match checkMigration --times 1 --stdout 1");
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    int level0 = 0;
    for (const std::string& m : markers())
        level0 += m == "Level_0_Backup_Start" ? 1 : 0;
    EXPECT_EQ(2, level0);
    EXPECT_EQ(5u, datafileCopies().size());
}

TEST_F(ImageCopyRig, CancelEndsTheRunAtTheNextCheck)
{
    // The first check comes before the autobackup is switched off, the second after level 0.
    CancelSession early("_Catalog_Backup_Images_On_Stagingdisk_Complete");
    EXPECT_EQ(5140, run(&early));
    for (const std::string& s : statements())
        EXPECT_NE(0u, s.find("configure controlfile autobackup")) << s;

    SetUp();
    CancelSession afterLevel0("_Level_0_Backup_Complete");
    EXPECT_EQ(5140, run(&afterLevel0));
    EXPECT_TRUE(autobackupPutBack());
    EXPECT_EQ(5u, datafileCopies().size());
    for (const std::string& m : markers())
        EXPECT_EQ(std::string::npos, m.find("Level_1")) << m;
}

TEST_F(ImageCopyRig, LogJobOfTheSameDatabaseIsToldAndWaitedFor)
{
    StubSessionList list;
    StubJobSession own("Job_100");
    StubJobSession logJob("Job_101");
    StubJobSession other("Job_102");
    own.dbType = "db";
    logJob.dbType = "log";
    other.dbType = "log";
    own.jobAppId = logJob.jobAppId = "4711";
    other.jobAppId = "815";
    for (StubJobSession* s : {&own, &logJob, &other}) {
        s->sessionList = &list;
        list.add(s);
    }
    // The log job copies its logs until it ends its part; its last copy ended an hour ahead.
    const uint64_t lastCopied = static_cast<uint64_t>(::time(nullptr)) + 3600;
    logJob.dbLogState.setJobCRState(ENTERED);
    logJob.dbLogState.setCopyState(LOGCOPY_STARTED);
    own.dbLogState.setParallelJobName("Job_101");
    own.dbLogState.setLastCopiedEndPit(lastCopied);
    std::atomic<bool> sawStart{false};
    std::thread logSide([&] {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard<std::mutex> g(list.mtx);
                if (logJob.dbLogState.getDBBackupState() == DBBACKUP_READYLOGSTART) {
                    sawStart = logJob.dbLogState.getStagingDBLogLocation() == kMount + "/archivelog" &&
                               logJob.dbLogState.getDBStartPit() != 0;
                    // As the log job ends its copy: both copy states done, its part exited.
                    logJob.dbLogState.setCopyState(LOGCOPY_DONE);
                    own.dbLogState.setCopyState(LOGCOPY_DONE);
                    logJob.dbLogState.setJobCRState(EXITED);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int rc = run(&own);
    logSide.join();
    ASSERT_EQ(0, rc) << rig::slurp(kLog);
    EXPECT_TRUE(sawStart);
    EXPECT_EQ(DBBACKUP_DONE, own.dbLogState.getDBBackupState());
    EXPECT_EQ(LOGCOPY_DONE, own.dbLogState.getCopyState());
    EXPECT_EQ(DBBACKUP_DONE, logJob.dbLogState.getDBBackupState());
    EXPECT_EQ(DBBACKUP_NOTSTARTED, other.dbLogState.getDBBackupState());
    EXPECT_EQ("", other.dbLogState.getStagingDBLogLocation());
    // The archive logs are backed up from where the log job's last copy ended.
    const std::string from = OracleUtil::formatTimeString(std::to_string(lastCopied * 1000));
    bool fromLastCopy = false;
    for (const std::string& s : statements())
        fromLastCopy |= s.find("archivelog from time") != std::string::npos && s.find(from) != std::string::npos &&
                        s.find("tag PROD_arc_db force") != std::string::npos;
    EXPECT_TRUE(fromLastCopy) << from;

    // A failed run tells the log job.
    SetUp();
    logJob.dbLogState = DBLogSyncState();
    own.dbLogState = DBLogSyncState();
    fs::remove_all(kMount);
    EXPECT_EQ(5994, run(&own));
    EXPECT_EQ(DBBACKUP_FAILED, own.dbLogState.getDBBackupState());
    EXPECT_EQ(DBBACKUP_FAILED, logJob.dbLogState.getDBBackupState());
    EXPECT_EQ(DBBACKUP_NOTSTARTED, other.dbLogState.getDBBackupState());
}
