#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/CopyEngineRuns.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

namespace {

class CopyEngineRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KDR_TEST_TIMESCALE", "0.02", 1);
        char tmpl[] = "/tmp/copyruns-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        saved_ = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(dir_);
    }
    void TearDown() override {
        for (pid_t p : started_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        for (int fd : pipes_) ::close(fd);
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(saved_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A stand-in run: a shell under these arguments that waits on a pipe for ever.
    pid_t spawn(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        pipes_.push_back(fds[1]);
        started_.push_back(pid);
        std::string want;
        for (const std::string& a : args) want.append(a).push_back('\0');
        for (int i = 0; i < 500 && cmdline(pid) != want; ++i) ::usleep(2000);
        ::usleep(20000);  // past the shell's start
        return pid;
    }
    static std::string cmdline(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A record as an earlier agent (pid `agent`) left it, of the process that `as` is now.
    void plant(pid_t pid, pid_t agent, const std::vector<std::string>& args, pid_t as = 0) {
        ::mkdir(copy_engine_runs::folder().c_str(), 0700);
        std::ofstream out(copy_engine_runs::folder() + "/" + std::to_string(pid));
        out << agent << "\n" << "id " << copy_engine_runs::identity(as != 0 ? as : pid) << "\n";
        for (const std::string& a : args) out << a << '\0';
    }
    bool recorded(pid_t pid) {
        struct stat st;
        return ::stat((copy_engine_runs::folder() + "/" + std::to_string(pid)).c_str(), &st) == 0;
    }
    bool reaped(pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            ::usleep(10000);
        }
        return false;
    }

    std::string dir_, saved_;
    std::vector<pid_t> started_;
    std::vector<int> pipes_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The runs' records in `folder`, by name.
std::map<std::string, std::string> records(const std::string& folder) {
    std::map<std::string, std::string> found;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') found[e->d_name] = readFile(folder + "/" + e->d_name);
        ::closedir(d);
    }
    return found;
}

// The log while it lives: once the launch of a child is logged (its program runs by
// then), what the runs' folder holds, which is all that an agent killed there leaves.
class AtTheLaunch : public std::stringbuf {
public:
    explicit AtTheLaunch(std::string folder) : folder_(std::move(folder)), stream_(this) {
        logger().init(&stream_);
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
            logger().setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), KELDORA_INFO, true);
    }
    ~AtTheLaunch() override { logger().init(&std::cerr); }

    bool seen = false;
    std::map<std::string, std::string> left;

protected:
    int sync() override {
        if (!seen && str().find("Launched process (pid ") != std::string::npos) {
            seen = true;
            left = records(folder_);
        }
        return 0;
    }

private:
    static KeldoraLogger& logger() { return test_support::LogCapture::logger(); }
    std::string folder_;
    std::ostream stream_;
};

}  // namespace

TEST_F(CopyEngineRunsTest, AnAgentKilledRightAfterALaunchLeavesARecordThatStopsTheRun) {
    // Helper scripts as the database tool's runner starts them: the process table shows
    // their interpreter first. One waits for its tool, one becomes its tool.
    const struct {
        const char* name;
        const char* body;
        bool becomesTool;
    } cases[] = {
        {"waits for its tool", "sleep 300 & wait", false},
        {"becomes its tool", "exec sleep 300", true},
    };
    const std::string folder = copy_engine_runs::folder("rmanruns");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir_ + "/rmanHelper.sh";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n" << c.body << "\n";
        }
        ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
        const std::vector<std::string> args{script};
        DefaultChildProcessIOReceiver inner;
        std::unique_ptr<copy_engine_runs::Recorder> recorder(new copy_engine_runs::Recorder(args, &inner, "rmanruns"));
        std::unique_ptr<ChildProcessLauncher> launcher(
            new ChildProcessLauncher(args, "", "", nullptr, recorder.get(), nullptr));
        std::map<std::string, std::string> left;
        {
            AtTheLaunch watch(folder);
            ASSERT_GT(launcher->launchProcess(), 0);
            ASSERT_TRUE(watch.seen);
            left = watch.left;
        }
        // What the launcher does next, as the agent would have done had it lived.
        recorder->processStarted(&launcher->getChildProcess(), launcher.get());
        const pid_t helper = launcher->getChildProcess().getPid();
        started_.push_back(helper);
        pid_t tool = 0;
        for (int i = 0; i < 500 && tool == 0; ++i) {
            if (c.becomesTool) {
                if (cmdline(helper) == std::string("sleep\0" "300\0", 10)) tool = helper;
            } else {
                std::ifstream in("/proc/" + std::to_string(helper) + "/task/" + std::to_string(helper) + "/children");
                in >> tool;
            }
            if (tool == 0) ::usleep(2000);
        }
        ASSERT_NE(0, tool);

        // The folder as the killed agent left it, read by the next agent.
        for (const auto& r : records(folder)) ::unlink((folder + "/" + r.first).c_str());
        EXPECT_EQ(1u, left.count(std::to_string(helper))) << "no record of the run at its launch";
        for (const auto& r : left) {
            std::ofstream out(folder + "/" + r.first);
            out << "999999" << r.second.substr(r.second.find('\n'));
        }
        EXPECT_EQ(0, copy_engine_runs::stopOrphanRuns("rmanruns", true, "RMAN"));
        EXPECT_TRUE(reaped(helper)) << "the run of the killed agent still runs";
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(tool, 0) != 0 || cmdline(tool).empty();
            if (!gone) ::usleep(10000);
        }
        EXPECT_TRUE(gone) << "its tool still runs";
        if (!gone) ::kill(tool, SIGKILL);
        EXPECT_TRUE(records(folder).empty());
    }
}

TEST_F(CopyEngineRunsTest, TheRecordLastsWhileTheRunDoesAndShowsItsCommandLine) {
    const std::vector<std::string> args{"/bin/sh", "-c", "sleep 0.2", "--target", "/kdr/mnt/Staging_1"};
    DefaultChildProcessIOReceiver inner;
    pid_t pid = 0;
    std::string seen;
    {
        copy_engine_runs::Recorder recorder(args, &inner);
        ChildProcessLauncher launcher(args, "", "", nullptr, &recorder, nullptr);
        ASSERT_EQ(ChildProcessLauncher::exited, launcher.launchProcessAndWait(0));
        pid = launcher.getChildProcess().getPid();
        std::ifstream in(copy_engine_runs::folder() + "/" + std::to_string(pid));
        std::stringstream ss;
        ss << in.rdbuf();
        seen = ss.str();
    }
    std::string want;
    for (const std::string& a : args) want.append(a).push_back('\0');
    const std::string head = std::to_string(::getpid()) + "\nid ";
    ASSERT_EQ(head, seen.substr(0, head.size()));
    const size_t nl = seen.find('\n', head.size());
    ASSERT_NE(std::string::npos, nl);
    EXPECT_NE(head.size(), nl) << "no identity recorded";
    EXPECT_EQ(want, seen.substr(nl + 1));
    EXPECT_FALSE(recorded(pid));
}

TEST_F(CopyEngineRunsTest, OnlyRunsOfEarlierAgentsThatStillRunAreStopped) {
    test_support::LogCapture log(KELDORA_INFO);
    const std::vector<std::string> a{"/bin/sh", "-c", "read x", "--target", "/kdr/mnt/Staging_7"};
    const std::vector<std::string> b{"/bin/sh", "-c", "read x", "--keldora-dir", "/kdr/mnt/Staging_8/x"};
    const std::vector<std::string> c{"/bin/sh", "-c", "read x; :", "--target", "/kdr/mnt/Staging_7"};
    const std::vector<std::string> d{"/bin/sh", "-c", "read x; : ;", "--target", "/kdr/mnt/Staging_7"};
    const pid_t orphan = spawn(a);
    const pid_t other = spawn(b);
    const pid_t reused = spawn(c);
    const pid_t ours = spawn(d);
    plant(orphan, 999999, a);
    plant(other, 999999, b);
    plant(reused, 999999, a);  // its pid now runs something else
    plant(ours, ::getpid(), d);
    plant(4194301, 999999, a);  // gone

    // Below one mount point: only the run writing there.
    EXPECT_EQ(0, copy_engine_runs::stopOrphans("/kdr/mnt/Staging_7/"));
    EXPECT_TRUE(reaped(orphan)) << log.text();
    EXPECT_FALSE(recorded(orphan));
    EXPECT_TRUE(log.has("Stopping copy engine process " + std::to_string(orphan))) << log.text();
    EXPECT_EQ(0, ::kill(other, 0));
    EXPECT_TRUE(recorded(other));
    EXPECT_FALSE(reaped(reused)) << "a process that is not the recorded run is left alone";
    EXPECT_FALSE(recorded(reused));
    EXPECT_FALSE(recorded(4194301));
    EXPECT_FALSE(reaped(ours)) << "a run of this agent belongs to a running job";
    EXPECT_TRUE(recorded(ours));

    // At start: every earlier run.
    EXPECT_EQ(0, copy_engine_runs::stopOrphans());
    EXPECT_TRUE(reaped(other));
    EXPECT_FALSE(recorded(other));
    EXPECT_TRUE(recorded(ours));
}

TEST_F(CopyEngineRunsTest, ARunThatIgnoresTheTerminationIsKilled) {
    const std::vector<std::string> args{"/bin/sh", "-c", "trap '' TERM; read x", "--target", "/kdr/mnt/Staging_9"};
    const pid_t pid = spawn(args);
    plant(pid, 999999, args);
    EXPECT_EQ(0, copy_engine_runs::stopOrphans());
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(recorded(pid));
}

TEST_F(CopyEngineRunsTest, AProcessThatOnlyShowsTheRecordedCommandLineIsLeftAlone) {
    test_support::LogCapture log(KELDORA_INFO);
    const std::vector<std::string> args{"/bin/sh", "-c", "read x", "--target", "/kdr/mnt/Staging_3"};
    const pid_t other = spawn(args);
    const pid_t earlier = spawn({"/bin/sh", "-c", "read x; :"});
    // The identity of another process (another start), and a record with none at all.
    plant(other, 999999, args, earlier);
    EXPECT_EQ(0, copy_engine_runs::stopOrphans());
    EXPECT_FALSE(reaped(other)) << log.text();
    EXPECT_FALSE(recorded(other));
    ::mkdir(copy_engine_runs::folder().c_str(), 0700);
    {
        std::ofstream out(copy_engine_runs::folder() + "/" + std::to_string(other));
        out << 999999 << "\n";
        for (const std::string& a : args) out << a << '\0';
    }
    EXPECT_EQ(0, copy_engine_runs::stopOrphans());
    EXPECT_FALSE(reaped(other)) << log.text();
    EXPECT_FALSE(recorded(other));
    EXPECT_FALSE(log.has("Stopping copy engine process " + std::to_string(other))) << log.text();
}

TEST_F(CopyEngineRunsTest, ToolRunsAreStoppedWithTheirProcessGroup) {
    // A helper (its own group leader) and the tool it waits for; as su does, the helper may
    // have started the tool in a session of its own, out of reach of the group's signals.
    for (const char* script : {"sleep 300 & wait", "setsid sleep 300 & wait"}) {
        SCOPED_TRACE(script);
        const std::vector<std::string> args{"/bin/sh", "-c", script, "rman"};
        DefaultChildProcessIOReceiver inner;
        std::unique_ptr<copy_engine_runs::Recorder> recorder(new copy_engine_runs::Recorder(args, &inner, "rmanruns"));
        std::unique_ptr<ChildProcessLauncher> launcher(
            new ChildProcessLauncher(args, "", "", nullptr, recorder.get(), nullptr));
        ASSERT_GT(launcher->launchProcess(), 0);
        recorder->processStarted(&launcher->getChildProcess(), launcher.get());
        const pid_t helper = launcher->getChildProcess().getPid();
        started_.push_back(helper);
        pid_t tool = 0;
        for (int i = 0; i < 500 && tool == 0; ++i) {
            std::ifstream in("/proc/" + std::to_string(helper) + "/task/" + std::to_string(helper) + "/children");
            in >> tool;
            if (tool == 0) ::usleep(2000);
        }
        ASSERT_NE(0, tool);
        // The record as a killed agent leaves it: its first line names another agent.
        const std::string path = copy_engine_runs::folder("rmanruns") + "/" + std::to_string(helper);
        std::string text;
        {
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        }
        {
            std::ofstream out(path);
            out << "999999" << text.substr(text.find('\n'));
        }
        EXPECT_EQ(0, copy_engine_runs::stopOrphanRuns("rmanruns", true, "RMAN"));
        EXPECT_TRUE(reaped(helper));
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(tool, 0) != 0 || cmdline(tool).empty();
            if (!gone) ::usleep(10000);
        }
        EXPECT_TRUE(gone) << "the tool of the helper still runs";
        struct stat st;
        EXPECT_NE(0, ::stat(path.c_str(), &st));
    }
}
