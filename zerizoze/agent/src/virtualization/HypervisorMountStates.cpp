#include "zerizoze/agent/src/virtualization/HypervisorMountStates.h"

#include "qrn/common/utils/KeldoraLogger.h"

ExecutionResult HypervisorMountState::config() {
  const bool mine = owner_ && owner_->getHypervisorOperation() == op_;
  return ExecutionResult(mine ? RUNNING : COMPLETED, 0);
}

ExecutionResult HypervisorMountState::enter() {
  const int rc = work();
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}

int HypervisorMountState::onServices(
    const char* entryLine, const char* failureFormat,
    const std::function<int(HypervisorMountService&, AsyncEvent<ExecutionContext>*)>& step) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", entryLine);
  if (!owner_) return -1;
  if (JobSession* s = owner_->getBaseContext()) s->sendHeartBeat();
  AsyncEventCompletionCallback<ExecutionContext> events;
  int rc = queueOnServices(*this, events, owner_->getProviderServices(), step);
  if (rc != 0) return rc;
  rc = waitForAsyncEvents(events, false, false, false);
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, failureFormat, rc);
  return rc;
}

int HypervisorMountVolumes::mountVolumes() {
  return onServices("mountVolumes: Initializing and mounting volumes for Restore",
                    "mountVolumes: Failed to mount volumes for restore, err %d",
                    [this](HypervisorMountService& s, AsyncEvent<ExecutionContext>* e) {
                      HypervisorMountController& c = *owner_;
                      return s.mountVolumes(e, c.getOperation(), c.getSourceVmConfigFile(), c.getTargetVm(),
                                            c.getLunMaps(), c.getLunLocalMaps(), c.getVmDisks(), c.getDeleteVm(),
                                            c.getPowerOn(), c.getVmDeleted());
                    });
}

int HypervisorAddRdmLuns::addRdmLuns() {
  return onServices("addRdmLuns: Initializing add rdm luns", "addRdmLuns: Failed to add rdm luns, err %d",
                    [this](HypervisorMountService& s, AsyncEvent<ExecutionContext>* e) {
                      return s.addRdmLuns(e, owner_->getTargetVm(), owner_->getRdmLunDetails());
                    });
}

int HypervisorRemoveRdmLuns::removeRdmLuns() {
  return onServices("removeRdmLuns: Initializing remove rdm luns", "removeRdmLuns: Failed to remove rdm luns, err %d",
                    [this](HypervisorMountService& s, AsyncEvent<ExecutionContext>* e) {
                      return s.removeRdmLuns(e, owner_->getTargetVm(), owner_->getRdmLunDetails());
                    });
}

int HypervisorRemoveVm::removeVm() {
  return onServices("removeVm: Initializing remove VM", "removeVm: Failed to remove VM, err %d",
                    [this](HypervisorMountService& s, AsyncEvent<ExecutionContext>* e) {
                      return s.removeVm(e, owner_->getTargetVm());
                    });
}

int HypervisorGetVmDisks::getVmDisks() {
  const int rc = onServices("getVmDisks: Initializing getVmDisks", "getVmDisks: Failed to get VM Disks",
                            [this](HypervisorMountService& s, AsyncEvent<ExecutionContext>* e) {
                              return s.getVmDisks(e, owner_->getTargetVm());
                            });
  if (rc != 0) return rc;
  std::vector<VirtualDiskPtr> disks = owner_->getVmDisks();
  for (HypervisorMountService* s : owner_->getProviderServices())
    for (const VirtualDiskPtr& d : s->getVmDiskList()) disks.push_back(d);
  if (owner_->getParentDisk())
    for (const VirtualDiskPtr& d : disks)
      if (d && !d->snapDiskFiles.empty()) d->fileName = d->snapDiskFiles.back();
  owner_->setVmDisks(disks);
  return 0;
}
