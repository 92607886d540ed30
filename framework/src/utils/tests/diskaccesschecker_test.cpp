#include <unistd.h>

#include <cerrno>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "framework/src/utils/DiskAccessChecker.h"

namespace {

// Counts the pauses instead of sleeping through them.
class QuickChecker : public DiskAccessChecker {
public:
    using DiskAccessChecker::DiskAccessChecker;
    int pauses = 0;

protected:
    void pause() override { ++pauses; }
};

} // namespace

TEST(DiskAccessCheckerTest, ListableAndMissingDirectories) {
    char tmpl[] = "/tmp/diskaccesschecker_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);

    QuickChecker ok(tmpl);
    EXPECT_TRUE(ok.checkAccess());
    EXPECT_EQ(ok.pauses, 0);

    QuickChecker missing(std::string(tmpl) + "/missing");
    errno = 0;
    EXPECT_FALSE(missing.checkAccess());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(missing.pauses, 3);

    boost::filesystem::remove_all(tmpl);
}
