// Every number and name the provider reads from SQL*Plus or RMAN, fed what a real host
// prints in place of a value: an Oracle error, a SQL*Plus error, a number past NUMWIDTH
// and nothing at all. Each must be a failure, never a value.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "providers/oracle/host/tests/NoProcesses.h"

namespace {

// Answers every statement and script with one text, SQL*Plus's exit status 0.
class OneAnswer : public OracleMgrAccessor {
public:
    explicit OneAnswer(std::string text) : text_(std::move(text)) {}
    // The statement is ignored, so a reader that issues several queries gets the same text for
    // each. With a return of 0, the text itself is the only sign that something went wrong.
    int executeSqlScript(const std::string&, const std::string&, std::string& result, const std::string&) override
    {
        result = text_;
        return 0;
    }
    int executeSqlQuery(const std::string&, const std::string&, std::string& result, const std::string&) override
    {
        result = text_;
        return 0;
    }

private:
    std::string text_;
};

// Each answer tempts a different kind of careless reading. A parser that stops at the first odd
// character would make 1 out of "1.2346E+10", a reader of names would keep the whole error text,
// and one that counts lines would find a row in the errors.
const char* const kAnswers[] = {
    "ORA-01219: database or pluggable database not open: queries allowed on fixed tables or views only",
    "SP2-0310: unable to open file \"/kdr/kdr_scripts/x.sql\"",
    "1.2346E+10",
    "",
};

// Builds a new instance for each call, so nothing an earlier answer left in its members can reach
// the next reading. The instance takes over the accessor through the unique_ptr.
std::shared_ptr<OracleInstance> database(const std::string& answer)
{
    auto db = std::make_shared<OracleInstance>("ORCL");
    db->setAccessor(std::make_unique<OneAnswer>(answer));
    db->setOracleHome("/u01/h");
    return db;
}

// What a reader leaves behind: the value it read, or what stood there before.
using Reader = std::function<std::string(const std::string& answer)>;

std::string num(uint64_t v) { return std::to_string(v); }

// One reader under test. The name labels failures, and expectNeverAValue also matches it to exempt
// the "RMAN status" row from the empty answer, so renaming that row would bring the exemption to
// an end.
struct Row {
    const char* name;
    Reader read;
};

// Each row flattens whatever its reader returns, fills in or stores into one string, so a single
// comparison serves them all. Return codes are mostly reduced to success or failure, because the
// exact code is not the point. The lambdas capture by copy, which lets the rows outlive this
// function.
std::vector<Row> instanceRows()
{
    auto on = [](const std::string& a) { return database(a); };
    return {
        {"log mode", [=](const std::string& a) { auto db = on(a); db->queryLogMode(); std::string m; db->getLogMode(m); return m; }},
        {"block change tracking", [=](const std::string& a) { auto db = on(a); db->queryBctStatus(); return db->getBctStatus(); }},
        {"server parameter file", [=](const std::string& a) {
             // Looks at all three places the answer could settle: the out parameter, the stored
             // path and the flag.
             auto db = on(a); std::string f; db->querySpfiles(f); return f + "|" + db->getSpfilepath() + "|" + std::to_string(db->hasSpfile()); }},
        {"ASM or file system", [=](const std::string& a) {
             auto db = on(a); return std::to_string(db->queryASMInstance()) + std::to_string(db->isASMInstance()); }},
        {"incarnation", [=](const std::string& a) { auto db = on(a); db->queryIncarnation(); return std::to_string(db->getIncarnation()); }},
        {"block corruption", [=](const std::string& a) { auto db = on(a); db->queryBlockCorruption(); return std::to_string(db->getBlockCorruption()); }},
        {"database sizes", [=](const std::string& a) {
             // The open mode is normally something read from the database, as the
             // processDataguardInfo row shows. This row does not run that step, so the mode is set
             // by hand before the sizes are queried.
             auto db = on(a); db->setOpenMode("READ WRITE"); const int rc = db->querySize();
             // The sizes are printed next to the return code, so a size stored in spite of a
             // failure is noticed as well.
             return std::to_string(rc == 0) + num(db->getTotalCurrentSize()) + "/" + num(db->getFreeSize()) + "/" + num(db->getTotalMaxSize()); }},
        {"daily archived-log size", [=](const std::string& a) {
             // The archived-log readers get their options first, with the type set to log. The log
             // history and archive size rows below do the same.
             auto db = on(a); db->setOptions("<o quorvanetype=\"log\"/>"); db->estimateDailyArhivedLogSize(); return num(db->getEstDailyArchLogSize()); }},
        {"product properties", [=](const std::string& a) {
             // Many members are filled by this one call, so they are joined with separators.
             // Without them 1 and 23 would look the same as 12 and 3.
             auto db = on(a); db->queryProductProperties(false); std::string v; db->getVersion(v);
             return v + "|" + std::to_string(db->getNumberOfTablespaces()) + "|" + std::to_string(db->getNumberOfDatafiles()) + "|" +
                    db->getDBID() + "|" + num(db->getTempTbsSize()) + "|" + std::to_string(db->getCellCount()) + "|" +
                    std::to_string(db->getNumberOfRedo()) + "|" + num(db->getRedoSize()) + "|" + db->getFRA(); }},
        {"role, open mode, primary name", [=](const std::string& a) {
             auto db = on(a); db->processDataguardInfo(); return db->getDatabaseRole() + "|" + db->getOpenMode() + "|" + db->getPrimaryName(); }},
        {"disk groups", [=](const std::string& a) { auto db = on(a); db->queryDiskgroups(); return std::to_string(db->getDiskgroups().size()); }},
        {"datafile devices", [=](const std::string& a) { auto db = on(a); db->queryDevices(false); return std::to_string(db->getAffectedVolumes().size()); }},
        {"managed file names", [=](const std::string& a) { auto db = on(a); db->setUseOMF(true); db->processOMF(); return std::to_string(db->useOMF()); }},
        {"wallet folder", [=](const std::string& a) { auto db = on(a); std::string w; db->getWalletlocation(w); return w; }},
        {"recovery area log folder", [=](const std::string& a) { auto db = on(a); std::string d; db->getFraArchivelogDirectory(d); return d; }},
        {"log history days", [=](const std::string& a) {
             auto db = on(a); db->setOptions("<o quorvanetype=\"log\"/>"); return num(db->queryArchiveHistoryDays()); }},
        {"archived-log size from a time", [=](const std::string& a) {
             auto db = on(a); db->setOptions("<o quorvanetype=\"log\"/>"); return num(db->queryArchiveSize(std::string("2024-01-05 10:00:00"))); }},
        {"archived-log size over a retention", [=](const std::string& a) {
             auto db = on(a); db->setOptions("<o quorvanetype=\"log\"/>"); return num(db->queryArchiveSize(3)); }},
        {"log backup input bytes", [=](const std::string& a) {
             // The 7 is a marker that none of the answers contains. Whether a failing reader
             // leaves it alone or resets it to 0, it has to do the same for every bad answer.
             auto db = on(a); uint64_t b = 7; const int rc = db->queryLastArchivelogBackupInputbytes("2024-01-05 10:00:00", "2024-01-05 11:00:00", b);
             return std::to_string(rc == 0) + num(b); }},
        {"primary baseline time", [=](const std::string& a) {
             auto db = on(a); std::string t; uint64_t s = 7; const int rc = db->getPrimaryBaselineTime(t, s); return std::to_string(rc == 0) + num(s); }},
        {"archive reference time", [=](const std::string& a) { auto db = on(a); db->queryArchiveRefTime(); return num(db->getArchiveRefTime()); }},
        {"next archived-log time", [=](const std::string& a) {
             // Here the return code is kept in full, so a different code for a different bad
             // answer would also count as a mismatch.
             auto db = on(a); const int rc = db->queryArchivelogNextFTime("1 10"); return std::to_string(rc) + db->getArchivelogNextFTime(); }},
        {"resetlogs count", [=](const std::string& a) { auto db = on(a); return std::to_string(db->queryResetlogsChangeCount()); }},
        {"cluster members", [=](const std::string& a) {
             // The clustered flag is set first so that the cluster reading is tried on an instance
             // marked as a member of one.
             auto db = on(a); db->setClustered(true); db->processRACInfo(); return std::to_string(db->getRACInstances().size()); }},
        {"credential check", [=](const std::string& a) { auto db = on(a); std::string m; return std::to_string(db->validateCredentials(m)); }},
        {"database id", [=](const std::string& a) { auto db = on(a); std::string id; const int rc = db->queryDBID(id); return std::to_string(rc == 0) + id; }},
        {"datafile moves running", [=](const std::string& a) { auto db = on(a); return std::to_string(db->dataMigrationRunning()); }},
        {"running RMAN sessions", [=](const std::string& a) {
             auto db = on(a); std::list<std::string> s; db->getRunningRmanSessions(s); return std::to_string(s.size()); }},
        {"archived logs", [=](const std::string& a) { return std::to_string(on(a)->queryArchivedLogs()); }},
        {"standby applied-log time", [=](const std::string& a) {
             // The role is set by hand because this row does not run the query that would read it.
             auto db = on(a); db->setDatabaseRole("PHYSICAL STANDBY"); std::string t; const int rc = db->queryDGDBLogMaxAppliedTime(t);
             return std::to_string(rc == 0) + t; }},
    };
}

// The proxy has an accessor of its own besides that of the instance. Both get the same text, so it
// makes no difference which of the two a reader goes through.
std::shared_ptr<RMANProxy> proxyAnswering(const std::string& answer)
{
    auto db = database(answer);
    auto proxy = std::make_shared<RMANProxy>(db, std::make_shared<RmanBackupOptions>(2, "/stage", "ORCL_T", "/var/kdr/log/ORCL_rman.log"));
    proxy->setAccessor(new OneAnswer(answer));
    return proxy;
}

// The same flattening as in instanceRows, with a new proxy and instance for each reading. For the
// queries that fill a text, mostly just success or failure is kept.
std::vector<Row> rmanRows()
{
    auto on = [](const std::string& a) { return proxyAnswering(a); };
    return {
        {"bytes RMAN wrote", [=](const std::string& a) {
             // The marker 7 serves the same purpose as in the instance rows.
             uint64_t b = 7; const bool ok = on(a)->getRmanOutputBytes("20240105100000", b); return std::to_string(ok) + num(b); }},
        {"RMAN running", [=](const std::string& a) { return std::to_string(on(a)->isRmanRunning()); }},
        {"critical RMAN errors", [=](const std::string& a) { std::string m; return std::to_string(on(a)->checkRmanOutput(m)); }},
        {"retriable RMAN errors", [=](const std::string& a) { return std::to_string(on(a)->hasRetriableErrorInLog()); }},
        {"ignorable RMAN errors", [=](const std::string& a) { return std::to_string(on(a)->hasIgnorableErrorInLog()); }},
        {"last archived-log completion", [=](const std::string& a) { return num(on(a)->getArchivelogCompletionTime()); }},
        {"files in backup mode", [=](const std::string& a) { return std::to_string(on(a)->inHotBackupMode()); }},
        {"database release", [=](const std::string& a) { return on(a)->getOracleDBVersion(); }},
        {"other tags", [=](const std::string& a) { std::string t; on(a)->getRmanTag("20240105100000", t); return t; }},
        {"level 1 backup map", [=](const std::string& a) {
             // The size of the map is enough: an error text taken for a backup row would leave an
             // entry behind.
             std::map<std::string, std::string> m; on(a)->getLevel1BackupToDatafileMapping("ORCL_T", m); return std::to_string(m.size()); }},
        {"copies of the tag", [=](const std::string& a) { std::string r; return std::to_string(on(a)->isImageCopyExists("ORCL_T", r) == 0); }},
        {"RMAN status", [=](const std::string& a) { std::string s; return std::to_string(on(a)->getRmanStatus(s) == 0); }},
        {"database clock", [=](const std::string& a) { std::string s; return std::to_string(on(a)->getSystemDate(s) == 0); }},
        {"log sequences", [=](const std::string& a) { std::string s; return std::to_string(on(a)->getLogSequenceNumber(s, false) == 0); }},
        {"log point in time", [=](const std::string& a) { std::string s; return std::to_string(on(a)->getLogPointInTime("1", "2", "3", s) == 0); }},
    };
}

class Readers : public ::testing::Test {
protected:
    // Runs before each test of this fixture, and the last argument replaces a value the
    // environment may already hold.
    void SetUp() override { ::setenv("KDR_TEST_TIMESCALE", "0.001", 1); }
};

// The reader's result for each hostile answer is the one it gives when it reads nothing
// (a query that failed outright).
void expectNeverAValue(const std::vector<Row>& rows)
{
    // The baseline comes from the row itself, so no table of expected failure results is needed,
    // and a reader may fail with "", 0, -1 or a marker left in place. It goes through the same
    // accessor and also has status 0. A reader that passed the text on is caught because ORA-01034
    // and ORA-01219 differ; one that counted lines would give 1 for the baseline but 0 for the
    // empty answer.
    for (const Row& row : rows) {
        // Read again for each row, on objects that are not reused for the answers below.
        const std::string failed = row.read("ORA-01034: ORACLE not available");
        for (const char* answer : kAnswers) {
            if (*answer == '\0' && std::string(row.name) == "RMAN status")
                continue;  // a status is a text; "" is no row, which the caller sees as such
            EXPECT_EQ(failed, row.read(answer)) << row.name << " fed \"" << answer << "\"";
        }
    }
}

TEST_F(Readers, InstanceReadersNeverTakeAnErrorOrAPartNumberForAValue) { expectNeverAValue(instanceRows()); }

TEST_F(Readers, RmanDriverReadersNeverTakeAnErrorOrAPartNumberForAValue) { expectNeverAValue(rmanRows()); }

// The baseline above is only worth something when the readers do read good answers.
TEST_F(Readers, GoodAnswersAreRead)
{
    uint64_t bytes = 0;
    // The lines of the answer are added up: 12345678901 + 0 + 1 = 12345678902, which also needs
    // more than 32 bits.
    EXPECT_TRUE(proxyAnswering("12345678901\n0\n1")->getRmanOutputBytes("20240105100000", bytes));
    EXPECT_EQ(12345678902u, bytes);
    auto db = database("12345678901");
    // Set before the query, as in the sizes row. Every query gets the same single number, which is
    // why the current and the maximum size are equal here.
    db->setOpenMode("READ WRITE");
    EXPECT_EQ(0, db->querySize());
    EXPECT_EQ(12345678901u, db->getTotalCurrentSize());
    EXPECT_EQ(12345678901u, db->getTotalMaxSize());
    auto inc = database("3");
    inc->queryIncarnation();
    EXPECT_EQ(3, inc->getIncarnation());
    std::string m;
    // This word is the answer that the credential check accepts as proof that a statement really
    // ran.
    EXPECT_TRUE(database("keldora")->validateCredentials(m));
    // An archived log is a name, a time and a size on one line. Both a file system name and an ASM
    // name with its dotted suffix have to pass.
    EXPECT_EQ(0, database("/u01/arch/1_10.arc 2024-01-05_10:00:00 10737418240\n"
                          "+FRA/ORCL/ARCHIVELOG/2024_01_05/thread_1_seq_11.262 2024-01-05_10:30:00 512")
                     ->queryArchivedLogs());
    // "no output" is what framedAnswer returns for an empty frame, so having no logs is a success,
    // unlike the empty answer of a failed query.
    EXPECT_EQ(0, database("no output")->queryArchivedLogs());
    // The size is missing from this line, and an incomplete line fails the reading.
    EXPECT_EQ(-1, database("/u01/arch/1_10.arc 2024-01-05_10:00:00")->queryArchivedLogs());
    // The number is in seconds since 1970 and is handed on unchanged; it is 2024-01-05 10:00:00
    // UTC.
    EXPECT_EQ(1704448800u, proxyAnswering("1704448800")->getArchivelogCompletionTime());
}

// Tries the two helpers directly, without an instance, so a failure here points at the reading
// rule and not at one of the readers.
TEST(ReadingRule, ErrorLinesAndWholeNumbers)
{
    using oracle_runs::errorLine;
    // The error code has to open its line once leading blanks are dropped, and the result comes
    // without the line ending. An ORA- code in the middle of a line, as in the last case, is
    // ordinary text.
    EXPECT_EQ("ORA-01219: not open", errorLine("  \nORA-01219: not open\r\n"));
    EXPECT_EQ("SP2-0640: Not connected", errorLine("x\n SP2-0640: Not connected"));
    EXPECT_EQ("RMAN-03002: failure", errorLine("RMAN-03002: failure"));
    EXPECT_EQ("", errorLine("12345\nvalue ORA-00000 inside a name"));
    uint64_t v = 0;
    // Blanks and line ends around a number are accepted. The value is the largest that 64 bits
    // hold, and the first entry of the list below is one more.
    EXPECT_TRUE(oracle_runs::wholeU64(" 18446744073709551615\n", v));
    EXPECT_EQ(UINT64_MAX, v);
    // Each entry breaks the rule in its own way: too large, an exponent, trailing words, a sign,
    // nothing at all, hexadecimal, and two numbers on two lines.
    for (const char* bad : {"18446744073709551616", "1.2346E+10", "12 rows", "-1", "", "0x10", "12\n13"})
        EXPECT_FALSE(oracle_runs::wholeU64(bad, v)) << bad;
    int i = 0;
    EXPECT_TRUE(oracle_runs::wholeInt("-12", i));
    EXPECT_EQ(-12, i);
    // One more than a 32-bit int can hold, so it is refused and not wrapped to a negative number.
    EXPECT_FALSE(oracle_runs::wholeInt("2147483648", i));
}

// What glogin.sql or login.sql print around the helper's framed answer is no part of it.
TEST(FramedAnswer, OnlyTheCommandsOwnLines)
{
    // An answer without markers is taken whole, and a frame with nothing in it becomes "no
    // output". Blanks are trimmed at the two ends only, so "  12\n 13" becomes "12\n 13". The
    // login error printed ahead of the frame is kept when the frame itself holds "Not connected",
    // because it names the cause. In the last case the frame holds a value, and the complaint
    // before it is dropped.
    struct Case {
        const char* out;
        const char* answer;
    } cases[] = {
        {"keldora", "keldora"},
        {"Connected to PROD\nKDR_RESULT_BEGIN\nkeldora\nKDR_RESULT_END\nBye from login.sql", "keldora"},
        {"Welcome\nKDR_RESULT_BEGIN\nKDR_RESULT_END\n", "no output"},
        {"KDR_RESULT_BEGIN\n  12\n 13\nKDR_RESULT_END", "12\n 13"},
        {"ERROR:\nORA-01017: invalid username/password; logon denied\n\nKDR_RESULT_BEGIN\nSP2-0640: Not connected\n"
         "KDR_RESULT_END",
         "ERROR:\nORA-01017: invalid username/password; logon denied\nSP2-0640: Not connected"},
        {"SP2-0310: unable to open file \"x.sql\"\nKDR_RESULT_BEGIN\n42\nKDR_RESULT_END", "42"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, OracleMgrAccessor::framedAnswer(c.out)) << c.out;
}

}  // namespace
