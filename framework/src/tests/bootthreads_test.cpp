#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmake/KdrRootTests.h"
#include "framework/src/ConnectorStatMonitor.h"

KDR_ROOT_TESTS("CleanupTest.FileSystemsMountedInTheFolderAreNotEmptied");

TEST(StatMonitorTest, StatisticsOnlyForJobsSeenInConsecutiveRounds) {
  typedef std::vector<std::string> V;
  struct Round {
    V jobs;
    bool dumps;
  };
  const Round rounds[] = {
      {{"J1"}, false},        // first sighting
      {{}, false},            // J1 ended within the round
      {{"J2", "J3"}, false},
      {{"J3", "J4"}, true},   // J3 still running
      {{"J3"}, true},         // and once more for every further round
      {{"J5"}, false},
  };
  size_t current = 0;
  int queries = 0;
  ConnectorStatMonitor m([&] { return rounds[current].jobs; }, [&] { ++queries; });
  int expectedQueries = 0;
  for (current = 0; current < sizeof(rounds) / sizeof(rounds[0]); ++current) {
    EXPECT_EQ(rounds[current].dumps, m.runRound()) << "round " << current;
    expectedQueries += rounds[current].dumps ? 1 : 0;
    EXPECT_EQ(expectedQueries, queries);
  }
}

namespace {

const time_t kDay = 24 * 3600;

void touch(const std::string& path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void makeFile(const std::string& path) { std::ofstream(path) << "x"; }

}  // namespace

TEST(CleanupTest, RemovesOldJobFoldersButNeverFollowsLinks) {
  char tmpl[] = "/tmp/cleanupXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string root = tmpl;
  const std::string tmp = root + "/tmpdata";
  const std::string outside = root + "/outside";
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  makeFile(outside + "/precious");

  const time_t now = time(nullptr);
  const time_t old = now - 8 * kDay;

  // Folders: old and removable, old but marked by a saved mount reply, recent, and old
  // with a subfolder that must stay.
  // The agent's crash records, however old, are the start-up's to read.
  for (const char* d : {"Job_42", "Job_43", "Scan_7", "Job_recent", "Job_nested", "mountruns", "copyruns",
                        "rmanruns"}) {
    ASSERT_EQ(0, mkdir((tmp + "/" + d).c_str(), 0700));
    makeFile(tmp + "/" + d + "/data");
  }
  ASSERT_EQ(0, mkdir((tmp + "/Job_nested/sub").c_str(), 0700));
  makeFile(tmp + "/Image_43_restore-mount_response");
  // A link inside an old folder to a file elsewhere: the link goes, the file stays.
  ASSERT_EQ(0, symlink((outside + "/precious").c_str(), (tmp + "/Job_42/link").c_str()));
  // An old link at the top to a folder elsewhere is not followed.
  ASSERT_EQ(0, symlink(outside.c_str(), (tmp + "/Job_99").c_str()));
  makeFile(tmp + "/oldfile");

  for (const char* d : {"Job_42", "Job_43", "Scan_7", "Job_nested", "Job_99", "mountruns", "copyruns", "rmanruns"})
    touch(tmp + "/" + d, old);
  touch(tmp + "/Job_recent", now - 6 * kDay);
  touch(tmp + "/oldfile", now - 30 * kDay);
  touch(outside, old);

  ConnectorCleanupHandler::cleanupOnce(tmp, now);

  EXPECT_FALSE(exists(tmp + "/Job_42"));
  EXPECT_FALSE(exists(tmp + "/Scan_7"));
  EXPECT_TRUE(exists(tmp + "/Job_43/data"));
  EXPECT_TRUE(exists(tmp + "/Job_recent/data"));
  EXPECT_TRUE(exists(tmp + "/oldfile"));
  EXPECT_TRUE(exists(tmp + "/Image_43_restore-mount_response"));
  EXPECT_TRUE(exists(tmp + "/Job_nested/sub"));
  EXPECT_FALSE(exists(tmp + "/Job_nested/data"));
  EXPECT_TRUE(exists(tmp + "/Job_99"));
  EXPECT_TRUE(exists(outside + "/precious"));
  for (const char* d : {"mountruns", "copyruns", "rmanruns"}) EXPECT_TRUE(exists(tmp + "/" + d + "/data")) << d;

  // Without the marker the old folder goes on the next pass; a missing folder is no error.
  unlink((tmp + "/Image_43_restore-mount_response").c_str());
  touch(tmp + "/Job_43", old);
  ConnectorCleanupHandler::cleanupOnce(tmp, now);
  EXPECT_FALSE(exists(tmp + "/Job_43"));
  ConnectorCleanupHandler::cleanupOnce(root + "/missing", now);

  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(0, system(cmd.c_str()));
}

// A job may mount a share or an image at a path the appliance chose, and that path may lie
// in the temporary-data folder: what is mounted there is the user's, however old it looks.
TEST(CleanupTest, FileSystemsMountedInTheFolderAreNotEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    const char* type;  // the file system mounted, or a bind mount of a folder elsewhere
  };
  const Case cases[] = {{"a bind mount", nullptr}, {"a file system of its own", "tmpfs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/cleanupXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    const std::string tmp = root + "/tmpdata";
    const std::string share = root + "/share";
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    ASSERT_EQ(0, mkdir(share.c_str(), 0700));
    for (const char* d : {"/Restore_1", "/Job_sub"}) ASSERT_EQ(0, mkdir((share + d).c_str(), 0700));
    for (const char* d : {"Restore_1", "Job_sub"}) ASSERT_EQ(0, mkdir((tmp + "/" + d).c_str(), 0700));
    ASSERT_EQ(0, mkdir((tmp + "/Job_sub/mnt").c_str(), 0700));
    makeFile(tmp + "/Job_sub/data");
    const time_t now = time(nullptr);
    const time_t old = now - 8 * kDay;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Mounted in a namespace of the child's own, gone with it.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(90);
      for (const char* at : {"/Restore_1", "/Job_sub/mnt"}) {
        const std::string target = tmp + at;
        const std::string source = share + "/" + std::string(at).substr(1, std::string(at).find('/', 1) - 1);
        const int rc = c.type ? ::mount(c.type, target.c_str(), c.type, 0, "size=1m")
                              : ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
        if (rc != 0) ::_exit(91);
      }
      std::ofstream(tmp + "/Restore_1/kept") << "x";
      std::ofstream(tmp + "/Job_sub/mnt/kept2") << "x";
      for (const char* d : {"/Restore_1", "/Job_sub/mnt", "/Job_sub"}) {
        struct timespec ts[2] = {{old, 0}, {old, 0}};
        if (utimensat(AT_FDCWD, (tmp + d).c_str(), ts, 0) != 0) ::_exit(92);
      }
      ConnectorCleanupHandler::cleanupOnce(tmp, now);
      int bad = 0;
      if (!exists(tmp + "/Restore_1/kept")) bad |= 1;
      if (!exists(tmp + "/Job_sub/mnt/kept2")) bad |= 2;
      if (exists(tmp + "/Job_sub/data")) bad |= 4;  // the folder's own files still go
      ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the mount's files were removed, 2: a mount inside a folder was "
                                         "emptied, 4: the folder's own file stayed, 9x: set-up failed";
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
}
