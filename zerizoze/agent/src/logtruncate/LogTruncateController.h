#pragma once
// "logtruncate-start": asks every provider that offers log truncation to truncate its
// applications' logs and answers one merged "logtruncate-finish".

#include <memory>
#include <string>
#include <vector>

#include "zerizoze/agent/src/SessionController.h"

class TruncateAppLogs;
class TruncateAppLogsService;

class LogTruncateController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, PREPROCESS = 1, LOG_TRUNCATE = 2, FINISH = 3 };

  explicit LogTruncateController(SessionContext* session);
  ~LogTruncateController() override;

  int init(const char* inputcmd) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::vector<TruncateAppLogsService*>& getProviderServices() { return providerServices_; }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& truncatexml);
  virtual void truncateLogs();
  virtual void preProcess();

  const std::string& policyOptions() const { return policyOptions_; }
  int reply(const XmlCommand& x) {
    return sendReply(x, "TruncateAppLogs: Sending XML response to ZJM engine: %s ");
  }

 private:
  PROCESSING_STATE processingState_ = START;
  std::vector<TruncateAppLogsService*> providerServices_;
  std::unique_ptr<TruncateAppLogs> truncateAppLogs_;
  std::string policyOptions_;
};

class TruncateAppLogs : public BaseAgentState {
 public:
  explicit TruncateAppLogs(LogTruncateController* owner);
  ~TruncateAppLogs() override;

  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  LogTruncateController* getController() override { return owner_; }

  virtual int truncateAppLogs();
  virtual int sendXmlResponse(int err);

 private:
  LogTruncateController* owner_;
  // Services that accepted their request complete these events later, also after a
  // later service refused: the set lives as long as the state.
  std::unique_ptr<AsyncEventCompletionCallback<ExecutionContext>> events_;
};
