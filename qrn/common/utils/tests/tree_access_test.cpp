/*
 * Checks that file operations made through a Tree stay below its root when links, climbing paths,
 * swapped folders or races would lead them elsewhere. Each parameterized test runs twice, with
 * openat2 switched on and with it switched off, so both ways of resolving a path have to meet the
 * same expectations. The fixture builds a tree and an outside folder side by side in a fresh
 * temporary directory and records the outside before the test; the tests that plant links towards
 * it compare it again afterwards. A shared table of operations, each giving 0 or -1 and leaving
 * errno set, lets several tests put the same calls through different traps.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/TreeAccess.h"

namespace fs = boost::filesystem;
using kdrtree::Fd;
using kdrtree::Tree;

namespace {

// What a writer through a link would change about a file: owner, mode, times, content.
struct Seen {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // The access time is not kept, because reading the file for a snapshot may itself move it.
    struct timespec mtime;
    std::string content;
    // Nanoseconds are compared too, so a write within the same second as the recorded time still
    // shows.
    bool operator==(const Seen& o) const {
        return uid == o.uid && gid == o.gid && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
    }
};

// Lets gtest print the two sides of a failed comparison. The stream is put back to decimal after
// the mode, because std::oct would otherwise stay in force for the numbers that follow.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "uid " << s.uid << " mode " << std::oct << s.mode << std::dec << " mtime " << s.mtime.tv_sec
              << " size " << s.content.size();
}

// Maps the full path of each entry below dir, but not dir itself, to its state. The iterator does
// not descend into linked folders by default, so the walk stays inside dir.
std::map<std::string, Seen> snapshot(const fs::path& dir) {
    std::map<std::string, Seen> out;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        struct stat st;
        // lstat describes a link itself and not its target. An entry that cannot be examined is
        // left out, which the comparison then reports as gone.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        Seen s{st.st_uid, st.st_gid, st.st_mode, st.st_mtim, {}};
        // Only regular files are opened: opening the outside FIFO for reading would block, as it
        // has no writer.
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path().string(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            s.content = ss.str();
        }
        out[it->path().string()] = s;
    }
    return out;
}

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

int renameExchange(const char* a, const char* b) {
    // The exchange is atomic, so both names exist at every moment and only what they refer to
    // changes. That gives the race tests a link and a folder trading places with no gap between
    // them.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 2 /* RENAME_EXCHANGE */));
}

// A tree and, beside it, a folder standing for the rest of the host: a file only its
// owner may read, a FIFO and a folder. Every case checks that nothing outside changed.
class TreeAccessTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // This setting is not part of the fixture and outlives the test, so TearDown switches it
        // back on.
        kdrtree::useOpenat2(GetParam());
        char tmpl[] = "/tmp/tree_access_test.XXXXXX";
        // mkdtemp writes the final name into its argument, which is why tmpl is a writable array.
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        top_ = tmpl;
        root_ = top_ / "tree";
        outside_ = top_ / "outside";
        fs::create_directories(root_ / "a");
        fs::create_directories(outside_ / "sub");
        writeText(outside_ / "secret", "root's own\n");
        ASSERT_EQ(0, ::chmod((outside_ / "secret").c_str(), 0600));
        ASSERT_EQ(0, ::mkfifo((outside_ / "fifo").c_str(), 0600));
        writeText(outside_ / "sub" / "secret", "also root's\n");
        // A fixed time far in the past makes a write during the test visible, even one that comes
        // right after the setup. It is applied once the entries exist, because creating sub/secret
        // updates the time of sub.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const char* n : {"secret", "fifo", "sub/secret", "sub"})
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, (outside_ / n).c_str(), old, AT_SYMLINK_NOFOLLOW));
        // Taken before the tree is opened, so the effects of Tree calls fall after it.
        before_ = snapshot(outside_);
        ASSERT_TRUE(tree_.openRoot(root_.string()));
    }
    void TearDown() override {
        kdrtree::useOpenat2(true);
        fs::remove_all(top_);
    }
    // Equal sizes together with each recorded path found again also rule out added entries. The
    // ASSERT leaves only this helper, so the calling test goes on after a missing entry.
    void expectOutsideUnchanged() {
        const auto now = snapshot(outside_);
        EXPECT_EQ(before_.size(), now.size());
        for (const auto& e : before_) {
            auto it = now.find(e.first);
            ASSERT_NE(now.end(), it) << e.first << " is gone";
            EXPECT_EQ(e.second, it->second) << e.first;
        }
    }
    // The target is stored as given. A relative one is resolved from the folder that holds the
    // link, so plantLink("d1/in", "e.txt") leads to d1/e.txt and not to a file in the root.
    void plantLink(const std::string& rel, const fs::path& to) {
        ASSERT_EQ(0, ::symlink(to.c_str(), (root_ / rel).c_str())) << rel;
    }

    fs::path top_, root_, outside_;
    std::map<std::string, Seen> before_;
    Tree tree_;
};

// Differs from the time planted on the outside entries, so a utimens call that followed a link
// would show in the snapshot.
const struct timespec kNewTimes[2] = {{2000000000, 0}, {2000000000, 0}};

struct Op {
    const char* name;
    std::function<int(const Tree&, const std::string&)> run;  // 0 done, -1 refused
};

// The tests pick their expectations by these names: the prefix "open", and "chmod", "writeFile",
// "removeAll", "unlink" and "rename away". Renaming an entry changes which checks apply to it, and
// a new operation that takes its target away has to be left out of the race test as well.
const Op kOps[] = {
    {"open for write", [](const Tree& t, const std::string& r) {
         // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. The byte is
         // written so that success means the file was really changed, which the snapshot would
         // reveal if it lay outside.
         Fd fd(t.open(r, O_WRONLY | O_TRUNC | O_NONBLOCK));
         return fd.IsValid() && ::write(fd, "x", 1) == 1 ? 0 : -1;
     }},
    {"open to create", [](const Tree& t, const std::string& r) {
         Fd fd(t.open(r, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666));
         return fd.IsValid() && ::write(fd, "x", 1) == 1 ? 0 : -1;
     }},
    {"open to read", [](const Tree& t, const std::string& r) {
         Fd fd(t.open(r, O_RDONLY | O_NONBLOCK));
         return fd.IsValid() ? 0 : -1;
     }},
    {"chmod", [](const Tree& t, const std::string& r) { return t.chmod(r, 0646); }},
    {"lchown", [](const Tree& t, const std::string& r) { return t.lchown(r, ::getuid(), ::getgid()); }},
    {"utimens", [](const Tree& t, const std::string& r) { return t.utimens(r, kNewTimes); }},
    {"writeFile", [](const Tree& t, const std::string& r) { return t.writeFile(r, "user's text\n", 0644) ? 0 : -1; }},
    {"unlink", [](const Tree& t, const std::string& r) { return t.unlink(r); }},
    {"removeAll", [](const Tree& t, const std::string& r) { return t.removeAll(r) ? 0 : -1; }},
    {"rename away", [](const Tree& t, const std::string& r) { return t.rename(r, "moved"); }},
    {"mkdir", [](const Tree& t, const std::string& r) { return t.mkdir(r + "-dir", 0777); }},
    {"mkfifo", [](const Tree& t, const std::string& r) { return t.mkfifo(r + "-fifo", 0666); }},
};

// A link at the leaf: acting on the link's name never reaches what it points at. Calls
// that work on the entry itself (owner, times, removal, replacement) may touch the link.
TEST_P(TreeAccessTest, LinkAtTheLeafIsNeverFollowed) {
    struct Case {
        const char* linkTo;
        bool fifo;
    };
    for (const Case& c : {Case{"secret", false}, Case{"fifo", true}, Case{"sub", false}}) {
        for (const Op& op : kOps) {
            SCOPED_TRACE(std::string(op.name) + " on a link to " + c.linkTo);
            // Rebuilt for each operation, because unlink, removeAll and rename away use up the
            // link and writeFile replaces it with a file.
            fs::remove_all(root_ / "a");
            fs::create_directories(root_ / "a");
            plantLink("a/leaf", outside_ / c.linkTo);
            // Cleared so that an ELOOP left by an earlier operation cannot satisfy the check
            // below.
            errno = 0;
            const int rc = op.run(tree_, "a/leaf");
            const std::string name = op.name;
            // rfind with position 0 is a prefix test and matches the three open entries. These
            // calls and chmod would have to go through the link to do their work, so they must
            // fail; for operations not named here or below, only the outside is checked.
            if (name.rfind("open", 0) == 0 || name == "chmod") {
                EXPECT_EQ(-1, rc);
                EXPECT_EQ(ELOOP, errno) << std::strerror(errno);
            }
            if (name == "writeFile") {
                EXPECT_EQ(0, rc);
                struct stat st;
                ASSERT_EQ(0, ::lstat((root_ / "a/leaf").c_str(), &st));
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
                EXPECT_EQ(0644u, st.st_mode & 07777);
            }
            expectOutsideUnchanged();
        }
    }
}

// A folder on the way swapped for a link: every call below it is refused.
TEST_P(TreeAccessTest, FolderSwappedForALinkIsRefused) {
    for (const Op& op : kOps) {
        SCOPED_TRACE(op.name);
        // From the second operation on, "a" is the link of the round before; remove_all deletes
        // the link and leaves its target alone.
        fs::remove_all(root_ / "a");
        plantLink("a", outside_);
        // A leading, doubled or trailing slash and a "./" must not get a path past the check: each
        // of these still goes through the link "a".
        for (const char* rel : {"a/secret", "a/sub/secret", "/a//secret/", "./a/fifo"}) {
            errno = 0;
            EXPECT_EQ(-1, op.run(tree_, rel)) << rel;
            // Linux may give either error for a link where a folder is wanted: O_NOFOLLOW alone
            // yields ELOOP, together with O_DIRECTORY it yields ENOTDIR.
            EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << rel << ": " << std::strerror(errno);
        }
        // openDir on the link itself is held to ELOOP alone, so a caller can tell a link from an
        // ordinary file in that place.
        Fd dir(tree_.openDir("a"));
        EXPECT_FALSE(dir.IsValid());
        EXPECT_EQ(ELOOP, errno);
        expectOutsideUnchanged();
    }
}

TEST_P(TreeAccessTest, ClimbingOutAndBadNamesAreRefused) {
    struct Case {
        const char* rel;
        int err;
    } cases[] = {{"..", EXDEV}, {"../outside/secret", EXDEV}, {"a/../../outside/secret", EXDEV}};
    // The third path first goes down into "a" and then up twice, so it is the depth reached on the
    // way that counts, not a leading "..". EXDEV is what openat2 reports for leaving the starting
    // folder, and the walk has to give the same.
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(-1, tree_.chmod(c.rel, 0666)) << c.rel;
        EXPECT_EQ(c.err, errno) << c.rel;
        Fd fd(tree_.open(c.rel, O_RDONLY));
        EXPECT_FALSE(fd.IsValid()) << c.rel;
    }
    // The length is passed so that the string keeps its null byte. Cut at that byte, the name
    // would be "a", a folder that exists, and the call would change the wrong entry instead of
    // failing.
    EXPECT_EQ(-1, tree_.chmod(std::string("a\0b", 3), 0600));
    EXPECT_EQ(EINVAL, errno);
    // The calls relative to a descriptor take a single entry name, so an empty name, the dot names
    // and a name with a slash are refused before anything is resolved.
    for (const char* n : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(-1, kdrtree::openAt(tree_.fd(), n, O_RDONLY)) << n;
        EXPECT_EQ(EINVAL, errno) << n;
        EXPECT_EQ(-1, kdrtree::chmodAt(tree_.fd(), n, 0600)) << n;
    }
    // A leading "/" is still below the root.
    ASSERT_TRUE(tree_.writeFile("/a/f", "x", 0600));
    EXPECT_TRUE(fs::exists(root_ / "a/f"));
    expectOutsideUnchanged();
}

// The folder judged by lstat is the one opened: one put in its place between the two is
// refused.
TEST_P(TreeAccessTest, FolderReplacedAfterItWasJudgedIsRefused) {
    struct stat judged;
    ASSERT_EQ(0, tree_.lstat("a", &judged));
    // With a stat passed in, the opened folder must be the one the stat describes; here nothing
    // has changed in between, so both forms succeed.
    Fd same(tree_.openDir("a", &judged));
    EXPECT_TRUE(same.IsValid());
    Fd sameAt(kdrtree::openDirAt(tree_.fd(), "a", &judged));
    EXPECT_TRUE(sameAt.IsValid());

    // The judged folder is moved aside and not deleted. Its inode stays in use, so the new "a"
    // cannot happen to get the same number and pass for the old one.
    fs::rename(root_ / "a", root_ / "b");
    fs::create_directories(root_ / "a");
    Fd other(tree_.openDir("a", &judged));
    EXPECT_FALSE(other.IsValid());
    EXPECT_EQ(ESTALE, errno);
    Fd otherAt(kdrtree::openDirAt(tree_.fd(), "a", &judged));
    EXPECT_FALSE(otherAt.IsValid());
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(-1, kdrtree::chmodAt(tree_.fd(), "a", 0777, &judged));
    EXPECT_EQ(ESTALE, errno);
}

TEST_P(TreeAccessTest, ModeOfAFifoAndOwnerAndTimesOfALink) {
    ASSERT_EQ(0, tree_.mkfifo("a/f", 0600));
    // No reader or writer: a plain open would block or fail; the mode is set all the same.
    ASSERT_EQ(0, tree_.chmod("a/f", 0640));
    struct stat st;
    ASSERT_EQ(0, ::lstat((root_ / "a/f").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // Two steps up from tree/a is the temporary directory, so the link really points at the
    // outside secret.
    ASSERT_EQ(0, tree_.symlink("../../outside/secret", "a/l"));
    EXPECT_EQ(0, tree_.lchown("a/l", ::getuid(), ::getgid()));
    EXPECT_EQ(0, tree_.utimens("a/l", kNewTimes));
    ASSERT_EQ(0, ::lstat((root_ / "a/l").c_str(), &st));
    EXPECT_EQ(2000000000, st.st_mtim.tv_sec);
    char buf[64];
    // readlink adds no terminating null, so the string is built from the returned length; a
    // failure gives an empty string.
    const ssize_t n = tree_.readlink("a/l", buf, sizeof buf);
    EXPECT_EQ("../../outside/secret", std::string(buf, n > 0 ? n : 0));

    // Held by descriptors: the FIFO is changed without being opened, the link held by an
    // O_PATH descriptor keeps its target untouched.
    Fd fifo(tree_.open("a/f", O_PATH));
    ASSERT_TRUE(fifo.IsValid());
    EXPECT_EQ(0, kdrtree::chmodFd(fifo, 0604));
    EXPECT_EQ(0, kdrtree::utimensFd(fifo, kNewTimes));
    EXPECT_EQ(0, kdrtree::lchownFd(fifo, ::getuid(), ::getgid()));
    ASSERT_EQ(0, ::lstat((root_ / "a/f").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_EQ(2000000000, st.st_mtim.tv_sec);
    Fd link(tree_.open("a/l", O_PATH));
    ASSERT_TRUE(link.IsValid());
    // Through a descriptor that holds the link itself, mode and times are refused while the owner
    // is set on the link. By name, utimens above does change the link's own times.
    EXPECT_EQ(-1, kdrtree::chmodFd(link, 0666));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(-1, kdrtree::utimensFd(link, kNewTimes));
    EXPECT_EQ(0, kdrtree::lchownFd(link, ::getuid(), ::getgid()));
    expectOutsideUnchanged();
}

TEST_P(TreeAccessTest, WriteFileReplacesWholeAndLeavesNothingOnFailure) {
    // With the mask at 0, a file made with wider permissions than asked for would show them in the
    // mode check.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(tree_.writeFile("a/state", "one\n", 0600));
    ::umask(old);
    struct stat first;
    ASSERT_EQ(0, ::lstat((root_ / "a/state").c_str(), &first));
    EXPECT_EQ(0600u, first.st_mode & 07777);
    ASSERT_TRUE(tree_.writeFile("a/state", "two\n", 0600));
    struct stat second;
    ASSERT_EQ(0, ::lstat((root_ / "a/state").c_str(), &second));
    // The old file is still there while the new one is written, so their inode numbers cannot
    // coincide.
    EXPECT_NE(first.st_ino, second.st_ino) << "a new file, renamed into place";
    std::ifstream in((root_ / "a/state").string());
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("two", text);

    fs::create_directories(root_ / "a/dir");
    // A file cannot be renamed over a folder, so this call fails late; the listing below shows
    // that its temporary file was removed.
    EXPECT_FALSE(tree_.writeFile("a/dir", "x", 0600));
    {
        // Leaving the scope without putting the file in place has to delete it. As dir is declared
        // later, it is destroyed first, so the cleanup must work after the caller's descriptor is
        // gone.
        kdrtree::TempFile abandoned;
        Fd dir(tree_.openDir("a"));
        ASSERT_TRUE(abandoned.create(dir, "other", 0600));
    }
    std::vector<std::string> names;
    Fd dir(tree_.openDir("a"));
    ASSERT_TRUE(kdrtree::listAt(dir, names));
    // A directory listing has no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"dir", "state"}), names) << "no temporary file is left";
}

// O_CREAT without O_EXCL writes only a regular file: a planted FIFO at the name fails.
TEST_P(TreeAccessTest, CreateRefusesAnEntryThatIsNoFile) {
    ASSERT_EQ(0, ::mkfifo((root_ / "a/log").c_str(), 0666));
    // A plain open for writing would block on a FIFO without a reader; O_NONBLOCK makes the call
    // return either way.
    Fd fd(tree_.open("a/log", O_WRONLY | O_CREAT | O_NONBLOCK, 0600));
    EXPECT_FALSE(fd.IsValid());
    Fd excl(tree_.open("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_TRUE(excl.IsValid());
    Fd again(tree_.open("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(EEXIST, errno);
}

TEST_P(TreeAccessTest, RemoveAllTakesLinksNotWhatTheyPointAt) {
    fs::create_directories(root_ / "a/b/c");
    writeText(root_ / "a/b/c/f", "x");
    // Links at two depths, one to a folder and one to a file: following the first would empty the
    // outside folder.
    plantLink("a/b/out", outside_);
    plantLink("a/b/c/secret", outside_ / "secret");
    EXPECT_TRUE(tree_.removeAll("a"));
    // symlink_status looks at the entry itself, so even a dangling link left at "a" would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "a")));
    EXPECT_TRUE(tree_.removeAll("a")) << "nothing there is success";
    expectOutsideUnchanged();
}

// Paths longer than the system calls take are walked in pieces.
TEST_P(TreeAccessTest, PathLongerThanPathMax) {
    std::string rel;
    const std::string comp(200, 'd');
    Fd dir(tree_.openDir(""));
    // Each round adds 200 characters and, after the first, a slash. With PATH_MAX at 4096 the loop
    // stops after 22 folders, at 22 * 200 + 21 = 4421 characters.
    while (rel.size() < PATH_MAX + 200) {
        // Each folder is made relative to the one before, since a single mkdir with the whole path
        // would be refused as too long.
        ASSERT_EQ(0, ::mkdirat(dir, comp.c_str(), 0700));
        dir = kdrtree::openDirAt(dir, comp);
        ASSERT_TRUE(dir.IsValid());
        rel += (rel.empty() ? "" : "/") + comp;
    }
    ASSERT_TRUE(tree_.writeFile(rel + "/f", "deep", 0600));
    Fd fd(tree_.open(rel + "/f", O_RDONLY));
    ASSERT_TRUE(fd.IsValid());
    char buf[8];
    EXPECT_EQ(4, ::read(fd, buf, sizeof buf));
    EXPECT_EQ(0, tree_.chmod(rel + "/f", 0640));
    struct stat st;
    ASSERT_EQ(0, tree_.lstat(rel + "/f", &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // Only the top folder is named, so the removal has to find its own way down the whole chain to
    // the file.
    EXPECT_TRUE(tree_.removeAll(comp));
}

// A local user swaps a folder of the tree with a link to the rest of the host, over and
// over, while root works in the folder: whatever the timing, nothing outside changes.
TEST_P(TreeAccessTest, RenameExchangeInALoopNeverReachesOutside) {
    fs::create_directories(root_ / "d");
    writeText(root_ / "d/secret", "tree's own\n");
    ASSERT_EQ(0, ::mkfifo((root_ / "d/fifo").c_str(), 0600));
    plantLink("l", outside_);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    const std::string d = (root_ / "d").string(), l = (root_ / "l").string();
    std::thread user([&] {
        // Turns "d" from folder to link and back as fast as it can. Only successful exchanges are
        // counted, so the check on swaps proves that the race took place.
        while (!stop.load())
            if (renameExchange(d.c_str(), l.c_str()) == 0) ++swaps;
    });
    long done = 0, refused = 0;
    // Runs at least 2000 rounds, then goes on to at most 20000 until both outcomes have been seen,
    // so the test does not hang on the timing of one machine.
    for (int i = 0; i < 20000 && (i < 2000 || done == 0 || refused == 0); ++i) {
        for (const Op& op : kOps) {
            const std::string name = op.name;
            // These would take the entry away and leave later rounds nothing to work on. writeFile
            // can stay, as it puts a new file at the same name.
            if (name == "removeAll" || name == "unlink" || name == "rename away") continue;
            // chmod takes the FIFO in odd rounds and the file in even ones; the other operations
            // keep to the file.
            const std::string rel = (name == "chmod" && i % 2) ? "d/fifo" : "d/secret";
            if (op.run(tree_, rel) == 0) ++done;
            else ++refused;
        }
    }
    stop = true;
    user.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(done, 0);
    EXPECT_GT(refused, 0);
    expectOutsideUnchanged();
}

// Folders made below the root are each made in the one before and opened without
// following: a link where a folder is expected, inside the tree or out of it, fails.
TEST_P(TreeAccessTest, MakeDirsNeverFollowsALink) {
    ::umask(022);
    // The mask 022 takes nothing from 0750, so a new folder must show exactly that mode.
    Fd d(tree_.makeDirs("x/y/z", 0750));
    ASSERT_TRUE(d.IsValid()) << std::strerror(errno);
    struct stat st, held;
    ASSERT_EQ(0, ::stat((root_ / "x/y/z").c_str(), &st));
    ASSERT_EQ(0, ::fstat(d, &held));
    // The returned descriptor must hold the last folder, z, and not one of its parents.
    EXPECT_TRUE(kdrtree::sameEntry(held, st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_TRUE(Fd(tree_.makeDirs("x/y", 0700)).IsValid()) << "existing folders are used as they are";
    ASSERT_EQ(0, ::stat((root_ / "x/y").c_str(), &st));
    // The 0700 asked for in the second call is not applied to a folder that was already there.
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_TRUE(Fd(tree_.makeDirs("", 0700)).IsValid());
    plantLink("out", outside_);
    plantLink("in", root_ / "a");
    plantLink("rel", "a");
    // A link is refused in the middle or at the end of the path, and also when it leads to a
    // folder inside the tree. The last case fails on its "..", although x/.. would still be within
    // the root.
    const struct {
        const char* rel;
        int err;
    } cases[] = {{"out/new", ELOOP}, {"out", ELOOP}, {"in/new", ELOOP}, {"rel/new/deeper", ELOOP},
                 {"x/../out/new", EXDEV}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(Fd(tree_.makeDirs(c.rel, 0755)).IsValid()) << c.rel;
        EXPECT_EQ(c.err, errno) << c.rel;
    }
    // Both "in/new" and "rel/new/deeper" would have made this folder had their link been followed.
    EXPECT_FALSE(fs::exists(root_ / "a/new"));
    expectOutsideUnchanged();
}

// The resolver for a tree whose links are its content (a mounted image): links are
// followed while they stay below the root, whether or not openat2 is there.
TEST_P(TreeAccessTest, FollowingBeneathStaysBelowTheRoot) {
    fs::create_directories(root_ / "d1");
    writeText(root_ / "d1/e.txt", "abc");
    plantLink("d1/in", "e.txt");
    plantLink("d1/up", "../d1/e.txt");
    plantLink("d1/loop", "loop");
    plantLink("d1/dir", "..");
    plantLink("d1/out", "../../outside/secret");
    plantLink("d1/abs", outside_ / "secret");
    plantLink("d1/gone", "nothing");
    // Leaves the root and comes back to a file in the tree. It is refused all the same, because
    // the path goes above the root on its way.
    plantLink("d1/viaout", "../../tree/d1/e.txt");
    const struct {
        const char* rel;
        bool followLast;
        int err;  // 0: opened
        mode_t type;
    } cases[] = {
        {"d1/in", true, 0, S_IFREG},      {"d1/up", true, 0, S_IFREG},        {"d1/dir/d1/in", true, 0, S_IFREG},
        {"d1/dir", true, 0, S_IFDIR},     {"d1/in", false, 0, S_IFLNK},       {"d1/out", true, EXDEV, 0},
        {"d1/abs", true, EXDEV, 0},       {"d1/viaout", true, EXDEV, 0},      {"../outside/secret", true, EXDEV, 0},
        {"d1/loop", true, ELOOP, 0},      {"d1/gone", true, ENOENT, 0},       {"d1/e.txt/x", true, ENOTDIR, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        // O_PATH allows a link itself to be held: with followLast false, "d1/in" opens as a link
        // and not as the file it names.
        Fd fd(kdrtree::openFollowingBeneath(tree_.fd(), c.rel, O_PATH, 0, c.followLast));
        if (c.err) {
            EXPECT_FALSE(fd.IsValid()) << c.rel;
            EXPECT_EQ(c.err, errno) << c.rel;
            continue;
        }
        ASSERT_TRUE(fd.IsValid()) << c.rel << ": " << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(0, ::fstat(fd, &st));
        EXPECT_EQ(c.type, st.st_mode & S_IFMT) << c.rel;
    }
    errno = 0;
    // Without O_PATH a link cannot be opened for reading, so not following the last name must end
    // in ELOOP.
    EXPECT_FALSE(Fd(kdrtree::openFollowingBeneath(tree_.fd(), "d1/in", O_RDONLY, 0, false)).IsValid());
    EXPECT_EQ(ELOOP, errno);
    expectOutsideUnchanged();
}

// While a user swaps a folder with a link over and over, every call either reaches the
// folder or says it met a link (or, should the race never settle, that it raced): never
// that the entry is missing or no folder, which a caller could take for "nothing there".
TEST_P(TreeAccessTest, ARaceIsNeverReportedAsAMissingEntry) {
    fs::create_directories(root_ / "d/e");
    writeText(root_ / "d/secret", "tree's own\n");
    plantLink("l", outside_);
    std::atomic<bool> stop{false};
    const std::string d = (root_ / "d").string(), l = (root_ / "l").string();
    std::thread user([&] {
        while (!stop.load()) renameExchange(d.c_str(), l.c_str());
    });
    const struct {
        const char* what;
        // The return value is taken from errno before the Fd in the lambda is destroyed, so
        // closing a descriptor cannot disturb it.
        std::function<int()> run;  // 0 done, else errno
    } calls[] = {
        {"open d/secret", [&] { Fd f(tree_.open("d/secret", O_RDONLY)); return f.IsValid() ? 0 : errno; }},
        {"openDir d", [&] { Fd f(tree_.openDir("d")); return f.IsValid() ? 0 : errno; }},
        {"openDir d/e", [&] { Fd f(tree_.openDir("d/e")); return f.IsValid() ? 0 : errno; }},
        {"lstat d/secret", [&] { struct stat st; return tree_.lstat("d/secret", &st) == 0 ? 0 : errno; }},
        {"openDirAt d", [&] { Fd f(kdrtree::openDirAt(tree_.fd(), "d")); return f.IsValid() ? 0 : errno; }},
        {"makeDirs d/e", [&] { Fd f(tree_.makeDirs("d/e", 0755)); return f.IsValid() ? 0 : errno; }},
    };
    // Counts the outcomes by call and errno, so a failure tells how often each unexpected error
    // came up.
    std::map<std::string, std::map<int, long>> seen;
    for (int i = 0; i < 4000; ++i)
        for (const auto& c : calls) ++seen[c.what][c.run()];
    stop = true;
    user.join();
    for (const auto& c : seen)
        for (const auto& r : c.second)
            EXPECT_TRUE(r.first == 0 || r.first == ELOOP || r.first == EAGAIN)
                << c.first << ": " << r.second << " times " << std::strerror(r.first);
    // A call that never succeeded reads as 0 here and fails, so refusing every time is not enough
    // to pass.
    for (const auto& c : calls) EXPECT_GT(seen[c.what][0], 0) << c.what;
    expectOutsideUnchanged();
}

// The parameter becomes the last part of the test name, "openat2" for true and "walk" for false,
// so one way of resolving can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Resolve, TreeAccessTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "openat2" : "walk"; });

}  // namespace
