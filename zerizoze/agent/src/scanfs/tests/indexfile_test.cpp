// The scan index writer: its fixed lines, records, compression by name, and the size
// limit that tells a scan to stop.

#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "zerizoze/agent/src/scanfs/IndexFile.h"

namespace {

// Drives IndexFile through start, writeEntry or write, stop and close, then reads the result back
// from disk and compares it as a whole. The fixture makes a temporary folder per test and has
// readers for plain and gzip output. The header text below serves twice: as the expected beginning
// of the content and, through its 49 bytes, as the base of the size-limit numbers. Content is
// compared after close, since text may still sit in a buffer before that.
const std::string kHeader = "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\n";

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hex digit, so runs at the same time don't share a folder.
    dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("indexfile-%%%%%%%%");
    boost::filesystem::create_directories(dir_);
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string plain(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The text of a gzip file; "" when it is not one.
  static std::string gunzip(const std::string& p) {
    gzFile g = gzopen(p.c_str(), "rb");
    // zlib also opens plain files and passes their bytes through; gzdirect tells the two apart, so
    // uncompressed output can't pass as gzip.
    if (!g || gzdirect(g)) {
      if (g) gzclose(g);
      return "";
    }
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(g);
    return out;
  }

  boost::filesystem::path dir_;
};

TEST_F(IndexFileTest, EmptyIndexAndRecords) {
  {
    IndexFile f(path("empty.txt"), 0);
    ASSERT_EQ(0, f.start());
    EXPECT_EQ(0, f.stop());
    f.close();
    f.close();  // again: nothing
  }
  EXPECT_EQ(kHeader + "INDEX_END\n", plain(path("empty.txt")));

  IndexFile f(path("records.txt"), 0);
  ASSERT_EQ(0, f.start());
  EXPECT_TRUE(f.writeEntry("/mnt/data", "/a/b.txt", 1234, -5, 1700000000, 'F'));
  EXPECT_TRUE(f.writeEntry("/mnt/data", "/with blanks/x y", 0, 0, 0, 'D'));
  // The extremes of both number types. The lowest signed value is built by a subtraction because
  // its positive digits don't fit a long long. An empty volume is accepted, and a path may begin
  // with a backslash.
  EXPECT_TRUE(f.writeEntry("", "\\l", 18446744073709551615ull, -9223372036854775807ll - 1, 1, 'L'));
  EXPECT_EQ(0, f.stop());
  f.close();
  // Volume and path are joined with nothing between them. Blanks stay unquoted, which a reader can
  // handle because the path is the last field and runs to the line end.
  EXPECT_EQ(kHeader +
                "C 1234 -5 1700000000 F /mnt/data/a/b.txt\n"
                "C 0 0 0 D /mnt/data/with blanks/x y\n"
                "C 18446744073709551615 -9223372036854775808 1 L \\l\n"
                "INDEX_END\n",
            plain(path("records.txt")));
}

TEST_F(IndexFileTest, RefusedRecordsLeaveNothingBehind) {
  IndexFile f(path("refused.txt"), 0);
  ASSERT_EQ(0, f.start());
  // Refused are a volume ending in a separator, a path without a leading one, an empty path, and a
  // path with a line end, which would otherwise add a second record line.
  struct Case {
    const char* volume;
    const char* path;
  } cases[] = {{"/mnt/data/", "/a"}, {"/mnt/data\\", "/a"}, {"/mnt/data", "a/b"}, {"/mnt/data", ""},
               {"/mnt/data", "/a\nC 1 1 1 F /forged"}};
  for (const Case& c : cases) EXPECT_FALSE(f.writeEntry(c.volume, c.path, 1, 1, 1, 'F')) << c.volume << c.path;
  // A refused record must not be counted either, or it would use up part of the size limit.
  EXPECT_EQ(kHeader.size(), f.currentSize());
  f.stop();
  f.close();
  EXPECT_EQ(kHeader + "INDEX_END\n", plain(path("refused.txt")));
}

TEST_F(IndexFileTest, CompressedOnlyByName) {
  for (const char* name : {"a.gz", "OUT.GZ", "b.Gz"}) {
    IndexFile f(path(name), 0);
    ASSERT_EQ(0, f.start());
    f.writeEntry("/v", "/f", 1, 2, 3, 'F');
    EXPECT_EQ(0, f.stop());
    f.close();
    EXPECT_EQ(kHeader + "C 1 2 3 F /v/f\nINDEX_END\n", gunzip(path(name))) << name;
  }
  IndexFile f(path("out.txt"), 0);
  ASSERT_EQ(0, f.start());
  f.stop();
  f.close();
  EXPECT_EQ(kHeader + "INDEX_END\n", plain(path("out.txt")));
}

TEST_F(IndexFileTest, StandardOutputStaysOpen) {
  testing::internal::CaptureStdout();
  {
    IndexFile f("-", 0);
    ASSERT_EQ(0, f.start());
    f.writeEntry("/v", "/f", 1, 2, 3, 'F');
    f.stop();
    // The process's own stream must survive close: gtest goes on printing to it.
    f.close();
  }
  EXPECT_EQ(kHeader + "C 1 2 3 F /v/f\nINDEX_END\n", testing::internal::GetCapturedStdout());
  EXPECT_NE(EOF, std::fputs("", stdout));
}

TEST_F(IndexFileTest, LimitCountsUncompressedBytesFromTheHeaderOn) {
  // The record is 15 bytes, so the limit below is 49 + 15 = 64 and the extra "x" makes 65. The
  // same numbers must hold for the .gz name, whatever its size on disk.
  const std::string record = "C 1 2 3 F /v/f\n";
  for (const char* name : {"limit.txt", "limit.gz"}) {
    SCOPED_TRACE(name);
    // Exactly at the limit is within it; one byte more is not.
    IndexFile at(path(name), kHeader.size() + record.size());
    ASSERT_EQ(0, at.start());
    EXPECT_TRUE(at.writeEntry("/v", "/f", 1, 2, 3, 'F'));
    EXPECT_FALSE(at.exceededMaxFileSize());
    EXPECT_FALSE(at.write("x"));
    EXPECT_TRUE(at.exceededMaxFileSize());
  }
  IndexFile small(path("small.txt"), kHeader.size() - 1);
  // The limit is 48 and the header alone takes 49. Start still succeeds; the caller learns of the
  // excess from exceededMaxFileSize.
  ASSERT_EQ(0, small.start());
  EXPECT_TRUE(small.exceededMaxFileSize());
  EXPECT_FALSE(small.writeEntry("/v", "/f", 1, 2, 3, 'F'));

  IndexFile none(path("none.txt"), 0);
  ASSERT_EQ(0, none.start());
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(none.write(big));  // also past the buffer's size
  EXPECT_EQ(0, none.stop());
  none.close();
  // 49 for the header, 3 * 1048576 written and 10 for "INDEX_END\n": 3145787 bytes. A limit of 0
  // means none.
  EXPECT_EQ(kHeader.size() + 3 * big.size() + 10, plain(path("none.txt")).size());
}

TEST_F(IndexFileTest, UnopenedOutputAndCloseWithoutStop) {
  IndexFile missing(path("no/such/folder/x.gz"), 0);
  EXPECT_EQ(1, missing.start());
  EXPECT_TRUE(missing.writeEntry("/v", "/f", 1, 2, 3, 'F'));  // buffered
  // After a failed start records are still taken into memory, so the loss shows in start's result
  // and here, not in writeEntry's.
  EXPECT_FALSE(missing.flush());
  EXPECT_EQ(0, missing.stop());
  missing.close();

  {
    IndexFile f(path("unstopped.txt"), 0);
    ASSERT_EQ(0, f.start());
    f.writeEntry("/v", "/f", 1, 2, 3, 'F');
    f.close();
  }
  EXPECT_EQ("", plain(path("unstopped.txt")));
}

}  // namespace

namespace {

// An index that does not reach the disk whole must not end as a success: the file may grow
// only a few bytes (a full disk, as the file-size limit makes it here, in a child process).
TEST_F(IndexFileTest, FullDiskAtTheEndIsAFailure) {
  for (const char* name : {"full.txt", "full.gz"}) {
    SCOPED_TRACE(name);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // 16 bytes hold neither the 49-byte header nor a gzip file, whose own header and trailer
      // take 18. With SIGXFSZ ignored, a write past the limit returns an error instead of killing
      // the child.
      const struct rlimit limit = {16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      IndexFile f(path(name), 0);
      // Exit code 2 keeps a failure before stop apart from the 1 expected of stop itself.
      if (f.start() != 0 || !f.writeEntry("/v", "/f", 1, 2, 3, 'F')) ::_exit(2);
      const int rc = f.stop();
      f.close();
      ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
  }
}

// The output's name is never followed: a link there fails the start and stays as it is.
TEST_F(IndexFileTest, ALinkAtTheNameIsNotOpened) {
  std::ofstream(path("target")) << "kept";
  for (const char* name : {"link.txt", "link.gz"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0, ::symlink(path("target").c_str(), path(name).c_str()));
    IndexFile f(path(name), 0);
    EXPECT_EQ(1, f.start());
    f.close();
    // After a refused start, remove must leave the name alone, as this object created nothing
    // there.
    f.remove();
    EXPECT_TRUE(boost::filesystem::is_symlink(path(name)));
    EXPECT_EQ("kept", plain(path("target")));
  }
}

}  // namespace
