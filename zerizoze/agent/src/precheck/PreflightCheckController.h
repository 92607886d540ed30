#pragma once
// "preflight": asks every provider that offers preflight checks whether an ASM switch,
// a rebalance, an application-aware mount or an LVM migration can go ahead, and answers
// with what they report.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/PreflightCheckService.h"
#include "zerizoze/agent/src/SessionController.h"

class PhysicalComponent;
class PreflightCheck;

class PreflightCheckController : public SessionAgentController {
 public:
  enum OPERATION_TYPE { SWITCH = 0, REBALANCE = 1, APPAWAREMOUNT = 2, LVM_MIGRATE = 3, UNKNOWN = 4 };
  enum PROCESSING_STATE { START = 0, PREPROCESS = 1, PRECHECK = 2, FINISH_PRECHECK = 3 };

  explicit PreflightCheckController(SessionContext* session);
  ~PreflightCheckController() override;

  int init(const char* request) override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using BaseAgentController::updateStatusAndQuit;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual OPERATION_TYPE getType() const { return type_; }
  // The "op" word of a type; empty outside the table.
  virtual std::string getTypeString(OPERATION_TYPE type) const { return typeWord(type); }
  virtual std::vector<PreflightCheckService*>& getProviderServices() { return providerServices_; }
  virtual std::string getOptions() const { return options_; }
  virtual std::string getFullWarningMsg();
  virtual void addDevice(std::shared_ptr<PhysicalComponent> device) { devices_.push_back(std::move(device)); }
  virtual std::vector<std::shared_ptr<PhysicalComponent>>& getDevices() { return devices_; }
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& request);
  virtual void preProcess();
  virtual void preCheck();
  virtual std::string getErrorMessage();
  virtual std::string generateResponse();
  virtual void addLvmMigrateXmlNodes(XmlCommand& reply);

  std::vector<LvmMigrateLvInfo> getLvmMigrateLvInfo() const { return lvInfo_; }
  std::vector<LvmMigratePathInfo> getLvmMigratePathInfo() const { return pathInfo_; }
  void addLvmMigrateLvInfo(const LvmMigrateLvInfo& info) { lvInfo_.push_back(info); }
  void addLvmMigratePathInfo(const LvmMigratePathInfo& info) { pathInfo_.push_back(info); }

  static std::string typeWord(OPERATION_TYPE type);
  // The four request words, compared exactly; false for any other.
  static bool parseType(const std::string& word, OPERATION_TYPE& type);

 private:
  OPERATION_TYPE type_ = UNKNOWN;
  PROCESSING_STATE processingState_ = START;
  std::vector<PreflightCheckService*> providerServices_;
  std::vector<std::shared_ptr<PhysicalComponent>> devices_;
  std::vector<LvmMigrateLvInfo> lvInfo_;
  std::vector<LvmMigratePathInfo> pathInfo_;
  std::unique_ptr<PreflightCheck> preflightChecker_;
  std::string options_;
};

class PreflightCheck : public BaseAgentState {
 public:
  explicit PreflightCheck(PreflightCheckController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override { return preCheck(); }
  void onCallBack(Messenger*) override {}
  PreflightCheckController* getController() override { return owner_; }

  virtual ExecutionResult preCheck();
  // The request's "op" word and the options text; 0.
  virtual int processPreflightCmd(std::string& opType, std::string& options);

  // The options as logged: password values hidden in the three forms they come in.
  static std::string maskOptionsForLog(const std::string& options);

 private:
  PreflightCheckController* owner_;
};
