// The stepwise switch's working copy of the saved parameter file, made from the database
// owner's touch folder of the disk group.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agentutils/AgentDirs.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// Files of other users: chown needs root.
KDR_ROOT_TESTS("AsmSwitchSteps.WorkingPfileIsCopiedOnlyFromAFileOfItsOwnersOwn"
               ":AsmSwitchSteps.AWorkingCopyOfAnEarlierRunDoesNotOutliveAFailedCopy");

namespace {

uid_t uidOf(const char* user)
{
    const struct passwd* pw = ::getpwnam(user);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

}  // namespace

// The database owner's touch folder of group DATA below an install folder of the test's own,
// and two accounts: the owner (nobody) and another (daemon).
class AsmSwitchSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        saved = dirs.installDir();
        redirected = true;
        dirs.setInstallDir(install.path());
        std::filesystem::create_directories(folder);
        ASSERT_NE(static_cast<uid_t>(-1), owner);
        ASSERT_NE(static_cast<uid_t>(-1), other);
    }
    void TearDown() override
    {
        if (redirected)
            dirs.setInstallDir(saved);
    }

    unix_test::TempDir install;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    std::string saved;
    bool redirected = false;
    const std::string folder = install.path() + "/touch/DATA";
    const std::string backup = folder + "/ORCL__backup.ora";
    const std::string working = folder + "/ORCL__cpfile.ora";
    const uid_t owner = uidOf("nobody");
    const uid_t other = uidOf("daemon");
};

TEST_F(AsmSwitchSteps, WorkingPfileIsCopiedOnlyFromAFileOfItsOwnersOwn)
{
    const std::string keys = install.write("connector.keys", "KEY=root only\n");
    ASSERT_EQ(0, ::chmod(keys.c_str(), 0600));

    const struct {
        const char* what;
        bool linked;
        uid_t uid;
        bool copied;
    } cases[] = {
        {"the owner's file", false, owner, true},
        {"root's file", false, 0, true},
        {"another user's file", false, other, false},
        {"a hard link to a root-only file", true, 0, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(backup);
        std::filesystem::remove(working);
        if (c.linked) {
            ASSERT_EQ(0, ::link(keys.c_str(), backup.c_str()));
        } else {
            std::ofstream(backup) << "*.db_name='ORCL'\n";
            ASSERT_EQ(0, ::chown(backup.c_str(), c.uid, 0));
        }
        OracleASMSwitchService sw("ORCL", "ORCL", "/u01/h", "nobody", "grid", "DATA", "", "", "", true, "", {});
        EXPECT_EQ(0, sw.backupPfileExists()) << c.what;
        if (c.copied) {
            EXPECT_EQ("*.db_name='ORCL'\n", unix_test::TempDir::read(working)) << c.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(working)) << c.what;
        }
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(keys.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// A working copy that an earlier switch of the database left must not stand in for the
// image's own parameter file when that one cannot be copied: the switch would start the
// database with another image's parameters. The rewrite then finds no working copy.
TEST_F(AsmSwitchSteps, AWorkingCopyOfAnEarlierRunDoesNotOutliveAFailedCopy)
{

    const struct {
        const char* what;
        uid_t uid;
        bool copied;
    } cases[] = {
        {"the owner's file", owner, true},
        {"another user's file", other, false},
    };
    for (const auto& c : cases) {
        std::ofstream(working) << "*.db_name='ORCL'\n*.sga_target=64G\n";
        std::ofstream(backup) << "*.db_name='ORCL'\n*.sga_target=2G\n";
        ASSERT_EQ(0, ::chown(backup.c_str(), c.uid, 0));
        OracleASMSwitchService sw("ORCL", "ORCL", "/u01/h", "nobody", "grid", "DATA", "", "", "", true, "", {});
        EXPECT_EQ(0, sw.backupPfileExists()) << c.what;
        if (c.copied) {
            EXPECT_EQ("*.db_name='ORCL'\n*.sga_target=2G\n", unix_test::TempDir::read(working)) << c.what;
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(working)) << c.what << ": the earlier run's copy is still there";
        EXPECT_EQ(1, sw.proccessOraPfile(folder + "/tempPfile.ora")) << c.what;
        EXPECT_EQ("working copy of pfile not found", sw.getErrorMsg()) << c.what;
    }
}
