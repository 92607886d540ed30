#pragma once
// Helpers of the tests that run on the simulated host (through scripts/in-simhost.sh):
// its state folder, shell commands, its ctl and its command log.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"

namespace rig {

inline std::string simhost() {
    const char* s = std::getenv("KDR_SIMHOST");
    return s ? s : "/run/hostsim";
}

// Output of a shell command line (standard error included) and its status.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline void ctl(const std::string& args) {
    int status = -1;
    const std::string out = sh("hostsim ctl " + args, &status);
    ASSERT_EQ(0, status) << args << ": " << out;
}

inline std::string commandsLog() { return unix_test::TempDir::read(simhost() + "/log/commands.log"); }
// Empties the command log, so that what follows is all it holds.
inline void clearCommandsLog() { std::ofstream(simhost() + "/log/commands.log", std::ios::trunc); }

// Fails the test unless it runs in the rig's own mount namespace, which in-simhost.sh
// notes on the rig's tmpfs: the tests mount and write below /kdr and /srv.
inline void assertInRig() {
    ASSERT_TRUE(std::getenv("KDR_SIMHOST") != nullptr) << "run through scripts/in-simhost.sh";
    std::string outer = unix_test::TempDir::read(simhost() + "/rig/host-namespace");
    while (!outer.empty() && outer.back() == '\n') outer.pop_back();
    ASSERT_FALSE(outer.empty()) << "run through scripts/in-simhost.sh";
    ASSERT_NE(outer, std::filesystem::read_symlink("/proc/self/ns/mnt").string())
        << "run through scripts/in-simhost.sh";
}

// A test on the simulated host: refused outside the rig, the agent's temporary-data
// folder on the rig's /kdr, the host's faults cleared afterwards.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(assertInRig());
        inRig_ = true;
        std::filesystem::create_directories("/kdr/tmpdata");
        unix_test::TmpDataDir::dirs().setTmpDataDir("/kdr/tmpdata");
    }
    void TearDown() override {
        if (!inRig_) return;
        ctl("fault clear");
        ::unsetenv("KDR_CMD_AUDIT");
    }

    bool inRig_ = false;
};

// A rig test whose device manager m_ is the process-wide one while the test runs.
template <class Manager>
class ManagerRigTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        previous_ = &vdsManager();
        setVdsManager(&m_);
    }
    void TearDown() override {
        setVdsManager(previous_);
        RigTest::TearDown();
    }

    Manager m_;
    VdsManager* previous_ = nullptr;
};

}  // namespace rig
