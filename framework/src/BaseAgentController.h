#pragma once
// The session-bound job controller and job state: the job runs on its session's reactor,
// ends the session's event loop when it quits, and its states wait for work done on
// provider service threads while they keep the appliance connection alive.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ace/Time_Value.h>

#include "framework/src/ConnectorScriptExecutor.h"
#include "framework/src/JobSession.h"
#include "qrn/common/config/HostEvent.h"
#include "qrn/common/framework/AsyncEvent.h"
#include "qrn/common/framework/BaseController.h"

class TimeMessenger;

class BaseAgentController : public BaseController {
 public:
  explicit BaseAgentController(JobSession* session = nullptr);
  // The controller keeps the session object (for instance a SessionJobAdapter).
  explicit BaseAgentController(std::unique_ptr<JobSession> session);

  ACE_Reactor* getReactor() override;
  void updateStatusAndQuit(ACE_INT32 errorCode) override;
  using BaseController::updateStatusAndQuit;

  virtual void setBaseContext(JobSession* session) { baseContext = session; }
  virtual JobSession* getBaseContext() const { return baseContext; }
  // Appends a text the current one does not already hold.
  virtual void setErrorMsg(const std::string& text);
  virtual std::string getErrorMsg() const;
  virtual void setWarningMsg(const std::string& text);
  virtual std::string getWarningMsg() const;
  virtual void addHostEvent(HostEvent& event);
  virtual std::vector<HostEvent> getHostEvents() const;
  virtual void clearHostEvents();
  virtual void updateJobProgress() {}
  virtual int invokeScript(ACE_INT32 phase, int flags, ScriptExecutionResult& result) = 0;

  ConnectorScriptExecutor& getScriptExecutor() { return cse_; }

  // Saved requests and replies. The file is written under a temporary name, synced and
  // renamed into place: 0, or 5581 when the name is not one path component or the file
  // cannot be written completely.
  static int saveToFile(const std::string& msg, const std::string& file);
  // Files written in full under temporary names first and put in place together later,
  // so that a set of saved requests is replaced whole or not at all. What has not been
  // put in place goes with the object.
  class SavedFiles {
   public:
    SavedFiles() = default;
    SavedFiles(const SavedFiles&) = delete;
    SavedFiles& operator=(const SavedFiles&) = delete;
    ~SavedFiles() { discard(); }
    // 0, or 5581 (logged) when the name is not one path component, the file cannot be
    // written completely or a folder holds its place.
    int add(const std::string& msg, const std::string& file);
    // Renames every written file into place: 0, or 5581 (logged) when one could not go;
    // the others still go.
    int commit();
    void discard();
    bool empty() const { return staged_.empty(); }

   private:
    std::vector<std::pair<std::string, std::string>> staged_;  // temporary name, file
  };
  // <temporary-data folder>/<backupName>_<req>
  static int saveReqToFile(const std::string& msg, const std::string& backupName,
                           const std::string& req);
  // <temporary-data folder>/<backupName>_<req>_response
  static int saveRespToFile(const std::string& msg, const std::string& backupName,
                            const std::string& req);
  static int removeFile(const std::string& file);
  // Removes the entries of `path` named `prefix` + "_" + anything (not recursing); an
  // empty prefix is refused (-1). 0 otherwise, also when `path` does not exist.
  static int removeAllFilesWithPrefix(const std::string& path, const std::string& prefix);

 protected:
  // The job was cancelled, or told to end: a user script it runs ends with it.
  bool jobCancelled() const;

  JobSession* baseContext;
  ConnectorScriptExecutor cse_;

 private:
  std::unique_ptr<JobSession> ownedSession_;
  mutable std::mutex msgMutex_;
  std::string errorMsg;
  std::string warnMsg;
  std::vector<HostEvent> events_;
};

// Name, length, checksum and sequence number of an application configuration file sent
// with a job's metadata.
struct ConfigFileInfo {
  ConfigFileInfo(const std::string& n, uint64_t len, uint32_t sum, uint32_t seq)
      : name(n), length(len), checksum(sum), seqno(seq) {}
  std::string name;
  uint64_t length;
  uint32_t checksum;
  uint32_t seqno;
};

class BaseAgentState : public BaseState {
 public:
  explicit BaseAgentState(BaseController* owner = nullptr) : BaseState(owner) {}
  ~BaseAgentState() override;

  // A heartbeat from the appliance restarts the state's heartbeat timer.
  void onHeartBeat(Messenger* messenger) override;

  virtual BaseAgentController* getController();
  // Collects one context per posted step, then waits for their results. 0 when every
  // step ended without error, otherwise the last error code seen (5017 when the
  // appliance connection is gone).
  virtual int waitForAsyncEvents(AsyncEventCompletionCallback<ExecutionContext>& contexts,
                                 bool exitOnErrors, bool dontSendProgress,
                                 bool dontSendHeartBeat);
  // The codes of the steps of the last waitForAsyncEvents, in the order they were collected:
  // one step's warning must not stand for a pass in which another step failed.
  const std::vector<int>& lastStepCodes() const { return lastStepCodes_; }
  // "HeartbeatInterval" seconds.
  virtual ACE_Time_Value getHeartbeatInterval();
  virtual int waitForAsyncEventCompletion(
      AsyncEventCompletionCallback<ExecutionResult>& results,
      std::vector<std::shared_ptr<ExecutionResult>>& execResults, bool exitOnErrors,
      bool dontSendProgress, bool dontSendHeartBeat);

 protected:
  // The appliance-heartbeat timer of states that watch for it; owned.
  TimeMessenger* hbtimer = nullptr;

  // Length of one wait slice (5 seconds).
  virtual ACE_Time_Value waitSlice() const;
  // How long heartbeats may keep failing before the job is cancelled:
  // "QrnHeartbeatTimeoutMins" minutes and one more.
  virtual ACE_Time_Value heartbeatLossLimit() const;

 private:
  std::vector<int> lastStepCodes_;
  struct HeartbeatRun;
  int heartbeatRound(HeartbeatRun& run, bool dontSendHeartBeat, const char* caller);
  JobSession* session();
};
