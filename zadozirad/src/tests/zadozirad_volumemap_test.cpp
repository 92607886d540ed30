// Volume-map file loading and lookups.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;

namespace {

struct Loaded {
    std::unique_ptr<VolumeMap> map;
    bool ok = false;
    std::string log;
};

class ZadozIradVolumeMap : public ::testing::Test {
protected:
    Loaded load(const std::string& content, const std::string& root = std::string()) {
        std::string f = dir_ / ("map" + std::to_string(++n_));
        writeFile(f, content);
        Loaded r;
        LogCapture log(true);
        r.map.reset(new VolumeMap(f, root));
        r.ok = r.map->init();
        r.log = log.text();
        return r;
    }
    static std::string lookup(const VolumeMap& m, const std::string& p, std::string* mountpoint = nullptr) {
        boost::filesystem::path out("untouched"), mp("untouched");
        if (!m.getMountPointFromPath(p, &out, &mp)) {
            EXPECT_EQ(out, "untouched");
            EXPECT_EQ(mp, "untouched");
            return "<none>";
        }
        if (mountpoint) *mountpoint = mp.string();
        return out.string();
    }
    TempDir dir_;
    int n_ = 0;
};

}  // namespace

TEST_F(ZadozIradVolumeMap, EmptyFileMapsNothing) {
    Loaded r = load("");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.map->getMappings().empty());
    EXPECT_EQ(lookup(*r.map, "/a"), "<none>");
    EXPECT_NE(r.log.find("Loading volume map, root path is empty"), std::string::npos);
}

TEST_F(ZadozIradVolumeMap, MalformedLinesFailTheWholeLoad) {
    const std::string bad[] = {
        "/a\t/m1\t\n\n",          // blank line
        "/a\t/m1\n",              // two fields
        "/a\t/m1\t//s\textra\n",  // four fields
        "/ok\t/m\t\n/a /m1\n",    // an invalid line after a valid one
        // A NUL: the lookups would use the whole mount point, the system calls its start.
        std::string("/a\t/m1\0/x\t\n", 11),
        std::string("/a\0/b\t/m1\t\n", 11),
    };
    for (const std::string& content : bad) {
        Loaded r = load(content);
        EXPECT_FALSE(r.ok) << content;
        EXPECT_TRUE(r.map->getMappings().empty()) << content;
        EXPECT_NE(r.log.find("VolumeMap: Invalid volume map entry: '"), std::string::npos) << content;
    }
}

TEST_F(ZadozIradVolumeMap, UnreadableFileFails) {
    LogCapture log;
    VolumeMap m(dir_ / "missing", "");
    EXPECT_FALSE(m.init());
    EXPECT_NE(log.text().find("VolumeMap: Failed to open volume map file " + (dir_ / "missing") + ": "),
              std::string::npos);
}

// A read that fails is no end of the file: a map cut short would leave volumes unmapped.
TEST_F(ZadozIradVolumeMap, FileThatCannotBeReadFails) {
    LogCapture log;
    VolumeMap m(dir_.path(), "");
    EXPECT_FALSE(m.init());
    EXPECT_TRUE(m.getMappings().empty());
    EXPECT_NE(log.text().find("VolumeMap: Failed to read volume map file " + dir_.path() + ": "), std::string::npos)
        << log.text();
}

TEST_F(ZadozIradVolumeMap, InvalidEscapeIsRaised) {
    std::string f = dir_ / "esc";
    writeFile(f, "/a\\q\t/m\t\n");
    VolumeMap m(f, "");
    EXPECT_THROW(m.init(), std::runtime_error);
}

TEST_F(ZadozIradVolumeMap, EntriesAreNormalisedEscapedAndFirstWins) {
    Loaded r = load("data/\t/m/d\t//f/d\n\t/m/root\t\n/data\t/m/second\t\n/tab\\tname\t/m/new\\nline\t\n");
    ASSERT_TRUE(r.ok) << r.log;
    std::vector<std::string> paths, mounts;
    for (const auto& m : r.map->getMappings()) {
        paths.push_back(m.path_);
        mounts.push_back(m.mountPoint_);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/data", "/tab\tname"}));
    EXPECT_EQ(mounts, (std::vector<std::string>{"/m/root", "/m/d", "/m/new\nline"}));
    EXPECT_NE(r.log.find("VolumeMap: path /data; mountpoint /m/d; share //f/d"), std::string::npos);
    EXPECT_NE(r.log.find("VolumeMap: path /; mountpoint /m/root\n"), std::string::npos);
    // Without a root path an entry "/" maps nothing.
    EXPECT_EQ(lookup(*r.map, "/other"), "<none>");
}

TEST_F(ZadozIradVolumeMap, DeepestVolumeWinsOnElementBoundaries) {
    Loaded r = load("/a\t/m1\t\n/a/b\t/m2\t\n/x\t//mnt//vol/\t\n");
    ASSERT_TRUE(r.ok);
    std::string mp;
    EXPECT_EQ(lookup(*r.map, "/a/b/c", &mp), "/m2/c");
    EXPECT_EQ(mp, "/m2");
    EXPECT_EQ(lookup(*r.map, "/a/b"), "/m2");
    EXPECT_EQ(lookup(*r.map, "a/b"), "/m2");  // the leading "/" is optional
    EXPECT_EQ(lookup(*r.map, "/a/bc"), "/m1/bc");
    EXPECT_EQ(lookup(*r.map, "/ab"), "<none>");
    EXPECT_EQ(lookup(*r.map, "//a//b//c/"), "/m2/c");  // compared in normalised form
    EXPECT_EQ(lookup(*r.map, "/x", &mp), "/mnt/vol");
    EXPECT_EQ(mp, "/mnt/vol");
    boost::filesystem::path out;
    EXPECT_TRUE(r.map->getMountPointFromPath("/a/z", &out, nullptr));  // mount point optional
    EXPECT_EQ(out, "/m1/z");
}

TEST_F(ZadozIradVolumeMap, RootPathSelectsTheDeepestAncestorAsRoot) {
    Loaded r = load("/data\t/mnt/d\t//f/d\n/\t/mnt/top\t\n/data/x/sub\t/mnt/s\t\n/elsewhere\t/mnt/e\t\n", "data/x/");
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.map->rootPath(), "/data/x");
    std::vector<std::string> paths;
    for (const auto& m : r.map->getMappings()) paths.push_back(m.path_);
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/sub"}));
    const VolumeMap::Mapping& root = *r.map->getMappings().begin();
    EXPECT_EQ(root.mountPoint_, "/mnt/d/x");
    EXPECT_EQ(root.sharePath_, "//f/d/x");
    EXPECT_EQ(lookup(*r.map, "/y"), "/mnt/d/x/y");
    EXPECT_EQ(lookup(*r.map, "/"), "/mnt/d/x");
    EXPECT_EQ(lookup(*r.map, "/sub/f"), "/mnt/s/f");
    EXPECT_NE(r.log.find("Ignoring irrelevant volume map for /elsewhere due to root path /data/x"), std::string::npos);
    EXPECT_NE(r.log.find("Volume mapping is child of root path /data/x: /data/x/sub => /mnt/s"), std::string::npos);
    EXPECT_NE(r.log.find("Volume mapping for /data will be used as the root because the root path is /data/x: "
                         "/mnt/d/x"),
              std::string::npos);
}

TEST_F(ZadozIradVolumeMap, RootPathComparesWholeElements) {
    Loaded r = load("/vol1\t/mnt/v1\t\n/vol10\t/mnt/v10\t\n", "/vol1");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.map->getMappings().size(), 1u);
    EXPECT_EQ(r.map->getMappings().begin()->path_, "/");
    EXPECT_EQ(r.map->getMappings().begin()->mountPoint_, "/mnt/v1");
    EXPECT_NE(r.log.find("Ignoring irrelevant volume map for /vol10"), std::string::npos);
}

// "/data//x" names the folder /data/x: a run of separators inside an entry path neither
// hides the volume for the root path nor puts a nested volume behind its parent.
TEST_F(ZadozIradVolumeMap, RepeatedSeparatorsInAnEntryPathNameTheSameFolder) {
    Loaded r = load("/data//x\t/mnt/x\t\n", "/data/x");
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(lookup(*r.map, "/y"), "/mnt/x/y") << r.log;

    r = load("/r/b\t/m1\t\n/r//b//c\t/m2\t\n", "/r");
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(lookup(*r.map, "/b/c/x"), "/m2/x");
    EXPECT_EQ(lookup(*r.map, "/b/d"), "/m1/d");
    std::vector<std::string> paths;
    for (const auto& m : r.map->getMappings()) paths.push_back(m.path_);
    EXPECT_EQ(paths, (std::vector<std::string>{"/b", "/b/c"}));
}

TEST_F(ZadozIradVolumeMap, ShareFromHostPath) {
    Loaded r = load("/a\t/mnt/a\t//server/share/dir\n/b\t/mnt/b\t//filer7\n");
    ASSERT_TRUE(r.ok);
    std::string share, rel;
    ASSERT_TRUE(r.map->getShareFromPath("/mnt/a/x/y", share, rel));
    EXPECT_EQ(share, "//server/share");
    EXPECT_EQ(rel, "dir/x/y");
    ASSERT_TRUE(r.map->getShareFromPath("/mnt/b/z", share, rel));
    EXPECT_EQ(share, "//filer7");
    EXPECT_EQ(rel, "/z");
    EXPECT_FALSE(r.map->getShareFromPath("/other", share, rel));
    EXPECT_FALSE(r.map->getShareFromPath("/mnt/ab/x", share, rel));  // whole elements only
    ASSERT_TRUE(r.map->getShareFromPath("/mnt/a", share, rel));
    EXPECT_EQ(rel, "dir");
}
