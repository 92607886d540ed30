#include "qrn/common/daemonizer/UnixProcessDaemonizer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A daemonizer whose watchdog restarts without the 60-second pause.
class QuickDaemonizer : public UnixProcessDaemonizer {
public:
    explicit QuickDaemonizer(unsigned int delay = 0) { restartDelaySeconds_ = delay; }
    int runWatchdog() { return svc(); }
};

// What a test's working process does on its n-th run (counted in a file).
struct Script {
    std::string dir;
    std::vector<std::string> actions;  // "exit:N", "kill", "segv"
    QuickDaemonizer* daemonizer;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sigBlk(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    return "";
}

int worker(void* context) {
    Script* s = static_cast<Script*>(context);
    const std::string runs = s->dir + "/runs";
    const size_t n = readAll(runs).size();
    std::ofstream(runs, std::ios::app) << "x";
    // One line per run: own pid, watchdog pid, own and watchdog's blocked signals, and
    // what start() says when called again inside a working process.
    std::ofstream(s->dir + "/log", std::ios::app)
        << ::getpid() << " " << ::getppid() << " " << sigBlk(::getpid()) << " " << sigBlk(::getppid()) << " "
        << s->daemonizer->start() << "\n";
    const std::string action = n < s->actions.size() ? s->actions[n] : "exit:0";
    if (action == "kill") ::raise(SIGKILL);
    if (action == "segv") ::raise(SIGSEGV);
    return std::atoi(action.c_str() + 5);
}

struct Run {
    pid_t pid, watchdog;
    std::string mask, watchdogMask;
    int startAgain;
};

std::vector<Run> readRuns(const std::string& dir) {
    std::vector<Run> runs;
    std::istringstream in(readAll(dir + "/log"));
    Run r;
    while (in >> r.pid >> r.watchdog >> r.mask >> r.watchdogMask >> r.startAgain) runs.push_back(r);
    return runs;
}

class DaemonizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/daemonizer_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

bool blocked(const std::string& mask, int sig) {
    return (std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1;
}

TEST_F(DaemonizerTest, WatchdogRestartsUntilCleanExit) {
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        QuickDaemonizer d;
        // 256 and 512 are failures whose low byte, all of an exit status, is 0.
        Script s{dir_, {"exit:1", "kill", "segv", "exit:3", "exit:256", "exit:512"}, &d};
        d.startCallback(worker, &s);
        ::_exit(d.runWatchdog());
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    const auto runs = readRuns(dir_);
    ASSERT_EQ(7u, runs.size());  // six failures, then the clean exit
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(child, runs[i].watchdog);
        if (i) {
            EXPECT_NE(runs[i - 1].pid, runs[i].pid);
        }
        EXPECT_EQ("0000000000000000", runs[i].mask) << "working process starts with an empty mask";
        EXPECT_FALSE(blocked(runs[i].watchdogMask, SIGTERM));
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGPIPE, SIGCHLD, SIGALRM, SIGRTMAX})
            EXPECT_TRUE(blocked(runs[i].watchdogMask, sig)) << "watchdog leaves signal " << sig << " open";
        EXPECT_EQ(-1, runs[i].startAgain) << "start() inside a working process";
    }
}

TEST_F(DaemonizerTest, NoStartFunctionEndsWithFailureStatusAndRestarts) {
    // Without a start function each working process exits with -1, so the watchdog keeps
    // going (pausing a second between runs) until SIGTERM ends it.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        QuickDaemonizer d(1);
        ::_exit(d.runWatchdog());
    }
    ::usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(0, ::waitpid(child, &status, WNOHANG));
    ASSERT_EQ(0, ::kill(child, SIGTERM));
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The signal's disposition in a process: "caught" when it runs a handler.
bool catches(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigCgt:", 0) == 0) return blocked(line.substr(line.find_first_not_of(" \t", 7)), sig);
    return false;
}

// Running, not ended (an ended process of no parent of ours may stay a zombie a while).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int sleeper(void* context) {
    const std::string dir = *static_cast<std::string*>(context);
    std::ofstream(dir + "/worker.tmp") << ::getpid() << " " << catches(::getpid(), SIGTERM) << "\n";
    std::filesystem::rename(dir + "/worker.tmp", dir + "/worker");
    ::pause();
    return 0;
}

TEST_F(DaemonizerTest, SigtermEndsTheWatchdogWithStatusZeroAndLeavesTheWorkerAlone) {
    // Its own SIGTERM ends the watchdog as the agent's ends the agent: status 0, not 143.
    // The working process starts with the default action for SIGTERM and keeps running.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        QuickDaemonizer d;
        static std::string dir;
        dir = dir_;
        d.startCallback(sleeper, &dir);
        ::_exit(d.runWatchdog());
    }
    pid_t worker = 0;
    int caught = -1;
    for (int i = 0; i < 600 && !worker; ++i) {
        std::ifstream in(dir_ + "/worker");
        if (!(in >> worker >> caught)) {
            worker = 0;
            ::usleep(50 * 1000);
        }
    }
    ASSERT_NE(0, worker);
    EXPECT_EQ(0, caught) << "the working process runs the watchdog's handler";
    EXPECT_TRUE(catches(child, SIGTERM));
    ASSERT_EQ(0, ::kill(child, SIGTERM));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
    EXPECT_TRUE(running(worker)) << "the working process was ended with the watchdog";
    // Its own SIGTERM still ends the working process by the default action.
    ASSERT_EQ(0, ::kill(worker, SIGTERM));
    for (int i = 0; i < 600 && running(worker); ++i) ::usleep(50 * 1000);
    EXPECT_FALSE(running(worker));
}

KDR_ROOT_TESTS("DaemonizerTest.AForkThatFailsForWantOfProcessesIsTriedAgain");

TEST_F(DaemonizerTest, AForkThatFailsForWantOfProcessesIsTriedAgain) {
    // The watchdog runs under a user of its own whose process limit its one other process
    // fills, so every fork fails with EAGAIN as in a full process table. Once that other
    // process has gone, the next attempt starts the agent.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the watchdog as a user of its own";
    const uid_t user = 1000000000u + static_cast<uid_t>(::getpid());
    auto become = [user]() {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(90);
    };
    ASSERT_EQ(0, ::chmod(dir_.c_str(), 0777));
    const std::string err = dir_ + "/stderr";
    const pid_t filler = ::fork();
    ASSERT_NE(-1, filler);
    if (filler == 0) {
        become();
        for (;;) ::pause();
    }
    // Ended however the test ends.
    struct Ended {
        pid_t pid;
        void now() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            pid = 0;
        }
        ~Ended() { now(); }
    } fillerEnds{filler};
    auto realUser = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Uid:", 0) == 0) return std::stoul(line.substr(4));
        return 0ul;
    };
    for (int i = 0; i < 600 && realUser(filler) != user; ++i) ::usleep(10 * 1000);
    ASSERT_EQ(user, realUser(filler));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        become();
        struct rlimit rl;
        if (::getrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(91);
        rl.rlim_cur = 2;
        if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(92);
        if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(93);
        QuickDaemonizer d(1);
        static std::string dir;
        dir = dir_;
        // Its end has no leak check: that check starts a task of its own, over the limit.
        d.startCallback(
            [](void* context) -> int {
                std::ofstream(*static_cast<std::string*>(context) + "/runs", std::ios::app) << "x";
                ::_exit(0);
            },
            &dir);
        ::_exit(d.runWatchdog());
    }
    for (int i = 0; i < 600 && readAll(err).find("spawn()") == std::string::npos; ++i) ::usleep(50 * 1000);
    EXPECT_NE(std::string::npos, readAll(err).find("spawn(): Resource temporarily unavailable")) << readAll(err);
    fillerEnds.now();
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << readAll(err);
    EXPECT_EQ("x", readAll(dir_ + "/runs")) << "the agent did not run once the fork could be made";
}

TEST_F(DaemonizerTest, StartDetachesAndTheWatchdogExitsWithTheAgent) {
    // Become the reaper of the detached processes so their statuses can be read.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    const pid_t caller = ::fork();
    ASSERT_NE(-1, caller);
    if (caller == 0) {
        static QuickDaemonizer d;
        static Script s{dir_, {"exit:2"}, &d};
        d.setidentity("ZERIzoze", "title", "description");
        d.startCallback(worker, &s);
        ::_exit(100 + d.start());  // never reached when detaching works
    }
    std::map<pid_t, int> statuses;
    for (;;) {
        int status = 0;
        const pid_t p = ::waitpid(-1, &status, 0);
        if (p < 0) break;
        statuses[p] = status;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(statuses.count(caller));
    EXPECT_TRUE(WIFEXITED(statuses[caller]) && WEXITSTATUS(statuses[caller]) == 0);

    const auto runs = readRuns(dir_);
    ASSERT_EQ(2u, runs.size());
    const pid_t watchdog = runs[0].watchdog;
    EXPECT_NE(caller, watchdog);
    EXPECT_EQ(watchdog, runs[1].watchdog);
    ASSERT_TRUE(statuses.count(watchdog));
    EXPECT_TRUE(WIFEXITED(statuses[watchdog]) && WEXITSTATUS(statuses[watchdog]) == 0);
}

TEST(Daemonizer, ServiceVerbsAndIdentity) {
    UnixProcessDaemonizer d;
    EXPECT_EQ(-1, d.stop());
    EXPECT_EQ(-1, d.remove());
    EXPECT_EQ(0, d.reportShutdown());
    EXPECT_EQ(0, d.reportRunning());
    d.setidentity("ZERIzoze", "Keldora HYX Host Agent", "Keldora Data Protection Service");
    std::string n, t, desc;
    d.identity(n, t, desc);
    EXPECT_EQ("ZERIzoze", n);
    EXPECT_EQ("Keldora HYX Host Agent", t);
    EXPECT_EQ("Keldora Data Protection Service", desc);
}

}  // namespace
