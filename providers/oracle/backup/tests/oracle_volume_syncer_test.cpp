/*
 * Runs an OracleVolumeSyncer against canned database answers and temporary folders, so verdicts,
 * log rotation, lock files and log sequence ranges can be checked without an Oracle database. The
 * Syncer subclass fixes the clock and opens up the log ranges of the backup piece, while FakeRman
 * plays the database and records the validation queries it gets. A typical test loads the fake's
 * answer, calls one syncer method and reads the outcome from the return value, the disk or those
 * ranges. Tests that touch AgentDirs or ConnectorConfig change process-wide singletons, so what
 * they set there outlasts the test unless it is put back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/volumes/Volume.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/backup/OracleVolumeSyncer.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// Names the test below that hands a folder to another user and skips itself unless the effective
// user is root. Rename both together, or this entry no longer refers to a test.
KDR_ROOT_TESTS("LockTest.LockStaysOutOfTheOracleUsersFolder");

namespace {

// The fixed present, in seconds since the epoch. Expected times below are written relative to it
// or as plain numbers worked out from it, so changing it breaks those plain numbers.
const uint64_t kNow = 1700000000;

// The answers of the database, as the RMAN driver would pass them on.
class FakeRman : public RMANProxy {
public:
    // The return code and the text are set separately, so a test can pair a failed query with an
    // error text, as the driver does for ORA- and SP2- answers.
    int statusRc = 0;
    std::string status;
    bool critical = false;
    int seqRc = 0;
    std::string sequences;
    std::vector<std::string> invalidThreads;
    std::vector<std::string> validated;

    // Hands over the text even when the return code reports a failure; the verdict cases with -1
    // depend on getting both.
    int getRmanStatus(std::string& out) override
    {
        out = status;
        return statusRc;
    }
    bool checkRmanOutput(std::string&) override { return critical; }
    int getLogSequenceNumber(std::string& out, bool) override
    {
        out = sequences;
        return seqRc;
    }
    // Records the query before judging it, so a refused thread still appears in validated and a
    // test can see where the syncer stopped asking.
    bool hasValidLogBackup(const std::string& handle, const std::string& thread, const std::string& minSeq,
                           const std::string& maxSeq) override
    {
        validated.push_back(handle + " " + thread + " " + minSeq + " " + maxSeq);
        for (const auto& t : invalidThreads)
            if (t == thread) return false;
        return true;
    }
};

// Each instance gets its own new backup piece, so ranges added in one table case cannot leak into
// the next. Several collaborators are passed as null; the tests of updateLogSequence therefore set
// a processor before they call it.
class Syncer : public OracleVolumeSyncer {
public:
    explicit Syncer(const std::string& options = "", bool asm_ = false)
        : OracleVolumeSyncer(nullptr, SyncerVolumeMetadataMap(), options, nullptr, rmanOptions(asm_),
                             std::make_shared<OracleBackupPiece>(), nullptr, false, "")
    {
    }
    int syncFilesets() override { return 0; }
    // Returns a settable value in place of the real clock, which lets tests compare end times for
    // equality instead of within a tolerance.
    uint64_t getUTCSystemtime() const override { return now; }
    void setStaging(std::shared_ptr<MountableVolume> v) { stagingVolume_ = std::move(v); }
    // Gives the live vector by reference, so ranges added here are the ones the syncer updates,
    // and its changes can be read back through the same call.
    std::vector<std::shared_ptr<LogSeq>>& ranges() { return backupPiece_->getLogSeqVec(); }
    // Each range starts at sequence 100 with begin time 5 and end time 6. These small times stand
    // out from anything based on kNow, so a time left untouched is easy to spot.
    void addRange(const std::string& thread, const std::string& endSeq)
    {
        ranges().push_back(std::make_shared<LogSeq>(thread, "100", endSeq, 5, 6));
    }
    uint64_t now = kNow;

private:
    static std::shared_ptr<RmanBackupOptions> rmanOptions(bool asm_)
    {
        auto o = std::make_shared<RmanBackupOptions>(1, "/stage", "PROD_", "/tmp/rman.log");
        o->setUseASM(asm_);
        return o;
    }
};

std::shared_ptr<FakeRman> rman() { return std::make_shared<FakeRman>(); }

// The return value is true for a failed job, and a query that merely could not be answered is not
// one: code 1 with no text gives false plus a message. One bad line decides for the whole answer,
// as COMPLETED, FAILED, COMPLETED shows. The critical flag counts for COMPLETED WITH WARNINGS, but
// plain COMPLETED passes even with it set.
TEST(OracleVolumeSyncer, RmanJobStatusVerdicts)
{
    struct Case {
        int rc;
        const char* status;
        bool critical;
        bool failed;
        const char* message;
    } cases[] = {
        {1, "", false, false, "Failed to get RMAN job status from database. "},
        {0, "COMPLETED\nFAILED\nCOMPLETED", false, true, "Level_0_Backup FAILED."},
        {0, "COMPLETED WITH ERRORS", false, true, "Level_0_Backup FAILED."},
        {0, "COMPLETED WITH WARNINGS", false, false, ""},
        {0, "COMPLETED WITH WARNINGS", true, true, "Level_0_Backup Completed with critical errors "},
        {0, "RUNNING WITH ERRORS", false, false, ""},
        {0, "ORA-01034: ORACLE not available", false, true, "Level_0_Backup failed to execute rman status query "},
        {0, "SP2-0640: Not connected", false, true, "Level_0_Backup failed to execute rman status query "},
        // The driver gives an error answer back as a failed query, its text beside it.
        {-1, "ORA-01034: ORACLE not available", false, true, "Level_0_Backup failed to execute rman status query "},
        {-1, "SP2-0640: Not connected", false, true, "Level_0_Backup failed to execute rman status query "},
        {-1, "not a status", false, false, "Failed to get RMAN job status from database. "},
        {0, "COMPLETED", true, false, ""},
    };
    Syncer s;
    for (const Case& c : cases) {
        auto rp = rman();
        rp->statusRc = c.rc;
        rp->status = c.status;
        rp->critical = c.critical;
        // Starts with old text so that the cases expecting an empty message prove it is cleared,
        // not just left alone.
        std::string message = "left over";
        EXPECT_EQ(c.failed, s.evaluateRmanJobStatus(rp, "Level_0_Backup", message)) << c.status;
        EXPECT_EQ(c.message, message) << c.status;
    }
}

// The first argument is a list of error texts parted by ";;", the second the output searched for
// them. One piece found anywhere in the output is enough: ORA-01110 matches although ORA-01157
// does not occur.
TEST(OracleVolumeSyncer, ResultErrorLists)
{
    Syncer s;
    EXPECT_TRUE(s.checkResultForError("ORA-01157;;ORA-01110", "ORA-01110: data file 4"));
    EXPECT_FALSE(s.checkResultForError("ORA-01157;;ORA-01110", "all fine"));
    // An empty string is contained in every text, so an empty list has to be treated as matching
    // nothing; otherwise each result would count as an error.
    EXPECT_FALSE(s.checkResultForError("", "ORA-01110"));
    EXPECT_FALSE(s.checkResultForError(";", "anything"));
    EXPECT_FALSE(s.checkResultForError("ora-01110", "ORA-01110")) << "case matters";
    EXPECT_TRUE(s.checkResultForError(" ORA-1", "x ORA-1")) << "pieces are not trimmed";
    EXPECT_FALSE(s.checkResultForError(" ORA-1", "ORA-1"));
}

// Gives each test its own folder and syncer. The live log is PROD_rman.log, and rotated copies
// carry .1 for the newest and higher numbers for older ones.
class RotationTest : public ::testing::Test {
protected:
    std::string log() const { return dir_.file("PROD_rman.log"); }
    void make(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // Stretches an empty file to the wanted length, so the size limit can be tested to the byte
    // without writing megabytes. A failed assertion in here leaves this helper but not the calling
    // test.
    void sized(const std::string& path, off_t size)
    {
        make(path, "");
        ASSERT_EQ(0, ::truncate(path.c_str(), size));
    }
    std::string read(const std::string& path) const { return unix_test::TempDir::read(path); }
    // Uses lstat, so a symbolic link counts as present itself, even when its target is missing.
    bool exists(const std::string& path) const
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    unix_test::TempDir dir_;
    Syncer s_;
};

TEST_F(RotationTest, RotatesFromTheConfiguredSize)
{
    const uint64_t size = OracleVolumeSyncer::rmanLogRotateSize();
    ASSERT_EQ(5242880u, size);
    ASSERT_EQ(5, OracleVolumeSyncer::rmanLogNumber());

    // One byte under the limit of 5242880 stays, and exactly the limit rotates, so the comparison
    // includes the limit itself. Rotation moves the live log away and does not create a new one.
    sized(log(), 5242879);
    s_.rotateRmanLog(log(), 5, size);
    EXPECT_TRUE(exists(log()));
    EXPECT_FALSE(exists(log() + ".1"));

    sized(log(), 5242880);
    s_.rotateRmanLog(log(), 5, size);
    EXPECT_FALSE(exists(log()));
    EXPECT_TRUE(exists(log() + ".1"));

    // With a limit of 0 any existing file would be large enough, so this shows that a missing log
    // is simply passed over.
    s_.rotateRmanLog(dir_.file("absent.log"), 5, 0);
    EXPECT_FALSE(exists(dir_.file("absent.log.1")));
}

TEST_F(RotationTest, ShiftsTheChainAndDropsTheOldest)
{
    make(log(), "live");
    // Fills the chain up to the count of 5. After the shift .5 holds old4, so old5 has been
    // replaced, and nothing spills over into .6.
    for (int i = 1; i <= 5; ++i) make(log() + "." + std::to_string(i), "old" + std::to_string(i));
    s_.rotateRmanLog(log(), 5, 1);
    EXPECT_EQ("live", read(log() + ".1"));
    EXPECT_EQ("old1", read(log() + ".2"));
    EXPECT_EQ("old4", read(log() + ".5"));
    EXPECT_FALSE(exists(log() + ".6"));
    EXPECT_FALSE(exists(log()));

    make(log(), "again");
    // With a count of 1 the new log replaces .1, which held "live", and .2 is not shifted because
    // it lies past the count.
    s_.rotateRmanLog(log(), 1, 1);
    EXPECT_EQ("again", read(log() + ".1"));
    EXPECT_EQ("old1", read(log() + ".2")) << "with one kept only the live log moves";
}

// connector.conf takes any count up to 2^31-1 ("keep them all"): the run must still get to
// RMAN at once, shifting the logs that are there and no further.
TEST_F(RotationTest, AHugeCountShiftsOnlyTheLogsThatExist)
{
    make(log(), "live");
    make(log() + ".1", "old1");
    make(log() + ".2", "old2");
    make(log() + ".9", "old9");
    make(log() + ".x", "not ours");
    make(dir_.file("OTHER_rman.log.3"), "other");
    const auto start = std::chrono::steady_clock::now();
    // Trying each number down from 2147483647 would mean about two billion lookups, hence the time
    // bound below. Existing logs move up by one and gaps stay: .9 becomes .10 although .3 to .8
    // were absent. Names with a non-numeric ending or another prefix are not part of the chain.
    s_.rotateRmanLog(log(), INT32_MAX, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ("live", read(log() + ".1"));
    EXPECT_EQ("old1", read(log() + ".2"));
    EXPECT_EQ("old2", read(log() + ".3"));
    EXPECT_EQ("old9", read(log() + ".10"));
    EXPECT_FALSE(exists(log() + ".9"));
    EXPECT_EQ("not ours", read(log() + ".x"));
    EXPECT_EQ("other", read(dir_.file("OTHER_rman.log.3")));

    // The oldest kept still drops off at the count.
    make(log(), "again");
    // The chain is now .1 live, .2 old1, .3 old2 and .10 old9. A count of 3 drops old2 from .3 and
    // moves the two newer logs up behind the new one.
    s_.rotateRmanLog(log(), 3, 1);
    EXPECT_EQ("again", read(log() + ".1"));
    EXPECT_EQ("live", read(log() + ".2"));
    EXPECT_EQ("old1", read(log() + ".3"));
    EXPECT_EQ("old9", read(log() + ".10")) << "a log past the count is left alone";
}

// A folder with content sits at .3, so .2 has nowhere to go. The whole rotation must then stop: a
// rename replaces its target, so moving the live log on regardless would destroy old1.
TEST_F(RotationTest, FailedShiftLeavesTheLiveLog)
{
    make(log(), "live");
    make(log() + ".1", "old1");
    make(log() + ".2", "old2");
    ASSERT_EQ(0, ::mkdir((log() + ".3").c_str(), 0755));
    make(log() + ".3/keep", "x");
    s_.rotateRmanLog(log(), 5, 1);
    EXPECT_EQ("live", read(log()));
    EXPECT_EQ("old1", read(log() + ".1"));
    EXPECT_EQ("old2", read(log() + ".2"));
}

TEST_F(RotationTest, OnlyRegularFilesMove)
{
    // The target's nine bytes exceed the limit of 1 used below, so a check that followed the link
    // would find it big enough to rotate.
    const std::string target = dir_.write("elsewhere", "not a log");
    ASSERT_EQ(0, ::symlink(target.c_str(), log().c_str()));
    s_.rotateRmanLog(log(), 5, 1);
    EXPECT_FALSE(exists(log() + ".1")) << "a link in place of the log is not rotated";
    ::unlink(log().c_str());

    make(log(), "live");
    ASSERT_EQ(0, ::symlink(target.c_str(), (log() + ".1").c_str()));
    s_.rotateRmanLog(log(), 5, 1);
    EXPECT_EQ("live", read(log())) << "a link among the numbered logs stops the rotation";
    EXPECT_EQ("not a log", read(target));
}

// Of the six entries, a.dbf, b.dbf and link.dbf lead to regular files, which gives 3; the folder,
// the link to it and the dangling link do not. The flag makes no difference here, and a missing
// path or a plain file counts as 0.
TEST(OracleVolumeSyncer, FileCountOfAFolder)
{
    unix_test::TempDir dir;
    dir.write("a.dbf", "1");
    dir.write("b.dbf", "2");
    ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(dir.file("a.dbf").c_str(), dir.file("link.dbf").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("sub").c_str(), dir.file("dirlink").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    Syncer s;
    EXPECT_EQ(3, s.getFileCount(dir.path(), true));
    EXPECT_EQ(3, s.getFileCount(dir.path(), false));
    EXPECT_EQ(0, s.getFileCount(dir.file("missing"), true));
    EXPECT_EQ(0, s.getFileCount(dir.file("a.dbf"), false));
}

// Points the agent's install folder at a temporary root for each test. The syncer is built before
// SetUp runs, so the lock path has to be worked out at the time of the call, not in the
// constructor.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // AgentDirs is shared by the whole process, so the earlier folder is kept and put back in
        // TearDown; otherwise later tests would use a deleted temporary folder.
        saved_ = dirs().installDir();
        dirs().setInstallDir(root_.path());
    }
    void TearDown() override { dirs().setInstallDir(saved_); }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }
    // Permission bits of the path itself, without following a link. A missing path gives 0, which
    // the lifecycle test uses to tell that a released lock file is gone.
    static mode_t mode(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    unix_test::TempDir root_;
    std::string saved_;
    Syncer s_;
};

TEST_F(LockTest, LockFileLifecycle)
{
    const std::string touch = root_.file("touch");
    const std::string locks = touch + "/.rmanlocks";
    // Asking for the name is not a pure lookup: the two checks after it find the folders already
    // made, with mode 0755, before any lock was added.
    EXPECT_EQ(locks + "/ORCL/Job_1_rman.lock", s_.getLockFileName("ORCL", "Job_1"));
    EXPECT_EQ(0755u, mode(touch));
    EXPECT_EQ(0755u, mode(locks + "/ORCL"));

    EXPECT_TRUE(s_.releaseRmanLock("ORCL", "Job_1")) << "no lock, nothing to do";
    EXPECT_TRUE(s_.addRmanLock("ORCL", "Job_1"));
    EXPECT_EQ(0755u, mode(locks + "/ORCL/Job_1_rman.lock"));
    EXPECT_TRUE(s_.releaseRmanLock("ORCL", "Job_1"));
    EXPECT_EQ(0u, mode(locks + "/ORCL/Job_1_rman.lock"));
}

// The database's own folder is the Oracle user's: the lock neither makes it nor writes into it.
TEST_F(LockTest, LockStaysOutOfTheOracleUsersFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "hands a folder to another user";
    const std::string touch = root_.file("touch");
    EXPECT_TRUE(s_.addRmanLock("PROD", "Job_2"));
    EXPECT_FALSE(std::filesystem::exists(touch + "/PROD")) << "made root's before the Oracle user's";
    ASSERT_TRUE(OracleUtil::prepareDirectory(touch + "/ORCL"));
    // Gives the folder to uid 1, which needs root. The lock must then be taken without adding an
    // entry to this folder or changing its owner, as the checks below confirm.
    ASSERT_EQ(0, ::chown((touch + "/ORCL").c_str(), 1, 1));
    EXPECT_TRUE(s_.addRmanLock("ORCL", "Job_2"));
    EXPECT_TRUE(std::filesystem::is_empty(touch + "/ORCL"));
    struct stat st;
    ASSERT_EQ(0, ::lstat((touch + "/ORCL").c_str(), &st));
    EXPECT_EQ(1u, st.st_uid);
    EXPECT_TRUE(s_.releaseRmanLock("ORCL", "Job_2"));
    EXPECT_TRUE(s_.releaseRmanLock("PROD", "Job_2"));
}

// Both names become parts of a path, so separators, dot names and an empty SID are refused before
// a lock is made. The name then comes back empty and both lock calls return false, unlike
// releasing an absent lock under a valid name, which succeeds.
TEST_F(LockTest, NamesThatLeaveTheFolderAreRefused)
{
    const std::string touch = root_.file("touch");
    for (const auto& [sid, job] : std::vector<std::pair<std::string, std::string>>{
             {"../x", "Job_1"}, {"ORCL", "../x"}, {"a/b", "Job_1"}, {"ORCL", "."}, {"..", "Job_1"}, {"", "Job_1"}}) {
        EXPECT_EQ("", s_.getLockFileName(sid, job)) << sid << " " << job;
        EXPECT_FALSE(s_.addRmanLock(sid, job)) << sid << " " << job;
        EXPECT_FALSE(s_.releaseRmanLock(sid, job)) << sid << " " << job;
    }
    EXPECT_FALSE(std::filesystem::exists(root_.file("x")));
    EXPECT_FALSE(std::filesystem::exists(touch + "/a"));

    // A link planted as the database's folder gets no lock through it.
    unix_test::TempDir elsewhere;
    // Sets up the parent folders properly, so that the link at LINKED is the one thing the refusal
    // can be due to.
    ASSERT_TRUE(OracleUtil::prepareDirectory(touch));
    ASSERT_TRUE(OracleUtil::prepareDirectory(touch + "/.rmanlocks"));
    ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), (touch + "/.rmanlocks/LINKED").c_str()));
    EXPECT_FALSE(s_.addRmanLock("LINKED", "Job_1"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("Job_1_rman.lock")));
}

// On ASM both staging calls succeed although no staging volume was set, and the target mount point
// stays empty. On a file system it is also empty until a volume is set, and then equals that
// volume's primary mount point.
TEST(OracleVolumeSyncer, StagingOnAsmIsNeitherMountedNorNamed)
{
    Syncer onAsm("", true);
    EXPECT_EQ(0, onAsm.prepareStagingVolume());
    EXPECT_EQ(0, onAsm.unprepareStagingVolume());
    EXPECT_EQ("", onAsm.getTgtMountpoint());

    Syncer onFs;
    EXPECT_EQ("", onFs.getTgtMountpoint());
    auto volume = std::make_shared<MountableVolume>();
    volume->setPrimaryMountPoint("/kdr/mnt/stage1");
    onFs.setStaging(volume);
    EXPECT_EQ("/kdr/mnt/stage1", onFs.getTgtMountpoint());
}

// Each answer line holds a thread and its last sequence. A range keeps its old end when its thread
// is not listed, the line lacks a number or the query fails; an unknown thread is ignored. One
// line updates one range, so with thread 1 present twice the second keeps 7. Thread 0 ends at 0 in
// both cases that have it, whether or not the query succeeds.
TEST(OracleVolumeSyncer, EndSequencesFromTheDatabase)
{
    struct Case {
        int rc;
        const char* text;
        std::vector<std::pair<std::string, std::string>> before;
        std::vector<std::string> after;
    } cases[] = {
        {0, "1 1200\n2 845\n", {{"1", "7"}, {"2", "7"}, {"3", "7"}}, {"1200", "845", "7"}},
        {0, "1 1200\n2", {{"1", "7"}, {"2", "7"}}, {"1200", "7"}},
        {0, "1 1200", {{"1", "7"}, {"1", "7"}}, {"1200", "7"}},
        {0, "9 99", {{"1", "7"}}, {"7"}},
        {1, "1 1200", {{"0", "7"}, {"1", "7"}}, {"0", "7"}},
        {0, "", {{"1", "7"}, {"0", "7"}}, {"7", "0"}},
    };
    for (const Case& c : cases) {
        Syncer s;
        s.setQuorvaneProcessor(std::make_shared<OracleQuorvaneProcessor>(""));
        for (const auto& [thread, end] : c.before) s.addRange(thread, end);
        auto rp = rman();
        rp->seqRc = c.rc;
        rp->sequences = c.text;
        s.updateLogSequence(rp, false);
        std::vector<std::string> ends;
        for (const auto& r : s.ranges()) {
            ends.push_back(r->getEndSequence());
            // The end time moves to the present in each case, even when the query failed and the
            // sequences stayed as they were.
            EXPECT_EQ(kNow, r->getEndTime()) << c.text;
        }
        EXPECT_EQ(c.after, ends) << c.text;
    }
}

// Traces the begin time through the options. Three days of retention give 1700000000 - 259200 -
// 840 = 1699739960, whether the previous log begin is a month or a minute old. Without a previous
// log begin, the previous database begin is taken as it is, with no 14 minutes off. Values that do
// not count as a number of days fall back to seven, 604800 seconds.
TEST(OracleVolumeSyncer, PointsInTimeByBackupType)
{
    const uint64_t month = 30 * 86400;
    struct Case {
        const char* options;
        bool resetPit;
        // Zero stands for "not known" in these times, which is what makes a restarted chain fall
        // through from the previous log end to the database begin and then to the start of the
        // run. For 30000 days the window is 2592000000 seconds, more than kNow, so an unsigned
        // subtraction must be stopped at 0.
        uint64_t prevLogBegin, prevLogEnd, prevDBBegin, start;
        uint64_t begin;
    } cases[] = {
        // Retention-managed log mode: the window start less 14 minutes, however old the base.
        {"logbackupretention#3|quorvanetype#LOG", false, kNow - month, 0, 0, 0, 1699739960},
        {"logbackupretention#3|quorvanetype#LOG", false, kNow - 60, 0, 0, 0, 1699739960},
        {"logbackupretention#3|quorvanetype#log", false, 0, 0, kNow - 259200, 0, kNow - 259200},
        {"compressdblog#yes|quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        {"logbackupretention#0|quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        {"logbackupretention#abc|quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        // Read as the purge reads it: what it refuses promises no days, only the default.
        {"logbackupretention#3d|quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        {"logbackupretention# 3|quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        {"logbackupretention#3 |quorvanetype#log", false, kNow - 60, 0, 0, 0, kNow - 604800 - 840},
        // A retention longer than the clock has run begins at 0, never after the end.
        {"logbackupretention#30000|quorvanetype#log", false, kNow - 60, 0, 0, 0, 0},
        {"logbackupretention#18446744073709551615|quorvanetype#log", false, kNow - 60, 0, 0, 0, 0},
        // The chain starts again: the previous log end, else the database begin, else the run.
        {"logbackupretention#3|quorvanetype#log", true, 5, 1699990000, 7, 9, 1699990000},
        {"logbackupretention#3|quorvanetype#log", true, 5, 0, 7, 9, 7},
        {"logbackupretention#3|quorvanetype#log", true, 0, 0, 0, 1699999000, 1699999000},
        // A log backup outside the mode keeps its base.
        {"quorvanetype#log", false, 1699000000, 0, 0, 0, 1699000000},
        {"quorvanetype#log", true, 1699000000, 1699500000, 0, 0, 1699500000},
        // Database runs begin and end now.
        {"logbackupretention#3|quorvanetype#dblog", false, 5, 6, 7, 9, kNow},
        {"quorvanetype#db", true, 5, 6, 7, 9, kNow},
        {"", false, 5, 6, 7, 9, kNow},
    };
    for (const Case& c : cases) {
        Syncer s(c.options);
        auto p = std::make_shared<OracleQuorvaneProcessor>("");
        p->setPrevLogBeginPit(c.prevLogBegin);
        p->setPrevLogEndPit(c.prevLogEnd);
        p->setPrevDBBeginPit(c.prevDBBegin);
        s.setQuorvaneProcessor(p);
        s.setlogbackupstarttime(c.start);
        s.addRange("1", "7");
        // A second range shows that the times go to each range, not just to the first.
        s.addRange("2", "7");
        // The fake answers with success and no text here, so end sequences play no part and the
        // times alone are under test.
        s.updateLogSequence(rman(), c.resetPit);
        for (const auto& r : s.ranges()) {
            EXPECT_EQ(c.begin, r->getBeginTime()) << c.options << " reset " << c.resetPit;
            EXPECT_EQ(kNow, r->getEndTime()) << c.options;
        }
    }
}

// Changes the end time alone: the begin time of 5 and the end sequence of 7 are still those that
// addRange gave.
TEST(OracleVolumeSyncer, OriginalEndTimeKeepsTheRest)
{
    Syncer s;
    s.addRange("1", "7");
    s.updateEndtime(1699990000);
    const auto& r = s.ranges().front();
    EXPECT_EQ(1699990000u, r->getEndTime());
    EXPECT_EQ(5u, r->getBeginTime());
    EXPECT_EQ("7", r->getEndSequence());
}

TEST(OracleVolumeSyncer, LogBackupValidationFollowsTheSetting)
{
    unix_test::TempDir conf;
    ConnectorConfig& cfg = KeldoraSingleton<ConnectorConfig>::ref();
    // Reads the configuration from an empty temporary folder, so settings on the host do not
    // decide the outcome.
    cfg.init(conf.path(), true);
    Syncer s;
    s.setHandle("/stage/archivelog");
    s.addRange("1", "120");
    s.addRange("2", "98");
    auto rp = rman();
    rp->invalidThreads = {"1"};

    cfg.set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "false");
    EXPECT_TRUE(s.validateLogBackups(rp));
    EXPECT_TRUE(rp->validated.empty()) << "no query while the check is off";

    // The same syncer obeys the new value, so the setting is read at each validation and not
    // stored when the syncer is built.
    cfg.set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "true");
    EXPECT_FALSE(s.validateLogBackups(rp));
    // The entry reads handle, thread, first and last sequence. Thread 1 is refused, so thread 2
    // with 100 to 98 is not asked about.
    EXPECT_EQ(std::vector<std::string>{"/stage/archivelog 1 100 120"}, rp->validated) << "stops at the first gap";

    rp->invalidThreads.clear();
    EXPECT_TRUE(s.validateLogBackups(rp));
    // With no ranges there is nothing to disprove, so validation succeeds even while the check is
    // on and no handle has been set.
    Syncer none;
    EXPECT_TRUE(none.validateLogBackups(rp));
    // The configuration object is shared by the process, so the check is switched off again for
    // whatever runs next.
    cfg.set(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "false");
}

}  // namespace
