// The file handle: opens, transfers, positioning, sizing, and target paths that never
// follow a planted symbolic link.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <cstring>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using driver_test::readFile;
using driver_test::TempDir;
using driver_test::writeFile;

// Seconds added to the wall clock as this program reads it: a time service's correction or
// a change of the date during a run.
std::atomic<long long> gWallClockStep{0};

// Defined in the test program itself, so calls that resolve to this symbol come here instead of to
// the C library. It must reach the kernel through the raw system call, since calling clock_gettime
// by name would recurse without end. Only the wall clock is shifted by gWallClockStep; a clock
// such as CLOCK_MONOTONIC passes through as the kernel gave it, which lets a test move the date
// while elapsed time stays true.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    if (::syscall(SYS_clock_gettime, id, ts) != 0)
        return -1;
    if (id == CLOCK_REALTIME)
        ts->tv_sec += static_cast<time_t>(gWallClockStep.load());
    return 0;
}

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

// Gives an empty string when nothing was thrown, so callers compare with "" to tell whether the
// call threw. Only SC_Exc is caught; another exception type escapes and fails the test.
std::string thrownMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const SC_Exc& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(FileHandle, OpenDispositionsAndAccess) {
    TempDir dir;
    writeFile(dir / "existing", "0123456789");
    ASSERT_EQ(::symlink("existing", (dir / "link").c_str()), 0);

    File exclusive(dir / "existing");
    EXPECT_FALSE(exclusive.open(File::ReadWrite, File::CreateNew, 0, IOTimer()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exclusive.isOpen());

    File truncating(dir / "existing");
    ASSERT_TRUE(truncating.open(File::ReadWrite, File::CreateAlways, 0, IOTimer()));
    EXPECT_EQ(boost::filesystem::file_size(dir / "existing"), 0u);

    File link(dir / "link");  // the last component is never followed
    // The file the link names still exists, so the refusal comes from the link itself and not from
    // a missing target.
    EXPECT_FALSE(link.open(File::Read, File::OpenExisting, 0, IOTimer()));
    EXPECT_EQ(errno, ELOOP);

    File directory(dir.path());  // read-write on a directory falls back to read-only
    EXPECT_TRUE(directory.open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));

    File fresh(dir / "new");  // private until its metadata is applied
    ASSERT_TRUE(fresh.open(File::ReadWrite, File::CreateNew, 0, IOTimer()));
    struct stat st;
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second open returns true but leaves the handle as it was: NoBuffering is not taken up, so
    // isBuffered still holds. To change how a file is opened, close it first; reopen throws while
    // the handle is open.
    EXPECT_TRUE(fresh.open(File::Read, File::OpenExisting, File::NoBuffering, IOTimer()));  // already open
    EXPECT_TRUE(fresh.isBuffered());
    EXPECT_NE(thrownMessage([&] { fresh.reopen(File::OpenExisting); }), "");
    fresh.close();
    EXPECT_TRUE(fresh.reopen(File::OpenExisting));
}

TEST(FileHandle, TransfersPositionsAndSizes) {
    TempDir dir;
    kdr_counter count, total;
    File f(dir / "data");
    ASSERT_TRUE(f.open(File::ReadWrite, File::CreateNew, 0, IOTimer(&count, &total)));
    EXPECT_EQ(count.load(), 1u);
    ASSERT_TRUE(f.write("hello world", 11, IOTimer()));
    f.seek(File::SeekEnd);
    EXPECT_EQ(f.tell(), 11u);
    // Position 6 is just past "hello ", so asking for 64 bytes yields the 5 of "world".
    f.seek(6);
    char buf[64] = {};
    size_t got = 0;
    ASSERT_TRUE(f.read(buf, sizeof buf, got, IOTimer()));  // a short count at the end is success
    EXPECT_EQ(std::string(buf, got), "world");
    // got still holds 5 from the read before, so this also shows that an empty read resets it.
    ASSERT_TRUE(f.read(buf, 0, got, IOTimer()));
    EXPECT_EQ(got, 0u);
    f.setSize(5, true);
    EXPECT_EQ(readFile(dir / "data"), "hello");

    File::AsyncOp op;
    EXPECT_TRUE(op.wait());  // nothing pending
    EXPECT_EQ(op.ioLength(), 0u);
    // These transfers carry their own offset, here 0, instead of using the position set by seek.
    // The buffer and op must live until wait returns; after that the same op can be used again.
    ASSERT_TRUE(f.write("HE", 2, 0, op));
    ASSERT_TRUE(op.wait());
    EXPECT_EQ(op.ioLength(), 2u);
    ASSERT_TRUE(f.read(buf, 5, 0, op));
    ASSERT_TRUE(op.wait());
    EXPECT_EQ(std::string(buf, op.ioLength()), "HEllo");

    f.seek(2);
    // From position 2, going back 10 would land at -8, which lseek refuses; the message shows the
    // negated distance.
    EXPECT_NE(thrownMessage([&] { f.rewind(10); }).find("lseek64(SEEK_CUR,-10) failed"), std::string::npos);
    for (auto stub : {std::function<void()>([&] { f.setSparse(); }), std::function<void()>([&] { f.setCompression(true); }),
                      std::function<void()>([&] { f.getCompressedSize(); })})
        EXPECT_NE(thrownMessage(stub).find("is not implemented"), std::string::npos);
}

// The time of a call is the time it took, whatever happens to the date meanwhile.
TEST(IOTimer, AChangeOfTheDateDuringACallChangesNothing) {
    for (const long long step : {3600LL, -3600LL}) {
        SCOPED_TRACE(step);
        kdr_counter count, total;
        kdr_max longest;
        IOTimer t(&count, &total, &longest);
        t.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The step falls between start and success. Timed by the wall clock, the call would appear
        // to last about an hour, or to end before it began.
        gWallClockStep += step;
        t.success();
        // Reset before the checks, so the next step and later tests read the true date.
        gWallClockStep = 0;
        EXPECT_EQ(count.load(), 1u);
        // Totals are in microseconds: the 5 ms sleep gives at least 5000, and the bound of one
        // second leaves room for a slow machine.
        EXPECT_GE(total.load(), 5000u);
        EXPECT_LT(total.load(), 1000000u);
        // With a single call timed, the longest and the total must be the same number.
        EXPECT_EQ(longest.load(), total.load());
    }
}

TEST(FileHandle, TargetPathsDoNotFollowPlantedLinks) {
    TempDir dir;
    const std::string root = dir / "target";
    const std::string outside = dir / "outside";
    boost::filesystem::create_directories(root + "/real");
    boost::filesystem::create_directories(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/planted").c_str()), 0);
    config().props().target_ = root;

    // Here the link is a folder in the middle of the path, so refusing to follow the last
    // component alone would not stop the file from landing in outside.
    File through(root + "/planted/file");
    EXPECT_FALSE(through.open(File::ReadWrite, File::CreateNew, 0, IOTimer()));
    EXPECT_NE(targetpath::mkdir(root + "/planted/dir", 0755), 0);
    EXPECT_NE(targetpath::mkfifo(root + "/planted/fifo", 0), 0);
    EXPECT_NE(targetpath::symlink("x", root + "/planted/sym"), 0);
    EXPECT_TRUE(boost::filesystem::is_empty(outside));
    // Written only now, because the check above needs outside to be empty.
    writeFile(outside + "/victim", "keep");
    EXPECT_NE(targetpath::unlink(root + "/planted/victim"), 0);
    EXPECT_EQ(readFile(outside + "/victim"), "keep");

    // Real directories below the root, and paths outside it, work as usual.
    File inside(root + "/real/file");
    EXPECT_TRUE(inside.open(File::ReadWrite, File::CreateNew, 0, IOTimer()));
    EXPECT_EQ(targetpath::mkdir(root + "/real/sub", 0755), 0);
    EXPECT_EQ(targetpath::rename(root + "/real/sub", root + "/real/moved"), 0);
    EXPECT_EQ(targetpath::rmdir(root + "/real/moved"), 0);
    EXPECT_EQ(targetpath::link(root + "/real/file", root + "/real/second"), 0);
    File elsewhere(outside + "/other");
    EXPECT_TRUE(elsewhere.open(File::ReadWrite, File::CreateNew, 0, IOTimer()));
    // The configuration is shared by the whole process, so the root is cleared for the tests that
    // follow.
    config().props().target_.clear();
}
