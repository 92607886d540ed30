#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/tests/SteppedWallClock.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ChildProcessLauncher.RunsAsAnotherUser");

namespace {

// Records every piece the launcher hands over; may ask for the end of the run.
class Recorder : public ChildProcessIOReceiver {
 public:
  void processStarted(ChildProcess* child, ChildProcessLauncher*) override {
    started = child;
    running = true;
  }
  void write(const std::string& text) override {
    pieces.push_back(text);
    all += text;
  }
  std::string read() override { return all; }
  bool shouldTerminateChild() override {
    return !stopAfter.empty() && all.find(stopAfter) != std::string::npos;
  }
  ChildProcess* started = nullptr;
  std::atomic<bool> running{false};
  std::vector<std::string> pieces;
  std::string all;
  std::string stopAfter;
};

class Input : public ChildProcessIOReceiver {
 public:
  explicit Input(std::string t) : text(std::move(t)) {}
  void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
  void write(const std::string&) override {}
  std::string read() override { return text; }
  std::string text;
};

std::vector<std::string> sh(const std::string& script) { return {"/bin/bash", "-c", script}; }

// Steps the wall clock once a child of this program runs (its start is recorded by then),
// and puts it back when the step goes out of scope.
class WallClockStep {
 public:
  explicit WallClockStep(long long seconds)
      : stepper_([seconds] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (descendantProcesses(::getpid()).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          gWallClockStep = seconds;
        }) {}
  ~WallClockStep() {
    stepper_.join();
    gWallClockStep = 0;
  }

 private:
  std::thread stepper_;
};

}  // namespace

TEST(ChildProcessLauncher, HandsOverOutputLineByLine) {
  Recorder out;
  ChildProcessLauncher l(sh("echo one; echo two; printf tail; exit 4"), "", "", nullptr, &out,
                         nullptr);
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(0));
  EXPECT_EQ(4, l.getExitCode());
  EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "tail"}), out.pieces);
  EXPECT_EQ("one\ntwo\ntail", l.getStdOut());
  EXPECT_EQ("Exited", l.statusToString());
  EXPECT_NE(nullptr, out.started);
}

TEST(ChildProcessLauncher, AChildThatLeavesAWriterBehindEndsPromptlyWithItsLines) {
  // What is left in the pipe when the child ends comes as one piece of many short lines.
  const std::string pidFile = ::testing::TempDir() + "/launcher-writer.pid." + std::to_string(::getpid());
  Recorder out;
  ChildProcessLauncher l(sh("echo first; (exec setsid sh -c 'while :; do echo x; done') & echo $! > " + pidFile +
                            "; sleep 1; exit 5"),
                         "", "", nullptr, &out, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(60));
  const auto took = std::chrono::steady_clock::now() - started;
  FILE* f = std::fopen(pidFile.c_str(), "r");
  int writer = 0;
  if (f) {
    if (std::fscanf(f, "%d", &writer) != 1) writer = 0;
    std::fclose(f);
  }
  if (writer > 0) ::kill(-writer, SIGKILL);
  ::unlink(pidFile.c_str());
  EXPECT_EQ(5, l.getExitCode());
  ASSERT_FALSE(out.pieces.empty());
  EXPECT_EQ("first\n", out.pieces.front());
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ChildProcessLauncher, DefaultReceiverCollectsOutput) {
  const char* argv[] = {"/bin/echo", "plain", nullptr};
  ChildProcessLauncher l(argv, "", "", nullptr, nullptr, nullptr);
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(5));
  EXPECT_EQ("plain\n", l.getStdOut());
}

TEST(ChildProcessLauncher, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = sh("printf '[%s]\\n' \"$@\"");
  std::vector<std::string> extra = {"$0", "it's", "a b", "\"q\"", "", "$HOME", "back\\slash"};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcessLauncher l(args, "", "", nullptr, nullptr, nullptr);
  ASSERT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(0));
  EXPECT_EQ("[it's]\n[a b]\n[\"q\"]\n[]\n[$HOME]\n[back\\slash]\n", l.getStdOut());
}

// A login shell is started as "-sh" from its own path, with only the variables given.
TEST(ChildProcessLauncher, ProgramNameAndEnvironmentOfTheirOwn) {
  ::setenv("KDR_AGENT_ONLY", "leak", 1);
  const std::string script = "echo \"$0|${KDR_AGENT_ONLY-unset}|$ONE\"";
  for (bool inherit : {true, false}) {
    ChildProcessLauncher l(std::vector<std::string>{"-sh", "-c", script}, "", "", nullptr, nullptr, nullptr);
    l.getChildProcess().setProgram("/bin/sh");
    l.getChildProcess().inheritEnvironment(inherit);
    l.getChildProcess().setenv("ONE", "a b");
    ASSERT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(0));
    EXPECT_EQ(inherit ? "-sh|leak|a b\n" : "-sh|unset|a b\n", l.getStdOut()) << inherit;
  }
  ::unsetenv("KDR_AGENT_ONLY");
}

TEST(ChildProcessLauncher, AceArgumentVectorIsUsedAsGiven) {
  ACE_ARGV args(false);
  args.add("/bin/echo");
  args.add("from ace", true);
  ChildProcessLauncher l(&args, "", "", nullptr, nullptr, nullptr);
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(0));
  EXPECT_EQ("from ace\n", l.getStdOut());
}

TEST(ChildProcessLauncher, StartFailuresAreReported) {
  {
    ChildProcessLauncher l(std::vector<std::string>{"/nonexistent/kdr-tool"}, "", "", nullptr,
                           nullptr, nullptr);
    EXPECT_EQ(ChildProcessLauncher::execfailed, l.launchProcessAndWait(0));
    EXPECT_EQ("Failed to exec", l.statusToString());
  }
  {
    ChildProcessLauncher l(std::vector<std::string>{"/bin/true"}, "kdr-no-such-user", "", nullptr,
                           nullptr, nullptr);
    EXPECT_EQ(ChildProcessLauncher::forkfailed, l.launchProcessAndWait(0));
    EXPECT_NE(std::string::npos, l.getChildProcess().getErrlog().find("kdr-no-such-user"));
  }
}

TEST(ChildProcessLauncher, StatusTexts) {
  const char* texts[] = {"Not Started", "Failed to fork", "Still running", "Exited",
                         "Timedout", "cancelled", "Not authenticated", "Failed to exec"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(texts[i], ChildProcessLauncher::statusToString(i));
  EXPECT_EQ("Unknown Status", ChildProcessLauncher::statusToString(8));
  EXPECT_EQ("Unknown Status", ChildProcessLauncher::statusToString(-1));
}

TEST(ChildProcessLauncher, TimeOutAndCancelEndTheChild) {
  {
    ChildProcessLauncher l(sh("exec sleep 60"), "", "", nullptr, nullptr, nullptr);
    EXPECT_EQ(ChildProcessLauncher::timedout, l.launchProcessAndWait(1));
    EXPECT_TRUE(::waitpid(l.getChildProcess().getPid(), nullptr, WNOHANG) < 0);
  }
  {
    Recorder out;
    out.stopAfter = "ready";
    ChildProcessLauncher l(sh("echo ready; exec sleep 60"), "", "", nullptr, &out, nullptr);
    EXPECT_EQ(ChildProcessLauncher::canceled, l.launchProcessAndWait(0));
    EXPECT_EQ("ready\n", out.all);
    EXPECT_TRUE(::waitpid(l.getChildProcess().getPid(), nullptr, WNOHANG) < 0);
  }
}

// A child's time limit counts the time it has run, whatever the wall clock does meanwhile:
// stepped forward, it must not kill a healthy child; stepped back, it must not let a hung one
// run on.
TEST(ChildProcessLauncher, TimeLimitsHoldWhenTheWallClockIsStepped) {
  struct Case {
    const char* what;
    long long step;
    int limit;
    const char* script;
    bool timedOut;
    const char* output;
  };
  const Case cases[] = {
      {"a clock stepped two hours forward", 7200, 60, "sleep 0.5; echo done", false, "done\n"},
      {"a clock stepped two hours back", -7200, 60, "sleep 0.5; echo done", false, "done\n"},
      {"a clock stepped two hours back past a hung child's limit", -7200, 1, "sleep 4; echo late", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ChildProcessLauncher l(sh(c.script), "", "", nullptr, nullptr, nullptr);
      ChildProcessLauncher::ProcessStatus status;
      {
        WallClockStep step(c.step);
        status = l.launchProcessAndWait(c.limit);
      }
      EXPECT_EQ(c.timedOut ? ChildProcessLauncher::timedout : ChildProcessLauncher::exited, status)
          << l.statusToString();
      EXPECT_EQ(c.output, l.getStdOut());
    }
    {
      ChildProcessOptions options;
      options.timeOut = static_cast<uint64_t>(c.limit);
      int exitcode = 42;
      std::string output;
      {
        WallClockStep step(c.step);
        EXPECT_EQ(0, ChildProcess::runChildCmd(c.script, exitcode, output, options));
      }
      EXPECT_EQ(c.timedOut ? -1 : 0, exitcode);
      EXPECT_EQ(c.output, output);
    }
  }
}

// The input is larger than a pipe holds and the child writes as it reads: a blocking
// write of the whole input would never finish.
TEST(ChildProcessLauncher, LargeInputWithLargeOutputDoesNotDeadlock) {
  const size_t size = 1 << 20;
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " aaaa\n";
  text.resize(size);
  Input in(text);
  ChildProcessLauncher l(sh("head -c " + std::to_string(size) + " | tr a b"), "", "", &in,
                         nullptr, nullptr);
  ASSERT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(120));
  std::string want = text;
  for (auto& c : want)
    if (c == 'a') c = 'b';
  EXPECT_EQ(want.size(), l.getStdOut().size());
  EXPECT_TRUE(want == l.getStdOut());
}

TEST(ChildProcessLauncher, InputToAChildThatIgnoresItIsDropped) {
  Input in(std::string(1 << 20, 'x'));
  ChildProcessLauncher l(sh("exec 0<&-; echo done"), "", "", &in, nullptr, nullptr);
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(60));
  EXPECT_EQ("done\n", l.getStdOut());
}

TEST(ChildProcessLauncher, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildProcessLauncher l(std::vector<std::string>{"id", "-un"}, "nobody", "", nullptr, nullptr,
                         nullptr);
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(0));
  EXPECT_EQ("nobody\n", l.getStdOut());
}

// The agent's stop kills the registered children while jobs' runs end beside it: an owner
// that frees its child meanwhile waits, and no child is signalled after it was freed (the
// sanitizer build reports a use of freed memory otherwise).
TEST(ChildProcessRegistration, ShutdownBesideRunsThatEndTouchesNoFreedChild) {
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> owners;
  for (int i = 0; i < 16; ++i)
    owners.emplace_back([&] {
      while (!stop) {
        ChildProcessLauncher l(sh("exit 0"), "", "", nullptr, nullptr, nullptr);
        l.launchProcessAndWait(10);
        ++runs;
      }
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) ChildProcessRegistration::terminateAll();
  stop = true;
  for (std::thread& t : owners) t.join();
  EXPECT_GT(runs.load(), 0);
  EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty());
}

TEST(ChildProcessRegistration, ShutdownTakesAndKillsRunningChildren) {
  EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty());
  {
    ChildProcess a, b;
    ChildProcessRegistration ra(&a), rb(&b);
    EXPECT_EQ((std::set<ChildProcess*>{&a, &b}), ChildProcessRegistration::getAndClearSet());
    EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty());
  }
  // A waiting launcher's child is in the set; killing it ends the wait.
  Recorder out;
  ChildProcessLauncher l(sh("echo up; exec sleep 60"), "", "", nullptr, &out, nullptr);
  std::atomic<bool> done{false};
  std::thread shutdown([&] {
    while (!done) {
      if (!out.running) {
        ::usleep(1000);
        continue;
      }
      std::set<ChildProcess*> running = ChildProcessRegistration::getAndClearSet();
      for (ChildProcess* c : running) c->terminate();
      if (!running.empty()) return;
      ::usleep(10000);
    }
  });
  EXPECT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(120));
  done = true;
  shutdown.join();
  // Whichever thread reaps the child first: killed (9) or already gone (-1).
  EXPECT_TRUE(l.getExitCode() == -1 || l.getExitCode() == 9) << l.getExitCode();
  EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty());
}

namespace {

// Everything the process log writes to standard error while fn runs.
template <class F>
std::string capturedLog(F fn) {
  char path[] = "/tmp/kdr-log-XXXXXX";
  int fd = ::mkstemp(path);
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  return text;
}

}  // namespace

// The stop's kill also reaches a child that is still being started (forked, its program
// not yet under way): it never runs its program on after the agent has gone.
TEST(ChildProcessRegistration, ShutdownKillsAChildThatIsStillStarting) {
  struct SlowStart : Recorder {
    bool holdsChildUntilForked() override { return true; }
    void processForked(pid_t) override {
      forked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::atomic<bool> forked{false};
  } out;
  char marker[] = "/tmp/kdr-started-XXXXXX";
  const int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(marker);
  ChildProcessLauncher l(sh(std::string("touch ") + marker + "; exec sleep 30"), "", "", nullptr, &out, nullptr);
  std::thread shutdown([&] {
    while (!out.forked) ::usleep(1000);
    ChildProcessRegistration::terminateAll();
  });
  const auto before = std::chrono::steady_clock::now();
  const ChildProcessLauncher::ProcessStatus st = l.launchProcessAndWait(60);
  const auto took = std::chrono::steady_clock::now() - before;
  shutdown.join();
  struct stat seen;
  const bool ran = ::stat(marker, &seen) == 0;
  ::unlink(marker);
  EXPECT_FALSE(ran) << "the program ran after the kill";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 10000);
  EXPECT_NE(0, l.getExitCode()) << l.statusToString();
  EXPECT_NE(ChildProcessLauncher::timedout, st);
  EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty());
}

// After the agent's stop a job that still runs starts nothing more: a launcher, the command
// runner, and a child registered before the stop but started after it are refused with a
// reason, and none of their programs runs. The stop is for good, so it runs in a process
// of its own.
TEST(ChildProcessRegistration, NothingStartsAfterTheStop) {
  char folder[] = "/tmp/kdr-stop-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  const std::string dir = folder;
  auto stopThenStart = [&dir] {
    int wrong = 0;
    ChildProcess early;
    ChildProcessRegistration registered(&early);
    ChildProcessRegistration::stopAll();
    ChildProcessLauncher l(sh("touch " + dir + "/launcher"), "", "", nullptr, nullptr, nullptr);
    if (l.launchProcessAndWait(10) != ChildProcessLauncher::forkfailed) wrong |= 1;
    int exitcode = 0;
    std::string out;
    if (ChildProcess::runChildCmd("touch " + dir + "/command", exitcode, out) != 1) wrong |= 2;
    std::string a0 = "/bin/sh", a1 = "-c", a2 = "touch " + dir + "/early";
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    if (early.start(argv, nullptr, nullptr, nullptr) != -1) wrong |= 4;
    if (early.getErrlog().find("the agent is stopping") == std::string::npos) wrong |= 8;
    ::usleep(300 * 1000);
    struct stat st;
    for (const char* name : {"/launcher", "/command", "/early"})
      if (::stat((dir + name).c_str(), &st) == 0) wrong |= 16;
    std::fprintf(stderr, "wrong=%d\n", wrong);
    ::_exit(wrong);
  };
  EXPECT_EXIT(stopThenStart(), ::testing::ExitedWithCode(0), "wrong=0");
  for (const char* name : {"/launcher", "/command", "/early"}) ::unlink((dir + name).c_str());
  ::rmdir(folder);
}

// A killed child that cannot be reaped at once (here one a tracer holds, as a tool stuck in
// the kernel would be) does not hold the agent's stop; its owner reaps it when it can.
TEST(ChildProcessRegistration, TheStopDoesNotWaitForAChildThatCannotBeReaped) {
  auto stopBesideAHeldChild = [] {
    ChildProcess held;
    ChildProcessRegistration registered(&held);
    std::string a0 = "/bin/sh", a1 = "-c", a2 = "exec sleep 30";
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    const pid_t pid = held.start(argv, nullptr, nullptr, nullptr);
    if (pid <= 0) ::_exit(2);
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) ::_exit(1);
      ::sleep(5);
      ::_exit(0);
    }
    ::usleep(300 * 1000);
    const auto before = std::chrono::steady_clock::now();
    ChildProcessRegistration::stopAll();
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - before).count();
    std::string out;
    int code = 0;
    while (held.monitor(out, code) == ChildProcess::isrunning) {
    }
    int st = 0;
    ::waitpid(tracer, &st, 0);
    std::fprintf(stderr, "took=%lld traced=%d code=%d\n", took, WIFEXITED(st) ? WEXITSTATUS(st) : -1, code);
    ::_exit(took < 2000 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1);
  };
  EXPECT_EXIT(stopBesideAHeldChild(), ::testing::ExitedWithCode(0), "took=");
}

TEST(ChildProcessLauncher, StartLogHidesPasswords) {
  std::string log = capturedLog([] {
    ChildProcessLauncher l(std::vector<std::string>{"/bin/true", "--password", "s3cret", "-password \"pw2\"",
                                                    "-password", "pw3"},
                           "", "", nullptr, nullptr, nullptr);
    l.launchProcessAndWait(0);
  });
  EXPECT_NE(std::string::npos, log.find("[1]=--password [2]=******** ")) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, log.find("pw2")) << log;
  // A database tool's command line split into arguments: the value stands alone.
  EXPECT_NE(std::string::npos, log.find("[4]=-password [5]=******** ")) << log;
  EXPECT_EQ(std::string::npos, log.find("pw3")) << log;

  log = capturedLog([] {
    ChildProcessLauncher l(std::vector<std::string>{"/bin/echo", "OracleAppMount", "x"}, "", "",
                           nullptr, nullptr, nullptr);
    l.launchProcessAndWait(0);
  });
  EXPECT_EQ(std::string::npos, log.find("Launched process")) << log;

  log = capturedLog([] {
    int code;
    std::string out;
    ChildProcess::runChildCmd("true -password \"s3cret\"", code, out);
  });
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
}

// With a receiver of its own, stderr stays out of the output, whatever its size and
// however it interleaves; without one it stays joined.
TEST(ChildProcessLauncher, StderrApartOnlyWithItsOwnReceiver) {
  const std::string script =
      "echo warning >&2; echo value; head -c 1048576 /dev/zero | tr '\\0' e >&2; echo >&2; echo end >&2; echo last";
  {
    Recorder out, err;
    ChildProcessLauncher l(sh(script), "", "", nullptr, &out, &err);
    ASSERT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(60));
    EXPECT_EQ("value\nlast\n", l.getStdOut());
    ASSERT_EQ(3u, err.pieces.size());
    EXPECT_EQ("warning\n", err.pieces[0]);
    EXPECT_EQ(1048577u, err.pieces[1].size());
    EXPECT_EQ("end\n", err.pieces[2]);
  }
  {
    ChildProcessLauncher l(sh("echo warning >&2; echo value"), "", "", nullptr, nullptr, nullptr);
    ASSERT_EQ(ChildProcessLauncher::exited, l.launchProcessAndWait(60));
    EXPECT_EQ("warning\nvalue\n", l.getStdOut());
  }
  // A program that cannot be run still says why.
  Recorder err;
  ChildProcessLauncher l(std::vector<std::string>{"/nonexistent/kdr-tool"}, "", "", nullptr, nullptr, &err);
  EXPECT_EQ(ChildProcessLauncher::execfailed, l.launchProcessAndWait(0));
  EXPECT_NE(std::string::npos, l.getChildProcess().getErrlog().find("No such file")) << l.getChildProcess().getErrlog();
}
