// The archive-log run on the simulated host with the stand-in Oracle: what RMAN is told,
// in which order, what lands on the log staging folder and in the backup metadata, and
// the failure exits with their codes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/tests/StubJobSession.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace fs = std::filesystem;
using hostsim::Json;
using rig::ctl;

namespace {

const std::string kHome = "/u01/app/oracle/product/19";
const std::string kMount = "/kdr/mnt/Staging_PROD_archivelog";
const std::string kArch = kMount + "/archivelog";
const std::string kRmanLog = "/var/kdr/log/PROD_rman.log";
const std::string kOptions = "quorvane#true|quorvanetype#log|logstagingdisksize#20|logbackupretention#3";
const std::string kFromClause =
    "backup as backupset archivelog from time \"to_date('2023-11-14 21:00:00', 'yyyy-mm-dd hh24:mi:ss')\" "
    "FILESPERSET 1 tag PROD_arc_log force";

ConnectorConfig& config()
{
    static const bool ready = [] {
        fs::create_directories("/var/kdr/conf");
        KeldoraSingleton<ConnectorConfig>::ref().init("/var/kdr/conf", true);
        return true;
    }();
    (void)ready;
    return KeldoraSingleton<ConnectorConfig>::ref();
}

// The job session of a log job of application 4711.
class LogSession : public StubJobSession {
public:
    LogSession() : StubJobSession("Job_L") {}
    std::string getJobAppId() const override { return "4711"; }
    std::string getJobAppString() const override { return "PROD"; }
    std::string getDbType() const override { return "log"; }
    bool isCancelRequested() const override { return cancel; }
    void setCancelRequested() override { cancel = true; }
    std::atomic<bool> cancel{false};
};

class Syncer : public OracleLogVolumeSyncer {
public:
    using OracleLogVolumeSyncer::OracleLogVolumeSyncer;
    std::string getTgtMountpoint() const override { return kMount; }
};

// The statements of every rman session, in order.
std::vector<std::string> rmanStatements()
{
    std::vector<std::string> out;
    for (const std::string& line : rig::journal("rman")) {
        const Json call = Json::parse(line);
        for (const Json& s : call.get("statements").items())
            out.push_back(s.str());
    }
    return out;
}

size_t indexOf(const std::vector<std::string>& all, const std::string& part)
{
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].find(part) != std::string::npos)
            return i;
    return all.size();
}

// Some rman call was given the text, in a saved command file or on its input.
bool ranRman(const std::string& part)
{
    for (const std::string& line : rig::journal("rman"))
        if (line.find(rig::json(part)) != std::string::npos)
            return true;
    return false;
}

// An RMAN session of the DBA's own on PROD; its output.
std::string dbaRman(const std::string& commands)
{
    std::ofstream("/srv/dba_log.rcv") << commands << "\n";
    ::chmod("/srv/dba_log.rcv", 0644);
    return rig::sh("su oracle -c 'ORACLE_HOME=" + kHome + " ORACLE_SID=PROD " + kHome +
                   "/bin/rman target / cmdfile=/srv/dba_log.rcv'")
        .out;
}

// The pieces production's control file lists, by handle.
std::vector<std::string> listedPieces()
{
    std::vector<std::string> out;
    std::istringstream in(dbaRman("list backup;"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Piece Name: ", 0) == 0)
            out.push_back(line.substr(12, line.find(" Tag: ") - 12));
    return out;
}

std::vector<std::string> under(const std::vector<std::string>& handles, const std::string& folder)
{
    std::vector<std::string> out;
    for (const std::string& h : handles)
        if (h.rfind(folder + "/", 0) == 0)
            out.push_back(h);
    return out;
}

class LogRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        fs::create_directories("/var/kdr/log");
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle");
        addProd("");
        // The pieces below are counted for a log history that stays as set, its logs taken
        // from the first time on.
        ctl("easy static-log-history");
        ctl("db start PROD");
    }

    // PROD with its instances in the time zone given ("" for the host's), and the archived
    // logs after the four of every test ("T S YYYY-MM-DD HH24:MI:SS;..." with a leading ";").
    static void addProd(const std::string& zone, const std::string& moreLogs = "",
                        const std::string& lastSequences = "1 4712 2 816")
    {
        ctl("db add PROD --home " + kHome + " --user sys --password pw" + (zone.empty() ? "" : " --tz " + zone) +
            " --set " + rig::quote("getLogSequences.sql=" + lastSequences) + " --set " +
            rig::quote("archivedlogs=1 4710 2023-11-14 20:30:00;1 4711 2023-11-14 21:30:00;"
                       "2 815 2023-11-14 20:50:00;2 816 2023-11-14 21:40:00" +
                       moreLogs));
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ::setenv("KDR_TEST_TIMESCALE", "0.01", 1);
        fs::create_directories("/var/kdr/tmpdata");
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir("/var/kdr/tmpdata");
        ctl("journal reset");
        ctl("fault clear");
        config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "0");
        config().set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "false");
        CurrentJobName::get()->setJobName("Job_L");
        fs::remove_all(kMount);
        fs::create_directories(kMount);
        fs::remove(kRmanLog);
        db = std::make_shared<OracleInstance>("PROD", "sys", "");
        db->setOracleHome(kHome);
        db->setInstanceName("PROD");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        db->setArchiveTime((static_cast<uint64_t>(::time(nullptr)) - 3600) * 1000);
        rbo = std::make_shared<RmanBackupOptions>(1, "", "PROD_", kRmanLog);
        rbo->setLogbackup(true);
        rbo->setNumberOfArchiveChannels(1);
        piece = std::make_shared<OracleBackupPiece>();
        piece->setNextFromTime("2023-11-14 21:00:00");
        piece->setStagingVDiskSize(21474836480ull);
        piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("1", "4700", "0", 0, 0));
        piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("2", "800", "0", 0, 0));
        options = kOptions;
    }

    int run(const std::function<void(OracleQuorvaneProcessor&)>& tune = nullptr, bool mkfs = false)
    {
        syncer = std::make_unique<Syncer>(nullptr, SyncerVolumeMetadataMap(), options, db, rbo, piece, &session,
                                          false, kMount, mkfs);
        auto p = std::make_shared<OracleQuorvaneProcessor>(options);
        p->init();
        p->setQuorvaneGeneration(1);
        if (tune)
            tune(*p);
        syncer->setQuorvaneProcessor(p);
        JobSession::Registration bound(&session);
        return syncer->syncFilesets();
    }

    std::string tmpFile(const std::string& name) const
    {
        return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/" + name;
    }

public:
    LogSession session;
    std::shared_ptr<OracleInstance> db;
    std::shared_ptr<RmanBackupOptions> rbo;
    std::shared_ptr<OracleBackupPiece> piece;
    std::string options;
    std::unique_ptr<Syncer> syncer;
};

TEST_F(LogRun, BacksUpLogsAfterTheFromTimeThenTheControlFile)
{
    auto clock = [](time_t t) {
        struct tm parts;
        ::localtime_r(&t, &parts);
        char buf[32];
        return std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts));
    };
    const std::string before = clock(::time(nullptr));
    ASSERT_EQ(0, run());
    const std::string after = clock(::time(nullptr));

    const std::vector<std::string> st = rmanStatements();
    const size_t backup = indexOf(st, kFromClause);
    const size_t ctlfile = indexOf(st, "backup current controlfile");
    ASSERT_LT(ctlfile, st.size()) << ::testing::PrintToString(st);
    EXPECT_LT(backup, ctlfile);
    // Production's control-file autobackup setting is never changed by the job.
    for (const std::string& s : st)
        EXPECT_NE(0u, s.rfind("configure ", 0)) << s;
    EXPECT_EQ(indexOf(st, "until time"), st.size()) << "one archive-log run, no split";

    // One piece per archived log whose first time is at or after the from time.
    std::vector<std::string> pieces;
    for (const auto& e : fs::directory_iterator(kArch))
        pieces.push_back(e.path().filename().string());
    EXPECT_EQ(pieces.size(), 2u);
    struct stat st1;
    ASSERT_EQ(0, ::stat(kArch.c_str(), &st1));
    EXPECT_EQ(st1.st_mode & 0777, 0755u);
    EXPECT_NE(st1.st_uid, 0u) << "given to the Oracle owner";

    const std::string log = rig::slurp(kRmanLog);
    const std::string stars(42, '*');
    size_t at = 0;
    for (const std::string& mark : {stars + "Job_L" + stars, std::string("Job_L_Quorvane_Archivelog_Backup_Start"),
                                    std::string("Job_L_Quorvane_Archivelog_Backup_Complete"),
                                    std::string("Job_L_Quorvane_Controlfile_Backup_Start"),
                                    std::string("Job_L_Quorvane_Controlfile_Backup_Complete")}) {
        const size_t found = log.find(mark, at);
        ASSERT_NE(found, std::string::npos) << mark << "\n" << log;
        at = found + mark.size();
    }

    // The metadata: end sequences per thread, the next from time, the staging figures.
    const auto& seqs = piece->getLogSeqVec();
    EXPECT_EQ(seqs[0]->getEndSequence(), "4712");
    EXPECT_EQ(seqs[1]->getEndSequence(), "816");
    // The history stays as set: the job's switch leaves thread 2's last log, 816, ending
    // at the switch, where the next job starts.
    EXPECT_LE(before, piece->getNextFromTime());
    EXPECT_GE(after, piece->getNextFromTime());
    struct statvfs fsinfo;
    ASSERT_EQ(0, ::statvfs(kMount.c_str(), &fsinfo));
    EXPECT_EQ(piece->getExistingLogStagingSize(), static_cast<uint64_t>(fsinfo.f_blocks) * fsinfo.f_frsize);
    EXPECT_EQ(syncer->getMdlApplicationSize(), 0u);
    EXPECT_EQ(syncer->getMdlApplicationReservedSpace(), 21474836480ull);
    EXPECT_GT(syncer->getMdlBytesCopied(), 0u);
    EXPECT_FALSE(fs::exists(tmpFile("PROD_4711.tstampfile")));
}

TEST_F(LogRun, BeginPointsInTimeOfANewFileSystemAndOfAContinuedChain)
{
    const uint64_t prevLogEnd = 1699990000;
    auto prev = [&](OracleQuorvaneProcessor& p) { p.setPrevLogEndPit(prevLogEnd); };
    ASSERT_EQ(0, run(prev, true));
    for (const auto& s : piece->getLogSeqVec())
        EXPECT_EQ(s->getBeginTime(), prevLogEnd);

    // The end is the database's clock during the run, however long a loaded machine makes it.
    const uint64_t before = static_cast<uint64_t>(::time(nullptr));
    ASSERT_EQ(0, run(prev, false));
    const uint64_t after = static_cast<uint64_t>(::time(nullptr));
    for (const auto& s : piece->getLogSeqVec()) {
        EXPECT_NEAR(static_cast<double>(s->getBeginTime()), static_cast<double>(s->getEndTime() - 260040), 1.0);
        EXPECT_GE(s->getEndTime() + 1, before);
        EXPECT_LE(s->getEndTime(), after + 1);
    }
}

TEST_F(LogRun, NothingNewKeepsThePreviousEndPointInTime)
{
    rig::fault("sqlplus", "getLastArchivelogBackupInputbytes", "0");
    ASSERT_EQ(0, run([](OracleQuorvaneProcessor& p) { p.setPrevLogEndPit(1699990000); }));
    for (const auto& s : piece->getLogSeqVec())
        EXPECT_EQ(s->getEndTime(), 1699990000u);
    EXPECT_EQ(piece->getArchiveCompletionTime(), 1699990000000ull);
}

// Each failure exit gives its code and marks the run failed; none has changed production's
// RMAN configuration on its way.
TEST_F(LogRun, FailureExits)
{
    struct Case {
        const char* name;
        std::function<void(LogRun&)> setup;
        int code;
        bool controlfileBackedUp;
    } cases[] = {
        {"standby whose log switch fails, switch demanded",
         [](LogRun& t) {
             t.db->setDatabaseRole("PHYSICAL STANDBY");
             t.rbo->setSwitchlogFlag("true");
         },
         5546, false},
        {"RMAN status FAILED after the archive-log backup",
         [](LogRun&) { rig::fault("sqlplus", "rmanStatus", "FAILED"); }, 5547, false},
        // The query ran and failed: the step's outcome is not known to be good.
        {"RMAN status query answers with an error",
         [](LogRun&) { rig::fault("sqlplus", "rmanStatus", "ORA-01034: ORACLE not available"); }, 5547, false},
        {"backed-up ranges with gaps",
         [](LogRun&) {
             config().set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "true");
             rig::fault("sqlplus", "validateLogBackup", "1");
         },
         5548, false},
        {"control-file backup fails",
         [](LogRun&) { rig::fault("rman", "backup current controlfile", "ORA-19504: failed to create file", 1); },
         5550, true},
        {"archive-log folder is a link",
         [](LogRun&) {
             fs::create_directories("/kdr/elsewhere");
             std::ofstream("/kdr/elsewhere/keep") << "x";
             fs::create_directory_symlink("/kdr/elsewhere", kArch);
         },
         5992, false},
    };
    for (const Case& c : cases) {
        SetUp();
        c.setup(*this);
        EXPECT_EQ(run(), c.code) << c.name;
        const std::vector<std::string> st = rmanStatements();
        EXPECT_EQ(ranRman("backup current controlfile"), c.controlfileBackedUp) << c.name;
        for (const std::string& s : st)
            EXPECT_NE(0u, s.rfind("configure ", 0)) << c.name << ": " << s;
    }
    EXPECT_TRUE(fs::exists("/kdr/elsewhere/keep"));
    fs::remove(kArch);
    fs::remove_all("/kdr/elsewhere");
}

// A database job that began after the from time splits the backup at its start: the logs
// before it form a part of their own. A failed first part fails the run as the second
// would, and the second part does not run.
TEST_F(LogRun, DatabaseJobStartSplitsTheBackup)
{
    session.dbLogState.setDBStartPit(1699997700);  // 2023-11-14 21:35:00 UTC
    ASSERT_EQ(0, run());
    std::vector<std::string> st = rmanStatements();
    const std::string untilBreak = "until time \"to_date('2023-11-14 21:35:00', 'yyyy-mm-dd hh24:mi:ss')\"";
    const size_t first = indexOf(st, kFromClause.substr(0, kFromClause.find(" FILESPERSET")) + " " + untilBreak);
    const size_t second = indexOf(st, "archivelog from time \"to_date('2023-11-14 21:35:00'");
    ASSERT_LT(first, st.size()) << ::testing::PrintToString(st);
    ASSERT_LT(second, st.size()) << ::testing::PrintToString(st);
    EXPECT_LT(first, second);
    size_t pieces = 0;
    for (const auto& e : fs::directory_iterator(kArch))
        pieces += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(pieces, 2u);

    SetUp();
    session.dbLogState.setDBStartPit(1699997700);
    rig::fault("rman", "until time", "RMAN-03002: failure of backup command", 1);
    EXPECT_EQ(5547, run());
    st = rmanStatements();
    EXPECT_EQ(indexOf(st, "archivelog from time \"to_date('2023-11-14 21:35:00'"), st.size());
    EXPECT_FALSE(ranRman("backup current controlfile"));
}

// The from time of a continued chain is a time of the database's clock: the database job's
// start is set against it, and split at, in that clock too. Else, with the database's clock
// behind the host's, the logs from the database job's start to the from time went into the
// part before the break, and never onto the database job's staging disk.
TEST_F(LogRun, DatabaseJobStartIsPlacedInTheDatabasesClock)
{
    const std::string dbStage = "/kdr/mnt/Staging_PROD_db/archivelog";
    struct Case {
        const char* zone;
        uint64_t dbStart;
        const char* until;  // "" for no split
        size_t copied;
    } cases[] = {
        // 16:35 in New York, before the from time 21:00 there: no split, both logs copied.
        {"America/New_York", 1699997700, "", 2},
        // 21:35 in India, between its logs of 21:30 and 21:40: split there, one log copied.
        {"Asia/Kolkata", 1699977900, "2023-11-14 21:35:00", 1},
    };
    for (const Case& c : cases) {
        SetUp();
        ctl("db stop PROD");
        addProd(c.zone);
        ctl("db start PROD");
        db->setInstanceTZ(c.zone);
        fs::remove_all(fs::path(dbStage).parent_path());
        fs::create_directories(dbStage);
        session.dbLogState = DBLogSyncState();
        session.dbLogState.setDBStartPit(c.dbStart);
        session.dbLogState.setStagingDBLogLocation(dbStage);
        EXPECT_EQ(0, run()) << c.zone;
        const std::vector<std::string> st = rmanStatements();
        const size_t split = indexOf(st, "until time");
        if (*c.until == '\0') {
            EXPECT_EQ(split, st.size()) << c.zone << ": " << ::testing::PrintToString(st);
        } else {
            ASSERT_LT(split, st.size()) << c.zone << ": " << ::testing::PrintToString(st);
            EXPECT_NE(st[split].find(std::string("until time \"to_date('") + c.until + "'"), std::string::npos)
                << c.zone << ": " << st[split];
        }
        size_t copied = 0;
        for (const auto& e : fs::directory_iterator(dbStage))
            copied += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(copied, c.copied) << c.zone;
        EXPECT_EQ(session.dbLogState.getCopyState(), LOGCOPY_DONE) << c.zone;
    }
    ctl("db stop PROD");
    addProd("");
    ctl("db start PROD");
    fs::remove_all(fs::path(dbStage).parent_path());
}

// The staging's backups give the next run its start by the logs they hold, not by when they
// were made: a log archived while the earlier run was backing up (and that the DBA's own
// backup has taken since, so that no "not backed up" query finds it) ends before that run's
// pieces were complete, and a start at their completion left it off the staging for good.
TEST_F(LogRun, ALogArchivedDuringTheLastRunIsTakenByTheNext)
{
    ASSERT_EQ(0, run());
    // The run's pieces completed ten minutes on, a long backup; meanwhile thread 1 switched
    // into log 4713 where the run's last log ends.
    const std::string switched = piece->getNextFromTime();
    const std::string completed = std::to_string(::time(nullptr) + 600);
    for (const auto& e : fs::directory_iterator(kArch)) {
        const std::string text = rig::slurp(e.path().string());
        const size_t made = text.find(" made=");
        if (text.rfind("oraclesim archived log ", 0) != 0 || made == std::string::npos)
            continue;
        std::ofstream(e.path()) << text.substr(0, made) << " made=" << completed
                                << text.substr(text.find(' ', made + 1));
    }
    ctl("db stop PROD");
    addProd("", ";1 4713 " + switched, "1 4713 2 816");
    ctl("db start PROD");
    ctl("journal reset");
    piece->getLogSeqVec().clear();
    piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("1", "4712", "0", 0, 0));
    piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("2", "816", "0", 0, 0));
    EXPECT_EQ(0, run());
    bool taken = false;
    for (const auto& e : fs::directory_iterator(kArch))
        taken = taken || rig::slurp(e.path().string()).rfind("oraclesim archived log 1_4713 ", 0) == 0;
    EXPECT_TRUE(taken) << ::testing::PrintToString(rmanStatements());
    ctl("db stop PROD");
    addProd("");
    ctl("db start PROD");
}

TEST_F(LogRun, StandbySwitchFailureNotDemandedGoesOn)
{
    db->setDatabaseRole("PHYSICAL STANDBY");
    rbo->setSwitchlogFlag("false");
    EXPECT_EQ(0, run());
}

TEST_F(LogRun, PurgeOfLaterGenerationsByRetention)
{
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    auto gen2 = [&](OracleQuorvaneProcessor& p) {
        p.setQuorvaneGeneration(2);
        p.setPrevDBBeginPit(now - 10 * 86400);
    };
    ASSERT_EQ(0, run(gen2));
    std::vector<std::string> st = rmanStatements();
    EXPECT_LT(indexOf(st, "DELETE FORCE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 11' tag PROD_arc_log"),
              st.size())
        << ::testing::PrintToString(st);

    ctl("journal reset");
    options = kOptions + "|logexpirationoff#TRUE";
    ASSERT_EQ(0, run(gen2));
    st = rmanStatements();
    EXPECT_EQ(indexOf(st, "DELETE FORCE NOPROMPT BACKUP OF ARCHIVELOG"), st.size());
}

// The purge keeps the window the run's ranges begin at: a retention of 0, or none with
// compressed logs, is the 7-day default in the ranges, and a purge that read it as "back to
// the previous database backup" took away logs of points the same backup offers. A
// retention the job's policy gives is the ranges' as much as the purge's: else the ranges
// went on from a chain begun a month ago while the purge kept three days.
TEST_F(LogRun, PurgeKeepsTheWindowTheRangesOffer)
{
    const std::string base = "quorvane#true|quorvanetype#log|logstagingdisksize#20";
    struct Case {
        const char* options;
        const char* policy;  // "" for a policy that gives no log-backup keys
        uint64_t days;
    } cases[] = {
        {"|logbackupretention#0", "", 7},
        {"|compressdblog#true", "", 7},
        {"|logbackupretention#3", "", 3},
        {"", "quorvanetype#log|logbackupretention#3", 3},
    };
    for (const Case& c : cases) {
        SetUp();
        options = base + c.options;
        const uint64_t now = static_cast<uint64_t>(::time(nullptr));
        ASSERT_EQ(0, run([&](OracleQuorvaneProcessor& p) {
            if (*c.policy != '\0') {
                // As the job reads its policy after the application's options.
                p.setOptions(c.policy);
                p.init();
            }
            p.setQuorvaneGeneration(2);
            p.setPrevDBBeginPit(now - 3600);
            p.setPrevLogBeginPit(now - 30 * 86400);
        })) << c.options << c.policy;
        const std::vector<std::string> st = rmanStatements();
        EXPECT_LT(indexOf(st, "BACKUP OF ARCHIVELOG until time 'SYSDATE - " + std::to_string(c.days) + "'"), st.size())
            << c.options << c.policy << ": " << ::testing::PrintToString(st);
        // The run reads the clock itself, later than `now` by as long as it took.
        const uint64_t after = static_cast<uint64_t>(::time(nullptr));
        for (const auto& s : piece->getLogSeqVec()) {
            EXPECT_GE(s->getBeginTime() + 1, now - c.days * 86400 - 840) << c.options << c.policy;
            EXPECT_LE(s->getBeginTime(), after - c.days * 86400 - 840 + 1) << c.options << c.policy;
        }
    }
}

TEST_F(LogRun, HoldFileHoldsTheRunAndACancelEndsIt)
{
    const std::string hold = tmpFile("PROD_log_4711.LOGBACKUPSTARTED");
    fs::create_directories(fs::path(hold).parent_path());
    std::ofstream(hold) << "";
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = run(); });
    ::usleep(300000);
    EXPECT_EQ(rc.load(), -1) << "held while the file exists";
    EXPECT_TRUE(rmanStatements().empty());
    fs::remove(hold);
    t.join();
    EXPECT_EQ(rc.load(), 0);

    std::ofstream(hold) << "";
    ctl("journal reset");
    std::thread c([&] { rc = run(); });
    ::usleep(200000);
    session.setCancelRequested();
    c.join();
    EXPECT_EQ(rc.load(), 5140);
    EXPECT_TRUE(rmanStatements().empty());
    fs::remove(hold);
}


// The run's pieces count as production's own disk backups while its control file records
// them: at every end of the run none under the staging stays recorded, those a killed run
// left included, while the DBA's own pieces stay; the next run still reads the earlier
// pieces back for its checks.
TEST_F(LogRun, NoPieceOnTheStagingStaysInProductionsControlFile)
{
    fs::create_directories("/u01/fra/PROD");
    rig::sh("chown oracle /u01/fra/PROD");
    dbaRman("run {allocate channel t1 device type disk format '/u01/fra/PROD/%U';"
            "backup archivelog from time \"to_date('2023-11-14 20:00:00', 'yyyy-mm-dd hh24:mi:ss')\" tag DBA;}");
    const std::vector<std::string> dbas = under(listedPieces(), "/u01/fra/PROD");
    ASSERT_FALSE(dbas.empty());

    struct Case {
        const char* name;
        std::function<void(LogRun&)> setup;
        int code;
    } cases[] = {
        // Every log from 20:00 on: the pieces of 4710 and 815 are this run's only.
        {"completed", [](LogRun& t) { t.piece->setNextFromTime("2023-11-14 20:00:00"); }, 0},
        // From 21:00 on, ranges 4710-4711 and 815-816: the check needs the earlier run's.
        {"completed, the earlier run's pieces checked with its own",
         [](LogRun&) {
             config().set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "true");
             rig::fault("sqlplus", "getLogSequences", "1 4711\n2 816");
         },
         0},
        {"RMAN status FAILED after the archive-log backup",
         [](LogRun&) { rig::fault("sqlplus", "rmanStatus", "FAILED"); }, 5547},
        {"control-file backup fails",
         [](LogRun&) { rig::fault("rman", "backup current controlfile", "ORA-19504: failed to create file", 1); },
         5550},
        {"cancelled at a hold point, after a killed run left its pieces recorded",
         [](LogRun& t) {
             dbaRman("catalog start with '" + kArch + "/' noprompt;");
             ASSERT_FALSE(under(listedPieces(), kMount).empty());
             const std::string hold =
                 KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/PROD_log_4711.LOGBACKUPSTARTED";
             std::ofstream(hold) << "";
             t.session.setCancelRequested();
         },
         5140},
    };
    bool first = true;
    for (const Case& c : cases) {
        if (!first) {
            // The staging keeps its pieces from run to run, as the log disk does.
            ctl("journal reset");
            ctl("fault clear");
            config().set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "false");
            session.cancel = false;
            piece->getLogSeqVec().clear();
            piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("1", "4710", "0", 0, 0));
            piece->getLogSeqVec().push_back(std::make_shared<LogSeq>("2", "815", "0", 0, 0));
        }
        first = false;
        c.setup(*this);
        EXPECT_EQ(c.code, run()) << c.name << "\n" << rig::slurp(kRmanLog);
        fs::remove(tmpFile("PROD_log_4711.LOGBACKUPSTARTED"));
        const std::vector<std::string> listed = listedPieces();
        EXPECT_EQ(std::vector<std::string>(), under(listed, kMount)) << c.name;
        EXPECT_EQ(dbas, under(listed, "/u01/fra/PROD")) << c.name;
    }
    EXPECT_FALSE(fs::is_empty(kArch)) << "uncatalogued, never deleted";
    fs::remove_all("/u01/fra/PROD");
}

}  // namespace
