/*
 * Lets a caller queue a check with preCheck() and has a provider carry it out in preCheck_Impl(),
 * with PreflightCheck_MO as the queued link between them. Volume and path findings, disks and an
 * error text are held in the service without a lock of their own, so they are to be read once the
 * operation's result is in.
 */
#pragma once
// The provider service that checks whether a restore or mount can go ahead.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"

class PhysicalComponent;

// Success is 4, not 0: a zeroed status reads as an existing LVM, so compare with STATUS_OK.
enum LvmMigrateStatus {
  STATUS_ERROR_LVM_ALREADY_EXISTS = 0,
  STATUS_ERROR_MOUNTPOINT_ALREADY_EXISTS = 1,
  STATUS_ERROR_NON_EMPTY_DIRECTORY = 2,
  STATUS_ERROR_FILE_EXISTS = 3,
  STATUS_OK = 4
};

struct LvmMigrateLvInfo {
  std::string lvName;
  std::string targetVg;
  // Has no default; whoever fills the entry sets it.
  LvmMigrateStatus status;
};

struct LvmMigratePathInfo {
  std::string pathName;
  LvmMigrateStatus status;
};

class PreflightCheckService : public ProviderManagedService {
 public:
  enum OPERATION_TYPE { SWITCH = 0, REBALANCE = 1, APPAWAREMOUNT = 2, LVM_MIGRATE = 3, UNKNOWN = 4 };

  PreflightCheckService(ServiceProvider* provider, JobSession* session)
      : ProviderManagedService(provider, session) {}

  std::string serviceType() override { return "PREFLIGHT"; }
  // 0 once queued, 5042 when it cannot be queued.
  virtual int preCheck(AsyncEvent<ExecutionContext>* async, OPERATION_TYPE type, const char* options);
  // Runs on the service thread. 0 completes the operation; another value becomes the error code of
  // `result`. `options` may be null.
  virtual int preCheck_Impl(std::shared_ptr<ExecutionResult> result, OPERATION_TYPE type,
                            const char* options) = 0;
  virtual std::string getErrorMessage() const { return errorMessage_; }
  virtual void setErrorMessage(const std::string& text) { errorMessage_ = text; }
  virtual void addDisk(std::shared_ptr<PhysicalComponent> disk) { disks_.push_back(std::move(disk)); }
  // Gives the member itself, not a copy.
  virtual std::vector<std::shared_ptr<PhysicalComponent>>& getDisks() { return disks_; }

  std::vector<LvmMigrateLvInfo> getLvmMigrateLvInfo() const { return lvInfo_; }
  std::vector<LvmMigratePathInfo> getLvmMigratePathInfo() const { return pathInfo_; }
  static std::string LvmMigrateStatusToMessage(LvmMigrateStatus status);

 protected:
  std::vector<LvmMigrateLvInfo> lvInfo_;
  std::vector<LvmMigratePathInfo> pathInfo_;
  std::vector<std::shared_ptr<PhysicalComponent>> disks_;
  std::string errorMessage_;
};

class PreflightCheck_MO : public ManagedOperation {
 public:
  PreflightCheck_MO(AsyncEvent<ExecutionContext>* async, PreflightCheckService* service,
                    PreflightCheckService::OPERATION_TYPE type, const char* options);

 protected:
  int runHook(std::shared_ptr<ExecutionResult> result) override;

 private:
  // Not owned. A destructor here must not use it: ~BaseService deletes leftover operations when
  // the derived service is already gone.
  PreflightCheckService* service_;
  PreflightCheckService::OPERATION_TYPE type_;
  bool hasOptions_;
  std::string options_;
};
