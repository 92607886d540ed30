#pragma once
// "cbt": switches changed-block tracking. This platform has no block-tracking driver, so
// the block operations do nothing and succeed.

#include <memory>
#include <string>
#include <vector>

#include "zerizoze/agent/src/SessionController.h"

class CbtOps;

class CbtOpsController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, PREPROCESS = 1, CBT_OPS = 2, FINISH = 3 };

  explicit CbtOpsController(SessionContext* session);
  ~CbtOpsController() override;

  int init(const char* inputcmd) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::string getCbtOpsOpname() const { return operation_; }
  virtual std::string getCbtOpsType() const { return type_; }
  virtual std::string getCbtOpsFlags() const { return flags_; }
  virtual std::string getCbtOpsVolumes() const { return volumes_; }
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& inputxml);
  virtual void cbtOpsProcessor();
  virtual void preProcess() { triggerStateChange(); }

  // For the state's reply.
  int reply(const XmlCommand& x) { return sendReply(x, "CbtOps: Sending XML response to ZJM engine: %s"); }

 private:
  PROCESSING_STATE processingState_ = START;
  std::unique_ptr<CbtOps> cbtOps_;
  std::string operation_;
  std::string flags_;
  std::string type_;
  std::string volumes_;
};

class CbtOps : public BaseAgentState {
 public:
  explicit CbtOps(CbtOpsController* owner) : BaseAgentState(owner), owner_(owner) {}

  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  CbtOpsController* getController() override { return owner_; }

  virtual int handleBlockType();
  virtual int sendCommandXmlResponse(int err, const std::vector<std::string>& failedVolumes);
  virtual bool overrideHostOsValidation();
  virtual int handleBlockEnableOp() { return 0; }
  virtual int handleBlockDisableOp() { return 0; }
  virtual int handleStopTrackingOp(std::vector<std::string>& /*failedVolumes*/) { return 0; }

 private:
  CbtOpsController* owner_;
};
