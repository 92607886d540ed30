/*
 * Replays a saved mount dialogue as a chain of states in which each step either asks for the next
 * one through triggerStateChange or ends everything through updateStatusAndQuit. validate opens
 * the connection, restoreInit builds its request from two saved files, and the later steps send
 * theirs unchanged; all three requests go through exchange, which waits for the reply and decides.
 * RemountContext supplies the thread and the reactor: open, then start, then wait. Controller and
 * context point at each other, and the messenger uses the context's reactor, so the controller
 * must be destroyed first.
 */
#include "zerizoze/agent/src/remount/RemountController.h"

#include <csignal>
#include <cstring>

#include <ace/INET_Addr.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/SockMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zerizoze/agent/src/JobDispatcher.h"

namespace {

// A reply of an unexpected name, or none at all.
const int kInvalidReply = 709;
// A failed reply without an error code.
const int kNoErrorCode = 176;
// A saved file that holds nothing to replay.
const int kEmptySavedFile = 5582;

#define RLOG(...) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, __VA_ARGS__)

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

}  // namespace

RemountController::RemountController(const std::string& backupName, const std::string& ip)
    : backupName_(backupName), ip_(ip) {}

// The messenger is taken offline before it is freed. It was created on the context's reactor, so
// this has to happen while the context still exists.
RemountController::~RemountController() {
  if (messenger_) messenger_->makeOffline(false);
  messenger_.reset();
}

// Null until setBaseContext has been called; validate needs the context in place because it hands
// this reactor to the messenger.
ACE_Reactor* RemountController::getReactor() { return baseContext_ ? baseContext_->getReactor() : nullptr; }

// The single way out for success and failure. The code is stored before the loop is told to stop,
// so it is there once the thread has ended. A second call would overwrite it, which is why callers
// return straight after this one.
void RemountController::updateStatusAndQuit(ACE_INT32 code) {
  outcome_ = code;
  setQuitFlag(1);
  if (baseContext_) baseContext_->endEventLoop();
}

// A straight line without branches or retries; RESTORE_MOUNT and FINISH both lead to FINISH.
RemountController::PROCESSING_STATE RemountController::getNextState() const {
  switch (processingState_) {
    case START: return VALIDATE;
    case VALIDATE: return RESTORE_INIT;
    case RESTORE_INIT: return RESTORE_PREPARE;
    case RESTORE_PREPARE: return RESTORE_MOUNT;
    default: return FINISH;
  }
}

void RemountController::run() {
  switch (processingState_) {
    case VALIDATE: validate(); break;
    case RESTORE_INIT: restoreInit(); break;
    case RESTORE_PREPARE: restorePrepare(); break;
    case RESTORE_MOUNT: restoreMount(); break;
    // Reached only after all three replies were "OK", so 0 means that the whole dialogue was
    // accepted.
    case FINISH: updateStatusAndQuit(0); break;
    default: break;
  }
}

void RemountController::validate() {
  RLOG("RemountController: Entering validate\n");
  // Read as the listener reads it, so that any "ip" it listens on ("[::1]" too) is found.
  ACE_INET_Addr agent;
  const std::string address = config().listenAddress(ip_);
  if (agent.set(address.c_str()) != 0) {
    RLOG("RemountController: Makeonline failed with error %d\n", 200);
    updateStatusAndQuit(200);
    return;
  }
  messenger_.reset(new SockMessenger(getReactor(), agent, 0, 0, true));
  // TLS is chosen before makeOnline, which opens the connection.
  messenger_->setSslMode(true);
  const int rc = messenger_->makeOnline();
  if (rc != 0) {
    RLOG("RemountController: Makeonline failed with error %d\n", rc);
    updateStatusAndQuit(rc);
    return;
  }
  RLOG("RemountController: Makeonline succeeded\n");
  triggerStateChange();
}

// For a backup name "img1" and the suffix "_restore-init" the file is img1_restore-init in the
// temporary data directory. When this returns false the replay has already been ended with a code,
// so the caller just returns.
bool RemountController::readSaved(const char* suffix, std::string& text) {
  const std::string path = KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/" + backupName_ + suffix;
  const int rc = readFromFile(path, text);
  if (rc != 0) {
    RLOG("RemountController: Failed to read from file %s - %s\n", path.c_str(), LastError().c_str());
    updateStatusAndQuit(rc);
    return false;
  }
  // Reading an empty file succeeds with 0, so it needs a check and a code of its own.
  if (text.empty()) {
    RLOG("RemountController: saved file %s is empty, nothing to replay\n", path.c_str());
    updateStatusAndQuit(kEmptySavedFile);
    return false;
  }
  return true;
}

// Returns text and not a pointer into the tree, because the parsed reply is freed on return. A
// reply that cannot be parsed and one without "applications" look the same to the caller: empty.
std::string RemountController::mountedMapOf(const std::string& responseText) {
  XmlCommandPtr reply(XmlCommand::deserialize(responseText));
  XmlCommand* apps = reply ? reply->findChild("applications") : nullptr;
  return apps ? apps->serialize(false) : std::string();
}

// Ids are appended to volumes, which is not cleared first. If initText cannot be parsed, the
// function returns before touching it.
std::string RemountController::replayedInit(const std::string& initText, const std::string& mountedMap,
                                            std::vector<std::string>& volumes) {
  XmlCommandPtr init(XmlCommand::deserialize(initText));
  if (!init) return std::string();
  init->addAttrBool("rebootRemount", true);
  init->addAttrBool("remount", true);
  if (!mountedMap.empty()) {
    XmlCommand* apps = XmlCommand::deserialize(mountedMap);
    if (apps) {
      // With an "app" holding <vol mountedvolumeid="v1"/> and <vol/>, only "v1" is collected.
      // Elements of other names and volumes without an id are skipped here but stay in the map
      // that is sent.
      for (XmlCommand* app = apps->children; app; app = app->next) {
        if (app->name != "app") continue;
        for (XmlCommand* vol = app->children; vol; vol = vol->next) {
          if (vol->name != "vol") continue;
          const std::string id = vol->optValue("mountedvolumeid", "");
          if (id.empty()) continue;
          RLOG("%s: volname = %s\n", "restoreInit", id.c_str());
          volumes.push_back(id);
        }
      }
      // apps is a raw pointer from a separate parse; it is handed to the request's tree here,
      // after the walk and before serializing.
      init->addChild(apps);
    }
  }
  return init->serialize(false);
}

// The saved reply of the last step is read first, since the first request of the replay must carry
// its "applications". The file has to exist and hold text, but a reply without that element still
// lets the replay go on, with no volumes to activate.
void RemountController::restoreInit() {
  RLOG("RemountController: Entering restoreInit\n");
  std::string response;
  if (!readSaved("_restore-mount_response", response)) return;
  const std::string mountedMap = mountedMapOf(response);
  RLOG("RemountController: mountedmap %s\n", mountedMap.c_str());
  std::string init;
  if (!readSaved("_restore-init", init)) return;
  RLOG("RemountController: xml %s\n", JobDispatcher::maskCommandForLog(init).c_str());
  std::vector<std::string> volumes;
  const std::string request = replayedInit(init, mountedMap, volumes);
  // The volumes of the earlier mount are activated before the request that refers to them goes
  // out.
  if (!volumes.empty()) vdsManager().activateVolumes(volumes);
  exchange(request, "restore-init");
}

void RemountController::restorePrepare() { replaySaved("restorePrepare", "_restore-prepare", "restore-prepare"); }

void RemountController::restoreMount() { replaySaved("restoreMount", "_restore-mount", "restore-mount"); }

// step is used for the log, suffix picks the saved file and expected is the element name that the
// reply must have. The log gets a masked copy, while the text sent keeps its passwords.
void RemountController::replaySaved(const char* step, const char* suffix, const char* expected) {
  RLOG("RemountController: Entering %s\n", step);
  std::string text;
  if (!readSaved(suffix, text)) return;
  RLOG("RemountController: xml %s\n", JobDispatcher::maskCommandForLog(text).c_str());
  // Sent exactly as saved.
  exchange(text, expected);
}

// Runs on the context's thread and blocks it until a reply, an error or the time limit. Without a
// messenger, as before validate, the result is -1.
void RemountController::exchange(const std::string& request, const char* expected) {
  int rc = messenger_ ? messenger_->send(request, nullptr, nullptr, true) : -1;
  if (rc != 0) {
    RLOG("RemountController: send failed with error %d\n", rc);
    updateStatusAndQuit(rc);
    return;
  }
  std::string reply;
  // Heartbeats count as life: only a silent agent ends the wait.
  ACE_Time_Value limit(receiveLimitSeconds_);
  rc = messenger_->recv(reply, nullptr, nullptr, &limit);
  if (rc != 0) {
    RLOG("RemountController: recv failed with error %d\n", rc);
    updateStatusAndQuit(rc);
    return;
  }
  RLOG("RemountController: received reply for %s\n", expected);
  XmlCommandPtr x(XmlCommand::deserialize(reply));
  // The name ties a reply to its request: a "restore-prepare" element arriving while
  // "restore-mount" is expected ends the replay with 709.
  if (!x || x->name != expected) {
    RLOG("RemountController: received invalid reply %s\n", reply.c_str());
    updateStatusAndQuit(kInvalidReply);
    return;
  }
  // Anything but exactly "OK", a missing "value" included, counts as a failure.
  if (x->optValue("value", "") == "OK") {
    triggerStateChange();
    return;
  }
  RLOG("RemountController: errorMsg = %s, warningMsg = %s", x->optValue("errormessage", "").c_str(),
       x->optValue("warningmessage", "").c_str());
  // A failed reply with errorcode="5042" ends the replay with 5042; without that attribute the
  // outcome is 176.
  updateStatusAndQuit(static_cast<ACE_INT32>(x->optValueUInt32("errorcode", kNoErrorCode)));
}

void RemountController::replay(const std::string& image) {
  // The controller goes before its context: the context's reactor must outlive it.
  std::unique_ptr<RemountController> controller(new RemountController(image, "127.0.0.1"));
  RemountContext context(controller.get());
  // wait() joins the thread, so nothing is running in the controller when it is destroyed below.
  if (context.open() == 0 && context.start() == 0) context.wait();
  // Locals are destroyed in reverse order, so without this reset the context would go first and
  // leave the messenger with a dead reactor.
  controller.reset();
}

// The true flag makes the reactor own its implementation and delete it. The controller itself is
// not owned, merely told about its context.
RemountContext::RemountContext(RemountController* controller)
    : baseController(controller), reactor(newPollReactorImpl(), true) {
  if (baseController) baseController->setBaseContext(this);
}

RemountContext::~RemountContext() = default;

// Initializes the controller without starting a thread; -1 when there is no controller.
int RemountContext::open(void*) { return baseController ? baseController->init(nullptr) : -1; }

// One joinable thread, so that wait() can collect it.
int RemountContext::start() { return activate(THR_NEW_LWP | THR_JOINABLE, 1); }

int RemountContext::svc() {
  const int rc = runEventLoop(false);
  // A code set earlier through setResult is kept.
  if (exitCode == 0) exitCode = rc;
  return rc;
}

// ACE calls this hook when svc has returned, so the controller is closed after its loop has ended.
int RemountContext::close(u_long) {
  if (baseController) baseController->close();
  return updateExitCode();
}

int RemountContext::endEventLoop() {
  // The flag must be set before the notify. The other way round the loop could wake, find it still
  // false and block again.
  endReactorLoop = true;
  return reactor.notify();
}

// SIG_SETMASK replaces the mask the thread inherited from its creator: all signals blocked or
// none. The end flag is not cleared here, so a context serves for one run.
int RemountContext::runEventLoop(bool blockSignals) {
  sigset_t set;
  if (blockSignals) sigfillset(&set);
  else sigemptyset(&set);
  ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
  // The reactor was constructed on another thread, so the thread that handles its events claims it
  // first.
  reactor.owner(ACE_Thread::self());
  // Limits how many queued notifications one round dispatches, so that they cannot hold up other
  // events.
  reactor.max_notify_iterations(2);
  // The controller starts on this thread before the first wait. If the replay ends in this call,
  // the flag is already set and the loop is never entered.
  if (baseController) baseController->start();
  while (!endReactorLoop) {
    const int r = reactor.handle_events();
    ENGINE_LOG(QRNLOG_DEBUG2, "RemountContext::runEventLoop reactor's handle_events() returned %d ", r);
    // An error from handle_events alone does not end the loop; the reactor must also report that
    // its event loop is done.
    if (r == -1 && reactor.reactor_event_loop_done()) break;
  }
  if (!blockSignals) {
    sigemptyset(&set);
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
  }
  ENGINE_LOG(QRNLOG_INFO, "Exiting the RemountContext::runEventLoop()\n");
  return 0;
}
