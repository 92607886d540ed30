/*
 * Runs the agent's side of a backup job as a chain of states that talk to the ZJM engine in XML. A
 * state's enter() does its work, mostly by starting a step on the provider services and waiting
 * for them, then replies to the engine and either arms a wait or ends. The engine's next message
 * reaches onInput(), which compares its name with the state's waitTexts(), lets readCommand() take
 * the settings and passes the outcome to the controller. Services, targets, applications, messages
 * and the data movement mode are shared through BackupController, so later states build on what
 * earlier ones stored there. States built on kNoWait finish inside enter().
 */
#include "zerizoze/agent/src/backup/BackupStates.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/NasMountReq.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Host.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/backup/BackupController.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/backup/JobReplyParts.h"

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

#define BLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

// "" for a job name that is one of the agent's own entries.
std::string jobFolder(BackupController& bc) { return dirs().jobDirPath(bc.getjobName()); }

// A warning code (a partial copy, a snapshot left behind) stands for a pass only when no
// other step of it failed outright: the wait hands back whichever step it saw last.
int failureOverWarning(const BaseAgentState& state, int rc, int warning) {
  // Example with warning 5282: step codes 0, 5282 and 5014 turn a final 5282 into 5014. A final 0
  // or a final failure of another kind passes through as it is.
  if (rc != warning) return rc;
  for (int code : state.lastStepCodes())
    if (code != 0 && code != warning) return code;
  // No step reported a nonzero code other than the warning, so the warning itself is the result.
  return rc;
}

}  // namespace

// Starts one step on the services in list order, then waits once for the lot. A step that returns
// nonzero counts as refused: it stops the loop and its code becomes the result. Otherwise the
// result is that of the wait, which covers failures the services report later.
int backupFanOut(BaseAgentState& state, BackupController& bc,
                 const std::function<int(BackupService&, AsyncEvent<ExecutionContext>*)>& step,
                 const char* refusedFormat) {
  AsyncEventCompletionCallback<ExecutionContext> callback;
  for (BackupService* s : bc.getProviderServices()) {
    // The event comes from the shared callback before the step runs, so the callback knows of it
    // even when the step is refused.
    const int rc = step(*s, callback.newAsyncEvent());
    if (rc != 0) {
      // The format must take exactly one int. Callers pass null when they log the failure
      // themselves and need no line about the refusal.
      if (refusedFormat) BLOG(KELDORA_WARN, refusedFormat, rc);
      // The refused step's event is completed as failed; the queued ones finish first.
      state.waitForAsyncEvents(callback, false, false, false);
      // The callback is a local object, so queued steps must be done with it before this return.
      // The wait's own result is dropped in favour of the refusal's code, and services later in
      // the list are not started.
      return rc;
    }
  }
  return state.waitForAsyncEvents(callback, false, false, false);
}

// ---------------------------------------------------------------------------------------
// Common waiting and reply frame

BackupState::BackupState(BackupController* bc) : BaseAgentState(bc), bc_(bc) {}

// The engine and the timer hold a plain pointer to eventDispatcher_, which dies with this state. A
// state destroyed while still waiting must therefore unhook from both.
BackupState::~BackupState() { detachAll(); }

// The caller owns the returned element and may add attributes before sending it. The code is the
// one to show the engine: callers that treat a warning as a pass hand in 0, which leaves out the
// three error attributes.
XmlCommand* BackupState::replyFrame(const char* name, unsigned code, bool events) {
  XmlCommand* x = new XmlCommand(name, 0u);
  if (events) x->addHostEvent("events", bc_->getFullHostEvents());
  x->addAttr("value", code == 0 ? "OK" : "failed");
  x->addAttr("warningmessage", bc_->getFullWarningMsg());
  if (code != 0) {
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x->addAttr("errorcode", static_cast<uint32_t>(code));
    x->addAttr("errormessage", bc_->getFullErrorMsg());
  }
  return x;
}

// Hooks this state to the engine and to a fresh heartbeat timer. RUNNING tells the controller that
// the outcome comes later, through processExecutionResult() from onInput(), onTimeOut() or
// onClose().
ExecutionResult BackupState::armWait() {
  ZjmEngineMessenger* m = bc_->engine();
  eventDispatcher_.reset(new StateMessengerEventDispatcher(this, true));
  // Without an engine only the timer is armed. Its first expiry then ends the wait in onTimeOut(),
  // which finds nobody to send a heartbeat to.
  if (m) {
    m->attachEventObserver(eventDispatcher_.get());
    // Remembers that there is an observer to remove, so that detachAll() can be called again
    // without detaching from the engine twice.
    attachedEngine_ = true;
  }
  // A timer left from an earlier wait is replaced, not reused; deleting a null pointer does
  // nothing on the first wait.
  delete hbtimer;
  hbtimer = new TimeMessenger(bc_->getReactor());
  hbtimer->makeOnline();
  hbtimer->scheduleTimer(getHeartbeatInterval(), nullptr);
  hbtimer->attachEventObserver(eventDispatcher_.get());
  return ExecutionResult(RUNNING, 0);
}

// Must run while eventDispatcher_ still exists, because both messengers identify the observer by
// its pointer. The timer is stopped but kept; armWait() deletes it when it arms the next wait.
void BackupState::detachAll() {
  if (hbtimer) {
    if (hbtimer->isTimerTicking()) hbtimer->cancelTimer();
    if (eventDispatcher_) hbtimer->detachEventObserver(eventDispatcher_.get());
  }
  if (eventDispatcher_ && attachedEngine_) {
    if (ZjmEngineMessenger* m = bc_->engine()) m->detachEventObserver(eventDispatcher_.get());
    // Cleared even when the engine is already gone, since there is nothing left to detach from.
    // The destructor's later call then skips this block.
    attachedEngine_ = false;
  }
}

// Handles the one message this state waits for. Whatever the outcome, the wait is over afterwards:
// the state is unhooked first and the controller gets its result last.
void BackupState::onInput(Messenger*, const std::string& msg, ACE_INT32, ACE_INT32) {
  const WaitTexts& t = waitTexts();
  // Commands can carry values such as sapdbpassword, so the log lines use the masked text while
  // the parsing below works on msg itself.
  const std::string shown = BackupController::masked(msg);
  BLOG(KELDORA_INFO, t.received, shown.c_str());
  if (hbtimer) {
    // Stopped before the command is read, because readCommand() can take long:
    // DiscoverBackupTargets may run a whole second discovery there, and a heartbeat timeout in the
    // middle of it would end the state.
    hbtimer->cancelTimer();
    if (eventDispatcher_) hbtimer->detachEventObserver(eventDispatcher_.get());
  }
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  int code = 0;
  // Text that does not parse gives a null command and is handled like a message with the wrong
  // name, both ending in the state's wrongCode.
  if (!cmd || cmd->name != t.awaited) {
    BLOG(KELDORA_WARN, t.invalid, shown.c_str(), t.awaited);
    code = t.wrongCode;
  } else {
    code = readCommand(*cmd);
  }
  // Unhooked before the controller hears the result, as that call may start the next state;
  // messages meant for it must not reach this one.
  detachAll();
  eventDispatcher_.reset();
  if (code != 0) {
    // The engine still needs an answer to its command, and the next state will not run to give it.
    // For example, a refused backup-prepare is answered here with a failed backup-prepare, the
    // name PrepareForZjmSnapshot would have used.
    std::unique_ptr<XmlCommand> reply(replyFrame(t.failureReply, static_cast<unsigned>(code), t.failureEvents));
    bc_->sendPhaseReply(*reply, static_cast<unsigned>(code), t.failureLog);
    bc_->processExecutionResult(ExecutionResult(FAILED, code));
    return;
  }
  // No reply goes out on success: the state that follows answers the command once its own work is
  // done.
  bc_->processExecutionResult(ExecutionResult(COMPLETED, 0));
}

// Expiry of the timer alone does not fail the job. It triggers a heartbeat to the engine, and if
// that goes out the timer restarts and the wait goes on; only a missing engine or a failed send
// ends the state with 5063.
void BackupState::onTimeOut(Messenger* m, const void*) {
  BLOG(KELDORA_WARN, "Timedout receiving heartbeat from qrnengine");
  ZjmEngineMessenger* e = bc_->engine();
  if (e && e->rsendHeartBeat() == 0) {
    if (m) m->restartTimer();
    return;
  }
  detachAll();
  bc_->processExecutionResult(ExecutionResult(FAILED, 5063));
}

// A closed connection is forgiven only if the state allows it, the messenger that closed is the
// engine itself and a heartbeat still gets through.
void BackupState::onClose(Messenger* m) {
  ZjmEngineMessenger* e = bc_->engine();
  // The order of the tests matters: the heartbeat has a side effect, so it is sent only after the
  // other conditions hold. Returning here leaves the observers and the timer in place, and the
  // wait simply continues.
  if (retryOnClose() && e && m == e && e->rsendHeartBeat() == 0) return;
  BLOG(KELDORA_WARN, "%s", waitTexts().terminated);
  detachAll();
  bc_->processExecutionResult(ExecutionResult(FAILED, 5017));
}

namespace {
// For states that do not call armWait(). The format strings keep the same number of placeholders
// as the real tables, because onInput() passes them the same arguments.
const BackupState::WaitTexts kNoWait = {"", 0, "", false, "%s", "%s %s", "%s", ""};
}

// ---------------------------------------------------------------------------------------
// InitializeServices

const BackupState::WaitTexts& InitializeServices::waitTexts() const { return kNoWait; }

// Lets the services claim the backup items, then either drops or reports the items nobody claimed,
// and binds the claimed applications to their items. Only a failure is answered from here; on
// success the backup-start reply is left to DiscoverBackupTargets.
ExecutionResult InitializeServices::enter() {
  BLOG(KELDORA_INFO, "InitializeServices: Initializing provider services with application details of the job");
  std::vector<BackupService*>& services = bc_->getProviderServices();
  std::vector<BackupItem>& items = bc_->getBackupItems();
  bool skip = bc_->getPolicyOptionValue("skipofflineappsincongrp") == "yes";
  for (const BackupItem& i : items)
    if (i.getType() == "SQLServerAvailabilityGroup" || i.getType() == "SqlInstance") {
      // One item of these types turns skipping on for the whole job, whatever the policy option
      // says.
      skip = true;
      break;
    }
  AsyncEventCompletionCallback<ExecutionContext> callback;
  for (BackupService* s : services) {
    s->setDataMovementOptions(bc_->getPolicyOptions());
    s->setUnprotectApp(bc_->isUnprotectApp());
    s->addAppsForSnapshot(callback.newAsyncEvent(), items, bc_->getVirtualDisks());
  }
  int rc = waitForAsyncEvents(callback, false, false, false);
  // Codes up to 5000 are cleared to 0. A higher one is kept, but the decision waits until the
  // offline items are known, since skipping them can clear it too.
  if (rc > 5000)
    BLOG(KELDORA_WARN,
         "InitializeServices: Failed to add applications for snapshot, err %d. Some services may fail to participate "
         "in the backup",
         rc);
  else
    rc = 0;

  // Taken before unclaimed items are erased below, so that captureDiagnostics() still gets the
  // offline ones on failure.
  const std::vector<BackupItem> allItems = items;
  int offline = 0;
  std::string list;
  bool offlineFound = false;
  for (auto it = items.begin(); it != items.end();) {
    bool taken = false;
    // One claiming service is enough; an item that none of them protects counts as offline.
    for (BackupService* s : services)
      if (s->isAppProtected(*it)) {
        taken = true;
        break;
      }
    if (taken) {
      ++it;
      continue;
    }
    // Only the first three are named, while the count goes on. With five offline items the text
    // says 5 and lists three.
    if (++offline <= 3) list += (list.empty() ? "" : ", ") + it->getType() + " application " + it->getName();
    offlineFound = true;
    // The list is the controller's own, so later states do not see the item any more. erase()
    // returns the next position, hence no increment on this path.
    it = items.erase(it);
  }
  // Skipping needs at least one item left to back up. When all items are offline the job fails
  // even with the option on.
  if (offlineFound && skip && !items.empty()) {
    offlineFound = false;
    // Also forgives an add error above 5000, so that skipping really lets the job go on.
    rc = 0;
    const std::string message = offline > 3 ? "Skipped backing up " + std::to_string(offline) +
                                                  " offline applications including " + list
                                            : "Skipped backing up offline applications:" + list;
    BLOG(KELDORA_INFO, "Backup option to skip offline applications in the consistency group is enabled");
    HostEvent ev(HOST_EVENT_INFO, 43960, message);
    // Recorded on the controller as event and as warning, because the replies of later states
    // carry both lists to the engine.
    bc_->addHostEvent(ev);
    BLOG(KELDORA_WARN, "%s", message.c_str());
    bc_->setWarningMsg(message);
  }
  if (!offlineFound && rc <= 5000) {
    // All idle services are told to stop before the next loop waits for them one by one, so their
    // shutdowns overlap instead of adding up.
    for (BackupService* s : services)
      if (s->getApplications().empty()) s->stop();
    for (auto it = services.begin(); it != services.end();) {
      BackupService* s = *it;
      if (s->getApplications().empty()) {
        while (!s->IsServiceStopped()) waitMilliseconds(10);
        // Deleted only after it reports itself stopped, as its thread could otherwise still use
        // the object. Removing it from the controller's list keeps later steps from reaching it.
        delete s;
        it = services.erase(it);
        continue;
      }
      for (auto& app : s->getApplications()) {
        // Matching is by name and only for applications that have no item yet. An item set by the
        // service itself is left alone, and of several items with the same name the first one is
        // taken.
        for (const BackupItem& i : items)
          if (i.getName() == app->getName() && app->getBackupItem().getName().empty()) {
            app->setBackupItem(i);
            break;
          }
        // GatherAppMetadata later writes its applications element from this list.
        bc_->getApplications().push_back(app);
      }
      ++it;
    }
    // Runs after the idle services are gone, so only those taking part in the backup get the job's
    // flags.
    for (BackupService* s : services) {
      // Only the exact text "full" gives a full backup; other values, an empty one included, mean
      // incremental.
      s->setBackupType(bc_->getBackupType() == "full" ? BackupService::FULL : BackupService::INCREMENTAL);
      s->setEngineNoUnMap(bc_->isNoUnmap());
      s->setUnprotectApp(bc_->isUnprotectApp());
      s->setBackupOrder(bc_->getBackupOrder());
      if (bc_->isMapped()) BLOG(KELDORA_INFO, "Backup job running with mapped flags set\n");
      if (bc_->isNoUnmap())
        BLOG(KELDORA_INFO, bc_->isNoUnmount() ? "Backup job running with nounmap and nounmount flags set\n"
                                              : "Backup job running with nounmap flags set\n");
      s->setMapped(bc_->isMapped());
      s->setNoUnMap(bc_->isNoUnmap());
      s->setNoUnMount(bc_->isNoUnmount());
      s->setPreferLVM(bc_->isPreferLVM());
    }
    return ExecutionResult(COMPLETED, 0);
  }
  std::string message;
  if (offlineFound) {
    message = offline > 3 ? "Found " + std::to_string(offline) + " offline applications including " + list
                          : "Found offline applications: " + list;
    message += ". ";
    bc_->setErrorMsg(message);
  }
  // An add failure keeps its own code. When the only trouble is offline applications, rc is 0 and
  // the code becomes 5011.
  const int code = rc != 0 ? rc : 5011;
  for (BackupService* s : services) s->captureDiagnostics(code, allItems);
  XmlCommand reply("backup-start", 0u);
  reply.addAttr("value", "failed");
  reply.addAttr("message", getQRNErrorMsg(code));
  reply.addAttr("errorcode", static_cast<int32_t>(code));
  reply.addAttr("errormessage", bc_->getFullErrorMsg());
  reply.addAttr("warningmessage", bc_->getFullWarningMsg());
  const std::string text = reply.serialize(false);
  BLOG(KELDORA_ERROR, "Application discovery failed with error %d, %s", code, message.c_str());
  BLOG(KELDORA_INFO, "Sending XML response to ZJM engine: %s ", BackupController::masked(text).c_str());
  // The result of the send is not looked at, since the state fails with the discovery code either
  // way.
  if (ZjmEngineMessenger* m = bc_->engine()) m->send(text, nullptr, nullptr, true);
  return ExecutionResult(FAILED, code);
}

// ---------------------------------------------------------------------------------------
// DiscoverBackupTargets

const BackupState::WaitTexts& DiscoverBackupTargets::waitTexts() const {
  static const WaitTexts t = {"backup-prepare",
                              5012,
                              "backup-prepare",
                              true,
                              "DiscoverBackupTargets: Received ZJM engine request: %s",
                              "DiscoverBackupTargets: Received invalid ZJMEngine response : %s (expected %s)",
                              "DiscoverBackupTargets:onInput(): Sending XML response to ZJM engine: %s ",
                              "DiscoverBackupTargets: ZJMEngine session got terminated"};
  return t;
}

// Runs the discovery, reports it as backup-start and waits for backup-prepare. The reply goes out
// on failure too, so the engine learns the code.
ExecutionResult DiscoverBackupTargets::enter() {
  BLOG(KELDORA_INFO, "DiscoverBackupTargets: Discovering the backup targets");
  int err = discoverTargets();
  const int sent = sendXmlResponse(static_cast<unsigned>(err));
  // A discovery error has priority; a failed send counts only when the discovery itself went well.
  if (err == 0) err = sent;
  // An unprotect job ends after this reply: FAILED comes back even with err 0, so no wait is
  // armed.
  if (bc_->isUnprotectApp()) return ExecutionResult(FAILED, err);
  if (err == 0) return armWait();
  return ExecutionResult(FAILED, err);
}

// Fills the controller's target list and then applies the last catalogue to it. It can run twice
// in a job: from enter(), and again from readPrepare(), which empties the target lists first.
int DiscoverBackupTargets::discoverTargets() {
  BLOG(KELDORA_INFO, "DiscoverBackupTargets: Sending identifyBackupTargets() async message to service providers ");
  // A local copy that the lambda passes by reference to the queued steps. That holds because
  // backupFanOut() waits for them before it returns, on a refusal as well.
  std::map<std::string, FILE*> files = bc_->getConfigFiles();
  int rc = backupFanOut(
      *this, *bc_,
      [&files](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.identifyBackupTargets(e, files); },
      "BackupService::identifyBackupTargets() returned %d");
  if (rc != 0) {
    BLOG(KELDORA_WARN, "DiscoverBackupTargets: Failed to discover backup targets, err %d", rc);
    return rc;
  }
  BLOG(KELDORA_INFO, "DiscoverBackupTargets: Successfully discovered backup targets ");
  // Targets are taken over only after the whole fan-out succeeded, so a failed discovery adds none
  // to the controller.
  for (BackupService* s : bc_->getProviderServices())
    for (auto& t : s->getTargets()) bc_->addBackupTarget(t);
  // Needs the target list filled above, because volume sets in the catalogue are matched to
  // targets by uuid.
  loadCatalog();
  return 0;
}

// Reads Catalog.xml, if the job was given one, for the date of the last backup and for the staging
// details of its volume sets. A missing, empty or unparsable file is no error: the targets stay as
// discovered and the date stays empty.
void DiscoverBackupTargets::loadCatalog() {
  std::string lastDate;
  auto it = bc_->getConfigFiles().find("Catalog.xml");
  if (it != bc_->getConfigFiles().end() && it->second) {
    FILE* f = it->second;
    std::string text;
    std::fseek(f, 0, SEEK_END);
    const long len = std::ftell(f);
    std::rewind(f);
    // Covers an empty file as well as a failed ftell(), which gives -1; text then stays empty and
    // nothing is parsed.
    if (len > 0) {
      text.resize(static_cast<size_t>(len));
      // The second resize cuts the buffer to the bytes really read, so that a short read leaves no
      // zero bytes behind the XML.
      text.resize(std::fread(&text[0], 1, text.size(), f));
    }
    // The handle belongs to the controller's map and stays open; rewinding lets the next user read
    // from the start.
    std::rewind(f);
    XmlCommandPtr root(text.empty() ? nullptr : XmlCommand::deserialize(text));
    for (XmlCommand* hom = root ? root->children : nullptr; hom; hom = hom->next) {
      if (hom->name != "hostObjectMetadata") continue;
      for (XmlCommand* host = hom->children; host; host = host->next) {
        if (host->name != "backupHost") continue;
        std::string cp;
        if (host->findValue("consistencyPoint", cp, nullptr)) {
          // With several hosts carrying a consistencyPoint, the last one wins. The text is kept
          // even if the conversion below fails, since that only affects the log.
          lastDate = cp;
          time_t t = 0;
          if (!StringUtils::toTimet(cp, t)) BLOG(KELDORA_WARN, "%s: error setting consistencyPoint", "discoverTargets");
          BLOG(KELDORA_INFO, "%s: Last backup date (%s) converted to time_t %d", "discoverTargets", cp.c_str(),
               static_cast<int>(t));
        }
        // Walks the nesting that GatherAppMetadata::sendXmlResponse() writes: hostObjectMetadata,
        // backupHost, applicationsAndVolumesets, volumeSets, volumeSet. Names changed there must
        // be changed here too. In-band entries are passed over.
        for (XmlCommand* avs = host->children; avs; avs = avs->next) {
          if (avs->name != "applicationsAndVolumesets" || avs->optValue("datamovementmode", "") != "outofband")
            continue;
          for (XmlCommand* vss = avs->children; vss; vss = vss->next) {
            if (vss->name != "volumeSets") continue;
            for (XmlCommand* vs = vss->children; vs; vs = vs->next) {
              std::string uuid;
              if (vs->name != "volumeSet" || !vs->findValue("uuid", uuid, nullptr)) continue;
              // The whole volumeSet goes to the target as XML text. A uuid with no target in this
              // job is ignored.
              for (auto& target : bc_->getBackupTargets())
                if (target->getUuid() == uuid) target->initStagingVolumeDetails(vs->serialize(false));
            }
          }
        }
      }
    }
  }
  isFstrim(lastDate);
}

// Describes the discovered targets to the engine, or the failure. Returns the result of the send,
// or -1 when there is no engine.
int DiscoverBackupTargets::sendXmlResponse(unsigned err) {
  XmlCommand reply("backup-start", 0u);
  reply.addHostEvent("events", bc_->getFullHostEvents());
  reply.addAttr("value", err == 0 ? "OK" : "failed");
  reply.addAttr("warningmessage", bc_->getFullWarningMsg());
  if (err == 0) {
    // Shared by all targets, as several of them can lie on the same extents. Extents A and B of
    // one target and B and C of another give three hostObject elements, not four.
    std::set<std::string> written;
    for (auto& target : bc_->getBackupTargets()) {
      std::vector<LunExtent> extents;
      target->getLiveVolumeGroupExtents(extents);
      for (const LunExtent& e : extents) {
        if (e.getUuid().empty() || !written.insert(e.getUuid()).second) continue;
        XmlCommand* h = new XmlCommand("hostObject", 0u);
        h->addAttr("name", e.getUuid());
        reply.addChild(h);
      }
    }
    XmlCommand* comps = new XmlCommand("appcomponents", 0u);
    for (auto& target : bc_->getBackupTargets()) {
      // One component per staging record. The compuuid written here is the key by which
      // readPrepare() and later PrepareForZjmSnapshot::readCommand() find the record again.
      for (const StagingVolumeDetails& d : target->getStagingVolumeDetails()) {
        XmlCommand* c = new XmlCommand("appcomponent", 0u);
        c->addAttr("compuuid", d.getUuid());
        c->addAttr("compdevname", d.getDevname());
        c->addAttr("compalternateuuid", d.getAlternateUuids());
        c->addAttr("compsize", d.getSize());
        c->addAttr("compdesiredsize", d.getDesiredSize());
        // The yes flags in this block are written only when they apply; a missing attribute stands
        // for no.
        if (d.isEnforceDiskSize()) c->addAttr("enforcedisksize", "yes");
        if (d.newDiskUnit()) c->addAttr("newdisks", "yes");
        // A crosscheck is asked for only together with the oldest log time, so the engine does not
        // get one without the other.
        if (d.isRunCrosscheck() && !d.getOldestLogAvailTime().empty()) {
          c->addAttr("runcrosscheck", "yes");
          c->addAttr("oldestlogavailtime", d.getOldestLogAvailTime());
        }
        if (d.multiDiskSupport()) c->addAttr("supportsMultipleDisks", "yes");
        if (d.isAsmSrc()) c->addAttr("supportsAsm", "yes");
        if (d.isGPFSSrc()) c->addAttr("supportsGPFS", "yes");
        c->addAttr("nasfilechangelog", d.getNASFclFile());
        c->addAttr("indexfilelist", d.getIndexFile());
        comps->addChild(c);
      }
    }
    reply.addChild(comps);
  } else {
    reply.addAttr("errormessage", bc_->getFullErrorMsg());
    reply.addAttr("message", getQRNErrorMsg(static_cast<int>(err)));
    reply.addAttr("errorcode", static_cast<uint32_t>(err));
  }
  const std::string text = reply.serialize(false);
  BLOG(KELDORA_INFO, "DiscoverBackupTargets: Sending XML response to ZJM engine: %s ",
       BackupController::masked(text).c_str());
  ZjmEngineMessenger* m = bc_->engine();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}

// Takes the engine's ports, staging disks and data movement mode from backup-prepare. Ports go to
// the targets last, because a second discovery in between can replace the targets.
int DiscoverBackupTargets::readPrepare(XmlCommand& cmd) {
  // The message states no mode. One appcomponents element, even an empty one, makes the backup out
  // of band; without it the backup stays in band.
  DATA_MOVEMENT_MODE mode = INBAND;
  for (XmlCommand* ports = cmd.children; ports; ports = ports->next) {
    if (ports->name != "zjmSanPorts") continue;
    for (XmlCommand* p = ports->children; p; p = p->next) {
      SanPortDetails port;
      if (port.fromXml(p) == 0) {
        BLOG(KELDORA_INFO, "DiscoverBackupTargets: san zjm port wwnn %s wwpn %s", port.iporNodeWwn().c_str(),
             port.iqnOrPortWwn().c_str());
        bc_->getZjmSanPorts().push_back(port);
      } else {
        // A port that does not parse is logged and left out; the job goes on with the others.
        BLOG(KELDORA_INFO, "DiscoverBackupTargets: Failed to parse zjm sanport");
      }
    }
  }
  for (XmlCommand* comps = cmd.children; comps; comps = comps->next) {
    if (comps->name != "appcomponents") continue;
    mode = OUTOFBAND;
    for (XmlCommand* c = comps->children; c; c = c->next) {
      const std::string uuid = c->optValue("compuuid", "");
      const std::string lun = c->optValue("staginglun", "");
      const std::string pre = c->optValue("preformatted", "");
      // Declared inside the loop so that each component starts without a share. Only the first
      // nas-share child of a component is read.
      NasMountReq nas;
      bool isNas = false;
      for (XmlCommand* k = c->children; k; k = k->next)
        if (k->name == "nas-share") {
          // A share the reader refuses is never staged on: the job fails before anything
          // is mounted.
          if (nas.fromXml(k) != 0) {
            BLOG(KELDORA_WARN, "DiscoverBackupTargets: refusing the NAS share of component %s", uuid.c_str());
            // The text travels to the engine in the failure reply, whose errormessage is taken
            // from the controller's messages.
            bc_->setErrorMsg("The NAS share of component " + uuid + " is not valid");
            return 5206;
          }
          isNas = true;
          break;
        }
      // A disk component needs uuid, staginglun and preformatted, a NAS component only the uuid.
      // So a component with a LUN but no preformatted value is passed over without touching a
      // record.
      if (uuid.empty() || (!isNas && (lun.empty() || pre.empty()))) continue;
      for (auto& target : bc_->getBackupTargets()) {
        // The changes are made on a copy and take effect only through setStagingVolumeDetails()
        // after the inner loop.
        std::vector<StagingVolumeDetails> records = target->getStagingVolumeDetails();
        for (StagingVolumeDetails& d : records) {
          if (d.getUuid() != uuid) continue;
          BLOG(KELDORA_INFO, "StagingVolume uuid %s LunId %s LunState %s useBlockDevice %s", uuid.c_str(),
               lun.c_str(), pre == "true" ? "PreFormatted" : "Unformatted", "false");
          StagingDiskDetails disk;
          disk.setUuid(uuid);
          disk.setLunid(lun);
          // Only "hctl" selects the PCI address form. Other values, and a missing attribute, are
          // read as NAA identifiers.
          disk.setLunIdType(c->optValue("lunidtype", "") == "hctl" ? LUNID_TYPE_PCI_HCTL
                                                                    : SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER);
          disk.setLunScsiId(c->optValue("objectScsiId", ""));
          disk.setLunLocalId(c->optValue("localId", ""));
          disk.setLunPciSlotNum(c->optValueUInt32("pciSlotNumber", 0));
          disk.setDiskState(pre == "true" ? StagingDiskDetails::PREFORMATTED : StagingDiskDetails::UNFORMATTED);
          std::string v;
          if (c->findValue("index", v, nullptr)) disk.setDiskIndex(v);
          // Read as a decimal number. An absent or empty size leaves the disk's size as it was.
          if (c->findValue("size", v, nullptr) && !v.empty()) disk.setSize(std::strtoull(v.c_str(), nullptr, 10));
          if (c->findValue("consistencyPoint", v, nullptr)) d.setConsistencyPoint(v);
          if (isNas) {
            d.setNASTgt(true);
            target->setNasStaging(true);
            disk.setNasMountReq(nas);
            // The share path itself serves as the mount point of the disk.
            disk.setNasMountPoint(nas.getSharePath());
            BLOG(KELDORA_INFO, "StagingVolume uuid %s, Enable NFS", uuid.c_str());
          }
          d.addStagingDisk(disk);
          // Both sides must agree: the job has to ask for ASM and the source of this record has to
          // be on ASM. The GPFS block below follows the same rule.
          if (bc_->useAsm() && d.isAsmSrc()) {
            d.setAsmTgt(true);
            d.setAsmAuSize(bc_->asmAuSize());
            BLOG(KELDORA_INFO, "StagingVolume uuid %s, Enable ASM", uuid.c_str());
          }
          if (bc_->useGPFS() && d.isGPFSSrc()) {
            d.setGPFSTgt(true);
            BLOG(KELDORA_INFO, "StagingVolume uuid %s, Enable GPFS", uuid.c_str());
          }
          // Three cases: "true" turns the zpool on and marks the record as a NAS application;
          // another value such as "false" marks it but leaves the zpool off; an empty one turns
          // the zpool off and does not touch the mark.
          const std::string zpool = c->optValue("usezpool", "");
          d.setZpool(false);
          if (zpool == "true") {
            d.setZpool(true);
            BLOG(KELDORA_INFO, "StagingVolume uuid %s, Enable zpool", uuid.c_str());
          }
          if (!zpool.empty()) d.setNasApp(true);
          // Compression and dedup are set only when given, so an empty attribute does not wipe a
          // value the record already has.
          if (!c->optValue("zfscompression", "").empty()) d.setZfsCompression(c->optValue("zfscompression", ""));
          if (!c->optValue("zfsdedup", "").empty()) d.setZfsDedup(c->optValue("zfsdedup", ""));
          d.setUseRawBlockDevice(false);
          if (bc_->isCustomApp()) d.setLvmOnStagingDisk(true);
          d.setChangeId(c->optValue("changeid", ""));
        }
        // Runs for targets without a matching record too, which then get their unchanged list
        // back.
        target->setStagingVolumeDetails(records);
      }
    }
  }
  BLOG(KELDORA_INFO, "Using %s datamovement during backup", mode == INBAND ? "inband" : "outofband");
  // The control device is needed only for out-of-band movement, and the connector configuration
  // can switch it off.
  if (mode == OUTOFBAND && KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::INITIALIZE_CONTROLDEVICE))
    vdsManager().initializeZephraControlDevice();
  bc_->setDataMovementMode(mode);
  // The services must know the mode before the discovery below runs again, as the first pass took
  // place before the engine had announced it.
  for (BackupService* s : bc_->getProviderServices()) s->setDataMovementMode(mode);
  // No staging settings are lost by dropping the targets: in-band mode means that there was no
  // appcomponents element to take any from.
  if (mode == INBAND && bc_->isCustomApp()) {
    bc_->clearBackupTargets();
    for (BackupService* s : bc_->getProviderServices()) s->clearBackupTargets();
    // The targets of the first pass are gone: a job whose second pass failed has nothing
    // left to back up.
    const int rc = discoverTargets();
    if (rc != 0) return rc;
  }
  // Done after the possible second discovery so that the final set of targets gets the ports.
  for (auto& target : bc_->getBackupTargets()) {
    target->setZjmSanPorts(bc_->getZjmSanPorts());
    target->setHostSanPorts(bc_->getHostSanPorts());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// PrepareForZjmSnapshot

const BackupState::WaitTexts& PrepareForZjmSnapshot::waitTexts() const {
  static const WaitTexts t = {"backup-freeze",
                              5013,
                              "backup-freeze",
                              true,
                              "PrepareForZjmSnapshot: Received ZJMEngine response : %s",
                              "PrepareForZjmSnapshot: received invalid messages %s from ZjmEngine, expected %s message",
                              "PrepareForZjmSnapshot:onInput(): Sending XML response to ZJM engine: %s ",
                              "PrepareForZjmSnapshot: ZJMEngine session got terminated"};
  return t;
}

// The script's detailed result is not used; callers see only the return code of invokeScript().
int PrepareForZjmSnapshot::executeInitScript() {
  if (!bc_->getScriptExecutor().getSuperScriptEnabled())
    BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Executing init script");
  ScriptExecutionResult r;
  return bc_->invokeScript(bc_->getInitTimeout(), BackupController::SCRIPT_BACKUP_INIT, r);
}

int PrepareForZjmSnapshot::executeInitSuperScript() { return bc_->executeSuperScript("init"); }

int PrepareForZjmSnapshot::prepareStagingVolumes() {
  BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Preparing staging volumes");
  const int rc = backupFanOut(*this, *bc_, [](BackupService& s, AsyncEvent<ExecutionContext>* e) {
    return s.prepareStagingVolumes(e);
  });
  if (rc != 0) BLOG(KELDORA_WARN, "PrepareForZjmSnapshot: Failed to prepare staging volumes, err %d", rc);
  return rc;
}

int PrepareForZjmSnapshot::prepareAppForSnapshot() {
  BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Preparing application for snapshot");
  const int rc = backupFanOut(
      *this, *bc_, [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.prepareApplications(e); },
      "BackupService::prepareApplications() returned %d");
  if (rc != 0) BLOG(KELDORA_WARN, "PrepareForZjmSnapshot: Failed to prepare applications for backup, err %d", rc);
  return rc;
}

// Answers the backup-prepare command that the previous state received and accepted.
int PrepareForZjmSnapshot::sendXmlResponse(unsigned code) {
  std::unique_ptr<XmlCommand> reply(replyFrame("backup-prepare", code, true));
  return bc_->sendPhaseReply(*reply, code, "PrepareForZjmSnapshot: Sending XML response to ZJM engine: %s");
}

// The steps build on each other, so the first failure skips the rest. The init script runs only
// when no super script is enabled. The reply is sent in either case, and a step's code has
// priority over a send error.
ExecutionResult PrepareForZjmSnapshot::enter() {
  BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Preparing connectors for ZJM snapshot");
  int code = 0;
  if (!bc_->getScriptExecutor().getSuperScriptEnabled()) code = executeInitScript();
  if (code == 0) code = prepareStagingVolumes();
  if (code == 0) code = prepareAppForSnapshot();
  const int sent = sendXmlResponse(static_cast<unsigned>(code));
  if (code == 0) code = sent;
  return code == 0 ? armWait() : ExecutionResult(FAILED, code);
}

int PrepareForZjmSnapshot::readCommand(XmlCommand& cmd) {
  BLOG(KELDORA_INFO, "%s: Received ZJM engine request: %s", "onInput",
       BackupController::masked(cmd.serialize(true)).c_str());
  // "-5" would reach the copy engine as a limit near 2^64 seconds, that is none at all.
  if (cmd.malformedUnsigned("onBoardTimeout")) {
    BLOG(KELDORA_WARN, "PrepareForZjmSnapshot: onBoardTimeout \"%s\" is not an unsigned number",
         cmd.optValue("onBoardTimeout", "").c_str());
    // Refused before a single setting is stored, with the same code that the wait gives for a
    // wrong message.
    return 5013;
  }
  // 0 stands for an absent timeout, in which case the targets keep the value they have.
  const uint64_t onBoard = cmd.optValueUInt64("onBoardTimeout", 0);
  std::string v;
  // Stored only when the attribute is present, so a message without it leaves the controller's
  // value alone. The log line names the attribute but not its value.
  if (cmd.findValue("sapdbpassword", v, nullptr)) {
    bc_->setDBPasswd(v);
    BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Adding SAP required attributes sapdbpassword");
  }
  if (cmd.findValue("zephrapassword", v, nullptr)) {
    bc_->setZephraPasswd(v);
    BLOG(KELDORA_INFO, "PrepareForZjmSnapshot: Adding SAP required attributes zephrapassword");
  }
  // A component's settings go to the records it names by uuid; one that names no record
  // of the job goes to every record.
  for (XmlCommand* comps = cmd.children; comps; comps = comps->next) {
    if (comps->name != "appcomponents") continue;
    for (XmlCommand* c = comps->children; c; c = c->next) {
      const std::string uuid = c->optValue("compuuid", "");
      if (uuid.empty()) continue;
      // Settled over all targets before a record is changed, as the match may be in a later
      // target. With records A and B, a component for A changes A only, while one for an unknown
      // uuid changes both.
      bool named = false;
      for (auto& target : bc_->getBackupTargets())
        for (const StagingVolumeDetails& d : target->getStagingVolumeDetails())
          if (d.getUuid() == uuid) named = true;
      for (auto& target : bc_->getBackupTargets()) {
        // The timeout belongs to the target as a whole, so it is set whether or not the component
        // names one of its records.
        if (onBoard != 0) {
          BLOG(KELDORA_INFO, "Setting OnBoarding Timeout to %llu", (unsigned long long)onBoard);
          target->setOnBoardTimeOut(onBoard);
        }
        std::vector<StagingVolumeDetails> records = target->getStagingVolumeDetails();
        for (StagingVolumeDetails& d : records) {
          if (named && d.getUuid() != uuid) continue;
          const std::string changelog = c->optValue("changelogfilepath", "");
          BLOG(KELDORA_INFO,
               "StagingVolume uuid %s changelogpath %s indexfile %s, copyAcls %s, useZpool %s, zfscompression %s, "
               "zfsdedup %s",
               uuid.c_str(), changelog.c_str(), c->optValue("indexfilelist", "").c_str(),
               c->optValue("copyacls", "").c_str(), d.getZpool() ? "true" : "false", d.getZfsCompression().c_str(),
               d.getZfsDedup().c_str());
          // An empty change log path keeps the record's old one. The settings below are
          // overwritten in any case: a missing text becomes empty and a missing flag becomes
          // false.
          if (!changelog.empty()) d.setChangeLogFile(changelog);
          d.setIndexFile(c->optValue("indexfilelist", ""));
          d.setFilerPath(c->optValue("filerpath", ""));
          // Only the exact text "true" counts for this and the flags below; "yes" or "1" would
          // mean false.
          d.setCopyAcls(c->optValue("copyacls", "") == "true");
          d.setRestartedJob(c->optValue("restartedjob", "") == "true");
          d.setFullBackup(c->optValue("fullbackup", "") == "true");
          d.setNewNasSnapshot(c->optValue("newnassnapshot", "") == "true");
        }
        // Writes the changed copy back; without this the edits to the records would be lost.
        target->setStagingVolumeDetails(records);
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// QuiesceForZjmSnapshot

const BackupState::WaitTexts& QuiesceForZjmSnapshot::waitTexts() const {
  static const WaitTexts t = {"backup-unfreeze",
                              5014,
                              "backup-unfreeze",
                              true,
                              "QuiesceForZjmSnapshot: Received ZJMEngine response : %s ",
                              "QueisceForZjmSnapshot: received invalid message %s from ZjmEngine, expected %s message",
                              "QuiesceForZjmSnapshot:onInput(): Sending XML response to ZJM engine: %s ",
                              "QuiesceForZjmSnapshot: ZJMEngine session got terminated"};
  return t;
}

// One fan-out with its log lines. A null start text suppresses the opening line, and the failure
// format must take exactly one int.
int QuiesceForZjmSnapshot::pass(const char* start, const char* failure,
                                const std::function<int(BackupService&, AsyncEvent<ExecutionContext>*)>& step,
                                const char* refused) {
  if (start) BLOG(KELDORA_INFO, "%s", start);
  const int rc = backupFanOut(*this, *bc_, step, refused);
  if (rc != 0) BLOG(KELDORA_WARN, failure, rc);
  return rc;
}

int QuiesceForZjmSnapshot::executeFreezeUnfreezeScript(bool freeze) {
  ScriptExecutionResult r;
  int rc;
  if (freeze) {
    BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Executing freeze script");
    rc = bc_->invokeScript(static_cast<ACE_INT32>(bc_->getExecPreTimeout()), BackupController::SCRIPT_BACKUP_PRE_FREEZE,
                           r);
  } else {
    // For in-band backups the applications must stay frozen until the engine has its snapshot, so
    // the thaw script is left to PostCommitZjmSnapshot.
    if (bc_->getDataMovementMode() == INBAND) return 0;
    BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Executing unfreeze script");
    rc = bc_->invokeScript(static_cast<ACE_INT32>(bc_->getExecPostTimeout()), BackupController::SCRIPT_BACKUP_POST_THAW,
                           r);
  }
  // Only adds the script's exit code to the error text for the engine. Whether the step failed is
  // decided by the return code of invokeScript().
  if (r.getErrorCode() != 0)
    bc_->setErrorMsg(std::string(freeze ? "Executing freeze script failed with scriptexecretcode "
                                        : "Executing thaw script failed with scriptexecretcode ") +
                     std::to_string(r.getErrorCode()));
  return rc;
}

// Unlike the fan-outs, this calls the services one after another in this thread and stops at the
// first failure.
int QuiesceForZjmSnapshot::saveAppMetadata() {
  BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Save application metadata");
  for (BackupService* s : bc_->getProviderServices()) {
    const int rc = s->saveMetadata();
    if (rc != 0) {
      BLOG(KELDORA_WARN, "QuiesceForZjmSnapshot: Failed to save application metadata, err %d", rc);
      return rc;
    }
  }
  return 0;
}

// Fixes one moment as the time of the backup. The seconds go into the reply as freezeTime; the
// local calendar form goes to the controller and the services, and GatherAppMetadata later writes
// it into the catalogue.
void QuiesceForZjmSnapshot::setConsistencyPoint() {
  freezeTime = ::time(nullptr);
  std::tm local{};
  ::localtime_r(&freezeTime, &local);
  bc_->setConsistencyTimeStamp(local);
  for (BackupService* s : bc_->getProviderServices()) s->setConsistencyPoint(local);
}

void QuiesceForZjmSnapshot::setUnMapOnFail() {
  // Each pass overwrites the last, so with several services the final one in the list decides.
  for (BackupService* s : bc_->getProviderServices()) unMapOnFail_ = s->getUnMapOnFail();
}

int QuiesceForZjmSnapshot::sendXmlResponse(unsigned code) {
  // A partial copy is shown as OK, with a marker and a warning text added, so the error attributes
  // and the unmap attribute stay out of the reply.
  const bool partial = code == 5282;
  const unsigned shown = partial ? 0 : code;
  std::unique_ptr<XmlCommand> reply(replyFrame("backup-freeze", shown, true));
  if (partial) {
    reply->addAttr("warningmessage", getQRNErrorMsg(5282));
    reply->addAttr("partialBackup", "true");
  }
  if (shown != 0) reply->addAttr("unmap", unMapOnFail_ ? "true" : "false");
  for (BackupService* s : bc_->getProviderServices()) {
    const std::vector<std::string>& fresh = s->getNewDiskUnits();
    // Names applications whose disks need a new size or new units. A size of 0 is left out, so the
    // hint then carries only the name and perhaps the newdisks flag.
    for (const auto& e : s->getResizeApps()) {
      XmlCommand* h = new XmlCommand("freezerestart-hint", 0u);
      h->addAttr("appname", e.first);
      if (e.second != 0) h->addAttr("appsize", e.second);
      if (std::find(fresh.begin(), fresh.end(), e.first) != fresh.end()) h->addAttr("newdisks", "yes");
      reply->addChild(h);
    }
  }
  reply->addAttr("freezeTime", static_cast<uint64_t>(freezeTime));
  // Both times come from this host's clock, so their difference tells how long ago the freeze was
  // even if the engine's clock runs differently.
  reply->addAttr("curTime", static_cast<uint64_t>(::time(nullptr)));
  return bc_->sendPhaseReply(*reply, shown, "QuiesceForZjmSnapshot: Sending XML response to ZJM engine: %s ");
}

// Freezes, snapshots, copies to the staging volumes and exports them, then waits for
// backup-unfreeze. Up to the copy, each step runs only if code is still 0.
ExecutionResult QuiesceForZjmSnapshot::enter() {
  BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Quiescing applications for ZJM snapshot ");
  int code = pass("QuiesceForZjmSnapshot: fetch Metadata before freeze ",
                  "QuiesceForZjmSnapshot: Failed to fetch metadata, err %d",
                  [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.preFreezeApplications(e); });
  if (code != 0) return ExecutionResult(FAILED, code);
  const bool custom = bc_->isCustomApp();
  // In this case the applications are unfrozen in this state, and
  // PostCommitZjmSnapshot::unfreezeAppForSnapshot() skips them on the matching test. Change the
  // two together, or the applications are unfrozen twice or not at all.
  const bool cbtUnfreeze = bc_->usingLvmCBT() && bc_->getDataMovementMode() != INBAND;
  code = executeFreezeUnfreezeScript(true);
  if (code == 0)
    code = pass("QuiesceForZjmSnapshot: Freezing applications for snapshot",
                "QuiesceForZjmSnapshot: Failed to freeze applications, err %d",
                [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.freezeApplications(e); });
  // Custom applications take the time of the freeze, before the snapshot. The others get it after
  // the snapshot and the thaw script step.
  if (code == 0 && custom) setConsistencyPoint();
  if (code == 0)
    code = pass(nullptr, "QuiesceForZjmSnapshot: Failed to perform application snapshot, err %d",
                [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.doSnapshot(e); },
                "BackupService::doSnapshot() returned %d");
  if (code == 0) code = executeFreezeUnfreezeScript(false);
  if (code == 0 && !custom) setConsistencyPoint();
  if (code == 0 && cbtUnfreeze)
    code = pass("QuiesceForZjmSnapshot: Unfreezing applications for snapshot",
                "QuiesceForZjmSnapshot: Failed to unfreeze applications, err %d",
                [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.unfreezeApplications(e); });
  if (code == 0)
    code = pass("QuiesceForZjmSnapshot: verify LVM snapshots",
                "QuiesceForZjmSnapshot: Failed to verfy LVM snapshot volumes, err %d",
                [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.postFreezeApplications(e); });
  // Tells a failure of the copy from one of an earlier step. Only a 5282 from the copy itself may
  // count as a partial backup.
  bool synced = false;
  if (code == 0) {
    // The step codes belong to the latest wait, so they have to be weighed directly after this
    // fan-out and before another one starts.
    code = failureOverWarning(
        *this, pass(nullptr, "QuiesceForZjmSnapshot: Failed to quiesce for snapshot, err %d",
                    [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.syncStagingVolumes(e); }),
        5282);
    synced = true;
  }
  // A partial copy is still worth keeping, so it gets its metadata and its export like a complete
  // one.
  if (synced && (code == 0 || code == 5282)) {
    const bool partial = code == 5282;
    const int saved = saveAppMetadata();
    // Runs even if saving the metadata failed.
    const int exported = pass(nullptr, "QuiesceForZjmSnapshot: Failed to export staging volumes, err %d",
                              [](BackupService& s, AsyncEvent<ExecutionContext>* e) {
                                return s.exportStagingVolumes(e);
                              });
    // Real errors come before the partial mark. With saved 0, exported 5014 and a partial copy the
    // code is 5014; with both 0 it is 5282.
    code = saved != 0 ? saved : exported != 0 ? exported : partial ? 5282 : 0;
  } else if (synced && bc_->isNoUnmap()) {
    // Only a failed copy in a no-unmap job asks the services; sendXmlResponse() then reports the
    // answer in the unmap attribute.
    setUnMapOnFail();
  }
  const int sent = sendXmlResponse(static_cast<unsigned>(code));
  // A partial copy is still an OK reply: the job only waits on when it went out.
  int result = code == 0 || code == 5282 ? sent : code;
  return result == 0 ? armWait() : ExecutionResult(FAILED, result);
}

// The passwords can come again with backup-unfreeze; a value given here replaces the one
// PrepareForZjmSnapshot stored.
int QuiesceForZjmSnapshot::readCommand(XmlCommand& cmd) {
  std::string v;
  if (cmd.findValue("sapdbpassword", v, nullptr)) {
    bc_->setDBPasswd(v);
    BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Adding SAP required attributes sapdbpassword");
  }
  if (cmd.findValue("zephrapassword", v, nullptr)) {
    bc_->setZephraPasswd(v);
    BLOG(KELDORA_INFO, "QuiesceForZjmSnapshot: Adding SAP required attributes zephrapassword");
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// PostCommitZjmSnapshot

const BackupState::WaitTexts& PostCommitZjmSnapshot::waitTexts() const {
  static const WaitTexts t = {"backup-cleanup",
                              5015,
                              "backup-cleanup",
                              false,
                              "PostCommitZjmSnapshot: Received ZJMEngine response : %s ",
                              "Received invalid message %s from ZJMengine, expected %s",
                              "PostCommitZjmSnapshot:onInput(): Sending XML response to ZJM engine: %s ",
                              "PostCommitZjmSnapshot: ZJMEngine session got terminated"};
  return t;
}

int PostCommitZjmSnapshot::unfreezeAppForSnapshot() {
  // Counterpart of cbtUnfreeze in QuiesceForZjmSnapshot::enter(), where these applications have
  // already been unfrozen.
  if (bc_->usingLvmCBT() && bc_->getDataMovementMode() == OUTOFBAND) return 0;
  BLOG(KELDORA_INFO, "PostCommitZjmSnapshot: Unfreeze application post snapshot");
  const int rc = backupFanOut(
      *this, *bc_, [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.unfreezeApplications(e); },
      "BackupService::unfreezeApplications returned %d");
  if (rc != 0) BLOG(KELDORA_WARN, "PostCommitZjmSnapshot: Failed to unfreeze applications, err %d", rc);
  return rc;
}

int PostCommitZjmSnapshot::executeUnfreezeScript() {
  BLOG(KELDORA_INFO, "PostCommitZjmSnapshot: Executing unfreeze script");
  ScriptExecutionResult r;
  return bc_->invokeScript(static_cast<ACE_INT32>(bc_->getExecPostTimeout()), BackupController::SCRIPT_BACKUP_POST_THAW,
                           r);
}

// Answers backup-unfreeze; this reply leaves out the host events.
int PostCommitZjmSnapshot::sendXmlResponse(unsigned code) {
  std::unique_ptr<XmlCommand> reply(replyFrame("backup-unfreeze", code, false));
  return bc_->sendPhaseReply(*reply, code, "PostCommitZjmSnapshot: Sending XML response to ZJM engine: %s ");
}

// Thaws what stayed frozen over the engine's snapshot, reports it and waits for backup-cleanup.
ExecutionResult PostCommitZjmSnapshot::enter() {
  BLOG(KELDORA_INFO, "PostCommitZjmSnapshot: Unfreezing application postCommit ZJM snapshot");
  int code = unfreezeAppForSnapshot();
  // Out-of-band jobs ran this script while quiescing, so running it again here would thaw twice.
  if (code == 0 && !bc_->getScriptExecutor().getSuperScriptEnabled() && bc_->getDataMovementMode() == INBAND)
    code = executeUnfreezeScript();
  const int sent = sendXmlResponse(static_cast<unsigned>(code));
  if (code == 0) code = sent;
  return code == 0 ? armWait() : ExecutionResult(FAILED, code);
}

// ---------------------------------------------------------------------------------------
// PreFinishZjmBackup

const BackupState::WaitTexts& PreFinishZjmBackup::waitTexts() const {
  static const WaitTexts t = {"backup-finish",
                              5016,
                              "backup-cleanup",
                              true,
                              "PreFinishZjmBackup: Received ZJMEngine response : %s ",
                              "PreFinishZjmBackup: Received invalid message %s from ZjmEngine, expected %s message",
                              "PreFinishZjmBackup:onInput(): Sending XML response to ZJM engine: %s ",
                              "PreFinishZjmBackup: ZJMEngine session got terminated"};
  return t;
}

// The super script setting affects only the log line here; the script is invoked either way.
int PreFinishZjmBackup::executeFiniScript() {
  if (!bc_->getScriptExecutor().getSuperScriptEnabled()) BLOG(KELDORA_INFO, "PreFinishZjmBackup: Executing fini script");
  ScriptExecutionResult r;
  return bc_->invokeScript(static_cast<ACE_INT32>(bc_->getFiniTimeout()), BackupController::SCRIPT_BACKUP_FINI, r);
}

// A step that failed outright takes the place of the 5092 warning: step codes 5092 and 5036 give
// 5036, while 5092 alone stays and becomes an alert in the reply.
int PreFinishZjmBackup::cleanupAppSnapshot() {
  BLOG(KELDORA_INFO, "PreFinishZjmBackup: Cleanup application ");
  const int rc = failureOverWarning(
      *this,
      backupFanOut(
          *this, *bc_,
          [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.cleanupPostSnapshot(e, false); },
          "BackupService::cleanupPostSnapshot returned %d"),
      5092);
  if (rc != 0) BLOG(KELDORA_WARN, "PreFinishZjmBackup: Failed to cleanup post snapshot, err %d", rc);
  return rc;
}

int PreFinishZjmBackup::sendXmlResponse(unsigned code) {
  // With 5092 the engine sees an OK reply that has the alert text and code attached, so the
  // snapshot left behind is reported without failing the phase.
  const bool alert = code == 5092;
  const unsigned shown = alert ? 0 : code;
  std::unique_ptr<XmlCommand> reply(replyFrame("backup-cleanup", shown, true));
  if (alert) {
    reply->addAttr("alertmessage", getQRNErrorMsg(5092));
    reply->addAttr("alertcode", "5092");
  }
  return bc_->sendPhaseReply(*reply, shown, "PreFinishZjmBackup: Sending XML response to ZJM engine: %s ");
}

// A failing fini script skips the snapshot cleanup, and its code goes into the reply.
ExecutionResult PreFinishZjmBackup::enter() {
  BLOG(KELDORA_INFO, "PreFinishZjmBackup: Prefinish backup application cleanup ");
  int code = executeFiniScript();
  if (code == 0) code = cleanupAppSnapshot();
  const int sent = sendXmlResponse(static_cast<unsigned>(code));
  // A snapshot alert is still an OK reply: the job only waits on when it went out.
  if (code == 0 || code == 5092) code = sent;
  return code == 0 ? armWait() : ExecutionResult(FAILED, code);
}

// ---------------------------------------------------------------------------------------
// GatherAppMetadata

const BackupState::WaitTexts& GatherAppMetadata::waitTexts() const { return kNoWait; }

// The handles in configFiles_ come from the services, the targets, the index files and the device
// blob. They stay open for the whole life of the state because the transfer takes place after the
// reply.
GatherAppMetadata::~GatherAppMetadata() {
  for (auto& f : configFiles_)
    if (f.second) std::fclose(f.second);
}

// Gives local time without a zone; the reply carries the zone and the daylight saving flag as
// separate attributes.
std::string GatherAppMetadata::getConsistencyPoint() {
  std::tm t = bc_->getConsistencyTimeStamp();
  char buf[128] = {};
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// Collects the metadata and sends the last reply of the job. With an error the reply is a short
// failure message instead of the catalogue.
ExecutionResult GatherAppMetadata::enter() {
  BLOG(KELDORA_INFO, "GatherAppMetadata: Saving application metadata");
  int err = saveAppMetadata();
  const int sent = sendXmlResponse(static_cast<unsigned>(err));
  // Needed here for the paths on which sendXmlResponse() returns before marking it itself, such as
  // the failure reply.
  bc_->lastReplySent();
  if (err == 0) err = sent;
  // Done only after the reply, and on failure as well, so that no service keeps its system state
  // configuration.
  for (BackupService* s : bc_->getProviderServices()) s->clearSystemStateConfig();
  return err != 0 ? ExecutionResult(FAILED, err) : ExecutionResult(COMPLETED, 0);
}

int GatherAppMetadata::saveAppMetadata() {
  // Only these columns of the services' statistics are summed; the rest of stats_ stays 0.
  static const int kColumns[] = {1, 16, 17, 18, 19, 37, 38, 39, 40};
  std::fill(std::begin(stats_), std::end(stats_), 0);
  // The services' threads add to one table; each adds to its own, merged after the wait.
  std::vector<std::multimap<std::string, FILE*>> tables(bc_->getProviderServices().size());
  size_t i = 0;
  int rc = backupFanOut(*this, *bc_, [&](BackupService& s, AsyncEvent<ExecutionContext>* e) {
    // Steps start in list order, so i gives each service its own table. The vector has its full
    // size from the start: growing it would move the tables while service threads still write to
    // them.
    const int r = s.getBackupConfigFiles(e, tables[i++]);
    if (r != 0) {
      BLOG(KELDORA_INFO, "SaveAppMetadata: Failed to fetch backup config files, err %d", r);
      return r;
    }
    const uint64_t* st = s.getStats();
    for (int c : kColumns) stats_[c] += st[c];
    return 0;
  });
  // Merged before the error check, so that files opened by services that did succeed are owned by
  // configFiles_ and closed by the destructor.
  for (auto& t : tables)
    for (auto& e : t) configFiles_.emplace(e.first, e.second);
  if (rc != 0) {
    BLOG(KELDORA_WARN, "SaveAppMetadata: Failed to fetch backup config files, err %d", rc);
    return rc;
  }
  // The targets add their files in this thread after the services are finished, so they can write
  // to configFiles_ directly.
  for (auto& target : bc_->getBackupTargets()) {
    rc = target->getVolumeConfigFiles(configFiles_);
    if (rc != 0) {
      BLOG(KELDORA_INFO, "SaveAppMetadata: Failed to fetch volume config files, err %d", rc);
      return rc;
    }
  }
  return 0;
}

// Adds the index files from the job's folder to the files to send. A job without a folder of its
// own, or with one that cannot be opened, just sends none.
void GatherAppMetadata::addIndexFiles() {
  const std::string folder = jobFolder(*bc_);
  DIR* d = folder.empty() ? nullptr : ::opendir(folder.c_str());
  if (!d) return;
  int count = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // 12 is the length of "index" plus ".txt.gz", so prefix and suffix cannot overlap:
    // "index.txt.gz" just passes. Upper and lower case are treated alike.
    if (name.size() < 12 || ::strncasecmp(name.c_str(), "index", 5) != 0 ||
        ::strcasecmp(name.c_str() + name.size() - 7, ".txt.gz") != 0)
      continue;
    // O_NOFOLLOW refuses a name that is a symbolic link, so a link in the folder cannot bring in a
    // file from elsewhere.
    const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!f) {
      // If fdopen() fails the descriptor is still ours to close; once it succeeds, fclose() closes
      // both.
      if (fd >= 0) ::close(fd);
      continue;
    }
    struct stat st;
    // Asked of the open descriptor, not of the name, so the answer holds for the very file that
    // would be sent. Opening a directory for reading succeeds too, hence the test.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fclose(f);
      continue;
    }
    configFiles_.emplace(name, f);
    ++count;
  }
  ::closedir(d);
  BLOG(KELDORA_INFO, "%s: Sending back %d index files to the qrnengine process on the appliance", "sendXmlResponse",
       count);
}

// Builds the catalogue of the backup, sends it as backup-finish and then transfers the files it
// lists. The elements are hooked together early and filled afterwards, so the text may be made
// only when everything has been added.
int GatherAppMetadata::sendXmlResponse(unsigned ecode) {
  XmlCommand root("backup-finish", 0u);
  root.addAttr("warningmessage", bc_->getFullWarningMsg());
  root.addHostEvent("events", bc_->getFullHostEvents());
  ZjmEngineMessenger* m = bc_->engine();
  if (ecode != 0) {
    root.addAttr("value", "failed");
    root.addAttr("message", getQRNErrorMsg(static_cast<int>(ecode)));
    root.addAttr("errorcode", static_cast<uint32_t>(ecode));
    root.addAttr("errormessage", bc_->getFullErrorMsg());
    const std::string text = root.serialize(false);
    BLOG(KELDORA_INFO, "GatherAppMetadata: Sending XML response to ZJM engine: %s ",
         BackupController::masked(text).c_str());
    return m ? m->send(text, nullptr, nullptr, true) : -1;
  }
  root.addAttr("value", "OK");
  const DATA_MOVEMENT_MODE dm = bc_->getDataMovementMode();
  XmlCommand* hom = new XmlCommand("hostObjectMetadata", 0u);
  XmlCommand* cfg = new XmlCommand("configFiles", 0u);
  XmlCommand* stats = job_reply::statsElement(stats_, "GatherAppMetadata");
  root.addChild(hom);
  root.addChild(cfg);
  root.addChild(stats);
  BLOG(KELDORA_INFO, "GatherAppMetadata: stats %s", stats->serialize(true).c_str());
  bool truncated = false;
  std::string snapSet;
  for (BackupService* s : bc_->getProviderServices()) {
    if (s->getLogTruncated()) truncated = true;
    // Used only for in-band backups. If several services have a snapshot set id, the last one is
    // written.
    if (dm == INBAND && !s->getPersistentSnapshotSetId().empty()) snapSet = s->getPersistentSnapshotSetId();
    for (const auto& e : s->getResizeApps()) {
      XmlCommand* h = new XmlCommand("freezerestart-hint", 0u);
      h->addAttr("appname", e.first);
      if (e.second != 0) h->addAttr("appsize", e.second);
      hom->addChild(h);
    }
  }
  root.addAttr("logtruncated", truncated ? "true" : "false");
  // Has to come before listConfigFiles() below, or the index files would be neither listed nor
  // sent.
  addIndexFiles();

  Host host;
  host.discoverHostDetails();
  XmlCommand* bh = new XmlCommand("backupHost", 0u);
  bh->addAttr("hostName", host.getName());
  bh->addAttr("consistencyPoint", getConsistencyPoint());
  bh->addAttr("timeZone", host.getTimezone());
  bh->addAttr("isdst", host.getIsDst() ? "True" : "False");
  bh->addAttr("ostype", host.getOSType());
  bh->addAttr("osrelease", host.getOSRelease());
  bh->addAttr("osversion", host.getOSVersion());
  bh->addAttr("osarch", host.getOSArch());
  hom->addChild(bh);
  XmlCommand* avs = new XmlCommand("applicationsAndVolumesets", 0u);
  // loadCatalog() tests this very attribute and takes volume sets only from entries marked
  // outofband.
  avs->addAttr("datamovementmode", dm == OUTOFBAND ? "outofband" : "inband");
  if (dm == INBAND && !snapSet.empty()) avs->addAttr("persistentsnapshotsetid", snapSet);
  bh->addChild(avs);
  XmlCommand* apps = new XmlCommand("applications", 0u);
  XmlCommand* volsets = new XmlCommand("volumeSets", 0u);
  avs->addChild(apps);
  avs->addChild(volsets);
  std::vector<std::shared_ptr<Application>> applications = bc_->getApplications();
  for (auto& app : applications) {
    std::string xml;
    app->saveAsXml(xml);
    // An application whose XML is empty, does not parse or has no element name is left out of the
    // list without failing the reply.
    if (XmlCommand* a = xml.empty() ? nullptr : XmlCommand::deserialize(xml)) {
      if (a->name.empty())
        delete a;
      else
        apps->addChild(a);
    }
    if (app->getType() == "Microsoft Hyper-V VSS Writer") {
      const std::string folder = jobFolder(*bc_);
      if (folder.empty()) {
        BLOG(KELDORA_WARN, "%s: The job %s has no folder of its own", "sendXmlResponse", bc_->getjobName().c_str());
        return 5191;
      }
      ::mkdir(dirs().tmpDataDir().c_str(), 0755);
      ::mkdir(folder.c_str(), 0755);
      const std::string path = folder + "/vm_device_blob";
      // Opened for reading as well as writing, since the same handle goes into configFiles_ and is
      // used from there for the transfer.
      FILE* f = std::fopen(path.c_str(), "w+");
      if (!f) {
        BLOG(KELDORA_WARN, "%s: Failed to create %s for writing: %s", "sendXmlResponse", path.c_str(),
             std::strerror(errno));
        return 5191;
      }
      const int r = app->generateDeviceBlob(f);
      if (r != 0) {
        // The handle joins configFiles_ only on success, so until then it has to be closed here.
        std::fclose(f);
        BLOG(KELDORA_WARN, "%s: generateDeviceBlob failed: %d", "sendXmlResponse", r);
        return 5036;
      }
      configFiles_.emplace("vm_device_blob", f);
    }
  }
  // Keeps the parsed metadata for the search per backup item below. Targets without usable
  // metadata leave a null entry, which that search steps over.
  std::vector<std::unique_ptr<XmlCommand>> parsed;
  for (auto& target : bc_->getBackupTargets()) {
    std::string meta;
    target->getMetadata(meta);
    XmlCommand* vs = meta.empty() ? nullptr : XmlCommand::deserialize(meta);
    if (vs && vs->name.empty()) {
      delete vs;
      vs = nullptr;
    }
    parsed.emplace_back(vs);
    // A clone is added because the original stays owned by parsed and is still needed.
    if (vs) volsets->addChild(vs->clone());
  }
  XmlCommand* itemApps = new XmlCommand("applications", 0u);
  bh->addChild(itemApps);
  // Writes one element per backup item, with copies of the logical volumes the item lies on. They
  // are found through the entity lists of the staging volumes.
  for (BackupItem& item : bc_->getBackupItems()) {
    XmlCommand* a = new XmlCommand("application", 0u);
    a->addAttr("name", item.getName());
    a->addAttr("path", item.getPath());
    a->addAttr("type", item.getType());
    a->addAttr("options", item.getOptions());
    // Name, path and type must all agree, so items of the same name but another path or type are
    // kept apart.
    auto matches = [&item](XmlCommand* ent) {
      return ent->optValue("entityName", "") == item.getName() && ent->optValue("entityPath", "") == item.getPath() &&
             ent->optValue("entityType", "") == item.getType();
    };
    auto firstLv = [](XmlCommand* x) -> XmlCommand* {
      for (XmlCommand* c = x->children; c; c = c->next)
        if (c->name == "logicalVolume") return c;
      return nullptr;
    };
    for (auto& vsp : parsed) {
      XmlCommand* vs = vsp.get();
      if (!vs || vs->name != "volumeSet") continue;
      // Finds the live volume behind a staging volume: the staging volume's uuid is compared,
      // ignoring case, with the mountPoint of the first logical volume of each live volume.
      auto byMountPoint = [&](XmlCommand* sv) {
        const std::string uuid = sv->optValue("uuid", "");
        for (XmlCommand* g = vs->children; g; g = g->next) {
          if (g->name != "liveVolumeGroup") continue;
          for (XmlCommand* lv = g->children; lv; lv = lv->next) {
            if (lv->name != "liveVolume") continue;
            XmlCommand* l = firstLv(lv);
            if (l && ::strcasecmp(l->optValue("mountPoint", "").c_str(), uuid.c_str()) == 0) a->addChild(l->clone());
          }
        }
      };
      for (XmlCommand* g = vs->children; g; g = g->next) {
        if (g->name != "stagingVolumeGroup") continue;
        for (XmlCommand* sv = g->children; sv; sv = sv->next) {
          if (sv->name != "stagingVolume") continue;
          // Protectable entities are searched first, so their volumes come before those of
          // recoverable ones.
          for (int pass = 0; pass < 2; ++pass) {
            const char* list = pass == 0 ? "protectableEntities" : "recoverableEntities";
            for (XmlCommand* pe = sv->children; pe; pe = pe->next) {
              if (pe->name != list) continue;
              for (XmlCommand* ent = pe->children; ent; ent = ent->next) {
                if (ent->name != "entity" || !matches(ent)) continue;
                // Out of band, the data lies on the staging volume, so its logical volume is
                // taken. In band, a protectable Oracle or NFS entity gets the volumes of the whole
                // live group. Anything else, recoverable Oracle entities included, is matched by
                // mount point.
                if (dm == OUTOFBAND) {
                  if (XmlCommand* l = firstLv(sv)) a->addChild(l->clone());
                } else if (pass == 0 && (item.getType() == "Oracle" || item.getType() == "NFS")) {
                  for (XmlCommand* lg = vs->children; lg; lg = lg->next) {
                    if (lg->name != "liveVolumeGroup") continue;
                    for (XmlCommand* lv = lg->children; lv; lv = lv->next)
                      if (lv->name == "liveVolume")
                        if (XmlCommand* l = firstLv(lv)) a->addChild(l->clone());
                  }
                } else {
                  byMountPoint(sv);
                }
              }
            }
          }
        }
      }
    }
    itemApps->addChild(a);
  }

  // Comes after the last addition to configFiles_ and before serialize(): it fills the configFiles
  // element that already hangs in the reply.
  job_reply::listConfigFiles(configFiles_, *cfg, filesToTransfer_, "GatherAppMetadata");

  const std::string text = root.serialize(false);
  BLOG(KELDORA_INFO, "GatherAppMetadata: Sending XML response to ZJM engine: %s ",
       BackupController::masked(text).c_str());
  // Without an engine the result is -1, so a result of 0 below also means that m can be
  // dereferenced for the transfer.
  int result = m ? m->rsend(text) : -1;
  // The index files follow on this link only: a reconnect now would find a job the
  // appliance has its answer of.
  bc_->lastReplySent();
  if (!filesToTransfer_.empty())
    BLOG(KELDORA_INFO, "GatherAppMetadata: Transmitting %d config files ZJM engine",
         static_cast<int>(filesToTransfer_.size()));
  // The reply has gone: a file that cannot follow it ends the transfer, not the backup.
  if (result == 0) job_reply::transmitConfigFiles(*m, filesToTransfer_, "GatherAppMetadata");
  BLOG(KELDORA_INFO, "GatherAppMetadata: Done sending");
  return result;
}

// ---------------------------------------------------------------------------------------
// CleanupMappedVolumes and PostSendAppMetadata: every service gets its step.

namespace {
// Differs from backupFanOut() in that a refusal does not stop the loop: cleanup has to reach the
// remaining services even if one cannot start.
int everyService(BaseAgentState& state, BackupController& bc,
                 const std::function<int(BackupService&, AsyncEvent<ExecutionContext>*)>& step, const char* refused) {
  AsyncEventCompletionCallback<ExecutionContext> callback;
  int rc = 0;
  for (BackupService* s : bc.getProviderServices()) {
    const int r = step(*s, callback.newAsyncEvent());
    if (r != 0) {
      BLOG(KELDORA_WARN, refused, r);
      rc = r;
    }
  }
  const int w = state.waitForAsyncEvents(callback, false, false, false);
  // A failure seen by the wait has priority. Otherwise the last refusal counts: refusals 5014 and
  // then 5036 with a clean wait give 5036.
  return w != 0 ? w : rc;
}
}  // namespace

const BackupState::WaitTexts& CleanupMappedVolumes::waitTexts() const { return kNoWait; }

// Calls the same service step as PreFinishZjmBackup but with true as its argument. Here a 5092 is
// not softened to an alert: a nonzero code fails the state.
ExecutionResult CleanupMappedVolumes::enter() {
  BLOG(KELDORA_INFO, "CleanupMappedVolumes: Cleanup mapped volumes");
  const int rc = everyService(
      *this, *bc_, [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.cleanupPostSnapshot(e, true); },
      "BaseService::cleanupPostSnapshot returned %d");
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}

const BackupState::WaitTexts& PostSendAppMetadata::waitTexts() const { return kNoWait; }

// Sends no message to the engine; the services' result goes only to the controller.
ExecutionResult PostSendAppMetadata::enter() {
  const int rc = everyService(
      *this, *bc_, [](BackupService& s, AsyncEvent<ExecutionContext>* e) { return s.postSendAppMetadata(e); },
      "BaseService::PostSendAppMetadata returned %d");
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}
