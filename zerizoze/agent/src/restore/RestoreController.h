#pragma once
// "restore-init": one mount, unmount, restore, file browse or file recovery of a backup
// image, walked state by state on one connection, with one restore service per provider
// and the user's super scripts at fixed points of the walk.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/MountRecords.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/RestoreLocations.h"
#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/managedservices/RestoreService.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/config/SanPortDetails.h"
#include "zerizoze/agent/src/SessionController.h"

class RestoreVolumeSet;
class RestoreState;

class RestoreController : public SessionAgentController {
 public:
  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    RESTORE_PRECLEANUP = 2,
    INIT_VOLSETS = 3,
    PREPARE_VOLSETS = 4,
    PREPARE_FOR_PRERESTORE = 5,
    FILE_LEVEL_RESTORE = 6,
    MOUNT_MAPPED_VOLUMES = 7,
    UNMOUNT_LIVE_VOLUMES = 8,
    RESTORE_LIVE_VOLUMES = 9,
    REMOUNT_LIVE_VOLUMES = 10,
    UNMOUNT_MAPPED_VOLUMES = 11,
    CLEANUP_POSTRESTORE = 12,
    PROCESS_RESTORE_STATUS = 13,
    FINISH_RESTORE = 14
  };
  typedef RestoreService::RESTORE_OPTYPE RESTORE_OPTYPE;

  explicit RestoreController(SessionContext* session);
  ~RestoreController() override;

  int init(const char* request) override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using SessionAgentController::updateStatusAndQuit;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }
  void moveToCleanupState() override { processingState_ = UNMOUNT_MAPPED_VOLUMES; }
  bool cleanupStateExists() override;
  int invokeScript(ACE_INT32, int, ScriptExecutionResult&) override { return 0; }

  // Scripts.
  virtual void getVolMapEnv(std::map<std::string, std::string>& env, const std::string& phase);
  virtual ExecutionResult getSsResult(int code, const std::string& phase, const std::string& message);
  virtual ExecutionResult executeSuperScript(const std::string& phase);
  virtual std::string getJobTypeString() const;
  // The environment of one phase's run, without the runner's own variables.
  std::map<std::string, std::string> scriptEnvironment(const std::string& phase);

  // Job data.
  virtual std::vector<RestoreService*>& getProviderServices() { return providerServices_; }
  virtual std::vector<std::shared_ptr<RestoreVolumeSet>>& getRestoreVolSets() { return restoreTargets_; }
  virtual std::map<std::string, FILE*>& getConfigFiles() { return configFiles_; }
  virtual std::vector<DiskMapDetails>& getLunMaps() { return lunMaps_; }
  virtual std::map<std::string, std::string>& getLunLocalMaps() { return lunLocalMaps_; }
  virtual std::vector<SanPortDetails>& getZjmSanPorts() { return zjmSanPorts_; }
  virtual std::vector<SanPortDetails>& getHostSanPorts() { return hostSanPorts_; }
  virtual void setRestoreOperation(RESTORE_OPTYPE op);
  virtual RESTORE_OPTYPE getRestoreOperation() const { return restoreOp_; }
  virtual void setDataMovementType(DATA_MOVEMENT_MODE m) { dataMovementType_ = m; }
  virtual DATA_MOVEMENT_MODE getDataMovementType() const { return dataMovementType_; }
  virtual NameValueCollection getProvisionOptions() const { return provisionOptions_; }
  virtual RestoreLocations getRestoreLocations() const { return restoreLocations_; }
  virtual void setAppMetadata(const std::string& t) { appmetadata_ = t; }
  virtual std::string getAppMetadata() const { return appmetadata_; }
  virtual std::string getRestoreInitXml() const { return restoreInitXml_; }
  // Where the image's volumes are mounted now: "applications" > one "app" > a "vol" per
  // pair of backed-up and mounted volume. 0, or the code of a volume set that fails.
  virtual int getMountedVolMaps(std::string& mountedMap, uint32_t& mapSize) const;
  // The mounted applications described by a discovery of their own, each holding the
  // backed-up application it was made from; always 0.
  virtual int getMountedAppMaps(std::string& mountedMap, uint32_t& mapSize, bool& hasLogReplayed) const;
  virtual std::string getRestoreOptions() const { return restoreOptions_; }
  virtual std::vector<std::string> getVolumeMaps() const { return mountedvolsxml_; }
  virtual std::vector<std::string> getLogVolumeMaps() const { return logmountedvolsxml_; }
  virtual void setRestoreOptions(const std::string& t) { restoreOptions_ = t; }
  virtual std::string getjobName() const { return jobName_; }
  virtual void setCurrJobState(const std::string& s) { currJobState_ = s; }
  virtual std::string& getCurrJobState() { return currJobState_; }
  virtual void setOpName(const std::string& s) { opName_ = s; }
  virtual std::string& getOpName() { return opName_; }
  virtual bool isMultiRestore() const { return multiRestore_; }
  virtual void setMultiRestore(bool b) { multiRestore_ = b; }
  virtual bool isMultiRestoreEnd() const { return multiRestoreEnd_; }
  virtual void setMultiRestoreEnd(bool b) { multiRestoreEnd_ = b; }
  virtual bool isLogModelV2() const { return logModelV2_; }
  virtual void setLogModelV2(bool b) { logModelV2_ = b; }
  virtual bool isAvoidRescan() const { return avoidRescan_; }
  virtual void setAvoidRescan(bool b) { avoidRescan_ = b; }
  virtual bool isLogReplayed() const { return logReplayed_; }
  virtual void setLogReplayed(bool b) { logReplayed_ = b; }
  virtual bool isNasStaging() const { return nasStaging_; }
  virtual void setNasStaging(bool b) { nasStaging_ = b; }
  virtual std::string& getMultiRestoreOpName() { return multiRestoreOpName_; }
  virtual bool isMountReplaceRestore() const { return mountReplaceRestore_; }
  virtual void setMountReplaceRestore(bool b) { mountReplaceRestore_ = b; }
  virtual bool isReprovisionMount() const { return reprovisionMount_; }
  virtual void setReprovisionMount(bool b) { reprovisionMount_ = b; }
  virtual bool isAppAware() const { return appAware_; }
  virtual void setAppAware(bool b) { appAware_ = b; }
  virtual bool isRebootRemount() const { return rebootRemount_; }
  virtual void setRebootRemount(bool b) { rebootRemount_ = b; }
  virtual bool isRemount() const { return isRemount_; }
  virtual void setRemount(bool b) { isRemount_ = b; }
  virtual bool isSaveMountXml() const { return saveMountXml_; }
  virtual void setSaveMountXml(bool b) { saveMountXml_ = b; }
  virtual std::string getBackupName() const { return backupName_; }
  virtual void setBackupName(const std::string& n) { backupName_ = n; }
  virtual std::string getMigrateType() const { return migrateType_; }
  virtual bool isMigrateCancel() const { return migrateCancel_; }
  virtual bool isFailOnMountError() const { return failOnMountError_; }
  virtual bool isMntStorageExpanded() const { return mntStorageExpanded_; }
  virtual void setMntStorageExpanded(bool b) { mntStorageExpanded_ = b; }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual std::vector<HostEvent> getFullHostEvents();
  virtual std::string& getRecoveryXml() { return recoveryXml_; }
  virtual void setRecoveryXml(const std::string& t) { recoveryXml_ = t; }

  // Predicates.
  virtual bool isRestoreMount();
  virtual bool isRestoreMount3step();
  virtual bool isCloneMount();
  virtual bool isRestoreMigrate();
  virtual bool isCloneMigrate();
  virtual bool isMigrate();
  virtual bool isLvmPvidChanged() const { return lvmPvidChanged_; }
  virtual std::string getSourceAppName() const { return sourceAppName_; }
  virtual std::string getTargetPath() const { return targetPath_; }
  bool isLogMount() const { return quorvaneType_ == "log"; }

  virtual PROCESSING_STATE getNextState() const;
  PROCESSING_STATE getProcessingState() const { return processingState_; }
  void setProcessingState(PROCESSING_STATE s) { processingState_ = s; }
  // Parses the request into the job's fields: 0, 5001 or 5032.
  virtual int processInput(const std::string& request);
  // Whether the state's configuration step lets it run in this job (RUNNING) or skips
  // it (COMPLETED); `cleanup` for the mapped-volume unmount entered after a failure.
  ExecutionResult configState(PROCESSING_STATE state, bool cleanup = false);

  // Sends a reply built by a state; the log line shows it with its secrets masked. 0
  // when it was sent.
  int sendStateReply(const XmlCommand& reply, const char* logFormat);
  // The reply frame of the phases: "value", "warningmessage", the host events and, for
  // a failure, "message", "errorcode" and "errormessage".
  XmlCommand* replyFrame(const std::string& name, unsigned code);
  static std::string masked(const std::string& text);

  // Production volumes that a restore mount or an in-band restore unmounted with the
  // lock and that are not mounted again yet: a failing job mounts them before it quits.
  void setLiveVolumesUnmounted(bool b) { liveVolumesUnmounted_ = b; }
  bool liveVolumesUnmounted() const { return liveVolumesUnmounted_; }
  // An in-band restore's production volumes, once the appliance may have the reply that
  // they are unmounted, are the appliance's to write until its "restore-mount": written
  // down in the job's record before the reply goes out (true), and when the reply could
  // not be sent or the appliance gives them back (false), so that a start after a crash
  // never mounts them under its writes. False when it could not be written.
  bool handOverLiveVolumes(bool handedOver);
  RestoreState* state(PROCESSING_STATE s) const;
  // The mount replied OK: what it did stands and is no longer undone.
  void keepMount();
  // A restore reaches the production volumes: nothing it does from now on is undone.
  void leaveProductionUnrecorded();
  // Keeps one command of the mount for the re-mount after a reboot under the image's name
  // (`name`: the command's element name). While an earlier mount of the image stands (its
  // final reply is saved), its commands stay as they are until this mount replies OK.
  int saveMountRequest(const std::string& text, const std::string& name);
  // The mount's record for the re-mount after a reboot, written but not yet in place: the
  // commands it held back and its final reply `reply`. 0, or 5581 when a command or the
  // reply cannot be kept (logged); nothing of it is then to go in place.
  int writeRemountRecord(const std::string& reply, BaseAgentController::SavedFiles& record);
  // The code the final reply carried to the appliance (0 for "OK"): the job ends with it.
  void setFinalReplyCode(unsigned code) { finalReplyCode_ = code; }

 protected:
  virtual void preProcess();
  virtual void finishRestore();
  // A state wrapper: config, then enter when it runs.
  void runRestoreState(PROCESSING_STATE state, const char* entering);
  // A failed phase script: logged with `failure`, its text kept, its result processed.
  bool scriptFailed(const ExecutionResult& r, const char* failure);
  // The states of the mount, unmount and restore phases.
  void createMountStates();
  // The wrappers of states 7 to 13, with their phase scripts.
  void runMountPhase(PROCESSING_STATE state);

 private:
  PROCESSING_STATE processingState_ = START;
  std::string jobName_, restoreInitXml_, appmetadata_, authUserName_, authEncPassword_, policyoptions_,
      restoreOptions_, currJobState_, opName_, vmpoweron_;
  std::string hostAppUserName_, hostAppEncPassword_, hostAppEncOtherCred_;
  std::vector<std::string> mountedappsxml_, mountedvolsxml_, logmountedvolsxml_;
  RESTORE_OPTYPE restoreOp_ = RestoreService::UNKNOWNCMD;
  DATA_MOVEMENT_MODE dataMovementType_ = UNKNOWN;
  std::vector<std::shared_ptr<RestoreVolumeSet>> restoreTargets_;
  std::vector<RestoreService*> providerServices_;
  std::map<std::string, FILE*> configFiles_;
  std::vector<DiskMapDetails> lunMaps_;
  std::map<std::string, std::string> lunLocalMaps_;
  std::vector<SanPortDetails> zjmSanPorts_, hostSanPorts_;
  NameValueCollection provisionOptions_;
  RestoreLocations restoreLocations_;
  std::map<PROCESSING_STATE, std::unique_ptr<RestoreState>> states_;
  bool multiRestore_ = false, multiRestoreEnd_ = false, logModelV2_ = false, avoidRescan_ = false,
       logReplayed_ = false, nasStaging_ = false, lvmPvidChanged_ = false;
  std::string multiRestoreOpName_, quorvaneType_;
  bool mountReplaceRestore_ = false, reprovisionMount_ = false, appAware_ = false, rebootRemount_ = false,
       isRemount_ = false, preserveCopy_ = false, saveMountXml_ = false;
  std::string backupName_, migrateType_;
  bool migrateCancel_ = false, migrateEnded_ = false, failOnMountError_ = false, mntStorageExpanded_ = false;
  std::string recoveryXml_, sourceAppName_, targetPath_;
  bool liveVolumesUnmounted_ = false;
  unsigned finalReplyCode_ = 0;
  bool holdMountRequests_ = false;
  std::vector<std::pair<std::string, std::string>> heldMountRequests_;  // name, text
  // A command of the mount that could not be kept: its reply is not kept either.
  bool mountRequestLost_ = false;
  // What this mount has done to the host, until its mount replies OK.
  std::shared_ptr<mount_records::Record> mountRecord_;
  // The job's end: a browse undoes what it did; a mount that did not reply OK keeps its
  // record for the image's unmount or the next start, and its saved requests go.
  void undoUnfinishedMount();
};

// The operation an "opname" selects.
RestoreService::RESTORE_OPTYPE restoreOperationFor(const std::string& opname, bool locationsValid);
