// Opening the start of a tree by a path: links are followed only out of folders that root
// alone may change.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "qrn/common/utils/TrustedPath.h"

KDR_ROOT_TESTS("TrustedPath.RootsLinksInRootOnlyFolders");

namespace {

class Tmp {
public:
    Tmp() {
        char tmpl[] = "/tmp/trustedpathXXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~Tmp() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

ino_t inodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inodeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The folder reached, or the errno of the failure.
std::string reached(const std::string& path) {
    const int fd = trusted_path::openFolder(path);
    if (fd < 0) return std::string("errno ") + std::to_string(errno);
    const ino_t ino = inodeOf(fd);
    ::close(fd);
    return "ino " + std::to_string(ino);
}

std::string ino(const std::string& path) { return "ino " + std::to_string(inodeOf(path)); }

}  // namespace

TEST(TrustedPath, FoldersAndLinksOfOtherUsers) {
    Tmp t;
    ASSERT_EQ(0, ::mkdir((t.path + "/a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((t.path + "/a/b").c_str(), 0755));
    ASSERT_EQ(0, ::symlink("a/b", (t.path + "/link").c_str()));
    // A folder writable by others (a sticky /tmp too) never vouches for its links.
    ASSERT_EQ(0, ::chmod(t.path.c_str(), ::geteuid() == 0 ? 01777 : 0755));

    EXPECT_EQ(ino(t.path + "/a/b"), reached(t.path + "/a/b"));
    EXPECT_EQ(ino(t.path + "/a/b"), reached(t.path + "//a/./b/"));
    EXPECT_EQ(ino(t.path), reached(t.path + "/a/b/../.."));
    EXPECT_EQ("errno " + std::to_string(ELOOP), reached(t.path + "/link"));
    EXPECT_EQ("errno " + std::to_string(ELOOP), reached(t.path + "/link/.."));
    EXPECT_EQ("errno " + std::to_string(ENOENT), reached(t.path + "/missing"));
    std::ofstream(t.path + "/a/file") << "x";
    EXPECT_EQ("errno " + std::to_string(ENOTDIR), reached(t.path + "/a/file"));

    std::string name;
    int fd = trusted_path::openParent(t.path + "/link", name, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("link", name);
    EXPECT_EQ(inodeOf(t.path), inodeOf(fd));
    ::close(fd);
    EXPECT_EQ(-1, trusted_path::openParent(t.path + "/link", name, true));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(-1, trusted_path::openParent(t.path + "/link/x", name, false));
    EXPECT_EQ(ELOOP, errno);
    for (const char* bad : {"/", "", "/a/..", "/a/"}) {
        EXPECT_EQ(-1, trusted_path::openParent(bad[0] ? t.path + bad : std::string(), name, false)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
    }
}

TEST(TrustedPath, RootsLinksInRootOnlyFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned folders and links";
    Tmp t;
    ASSERT_EQ(0, ::chmod(t.path.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((t.path + "/inet").c_str(), 0755));
    std::ofstream(t.path + "/inet/hosts") << "x";
    ASSERT_EQ(0, ::symlink("./inet/hosts", (t.path + "/hosts").c_str()));
    ASSERT_EQ(0, ::symlink((t.path + "/inet").c_str(), (t.path + "/abs").c_str()));
    ASSERT_EQ(0, ::symlink("loop", (t.path + "/loop").c_str()));

    EXPECT_EQ(ino(t.path + "/inet"), reached(t.path + "/abs"));
    std::string name;
    int fd = trusted_path::openParent(t.path + "/hosts", name, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("hosts", name);
    EXPECT_EQ(inodeOf(t.path + "/inet"), inodeOf(fd));
    ::close(fd);
    EXPECT_EQ("errno " + std::to_string(ELOOP), reached(t.path + "/loop"));

    // The same links in a folder that another user owns, or that group may write, are refused.
    for (const auto& change : {std::make_pair(65534, 0755), std::make_pair(0, 0775)}) {
        ASSERT_EQ(0, ::chown(t.path.c_str(), static_cast<uid_t>(change.first), 0));
        ASSERT_EQ(0, ::chmod(t.path.c_str(), static_cast<mode_t>(change.second)));
        EXPECT_EQ("errno " + std::to_string(ELOOP), reached(t.path + "/abs")) << change.first;
        EXPECT_EQ(-1, trusted_path::openParent(t.path + "/hosts", name, true));
        EXPECT_EQ(ELOOP, errno);
    }
}

// The folders missing on the way are made in the folder held before them, with the mode
// asked for whatever the umask; a link in a folder other users may write (the test user's
// own, or handed to nobody when run as root) is not followed, and nothing is made behind it.
TEST(TrustedPath, MakeFolderMakesWhatIsMissingAndFollowsNoUsersLink) {
    Tmp t;
    if (::geteuid() == 0) {
        ASSERT_EQ(0, ::chown(t.path.c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::mkdir((t.path + "/elsewhere").c_str(), 0755));
    ASSERT_EQ(0, ::symlink((t.path + "/elsewhere").c_str(), (t.path + "/via").c_str()));
    const mode_t old = ::umask(077);
    const int fd = trusted_path::makeFolder(t.path + "/new/deeper/", 0755);
    ::umask(old);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(inodeOf(t.path + "/new/deeper"), inodeOf(fd));
    ::close(fd);
    struct stat st;
    for (const char* made : {"/new", "/new/deeper"}) {
        ASSERT_EQ(0, ::lstat((t.path + made).c_str(), &st)) << made;
        EXPECT_EQ(0755u, st.st_mode & 07777) << made;
    }
    const int again = trusted_path::makeFolder(t.path + "/new/deeper", 0700);
    EXPECT_EQ(inodeOf(t.path + "/new/deeper"), inodeOf(again)) << "an existing folder is used as it is";
    ::close(again);
    errno = 0;
    EXPECT_EQ(-1, trusted_path::makeFolder(t.path + "/via/x/y", 0755));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_FALSE(boost::filesystem::exists(t.path + "/elsewhere/x"));
    std::ofstream(t.path + "/file") << "x";
    errno = 0;
    EXPECT_EQ(-1, trusted_path::makeFolder(t.path + "/file/sub", 0755));
    EXPECT_EQ(ENOTDIR, errno);
}
