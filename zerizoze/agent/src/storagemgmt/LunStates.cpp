// The LUN operations: scan, removal with its follow-up, unmapped removal, stale-device
// clean-up, volume preparation and LUN replacement. The device work runs on the
// providers' service threads.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agentutils/AgentDirs.h"
#include "framework/src/BaseAgentController.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

using SMC = StorageMgmtController;

// Carries out the LUN operations of a management request and answers them with an XML reply. An
// operation collects its inputs from owner_, runs a StorageMgmtService call through
// runServiceSteps, and its result, 0 or an error number, becomes the reply's code.
// RemoveMappedLuns goes further: after a successful reply it stays RUNNING and waits for a
// follow-up message, a timeout or a close of the engine session. With keepSession the shared
// device manager lock stays held over that wait, so the ways out must release it or leave it to
// RemoveUnmappedLuns.
bool startsWithNoCase(const std::string& s, const char* prefix, size_t n) {
  return s.size() >= n && strings::iequals(s.substr(0, n), prefix);
}

// The files a mount of image `name` saved for a replay after reboot: only these go.
void removeSavedMountFiles(const std::string& name) {
  // The name comes from the request and becomes part of a path that is deleted. Anything but a
  // single path element could lead out of the temporary-data folder.
  if (!isPathElement(name)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RemoveMappedLuns: backupname %s is not a file name, kept",
            name.c_str());
    return;
  }
  const std::string dir = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
  for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"}) {
    const std::string path = dir + "/" + name + suffix;
    struct stat st;
    // lstat looks at the name itself, so a link is skipped like a folder or a missing file, and
    // only regular files are unlinked.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RemoveMappedLuns: removed saved request %s", path.c_str());
  }
}

}  // namespace

// Reads the direct "lun" children in request order, duplicates included. An entry without a uuid
// is skipped and not an error, so the result may be shorter than the request, or empty.
std::vector<LunDesc> lunsFromRequest(XmlCommand& root) {
  std::vector<LunDesc> luns;
  for (XmlCommand* c = root.children; c; c = c->next) {
    if (c->name != "lun") continue;
    const std::string uuid = c->optValue("uuid", "");
    if (uuid.empty()) continue;
    LunDesc d;
    // The host reads NAA ids in upper-case hex: a request's lower-case digits name the same LUN.
    d.lunUuid = strings::toUpper(uuid);
    // The default, which stays when localId is missing or has neither of the prefixes below.
    d.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    d.pciSlotNumber = c->optValueUInt32("pciSlotNumber", 0);
    const std::string local = c->optValue("localId", "");
    // The prefix picks the id type and is cut off, in upper or lower case: "HCTL 2:0:0:5" gives
    // the local id "2:0:0:5" with LUNID_TYPE_HCTL. The uuid stays set beside it.
    if (startsWithNoCase(local, "pci ", 4)) {
      d.lunLocalId = local.substr(4);
      d.lunIdType = LUNID_TYPE_PCI_HCTL;
    } else if (startsWithNoCase(local, "hctl ", 5)) {
      d.lunLocalId = local.substr(5);
      d.lunIdType = LUNID_TYPE_HCTL;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Request lun %s", uuid.c_str());
    luns.push_back(d);
  }
  return luns;
}

// ---------------------------------------------------------------------------------------
// ScanMappedLuns

int ScanMappedLuns::scanLuns() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ScanMappedLuns: scanning luns ");
  XmlCommandPtr cmd(XmlCommand::deserialize(owner_->getMgmtxml()));
  if (!cmd) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ScanMappedLuns: failed to parse the request");
    return 5001;
  }
  const bool alternateHost = cmd->optValueBool("alternatehost", false);
  const std::vector<LunDesc> luns = lunsFromRequest(*cmd);
  if (owner_->heartBeatEnabled()) heartbeat();
  const std::vector<SanPortDetails> ports = owner_->getZjmSanPorts();
  // The step holds luns and ports by reference, as do the steps of the other operations. They are
  // locals, so runServiceSteps must not return while a service still uses them.
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) { return s.scanLuns(e, luns, ports, alternateHost); },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ScanLuns: Failed to scan luns, err %d", rc);
  return rc;
}

int ScanMappedLuns::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "ScanMappedLuns: Sending XML response to the client: %s");
}

// ---------------------------------------------------------------------------------------
// RemoveMappedLuns

RemoveMappedLuns::~RemoveMappedLuns() {
  // The engine messenger is gone before its job; only the timer is ours to stop.
  if (hbtimer) {
    // The timer calls back into this object through the dispatcher, so it has to be stopped and
    // detached before the object is gone.
    hbtimer->cancelTimer();
    if (eventDispatcher) hbtimer->detachEventObserver(eventDispatcher.get());
  }
}

int RemoveMappedLuns::removeLuns() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RemoveMappedLuns: removing mapped luns ");
  XmlCommandPtr cmd(XmlCommand::deserialize(owner_->getMgmtxml()));
  if (!cmd) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RemoveMappedLuns: failed to parse the request");
    return 5001;
  }
  // Kept in the member and not in a local: removeUnmappedLuns needs the same LUNs later, when the
  // request is no longer at hand.
  lunDescList = lunsFromRequest(*cmd);
  const bool permanent = owner_->permanentUnmap();
  const bool ignoreDeps = owner_->ignoreDeps();
  const bool keep = owner_->keepSession();
  const std::string migrateType = cmd->optValue("migrateType", "");
  const std::string backupName = cmd->optValue("backupname", "");
  ENGINE_LOG(QRNLOG_INFO, "migrateType : %s", migrateType);

  if (owner_->lockDeviceManagerShared() != 0) return 5060;
  if (owner_->heartBeatEnabled()) heartbeat();
  const std::vector<SanPortDetails> ports = owner_->getZjmSanPorts();
  int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.removeMappedLuns(e, lunDescList, ports, permanent, ignoreDeps, migrateType);
      },
      !owner_->heartBeatEnabled());
  // With keepSession the lock is kept even when the removal failed; enter then releases it after
  // its clean-up.
  if (!keep) owner_->unlockDeviceManager();
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RemoveMappedLuns: Failed to remove mapped luns, err %d", rc);
    return rc;
  }
  // Reached only after a successful removal. After a failure the saved requests stay, so the mount
  // can still be replayed.
  if (!backupName.empty()) removeSavedMountFiles(backupName);
  return 0;
}

int RemoveMappedLuns::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  // Announced on success only, because after a failure this state does not wait for a follow-up.
  if (code == 0 && owner_->keepSession()) x->addAttr("keepSession", "true");
  return send(*x, code, "RemoveMappedLuns: Sending XML response to the client: %s ");
}

ExecutionResult RemoveMappedLuns::enter() {
  int code = removeLuns();
  const int sent = sendXmlResponse(static_cast<uint32_t>(code));
  // A reply that could not be sent counts as a failure too: the engine would not know to send the
  // follow-up, and waiting for it would be pointless.
  if (code == 0) code = sent;
  if (code == 0) {
    // One dispatcher serves both the engine messenger and the timer, so it must be detached from
    // both when the wait ends.
    eventDispatcher.reset(new StateMessengerEventDispatcherT<RemoveMappedLuns>(this, true));
    if (ZjmEngineMessenger* m = owner_->engine()) {
      m->attachEventObserver(eventDispatcher.get());
      engineAttached_ = m;
    }
    // Drops the timer of an earlier entry, if there was one; deleting a null pointer does nothing.
    delete hbtimer;
    hbtimer = new TimeMessenger(owner_->getReactor());
    hbtimer->makeOnline();
    hbtimer->attachEventObserver(eventDispatcher.get());
    hbtimer->scheduleTimer(getHeartbeatInterval(), nullptr);
    // Set last, when the observers and the timer are in place. The event handlers do nothing while
    // it is false.
    preRemoveCompleted = true;
    return ExecutionResult(RUNNING, 0);
  }
  // No follow-up will come, so its work is done here, ahead of the unlock.
  if (owner_->keepSession()) removeUnmappedLuns();
  // Also runs when removeLuns has already released the lock or never got it, so
  // unlockDeviceManager has to accept a call without a lock held.
  owner_->unlockDeviceManager();
  return ExecutionResult(FAILED, code);
}

// Ends the wait by stopping the timer and detaching from both event sources. Clearing
// engineAttached_ keeps a second call from detaching from the engine again.
void RemoveMappedLuns::stopWaiting() {
  if (hbtimer) {
    if (hbtimer->isTimerTicking()) hbtimer->cancelTimer();
    if (eventDispatcher) hbtimer->detachEventObserver(eventDispatcher.get());
  }
  if (engineAttached_ && eventDispatcher) engineAttached_->detachEventObserver(eventDispatcher.get());
  engineAttached_ = nullptr;
}

void RemoveMappedLuns::report(const ExecutionResult& r) {
  // Cleared before the result is handed over, so an event that arrives during or after that no
  // longer finds a wait to end.
  preRemoveCompleted = false;
  owner_->processExecutionResult(r);
}

void RemoveMappedLuns::onInput(Messenger*, const std::string& msg, ACE_INT32, ACE_INT32) {
  // The follow-up is a request like the first: its passwords (the ASM options) stay out of the log.
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RemoveMappedLuns: Received ZJMEngine response : %s",
          JobDispatcher::maskCommandForLog(msg).c_str());
  if (!preRemoveCompleted) return;
  stopWaiting();
  // Has the owner check the message as a remove-unmapped request. On 0 nothing is unlocked here:
  // the lock passes to RemoveUnmappedLuns, whose enter releases it. Otherwise this state releases
  // it and sends the error itself.
  const int rc = owner_->validateInput(msg, SMC::REMOVEUNMAPPEDLUNS);
  if (rc != 0) {
    owner_->unlockDeviceManager();
    sendXmlResponse(static_cast<uint32_t>(rc));
  }
  report(rc != 0 ? ExecutionResult(FAILED, rc) : ExecutionResult(COMPLETED, 0));
}

void RemoveMappedLuns::onTimeOut(Messenger*, const void*) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Timedout receiving heartbeat from qrnengine");
  if (!preRemoveCompleted) return;
  ZjmEngineMessenger* m = owner_->engine();
  // A silent interval alone does not end the wait. As long as a heartbeat can be sent the timer
  // starts over, with no bound on the rounds; only a missing engine or a failed send leads to the
  // clean-up and 5063.
  if (m && m->sendHeartBeat("", AgentHeartBeatReqId, true) == 0) {
    hbtimer->restartTimer();
    return;
  }
  stopWaiting();
  if (owner_->keepSession()) removeUnmappedLuns();
  owner_->unlockDeviceManager();
  report(ExecutionResult(FAILED, 5063));
}

void RemoveMappedLuns::onClose(Messenger* m) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RemoveMappedLuns: ZJMEngine session got terminated");
  if (!preRemoveCompleted) return;
  // Detached here from the messenger that is closing, and then forgotten, so that stopWaiting does
  // not detach from it a second time.
  if (m && eventDispatcher) m->detachEventObserver(eventDispatcher.get());
  if (m == engineAttached_) engineAttached_ = nullptr;
  stopWaiting();
  if (owner_->keepSession()) removeUnmappedLuns();
  owner_->unlockDeviceManager();
  report(ExecutionResult(FAILED, 5017));
}

// Stands in for the follow-up when it won't come, using the LUN list kept by removeLuns. A failure
// is only logged, so the callers go on to unlock and report their own error.
void RemoveMappedLuns::removeUnmappedLuns() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Removing unmapped luns", "removeUnmappedLuns");
  const std::vector<SanPortDetails> ports = owner_->getZjmSanPorts();
  const bool permanent = owner_->permanentUnmap();
  const bool ignoreDeps = owner_->ignoreDeps();
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.removeUnmappedLuns(e, lunDescList, ports, permanent, ignoreDeps);
      },
      true);
  if (rc != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to remove unmapped luns, err %d", "removeUnmappedLuns",
            rc);
}

// ---------------------------------------------------------------------------------------
// RemoveUnmappedLuns

int RemoveUnmappedLuns::removeUnmappedLuns() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RemoveUnmappedLuns: removing unmapped luns ");
  const std::vector<LunDesc> luns = owner_->getLundescs();
  // Checked before the lock is taken, so this return has nothing to release.
  if (luns.empty()) return 5041;
  for (const LunDesc& d : luns)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Removing unmapped lun %s ", d.lunUuid.c_str());
  const bool permanent = owner_->permanentUnmap();
  const bool ignoreDeps = owner_->ignoreDeps();
  if (owner_->lockDeviceManagerShared() != 0) return 5060;
  if (owner_->heartBeatEnabled()) heartbeat();
  const std::vector<SanPortDetails> ports = owner_->getZjmSanPorts();
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.removeUnmappedLuns(e, luns, ports, permanent, ignoreDeps);
      },
      !owner_->heartBeatEnabled());
  owner_->unlockDeviceManager();
  if (rc != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RemoveUnmappedLuns: Failed to remove unmapped luns, err %d", rc);
  return rc;
}

ExecutionResult RemoveUnmappedLuns::enter() {
  const int code = removeUnmappedLuns();
  const int sent = sendXmlResponse(static_cast<uint32_t>(code));
  // A lock kept from the removal before is released here in every case.
  owner_->unlockDeviceManager();
  // The state's result depends on the reply alone. If the removal fails with 5041 and the reply
  // goes out, the engine reads 5041 in it and the state still ends as COMPLETED.
  return sent != 0 ? ExecutionResult(FAILED, sent) : ExecutionResult(COMPLETED, 0);
}

int RemoveUnmappedLuns::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "RemoveUnmappedLuns: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// CleanupStaleDevices

int CleanupStaleDevices::cleanupStaleDevices() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CleanupStaleDevices: cleaning up stale devices");
  // The LUNs the request names as valid, passed to the services beside the ports. Unlike the
  // operations that return 5041, an empty list goes through to them.
  std::vector<LunDesc> valid;
  for (const std::string& v : owner_->getVscsiCtrlLuns()) {
    LunDesc d;
    d.lunLocalId = v;
    d.lunIdType = LUNID_TYPE_VSCSI_CTRL_LUN;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Valid vscsi lun %s ", v.c_str());
    valid.push_back(d);
  }
  if (owner_->heartBeatEnabled()) heartbeat();
  const std::vector<SanPortDetails> ports = owner_->getZjmSanPorts();
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) { return s.cleanupStaleDevices(e, valid, ports); },
      !owner_->heartBeatEnabled());
  if (rc != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CleanupStaleDevices: Failed to cleanup stale devices, err %d", rc);
  return rc;
}

int CleanupStaleDevices::sendXmlResponse(uint32_t code) {
  // Gathers the leftovers of all provider services into one reply: two from one and one from
  // another give three "stalelun" children. They are added whatever the code is, so a failed
  // clean-up reports them as well.
  std::vector<LunDesc> stale;
  for (StorageMgmtService* s : owner_->getProviderServices()) {
    const std::vector<LunDesc>& l = s->getStaleLunsPostCleanup();
    stale.insert(stale.end(), l.begin(), l.end());
  }
  XmlCommandPtr x(baseReply(code));
  for (const LunDesc& d : stale) {
    XmlCommand* c = new XmlCommand("stalelun", 0u);
    c->addAttr("localId", d.lunLocalId);
    x->addChild(c);
  }
  return send(*x, code, "CleanupStaleDevices: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// PrepareVolumes

int PrepareVolumes::prepareVols() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PrepareVolumes: Preparing volumes");
  const std::vector<LunDesc> luns = owner_->getLundescs();
  // An empty list returns before the heartbeat and before any service is called.
  if (luns.empty()) return 5041;
  const bool mount = owner_->mountVolumes();
  if (owner_->heartBeatEnabled()) heartbeat();
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) { return s.prepareVolumes(e, luns, mount); },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "PrepareVolumes: Failed to prepare volumes, err %d", rc);
  return rc;
}

int PrepareVolumes::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "PrepareVolumes: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// ReplaceLun

int ReplaceLun::replaceLun() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ReplaceLun: replacing luns ");
  if (owner_->heartBeatEnabled()) heartbeat();
  const std::vector<LunDesc> luns = owner_->getLundescs();
  const std::string target = owner_->getTargetLun();
  // Replacement takes exactly one source LUN and one target: none or two sources, or an empty
  // target, end in 5001 before a service is called. The check also keeps front() below from
  // running on an empty list.
  if (luns.size() != 1 || target.empty()) return 5001;
  const std::string source = luns.front().lunUuid;
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) { return s.replaceLun(e, source, target); },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun: Failed to replace lun, err %d", rc);
  return rc;
}

int ReplaceLun::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "ReplaceLun: Sending XML response to the client: %s ");
}
