#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zadozirad/src/BlockDeviceProcessor.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

TEST_F(Trees, BlockCopyOfAnImageInRanges) {
    std::string image;
    for (int i = 0; i < (5 << 19); ++i)
        image += static_cast<char>(i * 7);
    write(dir_ / "img", image);
    write(dir_ / "out", std::string(image.size(), '\0'));
    fs::create_symlink(dir_ / "img", dir_ / "img-link");
    auto& p = config().props();
    p.block_device_copy_ = true;
    p.source_ = dir_ / "img-link";
    p.target_ = dir_ / "out";
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_EQ(read(dir_ / "out"), image);

    write(dir_ / "small", "x");
    p.target_ = dir_ / "small";
    EXPECT_EQ(runEngine(), 41);
    EXPECT_TRUE(logged("is smaller than source disk"));
}


namespace {
// An item that does nothing: its id tells how many items were made before it.
struct Probe : WorkItem {
    void run() override {}
};
}  // namespace

TEST_F(Trees, ADeviceOfManySmallRangesIsQueuedAsTheQueueTakesIt) {
    // 1,024 ranges of 4,096 bytes: the items of a range are made once the queue has room for
    // them, not all of them before the first is queued.
    std::string image;
    for (int i = 0; i < (4 << 20); ++i)
        image += static_cast<char>(i * 13 + (i >> 12));
    write(dir_ / "img", image);
    auto& p = config().props();
    p.block_device_copy_ = true;
    p.source_ = dir_ / "img";
    p.target_ = dir_ / "out";
    p.chunk_size_ = 4096;
    p.min_split_size_ = 4096;
    // Buffered, the ranges are written one after the other, each waiting for the one before.
    for (const bool buffered : {false, true})
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(std::string(verify ? "verify" : "copy") + (buffered ? ", buffered" : ""));
        p.verify_copy_ = verify;
        p.buffered_block_copy_ = buffered;
        write(dir_ / "out", std::string(image.size(), '\0'));
        const WorkItemId_t before = Probe().getId();
        WorkItemId_t madeAtFirstTake = 0;
        onTake_ = [&](WorkItem&) {
            if (madeAtFirstTake == 0) madeAtFirstTake = Probe().getId() - before;
        };
        log_.str("");
        EXPECT_EQ(runEngine(), 0) << log_.str();
        onTake_ = nullptr;
        EXPECT_TRUE(read(dir_ / "out") == image);
        // The queue holds 200; a batch more may be made while it is full.
        EXPECT_LT(madeAtFirstTake, 400u) << "items made before the first was taken";
    }
    p.verify_copy_ = false;
    p.buffered_block_copy_ = false;
}


// A snapshot is read in place of the source, and nothing before the producer looks at it: one
// that is neither a device nor an image (a raw device's FIFO stand-in, a folder) has no size
// to copy, and must fail the run rather than copy nothing and report success.
TEST_F(Trees, ASnapshotWithoutASizeFailsTheBlockCopy) {
    const std::string image(3 << 18, 'i');
    write(dir_ / "img", image);
    const std::string before(image.size(), '\0');
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Held open for writing, so that the engine's open of the FIFO does not wait.
    const int writer = ::open((dir_ / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    fs::create_directories(dir_ / "folder");
    auto& p = config().props();
    p.block_device_copy_ = true;
    p.source_ = dir_ / "img";
    p.target_ = dir_ / "out";
    p.snapshot_ = true;
    for (const char* snapshot : {"fifo", "folder"}) {
        SCOPED_TRACE(snapshot);
        write(dir_ / "out", before);
        p.snapshot_root_ = dir_ / snapshot;
        log_.str("");
        EXPECT_EQ(runEngine(), 37) << log_.str();
        EXPECT_TRUE(logged("Failed to get the size of block device")) << log_.str();
        EXPECT_EQ(read(dir_ / "out"), before);
    }
    ::close(writer);
}
