#pragma once
// The provider service of a hypervisor-mount job: mounts an image into a virtual machine,
// attaches or detaches raw-device-mapped LUNs, removes a machine from its manager, lists
// a machine's disks. Every step queues its work and completes the given event; 0 when it
// was queued. No provider of this platform offers one.

#include <map>
#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"
#include "framework/src/entity/VirtualDisk.h"
#include "framework/src/entity/VirtualMachine.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

class HypervisorMountService : public ProviderManagedService {
 public:
  enum HYPERVISOR_MOUNT_OPTYPE { UNKNOWNCMD = 0, MOUNT = 1, ADDRDM = 2, REMOVERDM = 3, GETVMDISKS = 4, CLEAN = 5 };

  HypervisorMountService(ServiceProvider* provider, JobSession* session) : ProviderManagedService(provider, session) {}

  std::string serviceType() override { return "HYPERVISORMOUNT"; }

  // Mounts, unmounts or clones for `vm`; may change `vmDisks`, and sets `vmDeleted` when it
  // deleted the machine.
  virtual int mountVolumes(AsyncEvent<ExecutionContext>* event, const std::string& operation,
                           const std::string& sourceVmConfigFile, VirtualMachinePtr vm,
                           std::vector<DiskMapDetails>& lunMaps, std::map<std::string, std::string>& lunLocalMaps,
                           std::vector<VirtualDiskPtr>& vmDisks, bool deleteVm, bool powerOn, bool& vmDeleted) = 0;
  virtual int addRdmLuns(AsyncEvent<ExecutionContext>* event, VirtualMachinePtr vm,
                         std::vector<StagingDiskDetails>& rdmLuns) = 0;
  virtual int removeRdmLuns(AsyncEvent<ExecutionContext>* event, VirtualMachinePtr vm,
                            std::vector<StagingDiskDetails>& rdmLuns) = 0;
  virtual int removeVm(AsyncEvent<ExecutionContext>* event, VirtualMachinePtr vm) = 0;
  virtual int getVmDisks(AsyncEvent<ExecutionContext>* event, VirtualMachinePtr vm) = 0;
  // The disks the last getVmDisks found.
  virtual std::vector<VirtualDiskPtr> getVmDiskList() = 0;
};
