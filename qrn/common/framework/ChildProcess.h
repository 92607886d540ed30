#pragma once
// One external program run as a child of the agent: input pipe, one output pipe for
// stdout and stderr (or a second pipe for stderr on request), optional user switch,
// extra environment and working directory.

#include <ace/Process.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ChildProcessOptions {
  bool ignoreStderr = false;
  bool logCmd = true;
  bool logfailure = true;
  uint64_t timeOut = 3600;  // seconds; 0 = none
  uint64_t failAfterAlertTimeout = 0;
  uint64_t lines = 0;  // output lines logged; 0 = all
  std::string message;
};

class ChildProcess : public ACE_Process {
 public:
  enum ChildStatus { notstarted = 0, failedtostart = 1, isrunning = 2, exited = 3 };

  ChildProcess();
  ~ChildProcess() override;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int prepare(ACE_Process_Options& options) override;
  pid_t spawn(ACE_Process_Options& options) override;
  void parent(pid_t child) override;
  void child(pid_t parent) override;

  // Returns the pid, -1 (could not start) or -3 (the program could not be run).
  virtual int start(char* const argv[], const char* username, const char* password,
                    const char* wd);
  virtual int terminate();
  // terminate() without the wait: the child (and its group) gets SIGKILL, and whoever
  // polls it reaps it. A child that cannot be reaped at once (a tool stuck in the kernel)
  // does not hold the caller.
  int kill();
  virtual void logStack() {}
  virtual ACE_HANDLE getChildsStdin() const { return toStdin; }
  // The child reads end of file from then on.
  void closeChildsStdin() { closeHandle(toStdin); }
  virtual ACE_HANDLE getChildsStdout() const { return fromStdout; }
  virtual pid_t getPid() const { return childsPid; }
  virtual ACE_Time_Value getStartTime() const { return startTime; }
  // How long the child has run, on the monotonic clock: time limits hold when the wall
  // clock is stepped (a time service's correction, a change of the date).
  virtual ACE_Time_Value getUptime() const;
  virtual void setenv(const std::string& name, const std::string& value);
  virtual void setenv(const std::map<std::string, std::string>& variables);
  virtual void clearenv() { env_.clear(); }
  // The child does not inherit the agent's value of name.
  virtual void unsetenv(const std::string& name) { unset_.insert(name); }
  // The program run instead of argv[0], which the program still sees as its name (a
  // login shell is started as "-sh").
  void setProgram(const std::string& path) { program_ = path; }
  // Without inheritance the child gets only the variables set with setenv.
  void inheritEnvironment(bool inherit) { inheritEnv_ = inherit; }
  // Before start: the child's standard error goes to a pipe of its own, read into
  // takeErrors() instead of the output.
  void separateStderr(bool separate) { separateStderr_ = separate; }
  // What the child wrote on its own standard error since the last call.
  std::string takeErrors();
  // Before start: the child's standard error is the agent's own, as for a command the
  // agent's shell would start, instead of the output pipe.
  void keepAgentsStderr(bool keep) { keepAgentsStderr_ = keep; }
  // Before start: once forked and in its own process group, the child waits until `hook`
  // has returned here with its pid, before it runs anything of its own. A child whose
  // agent is gone by then ends without running its program.
  void holdUntilForked(std::function<void(pid_t)> hook) { forked_ = std::move(hook); }

  ChildStatus monitor(std::string& output, int& exitcode);
  bool readOutput(std::string& output);
  std::string getErrlog() const { return err_log_.str(); }
  ChildStatus getStatus() const { return status; }
  // The exit code monitor() gave is the number of the signal that ended the child.
  bool endedBySignal() const { return signaled_; }
  // From now on start() starts nothing and fails with -1: the agent is stopping, and a
  // child started now would run on after it, unsupervised.
  void refuseStart();
  // terminate() ended and reaped the child: monitor() then has no exit status to give.
  bool wasTerminated() const { return reaped_; }

  // Runs cmd through /bin/bash -c to its end; 0 when it ran (whatever its exit code),
  // 1 when it could not be started. While it runs it stands in the set of children the
  // agent's stop kills.
  static int runChildCmd(const std::string& cmd, int& exitcode, std::string& output,
                         ChildProcessOptions options = ChildProcessOptions());

  // Texts safe to log for an argument vector: the argument after "--password" or
  // "-password" and the quoted value of "-password" inside one argument are hidden.
  static std::vector<std::string> maskedArgs(char* const argv[]);

 private:
  void closeAll();
  // Whatever the stderr pipe holds now, without waiting; false at its end or when empty.
  bool drainErrors(int waitMs);
  static void closeHandle(ACE_HANDLE& h);
  [[noreturn]] void reportExecFailure(int err);
  // Starts the child without copying the agent's memory (a fork copies the page tables of
  // all of it, and their undoing at the exec costs as much again): the child borrows the
  // agent's memory until its exec, while the calling thread waits. 0 with the pid, or the
  // error of the fork (-1) or of the exec (-3, the child reaped); sets childsPid.
  int spawnShared(int& execErr);
  // The end of a start that ran: a stop's kill that came meanwhile is carried out.
  int started(pid_t pid);

  // Read by the daemon's shutdown kill on another thread while the owner polls.
  std::atomic<ChildStatus> status{notstarted};
  int code = 0;
  bool signaled_ = false;
  ACE_HANDLE toStdin = ACE_INVALID_HANDLE;
  ACE_HANDLE fromStdout = ACE_INVALID_HANDLE;
  ACE_Time_Value startTime = ACE_Time_Value::zero;
  std::chrono::steady_clock::time_point startedAt_{};
  std::atomic<pid_t> childsPid{0};
  // terminate() waited for the child: its pid may belong to another process by now.
  std::atomic<bool> reaped_{false};
  // A terminate() from another thread (the stop's kill) while start() is under way is
  // carried out by start() once the child is known.
  std::mutex startMutex_;
  bool starting_ = false;
  bool killWhenStarted_ = false;
  bool refused_ = false;
  ACE_HANDLE childsTempStdin = ACE_INVALID_HANDLE;
  ACE_HANDLE childsTempStdout = ACE_INVALID_HANDLE;
  ACE_HANDLE fromStderr = ACE_INVALID_HANDLE;
  ACE_HANDLE childsTempStderr = ACE_INVALID_HANDLE;
  bool separateStderr_ = false;
  bool keepAgentsStderr_ = false;
  std::string errors_;
  ACE_HANDLE childExecResultWrite = ACE_INVALID_HANDLE;
  char* const* argvPtr = nullptr;
  std::map<std::string, std::string> env_;
  std::set<std::string> unset_;
  std::string program_;
  bool inheritEnv_ = true;
  std::string working_directory_;
  std::ostringstream err_log_;

  // Prepared in the parent so the forked child calls nothing that allocates or locks.
  struct SwitchUser {
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  } switch_;
  std::vector<std::string> envStore_;
  std::vector<char*> envp_;
  int execReadFd_ = -1;
  std::function<void(pid_t)> forked_;
  ACE_HANDLE gateRead_ = ACE_INVALID_HANDLE;
  ACE_HANDLE gateWrite_ = ACE_INVALID_HANDLE;
};

// The processes below pid (children, theirs, ...), read from the process table. A tool
// that su started in a session of its own is among them, out of reach of a signal to the
// group of the child the agent started.
std::vector<pid_t> descendantProcesses(pid_t pid);

