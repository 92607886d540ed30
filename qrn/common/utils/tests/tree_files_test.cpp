// Whole-file copies, reads, rewrites, walks and removals run by root in a tree another
// user owns (the way the Oracle chores work in a database owner's touch folder, home or
// staging copy), against that user's links: one at the leaf, a folder swapped for one,
// renameat2(RENAME_EXCHANGE) in a loop while root works.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "cmake/KdrRootTests.h"
#include "qrn/common/utils/TreeFiles.h"
#include "qrn/common/utils/tests/PlantedLinks.h"

KDR_ROOT_TESTS("PlantedLinksTreeFiles.*");

namespace fs = boost::filesystem;
using kdrtree::Fd;

namespace {

const char kOwners[] = "the owner's text\n";

class PlantedLinksTreeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: root's writes into a tree another user owns";
        char tmpl[] = "/tmp/tree_files_test.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        top_ = tmpl;
        ASSERT_EQ(0, ::chmod(top_.c_str(), 0755));
        tree_ = top_ + "/tree";
        outside_.reset(new planted::Outside(top_ + "/outside"));
        for (const char* n : {"pfile", "trace.sql", "x.log", "new.sh", "f1"})
            outside_->add(n);
        outside_->add("sub/x.log");
        outside_->seal();
    }
    void TearDown() override {
        if (!top_.empty())
            fs::remove_all(top_);
    }

    // The tree as its owner (nobody) leaves it: src/pfile, dest/, logs/a/x.log,
    // job/f1, job/d/f2; then the row's own links.
    void layOut(const std::function<void(const std::string&, const std::string&)>& plant) {
        fs::remove_all(tree_);
        for (const char* d : {"src", "dest", "logs/a", "job/d"})
            fs::create_directories(tree_ + "/" + d);
        planted::writeText(tree_ + "/src/pfile", kOwners);
        planted::writeText(tree_ + "/logs/a/x.log", kOwners);
        planted::writeText(tree_ + "/job/f1", kOwners);
        planted::writeText(tree_ + "/job/d/f2", kOwners);
        plant(tree_, outside_->dir());
        planted::giveTo(tree_, user_);
    }

    std::string tree_, top_;
    planted::User user_ = planted::User::nobody();
    std::unique_ptr<planted::Outside> outside_;
};

// What root's call made of it: "" when the result says what happened, else why not.
using Run = std::function<std::string(const std::string& tree, const std::string& outside)>;
using Race = std::function<std::unique_ptr<planted::UserLoop>(const planted::User&, const std::string& tree)>;

struct FilesRow {
    const char* name;
    std::function<void(const std::string& tree, const std::string& outside)> plant;
    Race race;  // none: the links stand still
    int runs;
    Run run;
};

std::string link(const std::string& to, const std::string& at) {
    return ::symlink(to.c_str(), at.c_str()) == 0 ? "" : "cannot plant " + at;
}

Race exchanging(const std::string& a, const std::string& b) {
    return [a, b](const planted::User& u, const std::string& tree) {
        return std::unique_ptr<planted::UserLoop>(new planted::ExchangeLoop(u, tree + "/" + a, tree + "/" + b));
    };
}

std::string textOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "<missing>";
    if (!S_ISREG(st.st_mode)) return "<not a file>";
    return planted::readText(path);
}

// A copy that ran must have made a plain file in the tree with the owner's text; one
// that failed must say so and leave nothing of root's behind.
std::string copied(bool ok, const std::string& at) {
    const std::string text = textOf(at);
    if (ok) return text == kOwners ? "" : "copy reported done, " + at + " holds " + text;
    return text == kOwners || text == "<missing>" ? "" : "failed copy left " + at + " holding " + text;
}

const FilesRow kRows[] = {
    {"copy: a link at the destination name is replaced",
     [](const std::string& t, const std::string& o) { link(o + "/pfile", t + "/dest/pfile"); }, nullptr, 1,
     [](const std::string& t, const std::string&) {
         Fd src(kdrtree::openDirNoLinks(t + "/src")), dest(kdrtree::openDirNoLinks(t + "/dest"));
         const bool ok = kdrtree::copyFileAt(src, "pfile", dest);
         return ok ? copied(ok, t + "/dest/pfile") : std::string("copy over a link failed: ") + std::strerror(errno);
     }},
    {"copy: a link at the source name is not read",
     [](const std::string& t, const std::string& o) {
         fs::remove(t + "/src/pfile");
         link(o + "/secret", t + "/src/pfile");
     },
     nullptr, 1,
     [](const std::string& t, const std::string&) {
         Fd src(kdrtree::openDirNoLinks(t + "/src")), dest(kdrtree::openDirNoLinks(t + "/dest"));
         if (kdrtree::copyFileAt(src, "pfile", dest)) return std::string("copied through a link");
         if (errno != ELOOP) return std::string("refused, but not as a link: ") + std::strerror(errno);
         return textOf(t + "/dest/pfile") == "<missing>" ? "" : std::string("something was copied");
     }},
    {"copy: the destination folder exchanged with a link, in a loop",
     [](const std::string& t, const std::string& o) { link(o, t + "/destlink"); }, exchanging("dest", "destlink"),
     40,
     [](const std::string& t, const std::string&) {
         Fd src(kdrtree::openDirNoLinks(t + "/src")), dest(kdrtree::openDirNoLinks(t + "/dest"));
         if (!dest.IsValid()) return errno == ELOOP || errno == ENOTDIR || errno == ENOENT || errno == EAGAIN
                                         ? ""
                                         : std::string("folder refused as ") + std::strerror(errno);
         return kdrtree::copyFileAt(src, "pfile", dest) ? "" : std::string("copy failed: ") + std::strerror(errno);
     }},
    {"walk and copy: a sub-folder that is a link, and a folder exchanged with it in a loop",
     [](const std::string& t, const std::string& o) { link(o + "/sub", t + "/logs/b"); }, exchanging("logs/a", "logs/b"),
     40,
     [](const std::string& t, const std::string&) {
         Fd logs(kdrtree::openDirNoLinks(t + "/logs")), dest(kdrtree::openDirNoLinks(t + "/dest"));
         std::string wrong;
         kdrtree::walkFilesAt(logs, t + "/logs",
                              [&](int dir, const std::string& name, const std::string& path, const struct stat&) {
                                  if (path.compare(0, t.size() + 6, t + "/logs/") != 0) wrong += path + " visited; ";
                                  if (kdrtree::copyFileAt(dir, name, dest)) {
                                      const std::string text = textOf(t + "/dest/" + name);
                                      if (text != kOwners) wrong += path + " copied as " + text + "; ";
                                  }
                              });
         return wrong;
     }},
    {"remove: links inside are removed, not followed",
     [](const std::string& t, const std::string& o) {
         link(o + "/sub", t + "/job/l");
         link(o + "/f1", t + "/job/s");
     },
     nullptr, 1,
     [](const std::string& t, const std::string&) {
         Fd top(kdrtree::openDirNoLinks(t));
         if (!kdrtree::removeAllAt(top, "job")) return std::string("removal failed: ") + std::strerror(errno);
         return fs::exists(fs::symlink_status(t + "/job")) ? std::string("job is still there") : "";
     }},
    {"remove: a folder exchanged with a link to root's, in a loop",
     [](const std::string& t, const std::string& o) { link(o + "/sub", t + "/job/l"); }, exchanging("job/d", "job/l"),
     40,
     [](const std::string& t, const std::string&) {
         Fd top(kdrtree::openDirNoLinks(t));
         kdrtree::removeAllAt(top, "job");  // may fail on what she moves; must not reach out
         return std::string();
     }},
    {"overwrite in place: a link at the name is refused",
     [](const std::string& t, const std::string& o) { link(o + "/trace.sql", t + "/dest/trace.sql"); }, nullptr, 1,
     [](const std::string& t, const std::string&) {
         Fd dest(kdrtree::openDirNoLinks(t + "/dest"));
         if (kdrtree::overwriteFileAt(dest, "trace.sql", "root's script\n", 0755)) return std::string("wrote through");
         return errno == ELOOP ? "" : std::string("refused, but not as a link: ") + std::strerror(errno);
     }},
    {"overwrite in place: the folder exchanged with a link, in a loop",
     [](const std::string& t, const std::string& o) {
         planted::writeText(t + "/dest/trace.sql", kOwners);
         link(o, t + "/destlink");
     },
     exchanging("dest", "destlink"), 40,
     [](const std::string& t, const std::string&) {
         Fd dest(kdrtree::openDirNoLinks(t + "/dest"));
         if (dest.IsValid()) kdrtree::overwriteFileAt(dest, "trace.sql", "root's script\n", 0755);
         return std::string();
     }},
    {"read: a link at the name, and the file exchanged with a link in a loop",
     [](const std::string& t, const std::string& o) { link(o + "/secret", t + "/src/plink"); },
     exchanging("src/pfile", "src/plink"), 40,
     [](const std::string& t, const std::string&) {
         Fd src(kdrtree::openDirNoLinks(t + "/src"));
         std::string text;
         for (const char* n : {"pfile", "plink"})
             if (kdrtree::readFileAt(src, n, text) && text != kOwners) return "read " + text + " through " + n;
         return std::string();
     }},
    {"new file by its path: a link at the name is replaced",
     [](const std::string& t, const std::string& o) { link(o + "/new.sh", t + "/dest/new.sh"); }, nullptr, 1,
     [](const std::string& t, const std::string&) {
         if (!kdrtree::writeNewFile(t + "/dest/new.sh", "root's script\n", 0755, ""))
             return std::string("not written: ") + std::strerror(errno);
         struct stat st;
         if (::lstat((t + "/dest/new.sh").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0755)
             return std::string("new.sh is not a plain 0755 file");
         return textOf(t + "/dest/new.sh") == "root's script\n" ? "" : std::string("new.sh holds something else");
     }},
    {"new file by its path: its folder exchanged with a link, in a loop",
     [](const std::string& t, const std::string& o) { link(o, t + "/destlink"); }, exchanging("dest", "destlink"), 40,
     [](const std::string& t, const std::string&) {
         kdrtree::writeNewFile(t + "/dest/new.sh", "root's script\n", 0755, "");
         return std::string();
     }},
};

TEST_F(PlantedLinksTreeFiles, NothingOutsideTheTreeChanges) {
    for (const FilesRow& row : kRows) {
        SCOPED_TRACE(row.name);
        std::string failures;
        for (int n = 0; n < row.runs && failures.empty(); ++n) {
            layOut(row.plant);
            std::unique_ptr<planted::UserLoop> loop;
            if (row.race) loop = row.race(user_, tree_);
            // Under a race, root's call again and again while she keeps moving.
            std::string result;
            for (int k = 0; k < (loop ? 50 : 1) && result.empty(); ++k) result = row.run(tree_, outside_->dir());
            if (loop) loop->stop();
            if (!result.empty()) failures = "run " + std::to_string(n + 1) + ": " + result;
            const std::string changed = outside_->changes();
            if (!changed.empty()) failures += " run " + std::to_string(n + 1) + " changed outside: " + changed;
        }
        EXPECT_EQ("", failures);
    }
}

// Status and errors of the calls themselves, without a racing user.
TEST(TreeFiles, CopyKeepsOwnerModeAndTimesAndRefusesWhatIsNoFile) {
    char tmpl[] = "/tmp/tree_files_copy.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string top = tmpl;
    fs::create_directories(top + "/a");
    fs::create_directories(top + "/b");
    planted::writeText(top + "/a/f", "text\n", 0640);
    const struct timespec t[2] = {{1100000000, 0}, {1200000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (top + "/a/f").c_str(), t, 0));
    ASSERT_EQ(0, ::mkfifo((top + "/a/fifo").c_str(), 0600));
    fs::create_directories(top + "/b/f");  // a folder where the copy goes
    Fd a(kdrtree::openDirNoLinks(top + "/a")), b(kdrtree::openDirNoLinks(top + "/b"));
    ASSERT_TRUE(a.IsValid() && b.IsValid());

    EXPECT_FALSE(kdrtree::copyFileAt(a, "f", b));
    EXPECT_TRUE(fs::is_directory(top + "/b/f"));
    EXPECT_TRUE(kdrtree::copyFileAt(a, "f", b, "g"));
    struct stat st;
    ASSERT_EQ(0, ::lstat((top + "/b/g").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
    EXPECT_EQ("text\n", planted::readText(top + "/b/g"));
    EXPECT_FALSE(kdrtree::copyFileAt(a, "fifo", b));  // returns at once, copies nothing
    EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/b/fifo")));
    std::vector<std::string> left;
    ASSERT_TRUE(kdrtree::listAt(b, left));
    EXPECT_EQ(2u, left.size()) << "no temporary file left beside the copies";

    std::string text;
    EXPECT_FALSE(kdrtree::readFileAt(a, "fifo", text));
    EXPECT_FALSE(kdrtree::overwriteFileAt(a, "fifo", "x", 0644));  // nobody reads it: refused at once
    ASSERT_EQ(0, ::lstat((top + "/a/fifo").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Overwritten in place: same inode, new text, no leftover tail.
    planted::writeText(top + "/a/long", "a much longer old text\n");
    struct stat before, after;
    ASSERT_EQ(0, ::lstat((top + "/a/long").c_str(), &before));
    EXPECT_TRUE(kdrtree::overwriteFileAt(a, "long", "short\n", 0600));
    ASSERT_EQ(0, ::lstat((top + "/a/long").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("short\n", planted::readText(top + "/a/long"));
    EXPECT_EQ(0600u, after.st_mode & 07777);

    EXPECT_EQ(-1, kdrtree::openDirNoLinks("relative/path"));
    EXPECT_EQ(-1, kdrtree::openDirNoLinks(top + "/a/../b"));
    ASSERT_EQ(0, ::symlink((top + "/a").c_str(), (top + "/la").c_str()));
    EXPECT_EQ(-1, kdrtree::openDirNoLinks(top + "/la"));
    EXPECT_EQ(ELOOP, errno);
    fs::remove_all(top);
}

}  // namespace
