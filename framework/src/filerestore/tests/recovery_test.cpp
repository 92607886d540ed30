// "recoverfiles" on the service thread: where items land, the conflict rules, refused
// and failed entries with their counts, links, merged folders, and the replies.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "framework/src/filerestore/FLRService.h"
#include "framework/src/filerestore/tests/FlrTestSupport.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/tests/LogCapture.h"

// A bind mount in a private mount namespace.
KDR_ROOT_TESTS("Recovery.AFolderMountedInsideItselfEndsTheWalk");

namespace {

using namespace flrtest;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("img");
    s_.dir("img/d1");
    s_.file("img/d1/e.txt", "abc", 1600000000);
    ::chmod(s_.at("img/d1/e.txt").c_str(), 0640);
    s_.file("img/report.txt", "new");
    s_.link("img/d1/in", "e.txt");
    s_.link("img/d1/s", "/etc/shadow");
    s_.fifo("img/d1/pipe");
    s_.dir("restore");
    s_.dir("live");
  }
  struct Outcome {
    int code = -100;
    XmlCommandPtr reply;
  };
  // One recovery with a fresh service; the volume map names the backed-up mount point.
  Outcome recover(const std::string& attrs, const std::vector<std::string>& entries,
                  const std::string& backedUp = "/srv/data") {
    std::string xml = "<recoverfiles " + attrs + ">";
    for (const std::string& e : entries) xml += e;
    xml += "</recoverfiles>";
    return recoverXml(xml, {"<vol backedupmountpoint=\"" + backedUp + "\" mountedmountpoint=\"" + s_.at("img") +
                            "\"/>"});
  }
  Outcome recoverXml(const std::string& xml, const std::vector<std::string>& maps) {
    Outcome out;
    rig_.messenger->sent.clear();
    out.code = runRecovery(maps, xml, rig_.messenger.get());
    const std::vector<std::string> xmlSent = rig_.messenger->xml();
    EXPECT_LE(xmlSent.size(), 1u);
    if (!xmlSent.empty()) out.reply = parse(xmlSent[0]);
    return out;
  }
  static std::string entry(const std::string& name, const std::string& target, bool dir = false) {
    return "<entry name=\"" + name + "\" targetname=\"" + target + "\"" + (dir ? " isdirectory=\"true\"" : "") +
           "/>";
  }
  std::string restoreDir() const { return "targetdir=\"" + s_.at("restore") + "\""; }

  Scratch s_;
  MessengerRig rig_;
};

TEST_F(Recovery, IntoATargetDirectoryWithItsDirectories) {
  Outcome o = recover(restoreDir() + " keepdirectory=\"true\" type=\"FileSystem\"",
                      {entry("/srv/data/d1/e.txt", "e.txt")});
  EXPECT_EQ(0, o.code);
  ASSERT_TRUE(o.reply);
  EXPECT_EQ("<recoverfiles value=\"OK\"/>", o.reply->serialize(true));
  EXPECT_EQ("abc", s_.read("restore/srv/data/d1/e.txt"));
  struct stat src, dst, dir;
  ASSERT_EQ(0, ::stat(s_.at("img/d1/e.txt").c_str(), &src));
  ASSERT_EQ(0, ::stat(s_.at("restore/srv/data/d1/e.txt").c_str(), &dst));
  EXPECT_EQ(0640u, dst.st_mode & 07777);
  EXPECT_EQ(src.st_uid, dst.st_uid);
  EXPECT_EQ(1600000000, dst.st_mtime);
  ASSERT_EQ(0, ::stat(s_.at("restore/srv/data").c_str(), &dir));
  EXPECT_EQ(0755u, dir.st_mode & 07777);

  // Without "keepdirectory" the item goes right into the target directory.
  o = recover(restoreDir() + " type=\"FileSystem\"", {entry("/srv/data/d1/e.txt", "flat.txt")});
  EXPECT_EQ(0, o.code);
  EXPECT_EQ("abc", s_.read("restore/flat.txt"));
}

TEST_F(Recovery, Conflicts) {
  const struct {
    const char* what;
    const char* attrs;
    std::vector<std::pair<std::string, std::string>> after;  // file, contents
  } cases[] = {
      {"rename", "", {{"report.txt", "old"}, {"report_restore_0.txt", "new"}}},
      {"rename again", "", {{"report.txt", "old"}, {"report_restore_0.txt", "x"}, {"report_restore_1.txt", "new"}}},
      {"skip", " skip=\"true\"", {{"report.txt", "old"}}},
      {"overwrite", " overwrite=\"true\"", {{"report.txt", "new"}}},
      {"both", " skip=\"true\" overwrite=\"true\"", {{"report.txt", "old"}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, std::system(("rm -rf '" + s_.at("restore") + "'/*").c_str()));
    s_.file("restore/report.txt", "old");
    if (std::string(c.what) == "rename again") s_.file("restore/report_restore_0.txt", "x");
    Outcome o = recover(restoreDir() + c.attrs + " type=\"FileSystem\"", {entry("/srv/data/report.txt", "report.txt")});
    EXPECT_EQ(0, o.code) << c.what;
    for (const auto& f : c.after) EXPECT_EQ(f.second, s_.read("restore/" + f.first)) << c.what << " " << f.first;
    std::string cmd = "ls -A '" + s_.at("restore") + "' | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
      if (std::fscanf(p, "%d", &n) != 1) n = -1;
      ::pclose(p);
    }
    EXPECT_EQ(static_cast<int>(c.after.size()), n) << c.what << ": no temporary file is left";
  }
}

TEST_F(Recovery, FailedAndRefusedEntries) {
  const struct {
    std::string name, target;
  } cases[] = {
      {"/srv/other/x", "x"},
      {"/srv/data/../../etc/shadow", "shadow"},
      {"/srv/data/d1/e.txt", "../x"},
      {"/srv/data/d1/e.txt", ""},
      {"/srv/database/x", "x"},
      {"/srv/data/nothing", "nothing"},
  };
  for (const auto& c : cases) {
    Outcome o = recover(restoreDir() + " keepdirectory=\"true\" type=\"FileSystem\"", {entry(c.name, c.target)});
    EXPECT_EQ(5588, o.code) << c.name;
    ASSERT_TRUE(o.reply) << c.name;
    EXPECT_EQ("failed", o.reply->optValue("value", ""));
    EXPECT_EQ("5588", o.reply->optValue("errorcode", ""));
    EXPECT_EQ("Successfully recovered 0, failed to recover 1 files and 0 directories",
              o.reply->optValue("errormessage", ""))
        << c.name;
  }
  EXPECT_EQ("", std::string(s_.read("restore/x")));
  FILE* p = ::popen(("find '" + s_.at("restore") + "' -type f -o -type l | wc -l").c_str(), "r");
  int n = -1;
  if (p) {
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    ::pclose(p);
  }
  EXPECT_EQ(0, n);
}

TEST_F(Recovery, RefusedRequests) {
  Outcome o = recover("type=\"CIFS\"", {entry("/srv/data/d1/e.txt", "e.txt")});
  EXPECT_EQ(5637, o.code);
  ASSERT_TRUE(o.reply);
  EXPECT_EQ("Keldora Connector: CIFS applications cannot be recovered to their original location",
            o.reply->optValue("message", ""));
  o = recover(restoreDir() + " type=\"Oracle\"", {entry("/srv/data/d1/e.txt", "e.txt")});
  EXPECT_EQ(5636, o.code);
  ASSERT_TRUE(o.reply);
  EXPECT_EQ("Application type Oracle is not supported", o.reply->optValue("warningmessage", ""));
  for (const std::string& xml : {std::string("not xml"), std::string("<restore-file/>")}) {
    o = recoverXml(xml, {});
    EXPECT_EQ(1, o.code) << xml;
    EXPECT_FALSE(o.reply) << xml;
  }
  o = recoverXml("<RecoverFiles type=\"FileSystem\"/>", {"<vol backedupmountpoint=\"/srv/data\"/>"});
  EXPECT_EQ(1, o.code);
  EXPECT_FALSE(o.reply);
  // A "VMBackup" image has no volume identities here: nothing is found.
  o = recoverXml("<recoverfiles type=\"VMBackup\" targetdir=\"" + s_.at("restore") + "\">" +
                     entry("/srv/data/d1/e.txt", "e.txt") + "</recoverfiles>",
                 {"<vol mountedmountpoint=\"" + s_.at("img") + "\"/>"});
  EXPECT_EQ(5588, o.code);
  // A target directory that cannot be made.
  s_.file("plainfile", "");
  o = recover("targetdir=\"" + s_.at("plainfile/sub") + "\" type=\"FileSystem\"", {entry("/srv/data/d1/e.txt", "e")});
  EXPECT_EQ(5587, o.code);
  ASSERT_TRUE(o.reply);
  EXPECT_NE(std::string::npos, o.reply->optValue("errormessage", "").find("could not be created"));
  // A relative target directory names no place of its own: the agent's working folder
  // is nobody's recovery location.
  s_.dir("cwd");
  char* before = ::getcwd(nullptr, 0);
  ASSERT_EQ(0, ::chdir(s_.at("cwd").c_str()));
  for (const char* rel : {"rel", "./rel", "rel/sub"}) {
    o = recover(std::string("targetdir=\"") + rel + "\" type=\"FileSystem\"", {entry("/srv/data/d1/e.txt", "e")});
    EXPECT_EQ(5587, o.code) << rel;
    ASSERT_TRUE(o.reply) << rel;
    EXPECT_NE(std::string::npos, o.reply->optValue("errormessage", "").find("could not be created")) << rel;
  }
  EXPECT_EQ(0, ::chdir(before));
  std::free(before);
  EXPECT_FALSE(s_.exists("cwd/rel"));
}

TEST_F(Recovery, FoldersMergeAndLinksStayLinks) {
  s_.dir("restore/srv");
  s_.dir("restore/srv/data");
  s_.dir("restore/srv/data/d1");
  s_.file("restore/srv/data/d1/kept.txt", "mine");
  Outcome o = recover(restoreDir() + " keepdirectory=\"true\" type=\"FileSystem\"",
                      {entry("/srv/data/d1", "d1", true)});
  // The FIFO is left out; the rest is recovered, the link out of the image as a link of
  // the same text, never what it names.
  EXPECT_EQ(0, o.code) << (o.reply ? o.reply->serialize(true) : "");
  EXPECT_EQ("abc", s_.read("restore/srv/data/d1/e.txt"));
  EXPECT_EQ("mine", s_.read("restore/srv/data/d1/kept.txt"));
  char buf[64] = {};
  ASSERT_GT(::readlink(s_.at("restore/srv/data/d1/in").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ("e.txt", std::string(buf));
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(::readlink(s_.at("restore/srv/data/d1/s").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ("/etc/shadow", std::string(buf));
  EXPECT_FALSE(s_.exists("restore/srv/data/d1/pipe"));

  // A top-level link entry is recovered as a link, even when called a folder.
  o = recover(restoreDir() + " type=\"FileSystem\"", {entry("/srv/data/d1/in", "in2", true)});
  EXPECT_EQ(0, o.code);
  ASSERT_GT(::readlink(s_.at("restore/in2").c_str(), buf, sizeof buf - 1), 0);

  // Items inside a folder count: those that cannot replace what is there show as failed.
  for (const char* blocker : {"restore/srv/data/d1/e.txt", "restore/srv/data/d1/in"}) {
    ASSERT_EQ(0, std::system(("rm -rf '" + s_.at(blocker) + "'").c_str()));
    s_.dir(blocker);
    s_.file(std::string(blocker) + "/busy", "");
  }
  o = recover(restoreDir() + " keepdirectory=\"true\" overwrite=\"true\" type=\"FileSystem\"",
              {entry("/srv/data/d1", "d1", true), entry("/srv/data/report.txt", "report.txt")});
  EXPECT_EQ(5588, o.code);
  ASSERT_TRUE(o.reply);
  // Recovered: report.txt and the link s of the folder.
  EXPECT_EQ("Successfully recovered 2, failed to recover 2 files and 0 directories",
            o.reply->optValue("errormessage", ""));
  EXPECT_TRUE(s_.exists("restore/srv/data/d1/e.txt/busy"));
}

// Names on this host differ by case: an entry is read from the volume whose backed-up
// mount point it spells exactly, and only a name no mount point spells is matched
// without regard to case.
TEST_F(Recovery, TheVolumeOfAnEntryIsTheOneItsNameSpells) {
  s_.dir("root");
  s_.dir("root/SRV");
  s_.dir("root/SRV/data");
  s_.dir("root/SRV/data/d1");
  s_.file("root/SRV/data/d1/e.txt", "upper");
  const std::vector<std::string> maps = {
      "<vol backedupmountpoint=\"/\" mountedmountpoint=\"" + s_.at("root") + "\"/>",
      "<vol backedupmountpoint=\"/srv/data\" mountedmountpoint=\"" + s_.at("img") + "\"/>"};
  const struct {
    const char* name;
    const char* contents;
  } cases[] = {
      {"/SRV/data/d1/e.txt", "upper"},
      {"/srv/data/d1/e.txt", "abc"},
      {"/Srv/Data/report.txt", ""},  // on the root volume, where there is no such file
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, std::system(("rm -rf '" + s_.at("restore") + "'/*").c_str()));
    Outcome o = recoverXml("<recoverfiles " + restoreDir() + " type=\"FileSystem\">" + entry(c.name, "out") +
                               "</recoverfiles>",
                           maps);
    EXPECT_EQ(*c.contents ? 0 : 5588, o.code) << c.name;
    EXPECT_EQ(c.contents, s_.read("restore/out")) << c.name;
  }
  // A name that no mount point spells exactly still finds its volume.
  Outcome o = recover(restoreDir() + " type=\"FileSystem\"", {entry("/Srv/Data/report.txt", "out")});
  EXPECT_EQ(0, o.code);
  EXPECT_EQ("new", s_.read("restore/out"));
}

// Two recoveries of the same name into one folder at the same moment (two images of a
// multi-image restore): each lands whole under its own name, neither takes the other's
// half-written copy.
TEST_F(Recovery, TwoRecoveriesOfOneNameAtOnce) {
  const std::string a(8 << 20, 'a'), b(8 << 20, 'b');
  s_.dir("img2");
  s_.file("img/big.bin", a);
  s_.file("img2/big.bin", b);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, std::system(("rm -rf '" + s_.at("restore") + "'/*").c_str()));
    const std::string xml = "<recoverfiles " + restoreDir() + " type=\"FileSystem\">" +
                            entry("/srv/data/big.bin", "big.bin") + "</recoverfiles>";
    MessengerRig other;
    int codeA = -1, codeB = -1;
    std::thread ta([&] {
      codeA = runRecovery({"<vol backedupmountpoint=\"/srv/data\" mountedmountpoint=\"" + s_.at("img") + "\"/>"}, xml,
                          rig_.messenger.get());
    });
    std::thread tb([&] {
      codeB = runRecovery({"<vol backedupmountpoint=\"/srv/data\" mountedmountpoint=\"" + s_.at("img2") + "\"/>"},
                          xml, other.messenger.get());
    });
    ta.join();
    tb.join();
    EXPECT_EQ(0, codeA);
    EXPECT_EQ(0, codeB);
    const std::string first = s_.read("restore/big.bin"), second = s_.read("restore/big_restore_0.bin");
    EXPECT_TRUE((first == a && second == b) || (first == b && second == a))
        << first.size() << " " << second.size() << " " << first.substr(0, 1) << second.substr(0, 1);
  }
}

// A folder is copied whole for every entry that names it, and for one that names a folder
// inside an earlier entry's: an earlier walk never leaves a later target empty.
TEST_F(Recovery, AFolderNamedTwiceIsCopiedTwice) {
  s_.dir("img/d1/sub");
  s_.file("img/d1/sub/f.txt", "deep");
  const struct {
    const char* what;
    std::vector<std::string> entries;
    std::vector<std::pair<std::string, std::string>> after;  // file, contents
  } cases[] = {
      {"the same folder under two names",
       {entry("/srv/data/d1", "one", true), entry("/srv/data/d1", "two", true)},
       {{"one/e.txt", "abc"}, {"two/e.txt", "abc"}, {"two/sub/f.txt", "deep"}}},
      {"a folder and a folder inside it",
       {entry("/srv/data/d1", "all", true), entry("/srv/data/d1/sub", "part", true)},
       {{"all/sub/f.txt", "deep"}, {"part/f.txt", "deep"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, std::system(("rm -rf '" + s_.at("restore") + "'/*").c_str()));
    Outcome o = recover(restoreDir() + " type=\"FileSystem\"", c.entries);
    EXPECT_EQ(0, o.code);
    for (const auto& f : c.after) EXPECT_EQ(f.second, s_.read("restore/" + f.first)) << f.first;
  }
}

// An image may hold a folder mounted inside itself: the walk stops where it would go
// round (the folder is made, empty), and the rest is recovered.
TEST_F(Recovery, AFolderMountedInsideItselfEndsTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  s_.dir("img/d1/loop");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(s_.at("img/d1").c_str(), s_.at("img/d1/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(99);
    const Outcome o = recover(restoreDir() + " type=\"FileSystem\"", {entry("/srv/data/d1", "d1", true)});
    const bool once = s_.read("restore/d1/e.txt") == "abc" && s_.exists("restore/d1/loop") &&
                      !s_.exists("restore/d1/loop/e.txt");
    ::_exit(o.code == 0 && once ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(Recovery, OriginalLocationStaysBelowTheMountPoint) {
  s_.dir("live/d1");
  s_.dir("elsewhere");
  s_.dir("img/esc");
  s_.file("img/esc/x.txt", "x");
  s_.link("live/esc", s_.at("elsewhere"));
  Outcome o = recover("type=\"FileSystem\"", {entry(s_.at("live") + "/d1/e.txt", "e2.txt")}, s_.at("live"));
  EXPECT_EQ(0, o.code);
  EXPECT_EQ("abc", s_.read("live/d1/e2.txt"));
  // A link of the live tree where a folder is expected is never followed, not even to a
  // place below the mount point: that item fails, and the log says why.
  s_.link("live/in", "d1");
  s_.dir("img/in");
  s_.file("img/in/e.txt", "y");
  for (const char* item : {"/esc/x.txt", "/in/e.txt"}) {
    test_support::LogCapture log;
    o = recover("type=\"FileSystem\"", {entry(s_.at("live") + item, "x.txt")}, s_.at("live"));
    EXPECT_EQ(5588, o.code) << item;
    EXPECT_NE(std::string::npos, log.text().find("a link stands where a folder is expected")) << log.text();
  }
  EXPECT_FALSE(s_.exists("elsewhere/x.txt"));
  EXPECT_FALSE(s_.exists("live/d1/x.txt"));
}

}  // namespace
