#pragma once
// "backup-start": one backup job, walked phase by phase by the appliance's engine on one
// connection, with one backup service per provider and the user's quiesce or super
// scripts around the phases.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/managedservices/BackupItem.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/config/SanPortDetails.h"
#include "zerizoze/agent/src/SessionController.h"

class BackupVolumeSet;
class InitializeServices;
class DiscoverBackupTargets;
class PrepareForZjmSnapshot;
class QuiesceForZjmSnapshot;
class PostCommitZjmSnapshot;
class PreFinishZjmBackup;
class GatherAppMetadata;
class CleanupMappedVolumes;
class PostSendAppMetadata;

class BackupController : public SessionAgentController {
 public:
  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    INITIALIZE_SERVICES = 2,
    DISCOVER_BACKUP_TARGETS = 3,
    PREPARE_FOR_ZJM_SNAPSHOT = 4,
    QUIESCE_FOR_ZJM_SNAPSHOT = 5,
    POST_COMMIT_ZJM_SNAPSHOT = 6,
    PRE_FINISH_ZJM_BACKUP = 7,
    GATHER_APP_METADATA = 8,
    POST_SEND_APP_METADATA = 9,
    FINISH_BACKUP = 10,
    CLEANUP_MAPPED_VOLUMES = 11
  };
  enum SCRIPT_EXECUTION_PHASE {
    SCRIPT_NONE = -1,
    SCRIPT_BACKUP_INIT = 0,
    SCRIPT_BACKUP_PRE_FREEZE = 1,
    SCRIPT_BACKUP_POST_THAW = 2,
    SCRIPT_BACKUP_FINI = 3,
    SCRIPT_BACKUP_ABORT = 4
  };

  explicit BackupController(SessionContext* session);
  ~BackupController() override;

  int init(const char* request) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }
  void moveToCleanupState() override { processingState_ = CLEANUP_MAPPED_VOLUMES; }
  bool cleanupStateExists() override { return true; }
  void updateStatusAndQuit(ACE_INT32 code) override;
  using SessionAgentController::updateStatusAndQuit;
  int invokeScript(ACE_INT32 timeoutSeconds, int phase, ScriptExecutionResult& result) override;

  virtual std::vector<BackupService*>& getProviderServices() { return providerServices_; }
  virtual std::map<std::string, FILE*>& getConfigFiles() { return configFiles_; }
  virtual std::vector<std::shared_ptr<BackupVolumeSet>>& getBackupTargets() { return backupTargets_; }
  virtual std::vector<BackupItem>& getBackupItems() { return backupItems_; }
  virtual std::vector<std::shared_ptr<Application>>& getApplications() { return applications_; }
  virtual int32_t getInitTimeout() const { return static_cast<int32_t>(scriptInitTimeout_); }
  virtual uint32_t getFiniTimeout() const { return scriptFiniTimeout_; }
  virtual uint32_t getExecPreTimeout() const { return scriptExecPreTimeout_; }
  virtual uint32_t getExecPostTimeout() const { return scriptExecPostTimeout_; }
  virtual void setConsistencyTimeStamp(std::tm t) { consistencyPoint_ = t; }
  virtual std::tm getConsistencyTimeStamp() const { return consistencyPoint_; }
  virtual void setDataMovementMode(DATA_MOVEMENT_MODE m) { dataMovementMode_ = m; }
  virtual DATA_MOVEMENT_MODE getDataMovementMode() const { return dataMovementMode_; }
  virtual std::vector<SanPortDetails>& getZjmSanPorts() { return zjmSanPorts_; }
  virtual std::vector<SanPortDetails>& getHostSanPorts() { return hostSanPorts_; }
  virtual void addBackupTarget(std::shared_ptr<BackupVolumeSet> t) { backupTargets_.push_back(std::move(t)); }
  virtual void clearBackupTargets() { backupTargets_.clear(); }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual std::vector<HostEvent> getFullHostEvents();
  virtual std::string& getjobName() { return jobName_; }
  virtual int executeSuperScript(std::string phase);
  virtual bool isMapped() const { return mapped_; }
  virtual bool isNoUnmap() const { return noUnMap_; }
  virtual bool isNoUnmount() const { return noUnMount_; }
  virtual std::string getPolicyOptions() const { return policyoptions_; }
  virtual std::string getBackupType() const { return backupType_; }
  virtual std::string getPolicyOptionValue(const std::string& name) const;
  virtual std::vector<std::string> getPolicyOptionValuesList(const std::string& name) const;
  virtual bool isForceBackupOOB() const { return forceoob_; }
  virtual bool useAsm() const { return useasm_; }
  // The allocation unit in MB that this backup asks of the disk groups it makes; 0: the default.
  int asmAuSize() const { return auSize_; }
  virtual bool useGPFS() const { return usegpfs_; }
  virtual bool isLogModelV2() const { return logModelV2_; }
  virtual bool isPreferLVM() const { return preferLVM_; }
  virtual uint32_t getVgReserve() const { return vgReserve_; }
  virtual bool usingLvmCBT() const { return useLvmCBT_; }
  virtual bool forceFullDBDump() const { return forceFullBackup_; }
  virtual bool isCustomApp() const { return customApp_; }
  virtual std::vector<LunDesc>& getVirtualDisks() { return virtualDisks_; }
  virtual std::string getDBPasswd() const { return dbpasswd_; }
  virtual void setDBPasswd(const std::string& v) { dbpasswd_ = v; }
  virtual std::string getZephraPasswd() const { return zephrapasswd_; }
  virtual void setZephraPasswd(const std::string& v) { zephrapasswd_ = v; }
  virtual bool isUnprotectApp() const { return unprotectApp_; }
  virtual std::string getBackupOrder() const { return backupOrder_; }
  virtual bool isScriptExecutionEnabled() const { return enableScriptExecution_; }
  virtual std::string getScriptPath() const;
  PROCESSING_STATE getProcessingState() const { return processingState_; }
  virtual PROCESSING_STATE getNextState() const;

  // Sends a reply: with code 0 through the reconnect-aware send (its result returned),
  // otherwise once with the job-end flag set (the code returned). The log line shows the
  // text with its secrets masked.
  int sendPhaseReply(const XmlCommand& reply, unsigned code, const char* logFormat);
  // A text for the log: passwords of options strings and engine commands masked.
  static std::string masked(const std::string& text);

 protected:
  virtual int processInput(const std::string& request);
  virtual void preProcess();
  virtual bool validateScriptForExecution(uint32_t& errorcode);
  virtual bool authenticateUser();
  virtual int sendSuperScriptFailedResponse(int err, const std::string& phase, const std::string& scriptError);
  // The phase entries.
  void enterState(BaseState& state);

 private:
  void parseChildren(XmlCommand& root, std::string& appString, std::vector<ConfigFileInfo>& files);
  int receiveConfigFiles(std::vector<ConfigFileInfo>& files, const std::string& job);
  std::map<std::string, std::string> scriptEnv(const std::string& phase) const;

  PROCESSING_STATE processingState_ = START;
  std::string jobName_;
  std::string backupType_;
  bool mapped_ = false, noUnMap_ = false, noUnMount_ = false;
  std::string scriptName_;
  std::string authUserName_, authEncPassword_;
  std::string hostAppUserName_, hostAppEncPassword_, hostAppEncOtherCred_;
  std::string policyoptions_;
  uint32_t vgReserve_ = 20;
  std::string appoptions_;
  // The applications of the job, told apart (see SessionContext::setJobAppKey).
  std::string appKey_;
  uint32_t scriptInitTimeout_ = 120, scriptFiniTimeout_ = 60, scriptExecPreTimeout_ = 300,
           scriptExecPostTimeout_ = 300;
  bool enableScriptExecution_ = false;
  std::tm consistencyPoint_{};
  DATA_MOVEMENT_MODE dataMovementMode_ = INBAND;
  std::vector<BackupItem> backupItems_;
  std::vector<std::shared_ptr<BackupVolumeSet>> backupTargets_;
  std::vector<BackupService*> providerServices_;
  std::map<std::string, FILE*> configFiles_;
  std::vector<std::shared_ptr<Application>> applications_;
  std::vector<SanPortDetails> zjmSanPorts_, hostSanPorts_;
  std::unique_ptr<InitializeServices> initializeServices_;
  std::unique_ptr<DiscoverBackupTargets> discoverTargets_;
  std::unique_ptr<PrepareForZjmSnapshot> prepareForZjmSnapshot_;
  std::unique_ptr<QuiesceForZjmSnapshot> quiesceForZjmSnapshot_;
  std::unique_ptr<PostCommitZjmSnapshot> postCommitZjmSnapshot_;
  std::unique_ptr<PreFinishZjmBackup> preFinishZjmBackup_;
  std::unique_ptr<GatherAppMetadata> gatherAppMetadata_;
  std::unique_ptr<CleanupMappedVolumes> cleanupMappedVolumes_;
  std::unique_ptr<PostSendAppMetadata> postSendAppMetadata_;
  int auSize_ = 0;
  bool forceoob_ = false, useasm_ = false, usegpfs_ = false, logModelV2_ = false, preferLVM_ = false;
  uint64_t prevDBBeginPit_ = 0, prevDBEndPit_ = 0, prevLogBeginPit_ = 0, prevLogEndPit_ = 0, hostConsistencyPit_ = 0;
  uint64_t prevLogDiskSize_ = 0, prevLogFreeSpace_ = 0, prevLogUsedSpace_ = 0, prevLogDailyAverage_ = 0;
  bool prevDBFullDumpSameDay_ = false;
  uint64_t curLogBeginPit_ = 0, curLogEndPit_ = 0, curSnapTime_ = 0;
  std::string mongoLogFilePath_;
  bool scriptsMustExecute_ = false;
  std::string appid_;
  bool faillogbackupforunsupporteddb_ = false;
  std::vector<LunDesc> virtualDisks_;
  bool useLvmCBT_ = false, forceFullBackup_ = false, customApp_ = false;
  std::string dbpasswd_, zephrapasswd_;
  bool unprotectApp_ = false;
  std::string backupOrder_;
};

// The job's options read from the request, for the option tables of the tests.
namespace backup_options {
// The leading decimal number of `text` is not 0.
bool leadingNumberSet(const std::string& text);
// A script time-out in seconds: the leading decimal number, or `def` when the text is
// empty, 0 or not a number.
uint32_t timeoutSeconds(const std::string& text, uint32_t def);
// The volume-group reserve: the option's leading number, else connector.conf's
// "LVMSnapPercentLVSize" when it lies in 1..99, else 20.
uint32_t vgReserve(const std::string& option, uint32_t configured);
}  // namespace backup_options
