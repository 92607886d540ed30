// The Oracle instance's queries, state operations and database operations against a
// runner that answers from a table: what runs, in which order, how answers are read, and
// that refused values run nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/tests/NoProcesses.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// These need root: root-owned files.
KDR_ROOT_TESTS("InstanceTest.ParameterFileCopies:InstanceTest.FailedCheckBesideAJobKeepsTheFolderBothAskFor");

using unix_test::LogCapture;
using unix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Scripts are keyed "@file args", statements by their text; unknown ones print
// "no output" with status 0.
class TableAccessor : public OracleMgrAccessor {
public:
    struct Answer {
        int rc;
        std::string out;
    };
    int executeSqlScript(const std::string& login, const std::string& query, std::string& result,
                         const std::string&) override
    {
        return answer(login, "@" + query, result);
    }
    int executeSqlQuery(const std::string& login, const std::string& query, std::string& result,
                        const std::string&) override
    {
        return answer(login, query, result);
    }

    std::map<std::string, Answer> answers;
    std::vector<std::string> calls;
    std::vector<std::string> logins;

private:
    int answer(const std::string& login, const std::string& key, std::string& result)
    {
        calls.push_back(key);
        logins.push_back(login);
        auto it = answers.find(key);
        result = it == answers.end() ? "no output" : it->second.out;
        return it == answers.end() ? 0 : it->second.rc;
    }
};

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        db_ = std::make_unique<OracleInstance>("ORCL");
        auto accessor = std::make_unique<TableAccessor>();
        table_ = accessor.get();
        db_->setAccessor(std::move(accessor));
        db_->setOracleHome("/u01/h");
    }
    void say(const std::string& key, const std::string& out, int rc = 0) { table_->answers[key] = {rc, out}; }
    bool ran(const std::string& key) const
    {
        for (const auto& c : table_->calls)
            if (c == key)
                return true;
        return false;
    }

    NoProcesses quiet_;
    std::unique_ptr<OracleInstance> db_;
    TableAccessor* table_ = nullptr;
};

const char* const kLogBackup = "quorvanetype#log";

}  // namespace

TEST_F(InstanceTest, UpdateRunsTheRefreshInOrderAndStopsOnCredentials)
{
    say("@validateCredentials.sql", "keldora");
    say("@checkASMInstance.sql", "0");
    say("@checkLogMode.sql", "ARCHIVELOG");
    say("@productVersion.sql", "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0");
    say("@dbsize.sql", "1000");
    say("@maxDbSize.sql 1.5", "1500");
    EXPECT_EQ(0, db_->update());
    const std::vector<std::string> scripts = {"@validateCredentials.sql", "@checkASMInstance.sql",
                                              "@checkLogMode.sql",        "@productVersion.sql",
                                              "@checkBCTStatus.sql",      "@controlFileDetail.sql",
                                              "@spFileDetail.sql",        "@diskgroupNames.sql",
                                              "@dbsize.sql",              "@maxDbSize.sql 1.5"};
    std::vector<std::string> seen;
    for (const auto& c : table_->calls)
        for (const auto& s : scripts)
            if (c == s && (seen.empty() || seen.back() != c))
                seen.push_back(c);
    EXPECT_EQ(scripts, seen);
    EXPECT_EQ("ARCHIVELOG", [&] { std::string m; db_->getLogMode(m); return m; }());
    EXPECT_EQ(19, db_->getMajorVersion());
    EXPECT_EQ(1500u, db_->getTotalMaxSize());
    EXPECT_FALSE(ran("@archivelogDailyAvg.sql"));  // a database backup

    InstanceTest::SetUp();
    say("@validateCredentials.sql", "ORA-01017: invalid username/password; logon denied");
    EXPECT_EQ(1, db_->update());
    EXPECT_EQ("ORA-01017: invalid username/password; logon denied", db_->getMsg());
    EXPECT_FALSE(ran("@checkASMInstance.sql"));

    // The format query is tried twice, then the refresh fails with its reason.
    InstanceTest::SetUp();
    say("@validateCredentials.sql", "keldora");
    say("@checkASMInstance.sql", "ORA-01034: ORACLE not available");
    EXPECT_EQ(1, db_->update());
    EXPECT_EQ(" unable to determine underlying database running format", db_->getMsg());
    EXPECT_EQ(2, std::count(table_->calls.begin(), table_->calls.end(), "@checkASMInstance.sql"));
}

// Only the script's exact marker after a login is a valid login; the answer is handed back
// as the failure message.
TEST_F(InstanceTest, CredentialCheckTakesOnlyTheExactMarker)
{
    const struct {
        const char* out;
        int rc;
        bool valid;
    } cases[] = {
        {"keldora", 0, true},
        {"Keldora", 0, false},
        {"keldora extra", 0, false},
        {"keldora\nkeldora", 0, false},
        {"keldora", -1, false},
        {"ORA-01017: invalid username/password; logon denied", 0, false},
        {"no output", 0, false},
    };
    for (const auto& c : cases) {
        SetUp();
        say("@validateCredentials.sql", c.out, c.rc);
        std::string result;
        EXPECT_EQ(c.valid, db_->validateCredentials(result)) << c.out << " " << c.rc;
        EXPECT_EQ(c.out, result);
    }
}

TEST_F(InstanceTest, AnswerReadingOfTheQueryFamily)
{
    // ASM flag: digits only; a leading 0 reads octal.
    const struct {
        const char* out;
        int rc;
        bool asmFlag;
    } asmCases[] = {{"1", 0, true}, {"0", 0, false}, {"010", 0, true}, {"ORA-00942", 1, false}, {"1x", 1, false}};
    for (const auto& c : asmCases) {
        SetUp();
        say("@checkASMInstance.sql", c.out);
        EXPECT_EQ(c.rc, db_->queryASMInstance()) << c.out;
        EXPECT_EQ(c.asmFlag, db_->isASMInstance()) << c.out;
    }

    // Spfile: only "no row" says there is none; a failed run leaves the flag.
    SetUp();
    std::string spfile = "kept";
    say("@spFileDetail.sql", "no output");
    EXPECT_EQ(0, db_->querySpfiles(spfile));
    EXPECT_FALSE(db_->hasSpfile());
    EXPECT_EQ("kept", spfile);
    SetUp();
    say("@spFileDetail.sql", "ORA-01034", -1);
    db_->querySpfiles(spfile);
    EXPECT_TRUE(db_->hasSpfile());
    say("@spFileDetail.sql", "+DATA/orcl/spfileorcl.ora");
    db_->querySpfiles(spfile);
    EXPECT_EQ("+DATA/orcl/spfileorcl.ora", spfile);
    EXPECT_EQ(spfile, db_->getSpfilepath());

    // Daily archive size: log backups only, accumulating.
    SetUp();
    say("@archivelogDailyAvg.sql", "mon 100 tue 250");
    EXPECT_EQ(0, db_->estimateDailyArhivedLogSize());
    EXPECT_EQ(0u, db_->getEstDailyArchLogSize());
    db_->setOptions(kLogBackup);
    db_->estimateDailyArhivedLogSize();
    db_->estimateDailyArhivedLogSize();
    EXPECT_EQ(700u, db_->getEstDailyArchLogSize());

    // Incarnation: positive values only, base prefixes honoured.
    for (const auto& c : std::vector<std::pair<const char*, int>>{{"0", -1}, {"-3", -1}, {"0x10", 16}, {"7", 7}}) {
        SetUp();
        say("@incarnation.sql", c.first);
        db_->queryIncarnation();
        EXPECT_EQ(c.second, db_->getIncarnation()) << c.first;
    }

    // Block corruption: the numbers of the datafiles that have corrupt blocks, one a line.
    const struct {
        const char* out;
        bool before, after;
    } corruptionCases[] = {{"4", false, true},          {"4\n7", false, true},     {"  4\n 7\n12", false, true},
                           {"no output", true, true},  {"4\nORA-01034", false, false}, {"4 x", false, false},
                           {"", true, true}};
    for (const auto& c : corruptionCases) {
        SetUp();
        db_->setBlockCorruption(c.before);
        say("@blockCorruption.sql", c.out);
        db_->queryBlockCorruption();
        EXPECT_EQ(c.after, db_->getBlockCorruption()) << c.out;
    }

    SetUp();
    std::string dbid = "x";
    say("select DBID from v\\\\\\$database", "ORA-01034: ORACLE not available");
    EXPECT_EQ(-1, db_->queryDBID(dbid));
    EXPECT_EQ("", dbid);
}

TEST_F(InstanceTest, SizesFollowOpenModeBackupKindAndOverhead)
{
    say("@dbsize.sql", "900");
    say("@dbFreeSize.sql", "100");
    say("@maxDbSize.sql 1.5", "1350");
    say("@maxDbSize.sql 1.20", "1080");
    db_->setOpenMode("READ ONLY");
    EXPECT_EQ(0, db_->querySize());
    EXPECT_EQ(900u, db_->getTotalCurrentSize());
    EXPECT_FALSE(ran("@dbFreeSize.sql"));
    EXPECT_EQ(1350u, db_->getTotalMaxSize());

    SetUp();
    say("@dbsize.sql", "900");
    say("@dbFreeSize.sql", "100");
    say("@maxDbSize.sql 1.20", "1080");
    db_->setOpenMode("READ WRITE");
    db_->setOptions("stagingdiskoverheadallocationpercentage#20");
    db_->querySize();
    EXPECT_EQ(100u, db_->getFreeSize());
    EXPECT_EQ(1080u, db_->getTotalMaxSize());

    // The percentage is read as the file-system provider reads it: its leading number.
    const struct {
        const char* value;
        const char* factor;
    } overheads[] = {{"25%", "1.25"}, {" 0", "1.00"}, {"-5", "1.5"}, {"abc", "1.00"}, {"99999999999", "1.5"}};
    for (const auto& o : overheads) {
        SetUp();
        say("@dbsize.sql", "900");
        say("@dbFreeSize.sql", "100");
        say(std::string("@maxDbSize.sql ") + o.factor, "4242");
        db_->setOpenMode("READ WRITE");
        db_->setOptions(std::string("stagingdiskoverheadallocationpercentage#") + o.value);
        db_->querySize();
        EXPECT_EQ(4242u, db_->getTotalMaxSize()) << o.value;
    }

    SetUp();
    db_->setOptions(kLogBackup);
    db_->querySize();
    EXPECT_TRUE(ran("@dbsize.sql"));
    EXPECT_FALSE(ran("@maxDbSize.sql 1.5"));
}

TEST_F(InstanceTest, DevicesOfFileSystemAndAsmDatabases)
{
    TempDir dir;
    const std::string present = dir.write("disk1", "");
    say("@datafileDeviceFS.sql", "/u02\n/u03");
    EXPECT_EQ(0, db_->queryDevices(false));
    EXPECT_EQ((std::list<std::string>{"/u02", "/u03"}), db_->getAffectedVolumes());

    SetUp();
    db_->setASMInstance(true);
    say("@datafileDeviceASM.sql", "D1 /dev/rdsk/c1t0d1s0 FALSE\nD2 " + present + " TRUE\nD3 " + dir.file("gone") +
                                      " TRUE\nD4 /dev/rdsk/c1t0d4s0");
    EXPECT_EQ(0, db_->queryDevices(false));
    EXPECT_EQ((std::list<std::string>{"/dev/rdsk/c1t0d1s0", present, "/dev/rdsk/c1t0d4s0"}), db_->getAffectedVolumes());

    SetUp();
    EXPECT_EQ(0, db_->queryDevices(false));  // "no output"
    EXPECT_TRUE(db_->getAffectedVolumes().empty());

    SetUp();
    say("@datafileDeviceFS.sql", "ORA-01034", -1);
    EXPECT_EQ(-1, db_->queryDevices(false));
    EXPECT_TRUE(db_->getAffectedVolumes().empty());
}

// The folders come one a line; Oracle allows blanks in file names, so a blank does not
// end a folder.
TEST_F(InstanceTest, FileSystemDevicesAreWholeLines)
{
    const struct {
        const char* answer;
        std::list<std::string> devices;
    } cases[] = {
        {"/u01/my data\n/u02/oradata", {"/u01/my data", "/u02/oradata"}},
        {"/u01/a  b c/redo logs", {"/u01/a  b c/redo logs"}},
        // Column padding, a CR and an empty line around the rows are not part of them.
        {"/u01/my data   \r\n\n  /u03/x y\t", {"/u01/my data", "/u03/x y"}},
    };
    for (const auto& c : cases) {
        SetUp();
        say("@datafileDeviceFS.sql", c.answer);
        EXPECT_EQ(0, db_->queryDevices(false)) << c.answer;
        EXPECT_EQ(c.devices, db_->getAffectedVolumes()) << c.answer;
    }
    // A row that is not a path is still no list of folders.
    SetUp();
    say("@datafileDeviceFS.sql", "/u01/my data\nORA-00942: table or view does not exist");
    EXPECT_EQ(-1, db_->queryDevices(false));
    EXPECT_TRUE(db_->getAffectedVolumes().empty());
}

// An ASM disk's row is its name, its path and the label flag, one row a line, the columns
// padded; a disk file's path may hold blanks like any file name.
TEST_F(InstanceTest, AsmDiskPathsAreWholeColumns)
{
    TempDir dir;
    const std::string labelled = dir.write("asm disk 1", "");
    const std::string gone = dir.file("asm disk 2");
    const struct {
        std::string answer;
        int rc;
        std::list<std::string> devices;
    } cases[] = {
        {"DATA_0000   /u02/asm disks/d1      FALSE\nDATA_0001   /dev/rdsk/c1t0d1s0     FALSE", 0,
         {"/u02/asm disks/d1", "/dev/rdsk/c1t0d1s0"}},
        {"DATA_0000 /u02/a  b/d1 FALSE   \r\n\n  FRA_0000\t/u03/x y\tFALSE", 0, {"/u02/a  b/d1", "/u03/x y"}},
        // A labelled disk counts only where its path is there.
        {"DATA_0000 " + labelled + " TRUE\nDATA_0001 " + gone + " TRUE", 0, {labelled}},
        // A row that is no disk's is no list of them.
        {"DATA_0000 /u02/asm disks/d1 FALSE\nORA-15001: diskgroup \"DATA\" does not exist or is not mounted", -1, {}},
        {"ORA-01219: database or pluggable database not open: queries allowed on fixed tables or views only", -1, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        db_->setASMInstance(true);
        say("@datafileDeviceASM.sql", c.answer);
        EXPECT_EQ(c.rc, db_->queryDevices(false)) << c.answer;
        EXPECT_EQ(c.devices, db_->getAffectedVolumes()) << c.answer;
    }
}

// An archived log's row: its name, which may hold blanks, its completion time and its size.
TEST_F(InstanceTest, ArchivedLogNamesAreWholeColumns)
{
    const struct {
        const char* answer;
        int rc;
        const char* logged;
    } cases[] = {
        {"/u01/arch/my logs/1_10.arc     2024-01-05_10:00:00 10737418240\n"
         "+FRA/ORCL/ARCHIVELOG/2024_01_05/thread_1_seq_11.262 2024-01-05_10:30:00 512",
         0, "Archived log /u01/arch/my logs/1_10.arc at 2024-01-05_10:00:00, size 10737418240"},
        {"/u01/a  b/1_12.arc 2024-01-05_11:00:00 512   \r\n", 0, "Archived log /u01/a  b/1_12.arc at"},
        {"/u01/arch/my logs/1_10.arc 2024-01-05_10:00:00", -1, "not names, times and sizes"},
        {"/u01/arch/1_10.arc 2024-01-05_10:00:00 512\nORA-00942: table or view does not exist", -1, "ORA-00942"},
    };
    for (const auto& c : cases) {
        SetUp();
        say("@archiveLogDetail.sql", c.answer);
        LogCapture log;
        EXPECT_EQ(c.rc, db_->queryArchivedLogs()) << c.answer;
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
    }
}

// The wallet folder of a database, and of a container database asked from its root, where
// the view has a row per container.
TEST_F(InstanceTest, WalletFolderOfTheDatabase)
{
    const std::string statement = "select wrl_parameter from v\\\\\\$encryption_wallet where lower(wrl_type) = 'file';";
    const struct {
        const char* answer;
        int rc;
        const char* folder;
    } cases[] = {
        {"/u01/app/oracle/admin/ORCL/wallet", 0, "/u01/app/oracle/admin/ORCL/wallet"},
        {"/u01/my wallet/tde", 0, "/u01/my wallet/tde"},
        // The root's keystore, shared by its containers: they name it again or name nothing.
        {"/u01/wallet/CDB1/tde\n/u01/wallet/CDB1/tde\n/u01/wallet/CDB1/tde", 0, "/u01/wallet/CDB1/tde"},
        {"/u01/wallet/CDB1/tde\n\n   \n", 0, "/u01/wallet/CDB1/tde"},
        {"\n/u01/wallet/CDB1/tde   \r\n", 0, "/u01/wallet/CDB1/tde"},
        // Containers with keystores of their own: no one folder is the database's.
        {"/u01/wallet/CDB1/tde\n/u01/wallet/CDB1/PDB1/tde", 0, ""},
        {"no output", 0, ""},
        {"ORA-01219: database not open", -1, ""},
        {"wallet", 0, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        say(statement, c.answer, c.rc);
        std::string folder = "/left/over";
        EXPECT_EQ(c.rc, db_->getWalletlocation(folder)) << c.answer;
        EXPECT_TRUE(ran(statement));
        EXPECT_EQ(c.folder, folder) << c.answer;
    }
}

// A container database whose containers keep keystores of their own (isolated mode): asked
// from the root, the view has the root's row (container 1), an empty folder for each
// container that shares the root's keystore and each isolated container's own folder
// under the wallet root. The database's wallet is the root's.
TEST_F(InstanceTest, WalletFolderOfAContainerDatabaseWithIsolatedKeystores)
{
    const std::string all = "select wrl_parameter from v\\\\\\$encryption_wallet where lower(wrl_type) = 'file';";
    const std::string root =
        "select wrl_parameter from v\\\\\\$encryption_wallet where lower(wrl_type) = 'file' and con_id in (0, 1);";
    const std::string rows = "/u01/app/oracle/wallet/CDB1/tde/\n\n\n/u01/app/oracle/wallet/CDB1/"
                             "8F1A2B3C4D5E6F708192A3B4C5D6E7F8/tde/\n/u01/app/oracle/wallet/CDB1/"
                             "0A1B2C3D4E5F60718293A4B5C6D7E8F9/tde/";
    const struct {
        std::string all;
        std::string root;
        int rootRc;
        const char* folder;
    } cases[] = {
        {rows, "/u01/app/oracle/wallet/CDB1/tde/", 0, "/u01/app/oracle/wallet/CDB1/tde/"},
        {"/u01/my wallet/CDB1/tde/\n/u01/my wallet/CDB1/8F1A2B3C4D5E6F708192A3B4C5D6E7F8/tde/",
         "/u01/my wallet/CDB1/tde/   \r\n", 0, "/u01/my wallet/CDB1/tde/"},
        // No one row of the root's: no folder is the database's.
        {rows, "ORA-00904: \"CON_ID\": invalid identifier", -1, ""},
        {rows, "no output", 0, ""},
        {rows, "/u01/wallet/a\n/u01/wallet/b", 0, ""},
        {rows, "wallet", 0, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        say(all, c.all);
        say(root, c.root, c.rootRc);
        std::string folder = "/left/over";
        EXPECT_EQ(0, db_->getWalletlocation(folder)) << c.root;
        EXPECT_EQ(c.folder, folder) << c.root;
    }
    // A keystore shared by every container needs no second question.
    SetUp();
    say(all, "/u01/app/oracle/wallet/CDB1/tde/\n\n\n");
    std::string folder;
    EXPECT_EQ(0, db_->getWalletlocation(folder));
    EXPECT_EQ("/u01/app/oracle/wallet/CDB1/tde/", folder);
    EXPECT_FALSE(ran(root));
}

TEST_F(InstanceTest, PreProtectionReports)
{
    say("@validateCredentials.sql", "keldora");
    say("@checkOpenMode.sql", "READ WRITE");
    say("@checkLogMode.sql", "ARCHIVELOG");
    say("@checkBCTStatus.sql", "DISABLED");
    std::string report;
    EXPECT_TRUE(db_->preProtectionCheck(report));
    EXPECT_EQ("OS user Login Validation: OK;Open Mode Check: OK;ArchivelogMode Check:OK;;Block Change Tracking Check: "
              "DISABLED;",
              report);

    SetUp();
    say("@validateCredentials.sql", "keldora");
    say("@checkOpenMode.sql", "MOUNTED");
    say("@checkLogMode.sql", "NOARCHIVELOG");
    say("@checkBCTStatus.sql", "ENABLED");
    report.clear();
    EXPECT_FALSE(db_->preProtectionCheck(report));
    EXPECT_EQ("OS user Login Validation: OK;Open Mode Check: MOUNTED;ArchivelogMode Check:NOARCHIVELOG mode is not "
              "supported;;Block Change Tracking Check: ENABLED;",
              report);

    // Left half-way by an instance that crashed while turning tracking on or off.
    SetUp();
    say("@validateCredentials.sql", "keldora");
    say("@checkBCTStatus.sql", "TRANSITION");
    report.clear();
    db_->preProtectionCheck(report);
    EXPECT_NE(std::string::npos, report.find("Block Change Tracking Check: TRANSITION;")) << report;

    // Database credentials that fail: no listener runs here, and nothing after the login.
    SetUp();
    db_->setOptions("authtype#DB");
    say("@validateCredentials.sql", "ORA-01017: invalid username/password; logon denied");
    report.clear();
    EXPECT_FALSE(db_->preProtectionCheck(report));
    EXPECT_EQ("Listener Service Check: Service NOT found;DB user Credentials Validation: FAILED;ArchivelogMode Check: "
              "skipped",
              report);
    EXPECT_FALSE(ran("@checkBCTStatus.sql"));
}

// A running listener is a process of the tnslsnr program, not a line that names it (its log
// followed with tail).
TEST_F(InstanceTest, TheListenerCheckAsksForTheListenersOwnProcess)
{
    const struct {
        const char* listing;
        const char* answer;
    } cases[] = {
        {"  oracle  11  1  0 10:00:01 pts/1  0:00 tail -f /u01/app/oracle/diag/tnslsnr/node1/listener/trace/listener.log",
         "Listener Service Check: Service NOT found;"},
        {"  daemon  12  1  0 10:00:01 ?  0:00 sleep 600 /tmp/bin/tnslsnr", "Listener Service Check: Service NOT found;"},
        {"    grid  10  1  0 10:00:01 ?  0:01 /u01/app/19.0.0/grid/bin/tnslsnr LISTENER -no_crs_notify -inherit",
         "Listener Service Check: OK;"},
        {"    grid  10  1  0   Dec 28 ?  0:01 /u01/app/19.0.0/grid/bin/tnslsnr LISTENER -inherit",
         "Listener Service Check: OK;"},
    };
    for (const auto& c : cases) {
        unix_test::TempDir tools;
        const std::string ps = tools.write("ps", std::string("#!/bin/sh\necho '") + c.listing + "'\n");
        ::chmod(ps.c_str(), 0755);
        const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (tools.path() + ":" + saved).c_str(), 1);
        SetUp();
        db_->setOptions("authtype#DB");
        say("@validateCredentials.sql", "ORA-01017: invalid username/password; logon denied");
        std::string report;
        db_->preProtectionCheck(report);
        ::setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(0u, report.find(c.answer)) << c.listing << ": " << report;
    }
}

TEST_F(InstanceTest, ProductPropertiesAndRacMembers)
{
    say("@productVersion.sql", "Release 11.2.0.4.0");
    say("@databaseCompatibility.sql", "19");
    say("select trim(count(ts#)) from v\\\\\\$tablespace", "7");
    say("select DBID from v\\\\\\$database", "1234");
    say("@cellCount.sql", "99999999999");
    say("@redoInfo.sql", "3 50 4 60");
    say("@tempTbsSize.sql", "77");
    EXPECT_EQ(0, db_->queryProductProperties(true));
    EXPECT_FALSE(ran("select DBID from v\\\\\\$database"));
    EXPECT_EQ(11, db_->getMajorVersion());
    EXPECT_EQ(19, db_->getDbCompatibility());
    EXPECT_EQ(7, db_->getNumberOfTablespaces());
    EXPECT_EQ(0, db_->getCellCount());
    EXPECT_EQ(4, db_->getNumberOfRedo());
    EXPECT_EQ(60u, db_->getRedoSize());
    EXPECT_EQ(77u, db_->getTempTbsSize());
    db_->queryProductProperties(false);
    EXPECT_EQ("1234", db_->getDBID());

    // Members only once, only when clustered; a number that is not one is no member list.
    SetUp();
    say("@racinfo.sql", "orcl1 1 nodea orcl2 x nodeb extra");
    EXPECT_EQ(0, db_->processRACInfo());
    EXPECT_FALSE(ran("@racinfo.sql"));
    db_->setClustered(true);
    EXPECT_EQ(-1, db_->processRACInfo());
    EXPECT_EQ(0u, db_->getRACInstances().size());
    say("@racinfo.sql", "orcl1 1 nodea orcl2 2 nodeb extra");
    EXPECT_EQ(0, db_->processRACInfo());
    ASSERT_EQ(2u, db_->getRACInstances().size());
    EXPECT_EQ("orcl2", db_->getRACInstances().back()->getName());
    EXPECT_EQ(2, db_->getRACInstances().back()->getNumber());
    EXPECT_EQ("nodeb", db_->getRACInstances().back()->getHostname());
    table_->calls.clear();
    db_->processRACInfo();
    EXPECT_TRUE(table_->calls.empty());
}

TEST_F(InstanceTest, AuthenticationInstanceNameAndBackupKind)
{
    db_->setOptions("<discover authtype=\"db\" userrole=\"sysbackup\"/>");
    EXPECT_FALSE(db_->isOSAuth());
    EXPECT_EQ("sysbackup", db_->getUserRole());
    db_->setInstanceName("kept");
    EXPECT_EQ(0, db_->processInstanceName(true));
    EXPECT_EQ("kept", db_->getInstanceName());
    EXPECT_TRUE(table_->calls.empty());

    db_->setOptions("authtype#OS");
    EXPECT_FALSE(db_->isOSAuth());  // never switched back on

    for (const auto& c : std::vector<std::pair<const char*, bool>>{
             {"", true}, {"quorvanetype#LOG", false}, {"quorvanetype#db", true}, {"other#1", true}}) {
        db_->setOptions(c.first);
        EXPECT_EQ(c.second, db_->isDbBackup()) << c.first;
    }

    OracleInstInfo info;
    info.setInstanceName("orcl1");
    info.setClusteredState(true);
    info.setLogMode("ARCHIVELOG");
    info.setDBId("42");
    info.setDBRole("PHYSICAL STANDBY");
    info.setOpenMode("MOUNTED");
    info.setInstanceDBName("ORCL");
    db_->processInstanceName(info);
    db_->processDataguardInfo(info);
    EXPECT_EQ("orcl1", db_->getInstanceName());
    EXPECT_TRUE(db_->isClustered());
    EXPECT_EQ("42", db_->getDBID());
    EXPECT_TRUE(db_->isNoneActiveStandby());
    EXPECT_EQ("ORCL", db_->getPrimaryName());
}

TEST_F(InstanceTest, JobQueries)
{
    db_->setOptions(kLogBackup);
    say("@logHistoryDays.sql", "no output");
    EXPECT_EQ(0u, db_->queryArchiveHistoryDays());
    say("@logHistoryDays.sql", "12");
    EXPECT_EQ(12u, db_->queryArchiveHistoryDays());
    say("@archivelogAvgForRetention.sql 7 7", "4096");
    EXPECT_EQ(4096u, db_->queryArchiveSize(7));
    say("@archiveSizeFromTime.sql \\\"2024-01-02 03:04:05\\\"", "512");
    EXPECT_EQ(512u, db_->queryArchiveSize(std::string("2024-01-02 03:04:05")));

    std::string compat;
    say("@asmDatabaseDiskgroupCompatibility.sql", "11.2.0.0.0 10.1.0.0.0 11.2.0.0.0");
    EXPECT_EQ(0, db_->getMinAsmDiskgroupCompatibility(compat));
    EXPECT_EQ("10.1.0.0.0", compat);
    say("@asmDatabaseCompatibility.sql", "12.0.0.0 12.1.0.2");
    db_->getAsmDatabaseCompatibility(compat);
    EXPECT_EQ("", compat);
    say("@asmDatabaseCompatibility.sql", "11.2.0.0.0");
    db_->getAsmDatabaseCompatibility(compat);
    EXPECT_EQ("11.2.0.0.0", compat);
    db_->setOptions("databasecompatibility#12.0");
    db_->getAsmDatabaseCompatibility(compat);
    EXPECT_EQ("12.0", compat);

    std::map<int, int> logs;
    say("@getPrimaryArchivedLogDetails.sql \\\"2024-01-01 00:00:00\\\" \\\"2024-01-02 00:00:00\\\"", "1 10 2 20 1 30 x 1");
    EXPECT_EQ(0, db_->getPrimaryArchivedLogDetails("2024-01-01 00:00:00", "2024-01-02 00:00:00", logs));
    EXPECT_EQ((std::map<int, int>{{1, 10}, {2, 20}}), logs);

    say("@getDuplicateCopyFileNumbers.sql TAG1", "4 9");
    say("@getDuplicateCopyPaths.sql 4 4 TAG1", "/stage/a\n/stage/b");
    say("@getDuplicateCopyPaths.sql 9 9 TAG1", "/stage/c");
    std::list<std::string> paths;
    EXPECT_EQ(0, db_->getImageDuplicateCopyFilePaths("TAG1", paths));
    EXPECT_EQ((std::list<std::string>{"/stage/a", "/stage/b", "/stage/c"}), paths);

    std::vector<std::string> pids;
    CurrentJobName::get()->setJobName("Job_7");
    say("@getRunningRmanSessionPid.sql KDR_Job_7", "123 abc 456");
    EXPECT_EQ(0, db_->getRmanSessionOSPids(pids));
    EXPECT_EQ((std::vector<std::string>{"123", "456"}), pids);
    CurrentJobName::get()->setJobName("");

    say("@getResetlogsChangeCount_11g.sql", "ORA-00942", -1);
    EXPECT_EQ(0, db_->queryResetlogsChangeCount());
    db_->setMajorVersion(19);
    say("@getResetlogsChangeCount.sql", "3");
    EXPECT_EQ(3, db_->queryResetlogsChangeCount());
}

// A datafile copy's name holds its tablespace's ("data_D-..._TS-<name>_FNO-..."), and a
// tablespace's name may hold blanks; the queries print one name a line.
TEST_F(InstanceTest, CopyNamesAreWholeLines)
{
    const std::string blank = "/stage/ora/datafile/data_D-ORCL_I-1234567890_TS-MY DATA_FNO-5_0fa1b2c3";
    const std::string plain = "/stage/ora/datafile/data_D-ORCL_I-1234567890_TS-USERS_FNO-4_0fa1b2c4";
    const struct {
        std::string answer;
        int rc;
        int returned;
        std::list<std::string> copies;
    } cases[] = {
        {blank + "\n" + plain, 0, 0, {blank, plain}},
        {"  " + blank + "   \r\n\n", 0, 0, {blank}},
        // SQL*Plus ends with 0 after a failed statement too.
        {blank + "\nORA-01219: database or pluggable database not open", 0, -1, {}},
        {"ORA-01034: ORACLE not available", 1, 1, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        say("@getObsoleteCopyNames.sql T1", c.answer, c.rc);
        std::list<std::string> obsolete;
        EXPECT_EQ(c.returned, db_->getObsoleteImageCopies("T1", obsolete)) << c.answer;
        EXPECT_EQ(c.copies, obsolete) << c.answer;

        say("@getDuplicateCopyFileNumbers.sql T1", "5");
        say("@getDuplicateCopyPaths.sql 5 5 T1", c.answer, c.rc);
        std::list<std::string> duplicates;
        EXPECT_EQ(c.returned, db_->getImageDuplicateCopyFilePaths("T1", duplicates)) << c.answer;
        EXPECT_EQ(c.copies, duplicates) << c.answer;
    }
}

TEST_F(InstanceTest, NoRowsIsAnEmptyList)
{
    // The helper's "no output" names no copy to delete and no session to end.
    std::list<std::string> list;
    std::string text = "kept";
    EXPECT_EQ(0, db_->getObsoleteImageCopies("T1", list));
    EXPECT_EQ(0, db_->getImageDuplicateCopyFilePaths("T1", list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0, db_->getObsoleteImageCopyFileNumber("T1", text));
    EXPECT_EQ("", text);
    CurrentJobName::get()->setJobName("Job_7");
    EXPECT_EQ(0, db_->cancelRmanJobs());
    CurrentJobName::get()->setJobName("");
    EXPECT_EQ(1, db_->queryArchivelogNextFTime("1 42"));
    EXPECT_EQ("", db_->getArchivelogNextFTime());
    EXPECT_FALSE(ran("@cancelRunningRmanSession.sql no"));
    say("@getArchivelogNextFTime.sql 1 42", "2024-01-02 03:04:05");
    EXPECT_EQ(0, db_->queryArchivelogNextFTime("1 42"));
    EXPECT_EQ("2024-01-02 03:04:05", db_->getArchivelogNextFTime());
}

// The helper's "no row" is its whole answer: a folder or a tablespace that holds the
// words in its name is a row like any other.
TEST_F(InstanceTest, RowsNamingTheNoRowWordsAreRows)
{
    const std::string folder = "/u01/no output";
    say("@datafileDeviceFS.sql", folder + "\n/u02/oradata");
    EXPECT_EQ(0, db_->queryDevices(false));
    EXPECT_EQ((std::list<std::string>{folder, "/u02/oradata"}), db_->getAffectedVolumes());

    SetUp();
    std::string spfile;
    say("@spFileDetail.sql", folder + "/spfileORCL.ora");
    EXPECT_EQ(0, db_->querySpfiles(spfile));
    EXPECT_TRUE(db_->hasSpfile());
    EXPECT_EQ(folder + "/spfileORCL.ora", db_->getSpfilepath());

    SetUp();
    const std::string copy = "/stage/ora/datafile/data_D-ORCL_I-1234567890_TS-no output_FNO-5_0fa1b2c3";
    say("@getObsoleteCopyNames.sql T1", copy);
    std::list<std::string> obsolete;
    EXPECT_EQ(0, db_->getObsoleteImageCopies("T1", obsolete));
    EXPECT_EQ((std::list<std::string>{copy}), obsolete);
}

// The helpers read the database's TNS-admin hint on every run: a credential check that
// fails beside a running job (a discovery pass, a second job) leaves the folder that its
// own options ask for, and removes only a hint that names another folder or that no
// option asks for.
TEST_F(InstanceTest, FailedCheckBesideAJobKeepsTheFolderBothAskFor)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder must be root's";
    TempDir install;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string saved = dirs.installDir();
    dirs.setInstallDir(install.path());
    fs::create_directories(install.file("kdr_scripts"));
    const std::string tns = install.file("tns"), other = install.file("other");
    fs::create_directories(tns);
    fs::create_directories(other);
    ::chmod(tns.c_str(), 0755);
    ::chmod(other.c_str(), 0755);
    const std::string hint = install.file("kdr_scripts/TNSADMIN_ORCL.tns");
    const struct {
        const char* what;
        std::string options;
        bool kept;
    } cases[] = {
        {"the same folder", "tnsadmindir#" + tns, true},
        {"another folder", "tnsadmindir#" + other, false},
        {"no folder", "", false},
    };
    for (const auto& c : cases) {
        SetUp();
        fs::remove(hint);
        db_->setOptions("tnsadmindir#" + tns);
        say("@validateCredentials.sql", "keldora");
        std::string result;
        ASSERT_TRUE(db_->validateCredentials(result)) << c.what << ": " << result;
        ASSERT_EQ(tns, TempDir::read(hint)) << c.what;

        OracleInstance beside("ORCL");
        auto accessor = std::make_unique<TableAccessor>();
        accessor->answers["@validateCredentials.sql"] = {0, "ORA-01017: invalid username/password; logon denied"};
        beside.setAccessor(std::move(accessor));
        beside.setOracleHome("/u01/h");
        beside.setOptions(c.options);
        EXPECT_FALSE(beside.validateCredentials(result)) << c.what;
        EXPECT_EQ(c.kept, fs::exists(hint)) << c.what;
        if (c.kept) {
            EXPECT_EQ(tns, TempDir::read(hint)) << c.what;
        }
    }
    dirs.setInstallDir(saved);
}

TEST_F(InstanceTest, NextFromTimeOfSeveralThreadsIsTheEarliest)
{
    say("@getArchivelogNextFTime.sql 1 42", "2024-01-02 03:04:05");
    say("@getArchivelogNextFTime.sql 2 7", "2024-01-01 23:00:00");
    say("@getArchivelogNextFTime.sql 3 9", "ORA-00942: table or view does not exist");
    const struct {
        const char* list;
        int rc;
        const char* time;
    } cases[] = {
        {"(1,42)", 0, "2024-01-02 03:04:05"},
        {"(1,42),(2,7)", 0, "2024-01-01 23:00:00"},
        {"(1,42),(3,9)", 0, "2024-01-02 03:04:05"},  // a thread without an answer is passed over
        {"(3,9)", 1, ""},
        {"(1,42),", 1, ""},
        {"(1,42)(2,7)", 1, ""},
        {"(1,42),(2,7);drop", 1, ""},
        {"(1, 42)", 1, ""},
    };
    for (const auto& c : cases) {
        db_->setArchivelogNextFTime("");
        EXPECT_EQ(c.rc, db_->queryArchivelogNextFTime(c.list)) << c.list;
        if (c.rc == 0) {
            EXPECT_EQ(c.time, db_->getArchivelogNextFTime()) << c.list;
        }
    }
}

TEST_F(InstanceTest, RefusedValuesRunNothing)
{
    std::list<std::string> list;
    std::map<int, int> logs;
    std::string text;
    uint64_t bytes = 0;
    db_->setOptions(kLogBackup);
    EXPECT_EQ(1, db_->unmountDnfsShare("server:/export:extra"));
    EXPECT_EQ(1, db_->unmountDnfsShare("no-colon"));
    EXPECT_EQ(1, db_->unmountDnfsShare("srv:/ex port"));
    EXPECT_EQ(1, db_->unmountDnfsShare("srv:/ex';drop"));
    EXPECT_EQ(-1, db_->terminateOracleSession("1,2; drop"));
    EXPECT_EQ("", db_->getOracleRunningSession("12 or 1=1"));
    EXPECT_EQ(-1, db_->getObsoleteImageCopies("tag' x", list));
    EXPECT_EQ(-1, db_->getDuplicateImageCopyFileNumber(std::string(31, 'a'), list));
    EXPECT_EQ(-1, db_->getObsoleteImageCopyFileNumber("a b", text));
    EXPECT_EQ(-1, db_->getArchivelogBackupTimeOnStaging("x\"y", text));
    EXPECT_EQ(-1, db_->getPrimaryArchivedLogDetails("2024-01-01') or 1=1--", "2024-01-02 00:00:00", logs));
    EXPECT_EQ(-1, db_->queryLastArchivelogBackupInputbytes("2024-01-01 00:00:00", "now", bytes));
    EXPECT_EQ(-1, db_->getArchivedlogFirstTime("2024-1-1 0:0:0", "2024-01-02 00:00:00", text));
    EXPECT_EQ(1, db_->queryArchivelogNextFTime("1; drop"));
    EXPECT_EQ(0u, db_->queryArchiveSize(std::string("yesterday")));
    EXPECT_EQ(-1, db_->stopDatabase("orcl;reboot", true));
    EXPECT_TRUE(table_->calls.empty());

    // Values the database itself hands back are checked too: a listing with one word that
    // is no session is no listing.
    CurrentJobName::get()->setJobName("Job_7");
    say("@getRunningRmanSessions.sql KDR_Job_7", "12,34 1,2;drop");
    say("@getPrimaryBaselineTime.sql", "2024-01-01') from dual;--");
    EXPECT_EQ(-1, db_->cancelRmanJobs());
    CurrentJobName::get()->setJobName("");
    EXPECT_EQ(-1, db_->getPrimaryBaselineTime(text, bytes));
    EXPECT_EQ((std::vector<std::string>{"@getRunningRmanSessions.sql KDR_Job_7", "@getPrimaryBaselineTime.sql"}),
              table_->calls);
}

// A cancel ends the RMAN sessions of the cancelled job's own command id, never those of
// another job; without a job name fit to stand in the query, none.
TEST_F(InstanceTest, CancelEndsOnlyTheCallingJobsRmanSessions)
{
    for (const char* job : {"", "Job'7", "Job 7", "Job_%", "$(id)"}) {
        SetUp();
        CurrentJobName::get()->setJobName(job);
        std::vector<std::string> pids;
        EXPECT_EQ(-1, db_->cancelRmanJobs()) << job;
        EXPECT_EQ(-1, db_->getRmanSessionOSPids(pids)) << job;
        EXPECT_TRUE(table_->calls.empty()) << job;
    }
    SetUp();
    CurrentJobName::get()->setJobName("Job_7.a-b");
    say("@getRunningRmanSessions.sql KDR_Job_7.a-b", "12,34\n56,78");
    EXPECT_EQ(0, db_->cancelRmanJobs());
    EXPECT_EQ((std::vector<std::string>{"@getRunningRmanSessions.sql KDR_Job_7.a-b", "@cancelRunningRmanSession.sql 12,34",
                                        "@cancelRunningRmanSession.sql 56,78"}),
              table_->calls);
    CurrentJobName::get()->setJobName("");
}

TEST_F(InstanceTest, StandAloneStartStopAndDataguard)
{
    EXPECT_EQ(0, db_->startDatabase());
    EXPECT_EQ(0, db_->stopDatabase());
    EXPECT_EQ((std::vector<std::string>{"startup", "shutdown immediate"}), table_->calls);

    // No broker monitor of this instance runs on this machine.
    table_->calls.clear();
    EXPECT_EQ(0, db_->cancelDataguardRecovery());
    EXPECT_FALSE(db_->turnedOffDGbroker());
    EXPECT_EQ(0, db_->resumeDataguardRecovery());
    EXPECT_EQ((std::vector<std::string>{"alter database recover managed standby database cancel",
                                        "ALTER DATABASE RECOVER MANAGED STANDBY DATABASE USING CURRENT LOGFILE "
                                        "DISCONNECT"}),
              table_->calls);
}

TEST_F(InstanceTest, ParameterFileCopies)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it writes the copy as root";
    TempDir dir;
    const std::string home = dir.path() + "/home";
    fs::create_directories(home + "/dbs");
    fs::create_directories(dir.path() + "/dest");
    db_->setOracleHome(home);
    const std::string dest = dir.path() + "/dest";
    const std::string target = dest + "/T1_backup.ora";
    std::string result;

    // With a server parameter file the database writes the copy.
    db_->setHasSpfile(true);
    EXPECT_EQ(0, db_->createPfile("root", dest, "", "T1", false, false, result));
    EXPECT_EQ((std::vector<std::string>{"create pfile='" + target + "' from spfile"}), table_->calls);
    // SQL*Plus ends with 0 when the database could not write the file.
    say("create pfile='" + target + "' from spfile", "ORA-27040: file create error, unable to create file");
    EXPECT_EQ(5551, db_->createPfile("root", dest, "", "T1", false, false, result));

    // None at the default place: 5551.
    db_->setHasSpfile(false);
    EXPECT_EQ(5551, db_->createPfile("root", dest, "", "T1", false, false, result));

    // An IFILE named in quotes is read; a planted link in its place is not followed.
    const std::string included = dir.write("inc.ora", "db_block_size=8192");
    dir.write("secret", "password=hunter2");
    fs::create_symlink(dir.file("secret"), dir.file("link.ora"));
    dir.write("home/dbs/initORCL.ora", "db_name=ORCL\nIFILE='" + included + "'\nifile = x\nIFILE=" +
                                           dir.file("link.ora") + "\nIFILE=" + dir.file("missing.ora") + "\n");
    std::string pfile;
    EXPECT_EQ(0, db_->getPfilePath(pfile));
    EXPECT_EQ(home + "/dbs/initORCL.ora", pfile);
    fs::create_symlink(dir.file("secret"), target);  // a planted target is replaced, not written through
    {
        LogCapture log;
        EXPECT_EQ(0, db_->createPfile("root", dest, "", "T1", false, false, result));
        EXPECT_EQ(std::string::npos, log.text().find("db_block_size")) << "contents logged";
    }
    EXPECT_EQ("db_name=ORCL\ndb_block_size=8192\nifile = x\n", TempDir::read(target));
    EXPECT_EQ("password=hunter2", TempDir::read(dir.file("secret")));
    EXPECT_FALSE(fs::is_symlink(target));

    // The default parameter file itself is read neither through a link nor when it is not
    // the database owner's.
    fs::remove(home + "/dbs/initORCL.ora");
    fs::create_symlink(dir.file("secret"), home + "/dbs/initORCL.ora");
    EXPECT_EQ(5551, db_->createPfile("root", dest, "", "T1", false, false, result));
    EXPECT_EQ(std::string::npos, TempDir::read(target).find("hunter2"));
    fs::remove(home + "/dbs/initORCL.ora");
    dir.write("home/dbs/initORCL.ora", "db_name=ORCL\n");
    ASSERT_EQ(0, ::chown((home + "/dbs/initORCL.ora").c_str(), 65534, 65534));
    EXPECT_EQ(5551, db_->createPfile("root", dest, "", "T1", false, false, result));
    ASSERT_EQ(0, ::chown((home + "/dbs/initORCL.ora").c_str(), 0, 0));

    // Without IFILE the default file is copied; a quote in the target is refused.
    dir.write("home/dbs/initORCL.ora", "db_name=ORCL\n");
    EXPECT_EQ(0, db_->createPfile("root", dest, "", "T1", false, false, result));
    EXPECT_EQ("db_name=ORCL\n", TempDir::read(target));
    EXPECT_EQ(5551, db_->createPfile("root", dir.path() + "/it's", "", "T1", false, false, result));
}

// An image taken without BEGIN BACKUP (a standby's) has no file in backup mode: END BACKUP
// says so and the mount is all the recovery needs; any other error still fails it.
TEST_F(InstanceTest, MountEndBackupOfAnImageWithNoFileInBackupMode)
{
    const std::string started = "ORACLE instance started.\nDatabase mounted.\n";
    const std::string ended = "alter database end backup\n*\nERROR at line 1:\n";
    const struct {
        std::string out;
        int expected;
    } cases[] = {
        {started + "Database altered.\n", 0},
        {started + ended + "ORA-01142: cannot end online backup - none of the files are in backup\n", 0},
        {"ORA-00205: error in identifying control file, check alert log for more info\n" + ended +
             "ORA-01142: cannot end online backup - none of the files are in backup\n",
         -1},
        {started + ended + "ORA-01109: database not open\n", -1},
    };
    for (const auto& c : cases) {
        say("@mountEndBackup.sql", c.out);
        EXPECT_EQ(c.expected, db_->mountEndBackup()) << c.out;
    }
}

// The undo catalogue of a database that answers no dictionary view (a mounted standby whose
// primary is not known) comes from the instances' parameters; any other failure stays one.
TEST_F(InstanceTest, UndoCatalogOfAMountedDatabase)
{
    const std::string mounted =
        "select distinct trim(con_id), value from gv$parameter where name = 'undo_tablespace' and value is not null";
    const std::string notOpen =
        "ERROR at line 1:\nORA-01219: database or pluggable database not open: queries allowed on fixed tables or "
        "views only";
    const struct {
        const char* name;
        std::string catalog;
        std::string parameters;
        int rc;
        std::string out;
        bool asksParameters;
    } rows[] = {
        {"open", "1 UNDOTBS1\n3 UNDOTBS1", "", 0, "1 UNDOTBS1\n3 UNDOTBS1", false},
        {"mounted", notOpen, "0 UNDOTBS1\n0 UNDOTBS2", 0, "0 UNDOTBS1\n0 UNDOTBS2", true},
        {"mounted, parameters refused too", notOpen, "ORA-01034: ORACLE not available", -1,
         "ORA-01034: ORACLE not available", true},
        {"another error", "ORA-01031: insufficient privileges", "", -1, "ORA-01031: insufficient privileges", false},
    };
    for (const auto& r : rows) {
        InstanceTest::SetUp();
        db_->setMajorVersion(19);
        say("@undoCatalog.sql", r.catalog);
        if (!r.parameters.empty())
            say(mounted, r.parameters);
        std::string out;
        EXPECT_EQ(r.rc, db_->getUndoInfo(out)) << r.name;
        EXPECT_EQ(r.out, out) << r.name;
        EXPECT_EQ(r.asksParameters, ran(mounted)) << r.name;
    }
}
