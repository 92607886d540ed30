// Job state in ".keldora": what a run reads at its start and writes at its end. The
// source lives on a private tmpfs so that the space in use is known exactly.

#include <gtest/gtest.h>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/StateFolder.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/path_filter.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ZadozIradJobState.*");

using namespace driver_test;
namespace fs = boost::filesystem;

// Puts a volume map or an index writer straight into the configuration, so that the job-state
// tests can use them without a command line. It sits outside the unnamed namespace so that other
// translation units can refer to the same class.
class ZadozIradConfigTestAccess {
public:
    static void setVolumeMap(ZadozIradConfig& c, VolumeMapPtr vm) { c.volumeMap_ = std::move(vm); }
    // The writer and its path are set together so that they agree. Calling this again replaces the
    // writer, which is how a test starts the index of a following run.
    static void setIndex(ZadozIradConfig& c, const std::string& file) {
        c.index_fileio_ = std::make_shared<IndexFileIo>(file, ~0ULL);
        c.props_.indexfile_ = file;
    }
};

namespace {

// Tests seed the state folder with writeState(), run loadCounts() through load() and check the
// statistics, the configuration and the log; saveCounts() covers the end of a run. A following run
// is imitated either by loading again on the same object, where flags and statistics carry over,
// or by freshRun(), where they do not.
class ZadozIradJobState : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ROOTS();
        KeldoraSingleton<ZadozIradConfig>::free();
        fs::remove_all("/var/kdr/src");
        fs::remove_all("/opt/kdr/stage");
        fs::create_directories("/var/kdr/src");
        fs::create_directories("/opt/kdr/stage");
        // The process-wide state folder still holds the folder an earlier test removed;
        // opening the path again lets it go, as every run's first look at the folder does.
        stateFolder().open("/opt/kdr/stage/.keldora", false);
        freshRun();
    }
    // A new run and configuration on the same trees.
    void freshRun() {
        // Dropped before the new run is built, so that the run starts from default properties. No
        // options are parsed here, so the paths that initialisation would fill in are set by hand
        // below.
        KeldoraSingleton<ZadozIradConfig>::free();
        run_.reset(new SC_ZadozIrad::impl());
        auto& p = cfg().props();
        p.source_ = "/var/kdr/src";
        p.target_ = "/opt/kdr/stage";
        p.keldora_dir_ = "/opt/kdr/stage/.keldora";
        // The filter keeps its own source path, and start and prune paths are recorded relative to
        // it: /var/kdr/src/a is stored as /a.
        cfg().pathFilter().setSourcePath(p.source_);
        cfg().pathFilter().setTargetPath(p.target_);
    }
    void TearDown() override {
        // The run gives access to the configuration through props_, so it has to go before the
        // configuration is freed.
        run_.reset();
        KeldoraSingleton<ZadozIradConfig>::free();
    }
    // Goes through the current run, so a reference taken before freshRun() must be fetched again
    // afterwards.
    ZadozIradConfig& cfg() { return run_->props_; }
    statistics& stats() { return run_->stats_; }
    std::string state(const std::string& name) const { return "/opt/kdr/stage/.keldora/" + name; }
    // Creates the folder when needed, so a test can leave the state of an earlier run before the
    // first load().
    void writeState(const std::string& name, const std::string& content) {
        fs::create_directories("/opt/kdr/stage/.keldora");
        writeFile(state(name), content);
    }
    // Space in use is total minus free. Nothing else writes to the private tmpfs, so this stays
    // equal to what load() measures until the test itself changes a file.
    static uint64_t usedOnSource() {
        uint64_t total = 0, free = 0;
        EXPECT_TRUE(GetDiskSpace("/var/kdr/src", total, free));
        return total - free;
    }
    void load() {
        LogCapture capture(true);
        // The log is captured around loadCounts() alone and replaced on each call, so logged()
        // does not see messages from saveCounts() or from an earlier load().
        run_->loadCounts();
        log_ = capture.text();
    }
    bool logged(const std::string& s) const { return log_.find(s) != std::string::npos; }

    std::unique_ptr<SC_ZadozIrad::impl> run_;
    std::string log_;
};

}  // namespace

TEST_F(ZadozIradJobState, FirstRunEstimatesTheSpaceInUseAndCreatesTheFolder) {
    writeFile("/var/kdr/src/data", std::string(100000, 'd'));
    load();
    const uint64_t used = usedOnSource();
    EXPECT_GT(used, 0u);
    EXPECT_EQ(stats().disk_used_bytes_.load(), used);
    // Without figures from an earlier run there is nothing to correct, so the estimate equals the
    // space in use.
    EXPECT_EQ(stats().total_bytes_.load(), used);
    EXPECT_TRUE(fs::is_directory("/opt/kdr/stage/.keldora"));
    // No start paths are set and none are recorded, so the lists agree and a first run is not
    // reported as a changed one.
    EXPECT_FALSE(cfg().forceFullScan());
}

// The estimate is the space in use now, plus the bytes examined last time, minus the space in use
// last time: the third and first fields of the last line. In the first case that is used + (used -
// 50) - used = used - 50, and the older line is ignored. A negative result falls back to the space
// in use, and a sum beyond 64 bits stops at the maximum.
TEST_F(ZadozIradJobState, PreviousFiguresAdjustTheEstimate) {
    writeFile("/var/kdr/src/data", std::string(100000, 'd'));
    const uint64_t used = usedOnSource();
    struct Case {
        std::string content;
        uint64_t expected;
        // Set only for content that is not a number. Too few fields or an empty last line also
        // discard the figures, but without a warning.
        bool warned;
    } cases[] = {
        {"100, 90, 80, 5, 2\n" + std::to_string(used) + ", 190, " + std::to_string(used - 50) + ", 9, 3\n",
         used - 50, false},
        {"1,,2,,3\n", used + 2, false},                                 // adjacent commas count as one: 1 and 3
        {std::to_string(used + 1000) + ", 1, 0, 1, 1\n", used, false},  // would be negative
        {"5, 6\n", used, false},                                        // fewer than three fields
        {"5, 6, 7\n\n", used, false},                                   // an empty last line
        {"x, 1, 2, 3, 4\n", used, true},
        // Figures past 63 bits: the difference is taken in full, without wrapping.
        {"9223372036854775808, 1, 1, 0, 0\n", used, false},
        {"0, 1, 9223372036854775808, 0, 0\n", used + 9223372036854775808ULL, false},
        {"0, 1, 18446744073709551615, 0, 0\n", std::numeric_limits<uint64_t>::max(), false},
    };
    // The same run loads every case, so each load has to compute the estimate afresh and not add
    // to the previous one.
    for (const auto& c : cases) {
        writeState("disk_stats", c.content);
        load();
        EXPECT_EQ(stats().total_bytes_.load(), c.expected) << c.content;
        EXPECT_EQ(logged("into disk stats, resetting to zero"), c.warned) << c.content;
    }
}

// With a volume map the space in use is that of the mounted volumes, not of the source
// path; a volume whose space cannot be asked is left out.
TEST_F(ZadozIradJobState, AVolumeMapAddsUpItsMountedVolumes) {
    writeFile("/var/kdr/src/data", std::string(100000, 'd'));
    writeFile("/opt/kdr/stage/data", std::string(300000, 's'));
    // The third volume does not exist. The map file itself lies on the second volume, so it must
    // be written before the expected sum is measured below.
    writeFile("/opt/kdr/map", "/a\t/var/kdr\t\n/b\t/opt/kdr\t\n/c\t/var/kdr/none\t\n");
    uint64_t total = 0, free = 0, expected = 0;
    for (const char* m : {"/var/kdr", "/opt/kdr"}) {
        ASSERT_TRUE(GetDiskSpace(m, total, free));
        expected += total - free;
    }
    {
        LogCapture quiet;
        auto vm = std::make_shared<VolumeMap>("/opt/kdr/map", "");
        // The map is read by init(), so that has to succeed before the configuration gets the
        // object.
        ASSERT_TRUE(vm->init());
        ZadozIradConfigTestAccess::setVolumeMap(cfg(), vm);
    }
    cfg().props().source_ = "/nowhere";  // a logical path: never asked
    load();
    EXPECT_EQ(stats().disk_used_bytes_.load(), expected);
    EXPECT_EQ(stats().total_bytes_.load(), expected);
    EXPECT_TRUE(logged("GetDiskSpace(/var/kdr/none) failed: ")) << log_;
    EXPECT_FALSE(logged("GetDiskSpace(/nowhere)")) << log_;
}

TEST_F(ZadozIradJobState, RestoreUsesThePreviouslyExaminedBytes) {
    cfg().props().is_restore_ = true;
    // A restore takes the third field as it is, 150, without the correction by the change in used
    // space that a backup applies.
    writeState("disk_stats", "1000, 5, 150, 1, 1\n");
    load();
    EXPECT_EQ(stats().total_bytes_.load(), 150u);
    // Zero examined bytes would make the total zero, so the restore falls back to the space in
    // use.
    writeState("disk_stats", "1000, 5, 0, 1, 1\n");
    load();
    EXPECT_EQ(stats().total_bytes_.load(), usedOnSource());
}

TEST_F(ZadozIradJobState, ListedFilesGiveTheEstimate) {
    writeFile("/var/kdr/src/f1", std::string(300, 'a'));
    writeFile("/var/kdr/src/f2", std::string(700, 'b'));
    cfg().pathFilter().addFile("/var/kdr/src/f1");
    cfg().pathFilter().addFile("/var/kdr/src/f2");
    // A listed file that does not exist adds nothing, so the total is 300 + 700 = 1000. The space
    // in use on the source plays no part once files are listed.
    cfg().pathFilter().addFile("/var/kdr/src/missing");
    load();
    EXPECT_EQ(stats().total_bytes_.load(), 1000u);
}

// Small values are Unix seconds and are converted to FILETIME, which counts 100 ns steps from
// 1601, 11644473600 seconds earlier: (1000000000 + 11644473600) * 10000000 = 126444736000000000.
// The value 2147483647 is already taken as it stands. Text that is not a number leaves the time at
// 0.
TEST_F(ZadozIradJobState, LastSnapshotTime) {
    struct Case {
        std::string content;
        uint64_t expected;
        std::string message;
    } cases[] = {
        {"1000000000\n", 126444736000000000ULL,
         "Converted old time_t based last-snapshot-time 1000000000 into Windows FILETIME 126444736000000000"},
        {"2147483647\n", 2147483647ULL, "Read last snapshot time of 2147483647"},
        {"132000000000000000", 132000000000000000ULL, "Read last snapshot time of 132000000000000000"},
        {"soon\n", 0, "Failed converting 'soon' into last snapshot date\n"},
    };
    for (const auto& c : cases) {
        // Cleared each time, or the failing last case could still show the time read in the case
        // before it.
        cfg().setLastSnapshotTime(0);
        writeState("last_snapshot_time", c.content);
        load();
        EXPECT_EQ(cfg().getLastSnapshotTime(), c.expected) << c.content;
        EXPECT_TRUE(logged(c.message)) << log_;
    }
}

TEST_F(ZadozIradJobState, StartPathChangesAreRecordedWithoutAFullScan) {
    // With a start path already on record, an added one is only reported as new. An empty record
    // forces a full scan instead, as ChangedListsForceAFullScan shows.
    writeState("start_paths", "/a\n");
    cfg().pathFilter().addStartPath("/var/kdr/src/a");
    cfg().pathFilter().addStartPath("/var/kdr/src/b");
    load();
    EXPECT_FALSE(cfg().forceFullScan());
    const auto& added = cfg().pathFilter().getNewStartPaths();
    ASSERT_EQ(added.size(), 1u);
    // Reported relative to the source, in the same form as the lines of start_paths.
    EXPECT_EQ(added.begin()->string(), "/b");
    EXPECT_TRUE(cfg().pathFilter().getRemovedStartPaths().empty());
}

// A start path of the last run that no start path of this run is or holds is handed on as
// removed (the change-list replay deletes its copy); one still held keeps its copy. Holding
// goes by whole names: /a does not hold /ab.
TEST_F(ZadozIradJobState, RemovedStartPathsAreThoseNoCurrentStartPathHolds) {
    // Added and removed are judged differently. Added means not listed word for word before: with
    // /a/b recorded and /a given now, /a is new. Removed means that nothing given now is or holds
    // it: /a/b is not removed there, because /a still holds it. The other way round, /a is removed
    // although /a/b lies inside it.
    struct Case {
        std::string before;
        std::vector<std::string> now;
        std::set<std::string> added, removed;
    } cases[] = {
        {"/a\n/b\n", {"/a"}, {}, {"/b"}},
        {"/a\n/a/b\n", {"/a"}, {}, {}},
        {"/a/b\n", {"/a"}, {"/a"}, {}},
        {"/ab\n", {"/a"}, {"/a"}, {"/ab"}},
        {"/a\n", {"/a/b"}, {"/a/b"}, {"/a"}},
        {"/a\n/b\n", {"/c"}, {"/c"}, {"/a", "/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // The start paths collect in the filter, so each case needs a new configuration.
        freshRun();
        fs::remove_all("/opt/kdr/stage/.keldora");
        writeState("start_paths", c.before);
        for (const std::string& s : c.now) cfg().pathFilter().addStartPath("/var/kdr/src" + s);
        load();
        EXPECT_FALSE(cfg().forceFullScan()) << log_;
        std::set<std::string> added, removed;
        for (const auto& p : cfg().pathFilter().getNewStartPaths()) added.insert(p.string());
        for (const auto& p : cfg().pathFilter().getRemovedStartPaths()) removed.insert(p.string());
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST_F(ZadozIradJobState, NormalisedStartPathsCompareEqual) {
    // The recorded line is normalised when read, so /x//y/ and /x/y are the same path; otherwise
    // it would count as one path removed and another added.
    writeState("start_paths", "/x//y/\n");
    cfg().pathFilter().addStartPath("/var/kdr/src/x/y");
    load();
    EXPECT_TRUE(cfg().pathFilter().getNewStartPaths().empty());
    EXPECT_TRUE(cfg().pathFilter().getRemovedStartPaths().empty());
    EXPECT_FALSE(cfg().forceFullScan());
}

TEST_F(ZadozIradJobState, ChangedListsForceAFullScan) {
    // The columns are what the last run recorded. The current run is the same in each case: start
    // path /a, no prune paths, include *.c and exclude x and y. In the third case the include and
    // exclude lists both differ, and the include message has to appear. Exclusions that a BDD run
    // has for the first time are no change that needs a full scan.
    struct Case {
        std::string starts, prunes, includes, excludes;
        bool bdd;
        std::string message;  // empty: no full scan
    } cases[] = {
        {"", "", "", "", false, "Start paths have been added, performing a full filesystem scan\n"},
        {"/a\n", "/p\n", "", "", false, "Prune paths have changed, performing a full filesystem scan\n"},
        {"/a\n", "", "*.h\n", "old\n", false, "Include patterns have changed, performing a full filesystem scan\n"},
        {"/a\n", "", "*.c\n", "old\n", false, "Exclude patterns have changed, performing a full filesystem scan\n"},
        {"/a\n", "", "*.c\n", "", true, ""},  // a first pair of BDD exclusions
        {"/a\n", "", "*.c\n", "x\ny\n", false, ""},
    };
    for (const auto& c : cases) {
        freshRun();
        auto& p = cfg().props();
        p.bdd_ = c.bdd;
        p.includes_ = {"*.c"};
        p.excludes_ = {"x", "y"};
        cfg().pathFilter().addStartPath("/var/kdr/src/a");
        fs::remove_all("/opt/kdr/stage/.keldora");
        // An empty string still creates the file, so these cases test an empty record and not a
        // missing file.
        writeState("start_paths", c.starts);
        writeState("prune_paths", c.prunes);
        writeState("include_patterns", c.includes);
        writeState("exclude_patterns", c.excludes);
        load();
        EXPECT_EQ(cfg().forceFullScan(), !c.message.empty()) << c.message;
        EXPECT_EQ(log_.find("performing a full filesystem scan") != std::string::npos, !c.message.empty()) << log_;
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(c.message)) << log_;
            EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n') > 0, true);
        }
    }
}

TEST_F(ZadozIradJobState, ChangeIdWithoutUnmapMarkerForcesLowSplash) {
    // A change id with no unmapping marker means that the last copy may still hold blocks that
    // should have been unmapped, so change tracking is not relied on for this run.
    cfg().props().changeId_ = "rct-1";
    load();
    EXPECT_TRUE(cfg().ignoreCbt());
    EXPECT_EQ(cfg().getIgnoreCbtReason(), "fix bug 60717");
    EXPECT_TRUE(logged("Forcing a low-splash backup because the previous backup did not handle unmapping VHDX blocks"));

    // A completed run with RCT support that ignored change tracking leaves the marker...
    cfg().props().bRctEnabled = true;
    // The forced low-splash setting from the load above is still in place, so this run counts as
    // one that ignored change tracking.
    run_->saveCounts();
    EXPECT_TRUE(fileExists(state("rct-unmap")));

    // ...so the next run with a change id keeps change tracking.
    cfg().setIgnoreCbt(false, "");
    // It is the same run object, so the flag had to be cleared by hand first. Otherwise the value
    // left by the first load would hide what this load decides.
    load();
    EXPECT_FALSE(cfg().ignoreCbt());
}

// The unmapping marker says the run did its own unmapping: written only by a run with RCT
// support that had no change id or did not use change tracking, and never taken away here.
TEST_F(ZadozIradJobState, UnmapMarkerOnlyFromRunsThatDidTheirOwnUnmapping) {
    // The marker is present afterwards if it was there before, or if RCT is enabled and the change
    // id is empty or ignored. With RCT, "id-1" and tracking in use, no marker is added, but an
    // existing one stays.
    struct Case {
        bool rct;
        std::string changeId;
        bool ignoreCbt;
        bool markerBefore, markerAfter;
    } cases[] = {
        {false, "", false, false, false},
        {true, "", false, false, true},
        {true, "id-1", true, false, true},
        {true, "id-1", false, false, false},
        {true, "id-1", false, true, true},
        {false, "id-1", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rct) + " '" + c.changeId + "' " + std::to_string(c.ignoreCbt) + " " +
                     std::to_string(c.markerBefore));
        freshRun();
        fs::remove_all("/opt/kdr/stage/.keldora");
        if (c.markerBefore) writeState("rct-unmap", "");
        // Comes before the properties are set. With a change id and no marker, loading would
        // itself switch on ignoreCbt and blur the cases.
        load();
        auto& p = cfg().props();
        p.bRctEnabled = c.rct;
        p.changeId_ = c.changeId;
        cfg().setIgnoreCbt(c.ignoreCbt, c.ignoreCbt ? "asked" : "");
        run_->saveCounts();
        EXPECT_EQ(fileExists(state("rct-unmap")), c.markerAfter);
    }
}

TEST_F(ZadozIradJobState, SaveWritesEveryFileAndLoadReadsItBack) {
    // Creates the state folder. The stale files are written after it, so their content is not read
    // and what remains shows the work of saveCounts() alone.
    load();
    auto& p = cfg().props();
    cfg().pathFilter().addStartPath("/var/kdr/src/s1");
    cfg().pathFilter().addPrunePath("/var/kdr/src/p1");
    p.includes_ = {"*.c", "*.h"};
    p.excludes_ = {};
    // Three leftovers that the save has to take away: an exclude list when there are no patterns
    // now, a snapshot time when this run has none, and an index marker when there is no index
    // writer.
    writeState("exclude_patterns", "stale\n");
    writeState("last_snapshot_time", "5\n");
    writeState("indexed", "");
    stats().disk_used_bytes_ = 1000;
    stats().total_bytes_ = 900;
    stats().bytes_examined_ = 800;
    stats().files_examined_ = 7;
    stats().dirs_examined_ = 3;
    run_->saveCounts();
    stats().disk_used_bytes_ = 1001;
    // Saved twice to show that disk_stats grows by one line per save while the list files are
    // rewritten.
    run_->saveCounts();

    // The fields are space in use, estimated total, bytes examined, files and folders. The next
    // load works with the last line.
    EXPECT_EQ(readFile(state("disk_stats")), "1000, 900, 800, 7, 3\n1001, 900, 800, 7, 3\n");
    EXPECT_EQ(readFile(state("start_paths")), "/s1\n");
    EXPECT_EQ(readFile(state("prune_paths")), "/p1\n");
    EXPECT_EQ(readFile(state("include_patterns")), "*.c\n*.h\n");
    EXPECT_FALSE(fileExists(state("exclude_patterns")));  // empty list: file removed
    EXPECT_FALSE(fileExists(state("last_snapshot_time")));
    EXPECT_FALSE(fileExists(state("indexed")));  // no index writer
    EXPECT_FALSE(fileExists(state("rct-unmap")));

    // Once the run has a snapshot time, the file removed by the earlier saves is written again.
    cfg().setThisSnapshotTime(132000000000000000ULL);
    run_->saveCounts();
    EXPECT_EQ(readFile(state("last_snapshot_time")), "132000000000000000\n");
}

TEST_F(ZadozIradJobState, ReadStringsSetsAndPaths) {
    // An empty line counts as an entry, the repeated "b" collapses in the set, and the last line
    // counts without a newline.
    writeState("list", "b\n\na\nb\nlast");
    std::set<std::string> strings;
    SC_ZadozIrad::impl::readStrings(state("list"), strings);
    EXPECT_EQ(strings, (std::set<std::string>{"", "a", "b", "last"}));
    // A missing file empties the set. Keeping the old content would hand the caller entries that
    // belong to another file.
    SC_ZadozIrad::impl::readStrings(state("missing"), strings);
    EXPECT_TRUE(strings.empty());

    // The overload for paths normalises each line: /data//x/ becomes /data/x and //y becomes /y,
    // while the bare root has to survive the removal of trailing slashes.
    writeState("paths", "/data//x/\n/\n//y\n");
    std::set<fs::path> paths;
    SC_ZadozIrad::impl::readStrings(state("paths"), paths);
    EXPECT_EQ(paths, (std::set<fs::path>{"/data/x", "/", "/y"}));
}

TEST_F(ZadozIradJobState, SizeOnlyRunsReadButNeverWrite) {
    auto& p = cfg().props();
    p.bSizeOnly_ = true;
    p.target_.clear();
    p.keldora_dir_ = ".keldora";
    const std::string cwd = fs::current_path().string();
    // With no target the state path is relative, so a stray write would land in the working
    // directory. Moving to the stage folder makes it visible to the check below.
    fs::current_path("/opt/kdr/stage");
    load();
    run_->saveCounts();
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked.
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists("/opt/kdr/stage/.keldora"));
    EXPECT_EQ(stats().total_bytes_.load(), usedOnSource());
}

TEST_F(ZadozIradJobState, BlockDeviceRunsUseTheDeviceSizeOnly) {
    auto& p = cfg().props();
    p.block_device_copy_ = true;
    writeFile("/var/kdr/src.img", std::string(12345, 'i'));
    p.source_ = "/var/kdr/src.img";
    // Old figures that must not be used: the usual correction would give 12345 + 3 - 1 = 12347
    // instead of the device size.
    writeState("disk_stats", "1, 2, 3, 4, 5\n");
    load();
    EXPECT_EQ(stats().disk_used_bytes_.load(), 12345u);
    EXPECT_EQ(stats().total_bytes_.load(), 12345u);
    run_->saveCounts();
    // The save leaves the file as it was and does not append a line for the block-device run.
    EXPECT_EQ(readFile(state("disk_stats")), "1, 2, 3, 4, 5\n");

    p.source_ = "/var/kdr/none.img";
    load();
    // A size that cannot be read becomes zero and a log message; it does not stop the run.
    EXPECT_EQ(stats().total_bytes_.load(), 0u);
    EXPECT_TRUE(logged("getBlockDeviceSize(/var/kdr/none.img) failed: "));
}

TEST_F(ZadozIradJobState, IndexModeFollowsTheIndexedMarker) {
    const std::string index = "/opt/kdr/index.gz";
    ZadozIradConfigTestAccess::setIndex(cfg(), index);
    // No marker exists yet, so there is no earlier index to build on and the full mode is chosen.
    load();
    EXPECT_TRUE(logged("Full index creation because the previous backup did not generate an index"));
    EXPECT_TRUE(cfg().getIndexFileIo()->generateFullIndex());
    // The save finishes the index file and only then leaves the marker, so the marker stands for a
    // complete index.
    run_->saveCounts();
    EXPECT_TRUE(fileExists(state("indexed")));
    EXPECT_TRUE(fileExists(index));

    // The next run writes an incremental index, unless a full one is forced.
    ZadozIradConfigTestAccess::setIndex(cfg(), index);
    load();
    EXPECT_TRUE(logged("Incremental index creation"));
    EXPECT_FALSE(cfg().getIndexFileIo()->generateFullIndex());
    EXPECT_FALSE(fileExists(state("indexed")));  // a run that fails from here leaves none

    ZadozIradConfigTestAccess::setIndex(cfg(), index);
    // The previous load took the marker away. It is written again so that the full index below
    // results from the option and not from a missing marker.
    writeState("indexed", "");
    cfg().props().forceFullIndex_ = true;
    load();
    EXPECT_TRUE(logged("Forcing full index creation"));
    EXPECT_TRUE(cfg().getIndexFileIo()->generateFullIndex());
}

// A run without an index changes the copy too: once it has started, the index of the run
// before no longer describes the copy, whether or not this run completes.
TEST_F(ZadozIradJobState, AnyRunTakesTheIndexedMarkerAwayAtItsStart) {
    writeState("indexed", "");
    // No index writer is set here, so the marker goes without any index work.
    load();
    EXPECT_FALSE(fileExists(state("indexed")));
}

TEST_F(ZadozIradJobState, IndexedMarkerNeedsTheClosedIndexOnDisk) {
    const std::string index = "/opt/kdr/vanishing.gz";
    ZadozIradConfigTestAccess::setIndex(cfg(), index);
    load();
    ::unlink(index.c_str());
    // The index file was unlinked after load() had set up the writer. Finishing the writer does
    // not bring the name back, so the save has to look for the file on disk before leaving the
    // marker.
    run_->saveCounts();
    EXPECT_FALSE(fileExists(index));
    EXPECT_FALSE(fileExists(state("indexed")));
}

// The state is read only from a folder that is the engine's own; a folder another user
// owns or may write is neither read nor written, and the run's files are private.
TEST_F(ZadozIradJobState, StateIsKeptOnlyInAFolderOfTheEnginesOwn) {
    // Both the owner and the mode matter: the second case fails on the owner alone and the third
    // on the mode alone.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool read;
    } cases[] = {
        {"the engine's own", 0, 0755, true},
        {"another user's", 65534, 0755, false},
        {"the engine's, but others may write it", 0, 0777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshRun();
        cfg().pathFilter().addStartPath("/var/kdr/src/a");
        fs::remove_all("/opt/kdr/stage/.keldora");
        writeState("start_paths", "/a\n");
        ::chmod(state("start_paths").c_str(), 0666);  // as an older run left it
        ASSERT_EQ(::chown("/opt/kdr/stage/.keldora", c.owner, c.owner), 0);
        // Set explicitly, because the mode of a newly created folder depends on the umask.
        ASSERT_EQ(::chmod("/opt/kdr/stage/.keldora", c.mode), 0);
        load();
        // The recorded path equals the current one, so a folder that is read gives no message. One
        // that is not read looks like an empty record, and the start path counts as added.
        EXPECT_EQ(logged("Start paths have been added"), !c.read) << log_;
        struct stat st;
        ASSERT_EQ(::lstat(state("start_paths").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.read ? 0600u : 0666u) << "an older run's file is closed to others once trusted";
        run_->saveCounts();
        // The content is the same whether the file was rewritten or left alone, so the mode and
        // the presence of disk_stats are what tell the cases apart.
        EXPECT_EQ(readFile(state("start_paths")), "/a\n");
        ASSERT_EQ(::lstat(state("start_paths").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.read ? 0600u : 0666u) << "a folder not the engine's own is not written";
        // disk_stats does not exist before the save, so lstat() failing shows that nothing was
        // written. Its mode may be looked at only when the call succeeded.
        ASSERT_EQ(::lstat(state("disk_stats").c_str(), &st), c.read ? 0 : -1);
        if (c.read) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}
