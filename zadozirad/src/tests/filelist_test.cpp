// The work engine of one pass: its producer and I/O workers, and the code the pass ends with.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qrn/common/utils/Clock.h"
#include "zadozirad/src/FileList.h"
#include "zadozirad/src/TestHook.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"
#include "zadozirad/src/tests/ImmutableFolder.h"

// This needs root: an immutable folder on the target.
KDR_ROOT_TESTS("FileListTest.TheFirstFailureOfAPassIsItsCode");

using namespace producer_test;

namespace {

class FileListTest : public Trees {
protected:
    void TearDown() override {
        TestHook::install(nullptr);
        Trees::TearDown();
    }
    static int runPass() {
        FileList pass;
        return pass.run();
    }
};

}  // namespace

// A new file in a target folder that cannot be changed fails to be created (a read error of
// the run, 49); the folder's own metadata update, made ready by that failure, fails too, with
// a code the agent does not know (-1). The first failure is the pass's: the worker that fails
// first holds back here, as a loaded host may hold it, while the other workers go on.
TEST_F(FileListTest, TheFirstFailureOfAPassIsItsCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: an immutable folder";
    write(src_ / "ro/old", "old");
    ASSERT_EQ(runPass(), 0) << log_.str();
    write(src_ / "ro/new", "new");
    ImmutableFolder readOnly((tgt_ / "ro").string());
    ASSERT_TRUE(readOnly.ok()) << std::strerror(errno);

    std::mutex m;
    std::condition_variable cv;
    int failedWorkers = 0;
    TestHook::install([&](TestHook::Point point, const FilePtr&, uint64_t result) {
        if (point != TestHook::WorkerLeaving || result == 0) return;
        std::unique_lock<std::mutex> g(m);
        if (++failedWorkers == 1) {
            // Until another worker has failed as well, or long enough for one to.
            cv.wait_for(g, Clock::scaled(std::chrono::milliseconds(1000)), [&] { return failedWorkers > 1; });
        } else {
            cv.notify_all();
        }
    });
    EXPECT_EQ(runPass(), 49) << log_.str();
    TestHook::install(nullptr);
    EXPECT_TRUE(logged("Worker thread failed: open(ReadWrite, CreateNew) failed for \"" + (tgt_ / "ro/new").string()))
        << log_.str();
}
