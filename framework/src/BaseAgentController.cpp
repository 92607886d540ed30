#include "framework/src/BaseAgentController.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <ace/OS_NS_sys_time.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {
const int kErrEngineDisconnect = 5017;
const int kErrSaveToFile = 5581;

bool containsText(const std::string& current, const std::string& text) {
  return text.empty() || current.find(text) != std::string::npos;
}

bool isOneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool writeAll(int fd, const std::string& msg) {
  size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = ::write(fd, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string tmpDataDir() { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir(); }

ConnectorConfig& connectorConfig() { return KeldoraSingleton<ConnectorConfig>::ref(); }
}  // namespace

// ---------------------------------------------------------------------------------------
// BaseAgentController

BaseAgentController::BaseAgentController(JobSession* session) : baseContext(session) {
  cse_.setCancelCheck([this] { return jobCancelled(); });
}

BaseAgentController::BaseAgentController(std::unique_ptr<JobSession> session)
    : baseContext(session.get()), ownedSession_(std::move(session)) {
  cse_.setCancelCheck([this] { return jobCancelled(); });
}

bool BaseAgentController::jobCancelled() const {
  const JobSession* s = baseContext;
  return s && (s->isCancelRequested() || (s->hasEngineMessenger() && s->getJobEndFlag()));
}

ACE_Reactor* BaseAgentController::getReactor() {
  return baseContext ? baseContext->getSessionReactor() : nullptr;
}

void BaseAgentController::updateStatusAndQuit(ACE_INT32 errorCode) {
  if (errorCode != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Notifying quit event, errcode %d", errorCode);
    if (JobSession* current = JobSession::get()) current->setProcessingState(1);
  }
  setQuitFlag(1);
  if (baseContext) baseContext->endEventLoop();
}

void BaseAgentController::setErrorMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(msgMutex_);
  if (containsText(errorMsg, text)) {
    ENGINE_LOG(QRNLOG_INFO, "setErrorMsg: Skipping repeated error message %s.", text);
    return;
  }
  errorMsg += text;
}

std::string BaseAgentController::getErrorMsg() const {
  std::lock_guard<std::mutex> lock(msgMutex_);
  return errorMsg;
}

void BaseAgentController::setWarningMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(msgMutex_);
  if (containsText(warnMsg, text)) {
    ENGINE_LOG(QRNLOG_INFO, "setErrorMsg: Skipping repeated warning message %s.", text);
    return;
  }
  warnMsg += text;
}

std::string BaseAgentController::getWarningMsg() const {
  std::lock_guard<std::mutex> lock(msgMutex_);
  return warnMsg;
}

void BaseAgentController::addHostEvent(HostEvent& event) {
  std::lock_guard<std::mutex> lock(msgMutex_);
  events_.push_back(event);
}

std::vector<HostEvent> BaseAgentController::getHostEvents() const {
  std::lock_guard<std::mutex> lock(msgMutex_);
  return events_;
}

void BaseAgentController::clearHostEvents() {
  std::lock_guard<std::mutex> lock(msgMutex_);
  events_.clear();
}

int BaseAgentController::saveToFile(const std::string& msg, const std::string& file) {
  SavedFiles one;
  const int rc = one.add(msg, file);
  return rc != 0 ? rc : one.commit();
}

namespace {
std::string folderOf(const std::string& file) {
  std::string::size_type slash = file.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}
}  // namespace

int BaseAgentController::SavedFiles::add(const std::string& msg, const std::string& file) {
  std::string::size_type slash = file.rfind('/');
  std::string dir = folderOf(file);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (!isOneComponent(base)) return kErrSaveToFile;
  auto failed = [&](int err) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to save file %s: %s", file, std::strerror(err));
    return kErrSaveToFile;
  };
  // A folder in the file's place would only refuse the rename, once it is too late to say so.
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failed(EISDIR);

  // A crash or a full disk leaves the old file or none, never a cut one. The temporary
  // name is short, so that a name as long as the folder holds can still be saved.
  std::string tmpl = dir + "/.kdrsave.XXXXXX";
  int fd = mkstemp(&tmpl[0]);
  if (fd < 0) return failed(errno);
  bool ok = writeAll(fd, msg) && fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    return failed(err);
  }
  staged_.emplace_back(tmpl, file);
  return 0;
}

int BaseAgentController::SavedFiles::commit() {
  int rc = 0;
  std::vector<std::string> dirs;
  for (const auto& f : staged_) {
    if (rename(f.first.c_str(), f.second.c_str()) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to save file %s: %s", f.second,
              std::strerror(errno));
      unlink(f.first.c_str());
      rc = kErrSaveToFile;
      continue;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Saving response to file %s", f.second);
    const std::string dir = folderOf(f.second);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  staged_.clear();
  for (const std::string& dir : dirs) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
      fsync(dfd);
      ::close(dfd);
    }
  }
  return rc;
}

void BaseAgentController::SavedFiles::discard() {
  for (const auto& f : staged_) unlink(f.first.c_str());
  staged_.clear();
}

int BaseAgentController::saveReqToFile(const std::string& msg, const std::string& backupName,
                                       const std::string& req) {
  if (!isOneComponent(backupName) || !isOneComponent(req)) return kErrSaveToFile;
  return saveToFile(msg, tmpDataDir() + "/" + backupName + "_" + req);
}

int BaseAgentController::saveRespToFile(const std::string& msg, const std::string& backupName,
                                        const std::string& req) {
  if (!isOneComponent(backupName) || !isOneComponent(req)) return kErrSaveToFile;
  return saveToFile(msg, tmpDataDir() + "/" + backupName + "_" + req + "_response");
}

int BaseAgentController::removeFile(const std::string& file) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unlinking file %s", file);
  return unlink(file.c_str());
}

int BaseAgentController::removeAllFilesWithPrefix(const std::string& path,
                                                  const std::string& prefix) {
  if (prefix.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Refusing to remove files with an empty prefix in %s", path);
    return -1;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  // Only the image's own saved requests and replies: "B1" must not take the files of
  // "B10" nor of "B1_x" ("B1_x_restore-init"), nor a file that is no saved request.
  const std::string match = prefix + "_restore-";
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.compare(0, match.size(), match) != 0) continue;
    std::string req = name.substr(match.size());
    const std::string reply = "_response";
    if (req.size() > reply.size() && req.compare(req.size() - reply.size(), reply.size(), reply) == 0)
      req.erase(req.size() - reply.size());
    if (!req.empty() && req.find('_') == std::string::npos) names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) removeFile(path + "/" + name);
  return 0;
}

// ---------------------------------------------------------------------------------------
// BaseAgentState

struct BaseAgentState::HeartbeatRun {
  int count = 0;
  bool previousFailed = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

BaseAgentState::~BaseAgentState() { delete hbtimer; }

void BaseAgentState::onHeartBeat(Messenger* messenger) {
  auto* timer = dynamic_cast<TimeMessenger*>(messenger);
  if (!timer || !timer->isTimerTicking()) return;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Received engine heartbeat message, restarting heartbeat timer");
  timer->restartTimer();
}

BaseAgentController* BaseAgentState::getController() {
  return dynamic_cast<BaseAgentController*>(controller);
}

JobSession* BaseAgentState::session() {
  BaseAgentController* c = getController();
  return c ? c->getBaseContext() : nullptr;
}

ACE_Time_Value BaseAgentState::getHeartbeatInterval() {
  return ACE_Time_Value(connectorConfig().get<int>(ConnectorConfig::HEARTBEAT_INTERVAL), 0);
}

ACE_Time_Value BaseAgentState::waitSlice() const { return ACE_Time_Value(5, 0); }

ACE_Time_Value BaseAgentState::heartbeatLossLimit() const {
  int64_t mins = connectorConfig().get<long long>(ConnectorConfig::QRN_HEARTBEAT_TIMEOUT_MINS);
  return ACE_Time_Value(static_cast<time_t>(mins * 60 + 60), 0);
}

// Steps after a run of time-outs: send a heartbeat, and cancel the job once heartbeats
// have kept failing for longer than the limit. 0, or 5017 once the job was cancelled.
int BaseAgentState::heartbeatRound(HeartbeatRun& run, bool dontSendHeartBeat, const char* caller) {
  int rc = 0;
  JobSession* s = session();
  if (!dontSendHeartBeat && s && s->hasEngineMessenger()) {
    rc = s->sendHeartBeat() != 0 ? kErrEngineDisconnect : 0;
  }
  auto now = std::chrono::steady_clock::now();
  if (rc == 0) {
    run.since = now;
    run.previousFailed = false;
  } else if (!run.previousFailed) {
    run.previousFailed = true;
    run.since = now;
    rc = 0;
  } else {
    ACE_Time_Value limit = heartbeatLossLimit();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - run.since);
    if (elapsed.count() >= static_cast<long long>(limit.sec()) * 1000000 + limit.usec()) {
      s->setJobEndFlag(true);
      s->setCancelRequested();
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "%s: heartbeat timeout after %d seconds, so canceling job\n", caller,
              static_cast<long long>(limit.sec()));
    } else {
      rc = 0;
    }
  }
  run.count = 0;
  return rc;
}

int BaseAgentState::waitForAsyncEventCompletion(
    AsyncEventCompletionCallback<ExecutionResult>& results,
    std::vector<std::shared_ptr<ExecutionResult>>& execResults, bool exitOnErrors,
    bool dontSendProgress, bool dontSendHeartBeat) {
  int retval = 0;
  int lastprogress = 0;
  uint64_t lastbytescopied = 0;
  HeartbeatRun run;
  const long heartBeatFreq = getHeartbeatInterval().sec() / 5;

  for (;;) {
    if (results.isEmpty()) return retval;
    ExecutionResult value;
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + waitSlice();
    int rc = results.nextEvent(value, &deadline);
    if (rc == 1) {
      rc = 0;
      if (++run.count >= heartBeatFreq) {
        rc = heartbeatRound(run, dontSendHeartBeat, "waitForAsyncEventCompletion");
      }
    }
    JobSession* s = session();
    if (rc == 0 && s && s->hasEngineMessenger() && s->getJobEndFlag()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "%s: detected jobEndFlag, ZERIZOZE_ZJM_ENGINE_DISCONNECT",
              "waitForAsyncEventCompletion");
      rc = kErrEngineDisconnect;
    }
    if (rc != 0) {
      retval = rc;
      if (exitOnErrors) return rc;
    }

    long long progressSum = 0;
    uint64_t bytesSum = 0;
    double durationSum = 0.0;
    for (const auto& r : execResults) {
      int code = r->getErrorCode();
      if (code != 0) {
        retval = code;
        if (exitOnErrors) return code;
      }
      progressSum += r->getProgress();
      bytesSum += r->getDatacopied();
      durationSum += r->getDuration();
    }
    if (!dontSendProgress && !execResults.empty() && s && s->hasEngineMessenger()) {
      const size_t n = execResults.size();
      int progress = static_cast<int>(progressSum / static_cast<long long>(n));
      if (progress > 100) progress = 100;
      uint64_t bytes = bytesSum / n;
      double duration = durationSum / static_cast<double>(n);
      if (lastprogress < progress) {
        lastprogress = progress;
        s->sendProgress(progress);
      }
      if (lastbytescopied < bytes) {
        lastbytescopied = bytes;
        s->sendDataCopied(bytes, duration);
      }
    }
  }
}

int BaseAgentState::waitForAsyncEvents(AsyncEventCompletionCallback<ExecutionContext>& contexts,
                                       bool exitOnErrors, bool dontSendProgress,
                                       bool dontSendHeartBeat) {
  AsyncEventCompletionCallback<ExecutionResult> resultCallback;
  std::vector<std::shared_ptr<ExecutionResult>> execResults;
  std::vector<std::shared_ptr<AsyncEvent<ExecutionResult>>> storedAsyncs;
  HeartbeatRun run;
  lastStepCodes_.clear();

  for (;;) {
    if (contexts.isEmpty()) {
      const int rc = waitForAsyncEventCompletion(resultCallback, execResults, exitOnErrors,
                                                 dontSendProgress, dontSendHeartBeat);
      for (const auto& r : execResults) lastStepCodes_.push_back(r->getErrorCode());
      return rc;
    }
    ExecutionContext ctx;
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + waitSlice();
    int rc = contexts.nextEvent(ctx, &deadline);
    if (rc == 0) {
      std::shared_ptr<AsyncEvent<ExecutionResult>> future = ctx.getFutureResult();
      std::shared_ptr<ExecutionResult> live = ctx.getResult();
      if (future && live) {
        resultCallback.insert(future.get());
        storedAsyncs.push_back(future);
        execResults.push_back(live);
      }
    } else {
      rc = 0;
      if (++run.count > 11) rc = heartbeatRound(run, dontSendHeartBeat, "waitForAsyncEvents");
    }
    JobSession* s = session();
    if (rc == 0 && s && s->hasEngineMessenger() && s->getJobEndFlag()) rc = kErrEngineDisconnect;
    if (rc != 0 && exitOnErrors) return rc;
  }
}
