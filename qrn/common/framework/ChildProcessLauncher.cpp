#include "qrn/common/framework/ChildProcessLauncher.h"

#include "qrn/common/utils/KeldoraLogger.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <time.h>
#include <unistd.h>

std::set<ChildProcess*>& ChildProcessRegistration::childProcesses_ = *new std::set<ChildProcess*>;
std::mutex& ChildProcessRegistration::childProcessesMutex_ = *new std::mutex;

bool ChildProcessRegistration::stopped_ = false;

ChildProcessRegistration::ChildProcessRegistration(ChildProcess* child) : childProcess_(child) {
  std::lock_guard<std::mutex> lock(childProcessesMutex_);
  if (stopped_) childProcess_->refuseStart();
  childProcesses_.insert(childProcess_);
}

ChildProcessRegistration::~ChildProcessRegistration() {
  std::lock_guard<std::mutex> lock(childProcessesMutex_);
  childProcesses_.erase(childProcess_);
}

std::set<ChildProcess*> ChildProcessRegistration::getAndClearSet() {
  std::set<ChildProcess*> taken;
  std::lock_guard<std::mutex> lock(childProcessesMutex_);
  taken.swap(childProcesses_);
  return taken;
}

void ChildProcessRegistration::terminateAll() {
  std::lock_guard<std::mutex> lock(childProcessesMutex_);
  for (ChildProcess* child : childProcesses_) child->terminate();
  childProcesses_.clear();
}

void ChildProcessRegistration::stopAll() {
  std::lock_guard<std::mutex> lock(childProcessesMutex_);
  stopped_ = true;
  for (ChildProcess* child : childProcesses_) {
    // One registered but not yet started is refused; one being started is killed once
    // it is known. No wait here: the owners reap their children, and one that cannot be
    // reaped yet must not hold the stop (nor, through the lock, every other owner).
    child->refuseStart();
    child->kill();
  }
  childProcesses_.clear();
}

ChildProcessLauncher::ChildProcessLauncher(ACE_ARGV* args, const std::string& username,
                                           const std::string& password,
                                           ChildProcessIOReceiver* in,
                                           ChildProcessIOReceiver* out,
                                           ChildProcessIOReceiver* err)
    : childProcess(new ChildProcess),
      args_(args),
      owns_args_(false),
      username_(username),
      password_(password),
      stdIn_(in),
      stdOut_(out),
      stdErr_(err) {}

ChildProcessLauncher::ChildProcessLauncher(const std::vector<std::string>& args,
                                           const std::string& username,
                                           const std::string& password,
                                           ChildProcessIOReceiver* in,
                                           ChildProcessIOReceiver* out,
                                           ChildProcessIOReceiver* err)
    : childProcess(new ChildProcess),
      vector_args_(args),
      username_(username),
      password_(password),
      stdIn_(in),
      stdOut_(out),
      stdErr_(err) {}

ChildProcessLauncher::ChildProcessLauncher(const char* const argv[], const std::string& username,
                                           const std::string& password,
                                           ChildProcessIOReceiver* in,
                                           ChildProcessIOReceiver* out,
                                           ChildProcessIOReceiver* err)
    : childProcess(new ChildProcess),
      username_(username),
      password_(password),
      stdIn_(in),
      stdOut_(out),
      stdErr_(err) {
  for (int i = 0; argv && argv[i]; ++i) vector_args_.emplace_back(argv[i]);
}

ChildProcessLauncher::~ChildProcessLauncher() {
  if (owns_args_) delete args_;
  delete childProcess;
}

std::string ChildProcessLauncher::statusToString(int status) {
  switch (status) {
    case notstarted: return "Not Started";
    case forkfailed: return "Failed to fork";
    case isrunning: return "Still running";
    case exited: return "Exited";
    case timedout: return "Timedout";
    case canceled: return "cancelled";
    case notauthenticated: return "Not authenticated";
    case execfailed: return "Failed to exec";
    default: return "Unknown Status";
  }
}

void ChildProcessLauncher::buildArgs() {
  if (!args_) return;
  vector_args_.clear();
  ACE_TCHAR** v = args_->argv();
  for (int i = 0; v && v[i]; ++i) vector_args_.emplace_back(v[i]);
}

void ChildProcessLauncher::logProcessStart(int pid) {
  std::vector<char*> ptrs;
  for (auto& a : vector_args_) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  std::string text = "Launched process (pid " + std::to_string(pid) + ") with arguments ";
  std::vector<std::string> shown = ChildProcess::maskedArgs(ptrs.data());
  for (size_t i = 0; i < shown.size(); ++i)
    text += "[" + std::to_string(i) + "]=" + shown[i] + " ";
  if (text.find("OracleAppMount") != std::string::npos) return;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", text);
}

int ChildProcessLauncher::launchProcess() {
  buildArgs();
  // The texts are kept as they are: each one reaches the child as one argument, blanks
  // and quotes included, without any re-parsing.
  std::vector<char*> argv;
  for (auto& a : vector_args_) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // With a receiver of its own, the child's stderr stays out of its output.
  childProcess->separateStderr(stdErr_ != nullptr);
  if (stdOut_ != nullptr && stdOut_->holdsChildUntilForked()) {
    ChildProcessIOReceiver* out = stdOut_;
    childProcess->holdUntilForked([out](pid_t pid) { out->processForked(pid); });
  }
  int pid = childProcess->start(argv.data(), username_.c_str(), password_.c_str(), nullptr);
  logProcessStart(pid);
  return pid;
}

void ChildProcessLauncher::writeOutput(ChildProcessIOReceiver* receiver, std::string& pending,
                                       bool flush) {
  // One erase for all the lines: a large piece is not moved once per line.
  size_t from = 0, nl;
  while ((nl = pending.find('\n', from)) != std::string::npos) {
    receiver->write(pending.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  pending.erase(0, from);
  if (flush && !pending.empty()) {
    receiver->write(pending);
    pending.clear();
  }
}

// Writes what the pipe takes without blocking; a child that closed its input loses the
// rest. SIGPIPE is held back on this thread so a closed pipe is an error, not a kill.
bool ChildProcessLauncher::feedInput(std::string& input, size_t& offset) {
  ACE_HANDLE fd = childProcess->getChildsStdin();
  if (offset >= input.size() || fd == ACE_INVALID_HANDLE) return false;
  sigset_t pipeSet, old, pendingBefore;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pendingBefore);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool wrote = false;
  while (offset < input.size()) {
    ssize_t n = ::write(fd, input.data() + offset, input.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      wrote = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      if (!sigismember(&pendingBefore, SIGPIPE)) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "Child pid %d closed its input, %d bytes not written\n",
              static_cast<int>(childProcess->getPid()), static_cast<int>(input.size() - offset));
      offset = input.size();
    }
    break;  // EAGAIN: the pipe is full, try again on the next pass
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return wrote;
}

ChildProcessLauncher::ProcessStatus ChildProcessLauncher::launchProcessAndWait(int timeout) {
  std::unique_ptr<DefaultChildProcessIOReceiver> ownOut;
  ChildProcessIOReceiver* out = stdOut_;
  if (!out) {
    ownOut.reset(new DefaultChildProcessIOReceiver);
    out = ownOut.get();
  }
  ChildProcessRegistration registration(childProcess);

  int pid = launchProcess();
  const std::string command = vector_args_.empty() ? std::string() : [&] {
    std::vector<char*> p = {const_cast<char*>(vector_args_[0].c_str()), nullptr};
    return ChildProcess::maskedArgs(p.data())[0];
  }();
  if (pid < 0) {
    if (pid == -2) {
      status = notauthenticated;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Authentication failed. Command: %s, pid: %d\n",
              command, pid);
    } else if (pid == -3) {
      status = execfailed;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to exec on child. Command: %s, pid: %d\n%s\n",
              command, pid, childProcess->getErrlog());
    } else {
      status = forkfailed;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to fork. Command: %s, pid: %d\n%s\n", command,
              pid, childProcess->getErrlog());
    }
    stdOutStr = out->read();
    return status;
  }
  status = isrunning;

  if (stdOut_) stdOut_->processStarted(childProcess, this);
  std::string input;
  size_t inputOffset = 0;
  if (stdIn_) {
    stdIn_->processStarted(childProcess, this);
    input = stdIn_->read();
    ACE_HANDLE fd = childProcess->getChildsStdin();
    if (fd != ACE_INVALID_HANDLE) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  std::string pending, piece, pendingErr;
  bool finished = false;
  while (!quitProcess_) {
    if (timeout >= 1 && childProcess->getUptime().sec() > timeout) {
      childProcess->terminate();
      status = timedout;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Timed out. Command: %s, pid: %d\n", command, pid);
      finished = true;
      break;
    }
    feedInput(input, inputOffset);
    // A given input is all there is: the child then reads end of file.
    if (stdIn_ && inputOffset >= input.size()) childProcess->closeChildsStdin();
    ChildProcess::ChildStatus r = childProcess->monitor(piece, exitCode);
    pending += piece;
    status = static_cast<ProcessStatus>(r);
    if (r == ChildProcess::notstarted || r == ChildProcess::failedtostart) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "failed to start %s\n", command);
      finished = true;
      break;
    }
    if (out->shouldTerminateChild()) quitProcess();
    writeOutput(out, pending, false);
    if (stdErr_) {
      pendingErr += childProcess->takeErrors();
      writeOutput(stdErr_, pendingErr, false);
    }
    if (r != ChildProcess::isrunning) {
      finished = true;
      break;
    }
  }
  if (!finished) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Received quit notification. Terminating process with pid: %d\n", pid);
    childProcess->terminate();
    status = canceled;
  }
  writeOutput(out, pending, true);
  if (stdErr_) {
    pendingErr += childProcess->takeErrors();
    writeOutput(stdErr_, pendingErr, true);
  }
  stdOutStr = out->read();
  return status;
}
