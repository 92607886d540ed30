#include "qrn/common/framework/ChildProcess.h"

#include "qrn/common/framework/ChildProcessLauncher.h"

#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"

#include <ace/OS_NS_sys_time.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kMaxWorkingDir = 1024;
constexpr size_t kReadChunk = 256;
// Below ACE's default command-line buffer (1,024 bytes with its terminator).
constexpr size_t kAceNameMax = 1000;
// What a child wrote before it ended is in its pipe, and a pipe holds no more than this;
// whatever comes after it is from a process the child left behind.
constexpr size_t kDrainAfterExit = 1u << 20;
constexpr std::chrono::milliseconds kDrainAfterExitTime{1000};

// First argument cut at its first blank outside double quotes; used in messages only.
std::string processName(const char* arg0) {
  std::string name;
  bool quoted = false;
  for (const char* p = arg0; *p; ++p) {
    if (*p == '"') quoted = !quoted;
    if (*p == ' ' && !quoted) break;
    name += *p;
  }
  return name;
}

void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void closeFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

// What the child of spawnShared() does before its exec, all of it decided beforehand: it
// runs on the agent's memory while the starting thread waits, so it makes system calls
// only (nothing that might lock or allocate), and is not instrumented (a sanitizer's
// bookkeeping is the agent's).
struct SharedSpawnPlan {
  int in = -1, out = -1, err = -1;
  const int* defaulted = nullptr;  // signals whose handler the child must not run
  size_t ndefaulted = 0;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  const char* wd = nullptr;
  const char* const* candidates = nullptr;  // where execvp would look, in its order
  size_t ncandidates = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char** shArgv = nullptr;  // for a file without an interpreter line (ENOEXEC)
  volatile int execErr = 0;
};

struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// 0, or the error of the call.
__attribute__((no_sanitize("address", "undefined"), noinline)) long rawCall(long n, long a = 0, long b = 0,
                                                                             long c = 0, long d = 0) {
  return ::syscall(n, a, b, c, d) == -1 ? errno : 0;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int sharedChild(void* arg) {
  SharedSpawnPlan* p = static_cast<SharedSpawnPlan*>(arg);
  KernelSigaction dfl = {nullptr, 0, nullptr, 0};
  for (size_t i = 0; i < p->ndefaulted; ++i)
    rawCall(SYS_rt_sigaction, p->defaulted[i], reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  unsigned long none = 0;
  rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  // A group of its own: ending the child ends what it started too.
  rawCall(SYS_setpgid, 0, 0);
  long e = rawCall(SYS_dup3, p->in, 0, 0);
  if (e == 0) e = rawCall(SYS_dup3, p->out, 1, 0);
  if (e == 0) e = rawCall(SYS_dup3, p->err, 2, 0);
  // Nothing of the agent (sockets of other sessions, log files) reaches the program.
#ifdef SYS_close_range
  const bool closed = e == 0 && rawCall(SYS_close_range, 3, ~0U, 0) == 0;
#else
  const bool closed = false;
#endif
  if (e == 0 && !closed) {
    for (long fd = 3; fd < 65536; ++fd) rawCall(SYS_close, fd);
  }
  // Groups before ids, and no way back to root's groups afterwards; the calls change this
  // process only, not the agent's threads.
  if (e == 0 && p->switchUser) e = rawCall(SYS_setgroups, static_cast<long>(p->ngroups), reinterpret_cast<long>(p->groups));
  if (e == 0 && p->switchUser) e = rawCall(SYS_setgid, p->gid);
  if (e == 0 && p->switchUser) e = rawCall(SYS_setuid, p->uid);
  if (e == 0) {
    // a missing directory leaves the child where the agent is
    if (p->wd) rawCall(SYS_chdir, reinterpret_cast<long>(p->wd));
    // As execvp searches: an EACCES met on the way is what it fails with; but for a name
    // that is not there, any other error ends the search at once.
    bool denied = false;
    e = ENOENT;
    for (size_t i = 0; i < p->ncandidates; ++i) {
      e = rawCall(SYS_execve, reinterpret_cast<long>(p->candidates[i]), reinterpret_cast<long>(p->argv),
                  reinterpret_cast<long>(p->envp));
      if (e == ENOEXEC) {
        p->shArgv[1] = p->candidates[i];
        rawCall(SYS_execve, reinterpret_cast<long>("/bin/sh"), reinterpret_cast<long>(p->shArgv),
                reinterpret_cast<long>(p->envp));
      }
      if (e == EACCES) denied = true;
      if (e != EACCES && e != ENOENT && e != ESTALE && e != ENOTDIR && e != ENODEV && e != ETIMEDOUT) break;
    }
    if (denied) e = EACCES;
  }
  p->execErr = e != 0 ? static_cast<int>(e) : ENOENT;
  rawCall(SYS_exit_group, 127);
  return 127;
}

std::string trimBlanks(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  closeHandle(toStdin);
  closeHandle(fromStdout);
  closeHandle(childsTempStdin);
  closeHandle(childsTempStdout);
  closeHandle(fromStderr);
  closeHandle(childsTempStderr);
  closeHandle(childExecResultWrite);
  if (execReadFd_ >= 0) ::close(execReadFd_);
  closeHandle(gateRead_);
  closeHandle(gateWrite_);
}

void ChildProcess::closeHandle(ACE_HANDLE& h) {
  if (h != ACE_INVALID_HANDLE) {
    ::close(h);
    h = ACE_INVALID_HANDLE;
  }
}

void ChildProcess::closeAll() {
  closeHandle(toStdin);
  closeHandle(fromStdout);
  closeHandle(childsTempStdin);
  closeHandle(childsTempStdout);
  closeHandle(fromStderr);
  closeHandle(childsTempStderr);
  closeHandle(childExecResultWrite);
  if (execReadFd_ >= 0) {
    ::close(execReadFd_);
    execReadFd_ = -1;
  }
  closeHandle(gateRead_);
  closeHandle(gateWrite_);
}

int ChildProcess::prepare(ACE_Process_Options& options) {
  options.creation_flags(ACE_Process_Options::NO_EXEC);
  return 0;
}

pid_t ChildProcess::spawn(ACE_Process_Options& options) { return ACE_Process::spawn(options); }

int ChildProcess::spawnShared(int& execErr) {
  execErr = 0;
  // The child's descriptors above the standard ones, so that putting them in place cannot
  // overwrite one of them when the agent runs with a standard descriptor closed.
  std::vector<int> dups;
  auto high = [&dups](int fd) {
    const int d = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (d >= 0) dups.push_back(d);
    return d;
  };
  SharedSpawnPlan plan;
  plan.in = high(childsTempStdin);
  plan.out = high(childsTempStdout);
  plan.err = plan.out;
  if (childsTempStderr != ACE_INVALID_HANDLE) {
    plan.err = high(childsTempStderr);
  } else if (keepAgentsStderr_) {
    // An agent without a standard error gives the command /dev/null for one.
    plan.err = high(2);
    if (plan.err < 0) {
      const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      plan.err = high(devnull);
      if (devnull >= 0) ::close(devnull);
    }
  }
  auto closeDups = [&dups] {
    for (int d : dups) ::close(d);
  };
  if (plan.in < 0 || plan.out < 0 || plan.err < 0) {
    const int e = errno;
    closeDups();
    errno = e;
    return -1;
  }

  // The agent ignores SIGPIPE, which would stay ignored across the exec; a handler of the
  // agent's must never run in the child, which has the agent's memory.
  std::vector<int> defaulted{SIGPIPE};
  // The C library's own signals, for its threads' cancellation and changes of user.
  for (int sig = 32; sig < SIGRTMIN; ++sig) defaulted.push_back(sig);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGPIPE || ::sigaction(sig, nullptr, &sa) != 0) continue;
    if ((sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN))
      defaulted.push_back(sig);
  }
  plan.defaulted = defaulted.data();
  plan.ndefaulted = defaulted.size();
  plan.switchUser = switch_.active;
  plan.uid = switch_.uid;
  plan.gid = switch_.gid;
  plan.groups = switch_.groups.data();
  plan.ngroups = switch_.groups.size();
  plan.wd = working_directory_.empty() ? nullptr : working_directory_.c_str();
  plan.argv = argvPtr;
  plan.envp = envp_.data();

  // Where execvp would look for the program, with the child's own PATH.
  const std::string file = program_.empty() ? std::string(argvPtr[0]) : program_;
  std::vector<std::string> candidates;
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
  } else if (!file.empty()) {
    std::string path = "/bin:/usr/bin";
    for (const auto& e : envStore_)
      if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    size_t from = 0;
    while (true) {
      const size_t colon = path.find(':', from);
      const std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      candidates.push_back(dir.empty() ? file : dir + "/" + file);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  std::vector<const char*> candidatePtrs;
  for (const auto& c : candidates) candidatePtrs.push_back(c.c_str());
  plan.candidates = candidatePtrs.data();
  plan.ncandidates = candidatePtrs.size();
  std::vector<const char*> shArgv{"/bin/sh", nullptr};
  for (char* const* a = argvPtr + 1; *a; ++a) shArgv.push_back(*a);
  shArgv.push_back(nullptr);
  plan.shArgv = shArgv.data();

  constexpr size_t kStack = 128 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int e = errno;
    closeDups();
    errno = e;
    return -1;
  }
  // The child's calls resolved beforehand: a first call would run the dynamic linker, whose
  // lock another thread of the agent may hold.
  rawCall(SYS_getpid);
  // A change of user marks the memory it runs on undumpable, and until its exec the child
  // runs on the agent's: the agent's own mark is put back (one such start at a time, so
  // that none reads another's passing mark as the agent's).
  static std::mutex userSwitches;
  std::unique_lock<std::mutex> switching(userSwitches, std::defer_lock);
  int dumpable = -1;
  if (plan.switchUser) {
    switching.lock();
    dumpable = ::prctl(PR_GET_DUMPABLE);
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(sharedChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (dumpable >= 0 && ::prctl(PR_GET_DUMPABLE) != dumpable) ::prctl(PR_SET_DUMPABLE, dumpable);
  if (switching.owns_lock()) switching.unlock();
  ::munmap(stack, kStack);
  closeDups();
  if (pid < 0) {
    errno = cloneErr;
    return -1;
  }
  if (plan.execErr != 0) {
    execErr = plan.execErr;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    childsPid = pid;
    return -3;
  }
  parent(pid);
  return 0;
}

void ChildProcess::parent(pid_t child) {
  childsPid = child;
  // Also set by the child itself; whichever runs first wins, and a child that has
  // exec'd already refuses (EACCES), which is fine.
  ::setpgid(child, child);
  closeHandle(childsTempStdin);
  closeHandle(childsTempStdout);
  closeHandle(childsTempStderr);
}

void ChildProcess::reportExecFailure(int err) {
  char one = 1;
  while (::write(childExecResultWrite, &one, 1) < 0 && errno == EINTR) {
  }
  char msg[512];
  int n = std::snprintf(msg, sizeof msg, "execv(%s) failed: %s\n",
                        argvPtr && argvPtr[0] ? argvPtr[0] : "", std::strerror(err));
  // On the output pipe, where start() reads the reason, also when stderr has its own.
  if (n > 0) writeAll(1, msg, std::min(static_cast<size_t>(n), sizeof msg - 1));
  ::_exit(err);
}

// Runs in the forked child of a multi-threaded agent: only system calls on data that
// start() prepared beforehand.
void ChildProcess::child(pid_t) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The agent ignores SIGPIPE; an ignored signal would stay ignored across exec, and a
  // command writing into a closed pipe must end as it would from a shell.
  ::signal(SIGPIPE, SIG_DFL);
  // A group of its own: ending the child ends what it started too (a helper script's
  // tools, a shell's pipeline).
  ::setpgid(0, 0);

  // Move our three descriptors out of the way first, so the dup2 calls below cannot
  // overwrite one of them when the agent runs with a standard descriptor closed.
  int in = ::fcntl(childsTempStdin, F_DUPFD, 10);
  int out = ::fcntl(childsTempStdout, F_DUPFD, 10);
  int err = out;
  if (childsTempStderr != ACE_INVALID_HANDLE) {
    err = ::fcntl(childsTempStderr, F_DUPFD, 10);
  } else if (keepAgentsStderr_) {
    // An agent without a standard error gives the command /dev/null for one.
    err = ::fcntl(2, F_DUPFD, 10);
    if (err < 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      err = devnull < 0 ? -1 : ::fcntl(devnull, F_DUPFD, 10);
    }
  }
  int rep = ::fcntl(childExecResultWrite, F_DUPFD_CLOEXEC, 10);
  int gate = gateRead_ != ACE_INVALID_HANDLE ? ::fcntl(gateRead_, F_DUPFD, 10) : -1;
  if (in < 0 || out < 0 || err < 0 || rep < 0 || (gateRead_ != ACE_INVALID_HANDLE && gate < 0))
    ::_exit(127);
  childExecResultWrite = rep;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) reportExecFailure(errno);
  if (::dup2(rep, 3) < 0) reportExecFailure(errno);
  childExecResultWrite = 3;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (gate >= 0 && ::dup2(gate, 4) < 0) reportExecFailure(errno);
  // Nothing of the agent (sockets of other sessions, log files) reaches the program. This
  // also drops the agent's end of the gate, so that only the agent holds it open.
  closeFrom(gate >= 0 ? 5 : 4);
  if (gate >= 0) {
    // What has to outlive the agent is recorded before anything runs; an end of file
    // means the agent died first.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(4, &go, 1);
    } while (n < 0 && errno == EINTR);
    ::close(4);
    if (n != 1) ::_exit(127);
  }

  if (switch_.active) {
    // Groups before ids, and no way back to root's groups afterwards.
    if (::setgroups(switch_.groups.size(), switch_.groups.data()) != 0) reportExecFailure(errno);
    if (::setgid(switch_.gid) != 0) reportExecFailure(errno);
    if (::setuid(switch_.uid) != 0) reportExecFailure(errno);
  }
  if (!working_directory_.empty()) {
    if (::chdir(working_directory_.c_str()) != 0) {
      // a missing directory leaves the child where the agent is
    }
  }
  environ = envp_.data();
  ::execvp(program_.empty() ? argvPtr[0] : program_.c_str(), argvPtr);
  reportExecFailure(errno);
}

int ChildProcess::start(char* const argv[], const char* username, const char* password,
                        const char* wd) {
  (void)password;  // the user switch needs no password
  closeAll();
  argvPtr = argv;
  code = 0;
  signaled_ = false;
  childsPid = 0;
  reaped_ = false;
  switch_ = SwitchUser();
  std::string name;

  bool refused;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    refused = refused_;
    starting_ = !refused;
    killWhenStarted_ = false;
  }
  if (refused) {
    err_log_ << "Failed to start " << (argv && argv[0] ? processName(argv[0]) : std::string())
             << ": the agent is stopping";
    closeAll();
    status = failedtostart;
    return -1;
  }
  auto startEnded = [this] {
    std::lock_guard<std::mutex> lock(startMutex_);
    starting_ = false;
  };
  auto fail = [&](int r) {
    closeAll();
    status = failedtostart;
    startEnded();
    return r;
  };

  if (!argv || !argv[0]) {
    err_log_ << "Failed to start: no program given";
    return fail(-1);
  }
  name = processName(argv[0]);

  int inPipe[2], outPipe[2], repPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(-1);
  childsTempStdin = inPipe[0];
  toStdin = inPipe[1];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(-1);
  fromStdout = outPipe[0];
  childsTempStdout = outPipe[1];
  if (separateStderr_) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(-1);
    fromStderr = errPipe[0];
    childsTempStderr = errPipe[1];
  }
  errors_.clear();
  if (forked_) {
    // A socket: the agent's release never raises SIGPIPE when the child has gone.
    int gate[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return fail(-1);
    gateRead_ = gate[0];
    gateWrite_ = gate[1];
  }
  // Closed on exec from the start: a command another thread forks meanwhile (popen) must
  // not keep the write end open, or the read below would wait for that command's end.
  if (::pipe2(repPipe, O_CLOEXEC) != 0) return fail(-1);
  execReadFd_ = repPipe[0];
  childExecResultWrite = repPipe[1];
  if (::fcntl(repPipe[0], F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(repPipe[1], F_SETFD, FD_CLOEXEC) != 0) {
    std::printf("fcntl failed on pipe");
    std::fflush(stdout);
    return fail(-1);
  }

  // ACE keeps the command line and the process name for its own bookkeeping only (the
  // child runs argv itself), in fixed buffers that it fills without a bound: it gets the
  // name, cut to what they hold.
  ACE_Process_Options options(true);
  std::string aceName = name.substr(0, kAceNameMax);
  char* aceArgv[] = {&aceName[0], nullptr};
  options.command_line(aceArgv);
  options.process_name(aceName.c_str());

  if (username && *username) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(username, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      err_log_ << "Setting euid and eguid for child process to euid and eguid of user "
               << username << " failed";
      return fail(-1);
    }
    switch_.active = true;
    switch_.uid = pw.pw_uid;
    switch_.gid = pw.pw_gid;
    int ngroups = 64;
    switch_.groups.resize(ngroups);
    if (::getgrouplist(username, pw.pw_gid, switch_.groups.data(), &ngroups) < 0) {
      switch_.groups.resize(ngroups);
      ::getgrouplist(username, pw.pw_gid, switch_.groups.data(), &ngroups);
    }
    switch_.groups.resize(ngroups > 0 ? ngroups : 0);
    if (switch_.groups.empty()) switch_.groups.push_back(pw.pw_gid);
  }

  if (wd) {
    if (std::strlen(wd) > kMaxWorkingDir) {
      err_log_ << "Failed to start " << name << ": working directory longer than "
               << kMaxWorkingDir << " characters";
      return fail(-1);
    }
    working_directory_ = wd;
  }

  // The agent's environment with our variables set over it.
  envStore_.clear();
  for (char** e = inheritEnv_ ? environ : nullptr; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string key = eq ? std::string(*e, eq - *e) : std::string(*e);
    if (env_.count(key) || unset_.count(key)) continue;
    envStore_.emplace_back(*e);
  }
  for (const auto& kv : env_) envStore_.push_back(kv.first + "=" + kv.second);
  envp_.clear();
  for (auto& s : envStore_) envp_.push_back(&s[0]);
  envp_.push_back(nullptr);

  startTime = ACE_OS::gettimeofday();
  startedAt_ = std::chrono::steady_clock::now();
  if (!forked_) {
    // Nothing to do between the fork and the exec that needs the agent to go on first.
    int execErr = 0;
    const int r = spawnShared(execErr);
    if (r == -1) {
      err_log_ << "Failed to start " << name << ": " << LastError().str();
      return fail(-1);
    }
    if (r == -3) {
      code = execErr;
      err_log_ << "Failed to run " << name << ": execv(" << argv[0] << ") failed: " << std::strerror(execErr);
      return fail(-3);
    }
    closeHandle(childExecResultWrite);
    ::close(execReadFd_);
    execReadFd_ = -1;
    return started(childsPid);
  }
  pid_t pid = spawn(options);
  if (pid == 0) ::_exit(127);  // not reached: child() execs or exits
  if (pid < 0) {
    err_log_ << "Failed to start " << name << ": " << LastError().str();
    return fail(-1);
  }

  closeHandle(childExecResultWrite);
  if (forked_) {
    closeHandle(gateRead_);
    try {
      forked_(pid);
    } catch (...) {
      // a hook that failed does not keep the child from its program
    }
    bool go;
    {
      std::lock_guard<std::mutex> lock(startMutex_);
      go = !killWhenStarted_;
    }
    // Killed meanwhile: without the go the child ends before it runs anything.
    const char byte = 1;
    while (go && ::send(gateWrite_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    closeHandle(gateWrite_);
  }
  char byte;
  ssize_t n;
  do {
    n = ::read(execReadFd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(execReadFd_);
  execReadFd_ = -1;
  if (n == 1) {
    int st = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    code = (w == pid && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    std::string why;
    while (readOutput(why)) {
    }
    err_log_ << "Failed to run " << name << ": " << trimBlanks(why);
    childsPid = pid;
    return fail(-3);
  }
  return started(pid);
}

int ChildProcess::started(pid_t pid) {
  bool kill;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    status = isrunning;
    starting_ = false;
    kill = killWhenStarted_;
  }
  if (kill) terminate();
  return pid;
}

void ChildProcess::refuseStart() {
  std::lock_guard<std::mutex> lock(startMutex_);
  refused_ = true;
}

ACE_Time_Value ChildProcess::getUptime() const {
  const long long us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt_).count();
  return ACE_Time_Value(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
}

void ChildProcess::setenv(const std::string& name, const std::string& value) {
  env_.emplace(name, value);  // the first value of a name wins
}

void ChildProcess::setenv(const std::map<std::string, std::string>& variables) {
  for (const auto& kv : variables) setenv(kv.first, kv.second);
}

bool ChildProcess::readOutput(std::string& output) {
  if (fromStdout == ACE_INVALID_HANDLE) return false;
  struct pollfd p = {fromStdout, POLLIN, 0};
  int r = ::poll(&p, 1, 10);
  if (r <= 0) return false;
  char buf[kReadChunk];
  ssize_t n = ::read(fromStdout, buf, sizeof buf);
  if (n <= 0) return false;
  output.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::drainErrors(int waitMs) {
  if (fromStderr == ACE_INVALID_HANDLE) return false;
  struct pollfd p = {fromStderr, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fromStderr, buf, sizeof buf);
  if (n <= 0) {
    closeHandle(fromStderr);
    return false;
  }
  errors_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string ChildProcess::takeErrors() {
  std::string taken;
  taken.swap(errors_);
  return taken;
}

ChildProcess::ChildStatus ChildProcess::monitor(std::string& output, int& exitcode) {
  output.clear();
  if (status != isrunning) {
    exitcode = code;
    return status;
  }
  // A child blocked on a full stderr pipe would never write its output or end; a bounded
  // share per call, so one that writes nothing else cannot hold the caller here.
  for (int i = 0; i < 64 && drainErrors(0); ++i) {
  }
  int st = 0;
  pid_t w;
  if (reaped_) {
    // Reaped by terminate(): its pid may be another process's now.
    w = -1;
  } else if (readOutput(output)) {
    // Output does not stand for a running child: a process it left behind may hold the
    // pipe and write on after the child itself has ended.
    w = ::waitpid(childsPid, &st, WNOHANG);
    if (w == 0) return isrunning;
  } else {
    w = ::waitpid(childsPid, &st, WNOHANG);
    if (w == 0) {
      struct timespec ts = {0, 5 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
      w = ::waitpid(childsPid, &st, WNOHANG);
      if (w == 0) return isrunning;
    }
  }
  // What the child wrote is all in the pipe by now: a writer it left behind that keeps
  // writing is cut off after a while, or it would hold this call for as long as it runs.
  const auto drainEnd = std::chrono::steady_clock::now() + kDrainAfterExitTime;
  auto draining = [&drainEnd] { return std::chrono::steady_clock::now() < drainEnd; };
  const size_t had = output.size();
  while (output.size() - had < kDrainAfterExit && draining() && readOutput(output)) {
  }
  const size_t hadErrors = errors_.size();
  while (errors_.size() - hadErrors < kDrainAfterExit && draining() && drainErrors(10)) {
  }
  closeHandle(toStdin);
  closeHandle(fromStdout);
  closeHandle(fromStderr);
  status = exited;
  if (w == childsPid) {
    if (WIFEXITED(st))
      code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) {
      code = WTERMSIG(st);
      signaled_ = true;
    } else
      code = -1;
  } else {
    code = -1;
  }
  exitcode = code;
  return output.empty() ? exited : isrunning;
}

int ChildProcess::terminate() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (starting_) {
      // Forked or about to be: start() kills it as soon as it knows it.
      killWhenStarted_ = true;
      return 0;
    }
  }
  // A child that was reaped already must not be signalled: its pid may be reused.
  if (status != isrunning || childsPid <= 0 || reaped_) {
    if (childsPid > 0) return 0;
    ENGINE_LOG(QRNLOG_WARN, "%s: could not terminate pid %d: %s\n", "terminate",
                           static_cast<int>(childsPid), LastError(ESRCH).str());
    return -1;
  }
  // The whole group first; a child that has not made its group yet is signalled alone.
  if (::kill(-childsPid, SIGKILL) != 0 && ::kill(childsPid, SIGKILL) != 0) {
    if (errno == ESRCH) return 0;
    LastError err;
    ENGINE_LOG(QRNLOG_WARN, "%s: could not terminate pid %d: %s\n", "terminate",
                           static_cast<int>(childsPid), err.str());
    return -1;
  }
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(childsPid, &st, 0);
  } while (w < 0 && errno == EINTR);
  if (w == childsPid) reaped_ = true;
  if (w < 0) {
    LastError err;
    ENGINE_LOG(QRNLOG_WARN,
                           "%s: wait() failed and thus a zombie process will remain for pid %d: %s\n",
                           "terminate", static_cast<int>(childsPid), err.str());
    return -1;
  }
  return 0;
}

int ChildProcess::kill() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (starting_) {
      killWhenStarted_ = true;
      return 0;
    }
  }
  if (status != isrunning || childsPid <= 0 || reaped_) return 0;
  if (::kill(-childsPid, SIGKILL) != 0 && ::kill(childsPid, SIGKILL) != 0 && errno != ESRCH) {
    LastError err;
    ENGINE_LOG(QRNLOG_WARN, "%s: could not terminate pid %d: %s\n", "kill", static_cast<int>(childsPid),
               err.str());
    return -1;
  }
  return 0;
}

std::vector<std::string> ChildProcess::maskedArgs(char* const argv[]) {
  std::vector<std::string> out;
  bool hideNext = false;
  for (int i = 0; argv && argv[i]; ++i) {
    std::string a = argv[i];
    out.push_back(hideNext ? std::string("********") : StringUtils::maskScript(a));
    // A command line split into arguments has its quoted value on its own.
    hideNext = (a == "--password" || a == "-password");
  }
  return out;
}

int ChildProcess::runChildCmd(const std::string& cmd, int& exitcode, std::string& output,
                              ChildProcessOptions options) {
  exitcode = 0;
  output.clear();
  std::string shell = "/bin/bash", dashC = "-c", line = cmd;
  char* argv[] = {&shell[0], &dashC[0], &line[0], nullptr};
  const std::string shown = StringUtils::maskScript(cmd);

  ChildProcess cp;
  ChildProcessRegistration registration(&cp);
  int pid = cp.start(argv, nullptr, nullptr, nullptr);
  if (options.logCmd) {
    ENGINE_LOG(QRNLOG_INFO, "Spawning child cmd: %s", shown);
    std::string launched = "Launched script ";
    std::vector<std::string> shownArgs = maskedArgs(argv);
    for (size_t i = 0; i < shownArgs.size(); ++i)
      launched += "[" + std::to_string(i) + "]=" + shownArgs[i] + " ";
    launched += "pid " + std::to_string(pid);
    ENGINE_LOG(QRNLOG_INFO, "%s", launched);
  }

  std::string response, piece;
  bool timedOut = false;
  for (;;) {
    ChildStatus st = cp.monitor(piece, exitcode);
    if (st == notstarted) {
      ENGINE_LOG(QRNLOG_WARN, "%s - %s not started\n", "runChildCmd", shown);
      return 1;
    }
    if (st == failedtostart) {
      ENGINE_LOG(QRNLOG_WARN, "%s - %s failed to start\n", "runChildCmd", shown);
      return 1;
    }
    response += piece;
    if (st != isrunning) break;
    if (!timedOut && options.timeOut > 0 &&
        static_cast<uint64_t>(cp.getUptime().sec()) >= options.timeOut) {
      ENGINE_LOG(QRNLOG_WARN, "%s - '%s' timed out after %d seconds, killing pid %d\n",
                             "runChildCmd", shown, static_cast<int>(options.timeOut), pid);
      timedOut = true;
      cp.terminate();
    }
  }
  if (timedOut) exitcode = -1;

  std::string result;
  uint64_t number = 1;
  size_t pos = 0;
  while (pos < response.size()) {
    size_t nl = response.find('\n', pos);
    std::string l = response.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = (nl == std::string::npos) ? response.size() : nl + 1;
    l = trimBlanks(l);
    result += l + "\n";
    if (options.lines == 0 || number < options.lines) {
      if (!(l.find("File descriptor") != std::string::npos &&
            l.find("left open") != std::string::npos))
        ENGINE_LOG(QRNLOG_INFO, "Output: %s", l);
      ++number;
    }
  }
  if (exitcode != 0 && options.logfailure) ENGINE_LOG(QRNLOG_INFO, "%s", result);
  if (options.logCmd) ENGINE_LOG(QRNLOG_INFO, "'%s' returned %d\n", shown, exitcode);
  output = result;
  return 0;
}

std::vector<pid_t> descendantProcesses(pid_t pid)
{
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const struct dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long p = std::strtol(e->d_name, &end, 10);
            if (p <= 0 || *end != '\0')
                continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string text;
            std::getline(stat, text);
            // pid (comm) state ppid: the name may hold blanks and parentheses.
            const size_t close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 1));
            char state = 0;
            long ppid = 0;
            if (rest >> state >> ppid)
                children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(p));
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}
