/*
 * Checks the Oracle backup manager from option text to the files it leaves between runs. Option
 * text of the form key#value, joined by "|", goes through TestMgr, and the tests look at the
 * resulting options, the generated RMAN commands and the staging sizes. Metadata tests feed open
 * streams to the read-back and look at the instance and backup piece it fills. The last groups
 * work on real files in temporary folders: the dependency track file and the hold point's spin
 * file. Those tests change process-wide state, the ASMInstance pointer and the AgentDirs folder,
 * and must put it back before they end.
 */
#include <gtest/gtest.h>

#include "providers/oracle/host/tests/OracleTestKeys.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/asminit/InitializeASM.h"
#include "framework/src/tests/StubJobSession.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("OracleBackupMgr.TrackFileLosesOnlyTheDatabasesLines:OracleBackupMgr.ReplayTakesATrackFileOnlyFromAFolderOfRoot:"
               "OracleBackupMgr.ReplayOfTheTrackFileTakesTheBackupsLock");

namespace {

// The ull suffix makes this a 64-bit value, so products in the size tables such as 500 * GiB do
// not overflow an int.
const uint64_t GiB = 1ull << 30;

// A manager for a fixed database, PROD, built on a fresh OracleInstance so that no test sees
// values another one set. The using-declaration makes setStagingdiskSize callable from the tests.
class TestMgr : public OracleDbBackupMgr {
public:
    TestMgr() : OracleDbBackupMgr(std::make_shared<OracleInstance>("PROD"))
    {
        // The read-back tests fetch this piece through getBackupPiece() and dereference it, so it
        // has to exist before any metadata is applied.
        backupPiece_ = std::make_shared<OracleBackupPiece>();
    }
    using OracleBackupMgr::setStagingdiskSize;
};

// Parses the text with a throwaway manager and hands out only the options, which the shared
// pointer keeps alive after the manager is gone. The return code is checked with EXPECT because
// gtest's ASSERT macros do not compile in a function that returns a value.
std::shared_ptr<RmanBackupOptions> options(const std::string& text)
{
    TestMgr mgr;
    EXPECT_EQ(0, mgr.processingOptions("PROD", text));
    return mgr.getRmanOptions();
}

TEST(OracleBackupMgrOptions, DefaultsWithoutKeys)
{
    TestMgr mgr;
    // Set before parsing, so the last check proves that option text without a mount point leaves
    // the earlier value alone.
    mgr.setMountpoint("/keep");
    mgr.processingOptions("PROD", "unrelated#1");
    const auto o = mgr.getRmanOptions();
    EXPECT_EQ(o->getNumberOfChannels(), 2);
    EXPECT_EQ(o->getNumberOfArchiveChannels(), 2);
    EXPECT_EQ(o->getRmanLog(), "/var/kdr/log/PROD_rman.log");
    EXPECT_FALSE(o->restoreValidateEnabled());
    EXPECT_FALSE(o->skipInaccessibleLogs());
    EXPECT_TRUE(o->failOnSwitchlogFailure());
    EXPECT_FALSE(o->useCatalogDB());
    EXPECT_FALSE(o->hasFinerOption());
    EXPECT_FALSE(o->isLogbackup());
    EXPECT_EQ(o->getWalletfullpath(), "");
    EXPECT_EQ(o->getfilesperset(), 0);
    EXPECT_EQ(o->getSectionsize(), 0);
    EXPECT_EQ(o->getRmanRate(), 0);
    EXPECT_EQ(o->getTag(), "");
    EXPECT_EQ(mgr.getMountpoint(), "/keep");
}

// Channel counts are read from the leading digits: "4x" gives 4, while "abc", 0 and -3 all end up
// as 1. Of two entries with the same key the first one counts. In "wallet#numberofchannels#7" the
// key's name is part of the wallet's value, so it is no entry of its own and the default of 2
// stays.
TEST(OracleBackupMgrOptions, NumbersAndFirstEntry)
{
    struct Case {
        const char* text;
        int channels;
    } cases[] = {
        {"numberofchannels#4x", 4},
        {"numberofchannels#abc", 1},
        {"numberofchannels#0", 1},
        {"numberofchannels#-3", 1},
        {"numberofchannels#3|numberofchannels#5", 3},
        {"wallet#numberofchannels#7", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(options(c.text)->getNumberOfChannels(), c.channels) << c.text;
    const auto o = options("filesperset#8|sectionsize#100|rmanrate#2048|numberofarchivechannels#3");
    EXPECT_EQ(o->getfilesperset(), 8);
    EXPECT_EQ(o->getSectionsize(), 100);
    EXPECT_EQ(o->getRmanRate(), 2048);
    EXPECT_EQ(o->getNumberOfArchiveChannels(), 3);
}

// Flag values are compared with case, so "Log" and "TRUE" switch nothing on. Database and user
// without a password do not turn the catalog on. The empty item between two commas in the notskip
// list is dropped.
TEST(OracleBackupMgrOptions, ExactFlagsCatalogAndFineGrain)
{
    EXPECT_FALSE(options("quorvanetype#Log")->isLogbackup());
    EXPECT_TRUE(options("quorvanetype#log")->isLogbackup());
    EXPECT_FALSE(options("donotuncatalog#TRUE")->donotUncatalog());
    EXPECT_TRUE(options("donotuncatalog#true")->donotUncatalog());
    EXPECT_FALSE(options("catalogdb#rcat|cataloguser#rman")->useCatalogDB());
    // The password is passed encrypted and encoded, and must come out of the options as plain text
    // again.
    const auto cat = options("catalogdb#rcat|cataloguser#rman|catalogpassword#" + EncHelper::encryptEncodeAes256("pw"));
    ASSERT_TRUE(cat->useCatalogDB());
    EXPECT_EQ(cat->getCatalogDBSid(), "rcat");
    EXPECT_EQ(cat->getCatalogDBPwd(), "pw");
    auto fine = options("notskip#offline,,inaccessible");
    EXPECT_EQ(fine->getFinerOptions(), (std::vector<std::string>{"offline", "inaccessible"}));
}

// Three forms of the log location: an empty value falls back to the default path, a file path is
// taken as it is, and an existing folder gets the database's own file name, PROD_rman.log,
// appended.
TEST(OracleBackupMgrOptions, RmanLogLocation)
{
    EXPECT_EQ(options("rmanloglocation#")->getRmanLog(), "/var/kdr/log/PROD_rman.log");
    EXPECT_EQ(options("rmanloglocation#/var/kdr/log/mine.log")->getRmanLog(), "/var/kdr/log/mine.log");
    // The folder has to exist for its case to be chosen. mkdtemp replaces the X characters in
    // place, which is why this is a writable array and not a pointer to a literal.
    char dir[] = "/tmp/oralogXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    EXPECT_EQ(options(std::string("rmanloglocation#") + dir)->getRmanLog(), std::string(dir) + "/PROD_rman.log");
    rmdir(dir);
}

// The job's "notskip" list names the kinds of datafile its backup must not skip: offline
// files are then copied like the others, at level 0 and level 1 alike.
TEST(OracleBackupMgrOptions, NotSkipReachesTheImageCopyCommands)
{
    struct Case {
        const char* text;
        bool skipsOffline;
    } cases[] = {
        {"unrelated#1", true},
        {"notskip#inaccessible", true},
        {"notskip#offline", false},
        {"notskip#inaccessible,offline", false},
        {"notskip#", true},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<RmanBackupOptions> o = options(c.text);
        // The level 1 recover command must quote exactly this tag, which the last check of the
        // loop looks for.
        o->setTag("PROD_");
        auto db = std::make_shared<OracleInstance>("PROD");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        RMANProxy proxy(db, o);
        const std::string level0 = proxy.generateBackupElementsCmd("0");
        const std::string level1 = proxy.generateBackupElementsCmd("1");
        EXPECT_EQ(c.skipsOffline, level0.find("skip offline") != std::string::npos) << c.text << ": " << level0;
        EXPECT_EQ(c.skipsOffline, level1.find("skip offline") != std::string::npos) << c.text << ": " << level1;
        // A find result of 0 means that the command starts with this text, which is stricter than
        // merely containing it.
        EXPECT_EQ(0u, level0.find("backup incremental level 0 as copy ")) << level0;
        EXPECT_NE(std::string::npos, level1.find("recover copy of database with tag 'PROD_';")) << level1;
    }
}

// firstInvalidOption gives the key whose value is refused, or an empty string when the text
// passes. The rows sit on both sides of a limit: nine digits pass for archivebackuptime and ten do
// not, 255 channels pass and 256 do not. 4294967297 is 2^32 + 1, which would shrink to a
// harmless-looking 1 if it were cut to 32 bits. One wrong item refuses the whole notskip list, and
// paths containing ".." or, for the wallet, relative ones are refused. An empty value passes.
TEST(OracleBackupMgrOptions, ValuesThatReachRmanOrSqlAreChecked)
{
    struct Case {
        const char* text;
        const char* invalid;
    } cases[] = {
        {"archivebackuptime#1;x", "archivebackuptime"},
        {"archivebackuptime#1234567890", "archivebackuptime"},
        {"archivebackuptime#123456789", ""},
        {"logpurgeretention#2 days", "logpurgeretention"},
        {"logpurgeretentionnum#3", ""},
        {"catalogdb#rcat'x", "catalogdb"},
        {"cataloguser#rman@db", "cataloguser"},
        {"catalogdb#host:1521/rcat.example", ""},
        {"notskip#offline,readonly", ""},
        {"notskip#offline,Read", "notskip"},
        {"wallet#/u01/wallet", ""},
        {"wallet#/u01/../etc", "wallet"},
        {"wallet#rel/path", "wallet"},
        {"rmanloglocation#/var/kdr/log/x.log", ""},
        {"rmanloglocation#/var/kdr/log", ""},
        {"rmanloglocation#/etc/x.log", "rmanloglocation"},
        {"rmanloglocation#/var/kdr/log/../x.log", "rmanloglocation"},
        {"archivebackuptime#", ""},
        {"numberofchannels#255", ""},
        {"numberofchannels#256", "numberofchannels"},
        {"numberofarchivechannels#4294967297", "numberofarchivechannels"},
        {"numberofarchivechannels#-4", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(OracleBackupMgr::firstInvalidOption(c.text), c.invalid) << c.text;
}

// The option counts in GiB. The calls share one manager and build on each other: 10 is stored,
// then an empty value returns 0 but keeps it, and a missing key returns -1 and keeps it too. Text
// that is no number returns 0 yet sets the size to 0, so the return code alone does not tell that
// a size was taken.
TEST(OracleBackupMgr, StagingDiskSizeOption)
{
    TestMgr mgr;
    EXPECT_EQ(0, mgr.setStagingdiskSize("stagingdisksize#10", "stagingdisksize"));
    EXPECT_EQ(mgr.getStagingdiskSize(), 10 * GiB);
    EXPECT_EQ(0, mgr.setStagingdiskSize("stagingdisksize#", "stagingdisksize"));
    EXPECT_EQ(mgr.getStagingdiskSize(), 10 * GiB);
    EXPECT_EQ(-1, mgr.setStagingdiskSize("other#3", "stagingdisksize"));
    EXPECT_EQ(mgr.getStagingdiskSize(), 10 * GiB);
    EXPECT_EQ(0, mgr.setStagingdiskSize("stagingdisksize#abc", "stagingdisksize"));
    EXPECT_EQ(mgr.getStagingdiskSize(), 0u);
    // This call takes the whole option text. The text has no file system type, so the type stays
    // empty while the size is still applied.
    EXPECT_EQ(0, mgr.setCustomStagingdiskDetails("stagingdisksize#2"));
    EXPECT_EQ(mgr.getStagingdiskFsType(), "");
    EXPECT_EQ(mgr.getStagingdiskSize(), 2 * GiB);
}

// With nothing requested, the size is the current use plus a tenth, capped at the allocation: 200
// GiB gives 220 GiB, but 480 GiB would give 528 and is held at 500. The allocation follows max and
// does not fall below 100 GiB, as the rows with 8 GiB and 0 show.
TEST(OracleBackupMgr, WorkedStagingSizes)
{
    struct Case {
        // A request of 250 GiB covers the 220 needed for 200 in use, so it becomes both results; a
        // request of 150 does not, and both become max, 300. Odd byte counts are rounded: 150 GiB
        // + 100 is allocated as 150 GiB, and 1000 bytes plus a tenth is 1100, which becomes 1536,
        // the next multiple of 512.
        uint64_t max, current, requested, allocated, size;
    } cases[] = {
        {8 * GiB, 5 * GiB, 0, 100 * GiB, 5905580032ull},
        {300 * GiB, 200 * GiB, 0, 300 * GiB, 220 * GiB},
        {500 * GiB, 480 * GiB, 0, 500 * GiB, 500 * GiB},
        {300 * GiB, 200 * GiB, 250 * GiB, 250 * GiB, 250 * GiB},
        {300 * GiB, 200 * GiB, 150 * GiB, 300 * GiB, 300 * GiB},
        {150 * GiB + 100, 140 * GiB + 7, 0, 161061273600ull, 161061273600ull},
        {0, 1000, 0, 100 * GiB, 1536},
    };
    for (const Case& c : cases) {
        const auto s = OracleBackupMgr::computeStagingSizes(c.max, c.current, c.requested);
        EXPECT_EQ(s.allocated, c.allocated) << c.max << " " << c.current << " " << c.requested;
        EXPECT_EQ(s.size, c.size) << c.max << " " << c.current << " " << c.requested;
    }
}

// The words are appended to what the string already holds. A run of blanks separates only once,
// and a separator goes in front of the first word only if the string was not empty. Empty input
// changes nothing.
TEST(OracleBackupMgr, InsertTag2String)
{
    std::string r;
    OracleBackupMgr::insertTag2String("a  b c", ",", r);
    EXPECT_EQ(r, "a,b,c");
    r = "x";
    OracleBackupMgr::insertTag2String("a  b c", ",", r);
    EXPECT_EQ(r, "x,a,b,c");
    OracleBackupMgr::insertTag2String("", ",", r);
    EXPECT_EQ(r, "x,a,b,c");
}

// A missing file counts as success, and the caller's old tag is cleared. Callers must look at the
// tag, not the return code, to learn whether there was one.
TEST(OracleBackupMgr, BackupTagOfMissingFileIsEmpty)
{
    TestMgr mgr;
    std::string tag = "old";
    EXPECT_EQ(0, mgr.getBackupTag("/nonexistent/config_rman.conf", tag));
    EXPECT_EQ(tag, "");
}

// Files opened for the read-back, closed at the end of the test.
class ConfigFiles {
public:
    // The rewind lets the reader start at the first byte, and C also demands such a repositioning
    // between writing and reading one stream. Names must differ within one object, since the map
    // holds one stream per name.
    void add(const std::string& name, const std::string& text)
    {
        FILE* f = std::tmpfile();
        std::fputs(text.c_str(), f);
        std::rewind(f);
        files_[name] = f;
    }
    // The streams belong to this object, so the read-back may read them but must not close them; a
    // second fclose on the same stream is undefined.
    ~ConfigFiles()
    {
        for (auto& e : files_) std::fclose(e.second);
    }
    const std::map<std::string, FILE*>& map() const { return files_; }

private:
    std::map<std::string, FILE*> files_;
};

// The number's prefix picks its base: "0x1A" is 26 and "012" is octal 10. Zero, negative numbers
// and plain text are not taken, and the previous incarnation stays.
TEST(OracleBackupServiceReadBack, IncarnationBasesAndNames)
{
    struct Case {
        const char* incarnation;
        int expected;
    } cases[] = {{"0x1A", 26}, {"012", 10}, {"7", 7}, {"0", 5}, {"-3", 5}, {"abc", 5}};
    for (const Case& c : cases) {
        auto mgr = std::make_shared<TestMgr>();
        auto db = mgr->getOracleInstance();
        // No case parses to 5, so finding 5 afterwards means that the old value was left
        // untouched.
        db->setPreviousIncarnation(5);
        ConfigFiles files;
        files.add("PROD__rman.conf", std::string("<oraclebackupmetadata incarnation=\"") + c.incarnation + "\"/>");
        OracleBackupService::readBackPreviousMetadata(db, mgr, files.map());
        EXPECT_EQ(db->getPreviousIncarnation(), c.expected) << c.incarnation;
    }
}

// Values add up over the files: the child flag comes from the "a" file, which names no sid, and
// survives the later "x" file, which does not mention it. The "x" name also shows that an ending
// after "__rman.conf" does not rule a file out, and the empty file must not disturb the others.
TEST(OracleBackupServiceReadBack, WhichFilesApply)
{
    auto mgr = std::make_shared<TestMgr>();
    auto db = mgr->getOracleInstance();
    ConfigFiles files;
    files.add("db1_rman.conf", "<oraclebackupmetadata DBID=\"1\"/>");
    files.add("a__rman.conf", "<oraclebackupmetadata DBID=\"2\" ischild=\"TRUE\"/>");
    files.add("b__rman.conf", "<oraclebackupmetadata sid=\"OTHER\" DBID=\"9\"/>");
    files.add("x__rman.conf.bak",
              "<oraclebackupmetadata sid=\"PROD\" DBID=\"3\" existinglogstatingsize=\"123abc\" "
              "availablelogstatingsize=\"00\" freelogstatingsize=\"0\" archivecompletiontime=\"\" "
              "archivenextfromtime=\"2026-01-01 00:00:00\"/>");
    files.add("empty__rman.conf", "");
    // Starting from 77 proves that the empty archivecompletiontime really writes 0 and is not just
    // skipped.
    db->setArchiveTime(77);
    OracleBackupService::readBackPreviousMetadata(db, mgr, files.map());
    const auto piece = mgr->getBackupPiece();
    EXPECT_EQ(piece->getDBID(), "3");  // the name sorting last wins; another sid's file is not applied
    EXPECT_TRUE(piece->isChild());
    EXPECT_EQ(piece->getExistingLogStagingSize(), 123u);
    EXPECT_EQ(piece->getAvailableLogStagingSize(), 0u);
    EXPECT_EQ(piece->getNextFromTime(), "2026-01-01 00:00:00");
    EXPECT_EQ(db->getArchiveTime(), 0u);
}

// Leading blanks are skipped and reading stops at the first non-digit. UINT64_MAX is still
// accepted, and one more gives 0. The negative rows matter because strtoull on its own would turn
// "-5" into a huge number near 2^64, which would pass for a staging size.
TEST(OracleBackupServiceReadBack, LogStagingSizesAreUnsignedDecimals)
{
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {{"123abc", 123u},
                 {" 42", 42u},
                 {"18446744073709551615", UINT64_MAX},
                 {"-5", 0u},
                 {" -1", 0u},
                 {"18446744073709551616", 0u},
                 {"abc", 0u}};
    for (const Case& c : cases) {
        auto mgr = std::make_shared<TestMgr>();
        ConfigFiles files;
        files.add("PROD__rman.conf", std::string("<oraclebackupmetadata existinglogstatingsize=\"") + c.text +
                                         "\" availablelogstatingsize=\"" + c.text + "\" freelogstatingsize=\"" +
                                         c.text + "\"/>");
        OracleBackupService::readBackPreviousMetadata(mgr->getOracleInstance(), mgr, files.map());
        const auto piece = mgr->getBackupPiece();
        EXPECT_EQ(piece->getExistingLogStagingSize(), c.expected) << c.text;
        EXPECT_EQ(piece->getAvailableLogStagingSize(), c.expected) << c.text;
        EXPECT_EQ(piece->getFreeLogStagingSize(), c.expected) << c.text;
    }
}

// The base follows the prefix here, so "012" is 10. Empty, negative and too large values overwrite
// the earlier time with 0, unlike the incarnation, which keeps its old value when the text is
// unusable.
TEST(OracleBackupServiceReadBack, ArchiveTimeInAnyBaseNeverNegative)
{
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {{"1798535939315", 1798535939315u}, {"0x10", 16u}, {"012", 10u}, {"", 0u},
                 {"-1", 0u},  {" -1798535939315", 0u}, {"99999999999999999999", 0u}};
    for (const Case& c : cases) {
        auto mgr = std::make_shared<TestMgr>();
        auto db = mgr->getOracleInstance();
        db->setArchiveTime(77);
        ConfigFiles files;
        files.add("PROD__rman.conf", std::string("<oraclebackupmetadata archivecompletiontime=\"") + c.text + "\"/>");
        OracleBackupService::readBackPreviousMetadata(db, mgr, files.map());
        EXPECT_EQ(db->getArchiveTime(), c.expected) << c.text;
    }
}

// Creates a private folder and removes it with its contents when the scope ends. That also covers
// a failed ASSERT, which returns early, and the cases in which the track file is meant to remain.
struct TempDirForTrack {
    TempDirForTrack()
    {
        char name[] = "/tmp/oratrackXXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~TempDirForTrack() { std::filesystem::remove_all(path); }
    std::string path;
};

// PROD is the beginning of PRODDB, so a match on the bare prefix would also delete the other
// database's records. The second half covers a missing track file: the call must leave an empty
// one behind.
TEST(OracleBackupMgr, TrackFileLosesOnlyTheDatabasesLines)
{
    if (geteuid() != 0) GTEST_SKIP() << "the track file's folder must be root's";
    char dir[] = "/tmp/oratouchXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // mkdtemp creates the folder with mode 0700; this opens it for reading while root stays the
    // only one who may write.
    chmod(dir, 0755);
    const std::string track = std::string(dir) + "/.crs_dependency_track";
    {
        // The stream lives in its own block so that it is flushed and closed before the track file
        // is processed.
        std::ofstream out(track);
        out << "PROD_START_DEPENDENCY=a\nPRODDB_START_DEPENDENCY=b\nPROD_STOP_DEPENDENCY=c\nPRODDB_STOP_DEPENDENCY=d\n";
    }
    {
        test_support::LogCapture log;
        clearCrsDependencyTrack("PROD", track);
        // One line for the database, then one for every record read, kept or not.
        std::string expected = "cleanupPostSnapshot cleanup dependency record for database PROD\n";
        for (const char* line : {"PROD_START_DEPENDENCY=a", "PRODDB_START_DEPENDENCY=b", "PROD_STOP_DEPENDENCY=c",
                                 "PRODDB_STOP_DEPENDENCY=d"})
            expected += std::string("cleanupPostSnapshot cleanup dependency record for dependency ") + line + "\n";
        std::string logged;
        std::istringstream lines(log.text());
        // Log lines may carry text in front of the message, so each one is cut from the function's
        // name on before the comparison. Unrelated lines are ignored, while order and number of
        // the matching ones still count.
        for (std::string l; std::getline(lines, l);)
            if (l.find("cleanup dependency record") != std::string::npos)
                logged += l.substr(l.find("cleanupPostSnapshot")) + "\n";
        EXPECT_EQ(expected, logged);
    }
    std::ifstream in(track);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "PRODDB_START_DEPENDENCY=b\nPRODDB_STOP_DEPENDENCY=d\n");
    unlink(track.c_str());
    clearCrsDependencyTrack("PROD", track);
    struct stat st;
    ASSERT_EQ(0, stat(track.c_str(), &st));
    EXPECT_EQ(st.st_size, 0);
    unlink(track.c_str());
    rmdir(dir);
}

// The replay at start writes the saved dependencies back and removes the track file: a
// backup appending its record meanwhile waits for the same lock, so no record of a
// running backup goes with the file.
TEST(OracleBackupMgr, ReplayOfTheTrackFileTakesTheBackupsLock)
{
    if (geteuid() != 0) GTEST_SKIP() << "the track file's folder must be root's";
    TempDirForTrack dir;
    const std::string track = dir.path + "/.crs_dependency_track";
    // The unnamed stream is destroyed at the end of this statement, so the record is on disk
    // before the replay thread starts.
    std::ofstream(track) << "PROD_START_DEPENDENCY=START_DEPENDENCIES=hard(ora.DATA.dg)\n";
    // Stops the replay in the middle of its work: the override reports that it was entered, then
    // waits until the test releases it. The mutex guards both flags, so the test can examine the
    // track file's lock at a known moment without sleeping.
    struct Blocking : ASMInstance {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
        int setCRSDependency(const std::string&, const std::string&) override
        {
            std::unique_lock<std::mutex> l(m);
            inside = true;
            cv.notify_all();
            cv.wait(l, [this] { return release; });
            return 0;
        }
    } asmi;
    // Installed before the thread starts, since the replay reaches the override through this
    // pointer.
    ASMInstance::setInstance(&asmi);
    std::thread replay([&track] { InitializeASM::cleanupCRSDependencies(track); });
    bool replaying = false;
    {
        std::unique_lock<std::mutex> l(asmi.m);
        // The predicate also covers a replay that got there before this wait began. The time limit
        // turns a replay that never calls the override into a failure and not a hang.
        replaying = asmi.cv.wait_for(l, std::chrono::seconds(60), [&asmi] { return asmi.inside; });
    }
    if (!replaying) {
        // FAIL returns from the test, and destroying a thread that has not been joined would end
        // the whole process.
        replay.join();
        ASMInstance::setInstance(nullptr);
        FAIL() << "the replay never set a dependency";
    }
    bool backupWaited = false;
    {
        // Tried from the test's thread, because trying a std::mutex the calling thread already
        // owns is undefined. If the lock is obtained after all, the block gives it back at once so
        // the replay can go on.
        std::unique_lock<std::mutex> held(crsDependencyTrackMutex(), std::try_to_lock);
        backupWaited = !held.owns_lock();
    }
    // EXPECT and not ASSERT: the test has to go on to release and join the blocked thread.
    EXPECT_TRUE(backupWaited) << "a backup could append while the replay runs";
    {
        std::lock_guard<std::mutex> l(asmi.m);
        asmi.release = true;
    }
    asmi.cv.notify_all();
    // Join first, then clear the pointer: the replay may use the instance until it ends, and the
    // object lives on this stack.
    replay.join();
    ASMInstance::setInstance(nullptr);
    EXPECT_FALSE(std::filesystem::exists(track));
}

// The start replays the track file as root: one planted in a folder another user may write
// would set any database's dependencies (a production database made to wait for a disk
// group it never had). The backup writes its record only into a folder of root's that
// others may not write; the replay reads only from such a folder and leaves others alone.
TEST(OracleBackupMgr, ReplayTakesATrackFileOnlyFromAFolderOfRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "folders of another owner";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    // Notes each dependency the replay would set, as database and setting, so the test needs no
    // cluster.
    struct Recording : ASMInstance {
        std::vector<std::string> set;
        int setCRSDependency(const std::string& db, const std::string& setting) override
        {
            set.push_back(db + " " + setting);
            return 0;
        }
    };
    // Group write is accepted here with group 0, which the chown below sets in every case. The
    // sticky bit does not make a world-writable folder acceptable, and mode 0755 is not enough
    // when the owner is someone other than root, since that owner may write.
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool replayed;
    } cases[] = {
        {"root's folder", 0755, 0, true},
        {"root's folder, group may write", 0775, 0, true},
        {"others may write", 0777, 0, false},
        {"others may write, sticky", 01777, 0, false},
        {"another owner's folder", 0755, nobody->pw_uid, false},
    };
    for (const auto& c : cases) {
        TempDirForTrack dir;
        const std::string track = dir.path + "/.crs_dependency_track";
        std::ofstream(track) << "PROD_START_DEPENDENCY=START_DEPENDENCIES=hard(ora.EVIL.dg)\n";
        ASSERT_EQ(0, ::chown(dir.path.c_str(), c.owner, 0)) << c.what;
        ASSERT_EQ(0, ::chmod(dir.path.c_str(), c.mode)) << c.what;
        Recording asmi;
        ASMInstance::setInstance(&asmi);
        InitializeASM::cleanupCRSDependencies(track);
        ASMInstance::setInstance(nullptr);
        // The record's name is split: the part before _START_DEPENDENCY is the database, and
        // everything after the first equals sign is the setting, including its own equals sign.
        EXPECT_EQ(c.replayed ? std::vector<std::string>{"PROD START_DEPENDENCIES=hard(ora.EVIL.dg)"}
                             : std::vector<std::string>{},
                  asmi.set)
            << c.what;
        // The file goes only if it was replayed; a refused one must stay where it is.
        EXPECT_EQ(!c.replayed, std::filesystem::exists(track)) << c.what;
    }
}

}  // namespace

namespace {

// A job with a fixed id and database type, whose application string and cancel state the test
// changes between calls.
class HoldSession : public StubJobSession {
public:
    HoldSession() { dbType = "db"; }
    std::string getJobAppId() const override { return "4711"; }
    std::string getJobAppString() const override { return appString; }
    bool isCancelRequested() const override { return cancelled; }
    std::string appString = "PROD";
    bool cancelled = false;
};

// A wait lasts while the spin file exists. Without the file it returns 0 at once; with the file
// and a cancelled job it returns 5140.
TEST(OracleHoldPoint, NamesWaitsAndCancel)
{
    char dir[] = "/tmp/oraholdXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    // AgentDirs is shared by the whole process, so the old folder is kept and set again at the
    // end.
    const std::string saved = dirs.tmpDataDir();
    dirs.setTmpDataDir(dir);
    HoldSession s;
    const std::string path = std::string(dir) + "/PROD_db_4711.READY_TOENTER";
    EXPECT_EQ(OracleHoldPoint::spinFileName(s, "READY_TOENTER"), path);
    // The third argument takes the place of the "_db_" between application string and job id.
    EXPECT_EQ(OracleHoldPoint::spinFileName(s, "RMANCOPYSTART", "_log_"), std::string(dir) + "/PROD_log_4711.RMANCOPYSTART");
    EXPECT_EQ(0, OracleHoldPoint::wait(&s, "READY_TOENTER", "init"));
    std::ofstream(path).put('x');
    // Set before the wait, since this thread is the only one here and could neither cancel the job
    // nor remove the file once it is waiting.
    s.cancelled = true;
    EXPECT_EQ(5140, OracleHoldPoint::wait(&s, "READY_TOENTER", "init"));
    // An application string with a path separator could lead out of the temporary folder, so it
    // yields no name. The wait then returns 0 although the job is still cancelled and the earlier
    // spin file still exists.
    s.appString = "../PROD";
    EXPECT_EQ(OracleHoldPoint::spinFileName(s, "READY_TOENTER"), "");
    EXPECT_EQ(0, OracleHoldPoint::wait(&s, "READY_TOENTER", "init"));
    unlink(path.c_str());
    rmdir(dir);
    dirs.setTmpDataDir(saved);
}

}  // namespace
