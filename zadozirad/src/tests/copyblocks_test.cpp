// Block copy strategies: full and low-splash copies, the shrinking source, zero skipping
// of a device copy, and the work items that copy and verify a range.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <thread>

#include <random>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/CopyBlocks.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/tests/ReadWatch.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

// The read watcher needs root.
KDR_ROOT_TESTS("*/CopyBlocks.ALowSplashSourceThatReadsShortEndsTheRangeWithoutShiftingWhatFollows/*");

using driver_test::readFile;
using driver_test::TempDir;
using driver_test::writeFile;

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Copy {
    WorkItemDataPtr data;
    FilePtr source, target;
    Copy(const std::string& src, const std::string& dst) {
        FileMetadata md;
        md.size = boost::filesystem::file_size(src);
        md.fileType = FileMetadata::TypeFile;
        md.level = FileMetadata::BasicMetadata;
        // The source as a walk judged it: a later handle of it is checked against this.
        struct stat st;
        EXPECT_EQ(0, ::lstat(src.c_str(), &st));
        md.device = st.st_dev;
        md.fileId = st.st_ino;
        source = std::make_shared<File>(src);
        target = std::make_shared<File>(dst);
        EXPECT_TRUE(source->open(File::Read, File::OpenExisting, 0, IOTimer()));
        EXPECT_TRUE(target->open(File::ReadWrite, File::OpenAlways, 0, IOTimer()));
        data = std::make_shared<WorkItemData>(src, dst, source, target, md, FileMetadata());
    }
};

// Runs `change(n)` before the n-th read of `path` by this process gets its data.
class OnRead : public ReadWatch {
public:
    OnRead(const std::string& path, std::function<void(int)> change) : ReadWatch({path}, std::move(change)) {}
};

class CopyBlocks : public ::testing::TestWithParam<ZadozIradConfig::COPY_BLOCKS_STRATEGY> {
protected:
    void SetUp() override { config().props().copyBlocksStrategy_ = GetParam(); }
    void TearDown() override {
        config().props().copyBlocksStrategy_ = ZadozIradConfig::CopyBlocksSimple;
        config().props().block_device_copy_ = false;
        config().props().zero_copy_target_ = false;
        config().props().snapshot_ = false;
        config().props().is_restore_ = false;
    }
    TempDir dir_;
};

}  // namespace

TEST_P(CopyBlocks, FullCopyOfSeveralPiecesAndAFileThatShrank) {
    const std::string content = randomBytes(1000000, 1);
    writeFile(dir_ / "src", content);
    Copy c(dir_ / "src", dir_ / "dst");
    auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, content.size());
    EXPECT_EQ(dynamic_cast<CopyBlocksImplThreadPool*>(impl.get()) != nullptr,
              GetParam() == ZadozIradConfig::CopyBlocksThreaded);
    impl->copyBytes(c.source, c.target, 0, content.size(), true);
    c.target->setSize(content.size(), false);  // the pooled writer rounds its last write up
    EXPECT_EQ(readFile(dir_ / "dst"), content);
    EXPECT_EQ(c.data->getBytesCopied(), content.size());
    EXPECT_FALSE(c.data->didFileSizeChange());

    // The source is shorter than the range it was planned for.
    writeFile(dir_ / "src", content.substr(0, 600000));
    Copy shrunk(dir_ / "src", dir_ / "dst2");
    auto impl2 = CopyBlocksImpl::make_CopyBlocksImpl(shrunk.data, 0, content.size());
    impl2->copyBytes(shrunk.source, shrunk.target, 0, content.size(), true);
    EXPECT_TRUE(shrunk.data->didFileSizeChange());
    EXPECT_EQ(shrunk.data->getBytesCopied(), 600000u);
}

TEST_P(CopyBlocks, LowSplashWritesOnlyDifferingPieces) {
    const std::string content = randomBytes(1200000, 2);
    writeFile(dir_ / "src", content);
    std::string stale = content;
    stale[900000] ^= 1;
    writeFile(dir_ / "dst", stale);
    Copy c(dir_ / "src", dir_ / "dst");
    c.data->setCopyStyle(WorkItemData::LowSplashCopy);
    const uint64_t ignoredBefore = config().stats().bytes_ignored_.load();
    auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, content.size());
    impl->copyBytesLowSplash(c.source, c.target, 0, content.size());
    c.target->setSize(content.size(), false);
    EXPECT_EQ(readFile(dir_ / "dst"), content);
    EXPECT_EQ(c.data->getBytesCopied(), 524288u);  // only the second piece differed
    EXPECT_GE(config().stats().bytes_ignored_.load() - ignoredBefore, content.size() - 524288);
}

TEST_P(CopyBlocks, ALowSplashCountMismatchOfASnapshotIsAReadFailure) {
    // Read through a snapshot the source cannot change: a target that reads a different
    // count fails the copy, and the worker ends the run as for a failed read, whichever
    // strategy copied.
    config().props().snapshot_ = true;
    const std::string content = randomBytes(1200000, 4);
    writeFile(dir_ / "src", content);
    writeFile(dir_ / "dst", content.substr(0, 700000));
    Copy c(dir_ / "src", dir_ / "dst");
    c.data->setCopyStyle(WorkItemData::LowSplashCopy);
    auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, content.size());
    try {
        impl->copyBytesLowSplash(c.source, c.target, 0, content.size());
        ADD_FAILURE() << "the mismatch passed";
    } catch (const SC_Exc& e) {
        EXPECT_NE(std::string(e.what()).find("bytes read count mismatch"), std::string::npos) << e.what();
        EXPECT_TRUE(e.qrnError() == 49 || (e.qrnError() == 0 && e.isReadError())) << e.what();
    }
}

TEST_P(CopyBlocks, ARestoreWhoseBackupCopyEndsEarlyFailsTheCopy) {
    // A restore reads the backup copy, which nothing changes: one that ends before the range
    // planned from its size would leave the restored file with zeros in place of its data.
    config().props().is_restore_ = true;
    const std::string content = randomBytes(3 * 524288, 6);
    struct Case {
        const char* name;
        bool lowSplash;
        size_t left;  // what the copy still finds of the source
    };
    const Case cases[] = {
        {"full copy, ends inside a piece", false, 524288 + 100000},
        {"full copy, ends where a piece starts", false, 524288},
        {"low splash, ends inside a piece", true, 524288 + 100000},
        {"low splash, ends where a piece starts", true, 524288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "src", content);
        writeFile(dir_ / "dst", std::string(content.size(), 'x'));
        Copy copy(dir_ / "src", dir_ / "dst");
        writeFile(dir_ / "src", content.substr(0, c.left));
        if (c.lowSplash) copy.data->setCopyStyle(WorkItemData::LowSplashCopy);
        auto impl = CopyBlocksImpl::make_CopyBlocksImpl(copy.data, 0, content.size());
        try {
            if (c.lowSplash)
                impl->copyBytesLowSplash(copy.source, copy.target, 0, content.size());
            else
                impl->copyBytes(copy.source, copy.target, 0, content.size(), true);
            ADD_FAILURE() << "the copy passed";
        } catch (const SC_Exc& e) {
            EXPECT_TRUE(e.qrnError() == 49 || (e.qrnError() == 0 && e.isReadError())) << e.what();
        }
    }
}

TEST_P(CopyBlocks, ALowSplashSourceThatReadsShortEndsTheRangeWithoutShiftingWhatFollows) {
    // A live file cut short in the middle of its second piece, then grown back to what it
    // held, while the copy runs: whatever the copy writes stays at its own offset.
    const std::string content = randomBytes(3 * 524288, 5);
    writeFile(dir_ / "src", content);
    writeFile(dir_ / "dst", content);
    const std::string src = dir_ / "src";
    OnRead onRead(src, [&](int n) {
        if (n == 2) {
            EXPECT_EQ(::truncate(src.c_str(), 524288 + 100000), 0);
        } else if (n == 4) {
            writeFile(src, content);
        }
    });
    if (!onRead.ready()) GTEST_SKIP() << "no fanotify here";
    Copy c(src, dir_ / "dst");
    c.data->setCopyStyle(WorkItemData::LowSplashCopy);
    auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, content.size());
    impl->copyBytesLowSplash(c.source, c.target, 0, content.size());
    const std::string out = readFile(dir_ / "dst");
    ASSERT_GE(out.size(), content.size());
    EXPECT_TRUE(out.compare(0, content.size(), content) == 0) << "a piece landed at another offset";
    EXPECT_TRUE(c.data->didFileSizeChange());
}

TEST_P(CopyBlocks, ALowSplashPieceIsSkippedOnlyWhenTheTargetHoldsItsWholeRange) {
    // The buffers outlive a piece: past what the target gave, they hold an earlier piece.
    // A source whose pieces repeat makes those stale bytes equal to the source's.
    const std::string piece = randomBytes(524288, 7);
    std::string content;
    for (int i = 0; i < 6; ++i) content += piece;
    // Buffered target reads, as by default: a direct read here zeroes the buffer past the end.
    const uint64_t directIoThreshold = config().props().direct_io_threshold_;
    config().props().direct_io_threshold_ = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        size_t sourceSize;  // of the source, whose range is content's first `range` bytes
        size_t range;
        size_t targetSize;  // of the target before the copy
        bool written;       // something of the range must be written
    };
    const Case cases[] = {
        {"target cut inside the last piece", content.size(), content.size(), 5 * 524288 + 100000, true},
        {"target cut inside a middle piece", content.size(), content.size(), 3 * 524288 + 100000, true},
        {"target cut just past a piece", content.size(), content.size(), 2 * 524288 + 4096, true},
        {"target cut where a piece starts", content.size(), content.size(), 3 * 524288, true},
        // The range ends inside a block, the source went on past it: the target holds the range.
        {"source grown past the range", 1500000, 1000000, 1000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "src", content.substr(0, c.sourceSize));
        writeFile(dir_ / "dst", content.substr(0, c.targetSize));
        Copy copy(dir_ / "src", dir_ / "dst");
        copy.data->setCopyStyle(WorkItemData::LowSplashCopy);
        auto impl = CopyBlocksImpl::make_CopyBlocksImpl(copy.data, 0, c.range);
        impl->copyBytesLowSplash(copy.source, copy.target, 0, c.range);
        const std::string out = readFile(dir_ / "dst");
        EXPECT_TRUE(out.size() >= c.range && out.compare(0, c.range, content, 0, c.range) == 0)
            << "the target lacks bytes of the range (" << out.size() << " bytes)";
        if (c.written)
            EXPECT_GT(copy.data->getBytesCopied(), 0u);
        else
            EXPECT_EQ(copy.data->getBytesCopied(), 0u) << "a piece the target held was written again";
    }
    config().props().direct_io_threshold_ = directIoThreshold;
}

TEST_P(CopyBlocks, ARangeThatEndsInsideABlockWritesAndCountsOnlyItsOwnBytes) {
    // Ranges of a chunk size that is no multiple of 4096 end inside a block of a file that
    // goes on: the read of their last piece brings bytes of the next range.
    const std::string content = randomBytes(1000000, 8);
    writeFile(dir_ / "src", content);
    struct Case {
        const char* name;
        bool lowSplash;
        uint64_t offset;
    };
    const Case cases[] = {
        {"full copy, first range", false, 0},
        {"full copy, a middle range", false, 5000},
        {"low splash, first range", true, 0},
        {"low splash, a middle range", true, 5000},
    };
    const uint64_t length = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before(content.size(), 'x');
        writeFile(dir_ / "dst", before);
        Copy copy(dir_ / "src", dir_ / "dst");
        if (c.lowSplash) copy.data->setCopyStyle(WorkItemData::LowSplashCopy);
        const uint64_t copiedBefore = config().stats().bytes_copied_.load();
        const uint64_t examinedBefore = config().stats().bytes_examined_.load();
        auto impl = CopyBlocksImpl::make_CopyBlocksImpl(copy.data, c.offset, length);
        if (c.lowSplash)
            impl->copyBytesLowSplash(copy.source, copy.target, c.offset, length);
        else
            impl->copyBytes(copy.source, copy.target, c.offset, length, true);
        EXPECT_EQ(copy.data->getBytesCopied(), length);
        EXPECT_EQ(config().stats().bytes_copied_.load() - copiedBefore, length);
        EXPECT_EQ(config().stats().bytes_examined_.load() - examinedBefore, length);
        const std::string out = readFile(dir_ / "dst");
        ASSERT_EQ(out.size(), content.size());
        EXPECT_TRUE(out.compare(c.offset, length, content, c.offset, length) == 0) << "the range is not copied";
        // A buffered target is written where the range lies, and nowhere else. (The pooled
        // strategy writes in whole blocks from the range's start, of the source's own bytes.)
        const uint64_t end = c.offset + length;
        const uint64_t reach =
            GetParam() == ZadozIradConfig::CopyBlocksThreaded ? c.offset + roundUp4096(length) : end;
        EXPECT_TRUE(out.compare(0, c.offset, before, 0, c.offset) == 0) << "written before the range";
        EXPECT_TRUE(out.compare(reach, 16384, before, reach, 16384) == 0) << "written past the range";
        EXPECT_TRUE(out.compare(end, reach - end, content, end, reach - end) == 0) << "a block written in part";
    }

    // A whole file in such ranges: every byte once.
    for (const bool lowSplash : {false, true}) {
        SCOPED_TRACE(lowSplash ? "whole file, low splash" : "whole file, full copy");
        writeFile(dir_ / "dst", std::string(content.size(), 'x'));
        Copy copy(dir_ / "src", dir_ / "dst");
        if (lowSplash) copy.data->setCopyStyle(WorkItemData::LowSplashCopy);
        for (uint64_t offset = 0; offset < content.size(); offset += length) {
            const uint64_t n = std::min<uint64_t>(length, content.size() - offset);
            auto impl = CopyBlocksImpl::make_CopyBlocksImpl(copy.data, offset, n);
            if (lowSplash)
                impl->copyBytesLowSplash(copy.source, copy.target, offset, n);
            else
                impl->copyBytes(copy.source, copy.target, offset, n, true);
        }
        EXPECT_EQ(copy.data->getBytesCopied(), content.size());
        copy.target->setSize(content.size(), false);  // the pooled writer rounds the last write up
        EXPECT_TRUE(readFile(dir_ / "dst") == content);
    }
}

TEST_P(CopyBlocks, DeviceCopySkipsZeroPiecesOntoAZeroTarget) {
    config().props().block_device_copy_ = true;
    config().props().zero_copy_target_ = true;
    const std::string content = std::string(524288, '\0') + randomBytes(524288, 3);
    writeFile(dir_ / "src", content);
    writeFile(dir_ / "dst", std::string(content.size(), '\x77'));
    Copy c(dir_ / "src", dir_ / "dst");
    auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, content.size());
    impl->copyBytes(c.source, c.target, 0, content.size(), true);
    const std::string out = readFile(dir_ / "dst");
    EXPECT_EQ(out.substr(0, 524288), std::string(524288, '\x77'));  // not written
    EXPECT_EQ(out.substr(524288), content.substr(524288));
}

INSTANTIATE_TEST_SUITE_P(Strategies, CopyBlocks,
                         ::testing::Values(ZadozIradConfig::CopyBlocksSimple, ZadozIradConfig::CopyBlocksThreaded));

TEST(CopyBlocksThreadPool, PoolsAreLentOneAtATimeAndReturned) {
    TempDir dir;
    writeFile(dir / "src", "x");
    Copy c(dir / "src", dir / "dst");
    {
        CopyBlocksImplThreadPool a(c.data, 0, 1), b(c.data, 0, 1);
    }
    EXPECT_GE(CopyBlocksImplThreadPool::idlePoolCount(), 2u);
}

TEST(VerifyItems, AMismatchIsCountedAndTheAnalyzerEndsTheRun) {
    TempDir dir;
    const std::string content = randomBytes(300000, 4);
    writeFile(dir / "src", content);
    std::string bad = content;
    bad[123456] ^= 0xff;
    writeFile(dir / "dst", bad);
    config().props().verify_copy_ = true;
    Copy c(dir / "src", dir / "dst");
    VerifyBlocksWorkItem verify(c.data, 0, content.size());
    verify.run();  // logs and counts; the range item itself ends normally
    EXPECT_EQ(c.data->getVerifyFailures(), 1u);
    VerifyAnalyzerWorkItem analyzer(c.data);
    try {
        analyzer.run();
        ADD_FAILURE() << "no shutdown";
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 40);
    }

    writeFile(dir / "dst", content.substr(0, 100000));  // shorter target: different byte counts
    Copy shorter(dir / "src", dir / "dst");
    VerifyBlocksWorkItem verify2(shorter.data, 0, content.size());
    try {
        verify2.run();
        ADD_FAILURE() << "no shutdown";
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 65);
    }
    config().props().verify_copy_ = false;
}

TEST(VerifyItems, ARangeOfANewFileOpensATargetHandleOfItsOwn) {
    // The ranges of one file share its handles; a verify that finds them all lent out
    // opens another, also for a target this run created (no metadata of its own).
    TempDir dir;
    const std::string content = randomBytes(300000, 5);
    writeFile(dir / "src", content);
    writeFile(dir / "dst", content);
    config().props().verify_copy_ = true;
    Copy c(dir / "src", dir / "dst");
    {
        FileProxy lent = c.data->getTargetWrite();  // a copy of another range still writing
        VerifyBlocksWorkItem verify(c.data, 0, content.size());
        EXPECT_NO_THROW(verify.run());
    }
    EXPECT_EQ(c.data->getVerifyFailures(), 0u);
    config().props().verify_copy_ = false;
}

// A write to an unbuffered target is rounded up to whole 4 KiB blocks, past the end of the
// source's data; until the metadata step cuts the file back (or for good, when the run ends
// first) those bytes are in the target file. They must hold nothing of the files the same
// buffers held before: in a restore into a live tree they land in a user's file.
TEST_P(CopyBlocks, BytesARoundedWriteAddsHoldNothingOfAnotherFile) {
    for (const bool lowSplash : {false, true}) {
        SCOPED_TRACE(lowSplash ? "low-splash" : "full");
        const std::string secret(1000000, 'S');
        writeFile(dir_ / "secret", secret);
        {
            Copy before(dir_ / "secret", dir_ / "secret.copy");
            CopyBlocksImpl::make_CopyBlocksImpl(before.data, 0, secret.size())
                ->copyBytes(before.source, before.target, 0, secret.size(), true);
        }
        writeFile(dir_ / "tiny", "ten bytes!");
        writeFile(dir_ / "tiny.copy", std::string(4096, 'x'));  // an older copy, for low-splash
        Copy c(dir_ / "tiny", dir_ / "tiny.copy");
        auto direct = std::make_shared<File>(dir_ / "tiny.copy");
        ASSERT_TRUE(direct->open(File::ReadWrite, File::OpenExisting, File::NoBuffering, IOTimer()));
        ASSERT_TRUE(direct->isNotBuffered());
        if (lowSplash)
            c.data->setCopyStyle(WorkItemData::LowSplashCopy);
        auto impl = CopyBlocksImpl::make_CopyBlocksImpl(c.data, 0, 10);
        if (lowSplash)
            impl->copyBytesLowSplash(c.source, direct, 0, 10);
        else
            impl->copyBytes(c.source, direct, 0, 10, true);
        const std::string copied = readFile(dir_ / "tiny.copy");
        ASSERT_GE(copied.size(), 10u);
        EXPECT_EQ(copied.substr(0, 10), "ten bytes!");
        EXPECT_EQ(copied.find('S'), std::string::npos) << "the padding holds another file's data";
    }
}

TEST(VerifyItems, ARangeThatBothSidesHoldWholeIsComparedThoughOneSideGoesOn) {
    // A live file appended to after its range was copied: the source now reads past the
    // range, the target ends at it. Only what lies inside the range is compared.
    struct Case {
        const char* what;
        size_t range;     // the source's size when it was analysed and copied
        size_t grownBy;   // appended to the source after the copy
        size_t targetEnd; // the target's size (its first bytes are the source's)
        int exitCode;     // 0: the range verifies
    };
    const Case cases[] = {
        {"source grew past a short range", 1000, 4000, 1000, 0},
        {"source grew past a range of two pieces", 600000, 100000, 600000, 0},
        {"target written in whole blocks past the source's end", 1000, 0, 4096, 0},
        {"target ends inside the range", 600000, 0, 300000, 65},
    };
    config().props().verify_copy_ = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const std::string content = randomBytes(k.range + k.grownBy, 6);
        writeFile(dir / "src", content.substr(0, k.range));
        std::string target = content.substr(0, std::min(k.range, k.targetEnd));
        target.resize(k.targetEnd, '\0');
        writeFile(dir / "dst", target);
        Copy c(dir / "src", dir / "dst");
        writeFile(dir / "src", content);
        const uint64_t before = config().stats().bytes_verified_.load();
        VerifyBlocksWorkItem verify(c.data, 0, k.range);
        int code = 0;
        try {
            verify.run();
        } catch (const ShutdownException& e) {
            code = e.exitCode();
        }
        EXPECT_EQ(code, k.exitCode);
        if (k.exitCode == 0) {
            EXPECT_EQ(config().stats().bytes_verified_.load() - before, k.range);
            EXPECT_EQ(c.data->getVerifyFailures(), 0u);
        }
    }
    config().props().verify_copy_ = false;
}

TEST(VerifyItems, TheAnalyzerOfAFileThatGrewComparesItWhole) {
    // The analysis covers the size the file had when analysed; data appended since is no
    // difference of what was copied.
    TempDir dir;
    const std::string content = randomBytes(700000, 7);
    writeFile(dir / "src", content.substr(0, 600000));
    std::string bad = content.substr(0, 600000);
    bad[5000] ^= 0x55;
    writeFile(dir / "dst", bad);
    Copy c(dir / "src", dir / "dst");
    writeFile(dir / "src", content);
    c.data->verifyFailed();
    driver_test::LogCapture log;
    VerifyAnalyzerWorkItem analyzer(c.data);
    try {
        analyzer.run();
        ADD_FAILURE() << "no shutdown";
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 40);
    }
    EXPECT_EQ(log.count("Difference encountered at block 1 (offset 4096)"), 1u) << log.text();
    EXPECT_FALSE(log.has("different number of bytes")) << log.text();
    EXPECT_TRUE(log.has("Completed verify analyzer")) << log.text();
}
