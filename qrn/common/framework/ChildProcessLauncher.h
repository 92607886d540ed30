#pragma once
// Runs one program to its end on the calling thread, feeding its input and handing its
// output to receivers line by line, with a time-out and a quit request.

#include "qrn/common/framework/ChildProcess.h"

#include <ace/ARGV.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

class ChildProcessLauncher;

class ChildProcessIOReceiver {
 public:
  virtual ~ChildProcessIOReceiver() = default;
  virtual void processStarted(ChildProcess* child, ChildProcessLauncher* launcher) = 0;
  virtual void write(const std::string& text) = 0;
  virtual std::string read() = 0;
  virtual bool shouldTerminateChild() { return false; }
  // The output receiver may hold the child: with true, processForked gets the child's pid
  // once it is forked and in its own group, and the child runs its program only after the
  // return (see ChildProcess::holdUntilForked).
  virtual bool holdsChildUntilForked() { return false; }
  virtual void processForked(pid_t) {}
};

class DefaultChildProcessIOReceiver : public ChildProcessIOReceiver {
 public:
  void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
  void write(const std::string& text) override { result << text; }
  std::string read() override { return result.str(); }

 protected:
  std::ostringstream result;
};

// While it lives, the child stands in the process-wide set that the daemon kills at
// shutdown.
class ChildProcessRegistration {
 public:
  explicit ChildProcessRegistration(ChildProcess* child);
  ~ChildProcessRegistration();
  ChildProcessRegistration(const ChildProcessRegistration&) = delete;
  ChildProcessRegistration& operator=(const ChildProcessRegistration&) = delete;

  static std::set<ChildProcess*> getAndClearSet();
  // Kills every registered child and empties the set. The registry stays locked while it
  // does: an owner whose run ends meanwhile waits in its registration's end, so that no
  // child is signalled after its owner has freed it.
  static void terminateAll();
  // The agent's stop: kills every registered child without waiting for it (its owner
  // reaps it), and refuses the start of every child registered from then on (a job still
  // running would otherwise start commands that outlive the agent). For good: the process
  // is ending.
  static void stopAll();

 private:
  ChildProcess* childProcess_;
  // Never destroyed: a child's thread may still end after the process began to exit.
  static std::set<ChildProcess*>& childProcesses_;
  static std::mutex& childProcessesMutex_;
  static bool stopped_;  // under childProcessesMutex_
};

// A null stderr receiver leaves the child's standard error joined to its output; a
// receiver of its own gets it apart, line by line.
class ChildProcessLauncher {
 public:
  enum ProcessStatus {
    notstarted = 0,
    forkfailed = 1,
    isrunning = 2,
    exited = 3,
    timedout = 4,
    canceled = 5,
    notauthenticated = 6,
    execfailed = 7
  };

  ChildProcessLauncher(ACE_ARGV* args, const std::string& username, const std::string& password,
                       ChildProcessIOReceiver* in, ChildProcessIOReceiver* out,
                       ChildProcessIOReceiver* err);
  ChildProcessLauncher(const std::vector<std::string>& args, const std::string& username,
                       const std::string& password, ChildProcessIOReceiver* in,
                       ChildProcessIOReceiver* out, ChildProcessIOReceiver* err);
  ChildProcessLauncher(const char* const argv[], const std::string& username,
                       const std::string& password, ChildProcessIOReceiver* in,
                       ChildProcessIOReceiver* out, ChildProcessIOReceiver* err);
  ~ChildProcessLauncher();
  ChildProcessLauncher(const ChildProcessLauncher&) = delete;
  ChildProcessLauncher& operator=(const ChildProcessLauncher&) = delete;

  // timeout in seconds; 0 or less waits as long as the child runs.
  ProcessStatus launchProcessAndWait(int timeout);
  int launchProcess();
  void quitProcess() { quitProcess_ = true; }
  ChildProcess& getChildProcess() { return *childProcess; }
  std::string getStdOut() const { return stdOutStr; }
  int getExitCode() const { return exitCode; }
  ProcessStatus getStatus() const { return status; }
  std::string statusToString() const { return statusToString(status); }
  static std::string statusToString(int status);

 private:
  void buildArgs();
  void logProcessStart(int pid);
  static void writeOutput(ChildProcessIOReceiver* receiver, std::string& pending, bool flush);
  bool feedInput(std::string& input, size_t& offset);

  ChildProcess* childProcess;
  int exitCode = 0;
  ACE_ARGV* args_ = nullptr;
  bool owns_args_ = false;
  std::vector<std::string> vector_args_;
  std::string username_, password_;
  ChildProcessIOReceiver* stdIn_;
  ChildProcessIOReceiver* stdOut_;
  ChildProcessIOReceiver* stdErr_;
  std::string stdErrStr;
  std::string stdOutStr;
  ProcessStatus status = notstarted;
  std::atomic<bool> quitProcess_{false};
};
