#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cmake/KdrRootTests.h"
#include "zadozirad/src/ChangeListProcessor.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

KDR_ROOT_TESTS("ChangeListProcessorTest.AFullScanOfTheWholeVolumeOntoAMountedTarget");

namespace {

class ChangeListProcessorTest : public Trees {
protected:
    void SetUp() override {
        Trees::SetUp();
        // The state of the previous copy: source and target alike.
        write(src_ / "d/old", "old");
        write(src_ / "keep", "keep");
        fs::create_directories(src_ / "gone/deep");
        write(src_ / "gone/deep/x", "x");
        ASSERT_EQ(runEngine(), 0) << log_.str();
        ASSERT_EQ(describe(tgt_), describe(src_));
    }
    // Replays the records (a summary is added); the run's result.
    int replay(const std::vector<std::string>& records, int deletes) {
        int data = 0;
        std::string body;
        for (const auto& r : records) {
            body += r + "\n";
            if (r[0] != '*' && r[0] != '=')
                ++data;
        }
        write(dir_ / "changes", "DOC_START 4\n" + body + "total: " + std::to_string(data) +
                                    " create: 0 delete: " + std::to_string(deletes) +
                                    " content: 0 metadata: 0 rename: 0 fullscan: 0\nDOC_END\n");
        config().props().changeList_ = (dir_ / "changes").string();
        return runEngine();
    }
};

} // namespace

TEST_F(ChangeListProcessorTest, ReplaysCreatesDeletesRenamesAndChanges) {
    fs::remove_all(src_ / "gone");
    fs::rename(src_ / "d/old", src_ / "d/renamed");
    write(src_ / "keep", "changed content");
    fs::create_directories(src_ / "new/sub");
    write(src_ / "new/sub/file", "new");
    fs::create_symlink("../keep", src_ / "new/link");
    ASSERT_EQ(::mkfifo((src_ / "new/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((src_ / "d").c_str(), 0700), 0);
    ASSERT_EQ(replay({"D\t\t/gone", "R\t/d/old\t/d/renamed", "M\t\t/keep", "C\t\t/new", "C\t\t/new/sub",
                      "C\t\t/new/sub/file", "C\t\t/new/link", "C\t\t/new/fifo",
                      // directory times after their contents (the rename inside /d too)
                      "=\t\t", "P\t\t/d", "P\t\t/new/sub", "P\t\t/new"},
                     1),
              0)
        << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
}

TEST_F(ChangeListProcessorTest, ADeleteGoesBeforeALaterCreateOfTheSamePath) {
    fs::remove_all(src_ / "gone");
    write(src_ / "gone", "now a file");
    ASSERT_EQ(replay({"D\t\t/gone", "C\t\t/gone"}, 1), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "gone"), "now a file");
}

TEST_F(ChangeListProcessorTest, FullScanRecordsAndFormatFailures) {
    write(src_ / "gone/deep/y", "y");
    write(tgt_ / "gone/deep/stale", "s");
    ASSERT_EQ(replay({"F\t\t/gone"}, 0), 0) << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));

    EXPECT_EQ(replay({"F\t\t/keep"}, 0), 46); // not a directory
    EXPECT_EQ(replay({"C\t\t/../../etc/passwd"}, 0), 51);
    EXPECT_EQ(replay({"C\t/a"}, 0), 51);
    EXPECT_EQ(replay({"C\t\t/keep", "D\t\t/keep"}, 1), 51);
    EXPECT_TRUE(logged("Error: Found a delete on line 1 when one is not expected"));
}

TEST_F(ChangeListProcessorTest, FailedSourceFilesAndTheErrorThreshold) {
    // A loop in a middle component makes the status call of the entry fail (ELOOP).
    fs::create_symlink("loop", src_ / "loop");
    auto& p = config().props();
    p.bdd_ = true;
    p.ignored_error_file_ = (dir_ / "errors.gz").string();
    p.ignored_error_threshold_ = 0;
    log_.str("");
    EXPECT_EQ(replay({"C\t\t/loop/x", "C\t\t/loop/y"}, 0), 49); // the failed file's code: reading failed
    EXPECT_TRUE(logged("ErrorInfo: The Backup Error Threshold is 0 but more than 0 files have failed backup.  "
                       "To see the full list, search for \"Failed file: \" in ZERIzoze.log.  "
                       "The first two files are: /loop/x, \n"))
        << log_.str();
    p.bdd_ = false;
    p.ignored_error_file_.clear();
}

TEST_F(ChangeListProcessorTest, RetriesFilesThatFailedBefore) {
    write(src_ / "failed/before", "retry me");
    gzFile f = gzopen((tgt_ / ".keldora/ignored_errors.gz").c_str(), "wb");
    const std::string line = "/failed/before\tfile\tstat failed\n";
    gzwrite(f, line.data(), static_cast<unsigned>(line.size()));
    gzclose(f);
    fs::create_directories(tgt_ / "failed");
    ASSERT_EQ(replay({}, 0), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "failed/before"), "retry me");
    EXPECT_TRUE(logged("Retrying 1 files that failed on the previous backup"));
}

TEST_F(ChangeListProcessorTest, AMetadataRecordOfAFileThatFailedBeforeCopiesIt) {
    // The previous run could not copy the file; since then only its mode changed.
    write(src_ / "failed/before", "retry me");
    ASSERT_EQ(::chmod((src_ / "failed/before").c_str(), 0640), 0);
    gzFile f = gzopen((tgt_ / ".keldora/ignored_errors.gz").c_str(), "wb");
    const std::string line = "/failed/before\tfile\tstat failed\n";
    gzwrite(f, line.data(), static_cast<unsigned>(line.size()));
    gzclose(f);
    fs::create_directories(tgt_ / "failed");
    ASSERT_EQ(replay({"P\t\t/failed/before"}, 0), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "failed/before"), "retry me");
    EXPECT_EQ(describe(tgt_)["/failed/before"], describe(src_)["/failed/before"]);  // mode and times too
}

TEST_F(ChangeListProcessorTest, ARecordOfAPathThatAnEarlierRecordIsStillMakingWaitsForIt) {
    // Each record is judged against the target as the records before it leave it, however
    // slow their items are.
    onTake_ = [](WorkItem& item) {
        if (!dynamic_cast<UpdateMetadataWorkItem*>(&item))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    // The names of a tree and what its files hold (the list names no folder's times here).
    auto names = [](const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : describe(root))
            out[e.first] = e.second.find('[') == std::string::npos ? "" : e.second.substr(e.second.find('['));
        return out;
    };
    const struct {
        const char* why;
        std::vector<std::pair<const char*, const char*>> moves;  // made on the source
        std::vector<std::string> records;
    } cases[] = {
        {"renamed twice", {{"d/old", "d/mid"}, {"d/mid", "d/last"}}, {"R\t/d/old\t/d/mid", "R\t/d/mid\t/d/last"}},
        {"a folder renamed, then a name in it",
         {{"gone", "went"}, {"went/deep/x", "went/y"}},
         {"R\t/gone\t/went", "R\t/went/deep/x\t/went/y"}},
        {"a name in a folder renamed, then the folder",
         {{"went/y", "went/deep/z"}, {"went", "came"}},
         {"R\t/went/y\t/went/deep/z", "R\t/went\t/came"}},
        {"made, then given another mode", {}, {"C\t\t/made", "P\t\t/made", "C\t\t/madedir", "P\t\t/madedir"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const auto& m : c.moves)
            fs::rename(src_ / m.first, src_ / m.second);
        if (c.moves.empty()) {
            write(src_ / "made", "m");
            fs::create_directories(src_ / "madedir");
        }
        EXPECT_EQ(replay(c.records, 0), 0) << log_.str();
        EXPECT_EQ(names(tgt_), names(src_));
        // The next case starts from a target in line with the source.
        config().props().changeList_.clear();
        ASSERT_EQ(runEngine(), 0) << log_.str();
    }
    onTake_ = nullptr;
}

TEST_F(ChangeListProcessorTest, AnEntryOfAnotherTypeInThePlaceOfTheCopyIsReplaced) {
    // The list names the new entry alone, without a delete of the old one.
    fs::remove_all(src_ / "gone");
    write(src_ / "gone", "now a file");  // a folder with entries becomes a file
    fs::remove(src_ / "keep");
    fs::create_directories(src_ / "keep/in");  // a file becomes a folder with a folder in it
    fs::remove(src_ / "d/old");
    fs::create_symlink("../keep", src_ / "d/old");  // a file becomes a link
    EXPECT_EQ(replay({"C\t\t/gone", "M\t\t/keep", "C\t\t/keep/in", "P\t\t/d/old", "=\t\t", "P\t\t/d", "P\t\t/keep"}, 0),
              0)
        << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
}

TEST_F(ChangeListProcessorTest, RetriesFilesThatFailedBeforeBelowARootPath) {
    // The failed-file log names entries from the source root; the list's paths carry the
    // root path in front.
    write(src_ / "failed/before", "retry me");
    write(src_ / "failed/listed", "listed");
    gzFile f = gzopen((tgt_ / ".keldora/ignored_errors.gz").c_str(), "wb");
    const std::string lines = "/failed/before\tfile\tstat failed\n/failed/listed\tfile\tstat failed\n";
    gzwrite(f, lines.data(), static_cast<unsigned>(lines.size()));
    gzclose(f);
    fs::create_directories(tgt_ / "failed");
    config().props().rootpath_ = "vol0";
    const int r = replay({"C\t\t/vol0/failed/listed"}, 0);
    config().props().rootpath_.clear();
    ASSERT_EQ(r, 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "failed/listed"), "listed");
    EXPECT_EQ(read(tgt_ / "failed/before"), "retry me") << log_.str();
    EXPECT_TRUE(logged("Retrying 1 files that failed on the previous backup")) << log_.str();
}

TEST_F(ChangeListProcessorTest, AFolderMadeWithoutItsRecordsIsCopiedWithItsContents) {
    // Nothing of the list names what lies in the folder: a folder that the previous run could
    // not list or read (the failed-file log names it), or one renamed from a name that the
    // target lacks (it failed before, or came from outside the copied tree).
    const struct {
        const char* why;
        std::vector<std::string> records;
        const char* failedBefore;
        bool folderOnTarget;
    } cases[] = {
        {"failed, absent", {}, "/unread", false},
        {"failed, present", {}, "/unread", true},
        {"renamed from a name the target lacks", {"R\t/elsewhere\t/unread"}, nullptr, false},
        {"renamed, the new name already there", {"R\t/elsewhere\t/unread"}, nullptr, true},
        {"renamed from a folder that failed", {"R\t/failedold\t/unread"}, "/failedold", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(tgt_ / "unread");
        fs::remove(tgt_ / ".keldora/ignored_errors.gz");
        write(src_ / "unread/a", "a");
        write(src_ / "unread/sub/b", "b");
        if (c.folderOnTarget)
            fs::create_directories(tgt_ / "unread");
        if (c.failedBefore) {
            gzFile f = gzopen((tgt_ / ".keldora/ignored_errors.gz").c_str(), "wb");
            const std::string line = std::string(c.failedBefore) + "\tdirectory\tFailed to enumerate directory entries\n";
            gzwrite(f, line.data(), static_cast<unsigned>(line.size()));
            gzclose(f);
        }
        ASSERT_EQ(replay(c.records, 0), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "unread/a"), "a");
        EXPECT_EQ(read(tgt_ / "unread/sub/b"), "b");
        EXPECT_EQ(describe(tgt_), describe(src_));
    }
}

TEST_F(ChangeListProcessorTest, RecordsBelowANewStartPathAreLeftToItsScan) {
    write(src_ / "fresh/f", "fresh");
    write(src_ / "keep", "changed");
    std::mutex lock;
    std::map<std::string, int> creates;  // per target: the create items taken
    onTake_ = [&](WorkItem& item) {
        if (!dynamic_cast<CreateFileWorkItem*>(&item))
            return;
        {
            std::lock_guard<std::mutex> g(lock);
            ++creates[item.getWorkItemData()->target().string().substr(tgt_.string().size())];
        }
        // The scan's copy is still under way when the replay reaches the record.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    for (const char* root : {"", "vol0"}) {
        SCOPED_TRACE(root);
        fs::remove_all(tgt_ / "fresh");
        creates.clear();
        config().props().rootpath_ = root;
        path_filter& pf = config().pathFilter();
        for (const char* start : {"fresh", "keep"})
            pf.addStartPath(src_ / start);
        pf.addNewStartPath(src_ / "fresh");
        const std::string prefix = *root ? std::string("/") + root : std::string();
        log_.str("");
        const int r = replay({"C\t\t" + prefix + "/fresh/f", "M\t\t" + prefix + "/keep"}, 0);
        config().props().rootpath_.clear();
        config().props().path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        ASSERT_EQ(r, 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "fresh/f"), "fresh");
        EXPECT_EQ(read(tgt_ / "keep"), "changed");
        // The scan of the new start path copies the file; the replay leaves it alone.
        EXPECT_EQ(creates["/fresh/f"], 1) << log_.str();
    }
    onTake_ = nullptr;
}

TEST_F(ChangeListProcessorTest, AFullScanRecordComparesAgainstTheRecordsBeforeIt) {
    // Records of entries inside the folder, then a rescan of it; their copies are slow.
    onTake_ = [&](WorkItem& item) {
        if (dynamic_cast<CreateFileWorkItem*>(&item) || dynamic_cast<CreateDirWorkItem*>(&item))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    write(src_ / "gone/deep/y", "y");
    write(src_ / "gone/z", "z");
    fs::create_directories(src_ / "gone/sub");
    const int r = replay({"C\t\t/gone/deep/y", "C\t\t/gone/sub", "M\t\t/gone/deep/x", "F\t\t/gone"}, 0);
    onTake_ = nullptr;
    ASSERT_EQ(r, 0) << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
}

TEST_F(ChangeListProcessorTest, AFullScanOfTheWholeVolumeOntoAMountedTarget) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    // The target is a file system of its own, as a staging disk is.
    const fs::path stage = dir_ / "stage";
    fs::create_directories(stage);
    ASSERT_EQ(::mount("tmpfs", stage.c_str(), "tmpfs", 0, "size=4m"), 0);
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{stage};
    auto& p = config().props();
    p.target_ = tgt_ = stage;
    p.keldora_dir_ = stage / ".keldora";
    config().pathFilter().setTargetPath(stage);
    fs::create_directories(stage / ".keldora");
    ASSERT_EQ(runEngine(), 0) << log_.str();
    write(src_ / "d/new", "new");
    fs::remove(src_ / "keep");
    for (const char* root : {"/", ""}) {
        SCOPED_TRACE(root);
        ASSERT_EQ(replay({std::string("F\t\t") + root}, 0), 0) << log_.str();
        EXPECT_EQ(describe(tgt_), describe(src_));
    }
}


TEST_F(ChangeListProcessorTest, EntriesWaitForTheirFolderAndForItsFirstEntry) {
    // Per target: the ids of its items and what the first of them depends on.
    struct Items {
        std::set<WorkItemId_t> ids;
        std::map<WorkItemId_t, std::set<WorkItemId_t>> dependencies;
        WorkItemId_t first() const { return *ids.begin(); }
        WorkItemId_t last() const { return *ids.rbegin(); }
        std::set<WorkItemId_t> firstWaitsFor() const { return dependencies.at(first()); }
    };
    std::mutex lock;
    std::map<std::string, Items> seen;
    onTake_ = [&](WorkItem& item) {
        // A folder that is slow to appear: what goes into it must wait, or it finds no folder.
        if (dynamic_cast<CreateDirWorkItem*>(&item) || dynamic_cast<RenameWorkItem*>(&item))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WorkItemDataPtr data = item.getWorkItemData();
        if (!data)
            return;
        std::lock_guard<std::mutex> g(lock);
        Items& i = seen[data->target().string().substr(tgt_.string().size())];
        i.ids.insert(item.getId());
        i.dependencies[item.getId()] = item.getDependencies();
    };
    for (const char* d : {"new", "new2"})
        fs::create_directories(src_ / d);
    fs::rename(src_ / "d", src_ / "d2");
    // "/new2.txt" sorts between a folder and its entries, as in a list in byte order.
    for (const char* f : {"new/a", "new/b", "new/c", "out", "new2.txt", "new2/x", "out3", "d2/y"})
        write(src_ / f, f);
    ASSERT_EQ(replay({"C\t\t/new", "C\t\t/new/a", "C\t\t/new/b", "C\t\t/out", "C\t\t/new/c", "C\t\t/new2",
                      "C\t\t/new2.txt", "C\t\t/new2/x", "R\t/d\t/d2", "C\t\t/out3", "C\t\t/d2/y"},
                     0),
              0)
        << log_.str();
    onTake_ = nullptr;
    for (const char* f : {"new/a", "new/b", "new/c", "out", "new2.txt", "new2/x", "out3", "d2/y", "d2/old"})
        EXPECT_EQ(read(tgt_ / f), read(src_ / f)) << f;
    for (const char* t : {"/new", "/new/a", "/new/b", "/new/c", "/out", "/new2", "/new2.txt", "/new2/x", "/d2", "/out3",
                          "/d2/y"})
        ASSERT_EQ(seen.count(t), 1u) << t;
    // The first entry after its folder's creation waits for that creation; later entries of
    // the folder wait for that first entry, even after an entry elsewhere.
    EXPECT_EQ(seen["/new/a"].firstWaitsFor(), std::set<WorkItemId_t>{seen["/new"].last()});
    EXPECT_EQ(seen["/new/b"].firstWaitsFor(), std::set<WorkItemId_t>{seen["/new/a"].last()});
    EXPECT_EQ(seen["/new/c"].firstWaitsFor(), std::set<WorkItemId_t>{seen["/new/a"].last()});
    // A folder made or renamed into place, whose next record lies elsewhere: its entries
    // still wait for it.
    EXPECT_EQ(seen["/new2/x"].firstWaitsFor(), std::set<WorkItemId_t>{seen["/new2"].last()});
    EXPECT_EQ(seen["/d2/y"].firstWaitsFor(), std::set<WorkItemId_t>{seen["/d2"].last()});
    // Nothing relates these to what came before.
    for (const char* t : {"/new", "/out", "/new2", "/new2.txt", "/out3"})
        EXPECT_EQ(seen[t].firstWaitsFor(), std::set<WorkItemId_t>{}) << t;
    // The items of one entry form a chain.
    for (const auto& e : seen) {
        WorkItemId_t prev = e.second.first();
        for (WorkItemId_t id : e.second.ids) {
            if (id != prev) {
                EXPECT_EQ(e.second.dependencies.at(id).count(prev), 1u) << e.first;
            }
            prev = id;
        }
    }
}

TEST_F(ChangeListProcessorTest, DeletesAndRenamesOfNestedPathsDoNotOverlap) {
    // Enough entries, and deletes slow enough, that records that overlap run at the same
    // time unless they wait for each other.
    onTake_ = [](WorkItem& item) {
        if (dynamic_cast<DeleteWorkItem*>(&item))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto makeTree = [this] {
        for (int i = 0; i < 40; ++i) {
            write(src_ / "a/b" / ("f" + std::to_string(i)), "b");
            write(src_ / "a" / ("x" + std::to_string(i)), "x");
        }
        write(src_ / "a/x", "x");
        write(src_ / "ab", "sibling");
    };
    std::vector<std::string> rmTree;  // as a recursive remove journals it: entries, then folders
    for (int i = 0; i < 40; ++i)
        rmTree.push_back("D\t\t/a/b/f" + std::to_string(i));
    for (int i = 0; i < 40; ++i)
        rmTree.push_back("D\t\t/a/x" + std::to_string(i));
    rmTree.insert(rmTree.end(), {"D\t\t/a/x", "D\t\t/a/b", "D\t\t/a"});
    const struct {
        const char* why;
        std::function<void()> change;  // made on the source
        std::vector<std::string> records;
    } cases[] = {
        {"a folder deleted, then the folder above it", [this] { fs::remove_all(src_ / "a"); },
         {"D\t\t/a/b", "D\t\t/a"}},
        {"a folder deleted, then a folder in it", [this] { fs::remove_all(src_ / "a"); }, {"D\t\t/a", "D\t\t/a/b"}},
        {"a tree removed entry by entry", [this] { fs::remove_all(src_ / "a"); }, rmTree},
        {"a file deleted, then its folder renamed",
         [this] {
             fs::remove(src_ / "a/x");
             fs::rename(src_ / "a", src_ / "b");
         },
         {"D\t\t/a/x", "R\t/a\t/b"}},
    };
    auto names = [](const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : describe(root))
            out[e.first] = e.second.find('[') == std::string::npos ? "" : e.second.substr(e.second.find('['));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(run);
            fs::remove_all(src_ / "b");
            makeTree();
            config().props().changeList_.clear();
            ASSERT_EQ(runEngine(), 0) << log_.str();
            c.change();
            int deletes = 0;
            for (const auto& r : c.records)
                deletes += r[0] == 'D';
            EXPECT_EQ(replay(c.records, deletes), 0) << log_.str();
            EXPECT_EQ(names(tgt_), names(src_));
            EXPECT_EQ(read(tgt_ / "ab"), "sibling");
        }
    }
    // Start paths no longer copied, one inside the other: the copy loses both, once.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        fs::remove_all(src_ / "b");
        makeTree();
        config().props().changeList_.clear();
        ASSERT_EQ(runEngine(), 0) << log_.str();
        path_filter& pf = config().pathFilter();
        for (const char* start : {"d", "keep", "gone", "ab"})
            pf.addStartPath(src_ / start);
        pf.addRemovedStartPath(src_ / "a");
        pf.addRemovedStartPath(src_ / "a/b");
        const int r = replay({}, 0);
        config().props().path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        EXPECT_EQ(r, 0) << log_.str();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ / "a")));
        EXPECT_EQ(read(tgt_ / "ab"), "sibling");
        EXPECT_EQ(read(tgt_ / "keep"), "keep");
    }
    onTake_ = nullptr;
}

TEST_F(ChangeListProcessorTest, ARenameDoesNotWaitForANameThatOnlySharesItsStart) {
    // The copy of /ab is held until the rename of /a is under way: were the rename to wait
    // for /ab, it would only start once the hold ran out.
    write(src_ / "a/f", "f");
    write(src_ / "ab", "sibling");
    config().props().changeList_.clear();
    ASSERT_EQ(runEngine(), 0) << log_.str();
    std::mutex lock;
    std::condition_variable renamed;
    bool renameTaken = false, heldOut = false;
    onTake_ = [&](WorkItem& item) {
        std::unique_lock<std::mutex> g(lock);
        if (dynamic_cast<RenameWorkItem*>(&item)) {
            renameTaken = true;
            renamed.notify_all();
        } else if (dynamic_cast<CopyBlocksWorkItem*>(&item)) {
            heldOut = !renamed.wait_for(g, std::chrono::seconds(3), [&] { return renameTaken; });
        }
    };
    write(src_ / "ab", "sibling changed");
    fs::rename(src_ / "a", src_ / "b");
    EXPECT_EQ(replay({"M\t\t/ab", "R\t/a\t/b"}, 0), 0) << log_.str();
    onTake_ = nullptr;
    EXPECT_FALSE(heldOut);
    EXPECT_EQ(read(tgt_ / "ab"), "sibling changed");
    EXPECT_EQ(read(tgt_ / "b/f"), "f");
    EXPECT_FALSE(fs::exists(tgt_ / "a"));
}

// Two names that were links when the copy was made, separate files on the source now (as a
// scan with nothing else to change leaves them on the target): a record of one of them
// changes its own copy and never the other's.
TEST_F(ChangeListProcessorTest, ARecordOfACopyLinkedToAnotherChangesOnlyItsOwn) {
    const struct {
        const char* record;
        const char* content;  // of the source's "two" after the change
    } cases[] = {
        {"P\t\t/two", "same"},
        {"M\t\t/two", "same"},
        {"M\t\t/two", "other text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.content);
        fs::remove(src_ / "two");
        write(src_ / "one", "same");
        fs::create_hard_link(src_ / "one", src_ / "two");
        config().props().changeList_.clear();
        ASSERT_EQ(runEngine(), 0) << log_.str();
        struct stat st;
        ASSERT_EQ(::stat((src_ / "one").c_str(), &st), 0);
        fs::remove(src_ / "two");
        write(src_ / "two", c.content);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / "two").c_str(), times, 0), 0);
        ASSERT_EQ(::chmod((src_ / "one").c_str(), 0644), 0);
        ASSERT_EQ(::chmod((src_ / "two").c_str(), 0600), 0);
        EXPECT_EQ(replay({c.record}, 0), 0) << log_.str();
        EXPECT_EQ(describe(tgt_), describe(src_));
    }
}

TEST_F(ChangeListProcessorTest, AStopEndsAScanThatTheReplayRuns) {
    // A large folder the copy already holds whole: its scan queues nothing, so nothing but
    // the stop (a worker failed, the time limit passed) can end it early.
    constexpr unsigned kFolders = 3000;
    for (unsigned i = 0; i < kFolders; ++i)
        fs::create_directories(src_ / "gone/many" / ("d" + std::to_string(i)));
    ASSERT_EQ(runEngine(), 0) << log_.str();
    const kdr_counter& listed = config().stats().enum_source_count_;

    struct Case {
        const char* name;
        std::vector<std::string> records;
        bool newStartPath;
    };
    for (const Case& c : {Case{"full-scan record", {"F\t\t/gone"}, false}, Case{"new start path", {}, true}}) {
        SCOPED_TRACE(c.name);
        if (c.newStartPath) {
            path_filter& pf = config().pathFilter();
            pf.addStartPath(src_ / "gone");
            pf.addNewStartPath(src_ / "gone");
        }
        const unsigned long long before = listed.load();
        unsigned long long atStop = 0;
        besideProducer_ = [&](WorkProducer& producer, const std::atomic<bool>& produced) {
            while (!produced && listed.load() < before + 5)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (produced)
                return;
            producer.stop();
            atStop = listed.load();
        };
        const int r = replay(c.records, 0);
        besideProducer_ = nullptr;
        config().props().path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        EXPECT_EQ(r, 0) << log_.str();
        ASSERT_NE(atStop, 0u) << "the scan ended before it could be stopped";
        // What was under way when the stop came may still finish; the rest is not read.
        EXPECT_LT(listed.load() - atStop, kFolders / 4);
    }
}

// A rename to a name that the run does not copy leaves nothing of the old name in the copy,
// as a scan would not; one from such a name into the copy makes the entry.
TEST_F(ChangeListProcessorTest, ARenameOutOfTheCopyDeletesTheOldName) {
    fs::create_directories(src_ / "out");
    const struct {
        const char* name;
        std::string from, to;  // as listed
        const char* root;
        std::function<void(path_filter&)> filter;
        bool scanned;  // the new name is copied by the scan of a new start path
    } cases[] = {
        {"excluded name", "/d/old", "/d/old.tmp", "", [](path_filter&) { config().props().excludes_ = {"*.tmp"}; }, false},
        {"excluded folder", "/d/old", "/out/old", "", [](path_filter&) { config().props().excludes_ = {"out"}; }, false},
        {"name not included", "/d/old", "/d/old.bak", "", [](path_filter&) { config().props().includes_ = {"old"}; }, false},
        {"pruned folder", "/d/old", "/out/old", "", [this](path_filter& pf) { pf.addPrunePath(src_ / "out"); }, false},
        {"outside the start paths", "/d/old", "/out/old", "", [this](path_filter& pf) { pf.addStartPath(src_ / "d"); },
         false},
        {"below a new start path", "/d/old", "/out/old", "",
         [this](path_filter& pf) {
             pf.addStartPath(src_ / "d");
             pf.addStartPath(src_ / "out");
             pf.addNewStartPath(src_ / "out");
         },
         true},
        {"outside the root path", "/vol0/d/old", "/vol1/old", "vol0", [](path_filter&) {}, false},
        {"a folder, pruned", "/gone", "/out/gone", "", [this](path_filter& pf) { pf.addPrunePath(src_ / "out"); }, false},
    };
    auto run = [&](const std::string& record, const char* root, const std::function<void(path_filter&)>& filter) {
        config().props().rootpath_ = root;
        filter(config().pathFilter());
        log_.str("");
        const int r = replay({record}, 0);
        config().props().rootpath_.clear();
        config().props().excludes_.clear();
        config().props().includes_.clear();
        config().props().path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = *c.root ? std::string("/") + c.root : std::string();
        const fs::path from = c.from.substr(prefix.size());
        const fs::path moved = *c.root ? dir_ / "moved" : src_ / fs::path(c.to).relative_path();
        ASSERT_TRUE(fs::exists(tgt_ / from));
        fs::rename(src_ / from, moved);
        EXPECT_EQ(run("R\t" + c.from + "\t" + c.to, c.root, c.filter), 0) << log_.str();
        EXPECT_FALSE(fs::exists(tgt_ / from)) << log_.str();
        EXPECT_EQ(fs::exists(tgt_ / fs::path(c.to).relative_path()), c.scanned) << log_.str();
        fs::remove_all(tgt_ / "out");

        // Back under its old name: made again in the copy.
        fs::rename(moved, src_ / from);
        EXPECT_EQ(run("R\t" + c.to + "\t" + c.from, c.root, c.filter), 0) << log_.str();
        ASSERT_TRUE(fs::exists(tgt_ / from)) << log_.str();
        if (fs::is_directory(src_ / from))
            EXPECT_EQ(describe(tgt_ / from), describe(src_ / from)) << log_.str();
        else
            EXPECT_EQ(read(tgt_ / from), read(src_ / from)) << log_.str();
        fs::remove_all(tgt_ / "out");
    }
}

// A name that a rename gave an entry and that the source no longer holds (deleted after the
// rename, the delete listed first) leaves nothing behind in the copy.
TEST_F(ChangeListProcessorTest, ARenamedEntryDeletedLaterLeavesNoCopy) {
    const struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> records;
        int deletes;
    } cases[] = {
        {"a log rotated and the rotated one dropped",
         [this] {
             fs::rename(src_ / "keep", src_ / "keep.1");
             fs::remove(src_ / "keep.1");
             write(src_ / "keep", "a new log");
         },
         {"D\t\t/keep.1", "R\t/keep\t/keep.1", "C\t\t/keep"}, 1},
        {"renamed twice, then deleted",
         [this] {
             fs::rename(src_ / "d/old", src_ / "d/b");
             fs::rename(src_ / "d/b", src_ / "d/c");
             fs::remove(src_ / "d/c");
         },
         {"D\t\t/d/c", "R\t/d/old\t/d/b", "R\t/d/b\t/d/c", "=\t\t", "P\t\t/d"}, 1},
        {"renamed, deleted, then its folder renamed",
         [this] {
             fs::rename(src_ / "gone/deep/x", src_ / "gone/deep/y");
             fs::remove(src_ / "gone/deep/y");
             fs::rename(src_ / "gone", src_ / "went");
         },
         {"D\t\t/gone/deep/y", "R\t/gone/deep/x\t/gone/deep/y", "R\t/gone\t/went", "=\t\t", "P\t\t/went/deep"}, 1},
        {"a folder renamed and deleted",
         [this] { fs::remove_all(src_ / "went"); },
         {"D\t\t/moved", "R\t/went\t/moved"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        log_.str("");
        EXPECT_EQ(replay(c.records, c.deletes), 0) << log_.str();
        EXPECT_EQ(describe(tgt_), describe(src_)) << log_.str();
    }
}

// A source entry whose status cannot be read is a failed file for every kind of record: the
// error threshold decides, and the rest of the list is copied.
TEST_F(ChangeListProcessorTest, AnUnreadableSourceEntryIsAFailedFileForEveryRecord) {
    // A loop in a middle component makes the status call of the entry fail (ELOOP).
    fs::create_symlink("loop", src_ / "loop");
    auto& p = config().props();
    p.ignored_error_file_ = (dir_ / "errors.gz").string();
    p.ignored_error_threshold_ = 10;
    const std::vector<std::vector<std::string>> lists = {
        {"C\t\t/loop/x", "P\t\t/loop/x"}, {"P\t\t/loop/x"}, {"M\t\t/loop/x"}, {"R\t/keep2\t/loop/x"}};
    for (const auto& list : lists) {
        SCOPED_TRACE(list.back());
        write(src_ / "keep", "changed " + list.back());
        std::vector<std::string> records = list;
        records.push_back("M\t\t/keep");
        log_.str("");
        EXPECT_EQ(replay(records, 0), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "keep"), "changed " + list.back()) << log_.str();
    }
    p.ignored_error_file_.clear();
}
