#include "qrn/common/framework/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS(
    "ChildProcess.RunsAsAnotherUserWithThatUsersGroupsOnly:ChildProcess.AKilledChildsPidTakenByAnotherProcessIsLeftAlone");

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
  char* const* get() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char*> ptrs;
};

// Runs a started child to its end; returns its whole output.
std::string drain(ChildProcess& cp, int& exitcode, ChildProcess::ChildStatus& last) {
  std::string all, piece;
  while ((last = cp.monitor(piece, exitcode)) == ChildProcess::isrunning) all += piece;
  all += piece;
  return all;
}

std::string runShell(ChildProcess& cp, const std::string& script, int& exitcode,
                     const char* user = nullptr, const char* wd = nullptr) {
  Argv argv({"/bin/bash", "-c", script});
  int pid = cp.start(argv.get(), user, nullptr, wd);
  EXPECT_GT(pid, 0) << cp.getErrlog();
  ChildProcess::ChildStatus last;
  return drain(cp, exitcode, last);
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// While set, every pipe this program makes is followed at once by a command started beside
// it, as another thread's popen would start one at that moment: it inherits every
// descriptor that is not marked close-on-exec by then, and keeps it while it runs.
std::atomic<bool> gCommandBesideEachPipe{false};
std::mutex gBesideMutex;
std::vector<pid_t> gBeside;

void startCommandBeside() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) {
    std::lock_guard<std::mutex> lock(gBesideMutex);
    gBeside.push_back(pid);
  }
}

void endCommandsBeside() {
  std::lock_guard<std::mutex> lock(gBesideMutex);
  for (pid_t pid : gBeside) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  gBeside.clear();
}

}  // namespace

extern "C" int pipe2(int fds[2], int flags) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_pipe2, fds, flags));
  if (rc == 0 && gCommandBesideEachPipe) startCommandBeside();
  return rc;
}

extern "C" int pipe(int fds[2]) noexcept { return pipe2(fds, 0); }

TEST(ChildProcess, ExitCodesAndSignalsOfRunChildCmd) {
  struct Case {
    const char* cmd;
    int exitcode;
    const char* output;
  } cases[] = {
      {"echo hello", 0, "hello\n"},
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"printf '  padded  \\n\\nlast'", 0, "padded\n\nlast\n"},
      {"kill -9 $$", 9, ""},
      {"true", 0, ""},
  };
  for (const auto& c : cases) {
    int exitcode = -42;
    std::string output;
    EXPECT_EQ(0, ChildProcess::runChildCmd(c.cmd, exitcode, output)) << c.cmd;
    EXPECT_EQ(c.exitcode, exitcode) << c.cmd;
    EXPECT_EQ(c.output, output) << c.cmd;
  }
}

TEST(ChildProcess, MonitorTellsASignalFromAnExitCode) {
  ChildProcess cp;
  int code = 0;
  runShell(cp, "kill -15 $$", code);
  EXPECT_EQ(15, code);
  EXPECT_TRUE(cp.endedBySignal());
  runShell(cp, "exit 15", code);
  EXPECT_EQ(15, code);
  EXPECT_FALSE(cp.endedBySignal());
}

TEST(ChildProcess, RunChildCmdKillsAChildPastItsTimeOut) {
  ChildProcessOptions options;
  options.timeOut = 1;
  int exitcode = 0;
  std::string output;
  EXPECT_EQ(0, ChildProcess::runChildCmd("echo started; exec sleep 60", exitcode, output, options));
  EXPECT_EQ(-1, exitcode);
  EXPECT_EQ("started\n", output);
}

TEST(ChildProcess, AChildThatEndedIsSeenEndedWhileWhatItLeftBehindStillWrites) {
  // The writer keeps the output pipe full; the child's own last lines still come through.
  struct Case {
    const char* writer;
    bool ownGroup;
  } cases[] = {{"while :; do echo chatter; done", false}, {"exec setsid sh -c 'while :; do echo chatter; done'", true}};
  for (const auto& c : cases) {
    const std::string pidFile = ::testing::TempDir() + "/writer.pid." + std::to_string(::getpid());
    Argv argv({"/bin/sh", "-c",
               std::string("echo first; (") + c.writer + ") & echo $! > " + pidFile + "; echo last; exit 4"});
    ChildProcess cp;
    ASSERT_GT(cp.start(argv.get(), nullptr, nullptr, nullptr), 0);
    std::string all, piece;
    int code = 0;
    ChildProcess::ChildStatus st;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((st = cp.monitor(piece, code)) == ChildProcess::isrunning && std::chrono::steady_clock::now() < deadline)
      all += piece;
    all += piece;
    std::ifstream f(pidFile);
    pid_t writer = 0;
    f >> writer;
    if (writer > 0) ::kill(c.ownGroup ? -writer : writer, SIGKILL);
    ::unlink(pidFile.c_str());
    EXPECT_EQ(ChildProcess::exited, st) << c.writer;
    EXPECT_EQ(4, code) << c.writer;
    EXPECT_EQ(0u, all.find("first\n")) << c.writer;
    EXPECT_NE(std::string::npos, all.find("last\n")) << c.writer;
    // Bounded: what the child left behind does not fill the agent's memory.
    EXPECT_LT(all.size(), 4u << 20) << c.writer;
  }
}

// A slow writer left behind (a byte every few milliseconds, never a pause long enough to
// look like the end) must not keep the call that sees the child's end for as long as it
// writes: the caller's time-out and quit checks run between calls.
TEST(ChildProcess, ASlowWriterLeftBehindDoesNotHoldTheCallThatSeesTheEnd) {
  const std::string pidFile = ::testing::TempDir() + "/slow-writer.pid." + std::to_string(::getpid());
  Argv argv({"/bin/sh", "-c",
             "(exec setsid sh -c 'while :; do printf x; sleep 0.004; done') & echo $! > " + pidFile +
                 "; sleep 0.2; echo last; exit 4"});
  ChildProcess cp;
  ASSERT_GT(cp.start(argv.get(), nullptr, nullptr, nullptr), 0);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Ends the writer in any case, so that a held call returns at last.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t writer = 0;
    std::ifstream(pidFile) >> writer;
    if (writer > 0) ::kill(-writer, SIGKILL);
  });
  std::string all, piece;
  int code = 0;
  ChildProcess::ChildStatus st;
  std::chrono::steady_clock::duration longest{};
  do {
    const auto before = std::chrono::steady_clock::now();
    st = cp.monitor(piece, code);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    all += piece;
  } while (st == ChildProcess::isrunning);
  done = true;
  stopper.join();
  ::unlink(pidFile.c_str());
  EXPECT_EQ(4, code);
  EXPECT_NE(std::string::npos, all.find("last\n"));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 3000);
}

TEST(ChildProcess, AKilledChildIsSeenEndedWhileAWriterOutsideItsGroupGoesOn) {
  const std::string pidFile = ::testing::TempDir() + "/setsid-writer.pid." + std::to_string(::getpid());
  Argv argv({"/bin/sh", "-c",
             "(exec setsid sh -c 'while :; do echo chatter; done') & echo $! > " + pidFile + "; exec sleep 60"});
  ChildProcess cp;
  ASSERT_GT(cp.start(argv.get(), nullptr, nullptr, nullptr), 0);
  std::string piece;
  int code = 0;
  // The writer may chatter before the shell has noted its pid: the kill waits for the note.
  const auto noted = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cp.monitor(piece, code) == ChildProcess::isrunning && std::chrono::steady_clock::now() < noted) {
    std::ifstream note(pidFile);
    std::string line;
    if (std::getline(note, line)) break;
  }
  EXPECT_EQ(0, cp.terminate());
  ChildProcess::ChildStatus st;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((st = cp.monitor(piece, code)) == ChildProcess::isrunning && std::chrono::steady_clock::now() < deadline) {
  }
  std::ifstream f(pidFile);
  pid_t writer = 0;
  f >> writer;
  if (writer > 0) ::kill(-writer, SIGKILL);
  ::unlink(pidFile.c_str());
  EXPECT_GT(writer, 0);
  EXPECT_EQ(ChildProcess::exited, st);
}

// Another job's shell command that starts while a child is being started must not hold the
// start up: start() waits for the end of the exec report, which a command that inherited its
// write end would keep open for as long as it runs.
TEST(ChildProcess, AStartIsNotHeldByACommandStartedBesideIt) {
  ChildProcess cp;
  Argv argv({"/bin/true"});
  gCommandBesideEachPipe = true;
  const auto before = std::chrono::steady_clock::now();
  const int pid = cp.start(argv.get(), nullptr, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - before;
  gCommandBesideEachPipe = false;
  endCommandsBeside();
  EXPECT_GT(pid, 0) << cp.getErrlog();
  EXPECT_LT(took, std::chrono::seconds(2));
  int code = -1;
  ChildProcess::ChildStatus last;
  drain(cp, code, last);
  EXPECT_EQ(ChildProcess::exited, last);
  EXPECT_EQ(0, code);
}

TEST(ChildProcess, StartFailures) {
  {
    ChildProcess cp;
    Argv argv({"/bin/true"});
    EXPECT_EQ(-1, cp.start(argv.get(), "no-such-user-kdr-test", nullptr, nullptr));
    EXPECT_EQ(ChildProcess::failedtostart, cp.getStatus());
    EXPECT_NE(std::string::npos, cp.getErrlog().find("no-such-user-kdr-test"));
    EXPECT_EQ(ACE_INVALID_HANDLE, cp.getChildsStdin());
    EXPECT_EQ(ACE_INVALID_HANDLE, cp.getChildsStdout());
  }
  {
    ChildProcess cp;
    Argv argv({"/nonexistent/kdr-program", "x"});
    EXPECT_EQ(-3, cp.start(argv.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(ChildProcess::failedtostart, cp.getStatus());
    EXPECT_TRUE(reaped(cp.getPid()));
    EXPECT_NE(std::string::npos, cp.getErrlog().find("/nonexistent/kdr-program"));
    std::string out;
    int code = 0;
    EXPECT_EQ(ChildProcess::failedtostart, cp.monitor(out, code));
  }
  {
    ChildProcess cp;
    std::string longDir(1100, 'd');
    Argv argv({"/bin/true"});
    EXPECT_EQ(-1, cp.start(argv.get(), nullptr, nullptr, longDir.c_str()));
  }
}

// The program and its arguments reach the child whole, whatever their length, and the
// agent's own memory stays intact (the sanitizer build watches it).
TEST(ChildProcess, ProgramsAndArgumentsOfAnyLengthStart) {
  char tmpl[] = "/tmp/kdr-longargs-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  std::string deep = tmpl;
  while (deep.size() < 3000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0755));
  }
  const std::string deepProgram = deep + "/count";
  { std::ofstream(deepProgram) << "#!/bin/sh\necho \"$# ${#1}\"\n"; }
  ASSERT_EQ(0, ::chmod(deepProgram.c_str(), 0755));
  std::vector<std::string> many{"/bin/sh", "-c", "echo $#", "sh"};
  for (int i = 0; i < 300; ++i) many.push_back("a");

  const struct {
    const char* what;
    std::vector<std::string> args;
    int pid;  // > 0: runs
    std::string output;
  } cases[] = {
      {"program path of 3,000 bytes", {deepProgram, "one"}, 1, "1 3\n"},
      {"argument of 70,000 bytes", {deepProgram, std::string(70000, 'a')}, 1, "1 70000\n"},
      {"300 arguments", many, 1, "300\n"},
      {"program name of 5,000 bytes", {std::string(5000, 'n')}, -3, ""},
  };
  for (const auto& c : cases) {
    Argv argv(c.args);
    ChildProcess cp;
    const int pid = cp.start(argv.get(), nullptr, nullptr, nullptr);
    if (c.pid > 0) {
      ASSERT_GT(pid, 0) << c.what << ": " << cp.getErrlog();
      int exitcode = -5;
      ChildProcess::ChildStatus last;
      EXPECT_EQ(c.output, drain(cp, exitcode, last)) << c.what;
      EXPECT_EQ(0, exitcode) << c.what;
    } else {
      EXPECT_EQ(c.pid, pid) << c.what;
      EXPECT_NE(std::string::npos, cp.getErrlog().find(c.args[0].substr(0, 100))) << c.what;
    }
  }
  ASSERT_EQ(0, std::system((std::string("rm -rf ") + tmpl).c_str()));
}

TEST(ChildProcess, TerminateKillsAndReapsTheChild) {
  ChildProcess cp;
  Argv argv({"/bin/sleep", "60"});
  int pid = cp.start(argv.get(), nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, cp.terminate());
  EXPECT_TRUE(reaped(pid));
  int code = 0;
  ChildProcess::ChildStatus last;
  drain(cp, code, last);
  EXPECT_EQ(ChildProcess::exited, last);
  EXPECT_EQ(-1, code);
  // Already gone: nothing is signalled again.
  EXPECT_EQ(0, cp.terminate());
}

// Once terminate() has reaped the child, its pid is free for the system to hand out again;
// neither a later monitor() nor a second terminate() may wait for or signal that pid.
// Run in a pid namespace of its own, where the next pid can be chosen.
TEST(ChildProcess, AKilledChildsPidTakenByAnotherProcessIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(90);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(91);
    if (init > 0) {
      int st = 0;
      ::waitpid(init, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 92);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      ::_exit(93);
    ChildProcess cp;
    Argv argv({"/bin/sleep", "60"});
    const int pid = cp.start(argv.get(), nullptr, nullptr, nullptr);
    if (pid <= 0) ::_exit(94);
    if (cp.terminate() != 0) ::_exit(95);
    // A bystander started now gets the pid the killed child had.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    const pid_t bystander = ::fork();
    if (bystander == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (bystander != pid) ::_exit(96);
    // As the launcher's caller does after a time-out, and the daemon's shutdown beside it.
    cp.terminate();
    int st = 0;
    if (::waitpid(bystander, &st, WNOHANG) != 0) ::_exit(11);  // the bystander was killed or reaped
    int code = 0;
    std::string piece;
    ChildProcess::ChildStatus last = ChildProcess::isrunning;
    for (int i = 0; i < 100 && (last = cp.monitor(piece, code)) == ChildProcess::isrunning; ++i) {
    }
    if (last != ChildProcess::exited || code != -1) ::_exit(10);  // the bystander was taken for the child
    if (::waitpid(bystander, &st, WNOHANG) != 0) ::_exit(12);
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &st, 0);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(outer, ::waitpid(outer, &st, 0));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st)) << "11: a second terminate() killed the new process of "
                                   "that pid; 10, 12: monitor() waited for it";
}

TEST(ChildProcess, TerminateEndsWhatTheChildStarted) {
  ChildProcess cp;
  Argv argv({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
  ASSERT_GT(cp.start(argv.get(), nullptr, nullptr, nullptr), 0);
  std::string out, piece;
  int code = 0;
  while (out.find('\n') == std::string::npos && cp.monitor(piece, code) == ChildProcess::isrunning) out += piece;
  const pid_t grandchild = static_cast<pid_t>(std::atoi(out.c_str()));
  ASSERT_GT(grandchild, 0) << out;
  EXPECT_EQ(::getpgid(grandchild), cp.getPid()) << "the child leads a group of its own";
  EXPECT_EQ(0, cp.terminate());
  // Killed with the child; reaped by whoever inherited it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    gone = !stat || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
    if (!gone) ::usleep(10 * 1000);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, AHeldChildRunsItsProgramOnlyAfterTheHookAndNeverWithoutTheAgent) {
  auto exeOf = [](pid_t pid) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  {
    ChildProcess cp;
    std::string seenExe;
    pid_t seenGroup = 0;
    cp.holdUntilForked([&](pid_t pid) {
      seenExe = exeOf(pid);
      seenGroup = ::getpgid(pid);
    });
    int code = -1;
    EXPECT_EQ("ran\n", runShell(cp, "echo ran", code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(exeOf(::getpid()), seenExe) << "the program ran before the hook returned";
    EXPECT_EQ(cp.getPid(), seenGroup) << "the child is not yet in a group of its own";
  }
  // An agent killed in the hook: its child ends without running the program. The orphan
  // comes to this process, so its end can be read.
  char dir[] = "/tmp/childhold-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string marker = std::string(dir) + "/ran";
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(report[0]);
    ChildProcess cp;
    cp.holdUntilForked([&](pid_t pid) {
      ssize_t ignored = ::write(report[1], &pid, sizeof pid);
      (void)ignored;
      ::_exit(9);
    });
    Argv argv({"/bin/sh", "-c", "touch " + marker});
    cp.start(argv.get(), nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t held = 0;
  EXPECT_EQ(static_cast<ssize_t>(sizeof held), ::read(report[0], &held, sizeof held));
  ::close(report[0]);
  int st = 0;
  EXPECT_EQ(agent, ::waitpid(agent, &st, 0));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended && held > 0; ++i) {
    ended = ::waitpid(held, &st, WNOHANG) == held;
    if (!ended) ::usleep(10 * 1000);
  }
  EXPECT_TRUE(ended) << "the held child still waits";
  if (!ended && held > 0) ::kill(held, SIGKILL);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127);
  struct stat ran;
  EXPECT_NE(0, ::stat(marker.c_str(), &ran)) << "the program ran without its agent";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::unlink(marker.c_str());
  ::rmdir(dir);
}

TEST(ChildProcess, EnvironmentAndWorkingDirectory) {
  ::setenv("KDR_TEST_AGENT_VAR", "agent", 1);
  ::setenv("KDR_TEST_OVERRIDDEN", "agent", 1);
  ChildProcess cp;
  cp.setenv("KDR_TEST_OVERRIDDEN", "first");
  cp.setenv("KDR_TEST_OVERRIDDEN", "second");
  cp.setenv(std::map<std::string, std::string>{{"KDR_TEST_NEW", "new"}, {"KDR_TEST_OVERRIDDEN", "third"}});
  int code = -1;
  std::string out = runShell(
      cp, "echo $KDR_TEST_AGENT_VAR $KDR_TEST_OVERRIDDEN $KDR_TEST_NEW; pwd", code, nullptr, "/tmp");
  EXPECT_EQ(0, code);
  EXPECT_EQ("agent first new\n/tmp\n", out);

  // A second start on the same object keeps the variables and the directory.
  out = runShell(cp, "echo $KDR_TEST_NEW; pwd", code);
  EXPECT_EQ("new\n/tmp\n", out);
  cp.clearenv();
  out = runShell(cp, "echo \"[$KDR_TEST_NEW]\"", code);
  EXPECT_EQ("[]\n", out);
  // A variable of the agent can be kept from the child.
  cp.unsetenv("KDR_TEST_AGENT_VAR");
  out = runShell(cp, "echo \"[${KDR_TEST_AGENT_VAR-unset}]\"", code);
  EXPECT_EQ("[unset]\n", out);
  ::unsetenv("KDR_TEST_AGENT_VAR");
  ::unsetenv("KDR_TEST_OVERRIDDEN");
}

// A bare program name is looked up as execvp does, along the child's own PATH: a file
// there that may not be run is passed over (and is the error when nothing else is found),
// a file without an interpreter line runs through /bin/sh; the same with and without a
// hold until the fork is known.
TEST(ChildProcess, ABareNameIsFoundAlongTheChildsOwnPath) {
  char folder[] = "/tmp/kdr-path-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  const std::string dir = folder;
  auto file = [&dir](const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  };
  ::mkdir((dir + "/a").c_str(), 0755);
  ::mkdir((dir + "/b").c_str(), 0755);
  file("a/kdr-tool", "#!/bin/sh\necho from a\n", 0644);             // may not be run
  file("b/kdr-tool", "#!/bin/sh\necho from b \"$@\"\n", 0755);
  file("a/kdr-plain", "echo plain \"$0\" \"$1\"\n", 0755);         // no interpreter line
  file("a/kdr-denied", "echo never\n", 0644);
  struct Case {
    const char* name;
    std::string path;
    int start;  // what start() gives: > 0 a pid, else the failure
    std::string out;
  } cases[] = {
      {"kdr-tool", dir + "/a:" + dir + "/b", 1, "from b x\n"},
      {"kdr-plain", dir + "/b:" + dir + "/a", 1, "plain " + dir + "/a/kdr-plain x\n"},
      {"kdr-denied", dir + "/a:" + dir + "/b", -3, "Permission denied"},
      {"kdr-missing", dir + "/a:" + dir + "/b", -3, "No such file or directory"},
      // The child's PATH, not the agent's: the agent's would find a/kdr-tool nowhere either.
      {"kdr-tool", dir, -3, "No such file or directory"},
  };
  for (bool held : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " along " + c.path + (held ? ", held" : ""));
      ChildProcess cp;
      cp.setenv("PATH", c.path);
      if (held) cp.holdUntilForked([](pid_t) {});
      Argv argv({c.name, "x"});
      const int pid = cp.start(argv.get(), nullptr, nullptr, nullptr);
      if (c.start > 0) {
        ASSERT_GT(pid, 0) << cp.getErrlog();
        int code = -1;
        ChildProcess::ChildStatus last;
        EXPECT_EQ(c.out, drain(cp, code, last));
        EXPECT_EQ(0, code);
      } else {
        EXPECT_EQ(c.start, pid);
        EXPECT_NE(std::string::npos, cp.getErrlog().find(c.out)) << cp.getErrlog();
        EXPECT_TRUE(reaped(cp.getPid()));
      }
    }
  }
  ASSERT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

TEST(ChildProcess, ChildGetsNoAgentDescriptorsAndAnEmptySignalMask) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(57, ::dup2(leaked, 57));
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);

  ChildProcess cp;
  Argv argv({"/bin/ls", "/proc/self/fd"});
  ASSERT_GT(cp.start(argv.get(), nullptr, nullptr, nullptr), 0);
  int code = -1;
  ChildProcess::ChildStatus last;
  std::istringstream fds(drain(cp, code, last));
  std::set<std::string> seen;
  for (std::string l; std::getline(fds, l);) seen.insert(l);
  // 0-2 are the pipes, 3 is the directory ls itself reads.
  EXPECT_EQ((std::set<std::string>{"0", "1", "2", "3"}), seen);

  ChildProcess cp2;
  std::string status = runShell(cp2, "grep SigBlk /proc/self/status", code);
  EXPECT_NE(std::string::npos, status.find("0000000000000000")) << status;

  // The agent ignores SIGPIPE; its children must not: SigIgn keeps bit 13 clear.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  ChildProcess cp3;
  std::string ign = runShell(cp3, "grep SigIgn /proc/self/status", code);
  ::sigaction(SIGPIPE, &previous, nullptr);
  const size_t colon = ign.find(':');
  ASSERT_NE(std::string::npos, colon) << ign;
  const unsigned long long mask = std::stoull(ign.substr(colon + 1), nullptr, 16);
  EXPECT_EQ(0ull, mask & (1ull << (SIGPIPE - 1))) << ign;

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(57);
  ::close(leaked);
}

TEST(ChildProcess, RunsAsAnotherUserWithThatUsersGroupsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(nullptr, pw);
  ChildProcess cp;
  int code = -1;
  std::string out = runShell(cp, "id -u; id -g; id -G; grep ^Groups /proc/self/status", code,
                             "nobody");
  EXPECT_EQ(0, code);
  std::istringstream in(out);
  std::string uid, gid, groups, status;
  std::getline(in, uid);
  std::getline(in, gid);
  std::getline(in, groups);
  std::getline(in, status);
  EXPECT_EQ(std::to_string(pw->pw_uid), uid);
  EXPECT_EQ(std::to_string(pw->pw_gid), gid);
  std::istringstream g(groups);
  for (std::string one; g >> one;) EXPECT_NE("0", one) << out;
  EXPECT_EQ(std::string::npos, status.find("\t0 ")) << status;
  EXPECT_NE("Groups:\t0", status.substr(0, 9)) << status;
  // The agent's own cores are still written: the child's change of user left it dumpable.
  EXPECT_EQ(1, ::prctl(PR_GET_DUMPABLE));
}

TEST(ChildProcess, MaskedArgsHidePasswords) {
  Argv argv({"tool", "--password", "s3cret", "-x", "sqlplus -password \"pw\" -u", "-password", "pw2",
             "--password"});
  std::vector<std::string> shown = ChildProcess::maskedArgs(argv.get());
  std::vector<std::string> want = {"tool", "--password", "********", "-x",
                                   "sqlplus -password \"********\" -u", "-password", "********",
                                   "--password"};
  EXPECT_EQ(want, shown);
}
