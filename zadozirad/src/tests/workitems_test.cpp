// The delete and rename work items on real trees, with the index records they leave, and
// the per-file handle pools and range count that the work items of one file share.

#include <fcntl.h>
#include <sys/syscall.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <mutex>
#include <sstream>
#include <thread>

#include "qrn/common/utils/tests/GzipTestSupport.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

// close(2) of a descriptor of the file named here reports EIO after closing it, as a file
// server reports at the close a write it could not keep.
namespace {
std::mutex closeFailMutex;
std::string closeFailPath;
}  // namespace

extern "C" int close(int fd) {
    bool fail = false;
    {
        std::lock_guard<std::mutex> g(closeFailMutex);
        if (!closeFailPath.empty()) {
            char link[64], path[PATH_MAX];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, path, sizeof path - 1);
            fail = n > 0 && std::string(path, static_cast<size_t>(n)) == closeFailPath;
        }
    }
    const long rc = ::syscall(SYS_close, fd);
    if (rc == 0 && fail) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(rc);
}

namespace {

// A line of the index file for each record, header and footer left out.
std::vector<std::string> records(const fs::path& index) {
    std::vector<std::string> out;
    std::istringstream in(gunzip(index));
    std::string line;
    while (std::getline(in, line))
        if (line != "INDEX_START" && line != "INDEX_END" && line != "FULL" && line != "INCREMENTAL" &&
            line.compare(0, 11, "PREV_CDATE ") != 0 && line.compare(0, 3, "#OP") != 0)
            out.push_back(line);
    return out;
}

class DeleteAndRename : public Trees {
protected:
    void SetUp() override {
        Trees::SetUp();
        index_ = dir_ / "index.gz";
        startIndex(false);
    }
    void TearDown() override {
        ZadozIradConfigTestAccess::setIndex(config(), nullptr);
        Trees::TearDown();
    }
    void startIndex(bool full) {
        auto index = std::make_shared<IndexFileIo>(index_, UINT64_MAX);
        index->start(full, -1);
        ZadozIradConfigTestAccess::setIndex(config(), index);
    }
    std::vector<std::string> stopIndex() {
        config().getIndexFileIo()->stop();
        config().getIndexFileIo()->close();
        return records(index_);
    }
    // Runs a delete of `p` and returns the change of (files deleted, directories deleted).
    std::pair<uint64_t, uint64_t> remove(const fs::path& p, unsigned flags = 0) {
        const uint64_t files = config().stats().files_deleted_.load(), dirs = config().stats().dirs_deleted_.load();
        DeleteWorkItem(p, flags).run();
        return {config().stats().files_deleted_.load() - files, config().stats().dirs_deleted_.load() - dirs};
    }
    static std::string thrown(const std::function<void()>& f, int* error = nullptr) {
        try {
            f();
        } catch (const SC_Exc& e) {
            if (error)
                *error = e.error();
            return e.what();
        }
        return "<nothing thrown>";
    }
    std::string rec(char type, const std::string& rel) const {
        return std::string("D -1 -1 -1 ") + type + " " + src_.string() + rel;
    }
    fs::path index_;
};

using Records = std::vector<std::string>;

}  // namespace

TEST_F(DeleteAndRename, ATreeGoesDeepestFolderFirstWithOneRecordPerFileLinkAndFolder) {
    // d/{x, a/{y, b/}}: the files as their folders are visited, then b, a and d.
    write(tgt_ / "d/x", "x");
    write(tgt_ / "d/a/y", "y");
    fs::create_directories(tgt_ / "d/a/b");
    ASSERT_EQ(::mkfifo((tgt_ / "d/a/b/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("../../outside", (tgt_ / "d/a/link").c_str()), 0);
    write(dir_ / "outside/kept", "kept");
    EXPECT_EQ(remove(tgt_ / "d"), std::make_pair(uint64_t{4}, uint64_t{3}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ / "d")));
    EXPECT_EQ(read(dir_ / "outside/kept"), "kept");
    Records got = stopIndex();
    ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
    // Files of one folder come in the folder's own order; folders as stated.
    Records files(got.begin(), got.begin() + 3);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Records{rec('F', "/d/a/y"), rec('F', "/d/x"), rec('L', "/d/a/link")}));
    EXPECT_EQ(got[0], rec('F', "/d/x"));
    EXPECT_EQ(Records(got.begin() + 3, got.end()), (Records{rec('D', "/d/a/b"), rec('D', "/d/a"), rec('D', "/d")}));
}

TEST_F(DeleteAndRename, SingleEntriesOfEveryKind) {
    write(dir_ / "elsewhere/inside", "untouched");
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (tgt_ / "dirlink").c_str()), 0);
    fs::create_directories(tgt_ / "empty");
    write(tgt_ / "-leading dash", "f");
    write(tgt_ / "new\nline", "f");
    const std::string longName(NAME_MAX, 'n');
    write(tgt_ / longName, "f");
    ASSERT_EQ(::mkfifo((tgt_ / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(remove(tgt_ / "dirlink"), std::make_pair(uint64_t{1}, uint64_t{0}));
    EXPECT_EQ(read(dir_ / "elsewhere/inside"), "untouched");
    EXPECT_EQ(remove(tgt_ / "empty"), std::make_pair(uint64_t{0}, uint64_t{1}));
    EXPECT_EQ(remove(tgt_ / "-leading dash"), std::make_pair(uint64_t{1}, uint64_t{0}));
    EXPECT_EQ(remove(tgt_ / longName), std::make_pair(uint64_t{1}, uint64_t{0}));
    EXPECT_EQ(remove(tgt_ / "fifo"), std::make_pair(uint64_t{1}, uint64_t{0}));
    EXPECT_EQ(remove(tgt_ / "new\nline"), std::make_pair(uint64_t{1}, uint64_t{0}));
    // A missing entry is a failure unless the item was told it may be gone; then it counts
    // as removed but has no type for a record.
    int error = 0;
    EXPECT_EQ(thrown([&] { remove(tgt_ / "missing"); }, &error),
              "Remove failed for \"" + (tgt_ / "missing").string() + "\": No such file or directory [ENOENT]");
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(remove(tgt_ / "missing", DeleteWorkItem::SucceedIfNotExists), std::make_pair(uint64_t{1}, uint64_t{0}));
    for (const char* gone : {"dirlink", "empty", "-leading dash", "fifo", "new\nline"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ / gone))) << gone;
    EXPECT_EQ(stopIndex(), (Records{rec('L', "/dirlink"), rec('D', "/empty"), rec('F', "/-leading dash"),
                                    rec('F', "/" + longName)}));  // a name with a line feed has no record
}

TEST_F(DeleteAndRename, TheTargetRootAndItsStateFolderAreNeverDeleted) {
    write(tgt_ / "kept", "kept");
    write(tgt_ / ".keldora" / "start_paths", "/a\n");
    write(tgt_ / "sub" / "x", "x");
    // Spelt with "." or ".." elements, the root and the state folder are still themselves.
    for (const fs::path& p : {tgt_, fs::path(tgt_.string() + "/"), tgt_ / ".keldora", tgt_ / ".keldora" / "start_paths",
                              fs::path(tgt_.string() + "//.keldora/"), tgt_ / ".", tgt_ / "." / ".keldora",
                              tgt_ / ".keldora" / ".", tgt_ / "sub" / "..", tgt_ / "sub" / ".." / ".keldora"}) {
        SCOPED_TRACE(p.string());
        int error = 0;
        EXPECT_NE(thrown([&] { remove(p); }, &error), "<nothing thrown>");
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(read(tgt_ / "kept"), "kept");
        EXPECT_EQ(read(tgt_ / "sub" / "x"), "x");
        EXPECT_EQ(read(tgt_ / ".keldora" / "start_paths"), "/a\n");
    }
    // A folder spelt with a trailing "." goes whole, as itself.
    EXPECT_EQ(remove(tgt_ / "sub" / "."), std::make_pair(uint64_t{1}, uint64_t{1}));
    EXPECT_FALSE(fs::exists(tgt_ / "sub"));
    // A name that only begins like the state folder's is an entry like any other.
    write(tgt_ / ".keldora2", "x");
    EXPECT_EQ(remove(tgt_ / ".keldora2"), std::make_pair(uint64_t{1}, uint64_t{0}));
}

TEST_F(DeleteAndRename, AFullIndexTakesNoDeleteRecords) {
    startIndex(true);
    write(tgt_ / "d/f", "f");
    EXPECT_EQ(remove(tgt_ / "d"), std::make_pair(uint64_t{1}, uint64_t{1}));
    EXPECT_EQ(stopIndex(), Records{});
    ZadozIradConfigTestAccess::setIndex(config(), nullptr);
    write(tgt_ / "e/f", "f");
    EXPECT_EQ(remove(tgt_ / "e"), std::make_pair(uint64_t{1}, uint64_t{1}));
}

TEST_F(DeleteAndRename, ATreeDeeperThanPathMaxIsRemoved) {
    fs::path deep = tgt_ / "deep";
    std::string rel = "/deep";
    for (int i = 0; deep.string().size() < PATH_MAX + 200; ++i) {
        deep /= std::string(200, static_cast<char>('a' + i % 26));
        rel += "/" + std::string(200, static_cast<char>('a' + i % 26));
    }
    // Made one level at a time: the whole path is too long for a single call.
    int fd = ::open(tgt_.c_str(), O_RDONLY | O_DIRECTORY);
    std::istringstream parts(rel.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0) << std::strerror(errno);
        int sub = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = sub;
    }
    int f = ::openat(fd, "file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
    const size_t levels = static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
    EXPECT_EQ(remove(tgt_ / "deep"), std::make_pair(uint64_t{1}, uint64_t{levels}));
    EXPECT_FALSE(fs::exists(tgt_ / "deep"));
    const Records got = stopIndex();
    ASSERT_EQ(got.size(), levels + 1);
    EXPECT_EQ(got.front(), rec('F', rel + "/file"));
    EXPECT_EQ(got.back(), rec('D', "/deep"));
}

TEST_F(DeleteAndRename, NoRenameMovesTheRootOrTheStateFolderOrAnythingIntoThem) {
    write(tgt_ / "kept", "kept");
    write(tgt_ / ".keldora" / "start_paths", "/a\n");
    fs::create_directories(tgt_ / "moved");
    const fs::path state = tgt_ / ".keldora";
    const struct {
        fs::path from, to;
    } cases[] = {
        {tgt_ / "." / ".keldora", tgt_ / "moved" / "state"},
        {state, tgt_ / "moved" / "state"},
        {state / "start_paths", tgt_ / "moved" / "paths"},
        {tgt_ / "kept", state / "kept"},
        {tgt_ / "kept", tgt_ / "." / ".keldora" / "start_paths"},
        {tgt_ / ".", tgt_ / "moved" / "root"},
        {tgt_ / "moved", tgt_ / "sub" / ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.string() + " to " + c.to.string());
        int error = 0;
        EXPECT_NE(thrown([&] { RenameWorkItem(c.from, c.to).run(); }, &error), "<nothing thrown>");
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(read(tgt_ / "kept"), "kept");
        EXPECT_EQ(read(state / "start_paths"), "/a\n");
        EXPECT_TRUE(fs::is_empty(tgt_ / "moved"));
    }
}

TEST_F(DeleteAndRename, RenameReplacesAndAFailureNamesBothPaths) {
    write(tgt_ / "old", "moved");
    write(tgt_ / "new", "replaced");
    const uint64_t before = config().stats().renamed_.load();
    RenameWorkItem(tgt_ / "old", tgt_ / "new").run();
    EXPECT_EQ(config().stats().renamed_.load(), before + 1);
    EXPECT_EQ(read(tgt_ / "new"), "moved");
    EXPECT_FALSE(fs::exists(tgt_ / "old"));
    int error = 0;
    EXPECT_EQ(thrown([&] { RenameWorkItem(tgt_ / "old", tgt_ / "sub//other").run(); }, &error),
              "Rename failed for \"" + (tgt_ / "old").string() + " to " + (tgt_ / "sub/other").string() +
                  "\": No such file or directory [ENOENT]");
    EXPECT_EQ(error, ENOENT);
    // No folder is made for the new name, and a folder is not put over a file.
    EXPECT_FALSE(fs::exists(tgt_ / "sub"));
    fs::create_directories(tgt_ / "dir");
    EXPECT_NE(thrown([&] { RenameWorkItem(tgt_ / "dir", tgt_ / "new").run(); }, &error), "<nothing thrown>");
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(read(tgt_ / "new"), "moved");
    EXPECT_EQ(config().stats().renamed_.load(), before + 1);
    EXPECT_EQ(stopIndex(), Records{});
}

// The handles of one file: leased last in, first out, given back by the last copy of a
// lease, and kept open for the next item.
TEST_F(Trees, HandlePoolsLendTheMostRecentlyReturnedHandle) {
    write(src_ / "f", "data");
    write(tgt_ / "f", "");
    FileMetadata md;
    md.size = 4;
    auto source = std::make_shared<File>(src_ / "f");
    auto target = std::make_shared<File>(tgt_ / "f");
    ASSERT_TRUE(target->open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));
    auto data = std::make_shared<WorkItemData>(src_ / "f", tgt_ / "f", source, target, md, FileMetadata());
    EXPECT_TRUE(data->didTargetExist());
    {
        FileProxy first = data->getSourceRead();
        EXPECT_EQ(first.get(), source);
        ASSERT_TRUE(first->open(File::Read, File::OpenExisting, 0, IOTimer()));
        FileProxy second = data->getSourceRead();  // the pool is empty: a new, unopened handle
        EXPECT_NE(second.get(), source);
        EXPECT_FALSE(second->isOpen());
        EXPECT_EQ(second->name(), src_ / "f");
        FilePtr secondFile = second;
        {
            FileProxy copy = second;
            FileProxy assigned;
            assigned = copy;
        }  // copies of a held lease give nothing back
        second.release();
        EXPECT_EQ(data->getSourceRead().get(), secondFile);  // given back, leased again, given back
        EXPECT_EQ(data->getSourceRead().get(), secondFile);
        first.release();
        FileProxy again = data->getSourceRead();
        EXPECT_EQ(again.get(), source);
        EXPECT_TRUE(again->isOpen());  // an open handle is reused as it is
    }
    data->closeTargetHandles();
    FileProxy lease = data->getTargetWrite();
    EXPECT_NE(lease.get(), target);
    EXPECT_FALSE(lease->isOpen());
    EXPECT_EQ(data->getSourceRead().get(), source);  // the source pool is left alone
    EXPECT_TRUE(data->getTargetRead().get() != nullptr);
}

TEST_F(Trees, OnlyTheLastRangeOfAFileToCompleteCountsItAsCopied) {
    // Ranges complete on several threads in any order: exactly one sees the count reach zero.
    for (int round = 0; round < 50; ++round) {
        FileMetadata md;
        md.size = 1;
        auto data = std::make_shared<WorkItemData>(src_ / "f", tgt_ / "f", std::make_shared<File>(src_ / "f"),
                                                   std::make_shared<File>(tgt_ / "f"), md, FileMetadata());
        const int ranges = 1 + round % 7;
        data->setCopyBlockCount(static_cast<uint32_t>(ranges));
        std::vector<std::shared_ptr<CopyBlocksWorkItem>> items;
        for (int i = 0; i < ranges; ++i)
            items.push_back(std::make_shared<CopyBlocksWorkItem>(data, static_cast<uint64_t>(i), 1));
        std::shuffle(items.begin(), items.end(), std::mt19937(static_cast<unsigned>(round)));
        const uint64_t before = config().stats().copied_.load();
        std::vector<std::thread> threads;
        for (auto& item : items)
            threads.emplace_back([item] { item->complete(); });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(config().stats().copied_.load(), before + 1) << ranges << " ranges";
    }
}

TEST_F(Trees, ARangeWhoseSourceCannotBeOpenedLeavesTheTargetLookingUnfinished) {
    // The first range copies through the handle the analysis opened; the second, running
    // beside it, needs a handle of its own and cannot open the source. The worker ignores
    // such a failure of the source and the file's metadata step still runs: the target must
    // not then carry the source's size and time over the bytes that were never copied, or
    // the next run takes it for a copy and leaves it so for good.
    const std::string content = std::string(4096, 'a') + std::string(4096, 'b');
    write(src_ / "f", content);
    const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / "f").c_str(), times, 0), 0);
    auto source = std::make_shared<File>(src_ / "f");
    ASSERT_TRUE(source->open(File::Read, File::OpenExisting, 0, IOTimer()));
    FileMetadata md;
    ASSERT_TRUE(md.loadAll(source, FileMetadata::DontThrowOnFailure, IOTimer()));
    auto data = std::make_shared<WorkItemData>(src_ / "f", tgt_ / "f", source, std::make_shared<File>(tgt_ / "f"),
                                               md, FileMetadata());
    data->setCopyBlockCount(2);
    CreateFileWorkItem(data).run();
    CopyBlocksWorkItem(data, 0, 4096).run();
    {
        FileProxy busy = data->getSourceRead();  // the first range, still reading
        fs::rename(src_ / "f", src_ / "away");
        int error = 0;
        try {
            CopyBlocksWorkItem(data, 4096, 4096).run();
        } catch (const SC_Exc& e) {
            error = e.error();
        }
        EXPECT_EQ(error, ENOENT);
        fs::rename(src_ / "away", src_ / "f");
    }
    UpdateMetadataWorkItem(data).run();
    struct stat s, t;
    ASSERT_EQ(::stat((src_ / "f").c_str(), &s), 0);
    ASSERT_EQ(::stat((tgt_ / "f").c_str(), &t), 0);
    ASSERT_NE(read(tgt_ / "f"), content);
    EXPECT_FALSE(t.st_size == s.st_size && t.st_mtim.tv_sec == s.st_mtim.tv_sec &&
                 t.st_mtim.tv_nsec == s.st_mtim.tv_nsec)
        << "a target of " << t.st_size << " bytes stamped " << t.st_mtim.tv_sec << " passes for the copy";
}

// A source with holes larger than the sparse threshold is copied so that its holes stay
// holes; "low-splash" does so for every file; a threshold of 0 turns the rule off.
TEST_F(Trees, TheCopyStyleOfAFileFollowsTheSparseThreshold) {
    constexpr uint64_t MiB = 1 << 20;
    write(src_ / "f", std::string(MiB, 'x'));
    ASSERT_EQ(::truncate((src_ / "f").c_str(), 10 * MiB), 0);  // 9 MiB of hole
    const struct {
        bool lowSplash;
        uint64_t threshold;
        WorkItemData::CopyStyle style;
    } cases[] = {
        {false, 8 * MiB, WorkItemData::LowSplashCopy},
        {false, 9 * MiB, WorkItemData::FullCopy},
        {false, 0, WorkItemData::FullCopy},
        {true, 0, WorkItemData::LowSplashCopy},
        {true, 9 * MiB, WorkItemData::LowSplashCopy},
    };
    auto& p = config().props();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + (c.lowSplash ? " low-splash" : ""));
        p.low_splash_copy_ = c.lowSplash;
        p.sparse_threshold_ = c.threshold;
        fs::remove(tgt_ / "f");
        auto source = std::make_shared<File>(src_ / "f");
        ASSERT_TRUE(source->open(File::Read, File::OpenExisting, 0, IOTimer()));
        FileMetadata md;
        ASSERT_TRUE(md.loadAll(source, FileMetadata::DontThrowOnFailure, IOTimer()));
        ASSERT_LT(md.allocatedSize, 2 * MiB) << "the file system keeps no holes";
        auto data = std::make_shared<WorkItemData>(src_ / "f", tgt_ / "f", source,
                                                   std::make_shared<File>(tgt_ / "f"), md, FileMetadata());
        CreateFileWorkItem(data).run();
        EXPECT_EQ(data->getCopyStyle(), c.style);
    }
    p.low_splash_copy_ = false;
    p.sparse_threshold_ = 5 * MiB;
}

TEST_F(Trees, ARangeWritesOnlyIntoTheTargetFileItsFileCreated) {
    // A range that runs beside another needs a target handle of its own and opens the target
    // by its name. Whoever can write the folder (a user's own folder, in a restore) may have
    // put another file there by then: a hard link to a file of root's, or a file of their
    // own. Nothing of the copy may land in it.
    struct Case {
        const char* name;
        bool hardLink;
    };
    const Case cases[] = {{"a hard link to a file elsewhere", true}, {"another file moved in", false}};
    const std::string content = std::string(4096, 'a') + std::string(4096, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTarget();
        write(src_ / "f", content);
        const fs::path planted = c.hardLink ? dir_ / "victim" : tgt_ / "planted";
        write(planted, "kept as it was");
        auto source = std::make_shared<File>(src_ / "f");
        ASSERT_TRUE(source->open(File::Read, File::OpenExisting, 0, IOTimer()));
        FileMetadata md;
        ASSERT_TRUE(md.loadAll(source, FileMetadata::DontThrowOnFailure, IOTimer()));
        auto data = std::make_shared<WorkItemData>(src_ / "f", tgt_ / "f", source,
                                                   std::make_shared<File>(tgt_ / "f"), md, FileMetadata());
        data->setCopyBlockCount(2);
        CreateFileWorkItem(data).run();
        CopyBlocksWorkItem(data, 0, 4096).run();
        int error = 0;
        {
            FileProxy busy = data->getTargetWrite();  // the first range, still writing
            if (c.hardLink) {
                ASSERT_EQ(::link(planted.c_str(), (tgt_ / "link").c_str()), 0);
                fs::rename(tgt_ / "link", tgt_ / "f");
            } else {
                fs::rename(planted, tgt_ / "f");
            }
            try {
                CopyBlocksWorkItem(data, 4096, 4096).run();
            } catch (const SC_Exc& e) {
                error = e.error();
            }
        }
        const std::string after = read(c.hardLink ? planted : tgt_ / "f");
        EXPECT_TRUE(after == "kept as it was") << "the planted file now holds " << after.size() << " bytes";
        EXPECT_EQ(error, ESTALE);
        fs::remove(dir_ / "victim");
    }
}

TEST_F(Trees, ALinkIsReplacedOnlyOnceItsSourceTextIsRead) {
    // The link item removes the target's old entry before it makes the new link: a source
    // link that cannot be read must not leave the target without either.
    ASSERT_EQ(::symlink("new text", (src_ / "l").c_str()), 0);
    const struct {
        const char* source;
        const char* expected;  // the target link's text afterwards
        bool fails;
    } cases[] = {{"l", "new text", false}, {"gone", "old text", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        fs::remove(tgt_ / "l");
        ASSERT_EQ(::symlink("old text", (tgt_ / "l").c_str()), 0);
        FileMetadata md;
        md.fileType = FileMetadata::SymlinkFile;
        md.level = FileMetadata::BasicMetadata;
        auto data = std::make_shared<WorkItemData>(src_ / c.source, tgt_ / "l", std::make_shared<File>(src_ / c.source),
                                                   std::make_shared<File>(tgt_ / "l"), md, FileMetadata());
        data->setDidTargetExist(true);
        bool threw = false;
        try {
            SymlinkWorkItem(data).run();
        } catch (const SC_Exc& e) {
            threw = true;
            EXPECT_EQ(e.syscall(), "readlink");
        }
        EXPECT_EQ(threw, c.fails);
        char buf[64] = {};
        ASSERT_GT(::readlink((tgt_ / "l").c_str(), buf, sizeof buf - 1), 0);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST_F(Trees, AHardLinkReplacesTheTargetOnlyWhenItsFirstLinkIsThere) {
    // The first link's copy may have failed and left nothing to link to: the target's own
    // file then stays.
    write(tgt_ / "first", "copied");
    const struct {
        const char* existing;
        const char* expected;  // the target's content afterwards
        bool fails;
    } cases[] = {{"first", "copied", false}, {"never-copied", "old file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        fs::remove(tgt_ / "second");
        write(tgt_ / "second", "old file");
        FileMetadata md;
        md.fileType = FileMetadata::TypeFile;
        md.level = FileMetadata::BasicMetadata;
        auto data = std::make_shared<WorkItemData>(src_ / "second", tgt_ / "second", std::make_shared<File>(src_ / "second"),
                                                   std::make_shared<File>(tgt_ / "second"), md, FileMetadata());
        data->setDidTargetExist(true);
        bool threw = false;
        try {
            HardlinkWorkItem(data, tgt_ / c.existing).run();
        } catch (const SC_Exc& e) {
            threw = true;
            EXPECT_EQ(e.error(), ENOENT);
        }
        EXPECT_EQ(threw, c.fails);
        EXPECT_EQ(read(tgt_ / "second"), c.expected);
    }
}

namespace {

void putFile(const fs::path& p, const std::string& text) {
    std::ofstream(p.string(), std::ios::binary | std::ios::trunc) << text;
}

void failClosesOf(const std::string& path) {
    std::lock_guard<std::mutex> g(closeFailMutex);
    closeFailPath = path;
}

}  // namespace

// The handles a file's copy wrote through are closed by its last step: a close that fails
// fails the file, and the target is left marked for the next copy, not stamped as done.
TEST_F(Trees, AFailedCloseOfTheWrittenTargetFailsTheFile) {
    for (int written : {1, 2}) {
        const fs::path src = src_ / "f", tgt = tgt_ / "f";
        putFile(src, "the data");
        putFile(tgt, "the data");
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, src.c_str(), times, 0));
        FileMetadata md;
        ASSERT_TRUE(md.loadBasic(src, FileMetadata::DefaultLoadFlags, IOTimer()));
        auto data = std::make_shared<WorkItemData>(src, tgt, std::make_shared<File>(src), std::make_shared<File>(tgt), md,
                                                   FileMetadata());
        {
            // The copy's handles, given back open.
            std::vector<FileProxy> leases;
            for (int i = 0; i < written; ++i) {
                leases.push_back(data->getTargetWrite());
                ASSERT_TRUE(leases.back()->open(File::ReadWrite, File::OpenExisting, 0, IOTimer()));
            }
        }
        failClosesOf(tgt.string());
        bool failed = false;
        try {
            UpdateMetadataWorkItem(data).run();
        } catch (const SC_Exc& e) {
            failed = true;
            EXPECT_TRUE(e.isWriteError()) << e.what();  // the run ends with the write code
            EXPECT_NE(std::string(e.what()).find("close"), std::string::npos) << e.what();
        }
        failClosesOf("");
        EXPECT_TRUE(failed) << written << " handles";
        struct stat st;
        ASSERT_EQ(0, ::stat(tgt.c_str(), &st));
        EXPECT_LE(st.st_mtime, 1) << written << " handles: the target looks complete";
        fs::remove(src);
        fs::remove(tgt);
    }
}

// A range of bits is set whole or refused whole, also where its end lies past 64 bits.
TEST(AtomicBitmapTest, SetsARangeWholeOrRefusesIt) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t first, count;
        bool refused;
    } cases[] = {
        {0, 130, false}, {63, 2, false}, {129, 1, false}, {0, 0, false},   {130, 0, true},
        {129, 2, true},  {0, 131, true}, {5, kMax, true}, {1, kMax, true}, {kMax, 2, true},
    };
    for (const Case& c : cases) {
        AtomicBitmap bits;
        bits.init(size_t(130));
        if (c.refused) {
            EXPECT_THROW(bits.setBits(c.first, c.count, true), std::out_of_range) << c.first << "+" << c.count;
            for (uint64_t b = 0; b < 130; ++b) EXPECT_FALSE(bits.getBit(b)) << b;
            continue;
        }
        bits.setBits(c.first, c.count, true);
        for (uint64_t b = 0; b < 130; ++b)
            EXPECT_EQ(bits.getBit(b), b >= c.first && b - c.first < c.count) << c.first << "+" << c.count << " bit " << b;
    }
}
