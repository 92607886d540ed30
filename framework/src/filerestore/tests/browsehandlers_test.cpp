// "getdirinfo" and "getsummary" on a scratch folder standing for a mounted image: root
// listing, sorted and paged directory listings, what is hidden, refused paths and the
// summary walk.

#include <algorithm>

#include "framework/src/filerestore/BrowseCommandHandler.h"
#include "framework/src/filerestore/FLRService.h"
#include "framework/src/filerestore/tests/FlrTestSupport.h"

namespace {

using namespace flrtest;

class BrowseHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("img");
    s_.dir("img/d1");
    s_.dir("img/D2");
    s_.dir("img/.keldora");
    s_.file("img/a.txt", "12345", 1000);
    s_.file("img/B.log", "1", 3000);
    s_.file("img/d1/e.txt", "abc");
    s_.link("img/d1/s", "/etc/shadow");
    s_.link("img/link.txt", "a.txt");
    s_.fifo("img/pipe");
    service_.getMountPointMap()["MountPoint_1/"] = s_.at("img") + "/";
  }
  // The reply of one command, or null when it failed (its code in `code`).
  template <class Handler>
  XmlCommandPtr run(const std::string& command, int* code = nullptr,
                    std::vector<std::shared_ptr<RestoreVolumeSet>> sets = {}) {
    Handler h(sets, nullptr, &service_);
    XmlCommandPtr cmd = parse(command);
    std::string error;
    const int rc = h.processCommand(*cmd, error);
    if (code) *code = rc;
    if (rc != 0) return nullptr;
    XmlCommand* reply = nullptr;
    EXPECT_EQ(0, h.getCommandResponse(&reply));
    return XmlCommandPtr(reply);
  }
  static std::vector<std::string> names(const XmlCommandPtr& reply) {
    std::vector<std::string> out;
    XmlCommand* entries = reply ? reply->findChild("entries") : nullptr;
    for (XmlCommand* e = entries ? entries->children : nullptr; e; e = e->next) out.push_back(e->optValue("name", ""));
    return out;
  }
  Scratch s_;
  FLRService service_{nullptr, RestoreService::FILEBROWSE};
};

TEST_F(BrowseHandlers, RootListingNamesEveryMountedVolume) {
  service_.getMountPointMap().clear();
  auto a = std::make_shared<MountedVolumeSet>(std::vector<std::string>{"/kdr/mnt/a", ""});
  auto b = std::make_shared<MountedVolumeSet>(std::vector<std::string>{"/kdr/mnt/b/"});
  XmlCommandPtr r = run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\"/>", nullptr, {a, b});
  ASSERT_TRUE(r);
  EXPECT_EQ("<restore-file numentries=\"2\" op=\"getdirinfo\" totalentries=\"2\" value=\"OK\"><entries>"
            "<entry name=\"MountPoint_1/\" type=\"folder\"/><entry name=\"MountPoint_2/\" type=\"folder\"/>"
            "</entries></restore-file>",
            r->serialize(true));
  EXPECT_EQ("/kdr/mnt/a/", service_.getMountPointMap().at("MountPoint_1/"));
  EXPECT_EQ("/kdr/mnt/b/", service_.getMountPointMap().at("MountPoint_2/"));
  EXPECT_EQ(1, a->unmountedScans);
  EXPECT_EQ(1, a->mountedScans);

  // An unknown mount-point name lists the root; no mounted volume at all fails.
  r = run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_9/x\"/>",
                                              nullptr, {a});
  EXPECT_EQ(std::vector<std::string>({"MountPoint_1/", "MountPoint_2/"}), names(r));
  int code = 0;
  auto none = std::make_shared<MountedVolumeSet>(std::vector<std::string>{""});
  EXPECT_FALSE(run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\"/>", &code, {none}));
  EXPECT_EQ(1, code);
  auto failing = std::make_shared<MountedVolumeSet>(std::vector<std::string>{"/x"}, 5061);
  EXPECT_FALSE(run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\"/>", &code, {failing}));
  EXPECT_EQ(5061, code);
}

TEST_F(BrowseHandlers, DirectoryListingSortsAndHides) {
  const struct {
    const char* sort;
    std::vector<std::string> order;
  } cases[] = {
      {"+name", {"d1", "D2", "a.txt", "B.log", "link.txt"}},
      {"-name", {"link.txt", "B.log", "a.txt", "D2", "d1"}},
      {"bogus", {"d1", "D2", "a.txt", "B.log", "link.txt"}},
      {"+type", {"d1", "D2", "B.log", "a.txt", "link.txt"}},
  };
  for (const auto& c : cases) {
    XmlCommandPtr r = run<RestoreFileBrowseGetDirInfoHandler>(
        std::string("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_1/\" sort=\"") + c.sort + "\"/>");
    ASSERT_TRUE(r) << c.sort;
    EXPECT_EQ(c.order, names(r)) << c.sort;
    EXPECT_EQ("5", r->optValue("totalentries", "")) << c.sort;
  }
  XmlCommandPtr r =
      run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_1\" sort=\"dlm\"/>");
  ASSERT_TRUE(r);
  XmlCommand* entries = r->findChild("entries");
  XmlCommand* first = entries->children;
  for (XmlCommand* e = entries->children; e; e = e->next)
    if (e->optValue("name", "") == "a.txt") first = e;
  EXPECT_EQ("file", first->optValue("type", ""));
  EXPECT_EQ("5", first->optValue("size", ""));
  EXPECT_EQ("Thursday, January 01, 1970 12:16:40 AM", first->optValue("dlm", ""));

  // A link out of the image is not listed, nor the FIFO.
  r = run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_1/d1\"/>");
  EXPECT_EQ(std::vector<std::string>({"e.txt"}), names(r));
}

TEST_F(BrowseHandlers, Paging) {
  const struct {
    const char *start, *max;
    std::vector<std::string> listed;
    const char* numentries;
  } cases[] = {
      {"1", "3", {"D2", "a.txt"}, "3"},
      {"100", "50", {}, "5"},
      {"0", "-1", {"d1", "D2", "a.txt", "B.log", "link.txt"}, "5"},
      {"-1", "5", {}, "5"},
  };
  for (const auto& c : cases) {
    XmlCommandPtr r = run<RestoreFileBrowseGetDirInfoHandler>(
        std::string("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_1/\" startentry=\"") + c.start +
        "\" maxentries=\"" + c.max + "\"/>");
    ASSERT_TRUE(r);
    EXPECT_EQ(c.listed, names(r)) << c.start << " " << c.max;
    EXPECT_EQ(c.numentries, r->optValue("numentries", "")) << c.start << " " << c.max;
  }
}

TEST_F(BrowseHandlers, AtMost5000EntriesAreRead) {
  s_.dir("img/many");
  for (int i = 0; i < 7000; ++i) s_.file("img/many/f" + std::to_string(i), "");
  XmlCommandPtr r =
      run<RestoreFileBrowseGetDirInfoHandler>("<restore-file op=\"getdirinfo\" pathname=\"MountPoint_1/many\"/>");
  ASSERT_TRUE(r);
  EXPECT_EQ("5000", r->optValue("totalentries", ""));
  EXPECT_EQ(5000u, names(r).size());
}

TEST_F(BrowseHandlers, RefusedAndMissingDirectoriesFail) {
  for (const char* path : {"MountPoint_1/../../etc", "MountPoint_1/nothing", "MountPoint_1/a.txt"}) {
    int code = 0;
    EXPECT_FALSE(run<RestoreFileBrowseGetDirInfoHandler>(
        std::string("<restore-file op=\"getdirinfo\" pathname=\"") + path + "\"/>", &code))
        << path;
    EXPECT_EQ(-1, code) << path;
  }
}

TEST_F(BrowseHandlers, Summary) {
  XmlCommandPtr r = run<RestoreFileBrowseGetSummaryHandler>("<restore-file op=\"getsummary\" name=\"MountPoint_1/\"/>");
  ASSERT_TRUE(r);
  // d1, D2 (and the hidden folder, which the walk counts); a.txt, B.log, link.txt, e.txt.
  EXPECT_EQ("3", r->optValue("numsubfolders", ""));
  EXPECT_EQ("4", r->optValue("numfiles", ""));
  EXPECT_EQ(std::to_string(5 + 1 + 5 + 3 + 3 * 1024), r->optValue("totalsize", ""));

  // A link cycle is walked once.
  s_.link("img/d1/loop", ".");
  r = run<RestoreFileBrowseGetSummaryHandler>("<restore-file op=\"getsummary\" name=\"MountPoint_1/d1\"/>");
  ASSERT_TRUE(r);
  EXPECT_EQ("1", r->optValue("numsubfolders", ""));

  for (const char* cmd : {"<restore-file op=\"getsummary\"/>",
                          "<restore-file op=\"getsummary\" name=\"MountPoint_7/\"/>",
                          "<restore-file op=\"getsummary\" name=\"MountPoint_1/a.txt\"/>",
                          "<restore-file op=\"getsummary\" name=\"MountPoint_1/../..\"/>"}) {
    int code = 0;
    EXPECT_FALSE(run<RestoreFileBrowseGetSummaryHandler>(cmd, &code)) << cmd;
    EXPECT_EQ(1, code) << cmd;
  }
}

TEST(BrowseSort, KeysAndDirections) {
  auto entry = [](const char* n, bool dir, time_t t, uint64_t size) {
    DirEntryInfo e;
    e.name = n;
    e.isDir = dir;
    e.isFile = !dir;
    e.mtime = t;
    e.size = size;
    return e;
  };
  std::vector<DirEntryInfo> v = {entry("B.log", false, 1, 30), entry("d1", true, 3, 0), entry("a.txt", false, 2, 10),
                                 entry("D2", true, 4, 0)};
  auto order = [&](const char* key) {
    browse::sortEntries(v, key);
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(std::vector<std::string>({"d1", "D2", "a.txt", "B.log"}), order("name"));
  EXPECT_EQ(std::vector<std::string>({"B.log", "a.txt", "D2", "d1"}), order("-name"));
  EXPECT_EQ(std::vector<std::string>({"B.log", "a.txt", "d1", "D2"}), order("+dlm"));
  const std::vector<std::string> bySize = order("-size");
  EXPECT_EQ(std::vector<std::string>({"B.log", "a.txt"}), std::vector<std::string>(bySize.begin(), bySize.begin() + 2));
  EXPECT_EQ(std::vector<std::string>({"d1", "D2", "a.txt", "B.log"}), order(""));
}

}  // namespace
