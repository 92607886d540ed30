// The change analysis: which work items, in which order, for each kind of difference.

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>
#include <typeinfo>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/FileAnalyzer.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using driver_test::TempDir;
using driver_test::writeFile;

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

std::vector<std::string> kinds(const std::vector<WorkItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        std::string n = typeid(*i).name();
        while (!n.empty() && isdigit(static_cast<unsigned char>(n[0]))) n.erase(0, 1);
        out.push_back(n);
    }
    return out;
}

// Every item depends on the one before it.
bool isChain(const std::vector<WorkItemPtr>& items) {
    for (size_t i = 1; i < items.size(); ++i)
        if (!items[i]->getDependencies().count(items[i - 1]->getId())) return false;
    return true;
}

class Analyzer : public ::testing::Test {
protected:
    void SetUp() override {
        config().props().chunk_size_ = 8192;
        config().props().min_split_size_ = 8192;
        config().props().verify_copy_ = false;
        src_ = dir_ / "src";
        dst_ = dir_ / "dst";
        boost::filesystem::create_directories(src_);
        boost::filesystem::create_directories(dst_);
    }
    void TearDown() override { KeldoraSingleton<HardlinkMap>::free(); }
    KdrError analyze(const std::string& name, int flags = 0) {
        return FileAnalyzer::analyze(items_, src_ + "/" + name, dst_ + "/" + name, op_, flags);
    }
    TempDir dir_;
    std::string src_, dst_;
    std::vector<WorkItemPtr> items_;
    AnalyzeOp op_ = NoChange;
};

}  // namespace

TEST_F(Analyzer, NewEntriesOfEachKind) {
    writeFile(src_ + "/f", "small");
    boost::filesystem::create_directory(src_ + "/d");
    ASSERT_EQ(::symlink("f", (src_ + "/l").c_str()), 0);
    ASSERT_EQ(::mkfifo((src_ + "/p").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> items;
    } cases[] = {
        {"f", {"CreateFileWorkItem", "CopyBlocksWorkItem", "UpdateMetadataWorkItem"}},
        {"d", {"CreateDirWorkItem", "UpdateMetadataWorkItem"}},
        {"l", {"SymlinkWorkItem", "UpdateMetadataWorkItem"}},
        {"p", {"FifoWorkItem", "UpdateMetadataWorkItem"}},
    };
    for (const Case& c : cases) {
        KdrError r = analyze(c.name);
        EXPECT_EQ(r.error(), 0) << c.name;
        EXPECT_EQ(op_, ContentChange) << c.name;  // the lookup found no target
        EXPECT_EQ(kinds(items_), c.items) << c.name;
        EXPECT_TRUE(isChain(items_)) << c.name;
    }
    EXPECT_EQ(analyze("f", FileAnalyzer::TargetDoesNotExist).error(), -1);
    EXPECT_EQ(op_, Create);
    EXPECT_EQ(analyze("missing").error(), 28);

    config().props().verify_copy_ = true;  // verification adds its items to the chain
    analyze("f");
    EXPECT_EQ(kinds(items_), (std::vector<std::string>{"CreateFileWorkItem", "CopyBlocksWorkItem", "VerifyBlocksWorkItem",
                                                       "VerifyAnalyzerWorkItem", "UpdateMetadataWorkItem"}));
}

TEST_F(Analyzer, LargeFilesAreSplitIntoIndependentRanges) {
    config().props().verify_copy_ = true;
    writeFile(src_ + "/big", std::string(3 * 8192 + 1, 'x'));
    analyze("big");
    ASSERT_EQ(items_.size(), 1 + 4 * 2 + 1 + 1u);
    const WorkItemId_t create = items_[0]->getId();
    for (size_t i = 1; i <= 8; i += 2) {
        auto* copy = dynamic_cast<CopyBlocksWorkItem*>(items_[i].get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->offset(), (i - 1) / 2 * 8192u);
        EXPECT_EQ(copy->length(), i == 7 ? 1u : 8192u);
        EXPECT_EQ(items_[i]->getDependencies(), std::set<WorkItemId_t>{create});
        EXPECT_EQ(items_[i + 1]->getDependencies(), (std::set<WorkItemId_t>{create, items_[i]->getId()}));
    }
    EXPECT_EQ(items_[9]->getDependencies().size(), 8u);  // the analyzer joins every range
    EXPECT_TRUE(items_[10]->getDependencies().count(items_[9]->getId()));
}

TEST_F(Analyzer, ExistingTargetsByDifference) {
    writeFile(src_ + "/same", "abc");
    boost::filesystem::copy_file(src_ + "/same", dst_ + "/same");
    struct stat st;
    ASSERT_EQ(::stat((src_ + "/same").c_str(), &st), 0);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dst_ + "/same").c_str(), ts, 0), 0);
    EXPECT_EQ(analyze("same").error(), 0);
    EXPECT_TRUE(items_.empty());
    EXPECT_EQ(op_, NoChange);

    ASSERT_EQ(::chmod((dst_ + "/same").c_str(), 0600), 0);  // metadata only
    analyze("same");
    EXPECT_EQ(kinds(items_), std::vector<std::string>{"UpdateMetadataWorkItem"});
    EXPECT_EQ(op_, MetadataChange);

    boost::filesystem::create_directory(src_ + "/dir");  // unchanged directory, then forced
    boost::filesystem::create_directory(dst_ + "/dir");
    ASSERT_EQ(::chmod((dst_ + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((src_ + "/dir").c_str(), 0755), 0);
    analyze("dir", FileAnalyzer::NoDirMetadataUpdate | FileAnalyzer::ForceCopy);
    EXPECT_TRUE(items_.empty());
    analyze("dir", FileAnalyzer::ForceCopy | FileAnalyzer::OnlyDirMetadataUpdate);
    EXPECT_EQ(kinds(items_), std::vector<std::string>{"UpdateMetadataWorkItem"});

    // A file replaced by a directory: the target goes first.
    boost::filesystem::create_directory(src_ + "/was_file");
    writeFile(dst_ + "/was_file", "old");
    EXPECT_EQ(analyze("was_file").error(), -1);
    EXPECT_EQ(kinds(items_), (std::vector<std::string>{"DeleteWorkItem", "CreateDirWorkItem", "UpdateMetadataWorkItem"}));
    EXPECT_TRUE(isChain(items_));
    EXPECT_EQ(items_[0]->getWorkItemData(), items_[2]->getWorkItemData());
    EXPECT_FALSE(items_[2]->getWorkItemData()->didTargetExist());
    EXPECT_EQ(op_, ContentChange);
}

// A link's times cannot be set on the target, so its age there is that of its copy: a link
// text changed without a change of length is seen by the text itself, also when the source
// link is older than the copy (changed while the last run went on, or an image restored
// over a live link).
TEST_F(Analyzer, ALinkWhoseTextChangedIsCopiedWhateverItsAge) {
    struct Case {
        const char* name;
        const char* sourceText;
        const char* targetText;
        long sourceAge;  // seconds before the target link's time
        bool copied;
    } cases[] = {
        {"same length, source older", "v1.2.4", "v1.2.3", 3600, true},
        {"same length, source newer", "v1.2.4", "v1.2.3", -3600, true},
        {"other length, source older", "v1.2.10", "v1.2.3", 3600, true},
        {"same text, source older", "v1.2.3", "v1.2.3", 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = src_ + "/l", t = dst_ + "/l";
        ::unlink(s.c_str());
        ::unlink(t.c_str());
        ASSERT_EQ(::symlink(c.sourceText, s.c_str()), 0);
        ASSERT_EQ(::symlink(c.targetText, t.c_str()), 0);
        struct stat st;
        ASSERT_EQ(::lstat(t.c_str(), &st), 0);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[0].tv_sec -= c.sourceAge;
        times[1].tv_sec -= c.sourceAge;
        ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(analyze("l").error(), 0);
        if (c.copied) {
            EXPECT_EQ(kinds(items_), (std::vector<std::string>{"SymlinkWorkItem", "UpdateMetadataWorkItem"}));
            EXPECT_EQ(op_, ContentChange);
        } else {
            EXPECT_TRUE(items_.empty());
            EXPECT_EQ(op_, NoChange);
        }
    }
}

TEST_F(Analyzer, LaterHardLinksLinkToTheFirstCopy) {
    writeFile(src_ + "/one", "linked");
    ASSERT_EQ(::link((src_ + "/one").c_str(), (src_ + "/two").c_str()), 0);
    analyze("one");
    ASSERT_EQ(kinds(items_).back(), "UpdateMetadataWorkItem");
    const WorkItemId_t firstUpdate = items_.back()->getId();
    items_.clear();  // the first link's items complete
    analyze("two");
    ASSERT_EQ(kinds(items_), std::vector<std::string>{"HardlinkWorkItem"});
    auto* link = dynamic_cast<HardlinkWorkItem*>(items_[0].get());
    EXPECT_EQ(link->existingFile(), dst_ + "/one");
    EXPECT_TRUE(items_[0]->getDependencies().count(firstUpdate));
}

TEST_F(Analyzer, QueueFormAddsDependenciesAndRefusesOnAClosedQueue) {
    writeFile(src_ + "/f", "x");
    auto q = std::make_shared<WorkQueue>(10);
    std::vector<WorkItemId_t> ids;
    FileMetadata sm, tm;
    KdrError r = FileAnalyzer::analyze(q, {12345}, ids, src_ + "/f", dst_ + "/f", sm, tm, op_, 0);
    EXPECT_EQ(r.error(), 0);
    EXPECT_EQ(ids.size(), 3u);
    WorkItemPtr first;
    ASSERT_TRUE(q->take(first));
    EXPECT_TRUE(first->getDependencies().count(12345));
    EXPECT_TRUE(FileAnalyzer::deleted(q, ids, dst_ + "/gone"));
    EXPECT_EQ(ids.size(), 4u);
    q->close();
    FileMetadata sm2, tm2;
    EXPECT_EQ(FileAnalyzer::analyze(q, {}, ids, src_ + "/f", dst_ + "/f", sm2, tm2, op_, 0).error(), 46);
    EXPECT_FALSE(FileAnalyzer::deleted(q, ids, dst_ + "/gone"));
    EXPECT_EQ(ids.size(), 4u);
}

// A small file new on the target, opened in the folder its status was read through: its
// open leaves the check that it is the entry judged to the status read of its metadata
// step. Another file put in its place before the open never leaves its content under the
// judged name, nor gets metadata there; a target that existed is still checked at the open.
TEST_F(Analyzer, ASmallNewFileReadInItsFolderIsTheEntryJudgedOrFails) {
    enum Replaced { None, ByRootsFile, ByAFifo };
    struct Case {
        const char* name;
        Replaced replaced;   // what her file is replaced by, between its status read and its open
        bool targetExisted;  // an older copy of hers is on the target
        bool closedEarly;    // the analysis's handle is closed before the metadata step
    } cases[] = {
        {"untouched", None, false, false},
        {"replaced before the open", ByRootsFile, false, false},
        {"untouched, its first handle closed unchecked", None, false, true},
        {"replaced, the target there before", ByRootsFile, true, false},
        // A FIFO with no writer would hold a blocking open, and the run, for ever.
        {"replaced by a FIFO before the open", ByAFifo, false, false},
        {"replaced by a FIFO, the target there before", ByAFifo, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(src_);
        boost::filesystem::remove_all(dst_);
        boost::filesystem::create_directories(src_);
        boost::filesystem::create_directories(dst_);
        writeFile(src_ + "/f", "her text\n");
        ASSERT_EQ(::chmod((src_ + "/f").c_str(), 0644), 0);
        writeFile(src_ + "/root", "root's own\n");
        ASSERT_EQ(::chmod((src_ + "/root").c_str(), 0600), 0);
        if (c.targetExisted) {
            writeFile(dst_ + "/f", "old");
            ASSERT_EQ(::chmod((dst_ + "/f").c_str(), 0644), 0);
        }
        const int folder = ::open(src_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        FileMetadata smd, tmd;
        ASSERT_TRUE(smd.loadBasicAt(folder, "f", src_ + "/f", FileMetadata::DontThrowOnFailure, IOTimer()));
        if (c.targetExisted) {
            ASSERT_TRUE(tmd.loadBasicAt(AT_FDCWD, (dst_ + "/f").c_str(), dst_ + "/f", FileMetadata::DontThrowOnFailure,
                                        IOTimer()));
        }
        if (c.replaced == ByRootsFile) {
            ASSERT_EQ(::rename((src_ + "/root").c_str(), (src_ + "/f").c_str()), 0);
        } else if (c.replaced == ByAFifo) {
            ASSERT_EQ(::mkfifo((src_ + "/p").c_str(), 0644), 0);
            ASSERT_EQ(::rename((src_ + "/p").c_str(), (src_ + "/f").c_str()), 0);
        }
        // Should an open wait on the FIFO, a writer comes after two seconds and frees it.
        std::atomic<bool> done{false}, rescued{false};
        std::thread rescue([&] {
            for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done.load() || c.replaced != ByAFifo) return;
            const int w = ::open((src_ + "/f").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                rescued = true;
                ::close(w);
            }
        });
        items_.clear();
        const KdrError r = FileAnalyzer::analyze(items_, src_ + "/f", dst_ + "/f", smd, tmd, op_,
                                                 c.targetExisted ? 0 : FileAnalyzer::TargetDoesNotExist, folder, "f");
        ::close(folder);
        int failure = 0;
        bool lastFailed = false;
        if (!c.targetExisted && r.error() <= 0) {
            ASSERT_EQ(kinds(items_), (std::vector<std::string>{"CreateFileWorkItem", "CopyBlocksWorkItem",
                                                               "UpdateMetadataWorkItem"}));
            if (c.closedEarly) items_.front()->getWorkItemData()->getSourceRead()->close();
            for (const WorkItemPtr& item : items_) {
                try {
                    item->run();
                } catch (const SC_Exc& e) {
                    // A step failed in a live tree is passed over and the file's next steps run.
                    failure = e.error();
                    lastFailed = item == items_.back();
                    if (c.replaced != ByAFifo) {
                        EXPECT_TRUE(lastFailed) << e.what();
                    }
                }
            }
        }
        done = true;
        rescue.join();
        EXPECT_FALSE(rescued.load()) << "an open waited on the FIFO put in her file's place";
        if (c.targetExisted) {
            EXPECT_EQ(r.error(), 28);  // refused at the open: nothing is written into her old copy
            EXPECT_EQ(driver_test::readFile(dst_ + "/f"), "old");
            continue;
        }
        ASSERT_LE(r.error(), 0);
        struct stat st;
        ASSERT_EQ(::stat((dst_ + "/f").c_str(), &st), 0);
        if (c.replaced != None || c.closedEarly) {
            if (c.replaced != ByAFifo) {
                EXPECT_EQ(failure, ESTALE);
            }
            EXPECT_NE(failure, 0);
            EXPECT_EQ(st.st_size, 0);  // what was read is not kept under the judged name
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(failure, 0);
            EXPECT_EQ(driver_test::readFile(dst_ + "/f"), "her text\n");
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

// Any chunk size splits a file into ranges that cover it once, in order, also where a file
// read unbuffered rounds the chunk up to whole 4096-byte blocks near the top of 64 bits. The
// analysis runs in a child with an alarm, so that one that never ends fails the case.
TEST_F(Analyzer, EveryChunkSizeSplitsAFileIntoRangesThatCoverIt) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t size = 3 * 8192 + 1;
    writeFile(src_ + "/big", std::string(size, 'x'));
    const uint64_t directIo = config().props().direct_io_threshold_;
    struct Case {
        uint64_t chunk;
        bool unbuffered;
        size_t ranges;
    } cases[] = {
        {8192, false, 4},        {8192, true, 4},        {5000, false, 5},       {5000, true, 4},
        {kMax - 4095, false, 1}, {kMax - 4095, true, 1}, {kMax - 4094, true, 1}, {kMax, false, 1},
        {kMax, true, 1},
    };
    for (const Case& c : cases) {
        config().props().chunk_size_ = c.chunk;
        config().props().direct_io_threshold_ = c.unbuffered ? 0 : kMax;
        EXPECT_EXIT(
            {
                ::alarm(5);
                analyze("big");
                uint64_t next = 0;
                size_t ranges = 0;
                for (const WorkItemPtr& i : items_) {
                    auto* copy = dynamic_cast<CopyBlocksWorkItem*>(i.get());
                    if (!copy) continue;
                    if (copy->offset() != next || copy->length() == 0) std::_Exit(2);
                    next += copy->length();
                    ++ranges;
                }
                std::_Exit(next == size && ranges == c.ranges ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << "chunk " << c.chunk << (c.unbuffered ? " unbuffered" : " buffered");
        KeldoraSingleton<HardlinkMap>::free();
    }
    config().props().direct_io_threshold_ = directIo;
}

TEST_F(Analyzer, AFileOfVeryManyChunksIsSplitIntoFewerLargerRanges) {
    // The items of a file's ranges are all made before they are queued: a 4096-byte chunk
    // would make hundreds of thousands of them for a file of a gibibyte.
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t chunk;
        size_t ranges;  // 0: no more than 4096, each a whole number of blocks
    } cases[] = {
        {"a chunk that gives 4096 ranges is kept", 16 << 20, 4096, 4096},
        {"one byte more", (16 << 20) + 1, 4096, 0},
        {"a gibibyte in chunks of 4096", 1 << 30, 4096, 0},
        {"a gibibyte in chunks of 5000", 1 << 30, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("sparse") + std::to_string(&c - cases);
        std::ofstream(src_ + "/" + name).close();
        ASSERT_EQ(::truncate((src_ + "/" + name).c_str(), static_cast<off_t>(c.size)), 0);
        config().props().chunk_size_ = c.chunk;
        analyze(name);
        uint64_t next = 0;
        size_t ranges = 0;
        bool blocks = true;
        for (const WorkItemPtr& i : items_) {
            auto* copy = dynamic_cast<CopyBlocksWorkItem*>(i.get());
            if (!copy) continue;
            EXPECT_EQ(copy->offset(), next);
            if (next + copy->length() < c.size && (copy->length() % 4096 != 0 || copy->length() < c.chunk))
                blocks = false;
            next += copy->length();
            ++ranges;
        }
        items_.clear();
        KeldoraSingleton<HardlinkMap>::free();
        EXPECT_EQ(next, c.size);
        if (c.ranges)
            EXPECT_EQ(ranges, c.ranges);
        else
            EXPECT_LE(ranges, 4096u);
        EXPECT_TRUE(blocks) << "a range other than the last is not whole blocks of at least the chunk";
    }
    config().props().chunk_size_ = 8192;
}

// In a restore into a live tree the owner of a folder can put a link to another file (same
// file system, any owner) in place of an entry between its status read and its open: none
// of the copy, its mode or its owner may reach that other file.
TEST_F(Analyzer, AnEntrySwappedForALinkToAnotherFileAfterItsStatusRead) {
    const struct {
        const char* name;
        const char* source;
        mode_t sourceMode;
    } cases[] = {
        {"content", "new and longer content", 0644},
        {"mode only", "old content", 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = dir_ / "elsewhere/victim";
        boost::filesystem::create_directories(dir_ / "elsewhere");
        writeFile(victim, "victim data");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        writeFile(src_ + "/x", c.source);
        ASSERT_EQ(::chmod((src_ + "/x").c_str(), c.sourceMode), 0);
        writeFile(dst_ + "/x", "old content");
        ASSERT_EQ(::chmod((dst_ + "/x").c_str(), 0644), 0);
        FileMetadata smd, tmd;
        ASSERT_TRUE(smd.loadBasic(src_ + "/x", FileMetadata::DefaultLoadFlags, IOTimer()));
        ASSERT_TRUE(tmd.loadBasic(dst_ + "/x", FileMetadata::DefaultLoadFlags, IOTimer()));
        ASSERT_EQ(::unlink((dst_ + "/x").c_str()), 0);
        ASSERT_EQ(::link(victim.c_str(), (dst_ + "/x").c_str()), 0);

        items_.clear();
        const KdrError r = FileAnalyzer::analyze(items_, src_ + "/x", dst_ + "/x", smd, tmd, op_, 0);
        try {
            for (const WorkItemPtr& item : items_) {
                item->run();
                item->complete();
            }
        } catch (const std::exception&) {
            // failing is one sound outcome; writing into the other file is not
        }
        items_.clear();
        EXPECT_EQ(r.error(), 29);  // the target could not be opened as judged
        EXPECT_EQ(driver_test::readFile(victim), "victim data");
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        boost::filesystem::remove(dst_ + "/x");
        boost::filesystem::remove(victim);
    }
}
