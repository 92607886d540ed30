/*
 * Runs the file helpers against a real directory tree under /tmp and checks what the operating
 * system then reports. The fixture gives each of its tests a fresh scratch directory and removes
 * it afterwards, and its small helpers create files, set times and read attributes without going
 * through the code under test. Checks look at the return value, at errno after a failure and at
 * what is left on disk. Steps inside a test build on each other, so their order matters. Ownership
 * is changed only when the tests run as root, since giving a file to another user needs that
 * right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/VolumeId.h"

namespace fs = boost::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/fileutils_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    // Symbolic links in the tree are removed as links; what they point to is not followed.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path p(const std::string& rel) const { return dir_ / rel; }

    // Replaces an existing file, and the parent directory must already exist. The stream is closed
    // on return, so the content is on file before the caller looks at it. NUL bytes in the content
    // are kept.
    void write(const std::string& rel, const std::string& content) const {
        std::ofstream out(p(rel).string(), std::ios::binary);
        out << content;
    }

    // Describes a link itself, not its target. A failure is recorded with EXPECT because the
    // ASSERT macros need a function that returns void.
    static struct stat lst(const fs::path& path) {
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st;
    }

    // Gives the access time as passed and a modification time 10 seconds and 1 nanosecond later,
    // so a copy that swaps the two is noticed. For example 1500000000 s and 123456789 ns give a
    // modification time of 1500000010 s and 123456790 ns. With nofollow the link itself is
    // stamped.
    static void setTimes(const fs::path& path, time_t sec, long nsec, bool nofollow) {
        const struct timespec t[2] = {{sec, nsec}, {sec + 10, nsec + 1}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, nofollow ? AT_SYMLINK_NOFOLLOW : 0));
    }

    fs::path dir_;
};

// The cases share one tree and run in table order: "empty" and "file" are first refused because of
// a flag that doesn't fit their type, and must still be there for the later cases that remove
// them.
TEST_F(FileUtilsTest, Remove) {
    write("file", "x");
    fs::create_directories(p("full/sub"));
    fs::create_directory(p("empty"));
    fs::create_directory(p("target"));
    write("target/keep", "k");
    ASSERT_EQ(0, symlink(p("target").c_str(), p("dirlink").c_str()));

    struct Case {
        const char* name;
        int flags;
        bool ok;
        int err;
    };
    const Case cases[] = {
        {"missing", 0, false, ENOENT},
        {"missing", SuccessIfDoesNotExist, true, 0},
        {"missing", IsFile | SuccessIfDoesNotExist, true, 0},
        {"full", 0, false, ENOTEMPTY},
        {"file", IsDirectory, false, ENOTDIR},
        {"empty", IsFile, false, EISDIR},
        {"dirlink", 0, true, 0},  // the link only
        {"empty", 0, true, 0},
        {"file", IsFile, true, 0},
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by an earlier case can't pass for this one's.
        errno = 0;
        EXPECT_EQ(c.ok, Remove(p(c.name), c.flags)) << c.name << " " << c.flags;
        if (!c.ok) {
            EXPECT_EQ(c.err, errno) << c.name;
        }
    }
    // The link pointed to a directory with content, so this shows that removal stopped at the
    // link.
    EXPECT_TRUE(fs::exists(p("target/keep")));
    // symlink_status doesn't follow the link, so even a dangling one would count as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("dirlink"))));
}

TEST_F(FileUtilsTest, MakeDirectoriesAndLinks) {
    EXPECT_TRUE(MakeDirectoryAll(p("a/b/c"), 0755));
    EXPECT_TRUE(fs::is_directory(p("a/b/c")));
    errno = 0;
    // An already existing full path is a failure here, while kdr_fs::createDirectories below
    // accepts it.
    EXPECT_FALSE(MakeDirectoryAll(p("a/b/c"), 0755));
    EXPECT_EQ(EEXIST, errno);
    errno = 0;
    EXPECT_FALSE(MakeDirectoryAll(fs::path(), 0755));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(MakeDirectoryAll(p("x/y/"), 0700));  // a trailing separator names the same directory
    EXPECT_TRUE(fs::is_directory(p("x/y")));
    write("plain", "");
    // The parent is a regular file, so nothing can be created beneath it.
    EXPECT_FALSE(MakeDirectoryAll(p("plain/sub"), 0755));
    EXPECT_EQ(ENOTDIR, errno);

    EXPECT_FALSE(MakeDirectory(p("a"), 0755));
    EXPECT_EQ(EEXIST, errno);
    // The single-level call doesn't create missing parents.
    EXPECT_FALSE(MakeDirectory(p("none/z"), 0755));
    EXPECT_EQ(ENOENT, errno);

    // The link path comes first and the target text second, the reverse of symlink(). The target
    // need not exist.
    EXPECT_TRUE(MakeSymlink(p("ln"), "first", 0));
    EXPECT_FALSE(MakeSymlink(p("ln"), "second", 0));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("first", kdr_fs::getSymlinkTarget(p("ln")));
    // Without ReplaceLink the old link stayed as it was; with it the same call succeeds and the
    // link names the new target.
    EXPECT_TRUE(MakeSymlink(p("ln"), "second", ReplaceLink));
    EXPECT_EQ("second", kdr_fs::getSymlinkTarget(p("ln")));
    // A path that is not a link gives an empty string.
    EXPECT_EQ("", kdr_fs::getSymlinkTarget(p("plain")));
    // The target is longer than the 1024 characters that getSymlinkTarget returns. The rest is cut
    // off without an error sign, so a result of exactly that length may be incomplete.
    const std::string longTarget(2000, 'x');
    ASSERT_EQ(0, symlink(longTarget.c_str(), p("long").c_str()));
    EXPECT_EQ(longTarget.substr(0, 1024), kdr_fs::getSymlinkTarget(p("long")));

    EXPECT_TRUE(Rename(p("plain"), p("renamed"), 0));
    // The first rename took the source away, so the second finds nothing. "renamed" is now a
    // regular file, which the last check of this test uses as an impossible parent.
    EXPECT_FALSE(Rename(p("plain"), p("renamed2"), 0));
    EXPECT_EQ(ENOENT, errno);

    EXPECT_TRUE(kdr_fs::createDirectories(p("m/n/o")));
    EXPECT_TRUE(kdr_fs::createDirectories(p("m/n/o")));  // existing counts
    EXPECT_FALSE(kdr_fs::createDirectories(p("renamed/q")));
}

// Matching is case-sensitive, and '*' also covers a slash, a leading dot and the empty name. '?'
// needs exactly one character, so "ab" fails against "a?b". A backslash makes the next pattern
// character literal: the pattern a\* matches "a*" but not "ab".
TEST(FileUtils, MatchFileName) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"a.log", "*.log", true},   {"a.LOG", "*.log", false}, {".hidden", "*", true},
        {"a/b", "a*b", true},       {"ab", "a?b", false},      {"a1", "a[0-9]", true},
        {"a*", "a\\*", true},       {"ab", "a\\*", false},     {"", "*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, MatchFileName(c.name, c.pattern)) << c.name << " " << c.pattern;
        // The std::string overload must agree with the one for C strings.
        EXPECT_EQ(c.match, MatchFileName(std::string(c.name), std::string(c.pattern)));
    }
}

TEST_F(FileUtilsTest, ResolveAndAllocatedSize) {
    fs::create_directory(p("dir"));
    write("dir/a.log", std::string(10000, 'a'));
    write("dir/b.txt", "b");
    // This directory's own name matches *.log. Resolving the pattern then yields the file x inside
    // it, but neither the directory itself nor its subdirectory y.
    fs::create_directories(p("dir/old.log/y"));
    write("dir/old.log/x", std::string(5000, 'x'));

    std::vector<std::string> got;
    kdr_fs::resolveFile(p("dir/*.log"), got);
    // Directory entries come in no fixed order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{p("dir/a.log").string(), p("dir/old.log/x").string()}), got);

    got.clear();
    // A pattern without matches and a pattern in a missing directory both add nothing and don't
    // throw.
    kdr_fs::resolveFile(p("dir/none.*"), got);
    kdr_fs::resolveFile(p("nodir/*.log"), got);
    EXPECT_TRUE(got.empty());
    kdr_fs::resolveFile(p("dir/file.txt"), got);  // no wildcard: taken as it is
    EXPECT_EQ((std::vector<std::string>{p("dir/file.txt").string()}), got);

    // Results follow the order of the patterns. "missing" has no wildcard and is passed through
    // unchecked, and ?.log finds a.log but not old.log, which has three characters before the dot.
    const std::vector<std::string> all =
        kdr_fs::resolveFiles({p("dir/b.*").string(), p("missing").string(), p("dir/?.log").string()});
    EXPECT_EQ((std::vector<std::string>{p("dir/b.txt").string(), p("missing").string(), p("dir/a.log").string()}),
              all);

    uint64_t a = 0, x = 0;
    ASSERT_TRUE(GetAllocatedSize(p("dir/a.log"), &a));
    ASSERT_TRUE(GetAllocatedSize(p("dir/old.log/x"), &x));
    // Allocated space is counted in whole blocks and not in content bytes: with 4096-byte blocks,
    // 10000 bytes take up 12288.
    EXPECT_GE(a, 10000u);
    EXPECT_EQ(0u, a % 512);
    // The pattern matches the directory old.log, and the size is that of the file in it.
    EXPECT_EQ(x, getAllocatedFileSize(p("dir/old.*")));
    EXPECT_EQ(a + x, getAllocatedFileSize(p("dir/*.log")));
    EXPECT_EQ(a, getAllocatedFileSize(p("dir/a.log")));
    EXPECT_EQ(0u, getAllocatedFileSize(p("dir/missing")));
    // Starts at a nonzero value to show that a failed call sets the result to 0.
    uint64_t sz = 7;
    EXPECT_FALSE(GetAllocatedSize(p("dir/missing"), &sz));
    EXPECT_EQ(0u, sz);
    // The result pointer may be null when only success matters.
    EXPECT_TRUE(GetAllocatedSize(p("dir/a.log"), nullptr));
}

// A parent that exists but is no directory raises an exception, whereas a missing parent just
// yields no matches.
TEST_F(FileUtilsTest, UnlistableDirectoryThrows) {
    write("notadir", "x");
    std::vector<std::string> got;
    EXPECT_THROW(kdr_fs::resolveFile(p("notadir/*"), got), fs::filesystem_error);
    EXPECT_THROW(getAllocatedFileSize(p("notadir/*")), fs::filesystem_error);
}

TEST_F(FileUtilsTest, ReadFileAsString) {
    write("empty", "");
    // The explicit length keeps the embedded NUL; without it the string would end after the "a".
    write("bytes", std::string("a\0b\nc", 5));
    // Old content shows that reading an empty file clears the string instead of leaving it alone.
    std::string s = "stale";
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("empty").string(), s));
    EXPECT_EQ("", s);
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("bytes").string(), s));
    EXPECT_EQ(std::string("a\0b\nc", 5), s);
    errno = 0;
    EXPECT_EQ(-1, kdr_fs::readFileAsString(p("missing").string(), s));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, kdr_fs::readFileAsString(std::string(), s));
    // The cast selects the FILE* overload.
    EXPECT_EQ(-1, kdr_fs::readFileAsString(static_cast<FILE*>(nullptr), s));

    // A directory is no file to read, whatever end offset its file system tells.
    ASSERT_TRUE(MakeDirectory(p("folder"), 0755));
    for (int i = 0; i < 64; ++i) write("folder/entry" + std::to_string(i), "x");
    errno = 0;
    EXPECT_EQ(-1, kdr_fs::readFileAsString(p("folder").string(), s));
    EXPECT_EQ(EISDIR, errno);
    std::wstring ws;
    EXPECT_EQ(-1, kdr_fs::readFileAsString(p("folder").wstring(), ws));
    EXPECT_EQ(-1, kdr_fs::readFileAsString(p("folder").string(), ws, true));

    // Native wide characters, with and without the byte-order mark.
    std::wstring w = L"\xFEFFhi";
    w[0] = static_cast<wchar_t>(0x0000FEFF);  // FF FE 00 00 in little-endian memory
    // With 4-byte wchar_t the three characters take 12 bytes, and the "z" adds a 13th that can't
    // form a whole character.
    write("wide", std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t)) + "z");
    std::wstring out;
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("wide").string(), out, true));
    EXPECT_EQ(L"hi", out);  // the trailing partial character is dropped too
    // With the flag off the byte-order mark stays in the result, so the mark, h and i make three
    // characters.
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("wide").string(), out, false));
    EXPECT_EQ(3u, out.size());
    // Two bytes are less than one 4-byte wide character: the read succeeds with an empty result.
    write("short", "\xFF\xFE");
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("short").string(), out, true));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, kdr_fs::readFileAsString(p("wide").wstring(), out));
    EXPECT_EQ(3u, out.size());
}

TEST_F(FileUtilsTest, CopyFileWithOwnerModeAndNanosecondTimes) {
    write("src", "payload");
    chmod(p("src").c_str(), 0640);
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(p("src").c_str(), 1234, 5678));
    }
    // Set after the content is written, because writing would move the modification time again.
    setTimes(p("src"), 1500000000, 123456789, false);
    write("dst", "old");

    errno = 0;
    EXPECT_FALSE(kdr_fs::copyFile(p("src"), p("dst"), 0));
    EXPECT_EQ(EEXIST, errno);
    std::string content;
    kdr_fs::readFileAsString(p("dst").string(), content);
    EXPECT_EQ("old", content);  // untouched

    ASSERT_TRUE(kdr_fs::copyFile(p("src"), p("dst"), OverwriteIfExists));
    ASSERT_TRUE(kdr_fs::copyFile(p("src"), p("new"), 0));
    for (const char* name : {"dst", "new"}) {
        // Both states are taken before the copy is read below, since that read could move the
        // copy's access time.
        const struct stat s = lst(p("src"));
        const struct stat d = lst(p(name));
        kdr_fs::readFileAsString(p(name).string(), content);
        EXPECT_EQ("payload", content);
        EXPECT_EQ(s.st_uid, d.st_uid);
        EXPECT_EQ(s.st_gid, d.st_gid);
        // The mask drops the file type bits and leaves the permission bits.
        EXPECT_EQ(0640u, d.st_mode & 07777);
        // Reading the source may have moved its access time; the copy takes what it is now.
        EXPECT_EQ(s.st_atim.tv_sec, d.st_atim.tv_sec);
        EXPECT_EQ(s.st_atim.tv_nsec, d.st_atim.tv_nsec);
        // These are the later values that setTimes derives for the modification time.
        EXPECT_EQ(1500000010, d.st_mtim.tv_sec);
        EXPECT_EQ(123456790, d.st_mtim.tv_nsec);
    }
    errno = 0;
    EXPECT_FALSE(kdr_fs::copyFile(p("missing"), p("x"), 0));
    EXPECT_NE(0, errno);
    EXPECT_FALSE(kdr_fs::copyMetadata(p("missing"), p("dst")));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(kdr_fs::copyMetadata(p("src"), p("missing")));
}

// The three targets are the file's own name, a symbolic link to it and a second hard link.
// Comparing path texts would catch only the first. If the destination were opened for overwriting,
// the source would be emptied before its content was read.
TEST_F(FileUtilsTest, CopyOntoTheSourceItselfIsRefusedAndLeavesItWhole) {
    write("only", "precious data");
    ASSERT_EQ(0, symlink("only", p("alias").c_str()));
    ASSERT_EQ(0, link(p("only").c_str(), p("hard").c_str()));
    for (const char* target : {"only", "alias", "hard"}) {
        // Both flags are tried because a refusal without OverwriteIfExists could come merely from
        // the target existing.
        for (unsigned int flags : {0u, static_cast<unsigned int>(OverwriteIfExists)}) {
            errno = 0;
            EXPECT_FALSE(kdr_fs::copyFile(p("only"), p(target), flags)) << target << " " << flags;
            EXPECT_NE(0, errno) << target;
            std::ifstream in(p("only").string(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ("precious data", content) << target << " " << flags;
        }
    }
}

TEST_F(FileUtilsTest, CopyMetadataOntoLinkLeavesItsTargetAlone) {
    write("real", "r");
    chmod(p("real").c_str(), 0600);
    setTimes(p("real"), 1400000000, 5, false);
    ASSERT_EQ(0, symlink("real", p("dstlink").c_str()));
    // The target doesn't exist, so copyMetadata can succeed only by reading the link itself.
    // Stamping the link needs the nofollow argument for the same reason.
    ASSERT_EQ(0, symlink("elsewhere", p("srclink").c_str()));
    setTimes(p("srclink"), 1600000000, 777, true);
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown(p("srclink").c_str(), 4321, 8765));
    }

    ASSERT_TRUE(kdr_fs::copyMetadata(p("srclink"), p("dstlink")));
    // Taken before getSymlinkTarget reads the link, since reading a link can move its access time.
    const struct stat link = lst(p("dstlink"));
    EXPECT_EQ(1600000000, link.st_atim.tv_sec);
    EXPECT_EQ(777, link.st_atim.tv_nsec);
    EXPECT_EQ("real", kdr_fs::getSymlinkTarget(p("dstlink")));
    // Mode, time and owner of the file behind the destination link must be as they were set up.
    const struct stat real = lst(p("real"));
    EXPECT_EQ(0600u, real.st_mode & 07777);
    EXPECT_EQ(1400000000, real.st_atim.tv_sec);
    EXPECT_EQ(geteuid(), real.st_uid);
    if (geteuid() == 0) {
        EXPECT_EQ(4321u, link.st_uid);
        EXPECT_EQ(8765u, link.st_gid);
    }

    // A file copied through a link gets the linked file's mode, not the link's 0777.
    ASSERT_EQ(0, symlink("real", p("via").c_str()));
    ASSERT_TRUE(kdr_fs::copyFile(p("via"), p("copy"), 0));
    EXPECT_EQ(0600u, lst(p("copy")).st_mode & 07777);
}

TEST_F(FileUtilsTest, SpaceAndSmallQueries) {
    uint64_t total = 1, freeSpace = 1;
    ASSERT_TRUE(GetDiskSpace(dir_, total, freeSpace));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeSpace, total);
    // Failure sets both results to 0, replacing the values from the successful call.
    EXPECT_FALSE(GetDiskSpace(p("missing"), total, freeSpace));
    EXPECT_EQ(0u, total);
    EXPECT_EQ(0u, freeSpace);
    EXPECT_GT(getFilesystemBlockSize(dir_), 0u);
    EXPECT_EQ(0u, getFilesystemBlockSize(p("missing")));

    uint64_t size = 42;
    // /dev/null is a character device, not a block device. Here failure leaves the result
    // untouched, unlike GetAllocatedSize and GetDiskSpace, which set theirs to 0.
    EXPECT_FALSE(getBlockDeviceSize("/dev/null", &size));
    EXPECT_EQ(42u, size);
    VolumeId id;
    id.label_ = "keep";
    EXPECT_FALSE(getVolumeId(dir_, &id));
    EXPECT_EQ("keep", id.label_);
    errno = 0;
    // Even for the root mount point the answer is an empty path with ENOSYS.
    EXPECT_TRUE(kdr_fs::getDeviceFromMountPoint("/").empty());
    EXPECT_EQ(ENOSYS, errno);
    EXPECT_EQ(fs::path("/dev/x"), makeBlockDevicePath("/dev/x"));
    const fs::path lp("/a");
    // Comparing addresses shows that the argument itself comes back, not a copy, so the result is
    // valid only as long as the argument.
    EXPECT_EQ(&lp, &ApplyLongPathPrefix(lp));

    write("one", "");
    kdr_DIR* d = kdr_opendir(dir_.c_str());
    ASSERT_NE(nullptr, d);
    bool seen = false;
    // The listing may hold other entries such as "." and "..", in no fixed order, so it is
    // searched to the end.
    while (kdr_dirent* e = kdr_readdir(d)) {
        seen = seen || std::string(e->d_name) == "one";
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(0, kdr_closedir(d));
}

TEST(FileUtils, PathOrderAlignAndUnc) {
    EXPECT_TRUE(path_less_than()("/a/B", "/a/a"));  // byte order: upper case first
    EXPECT_LT(path_compare("a", "b"), 0);
    // Rounds up to the next multiple and leaves exact multiples, including 0, alone.
    EXPECT_EQ(8, align(5, 4));
    EXPECT_EQ(8, align(8, 4));
    EXPECT_EQ(0, align(0, 4096));
    EXPECT_EQ(8192u, align(uint64_t(4097), 4096));
    // The result no longer fits in 32 bits, so this fails if the value or the mask is narrowed on
    // the way.
    EXPECT_EQ(0x100000000ull, align(uint64_t(0xFFFFFFF1ull), 16));

    struct Case {
        const char* path;
        bool unc;
    };
    const Case cases[] = {
        {"\\\\server\\share", true},
        {"\\\\?\\UNC\\server\\share", true},
        {"\\\\?\\C:\\x", false},
        {"\\\\.\\pipe", false},
        {"/export/home", false},
        {"\\single", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.unc, kdr_fs::isUncPath(c.path)) << c.path;
    }
}

}  // namespace
