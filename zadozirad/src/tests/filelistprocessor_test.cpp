#include <chrono>
#include <thread>

#include "zadozirad/src/FileListProcessor.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

TEST_F(Trees, FileListCopiesTheSetAndClearsTheRest) {
    write(src_ / "a/b/c.txt", "c");
    write(src_ / "a/d.txt", "short");
    write(src_ / "a/unlisted", "u");
    write(tgt_ / "a/d.txt", "a much longer old copy");
    write(tgt_ / "a/stale", "s");
    write(tgt_ / "z/zz", "z");
    fs::create_symlink("/etc", tgt_ / "a/link");
    write(tgt_ / ".keldora/state", "kept");
    config().pathFilter().addFile(src_ / "a/b/c.txt");
    config().pathFilter().addFile(src_ / "a/d.txt");
    ASSERT_TRUE(config().pathFilter().resolveFiles());
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "a/b/c.txt"), "c");
    EXPECT_EQ(read(tgt_ / "a/d.txt"), "short");
    EXPECT_FALSE(fs::exists(tgt_ / "a/stale"));
    EXPECT_FALSE(fs::exists(tgt_ / "a/unlisted"));
    EXPECT_FALSE(fs::exists(tgt_ / "z"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ / "a/link"))); // the link goes, not /etc
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_EQ(read(tgt_ / ".keldora/state"), "kept");
}


TEST_F(Trees, FileListCopiesWhatTheDeleteScanHasNotYetRemoved) {
    // Where the source now has folders above listed files, the target holds a file of the
    // same name, which the delete scan removes; its removal is slow.
    write(src_ / "a/b/c.txt", "c");
    write(src_ / "d/e.txt", "e");
    write(tgt_ / "a", "old file");
    write(tgt_ / "d", "old file");
    onTake_ = [](WorkItem& item) {
        if (dynamic_cast<DeleteWorkItem*>(&item))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    config().pathFilter().addFile(src_ / "a/b/c.txt");
    config().pathFilter().addFile(src_ / "d/e.txt");
    ASSERT_TRUE(config().pathFilter().resolveFiles());
    const int r = runEngine();
    onTake_ = nullptr;
    ASSERT_EQ(r, 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "a/b/c.txt"), "c");
    EXPECT_EQ(read(tgt_ / "d/e.txt"), "e");
}

// Listed files that are all absent (and allowed to be) still make a run of the list: the copy
// holds what the list names, never the whole source, and a restore never becomes a restore
// of everything over the live tree.
TEST_F(Trees, AListWhoseFilesAreAllAbsentCopiesNothingElse) {
    write(src_ / "a/unlisted", "u");
    auto& p = config().props();
    p.allow_missing_files_ = true;
    for (int run = 0; run < 4; ++run) {
        const bool restore = run & 1;
        // An absent name, and a pattern that matches nothing (skipped even without the option).
        const char* listed = run < 2 ? "a/missing" : "a/*.bak";
        SCOPED_TRACE(std::string(restore ? "restore " : "backup ") + listed);
        clearTarget();
        write(tgt_ / "live", "live");
        p.is_restore_ = restore;
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        config().pathFilter().addFile(src_ / listed);
        ASSERT_TRUE(config().pathFilter().resolveFiles());
        ASSERT_EQ(runEngine(), 0) << log_.str();
        EXPECT_FALSE(fs::exists(tgt_ / "a/unlisted"));
        if (restore) {
            EXPECT_EQ(read(tgt_ / "live"), "live");
        }
    }
    p.allow_missing_files_ = false;
}

// A list of files the copy already holds queues nothing, so nothing but the stop (a worker
// failed, the time limit passed) can end its run early.
TEST_F(Trees, AStopEndsTheRunOfAListOfUnchangedFiles) {
    constexpr unsigned kFiles = 1000;
    path_filter& pf = config().pathFilter();
    for (unsigned i = 0; i < kFiles; ++i) {
        const fs::path f = src_ / ("d" + std::to_string(i)) / "f";
        write(f, "x");
        pf.addFile(f);
    }
    ASSERT_TRUE(pf.resolveFiles());
    ASSERT_EQ(runEngine(), 0) << log_.str();

    const kdr_counter& examined = config().stats().files_examined_;
    const unsigned long long before = examined.load();
    unsigned long long atStop = 0;
    besideProducer_ = [&](WorkProducer& producer, const std::atomic<bool>& produced) {
        while (!produced && examined.load() < before + 5)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (produced)
            return;
        producer.stop();
        atStop = examined.load();
    };
    runEngine();
    besideProducer_ = nullptr;
    ASSERT_NE(atStop, 0u) << "the run ended before it could be stopped";
    // What was under way when the stop came may still finish; the rest is not read.
    EXPECT_LT(examined.load() - atStop, kFiles / 4);
}

// A run that ends before a listed file is copied (an earlier listed file vanished from the live
// source, or a stop) leaves that file's copy as it was, not cut to the source's length with the
// old data in it; a restore's live file likewise.
TEST_F(Trees, AListedCopyIsCutOnlyWhenItIsCopied) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        clearTarget();
        write(src_ / "a/1", "one");
        write(src_ / "a/2", "new two");
        write(tgt_ / "a/2", "the old content of two, longer");
        auto& p = config().props();
        p.is_restore_ = restore;
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        config().pathFilter().addFile(src_ / "a/1");
        config().pathFilter().addFile(src_ / "a/2");
        ASSERT_TRUE(config().pathFilter().resolveFiles());
        fs::remove(src_ / "a/1");  // after the list was resolved
        EXPECT_EQ(runEngine(), 27) << log_.str();
        EXPECT_EQ(read(tgt_ / "a/2"), "the old content of two, longer");

        // The same copy when the run reaches it: cut, then copied.
        write(src_ / "a/1", "one");
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        config().pathFilter().addFile(src_ / "a/1");
        config().pathFilter().addFile(src_ / "a/2");
        ASSERT_TRUE(config().pathFilter().resolveFiles());
        EXPECT_EQ(runEngine(), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "a/2"), "new two");
        p.is_restore_ = false;
    }
}

// A listed folder is copied as one entry: the delete scan leaves what its copy holds, the
// root of the trees included (a list naming the whole source never empties the copy).
TEST_F(Trees, AListedFolderKeepsTheContentsOfItsCopy) {
    for (const char* listed : {"a", ""}) {
        SCOPED_TRACE(std::string("listed: /") + listed);
        clearTarget();
        write(src_ / "a/1", "one");
        write(tgt_ / "a/1", "one");
        write(tgt_ / "a/old", "kept with its folder");
        auto& p = config().props();
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        config().pathFilter().addFile(src_ / listed);
        ASSERT_TRUE(config().pathFilter().resolveFiles());
        EXPECT_EQ(runEngine(), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "a/1"), "one");
        EXPECT_EQ(read(tgt_ / "a/old"), "kept with its folder");
    }
}

// The order of the passes (folders made, then the entries, then the folders' metadata,
// children first) costs waits in proportion to the list, not to the list times its folders:
// a list of 10^5 files in 10^4 folders would otherwise hand its workers 10^9 ids to check.
TEST_F(Trees, AListWaitsInProportionToItsSize) {
    const int folders = 150, files = 4;
    for (int d = 0; d < folders; ++d)
        for (int f = 0; f < files; ++f) {
            const fs::path file = src_ / ("d" + std::to_string(d % 10)) / ("e" + std::to_string(d)) / ("f" + std::to_string(f));
            write(file, file.string());
            config().pathFilter().addFile(file);
        }
    ASSERT_TRUE(config().pathFilter().resolveFiles());
    std::atomic<size_t> items{0}, waits{0};
    onTake_ = [&](WorkItem& item) {
        ++items;
        waits += item.getDependencies().size();
    };
    const int r = runEngine();
    onTake_ = nullptr;
    ASSERT_EQ(r, 0) << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
    EXPECT_LE(waits.load(), 4 * items.load()) << items.load() << " items";
}
