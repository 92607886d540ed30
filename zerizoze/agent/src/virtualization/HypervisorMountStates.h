#pragma once
// The five operation states of a hypervisor-mount job. Each runs only for its own
// operation: it sends one heartbeat, hands its step to every hypervisor-mount service of
// the job and waits for them.

#include <functional>

#include "framework/src/BaseAgentController.h"
#include "framework/src/HypervisorMountService.h"
#include "zerizoze/agent/src/virtualization/HypervisorMountController.h"

class HypervisorMountState : public BaseAgentState {
 public:
  HypervisorMountState(HypervisorMountController* owner, HypervisorMountService::HYPERVISOR_MOUNT_OPTYPE op)
      : BaseAgentState(owner), owner_(owner), op_(op) {}

  // RUNNING for the job's own operation, else COMPLETED.
  ExecutionResult config() override;
  ExecutionResult enter() override;
  HypervisorMountController* getController() override { return owner_; }

  // The state's step: 0 or an error code.
  virtual int work() = 0;

 protected:
  // The common walk: the entry line, one heartbeat, one step per service, the wait.
  int onServices(const char* entryLine, const char* failureFormat,
                 const std::function<int(HypervisorMountService&, AsyncEvent<ExecutionContext>*)>& step);

  HypervisorMountController* owner_;
  HypervisorMountService::HYPERVISOR_MOUNT_OPTYPE op_;
};

class HypervisorMountVolumes : public HypervisorMountState {
 public:
  explicit HypervisorMountVolumes(HypervisorMountController* c) : HypervisorMountState(c, HypervisorMountService::MOUNT) {}
  int work() override { return mountVolumes(); }
  virtual int mountVolumes();
};

class HypervisorAddRdmLuns : public HypervisorMountState {
 public:
  explicit HypervisorAddRdmLuns(HypervisorMountController* c) : HypervisorMountState(c, HypervisorMountService::ADDRDM) {}
  int work() override { return addRdmLuns(); }
  virtual int addRdmLuns();
};

class HypervisorRemoveRdmLuns : public HypervisorMountState {
 public:
  explicit HypervisorRemoveRdmLuns(HypervisorMountController* c)
      : HypervisorMountState(c, HypervisorMountService::REMOVERDM) {}
  int work() override { return removeRdmLuns(); }
  virtual int removeRdmLuns();
};

class HypervisorRemoveVm : public HypervisorMountState {
 public:
  explicit HypervisorRemoveVm(HypervisorMountController* c) : HypervisorMountState(c, HypervisorMountService::CLEAN) {}
  int work() override { return removeVm(); }
  virtual int removeVm();
};

class HypervisorGetVmDisks : public HypervisorMountState {
 public:
  explicit HypervisorGetVmDisks(HypervisorMountController* c)
      : HypervisorMountState(c, HypervisorMountService::GETVMDISKS) {}
  int work() override { return getVmDisks(); }
  virtual int getVmDisks();
};
