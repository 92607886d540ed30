// The copy engine end to end: the real executable copies, updates, prunes and verifies
// small trees and image files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/tests/GzipTestSupport.h"
#include "zadozirad/src/tests/ReadWatch.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"
#include "zadozirad/src/tests/ImmutableFolder.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ZadozIradEngine.*");

namespace fs = boost::filesystem;
using driver_test::readFile;
using driver_test::TempDir;
using driver_test::writeFile;

namespace {

const std::string kEngine = std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src/zadozirad";

bool privateRoots() {
    static int state = -1;
    if (state < 0) state = enterPrivateRoots() ? 1 : 0;
    return state == 1;
}

// Starts the engine with its output going to `outFd`; `inChild` runs just before the exec.
pid_t spawnEngine(const std::vector<std::string>& args, int outFd, const std::function<void()>& inChild = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (inChild) inChild();
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        std::vector<std::string> all = {kEngine};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(kEngine.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int exitStatus(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs the engine and returns its exit status; its output goes to `log`.
int runEngine(const std::vector<std::string>& args, std::string* log = nullptr,
              const std::function<void()>& inChild = {}) {
    char tmpl[] = "/tmp/zadozirad_engine_out_XXXXXX";
    int fd = ::mkstemp(tmpl);
    const int rc = exitStatus(spawnEngine(args, fd, inChild));
    ::close(fd);
    if (log) *log = readFile(tmpl);
    ::unlink(tmpl);
    return rc;
}

// The whole content of `name` below the directory `dirfd`.
std::string readAt(int dirfd, const char* name) {
    std::string data;
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
}

// Walks the directory `dirfd` (closed here) below the relative name `rel`, one descriptor
// per level, so that paths longer than PATH_MAX are described as well.
void describeDir(int dirfd, const std::string& rel, std::map<std::string, std::string>& out,
                 std::map<std::pair<dev_t, ino_t>, std::string>& inodes) {
    DIR* dir = ::fdopendir(dirfd);
    ASSERT_NE(dir, nullptr) << rel;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || (rel.empty() && n == ".keldora")) continue;
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string path = rel + "/" + n;
        struct stat st;
        EXPECT_EQ(::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        const std::string mtime = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            d += " size=" + std::to_string(st.st_size) + " mtime=" + mtime +
                 " data=" + std::to_string(std::hash<std::string>()(readAt(::dirfd(dir), n.c_str())));
            auto ino = inodes.find({st.st_dev, st.st_ino});
            if (ino != inodes.end())
                d += " linked-to=" + ino->second;
            else
                inodes[{st.st_dev, st.st_ino}] = path;
        } else if (S_ISDIR(st.st_mode)) {
            d += " mtime=" + mtime;
        } else if (S_ISLNK(st.st_mode)) {
            char text[4097];
            ssize_t len = ::readlinkat(::dirfd(dir), n.c_str(), text, sizeof text - 1);
            d += " -> " + std::string(text, len > 0 ? static_cast<size_t>(len) : 0);
        } else if (S_ISFIFO(st.st_mode)) {
            d += " fifo mtime=" + std::to_string(st.st_mtim.tv_sec);
        }
        out[path] = d;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            EXPECT_GE(sub, 0) << path;
            if (sub >= 0) describeDir(sub, path, out, inodes);
        }
    }
    ::closedir(dir);
}

// One line per entry below `root`: type, mode, owner, size, modification time (not for
// links), content or link text, and which earlier entry it shares an inode with.
std::map<std::string, std::string> signature(const std::string& root) {
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << root;
    if (fd >= 0) describeDir(fd, "", out, inodes);
    return out;
}

// Removes the entry `name` of `dirfd` and everything below it one level at a time, for
// trees too deep to remove by path.
void removeTreeAt(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = ::fdopendir(fd);
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        for (const std::string& n : names)
            if (::unlinkat(::dirfd(dir), n.c_str(), 0) != 0) removeTreeAt(::dirfd(dir), n.c_str());
        ::closedir(dir);
    }
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Entries below `root` whose path (relative, with a leading "/") lies at or below one of
// `skipped` are left out of the comparison.
void expectSameTree(const std::string& a, const std::string& b, const std::vector<std::string>& skipped = {}) {
    auto sa = signature(a), sb = signature(b);
    for (auto* m : {&sa, &sb})
        for (auto it = m->begin(); it != m->end();) {
            bool skip = false;
            for (const std::string& s : skipped)
                skip = skip || it->first == s || it->first.compare(0, s.size() + 1, s + "/") == 0;
            it = skip ? m->erase(it) : std::next(it);
        }
    for (const auto& e : sa) {
        auto it = sb.find(e.first);
        if (it == sb.end())
            ADD_FAILURE() << "missing on target: " << e.first;
        else
            EXPECT_EQ(e.second, it->second) << e.first;
    }
    for (const auto& e : sb)
        if (!sa.count(e.first)) ADD_FAILURE() << "extra on target: " << e.first;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void setTimes(const std::string& p, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Offset of the first byte where the file at `path` differs from `expected` (a shorter or
// longer file differs at the end of the shorter one); npos when they are equal.
size_t firstDifference(const std::string& path, const std::string& expected) {
    const std::string got = readFile(path);
    const size_t n = std::min(got.size(), expected.size());
    for (size_t i = 0; i < n; ++i)
        if (got[i] != expected[i]) return i;
    return got.size() == expected.size() ? std::string::npos : n;
}

// Runs `change` just before the `nth` read of a file by another process gets its data;
// `change` answers whether it changed the file.
class ChangeOnRead {
public:
    ChangeOnRead(const std::string& path, int nth, std::function<bool()> change)
        : nth_(nth), change_(std::move(change)), watch_({path}, [this](int n) {
              if (!changed_ && n == nth_) changed_ = change_();
          }) {}
    bool ready() const { return watch_.ready(); }
    bool changed() const { return changed_; }

private:
    const int nth_;
    const std::function<bool()> change_;
    bool changed_ = false;
    ReadWatch watch_;  // last: it stops before the rest goes
};

// Cuts a file to `size` bytes just before the first read of it gets its data, so that the
// reader meets the end of the file in the middle of its request.
class ShrinkOnFirstRead : public ChangeOnRead {
public:
    ShrinkOnFirstRead(const std::string& path, off_t size)
        : ChangeOnRead(path, 1, [path, size] { return ::truncate(path.c_str(), size) == 0; }) {}
    bool shrunk() const { return changed(); }
};

class ZadozIradEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateRoots()) GTEST_SKIP() << "needs root for a private mount namespace";
        src_ = dir_ / "src";
        stage_ = dir_ / "stage";
        fs::create_directories(stage_);
    }

    // Every kind of entry the engine reproduces; directory times set last.
    void makeTree() {
        fs::create_directories(src_ + "/d1/d2/d3");
        fs::create_directories(src_ + "/empty");
        writeFile(src_ + "/zero", "");
        writeFile(src_ + "/small", "small file");
        writeFile(src_ + "/d1/pieces", randomBytes(1300000, 1));         // several 512 KiB pieces
        writeFile(src_ + "/d1/d2/split", randomBytes(2621440 + 77, 2));  // several ranges with the chunk options
        writeFile(src_ + "/d1/d2/d3/deep", "deep");
        writeFile(src_ + "/linked", "one inode, three names");
        ASSERT_EQ(::link((src_ + "/linked").c_str(), (src_ + "/d1/second").c_str()), 0);
        ASSERT_EQ(::link((src_ + "/linked").c_str(), (src_ + "/d1/d2/third").c_str()), 0);
        ASSERT_EQ(::symlink("small", (src_ + "/sym").c_str()), 0);
        ASSERT_EQ(::symlink("../nowhere", (src_ + "/d1/dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo((src_ + "/d1/fifo").c_str(), 0640), 0);
        ASSERT_EQ(::chmod((src_ + "/small").c_str(), 0604), 0);
        ASSERT_EQ(::chmod((src_ + "/d1/d2").c_str(), 0750), 0);
        ASSERT_EQ(::chown((src_ + "/small").c_str(), 1234, 5678), 0);
        time_t t = 1500000000;
        for (const char* f : {"/zero", "/small", "/d1/pieces", "/d1/d2/split", "/d1/d2/d3/deep", "/linked", "/d1/fifo"})
            setTimes(src_ + f, t += 1000);
        for (const char* d : {"/d1/d2/d3", "/d1/d2", "/d1", "/empty"}) setTimes(src_ + d, t += 1000);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> v = {"--source", src_, "--target", stage_, "--chunk-size", "1048576",
                                      "--min-split-size", "1048576"};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }

    TempDir dir_;
    std::string src_, stage_;
};

}  // namespace

TEST_F(ZadozIradEngine, FullCopyReproducesEveryEntryKindInDependencyOrder) {
    makeTree();
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    // Directory times equal the source's although their entries were written later, and
    // the later names of the hard-linked file share the first name's inode.
    expectSameTree(src_, stage_);
    struct stat a, b;
    ASSERT_EQ(::lstat((stage_ + "/linked").c_str(), &a), 0);
    ASSERT_EQ(::lstat((stage_ + "/d1/d2/third").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 3u);
}

TEST_F(ZadozIradEngine, SecondRunBringsAChangedTargetInLine) {
    makeTree();
    ASSERT_EQ(runEngine(args()), 0);
    // Changes of every kind on the source, and junk on the target.
    writeFile(src_ + "/small", "changed content, longer");
    writeFile(src_ + "/d1/d2/split", "now shorter");
    ASSERT_EQ(::chmod((src_ + "/d1/pieces").c_str(), 0600), 0);
    fs::remove_all(src_ + "/d1/d2/d3");
    fs::remove(src_ + "/zero");
    fs::create_directory(src_ + "/zero");  // a file replaced by a directory
    writeFile(src_ + "/zero/inside", "x");
    fs::remove(src_ + "/sym");
    ASSERT_EQ(::symlink("d1", (src_ + "/sym").c_str()), 0);
    fs::create_directories(stage_ + "/junk/deeper");
    writeFile(stage_ + "/junk/deeper/file", "not on the source");
    setTimes(src_ + "/d1/d2", 1600000000);
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    expectSameTree(src_, stage_);

    // Nothing changed: a third run leaves the target as it is.
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    expectSameTree(src_, stage_);
}

TEST_F(ZadozIradEngine, CopyStrategiesGiveIdenticalTargets) {
    makeTree();
    const std::string pooled = dir_ / "pooled";
    fs::create_directories(pooled);
    ASSERT_EQ(runEngine(args({"--copy-blocks", "simple"})), 0);
    std::vector<std::string> a = {"--source", src_, "--target", pooled, "--copy-blocks", "threadpool",
                                  "--chunk-size", "1048576", "--min-split-size", "1048576"};
    ASSERT_EQ(runEngine(a), 0);
    expectSameTree(src_, stage_);
    expectSameTree(src_, pooled);

    // Low-splash over a target that differs in places: both strategies repair it.
    std::string data = readFile(src_ + "/d1/pieces");
    data[700000] ^= 0x55;
    writeFile(src_ + "/d1/pieces", data);
    setTimes(src_ + "/d1/pieces", 1700000000);
    ASSERT_EQ(runEngine(args({"--low-splash"})), 0);
    a.push_back("--low-splash");
    ASSERT_EQ(runEngine(a), 0);
    expectSameTree(src_, stage_);
    expectSameTree(src_, pooled);
}

TEST_F(ZadozIradEngine, AFileCopiedInRangesCountsOnceInTheSummary) {
    // Six ranges of one file on eight workers, with each strategy and style: the summary
    // counts three files, whatever order their ranges complete in.
    fs::create_directories(src_);
    writeFile(src_ + "/big", randomBytes(5 * 1048576 + 77, 7));
    writeFile(src_ + "/exact", randomBytes(1048576, 8));
    writeFile(src_ + "/small", "small");
    const uint64_t bytes = 6 * 1048576 + 77 + 5;
    const std::vector<std::vector<std::string>> variants = {
        {}, {"--copy-blocks", "threadpool"}, {"--verify"}, {"--low-splash"}, {"--low-splash", "--copy-blocks", "threadpool"}};
    time_t changed = 1700000000;
    for (const auto& v : variants) {
        SCOPED_TRACE(::testing::PrintToString(v));
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        std::vector<std::string> a = args({"--io-threads", "8"});
        a.insert(a.end(), v.begin(), v.end());
        std::string log;
        ASSERT_EQ(runEngine(a, &log), 0) << log;
        EXPECT_NE(log.find("Copied 3 files (" + std::to_string(bytes) + " bytes)"), std::string::npos) << log;
        expectSameTree(src_, stage_);
        // One range of the big file changed: the file is counted once again.
        std::string data = readFile(src_ + "/big");
        data[3 * 1048576 + 5] ^= 0x5a;
        writeFile(src_ + "/big", data);
        setTimes(src_ + "/big", ++changed);
        ASSERT_EQ(runEngine(a, &log), 0) << log;
        EXPECT_NE(log.find("Copied 1 files ("), std::string::npos) << log;
        expectSameTree(src_, stage_);
    }
}

TEST_F(ZadozIradEngine, FullQueueWithOneWorkerDoesNotDeadlock) {
    // Far more items than the queue holds, and every file of a directory ahead of the
    // directory's own update.
    for (int d = 0; d < 4; ++d) {
        fs::create_directories(src_ + "/dir" + std::to_string(d));
        for (int f = 0; f < 150; ++f) writeFile(src_ + "/dir" + std::to_string(d) + "/f" + std::to_string(f), "x");
    }
    std::string log;
    ASSERT_EQ(runEngine(args({"--io-threads", "1", "--scan-threads", "1", "--stat-threads", "1"}), &log), 0) << log;
    expectSameTree(src_, stage_);
}

TEST_F(ZadozIradEngine, BlockCopyOfAnImageWithAndWithoutZeroSkipping) {
    // 3 MiB: data, a zero megabyte, data.
    const std::string image = dir_ / "source.img";
    std::string content = randomBytes(1048576, 7) + std::string(1048576, '\0') + randomBytes(1048576, 8);
    writeFile(image, content);
    const std::string target = dir_ / "target.img";
    writeFile(target, std::string(content.size(), '\0'));
    std::string log;
    ASSERT_EQ(runEngine({"--block-device-copy", "--source", image, "--target", target, "--verify"}, &log), 0) << log;
    EXPECT_EQ(readFile(target), content);

    // Skipping zeros onto a zeroed target gives the same image.
    writeFile(target, std::string(content.size(), '\0'));
    ASSERT_EQ(runEngine({"--block-device-copy", "--zero-copy-target", "--source", image, "--target", target, "--verify"},
                        &log),
              0)
        << log;
    EXPECT_EQ(readFile(target), content);

    // Onto a target that is not zero the skipped megabyte stays wrong, and verification
    // ends the run with the verification exit code.
    writeFile(target, std::string(content.size(), '\x5a'));
    EXPECT_EQ(runEngine({"--block-device-copy", "--zero-copy-target", "--source", image, "--target", target, "--verify"},
                        &log),
              40)
        << log;
    EXPECT_NE(readFile(target), content);
}

TEST_F(ZadozIradEngine, AFullTargetEndsTheRunWithTheDiskFullCode) {
    fs::create_directories(src_);
    writeFile(src_ + "/large", randomBytes(3 * 1048576, 9));
    setTimes(src_ + "/large", 1500000000);  // a partial target never looks up to date
    ASSERT_EQ(::mount("tmpfs", stage_.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::string log;
    EXPECT_EQ(runEngine(args(), &log), 20) << log;
    EXPECT_NE(log.find("Disk full detected, failing ZadozIrad job"), std::string::npos) << log;
    ::umount(stage_.c_str());
}

TEST_F(ZadozIradEngine, BlockCopyOfAnImageWhoseSizeIsNotAMultipleOfTheBlockCopiesItWhole) {
    // 1,500,000 bytes: data, zeros, and data that ends inside a 512-byte sector of a
    // 4,096-byte block. Ranges of 524,288 bytes end on block boundaries but the last one;
    // ranges of 1,000,000 bytes end and start inside a sector as well.
    const std::string image = dir_ / "source.img";
    const std::string content = randomBytes(524288, 11) + std::string(524288, '\0') + randomBytes(451424, 12);
    writeFile(image, content);
    const std::string target = dir_ / "target.img";
    for (const char* chunk : {"524288", "1000000"}) {
        for (const char* strategy : {"simple", "threadpool"}) {
            for (const char* zeros : {"", "--zero-copy-target"}) {
                for (const char* verify : {"", "--verify"}) {
                    SCOPED_TRACE(std::string(chunk) + " " + strategy + " " + zeros + " " + verify);
                    writeFile(target, std::string(content.size(), '\0'));
                    std::vector<std::string> a = {"--block-device-copy", "--copy-blocks", strategy, "--source", image,
                                                  "--target", target, "--chunk-size", chunk, "--min-split-size",
                                                  chunk};
                    for (const char* opt : {zeros, verify})
                        if (*opt) a.push_back(opt);
                    std::string log;
                    EXPECT_EQ(runEngine(a, &log), 0) << log;
                    EXPECT_EQ(firstDifference(target, content), std::string::npos) << log;
                }
            }
        }
    }
}

TEST_F(ZadozIradEngine, ALowSplashTargetCutShortDuringTheCopyEndsWhole) {
    // The copy on the stage is cut, inside its fourth piece or where it starts, as the copy
    // starts to read it. Its pieces repeat, so what the buffers hold from an earlier piece
    // matches the source.
    const std::string piece = randomBytes(524288, 21);
    std::string content;
    for (int i = 0; i < 6; ++i) content += piece;
    for (const off_t cutTo : {off_t(3 * 524288 + 100000), off_t(3 * 524288)})
    for (const char* strategy : {"simple", "threadpool"}) {
        SCOPED_TRACE(std::string(strategy) + ", cut to " + std::to_string(cutTo));
        fs::remove_all(src_);
        fs::create_directories(src_);
        writeFile(src_ + "/f", content);
        std::string log;
        ASSERT_EQ(runEngine({"--source", src_, "--target", stage_}, &log), 0) << log;
        // A newer source time: the next run compares the content again.
        struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimes((src_ + "/f").c_str(), times), 0);
        ShrinkOnFirstRead cut(stage_ + "/f", cutTo);
        ASSERT_TRUE(cut.ready()) << "needs fanotify: " << std::strerror(errno);
        EXPECT_EQ(runEngine({"--source", src_, "--target", stage_, "--low-splash", "--copy-blocks", strategy}, &log),
                  0)
            << log;
        EXPECT_TRUE(cut.shrunk());
        EXPECT_TRUE(readFile(stage_ + "/f") == content) << "the stage lacks data of the source\n" << log;
    }
}

TEST_F(ZadozIradEngine, BlockCopyWhoseSourceEndsBeforeItsSizeFailsTheRun) {
    const std::string image = dir_ / "source.img";
    const std::string target = dir_ / "target.img";
    const std::string content = randomBytes(1600000, 13);
    for (const char* strategy : {"simple", "threadpool"}) {
        SCOPED_TRACE(strategy);
        writeFile(image, content);
        writeFile(target, std::string(content.size(), '\0'));
        ShrinkOnFirstRead shrink(image, 300000);  // inside the first piece
        ASSERT_TRUE(shrink.ready()) << "needs fanotify: " << std::strerror(errno);
        std::string log;
        EXPECT_EQ(runEngine({"--block-device-copy", "--copy-blocks", strategy, "--source", image, "--target", target},
                            &log),
                  49)
            << log;
        EXPECT_TRUE(shrink.shrunk());
        EXPECT_NE(log.find("Expected to read 524288 bytes but only read 300000"), std::string::npos) << log;
        EXPECT_EQ(log.find("Ignoring failure"), std::string::npos) << log;
    }
}

TEST_F(ZadozIradEngine, AFileWhoseSourceReadFailedIsCopiedAgainByTheNextRun) {
    // The read hook fails one piece of the file at random; the next run, without it, must
    // not take the partial target for a complete copy. The source is written just before
    // each run, so its time can fall in the same second as the target's last write.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int exitCode;
        const char* logged;
    };
    const Case cases[] = {
        {"ignored", {}, 0, "Ignoring failure on "},
        {"fatal", {"--bdd"}, 49, "Fatal failure on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        fs::create_directories(src_);
        const std::string content = randomBytes(2 * 524288 + 1, 14);
        writeFile(src_ + "/file", content);
        std::vector<std::string> a = args({"--copy-blocks", "threadpool", "--force-exception-source-read"});
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::string log;
        ASSERT_EQ(runEngine(a, &log), c.exitCode) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        ASSERT_NE(firstDifference(stage_ + "/file", content), std::string::npos) << "the hook did not fire";
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        EXPECT_EQ(firstDifference(stage_ + "/file", content), std::string::npos) << log;
    }
}

TEST_F(ZadozIradEngine, WorkerFailurePolicyDecidesWhichFailuresEndTheRun) {
    // A failure on the source of a live tree is ignored, within the ignored-error threshold
    // when one is kept; in a restore run a failure to create or to update an entry of the
    // target is ignored; anything else ends the run with the code of its kind.
    enum Provocation { SourceRead, TargetWrite, NewFileInReadOnlyFolder, ModeChangeOfReadOnlyFolder };
    struct Case {
        const char* name;
        Provocation provocation;
        std::vector<std::string> extra;
        int exitCode;
        std::vector<const char*> logged;
    };
    const std::string failedLog = dir_ / "failed.gz";
    const Case cases[] = {
        {"source read, within the threshold", SourceRead,
         {"--bdd", "--ignored-error-file", failedLog, "--ignored-error-threshold", "1"}, 0,
         {"Failed file: ", "Ignoring failure on "}},
        {"source read, beyond the threshold", SourceRead, {"--bdd", "--ignored-error-file", failedLog}, 49,
         {"ErrorInfo: ", "Fatal failure on "}},
        {"source read, snapshot source", SourceRead, {"--snapshot", src_}, 49, {"Worker thread failed: "}},
        // The source of a restore is the backup copy: a block it cannot give back is lost.
        {"source read, restore", SourceRead, {"--restore"}, 49, {"Worker thread failed: "}},
        {"target write", TargetWrite, {}, 29, {"Worker thread failed: TestHookForceExceptionTargetWrite"}},
        {"target write, restore", TargetWrite, {"--restore"}, 29,
         {"Worker thread failed: TestHookForceExceptionTargetWrite"}},
        {"target create", NewFileInReadOnlyFolder, {}, 49, {"Worker thread failed: open(ReadWrite, CreateNew)"}},
        {"target create, restore", NewFileInReadOnlyFolder, {"--restore"}, 0, {"Ignoring failure to open "}},
        {"target metadata, restore", ModeChangeOfReadOnlyFolder, {"--restore"}, 0,
         {"Ignoring failure to update metadata on "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::remove(failedLog);
        fs::create_directories(src_ + "/ro");
        fs::create_directories(stage_);
        // Nothing in the folder made read-only but what the case changes: the scan's own
        // failure on an entry it cannot open would race with the worker's.
        writeFile(src_ + "/file", randomBytes(2 * 524288 + 1, 15));
        std::vector<std::string> a = args(c.extra);
        std::unique_ptr<ImmutableFolder> readOnly;
        switch (c.provocation) {
        case SourceRead:
            a.insert(a.end(), {"--copy-blocks", "threadpool", "--force-exception-source-read"});
            break;
        case TargetWrite:
            a.insert(a.end(), {"--copy-blocks", "threadpool", "--force-exception-target-write"});
            break;
        case NewFileInReadOnlyFolder:
        case ModeChangeOfReadOnlyFolder:
            ASSERT_EQ(runEngine(args()), 0);
            if (c.provocation == NewFileInReadOnlyFolder)
                writeFile(src_ + "/ro/new", "new");
            else
                ASSERT_EQ(::chmod((src_ + "/ro").c_str(), 0700), 0);
            readOnly.reset(new ImmutableFolder(stage_ + "/ro"));
            ASSERT_TRUE(readOnly->ok()) << std::strerror(errno);
            break;
        }
        std::string log;
        EXPECT_EQ(runEngine(a, &log), c.exitCode) << log;
        for (const char* text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

TEST_F(ZadozIradEngine, ARunWhoseWorkerFailsEndsWhileItsProducerWaitsForAHardLink) {
    // The second name of a hard link waits for the copy of the first, which is queued behind
    // a file whose copy fails; the one worker stops there, and the run must end all the same,
    // with the failure's code.
    struct Case {
        const char* name;
        bool fileList;
    };
    const Case cases[] = {{"file list", true}, {"full scan", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_);
        fs::create_directories(stage_);
        writeFile(src_ + "/a", randomBytes(2 * 524288 + 1, 16));
        writeFile(src_ + "/h1", "linked");
        ASSERT_EQ(::link((src_ + "/h1").c_str(), (src_ + "/h2").c_str()), 0);
        std::vector<std::string> a =
            args({"--io-threads", "1", "--copy-blocks", "threadpool", "--force-exception-target-write"});
        if (c.fileList)
            for (const char* f : {"/a", "/h1", "/h2"}) a.insert(a.end(), {"--file", src_ + f});
        char tmpl[] = "/tmp/zadozirad_engine_out_XXXXXX";
        const int out = ::mkstemp(tmpl);
        const pid_t pid = spawnEngine(a, out);
        int st = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
        ::close(out);
        const std::string log = readFile(tmpl);
        ::unlink(tmpl);
        ASSERT_EQ(done, pid) << "the run did not end\n" << log;
        ASSERT_TRUE(WIFEXITED(st)) << log;
        EXPECT_EQ(WEXITSTATUS(st), 29) << log;
        EXPECT_NE(log.find("Worker thread failed: TestHookForceExceptionTargetWrite"), std::string::npos) << log;
    }
}

TEST_F(ZadozIradEngine, AnOnboardingTimeLimitBeyondTheClocksReachNeverEndsTheRunEarly) {
    // The clock counts nanoseconds in 64 bits: about 292 years. A longer limit, up to all
    // bits set, is one the run always ends within.
    makeTree();
    for (const char* limit : {"30", "9300000000", "18446744073709551615"}) {
        SCOPED_TRACE(limit);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        std::string log;
        EXPECT_EQ(runEngine(args({std::string("--onboard=") + limit}), &log), 0) << log;
        EXPECT_EQ(log.find("Onboarding timeout reached"), std::string::npos) << log;
        expectSameTree(src_, stage_);
    }
}

TEST_F(ZadozIradEngine, RootsGivenAsSymbolicLinksAreTheDirectoriesTheyName) {
    // Each case backs up through the real paths first, so that a root replaced by a link
    // or emptied shows as a difference.
    struct Case {
        const char* name;
        bool sourceLink, targetLink;
    };
    const Case cases[] = {{"source", true, false}, {"target", false, true}, {"both", true, true}};
    const std::string sourceLink = dir_ / "source-link", targetLink = dir_ / "target-link";
    ASSERT_EQ(::symlink(src_.c_str(), sourceLink.c_str()), 0);
    ASSERT_EQ(::symlink(stage_.c_str(), targetLink.c_str()), 0);
    makeTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        writeFile(src_ + "/d1/added", "after the backup");
        std::vector<std::string> a = args();
        if (c.sourceLink) a[1] = sourceLink;
        if (c.targetLink) a[3] = targetLink;
        EXPECT_EQ(runEngine(a, &log), 0) << log;
        expectSameTree(src_, stage_);
        struct stat st;
        ASSERT_EQ(::lstat(stage_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(fs::read_symlink(sourceLink).string(), src_);
        EXPECT_EQ(fs::read_symlink(targetLink).string(), stage_);
        fs::remove(src_ + "/d1/added");
    }
}

TEST_F(ZadozIradEngine, TheIndexOfASourceGivenAsALinkNamesEntriesUnderTheLink) {
    const std::string link = dir_ / "protected";
    ASSERT_EQ(::symlink(src_.c_str(), link.c_str()), 0);
    fs::create_directories(src_ + "/gone/deeper");
    writeFile(src_ + "/gone/deeper/f", "f");
    writeFile(src_ + "/kept", "kept");
    const std::string index = dir_ / "index.gz";
    std::vector<std::string> a = args({"--indexfile", index});
    a[1] = link;
    std::string log;
    ASSERT_EQ(runEngine(a, &log), 0) << log;
    std::string text = gunzip(index);
    EXPECT_NE(text.find(" F " + link + "/kept\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" F " + link + "/gone/deeper/f\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(src_), std::string::npos) << text;

    fs::remove_all(src_ + "/gone");
    writeFile(src_ + "/added", "added");
    ASSERT_EQ(runEngine(a, &log), 0) << log;
    text = gunzip(index);
    EXPECT_NE(text.find("INCREMENTAL\n"), std::string::npos) << text;
    EXPECT_NE(text.find("C 5 -1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" F " + link + "/added\n"), std::string::npos) << text;
    for (const std::string& deleted : {"D -1 -1 -1 F " + link + "/gone/deeper/f\n",
                                       "D -1 -1 -1 D " + link + "/gone/deeper\n", "D -1 -1 -1 D " + link + "/gone\n"})
        EXPECT_NE(text.find(deleted), std::string::npos) << deleted << text;
    EXPECT_EQ(text.find(src_), std::string::npos) << text;
    expectSameTree(src_, stage_);

    // Start and prune paths and listed files are named under the link as well.
    fs::create_directories(src_ + "/sub/skip");
    writeFile(src_ + "/sub/new", "new");
    writeFile(src_ + "/sub/skip/f", "pruned");
    std::vector<std::string> started = a;
    for (const std::string& extra : {std::string("--start"), link + "/sub", std::string("--prune"), link + "/sub/skip"})
        started.push_back(extra);
    ASSERT_EQ(runEngine(started, &log), 0) << log;
    EXPECT_EQ(readFile(stage_ + "/sub/new"), "new");
    EXPECT_FALSE(fs::exists(stage_ + "/sub/skip/f"));
    text = gunzip(index);
    EXPECT_NE(text.find(" F " + link + "/sub/new\n"), std::string::npos) << text;
    writeFile(src_ + "/listed", "listed");
    std::vector<std::string> listed = a;
    listed.push_back("--file");
    listed.push_back(link + "/listed");
    ASSERT_EQ(runEngine(listed, &log), 0) << log;
    EXPECT_EQ(readFile(stage_ + "/listed"), "listed");
}

TEST_F(ZadozIradEngine, AnIndexRecordOfATimeMillisecondsCannotHoldNamesNoTime) {
    // tmpfs keeps any 64-bit time a user sets; 2^62 seconds has no 64-bit millisecond value.
    const struct {
        const char* name;
        time_t seconds;
        const char* mtime;
    } cases[] = {
        {"far", static_cast<time_t>(1) << 62, "-1"},
        {"last", 9223372036854774, "9223372036854774123"}, {"past", 9223372036854775, "-1"},
        {"before1970", -5, "-4877"},
        {"plain", 1700000000, "1700000000123"},
    };
    fs::create_directories(src_);
    ASSERT_EQ(::mount("tmpfs", src_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{src_};
    for (const auto& c : cases) {
        writeFile(src_ + "/" + c.name, c.name);
        const struct timespec ts[2] = {{c.seconds, 0}, {c.seconds, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/" + c.name).c_str(), ts, 0), 0) << c.name;
    }
    const std::string index = dir_ / "index.gz";
    std::string log;
    ASSERT_EQ(runEngine(args({"--indexfile", index}), &log), 0) << log;
    const std::string text = gunzip(index);
    for (const auto& c : cases) {
        const std::string record = "C " + std::to_string(std::strlen(c.name)) + " -1 " + c.mtime + " F " + src_ + "/" +
                                   c.name + "\n";
        EXPECT_NE(text.find(record), std::string::npos) << record << text;
    }
}

TEST_F(ZadozIradEngine, AnIndexWrittenOnTheTargetIsNotDeletedByItsOwnRun) {
    // At the target's root, in folders the source does not have, and in folders it has too,
    // which are copied as any other (a stale entry there goes).
    struct Case {
        std::string index;
        std::string sourceFile;  // besides /f
    };
    const Case cases[] = {
        {"/index.gz", ""},
        {"/catalogue/run/index.gz", ""},
        {"/catalogue/run/index.gz", "/catalogue/keep"},
        {"/catalogue/run/index.gz", "/catalogue/run/keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index + " " + c.sourceFile);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_);
        fs::create_directories(stage_);
        writeFile(src_ + "/f", "f");
        if (!c.sourceFile.empty()) {
            fs::create_directories(fs::path(src_ + c.sourceFile).parent_path());
            writeFile(src_ + c.sourceFile, "keep");
            fs::create_directories(fs::path(stage_ + c.sourceFile).parent_path());
            writeFile(fs::path(stage_ + c.sourceFile).parent_path().string() + "/stale", "stale");
        }
        const std::string index = stage_ + c.index;
        for (const char* kind : {"FULL\n", "INCREMENTAL\n"}) {
            std::string log;
            ASSERT_EQ(runEngine(args({"--indexfile", index}), &log), 0) << log;
            ASSERT_TRUE(fs::exists(index)) << kind << log;
            const std::string text = gunzip(index);
            EXPECT_NE(text.find(kind), std::string::npos) << text;
            EXPECT_NE(text.find("INDEX_END\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("index.gz"), std::string::npos) << text;
        }
        EXPECT_EQ(readFile(stage_ + "/f"), "f");
        if (!c.sourceFile.empty()) {
            EXPECT_EQ(readFile(stage_ + c.sourceFile), "keep");
            EXPECT_FALSE(fs::exists(fs::path(stage_ + c.sourceFile).parent_path() / "stale"));
        }
    }
    // A source file named like a folder on the index's way cannot take that folder's place:
    // the run fails, and the index it writes stays.
    fs::remove_all(src_);
    fs::remove_all(stage_);
    fs::create_directories(src_);
    fs::create_directories(stage_);
    writeFile(src_ + "/catalogue", "a file");
    std::string log;
    EXPECT_NE(runEngine(args({"--indexfile", stage_ + "/catalogue/run/index.gz"}), &log), 0) << log;
    EXPECT_TRUE(fs::exists(stage_ + "/catalogue/run/index.gz")) << log;
}

namespace {

// Holds the first read of any of `paths` by another process until `release` answers true
// (or half a minute has passed); every later read goes on at once.
class HoldFirstRead {
public:
    HoldFirstRead(const std::vector<std::string>& paths, std::function<bool()> release)
        : release_(std::move(release)), watch_(paths, [this](int n) {
              if (n != 1) return;
              held_ = true;
              for (int i = 0; i < 3000 && !release_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }) {}
    bool ready() const { return watch_.ready(); }
    bool held() const { return held_; }

private:
    const std::function<bool()> release_;
    bool held_ = false;
    ReadWatch watch_;  // last: it stops before the rest goes
};

// The C, M and P records of an index, by path, with their type and size.
std::map<std::string, std::pair<char, long long>> changedRecords(const std::string& text) {
    std::map<std::string, std::pair<char, long long>> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        char op = 0, type = 0;
        long long size = 0, crtime = 0, mtime = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%c %lld %lld %lld %c %n", &op, &size, &crtime, &mtime, &type, &used) != 5 ||
            used == 0 || (op != 'C' && op != 'M' && op != 'P'))
            continue;
        out[line.substr(static_cast<size_t>(used))] = {type, size};
    }
    return out;
}

}  // namespace

TEST_F(ZadozIradEngine, AnOnboardingRunCutShortIndexesOnlyWhatItCopied) {
    // One worker, held at its first read of a file until the time limit has ended the run:
    // most entries were looked at and queued, few were copied.
    std::vector<std::string> files;
    for (int d = 0; d < 8; ++d)
        for (int f = 0; f < 12; ++f) {
            const std::string dir = src_ + "/d" + std::to_string(d);
            fs::create_directories(dir + "/sub");
            files.push_back(dir + (f % 2 ? "/sub/f" : "/f") + std::to_string(f));
            writeFile(files.back(), std::string(static_cast<size_t>(100 + d * 12 + f), 'a' + f));
        }
    const std::string index1 = dir_ / "index1.gz", index2 = dir_ / "index2.gz";
    const std::string logFile = dir_ / "first.log";
    std::vector<std::string> first = args({"--onboard=1", "--io-threads", "1", "--indexfile", index1});
    int rc = -1;
    {
        HoldFirstRead hold(files, [&logFile] { return readFile(logFile).find("Onboarding timeout reached") != std::string::npos; });
        ASSERT_TRUE(hold.ready()) << "needs fanotify: " << std::strerror(errno);
        const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        rc = exitStatus(spawnEngine(first, out));
        ::close(out);
        EXPECT_TRUE(hold.held());
    }
    const std::string log = readFile(logFile);
    ASSERT_EQ(rc, 100) << log;
    const auto records1 = changedRecords(gunzip(index1));
    size_t copied = 0;
    std::vector<std::string> missing;
    for (const auto& r : records1) {
        ASSERT_EQ(r.first.compare(0, src_.size(), src_), 0) << r.first;
        const std::string target = stage_ + r.first.substr(src_.size());
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) {
            missing.push_back(r.first);
        } else if (r.second.first == 'F') {
            EXPECT_EQ(readFile(target), readFile(r.first)) << r.first;
            ++copied;
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " indexed entries are not on the target, the first "
                                 << (missing.empty() ? "" : missing.front());
    EXPECT_LT(copied, files.size()) << "the run was not cut short";

    // The next run copies the rest: between the two indexes every file is named once.
    std::string log2;
    ASSERT_EQ(runEngine(args({"--onboard=3600", "--indexfile", index2}), &log2), 0) << log2;
    expectSameTree(src_, stage_);
    const auto records2 = changedRecords(gunzip(index2));
    for (const std::string& f : files) {
        const size_t named = records1.count(f) + records2.count(f);
        EXPECT_EQ(named, 1u) << f;
    }
}

TEST_F(ZadozIradEngine, AFullIndexOfAnOnboardingRunNamesWhatEarlierRunsCopied) {
    // The first run records the first folder it completes; the second, asked for a full
    // index (the first made none), does not copy that folder again but must still list it.
    std::vector<std::string> files;
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 3; ++f) {
            const std::string dir = src_ + "/d" + std::to_string(d) + "/sub";
            fs::create_directories(dir);
            files.push_back(dir + "/f" + std::to_string(f));
            writeFile(files.back(), std::string(static_cast<size_t>(10 + f), 'x'));
        }
    std::string log;
    ASSERT_EQ(runEngine(args({"--onboard=3600"}), &log), 0) << log;
    ASSERT_FALSE(readFile(stage_ + "/.keldora/onboard-checkpoint").empty()) << log;
    const std::string index = dir_ / "index.gz";
    ASSERT_EQ(runEngine(args({"--onboard=3600", "--indexfile", index}), &log), 0) << log;
    const std::string text = gunzip(index);
    ASSERT_NE(text.find("FULL\n"), std::string::npos) << text;
    const auto records = changedRecords(text);
    for (const std::string& f : files) EXPECT_EQ(records.count(f), 1u) << f << " is missing from the full index";

    // An incremental index names changes only: completed folders are skipped again.
    ASSERT_EQ(runEngine(args({"--onboard=3600", "--indexfile", index}), &log), 0) << log;
    EXPECT_NE(gunzip(index).find("INCREMENTAL\n"), std::string::npos);
    EXPECT_EQ(log.find("Skipped 0 directories"), std::string::npos) << log;
}

TEST_F(ZadozIradEngine, AFileWhoseCopyFailedIsIndexedByTheRunThatCopiesIt) {
    fs::create_directories(src_);
    const std::string content = randomBytes(2 * 524288 + 1, 15);
    writeFile(src_ + "/file", content);
    writeFile(src_ + "/kept", "");  // nothing to read: the hook never fails it
    const std::string index1 = dir_ / "index1.gz", index2 = dir_ / "index2.gz";
    std::string log;
    // The hook fails one piece of the file's read; the failure is passed over.
    ASSERT_EQ(runEngine(args({"--copy-blocks", "threadpool", "--force-exception-source-read", "--indexfile", index1}),
                        &log),
              0)
        << log;
    ASSERT_NE(log.find("Ignoring failure on "), std::string::npos) << log;
    ASSERT_NE(firstDifference(stage_ + "/file", content), std::string::npos) << "the hook did not fire";
    const auto records1 = changedRecords(gunzip(index1));
    EXPECT_EQ(records1.count(src_ + "/file"), 0u) << "a file not copied is in the index";
    EXPECT_EQ(records1.count(src_ + "/kept"), 1u);

    ASSERT_EQ(runEngine(args({"--indexfile", index2}), &log), 0) << log;
    EXPECT_EQ(firstDifference(stage_ + "/file", content), std::string::npos);
    const auto records2 = changedRecords(gunzip(index2));
    EXPECT_EQ(records2.count(src_ + "/file"), 1u) << "the copy of the file is in no index";
    EXPECT_EQ(records2.count(src_ + "/kept"), 0u);
}

TEST_F(ZadozIradEngine, NoDeleteOrRenameTakesTheIndexItsRunWrites) {
    // The index lies in a folder of the target that a change record (or a listed-file run's
    // delete scan) removes or renames: the folder's own entries go, the index stays where
    // the run was told to write it, and a run that cannot leave it there says so.
    struct Case {
        const char* name;
        const char* record;
        const char* counts;
        bool ok;
        bool folderEmptied;  // the folder's entry of the copy is gone
    };
    const Case cases[] = {
        {"delete of the folder holding it", "D\t\t/catalogue", "delete: 1", true, true},
        {"delete of the index itself", "D\t\t/catalogue/run/index.gz", "delete: 1", true, false},
        {"rename of the folder holding it", "R\t/catalogue\t/moved", "rename: 1", false, false},
        {"rename onto the index", "R\t/f\t/catalogue/run/index.gz", "rename: 1", false, false},
        {"a listed-file run, whose folder the list leaves out", nullptr, nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_ + "/catalogue");
        fs::create_directories(stage_);
        writeFile(src_ + "/f", "f");
        writeFile(src_ + "/catalogue/c", "c");
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        const std::string index = stage_ + "/catalogue/run/index.gz";
        std::vector<std::string> a = {"--indexfile", index};
        if (c.record) {
            const std::string list = dir_ / "changes";
            std::string counts = "total: 1 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0";
            const std::string kind = std::string(c.counts).substr(0, std::string(c.counts).find(':') + 1);
            counts.replace(counts.find(kind) + kind.size() + 1, 1, "1");
            writeFile(list, std::string("DOC_START 4\n") + c.record + "\n" + counts + "\nDOC_END\n");
            a.insert(a.end(), {"--change-list", list});
        } else {
            a.insert(a.end(), {"--file", src_ + "/f"});
        }
        const int rc = runEngine(args(a), &log);
        if (c.ok)
            EXPECT_EQ(rc, 0) << log;
        else
            EXPECT_NE(rc, 0) << log;
        EXPECT_EQ(fs::exists(stage_ + "/catalogue/c"), !c.folderEmptied) << log;
        EXPECT_FALSE(fs::exists(stage_ + "/moved/run/index.gz")) << log;
        // A failed run leaves its index unfinished, but in its place.
        if (!fs::exists(index)) {
            ADD_FAILURE() << "the index is gone\n" << log;
        } else if (c.ok) {
            EXPECT_NE(gunzip(index).find("INDEX_END\n"), std::string::npos);
        }
    }
}

TEST_F(ZadozIradEngine, ADeleteNeverEntersAFileSystemMountedBelowIt) {
    // A folder gone from the source holds a mount point deep down, or is one itself: the
    // mounted file system keeps every file, the run fails naming the mount point, and the
    // run after the unmount finishes the delete.
    struct Case {
        const char* name;
        const char* mountPoint;  // below the stage
        bool bind;               // a folder of the target's own file system, bound there
    };
    const Case cases[] = {{"tmpfs below", "/gone/a/b/mnt", false},
                          {"bind mount below", "/gone/a/b/mnt", true},
                          {"the folder itself", "/gone", false}};
    const std::string outside = dir_ / "outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        fs::create_directories(src_ + "/gone/a/b/mnt");
        writeFile(src_ + "/gone/a/file", "a");
        writeFile(src_ + "/gone/z", "z");
        writeFile(src_ + "/kept", "kept");
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;

        const std::string point = stage_ + c.mountPoint;
        if (c.bind) {
            fs::remove_all(outside);
            fs::create_directories(outside + "/sub");
            writeFile(outside + "/sub/precious", "bound");
            ASSERT_EQ(::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
            fs::create_directories(point + "/sub");
            writeFile(point + "/sub/precious", std::string(1 << 20, 'p'));
        }
        const std::string precious = c.bind ? "bound" : std::string(1 << 20, 'p');
        struct Unmount {
            std::string point;
            ~Unmount() {
                if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH);
            }
        } unmount{point};

        fs::remove_all(src_ + "/gone");
        writeFile(src_ + "/added", "added");
        EXPECT_EQ(runEngine(args(), &log), 255) << log;
        EXPECT_NE(log.find("Remove failed for \"" + point + "\": Device or resource busy [EBUSY]"), std::string::npos) << log;
        EXPECT_EQ(readFile(point + "/sub/precious"), precious);
        if (c.bind) {
            EXPECT_EQ(readFile(outside + "/sub/precious"), "bound");
        }

        ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
        unmount.point.clear();
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        expectSameTree(src_, stage_);
        if (c.bind) {
            EXPECT_EQ(readFile(outside + "/sub/precious"), "bound");
        }
    }
}

TEST_F(ZadozIradEngine, AScanNeverComparesInsideAFileSystemMountedOnTheTarget) {
    // A folder the source still has is, on the target, a mount point: the scan neither
    // compares nor deletes inside it, the run fails naming the mount point, and the run
    // after the unmount brings the folder up to date.
    struct Case {
        const char* name;
        const char* mountPoint;  // below the stage
        bool bind;               // a folder of the target's own file system, bound there
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"tmpfs on the folder", "/d", false, {}},
                          {"bind mount on the folder", "/d", true, {}},
                          {"tmpfs deeper down", "/d/e", false, {}},
                          {"bind mount, one scan thread", "/d/e", true, {"--disable-threading"}},
                          {"tmpfs, crossing file systems", "/d", false, {"--bdd"}},
                          {"bind mount on the start folder", "/d", true, {"--start", "/d"}},
                          {"restore into a live tree", "/d", false, {"--restore"}}};
    const std::string outside = dir_ / "outside";
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string& e : c.extra)
            if (e[0] == '/') e = src_ + e;
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        fs::create_directories(src_ + "/d/e");
        writeFile(src_ + "/d/x", "x");
        writeFile(src_ + "/d/e/y", "y");
        writeFile(src_ + "/kept", "kept");
        std::string log;
        ASSERT_EQ(runEngine(args(c.extra), &log), 0) << log;

        const std::string point = stage_ + c.mountPoint;
        std::string mounted = point;
        if (c.bind) {
            fs::remove_all(outside);
            fs::create_directories(outside);
            ASSERT_EQ(::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            mounted = outside;
        } else {
            ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        }
        struct Unmount {
            std::string point;
            ~Unmount() {
                if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH);
            }
        } unmount{point};
        fs::create_directories(point + "/sub");
        writeFile(point + "/precious", "not the copy's");
        writeFile(point + "/sub/precious", std::string(1 << 20, 'p'));
        writeFile(point + "/y", "the mount's own y");

        writeFile(src_ + "/d/e/added", "added");
        std::string failed;
        const bool restore = c.extra == std::vector<std::string>{"--restore"};
        if (restore) {
            // A restore leaves what is mounted in the live tree alone and restores the rest.
            writeFile(src_ + "/restored", "restored");
            EXPECT_EQ(runEngine(args(c.extra), &failed), 0) << failed;
            EXPECT_EQ(readFile(stage_ + "/restored"), "restored");
        } else {
            EXPECT_EQ(runEngine(args(c.extra), &failed), 46) << failed;  // a producer failed
            EXPECT_NE(failed.find("\"" + point + "\": Device or resource busy [EBUSY]"), std::string::npos) << failed;
        }
        EXPECT_EQ(readFile(mounted + "/precious"), "not the copy's");
        EXPECT_TRUE(readFile(mounted + "/sub/precious") == std::string(1 << 20, 'p'));
        EXPECT_EQ(readFile(mounted + "/y"), "the mount's own y");
        EXPECT_FALSE(fs::exists(mounted + "/added"));

        ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
        unmount.point.clear();
        ASSERT_EQ(runEngine(args(c.extra), &log), 0) << log;
        const bool started = c.extra.size() == 2 && c.extra[0] == "--start";
        if (started)
            expectSameTree(src_ + "/d", stage_ + "/d");
        else
            expectSameTree(src_, stage_);
        if (c.bind) {
            EXPECT_EQ(readFile(outside + "/precious"), "not the copy's");
            EXPECT_EQ(readFile(outside + "/y"), "the mount's own y");
        }
    }
}

TEST_F(ZadozIradEngine, AListedFileRunLeavesAFolderBoundIntoTheTargetAlone) {
    // The clean-up of a listed-file run deletes what is not listed, but not what a mount
    // of the target's own file system brings in from outside the target.
    fs::create_directories(src_ + "/d/bound");
    writeFile(src_ + "/d/listed", "listed");
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    const std::string outside = dir_ / "outside";
    fs::create_directories(outside + "/sub");
    writeFile(outside + "/sub/precious", "bound");
    writeFile(outside + "/top", "bound too");
    const std::string point = stage_ + "/d/bound";
    ASSERT_EQ(::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{point};
    writeFile(src_ + "/d/listed", "listed again");
    setTimes(src_ + "/d/listed", 1700000000);
    writeFile(stage_ + "/d/stray", "not listed");
    ASSERT_EQ(runEngine(args({"--file", src_ + "/d/listed"}), &log), 0) << log;
    EXPECT_EQ(readFile(stage_ + "/d/listed"), "listed again");
    EXPECT_FALSE(fs::exists(stage_ + "/d/stray"));
    EXPECT_EQ(readFile(outside + "/sub/precious"), "bound");
    EXPECT_EQ(readFile(outside + "/top"), "bound too");
}

TEST_F(ZadozIradEngine, AListedFileRunOfTheRootFileSystemKeepsTheTargetAndUpdatesTheListedFile) {
    // The root file system is read from its snapshot; its source root "/" is no root that
    // a target path could be told apart by, so the target's own paths must be. A listed
    // name is in its final form once: a folder below the source that repeats the target's
    // own path is no target path.
    enum Naming { Plain, DoubledSeparator, RootFromSnapshot, TargetPathBelowSource };
    const struct {
        const char* name;
        Naming naming;
    } cases[] = {{"a source folder", Plain},
                 {"a source folder named through a doubled separator", DoubledSeparator},
                 {"the root file system from its snapshot", RootFromSnapshot},
                 {"a folder below the source that repeats the target's path", TargetPathBelowSource}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        const std::string rel = c.naming == TargetPathBelowSource ? stage_ + "/d" : std::string("/d");
        fs::create_directories(src_ + rel);
        fs::create_directories(src_ + "/e");
        writeFile(src_ + rel + "/listed", "first");
        writeFile(src_ + rel + "/other", "other");
        writeFile(src_ + "/e/h", "h");
        const std::vector<std::string> roots =
            c.naming == RootFromSnapshot ? std::vector<std::string>{"--source", "/", "--snapshot", src_}
                                         : std::vector<std::string>{"--source", src_};
        auto run = [&](std::vector<std::string> extra, std::string* log) {
            std::vector<std::string> a = roots;
            a.insert(a.end(), {"--target", stage_});
            a.insert(a.end(), extra.begin(), extra.end());
            return runEngine(a, log);
        };
        std::string log;
        ASSERT_EQ(run({}, &log), 0) << log;
        writeFile(src_ + rel + "/listed", "listed again");
        setTimes(src_ + rel + "/listed", 1700000000);
        writeFile(stage_ + rel + "/stray", "not listed");
        const std::string listed = c.naming == RootFromSnapshot   ? rel + "/listed"
                                   : c.naming == DoubledSeparator ? dir_.path() + "//src" + rel + "/listed"
                                                                  : src_ + rel + "/listed";
        EXPECT_EQ(run({"--file", listed}, &log), 0) << log;
        EXPECT_EQ(readFile(stage_ + rel + "/listed"), "listed again");
        EXPECT_FALSE(fs::exists(stage_ + rel + "/stray"));
        EXPECT_TRUE(fs::is_directory(stage_ + "/.keldora"));
        // Listed again unchanged: nothing to copy, and the file counts as handled.
        EXPECT_EQ(run({"--file", listed}, &log), 0) << log;
        EXPECT_EQ(readFile(stage_ + rel + "/listed"), "listed again");
    }
}

TEST_F(ZadozIradEngine, AStartPathIsLookedUpOnTheSourceByItsOwnName) {
    // A start path below the source that repeats the target's path is no target path.
    const struct {
        const char* name;
        std::string rel;
    } cases[] = {{"a plain folder", "/d"}, {"a folder repeating the target's path", stage_ + "/d"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        fs::create_directories(src_ + c.rel);
        writeFile(src_ + c.rel + "/f", "f");
        std::string log;
        EXPECT_EQ(runEngine(args({"--start", src_ + c.rel, "--fail-on-missing-startpath"}), &log), 0) << log;
        EXPECT_EQ(readFile(stage_ + c.rel + "/f"), "f");
    }
}

TEST_F(ZadozIradEngine, AWildcardListedFileTakesALinkToAFolderAsALink) {
    // A link that a wildcard matches, or that lies in a folder it matches, is copied as the
    // link it is; the folder it names (here outside the source) is never listed.
    const std::string outside = dir_ / "outside";
    const struct {
        const char* name;
        const char* pattern;  // below the source
        const char* link;     // the link to a folder, below the source
    } cases[] = {{"the link matched itself", "/d/*", "/d/link"},
                 {"the link inside a matched folder", "/d/s*", "/d/sub/link"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::remove_all(outside);
        fs::create_directories(stage_);
        fs::create_directories(src_ + "/d/sub");
        fs::create_directories(outside + "/inner");
        writeFile(outside + "/inner/secret", "not the source's");
        writeFile(src_ + "/d/sub/f", "f");
        ASSERT_EQ(::symlink(outside.c_str(), (src_ + c.link).c_str()), 0);
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        writeFile(src_ + "/d/sub/f", "f again");
        setTimes(src_ + "/d/sub/f", 1700000000);
        EXPECT_EQ(runEngine(args({"--file", src_ + c.pattern, "--debug"}), &log), 0) << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        EXPECT_EQ(readFile(stage_ + "/d/sub/f"), "f again");
        struct stat st;
        ASSERT_EQ(::lstat((stage_ + c.link).c_str(), &st), 0) << c.link;
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(stage_ + c.link).string(), outside);
    }
}

TEST_F(ZadozIradEngine, AJobStateFolderReplacedByALinkIsNotFollowed) {
    // What the link names keeps its files, the cache below it included; the state is kept
    // in a folder of its own on the target.
    makeTree();
    const std::string elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere + "/cache");
    writeFile(elsewhere + "/cache/precious", "not the engine's");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (stage_ + "/.keldora").c_str()), 0);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--restore"}}) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        std::string log;
        ASSERT_EQ(runEngine(args(extra), &log), 0) << log;
        struct stat st;
        ASSERT_EQ(::lstat((stage_ + "/.keldora").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(fs::exists(stage_ + "/.keldora/disk_stats"));
        EXPECT_EQ(readFile(elsewhere + "/cache/precious"), "not the engine's");
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
        expectSameTree(src_, stage_);
        fs::remove_all(stage_ + "/.keldora");
        ASSERT_EQ(::symlink(elsewhere.c_str(), (stage_ + "/.keldora").c_str()), 0);
    }
}

// A staging folder inside the source is no overlap when the scan never enters it: the
// agent's mount folder below a source such as "/", or a folder under a prune path.
TEST_F(ZadozIradEngine, ATargetInsideTheSourceUnderAPrunePathIsCopiedTo) {
    struct Case {
        const char* name;
        std::string source, target;
        std::vector<std::string> extra;
    };
    fs::create_directories("/kdr/mnt/stage");
    writeFile("/kdr/data", "on the source");
    makeTree();
    const Case cases[] = {
        {"the agent's mount folder", "/kdr", "/kdr/mnt/stage", {}},
        {"a prune path", src_, src_ + "/d1/d2/stage", {"--prune", src_ + "/d1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.target);
        std::vector<std::string> a = {"--source", c.source, "--target", c.target};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::string log;
        ASSERT_EQ(runEngine(a, &log), 0) << log;
        EXPECT_EQ(log.find("overlap"), std::string::npos) << log;
        if (c.source == "/kdr") {
            EXPECT_EQ(readFile(c.target + "/data"), "on the source");
            EXPECT_FALSE(fs::exists(c.target + "/mnt"));
        } else {
            EXPECT_EQ(readFile(c.target + "/small"), "small file");
            EXPECT_FALSE(fs::exists(c.target + "/d1"));
        }
    }
}

TEST_F(ZadozIradEngine, OverlappingSourceAndTargetAreRefusedBeforeAnythingIsTouched) {
    makeTree();
    const std::string link = dir_ / "link";
    ASSERT_EQ(::symlink(src_.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string source, target;
    };
    const Case cases[] = {
        {"same folder", src_, src_ + "/"},
        {"same folder through a link", link, src_},
        {"source inside the target", src_ + "/d1", src_},
        {"target inside the source", src_, src_ + "/d1/d2"},
        {"target inside the source through a link", link, src_ + "/empty"},
    };
    const auto before = signature(src_);
    struct stat rootBefore;
    ASSERT_EQ(::stat(src_.c_str(), &rootBefore), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(runEngine({"--source", c.source, "--target", c.target}, &log), 41) << log;
        EXPECT_NE(log.find("overlap"), std::string::npos) << log;
        EXPECT_EQ(signature(src_), before);
        EXPECT_FALSE(fs::exists(src_ + "/.keldora"));
        struct stat root;
        ASSERT_EQ(::stat(src_.c_str(), &root), 0);
        EXPECT_EQ(root.st_mtim.tv_sec, rootBefore.st_mtim.tv_sec);
        EXPECT_EQ(root.st_mtim.tv_nsec, rootBefore.st_mtim.tv_nsec);
    }
    // Block-device copies do not compare folders.
    const std::string image = dir_ / "image";
    writeFile(image, randomBytes(65536, 3));
    const std::string target = dir_ / "image-copy";
    writeFile(target, std::string(65536, '\0'));
    std::string log;
    EXPECT_EQ(runEngine({"--block-device-copy", "--source", image, "--target", target}, &log), 0) << log;
}

TEST_F(ZadozIradEngine, PathsLongerThanPathMaxAreCopiedUpdatedAndDeleted) {
    // 200 nested folders of 22 characters, a file in each: the deepest paths are over
    // 4,600 bytes long.
    struct RemoveDeepTrees {
        std::vector<std::string> roots;
        ~RemoveDeepTrees() {
            for (const std::string& r : roots) removeTreeAt(AT_FDCWD, r.c_str());
        }
    } cleanup{{src_, stage_}};
    fs::create_directories(src_);
    auto descend = [](const std::string& root, int levels) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && fd >= 0; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "level-%016d", i);
            if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) ADD_FAILURE() << name;
            int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = sub;
        }
        return fd;
    };
    auto writeAt = [](int dirfd, const char* name, const std::string& data) {
        int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
    };
    for (int depth = 0; depth <= 200; ++depth) {
        int fd = descend(src_, depth);
        ASSERT_GE(fd, 0) << depth;
        writeAt(fd, "file", "file at depth " + std::to_string(depth));
        ::close(fd);
    }
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    const auto copied = signature(stage_);
    EXPECT_EQ(copied.size(), 401u);
    expectSameTree(src_, stage_);

    // A changed file, a new link and a deleted file deep down.
    int deep = descend(src_, 200);
    ASSERT_GE(deep, 0);
    writeAt(deep, "file", "changed at the bottom");
    ASSERT_EQ(::symlinkat("file", deep, "link"), 0);
    ::close(deep);
    deep = descend(src_, 150);
    ASSERT_EQ(::unlinkat(deep, "file", 0), 0);
    ::close(deep);
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    expectSameTree(src_, stage_);
}

TEST_F(ZadozIradEngine, AChangeListReplayedTwiceEndsWithTheSameTree) {
    makeTree();
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    fs::rename(src_ + "/small", src_ + "/renamed");
    writeFile(src_ + "/d1/new", "new file");
    fs::rename(src_ + "/d1/d2/d3", src_ + "/d1/moved");
    const std::string list = dir_ / "changes";
    writeFile(list,
              "DOC_START 4\n"
              "R\t/small\t/renamed\n"
              "C\t\t/d1/new\n"
              "R\t/d1/d2/d3\t/d1/moved\n"
              "=\t\t\n"
              "P\t\t/d1/d2\n"
              "P\t\t/d1\n"
              "P\t\t/\n"
              "total: 6 create: 1 delete: 0 content: 0 metadata: 3 rename: 2 fullscan: 0\n"
              "DOC_END\n");
    for (int replay = 1; replay <= 2; ++replay) {
        SCOPED_TRACE(replay);
        EXPECT_EQ(runEngine(args({"--change-list", list}), &log), 0) << log;
        expectSameTree(src_, stage_);
    }
}

// A start path dropped from the job while a start path of this run still holds it is still
// part of the copy: a change-list run has nothing to delete for it, and would never copy it
// back. A name with a line feed is two lines in the job state's list, the second of which
// must not pass for another start path of the run.
TEST_F(ZadozIradEngine, ADroppedStartPathInsideAKeptOneKeepsItsCopy) {
    struct Case {
        const char* name;
        std::vector<std::string> before, now;  // start paths below the source
        std::vector<std::string> kept;         // files the copy must still hold
    } cases[] = {
        {"nested start dropped", {"/a", "/a/b"}, {"/a"}, {"/a/b/data", "/a/t"}},
        {"start widened", {"/a/b"}, {"/a"}, {"/a/b/data", "/a/t"}},
        {"line feed in a name", {"/a\nb", "/b"}, {"/a\nb", "/b"}, {"/b/data", "/a\nb/f"}},
        {"line feed name dropped", {"/a\nb", "/b"}, {"/b"}, {"/b/data"}},
    };
    const std::string list = dir_ / "changes";
    writeFile(list, "DOC_START 4\ntotal: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\nDOC_END\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        fs::create_directories(src_ + "/a/b");
        fs::create_directories(src_ + "/b");
        fs::create_directories(src_ + "/a\nb");
        writeFile(src_ + "/a/b/data", "kept");
        writeFile(src_ + "/a/t", "top");
        writeFile(src_ + "/b/data", "kept");
        writeFile(src_ + "/a\nb/f", "lf");
        auto starts = [this](const std::vector<std::string>& rel) {
            std::vector<std::string> a;
            for (const auto& r : rel) {
                a.push_back("--start");
                a.push_back(src_ + r);
            }
            return a;
        };
        std::string log;
        ASSERT_EQ(runEngine(args(starts(c.before)), &log), 0) << log;
        std::vector<std::string> second = starts(c.now);
        second.push_back("--change-list");
        second.push_back(list);
        ASSERT_EQ(runEngine(args(second), &log), 0) << log;
        for (const auto& f : c.kept) EXPECT_TRUE(fs::exists(stage_ + f)) << f << "\n" << log;
    }
}

// The write probe is the engine's; a file of that name in the tree is the user's. A
// change-list run does not copy it back, and a restore never deletes what the target holds.
TEST_F(ZadozIradEngine, AFileNamedLikeTheWriteProbeIsTheUsers) {
    const std::string list = dir_ / "changes";
    writeFile(list, "DOC_START 4\ntotal: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\nDOC_END\n");
    fs::create_directories(src_);
    writeFile(src_ + "/.keldora_write_check", "the user's");
    writeFile(src_ + "/other", "other");
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    ASSERT_EQ(runEngine(args({"--change-list", list}), &log), 0) << log;
    EXPECT_EQ(readFile(stage_ + "/.keldora_write_check"), "the user's") << log;

    const std::string restored = dir_ / "restored";
    fs::create_directories(restored);
    writeFile(restored + "/.keldora_write_check", "on the restore target");
    fs::remove(src_ + "/.keldora_write_check");
    ASSERT_EQ(runEngine({"--source", src_, "--target", restored, "--restore"}, &log), 0) << log;
    EXPECT_EQ(readFile(restored + "/other"), "other");
    EXPECT_EQ(readFile(restored + "/.keldora_write_check"), "on the restore target") << log;
}

// A file copied in the low-splash style under a change id leaves the force-low-splash list
// (written through at once); one not copied, or any file of a run without a change id,
// stays in it.
TEST_F(ZadozIradEngine, LowSplashCopiesUnderAChangeIdLeaveTheForceLowSplashList) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        bool leaves;
    } cases[] = {
        {"change id and low splash", {"--rct=7", "--low-splash"}, true},
        {"low splash without a change id", {"--low-splash"}, false},
        {"change id, full copy", {"--rct=7"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_);
        fs::create_directories(stage_);
        writeFile(src_ + "/copied", "old");
        writeFile(src_ + "/kept", "same");
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        writeFile(src_ + "/copied", "new data");
        const std::string list = stage_ + "/.keldora/verify-failure";
        writeFile(list, "/elsewhere\n" + src_ + "/copied\n" + src_ + "/kept\n");  // in the list's own order
        writeFile(stage_ + "/.keldora/rct-unmap", "");
        ASSERT_EQ(runEngine(args(c.extra), &log), 0) << log;
        EXPECT_EQ(readFile(stage_ + "/copied"), "new data");
        EXPECT_EQ(readFile(list), "/elsewhere\n" + (c.leaves ? std::string() : src_ + "/copied\n") + src_ + "/kept\n")
            << log;
    }
}

TEST_F(ZadozIradEngine, RunsThatDoNotUpdateTheTargetRootLeaveItsTimes) {
    makeTree();
    ASSERT_EQ(runEngine(args()), 0);
    setTimes(stage_, 1400000000);
    const std::string list = dir_ / "changes";
    writeFile(src_ + "/d1/new", "new file");
    writeFile(list, "DOC_START 4\nC\t\t/d1/new\ntotal: 1 create: 1 delete: 0 content: 0 metadata: 0 rename: 0 "
                    "fullscan: 0\nDOC_END\n");
    // A replay without the root in it, and a run that stops at a listed file that is missing.
    const std::vector<std::vector<std::string>> runs = {{"--change-list", list}, {"--file", src_ + "/nowhere"}};
    const int codes[] = {0, 27};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i][0]);
        std::string log;
        EXPECT_EQ(runEngine(args(runs[i]), &log), codes[i]) << log;
        struct stat st;
        ASSERT_EQ(::stat(stage_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    }
}

TEST_F(ZadozIradEngine, ACopyLeavesTheAccessTimesOfItsSourceAlone) {
    // Access times older than the modification times: a plain read would update them.
    fs::create_directories(src_ + "/d");
    const std::vector<std::string> files = {"/small", "/d/large", "/d/foreign"};
    writeFile(src_ + files[0], "small file");
    writeFile(src_ + files[1], randomBytes(3 << 20, 7));
    writeFile(src_ + files[2], "owned by another user");
    ASSERT_EQ(::chown((src_ + files[2]).c_str(), 1234, 5678), 0);
    for (const std::string& f : files) {
        const struct timeval times[2] = {{1500000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimes((src_ + f).c_str(), times), 0);
    }
    std::string log;
    ASSERT_EQ(runEngine(args(), &log), 0) << log;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        struct stat st;
        ASSERT_EQ(::stat((src_ + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        ASSERT_EQ(::stat((stage_ + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        EXPECT_EQ(readFile(stage_ + f), readFile(src_ + f));  // reads last: they set the times
    }
}

TEST_F(ZadozIradEngine, AFileRewrittenAndCopiedByAKilledRunIsCopiedByTheRerun) {
    // The source is rewritten just before each run, so the unfinished target falls in the
    // same second as the source with the same size; the kill moments spread over one whole
    // run, measured first.
    fs::create_directories(src_);
    const size_t size = 48 << 20;
    writeFile(src_ + "/file", std::string(size, 'x'));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(runEngine(args()), 0);
    const auto whole = std::chrono::steady_clock::now() - t0;
    const int rounds = 12;
    int unfinished = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string content(size, static_cast<char>('a' + round));
        writeFile(src_ + "/file", content);
        char tmpl[] = "/tmp/zadozirad_engine_out_XXXXXX";
        int out = ::mkstemp(tmpl);
        pid_t pid = spawnEngine(args(), out);
        std::this_thread::sleep_for(whole * (round + 1) / (rounds + 1));
        ::kill(pid, SIGKILL);
        exitStatus(pid);
        ::close(out);
        ::unlink(tmpl);
        if (firstDifference(stage_ + "/file", content) != std::string::npos) ++unfinished;
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        expectSameTree(src_, stage_);
    }
    EXPECT_GT(unfinished, 0) << "no kill fell inside a copy";
}

TEST_F(ZadozIradEngine, EachRunReportsWhatItDidToTheTarget) {
    // One tree per case; each checks the exit code, summary lines and the target.
    struct Row {
        std::vector<std::string> args;
        int rc = 0;
        std::vector<std::string> lines;
        std::function<void()> check;
    };
    std::vector<std::string> mounts;
    struct Unmount {
        std::vector<std::string>& points;
        ~Unmount() {
            for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
            points.clear();
        }
    };
    const std::string conf = "/kdr/config/connector.conf";
    struct RemoveFiles {
        std::vector<std::string> paths;
        ~RemoveFiles() {
            for (const std::string& p : paths) fs::remove_all(p);
        }
    } leftovers{{conf, "/opt/kdr/restored", "/kdr/restored", "/kdr/mnt/image"}};
    const std::string rowDir = dir_ / "row";
    auto sameAsSource = [this] { expectSameTree(src_, stage_); };
    auto smallTree = [this] {
        fs::create_directories(src_ + "/d");
        writeFile(src_ + "/a", "abc");
        writeFile(src_ + "/d/b", "defg");
        setTimes(src_ + "/a", 1500000000);
        setTimes(src_ + "/d/b", 1500001000);
        setTimes(src_ + "/d", 1500002000);
    };
    const std::vector<std::pair<const char*, std::function<void(Row&)>>> cases = {
        {"two file systems with hard links under --bdd",
         [&](Row& r) {
             // Each file system numbers its own inodes: the files share a number, not data.
             for (const char* name : {"a", "b"}) {
                 const std::string m = src_ + "/" + name;
                 fs::create_directories(m);
                 ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
                 mounts.push_back(m);
                 writeFile(m + "/f", std::string("the data of ") + name);
                 ASSERT_EQ(::link((m + "/f").c_str(), (m + "/g").c_str()), 0);
                 setTimes(m + "/f", 1500000000);
             }
             struct stat a, b;
             ASSERT_EQ(::stat((src_ + "/a/f").c_str(), &a), 0);
             ASSERT_EQ(::stat((src_ + "/b/f").c_str(), &b), 0);
             ASSERT_EQ(a.st_ino, b.st_ino) << "the case needs one inode number on both file systems";
             r.args = args({"--bdd"});
             r.lines = {"Hardlinked 2 files\n", "Copied 2 files ("};
             r.check = sameAsSource;
         }},
        {"a socket and a device in a change list",
         [&](Row& r) {
             writeFile(src_ + "/kept", "kept");
             writeFile(src_ + "/was-file", "a file on the last run");
             writeFile(src_ + "/renamed-away", "a file on the last run");
             fs::create_directories(src_ + "/lost+found");
             writeFile(src_ + "/lost+found/back", "comes back");
             ASSERT_EQ(runEngine(args()), 0);
             // Moved out of the copy and into it.
             fs::rename(src_ + "/kept", src_ + "/lost+found/kept");
             fs::rename(src_ + "/lost+found/back", src_ + "/back");
             fs::create_directories(stage_ + "/lost+found");
             writeFile(stage_ + "/lost+found/#12", "found");
             fs::remove(src_ + "/was-file");
             ASSERT_EQ(::mknod((src_ + "/was-file").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
             ASSERT_EQ(::mknod((src_ + "/app.sock").c_str(), S_IFSOCK | 0600, 0), 0);
             fs::remove(src_ + "/renamed-away");  // replaced by a socket, then renamed
             ASSERT_EQ(::mknod((src_ + "/moved.sock").c_str(), S_IFSOCK | 0600, 0), 0);
             ASSERT_EQ(::mknod((src_ + "/null.dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
             ASSERT_EQ(::mknod((src_ + "/loop.dev").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
             ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0640), 0);
             writeFile(src_ + "/after", "after");
             const std::string list = rowDir + "/changes";
             writeFile(list,
                       "DOC_START 4\n"
                       "D\t\t/lost+found\n"
                       "C\t\t/app.sock\n"
                       "C\t\t/null.dev\n"
                       "C\t\t/loop.dev\n"
                       "M\t\t/app.sock\n"
                       "P\t\t/null.dev\n"
                       "C\t\t/was-file\n"
                       "C\t\t/pipe\n"
                       "C\t\t/after\n"
                       "R\t/kept\t/lost+found/kept\n"
                       "R\t/lost+found/back\t/back\n"
                       "R\t/renamed-away\t/moved.sock\n"
                       "P\t\t/\n"
                       "total: 13 create: 6 delete: 1 content: 1 metadata: 2 rename: 3 fullscan: 0\n"
                       "DOC_END\n");
             r.args = args({"--change-list", list});
             // The pipe and the two new files; the files that a device and a socket
             // replaced and the one moved into lost+found are gone.
             r.lines = {"Examined 3 files (", "Deleted 3 files\n"};
             r.check = [&] {
                 // As a full scan of the same source leaves it.
                 const std::string full = rowDir + "/full";
                 fs::create_directories(full);
                 std::string log;
                 ASSERT_EQ(runEngine({"--source", src_, "--target", full}, &log), 0) << log;
                 EXPECT_FALSE(fs::exists(full + "/app.sock"));
                 expectSameTree(full, stage_, {"/lost+found"});
                 EXPECT_EQ(readFile(stage_ + "/lost+found/#12"), "found");
             };
         }},
        {"lost+found and a configured name with a --file run",
         [&](Row& r) {
             fs::create_directories("/kdr/config");
             writeFile(conf, "IgnoredFiles = keepme\n");
             writeFile(src_ + "/listed", "listed");
             writeFile(src_ + "/other", "not listed");
             ASSERT_EQ(runEngine(args()), 0);
             fs::create_directories(stage_ + "/lost+found");
             writeFile(stage_ + "/lost+found/#12", "found");
             writeFile(stage_ + "/keepme", "the configuration keeps it");
             writeFile(stage_ + "/stray", "not on the source");
             writeFile(src_ + "/listed", "listed again");
             setTimes(src_ + "/listed", 1700000000);
             r.args = args({"--file", src_ + "/listed"});
             r.lines = {"Copied 1 files (", "Deleted 2 files\n", "Deleted 0 directories\n"};
             r.check = [&] {
                 EXPECT_EQ(readFile(stage_ + "/lost+found/#12"), "found");
                 EXPECT_EQ(readFile(stage_ + "/keepme"), "the configuration keeps it");
                 EXPECT_EQ(readFile(stage_ + "/listed"), "listed again");
                 EXPECT_FALSE(fs::exists(stage_ + "/stray"));
                 EXPECT_FALSE(fs::exists(stage_ + "/other"));
                 fs::remove(conf);
             };
         }},
        {"two names of one inode in a --file run",
         [&](Row& r) {
             writeFile(src_ + "/x", "one inode, two names");
             ASSERT_EQ(::link((src_ + "/x").c_str(), (src_ + "/xlink").c_str()), 0);
             setTimes(src_ + "/x", 1500000000);
             r.args = args({"--file", src_ + "/x", "--file", src_ + "/xlink"});
             r.lines = {"Copied 1 files (", "Hardlinked 1 files\n"};
             r.check = sameAsSource;
         }},
        {"a restore into .../opt/kdrive",
         [&](Row& r) {
             smallTree();
             stage_ = rowDir + "/opt/kdrive";
             fs::create_directories(stage_);
             r.args = args({"--restore"});
             r.lines = {"Copied 2 files ("};
             r.check = sameAsSource;
         }},
        {"a restore into the agent's own folder",
         [&](Row& r) {
             smallTree();
             stage_ = "/opt/kdr/restored";
             fs::create_directories(stage_);
             r.args = args({"--restore"});
             r.lines = {"Copied 0 files ("};
             r.check = [&] { EXPECT_TRUE(signature(stage_).empty()); };
         }},
        {"a restore into the agent's installation (its configuration, job data and scripts)",
         [&](Row& r) {
             smallTree();
             stage_ = "/kdr/restored";
             fs::create_directories(stage_);
             r.args = args({"--restore"});
             r.lines = {"Copied 0 files ("};
             r.check = [&] { EXPECT_TRUE(signature(stage_).empty()); };
         }},
        {"a restore from an image the agent mounted",
         [&](Row& r) {
             src_ = "/kdr/mnt/image";
             fs::remove_all(src_);
             fs::create_directories(src_);
             smallTree();
             r.args = args({"--restore"});
             r.lines = {"Copied 2 files ("};
             r.check = sameAsSource;
         }},
        {"a restore into .../kdr, not the agent's",
         [&](Row& r) {
             smallTree();
             stage_ = rowDir + "/kdr";
             fs::create_directories(stage_);
             r.args = args({"--restore"});
             r.lines = {"Copied 2 files ("};
             r.check = sameAsSource;
         }},
        {"a folder at the write-probe name",
         [&](Row& r) {
             smallTree();
             fs::create_directories(stage_ + "/.keldora_write_check/inside");
             r.args = args();
             r.lines = {"Copied 2 files ("};
             r.check = sameAsSource;
         }},
        {"a link at the write-probe name",
         [&](Row& r) {
             smallTree();
             fs::create_directories(rowDir + "/outside");
             ASSERT_EQ(::symlink((rowDir + "/outside/victim").c_str(), (stage_ + "/.keldora_write_check").c_str()), 0);
             r.args = args();
             r.lines = {"Copied 2 files ("};
             r.check = [&] {
                 sameAsSource();
                 EXPECT_FALSE(fs::exists(rowDir + "/outside/victim"));
             };
         }},
        {"the threaded size-only walk",
         [&](Row& r) {
             smallTree();
             r.args = {"--source", src_, "--size-only"};
             r.lines = {"Examined 2 files (7 bytes)"};
             r.check = [&] { EXPECT_TRUE(signature(stage_).empty()); };
         }},
        {"the unthreaded size-only walk",
         [&](Row& r) {
             smallTree();
             r.args = {"--source", src_, "--size-only", "--disable-threading"};
             r.lines = {"Examined 2 files (7 bytes)"};
             r.check = [&] { EXPECT_TRUE(signature(stage_).empty()); };
         }},
        {"a size-only --file run",
         [&](Row& r) {
             smallTree();
             r.args = {"--source", src_, "--size-only", "--file", src_ + "/d/b"};
             r.lines = {"Examined 1 files (4 bytes)"};
             r.check = [&] { EXPECT_TRUE(signature(stage_).empty()); };
         }},
        {"a size-only change-list run",
         [&](Row& r) {
             // Without a target the record's path would name the host's own file: one in
             // a folder of the root that does not exist, so that nothing can be made there.
             const std::string host = "/zadozirad-size-only-row";
             ASSERT_FALSE(fs::exists(host));
             fs::create_directories(src_ + host);
             writeFile(src_ + host + "/after", "after");
             const std::string list = rowDir + "/changes";
             writeFile(list, "DOC_START 4\n"
                             "C\t\t" + host + "/after\n"
                             "total: 1 create: 1 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\n"
                             "DOC_END\n");
             r.args = {"--source", src_, "--size-only", "--change-list", list};
             r.lines = {"Examined 1 files (", "Copied 0 files ("};
             r.check = [host] { EXPECT_FALSE(fs::exists(host)); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Unmount unmount{mounts};
        fs::remove_all(rowDir);
        src_ = rowDir + "/src";
        stage_ = rowDir + "/stage";
        fs::create_directories(src_);
        fs::create_directories(stage_);
        Row r;
        c.second(r);
        if (::testing::Test::HasFatalFailure()) return;
        std::string log;
        EXPECT_EQ(runEngine(r.args, &log), r.rc) << log;
        for (const std::string& line : r.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        r.check();
    }
}

TEST_F(ZadozIradEngine, AFailedWriteEndsTheRunWithTheWriteCodeWhateverTheFolderIsCalled) {
    // The second 512 KiB write of the file goes past the file size limit (EFBIG). The
    // folder names hold "open", "read" and "write"; none of them changes what the failure is.
    const std::string data = randomBytes(2 * 524288, 21);
    const auto limitFileSize = [] {
        struct rlimit lim = {524288, 524288};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::signal(SIGXFSZ, SIG_IGN);
    };
    for (const char* name : {"ldapdata", "openldap", "threads", "spreadsheets", "writer"}) {
        SCOPED_TRACE(name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_);
        writeFile(src_ + "/big.bin", data);
        const std::string target = stage_ + "/" + name;
        fs::create_directories(target);
        for (std::vector<std::string> extra : {std::vector<std::string>{"--restore"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(extra.empty() ? "backup" : "restore");
            std::vector<std::string> a = {"--source", src_, "--target", target};
            a.insert(a.end(), extra.begin(), extra.end());
            std::string log;
            EXPECT_EQ(runEngine(a, &log, limitFileSize), 29) << log;
            EXPECT_EQ(log.find("Ignoring failure to open"), std::string::npos) << log;
            EXPECT_EQ(log.find("Failed reading files"), std::string::npos) << log;
            EXPECT_TRUE(fs::is_directory(target + "/.keldora"));
            // Without the limit the next run completes the copy.
            ASSERT_EQ(runEngine(a, &log), 0) << log;
            EXPECT_EQ(firstDifference(target + "/big.bin", data), std::string::npos);
            fs::remove(target + "/big.bin");
        }
    }
}

TEST_F(ZadozIradEngine, NoChangeRecordReachesOutsideTheRootPathOrRemovesTheCopysRoot) {
    // The change list names paths of the volume; --rootpath "vol0" copies only what lies
    // below "/vol0". "/vol0x" is another folder, and the root itself is never removed.
    struct Case {
        const char* name;
        const char* record;  // without its trailing newline
        const char* counts;
        bool rootpath;
        int rc;
    };
    const Case cases[] = {
        {"rename from a sibling whose name begins with the root path", "R\t/vol0x/a\t/vol0/newf", "rename: 1", true, 0},
        {"rename from outside, no root path given", "R\t/elsewhere/a\t/newf", "rename: 1", false, 0},
        {"delete of the root path", "D\t\t/vol0", "delete: 1", true, 51},
        {"delete of the root path, trailing slash", "D\t\t/vol0/", "delete: 1", true, 51},
        {"delete of the root", "D\t\t/", "delete: 1", false, 51},
        {"rename of the root path", "R\t/vol0\t/vol0/moved", "rename: 1", true, 51},
        {"rename onto the root", "R\t/x\t/", "rename: 1", false, 51},
        {"delete of the state folder", "D\t\t/vol0/.keldora", "delete: 1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_ + "/x");
        fs::create_directories(stage_);
        writeFile(src_ + "/x/a", "kept");
        writeFile(src_ + "/top", "top");
        std::string log;
        ASSERT_EQ(runEngine(args(), &log), 0) << log;
        writeFile(src_ + "/newf", "moved in from outside");
        const std::string list = dir_ / "changes";
        std::string counts = "total: 1 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0";
        const std::string kind = std::string(c.counts).substr(0, std::string(c.counts).find(':') + 1);
        counts.replace(counts.find(kind) + kind.size() + 1, 1, "1");
        writeFile(list, std::string("DOC_START 4\n") + c.record + "\n" + counts + "\nDOC_END\n");
        std::vector<std::string> a = args({"--change-list", list});
        if (c.rootpath) a.insert(a.end(), {"--rootpath", "vol0"});
        EXPECT_EQ(runEngine(a, &log), c.rc) << log;
        EXPECT_TRUE(fs::is_directory(stage_ + "/.keldora")) << log;
        // Only a rename that went through brings the new file in.
        if (c.rc != 0 || c.record[0] != 'R') fs::remove(src_ + "/newf");
        expectSameTree(src_, stage_);
    }
}

TEST_F(ZadozIradEngine, ANarrowedStartPathDeletesOnlyWhatLayBelowTheOldOne) {
    // The copy keeps what this run's start paths cover, its root and its state folder; of
    // what lay below the old start path the rest goes. "ab" only begins like "a".
    struct Case {
        const char* name;
        const char* before;  // relative to the source; "" is the whole volume
        const char* after;
        std::vector<std::string> kept, gone;
    };
    const Case cases[] = {
        {"the whole volume narrowed to a folder", "", "/a", {"/a", "/a/b", "/a/b/f", "/a/c"}, {"/ab", "/top", "/d"}},
        {"a folder narrowed to one of its folders", "/a", "/a/b", {"/a/b", "/a/b/f"}, {"/a/c"}},
        {"a folder widened to its parent", "/a/b", "/a", {"/a/b", "/a/b/f", "/a/c"}, {"/ab", "/top"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::remove_all(stage_);
        fs::create_directories(src_ + "/a/b");
        fs::create_directories(src_ + "/d");
        fs::create_directories(stage_);
        for (const char* f : {"/a/b/f", "/a/c", "/ab", "/top", "/d/e"}) writeFile(src_ + f, f);
        std::string log;
        ASSERT_EQ(runEngine(args({"--start", src_ + c.before}), &log), 0) << log;
        const std::string list = dir_ / "changes";
        writeFile(list, "DOC_START 4\n"
                        "total: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\n"
                        "DOC_END\n");
        // A second run with the same start path finds nothing more to do and ends 0 too.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            EXPECT_EQ(runEngine(args({"--start", src_ + c.after, "--change-list", list}), &log), 0) << log;
            EXPECT_TRUE(fs::is_directory(stage_ + "/.keldora")) << log;
            for (const std::string& k : c.kept) EXPECT_TRUE(fs::exists(stage_ + k)) << k << "\n" << log;
            for (const std::string& g : c.gone) EXPECT_FALSE(fs::exists(stage_ + g)) << g << "\n" << log;
            expectSameTree(src_ + c.after, stage_ + c.after);
        }
    }
}

TEST_F(ZadozIradEngine, AFileWrittenInPlaceWhileItIsCopiedIsCopiedAgainByTheNextRun) {
    // Its first bytes change once they have been read: same size, new times. The copy
    // must not take the new times over the old data, or no later run would copy it again.
    const std::string file = src_ + "/live.db";
    fs::create_directories(src_);
    std::string data = randomBytes(3 * 1048576, 31);
    writeFile(file, data);
    setTimes(file, 1500000000);
    const std::vector<std::string> a = {"--source", src_, "--target", stage_, "--thread-count", "1",
                                        "--io-threads", "1"};
    std::string log;
    {
        ChangeOnRead writer(file, 2, [&file] {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::pwrite(fd, "CHANGED!", 8, 0) == 8;
            if (fd >= 0) ::close(fd);
            return ok;
        });
        ASSERT_TRUE(writer.ready()) << std::strerror(errno);
        EXPECT_EQ(runEngine(a, &log), 0) << log;
        ASSERT_TRUE(writer.changed()) << "the file was read in one piece\n" << log;
    }
    EXPECT_NE(log.find("changed during backup"), std::string::npos) << log;
    data.replace(0, 8, "CHANGED!");
    EXPECT_NE(firstDifference(stage_ + "/live.db", data), std::string::npos) << "the change was copied after all";
    ASSERT_EQ(runEngine(a, &log), 0) << log;
    EXPECT_EQ(firstDifference(stage_ + "/live.db", data), std::string::npos) << log;
    expectSameTree(src_, stage_);
    EXPECT_TRUE(fs::is_directory(stage_ + "/.keldora"));
}

TEST_F(ZadozIradEngine, NoOptionReachesTheCopysStateFolder) {
    // The source holds a folder of the state folder's name. Named as a start path (added,
    // then removed again) or as a listed file it changes nothing of the target's own state
    // folder; a state folder asked for below the target's root, where every scan would
    // delete it, is refused.
    fs::create_directories(src_ + "/.keldora");
    fs::create_directories(src_ + "/a");
    writeFile(src_ + "/.keldora/planted", "planted");
    writeFile(src_ + "/a/f", "f");
    const std::string list = dir_ / "changes";
    writeFile(list, "DOC_START 4\n"
                    "total: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\n"
                    "DOC_END\n");
    std::string log;
    ASSERT_EQ(runEngine(args({"--start", src_ + "/a"}), &log), 0) << log;
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int rc;
    };
    const Case cases[] = {
        {"start path added", {"--start", src_ + "/a", "--start", src_ + "/.keldora", "--change-list", list}, 0},
        {"start path removed", {"--start", src_ + "/a", "--change-list", list}, 0},
        // Asked for and not copied: the run says so.
        {"listed file", {"--file", src_ + "/.keldora/planted", "--file", src_ + "/a/f"}, 27},
        {"state folder below the root", {"--start", src_ + "/a", "--keldora-dir", stage_ + "/a"}, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(stage_ + "/a/.keldora");
        writeFile(stage_ + "/a/.keldora/own", "own");  // what a state folder below the root would hold
        EXPECT_EQ(runEngine(args(c.extra), &log), c.rc) << log;
        struct stat st;
        ASSERT_EQ(::lstat((stage_ + "/.keldora").c_str(), &st), 0) << log;
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_FALSE(fs::exists(stage_ + "/.keldora/planted")) << log;
        EXPECT_TRUE(fs::exists(stage_ + "/.keldora/disk_stats")) << log;
        EXPECT_EQ(readFile(stage_ + "/a/f"), "f");
        if (c.rc == 41) {
            EXPECT_EQ(readFile(stage_ + "/a/.keldora/own"), "own");
        }
    }
}
