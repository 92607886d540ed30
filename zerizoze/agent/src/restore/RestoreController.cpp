/*
 * Drives a mount, unmount, restore or file-level job from the engine's request to its final
 * status. init() parses the request into the fields that the later phases read, getNextState()
 * gives the order of the phases, and run() executes the current one, mostly through a state object
 * whose result goes to processExecutionResult(). preProcess() creates the provider services that
 * the phases share, and scripts run around some of the phases. A mount record opened while parsing
 * follows the job: keepMount() gives it up once the mount is to stand, otherwise the destructor
 * settles it through undoUnfinishedMount().
 */
#include "zerizoze/agent/src/restore/RestoreController.h"

#include <sys/stat.h>

#include <cctype>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ConnectorScript.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/backup/BackupAsm.h"
#include "zerizoze/agent/src/restore/FileLevelRestore.h"
#include "zerizoze/agent/src/restore/RestoreMountStates.h"
#include "zerizoze/agent/src/restore/RestoreStates.h"

#define RLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

ConnectorConfig& connectorConfig() { return KeldoraSingleton<ConnectorConfig>::ref(); }
AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

const char* yes(bool b) { return b ? "true" : "false"; }

// A null parent gives null, so lookups can be nested without a check between them, as in
// child(child(&root, "discover"), "applications").
XmlCommand* child(XmlCommand* parent, const char* name) {
  for (XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

// Every "vol" of the first "app" of `applications`, serialised.
void collectVols(XmlCommand* applications, std::vector<std::string>& out) {
  XmlCommand* app = child(applications, "app");
  for (XmlCommand* v = app ? app->children : nullptr; v; v = v->next)
    if (v->name == "vol") out.push_back(v->serialize(false));
}

}  // namespace

// The operation decides which phases do real work and whether a mount record is opened. "restore"
// depends on the request's locations: with valid ones it is handled as a MOUNT, without them as a
// RESTORE. An empty or unlisted name gives UNKNOWNCMD.
RestoreService::RESTORE_OPTYPE restoreOperationFor(const std::string& op, bool locationsValid) {
  if (op == "mount" || op == "scrub-mount" || op == "testfailover") return RestoreService::MOUNT;
  if (op == "unmount" || op == "scrub-unmount" || op == "deletetest") return RestoreService::UNMOUNT;
  if (op == "restore") return locationsValid ? RestoreService::MOUNT : RestoreService::RESTORE;
  if (op == "restore-file") return RestoreService::FILEBROWSE;
  if (op == "recoverfiles") return RestoreService::CATALOGRESTORE;
  return RestoreService::UNKNOWNCMD;
}

RestoreController::RestoreController(SessionContext* session) : SessionAgentController(session) {}

// The provider services stop before the mount is undone, so that they are not still working on the
// host while its steps are taken back. The undo does nothing when the mount was kept, because
// keepMount() has dropped the record by then.
RestoreController::~RestoreController() {
  stopProviderServices(providerServices_);
  undoUnfinishedMount();
  for (auto& f : configFiles_)
    if (f.second) std::fclose(f.second);
  configFiles_.clear();
  states_.clear();
}

// Request and reply text passes through here on its way to the log, never on its way to the
// engine. FileLevelRestore also hands this function to its service as the log masker.
std::string RestoreController::masked(const std::string& text) {
  return JobDispatcher::maskCommandForLog(text);
}

// The base class is initialised only after the request was accepted. Otherwise the engine gets the
// code with its text, and the same code is returned. A null request is read as empty and ends as
// 5001.
int RestoreController::init(const char* request) {
  const int rc = processInput(request ? request : "");
  if (rc == 0) return BaseController::init(request);
  const char* text = rc == 5001 ? "Invalid XML syntax"
                     : rc == 5032 ? "Missing jobname"
                     : rc == 5189 ? "Invalid backupname"
                     : rc == 5581 ? "Failed to save the restore-init request"
                                  : "Unknown error from RestoreController::init";
  RLOG(KELDORA_WARN, "%s: %s", "init", text);
  sendAgentError(rc, text);
  return rc;
}

// Returns 0 or the code that init() reports. The order matters: the operation needs the op name
// and the locations, and both the saving of the request and the mount record need the operation. A
// field that follows a failed check keeps its earlier value.
int RestoreController::processInput(const std::string& request) {
  if (request.empty()) return 5001;
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  XmlCommand& root = *cmd;
  // The root element's name becomes the job state that getSsResult() quotes in script errors.
  setCurrJobState(root.name);
  cse_.init(root.children);

  // The job name names the job's folder: one plain path component.
  const std::string jobname = root.optValue("jobname", "");
  if (!isJobName(jobname)) return 5032;
  jobName_ = jobname;

  auto text = [&](const char* name) { return root.optValue(name, ""); };
  auto flag = [&](const char* name) { return root.optValueBool(name, false); };
  authUserName_ = text("authusername");
  authEncPassword_ = text("authpassword");
  policyoptions_ = text("policyoptions");
  restoreOptions_ = text("restore-options");
  opName_ = text("opname");
  vmpoweron_ = text("poweronvm");
  // These two attribute names are matched letter by letter; under any other spelling the flags
  // stay false.
  multiRestore_ = flag("mulitRestore");
  multiRestoreEnd_ = flag("mulitRestoreEnd");
  // Falls back to the plain op name, so opName_ has to be read first. getVolMapEnv() relies on the
  // fallback to tell an unmount from a mount in a job that is not a multi-restore.
  multiRestoreOpName_ = root.optValue("multiRestoreOpname", opName_);
  appAware_ = flag("appaware");
  rebootRemount_ = flag("rebootRemount");
  isRemount_ = flag("remount");
  preserveCopy_ = flag("preservecopy");
  backupName_ = text("backupname");
  // The backup name prefixes the image's saved requests: one plain file-name element.
  if (!backupName_.empty() && !isNameElement(backupName_)) return 5189;
  migrateType_ = text("migrateType");
  migrateCancel_ = flag("migrateCancel");
  migrateEnded_ = flag("migrateEnded");
  logModelV2_ = flag("logModelV2");
  avoidRescan_ = flag("avoidRescan");
  nasStaging_ = flag("nasStaging");
  lvmPvidChanged_ = flag("lvmpvidchanged");
  sourceAppName_ = text("sourceAppName");
  targetPath_ = text("targetPath");
  failOnMountError_ = flag("failOnMountError");
  RLOG(KELDORA_INFO, "failOnMountError_ %s", yes(failOnMountError_));

  // quorvaneType_ keeps its initial value unless the option is found. executeSuperScript()
  // compares it with "log" to decide whether scripts are skipped.
  if (root.getAttributes().count("policyoptions")) {
    std::string v;
    if (PolicyOptionsParser(policyoptions_).findValue("quorvanetype", v)) {
      quorvaneType_ = v;
      RLOG(KELDORA_INFO, "RestoreController: getMountType mount-type=%s", quorvaneType_.c_str());
    }
  }
  restoreLocations_ = RestoreLocations(child(&root, "restore-locations"));
  restoreOp_ = restoreOperationFor(opName_, restoreLocations_.isValid());
  // The request's own user serves the scripts only when the script settings name none. User and
  // password are replaced together, so the two do not come from different sources.
  if (cse_.username().empty() && !authUserName_.empty()) {
    cse_.setUsername(authUserName_);
    cse_.setPassword(authEncPassword_);
  }

  // Besides the plain options, each "restorableobject" child becomes a sub-collection under its
  // "name" attribute, so options of different objects do not mix.
  XmlCommand* provisioning = child(&root, "provisioning-options");
  provisionOptions_ = NameValueCollection(provisioning);
  if (provisioning)
    for (XmlCommand* o = provisioning->children; o; o = o->next)
      if (o->name == "restorableobject")
        provisionOptions_.addSubCollection(o->optValue("name", ""), NameValueCollection(o));
  // The scripts see the options as variables, except names that change how a program
  // or a shell runs.
  for (const auto& kv : provisionOptions_.getCollection()) {
    if (isSafeScriptVariable(kv.first))
      cse_.setEnv(kv.first, kv.second);
    else
      RLOG(KELDORA_WARN, "Provisioning option %s is not passed to the scripts", kv.first.c_str());
  }

  // The ASM credentials are handed to backup_asm at once, whereas the host application's are kept
  // in this object until preProcess() gives them to the services.
  const std::string asmoptions = text("asmoptions");
  if (!asmoptions.empty()) {
    PolicyOptionsParser p(asmoptions);
    std::string user, password;
    p.findValue("asmuser", user);
    p.findPasswordValue("asmpassword", password);
    backup_asm::setCredentials(user, password);
  }
  const std::string hostcred = text("hostappcredentials");
  if (!hostcred.empty()) {
    PolicyOptionsParser p(hostcred);
    p.findValue("appuser", hostAppUserName_);
    p.findPasswordValue("apppassword", hostAppEncPassword_);
    p.findPasswordValue("appothercredential", hostAppEncOtherCred_);
  }

  if (XmlCommand* apps = child(child(&root, "discover"), "applications"))
    for (XmlCommand* a = apps->children; a; a = a->next)
      if (a->name == "application") mountedappsxml_.push_back(a->serialize(false));
  // Only the first "app" counts here, but each "logmountmap" below adds the volumes of its own
  // first "app". Two such maps with 2 and 3 volumes leave 5 entries in logmountedvolsxml_.
  collectVols(child(&root, "applications"), mountedvolsxml_);
  for (XmlCommand* l = root.children; l; l = l->next)
    if (l->name == "logmountmap") collectVols(child(l, "applications"), logmountedvolsxml_);
  // The presence of the element is the whole signal for this flag and the next; attributes and
  // content are not looked at.
  mountReplaceRestore_ = child(&root, "mountreplacerestore") != nullptr;
  reprovisionMount_ = child(&root, "reprovision") != nullptr;
  RLOG(KELDORA_INFO, "mountedvolssize %d mountreplacerestore = %s reprovisionMount_ = %s logModelV2 = %s isRemount = %s",
       static_cast<int>(mountedvolsxml_.size()), yes(mountReplaceRestore_), yes(reprovisionMount_), yes(logModelV2_),
       yes(isRemount_));
  RLOG(KELDORA_INFO, "logmountedvolssize %d", static_cast<int>(logmountedvolsxml_.size()));

  restoreInitXml_ = request;
  ::mkdir(dirs().tmpDataDir().c_str(), 0755);
  if (connectorConfig().isEnabled(ConnectorConfig::REBOOT_REMOUNT)) {
    // A location mount unmounts its image before it ends: nothing of it is to be mounted
    // again after a reboot. One onto production volumes leaves them on the image's LUNs.
    const bool imageGoes = isLocationMount(*this) && !isRestoreMount() && !isRestoreMount3step();
    // A mount of type "log" is not kept for the re-mount either, whatever happens to its image.
    saveMountXml_ = policyOptionValue(policyoptions_, "quorvanetype") != "log" && !imageGoes;
    struct stat st;
    // A saved reply means that an earlier mount of this image stands with a full set of files. New
    // requests are then held in memory, so that a failure of this job does not overwrite that set.
    // The flag has to be settled before the first saveMountRequest() call below, which reads it.
    holdMountRequests_ =
        !backupName_.empty() &&
        ::stat((dirs().tmpDataDir() + "/" + backupName_ + "_restore-mount_response").c_str(), &st) == 0;
    // A replay after a reboot is left out because its requests come from the saved files
    // themselves.
    if (restoreOp_ == RestoreService::MOUNT && !rebootRemount_ && saveMountXml_) {
      // A mount the agent could not keep would be lost to the unmount and the re-mount.
      if (backupName_.empty())
        RLOG(KELDORA_WARN, "A mount without a backup name is not kept for the re-mount after a reboot");
      else if (saveMountRequest(request, "restore-init") != 0) {
        RLOG(KELDORA_WARN, "The request of %s could not be kept for the re-mount after a reboot", backupName_.c_str());
        return 5581;
      }
    }
  }
  // A mount (or a browse, which mounts the image for its session) writes down each step
  // it takes on the host, so that what it did, and only that, is undone when it does not
  // reply OK. So does a restore, for the image it mounts to copy from; it writes nothing
  // once it reaches the production volumes. A mount that restores onto production
  // volumes writes nothing from the start: its remount of those volumes must never be
  // undone. Both note the production volumes they unmount for a while, which a start
  // after a crash mounts again.
  if (restoreOp_ == RestoreService::MOUNT || restoreOp_ == RestoreService::FILEBROWSE ||
      restoreOp_ == RestoreService::RESTORE) {
    // The record is opened here, before any phase runs, so that no step on the host goes
    // unrecorded. A job that cannot get one is refused with 5581.
    mountRecord_ = mount_records::Record::open(jobName_, backupName_);
    if (!mountRecord_) {
      RLOG(KELDORA_WARN, "The mount of %s could not be recorded", backupName_.c_str());
      return 5581;
    }
    if (isRestoreMount() || isRestoreMount3step()) mountRecord_->quiet();
  }
  // An unmount removes the image's saved requests only once it has succeeded (final
  // reply), so that a failed unmount keeps the re-mount record.
  if (isRestoreMigrate() || isCloneMigrate()) {
    // The application string is never left empty: a migrate without a backup name gets the
    // placeholder text instead.
    if (session_) session_->setJobAppString(backupName_.empty() ? "dummyvalue" : backupName_);
  }
  // Without an application string the job is no older job of any other, but the
  // appliance's cancel still has to reach it.
  if (session_) session_->setCancellable(true);
  return 0;
}

// This and the next four tests combine the migrate type with the current operation. With
// migrateCancel set they are all false, and the job runs as an ordinary mount or unmount. The
// answer can change during the job, since setRestoreOperation() replaces the operation.
bool RestoreController::isRestoreMount() {
  return getMigrateType() == "restore" && restoreOp_ == RestoreService::MOUNT && !isMigrateCancel();
}
bool RestoreController::isRestoreMount3step() {
  return getMigrateType() == "restore3step" && restoreOp_ == RestoreService::MOUNT && !isMigrateCancel();
}
bool RestoreController::isCloneMount() {
  return getMigrateType() == "clone" && restoreOp_ == RestoreService::MOUNT && !isMigrateCancel();
}
bool RestoreController::isRestoreMigrate() {
  return getMigrateType() == "restore" && restoreOp_ == RestoreService::UNMOUNT && !isMigrateCancel();
}
bool RestoreController::isCloneMigrate() {
  return getMigrateType() == "clone" && restoreOp_ == RestoreService::UNMOUNT && !isMigrateCancel();
}
// "restore3step" is not counted here; code that has to cover it asks isRestoreMount3step() as
// well.
bool RestoreController::isMigrate() {
  return isRestoreMount() || isRestoreMigrate() || isCloneMount() || isCloneMigrate();
}

// An out-of-band restore answers true whatever the flag says; any other job depends on
// failOnMountError_ alone. An in-band restore without the flag thus gives false.
bool RestoreController::cleanupStateExists() {
  if (restoreOp_ == RestoreService::RESTORE && dataMovementType_ == OUTOFBAND) return true;
  if (failOnMountError_) {
    RLOG(KELDORA_INFO, "failOnMountError_ is set, cleaning up on failure");
    return true;
  }
  return false;
}

// PREPROCESS and FINISH_RESTORE get no object here, since run() handles them with methods of its
// own. A phase without an object counts as completed in configState() and runRestoreState(), so a
// missing entry is passed over silently.
int RestoreController::createStates() {
  RLOG(KELDORA_INFO, "Initializing restore controller's internal state objects \n");
  states_[RESTORE_PRECLEANUP].reset(new RestorePreCleanup(this));
  states_[INIT_VOLSETS].reset(new InitVolumeSets(this));
  states_[PREPARE_VOLSETS].reset(new PrepareVolumeSets(this));
  states_[PREPARE_FOR_PRERESTORE].reset(new PrepareAppsForRestore(this));
  states_[FILE_LEVEL_RESTORE].reset(new FileLevelRestore(this));
  createMountStates();
  return 0;
}

// The phases run in one fixed line with a single shortcut: a file recovery is done after
// FILE_LEVEL_RESTORE and goes straight to FINISH_RESTORE. A state that does not need to act for an
// operation is still visited and completes from its config().
RestoreController::PROCESSING_STATE RestoreController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return RESTORE_PRECLEANUP;
    case RESTORE_PRECLEANUP: return INIT_VOLSETS;
    case INIT_VOLSETS: return PREPARE_VOLSETS;
    case PREPARE_VOLSETS: return FILE_LEVEL_RESTORE;
    case FILE_LEVEL_RESTORE:
      return restoreOp_ == RestoreService::CATALOGRESTORE ? FINISH_RESTORE : PREPARE_FOR_PRERESTORE;
    case PREPARE_FOR_PRERESTORE: return MOUNT_MAPPED_VOLUMES;
    default:
      // The mount phases are stepped by adding one, so their enumerators must stay contiguous and
      // in running order, with a valid state directly after PROCESS_RESTORE_STATUS. Inserting a
      // value there changes the order of the job.
      if (processingState_ >= MOUNT_MAPPED_VOLUMES && processingState_ <= PROCESS_RESTORE_STATUS)
        return static_cast<PROCESSING_STATE>(processingState_ + 1);
      return FINISH_RESTORE;
  }
}

ExecutionResult RestoreController::configState(PROCESSING_STATE state, bool cleanup) {
  auto it = states_.find(state);
  return it == states_.end() ? ExecutionResult(COMPLETED, 0) : it->second->configFor(cleanup);
}

// Gives null for a phase without an object, so a caller has to check before using it.
RestoreState* RestoreController::state(PROCESSING_STATE s) const {
  auto it = states_.find(s);
  return it == states_.end() ? nullptr : it->second.get();
}

// config() decides whether there is work: only RUNNING leads on to enter(), and any other result
// ends the phase as it is. For a plain mount, FileLevelRestore returns COMPLETED with 0 from
// config(), so its enter() is never reached. What enter() returns is passed on too, including the
// RUNNING of an open browse session.
void RestoreController::runRestoreState(PROCESSING_STATE state, const char* entering) {
  auto it = states_.find(state);
  if (it == states_.end()) {
    processExecutionResult(ExecutionResult(COMPLETED, 0));
    return;
  }
  ExecutionResult r = it->second->config();
  if (!r.isRunning()) {
    processExecutionResult(r);
    return;
  }
  RLOG(KELDORA_INFO, "%s", entering);
  processExecutionResult(it->second->enter());
}

// True means that the failure has already gone to processExecutionResult(), so the caller must not
// run the phase or report a result again. `failure` is a log format with one %d for the code.
bool RestoreController::scriptFailed(const ExecutionResult& r, const char* failure) {
  if (!r.isFailed()) return false;
  RLOG(KELDORA_WARN, failure, r.getErrorCode());
  setErrorMsg(r.getErrorMsg());
  processExecutionResult(r);
  return true;
}

void RestoreController::run() {
  const bool inbandRestore = restoreOp_ == RestoreService::RESTORE && dataMovementType_ == INBAND;
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case RESTORE_PRECLEANUP: runRestoreState(RESTORE_PRECLEANUP, "Entering restorePreCleanup"); break;
    case INIT_VOLSETS:
      // The script runs first, and its failure keeps the volume sets from being initialised at
      // all.
      if (!scriptFailed(executeSuperScript("init"), "Executing SuperScript for phase init failed, error %d. Exiting..."))
        runRestoreState(INIT_VOLSETS, "Entering initVolumeSets ");
      break;
    case PREPARE_VOLSETS: runRestoreState(PREPARE_VOLSETS, "Entering prepareVolumeSets "); break;
    case FILE_LEVEL_RESTORE: runRestoreState(FILE_LEVEL_RESTORE, "Entering fileLevelRestore "); break;
    case PREPARE_FOR_PRERESTORE:
      // The order of the two conditions matters: for an in-band restore the first one is already
      // true, so the "pre" script is not started in this phase.
      if (inbandRestore ||
          !scriptFailed(executeSuperScript("pre"), "Executing SuperScript for phase pre failed, error %d. Exiting..."))
        runRestoreState(PREPARE_FOR_PRERESTORE, "Entering prepareForRestore");
      break;
    case FINISH_RESTORE: finishRestore(); break;
    default:
      if (processingState_ >= MOUNT_MAPPED_VOLUMES && processingState_ <= PROCESS_RESTORE_STATUS)
        runMountPhase(processingState_);
      // The file-level phase comes with its own state; until then it is skipped.
      else if (processingState_ > PREPARE_FOR_PRERESTORE && processingState_ <= PROCESS_RESTORE_STATUS)
        runRestoreState(processingState_, "Entering restore phase");
      break;
  }
}

// Creates and starts one restore service for each provider that supports restores. A provider that
// cannot create one is skipped without failing the job, but a service that does not start fails
// it. All options are set before the start. With no services at all the job still moves on to the
// next phase.
void RestoreController::preProcess() {
  for (ServiceProvider* p : providerList()) {
    if (!p || !p->isServiceSupported(ServiceProvider::RESTORE)) continue;
    RestoreService* s = nullptr;
    if (p->createRestoreService(&s, getBaseContext()) != 0 || !s) continue;
    s->setAuthUserName(authUserName_);
    s->setDataMovementOptions(policyoptions_);
    s->setRestoreOptions(restoreOptions_);
    s->setRestoreOptype(restoreOp_);
    s->setMountReplaceRestore(mountReplaceRestore_);
    s->setRemount(isRemount_);
    s->setPreserveCopy(preserveCopy_);
    s->setReprovisionMount(reprovisionMount_);
    s->setRebootRemount(rebootRemount_);
    s->setMigrateType(migrateType_);
    s->setMigrateCancel(migrateCancel_);
    s->setMigrateEnded(migrateEnded_);
    s->setLvmPvidChanged(lvmPvidChanged_);
    s->setSourceAppName(sourceAppName_);
    s->setTargetPath(targetPath_);
    if (logModelV2_) {
      s->setQuorvaneGeneration(2);
      s->setLogMountedVolumesXml(logmountedvolsxml_);
    }
    // Removing the option before adding it makes "true" replace whatever the request said. The
    // change is made in provisionOptions_ itself, while the script variables were already filled
    // from the request's values in processInput().
    if (isRestoreMount3step()) {
      provisionOptions_.remove("recover");
      provisionOptions_.add("recover", "true");
    }
    s->setProvisionOptions(provisionOptions_);
    s->setRestoreLocations(restoreLocations_);
    // An absent password is not decrypted, and the setter is then not called.
    if (!authEncPassword_.empty()) s->setAuthPassword(EncHelper::decodeDecryptAes256(authEncPassword_));
    s->setHostAppUserName(hostAppUserName_);
    s->setHostAppPassword(hostAppEncPassword_);
    s->setHostAppOtherCred(hostAppEncOtherCred_);
    s->setPowrOnVm(vmpoweron_);
    s->setMountedAppsXml(mountedappsxml_);
    s->setMountedVolsXml(mountedvolsxml_);
    s->setEnv(cse_.getSharableEnv());
    // The services started so far are waited for before the failure is reported. The new one joins
    // the list only after its start succeeded, so providerServices_, which the destructor stops,
    // holds started services only.
    if (!startJobService(s, providerName(p))) {
      waitServicesReady(providerServices_, clockWaitMilliseconds);
      failWithoutService(kErrServiceNotStarted);
      return;
    }
    providerServices_.push_back(s);
  }
  waitServicesReady(providerServices_, clockWaitMilliseconds);
  triggerStateChange();
}

void RestoreController::finishRestore() {
  if (ZjmEngineMessenger* m = engine()) m->makeOffline(false);
  // A final reply that said "failed" ends a failed job: its "abort" script runs.
  updateStatusAndQuit(static_cast<ACE_INT32>(finalReplyCode_));
}

// Without a record the answer is true and nothing is written; with one the caller gets the
// record's own answer.
bool RestoreController::handOverLiveVolumes(bool handedOver) {
  // A restore without a record has not started.
  return !mountRecord_ || mountRecord_->handOver(handedOver);
}

// On failure the production volumes come back first, then the "abort" script runs, so the script
// finds them after the attempt to mount them again. Both flags are cleared, which keeps a second
// call from repeating either step. A failing abort script changes the error text but not the code
// the job ends with. Code 0 goes straight to the base class.
void RestoreController::updateStatusAndQuit(ACE_INT32 code) {
  if (code != 0 && liveVolumesUnmounted_) {
    liveVolumesUnmounted_ = false;
    if (auto* remount = dynamic_cast<RemountLiveVolumes*>(state(REMOUNT_LIVE_VOLUMES))) remount->remountAfterFailure();
  }
  if (code != 0 && cse_.getSuperScriptEnabled()) {
    ExecutionResult r = executeSuperScript("abort");
    if (r.isFailed()) {
      setErrorMsg(r.getErrorMsg());
      RLOG(KELDORA_WARN, "RestoreController: Executing 'abort' SuperScript failed with %d error", r.getErrorCode());
    }
    cse_.setSuperScriptEnabled(false);
  }
  SessionAgentController::updateStatusAndQuit(code);
}

// Stands in for KDR_JOBTYPE when the script settings carry no op name. File browse, file recovery
// and unknown operations all give "restore_job".
std::string RestoreController::getJobTypeString() const {
  switch (restoreOp_) {
    case RestoreService::MOUNT: return "mount";
    case RestoreService::UNMOUNT: return "unmount";
    case RestoreService::RESTORE: return "restore";
    default: return "restore_job";
  }
}

// Builds the variables afresh for each phase, since the phase name and the mount points change
// between calls. KDR_JOBTYPE is normally the op name itself, but "promote", and "restore" with
// migrate type "clone", are both shown to the scripts as "clone".
std::map<std::string, std::string> RestoreController::scriptEnvironment(const std::string& phase) {
  std::map<std::string, std::string> env;
  const std::string& op = cse_.opname();
  if (op.empty())
    env["KDR_JOBTYPE"] = getJobTypeString();
  else if ((op == "restore" && migrateType_ == "clone") || op == "promote")
    env["KDR_JOBTYPE"] = "clone";
  else
    env["KDR_JOBTYPE"] = op;
  if (!multiRestoreOpName_.empty()) env["KDR_MULTI_OPNAME"] = opName_;
  if (mountReplaceRestore_) env["KDR_MOUNT_REPLACERESTORE"] = "true";
  if (reprovisionMount_) env["KDR_MOUNT_REPROVISION"] = "true";
  if (multiRestoreEnd_) env["KDR_MULTI_END"] = "true";
  if (rebootRemount_) env["KDR_MOUNT_REMOUNT_REBOOT"] = "true";
  if (isRemount_) env["KDR_MOUNT_REMOUNT"] = "true";
  env["KDR_JOBNAME"] = jobName_;
  env["KDR_PHASE"] = phase;
  const std::string type = policyOptionValue(policyoptions_, "quorvanetype");
  if (!type.empty()) {
    env["KDR_QUORVANE_TYPE"] = type;
    env["KDR_DB_BACKUP_TYPE"] = type;
  }
  getVolMapEnv(env, phase);
  return env;
}

// Without scripts the phase counts as completed, so callers need no check of their own. A failed
// run has its message reworded by getSsResult(), which adds the phase and the job state.
ExecutionResult RestoreController::executeSuperScript(const std::string& phase) {
  if (!cse_.getSuperScriptEnabled()) return ExecutionResult(COMPLETED, 0);
  // A "log" job whose op is exactly "mount" or "unmount" runs no script unless appaware is set.
  // This holds for every phase, "abort" included, but not for "scrub-mount" or "scrub-unmount".
  if (quorvaneType_ == "log" && (opName_ == "unmount" || opName_ == "mount") && !appAware_) {
    RLOG(KELDORA_INFO, "%s - No-op for log backup during unmount, where appaware is false", "executeSuperScript");
    return ExecutionResult(COMPLETED, 0);
  }
  ExecutionResult r = cse_.executeScripts(phase, scriptEnvironment(phase), engine());
  RLOG(KELDORA_INFO, "restore-mount script message %s", r.getErrorMsg().c_str());
  if (r.isFailed()) return getSsResult(r.getErrorCode(), phase, r.getErrorMsg());
  return r;
}

void RestoreController::getVolMapEnv(std::map<std::string, std::string>& env, const std::string& phase) {
  const bool unmount = multiRestoreOpName_ == "unmount" || multiRestoreOpName_ == "scrub-unmount";
  const bool late = phase == "post" || phase == "final";
  // Mount points are passed only while they should exist: to a mount in "post" and "final", to an
  // unmount in the phases before those. A mount gets none in "pre" and an unmount none in "post".
  // "abort" counts as an early phase, so there only an unmount gets them.
  if (unmount == late) return;
  std::vector<RestoreVolumeMetadataMap> maps;
  for (auto& set : restoreTargets_) {
    std::vector<RestoreVolumeMetadataMap> one;
    // The maps fetched up to an error are still used, including what the failing set delivered;
    // the sets after it are left out, and the script runs all the same.
    const int rc = set->fetchRestoreVolumeMetadataMaps(one);
    maps.insert(maps.end(), one.begin(), one.end());
    if (rc != 0) break;
  }
  std::string points;
  // Each point is followed by a semicolon, the last one too: "/a" and "/b" become "/a;/b;".
  for (const RestoreVolumeMetadataMap& m : maps) {
    const std::string mp = m.getCurrentVolMeta().getMountPoint();
    if (!unmount) {
      points += mp + ";";
      continue;
    }
    // For an unmount the map holds the mount point from the time of the backup, while the scripts
    // need the present one, which the request's "vol" entries supply. For "/data", an entry with
    // backedupmountpoint "/data" and mountedmountpoint "/mnt/data" adds "/mnt/data;". The first
    // match wins, entries that do not parse are passed over, and a point without a match is only
    // logged.
    bool found = false;
    for (const std::string& text : mountedvolsxml_) {
      XmlCommandPtr v(XmlCommand::deserialize(text));
      if (!v || v->optValue("backedupmountpoint", "") != mp) continue;
      const std::string mounted = v->optValue("mountedmountpoint", "");
      RLOG(KELDORA_INFO, "Translating mountpoint %s to %s for script env", mp.c_str(), mounted.c_str());
      points += mounted + ";";
      found = true;
      break;
    }
    if (!found) RLOG(KELDORA_WARN, "Failed to find mountedmap for %s", mp.c_str());
  }
  // The variable is set even when nothing was found, so in these phases a script sees an empty
  // value rather than a missing one.
  env.emplace("KDR_MOUNT_POINTS", points);
}

// The error code stays as the script gave it; the new text goes to the log and into the result,
// from where scriptFailed() and updateStatusAndQuit() copy it into the job's error message.
ExecutionResult RestoreController::getSsResult(int code, const std::string& phase, const std::string& message) {
  const std::string text =
      "Superscript execution failed for '" + phase + "' phase. Current state " + currJobState_ + ": " + message;
  RLOG(KELDORA_WARN, "%s, error %d", text.c_str(), code);
  ExecutionResult r(code == 0 ? COMPLETED : FAILED, code);
  r.setErrorMsg(text);
  return r;
}

std::string RestoreController::getFullErrorMsg() {
  return combinedErrorText(getErrorMsg(), providerServices_);
}

std::string RestoreController::getFullWarningMsg() { return combinedWarningText(getWarningMsg(), providerServices_); }

// Collecting also clears the events in each service, in the volume manager and in this object, so
// that an event is reported in one reply only. A second call straight afterwards returns just what
// has happened since.
std::vector<HostEvent> RestoreController::getFullHostEvents() {
  std::vector<HostEvent> events = getHostEvents();
  for (RestoreService* s : providerServices_) {
    for (const HostEvent& e : s->getHostEvents()) events.push_back(e);
    s->clearHostEvents();
  }
  for (const HostEvent& e : vdsManager().getJobEvents(jobName_)) events.push_back(e);
  vdsManager().clearJobEvents(jobName_);
  clearHostEvents();
  return events;
}

// The caller owns the returned command. Building a reply uses up the pending host events, so a
// frame that is built but not sent loses them.
XmlCommand* RestoreController::replyFrame(const std::string& name, unsigned code) {
  // A step that failed once the appliance cancelled the job failed because of the cancel
  // (its script or RMAN run was ended): the appliance is told so; the step's own words
  // stay in the error text.
  if (code != 0 && session_ && session_->isCancelRequested()) code = 5140;
  XmlCommand* x = new XmlCommand(name, 0u);
  const std::vector<HostEvent> events = getFullHostEvents();
  if (!events.empty()) x->addHostEvent("events", events);
  x->addAttr("value", code == 0 ? "OK" : "failed");
  x->addAttr("warningmessage", getFullWarningMsg());
  if (code != 0) {
    // "message" is the standard text for the code, while "errormessage" holds the job's own words.
    // A step that failed with 1 after a cancel request therefore carries errorcode 5140 and the
    // matching message, next to the error text of the step itself.
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x->addAttr("errorcode", static_cast<uint32_t>(code));
    x->addAttr("errormessage", getFullErrorMsg());
  }
  return x;
}

// Only the log gets the masked text; the engine is sent the full reply. `logFormat` must hold one
// %s. Without an engine connection the result is -1, and a mount is not kept: its record stays for
// undoUnfinishedMount().
int RestoreController::sendStateReply(const XmlCommand& reply, const char* logFormat) {
  const std::string text = reply.serialize(false);
  RLOG(KELDORA_INFO, logFormat, masked(text).c_str());
  ZjmEngineMessenger* m = engine();
  const int rc = m ? m->send(text, nullptr, nullptr, true) : -1;
  // The appliance was told the image is mounted: the mount stands from now on. The final
  // reply's state keeps it once the reply is saved for the re-mount.
  if (rc == 0 && processingState_ != PROCESS_RESTORE_STATUS && restoreOp_ == RestoreService::MOUNT &&
      reply.name == "restore-mount" && reply.optValue("value", "") == "OK")
    keepMount();
  return rc;
}

// Dropping the record after keep() is what makes the destructor leave the mount alone. A second
// call finds no record and does nothing.
void RestoreController::keepMount() {
  if (!mountRecord_) return;
  mountRecord_->keep();
  mountRecord_.reset();
}

// The new operation is stored first because isRestoreMount() and isRestoreMount3step() read it to
// choose how the record goes on. A change between mount, browse and restore that touches no
// production mount leaves the record as it was.
void RestoreController::setRestoreOperation(RESTORE_OPTYPE op) {
  restoreOp_ = op;
  if (!mountRecord_) return;
  // A job that turned into a mount onto production volumes writes only those; one that
  // turned into an unmount or a recovery records nothing further.
  if (isRestoreMount() || isRestoreMount3step())
    mountRecord_->quiet();
  else if (op != RestoreService::MOUNT && op != RestoreService::FILEBROWSE && op != RestoreService::RESTORE)
    mountRecord_->pause();
}

// `name` is the suffix of the saved file: "restore-init" for image IMG1 ends up as
// IMG1_restore-init. A held request returns 0 although nothing is on disk yet;
// writeRemountRecord() writes it later. A failed save is remembered, so that the image is not
// recorded later with one of its requests missing.
int RestoreController::saveMountRequest(const std::string& text, const std::string& name) {
  if (holdMountRequests_) {
    heldMountRequests_.emplace_back(name, text);
    return 0;
  }
  const int rc = saveReqToFile(text, backupName_, name);
  if (rc != 0) mountRequestLost_ = true;
  return rc;
}

// Completes the image's set of files once the mount has its reply. The held requests go in first
// and the reply last, because the reply is what marks an image as saved, both to processInput()
// and to the re-mount service. The first failure stops the adding and discards the record, and its
// code is returned; a request lost earlier gives 5581 before anything is added.
int RestoreController::writeRemountRecord(const std::string& reply, BaseAgentController::SavedFiles& record) {
  const std::string folder = dirs().tmpDataDir() + "/" + backupName_ + "_";
  int rc = mountRequestLost_ ? 5581 : 0;
  for (const auto& r : heldMountRequests_)
    if (rc == 0) rc = record.add(r.second, folder + r.first);
  if (rc == 0) rc = record.add(reply, folder + "restore-mount_response");
  if (rc != 0) {
    record.discard();
    RLOG(KELDORA_WARN, "The mount of %s is not kept for the re-mount after a reboot", backupName_.c_str());
    // This mount's own commands, without their reply, would only be taken away by the next
    // start; the commands of an earlier mount that stands stay.
    if (!holdMountRequests_)
      for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount"})
        ::unlink((dirs().tmpDataDir() + "/" + backupName_ + suffix).c_str());
  }
  return rc;
}

// To be called before a restore first touches the production volumes, so that a later undo covers
// the image mounted for copying and not the restored volumes. For other operations it does
// nothing.
void RestoreController::leaveProductionUnrecorded() {
  if (mountRecord_ && restoreOp_ == RestoreService::RESTORE) mountRecord_->quiet();
}

// Settles a record that is still open when the job ends: it is undone at once for a browse, a
// restore or a production mount, and left on disk for an ordinary mount. No record means that the
// mount was kept or that the job never opened one, as with an unmount.
void RestoreController::undoUnfinishedMount() {
  if (!mountRecord_) return;
  // Moving the record out empties the member, so a repeated call finds nothing left to undo.
  std::shared_ptr<mount_records::Record> record = std::move(mountRecord_);
  // A browse session's mounts are its own: they go with it, and so does the image that a
  // restore copied from.
  if (restoreOp_ == RestoreService::FILEBROWSE || restoreOp_ == RestoreService::RESTORE) {
    // The early return skips the removal of saved requests below, as processInput() saves a
    // request only for a mount.
    record->undo();
    return;
  }
  if (isRestoreMount() || isRestoreMount3step()) {
    // A mount onto production volumes writes down only the production volumes it took
    // down, which its failure has mounted again: what is still down comes back now, and
    // the record goes, for no unmount or later start to mount them over their owner.
    record->undo();
  } else {
    // A mount that did not reply OK leaves what it mounted to the image's unmount; its
    // record stays for that unmount or the next start to undo.
    record->pause();
    RLOG(KELDORA_INFO, "The mount of %s did not reply OK; what it did is undone by its unmount or the next start",
         backupName_.c_str());
  }
  // Saved requests that no reply completes would be acted on by the next start.
  const std::string folder = dirs().tmpDataDir() + "/" + backupName_;
  struct stat st;
  // The requests stay in two cases: a replay after a reboot is running from these very files, and
  // an existing reply shows that they belong to an earlier mount that still stands. Without a
  // backup name there are no files to remove.
  if (backupName_.empty() || rebootRemount_ || ::stat((folder + "_restore-mount_response").c_str(), &st) == 0) return;
  for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount"}) ::unlink((folder + suffix).c_str());
}
