#pragma once
// The phase states of a backup job. The waiting phases answer the engine's command,
// then wait for its next one with a heartbeat timer, without blocking the session.

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "framework/src/BaseAgentController.h"
#include "qrn/common/framework/StateEventDispatchers.h"
#include "zerizoze/agent/src/backup/JobReplyParts.h"

class BackupController;
class BackupService;
class XmlCommand;

// Queues one step per service and waits for all of them. A refused step stops the
// queueing; the steps already queued are waited for first. 0, the refusal, or the
// wait's code.
int backupFanOut(BaseAgentState& state, BackupController& bc,
                 const std::function<int(BackupService&, AsyncEvent<ExecutionContext>*)>& step,
                 const char* refusedFormat = nullptr);

class BackupState : public BaseAgentState {
 public:
  explicit BackupState(BackupController* bc);
  ~BackupState() override;
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  BackupController* backupController() { return bc_; }

  // The reply frame: "value", "warningmessage", the host events when `events`, and for a
  // failure "message", "errorcode" and "errormessage". Owned by the caller.
  XmlCommand* replyFrame(const char* name, unsigned code, bool events);

 public:
  // Waiting for the engine's next command.
  struct WaitTexts {
    const char* awaited;       // the command that ends the wait
    int wrongCode;             // any other command
    const char* failureReply;  // the name of the reply to a wrong command
    bool failureEvents;
    const char* received;      // "...: %s"
    const char* invalid;       // "... %s ... %s"
    const char* failureLog;
    const char* terminated;
  };

 protected:
  virtual const WaitTexts& waitTexts() const = 0;
  // Reads a valid command: 0, or the job error that refuses it. The default reads nothing.
  virtual int readCommand(XmlCommand&) { return 0; }
  // Whether a close after which a heartbeat still goes out is ignored.
  virtual bool retryOnClose() const { return true; }

  ExecutionResult armWait();
  void onInput(Messenger* m, const std::string& msg, ACE_INT32, ACE_INT32) override;
  void onTimeOut(Messenger* m, const void*) override;
  void onClose(Messenger* m) override;

  BackupController* bc_;

 private:
  void detachAll();
  std::unique_ptr<StateMessengerEventDispatcher> eventDispatcher_;
  bool attachedEngine_ = false;
};

class InitializeServices : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;

 protected:
  const WaitTexts& waitTexts() const override;
};

class DiscoverBackupTargets : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;
  virtual int discoverTargets();
  virtual int sendXmlResponse(unsigned err);
  virtual void isFstrim(const std::string&) {}

 protected:
  const WaitTexts& waitTexts() const override;
  int readCommand(XmlCommand& cmd) override { return readPrepare(cmd); }
  bool retryOnClose() const override { return false; }

 private:
  void loadCatalog();
  int readPrepare(XmlCommand& cmd);
};

class PrepareForZjmSnapshot : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;
  virtual int executeInitScript();
  virtual int executeInitSuperScript();
  virtual int prepareStagingVolumes();
  virtual int prepareAppForSnapshot();
  virtual int sendXmlResponse(unsigned code);

 protected:
  const WaitTexts& waitTexts() const override;
  int readCommand(XmlCommand& cmd) override;
};

class QuiesceForZjmSnapshot : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;
  virtual int saveAppMetadata();
  virtual int executeFreezeUnfreezeScript(bool freeze);
  virtual void setConsistencyPoint();
  virtual void setUnMapOnFail();
  virtual int sendXmlResponse(unsigned code);
  time_t getFreezeTime() const { return freezeTime; }

 protected:
  const WaitTexts& waitTexts() const override;
  int readCommand(XmlCommand& cmd) override;

 private:
  int pass(const char* start, const char* failure,
           const std::function<int(BackupService&, AsyncEvent<ExecutionContext>*)>& step,
           const char* refused = nullptr);
  time_t freezeTime = 0;
  bool unMapOnFail_ = false;
};

class PostCommitZjmSnapshot : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;
  virtual int executeUnfreezeScript();
  virtual int unfreezeAppForSnapshot();
  virtual int sendXmlResponse(unsigned code);

 protected:
  const WaitTexts& waitTexts() const override;
};

class PreFinishZjmBackup : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;
  virtual int executeFiniScript();
  virtual int cleanupAppSnapshot();
  virtual int sendXmlResponse(unsigned code);

 protected:
  const WaitTexts& waitTexts() const override;
};

class GatherAppMetadata : public BackupState {
 public:
  using BackupState::BackupState;
  ~GatherAppMetadata() override;
  ExecutionResult enter() override;
  virtual int saveAppMetadata();
  virtual int sendXmlResponse(unsigned ecode);
  virtual std::string getConsistencyPoint();

 protected:
  const WaitTexts& waitTexts() const override;

 private:
  void addIndexFiles();
  std::multimap<std::string, FILE*> configFiles_;
  std::list<job_reply::ListedFile> filesToTransfer_;
  uint64_t stats_[64] = {};
};

class CleanupMappedVolumes : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;

 protected:
  const WaitTexts& waitTexts() const override;
};

class PostSendAppMetadata : public BackupState {
 public:
  using BackupState::BackupState;
  ExecutionResult enter() override;

 protected:
  const WaitTexts& waitTexts() const override;
};
