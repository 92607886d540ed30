// The RMAN driver on the simulated host with the stand-in Oracle: the exact lines the
// helper scripts receive for every command (record mode), how results are read, and the
// real helpers running rman as the database owner (production mode).

#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <atomic>
#include <thread>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

namespace fs = std::filesystem;
using hostsim::Json;
using rig::ctl;

namespace {

// What getRmanOutputBytes reports: the bytes, or "failed".
std::string bytesSince(RMANProxy& proxy)
{
    uint64_t bytes = 0;
    return proxy.getRmanOutputBytes("20240105100000", bytes) ? std::to_string(bytes) : std::string("failed");
}

const std::string kHome = "/u01/app/oracle/product/19";
const std::string kLog = "/var/kdr/log/ORCL_rman.log";
const std::string kStamp = "host 'date >> " + kLog + "';";
const std::string kId = "SET COMMAND ID TO 'KDR_Job_12';";
const std::string kAlloc = "allocate channel d0 device type disk format '/stage/ora/datafile/%U' ;"
                           "allocate channel d1 device type disk format '/stage/ora/datafile/%U' ;";
const std::string kRelease = "release channel d0;release channel d1;";
const std::string kLevel0 = "backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' skip offline;";
const std::string kFrom = "2024-01-05 10:00:00";
const std::string kFromClause = "archivelog from time \"to_date('2024-01-05 10:00:00', 'yyyy-mm-dd hh24:mi:ss')";

std::string rmanLine(const std::string& command, const std::string& connect = "/  NOCATALOG")
{
    return connect + "," + command + "," + kLog + ",ORCL,ORCL,os,''," + kHome + "\n";
}

std::string sqlLine(const std::string& what) { return "/ as sysdba;" + what + ";ORCL;ORCL;os;'';" + kHome + "\n"; }

std::string imageCopy(const std::string& body, const std::string& pre = "", const std::string& alloc = kAlloc,
                      const std::string& release = kRelease)
{
    return "run {" + kId + kStamp + pre + alloc + body + release + kStamp + "}";
}

std::vector<Json> calls(const std::string& tool)
{
    std::vector<Json> out;
    for (const std::string& line : rig::journal(tool))
        out.push_back(Json::parse(line));
    return out;
}

std::vector<std::string> stdins(const std::string& tool)
{
    std::vector<std::string> out;
    for (const Json& c : calls(tool))
        out.push_back(c.get("stdin").str());
    return out;
}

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

void setFileAge(const std::string& path, int days)
{
    std::ofstream(path) << "x";
    struct utimbuf t;
    t.actime = t.modtime = ::time(nullptr) - days * 86400 - 60;
    ASSERT_EQ(0, ::utime(path.c_str(), &t));
}

class RmanRig : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        fs::create_directories("/var/kdr/log");
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle");
        ctl("db add ORCL --home " + kHome + " --user sys --password pw --set " +
            rig::quote("datafiles=/u02/oradata/ORCL/system01.dbf /u02/oradata/ORCL/users01.dbf") + " --set " +
            rig::quote("obsolete=Datafile Copy          12     05-JAN-24          /srv/stage/ora/datafile/old1\n"
                       "Datafile Copy 13 05-JAN-24 /elsewhere/old2\n"
                       "Backup Piece 14 05-JAN-24 /srv/stage/ora/datafile/p1"));
        ctl("db start ORCL");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        CurrentJobName::get()->setJobName("Job_12");
        config().set(ConnectorConfig::NO_RMAN_SKIP, "false");
        config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "0");
        fresh();
    }

public:
    void fresh(const std::shared_ptr<FineGrainOption>& fine = nullptr,
               const std::shared_ptr<CatalogDBInfo>& catalog = nullptr)
    {
        db = std::make_shared<OracleInstance>("ORCL", "sys", "");
        db->setOracleHome(kHome);
        db->setInstanceName("ORCL");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        options = std::make_shared<RmanBackupOptions>(2, "/stage/ora", "ORCL_", kLog, "", fine, catalog);
        options->parseFineOptions();
    }

    std::shared_ptr<OracleInstance> db;
    std::shared_ptr<RmanBackupOptions> options;
};

class RmanRecord : public RmanRig {
protected:
    void SetUp() override
    {
        RmanRig::SetUp();
        if (!IsSkipped())
            ctl("helpers record");
    }
    void TearDown() override
    {
        if (!IsSkipped())
            ctl("helpers production");
    }
};

using Step = std::function<int(RMANProxy&, std::string&)>;

struct ScriptCase {
    const char* what;
    std::function<void(RmanRig&)> setup;
    Step run;
    std::vector<std::string> scripts;  // what rmanShell receives, run by run
};

}  // namespace

TEST_F(RmanRecord, ScriptsAsRmanShellReceivesThem)
{
    auto none = [](RmanRig&) {};
    auto level0 = [](RMANProxy& p, std::string& r) { return p.level0IncrBackup(r); };
    auto level1 = [](RMANProxy& p, std::string& r) { return p.level1IncrBackup(r); };
    const std::string trace = "sql \\\"alter database backup controlfile to trace as ''/stage/ora/ORCL_controlfile.trace'' reuse\\\";";
    const std::string validation = "allocate channel d1 device type disk;";
    const ScriptCase cases[] = {
        {"level 0", none, level0, {imageCopy(kLevel0)}},
        {"level 0 at version 11", [](RmanRig& t) { t.db->setMajorVersion(11); }, level0,
         {imageCopy("backup incremental level 0 as copy  database tag 'ORCL_' skip offline;")}},
        {"level 0 on a standby", [](RmanRig& t) { t.db->setDatabaseRole("PHYSICAL STANDBY"); }, level0,
         {imageCopy("backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' ;")}},
        {"level 0 with NoRMANSkip", [](RmanRig&) { config().set(ConnectorConfig::NO_RMAN_SKIP, "true"); }, level0,
         {imageCopy("backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' ;")}},
        {"level 0 that must not skip offline files",
         [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("notskip", "offline")); }, level0,
         {imageCopy("backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' ;")}},
        {"level 1 that must not skip offline files",
         [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("notskip", "inaccessible,offline")); }, level1,
         {imageCopy("backup incremental level 1 for recover of copy with tag 'ORCL_' database ;"
                    "recover copy of database with tag 'ORCL_';")}},
        {"level 0 of datafiles",
         [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("datafile", "4,/u02/oradata/users01.dbf")); },
         level0,
         {imageCopy("backup incremental level 0 as copy datafile 4 tag 'ORCL_';"
                    "backup incremental level 0 as copy datafile '/u02/oradata/users01.dbf' tag 'ORCL_';")}},
        {"level 0 with maxcorrupt",
         [](RmanRig& t) {
             t.db->setOptions("maxcorrupt#10|password#secret");
             ctl("fault add --tool sqlplusShell --match blockCorruption.sql --stdout '4 7'");
         },
         level0,
         {imageCopy(kLevel0, "SET MAXCORRUPT for DATAFILE 4 to 10;SET MAXCORRUPT for DATAFILE 7 to 10;")}},
        {"level 0 at rate 100", [](RmanRig& t) { t.options->setRmanRate(100); }, level0,
         {imageCopy(kLevel0, "",
                    "allocate channel d0 device type disk format '/stage/ora/datafile/%U'  RATE=100K;"
                    "allocate channel d1 device type disk format '/stage/ora/datafile/%U'  RATE=100K;")}},
        {"level 0 on ASM",
         [](RmanRig& t) {
             t.options->setUseASM(true);
             t.options->setDestination("DG1");
         },
         level0,
         {imageCopy(kLevel0, "",
                    "allocate channel d0 device type disk format '+DG1/datafile/%u_%p' ;"
                    "allocate channel d1 device type disk format '+DG1/datafile/%u_%p' ;")}},
        {"level 0 without channels", [](RmanRig& t) { t.options->setNumberOfChannels(0); }, level0,
         {imageCopy(kLevel0, "", "", "")}},
        {"level 1",
         [](RmanRig& t) {
             t.options->setfilesperset(4);
             t.options->setSectionsize(1024);
         },
         level1,
         {imageCopy("backup incremental level 1 for recover of copy with tag 'ORCL_' section size 1024m database "
                    "skip offline FILESPERSET 4;recover copy of database with tag 'ORCL_' section size 1024m;")}},
        {"level 1 of tablespaces",
         [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("tablespace", "USERS,TOOLS")); }, level1,
         {imageCopy("backup incremental level 1 for recover of copy with tag 'ORCL_' tablespace USERS;"
                    "backup incremental level 1 for recover of copy with tag 'ORCL_' tablespace TOOLS;"
                    "recover copy of tablespace USERS with tag 'ORCL_';recover copy of tablespace TOOLS with tag 'ORCL_';")}},
        {"backup validation", none, [](RMANProxy& p, std::string& r) { return p.backupValidate(r); },
         {"run {" + kId + kStamp + validation + "backup validate database;release channel d1;" + kStamp + "}"}},
        {"recovery validation", none, [](RMANProxy& p, std::string& r) { return p.recoveryValidate(r); },
         {"run {" + kId + kStamp + validation + "restore validate database;release channel d1;" + kStamp + "}"}},
        {"controlfile", none, [](RMANProxy& p, std::string& r) { return p.backupControlfile(r); },
         {"run {" + kId + kStamp + validation +
          "backup current controlfile format '/stage/ora/cf-D_%d-id_%I.ctl' tag 'ORCL_ctl' reuse;release channel d1;" +
          kStamp + "}"}},
        {"controlfile of a log job", [](RmanRig& t) { t.options->setLogbackup(true); },
         [](RMANProxy& p, std::string& r) { return p.backupControlfile(r); },
         {"run {" + kId + kStamp + validation +
          "backup current controlfile format '/stage/ora/cf-D_%d-id_%I.ctl_%T' tag 'ORCL_ctl' reuse;release channel "
          "d1;" +
          kStamp + "}"}},
        {"standby controlfile", none, [](RMANProxy& p, std::string& r) { return p.backupControlfileForStandby(r); },
         {"run {" + kId + kStamp + validation +
          "backup current controlfile for standby format '/stage/ora/cf-D_%d-id_%I_standby.ctl' tag "
          "'ORCL_standby_ctl' reuse;release channel d1;" +
          kStamp + "}"}},
        {"standby controlfile on a standby", [](RmanRig& t) { t.db->setDatabaseRole("PHYSICAL STANDBY"); },
         [](RMANProxy& p, std::string& r) { return p.backupControlfileForStandby(r); }, {}},
        {"controlfile trace", none, [](RMANProxy& p, std::string& r) { return p.backupControlfileToTrace(r); },
         {"run {" + kId + kStamp + validation + trace + "release channel d1;" + kStamp + "}"}},
        {"autobackup shown", none, [](RMANProxy& p, std::string&) { return p.isControlfileAutobackupOn() ? 1 : 0; },
         {"show controlfile autobackup;"}},
        {"autobackup off", none, [](RMANProxy& p, std::string&) { return p.configureControlfileAutobackup(false); },
         {"configure controlfile autobackup off;"}},
        {"log switch", none, [](RMANProxy& p, std::string& r) { return p.archiveLogCurrent(r); },
         {"run {" + kStamp + "sql \\\"alter system archive log current\\\";" + kStamp + "}"}},
        {"catalog", none, [](RMANProxy& p, std::string& r) { return p.catalogBackupPieces(r); },
         {"run {allocate channel d1 device type disk;catalog start with '/stage/ora/datafile' NOPROMPT;release channel "
          "d1;}"}},
        {"uncatalog", none, [](RMANProxy& p, std::string& r) { return p.uncatalogBackupPieces(r); },
         {"run {allocate channel d1 device type disk;change copy tag 'ORCL_' uncatalog;release channel d1;}"}},
        {"uncatalog by tag", none, [](RMANProxy& p, std::string&) { return p.uncatalogBackupPiecesByTag("OLD_1"); },
         {"run {" + kId + "allocate channel d1 device type disk;change backuppiece tag 'OLD_1' uncatalog;release "
                          "channel d1;}"}},
        {"crosscheck and cleanup", none, [](RMANProxy& p, std::string& r) { return p.crossCheckCleanup("backup", r); },
         {"run {" + kId + kStamp + validation +
          "crosscheck backup tag 'ORCL_';delete noprompt expired backup tag 'ORCL_';release channel d1;" + kStamp +
          "}"}},
        {"delete backup sets", none, [](RMANProxy& p, std::string& r) { return p.deleteBackup("T1 T2\nT1\n", r); },
         {"run {" + kStamp + validation +
          "delete noprompt backupset tag='ORCL_';delete noprompt backupset tag='T1';delete noprompt backupset "
          "tag='T2';release channel d1;" +
          kStamp + "}"}},
        {"delete copies", none, [](RMANProxy& p, std::string& r) { return p.deleteImageCopy(r); },
         {"run {" + kStamp + validation + "delete noprompt copy tag='ORCL_';release channel d1;" + kStamp + "}"}},
        {"retention window", none, [](RMANProxy& p, std::string&) { return p.configureRMANRetention("window", 14); },
         {"CONFIGURE RETENTION POLICY TO NONE;", "configure retention policy to recovery window of 14 days;"}},
        {"retention redundancy", none,
         [](RMANProxy& p, std::string&) { return p.configureRMANRetention("redundancy", 3); },
         {"CONFIGURE RETENTION POLICY TO NONE;", "configure retention policy to redundancy 3;"}},
        {"retention of another kind", none, [](RMANProxy& p, std::string&) { return p.configureRMANRetention("x", 5); },
         {"CONFIGURE RETENTION POLICY TO NONE;", "configure retention policy to recovery window of 5;"}},
        {"hot backup on", none, [](RMANProxy& p, std::string& r) { return p.enterHotBackupMode(r); },
         {"run {sql \\\"alter database begin backup\\\";}"}},
        {"hot backup off", none, [](RMANProxy& p, std::string& r) { return p.exitHotBackupMode(r); },
         {"run {sql \\\"alter database end backup\\\";}"}},
        {"standby recovery cancelled", [](RmanRig& t) { t.db->setDatabaseRole("PHYSICAL STANDBY"); },
         [](RMANProxy& p, std::string& r) { return p.enterHotBackupMode(r); },
         {"run {sql \\\"alter database recover managed standby database cancel\\\";}"}},
        {"standby recovery restarted", [](RmanRig& t) { t.db->setDatabaseRole("PHYSICAL STANDBY"); },
         [](RMANProxy& p, std::string& r) { return p.exitHotBackupMode(r); },
         {"run {sql \\\"alter database recover managed standby database using current logfile disconnect from "
          "session\\\";}"}},
        {"purge of archived logs", none, [](RMANProxy& p, std::string& r) { return p.purgeLogs("3", r); },
         {"run {" + kId + validation + "delete noprompt archivelog until time  'SYSDATE - 3';release channel d1;}"}},
        {"crosscheck of log backups", [](RmanRig& t) { t.options->setCrosscheckBackupOfArchlog(true); },
         [](RMANProxy& p, std::string& r) { return p.crosscheckArchiveBackup(r, false); },
         {"run {" + kId +
          "allocate channel d1 device type disk;allocate channel d2 device type disk;crosscheck backup of archivelog "
          "all;delete noprompt expired backup of archivelog all;release channel d1;release channel d2;}"}},
        {"crosscheck not due daily", [](RmanRig& t) {
             t.options->setCrosscheckBackupOfArchlog(true);
             t.options->setCrosscheckArchBackupDaily(true);
             t.options->setPrevDbEndPit(100);
             t.options->setPrevLogEndPit(100);
         },
         [](RMANProxy& p, std::string& r) { return p.crosscheckArchiveBackup(r, false); }, {}},
        {"archived logs uncatalogued on an active standby",
         [](RmanRig& t) {
             t.db->setDatabaseRole("PHYSICAL STANDBY");
             t.db->setOpenMode("READ ONLY WITH APPLY");
         },
         [](RMANProxy& p, std::string&) { return p.uncatalogArchivelog(); }, {"change archivelog all uncatalog;"}},
        {"archived logs kept on a primary", none, [](RMANProxy& p, std::string&) { return p.uncatalogArchivelog(); },
         {}},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        ctl("fault clear");
        config().set(ConnectorConfig::NO_RMAN_SKIP, "false");
        fresh();
        c.setup(*this);
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_EQ(0, c.run(proxy, result)) << c.what;
        std::vector<std::string> expected;
        for (const std::string& s : c.scripts)
            expected.push_back(rmanLine(s));
        EXPECT_EQ(expected, stdins("rmanShell")) << c.what;
    }
}

TEST_F(RmanRecord, SavedCommandFiles)
{
    const std::string archAlloc = "allocate channel d0 device type disk format '/stage/arch/%d_%U' ;"
                                  "allocate channel d1 device type disk format '/stage/arch/%d_%U' ;";
    auto archive = [](const std::string& until, bool skipPurge) {
        return [until, skipPurge](RMANProxy& p, std::string& r) {
            return p.backupArchivelog(kFrom, until, skipPurge, "/stage/arch", r, true);
        };
    };
    auto logJob = [](RmanRig& t) {
        t.options->setLogbackup(true);
        t.options->setNotBackedupTime("1");
    };
    const struct {
        const char* what;
        std::function<void(RmanRig&)> setup;
        Step run;
        const char* file;
        std::string text;
    } cases[] = {
        {"log backup job", logJob, archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             "\" NOT BACKED UP 1 TIMES FILESPERSET 1 tag ORCL_arc_log force;}"},
        {"database job with compression, channels and purge",
         [](RmanRig& t) {
             t.options->setCompressArchivelog(true);
             t.options->setNumberOfArchiveChannels(2);
             t.options->setLogpurgeretention("24");
             t.db->setOptions("truncatelog#YES");
             ctl("fault add --tool sqlplusShell --match sysdate --stdout '2024-01-06 09:00:00'");
         },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + archAlloc + "backup as compressed backupset " + kFromClause +
             "\" FILESPERSET 1 tag ORCL_arc_db force;delete noprompt archivelog until time \"to_date('2024-01-06 "
             "09:00:00', 'yyyy-mm-dd hh24:mi:ss') - 24/24\" backed up 1 times to device type disk;release channel "
             "d0;release channel d1;}"},
        {"offset 2 on a log job",
         [&](RmanRig& t) {
             logJob(t);
             config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "2");
         },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             " - 2/24\" NOT BACKED UP 1 TIMES FILESPERSET 1 tag ORCL_arc_log force;}"},
        {"offset 2 with an until time",
         [&](RmanRig& t) {
             logJob(t);
             t.options->setfilesperset(8);
             t.options->setSkipInaccessibleLogs("true");
             config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "2");
         },
         archive("2024-01-06 00:00:00", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             "\" until time \"to_date('2024-01-06 00:00:00', 'yyyy-mm-dd hh24:mi:ss')\" NOT BACKED UP 1 TIMES "
             "FILESPERSET 8 tag ORCL_arc_log force skip inaccessible;}"},
        {"quorvane database job keeps its logs", [](RmanRig& t) { t.db->setOptions("truncatelog#yes|quorvane#true"); },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause + "\" FILESPERSET 1 tag ORCL_arc_db force;}"},
        {"quorvane log job purges",
         [&](RmanRig& t) {
             logJob(t);
             t.db->setOptions("truncatelog#yes|quorvane#true");
         },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             "\" NOT BACKED UP 1 TIMES FILESPERSET 1 tag ORCL_arc_log force;delete noprompt archivelog until time "
             "'sysdate-1' backed up 1 times to device type disk;}"},
        {"purge suppressed",
         [&](RmanRig& t) {
             logJob(t);
             t.db->setOptions("truncatelog#yes");
         },
         archive("", true), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             "\" NOT BACKED UP 1 TIMES FILESPERSET 1 tag ORCL_arc_log force;}"},
        {"successful backups 0",
         [](RmanRig& t) {
             t.db->setOptions("truncatelog#yes");
             t.options->setSuccessfulBackups("0");
         },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             "\" FILESPERSET 1 tag ORCL_arc_db force;delete noprompt archivelog until time 'sysdate-1';}"},
        {"child backup source",
         [&](RmanRig& t) {
             logJob(t);
             t.options->setCrosscheckArchlog(true);
             t.db->setIsChild(true);
         },
         archive("", false), "ORCL_r_backuparchlog.rcv",
         "run {" + kId + "crosscheck archivelog all;delete noprompt expired archivelog all;backup as backupset " +
             kFromClause + "\" NOT BACKED UP 1 TIMES FILESPERSET 1 tag ORCL_arc_log force;}"},
        {"catch-up", [](RmanRig&) { config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "2"); },
         [](RMANProxy& p, std::string& r) { return p.catchupArchivelogBackup(kFrom, "/stage/arch", r, true); },
         "ORCL_r_catchbackuparchlog.rcv",
         "run {" + kId + "backup as backupset " + kFromClause +
             " - 2/24\" not backed up 1 times FILESPERSET 1 tag ORCL_arc_db force;}"},
        {"stale copies at version 11 leave the catalog out",
         [](RmanRig& t) {
             t.fresh(nullptr, std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"));
             t.db->setMajorVersion(11);
         },
         [](RMANProxy& p, std::string& r) {
             return p.cleanupStaleImagesFromControlFile({"/stage/ora/datafile/a", "/stage/ora/datafile/b"}, r);
         },
         "ORCL_r_cleanupStaleCopies.rcv",
         kId + "set backup files for device type disk to accessible;\nchange DATAFILECOPY '/stage/ora/datafile/a' "
               "uncatalog;\nchange DATAFILECOPY '/stage/ora/datafile/b' uncatalog;\n"},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        ctl("fault clear");
        config().set(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "0");
        fresh();
        c.setup(*this);
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_EQ(0, c.run(proxy, result)) << c.what;
        const std::string path = std::string("/kdr/kdr_scripts/") + c.file;
        auto runs = calls("rmanShell");
        ASSERT_EQ(1u, runs.size()) << c.what;
        EXPECT_EQ(rmanLine(path), runs[0].get("stdin").str()) << c.what;
        EXPECT_EQ(c.text, runs[0].get("files").get(path).str()) << c.what;
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0644u, st.st_mode & 07777);
    }

    // Obsolete copies: a crosscheck, then the deletes in one saved file.
    ctl("journal reset");
    fresh();
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_EQ(0, proxy.cleanupObsoleteImageCopies({}, result));
    EXPECT_TRUE(calls("rmanShell").empty());
    EXPECT_EQ(0, proxy.cleanupObsoleteImageCopies({"/stage/ora/datafile/a", "/stage/ora/datafile/b"}, result));
    const std::string file = "/kdr/kdr_scripts/ORCL_r_cleanupObsoleteCopies.rcv";
    auto runs = calls("rmanShell");
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(rmanLine("run {" + kStamp +
                       "allocate channel d1 device type disk;crosscheck DATAFILECOPY tag 'ORCL_';release channel d1;" +
                       kStamp + "}"),
              runs[0].get("stdin").str());
    EXPECT_EQ(rmanLine(file), runs[1].get("stdin").str());
    EXPECT_EQ("run {" + kId +
                  "allocate channel d1 device type disk;allocate channel d2 device type disk;\ndelete noprompt "
                  "DATAFILECOPY '/stage/ora/datafile/a';\ndelete noprompt DATAFILECOPY '/stage/ora/datafile/b';\n"
                  "release channel d1;release channel d2;}",
              runs[1].get("files").get(file).str());

    ctl("journal reset");
    EXPECT_EQ(0, proxy.cleanupDuplicateImageCopies({"/stage/ora/datafile/c"}, result));
    const std::string dup = "/kdr/kdr_scripts/ORCL_r_cleanupDuplicatedCopies.rcv";
    runs = calls("rmanShell");
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(rmanLine(dup), runs[1].get("stdin").str());
    EXPECT_NE(std::string::npos, runs[1].get("files").get(dup).str().find("delete noprompt DATAFILECOPY "
                                                                          "'/stage/ora/datafile/c';\nrelease"));

    // Stale cleanup is skipped at 19/19 and without a catalog.
    ctl("journal reset");
    EXPECT_EQ(0, proxy.cleanupStaleImagesFromControlFile({"/stage/ora/datafile/a"}, result));
    fresh(nullptr, std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"));
    EXPECT_EQ(0, RMANProxy(db, options).cleanupStaleImagesFromControlFile({"/stage/ora/datafile/a"}, result));
    EXPECT_TRUE(calls("rmanShell").empty());

    // A planted link is not written through; nothing runs.
    const std::string link = "/kdr/kdr_scripts/ORCL_r_catchbackuparchlog.rcv";
    fs::remove(link);
    std::ofstream("/var/kdr/victim") << "keep";
    fs::create_symlink("/var/kdr/victim", link);
    fresh();
    EXPECT_EQ(-1, RMANProxy(db, options).catchupArchivelogBackup(kFrom, "/stage/arch", result, true));
    EXPECT_EQ("keep", rig::slurp("/var/kdr/victim"));
    EXPECT_TRUE(calls("rmanShell").empty());
    fs::remove(link);
}

// A database job and a log job of one database share the tag "ORCL_": each RMAN run
// must read the command file its own job wrote, not the other job's newer one.
TEST_F(RmanRecord, CommandFilesOfJobsRunningTogetherStayApart)
{
    const std::string logJobLog = "/var/kdr/log/ORCL_log_rman.log";
    struct Job {
        std::string name, rlog, tag;
        bool log;
    };
    const Job jobs[] = {{"Job_21", kLog, "tag ORCL_arc_db ", false}, {"Job_22", logJobLog, "tag ORCL_arc_log ", true}};
    const int rounds = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (const Job& job : jobs) {
        auto options = std::make_shared<RmanBackupOptions>(1, "/stage/ora", "ORCL_", job.rlog);
        options->setLogbackup(job.log);
        threads.emplace_back([this, &job, options, &failed, rounds] {
            CurrentJobName::get()->setJobName(job.name);
            for (int i = 0; i < rounds; ++i) {
                RMANProxy proxy(db, options);
                std::string result;
                if (proxy.backupArchivelog(kFrom, "", true, job.log ? "/stage/log" : "/stage/arch", result, true) != 0)
                    ++failed;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
    const auto runs = calls("rmanShell");
    EXPECT_EQ(2u * rounds, runs.size());
    int mixed = 0;
    for (const Json& run : runs) {
        const std::string in = run.get("stdin").str();
        const Job& job = in.find(logJobLog) != std::string::npos ? jobs[1] : jobs[0];
        const std::string path = in.substr(0, in.find(',', in.find(',') + 1));
        const std::string file = path.substr(path.find(',') + 1);
        const std::string text = run.get("files").get(file).str();
        if (text.find("KDR_" + job.name + "'") == std::string::npos || text.find(job.tag) == std::string::npos) {
            ++mixed;
            ADD_FAILURE() << job.name << " ran " << text;
        }
    }
    EXPECT_EQ(0, mixed);
}

TEST_F(RmanRecord, FromTimeIsTheHostsLocalTimeInEverySeason)
{
    // The from-time is the host's wall clock; the database is asked for that instant.
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    const struct {
        const char* zone;
        const char* from;
        const char* gmt;
    } cases[] = {
        {"UTC", "2024-07-01 10:00:00", "2024-07-01 10:00:00"},
        {"Europe/Berlin", "2024-01-05 10:00:00", "2024-01-05 09:00:00"},
        {"Europe/Berlin", "2024-07-01 10:00:00", "2024-07-01 08:00:00"},
        {"America/New_York", "2024-07-01 10:00:00", "2024-07-01 14:00:00"},
        {"Australia/Sydney", "2024-01-05 10:00:00", "2024-01-04 23:00:00"},
        // The hour the clocks go back is read twice: its first pass is the earlier instant,
        // and the backup reaches back over it rather than skip an hour of logs.
        {"America/New_York", "2024-11-03 01:30:00", "2024-11-03 05:30:00"},
        {"Europe/Berlin", "2024-10-27 02:30:00", "2024-10-27 00:30:00"},
        {"Europe/Berlin", "2024-10-27 03:00:00", "2024-10-27 02:00:00"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        fresh();
        db->setInstanceTZ("Asia/Kolkata");
        options->setLogbackup(true);
        ctl("journal reset");
        std::string result;
        RMANProxy(db, options).backupArchivelog(c.from, "", true, "/stage/arch", result, false);
        const std::string ask = std::string("@/kdr/kdr_scripts/TZconvert.sql '") + c.gmt + "' 'Asia/Kolkata'";
        const auto lines = stdins("sqlplusShell");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(ask) != std::string::npos; }))
            << c.zone << " " << c.from << ": " << (lines.empty() ? std::string("no query") : lines[0]);
    }
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A backup split at a break time: the first part ends where the second begins, in the
// database's clock, or the logs between the two readings of the break are in neither part.
TEST_F(RmanRecord, SplitBackupPartsMeetInTheDatabasesClock)
{
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (const bool skipTzConvert : {false, true}) {
        fresh();
        db->setInstanceTZ("Asia/Kolkata");
        options->setLogbackup(true);
        ctl("journal reset");
        ctl("fault clear");
        // The database's answer for the break instant, 12:00 UTC in India.
        ctl("fault add --tool sqlplusShell --match \"TZconvert.sql '2024-07-01 12:00:00'\" --stdout '2024-07-01 17:30:00'");
        std::string result;
        const std::string brk = "2024-07-01 12:00:00";
        RMANProxy(db, options).backupArchivelog("2024-07-01 10:00:00", brk, true, "/stage/arch", result, skipTzConvert);
        RMANProxy(db, options).backupArchivelog(brk, "", false, "/stage/arch", result, skipTzConvert);
        auto runs = calls("rmanShell");
        ASSERT_EQ(2u, runs.size()) << skipTzConvert;
        const std::string file = "/kdr/kdr_scripts/ORCL_r_backuparchlog.rcv";
        const std::string scripts[] = {runs[0].get("files").get(file).str(), runs[1].get("files").get(file).str()};
        auto timeAfter = [](const std::string& text, const std::string& key) {
            const std::size_t at = text.find(key);
            const std::size_t date = at == std::string::npos ? at : text.find("to_date('", at);
            return date == std::string::npos ? std::string("none") : text.substr(date + 9, 19);
        };
        const std::string until = timeAfter(scripts[0], "until time");
        EXPECT_EQ(timeAfter(scripts[1], "from time"), until) << "skip " << skipTzConvert << ": " << scripts[0];
        EXPECT_EQ(skipTzConvert ? brk : "2024-07-01 17:30:00", until) << "skip " << skipTzConvert;
    }
    ctl("fault clear");
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(RmanRecord, CatalogLoginIsMaskedInTheLog)
{
    fresh(nullptr, std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"));
    test_support::LogCapture log(KELDORA_DEBUG);
    std::string result;
    EXPECT_EQ(0, RMANProxy(db, options).backupValidate(result));
    EXPECT_EQ((std::vector<std::string>{rmanLine("run {" + kId + kStamp +
                                                     "allocate channel d1 device type disk;backup validate database;"
                                                     "release channel d1;" +
                                                     kStamp + "}",
                                                 "/  CATALOG rcat/zzz@RCATDB")}),
              stdins("rmanShell"));
    EXPECT_TRUE(log.has("/  CATALOG*********@RCATDB,run {")) << log.text();
    EXPECT_FALSE(log.has("rcat/zzz")) << log.text();
}

TEST_F(RmanRecord, QueriesAndTheirArguments)
{
    RMANProxy proxy(db, options);
    std::string out;
    const struct {
        const char* what;
        std::function<void()> run;
        std::string line;
    } cases[] = {
        {"bytes since a time", [&] { uint64_t b = 0; proxy.getRmanOutputBytes("20240105100000", b); },
         "@/kdr/kdr_scripts/rmanBackupOutputBytes.sql 20240105100000 20240105100000 20240105100000"},
        {"copies of a tag", [&] { proxy.isImageCopyExists("ORCL_", out); },
         "@/kdr/kdr_scripts/backupDatafileCount.sql 'ORCL_'"},
        {"log point in time", [&] { proxy.getLogPointInTime("1", "10", "12", out); },
         "@/kdr/kdr_scripts/archivelogBeginEndTime.sql '1' '10' '12'"},
        {"parameter file", [&] { proxy.backupSpfile(out); }, "create pfile='/stage/ora/ORCL__backup.ora' from spfile"},
        // The time as the level 1 step has it: the database's systemDate.
        {"other tags", [&] { proxy.getRmanTag("20240105100000", out); },
         "select distinct tag from v\\$BACKUP_PIECE where tag not like upper('ORCL_%') and completion_time > "
         "to_date('20240105100000', 'YYYYMMDDHH24MISS') and upper(handle) like upper('/stage/ora/datafile/%')"},
        {"level 1 map width", [&] {
             std::map<std::string, std::string> map;
             proxy.getLevel1BackupToDatafileMapping("ORCL_", map);
         },
         "select max(length(fname)) from v\\$backup_files where file_type = 'DATAFILE' and backup_type = 'COPY'"},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        c.run();
        auto lines = stdins("sqlplusShell");
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(sqlLine(c.line), lines[0]) << c.what;
    }

    const struct {
        const char* role;
        const char* mode;
        bool received;
        const char* file;
    } sequences[] = {
        {"PRIMARY", "READ WRITE", true, "getLogSequences.sql"},
        {"PRIMARY", "READ WRITE", false, "getLogSequences.sql"},
        {"PHYSICAL STANDBY", "MOUNTED", true, "getDGLogReceived.sql"},
        {"PHYSICAL STANDBY", "MOUNTED", false, "getDGLogApplied.sql"},
        {"PHYSICAL STANDBY", "READ ONLY WITH APPLY", false, "getActiveDGBeginLogSeq.sql"},
        {"PHYSICAL STANDBY", "READ ONLY WITH APPLY", true, "getLogSequences.sql"},
    };
    for (const auto& s : sequences) {
        ctl("journal reset");
        db->setDatabaseRole(s.role);
        db->setOpenMode(s.mode);
        proxy.getLogSequenceNumber(out, s.received);
        EXPECT_EQ((std::vector<std::string>{sqlLine(std::string("@/kdr/kdr_scripts/") + s.file)}),
                  stdins("sqlplusShell"))
            << s.role << " " << s.mode;
    }
}

TEST_F(RmanRecord, ResultReaders)
{
    RMANProxy proxy(db, options);
    const struct {
        const char* what;
        const char* stdout_;
        int exit;
        std::function<std::string()> read;
        std::string expected;
    } cases[] = {
        {"critical errors 0", "0", 0, [&] { std::string m; return std::to_string(proxy.checkRmanOutput(m)); }, "0"},
        {"critical errors 3", "3", 0, [&] { std::string m; return std::to_string(proxy.checkRmanOutput(m)); }, "1"},
        {"critical errors text", "3 errors", 0,
         [&] { std::string m; return std::to_string(proxy.checkRmanOutput(m)); }, "0"},
        {"critical errors of a failed run", "3", 1,
         [&] { std::string m; return std::to_string(proxy.checkRmanOutput(m)); }, "0"},
        {"ignorable 2 0", "2 0", 0, [&] { return std::to_string(proxy.hasIgnorableErrorInLog()); }, "1"},
        {"ignorable 2 1", "2 1", 0, [&] { return std::to_string(proxy.hasIgnorableErrorInLog()); }, "0"},
        {"ignorable 0 0", "0 0", 0, [&] { return std::to_string(proxy.hasIgnorableErrorInLog()); }, "0"},
        {"ignorable 2", "2", 0, [&] { return std::to_string(proxy.hasIgnorableErrorInLog()); }, "0"},
        {"ignorable of a failed run", "2 0", 1, [&] { return std::to_string(proxy.hasIgnorableErrorInLog()); }, "0"},
        {"retriable 1", "1", 0, [&] { return std::to_string(proxy.hasRetriableErrorInLog()); }, "1"},
        {"retriable 0", "0", 0, [&] { return std::to_string(proxy.hasRetriableErrorInLog()); }, "0"},
        {"running rman", "2", 0, [&] { return std::to_string(proxy.isRmanRunning()); }, "1"},
        {"no running rman", "no output", 0, [&] { return std::to_string(proxy.isRmanRunning()); }, "0"},
        {"bytes", "1024\n2048\n0", 0, [&] { return bytesSince(proxy); }, "3072"},
        {"bytes of a failed run", "1024", 1, [&] { return bytesSince(proxy); }, "failed"},
        {"bytes past NUMWIDTH", "1.2346E+10\n0\n0", 0, [&] { return bytesSince(proxy); }, "failed"},
        {"status", "COMPLETED WITH WARNINGS", 0,
         [&] { std::string s; return std::to_string(proxy.getRmanStatus(s)) + s; }, "0COMPLETED WITH WARNINGS"},
        {"system date", "20240105100000", 0,
         [&] { std::string s; return std::to_string(proxy.getSystemDate(s)) + s; }, "020240105100000"},
        {"completion time", "1704448800", 0, [&] { return std::to_string(proxy.getArchivelogCompletionTime()); },
         "1704448800"},
        {"completion time failed", "1704448800", 1,
         [&] { return std::to_string(proxy.getArchivelogCompletionTime()); }, "0"},
        {"hot backup 0", "0", 0, [&] { return std::to_string(proxy.inHotBackupMode()); }, "0"},
        {"hot backup 3", "3", 0, [&] { return std::to_string(proxy.inHotBackupMode()); }, "1"},
        {"hot backup error", "ORA-01034: ORACLE not available", 0,
         [&] { return std::to_string(proxy.inHotBackupMode()); }, "0"},
    };
    for (const auto& c : cases) {
        ctl("fault clear");
        ctl("fault add --tool sqlplusShell --stdout " + rig::quote(c.stdout_) + " --exit " + std::to_string(c.exit));
        EXPECT_EQ(c.expected, c.read()) << c.what;
    }
    ctl("fault clear");
    ctl("journal reset");
    uint64_t refused = 7;
    EXPECT_FALSE(proxy.getRmanOutputBytes("2024-01-05 10:00:00", refused)) << "a time that is not one argument";
    EXPECT_EQ(7u, refused);
    EXPECT_TRUE(calls("sqlplusShell").empty());

    // Managed recovery on a standby: nothing printed means no node runs it.
    db->setDatabaseRole("PHYSICAL STANDBY");
    for (const auto& c : {std::make_pair("", true), std::make_pair("no output", true), std::make_pair("ORCL", false)}) {
        ctl("fault clear");
        ctl("fault add --tool sqlplusShell --stdout " + rig::quote(c.first));
        EXPECT_EQ(c.second, proxy.inHotBackupMode()) << c.first;
    }
}

TEST_F(RmanRecord, VersionCacheAndLogBackupValidation)
{
    const struct {
        const char* banner;
        bool twelve;
    } versions[] = {{"KDR_SEPARATOR_TAG=19.0.0.0.0", true},
                    {"KDR_SEPARATOR_TAG=11.2.0.4.0", false},
                    {"KDR_SEPARATOR_TAG=12", false},
                    {"", false}};
    for (const auto& v : versions) {
        ctl("fault clear");
        ctl("journal reset");
        ctl("fault add --tool sqlplusShell --match asmSoftwareVersion --stdout " + rig::quote(v.banner));
        RMANProxy proxy(db, options);
        EXPECT_EQ(v.twelve, proxy.is12cOrHigher()) << v.banner;
        proxy.is12cOrHigher();
        EXPECT_EQ(*v.banner ? 1u : 2u, calls("sqlplusShell").size()) << "a version is asked once: " << v.banner;
    }

    RMANProxy proxy(db, options);
    // A count that cannot be had has not shown the logs there.
    const struct {
        const char* min;
        const char* max;
        const char* count;  // nullptr: no query runs
        bool valid;
        int exit;
    } ranges[] = {{"10", "10", nullptr, true, 0}, {"12", "10", nullptr, true, 0}, {"10", "12", "2", true, 0},
                  {"10", "12", "3", true, 0},     {"10", "12", "1", false, 0},    {"10", "12", "0", false, 0},
                  {"10", "12", "ORA-01034: ORACLE not available", false, 0},  {"10", "12", "3", false, 1}};
    for (const auto& r : ranges) {
        ctl("fault clear");
        ctl("journal reset");
        if (r.count)
            ctl("fault add --tool sqlplusShell --stdout " + rig::quote(r.count) +
                (r.exit ? " --exit " + std::to_string(r.exit) : std::string()));
        EXPECT_EQ(r.valid, proxy.hasValidLogBackup("/arch/p1", "1", r.min, r.max)) << r.min << "-" << r.max;
        auto lines = stdins("sqlplusShell");
        if (r.count) {
            EXPECT_EQ((std::vector<std::string>{sqlLine("@/kdr/kdr_scripts/validateLogBackup.sql /arch/p1 1 " +
                                                        std::string(r.min) + " " + r.max)}),
                      lines);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    // The logs of a range no longer on disk: only a list the query ended itself counts.
    const struct {
        const char* answer;
        int exit;
        int rc;
        std::vector<std::string> missing;
    } lists[] = {{"END", 0, 0, {}},
                 {"101 102 END", 0, 0, {"101", "102"}},
                 {"", 0, -1, {}},
                 {"101", 0, -1, {}},
                 {"101 END 102", 0, -1, {}},
                 {"ORA-00942: table or view does not exist", 0, -1, {}},
                 {"END", 1, -1, {}}};
    for (const auto& l : lists) {
        ctl("fault clear");
        ctl("journal reset");
        ctl("fault add --tool sqlplusShell --stdout " + rig::quote(l.answer) +
            (l.exit ? " --exit " + std::to_string(l.exit) : std::string()));
        std::vector<std::string> missing{"stale"};
        EXPECT_EQ(l.rc, proxy.unavailableLogs("1", "101", "102", missing)) << l.answer;
        EXPECT_EQ(l.missing, missing) << l.answer;
        EXPECT_EQ((std::vector<std::string>{sqlLine("@/kdr/kdr_scripts/getUnavailableLogs.sql 1 101 102")}),
                  stdins("sqlplusShell"))
            << l.answer;
    }
}

TEST_F(RmanRecord, RetentionAndLogSwitchOnAStandby)
{
    RMANProxy proxy(db, options);
    const struct {
        const char* stdout_;
        int exit;
        int number;
        const char* type;
    } cases[] = {
        {"CONFIGURE RETENTION POLICY TO REDUNDANCY 2; # default", 0, 2, "redundancy"},
        {"CONFIGURE RETENTION POLICY TO RECOVERY WINDOW OF 14 DAYS;", 0, 14, "window"},
        {"CONFIGURE RETENTION POLICY TO REDUNDANCY 00;", 0, 7, "redundancy"},
        {"nothing here", 0, 7, "redundancy"},
        {"CONFIGURE RETENTION POLICY TO REDUNDANCY 2;", 1, 7, "window"},
    };
    for (const auto& c : cases) {
        ctl("fault clear");
        ctl("fault add --tool rmanShell --stdout " + rig::quote(c.stdout_) + " --exit " + std::to_string(c.exit));
        std::string type;
        EXPECT_EQ(c.number, proxy.getRMANRetention(type)) << c.stdout_;
        EXPECT_EQ(c.type, type) << c.stdout_;
    }

    ctl("fault clear");
    ctl("journal reset");
    ctl("fault add --tool sqlplusShell --stdout 'ORA-16000: database open for read-only access'");
    db->setDatabaseRole("PHYSICAL STANDBY");
    db->setPrimaryNodeServiceName("PRIM");
    std::string result;
    EXPECT_EQ(5546, proxy.archiveLogCurrent(result));
    EXPECT_EQ((std::vector<std::string>{"sys/xxx@PRIM;alter system archive log current;ORCL;ORCL;db;'';" + kHome +
                                        "\n"}),
              stdins("sqlplusShell"));
    EXPECT_TRUE(calls("rmanShell").empty());
}

TEST_F(RmanRecord, Level0CatalogueInBatches)
{
    std::string names;
    for (int i = 1; i <= 10; ++i)
        names += "/stage/ora/datafile/f" + std::to_string(i) +
                 (i == 5 ? "\n/elsewhere/x\n/stage/ora/datafile2/g\n/stage/ora/datafile_old/h\n" : "\n");
    ctl("fault add --tool sqlplusShell --match backupDatafiles.sql --stdout " + rig::quote(names));
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_EQ(0, proxy.catalogDatafilesLevel0(result));
    auto sql = stdins("sqlplusShell");
    ASSERT_EQ(2u, sql.size());
    EXPECT_EQ(sqlLine("@/kdr/kdr_scripts/backupDatafileNameMaxLength.sql"), sql[0]);
    EXPECT_EQ(sqlLine("@/kdr/kdr_scripts/backupDatafiles.sql '320' 'ORCL_'"), sql[1]);
    std::string first, second;
    for (int i = 1; i <= 10; ++i)
        (i <= 9 ? first : second) += "catalog datafilecopy '/stage/ora/datafile/f" + std::to_string(i) + "' level 0;";
    EXPECT_EQ((std::vector<std::string>{rmanLine("run {" + first + "}"), rmanLine("run {" + second + "}")}),
              stdins("rmanShell"));

    // Nothing listed: -1; only names elsewhere: nothing runs, 0.
    ctl("fault clear");
    ctl("journal reset");
    EXPECT_EQ(-1, proxy.catalogDatafilesLevel0(result));
    ctl("fault add --tool sqlplusShell --match backupDatafiles.sql --stdout /elsewhere/x");
    EXPECT_EQ(0, proxy.catalogDatafilesLevel0(result));
    EXPECT_TRUE(calls("rmanShell").empty());
}

// A datafile copy's name holds its tablespace's, and a tablespace's name may hold blanks:
// the catalogue takes each name whole.
TEST_F(RmanRecord, CopyNamesWithBlanksAreCataloguedWhole)
{
    const std::string blank = "/stage/ora/datafile/data_D-ORCL_I-1234567890_TS-MY DATA_FNO-5_0fa1b2c3";
    const std::string plain = "/stage/ora/datafile/data_D-ORCL_I-1234567890_TS-USERS_FNO-4_0fa1b2c4";
    ctl("fault add --tool sqlplusShell --match backupDatafiles.sql --stdout " + rig::quote(blank + "\n" + plain));
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_EQ(0, proxy.catalogDatafilesLevel0(result));
    EXPECT_EQ((std::vector<std::string>{rmanLine("run {catalog datafilecopy '" + blank +
                                                 "' level 0;catalog datafilecopy '" + plain + "' level 0;}")}),
              stdins("rmanShell"));
}

TEST_F(RmanRecord, RefusedValuesRunNothing)
{
    const struct {
        const char* what;
        std::function<void(RmanRig&)> setup;
        Step run;
    } cases[] = {
        {"tag", [](RmanRig& t) { t.options->setTag("x';host rm"); },
         [](RMANProxy& p, std::string& r) { return p.level0IncrBackup(r); }},
        {"tablespace", [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("tablespace", "USERS,A B")); },
         [](RMANProxy& p, std::string& r) { return p.level1IncrBackup(r); }},
        {"datafile", [](RmanRig& t) { t.fresh(std::make_shared<FineGrainOption>("datafile", "a'b")); },
         [](RMANProxy& p, std::string& r) { return p.level0IncrBackup(r); }},
        {"destination", [](RmanRig& t) { t.options->setDestination("/s;t"); },
         [](RMANProxy& p, std::string& r) { return p.level0IncrBackup(r); }},
        {"archive-log destination", [](RmanRig& t) { t.db->setInstanceTZ("US/Pacific"); },
         [](RMANProxy& p, std::string& r) { return p.backupArchivelog(kFrom, "", false, "/s;t", r, false); }},
        {"from time", [](RmanRig&) {},
         [](RMANProxy& p, std::string& r) { return p.backupArchivelog("2024-01-05'", "", false, "/a", r, true); }},
        {"further tag", [](RmanRig&) {}, [](RMANProxy& p, std::string& r) { return p.deleteBackup("T1 x';y", r); }},
        {"days", [](RmanRig&) {}, [](RMANProxy& p, std::string& r) { return p.deleteArchivelogBackup("7;x", r); }},
        {"copy name", [](RmanRig&) {},
         [](RMANProxy& p, std::string& r) { return p.cleanupObsoleteImageCopies({"/stage/a'b"}, r); }},
        {"catalog folder", [](RmanRig&) {}, [](RMANProxy& p, std::string& r) { return p.catalogDirectory("/x y", r); }},
        {"maxcorrupt", [](RmanRig& t) {
             t.db->setOptions("maxcorrupt#1;x");
             ctl("fault add --tool sqlplusShell --match blockCorruption.sql --stdout 4");
         },
         [](RMANProxy& p, std::string& r) { return p.level0IncrBackup(r); }},
        {"more channels than RMAN allocates", [](RmanRig& t) { t.options->setNumberOfChannels(256); },
         [](RMANProxy& p, std::string& r) { return p.level1IncrBackup(r); }},
        {"more archive channels than RMAN allocates", [](RmanRig& t) { t.options->setNumberOfArchiveChannels(1 << 30); },
         [](RMANProxy& p, std::string& r) { return p.backupArchivelog(kFrom, "", false, "/a", r, true); }},
        {"RMAN log", [](RmanRig& t) { t.options = std::make_shared<RmanBackupOptions>(1, "/a", "T_", "/tmp/r.log"); },
         [](RMANProxy& p, std::string& r) { return p.backupValidate(r); }},
        {"database name as a folder",
         [](RmanRig& t) {
             t.db = std::make_shared<OracleInstance>("../etc");
             t.options->setInband(true);
         },
         [](RMANProxy& p, std::string& r) { return p.backupSpfile(r); }},
        {"database name in a report path", [](RmanRig& t) { t.db = std::make_shared<OracleInstance>("A$B"); },
         [](RMANProxy& p, std::string&) {
             std::list<std::string> files;
             return p.getObsoleteBackupFiles(files);
         }},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        ctl("fault clear");
        fresh();
        c.setup(*this);
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_EQ(-1, c.run(proxy, result)) << c.what;
        EXPECT_TRUE(calls("rmanShell").empty()) << c.what;
        auto sql = stdins("sqlplusShell");
        const bool onlyCorruption = sql.size() == 1 && sql[0].find("blockCorruption.sql") != std::string::npos;
        EXPECT_TRUE(sql.empty() || onlyCorruption) << c.what;
        // A refusal holds for that step only.
        EXPECT_FALSE(fs::exists("/kdr/etc")) << c.what;
        const std::string what = c.what;
        if (what != "RMAN log" && what.compare(0, 13, "database name") != 0) {
            EXPECT_EQ(0, proxy.backupValidate(result)) << c.what;
        }
    }
}

// The job name the appliance sends stands inside the quotes of every script's command id.
TEST_F(RmanRecord, JobNamesThatWouldLeaveTheCommandIdRunNothing)
{
    const std::vector<std::string> names = {"Job_1';host 'touch /kdr/owned';",
                                            "Job_1,/kdr/kdr_scripts/x.rcv",
                                            "Job 1",
                                            "Job_1\nhost 'id';",
                                            std::string("Job_1\0x", 7),
                                            "$(id)",
                                            std::string(65536, 'J') + "'"};
    const std::vector<std::pair<const char*, Step>> steps = {
        {"inline script", [](RMANProxy& p, std::string& r) { return p.backupValidate(r); }},
        {"saved command file",
         [](RMANProxy& p, std::string& r) { return p.backupArchivelog(kFrom, "", true, "/stage/arch", r, true); }},
    };
    for (const std::string& name : names) {
        for (const auto& step : steps) {
            ctl("journal reset");
            CurrentJobName::get()->setJobName(name);
            RMANProxy proxy(db, options);
            std::string result;
            EXPECT_EQ(-1, step.second(proxy, result)) << step.first << " " << name.substr(0, 40);
            EXPECT_TRUE(calls("rmanShell").empty()) << step.first << " " << name.substr(0, 40);
            EXPECT_FALSE(fs::exists("/kdr/owned"));
        }
    }
    // Outside a job the command id is the bare prefix.
    ctl("journal reset");
    CurrentJobName::get()->setJobName("");
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_EQ(0, proxy.backupValidate(result));
    const auto runs = stdins("rmanShell");
    ASSERT_EQ(1u, runs.size());
    EXPECT_NE(std::string::npos, runs[0].find("run {SET COMMAND ID TO 'KDR_';"));
}

// After a restore only the log image's own mounts lose their records: the stem and the
// stem with "_" and more, never a folder beside them whose name only begins alike.
TEST_F(RmanRecord, UncatalogueAfterARestoreTakesOnlyTheLogImagesOwnMounts)
{
    fs::remove_all("/srv/logimg");
    for (const char* d : {"Job_5_log", "Job_5_log_2", "Job_5_logs_dba", "Job_5_log2", "Job_5_log_x"})
        fs::create_directories(std::string("/srv/logimg/") + d);
    options->setDestination("");
    options->setArchiveLogDestination("/srv/logimg/Job_5_log");
    RMANProxy proxy(db, options);
    std::string result;
    proxy.uncatalogRestoredImages(result);
    std::set<std::string> folders;
    for (const std::string& line : stdins("sqlplusShell")) {
        const size_t at = line.find("'/srv/logimg/");
        if (at != std::string::npos)
            folders.insert(line.substr(at + 1, line.find('\'', at + 1) - at - 1));
    }
    EXPECT_EQ((std::set<std::string>{"/srv/logimg/Job_5_log/", "/srv/logimg/Job_5_log_2/", "/srv/logimg/Job_5_log_x/"}),
              folders);
    fs::remove_all("/srv/logimg");
}

TEST_F(RmanRecord, ArchiveLogBackupsExpireWithTheirFiles)
{
    fs::remove_all("/srv/arch");
    fs::create_directories("/srv/arch/sub");
    setFileAge("/srv/arch/old", 9);
    setFileAge("/srv/arch/recent", 7);
    setFileAge("/srv/arch/sub/old", 9);
    fs::create_symlink("/srv/arch/old", "/srv/arch/link");
    options->setArchiveLogDestination("/srv/arch");
    options->setCrosscheckBackupOfArchlog(true);
    options->setLogbackup(true);
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_EQ(0, proxy.deleteArchivelogBackup("7", result));
    EXPECT_EQ((std::vector<std::string>{rmanLine(
                  "run {" + kId +
                  "allocate channel d1 device type disk;allocate channel d2 device type disk;catalog start with "
                  "'/srv/arch' noprompt;DELETE FORCE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 7' tag "
                  "ORCL_arc_log;release channel d1;release channel d2;}")}),
              stdins("rmanShell"));
    EXPECT_FALSE(fs::exists("/srv/arch/old"));
    EXPECT_TRUE(fs::exists("/srv/arch/recent"));
    EXPECT_TRUE(fs::exists("/srv/arch/sub/old")) << "only the top level";
    EXPECT_TRUE(fs::is_symlink("/srv/arch/link"));

    // A failed RMAN run deletes no file; a database job deletes by age without a tag.
    setFileAge("/srv/arch/old", 9);
    ctl("journal reset");
    ctl("fault add --tool rmanShell --times 1 --exit 1");
    EXPECT_EQ(-1, proxy.deleteArchivelogBackup("0", result));
    EXPECT_TRUE(fs::exists("/srv/arch/old"));
    options->setLogbackup(false);
    EXPECT_EQ(0, proxy.deleteArchivelogBackup("0", result));
    auto lines = stdins("rmanShell");
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("until time 'SYSDATE - 7';release")) << lines[1];
    EXPECT_FALSE(fs::exists("/srv/arch/old"));
    EXPECT_TRUE(fs::exists("/srv/arch/recent")) << "7 days kept: files go after 8";
    fs::remove_all("/srv/arch");
}

TEST_F(RmanRecord, WaitTimeoutAndLogStretches)
{
    RMANProxy proxy(db, options);
    fs::create_directories("/kdr/config");
    const std::string conf = "/kdr/config/oracle.conf";
    const struct {
        const char* text;  // nullptr: no file
        int value;
    } confs[] = {{"wait_timeout=900\n", 900},      {"wait_timeout = 900\n", 0}, {"#wait_timeout=10\nwait_timeout=5\n", 10},
                 {"other=1\n", -1},                {"x wait_timeout=-3", -3},   {nullptr, -1},
                 // Bounded, never wrapped to no wait or to a negative one.
                 {"wait_timeout=4294967296\n", INT_MAX}, {"wait_timeout=2147483648\n", INT_MAX},
                 {"wait_timeout=99999999999999999999\n", INT_MAX}, {"wait_timeout=-4294967297\n", INT_MIN}};
    for (const auto& c : confs) {
        fs::remove(conf);
        if (c.text)
            std::ofstream(conf) << c.text;
        EXPECT_EQ(c.value, proxy.getWaitTimeoutValue()) << (c.text ? c.text : "no file");
    }
    fs::remove(conf);

    const std::string log = "/var/kdr/log/ORCL_stretch.log";
    fs::remove(log);
    proxy.logOperationName("ORCL_ctl_Start", log);
    {
        std::ofstream out(log, std::ios::app);
        out << "ORA-00205: error in identifying control file\n";
    }
    proxy.logOperationName("ORCL_ctl_Complete", log);
    std::ofstream(log, std::ios::app) << "ORA-00210: after the stretch\nORCL_ctl_Start\nRMAN-1\nORA-00206: second\n";
    const struct {
        const char* start;
        const char* end;
        const char* errors;
        bool fatal;
    } stretches[] = {
        {"_ctl_Start", "_ctl_Complete", "ORA-00204;ORA-00205;", true},
        {"_ctl_Start", "_ctl_Complete", "ORA-00210", false},
        {"_ctl_Start", "_ctl_Complete", "ORA-00206", true},  // the second stretch runs to the end
        {"_ctl_Start", "_ctl_Complete", "", false},
        {"^nothing$", "_ctl_Complete", "ORA-00205", false},
        {"\\(", "x", "ORA-00205", false},
    };
    for (const auto& s : stretches)
        EXPECT_EQ(s.fatal, proxy.hasFatalErrorInLog(log, s.start, s.end, s.errors)) << s.start << " " << s.errors;
    EXPECT_FALSE(proxy.hasFatalErrorInLog("/var/kdr/log/missing.log", "a", "b", "ORA-1"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(log.c_str(), &st));
    EXPECT_EQ(54321u, st.st_uid) << "a log made here is the owner's, so RMAN can append to it";
    fs::remove(log);

    // Markers go only into a plain file of the log folder.
    fs::create_symlink("/var/kdr/victim2", log);
    proxy.logOperationName("x", log);
    EXPECT_FALSE(fs::exists("/var/kdr/victim2"));
    fs::remove(log);
    proxy.logOperationName("x", "/var/kdr/other.log");
    EXPECT_FALSE(fs::exists("/var/kdr/other.log"));
}

class RmanProduction : public RmanRig {
protected:
    void SetUp() override
    {
        RmanRig::SetUp();
        if (IsSkipped())
            return;
        fs::remove_all("/srv/stage");
        fs::create_directories("/srv/stage/ora/datafile");
        for (const char* d : {"/srv/stage", "/srv/stage/ora", "/srv/stage/ora/datafile"})
            ASSERT_EQ(0, ::chown(d, 54321, 54321));
        options = std::make_shared<RmanBackupOptions>(2, "/srv/stage/ora", "ORCL_", kLog);
        fs::remove(kLog);
    }
    // The statements of the one rman run since the last journal reset.
    std::vector<std::string> statements()
    {
        auto runs = calls("rman");
        EXPECT_EQ(1u, runs.size());
        std::vector<std::string> out;
        if (!runs.empty())
            for (const Json& s : runs[0].get("statements").items())
                out.push_back(s.str());
        return out;
    }
    static bool holds(const std::vector<std::string>& list, const std::string& item)
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
};

TEST_F(RmanProduction, ImageCopiesThroughTheRealHelper)
{
    RMANProxy proxy(db, options);
    std::string result;
    ASSERT_EQ(0, proxy.level0IncrBackup(result)) << result;
    auto runs = calls("rman");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(54321, runs[0].get("uid").num());
    EXPECT_EQ(0u, runs[0].get("stdin").str().find("connect target /\n")) << runs[0].get("stdin").str();
    const std::vector<std::string> level0 = statements();
    const std::string stamp = "host 'date >> " + kLog + "'";
    EXPECT_EQ((std::vector<std::string>{
                  "SET COMMAND ID TO 'KDR_Job_12'", stamp,
                  "allocate channel d0 device type disk format '/srv/stage/ora/datafile/%U'",
                  "allocate channel d1 device type disk format '/srv/stage/ora/datafile/%U'",
                  "backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' skip offline",
                  "release channel d0", "release channel d1", stamp}),
              level0);
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator("/srv/stage/ora/datafile"))
        copies.push_back(e.path().string());
    EXPECT_EQ(2u, copies.size()) << "a copy of each datafile";

    struct stat st;
    ASSERT_EQ(0, ::lstat(kLog.c_str(), &st));
    EXPECT_EQ(54321u, st.st_uid);
    const std::string text = rig::slurp(kLog);
    size_t dates = 0;
    for (size_t pos = text.find(" 20"); pos != std::string::npos; pos = text.find(" 20", pos + 1))
        ++dates;
    EXPECT_GE(dates, 2u) << text;
    EXPECT_NE(std::string::npos, text.find("Recovery Manager complete.")) << text;
    EXPECT_NE(std::string::npos, text.find("output file name=" + copies[0])) << text;

    // The copies the backup made are catalogued as level 0.
    ctl("journal reset");
    ASSERT_EQ(0, proxy.catalogDatafilesLevel0(result)) << result;
    const std::vector<std::string> catalogued = statements();
    ASSERT_EQ(2u, catalogued.size());
    for (const std::string& copy : copies)
        EXPECT_TRUE(holds(catalogued, "catalog datafilecopy '" + copy + "' level 0")) << copy;

    ctl("journal reset");
    ASSERT_EQ(0, proxy.level1IncrBackup(result)) << result;
    const std::vector<std::string> level1 = statements();
    EXPECT_TRUE(holds(level1, "backup incremental level 1 for recover of copy with tag 'ORCL_' database skip offline"));
    EXPECT_TRUE(holds(level1, "recover copy of database with tag 'ORCL_'"));

    // The datafile folder is catalogued with what it holds.
    ctl("journal reset");
    ASSERT_EQ(0, proxy.catalogBackupPieces(result)) << result;
    for (const std::string& copy : copies)
        EXPECT_NE(std::string::npos, result.find("File Name: " + copy)) << result;

    // A failing statement fails the run.
    ctl("fault add --tool rman --match 'backup validate' --exit 1 --stdout 'RMAN-03009: failure of backup command'");
    EXPECT_EQ(-1, proxy.backupValidate(result));
    EXPECT_NE(std::string::npos, result.find("RMAN-03009")) << result;

    // A saved command file runs statement by statement; a fault on one of them ends it there.
    ctl("journal reset");
    ctl("fault add --tool rman --match '^backup as backupset' --times 1 --exit 1 --stdout 'RMAN-06004: failed'");
    EXPECT_EQ(-1, proxy.catchupArchivelogBackup(kFrom, "/srv/stage/arch", result, true));
    EXPECT_NE(std::string::npos, result.find("RMAN-06004")) << result;
    const std::vector<std::string> saved = statements();
    ASSERT_EQ(2u, saved.size());
    EXPECT_EQ("SET COMMAND ID TO 'KDR_Job_12'", saved[0]);
    EXPECT_EQ(0u, saved[1].find("backup as backupset archivelog from time \"to_date('2024-01-05 10:00:00'")) << saved[1];
    ctl("journal reset");
    EXPECT_EQ(0, proxy.catchupArchivelogBackup(kFrom, "/srv/stage/arch", result, true)) << result;
}

TEST_F(RmanProduction, ConfigurationHotBackupAndReports)
{
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_TRUE(proxy.isControlfileAutobackupOn());
    EXPECT_EQ(0, proxy.configureControlfileAutobackup(false));
    EXPECT_FALSE(proxy.isControlfileAutobackupOn());
    EXPECT_EQ(0, proxy.configureControlfileAutobackup(true));
    EXPECT_TRUE(proxy.isControlfileAutobackupOn());

    EXPECT_EQ(0, proxy.configureRMANRetention("window", 14));
    std::string type;
    EXPECT_EQ(14, proxy.getRMANRetention(type));
    EXPECT_EQ("window", type);
    EXPECT_EQ(0, proxy.configureRMANRetention("redundancy", 3));
    EXPECT_EQ(3, proxy.getRMANRetention(type));
    EXPECT_EQ("redundancy", type);

    // The sql statements reach rman with plain double quotes.
    EXPECT_FALSE(proxy.inHotBackupMode());
    ctl("journal reset");
    ASSERT_EQ(0, proxy.enterHotBackupMode(result)) << result;
    EXPECT_EQ((std::vector<std::string>{"sql \"alter database begin backup\""}), statements());
    EXPECT_TRUE(proxy.inHotBackupMode());
    ASSERT_EQ(0, proxy.exitHotBackupMode(result)) << result;
    EXPECT_FALSE(proxy.inHotBackupMode());
    ctl("journal reset");
    ASSERT_EQ(0, proxy.backupControlfileToTrace(result)) << result;
    const std::vector<std::string> trace = statements();
    EXPECT_TRUE(holds(trace, "sql \"alter database backup controlfile to trace as ''/srv/stage/ora/ORCL_controlfile.trace'' "
                             "reuse\""))
        << (trace.size() > 3 ? trace[3] : std::string());

    std::string before, after;
    ASSERT_EQ(0, proxy.getLogSequenceNumber(before, true));
    ASSERT_EQ(0, proxy.archiveLogCurrent(result)) << result;
    ASSERT_EQ(0, proxy.getLogSequenceNumber(after, true));
    EXPECT_NE(before, after);

    std::list<std::string> obsolete;
    EXPECT_EQ(0, proxy.getObsoleteBackupFiles(obsolete));
    EXPECT_EQ((std::list<std::string>{"/srv/stage/ora/datafile/old1"}), obsolete);

    std::string snapshot;
    EXPECT_EQ(0, proxy.getControlfileSnapshotLocation(snapshot));
    EXPECT_EQ(kHome + "/dbs/snapcf_ORCL.f", snapshot);
    OracleMgrAccessor accessor;
    ASSERT_EQ(0, accessor.executeRmanCmd(proxy.getRmanLoginString(false, false, false, false),
                                         "CONFIGURE SNAPSHOT CONTROLFILE NAME TO '+DATA/snapcf_ORCL.f';", kLog,
                                         result));
    EXPECT_EQ(0, proxy.getControlfileSnapshotLocation(snapshot));
    EXPECT_EQ("+DATA/snapcf_ORCL.f", snapshot);
}

// A copy set replaced whole (a new level 0) leaves an obsolete copy for every datafile: the
// saved file that removes them is read by RMAN, which reads no line past 4000 characters.
TEST_F(RmanProduction, ManyCopiesAreRemovedByOneRunThatRmanCanRead)
{
    std::string datafiles;
    for (int i = 1; i <= 60; ++i)
        datafiles += (datafiles.empty() ? "/u02/oradata/MANY/users" : " /u02/oradata/MANY/users") + std::to_string(i) +
                     ".dbf";
    ctl("db add MANY --home " + kHome + " --user sys --password pw --set " + rig::quote("datafiles=" + datafiles));
    ctl("db start MANY");
    fs::create_directories("/srv/stage/many/datafile");
    for (const char* d : {"/srv/stage/many", "/srv/stage/many/datafile"})
        ASSERT_EQ(0, ::chown(d, 54321, 54321));
    auto many = std::make_shared<OracleInstance>("MANY", "sys", "");
    many->setOracleHome(kHome);
    many->setInstanceName("MANY");
    // Before 12c, with a recovery catalog, the stale copies leave the control file too.
    many->setMajorVersion(11);
    many->setDbCompatibility(11);
    auto manyOptions = std::make_shared<RmanBackupOptions>(2, "/srv/stage/many", "MANY_", kLog, "", nullptr,
                                                           std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"));
    std::string result;
    ASSERT_EQ(0, RMANProxy(many, manyOptions).level0IncrBackup(result)) << result;
    std::list<std::string> copies;
    for (const auto& e : fs::directory_iterator("/srv/stage/many/datafile"))
        copies.push_back(e.path().string());
    ASSERT_EQ(60u, copies.size());

    const struct {
        const char* what;
        std::function<int(RMANProxy&, std::string&)> run;
        const char* statement;  // each copy's, %s its name
    } cases[] = {
        {"obsolete", [&](RMANProxy& p, std::string& r) { return p.cleanupObsoleteImageCopies(copies, r); },
         "delete noprompt DATAFILECOPY '%s'"},
        {"duplicated", [&](RMANProxy& p, std::string& r) { return p.cleanupDuplicateImageCopies(copies, r); },
         "delete noprompt DATAFILECOPY '%s'"},
        {"stale in the control file",
         [&](RMANProxy& p, std::string& r) { return p.cleanupStaleImagesFromControlFile(copies, r); },
         "change DATAFILECOPY '%s' uncatalog"},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        RMANProxy proxy(many, manyOptions);
        EXPECT_EQ(0, c.run(proxy, result)) << c.what << ": " << result;
        auto runs = calls("rman");
        ASSERT_FALSE(runs.empty()) << c.what;
        std::vector<std::string> ran;
        for (const Json& st : runs.back().get("statements").items())
            ran.push_back(st.str());
        size_t found = 0;
        for (const std::string& copy : copies) {
            std::string want = c.statement;
            want.replace(want.find("%s"), 2, copy);
            found += std::count(ran.begin(), ran.end(), want);
        }
        EXPECT_EQ(copies.size(), found) << c.what;
    }
    ctl("db stop MANY");
}

// The report of obsolete copies ends each row with the copy's name, which holds its
// tablespace's: a blank in it does not end it.
TEST_F(RmanProduction, ObsoleteCopyNamesWithBlanksAreWhole)
{
    const std::string staged = "/srv/stage/blank/datafile/data_D-BLANK_I-1234567890_TS-MY DATA_FNO-5_0fa1b2c3";
    ctl("db add BLANK --home " + kHome + " --user sys --password pw --set " +
        rig::quote("obsolete=Datafile Copy          12     05-JAN-24          " + staged + "\n"
                   "Datafile Copy          13     05-JAN-24          /srv/stage/blank/datafile/old1"));
    ctl("db start BLANK");
    auto other = std::make_shared<OracleInstance>("BLANK", "sys", "");
    other->setOracleHome(kHome);
    other->setInstanceName("BLANK");
    RMANProxy proxy(other, std::make_shared<RmanBackupOptions>(2, "/srv/stage/blank", "BLANK_", kLog));
    std::list<std::string> obsolete;
    EXPECT_EQ(0, proxy.getObsoleteBackupFiles(obsolete));
    EXPECT_EQ((std::list<std::string>{staged, "/srv/stage/blank/datafile/old1"}), obsolete);
    ctl("db stop BLANK");
}

// A database job judges its RMAN steps by its own session, of its command id: a log job's
// session of the same database that failed after the copy is not the database job's.
TEST_F(RmanRig, StatusAndErrorsAreOfTheJobsOwnSession)
{
    // Copies land on the rig's own tmpfs.
    ASSERT_EQ(0, rig::sh("mkdir -p /srv/stage/own/datafile && chown -R oracle /srv/stage/own").exit);
    options = std::make_shared<RmanBackupOptions>(2, "/srv/stage/own", "ORCL_", kLog);
    std::string result;
    ASSERT_EQ(0, RMANProxy(db, options).level0IncrBackup(result)) << result;
    CurrentJobName::get()->setJobName("Job_L");
    ctl("fault add --tool rman --match 'backup' --times 1 --exit 1 --stdout " +
        rig::quote("ORA-19566: exceeded limit of 0 corrupt blocks for file /u02/oradata/ORCL/users01.dbf\n"
                   "RMAN-06207: WARNING: 1 objects could not be deleted for DISK channel(s) due"));
    EXPECT_NE(0, RMANProxy(db, options).level0IncrBackup(result));
    std::string status;
    RMANProxy logJob(db, options);
    EXPECT_EQ(0, logJob.getRmanStatus(status));
    EXPECT_EQ("FAILED", status);
    EXPECT_TRUE(logJob.hasRetriableErrorInLog());

    CurrentJobName::get()->setJobName("Job_12");
    RMANProxy own(db, options);
    EXPECT_EQ(0, own.getRmanStatus(status));
    EXPECT_EQ("COMPLETED", status) << "the log job's failure is not the database job's";
    EXPECT_FALSE(own.hasRetriableErrorInLog());
    EXPECT_FALSE(own.hasIgnorableErrorInLog());
    std::string message;
    EXPECT_FALSE(own.checkRmanOutput(message));

    // A job that ran no RMAN session has no status to go by.
    CurrentJobName::get()->setJobName("Job_99");
    EXPECT_EQ(0, RMANProxy(db, options).getRmanStatus(status));
    EXPECT_EQ("no output", status);
    CurrentJobName::get()->setJobName("Job_12");
}
