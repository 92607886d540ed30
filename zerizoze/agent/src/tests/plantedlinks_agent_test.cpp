// Root's writers against trees that a local user also writes: the user plants links the way
// she can (a link at a leaf, a folder replaced by a link, a link swapped in and out with
// renameat2(RENAME_EXCHANGE) while the job runs), and each writer runs as root (scanfs
// --out, the convert-to-VM clean-up, the NAS mount test, the file-level restore into a live
// tree). In no row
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

#include "framework/src/filerestore/tests/FlrTestSupport.h"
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

// A user's entry at a name the test once used is not in its way.
bool nasPasses(const Fixture& f, std::string& why) {
  Probe m;
  const int rc = m.mountIOTest(f.tree);
  if (rc != 0) why = "result " + std::to_string(rc);
  return rc == 0;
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

// The file-level restore. The tree and root's files beside it both lie in /tmp, which
// stands for the restored mount point ("/" on a host): a link of hers that stays below it
// is what could steer a recovered item onto root's files. The image holds the tree's
// d1/e.txt and d1/more/f.txt.
std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

void flrImage(const Fixture& f) {
  const std::string img = f.victim + "/img/" + baseName(f.tree);
  boost::filesystem::create_directories(img + "/d1/more");
  planted::writeText(img + "/d1/e.txt", "recovered\n", 0644);
  planted::writeText(img + "/d1/more/f.txt", "recovered too\n", 0644);
  planted::giveTo(f.victim + "/img/" + baseName(f.tree), kUser);
  folder(f.tree + "/d1");
  f.out.add("sub/e.txt", kSecret);
}

// The link to root's folder beside the tree, as she would write it in the tree's top.
std::string toVictim(const Fixture& f) { return "../" + baseName(f.victim) + "/sub"; }

struct FlrResult {
  int code = -1;
  std::string reply;
};

FlrResult flrRecover(const Fixture& f, const std::string& attrs, const std::string& entry, bool dir) {
  flrtest::MessengerRig rig;
  FlrResult out;
  const std::string xml = "<recoverfiles " + attrs + " type=\"FileSystem\"><entry name=\"" + f.tree + "/" + entry +
                          "\" targetname=\"" + entry.substr(entry.rfind('/') + 1) + "\"" +
                          (dir ? " isdirectory=\"true\"" : "") + "/></recoverfiles>";
  out.code = flrtest::runRecovery({"<vol backedupmountpoint=\"/tmp\" mountedmountpoint=\"" + f.victim + "/img\"/>"},
                                  xml, rig.messenger.get());
  for (const std::string& x : rig.messenger->xml()) out.reply += x;
  return out;
}

// Refused: the item fails, and the reply says so.
std::function<bool(const Fixture&, std::string&)> flrRefused(const char* attrs, const char* entry, bool dir,
                                                             const char* counts) {
  return [=](const Fixture& f, std::string& why) {
    const FlrResult r = flrRecover(f, attrs, entry, dir);
    if (r.code != 5588 || r.reply.find(counts) == std::string::npos)
      why = "result " + std::to_string(r.code) + ": " + r.reply;
    return why.empty();
  };
}

// Under the race a run recovers the item or refuses it, and says which.
std::function<bool(const Fixture&, std::string&)> flrEither(const char* attrs, const char* entry, bool dir) {
  return [=](const Fixture& f, std::string& why) {
    const FlrResult r = flrRecover(f, attrs, entry, dir);
    const bool ok = r.code == 0 && r.reply.find("value=\"OK\"") != std::string::npos;
    const bool refused = r.code == 5588 && r.reply.find("Successfully recovered") != std::string::npos;
    if (!ok && !refused) why = "result " + std::to_string(r.code) + ": " + r.reply;
    return why.empty();
  };
}

// Into a target folder below her tree, made anew by each run while she swaps the folder
// it goes in: made where she keeps it (which of her two names holds it by the time we
// look is hers to race), or refused.
bool flrIntoTargetFolder(const Fixture& f, std::string& why) {
  static unsigned run = 0;
  const std::string target = f.tree + "/restore/new" + std::to_string(run++) + "/sub";
  const FlrResult r = flrRecover(f, "targetdir=\"" + target + "\"", "d1/e.txt", false);
  if (!(r.code == 0 && r.reply.find("value=\"OK\"") != std::string::npos) &&
      !(r.code == 5587 && r.reply.find("could not be created") != std::string::npos))
    why = "result " + std::to_string(r.code) + ": " + r.reply;
  return why.empty();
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
       nullptr, 1, nasPasses,
       [](const Fixture& f) {
         EXPECT_TRUE(isLink(f.tree + "/testfile"));
         EXPECT_FALSE(boost::filesystem::exists(f.tree + "/testdir"));
       }},
      {"nasmounttest", "testdir is a link",
       [](const Fixture& f) {
         nasShare(f);
         link(f.victim, f.tree + "/testdir");
       },
       nullptr, 1, nasPasses,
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
      {"file-level restore", "the folder recovered is a link at the leaf",
       [](const Fixture& f) {
         flrImage(f);
         ASSERT_EQ(0, planted::asUser(kUser, [&] { return ::rmdir((f.tree + "/d1").c_str()); }));
         link(toVictim(f), f.tree + "/d1");
       },
       nullptr, 1, flrRefused("overwrite=\"true\"", "d1", true, "failed to recover 0 files and 1 directories"),
       [](const Fixture& f) { EXPECT_TRUE(isLink(f.tree + "/d1")); }},
      {"file-level restore", "the file recovered is a link at the leaf",
       [](const Fixture& f) {
         flrImage(f);
         link("../" + toVictim(f) + "/e.txt", f.tree + "/d1/e.txt");
       },
       nullptr, 1, flrEither("overwrite=\"true\"", "d1/e.txt", false),
       [](const Fixture& f) { EXPECT_EQ("recovered\n", slurp(f.tree + "/d1/e.txt")); }},
      {"file-level restore", "a folder on the way replaced by a link",
       [](const Fixture& f) {
         flrImage(f);
         ASSERT_EQ(0, planted::asUser(kUser, [&] { return ::rmdir((f.tree + "/d1").c_str()); }));
         link(toVictim(f), f.tree + "/d1");
       },
       nullptr, 1, flrRefused("overwrite=\"true\"", "d1/e.txt", false, "failed to recover 1 files and 0 directories"),
       nullptr},
      {"file-level restore", "a folder on the way swapped for a link",
       [](const Fixture& f) {
         flrImage(f);
         link(toVictim(f), f.tree + "/swap");
       },
       [](const Fixture& f) { return swap(f.tree + "/d1", f.tree + "/swap"); }, 20,
       flrEither("overwrite=\"true\"", "d1", true), nullptr},
      {"file-level restore", "the target folder swapped for a link",
       [](const Fixture& f) {
         flrImage(f);
         folder(f.tree + "/restore");
         link(f.victim, f.tree + "/swap");
       },
       [](const Fixture& f) { return swap(f.tree + "/restore", f.tree + "/swap"); }, 20, flrIntoTargetFolder,
       nullptr},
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
