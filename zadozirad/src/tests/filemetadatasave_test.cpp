#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/syscall.h>

#include <atomic>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/tests/LogCapture.h"

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/ZadozIradConfig.h"

// These need root: they give files other owners.
KDR_ROOT_TESTS("FileMetadataSaveTest.SaveAppliesOwnerModeAndNanosecondTimes"
               ":FileMetadataSaveTest.SaveOnLinksFifosAndFlags");

namespace fs = boost::filesystem;

namespace {

// A target file system that refuses some times with EINVAL, as one without times before
// 1970 does: both calls that set times (through a descriptor and by name) go through here.
enum class Refuse { None, Negative, All };
std::atomic<Refuse> g_refuse{Refuse::None};
// A file system without times through a descriptor: futimens answers ENOSYS.
std::atomic<bool> g_noFutimens{false};
std::atomic<int> g_futimensCalls{0};

bool refused(const struct timespec* t) {
    const Refuse r = g_refuse.load();
    return t && (r == Refuse::All || (r == Refuse::Negative && (t[0].tv_sec < 0 || t[1].tv_sec < 0)));
}

} // namespace

extern "C" int futimens(int fd, const struct timespec times[2]) {
    ++g_futimensCalls;
    if (g_noFutimens) {
        errno = ENOSYS;
        return -1;
    }
    if (refused(times)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_utimensat, fd, nullptr, times, 0));
}

extern "C" int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    if (refused(times)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_utimensat, dirfd, path, times, flags));
}

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

class FileMetadataSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/filemetadatasave_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        config().props().chmod777_ = false;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        std::ofstream(p.string()) << content;
        return p;
    }

    static FileMetadata loaded(const fs::path& p) {
        FileMetadata md;
        EXPECT_TRUE(md.loadAll(std::make_shared<File>(p), FileMetadata::DefaultLoadFlags, IOTimer()));
        return md;
    }

    fs::path dir_;
};

} // namespace

TEST_F(FileMetadataSaveTest, LoadAllAndBlockDeviceOnAnImage) {
    fs::path f = write("img", std::string(4096, 'x'));
    statistics stats;
    FileMetadata md;
    ASSERT_TRUE(md.loadAll(std::make_shared<File>(f), FileMetadata::DefaultLoadFlags, stats.statSourceTiming()));
    EXPECT_EQ(md.level, FileMetadata::AllMetadata);
    EXPECT_EQ(stats.stat_source_count_.load(), 2u);

    // A regular image file is no block device: basic metadata with the status call's size.
    FileMetadata dev;
    EXPECT_FALSE(dev.loadBlockDevice(std::make_shared<File>(f), stats.statTargetTiming()));
    EXPECT_EQ(dev.level, FileMetadata::BasicMetadata);
    EXPECT_EQ(dev.size, 4096u);
    EXPECT_EQ(stats.stat_target_count_.load(), 1u);
}

TEST_F(FileMetadataSaveTest, SaveAppliesOwnerModeAndNanosecondTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    fs::path src = write("src", "data");
    fs::path byName = write("byName", "data");
    fs::path byFd = write("byFd", "data");
    ASSERT_EQ(::chown(src.c_str(), 1001, 1002), 0);
    ASSERT_EQ(::chmod(src.c_str(), 06750), 0);
    struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    FileMetadata md = loaded(src);

    md.save(std::make_shared<File>(byName), FileMetadata::All);
    auto fd = std::make_shared<File>(byFd);
    ASSERT_TRUE(fd->open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));
    md.save(fd, FileMetadata::All);
    fd.reset();

    for (const fs::path& p : {byName, byFd}) {
        SCOPED_TRACE(p.string());
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(0106750));
        EXPECT_EQ(st.st_uid, 1001u);
        EXPECT_EQ(st.st_gid, 1002u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        // Descriptors and names both take nanoseconds.
        EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
        EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    }
}

TEST_F(FileMetadataSaveTest, SaveOnLinksFifosAndFlags) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    fs::path target = write("target", "t");
    fs::create_symlink("target", dir_ / "link");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    FileMetadata linkMd = loaded(dir_ / "link");
    linkMd.userId = 77;
    linkMd.mode = 0120777;
    linkMd.mtime = 1;
    linkMd.save(std::make_shared<File>(dir_ / "link"), FileMetadata::All);
    struct stat st, tst;
    ASSERT_EQ(::lstat((dir_ / "link").c_str(), &st), 0);
    ASSERT_EQ(::stat(target.c_str(), &tst), 0);
    EXPECT_EQ(st.st_uid, 77u);       // the link itself
    EXPECT_EQ(tst.st_uid, 0u);       // not its target
    EXPECT_EQ(tst.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_mtim.tv_sec, 1); // links keep their times

    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    FileMetadata fifo = loaded(dir_ / "fifo");
    fifo.mode = 010640;
    fifo.mtime = 1234;
    fifo.save(std::make_shared<File>(dir_ / "fifo"), FileMetadata::All);
    ASSERT_EQ(::lstat((dir_ / "fifo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(010640));
    EXPECT_EQ(st.st_mtim.tv_sec, 1234);

    config().props().chmod777_ = true;
    FileMetadata md = loaded(target);
    md.save(std::make_shared<File>(target), FileMetadata::FileAttributesOnly);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100777));
    config().props().chmod777_ = false;

    // No system call at all: a missing entry would fail any of them.
    FileMetadata().save(std::make_shared<File>(dir_ / "missing"), FileMetadata::ShortNameOnly);
    try {
        md.save(std::make_shared<File>(dir_ / "missing"), FileMetadata::All);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_EQ(e.syscall(), "lchown(0, 0)");
        EXPECT_EQ(e.error(), ENOENT);
    }
}


// A time before 1970 that the target cannot hold costs the times only, with a warning,
// whether the target is open or reached by name; any other refusal still fails the save.
TEST_F(FileMetadataSaveTest, TimesBefore1970RefusedByTheTargetOnlyWarn) {
    const struct {
        bool open;
        Refuse refuse;
        time_t when;
        bool throws;
    } cases[] = {
        {true, Refuse::Negative, -1, false},
        {false, Refuse::Negative, -1, false},
        {true, Refuse::All, 5, true},
        {false, Refuse::All, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.open ? "open" : "by name") + " time " + std::to_string(c.when));
        fs::path t = write("target", "t");
        ASSERT_EQ(::chmod(t.c_str(), 0644), 0);
        FileMetadata md = loaded(t);
        md.mode = 0100640;
        md.atime = md.mtime = c.when;
        md.atime_nanos = md.mtime_nanos = 0;
        auto file = std::make_shared<File>(t);
        if (c.open) {
            ASSERT_TRUE(file->open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));
        }
        test_support::LogCapture log;
        g_refuse = c.refuse;
        bool threw = false;
        try {
            md.save(file, FileMetadata::All);
        } catch (const SC_Exc& e) {
            threw = true;
            EXPECT_EQ(e.error(), EINVAL);
        }
        g_refuse = Refuse::None;
        file.reset();
        EXPECT_EQ(threw, c.throws);
        struct stat st;
        ASSERT_EQ(::stat(t.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // owner and mode stay applied
        if (!c.throws) {
            EXPECT_TRUE(log.has("Failed to set file times on " + t.string() + " (atime -1, mtime -1)\n"))
                << log.text();
        }
        fs::remove(t);
    }
}

// Last in this program: it switches the descriptor call off for the rest of the process.
// A file system without it has the save redone with the times set by name, and every
// later save goes there at once.
TEST_F(FileMetadataSaveTest, WithoutTimesThroughADescriptorTheSaveIsRedoneByName) {
    fs::path t = write("target", "t");
    FileMetadata md = loaded(t);
    md.mode = 0100600;
    md.mtime = 1600000000;
    md.mtime_nanos = 999999999;
    g_noFutimens = true;
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        g_futimensCalls = 0;
        auto file = std::make_shared<File>(t);
        ASSERT_TRUE(file->open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));
        md.save(file, FileMetadata::All);
        file.reset();
        EXPECT_EQ(g_futimensCalls.load(), save == 0 ? 1 : 0);
        struct stat st;
        ASSERT_EQ(::stat(t.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
    }
    g_noFutimens = false;
}
