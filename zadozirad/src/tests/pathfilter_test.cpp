/*
 * Checks how path_filter maps full paths to source-relative names and decides which folders and
 * files a run visits. The filter lives in the shared ZadozIradConfig, from which it also takes the
 * restore flag, the patterns and the volume map, so the fixture replaces the filter and resets
 * those flags and patterns. Roots are set first, then start paths, prune paths or files are added,
 * and only then is the filter asked. The tests on a real tree also call resolveFiles, which turns
 * the listed names and wildcards into existing files.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;
using path = fs::path;

// Sets volumeMap_ directly; a null pointer takes the map away again. SetUp does not reset it, so a
// test that installs a map has to remove it before it ends.
class ZadozIradConfigTestAccess {
public:
    static void setVolumeMap(ZadozIradConfig& c, VolumeMapPtr vm) { c.volumeMap_ = std::move(vm); }
};

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

class PathFilterTest : public ::testing::Test {
protected:
    // Some tests call this again half way through to get a filter without roots, start paths or
    // files.
    void SetUp() override {
        config().props().path_filter_.reset(new path_filter());
        config().props().is_restore_ = false;
        config().props().allow_missing_files_ = false;
        config().props().excludes_.clear();
        config().props().includes_.clear();
    }
    // Fetched anew on each call, because SetUp replaces the object and a kept reference would
    // dangle.
    path_filter& pf() { return config().pathFilter(); }
    void roots(const char* source, const char* target, const char* snapshot = nullptr) {
        pf().setSourcePath(source);
        pf().setTargetPath(target);
        if (snapshot)
            pf().setSnapshotDevice(snapshot);
    }
    // Gives the three flags as digits in the order enumerate, descend, prune, then the reason.
    // "{011 ...}" means: do not enumerate, do descend, prune.
    static std::string str(const path_filter::result& r) {
        return std::string("{") + (r.enumerate ? "1" : "0") + (r.descend ? "1" : "0") +
               (r.prune ? "1" : "0") + " " + r.exclude_reason + "}";
    }
};

} // namespace

TEST_F(PathFilterTest, NormalizePath) {
    roots("/mnt/src/", "/stage", "/snap/s1");
    // Source, target and snapshot roots are all cut off, and the root itself becomes an empty
    // name. /mnt/src2/x stays whole, since a root must match complete elements.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/mnt/src", ""},         {"/mnt/src/", ""},        {"/mnt/src/a/b", "/a/b"},
        {"/mnt/src//a//b/", "/a/b"}, {"/stage/a", "/a"},    {"/other/x/", "/other/x"},
        {"/mnt/src2/x", "/mnt/src2/x"}, {"/snap/s1/u/f", "/u/f"}, {"/snap/s1", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pf().normalize_path(c.in).string(), c.out) << c.in;

    // A source root of "/" is stored empty: with a target, paths stay as they are.
    SetUp();
    roots("/", "/stage");
    EXPECT_EQ(pf().sourcePath().string(), "");
    EXPECT_EQ(pf().normalize_path("/stage/a").string(), "/stage/a");
    EXPECT_EQ(pf().normalize_path("/a//b/").string(), "/a/b");
}

TEST_F(PathFilterTest, ARootMetThroughDoubledSeparatorsLeavesTheWholeRemainder) {
    // A path names its root by components: doubled or trailing separators, in the path or
    // in a mount point of the volume map, never cut into the remainder.
    char tmpl[] = "/tmp/pathfilter_volmap.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const path dir(tmpl);
    // One mount point ends in a separator and the other has a doubled one, so the map's own
    // spelling is tested as well as that of the paths.
    std::ofstream((dir / "map").string()) << "/vol1\t/mnt/vol1/\t//filer/vol1\n"
                                          << "/vol2\t/mnt//vol2\t//filer/vol2\n";
    auto vm = std::make_shared<VolumeMap>(dir / "map", "");
    ASSERT_TRUE(vm->init());
    const struct {
        bool volumeMap;
        const char* in;
        const char* out;
    } cases[] = {
        {false, "/mnt//src/a", "/a"},          {false, "/mnt/src//a", "/a"},
        {false, "/mnt/src/a//b/", "/a/b"},      {false, "/stage//x", "/x"},
        {false, "/snap//s1/u", "/u"},          {false, "/mnt//src", ""},
        {true, "/mnt/vol1/a/b", "/vol1/a/b"},  {true, "/mnt//vol1/a", "/vol1/a"},
        {true, "/mnt/vol1", "/vol1"},          {true, "/mnt/vol2/c", "/vol2/c"},
        {true, "/mnt//vol2//c/", "/vol2/c"},
    };
    for (const auto& c : cases) {
        // Each row gets a new filter, and the map is set or cleared explicitly so that nothing
        // carries over from the row before.
        SetUp();
        roots("/mnt/src", "/stage", "/snap/s1");
        ZadozIradConfigTestAccess::setVolumeMap(config(), c.volumeMap ? vm : VolumeMapPtr());
        EXPECT_EQ(pf().normalize_path(c.in).string(), c.out) << c.in;
    }
    // A start path met so is the one that a change-list path below it is inside.
    SetUp();
    roots("/mnt/src", "/stage");
    ZadozIradConfigTestAccess::setVolumeMap(config(), vm);
    // Stored through the map as /vol1/a. That is why /vol1/a/x is inside it, while /vol1/ab, which
    // only shares its letters, is skipped.
    pf().addStartPath("/mnt/vol1/a/");
    EXPECT_FALSE(pf().skipFile("/vol1/a/x"));
    EXPECT_TRUE(pf().skipFile("/vol1/ab"));
    ZadozIradConfigTestAccess::setVolumeMap(config(), VolumeMapPtr());
    fs::remove_all(dir);
}

// A source of "/" keeps paths as they are, except those read through a volume's mount:
// they name the folder of the source tree the volume stands for, as the start paths do.
TEST_F(PathFilterTest, ASourceOfTheRootStillMapsPathsBelowAVolumeMount) {
    char tmpl[] = "/tmp/pathfilter_rootsrc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const path dir(tmpl);
    std::ofstream((dir / "map").string()) << "/vol1\t/mnt/vol1/\t\n";
    auto vm = std::make_shared<VolumeMap>(dir / "map", "");
    ASSERT_TRUE(vm->init());
    // The source root is stored empty, so only the volume map can shorten a path here; /stage/a
    // keeps its target prefix.
    roots("/", "/stage");
    ZadozIradConfigTestAccess::setVolumeMap(config(), vm);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/mnt/vol1/a/b", "/vol1/a/b"}, {"/mnt//vol1", "/vol1"}, {"/stage/a", "/stage/a"}, {"/a//b/", "/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pf().normalize_path(c.in).string(), c.out) << c.in;
    pf().addStartPath("/mnt/vol1/a");
    EXPECT_FALSE(pf().skipFile("/vol1/a/x"));
    ZadozIradConfigTestAccess::setVolumeMap(config(), VolumeMapPtr());
    fs::remove_all(dir);
}

TEST_F(PathFilterTest, RestoreTriesTheSourceFirst) {
    config().props().is_restore_ = true;
    // The target lies inside the source, so both roots match /data/restore/x and the order
    // decides. A restore cuts /data and leaves /restore/x; otherwise the target is cut first and
    // leaves /x.
    roots("/data", "/data/restore");
    EXPECT_EQ(pf().normalize_path("/data/restore/x").string(), "/restore/x");
    config().props().is_restore_ = false;
    EXPECT_EQ(pf().normalize_path("/data/restore/x").string(), "/x");
}

TEST_F(PathFilterTest, TrimValidityAndComparison) {
    // The root has nothing but its separator, so it becomes empty.
    EXPECT_EQ(trim_trailing_separators("/").string(), "");
    EXPECT_EQ(trim_trailing_separators("a//b/").string(), "a/b");
    EXPECT_EQ(trim_trailing_separators("\\\\?\\\\\\x\\").string(), "\\\\?\\\\x");

    // A valid path is absolute and has no "." or ".." element; a trailing separator does no harm.
    const struct {
        const char* p;
        bool valid;
    } valid[] = {{"", false},     {"a/b", false}, {"/a/../b", false}, {"/a/./b", false},
                 {"/a/b/", true}, {"/", true},    {"/a/b", true}};
    for (const auto& c : valid)
        EXPECT_EQ(path_filter::isValid(c.p), c.valid) << c.p;

    using PF = path_filter;
    // The result describes the first path as seen from the second. The empty path is the root and
    // so the parent of /a, and /a/bc does not match /a/b because whole elements are compared.
    const struct {
        const char* a;
        const char* b;
        PF::path_compare_enum r;
    } cmp[] = {{"/a/bc", "/a/b", PF::IS_NO_MATCH}, {"", "/a", PF::IS_PARENT_PATH},
               {"/a", "", PF::IS_SUB_PATH},         {"/a/b", "/a/b", PF::IS_SAME_PATH},
               {"/a/b/c", "/a/b", PF::IS_SUB_PATH}, {"/a", "/a/b", PF::IS_PARENT_PATH}};
    for (const auto& c : cmp)
        EXPECT_EQ(PF::path_compare(c.a, c.b), c.r) << c.a << " vs " << c.b;
    EXPECT_EQ(PF::getCommonRoot("/a/b/c", "/a/b/d").string(), "/a/b");
}

TEST_F(PathFilterTest, FilterDecisions) {
    roots("/src", "/tgt");
    // Without start paths, prune paths or files everything is let through, even a path outside
    // both roots.
    EXPECT_EQ(str(pf().filter("/anywhere/else")), "{110 }");

    // Folders above a start path must still be descended into to reach it, but their own entries
    // are not enumerated. From the start path downwards all is included, and a side branch such as
    // /src/x is not entered.
    pf().addStartPath("/src/a/b");
    const struct {
        const char* p;
        const char* r;
    } starts[] = {{"/src", "{011 Not included by start paths}"},
                  {"/src/a", "{011 Not included by start paths}"},
                  {"/src/a/b", "{110 }"},
                  {"/src/a/b/c", "{110 }"},
                  {"/src/x", "{001 Not included by start paths}"}};
    for (const auto& c : starts)
        EXPECT_EQ(str(pf().filter(c.p)), c.r) << c.p;

    // A prune path wins over a start path below it: /src/a/b was included a moment ago and is now
    // cut off.
    pf().addPrunePath("/src/a");
    EXPECT_EQ(str(pf().filter("/src/a/b")), "{001 Matches a prune path}");
    EXPECT_TRUE(pf().isEntryPruned("/src/a"));
    // This asks only whether the entry itself is a prune path. Being below one is left to filter
    // and skipFile.
    EXPECT_FALSE(pf().isEntryPruned("/src/a/b"));
    // skipFile takes names already relative to the source. The first two fall under the prune
    // path, the last is outside the start path.
    EXPECT_TRUE(pf().skipFile("/a"));
    EXPECT_TRUE(pf().skipFile("/a/b"));
    EXPECT_TRUE(pf().skipFile("/x"));
}

TEST_F(PathFilterTest, RootStartAndRootPrune) {
    roots("/src", "/tgt");
    // The source root becomes an empty name, which as a start path has to include the whole tree.
    pf().addStartPath("/src");
    EXPECT_EQ(str(pf().filter("/src")), "{110 }");
    EXPECT_EQ(str(pf().filter("/src/x/y")), "{110 }");
    EXPECT_FALSE(pf().skipFile("/x"));
    // The trailing separator is normalised away, so this prunes the same root that was just added
    // as a start.
    pf().addPrunePath("/src/");
    EXPECT_EQ(str(pf().filter("/src")), "{001 Matches a prune path}");
}

TEST_F(PathFilterTest, FileSetDecidesAlone) {
    roots("/src", "/tgt");
    // This start path would exclude /src/a, yet it has no effect once a file is listed.
    pf().addStartPath("/src/zzz");
    pf().addFile("/src/a/b/f");
    // Only the folder that directly holds a listed file is enumerated. Folders above it are just
    // descended into, and paths off that route are neither.
    const struct {
        const char* p;
        const char* r;
    } cases[] = {{"/src", "{011 Not in the file set}"},
                 {"/src/a", "{011 Not in the file set}"},
                 {"/src/a/b", "{110 }"},
                 {"/src/a/b/f", "{001 }"},
                 {"/src/x", "{001 }"}};
    for (const auto& c : cases)
        EXPECT_EQ(str(pf().filter(c.p)), c.r) << c.p;

    EXPECT_TRUE(pf().includeFile("/src/a/b/f"));
    EXPECT_FALSE(pf().includeFile("/src/a/b/g"));
    // Removing does not erase the entry: its flag is true afterwards and the file still counts as
    // included. Removing a name that is not listed changes nothing.
    pf().removeFile("/src/a/b/f");
    pf().removeFile("/src/not/listed");
    EXPECT_TRUE(pf().getFiles().at("/a/b/f"));
    EXPECT_TRUE(pf().includeFile("/src/a/b/f"));
}

TEST_F(PathFilterTest, EntryPatterns) {
    // With no patterns set nothing is excluded and everything is included.
    EXPECT_FALSE(pf().isEntryExcluded("x.tmp"));
    EXPECT_TRUE(pf().isEntryIncluded("anything"));
    config().props().excludes_ = {"*.tmp", "core"};
    config().props().includes_ = {"*.txt"};
    EXPECT_TRUE(pf().isEntryExcluded("x.tmp"));
    EXPECT_TRUE(pf().isEntryExcluded("core"));
    // Patterns are matched with regard to letter case.
    EXPECT_FALSE(pf().isEntryExcluded("Core"));
    EXPECT_TRUE(pf().isEntryIncluded("a.txt"));
    EXPECT_FALSE(pf().isEntryIncluded("a.doc"));
}

class PathFilterTreeTest : public PathFilterTest {
protected:
    void SetUp() override {
        // The base part runs first because it creates the filter that roots() then fills.
        PathFilterTest::SetUp();
        char tmpl[] = "/tmp/pathfilter_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        roots((dir_ / "src").c_str(), (dir_ / "tgt").c_str());
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const std::string& rel) {
        fs::create_directories((dir_ / "src" / rel).parent_path());
        std::ofstream((dir_ / "src" / rel).string()) << "x";
    }
    // Joined as text, so rel has to begin with a slash.
    std::string src(const std::string& rel) const { return (dir_ / "src").string() + rel; }
    // Keeps the names alone and drops the flag stored with each one.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& f : pf().getFiles())
            out.insert(f.first.string());
        return out;
    }
    path dir_;
};

TEST_F(PathFilterTreeTest, ResolveWildcardsDirectoriesAndLinks) {
    touch("/d/a.log");
    touch("/d/b.log");
    touch("/d/c.txt");
    touch("/d/sub.log/deep/x");
    touch("/d/.keldora/state");
    touch("/plain");
    fs::create_directories(dir_ / "src/d/dirlink.target");
    fs::create_symlink("nowhere", dir_ / "src/d/dangling.log");
    touch("/e/nothing");

    // Takes in the two plain files, the dangling link and the folder sub.log, which is replaced by
    // the files below it. c.txt does not match.
    pf().addFile(src("/d/*.log"));
    // Matches only the .keldora folder, and its content must not show up in the result.
    pf().addFile(src("/d/.k*"));
    // A wildcard without a match is no error, unlike a plain name that is missing.
    pf().addFile(src("/e/*.none"));
    pf().addFile(src("/plain"));
    ASSERT_TRUE(pf().resolveFiles());
    EXPECT_EQ(files(), (std::set<std::string>{"/d/a.log", "/d/b.log", "/d/dangling.log",
                                              "/d/sub.log/deep/x", "/plain"}));
    EXPECT_TRUE(pf().isOpen(src("/d/a.log")));
    EXPECT_TRUE(pf().isOpen(src("/plain")));
}

TEST_F(PathFilterTreeTest, MissingFiles) {
    touch("/there");
    fs::create_symlink("nowhere", dir_ / "src/dangling");
    pf().addFile(src("/there"));
    pf().addFile(src("/missing"));
    // One missing name makes the whole call fail, and the set must not be left half resolved.
    EXPECT_FALSE(pf().resolveFiles());
    EXPECT_EQ(pf().getFiles().size(), 2u); // left as it was

    config().props().allow_missing_files_ = true;
    // Now the missing name is dropped and the rest goes on.
    EXPECT_TRUE(pf().resolveFiles());
    EXPECT_EQ(files(), (std::set<std::string>{"/there"}));

    // The base SetUp is called by name: the one of this class would make a second temporary folder
    // and lose track of the first.
    PathFilterTest::SetUp();
    roots((dir_ / "src").c_str(), (dir_ / "tgt").c_str());
    config().props().allow_missing_files_ = true;
    // A dangling link that is named directly counts as missing, although a wildcard keeps one. The
    // next name has a plain file as its parent and is missing too.
    pf().addFile(src("/dangling"));
    pf().addFile(src("/there/below"));
    EXPECT_TRUE(pf().resolveFiles());
    EXPECT_TRUE(pf().getFiles().empty());
    EXPECT_FALSE(pf().existsOnSource(src("/dangling")));
    EXPECT_TRUE(pf().existsOnSource(src("/there")));
}

TEST_F(PathFilterTreeTest, LogFilesAreNotMarkedOpen) {
    // The same file name can go either way: 00000020-00000ab1-0001 is marked open below /data but
    // not below /0a1b, and a path through $FSLOG is not marked either. E00.log looks like the
    // other log names but is too short to be taken for one.
    const char* const names[] = {"/logs/E0000001.log", "/logs/e000000000A.LOG", "/logs/E00.log",
                                 "/db/filestream.hdr", "/0a1b/00000020-00000ab1-0001",
                                 "/data/00000020-00000ab1-0001", "/$FSLOG/data/00000020-00000ab2-0001"};
    for (const char* n : names) {
        touch(n);
        pf().addFile(src(n));
    }
    ASSERT_TRUE(pf().resolveFiles());
    std::set<std::string> open;
    for (const auto& p : pf().getOpenFiles())
        open.insert(p.string());
    EXPECT_EQ(open, (std::set<std::string>{"/logs/E00.log", "/data/00000020-00000ab1-0001"}));
}

TEST_F(PathFilterTreeTest, AResolvedFileIsOpenUnderItsOwnName) {
    // A folder below the source that repeats the target's path is no target path.
    const std::vector<std::string> rels = {"/docs/report", (dir_ / "tgt").string() + "/docs/report"};
    for (const std::string& rel : rels) {
        touch(rel);
        pf().addFile(src(rel));
    }
    ASSERT_TRUE(pf().resolveFiles());
    std::set<std::string> open;
    for (const auto& p : pf().getOpenFiles())
        open.insert(p.string());
    EXPECT_EQ(open, std::set<std::string>(rels.begin(), rels.end()));
    for (const std::string& rel : rels)
        EXPECT_TRUE(pf().isOpen(src(rel))) << rel;
}

TEST_F(PathFilterTest, SourceHoldsWholeElementsOnly) {
    // This check reads the source from the configuration, not from the filter's roots, so roots()
    // is not needed.
    config().props().source_ = "/data";
    config().props().snapshot_ = false;
    EXPECT_TRUE(pf().isSubDirOfSource("/data"));
    EXPECT_TRUE(pf().isSubDirOfSource("/data/x"));
    // /data2 begins with the same letters but is a different element, and /dat is only part of
    // one.
    EXPECT_FALSE(pf().isSubDirOfSource("/data2/x"));
    EXPECT_FALSE(pf().isSubDirOfSource("/dat"));
    // SetUp does not reset this property, so the test has to clear it itself.
    config().props().source_.clear();
}
