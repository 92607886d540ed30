#pragma once
// "hypervisor-mount": mounts, unmounts or clones an image for a virtual machine, attaches
// or detaches raw-device-mapped LUNs, removes a machine from its manager or lists its disks,
// through the providers' hypervisor-mount services. The request's configuration files are
// received and kept first. No provider here offers the service: a valid request is
// answered with the target machine and, for a mount or clone, the request's disks.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/HypervisorMountService.h"
#include "zerizoze/agent/src/SessionController.h"

class HypervisorMountVolumes;
class HypervisorAddRdmLuns;
class HypervisorRemoveRdmLuns;
class HypervisorRemoveVm;
class HypervisorGetVmDisks;

class HypervisorMountController : public SessionAgentController {
 public:
  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    MOUNT_VOLUME = 2,
    ADD_RDM = 3,
    REMOVE_RDM = 4,
    GETVMDISKS = 5,
    CLEAN = 6,
    FINISH = 7
  };
  typedef HypervisorMountService::HYPERVISOR_MOUNT_OPTYPE HYPERVISOR_MOUNT_OPTYPE;

  explicit HypervisorMountController(SessionContext* session);
  ~HypervisorMountController() override;

  int init(const char* request) override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using SessionAgentController::updateStatusAndQuit;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::vector<HypervisorMountService*>& getProviderServices() { return providerServices_; }
  virtual HYPERVISOR_MOUNT_OPTYPE getHypervisorOperation() const { return hypOp_; }
  virtual std::string& getOperation() { return operation_; }
  virtual VirtualMachinePtr getTargetVm() const { return targetVm_; }
  virtual bool getDeleteVm() const { return deleteVm_; }
  virtual bool getPowerOn() const { return powerOn_; }
  virtual bool& getVmDeleted() { return vmDeleted_; }
  virtual std::string getSourceVmConfigFile() const { return soruceVmConfigFile_; }
  virtual std::vector<DiskMapDetails>& getLunMaps() { return lunMaps_; }
  virtual std::map<std::string, std::string>& getLunLocalMaps() { return lunLocalMaps_; }
  virtual std::vector<VirtualDiskPtr>& getVmDisks() { return disks_; }
  virtual void setVmDisks(const std::vector<VirtualDiskPtr>& disks) { disks_ = disks; }
  virtual std::vector<StagingDiskDetails>& getRdmLunDetails() { return rdmLuns_; }
  virtual bool getParentDisk() const { return parentDisk_; }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual PROCESSING_STATE getNextState() const;
  // Parses and checks the request and receives its configuration files: 0, 5211, or the
  // file receive's code.
  virtual int processInput(const std::string& request);
  virtual void preprocess();
  virtual void mountVolumes();
  virtual void addRdmLuns();
  virtual void removeRdmLuns();
  virtual void removeVmFromScvmm();
  virtual void getVMdisks();
  virtual void finishProcessing();
  virtual uint32_t getDataCheckSum(const char* data, uint64_t size);
  virtual uint32_t computeChecksum32(uint32_t size, const uint32_t* buf, uint32_t previous);

  PROCESSING_STATE getProcessingState() const { return processingState_; }
  void setProcessingState(PROCESSING_STATE s) { processingState_ = s; }
  const std::map<std::string, FILE*>& getConfigFiles() const { return configFiles_; }
  const std::string& getJobNameAttr() const { return jobName_; }

  // The operation an "operation" word selects (without regard to case).
  static HYPERVISOR_MOUNT_OPTYPE operationFor(const std::string& word);
  // A "lun" uuid as the LUN id: the text after the first ".", or the whole uuid.
  static std::string lunIdOf(const std::string& uuid);
  // The success reply for the given operation word, machine and disks.
  static std::string successReply(const std::string& operation, const VirtualMachine* vm, bool vmDeleted,
                                  const std::vector<VirtualDiskPtr>& disks);
  // The status reply of a code with the gathered texts.
  static std::string statusReply(int code, const std::string& errorText, const std::string& warningText);

 private:
  int receiveConfigFiles(const std::vector<ConfigFileInfo>& files);

  PROCESSING_STATE processingState_ = START;
  HYPERVISOR_MOUNT_OPTYPE hypOp_ = HypervisorMountService::UNKNOWNCMD;
  std::string operation_;
  std::string soruceVmConfigFile_;
  std::string jobName_;
  VirtualMachinePtr targetVm_;
  std::vector<DiskMapDetails> lunMaps_;
  std::map<std::string, std::string> lunLocalMaps_;
  std::vector<VirtualDiskPtr> disks_;
  std::vector<StagingDiskDetails> rdmLuns_;
  bool deleteVm_ = false;
  bool powerOn_ = false;
  bool vmDeleted_ = false;
  bool parentDisk_ = false;
  std::vector<HypervisorMountService*> providerServices_;
  std::map<std::string, FILE*> configFiles_;
  std::unique_ptr<HypervisorMountVolumes> mountVolumes_;
  std::unique_ptr<HypervisorAddRdmLuns> addRdmLuns_;
  std::unique_ptr<HypervisorRemoveRdmLuns> removeRdmLuns_;
  std::unique_ptr<HypervisorRemoveVm> removeVm_;
  std::unique_ptr<HypervisorGetVmDisks> getVmDisks_;
};
