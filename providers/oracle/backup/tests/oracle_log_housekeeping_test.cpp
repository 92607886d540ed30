// The log staging volume's housekeeping around an archive-log run: which folders it
// accepts, what the first generation empties, what aged child files go, the purge's days,
// the crosscheck limits and the space figures.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "providers/oracle/host/tests/NoProcesses.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/tests/LogCapture.h"

using unix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// A fixed time for purgeDays(), which takes the current time as an argument. The file ages further
// down are set against the real clock instead.
const uint64_t kNow = 1700000000;
const uint64_t kDay = 86400;

// Makes the protected housekeeping steps callable one by one, without a whole backup run, and lets
// a test choose the mount point.
class Syncer : public OracleLogVolumeSyncer {
public:
    Syncer(const std::string& options, std::shared_ptr<OracleInstance> db, std::shared_ptr<RmanBackupOptions> rbo,
           std::shared_ptr<OracleBackupPiece> piece)
        : OracleLogVolumeSyncer(nullptr, SyncerVolumeMetadataMap(), options, std::move(db), std::move(rbo),
                                std::move(piece), nullptr, false, "", false)
    {
        // The processor reads the same option text as the syncer. A test can later give it another
        // text and call init() again, which leaves the syncer's own options as they were.
        setQuorvaneProcessor(std::make_shared<OracleQuorvaneProcessor>(options));
        getQuorvaneProcessor()->init();
    }
    std::string getTgtMountpoint() const override { return mount; }

    using OracleLogVolumeSyncer::cleanFirstGeneration;
    using OracleLogVolumeSyncer::deleteAgedChildFiles;
    using OracleLogVolumeSyncer::limitCrosscheck;
    using OracleLogVolumeSyncer::prepareStagingFolders;
    using OracleLogVolumeSyncer::purgeByRetention;
    using OracleLogVolumeSyncer::recordStagingSpace;

    std::string mount;
};

// Builds a temporary mount folder and the database, RMAN options and backup piece that the steps
// read and write. The archivelog folder is only named here; a test creates it in the form it
// needs.
class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        db_ = std::make_shared<OracleInstance>("PROD");
        db_->setDBID("1234567890");
        rbo_ = std::make_shared<RmanBackupOptions>();
        piece_ = std::make_shared<OracleBackupPiece>();
        mount_ = tmp_.path() + "/Staging_1";
        fs::create_directory(mount_);
        arch_ = mount_ + "/archivelog";
    }
    // Each call gives a new syncer over the same db_, rbo_ and piece_, so what one syncer records
    // there is seen by the test and by the next syncer.
    std::unique_ptr<Syncer> syncer(const std::string& options, int generation = 1)
    {
        auto s = std::make_unique<Syncer>(options, db_, rbo_, piece_);
        s->getQuorvaneProcessor()->setQuorvaneGeneration(generation);
        s->mount = mount_;
        return s;
    }
    // Writes a small file and sets its times back by the given days. The path must lie under the
    // temporary folder, and the times are set after the write because writing would make the file
    // new again.
    void fileAged(const std::string& path, uint64_t days)
    {
        tmp_.write(fs::path(path).lexically_relative(tmp_.path()).string(), "x");
        const time_t when = ::time(nullptr) - static_cast<time_t>(days * kDay);
        struct timeval tv[2] = {{when, 0}, {when, 0}};
        // A failed ASSERT here leaves only this helper; the calling test is marked as failed but
        // goes on.
        ASSERT_EQ(0, ::utimes(path.c_str(), tv));
    }

    NoProcesses noPs_;
    TempDir tmp_;
    std::shared_ptr<OracleInstance> db_;
    std::shared_ptr<RmanBackupOptions> rbo_;
    std::shared_ptr<OracleBackupPiece> piece_;
    std::string mount_;
    std::string arch_;
};

// The result is the retention, unless the previous database backup began before that window; then
// it is that backup's age in days plus one, so logs it needs are kept. Begun 10 days ago gives 11,
// and begun exactly 3 days ago still gives 3. With no previous backup the window reaches back to
// the epoch: 1700000000 / 86400 = 19675, plus 1. A retention of 40000 days is longer than that and
// is returned as it is, without a subtraction that would wrap.
TEST(LogPurgeDays, NeverReachesPastThePreviousDatabaseBackup)
{
    struct Case {
        const char* name;
        uint64_t retention;
        uint64_t prevDbBegin;
        uint64_t days;
    } cases[] = {
        {"database begun 10 days ago", 3, kNow - 10 * kDay, 11},
        {"database begun 1 day ago", 3, kNow - kDay, 3},
        {"database begun exactly at the window", 3, kNow - 3 * kDay, 3},
        {"no previous database", 3, 0, kNow / kDay + 1},
        {"retention 0, database begun a day ago", 0, kNow - kDay, 2},
        {"retention beyond the epoch", 40000, kNow - kDay, 40000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OracleLogVolumeSyncer::purgeDays(c.retention, c.prevDbBegin, kNow), c.days) << c.name;
}

// Whatever stands at the mount point or the archive-log folder and is no real folder
// there is refused before anything changes.
// A retention the purge cannot read deletes nothing: the recovery window does not rely
// on it either.
TEST_F(Housekeeping, PurgeRefusesARetentionItCannotRead)
{
    // The C number functions would accept several of these: strtoull reads "3d" and " 3" as 3 and
    // turns "-3" into a huge value. The purge has to reject anything but plain digits.
    for (const char* value : {"3d", " 3", "3 ", "-3", "x"}) {
        auto s = syncer(std::string("logbackupretention#") + value, 2);
        RMANProxy rp(db_, rbo_);
        test_support::LogCapture log;
        s->purgeByRetention(rp);
        EXPECT_TRUE(log.has("is not a number of days; no backup of archivelogs is deleted")) << value;
        EXPECT_FALSE(log.has("archivelogs to keep")) << value << ": " << log.text();
    }
    // The counterpart with a readable value: it shows that the "archivelogs to keep" message does
    // appear when the purge goes ahead, so its absence above means something.
    auto s = syncer("logbackupretention#3", 2);
    RMANProxy rp(db_, rbo_);
    test_support::LogCapture log;
    s->purgeByRetention(rp);
    EXPECT_TRUE(log.has("archivelogs to keep 3")) << log.text();
}

// "logexpirationoff" set true in any of the texts the job gives switches the purge off: the
// application's options, or the job's policy, which the log-backup options were read from
// last.
TEST_F(Housekeeping, ExpirationOffAnywhereKeepsEveryBackup)
{
    struct Case {
        const char* appOptions;
        const char* policy;
        bool skipped;
    } cases[] = {
        {"logbackupretention#3|logexpirationoff#TRUE", "quorvanetype#log", true},
        {"logbackupretention#3", "quorvanetype#log|logexpirationoff#true", true},
        {"logbackupretention#3", "quorvanetype#log|logexpirationoff#false", false},
        {"logbackupretention#3", "quorvanetype#log", false},
    };
    for (const Case& c : cases) {
        auto s = syncer(c.appOptions, 2);
        // From here the processor holds the policy text. In the first case the switch therefore
        // stands only in the options given to the constructor, and the purge has to look at both
        // places.
        s->getQuorvaneProcessor()->setOptions(c.policy);
        s->getQuorvaneProcessor()->init();
        RMANProxy rp(db_, rbo_);
        test_support::LogCapture log;
        s->purgeByRetention(rp);
        EXPECT_EQ(c.skipped, log.has("Skipping log cleanup on staging disks")) << c.appOptions << " / " << c.policy;
    }
}

TEST_F(Housekeeping, StagingFoldersMustBeRealFolders)
{
    const std::string target = tmp_.path() + "/elsewhere";
    fs::create_directory(target);
    tmp_.write("elsewhere/keep.arc", "x");

    fs::create_directory_symlink(target, arch_);
    std::string ouser;
    // A link in place of the folder is refused, and neither the link nor the files behind it are
    // touched. The destination is set to the mount point even though the call fails.
    EXPECT_EQ(5992, syncer("")->prepareStagingFolders(arch_, ouser));
    EXPECT_TRUE(fs::is_symlink(arch_));
    EXPECT_TRUE(fs::exists(target + "/keep.arc"));
    EXPECT_EQ(rbo_->getDestination(), mount_);

    // Removes the link itself, not the folder it points to, which is used again below.
    fs::remove(arch_);
    tmp_.write("Staging_1/archivelog", "a file");
    EXPECT_EQ(5992, syncer("")->prepareStagingFolders(arch_, ouser));

    const std::string linkMount = tmp_.path() + "/Staging_2";
    fs::create_directory_symlink(target, linkMount);
    auto s = syncer("");
    s->mount = linkMount;
    EXPECT_EQ(5992, s->prepareStagingFolders(linkMount + "/archivelog", ouser));
    // With the mount point itself a link, creating the archive folder would have put it inside the
    // link's target.
    EXPECT_FALSE(fs::exists(target + "/archivelog"));

    // An empty mount point would turn the archive folder into "/archivelog", directly under the
    // root.
    s->mount = "";
    EXPECT_EQ(5992, s->prepareStagingFolders("/archivelog", ouser));
}

// Once the archive folder holds a backup, the call succeeds without changing the mount folder's
// owner or its mode. Mode 0700 is set first so that a reset to wider permissions would be noticed.
TEST_F(Housekeeping, FolderWithBackupsKeepsItsOwner)
{
    fs::create_directory(arch_);
    tmp_.write("Staging_1/archivelog/arc_1.bkp", "x");
    ASSERT_EQ(0, ::chmod(mount_.c_str(), 0700));
    std::string ouser;
    EXPECT_EQ(0, syncer("")->prepareStagingFolders(arch_, ouser));
    struct stat st;
    ASSERT_EQ(0, ::stat(mount_.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

// Unlike the expiration switch, this option must be exactly "true" in lower case. It acts for
// generations 0 and 1 and not for 2.
TEST_F(Housekeeping, FirstGenerationCleanupOnExactTrue)
{
    struct Case {
        const char* options;
        int generation;
        bool emptied;
    } cases[] = {
        {"cleanlogstaging#true", 1, true},
        {"cleanlogstaging#true", 0, true},
        {"cleanlogstaging#TRUE", 1, false},
        {"cleanlogstaging#true", 2, false},
        {"", 1, false},
    };
    for (const Case& c : cases) {
        fs::create_directories(arch_ + "/sub");
        tmp_.write("Staging_1/archivelog/arc_1.bkp", "x");
        tmp_.write("Staging_1/archivelog/sub/arc_2.bkp", "x");
        syncer(c.options, c.generation)->cleanFirstGeneration(arch_);
        // The contents go, subfolders included, but the folder itself must remain.
        EXPECT_TRUE(fs::is_directory(arch_)) << c.options;
        EXPECT_EQ(fs::is_empty(arch_), c.emptied) << c.options << " generation " << c.generation;
        // The cases that clean nothing leave their files behind, so the tree is removed before the
        // next case.
        fs::remove_all(arch_);
    }
}

// Files go only if the piece is a child, carries a DBID and that DBID differs from this
// database's, ignoring letter case: "ABC" matches "abc" and keeps them. With a limit of 7 days,
// the files aged 10 days are candidates and the one aged 1 day stays in every case.
TEST_F(Housekeeping, AgedFilesOfAnotherDatabasesChildBackupGo)
{
    struct Case {
        const char* name;
        const char* dbid;
        bool child;
        bool removed;
    } cases[] = {
        {"other database's child", "999", true, true},
        {"same database, other letter case", "ABC", true, false},
        {"other database, not a child", "999", false, false},
        {"no DBID recorded", "", true, false},
    };
    db_->setDBID("abc");
    // The control file lies beside the archive folder, not in the path handed to the call, so the
    // destination set here has to lead to it.
    rbo_->setDestination(mount_);
    for (const Case& c : cases) {
        fs::create_directories(arch_);
        fileAged(mount_ + "/PROD_old.ctl", 10);
        fileAged(arch_ + "/arc_old.bkp", 10);
        fileAged(arch_ + "/arc_new.bkp", 1);
        piece_->setDBID(c.dbid);
        piece_->setIsChild(c.child);
        syncer("")->deleteAgedChildFiles(arch_, 7);
        EXPECT_EQ(!fs::exists(mount_ + "/PROD_old.ctl"), c.removed) << c.name;
        EXPECT_EQ(!fs::exists(arch_ + "/arc_old.bkp"), c.removed) << c.name;
        EXPECT_TRUE(fs::exists(arch_ + "/arc_new.bkp")) << c.name;
        fs::remove_all(arch_);
    }
}

// The step only withdraws the permission to crosscheck. With a backup in the folder the flag stays
// as it was set; with the folder empty it is cleared in the shared options, where RMAN's settings
// are read.
TEST_F(Housekeeping, CrosscheckOnlyWithBackupsOnStaging)
{
    fs::create_directory(arch_);
    rbo_->setArchiveLogDestination(arch_);
    rbo_->setCanCrosscheck(true);
    tmp_.write("Staging_1/archivelog/arc_1.bkp", "x");
    syncer("")->limitCrosscheck();
    EXPECT_TRUE(rbo_->canCrosscheck());
    fs::remove(arch_ + "/arc_1.bkp");
    syncer("")->limitCrosscheck();
    EXPECT_FALSE(rbo_->canCrosscheck());
}

TEST_F(Housekeeping, SpaceFiguresOfTheStagingFileSystem)
{
    rbo_->setDestination(mount_);
    auto measured = syncer("");
    EXPECT_FALSE(measured->measuredLogStaging());
    measured->recordStagingSpace();
    EXPECT_TRUE(measured->measuredLogStaging());
    struct statvfs fsinfo;
    ASSERT_EQ(0, ::statvfs(mount_.c_str(), &fsinfo));
    // statvfs counts blocks in units of f_frsize. The cast keeps the product in 64 bits where the
    // block count type is narrower.
    EXPECT_EQ(piece_->getExistingLogStagingSize(), static_cast<uint64_t>(fsinfo.f_blocks) * fsinfo.f_frsize);
    EXPECT_GT(piece_->getExistingLogStagingSize(), 0u);
    // Free space includes blocks reserved for the superuser and available space does not, so free
    // can be the larger one but never the smaller.
    EXPECT_GE(piece_->getFreeLogStagingSize(), piece_->getAvailableLogStagingSize());

    // A destination that cannot be queried keeps the figures it had.
    piece_->setExistingLogStagingSize(42);
    // The folder does not exist, so the query fails. The earlier 42 stays in the piece, and
    // measuredLogStaging() is what tells a caller that it was not measured by this syncer.
    rbo_->setDestination(tmp_.path() + "/gone");
    auto unmeasured = syncer("");
    unmeasured->recordStagingSpace();
    EXPECT_EQ(piece_->getExistingLogStagingSize(), 42u);
    EXPECT_FALSE(unmeasured->measuredLogStaging()) << "the figures are not this run's";
}

}  // namespace
