// The database image-copy run on the simulated host with the stand-in Oracle and the real
// helper scripts: the RMAN steps in order with their markers, the control-file autobackup
// put back after a cancel, the copies on the staging folder, the figures, the retry
// during an online move and the states a log job of the same database is shown.

#include <future>

#include "providers/oracle/backup/rigtests/ImageCopyRig.h"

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
    EXPECT_TRUE(autobackupUntouched());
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
    // Free space read after a tablespace grew: the size the appliance is given is 0, not a
    // figure wrapped below zero.
    db->setFreeSize(db->getTotalCurrentSize() + 65536);
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    EXPECT_EQ(fullRun(false), markers());
    EXPECT_EQ(5u, datafileCopies().size());
    EXPECT_EQ(0u, syncer->getMdlApplicationSize());
}

// No wallet named by the job: the database is asked for its keystore. A container database
// whose containers keep keystores of their own lists theirs beside the root's, under the
// wallet root; the staging disk gets the root's, not a container's of the same file names.
TEST_F(ImageCopyRig, AutoFoundWalletOfContainersWithKeystoresOfTheirOwnIsTheRoots)
{
    const std::string walletRoot = "/u01/app/oracle/wallet/PROD";
    const std::string rootTde = walletRoot + "/tde/";
    const std::string pdbTde = walletRoot + "/8F1A2B3C4D5E6F708192A3B4C5D6E7F8/tde/";
    for (const std::string& folder : {rootTde, pdbTde}) {
        fs::create_directories(folder);
        for (const char* name : {"cwallet.sso", "ewallet.p12"}) {
            std::ofstream(folder + name) << (folder == rootTde ? "root's " : "container's ") << name;
            ASSERT_EQ(0, ::chown((folder + name).c_str(), kOracle, kOracle));
        }
    }
    const std::string all = "select wrl_parameter from v$encryption_wallet where lower(wrl_type) = 'file'";
    ctl("db stop PROD");
    // Rows as the root sees them: its own, an empty folder for the seed and for a container
    // that shares the root's keystore, and the isolated container's own.
    addProd(" --set " + rig::quote(all + "=" + rootTde + "\n\n\n" + pdbTde) + " --set " +
            rig::quote(all + " and con_id in (0, 1)=" + rootTde));
    struct Restore {
        ~Restore()
        {
            ctl("db stop PROD");
            addProd();
            fs::remove_all("/u01/app/oracle/wallet");
        }
    } restore;
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    for (const char* name : {"cwallet.sso", "ewallet.p12"})
        EXPECT_EQ(std::string("root's ") + name, rig::slurp(kMount + "/" + name)) << name;
}

namespace {

// The database clock's text hours away from now (the rig runs in UTC).
std::string systemDate(int hours)
{
    const time_t t = ::time(nullptr) + hours * 3600;
    struct tm parts;
    ::gmtime_r(&t, &parts);
    char buf[16];
    return std::string(buf, ::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &parts));
}

}  // namespace

// On 11.1 the level 1 set gets a tag of its own, which the clean-up finds by the run's
// start on the database clock and deletes with the job's.
TEST_F(ImageCopyRig, OldReleaseDeletesTheLevel1SetsSinceTheStart)
{
    const std::string home = "/u01/app/oracle/product/11";
    ctl("home add " + home + " --owner oracle --version 11.1.0.7.0 --base /u01/app/oracle");
    const struct {
        int startHours;
        bool ownTagDeleted;
    } cases[] = {{-1, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startHours);
        SetUp();
        ctl("db add OLD --home " + home + " --user sys --password pw --set " +
            rig::quote("datafiles=/u02/oradata/OLD/a.dbf") + " --set getDBSystemdate.sql=" + systemDate(c.startHours));
        ctl("db start OLD");
        db = std::make_shared<OracleInstance>("OLD", "sys", "");
        db->setOracleHome(home);
        db->setInstanceName("OLD");
        db->setVersion("Oracle Database 11g Enterprise Edition Release 11.1.0.7.0 - 64bit Production");
        db->setMajorVersion(11);
        db->setDbCompatibility(11);
        db->setNumberOfDatafiles(1);
        // A DBA's own level 1 backup, finished after the job's start, lands in the
        // recovery area under a tag of the release's own: it is not the job's to delete.
        std::ofstream("/srv/dba.rcv") << "backup incremental level 1 for recover of copy with tag 'DBA' database;\n";
        const rig::Run dba = rig::sh("su oracle -c 'ORACLE_HOME=" + home + " ORACLE_SID=OLD " + home +
                                     "/bin/rman target / cmdfile=/srv/dba.rcv'");
        ASSERT_NE(std::string::npos, dba.out.find("piece handle=" + home + "/fra/")) << dba.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the job's set gets a tag of another second
        ASSERT_EQ(0, run()) << rig::slurp(kLog);
        std::vector<std::string> own, others;
        for (const std::string& st : statements())
            if (st.rfind("delete noprompt backupset", 0) == 0)
                (st == "delete noprompt backupset tag='OLD_'" ? own : others).push_back(st);
        EXPECT_FALSE(own.empty()) << "no clean-up ran";
        ASSERT_EQ(c.ownTagDeleted ? 1u : 0u, others.size());
        if (c.ownTagDeleted) {
            EXPECT_EQ(0u, others[0].find("delete noprompt backupset tag='TAG")) << others[0];
        }
        ctl("db stop OLD");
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
    // The first check comes before level 0, the second after it.
    CancelSession early("_Catalog_Backup_Images_On_Stagingdisk_Complete");
    EXPECT_EQ(5140, run(&early));
    EXPECT_TRUE(autobackupUntouched());

    SetUp();
    CancelSession afterLevel0("_Level_0_Backup_Complete");
    EXPECT_EQ(5140, run(&afterLevel0));
    EXPECT_TRUE(autobackupUntouched());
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

// Cancelled while it waits for a log job of the same database that keeps copying (or
// stays inside after it failed): the run ends with 5140 and tells the log job, without
// waiting for that job to end.
TEST_F(ImageCopyRig, CancelEndsTheWaitForACopyingLogJob)
{
    class CancelledAtArchivelogs : public StubJobSession {
    public:
        CancelledAtArchivelogs() : StubJobSession("Job_100") {}
        bool isCancelRequested() const override
        {
            return (!afterLogFailure || logFailed) &&
                   rig::slurp(kLog).find("Job_100_Archivelog_Backup_Start\n") != std::string::npos;
        }
        bool afterLogFailure = false;
        std::atomic<bool> logFailed{false};
    };
    const struct {
        const char* name;
        DBLOG_COPY logCopy;
    } cases[] = {
        {"still copying", LOGCOPY_STARTED},
        {"failed but still inside", LOGCOPY_JOBFAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        StubSessionList list;
        CancelledAtArchivelogs own;
        own.afterLogFailure = c.logCopy == LOGCOPY_JOBFAILED;
        StubJobSession logJob("Job_101");
        own.dbType = "db";
        logJob.dbType = "log";
        own.jobAppId = logJob.jobAppId = "4711";
        for (StubJobSession* s : {static_cast<StubJobSession*>(&own), &logJob}) {
            s->sessionList = &list;
            list.add(s);
        }
        logJob.dbLogState.setJobCRState(ENTERED);
        logJob.dbLogState.setCopyState(LOGCOPY_STARTED);
        std::thread logSide;
        if (c.logCopy == LOGCOPY_JOBFAILED)
            logSide = std::thread([&] {
                // The log job fails once the database job waits for it, and keeps its place.
                for (int i = 0; i < 400; ++i) {
                    bool ready = false;
                    {
                        std::lock_guard<std::mutex> g(list.mtx);
                        ready = logJob.dbLogState.getDBBackupState() == DBBACKUP_READYLOGSTART;
                    }
                    if (ready) {
                        // Well after the database job has begun to wait.
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        std::lock_guard<std::mutex> g(list.mtx);
                        logJob.dbLogState.setCopyState(LOGCOPY_JOBFAILED);
                        own.dbLogState.setCopyState(LOGCOPY_JOBFAILED);
                        own.logFailed = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        auto rc = std::async(std::launch::async, [&] {
            CurrentJobName::get()->setJobName("Job_100");  // the job name is the thread's own
            return run(&own);
        });
        const bool ended = rc.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended) {
            // Let the run go so the test can report it.
            std::lock_guard<std::mutex> g(list.mtx);
            logJob.dbLogState.setCopyState(LOGCOPY_DONE);
            own.dbLogState.setCopyState(LOGCOPY_DONE);
            logJob.dbLogState.setJobCRState(EXITED);
        }
        const int code = rc.get();
        if (logSide.joinable())
            logSide.join();
        EXPECT_TRUE(ended) << "the cancelled run waited for the log job";
        EXPECT_EQ(5140, code) << rig::slurp(kLog);
        EXPECT_EQ(DBBACKUP_FAILED, logJob.dbLogState.getDBBackupState());
        EXPECT_TRUE(autobackupUntouched());
        for (const std::string& m : markers())
            EXPECT_EQ(std::string::npos, m.find("Archivelog_Backup_Complete")) << m;
    }
}

// A standby that does not catch up is waited for up to "DataguardLogWaitTimeout", which may
// be set to years: a cancel of the job ends that wait too.
TEST_F(ImageCopyRig, CancelEndsTheStandbyWait)
{
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::DG_LOG_WAIT_TIMEOUT, "2147483647");
    db->setDatabaseRole("PHYSICAL STANDBY");
    ctl("fault add --tool sqlplus --match getPrimaryBaselineTime --stdout " + rig::quote("2026-12-27 07:00:00"));
    ctl("fault add --tool sqlplus --match getDGDBLogAppliedMaxTime --stdout " + rig::quote("2026-12-27 08:00:00"));
    ctl("fault add --tool sqlplus --match getPrimaryArchivedLogDetails --stdout '1 10'");
    ctl("fault add --tool sqlplus --match getStandbyArchivedLogDetails --stdout '1 5'");
    StubJobSession session("Job_100");
    session.dbType = "db";
    auto rc = std::async(std::launch::async, [&] {
        CurrentJobName::get()->setJobName("Job_100");
        return run(&session);
    });
    // Cancelled once the run has looked at the standby again while it waits.
    auto standbyLooks = [] {
        int n = 0;
        for (const std::string& line : rig::journal("sqlplus"))
            n += line.find("getStandbyArchivedLogDetails") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 300 && standbyLooks() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(standbyLooks(), 2);
    session.cancelFlag = true;
    const bool ended = rc.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        // The standby catches up: the run goes on so the test can report it.
        session.cancelFlag = false;
        ctl("fault clear");
        ctl("fault add --tool sqlplus --match 'get(Primary|Standby)ArchivedLogDetails' --stdout '1 10'");
    }
    const int code = rc.get();
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::DG_LOG_WAIT_TIMEOUT, "900");
    EXPECT_TRUE(ended) << "the cancelled run waited for the standby";
    if (ended) {
        EXPECT_EQ(5140, code);
    }
    for (const std::string& m : markers())
        EXPECT_EQ(std::string::npos, m.find("Archivelog_Backup_Start")) << m;
}

TEST_F(ImageCopyRig, StandbyBacksUpItsLogsFromTheAppliedTime)
{
    const std::string applied = "2026-12-27 08:00:00";
    auto standby = [&] {
        db->setDatabaseRole("PHYSICAL STANDBY");
        ctl("fault add --tool sqlplus --match getPrimaryBaselineTime --stdout " + rig::quote("2026-12-27 07:00:00"));
        ctl("fault add --tool sqlplus --match 'get(Primary|Standby)ArchivedLogDetails' --stdout '1 10'");
    };
    standby();
    ctl("fault add --tool sqlplus --match getDGDBLogAppliedMaxTime --stdout " + rig::quote(applied));
    // A standby's archive-log backup that reads nothing leaves them to the next log backup.
    ctl("fault add --tool sqlplus --match getLastArchivelogBackupInputbytes --stdout 0");
    StubJobSession session("Job_100");
    session.dbType = "db";
    const uint64_t before = static_cast<uint64_t>(::time(nullptr));
    ASSERT_EQ(0, run(&session)) << rig::slurp(kLog);
    bool fromApplied = false;
    for (const std::string& s : statements())
        fromApplied |= s.find("archivelog from time \"to_date('" + applied + "'") != std::string::npos;
    EXPECT_TRUE(fromApplied) << "the applied-log time, neither converted nor moved";
    // The log job is shown the host's start time, not the applied-log text.
    EXPECT_GE(session.dbLogState.getDBStartPit(), before);
    EXPECT_LE(session.dbLogState.getDBStartPit(), static_cast<uint64_t>(::time(nullptr)));

    SetUp();
    standby();
    ctl("fault add --tool sqlplus --match getDGDBLogAppliedMaxTime --exit 1");
    EXPECT_EQ(5547, run(&session));
    EXPECT_TRUE(datafileCopies().empty());
}

namespace {

// The handles of the pieces PROD's control file lists under folder.
std::vector<std::string> piecesListedUnder(const std::string& folder)
{
    std::ofstream("/srv/dba_list.rcv") << "list backup;\n";
    ::chmod("/srv/dba_list.rcv", 0644);
    const rig::Run dba = rig::sh("su oracle -c 'ORACLE_HOME=" + kHome + " ORACLE_SID=PROD " + kHome +
                                 "/bin/rman target / cmdfile=/srv/dba_list.rcv'");
    std::vector<std::string> out;
    std::istringstream in(dba.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Piece Name: " + folder + "/", 0) == 0)
            out.push_back(line.substr(12, line.find(" Tag: ") - 12));
    return out;
}

}  // namespace

// The run's archive-log pieces count as production's own disk backups while its control
// file records them: none stays recorded after the run, whichever way it ends, unless the
// job keeps its backups catalogued.
TEST_F(ImageCopyRig, NoPieceOfTheRunStaysInProductionsControlFile)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool fails;
        bool kept;
    } cases[] = {
        {"completed", [] {}, false, false},
        {"control-file backup fails",
         [] { rig::fault("rman", "backup current controlfile", "ORA-19504: failed to create file", 1); }, true, false},
        {"donotuncatalog", [this] { options->setDonotUncatalog(true); }, false, true},
    };
    for (const Case& c : cases) {
        SetUp();
        c.setup();
        const int rc = run();
        EXPECT_EQ(c.fails, rc != 0) << c.name << ": " << rc;
        EXPECT_FALSE(fs::is_empty(kMount + "/archivelog")) << c.name;
        EXPECT_EQ(c.kept, !piecesListedUnder(kMount).empty()) << c.name;
    }
}

// A log job of the same database writes into the same RMAN log. Its failed control-file
// backup, landing while this run backs up its own control file, is not this run's failure;
// the run's own failure still is.
TEST_F(ImageCopyRig, ControlFileBackupIsJudgedByItsOwnOutput)
{
    const std::string logJobFailure =
        "Job_101_Quorvane_Controlfile_Backup_Start\n"
        "RMAN-03009: failure of backup command on d1 channel\n"
        "ORA-00210: cannot open the specified control file\n";
    const struct {
        const char* what;
        const char* ownOutput;
        int code;
    } cases[] = {
        {"own backup worked", "Finished backup", 0},
        {"own backup failed", "ORA-00210: cannot open the specified control file", 5550},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The own backup takes a second, during which the log job's RMAN output arrives.
        ctl(std::string("fault add --tool rman --match 'backup current controlfile' --delay 1 --stdout ") +
            rig::quote(c.ownOutput));
        std::atomic<bool> done{false};
        std::thread logJob([&] {
            while (!done && rig::slurp(kLog).find("Job_100_Controlfile_Backup_Start\n") == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done)
                std::ofstream(kLog, std::ios::app) << logJobFailure;
        });
        const int rc = run();
        done = true;
        logJob.join();
        EXPECT_EQ(c.code, rc) << rig::slurp(kLog);
        EXPECT_NE(std::string::npos, rig::slurp(kLog).find(logJobFailure));
    }
}
