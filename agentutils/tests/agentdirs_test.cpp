#include "agentutils/AgentDirs.h"
#include "agentutils/tests/PrivateRoots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("AgentDirs.InitFillsFixedLayoutAndCreatesTmpData:AgentDirs.JobDirCreatedWithMissingParents");

namespace {

bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string makeTempDir() {
    char tmpl[] = "/tmp/agentdirs_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

TEST(AgentDirs, EmptyBeforeInit) {
    AgentDirs dirs;
    for (const std::string* s : {&dirs.installDir(), &dirs.installOptDir(), &dirs.binDir(), &dirs.executableName(),
                                 &dirs.configDir(), &dirs.logDir(), &dirs.tmpDataDir(), &dirs.uploadDir(),
                                 &dirs.pkgDir(), &dirs.logFilePath()})
        EXPECT_EQ("", *s);
    // No temporary-data directory yet: no path is made up from "/".
    EXPECT_EQ("", dirs.getJobDir("job1"));
}

TEST(AgentDirs, InitFillsFixedLayoutAndCreatesTmpData) {
    REQUIRE_PRIVATE_ROOTS();
    AgentDirs dirs;
    dirs.setExecutableName("./bin/zerizoze");
    dirs.init();
    EXPECT_EQ("/kdr", dirs.installDir());
    EXPECT_EQ("/opt/kdr", dirs.installOptDir());
    EXPECT_EQ("/opt/kdr/bin", dirs.binDir());
    EXPECT_EQ("/kdr/config", dirs.configDir());
    EXPECT_EQ("/var/kdr/log", dirs.logDir());
    EXPECT_EQ("/kdr/tmpdata", dirs.tmpDataDir());
    EXPECT_EQ("/opt/kdr/upload", dirs.uploadDir());
    EXPECT_EQ("/opt/kdr/packages", dirs.pkgDir());
    EXPECT_EQ("/var/kdr/log/ZERIzoze.log", dirs.logFilePath());
    EXPECT_EQ("./bin/zerizoze", dirs.executableName());  // kept as started
    EXPECT_TRUE(isDir("/kdr/tmpdata"));
    dirs.init();  // again: same values, existing folder is no error
    EXPECT_EQ("/kdr/tmpdata", dirs.tmpDataDir());
}

TEST(AgentDirs, JobDirCreatedWithMissingParents) {
    REQUIRE_PRIVATE_ROOTS();
    AgentDirs dirs;
    dirs.init();
    ASSERT_EQ(0, ::rmdir("/kdr/tmpdata"));
    EXPECT_EQ("/kdr/tmpdata/Job_123", dirs.getJobDir("Job_123"));
    EXPECT_TRUE(isDir("/kdr/tmpdata/Job_123"));
    ASSERT_EQ(0, ::mkdir("/kdr/tmpdata/Job_123/keep", 0755));
    EXPECT_EQ("/kdr/tmpdata/Job_123", dirs.getJobDir("Job_123"));  // existing folder left as it is
    EXPECT_TRUE(isDir("/kdr/tmpdata/Job_123/keep"));
}

TEST(AgentDirs, JobNameMustBeOneComponent) {
    const std::string tmp = makeTempDir();
    ASSERT_FALSE(tmp.empty());
    AgentDirs dirs;
    dirs.setTmpDataDir(tmp + "/tmpdata");
    for (const char* bad : {"", ".", "..", "a/b", "../escape", "/abs", "x/"}) {
        EXPECT_EQ("", dirs.getJobDir(bad)) << bad;
    }
    EXPECT_FALSE(isDir(tmp + "/tmpdata"));
    EXPECT_FALSE(isDir(tmp + "/escape"));
    EXPECT_EQ(tmp + "/tmpdata/ok..name", dirs.getJobDir("ok..name"));
    EXPECT_TRUE(isDir(tmp + "/tmpdata/ok..name"));
    std::filesystem::remove_all(tmp);
}

TEST(AgentDirs, ProgramPathFindsABareNameAsExecDid) {
    const std::string tmp = makeTempDir();
    ASSERT_FALSE(tmp.empty());
    for (const char* d : {"/a", "/b"}) ASSERT_EQ(0, ::mkdir((tmp + d).c_str(), 0755));
    auto file = [](const std::string& p, mode_t mode) {
        FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
        ASSERT_EQ(0, ::chmod(p.c_str(), mode));
    };
    file(tmp + "/a/zerizoze", 0644);  // not executable: exec passed it by
    ASSERT_EQ(0, ::mkdir((tmp + "/a/agent").c_str(), 0755));  // nor a folder
    file(tmp + "/b/zerizoze", 0755);
    file(tmp + "/b/agent", 0755);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (tmp + "/a:" + tmp + "/b").c_str(), 1);
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"zerizoze", tmp + "/b/zerizoze"},
        {"agent", tmp + "/b/agent"},
        {"missing", "missing"},
        {"./bin/zerizoze", "./bin/zerizoze"},
        {"/opt/kdr/bin/zerizoze", "/opt/kdr/bin/zerizoze"},
        {"", ""},
    };
    AgentDirs dirs;
    for (const auto& c : cases) {
        dirs.setExecutableName(c.name);
        EXPECT_EQ(c.expected, dirs.programPath()) << c.name;
        EXPECT_EQ(c.name, dirs.executableName());  // the name itself stays as started
    }
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove_all(tmp);
}

}  // namespace
