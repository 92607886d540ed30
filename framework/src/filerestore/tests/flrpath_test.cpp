// Paths of a mounted image: URI decoding, refused names, whole-component prefixes and
// the resolution that no link or ".." can leave.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/src/filerestore/FlrPath.h"
#include "framework/src/filerestore/tests/FlrTestSupport.h"

namespace {

using flrtest::Scratch;

TEST(FlrPath, UriDecoding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"MountPoint_1/a%20b.txt", "MountPoint_1/a b.txt"},
      {"a+b", "a+b"},            // a "+" among the last two characters stays
      {"a+bc", "a bc"},
      {"x%2", "x%2"},            // too short to decode
      {"x%2Fy", "x/y"},
      {"x%2fy", "x/y"},
      {std::string("%zz!"), std::string("\0!", 2)},  // not hexadecimal: byte 0
      {"%41%42", "AB"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, flr::uriDecode(c.in)) << c.in;
}

TEST(FlrPath, RefusedPaths) {
  for (const std::string& p : {std::string("MountPoint_1/../../etc"), std::string(".."), std::string("a/.."),
                               std::string("a/../b"), std::string("a\0b", 3)})
    EXPECT_TRUE(flr::isRefusedPath(p)) << p;
  for (const char* p : {"MountPoint_1/..x", "a/...", "a/.b", "", "/", "a//b"})
    EXPECT_FALSE(flr::isRefusedPath(p)) << p;
  EXPECT_TRUE(flr::isPlainName("report.txt"));
  for (const char* n : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(flr::isPlainName(n)) << n;
}

TEST(FlrPath, WholeComponentPrefixes) {
  const struct {
    const char *root, *path;
    bool below;
    const char* rest;
    bool ignoreCase;
  } cases[] = {
      {"/srv/data", "/srv/data/d1/e.txt", true, "d1/e.txt", false},
      {"/srv/data/", "/srv/data/d1", true, "d1", false},
      {"/srv/data", "/srv/data", true, "", false},
      {"/srv/data", "/srv/database/x", false, "", false},
      {"/srv/data", "/srv/dat", false, "", false},
      {"/", "/etc/x", true, "etc/x", false},
      {"/SRV/Data", "/srv/data/x", true, "x", true},
      {"/SRV/Data", "/srv/data/x", false, "", false},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(c.below, flr::splitBelow(c.root, c.path, rest, c.ignoreCase)) << c.root << " " << c.path;
    if (c.below) {
      EXPECT_EQ(c.rest, rest) << c.root << " " << c.path;
    }
  }
  EXPECT_EQ("a/b", flr::relativeForm("//a///b/"));
  EXPECT_EQ(".", flr::relativeForm("/"));
  EXPECT_EQ("a/b", flr::joinRel("a", "b"));
  EXPECT_EQ("b", flr::joinRel(".", "b"));
}

TEST(FlrPath, ResolutionStaysBelowTheRoot) {
  Scratch s;
  s.dir("root");
  s.dir("root/d1");
  s.file("root/d1/e.txt", "abc");
  s.file("outside.txt", "secret");
  s.link("root/d1/in", "e.txt");
  s.link("root/d1/up", "../d1/e.txt");
  s.link("root/d1/out", "../../outside.txt");
  s.link("root/d1/abs", s.at("outside.txt"));
  s.link("root/d1/gone", "nothing");
  flr::Beneath b;
  ASSERT_TRUE(b.open(s.at("root")));
  struct stat st;
  EXPECT_TRUE(b.statAt("d1/in", st, true));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(b.statAt("d1/up", st, true));
  for (const char* rel : {"d1/out", "d1/abs", "../outside.txt", "d1/../../outside.txt"}) {
    errno = 0;
    EXPECT_FALSE(b.statAt(rel, st, true)) << rel;
    EXPECT_EQ(EXDEV, errno) << rel;
  }
  EXPECT_FALSE(b.statAt("d1/gone", st, true));
  EXPECT_TRUE(b.statAt("d1/out", st, false));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(s.at("root") + "/d1/e.txt", b.hostPath("d1/e.txt"));
}

// The root itself is reached following only links root alone could have made: a folder of
// the scratch area (the test user's, or root's and then handed to another user) swapped for
// a link is refused.
TEST(FlrPath, TheRootIsNotReachedThroughAUsersLink) {
  Scratch s;
  s.dir("real");
  s.link("swapped", s.at("real"));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(s.at("").c_str(), 65534, 65534));
  }
  flr::Beneath b;
  errno = 0;
  EXPECT_FALSE(b.open(s.at("swapped")));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(b.open(s.at("swapped") + "/"));
  EXPECT_TRUE(b.open(s.at("real")));
}

}  // namespace
