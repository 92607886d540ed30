// Root's writers against trees that a local user also writes: the user plants links the way
// she can (a link at a leaf, a folder replaced by a link, a link swapped in and out with
// renameat2(RENAME_EXCHANGE) while the job runs), and each writer runs as root. In no row
// may a file outside the tree change, and the writer's result must say what happened.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/unix/UnixVdsManager.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/utils/tests/LogCapture.h"
#include "qrn/common/utils/tests/PlantedLinks.h"
#include "zerizoze/agent/src/scanfs/ScanFs.h"

KDR_ROOT_TESTS("PlantedLinksAgent.*");

namespace {

const planted::User kUser = planted::User::nobody();
const char* const kSecret = "root's secret\n  (ADDRESS = (PROTOCOL = TCP)(HOST = rootonly)(PORT = 1))\n";

std::string slurp(const std::string& path) { return planted::readText(path); }

// A file of the tree, the user's.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  planted::writeText(path, text, mode);
  ASSERT_EQ(0, ::chown(path.c_str(), kUser.uid, kUser.gid)) << path;
}

void folder(const std::string& path) {
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)) << path;
  ASSERT_EQ(0, ::chown(path.c_str(), kUser.uid, kUser.gid)) << path;
}

void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(0, planted::asUser(kUser, [&] { return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1; })) << at;
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class Probe : public UnixVdsManager {
public:
  int getDeviceSize(const std::string&, uint64_t&) override { return ENOENT; }
};

struct Fixture {
  std::string tree;       // the user's
  planted::Outside& out;  // root's, beside the tree
  std::string victim;     // out's folder
};

struct Row {
  const char* writer;
  const char* plant;
  std::function<void(const Fixture&)> setup;  // plants before the runs
  // Pairs of names the user swaps (RENAME_EXCHANGE) in a loop while the writer runs.
  std::function<std::vector<std::pair<std::string, std::string>>(const Fixture&)> race;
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
  folder(f.tree + "/out");
  f.out.add("scanfs.txt", kSecret);
  f.out.add("index0.txt.gz", kSecret);
}

// An Oracle home of the user's, with her network files.
void oracleHome(const Fixture& f) {
  folder(f.tree + "/network");
  folder(f.tree + "/network/admin");
  put(f.tree + "/network/admin/tnsnames.ora", "ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = old)(PORT = 1521))\n");
  f.out.add("tnsnames.ora", kSecret);
  f.out.add("listener.ora", kSecret);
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
  f.out.add("testfile", kSecret);
  f.out.add("testfile2", kSecret);
}

std::vector<std::pair<std::string, std::string>> swap(const std::string& a, const std::string& b) { return {{a, b}}; }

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
         ASSERT_EQ(0, planted::asUser(kUser, [&] { return ::rmdir((f.tree + "/out").c_str()); }));
         link(f.victim, f.tree + "/out");
       },
       nullptr, 1, scanfsFails, nullptr},
      {"scanfs", "output folder swapped for a link",
       [](const Fixture& f) {
         scanfsTree(f);
         link(f.victim, f.tree + "/swap");
       },
       [](const Fixture& f) { return swap(f.tree + "/out", f.tree + "/swap"); }, 40, scanfsFails, nullptr},
      {"convert2vm", "tnsnames.ora is a link",
       [](const Fixture& f) {
         oracleHome(f);
         ASSERT_EQ(0, planted::asUser(kUser, [&] { return ::unlink((f.tree + "/network/admin/tnsnames.ora").c_str()); }));
         link(f.victim + "/tnsnames.ora", f.tree + "/network/admin/tnsnames.ora");
         link(f.victim + "/listener.ora", f.tree + "/network/admin/listener.ora");
       },
       nullptr, 1, oraRefused,
       [](const Fixture& f) { EXPECT_TRUE(isLink(f.tree + "/network/admin/tnsnames.ora")); }},
      {"convert2vm", "tnsnames.ora is not the home owner's",
       [](const Fixture& f) {
         oracleHome(f);
         // As a hard link to a file of root's would be.
         planted::writeText(f.tree + "/network/admin/tnsnames.ora", "  (ADDRESS = (HOST = old))\n", 0600);
         ASSERT_EQ(0, ::chown((f.tree + "/network/admin/tnsnames.ora").c_str(), 0, 0));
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
       [](const Fixture& f) { return swap(f.tree + "/network/admin/tnsnames.ora", f.tree + "/network/admin/swap"); },
       40, oraDoneOrRefused, noSecretInTheTree},
      {"convert2vm", "network/admin swapped for a link",
       [](const Fixture& f) {
         oracleHome(f);
         link(f.victim, f.tree + "/network/swap");
       },
       [](const Fixture& f) { return swap(f.tree + "/network/admin", f.tree + "/network/swap"); }, 40,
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
       [](const Fixture& f) { return swap(f.tree + "/testdir", f.tree + "/swap"); }, 40, nasEither, nullptr},
      {"nasmounttest", "testfile swapped for a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim + "/testfile", f.tree + "/swap");
       },
       [](const Fixture& f) { return swap(f.tree + "/testfile", f.tree + "/swap"); }, 40, nasEither, nullptr},
  };
  return table;
}

TEST(PlantedLinksAgent, NothingOutsideTheTreeChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the writers run as root against another user's tree";
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.writer) + ": " + row.plant);
    char treeName[] = "/tmp/plantedXXXXXX";
    char outName[] = "/tmp/outsideXXXXXX";
    ASSERT_TRUE(::mkdtemp(treeName) && ::mkdtemp(outName));
    planted::Outside out(outName);
    const Fixture f{treeName, out, outName};
    ASSERT_EQ(0, ::chown(f.tree.c_str(), kUser.uid, kUser.gid));
    ASSERT_EQ(0, ::chmod(f.tree.c_str(), 0755));
    row.setup(f);
    out.seal();
    {
      std::unique_ptr<planted::ExchangeLoop> racer;
      if (row.race) racer.reset(new planted::ExchangeLoop(kUser, row.race(f)));
      for (int i = 0; i < row.runs; ++i) {
        std::string why;
        test_support::LogCapture log;
        EXPECT_TRUE(row.run(f, why)) << "run " << i << ": " << why << "\n" << log.text();
      }
    }
    EXPECT_EQ("", out.changes());
    if (row.after) row.after(f);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(f.tree, ignored);
    boost::filesystem::remove_all(f.victim, ignored);
  }
}

}  // namespace
