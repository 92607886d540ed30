#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>

#include "zadozirad/src/FilesystemProcessor.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

// These need root: they give files other owners.
KDR_ROOT_TESTS("FilesystemProcessorTest.CopiesATreeWithItsMetadataInBothWalks"
               ":FilesystemProcessorTest.BringsAChangedTargetInLine");

using namespace producer_test;

namespace {

// The record lines of an index file, sorted (the scan threads write them in any order).
std::vector<std::string> indexRecords(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    std::string text;
    char buf[4096];
    int n;
    while (f && (n = gzread(f, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (f)
        gzclose(f);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2 && line[1] == ' ')
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class FilesystemProcessorTest : public Trees {
protected:
    void TearDown() override {
        ZadozIradConfigTestAccess::setIndex(config(), nullptr);
        ZadozIradConfigTestAccess::setVolumeMap(config(), nullptr);
        config().props().bdd_ = false;
        Trees::TearDown();
    }

    // The runs that follow are catalogued in indexFile().
    std::shared_ptr<IndexFileIo> useIndex() {
        auto index = std::make_shared<IndexFileIo>(indexFile(), UINT64_MAX);
        ZadozIradConfigTestAccess::setIndex(config(), index);
        return index;
    }
    fs::path indexFile() const { return dir_ / "index/index.gz"; }

    // One engine run, full or since a date; the sorted records it catalogued.
    std::vector<std::string> indexedRun(IndexFileIo& index, bool full, time_t since) {
        index.start(full, since);
        EXPECT_EQ(runEngine(), 0) << log_.str();
        index.stop();
        index.close();
        return indexRecords(indexFile());
    }

    // A volume map of one line (source folder, tab, mount) for a block-level run.
    void mapVolume(const std::string& folder, const fs::path& mount, const std::string& root = "") {
        write(dir_ / "map", folder + "\t" + mount.string() + "\t\n");
        auto vm = std::make_shared<VolumeMap>(dir_ / "map", root);
        ASSERT_TRUE(vm->init());
        ZadozIradConfigTestAccess::setVolumeMap(config(), vm);
        config().props().bdd_ = true;
    }

    // A tree with set-id modes, owners, nanosecond times, links, a FIFO, a hard link pair,
    // a sparse file and odd names.
    void makeSource() {
        write(src_ / "a/f1", "one");
        write(src_ / "a/b/f2", "two");
        write(src_ / "odd name\twith\ttabs\nand newline", "odd");
        write(src_ / "back\\slash", "bs");
        write(src_ / "caf\xc3\xa9", "utf8");
        ASSERT_EQ(::chown((src_ / "a/f1").c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod((src_ / "a/f1").c_str(), 06755), 0);
        fs::create_symlink("a/f1", src_ / "link");
        fs::create_symlink("missing", src_ / "dangling");
        ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0640), 0);
        fs::create_hard_link(src_ / "a/b/f2", src_ / "hard");
        int fd = ::open((src_ / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, 64 << 20), 3);
        ::close(fd);
        const struct timespec times[2] = {{1500000000, 111}, {1600000000, 987654321}};
        for (const char* p : {"a/f1", "a/b", "a", "fifo", "sparse"})
            ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / p).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
};

} // namespace

TEST_F(FilesystemProcessorTest, CopiesATreeWithItsMetadataInBothWalks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    makeSource();
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        clearTarget();
        config().props().disable_threading_ = !threaded;
        ASSERT_EQ(runEngine(), 0) << log_.str();
        EXPECT_EQ(describe(tgt_), describe(src_));
        struct stat a, b;
        ASSERT_EQ(::lstat((tgt_ / "hard").c_str(), &a), 0);
        ASSERT_EQ(::lstat((tgt_ / "a/b/f2").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino); // one inode
        ASSERT_EQ(::lstat((tgt_ / "sparse").c_str(), &a), 0);
        EXPECT_LT(a.st_blocks * 512, 1 << 20); // still sparse
    }
}

TEST_F(FilesystemProcessorTest, BringsAChangedTargetInLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    makeSource();
    ASSERT_EQ(runEngine(), 0);
    write(src_ / "a/f1", "changed");
    fs::remove(src_ / "a/b/f2");
    fs::remove(src_ / "hard");
    write(tgt_ / "extra/deep/x", "gone");
    write(tgt_ / "a/stale", "gone");
    fs::remove(src_ / "link");
    fs::create_directory(src_ / "link"); // a link that became a directory
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
    EXPECT_TRUE(fs::exists(tgt_ / ".keldora")); // the state folder is never touched
}

TEST_F(FilesystemProcessorTest, FilterRulesAndNoDelete) {
    write(src_ / "keep/x.txt", "k");
    write(src_ / "keep/x.tmp", "t");
    write(src_ / "pruned/y", "p");
    write(src_ / "outside/z", "o");
    write(tgt_ / "pruned/old", "old");
    write(tgt_ / "outside/old", "old");
    config().props().excludes_ = {"*.tmp"};
    config().pathFilter().addStartPath(src_ / "keep");
    config().pathFilter().addStartPath(src_ / "pruned");
    config().pathFilter().addPrunePath(src_ / "pruned");
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_TRUE(fs::exists(tgt_ / "keep/x.txt"));
    EXPECT_FALSE(fs::exists(tgt_ / "keep/x.tmp"));
    EXPECT_FALSE(fs::exists(tgt_ / "pruned"));   // a prune path's copy goes
    EXPECT_FALSE(fs::exists(tgt_ / "outside"));  // beside every start path

    write(tgt_ / "keep/extra", "e");
    config().props().noDelete_ = true;
    ASSERT_EQ(runEngine(), 0);
    EXPECT_TRUE(fs::exists(tgt_ / "keep/extra"));
}


TEST_F(FilesystemProcessorTest, IndexRecordsOfAFullAndAnIncrementalRun) {
    write(src_ / "d/f", "12345");
    write(src_ / "d/old", "x");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
    for (const char* p : {"d/f", "d/old", "d"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / p).c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, src_.c_str(), times, 0), 0);
    auto index = useIndex();
    const std::string s = src_.string();
    // A sub-directory is recorded when judged as an entry and again with its own metadata update.
    EXPECT_EQ(indexedRun(*index, true, 0),
              (std::vector<std::string>{"C 0 -1 1700000000500 D " + s, "C 0 -1 1700000000500 D " + s + "/d",
                                        "C 0 -1 1700000000500 D " + s + "/d",
                                        "C 1 -1 1700000000500 F " + s + "/d/old",
                                        "C 5 -1 1700000000500 F " + s + "/d/f"}));

    write(src_ / "d/f", "123456");
    fs::remove(src_ / "d/old");
    for (const char* p : {"d/f", "d"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / p).c_str(), times, 0), 0);
    // Directories whose entries changed are updated as forced copies.
    EXPECT_EQ(indexedRun(*index, false, 1600000000), (std::vector<std::string>{"D -1 -1 -1 F " + s + "/d/old",
                                                                 "M 0 -1 1700000000500 D " + s,
                                                                 "M 0 -1 1700000000500 D " + s + "/d",
                                                                 "M 6 -1 1700000000500 F " + s + "/d/f"}));
}


// A folder of the source tree that the volume map sends to another mount is that volume's
// root: its entries and its own mode and times come from the mount, not from the folder
// that stands for it in the parent volume. Run twice: into a new target and an existing one.
TEST_F(FilesystemProcessorTest, AFolderRedirectedByTheVolumeMapIsCopiedFromItsVolume) {
    const fs::path volume = dir_ / "mnt/vol";
    write(src_ / "a/f", "parent");
    write(src_ / "vol/stub", "junction only");  // what the parent volume shows at the junction
    write(volume / "inner/f2", "volume data");
    ASSERT_EQ(::chmod((src_ / "vol").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(volume.c_str(), 0751), 0);
    const struct timespec junction[2] = {{1500000000, 0}, {1500000000, 0}};
    const struct timespec root[2] = {{1600000000, 0}, {1600000000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / "vol").c_str(), junction, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, volume.c_str(), root, 0), 0);
    mapVolume("/vol", volume);

    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        clearTarget();
        config().props().disable_threading_ = !threaded;
        for (const char* run : {"new target", "existing target"}) {
            SCOPED_TRACE(run);
            ASSERT_EQ(runEngine(), 0) << log_.str();
            EXPECT_EQ(read(tgt_ / "a/f"), "parent");
            EXPECT_EQ(describe(tgt_ / "vol"), describe(volume));
            struct stat st;
            ASSERT_EQ(::lstat((tgt_ / "vol").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0751u);
            EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 123);
        }
    }
}

// The names the engine keeps to itself (its state folder, lost+found) are left alone at the
// top of the tree also when that top is a volume the map sends elsewhere.
TEST_F(FilesystemProcessorTest, IgnoredNamesAtTheTopOfAVolumeMapRoot) {
    const fs::path top = dir_ / "vol/x";
    write(top / "f", "data");
    write(top / "lost+found/lost", "l");
    write(top / ".keldora/planted", "p");
    write(top / "d/lost+found/deep", "kept");  // below the top the names are ordinary
    mapVolume("/data", dir_ / "vol", "/data/x");
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        clearTarget();
        write(tgt_ / "lost+found/target-own", "t");
        config().props().disable_threading_ = !threaded;
        ASSERT_EQ(runEngine(), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "f"), "data");
        EXPECT_EQ(read(tgt_ / "d/lost+found/deep"), "kept");
        EXPECT_FALSE(fs::exists(tgt_ / ".keldora/planted"));
        EXPECT_FALSE(fs::exists(tgt_ / "lost+found/lost"));
        EXPECT_TRUE(fs::exists(tgt_ / "lost+found/target-own"));
    }
}

// Entries read through a volume mounted outside the source are catalogued under the folder
// of the source tree that the volume stands for.
TEST_F(FilesystemProcessorTest, IndexNamesEntriesOfARedirectedFolderByTheirSourcePath) {
    const fs::path volume = dir_ / "mnt/vol";
    write(src_ / "top", "t");
    fs::create_directories(src_ / "vol");
    write(volume / "inner/f2", "volume data");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const fs::path& p : {src_ / "top", src_ / "vol", src_, volume, volume / "inner", volume / "inner/f2"})
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    mapVolume("/vol", volume);
    auto index = useIndex();
    const std::string s = src_.string();
    EXPECT_EQ(indexedRun(*index, true, 0),
              (std::vector<std::string>{"C 0 -1 1700000000000 D " + s, "C 0 -1 1700000000000 D " + s + "/vol",
                                        "C 0 -1 1700000000000 D " + s + "/vol",
                                        "C 0 -1 1700000000000 D " + s + "/vol/inner",
                                        "C 0 -1 1700000000000 D " + s + "/vol/inner",
                                        "C 1 -1 1700000000000 F " + s + "/top",
                                        "C 11 -1 1700000000000 F " + s + "/vol/inner/f2"}));
}

namespace {

struct PolicyProbe : FilesystemProcessor {
    PolicyProbe() : FilesystemProcessor("/src", "/tgt", std::make_shared<WorkQueue>(200)) {}
    JobFlags& flags() { return jobFlags_; }
};

int shutdownCode(PolicyProbe& p, const KdrError& e) {
    try {
        p.shouldIgnoreFailure(e);
    } catch (const ShutdownException& s) {
        return s.exitCode();
    }
    return 0;
}

} // namespace

// Which failed analyses the scan passes over, and which end it.
TEST_F(FilesystemProcessorTest, FailurePolicy) {
    const struct {
        bool restore, snapshot, failOnError;
        const char* file;
        int code;
        bool passed;
    } cases[] = {
        {false, false, false, "/src/a", 0, true},
        {false, false, true, "/src/a", 28, false},
        {true, false, true, "/tgt/a", 28, false},
        {true, false, true, "/tgt/$Recycle.Bin/S-1/a", 28, true},  // passed as a restore failure
        {true, true, false, "/tgt/a", 29, true},                   // a restore passes everything
        {false, true, false, "/src/a", 28, false},
        {false, false, false, "/src/a", 29, false},                // a write failure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.code));
        PolicyProbe p;
        p.flags().isRestore = c.restore;
        p.flags().isSnapshot = c.snapshot;
        p.flags().failOnError = c.failOnError;
        EXPECT_EQ(p.shouldIgnoreFailure(KdrError(c.file, c.code, "failed")), c.passed);
    }

    PolicyProbe p;
    EXPECT_EQ(shutdownCode(p, KdrError(fs::path(), 28, "no name")), 46);
    p.stop();
    EXPECT_EQ(shutdownCode(p, KdrError("/src/a", 28, "after the stop")), 250);

    // Six restore failures: four told one way, the fifth says it is the last told.
    PolicyProbe r;
    r.flags().isRestore = true;
    log_.str("");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(r.shouldIgnoreFailure(KdrError("/tgt//d" + std::to_string(i) + "/", 28, "failed")));
    const std::string text = log_.str();
    for (int i = 0; i < 6; ++i) {
        const std::string shown = "Ignoring analysis failure 28 on /tgt/d" + std::to_string(i) +
                                  " because this is a restore to a live filesystem";
        const size_t at = text.find(shown);
        SCOPED_TRACE(shown);
        EXPECT_EQ(at != std::string::npos, i < 5);
        if (at != std::string::npos) {
            EXPECT_EQ(text.compare(at + shown.size(), 1, i < 4 ? "\n" : ","), 0);
        }
    }
}

// A volume whose mount cannot be listed (a NAS snapshot removed during the run) is no
// empty folder: the run fails and the volume's copy on the target stays whole.
TEST_F(FilesystemProcessorTest, AVolumeWhoseMountIsGoneKeepsItsCopy) {
    write(src_ / "vol/stub", "junction only");
    mapVolume("/vol", dir_ / "mnt/gone");
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        config().props().disable_threading_ = !threaded;
        write(tgt_ / "vol/precious", "backed up");
        EXPECT_NE(runEngine(), 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "vol/precious"), "backed up");
    }
}

// A full index lists every entry, the unchanged ones too; an incremental one lists none of them.
TEST_F(FilesystemProcessorTest, AFullIndexOfAnUnchangedTreeListsEveryEntry) {
    write(src_ / "d/f", "12345");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
    for (const fs::path& p : {src_ / "d/f", src_ / "d", src_})
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ASSERT_EQ(runEngine(), 0) << log_.str();
    auto index = useIndex();
    const std::string s = src_.string();
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "incremental");
        const std::vector<std::string> records = indexedRun(*index, full, full ? 0 : 1600000000);
        const std::vector<std::string> all = {"C 0 -1 1700000000500 D " + s, "C 0 -1 1700000000500 D " + s + "/d",
                                              "C 0 -1 1700000000500 D " + s + "/d",
                                              "C 5 -1 1700000000500 F " + s + "/d/f"};
        const std::vector<std::string> dirsOnly = {"M 0 -1 1700000000500 D " + s};
        EXPECT_EQ(records, full ? all : dirsOnly);
    }
}

// A delete-only pass (the staging disk is full) removes what the source lacks and nothing
// else: no copy, no new folder, no metadata; it still descends into folders both sides hold.
TEST_F(FilesystemProcessorTest, ADeleteOnlyPassOnlyDeletes) {
    write(src_ / "a/keep", "new content");
    write(src_ / "a/sub/keep2", "new");
    write(src_ / "newdir/f", "n");
    write(tgt_ / "a/keep", "old");
    write(tgt_ / "a/gone", "g");
    write(tgt_ / "a/sub/keep2", "old");
    write(tgt_ / "a/sub/gone2", "g");
    write(tgt_ / "x/gone3", "g");
    ASSERT_EQ(::chmod((tgt_ / "a/keep").c_str(), 0600), 0);
    config().props().delete_only_ = true;
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        config().props().disable_threading_ = !threaded;
        write(tgt_ / "a/became", "a file where the source now has a folder");
        write(src_ / "a/became/f", "f");
        ASSERT_EQ(runEngine(), 0) << log_.str();
        EXPECT_FALSE(fs::exists(tgt_ / "a/became"));  // removed, and nothing made in its place
        EXPECT_EQ(read(tgt_ / "a/keep"), "old");
        EXPECT_EQ(read(tgt_ / "a/sub/keep2"), "old");
        EXPECT_FALSE(fs::exists(tgt_ / "a/gone"));
        EXPECT_FALSE(fs::exists(tgt_ / "a/sub/gone2"));
        EXPECT_FALSE(fs::exists(tgt_ / "x"));
        EXPECT_FALSE(fs::exists(tgt_ / "newdir"));
        struct stat st;
        ASSERT_EQ(::stat((tgt_ / "a/keep").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    config().props().delete_only_ = false;
}

// Two copies on the target that are one file (the source's names were links when they were
// copied) while the source's names now differ only in their metadata: each copy gets its
// own metadata, run after run. Names that are still links on the source stay one file.
TEST_F(FilesystemProcessorTest, CopiesLinkedOnTheTargetGetTheirOwnMetadata) {
    const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    const struct {
        const char* why;
        bool sourceLinked;
    } cases[] = {
        {"the source's names are separate files now", false},
        {"the source's names are still one file", true},
    };
    for (const auto& c : cases)
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(c.why);
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        config().props().disable_threading_ = !threaded;
        fs::remove(src_ / "one");  // the roots stay: the engine keeps them open
        fs::remove(src_ / "two");
        clearTarget();
        write(src_ / "one", "same");
        if (c.sourceLinked)
            fs::create_hard_link(src_ / "one", src_ / "two");
        else
            write(src_ / "two", "same");
        for (const char* p : {"one", "two"})
            ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / p).c_str(), times, 0), 0);
        ASSERT_EQ(::chmod((src_ / "one").c_str(), 0644), 0);
        ASSERT_EQ(::chmod((src_ / "two").c_str(), c.sourceLinked ? 0644 : 0600), 0);
        write(tgt_ / "one", "same");
        ASSERT_EQ(::utimensat(AT_FDCWD, (tgt_ / "one").c_str(), times, 0), 0);
        ASSERT_EQ(::chmod((tgt_ / "one").c_str(), 0640), 0);
        fs::create_hard_link(tgt_ / "one", tgt_ / "two");
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            ASSERT_EQ(runEngine(), 0) << log_.str();
            EXPECT_EQ(describe(tgt_), describe(src_));
            struct stat a, b;
            ASSERT_EQ(::stat((tgt_ / "one").c_str(), &a), 0);
            ASSERT_EQ(::stat((tgt_ / "two").c_str(), &b), 0);
            EXPECT_EQ(a.st_ino == b.st_ino, c.sourceLinked);
        }
    }
    config().props().disable_threading_ = false;
}

// The index written into the target, below a folder: that folder is the run's own output
// when the source lacks it (kept), and the copy of the source's folder when it has one
// (compared, not made anew over the copy that is there).
TEST_F(FilesystemProcessorTest, AnIndexWrittenBelowATargetFolder) {
    const struct {
        const char* folder;
        bool onSource;
    } cases[] = {{"d", true}, {"idx", false}};
    for (const auto& c : cases)
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(c.folder);
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        config().props().disable_threading_ = !threaded;
        fs::remove_all(src_ / "d");
        clearTarget();
        write(src_ / "d/f", "12345");
        write(src_ / "d/sub/g", "x");
        ASSERT_EQ(runEngine(), 0) << log_.str();
        const fs::path idx = tgt_ / c.folder / "index.gz";
        fs::create_directories(idx.parent_path());
        config().props().indexfile_ = idx.string();
        auto index = std::make_shared<IndexFileIo>(idx, UINT64_MAX);
        ZadozIradConfigTestAccess::setIndex(config(), index);
        index->start(true, 0);
        write(src_ / "d/new", "n");
        const int r = runEngine();
        index->stop();
        index->close();
        ZadozIradConfigTestAccess::setIndex(config(), nullptr);
        config().props().indexfile_.clear();
        EXPECT_EQ(r, 0) << log_.str();
        EXPECT_EQ(read(tgt_ / "d/new"), "n");
        EXPECT_EQ(read(tgt_ / "d/sub/g"), "x");
        EXPECT_TRUE(fs::exists(idx));
        EXPECT_EQ(c.onSource, fs::exists(tgt_ / c.folder / "f"));
    }
    config().props().disable_threading_ = false;
}

// Until its own metadata is set, last, a folder the run makes lets no other local user in: a
// private folder's files would otherwise be open to them in the copy, once their own modes
// are set, for as long as the rest of the folder takes.
TEST_F(FilesystemProcessorTest, AFolderBeingMadeLetsNoOneElseIn) {
    for (const mode_t mode : {0700, 0755}) {
        SCOPED_TRACE(mode);
        clearTarget();
        fs::remove_all(src_ / "priv");
        for (int i = 0; i < 20; ++i)
            write(src_ / "priv/sub" / ("f" + std::to_string(i)), "private");
        ASSERT_EQ(::chmod((src_ / "priv/sub").c_str(), mode), 0);
        ASSERT_EQ(::chmod((src_ / "priv").c_str(), mode), 0);
        for (bool threaded : {true, false}) {
            SCOPED_TRACE(threaded ? "threaded" : "one thread");
            clearTarget();
            config().props().disable_threading_ = !threaded;
            // What group and others were let do in the folder whose entries are under way,
            // and in its parent (which may have its own metadata already).
            std::atomic<unsigned> sub{0}, parent{0};
            onTake_ = [&](WorkItem& item) {
                WorkItemDataPtr data = item.getWorkItemData();
                if (!data || data->target().parent_path() != tgt_ / "priv/sub")
                    return;
                struct stat st;
                if (::lstat((tgt_ / "priv/sub").c_str(), &st) == 0)
                    sub |= st.st_mode & 077;
                if (::lstat((tgt_ / "priv").c_str(), &st) == 0)
                    parent |= st.st_mode & 077;
            };
            const int r = runEngine();
            onTake_ = nullptr;
            ASSERT_EQ(r, 0) << log_.str();
            EXPECT_EQ(sub.load(), 0u);
            EXPECT_EQ(parent.load() & ~(mode & 077), 0u);
            EXPECT_EQ(describe(tgt_), describe(src_));
        }
    }
    config().props().disable_threading_ = false;
}
