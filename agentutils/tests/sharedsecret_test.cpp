#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/SharedSecretManager.h"
#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("SecretPersonality.ResetStoresAndPrintsANewSecret:SecretPersonality.FailedRestartOrUnshownSecretIsAFailingExitStatus");

namespace {

class ClockedSecrets : public SharedSecretManager {
public:
    explicit ClockedSecrets(uint64_t now) : now_(now) {}
    int makeSecret() { return generate(); }
    const std::string& current() const { return secret(); }

protected:
    uint64_t now() const override { return now_; }

private:
    uint64_t now_;
};

std::string withExpiry(uint64_t expiry) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(expiry));
    return std::string(40, 'a') + buf;
}

TEST(SharedSecret, Validity) {
    const uint64_t now = 1700000000;
    const uint64_t after2038 = (1ULL << 32) + 100;
    struct Case {
        const char* what;
        std::string secret;
        uint64_t now;
        bool invalid;
    } cases[] = {
        {"empty", "", now, true},
        {"seven characters", "0123456", now, true},
        {"shorter than the expiry", "0123456789abcde", now, true},
        {"expiry not hex", std::string(40, 'a') + "00000000zz000000", now, true},
        {"one second past", withExpiry(now - 1), now, true},
        {"the expiry second", withExpiry(now), now, false},
        {"two hours left", withExpiry(now + 7200), now, false},
        {"after 2038, still valid", withExpiry(after2038), after2038 - 1, false},
        {"after 2038, expired", withExpiry(after2038), after2038 + 1, true},
        {"high bits count", withExpiry(0x8000000000000000ULL), now, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.invalid, ClockedSecrets(c.now).IsInvalidSecret(c.secret)) << c.what;
    }
}

TEST(SharedSecret, GeneratedFormat) {
    const uint64_t now = 4102444800ULL;  // 2100-01-01
    ClockedSecrets a(now), b(now);
    ASSERT_EQ(0, a.makeSecret());
    ASSERT_EQ(0, b.makeSecret());
    const std::string& s = a.current();
    ASSERT_EQ(56u, s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(now + 7200, std::stoull(s.substr(40), nullptr, 16));
    EXPECT_NE(s.substr(0, 40), b.current().substr(0, 40));
    EXPECT_FALSE(a.IsInvalidSecret(s));
}

class SharedSecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/secret_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        KeldoraSingleton<ConnectorConfig>::ref().init(dir_, true);
    }
    void TearDown() override {
        KeldoraSingleton<ConnectorConfig>::ref().init("", false);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(SharedSecretStoreTest, StoreKeepsSecretAndCodeInTheConfiguration) {
    ConnectorConfig& cfg = KeldoraSingleton<ConnectorConfig>::ref();
    ASSERT_TRUE(cfg.set(ConnectorConfig::SHARED_SECRET, "abc"));
    SharedSecretManager store;
    EXPECT_EQ("abc", store.get());
    store.setTOTPB("12345678");
    EXPECT_EQ("12345678", store.getTOTPB());
    EXPECT_EQ(0, store.clear(false));
    EXPECT_TRUE(cfg.isSet(ConnectorConfig::SHARED_SECRET));
    EXPECT_TRUE(cfg.isSet(ConnectorConfig::TOTPB));
    EXPECT_EQ("", cfg.getValue(ConnectorConfig::SHARED_SECRET));
    EXPECT_EQ("", cfg.getValue(ConnectorConfig::TOTPB));
}

TEST_F(SharedSecretStoreTest, ClearFailsWhenTheConfigurationIsNotWritable) {
    KeldoraSingleton<ConnectorConfig>::ref().init(dir_, false);
    SharedSecretManager store;
    EXPECT_EQ(-1, store.clear(false));
}

// Pairings side by side read the one store of the process at the same time (the one-time
// code checks of two sessions): every read gives the whole secret.
TEST_F(SharedSecretStoreTest, PairingsSideBySideShareTheStore) {
    const std::string secret(56, 'a');
    std::ofstream(dir_ + "/connector.conf") << "SharedSecret = " << secret << "\n";
    SharedSecretManager store;
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 40000; ++i) {
                const std::string got = store.get();
                if (got != secret) ++torn;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, torn.load());
}

// Runs the personality with the given words, standard input and captured output.
struct Outcome {
    int result;
    std::string out, err;
};

Outcome runSecret(std::vector<std::string> words, const std::string& input = "") {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    std::istringstream in(input);
    std::ostringstream out, err;
    auto* oldIn = std::cin.rdbuf(in.rdbuf());
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    SharedSecretManager ssm;
    const int rc = ssm.execute(static_cast<int>(argv.size()), argv.data());
    std::cin.rdbuf(oldIn);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    return {rc, out.str(), err.str()};
}

TEST(SecretPersonality, ArgumentErrors) {
    struct Case {
        std::vector<std::string> words;
        int result;
    } cases[] = {
        {{"secret"}, 1},
        {{"secret", "--reset", "a", "b"}, 1},
        {{"secret", "--restart"}, 2},
        {{"secret", "--bogus", "--restart"}, 2},
        {{"secret", "--reset", "--now"}, 2},
    };
    for (const auto& c : cases) {
        const Outcome o = runSecret(c.words);
        EXPECT_EQ(c.result, o.result) << c.words.size();
        EXPECT_EQ(0u, o.err.find("Usage: secret [operation]\n Operations:\n   --reset [--restart]"));
        EXPECT_EQ("", o.out);
    }
}

TEST(SecretPersonality, DeclinedQuestionChangesNothing) {
    for (const char* answer : {"n\n", "", "x"}) {
        const Outcome o = runSecret({"secret", "--reset"}, answer);
        EXPECT_EQ(0, o.result);
        EXPECT_NE(std::string::npos, o.out.find("Do you want to go ahead(y/n)? "));
        EXPECT_NE(std::string::npos, o.out.find("Secret not reset\n"));
    }
}

TEST(SecretPersonality, ResetStoresAndPrintsANewSecret) {
    REQUIRE_PRIVATE_ROOTS();
    if (::access("/etc/zerizoze", F_OK) == 0) GTEST_SKIP() << "an installed agent would be restarted";
    ASSERT_EQ(0, ::mkdir("/kdr/config", 0755));
    {
        std::ofstream("/kdr/config/connector.conf") << "port = 6000\ntotpb = 11112222\n";
    }
    const Outcome o = runSecret({"secret", "--reset", "--restart"});
    // No service script here: the shell's "not found" is the result, and an exit status.
    EXPECT_EQ(127, o.result);
    ASSERT_EQ(57u, o.out.size()) << o.out;
    const std::string secret = o.out.substr(0, 56);
    EXPECT_EQ('\n', o.out[56]);
    ConnectorConfig check;
    check.init("/kdr/config", false);
    EXPECT_EQ(secret, check.getValue(ConnectorConfig::SHARED_SECRET));
    EXPECT_EQ("", check.getValue(ConnectorConfig::TOTPB));
    EXPECT_EQ("6000", check.getValue(ConnectorConfig::PORT));
    struct stat st;
    ASSERT_EQ(0, ::stat("/kdr/config/connector.conf", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::string::npos, o.err.find(secret)) << "the secret is never logged";
}

// The restart's shell status as the program's exit status, seen by the shell that ran it.
class ScriptedRestart : public SharedSecretManager {
public:
    explicit ScriptedRestart(int status) : status_(status) {}
    int run(const std::string& cmd) const override {
        // Runs in a child: a wrong command shows as an exit status no case expects.
        return cmd == "/etc/zerizoze restart" ? status_ : 77 << 8;
    }

private:
    int status_;
};

// The personality's exit status in a child whose standard output goes to `out`.
int exitStatusOfPersonality(int restartStatus, const char* out = "/dev/null") {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        const int sink = ::open(out, O_WRONLY);
        ::dup2(sink, 1);
        ::dup2(devnull, 2);
        char w0[] = "secret", w1[] = "--reset", w2[] = "--restart";
        char* argv[] = {w0, w1, w2, nullptr};
        ScriptedRestart ssm(restartStatus);
        ::_exit(ssm.execute(3, argv));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
    return WEXITSTATUS(status);
}

TEST(SecretPersonality, FailedRestartOrUnshownSecretIsAFailingExitStatus) {
    REQUIRE_PRIVATE_ROOTS();
    ::mkdir("/kdr/config", 0755);
    struct Case {
        const char* what;
        int restartStatus;
        int exitStatus;
    } cases[] = {
        {"restarted", 0, 0},
        {"script not found", 127 << 8, 127},
        {"script failed", 1 << 8, 1},
        {"script exited 3", 3 << 8, 3},
        {"script killed", SIGKILL, 128 + SIGKILL},
        {"no shell", -1, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.exitStatus, exitStatusOfPersonality(c.restartStatus)) << c.what;
    }
    // A secret that could not be shown is no success, and the agent is not restarted
    // (a restart would show in the exit status as the scripted 3).
    EXPECT_EQ(255, exitStatusOfPersonality(3 << 8, "/dev/full"));
}

}  // namespace
