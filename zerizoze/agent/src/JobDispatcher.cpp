#include "zerizoze/agent/src/JobDispatcher.h"

#include <chrono>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/ZERIzozeVersion.h"

namespace {

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

struct MaskRule {
  const char* key;
  const char* terminator;
  const char* onlyWhen;  // applied only when the message holds this text
};

const MaskRule kMaskRules[] = {
    {"password#", "|", nullptr},
    {"password=\"", "\" ", nullptr},
    {"TARGET_DBUSER_PASSWD=\"", "\" ", nullptr},
    {"ZephraPassword=\"", "\" ", nullptr},
    {"CHAPPassword=\"", "\" ", nullptr},
    {"SRC_USER_PASSWD=\"", "\"", nullptr},
    {"UTILITYDB_PASSWD=\"", "\"", nullptr},
    {"-password &quot;", "&quot; ", nullptr},
    {"uuid=\"", "\"", "opcode=\"nasexport\""},
    {"password type=\"encrypt\"", "/", "password type=\"encrypt\""},
};

// The "uuid" values of every "user" element: an export user's password travels there, in
// the NAS export and in the unexport, which reads the same volumes.
std::string maskExportUserPasswords(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = text.find("<user"); at != std::string::npos; at = text.find("<user", at + 1)) {
    size_t i = at + 5;
    if (i >= text.size() || !(blank(text[i]) || text[i] == '/' || text[i] == '>')) continue;
    // A tag ends before the next "<" (none stands in a value): each scan stays within its
    // own tag, so a text of many "<user" costs no more than one pass.
    while (i < text.size() && text[i] != '>' && text[i] != '<') {
      if (text[i] == '"' || text[i] == '\'') {  // another attribute's value
        const size_t close = text.find_first_of(std::string(1, text[i]) + "<", i + 1);
        if (close == std::string::npos || text[close] == '<') break;
        i = close + 1;
        continue;
      }
      if (text.compare(i, 4, "uuid") != 0 || !blank(text[i - 1])) {
        ++i;
        continue;
      }
      size_t v = i + 4;
      while (v < text.size() && blank(text[v])) ++v;
      if (v >= text.size() || text[v] != '=') {
        i = v;
        continue;
      }
      ++v;
      while (v < text.size() && blank(text[v])) ++v;
      if (v >= text.size() || (text[v] != '"' && text[v] != '\'')) break;
      const size_t close = text.find_first_of(std::string(1, text[v]) + "<", v + 1);
      const size_t end = close == std::string::npos ? text.size() : close;
      for (size_t k = v + 1; k < end; ++k) text[k] = '*';
      if (close == std::string::npos || text[close] == '<') break;
      i = end + 1;
    }
  }
  return text;
}

const char* errorText(int code) {
  switch (code) {
    case 5001:
      return "Invalid XML syntax";
    case 5002:
      return "Unknown command";
    case 6403:
      return "Unsupported command";
    default:
      return "Unknown error from JobDispatcher";
  }
}

// Signalled under the list lock whenever a session leaves SC_List.
ACE_Condition_Thread_Mutex& sessionLeftList() {
  static ACE_Condition_Thread_Mutex left(SessionContext::sclMtx);
  return left;
}

ACE_Time_Value toTimeValue(std::chrono::milliseconds ms) {
  ACE_Time_Value value;
  value.msec(static_cast<long>(ms.count()));
  return value;
}

}  // namespace

JobDispatcher::JobDispatcher(SessionContext* session) : sessionContext_(session) {
  if (!sessionContext_ || !sessionContext_->getEngineMessenger()) return;
  sessionContext_->getEngineMessenger()->attachEventObserver(this);
  timer_ = new TimeMessenger(sessionContext_->getEngineReactor());
  timer_->makeOnline();
  timer_->attachEventObserver(this);
  const unsigned interval = config().get<unsigned>(ConnectorConfig::HEARTBEAT_INTERVAL);
  ACE_Time_Value wait(static_cast<time_t>(interval));
  // A peer that still has to pass the challenge gets no longer than a short silence: an
  // appliance sends its command at once.
  if (sessionContext_->getEngineMessenger()->challengeRequired()) {
    ACE_Time_Value stall;
    stall.msec(static_cast<long>(HeldInputBudget::stallLimit().count()));
    if (stall < wait) wait = stall;
  }
  timer_->scheduleTimer(wait, nullptr);
}

JobDispatcher::~JobDispatcher() {
  if (timer_) {
    timer_->cancelTimer();
    timer_->detachEventObserver(this);
    timer_->makeOffline(true);
    delete timer_;
    timer_ = nullptr;
  }
  if (controller_) {
    controller_->close();
    controller_.reset();
  }
  if (!sessionContext_) return;
  const std::string jobName = sessionContext_->getJobName();
  if (registered_) {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (auto it = SC_List.begin(); it != SC_List.end();) {
      if (*it == sessionContext_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: removed session context from context list for %s",
                "~JobDispatcher", jobName.c_str());
        it = SC_List.erase(it);
      } else {
        ++it;
      }
    }
    // A new job of the same application may be waiting for this one to leave.
    sessionLeftList().broadcast();
  }
  if (sessionContext_->getEngineMessenger()) sessionContext_->getEngineMessenger()->detachEventObserver(this);
}

std::string JobDispatcher::maskCommandForLog(const std::string& msg) {
  // A password attribute in single quotes or with blanks around its "=" too. First, as an
  // encrypted value is Base64 text and may hold the "/" that its rule below stops at.
  std::string masked = EscapeHelper::maskSecrets(msg);
  for (const MaskRule& r : kMaskRules) {
    if (r.onlyWhen && msg.find(r.onlyWhen) == std::string::npos) continue;
    masked = EscapeHelper::maskPassword(masked, r.key, r.terminator);
  }
  masked = maskExportUserPasswords(masked);
  // A configuration request on a key whose value a get hides hides it here too (a set is
  // refused, but the line is written before that).
  if (msg.find("connectorconfiguration") != std::string::npos) {
    XmlCommandPtr cmd(XmlCommand::deserialize(msg));
    ConnectorConfig::ConfigParam param;
    if (cmd && cmd->name == "connectorconfiguration" &&
        ConnectorConfig::getConfigParam(cmd->optValue("parameter", ""), param) && ConnectorConfig::isSecret(param)) {
      masked = EscapeHelper::maskPassword(masked, "value=\"", "\"");
      masked = EscapeHelper::maskPassword(masked, "value='", "'");
      // Written some other way (blanks around the '='), the value itself still goes.
      const std::string value = cmd->optValue("value", "");
      for (size_t at = value.empty() ? std::string::npos : masked.find(value); at != std::string::npos;
           at = masked.find(value, at + value.size()))
        masked.replace(at, value.size(), value.size(), '*');
    }
  }
  return masked;
}

void JobDispatcher::onHeartBeat(Messenger*) {
  if (timer_ && timer_->isTimerTicking()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "JobDispatcher::onHeartBeat - Restarting heartbeat");
    timer_->restartTimer();
  }
}

void JobDispatcher::onTimeOut(Messenger*, const void*) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Timedout receiving the request, aborting the socket session");
  if (timer_ && timer_->isTimerTicking()) timer_->cancelTimer();
  if (sessionContext_->getEngineMessenger()) sessionContext_->getEngineMessenger()->detachEventObserver(this);
  sessionContext_->endEventLoop();
}

void JobDispatcher::onClose(Messenger*) {
  if (sessionContext_->getEngineMessenger()) sessionContext_->getEngineMessenger()->detachEventObserver(this);
  sessionContext_->endEventLoop();
}

void JobDispatcher::onInput(Messenger*, const std::string& msg, ACE_INT32, ACE_INT32) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing command %s\n", maskCommandForLog(msg).c_str());
  if (timer_) timer_->cancelTimer();
  ZjmEngineMessenger* messenger = sessionContext_->getEngineMessenger();
  if (messenger) messenger->detachEventObserver(this);

  std::string jobname;
  const int rc = createJobController(msg, jobname);
  if (rc != 0) {
    if (messenger) messenger->sendErrorMessage(rc, errorText(rc));
    sessionContext_->endEventLoop();
    return;
  }
  if (!controller_) {
    sessionContext_->endEventLoop();
    return;
  }
  sessionContext_->setJobName(jobname);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Connector version %s", ZERIZOZE_VER);
  if (configJobController(msg) != 0) {
    sessionContext_->endEventLoop();
    return;
  }
  if (!replaceOlderJobAndRegister()) {
    sessionContext_->endEventLoop();
    return;
  }
  startJobController();
}

JobDispatcher::JOBCLASS JobDispatcher::convertJobClass(const std::string& n) {
  if (n == "discover") return JOBCLASS_DISCOVERY;
  if (n == "backup-start") return JOBCLASS_BACKUP;
  if (n == "restore-init") return JOBCLASS_RESTORE;
  if (n == "logtruncate-start") return JOBCLASS_LOGTRUNCATE;
  if (n == "cbt") return JOBCLASS_CBTOPS;
  if (n == "storagemgmt") return JOBCLASS_STORAGEMGMT;
  if (n == "packagemgmt") return JOBCLASS_PACKAGEMGMT;
  if (n == "logtransfer-start") return JOBCLASS_LOGTRANSFER;
  if (n == "clusternodevalidate") return JOBCLASS_CLUSTERNODEVALIDATE;
  if (n == "clustermgmt") return JOBCLASS_CLUSTERMGMT;
  if (n == "upload-start") return JOBCLASS_UPLOAD;
  if (n == "hello-connector") return JOBCLASS_HELLOCONNECTOR;
  if (n == "agent-startinitialization" && KDR_SSL_Context::FullPkiEnabled()) return JOBCLASS_START_PKI_INITIALIZATION;
  if (n == "agent-finish-initialization" && KDR_SSL_Context::FullPkiEnabled())
    return JOBCLASS_FINISH_PKI_INITIALIZATION;
  if (n == "reconnect-start") return JOBCLASS_RECONNECT;
  if (n == "hypervisor-mount") return JOBCLASS_HYPERVISOR_MOUNT;
  if (n == "job-cancel") return JOBCLASS_JOBCANCEL;
  if (n == "remote-call-start") return JOBCLASS_REMOTE_CALL;
  if (n == "preflight") return JOBCLASS_PREFLIGHT;
  if (n == "catalog-file-scan") return JOBCLASS_INDEXSCAN;
  if (n == "resync") return JOBCLASS_RESYNC;
  if (n == "connectorconfiguration") return JOBCLASS_CONNECTOR_CONFIGURATION;
  return JOBCLASS_UNKNOWN;
}

int JobDispatcher::createJobController(const std::string& msg, std::string& jobname) {
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  if (!cmd) return 5001;
  // What the parser had to drop or cut is not the request the peer sent. A configuration
  // request answers that in its own reply.
  if (cmd->name != "connectorconfiguration" && !XmlCommand::isWellFormed(msg)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Refusing a request that is not well-formed XML");
    return 5002;
  }
  cmd->findValue("jobname", jobname, nullptr);

  if (cmd->name == "uninstall-connector") {
    processUninstallRequest(cmd);
    return 0;
  }
  const JOBCLASS jc = convertJobClass(cmd->name);

  // Hellos and uploads pass without the challenge: only a peer that proved the key may
  // name this host.
  ZjmEngineMessenger* messenger = sessionContext_ ? sessionContext_->getEngineMessenger() : nullptr;
  XmlCommand* hostProp = cmd->findChild("host-prop");
  if (hostProp && (!messenger || messenger->challengeRequired())) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Ignoring the host-prop of a %s request that has not passed the challenge", cmd->name.c_str());
    hostProp = nullptr;
  }
  if (hostProp) {
    const std::string uuid = hostProp->optValue("hostUuid", "");
    std::string stored;
    config().get(ConnectorConfig::HOSTID, stored);
    if (!uuid.empty() && stored.empty()) {
      config().set(ConnectorConfig::HOSTID, uuid);
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "This connector's hostId has been set to %s", uuid.c_str());
    }
  }

  controller_.reset();

  switch (jc) {
    case JOBCLASS_UNKNOWN:
      return 5002;
    case JOBCLASS_HELLOCONNECTOR:
      processHelloRequest(cmd, msg);
      return 0;
    case JOBCLASS_START_PKI_INITIALIZATION:
      processConnectorProvisioningStartRequest(cmd);
      return 0;
    case JOBCLASS_FINISH_PKI_INITIALIZATION:
      processConnectorProvisioningFinishRequest(cmd);
      return 0;
    case JOBCLASS_RECONNECT:
      processReconnectRequest(cmd, msg);
      return 0;
    case JOBCLASS_JOBCANCEL:
      processCancelRequest(cmd, msg);
      return 0;
    case JOBCLASS_REMOTE_CALL:
      processRemoteCall(msg);
      return 0;
    case JOBCLASS_INDEXSCAN:
      return processIndexScan(msg);
    case JOBCLASS_CONNECTOR_CONFIGURATION:
      connectorConfiguration(msg);
      return 0;
    default:
      break;
  }
  if (jobFactory()) controller_ = jobFactory()(jc, sessionContext_);
  if (!controller_) return 6403;
  if (jc == JOBCLASS_BACKUP) updateBackupOptions(cmd);
  if (jc == JOBCLASS_DISCOVERY || jc == JOBCLASS_BACKUP || jc == JOBCLASS_RESTORE || jc == JOBCLASS_HYPERVISOR_MOUNT)
    vdsManager().queryConnectorStats();
  return 0;
}

JobDispatcher::JobFactory& JobDispatcher::jobFactory() {
  static JobFactory factory = makeJobController;
  return factory;
}

int JobDispatcher::configJobController(const std::string& msg) {
  return controller_ ? controller_->init(msg) : -1;
}

int JobDispatcher::startJobController() {
  if (controller_) {
    sessionContext_->markJobStarted();
    controller_->start();
  }
  return 0;
}

void JobDispatcher::updateBackupOptions(XmlCommandPtr& cmd) const {
  PolicyOptionsParser options(cmd->optValue("policyoptions", ""));
  std::string value;
  if (options.findValue("quorvanetype", value)) sessionContext_->setDbType(value);
  if (options.findValue("logassociatedwithinbanddb", value) && value == "true")
    sessionContext_->setLogAssociatedWithInbandDB(true);
}

bool JobDispatcher::replaceOlderJobAndRegister() {
  const std::string app = sessionContext_->getJobAppString();
  const std::string appKey = sessionContext_->getJobAppKey();
  const std::string addr = sessionContext_->getRemoteIPAddr();
  const std::string newJob = sessionContext_->getJobName();
  bool jobsRunningFound = false;
  bool isFirstPrint = true;
  std::string oldJobName;

  // The list lock is released during the waits: the old session has to take it to leave
  // the list, and wakes us when it has. A pass at least every second cancels the old job
  // again; 300 of them at most.
  const std::chrono::milliseconds pass = Clock::scaled(std::chrono::seconds(1));
  const ACE_Time_Value giveUp = ACE_OS::gettimeofday() + toTimeValue(pass * 300);
  ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
  // Listed before the wait, so that a cancel, an uninstall or the shutdown reaches the
  // job while it waits; every job is listed, so that cancel and reconnect reach it.
  SC_List.push_back(sessionContext_);
  registered_ = true;
  for (;;) {
    if (sessionContext_->isCancelRequested()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "Job %s was cancelled while it waited for old job %s of application %s to end; not starting it\n",
              newJob.c_str(), oldJobName.c_str(), app.c_str());
      return false;
    }
    bool stillRunning = false;
    {
      for (SessionContext* s : SC_List) {
        if (!s || s == sessionContext_ || !s->getEngineMessenger()) continue;
        if (app.empty() || s->getJobAppString().empty() || s->getJobAppKey() != appKey ||
            s->getRemoteIPAddr() != addr)
          continue;
        if (!sessionContext_->getDbType().empty() && !s->getDbType().empty() &&
            s->getDbType() != sessionContext_->getDbType())
          continue;
        const bool oursMarked = sessionContext_->isLogAssociatedWithInbandDB();
        const bool theirsMarked = s->isLogAssociatedWithInbandDB();
        if (isFirstPrint && oursMarked && theirsMarked) {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "An older Oracle log job was found already running\n");
        } else if (oursMarked && theirsMarked && s->isCancelRequested()) {
          // The older log job was told to end on an earlier pass: wait until it has left.
          stillRunning = true;
          continue;
        } else if (oursMarked || theirsMarked) {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                  "Found running log job %s running for application %s, but since %s a log from an inband DB app, "
                  "that's OK\n",
                  s->getJobName().c_str(), app.c_str(), oursMarked ? "we're" : "it's");
          break;
        }
        s->getEngineMessenger()->setJobEndFlag(true);
        s->setCancelRequested();
        stillRunning = true;
        oldJobName = s->getJobName();
        if (isFirstPrint) {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Killing old job %s to allow new job %s for same application %s\n",
                  oldJobName.c_str(), newJob.c_str(), app.c_str());
          isFirstPrint = false;
        }
      }
      if (!stillRunning) {
        if (jobsRunningFound)
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                  "Old job %s successfully killed, so continuing with new job %s for application %s\n",
                  oldJobName.c_str(), newJob.c_str(), app.c_str());
        jobsRunningFound = false;
        return true;
      }
    }
    jobsRunningFound = true;
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    if (now >= giveUp) break;
    ACE_Time_Value until = now + toTimeValue(pass);
    if (until > giveUp) until = giveUp;
    sessionLeftList().wait(&until);
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
          "Unable to kill old job %s, but attempting to continue with new job %s for application %s\n",
          oldJobName.c_str(), newJob.c_str(), app.c_str());
  return true;
}

void JobDispatcher::sendReply(const XmlCommand& reply, const char* who) {
  const std::string text = reply.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Sending XML response to ZJM engine: %s", who, text.c_str());
  if (ZjmEngineMessenger* m = sessionContext_->getEngineMessenger()) m->send(text, nullptr, nullptr, true);
}
