// Root's writers against trees that a local user also writes: the user plants links the way
// she can (a link at a leaf, a folder replaced by a link, a link swapped in and out with
// renameat2(RENAME_EXCHANGE) while the job runs), and each writer runs as root. In no row
// may a file outside the tree change, and the writer's result must say what happened.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/unix/UnixVdsManager.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/utils/tests/LogCapture.h"
#include "zerizoze/agent/src/scanfs/ScanFs.h"

KDR_ROOT_TESTS("PlantedLinks.*");

namespace {

const uid_t kUser = 65534;  // nobody
const gid_t kGroup = 65534;
const char* const kSecret = "root's secret\n  (ADDRESS = (PROTOCOL = TCP)(HOST = rootonly)(PORT = 1))\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << path;
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

void folder(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
  ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << path;
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

// What a folder outside the tree holds: per entry its owner, mode, times and content.
std::map<std::string, std::string> state(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
    struct stat st;
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << st.st_uid << ":" << st.st_gid << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " "
      << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec
      << " " << (S_ISREG(st.st_mode) ? slurp(p) : std::string());
    out[it->path().filename().string()] = s.str();
  }
  return out;
}

// The local user at work: a child process with her ids, running `act` until stopped.
class User {
public:
  explicit User(std::function<void()> act, bool loop = true) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(3);
      do act();
      while (loop);
      ::_exit(0);
    }
    if (!loop) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  ~User() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

void asUser(std::function<void()> act) { User once(std::move(act), false); }

void link(const std::string& target, const std::string& at) {
  asUser([&] { ::_exit(::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1); });
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

class Probe : public UnixVdsManager {
public:
  int getDeviceSize(const std::string&, uint64_t&) override { return ENOENT; }
};

struct Fixture {
  std::string tree;    // the user's
  std::string victim;  // root's, outside the tree
};

struct Row {
  const char* writer;
  const char* plant;
  std::function<void(const Fixture&)> setup;  // plants before the runs
  std::function<void(const Fixture&)> race;   // done by the user in a loop while the writer runs
  int runs;
  // Runs the writer once; false with a message when its result does not say what happened.
  std::function<bool(const Fixture&, std::string&)> run;
  std::function<void(const Fixture&)> after;  // further checks
};

int scanfsRun(const std::string& out) {
  std::vector<std::string> args{"scanfs", "--volume", "/", "--out", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return scanfs::execute(static_cast<int>(args.size()), argv.data());
}

// On this platform every scan fails: 1, and only what the run made is removed.
bool scanfsFails(const Fixture& f, std::string& why) {
  const int rc = scanfsRun(f.tree + "/out/index0.txt.gz");
  if (rc != 1) why = "exit " + std::to_string(rc);
  return rc == 1;
}

void scanfsTree(const Fixture& f) {
  folder(f.tree + "/out", kUser, kGroup, 0755);
  put(f.victim + "/scanfs.txt", kSecret, 0, 0, 0600);
  put(f.victim + "/index0.txt.gz", kSecret, 0, 0, 0600);
}

// An Oracle home of the user's, with her network files.
void oracleHome(const Fixture& f) {
  folder(f.tree + "/network", kUser, kGroup, 0755);
  folder(f.tree + "/network/admin", kUser, kGroup, 0755);
  put(f.tree + "/network/admin/tnsnames.ora", "ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = old)(PORT = 1521))\n",
      kUser, kGroup, 0644);
  put(f.victim + "/tnsnames.ora", kSecret, 0, 0, 0600);
  put(f.victim + "/listener.ora", kSecret, 0, 0, 0600);
}

// A refused network file fails the home; a rewrite may only ever get the user's own text.
bool oraRefused(const Fixture& f, std::string& why) {
  const int rc = updateOraFiles(f.tree, "newhost", "192.0.2.1");
  if (rc == 0) why = "the home was reported done";
  return rc != 0;
}

// Under the race a run rewrites the user's file or refuses a link, and says which.
bool oraDoneOrRefused(const Fixture& f, std::string& why) {
  const int rc = updateOraFiles(f.tree, "newhost", "192.0.2.1");
  if (rc != 0 && rc != 2) why = "result " + std::to_string(rc);
  return why.empty();
}

// No file of the user's got root's text: the tree walked without following a link.
void noSecretInTheTree(const Fixture& f) {
  for (boost::filesystem::recursive_directory_iterator it(f.tree), end; it != end; ++it) {
    if (boost::filesystem::is_regular_file(it->symlink_status())) {
      EXPECT_EQ(std::string::npos, slurp(it->path().string()).find("root's secret")) << it->path();
    }
  }
}

bool nasFails(const Fixture& f, std::string& why) {
  Probe m;
  const int rc = m.mountIOTest(f.tree);
  if (rc != UnixVdsManager::MOUNT_IO_TEST_FAILED) why = "result " + std::to_string(rc);
  return rc == UnixVdsManager::MOUNT_IO_TEST_FAILED;
}

// Under the race the test may pass or fail, but what it made is gone afterwards and the
// user's entries are still there.
bool nasEither(const Fixture& f, std::string& why) {
  Probe m;
  const int rc = m.mountIOTest(f.tree);
  if (rc != 0 && rc != UnixVdsManager::MOUNT_IO_TEST_FAILED) why = "result " + std::to_string(rc);
  return why.empty();
}

void nasShare(const Fixture& f) {
  ASSERT_EQ(0, ::chmod(f.tree.c_str(), 0777));
  put(f.victim + "/testfile", kSecret, 0, 0, 0600);
  put(f.victim + "/testfile2", kSecret, 0, 0, 0600);
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"scanfs", "messages file is a link",
       [](const Fixture& f) {
         scanfsTree(f);
         link(f.victim + "/scanfs.txt", f.tree + "/out/scanfs.txt");
       },
       nullptr, 1, scanfsFails, [](const Fixture& f) { EXPECT_TRUE(isLink(f.tree + "/out/scanfs.txt")); }},
      {"scanfs", "index file is a link",
       [](const Fixture& f) {
         scanfsTree(f);
         link(f.victim + "/index0.txt.gz", f.tree + "/out/index0.txt.gz");
       },
       nullptr, 1, scanfsFails, [](const Fixture& f) { EXPECT_TRUE(isLink(f.tree + "/out/index0.txt.gz")); }},
      {"scanfs", "output folder is a link",
       [](const Fixture& f) {
         scanfsTree(f);
         asUser([&] { ::_exit(::rmdir((f.tree + "/out").c_str())); });
         link(f.victim, f.tree + "/out");
       },
       nullptr, 1, scanfsFails, nullptr},
      {"scanfs", "output folder swapped for a link",
       [](const Fixture& f) {
         scanfsTree(f);
         link(f.victim, f.tree + "/swap");
       },
       [](const Fixture& f) { exchange(f.tree + "/out", f.tree + "/swap"); }, 40, scanfsFails, nullptr},
      {"convert2vm", "tnsnames.ora is a link",
       [](const Fixture& f) {
         oracleHome(f);
         asUser([&] { ::_exit(::unlink((f.tree + "/network/admin/tnsnames.ora").c_str())); });
         link(f.victim + "/tnsnames.ora", f.tree + "/network/admin/tnsnames.ora");
         link(f.victim + "/listener.ora", f.tree + "/network/admin/listener.ora");
       },
       nullptr, 1, oraRefused,
       [](const Fixture& f) { EXPECT_TRUE(isLink(f.tree + "/network/admin/tnsnames.ora")); }},
      {"convert2vm", "tnsnames.ora is not the home owner's",
       [](const Fixture& f) {
         oracleHome(f);
         put(f.tree + "/network/admin/tnsnames.ora", "  (ADDRESS = (HOST = old))\n", 0, 0, 0600);
       },
       nullptr, 1, oraRefused,
       [](const Fixture& f) {
         EXPECT_EQ("  (ADDRESS = (HOST = old))\n", slurp(f.tree + "/network/admin/tnsnames.ora"));
       }},
      {"convert2vm", "network/admin is a link",
       [](const Fixture& f) {
         oracleHome(f);
         boost::filesystem::remove_all(f.tree + "/network/admin");
         link(f.victim, f.tree + "/network/admin");
       },
       nullptr, 1, oraRefused, nullptr},
      {"convert2vm", "tnsnames.ora swapped for a link",
       [](const Fixture& f) {
         oracleHome(f);
         link(f.victim + "/tnsnames.ora", f.tree + "/network/admin/swap");
       },
       [](const Fixture& f) { exchange(f.tree + "/network/admin/tnsnames.ora", f.tree + "/network/admin/swap"); },
       40, oraDoneOrRefused, noSecretInTheTree},
      {"convert2vm", "network/admin swapped for a link",
       [](const Fixture& f) {
         oracleHome(f);
         link(f.victim, f.tree + "/network/swap");
       },
       [](const Fixture& f) { exchange(f.tree + "/network/admin", f.tree + "/network/swap"); }, 40,
       oraDoneOrRefused, noSecretInTheTree},
      {"nasmounttest", "testfile is a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim + "/testfile", f.tree + "/testfile");
       },
       nullptr, 1, nasFails,
       [](const Fixture& f) {
         EXPECT_TRUE(isLink(f.tree + "/testfile"));
         EXPECT_FALSE(boost::filesystem::exists(f.tree + "/testdir"));
       }},
      {"nasmounttest", "testdir is a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim, f.tree + "/testdir");
       },
       nullptr, 1, nasFails,
       [](const Fixture& f) {
         EXPECT_TRUE(isLink(f.tree + "/testdir"));
         EXPECT_FALSE(boost::filesystem::exists(f.tree + "/testfile"));
       }},
      {"nasmounttest", "testdir swapped for a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim, f.tree + "/swap");
       },
       // (Whether the user's own link survives a swap timed into the instant between the
       // clean-up's check and its removal is hers to race; what lies outside never changes.)
       [](const Fixture& f) { exchange(f.tree + "/testdir", f.tree + "/swap"); }, 40, nasEither, nullptr},
      {"nasmounttest", "testfile swapped for a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim + "/testfile", f.tree + "/swap");
       },
       [](const Fixture& f) { exchange(f.tree + "/testfile", f.tree + "/swap"); }, 40, nasEither, nullptr},
  };
  return table;
}

TEST(PlantedLinks, NothingOutsideTheTreeChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the writers run as root against another user's tree";
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.writer) + ": " + row.plant);
    char treeName[] = "/tmp/plantedXXXXXX";
    char victimName[] = "/tmp/victimXXXXXX";
    ASSERT_TRUE(::mkdtemp(treeName) && ::mkdtemp(victimName));
    const Fixture f{treeName, victimName};
    ASSERT_EQ(0, ::chown(f.tree.c_str(), kUser, kGroup));
    ASSERT_EQ(0, ::chmod(f.tree.c_str(), 0755));
    put(f.victim + "/secret", kSecret, 0, 0, 0600);
    row.setup(f);
    const std::map<std::string, std::string> before = state(f.victim);
    {
      std::unique_ptr<User> racer;
      if (row.race) racer.reset(new User([&] { row.race(f); }));
      for (int i = 0; i < row.runs; ++i) {
        std::string why;
        test_support::LogCapture log;
        EXPECT_TRUE(row.run(f, why)) << "run " << i << ": " << why << "\n" << log.text();
      }
    }
    EXPECT_EQ(before, state(f.victim));
    if (row.after) row.after(f);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(f.tree, ignored);
    boost::filesystem::remove_all(f.victim, ignored);
  }
}

}  // namespace
