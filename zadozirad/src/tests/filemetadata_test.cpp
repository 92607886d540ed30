#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/ZadozIradConfig.h"

// These need root: they give files other owners.
KDR_ROOT_TESTS("FileMetadataTest.LoadBasicReadsTheEntryItself");

namespace fs = boost::filesystem;

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

class FileMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/filemetadata_test.XXXXXX";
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

    fs::path dir_;
};

FileMetadata record(FileMetadata::FileType type, uint64_t size, time_t mtime) {
    FileMetadata md;
    md.fileType = type;
    md.level = FileMetadata::AllMetadata;
    md.size = size;
    md.mtime = mtime;
    md.mode = 0100644;
    return md;
}

} // namespace

TEST_F(FileMetadataTest, TypeFromDirectoryEntry) {
    const struct {
        unsigned char dtype;
        FileMetadata::FileType type;
        FileMetadata::MetadataLevel level;
    } cases[] = {
        {DT_UNKNOWN, FileMetadata::UnknownFileType, FileMetadata::NoMetadata},
        {DT_FIFO, FileMetadata::Fifo, FileMetadata::FileTypeMetadata},
        {DT_DIR, FileMetadata::Directory, FileMetadata::FileTypeMetadata},
        {DT_REG, FileMetadata::TypeFile, FileMetadata::FileTypeMetadata},
        {DT_LNK, FileMetadata::SymlinkFile, FileMetadata::FileTypeMetadata},
        {DT_BLK, FileMetadata::UnsupportedFileType, FileMetadata::FileTypeMetadata},
        {DT_SOCK, FileMetadata::UnsupportedFileType, FileMetadata::FileTypeMetadata},
    };
    for (const auto& c : cases) {
        FileMetadata md;
        md.size = 7;
        EXPECT_TRUE(md.load(c.dtype));
        EXPECT_EQ(md.fileType, c.type) << int(c.dtype);
        EXPECT_EQ(md.level, c.level) << int(c.dtype);
        EXPECT_EQ(md.size, 0u);
        EXPECT_EQ(md.fileId, static_cast<FileId_t>(-1));
    }
}

TEST_F(FileMetadataTest, LoadBasicReadsTheEntryItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    fs::path f = write("f", "hello");
    ASSERT_EQ(::chown(f.c_str(), 123, 456), 0); // chown clears set-id bits: chmod after it
    ASSERT_EQ(::chmod(f.c_str(), 04751), 0);
    struct timespec times[2] = {{1600000000, 5}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    fs::create_symlink("f", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

    statistics stats;
    FileMetadata md;
    ASSERT_TRUE(md.loadBasic(f, FileMetadata::DefaultLoadFlags, stats.statSourceTiming()));
    EXPECT_EQ(md.level, FileMetadata::BasicMetadata);
    EXPECT_EQ(md.fileType, FileMetadata::TypeFile);
    EXPECT_EQ(md.size, 5u);
    EXPECT_EQ(md.mode, static_cast<mode_t>(0104751));
    EXPECT_EQ(md.userId, 123u);
    EXPECT_EQ(md.groupId, 456u);
    EXPECT_EQ(md.atime, 1600000000);
    EXPECT_EQ(md.atime_nanos, 5);
    EXPECT_EQ(md.mtime, 1700000000);
    EXPECT_EQ(md.mtime_nanos, 999999999);
    EXPECT_EQ(md.linkCount, 1u);
    EXPECT_EQ(stats.stat_source_count_.load(), 1u);

    FileMetadata link;
    ASSERT_TRUE(link.loadBasic(dir_ / "link", FileMetadata::DefaultLoadFlags, IOTimer()));
    EXPECT_EQ(link.fileType, FileMetadata::SymlinkFile);
    EXPECT_EQ(link.size, 1u);

    FileMetadata fifo, dir;
    ASSERT_TRUE(fifo.loadFileType(dir_ / "fifo", FileMetadata::DefaultLoadFlags, IOTimer()));
    EXPECT_EQ(fifo.fileType, FileMetadata::Fifo);
    ASSERT_TRUE(dir.loadBasic(dir_, FileMetadata::DefaultLoadFlags, IOTimer()));
    EXPECT_EQ(dir.fileType, FileMetadata::Directory);

    // A load at the level reached keeps the old values.
    std::ofstream(f.string(), std::ios::app) << "more";
    ASSERT_TRUE(md.loadBasic(f, FileMetadata::DefaultLoadFlags, stats.statSourceTiming()));
    EXPECT_EQ(md.size, 5u);
    EXPECT_EQ(stats.stat_source_count_.load(), 1u);
}

TEST_F(FileMetadataTest, LoadFailuresFollowTheFlags) {
    write("file", "x");
    const fs::path missing = dir_ / "missing";
    const fs::path notDir = dir_ / "file" / "x"; // ENOTDIR
    const struct {
        fs::path path;
        int flags;
        bool throws;
    } cases[] = {
        {missing, FileMetadata::DefaultLoadFlags, true},
        {missing, FileMetadata::DontThrowIfNotExists, false},
        {missing, FileMetadata::DontThrowOnFailure, false},
        {missing, 3, true}, // flags are compared, not tested bit by bit
        {notDir, FileMetadata::DontThrowIfNotExists, true},
        {notDir, FileMetadata::DontThrowOnFailure, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " flags " + std::to_string(c.flags));
        FileMetadata md;
        if (c.throws) {
            try {
                md.loadBasic(c.path, static_cast<FileMetadata::LoadFlags>(c.flags), IOTimer());
                ADD_FAILURE() << "no exception";
            } catch (const SC_ExcT<SC_FILEOP_FAILED>& e) {
                EXPECT_EQ(e.syscall(), "lstat64");
                EXPECT_EQ(e.filename(), c.path.string());
            }
        } else {
            EXPECT_FALSE(md.loadBasic(c.path, static_cast<FileMetadata::LoadFlags>(c.flags), IOTimer()));
        }
        EXPECT_EQ(md.level, FileMetadata::NoMetadata);
    }
}

TEST_F(FileMetadataTest, LevelRequirements) {
    FileMetadata none, basic = record(FileMetadata::TypeFile, 1, 1);
    basic.level = FileMetadata::BasicMetadata;
    FileMetadata all = record(FileMetadata::TypeFile, 1, 1);

    EXPECT_THROW(none.canOpen(), SC_ExcT<SC_INTERNAL_ERROR>);
    EXPECT_THROW(none.getOpenFlags(), SC_ExcT<SC_INTERNAL_ERROR>);
    EXPECT_THROW(none.isSparse(), SC_ExcT<SC_INTERNAL_ERROR>);
    EXPECT_THROW(none.isCompressed(), SC_ExcT<SC_INTERNAL_ERROR>);
    EXPECT_TRUE(basic.canOpen());
    EXPECT_EQ(basic.getOpenFlags(), 0);
    try {
        basic.areSameDevice(none);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_STREQ(e.what(), "Basic metadata must be loaded to compare devices (rhs)");
    }
    try {
        all.didMetadataChange(basic);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_STREQ(e.what(), "All metadata must be loaded to compare metadata (rhs: BasicMetadata)");
    }
    try {
        basic.didMetadataChange(all);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_STREQ(e.what(), "All metadata must be loaded to compare metadata (lhs: BasicMetadata)");
    }
}

TEST_F(FileMetadataTest, ContentComparison) {
    // Nanoseconds count when both sides have them, at the target's precision; a side
    // without a sub-second part falls back to whole seconds.
    using F = FileMetadata;
    const struct {
        F::FileType type;
        uint64_t srcSize, dstSize;
        time_t srcMtime, dstMtime;
        int32_t srcNanos, dstNanos;
        F::ContentChangeReason expected;
    } cases[] = {
        {F::TypeFile, 1, 2, 10, 10, 0, 5, F::ContentSizeChanges},
        {F::TypeFile, 1, 1, 10, 11, 0, 5, F::ContentMtimeChanges},
        {F::TypeFile, 1, 1, 11, 10, 0, 5, F::ContentMtimeChanges},
        {F::TypeFile, 1, 1, 10, 10, 0, 5, F::ContentNoChanges},
        {F::TypeFile, 1, 1, 10, 10, 500000000, 0, F::ContentNoChanges},
        {F::TypeFile, 1, 1, 10, 10, 123456789, 123456789, F::ContentNoChanges},
        {F::TypeFile, 1, 1, 10, 10, 123456789, 723456789, F::ContentMtimeChanges}, // copy never finished
        {F::TypeFile, 1, 1, 10, 10, 723456789, 123456789, F::ContentMtimeChanges},
        {F::TypeFile, 1, 1, 10, 10, 123456789, 123456000, F::ContentNoChanges},  // microsecond target
        {F::TypeFile, 1, 1, 10, 10, 123456789, 123457000, F::ContentMtimeChanges},
        {F::TypeFile, 1, 1, 10, 10, 123456789, 100000000, F::ContentNoChanges},  // tenths
        {F::SymlinkFile, 1, 1, 10, 11, 0, 5, F::ContentNoChanges}, // target link newer: unchanged
        {F::SymlinkFile, 1, 1, 11, 10, 0, 5, F::ContentMtimeChanges},
        {F::SymlinkFile, 1, 1, 10, 10, 200000000, 300000000, F::ContentNoChanges},
        {F::SymlinkFile, 1, 1, 10, 10, 300000000, 200000001, F::ContentMtimeChanges},
    };
    for (const auto& c : cases) {
        F src = record(c.type, c.srcSize, c.srcMtime), dst = record(c.type, c.dstSize, c.dstMtime);
        src.mtime_nanos = c.srcNanos;
        dst.mtime_nanos = c.dstNanos;
        EXPECT_EQ(src.didContentsChange(dst), c.expected)
            << c.srcMtime << "." << c.srcNanos << " against " << c.dstMtime << "." << c.dstNanos;
    }
}

TEST_F(FileMetadataTest, MetadataComparison) {
    using F = FileMetadata;
    const struct {
        F::FileType type;
        mode_t dstMode;
        uid_t dstUid;
        gid_t dstGid;
        time_t dstMtime;
        bool chmod777;
        F::MetadataChangeReason expected;
    } cases[] = {
        {F::TypeFile, 0100600, 9, 0, 99, false, F::MetadataModeChange}, // first test that fires
        {F::TypeFile, 0100600, 0, 0, 10, true, F::MetadataNoChange},
        {F::TypeFile, 0100644, 9, 0, 10, false, F::MetadataOwnerChange},
        {F::TypeFile, 0100644, 0, 9, 10, false, F::MetadataGroupChange},
        {F::TypeFile, 0100644, 0, 0, 11, false, F::MetadataMtimeChange},
        {F::SymlinkFile, 0100600, 0, 0, 10, false, F::MetadataNoChange},
        {F::SymlinkFile, 0100644, 0, 0, 9, false, F::MetadataMtimeChange},
        {F::SymlinkFile, 0100644, 0, 0, 11, false, F::MetadataNoChange},
        {F::Fifo, 0100644, 0, 0, 99, false, F::MetadataNoChange},
    };
    for (const auto& c : cases) {
        config().props().chmod777_ = c.chmod777;
        F src = record(c.type, 1, 10), dst = record(c.type, 1, c.dstMtime);
        dst.mode = c.dstMode;
        dst.userId = c.dstUid;
        dst.groupId = c.dstGid;
        EXPECT_EQ(src.didMetadataChange(dst), c.expected) << F::toString(c.expected);
    }
    config().props().chmod777_ = false;
    F src = record(F::TypeFile, 1, 10), dst = src;
    dst.extAttrBuffer_ = {1};
    EXPECT_EQ(src.didMetadataChange(dst), F::MetadataExtendedAttrChange);
    // A directory whose time differs below the second only.
    F srcDir = record(F::Directory, 1, 10), dstDir = srcDir;
    srcDir.mtime_nanos = 100;
    dstDir.mtime_nanos = 200;
    EXPECT_EQ(srcDir.didMetadataChange(dstDir), F::MetadataMtimeChange);
    EXPECT_TRUE(src.shouldDeleteAndReCopy(record(F::Directory, 1, 10)));
    EXPECT_FALSE(src.shouldDeleteAndReCopy(dst));
}

TEST_F(FileMetadataTest, TextForms) {
    using F = FileMetadata;
    EXPECT_STREQ(F::toString(F::MetadataExtendedAttrChange), "unknown");
    EXPECT_STREQ(F::toString(F::MetadataModeChange), "mode");
    EXPECT_STREQ(F::toString(F::MetadataDirBeingCreated), "directory created");
    EXPECT_STREQ(F::toString(static_cast<F::FileType>(10)), "invalid");
    EXPECT_STREQ(F::toString(F::BlockDevice), "block device");
    EXPECT_STREQ(F::toString(F::ContentMtimeChanges), "write time");
    EXPECT_STREQ(F::toString(static_cast<F::MetadataLevel>(7)), "UnknownMetadata");

    F md;
    EXPECT_EQ(md.toString(), "<No Metadata Loaded>");
    md.level = F::FileTypeMetadata;
    EXPECT_EQ(md.toString(), "");

    md = record(F::TypeFile, 42, 1700000000);
    md.mtime_nanos = 250000000;
    md.allocatedSize = 4096;
    md.userId = 1;
    md.groupId = 2;
    md.linkCount = 2;
    EXPECT_EQ(md.toString(),
              "file; size: 42 (4096); mtime: 2023-11-14 22:13:20.250000000; ctime: 1970-01-01 "
              "00:00:00.000; atime: 1970-01-01 00:00:00.000; uid: 1; gid: 2; mode: 100644; hardlinks: 2");
    md.level = F::BasicMetadata;
    EXPECT_EQ(md.toString().find("hardlinks"), std::string::npos);
    md = record(F::Directory, 0, 0);
    md.linkCount = 5;
    EXPECT_EQ(md.toString().find("hardlinks"), std::string::npos);
    EXPECT_EQ(TimetToString(0, 5), "1970-01-01 00:00:00.005");
}
