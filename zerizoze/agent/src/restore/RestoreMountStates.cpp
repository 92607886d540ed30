/*
 * Carries out the middle and final phases of a mount, restore or unmount job, from mounting the
 * image to the last reply. runMountPhase picks a state, asks its config() whether the operation
 * needs it, and runs enter(), which has the provider services do the work and answers the
 * appliance. A state that has to hear back starts waiting, and its onInput goes through
 * takeCommand, which ends the wait and hands the result to the controller. The states share the
 * controller: its last result turns the unmount of the image into cleanup, and its flags record
 * whether production volumes are held unmounted or handed over. Production has to be unmounted and
 * handed over before the appliance writes it, and taken back before it is mounted again.
 */
#include "zerizoze/agent/src/restore/RestoreMountStates.h"

#include <algorithm>
#include <memory>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/MountRecords.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/LiveVolumeGroup.h"
#include "framework/src/volumes/RestoreStagingVolume.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/backup/JobReplyParts.h"

#define RLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

typedef RestoreService RS;

const int kJobCanceled = 5140;
const int kErrSaveToFile = 5581;
const int kErrUnmountProduction = 5059;
const char kNotKeptForRemount[] =
    "The image is mounted, but it will not be mounted again after a reboot: the agent could not save the mount.";

// Without a session nothing counts as cancelled, and a session without an engine messenger is
// judged by its cancel request alone. With a messenger, a job-end flag or a lost connection counts
// as well.
bool cancelledOrOrphaned(SessionContext* session) {
  if (!session) return false;
  ZjmEngineMessenger* engine = session->getEngineMessenger();
  return session->isCancelRequested() || (engine && (engine->isJobEndFlag() || !engine->isOnline()));
}

ConnectorConfig& connectorConfig() { return KeldoraSingleton<ConnectorConfig>::ref(); }
AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

bool isOutOfBandRestore(const RestoreController& rc) {
  return rc.getRestoreOperation() == RS::RESTORE && rc.getDataMovementType() == OUTOFBAND;
}
bool isInBandRestore(const RestoreController& rc) {
  return rc.getRestoreOperation() == RS::RESTORE && rc.getDataMovementType() == INBAND;
}

// A restore, or a mount that restores: production volumes are unmounted and mounted
// again around it.
bool touchesProduction(RestoreController& rc) {
  return rc.getRestoreOperation() == RS::RESTORE || rc.isRestoreMount();
}

// The first element of a map text, or null when it does not parse.
XmlCommand* parsedMap(const std::string& text) {
  XmlCommand* x = text.empty() ? nullptr : XmlCommand::deserialize(text);
  // An element without a name is freed here and treated like text that does not parse. Otherwise
  // the pointer belongs to the caller, who puts it into a reply or another element.
  if (x && x->name.empty()) {
    delete x;
    return nullptr;
  }
  return x;
}

// "rebalancecompleted" or "migrateended" of the first service that reports either;
// within one service a finished rebalance wins.
void addMigrationFlags(XmlCommand& reply, const std::vector<RestoreService*>& services) {
  // Service order comes before the kind of flag: if the first service reports an ended migration
  // and the second a finished rebalance, the reply says "migrateended".
  for (RestoreService* s : services) {
    if (s->getRebalanceCompleted()) {
      reply.addAttr("rebalancecompleted", "yes");
      return;
    }
    if (s->getMigrateEnded()) {
      reply.addAttr("migrateended", "yes");
      return;
    }
  }
}

// RUNNING from a config() means that the state is to be entered, COMPLETED that the operation
// skips it and the job goes on as if it had finished.
ExecutionResult runIf(bool b) { return ExecutionResult(b ? RUNNING : COMPLETED, 0); }

// Visits direct children only, and a null parent gives no calls, so lookups can be nested without
// testing each level. The next pointer is read after the callback, which therefore must not remove
// or free the child it was given.
template <class Each>
void eachChild(XmlCommand* parent, const char* name, Each each) {
  for (XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->name == name) each(*c);
}

}  // namespace

bool isLocationMount(const RestoreController& rc) {
  // Such a mount differs from a plain one in two ways: state 7 sends the volume map and waits for
  // the appliance's "restore-unmount", and state 11 unmounts the image even when nothing failed.
  return rc.getRestoreOperation() == RS::MOUNT && rc.getRestoreLocations().isValid() && !rc.isLogMount();
}

// ---------------------------------------------------------------------------------------
// The controller's side: the states and their wrappers

void RestoreController::createMountStates() {
  // Each state keeps a pointer to this controller. runMountPhase dereferences the slot straight
  // away, so these have to be filled before the first phase runs.
  states_[MOUNT_MAPPED_VOLUMES].reset(new MountMappedVolumes(this));
  states_[UNMOUNT_LIVE_VOLUMES].reset(new UnmountLiveVolumes(this));
  states_[RESTORE_LIVE_VOLUMES].reset(new RestoreLiveVolumes(this));
  states_[REMOUNT_LIVE_VOLUMES].reset(new RemountLiveVolumes(this));
  states_[UNMOUNT_MAPPED_VOLUMES].reset(new UnmountMappedVolumes(this));
  states_[CLEANUP_POSTRESTORE].reset(new CleanupPostRestore(this));
  states_[PROCESS_RESTORE_STATUS].reset(new ProcessRestoreStatus(this));
}

// Runs one phase and passes its result to processExecutionResult, with the scripts placed around
// it: "pre" before an in-band job touches production, "post" once the operation's main work is
// done, "final" before the last reply.
void RestoreController::runMountPhase(PROCESSING_STATE s) {
  RestoreState& st = *states_[s];
  const bool inband = isInBandRestore(*this);
  const char* postFailed = "Executing SuperScript for phase post failed, error %d. Exiting...";
  // The state's result, or the "post" script's failure in its place.
  auto withPost = [&](const ExecutionResult& r, bool wanted) {
    // A waiting state has not failed either, so for a location mount the script runs while the
    // state already waits for the appliance's command.
    if (wanted && !r.isFailed()) {
      const ExecutionResult script = executeSuperScript("post");
      if (script.isFailed()) {
        // enter() may have started a wait. It is ended before the script's failure is reported, so
        // that the state does not go on waiting in a job that has failed.
        st.stopWaiting();
        scriptFailed(script, postFailed);
        return;
      }
    }
    processExecutionResult(r);
  };
  auto configured = [&](const ExecutionResult& r, const char* entering) {
    // A result other than RUNNING is passed through untouched: a skipped state stays COMPLETED and
    // enter() is not called.
    if (!r.isRunning()) return r;
    RLOG(KELDORA_INFO, "%s", entering);
    return st.enter();
  };
  switch (s) {
    case MOUNT_MAPPED_VOLUMES: {
      const ExecutionResult c = st.config();
      // Returns without going through withPost. A mount that restores has the operation MOUNT but
      // skips this state, and would otherwise run its "post" script before production has been
      // restored.
      if (!c.isRunning()) {
        processExecutionResult(c);
        return;
      }
      withPost(configured(c, "Entering mountMappedVolumes"), restoreOp_ == RestoreService::MOUNT);
      return;
    }
    case UNMOUNT_LIVE_VOLUMES:
      leaveProductionUnrecorded();
      if (inband &&
          scriptFailed(executeSuperScript("pre"), "Executing SuperScript for phase pre failed, error %d. Exiting..."))
        return;
      // An in-band job cancelled by now, or whose appliance is gone, has not touched
      // production: it ends before the unmount, since nobody would write to the volumes.
      if (inband && cancelledOrOrphaned(getSessionContext())) {
        RLOG(KELDORA_WARN, "UnmountLiveVolumes: the job was cancelled before the live volumes were unmounted");
        processExecutionResult(ExecutionResult(FAILED, kJobCanceled));
        return;
      }
      runRestoreState(s, "Entering unmountLiveVolumes");
      return;
    case RESTORE_LIVE_VOLUMES: runRestoreState(s, "Entering restoreLiveVolumes"); return;
    case REMOUNT_LIVE_VOLUMES: withPost(configured(st.config(), "Entering remountLiveVolumes"), inband); return;
    case UNMOUNT_MAPPED_VOLUMES: {
      RLOG(KELDORA_INFO, "Checking unmountMappedVolumes");
      // Read before the state runs, since the failure of the previous state is what makes this
      // phase a cleanup. A cleanup runs no "post" script; an in-band restore is left out too
      // because its script runs after state 10.
      const bool cleanup = getLastStateExecResult().isFailed();
      const ExecutionResult r = configured(st.configFor(cleanup), "Entering unmountMappedVolumes");
      withPost(r, !cleanup && (restoreOp_ == RestoreService::UNMOUNT ||
                               (restoreOp_ == RestoreService::RESTORE && dataMovementType_ != INBAND)));
      return;
    }
    case CLEANUP_POSTRESTORE: runRestoreState(s, "Entering cleanupPostRestore "); return;
    case PROCESS_RESTORE_STATUS: {
      const ExecutionResult script = executeSuperScript("final");
      if (!script.isFailed()) {
        runRestoreState(s, "Entering processRestoreStatus ");
        return;
      }
      RLOG(KELDORA_WARN, "Executing SuperScript for phase final failed, error %d. Exiting...", script.getErrorCode());
      // Set before the failure reply is built below, so that the script's message is already with
      // the controller by then.
      setErrorMsg(script.getErrorMsg());
      // The appliance waits for the final reply: it says why the job ends. A cleanup that
      // follows replies itself when it fails.
      if (st.config().isRunning() && !cleanupStateExists())
        static_cast<ProcessRestoreStatus&>(st).sendFailure(static_cast<unsigned>(script.getErrorCode()));
      processExecutionResult(script);
      return;
    }
    default: return;
  }
}

// ---------------------------------------------------------------------------------------
// Shared steps

void CommandWaitState::takeCommand(const std::string& text, const char* inputLine, const char* accepted,
                                   const std::function<void(XmlCommand&)>& take) {
  RLOG(KELDORA_INFO, inputLine, RestoreController::masked(text).c_str());
  // The command has arrived, so the timer and its link to the dispatcher go first, before the text
  // is even parsed.
  if (hbtimer) {
    hbtimer->cancelTimer();
    if (eventDispatcher) hbtimer->detachEventObserver(eventDispatcher.get());
  }
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  // Two refusals are told apart: 5001 for text that does not parse, 5028 for a command other than
  // the accepted one. State 7 accepts "restore-unmount", so a "restore-mount" there ends it as
  // FAILED with 5028 and `take` is not called.
  int code = 0;
  if (!cmd)
    code = 5001;
  else if (cmd->name != accepted)
    code = 5028;
  if (code == 0) {
    rc_->setCurrJobState(cmd->name);
    if (take) take(*cmd);
  }
  // The wait ends before the result is handed on, for a refused command as well, so a failed state
  // is not left waiting for a second one.
  stopWaiting();
  rc_->processExecutionResult(code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code));
}

int CommandWaitState::everyService(const char* failure,
                                   const std::function<int(RestoreService&, AsyncEvent<ExecutionContext>*)>& step) {
  // `failure` has to be a format with a single integer, since the code is its only argument. The
  // failure is just logged here; the caller decides whether further steps run.
  const int rc = fanOut(step);
  if (rc != 0) RLOG(KELDORA_WARN, failure, rc);
  return rc;
}

XmlCommand* CommandWaitState::mapReply(const char* name, unsigned& code) {
  std::string map;
  // `code` is changed in place: if the volume maps cannot be read, the reply becomes a failure and
  // the caller's later sendReply sees the same code. A code that is already set skips the lookup.
  // The reply returned is for sendReply to free.
  if (code == 0) {
    uint32_t size = 0;
    code = static_cast<unsigned>(rc_->getMountedVolMaps(map, size));
  }
  XmlCommand* reply = rc_->replyFrame(name, code);
  if (code == 0) reply->addChild(parsedMap(map));
  return reply;
}

int CommandWaitState::sendReply(XmlCommand* reply, unsigned code, const char* logFormat) {
  // Takes over the reply and frees it on every path.
  std::unique_ptr<XmlCommand> owned(reply);
  const int sent = rc_->sendStateReply(*owned, logFormat);
  // Zero means that a success was reported and sent. A failure that went out without trouble still
  // gives 1 (code 5059, sent 0), which is how the enter() methods end as FAILED after telling the
  // appliance.
  return sent != 0 || code != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// State 7: the image's volumes and applications mounted

ExecutionResult MountMappedVolumes::config() {
  // An out-of-band restore needs the image mounted here as the source of its copy. An in-band
  // restore skips the state, and so does a mount that restores, whose volumes are dealt with in
  // state 9.
  return runIf(isOutOfBandRestore(*rc_) || (rc_->getRestoreOperation() == RS::MOUNT && !rc_->isRestoreMount()));
}

int MountMappedVolumes::prepareVolumesForMigration() {
  if (!rc_->isCloneMount()) return 0;
  return everyService("MountMappedVolumes: Failed to prepare volumes for migration, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.prepareVolumesForMigration(e); });
}

int MountMappedVolumes::mountVolumes() {
  return everyService("MountMappedVolumes: Failed to mount mapped volumes, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.mountMappedVolumes(e); });
}

int MountMappedVolumes::mountApplications() {
  // An out-of-band restore copies from volumes only, so no application of the image is mounted,
  // and unmountApplications has none to take down later.
  if (isOutOfBandRestore(*rc_)) return 0;
  const std::vector<DiskMapDetails> lunMaps = rc_->getLunMaps();
  const int rc = everyService(
      "MountMappedVolumes: Failed to mount applications, err %d",
      [&](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.mountMappedApplications(e, lunMaps); });
  // The services' slot is added to this state's own statistics, which go into the reply of a
  // location mount. After a failure nothing is added.
  if (rc == 0)
    for (RestoreService* s : rc_->getProviderServices()) stats[16] += s->getStats()[16];
  return rc;
}

// The first failing step keeps the later ones from running, but its code still goes to
// sendXmlResponse, so the appliance hears of it from here.
ExecutionResult MountMappedVolumes::enter() {
  int rc = prepareVolumesForMigration();
  if (rc == 0) rc = mountVolumes();
  if (rc == 0) rc = mountApplications();
  const int result = sendXmlResponse(static_cast<unsigned>(rc));
  if (result != 0) return ExecutionResult(FAILED, 1);
  return isLocationMount(*rc_) ? startWaiting() : ExecutionResult(COMPLETED, 0);
}

int MountMappedVolumes::sendXmlResponse(unsigned code) {
  const bool location = isLocationMount(*rc_);
  // Success is silent for a plain mount or a restore, because the job's final reply comes later. A
  // location mount answers now, since the appliance needs the map before it sends the next
  // command.
  if (!location && code == 0) return 0;
  // The names follow the operation: a failed mount answers "restore-mount", a failed out-of-band
  // restore "restore-unmount".
  const char* name = location || rc_->getRestoreOperation() == RS::MOUNT ? "restore-mount" : "restore-unmount";
  XmlCommand* reply = location ? mapReply(name, code) : rc_->replyFrame(name, code);
  if (location) reply->addChild(job_reply::statsElement(stats, "MountMappedVolumes"));
  return sendReply(reply, code, "MountMappedVolumes: Sending XML response to ZJM engine: %s ");
}

void MountMappedVolumes::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  takeCommand(text, "MountMappedVolumes: Received ZJMEngine response : %s ", "restore-unmount");
}

// ---------------------------------------------------------------------------------------
// State 8: production volumes unmounted

ExecutionResult UnmountLiveVolumes::config() { return runIf(touchesProduction(*rc_)); }

int UnmountLiveVolumes::unmountVolumes() {
  RLOG(KELDORA_INFO, "UnmountLiveVolumes: unmounting live volumes ");
  return everyService("UnmountLiveVolumes: Failed to unmount live volumes, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.unmountLiveVolumes(e); });
}

int UnmountLiveVolumes::exportVolumes() {
  return everyService("UnmountLiveVolumes: Failed to export live volumes, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.exportLiveVolumes(e); });
}

// Out of band a success moves on without a reply, as the agent itself does the copying. Otherwise
// the reply goes out and the state waits until the appliance sends "restore-mount". Each step
// below depends on the code of the one before it.
ExecutionResult UnmountLiveVolumes::enter() {
  int rc = 0;
  // In band the appliance writes production once it has the reply: a request whose maps
  // name no volume of the image has had nothing on this host stopped or unmounted for
  // that, and gets no OK.
  if (isInBandRestore(*rc_) && rc_->getRestoreVolSets().empty()) {
    RLOG(KELDORA_WARN, "UnmountLiveVolumes: the request names no volume of the image");
    rc_->setErrorMsg("The request names no volume of the image to restore");
    rc = kErrUnmountProduction;
  }
  if (rc == 0) rc = unmountVolumes();
  // These jobs hold production volumes unmounted until state 10 mounts them again.
  if (rc == 0 && (rc_->isRestoreMount() || isInBandRestore(*rc_))) rc_->setLiveVolumesUnmounted(true);
  // A volume still imported here (a pool that would not export) writes on under the
  // appliance's writes: the appliance is told, and the failure brings production back.
  if (rc == 0 && rc_->getDataMovementType() == INBAND) rc = exportVolumes();
  if (rc_->getDataMovementType() == OUTOFBAND) {
    if (rc == 0) return ExecutionResult(COMPLETED, 0);
    // The specific code goes to the appliance in the reply; the state's own result carries only 1.
    sendXmlResponse(static_cast<unsigned>(rc));
    return ExecutionResult(FAILED, 1);
  }
  // In band the appliance writes the volumes as soon as it has the reply, and a kill may
  // come right after it: written down first, so that no start mounts them under its writes.
  const bool handOver = rc == 0 && isInBandRestore(*rc_);
  if (handOver && !rc_->handOverLiveVolumes(true)) {
    RLOG(KELDORA_WARN, "UnmountLiveVolumes: the hand-over of the live volumes could not be written down");
    // The hand-over is taken back because rc now turns the reply into a failure: the appliance
    // gets no OK, so the volumes stay this host's to mount.
    rc_->handOverLiveVolumes(false);
    rc = kErrSaveToFile;
  }
  // Zero is possible only for a zero code that was really sent, so the services learn of the
  // hand-over after the OK has gone and not before.
  if (sendXmlResponse(static_cast<unsigned>(rc)) == 0) {
    if (rc == 0)
      for (RestoreService* s : rc_->getProviderServices()) s->setLiveVolumesHandedOver();
    return startWaiting();
  }
  // The OK did not get through, so the appliance was not given the volumes and the written
  // hand-over must not keep them from being mounted. If writing it failed, rc is set and it has
  // been withdrawn already.
  if (handOver && rc == 0) rc_->handOverLiveVolumes(false);
  return ExecutionResult(FAILED, 1);
}

int UnmountLiveVolumes::sendXmlResponse(unsigned code) {
  return sendReply(rc_->replyFrame("restore-unmount", code), code,
                   "UnmountLiveVolumes: Sending XML response to ZJM engine: %s ");
}

void UnmountLiveVolumes::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  takeCommand(text, "UnmountLiveVolumes: Received ZJMEngine response : %s ", "restore-mount", [this](XmlCommand& cmd) {
    // The appliance has written the volumes and gives them back: ours to mount again,
    // also for a start after a crash.
    if (isInBandRestore(*rc_)) rc_->handOverLiveVolumes(false);
    const std::string options = cmd.optValue("restoreoptions", "");
    std::vector<std::string> maps;
    eachChild(&cmd, "logmountmap", [&](XmlCommand& l) {
      // Takes the first "applications" of each "logmountmap" and the first "app" in it, the
      // nesting that getMountedVolMaps writes. Two maps with 2 and 1 volumes give 3 entries; a
      // missing level leaves a null pointer, for which eachChild does nothing.
      XmlCommand* apps = nullptr;
      eachChild(&l, "applications", [&](XmlCommand& a) { apps = apps ? apps : &a; });
      XmlCommand* app = nullptr;
      eachChild(apps, "app", [&](XmlCommand& a) { app = app ? app : &a; });
      eachChild(app, "vol", [&](XmlCommand& v) { maps.push_back(v.serialize(false)); });
    });
    RLOG(KELDORA_INFO, "UnmountLiveVolumes::onInput - logmountedvolssize %d", static_cast<int>(maps.size()));
    // This runs inside takeCommand ahead of processExecutionResult, so every service has the
    // options and log volumes before the controller learns that the state is done.
    for (RestoreService* s : rc_->getProviderServices()) {
      s->setRestoreOptions(options);
      s->setLogMountedVolumesXml(maps);
    }
  });
}

// ---------------------------------------------------------------------------------------
// State 9: production data brought back

ExecutionResult RestoreLiveVolumes::config() { return runIf(isOutOfBandRestore(*rc_) || rc_->isRestoreMount()); }

int RestoreLiveVolumes::restoreVolumes() {
  RLOG(KELDORA_INFO, "RestoreLiveVolumes: restoring live volumes ");
  // A mount that restores prepares its volumes for migration here, because state 7, where clone
  // mounts do it, is skipped for it. An out-of-band restore copies from the staging volumes
  // instead.
  const bool migrate = rc_->isRestoreMount();
  return everyService("RestoreLiveVolumes: Failed to restore live volumes , err %d",
                      [migrate](RestoreService& s, AsyncEvent<ExecutionContext>* e) {
                        return migrate ? s.prepareVolumesForMigration(e) : s.syncLiveVolumesFromStagingVolumes(e);
                      });
}

int RestoreLiveVolumes::restoreApplications() {
  RLOG(KELDORA_INFO, "RestoreLiveVolumes: restoring production applications ");
  return everyService("RestoreLiveVolumes: Failed to restore production applications, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.restoreApplications(e); });
}

// Applications are restored only on volumes that came back without an error. After a success the
// out-of-band restore waits for "restore-unmount", while a mount that restores goes straight on.
ExecutionResult RestoreLiveVolumes::enter() {
  int rc = restoreVolumes();
  if (rc == 0) rc = restoreApplications();
  const int result = sendXmlResponse(static_cast<unsigned>(rc));
  if (result != 0) return ExecutionResult(FAILED, 1);
  return rc_->isRestoreMount() ? ExecutionResult(COMPLETED, 0) : startWaiting();
}

int RestoreLiveVolumes::sendXmlResponse(unsigned code) {
  if (rc_->isRestoreMount() && code == 0) return 0;
  // mapReply may set the code when the volume maps cannot be read, so a restore that went well can
  // still be reported as failed and end the state.
  XmlCommand* reply = mapReply("restore-mount", code);
  return sendReply(reply, code, "RestoreLiveVolumes: Sending XML response to ZJM engine: %s ");
}

void RestoreLiveVolumes::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  takeCommand(text, "RestoreLiveVolumes: Received ZJMEngine response : %s ", "restore-unmount");
}

// ---------------------------------------------------------------------------------------
// State 10: production volumes mounted again

ExecutionResult RemountLiveVolumes::config() { return runIf(touchesProduction(*rc_)); }

int RemountLiveVolumes::importVolumes() {
  // Uses fanOut directly and only logs a failure. Both callers drop the code and try the mount
  // regardless, so that volumes which did come back are not left unmounted because of one that did
  // not.
  const int rc = fanOut([](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.importLiveVolumes(e); });
  if (rc != 0) RLOG(KELDORA_WARN, "%s: Failed to import live volumes post restore, err %d", "importVolumes", rc);
  return rc;
}

int RemountLiveVolumes::remountVolumes() {
  RLOG(KELDORA_INFO, "RemountLiveVolumes: remounting live volumes after restore");
  return everyService("RemountLiveVolumes: Failed to remount live volumes post restore, err %d",
                      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.mountLiveVolumes(e); });
}

ExecutionResult RemountLiveVolumes::enter() {
  // Cleared before the attempt, so the flag is down even if the remount then fails.
  rc_->setLiveVolumesUnmounted(false);
  if (rc_->getDataMovementType() == INBAND || rc_->isRestoreMount()) importVolumes();
  const int rc = remountVolumes();
  // Out of band no reply goes from here. The real code is returned instead of 1 because state 11
  // takes the code of the last failed result for its own reply.
  if (rc_->getDataMovementType() == OUTOFBAND)
    return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
  return sendXmlResponse(static_cast<unsigned>(rc)) == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, 1);
}

// The same import and mount as in enter(), but with no reply and no result: the job has already
// failed, and a further error here is only logged.
void RemountLiveVolumes::remountAfterFailure() {
  RLOG(KELDORA_WARN, "RemountLiveVolumes: the job failed with production volumes unmounted, mounting them again");
  if (rc_->getDataMovementType() == INBAND || rc_->isRestoreMount()) importVolumes();
  remountVolumes();
}

int RemountLiveVolumes::sendXmlResponse(unsigned code) {
  if (code == 0) return 0;
  return sendReply(rc_->replyFrame("restore-mount", code), code,
                   "RemountLiveVolumes: Sending failure XML response to ZJM engine: %s ");
}

// ---------------------------------------------------------------------------------------
// State 11: the image's applications and volumes unmounted; also the job's cleanup

ExecutionResult UnmountMappedVolumes::config(bool cleanup) {
  // Kept for unmountVolumes, which passes it to the services, so config() has to run before
  // enter().
  cleanup_ = cleanup;
  const RS::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  // A plain mount leaves the image mounted and comes here only as cleanup after a failure; a
  // location mount is unmounted in either case. An in-band restore does not run this state, having
  // mounted nothing in state 7.
  return runIf(isOutOfBandRestore(*rc_) || op == RS::UNMOUNT || isLocationMount(*rc_) ||
               (op == RS::MOUNT && cleanup));
}

int UnmountMappedVolumes::unmountApplications() {
  if (isOutOfBandRestore(*rc_) ||
      (rc_->getRestoreOperation() == RS::MOUNT && rc_->getRestoreLocations().isValid()))
    return 0;
  RLOG(KELDORA_INFO, "UnmountMappedVolumes: unmounting mapped applications");
  return everyService(
      "UnmountMappedVolumes: Failed to unmount mapped applications, err %d",
      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.unmountMappedApplications(e); });
}

int UnmountMappedVolumes::unmountVolumes() {
  RLOG(KELDORA_INFO, "UnmountMappedVolumes: unmounting mapped volumes");
  const std::vector<std::string> maps = rc_->getVolumeMaps();
  // Raw volume sets get the controller's volume maps before the services start to unmount.
  for (auto& set : rc_->getRestoreVolSets())
    if (set->isRawVolumeSet()) set->updateMountedVolsMap(maps);
  const bool isfail = cleanup_;
  return everyService(
      "UnmountMappedVolumes: Failed to unmount mapped volumes , err %d",
      [isfail](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.unmountMappedVolumes(e, isfail); });
}

// Applications come off first because they use the volumes. If one does not, the volumes are left
// mounted and the failure is reported.
ExecutionResult UnmountMappedVolumes::enter() {
  int rc = unmountApplications();
  if (rc == 0) rc = unmountVolumes();
  return sendXmlResponse(static_cast<unsigned>(rc)) == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, 1);
}

int UnmountMappedVolumes::sendXmlResponse(unsigned code) {
  // In cleanup the reply reports the failure that caused it.
  const ExecutionResult last = rc_->getLastStateExecResult();
  // Replaces the unmount's own code. If state 7 ended as FAILED with 1 and the unmount here works,
  // code goes from 0 to 1, the failure reply is sent and enter() returns FAILED, so a good cleanup
  // does not hide the failed job.
  if (last.isFailed()) code = static_cast<unsigned>(last.getErrorCode());
  if (code == 0) return 0;
  XmlCommand* reply =
      rc_->replyFrame(rc_->getRestoreOperation() == RS::UNMOUNT ? "restore-unmount" : "restore-mount", code);
  addMigrationFlags(*reply, rc_->getProviderServices());
  return sendReply(reply, code, "UnmountMappedVolumes: Sending failure XML response to ZJM engine: %s ");
}

// ---------------------------------------------------------------------------------------
// State 12: the providers' post-restore work

ExecutionResult CleanupPostRestore::config() {
  const RS::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  return runIf(op != RS::FILEBROWSE && op != RS::CATALOGRESTORE);
}

int CleanupPostRestore::cleanup() {
  RLOG(KELDORA_INFO, "CleanupPostRestore: notifying post restore event to service providers ");
  // The mount point is kept between the parts of a multi-part restore. A single mount releases it,
  // a part that is not the last does not, and the last part does.
  if (rc_->getRestoreOperation() == RS::MOUNT && !(rc_->isMultiRestore() && !rc_->isMultiRestoreEnd()))
    vdsManager().releaseMountPoint("", false, rc_->getjobName(), "");
  // Sent before the providers start their work. Without an engine messenger the work goes on all
  // the same.
  if (ZjmEngineMessenger* m = rc_->engine()) m->sendHeartBeat("", AgentHeartBeatReqId, true);
  return everyService(
      "CleanupPostRestore: Failed to cleanup post restore, err %d",
      [](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.processApplicationsPostRestore(e); });
}

ExecutionResult CleanupPostRestore::enter() {
  return sendXmlResponse(static_cast<unsigned>(cleanup())) == 0 ? ExecutionResult(COMPLETED, 0)
                                                                : ExecutionResult(FAILED, 1);
}

int CleanupPostRestore::sendXmlResponse(unsigned code) {
  if (code == 0) return 0;
  return sendReply(
      rc_->replyFrame(rc_->getRestoreOperation() == RS::UNMOUNT ? "restore-unmount" : "restore-mount", code), code,
      "CleanupPostRestore: Sending failure XML response to ZJM engine: %s ");
}

// ---------------------------------------------------------------------------------------
// State 13: the final reply

ProcessRestoreStatus::~ProcessRestoreStatus() {
  // collectConfigFiles leaves the files open for the transfer, and this state owns them until it
  // is destroyed. Entries without a file are skipped.
  for (auto& f : configFiles_)
    if (f.second) std::fclose(f.second);
}

ExecutionResult ProcessRestoreStatus::config() {
  const RS::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  return runIf(op != RS::FILEBROWSE && op != RS::CATALOGRESTORE);
}

// The result says whether the final reply went out, not whether the job succeeded: a failure reply
// that was sent gives COMPLETED, and its code is kept through setFinalReplyCode. lastReplySent is
// called in either case.
ExecutionResult ProcessRestoreStatus::enter() {
  const int rc = sendXmlResponse();
  rc_->lastReplySent();
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}

// Every service fills a collection of its own on its thread; they are merged after the
// wait, in service order.
int ProcessRestoreStatus::collectConfigFiles() {
  std::vector<RestoreService*>& services = rc_->getProviderServices();
  // Sized in advance because each service gets a reference to its element and fills it on another
  // thread; growing the vector would move the elements under them. `next` gives them out in the
  // order in which the step is called.
  std::vector<std::multimap<std::string, FILE*>> each(services.size());
  size_t next = 0;
  AsyncEventCompletionCallback<ExecutionContext> callback;
  int rc = queueOnServices(*this, callback, services, [&](RestoreService& s, AsyncEvent<ExecutionContext>* e) {
    return s.getRestoreConfigFiles(e, each[next++]);
  });
  if (rc != 0) {
    RLOG(KELDORA_INFO, "%s: Failed to fetch restore config files, err %d", "sendXmlResponse", rc);
  } else {
    // The elements must not be read before this wait is over, as the services may still be filling
    // them.
    rc = waitForAsyncEvents(callback, false, false, false);
    if (rc != 0) RLOG(KELDORA_WARN, "%s: Failed to fetch restore config files, err %d", "sendXmlResponse", rc);
  }
  // Merged after a failure too, so that files which did arrive are closed by the destructor.
  for (auto& files : each) configFiles_.insert(files.begin(), files.end());
  return rc;
}

// The final reply's name: it follows the operation and the data movement.
static const char* finalReplyName(const RestoreController& rc) {
  // An in-band restore ends as "restore-mount" because its last exchange follows the appliance
  // giving the volumes back; an out-of-band restore and an unmount end as "restore-unmount".
  return rc.getRestoreOperation() == RS::MOUNT || isInBandRestore(rc) ? "restore-mount" : "restore-unmount";
}

// The outcome of sending is dropped: runMountPhase passes on the script's failure whatever happens
// here.
void ProcessRestoreStatus::sendFailure(unsigned code) {
  sendReply(rc_->replyFrame(finalReplyName(*rc_), code),
            code, "ProcessRestoreStatus: Sending failure XML response to ZJM engine: %s ");
}

// Builds the final reply, sends it, and only then does what depends on its having gone. A non-zero
// return means that the config files could not be collected or the reply could not be sent; the
// job's own code travels in the reply.
int ProcessRestoreStatus::sendXmlResponse() {
  const RS::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  const bool mountReply = std::string(finalReplyName(*rc_)) == "restore-mount";
  std::unique_ptr<XmlCommand> reply(new XmlCommand(mountReply ? "restore-mount" : "restore-unmount", 0u));
  unsigned code = 0;
  if (mountReply) {
    RLOG(KELDORA_INFO, "Adding mountedmap to the xml response");
    std::string volMap, appMap;
    uint32_t volCount = 0, appCount = 0;
    bool replayed = false;
    if (rc_->getMountedVolMaps(volMap, volCount) != 0 || rc_->getMountedAppMaps(appMap, appCount, replayed) != 0)
      code = 1;
    // The maps can be read without error and still be empty. For a mount that is a failure, since
    // nothing is mounted; an in-band restore may end with no mounted volume.
    if (code == 0 && volCount == 0 && op == RS::MOUNT) {
      code = 5068;
      RLOG(KELDORA_INFO,
           "Found zero mounted restore volumes, failed mounting restore mapped volumes, returning err %d", code);
    }
    if (code == 0) {
      // When the mount's storage was expanded, the host metadata of the original request goes into
      // the reply with its volumes brought up to date. addNewHostObjectsToMetadata rewrites `text`
      // in place and leaves it as it was if it does not parse.
      if (op == RS::MOUNT && rc_->isMntStorageExpanded()) {
        XmlCommandPtr request(XmlCommand::deserialize(rc_->getRestoreInitXml()));
        eachChild(request.get(), "hostObjectMetadata", [&](XmlCommand& hom) {
          std::string text = hom.serialize(false);
          addNewHostObjectsToMetadata(text);
          reply->addChild(parsedMap(text));
        });
      }
      reply->addChild(parsedMap(volMap));
      reply->addChild(parsedMap(appMap));
      reply->addAttr("logReplayed", replayed ? "true" : "false");
    }
  } else {
    addMigrationFlags(*reply, rc_->getProviderServices());
  }

  const int files = collectConfigFiles();
  if (files != 0) return files;
  XmlCommand* list = new XmlCommand("configFiles", 0u);
  reply->addChild(list);
  // A failed reply is followed by no file.
  if (code == 0) job_reply::listConfigFiles(configFiles_, *list, filesToTransfer_, "ProcessRestoreStatus");

  const std::string warnings = rc_->getFullWarningMsg();
  reply->addAttr("warningmessage", warnings);
  reply->addHostEvent("events", rc_->getFullHostEvents());
  reply->addAttr("value", code == 0 ? "OK" : "failed");
  if (code != 0) {
    reply->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    reply->addAttr("errorcode", static_cast<uint32_t>(code));
    reply->addAttr("errormessage", rc_->getFullErrorMsg());
  }
  // The mount is kept for the re-mount after a reboot before its OK goes, so that the OK
  // can say when it is not; it goes in place only once the OK has gone.
  BaseAgentController::SavedFiles record;
  // The write comes last in the condition, so nothing is written for a re-mount after a reboot, a
  // mount that is not to be saved or one without a backup name. The body runs only if the write
  // fails; the job still succeeds, with the warning added.
  if (code == 0 && op == RS::MOUNT && connectorConfig().isEnabled(ConnectorConfig::REBOOT_REMOUNT) &&
      !rc_->isRebootRemount() && rc_->isSaveMountXml() && !rc_->getBackupName().empty() &&
      rc_->writeRemountRecord(reply->serialize(false), record) != 0)
    reply->addAttr("warningmessage", warnings.empty() ? kNotKeptForRemount : warnings + " " + kNotKeptForRemount);
  int sent = rc_->sendStateReply(*reply, "ProcessRestoreStatus: Sending final restore XML response to ZJM engine: %s ");
  // Returning here leaves the record uncommitted, the mount not marked as kept and the files
  // untransferred, since the appliance has not heard of the mount.
  if (sent != 0) return sent;
  rc_->setFinalReplyCode(code);
  // The record is empty when none was written. By now the OK has gone, so a failed commit can only
  // be logged.
  if (!record.empty() && record.commit() != 0)
    RLOG(KELDORA_WARN, "The mount of %s is not kept for the re-mount after a reboot", rc_->getBackupName().c_str());
  if (code == 0 && op == RS::MOUNT) rc_->keepMount();

  if (!filesToTransfer_.empty())
    RLOG(KELDORA_INFO, "%s: Transmitting %d config files ZJM engine", "sendXmlResponse",
         static_cast<int>(filesToTransfer_.size()));
  ZjmEngineMessenger* m = rc_->engine();
  // The reply has gone: a file that cannot follow it ends the transfer, not the job.
  if (!filesToTransfer_.empty() && m) job_reply::transmitConfigFiles(*m, filesToTransfer_, "sendXmlResponse");
  // The saved requests of the image go once its unmount has succeeded, so that a
  // failed unmount keeps the re-mount record.
  if (code == 0 && op == RS::UNMOUNT && !rc_->getBackupName().empty()) {
    BaseAgentController::removeAllFilesWithPrefix(dirs().tmpDataDir(), rc_->getBackupName());
    // What an earlier undo of a mount of the image could not finish.
    mount_records::undoImage(rc_->getBackupName());
  }
  // enter() calls lastReplySent after this returns, so the job is held for another ten seconds
  // once the reply and the files have gone.
  Clock::sleepSeconds(10);
  return sent;
}

// Works on the text in place and touches only "hostObject" elements directly below the root. Text
// that does not parse is left unchanged.
void ProcessRestoreStatus::updateHostObjUniqueId(std::string& volmeta, const std::string& uniqId) {
  XmlCommandPtr lv(XmlCommand::deserialize(volmeta));
  if (!lv || lv->name.empty()) return;
  eachChild(lv.get(), "hostObject", [&](XmlCommand& h) { h.addAttr("uniqueId", uniqId); });
  volmeta = lv->serializeWithlibxml();
}

// Works in two passes per host: the volumes of each known volume set get their current metadata,
// which is remembered by backed-up uuid, and then the applications named by such a uuid get the
// same metadata. What finds no match keeps its backed-up description.
void ProcessRestoreStatus::addNewHostObjectsToMetadata(std::string& hostMeta) {
  XmlCommandPtr root(XmlCommand::deserialize(hostMeta));
  if (!root || root->name.empty()) return;
  const char* me = "addNewHostObjectsToMetadata";
  std::map<std::string, std::string> byUuid;
  const auto& sets = rc_->getRestoreVolSets();
  // The metadata of a volume as mounted now, or empty.
  auto current = [&](RestoreVolumeSet& set, bool live, const std::string& id) -> std::string {
    // Live and staging volumes are both looked up by the uuid they had at backup, since the
    // mounted volume may have another. An empty result means no match, or a match without
    // metadata.
    if (live) {
      if (!set.getLiveVolGroup()) return std::string();
      for (auto& v : set.getLiveVolGroup()->getLiveVolumes())
        if (v->getSavedLiveVolUuid() == id) {
          RLOG(KELDORA_INFO, "%s: Found matching livevolume uuid %s", me, id.c_str());
          return v->getCurrentVolMetadata();
        }
      return std::string();
    }
    for (auto& v : set.getStagingVolumes()) {
      auto rv = std::dynamic_pointer_cast<RestoreStagingVolume>(v);
      if (!rv || rv->getSavedVolUuid() != id) continue;
      RLOG(KELDORA_INFO, "%s: Found matching stagingvolume uuid %s", me, id.c_str());
      std::string meta = rv->getCurrentVolMetadata();
      // The host object gets the uuid from the backup as its unique id, so that it can still be
      // matched with the backed-up volume. Live volumes return their metadata unchanged.
      if (!meta.empty()) updateHostObjUniqueId(meta, id);
      return meta;
    }
    return std::string();
  };
  // The volume element's "logicalVolume" replaced by `meta`; false when it does not parse.
  auto replace = [](XmlCommand& element, const std::string& meta) {
    // Parsed before anything is removed, so a text that does not parse leaves the old
    // "logicalVolume" in place. Each call parses anew, which gives every element its own copy.
    XmlCommand* lv = parsedMap(meta);
    if (!lv) return false;
    element.removeChildWithName("logicalVolume");
    element.addChild(lv);
    return true;
  };
  eachChild(root.get(), "backupHost", [&](XmlCommand& host) {
    eachChild(&host, "applicationsAndVolumesets", [&](XmlCommand& avs) {
      // A missing mode counts as out of band. The mode selects both the element names to look for
      // and the kind of volume that current() searches.
      const bool live = avs.optValue("datamovementmode", "outofband") == "inband";
      const char* groupName = live ? "liveVolumeGroup" : "stagingVolumeGroup";
      const char* volumeName = live ? "liveVolume" : "stagingVolume";
      eachChild(&avs, "volumeSets", [&](XmlCommand& vss) {
        eachChild(&vss, "volumeSet", [&](XmlCommand& vs) {
          const std::string uuid = vs.optValue("uuid", "");
          for (const auto& set : sets) {
            if (set->getUuid() != uuid) continue;
            RLOG(KELDORA_INFO, "%s: Found matching Volumeset uuid %s", me, uuid.c_str());
            eachChild(&vs, groupName, [&](XmlCommand& group) {
              eachChild(&group, volumeName, [&](XmlCommand& vol) {
                const std::string id = vol.optValue("uuid", "");
                const std::string meta = current(*set, live, id);
                // A volume without current metadata keeps what was backed up.
                if (!meta.empty() && replace(vol, meta)) byUuid.emplace(id, meta);
              });
            });
          }
        });
      });
    });
    // Has to follow the volume pass, which fills byUuid. If volume "v1" was replaced above, the
    // application whose name is "v1" gets the same "logicalVolume".
    eachChild(&host, "applications", [&](XmlCommand& apps) {
      eachChild(&apps, "application", [&](XmlCommand& app) {
        auto it = byUuid.find(app.optValue("name", ""));
        if (it != byUuid.end()) replace(app, it->second);
      });
    });
  });
  hostMeta = root->serialize(false);
}
