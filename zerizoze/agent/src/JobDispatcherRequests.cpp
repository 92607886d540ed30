// The requests the dispatcher answers itself: hello, cancel, reconnect, configuration,
// uninstall, remote call, catalogue scan and host provisioning.

#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/TOTPManager.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/ZERIzozeVersion.h"
#include "zerizoze/agent/src/scanfs/CatalogFileScanner.h"

extern char** environ;

namespace {

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// How long a reconnect waits for the running job to let go of its connection.
const std::chrono::seconds kHandOverWait(30);

// Reconnects that come this soon after a hand-over whose connection is still up lose to
// it: the appliance carries the job on over one link, not whichever came last.
const std::chrono::seconds kHandOverHeld(5);

// A running job that a reconnect for `jobName` from `addr` may reach. One still waiting
// for an older job to end reads its connection on the thread that waits: it has none to
// hand over yet.
bool matches(SessionContext* s, const std::string& jobName, const std::string& addr) {
  return s && s->getEngineMessenger() && !s->getJobName().empty() && s->getJobName() == jobName &&
         s->getRemoteIPAddr() == addr && !s->getJobAppString().empty() && s->jobStarted() &&
         s->takesJobRequests();
}

// A job of `jobName` from `addr` that a cancel is about: one of an application, or a
// restore.
bool cancelTarget(SessionContext* s, const std::string& jobName, const std::string& addr) {
  return s && s->getEngineMessenger() && !s->getJobName().empty() && s->getJobName() == jobName &&
         s->getRemoteIPAddr() == addr && (!s->getJobAppString().empty() || s->isCancellable());
}

// Such a job that a cancel still reaches.
bool cancelReaches(SessionContext* s, const std::string& jobName, const std::string& addr) {
  return cancelTarget(s, jobName, addr) && s->takesJobRequests();
}

XmlCommand* emptyChild(const char* name) { return new XmlCommand(name, 0u); }

}  // namespace

// ---------------------------------------------------------------- hello

int JobDispatcher::processHelloRequest(XmlCommandPtr& req, const std::string&) {
  XmlCommandPtr reply(new XmlCommand("hello-connector", 0u));
  reply->addAttr("value", "OK");
  reply->addAttr("connectorprotocolversion", XmlCommand::toString(static_cast<uint16_t>(ZERIZOZE_PROTOCOL_VERSION)));
  reply->addAttr("connectorserviceversion", ZERIZOZE_VER);
  for (const char* c : {"autoupdateconnector", "bkpusesmetadatafiles", "storagemgmt-remove-unmapped-luns",
                        "uninstall-connector", "discover-multi-apptype", "aes256-capable", "quorvane-v2",
                        "parallel-dblog-capable", "os-authentication-capable", "nfs-staging-capable",
                        "asm-switch-capable"})
    reply->addChild(emptyChild(c));

  VdsManager& vds = vdsManager();
  if (vds.multiDiskVolumeSupported()) reply->addChild(emptyChild("multiple-staging-luns"));
  const bool asmRunning = ASMInstance::instance().isASMInstanceRunning();
  if (asmRunning) {
    reply->addChild(emptyChild("asm-staging-disks"));
    reply->addChild(emptyChild("multiple-staging-luns"));
  }
  const struct {
    bool on;
    const char* name;
  } optional[] = {{vds.nasNfsMountSupported(), "nas-nfs-mount"},
                  {vds.nasSmbMountSupported(), "nas-smb-mount"},
                  {vds.nasNfsExportSupported(), "nas-nfs-export"},
                  {vds.nasSmbExportSupported(), "nas-smb-export"},
                  {vds.quorvaneCapable(), "quorvane-v1-capable"},
                  {vds.persistentMountSupported(), "persistent-mounts"}};
  for (const auto& o : optional)
    if (o.on) reply->addChild(emptyChild(o.name));

  std::string errorMsg, serverVersion, driverVersion, protocolVersion;
  const int cbtResult = vds.getcbtversion(errorMsg, serverVersion, driverVersion, protocolVersion);
  XmlCommand* cbt = new XmlCommand("cbt", 0u);
  if (cbtResult == 0) {
    cbt->addAttr("value", "OK");
    cbt->addAttr("driverversion", driverVersion);
  } else {
    cbt->addAttr("value", "failed");
    if (!errorMsg.empty()) cbt->addAttr("message", errorMsg);
  }
  reply->addChild(cbt);

  if (KDR_SSL_Context::FullPkiEnabled()) {
    processConnectorProvisioningFinishRequest(req, reply, false);
    const std::string message = reply->optValue("errormessage", "");
    std::shared_ptr<KDR_SSL_Context> ctx = SSL_CONTEXT();
    if (ctx->isPkiInitialized() && ctx->shouldRenewCertificate() && message == "OK")
      processConnectorProvisioningStartRequest(req, reply, false);
  }

  const std::string text = reply->serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Sending XML response to ZJM engine: %s", "processHelloRequest",
          text.c_str());
  ZjmEngineMessenger* m = sessionContext_->getEngineMessenger();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}

// ---------------------------------------------------------------- cancel

int JobDispatcher::processCancelRequest(XmlCommandPtr&, const std::string& msg) {
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  const std::string jobName = cmd ? cmd->optValue("jobname", "") : std::string();
  if (jobName.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: jobName missing in %s", "processCancelRequest",
            maskCommandForLog(msg).c_str());
    return 1;
  }
  const std::string addr = sessionContext_->getRemoteIPAddr();
  // The sessions this cancel reached: the waits below follow them alone, never a job that
  // starts later under the same name.
  std::set<uint64_t> cancelled;
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List) {
      if (!cancelReaches(s, jobName, addr)) continue;
      s->setCancelRequested();
      cancelled.insert(s->serial());
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: cancel set for %s", "processCancelRequest",
              jobName.c_str());
    }
  }
  if (cancelled.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Cannot find job %s", "processCancelRequest", jobName.c_str());
    return 0;
  }
  for (int retryCount = 12;;) {
    if (retryCount == 0) {
      Clock::sleepSeconds(6);
      return 0;
    }
    --retryCount;
    Clock::sleepSeconds(5);
    bool stillThere = false;
    {
      ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
      for (SessionContext* s : SC_List) {
        if (!s || cancelled.count(s->serial()) == 0 || !cancelTarget(s, jobName, addr)) continue;
        stillThere = true;
        if (retryCount == 0) {
          s->getEngineMessenger()->setJobEndFlag(true);
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Job End set for %s", "processCancelRequest",
                  jobName.c_str());
        }
        break;
      }
    }
    if (!stillThere) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Job %s cancelled", jobName.c_str());
      return 0;
    }
  }
}

// ---------------------------------------------------------------- reconnect

int JobDispatcher::reconnectToZjm(const std::string& msg, SessionContext*& found) {
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  const std::string jobName = cmd ? cmd->optValue("jobname", "") : std::string();
  found = nullptr;
  ZjmEngineMessenger* own = sessionContext_->getEngineMessenger();
  if (!own) return -1;

  // The running session's messenger stays alive while this hold is kept: the session
  // waits for it before deleting the messenger.
  std::unique_lock<std::mutex> hold;
  ZjmEngineMessenger* target = nullptr;
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    const std::string addr = sessionContext_->getRemoteIPAddr();
    if (!jobName.empty())
      for (SessionContext* s : SC_List)
        if (s != sessionContext_ && matches(s, jobName, addr)) found = s;
    if (found) {
      hold = found->holdForHandOver();
      target = found->getEngineMessenger();
    }
  }
  if (found && (!hold.owns_lock() || target->takenOverWithin(Clock::scaled(kHandOverHeld)))) {
    // Another new connection is being handed to the job, or has just been: that one goes on.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Running Job %s is taking over another connection", jobName.c_str());
    found = nullptr;
  }
  if (!found) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Running Job %s not found for reconnect", jobName.c_str());
    XmlCommand reply("reconnect-start", 0u);
    reply.addAttr("value", "failed");
    own->send(reply.serialize(false), nullptr, nullptr, true);
    return -1;
  }

  // This session stops watching the connection it hands over (the stream is given away,
  // never closed here).
  if (ACE_Reactor* r = sessionContext_->getEngineReactor())
    r->remove_handler(own, own->getEventNotificationMask() | ACE_Event_Handler::DONT_CALL);
  ZjmEngineMessenger::TakeOver t;
  // What the appliance sent behind the reconnect, before it answered this connection's
  // challenge, is the job's input as much as what follows.
  const int rc = target->takeOverConnection(sessionContext_->peer(), t, kHandOverWait, [] {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Context Suspended for reconnect");
  }, own->takeUndeliveredInput());
  if (rc == -1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Running job %s did not let go of its connection for the reconnect, bailing", jobName.c_str());
    return -1;
  }
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to update SSL FD on reconnect, bailing\n");
    return -1;
  }
  if (t.sameFd)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Reconnect using the same fd %d to avoid reregistering with reactor",
            t.oldFd);
  else
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Reconnect using different dup fd %d of %d, Next Online will register it", t.usedFd, t.newFd);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Reconnect ACK sent ok, Context Resumed after reconnect");
  return 0;
}

int JobDispatcher::processReconnectRequest(XmlCommandPtr&, const std::string& msg) {
  SessionContext* found = nullptr;
  if (reconnectToZjm(msg, found) != 0 && found) {
    // The running job cannot go on without its connection.
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List)
      if (s == found && s->getEngineMessenger()) s->getEngineMessenger()->setJobEndFlag(true);
  }
  return 0;
}

// ---------------------------------------------------------------- configuration

bool JobDispatcher::isProtectedConfigKey(const std::string& keyName) {
  ConnectorConfig::ConfigParam p;
  if (!ConnectorConfig::getConfigParam(keyName, p)) return false;
  switch (p) {
    case ConnectorConfig::SHARED_SECRET:
    case ConnectorConfig::TOTPB:
    case ConnectorConfig::CHALLENGE_CLIENT:
    case ConnectorConfig::CERTIFICATES_PATH:
    case ConnectorConfig::PREVIOUS_CERTIFICATES_PATH:
    case ConnectorConfig::CURRENT_CERTIFICATES_PATH:
    case ConnectorConfig::NEW_CERTIFICATES_PATH:
    case ConnectorConfig::SSL_CIPHER_LIST:
    case ConnectorConfig::ENABLE_CRL_CHECK:
    case ConnectorConfig::LISTEN_IP:
    case ConnectorConfig::PORT:
    case ConnectorConfig::HOSTID:
      return true;
    default:
      return false;
  }
}

int JobDispatcher::connConfigOperations(std::string msg) {
  configFailure_.clear();
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  if (!cmd) return 5001;
  // The parser drops or cuts what it cannot read: such a value is never applied.
  if (!XmlCommand::isWellFormed(msg)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "JobDispatcher::connConfigOperations refusing a request that is not well-formed XML");
    configFailure_ = "the request is not well-formed XML";
    return 5932;
  }
  const std::string opcode = cmd->optValue("opcode", "");
  const std::string name = cmd->optValue("parameter", "");
  const std::string value = cmd->optValue("value", "");
  ConnectorConfig& cfg = config();

  if (opcode == "get_all") {
    cfg.loadUserDefConfigParams(configEntries);
    ConnectorConfig::loadDefaultConfigParams(configEntries);
    return 0;
  }
  ConnectorConfig::ConfigParam param;
  if (opcode != "get" && opcode != "set" && opcode != "remove") return 5932;
  if (!ConnectorConfig::getConfigParam(name, param)) return 5932;

  if (opcode == "get") {
    std::string current;
    const bool inFile = cfg.get(param, current);
    if (ConnectorConfig::isSecret(param) && !current.empty()) current = ConnectorConfig::MASKED_VALUE;
    configEntries[name] = std::make_pair(current, !inFile);
    return 0;
  }
  // Keys that hold secrets or decide who may connect, and how, are not changed remotely.
  if (isProtectedConfigKey(name)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "JobDispatcher::connConfigOperations refusing to %s key %s",
            opcode.c_str(), name.c_str());
    return 5932;
  }
  // The file is replaced whole or not at all; a failure keeps the old value.
  auto failed = [&](const char* what) {
    const int e = errno;
    configFailure_ = std::string("Cannot ") + what + " connector.conf: " + (e ? std::strerror(e) : "writes are not allowed");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "JobDispatcher::connConfigOperations %s", configFailure_.c_str());
    return 5932;
  };
  if (opcode == "set") {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "JobDispatcher::connConfigOperations refusing a value with a line break for key %s", name.c_str());
      return 5932;
    }
    // Refused here, by the rule every reader of the setting goes by: a value the agent
    // would not take is never written.
    std::string why;
    if (!ConnectorConfig::acceptable(param, value, why)) {
      configFailure_ = why;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "JobDispatcher::connConfigOperations refusing \"%s\" for key %s: %s",
              value.c_str(), name.c_str(), why.c_str());
      return 5932;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "JobDispatcher::connConfigOperations setting value of key %s as %s",
            name.c_str(), value.c_str());
    errno = 0;
    if (!cfg.set(param, value)) return failed("write");
    return 0;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "JobDispatcher::connConfigOperations removing key %s", name.c_str());
  errno = 0;
  if (!cfg.remove(param)) return failed("write");
  return 0;
}

int JobDispatcher::sendXmlResponse(unsigned int result) {
  XmlCommand reply("connectorconfiguration", 0u);
  reply.addAttr("value", result == 0 ? "OK" : "failed");
  if (result == 0 && !configEntries.empty()) {
    XmlCommand* params = new XmlCommand("parameters", 0u);
    for (const auto& e : configEntries) {
      XmlCommand* p = new XmlCommand("parameter", 0u);
      p->addAttr("name", e.first);
      p->addAttr("value", e.second.first);
      p->addAttr("default", e.second.second ? "true" : "false");
      params->addChild(p);
    }
    reply.addChild(params);
  } else if (result != 0) {
    const std::string text = getQRNErrorMsg(static_cast<int>(result));
    reply.addAttr("message", configFailure_.empty() ? text : text + ": " + configFailure_);
    reply.addAttrUint32("errorcode", result);
  }
  const std::string text = reply.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "JobDispatcher: Sending XML response to the client: %s ",
          text.c_str());
  ZjmEngineMessenger* m = sessionContext_->getEngineMessenger();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}

void JobDispatcher::connectorConfiguration(std::string msg) {
  const int rc = connConfigOperations(msg);
  sendXmlResponse(static_cast<unsigned>(rc));
}

// ---------------------------------------------------------------- uninstall

std::string& JobDispatcher::packageToolPath() {
  static std::string path = "/usr/sbin/pkgrm";
  return path;
}

unsigned& JobDispatcher::uninstallDelaySeconds() {
  static unsigned seconds = 10;
  return seconds;
}

int JobDispatcher::processUninstallRequest(XmlCommandPtr&) {
  XmlCommand reply("uninstall-connector", 0u);
  const std::string adminPath = KeldoraSingleton<AgentDirs>::ref().configDir() + "/admin";
  {
    std::ofstream admin(adminPath, std::ios::out | std::ios::trunc);
    for (const char* line : {"mail=", "instance=nocheck", "partial=nocheck", "runlevel=nocheck", "idepend=nocheck",
                             "rdepend=nocheck", "space=nocheck", "setuid=nocheck", "conflict=nocheck",
                             "action=nocheck", "basedir=default"})
      admin << line << "\n";
  }
  const std::string tool = packageToolPath();
  const std::string command = tool + " -nv -a " + adminPath + " hyxagent";
  const bool toolPresent = ::access(tool.c_str(), X_OK) == 0;
  reply.addAttr("status", toolPresent ? "OK" : "failed");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Uninstall Command : %s", command.c_str());
  if (!toolPresent)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "processUninstallRequest: the package tool %s is not available",
            tool.c_str());
  const std::string text = reply.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "processUninstallRequest : Sending XML response to ZJM engine: %s",
          text.c_str());
  if (ZjmEngineMessenger* m = sessionContext_->getEngineMessenger()) m->send(text, nullptr, nullptr, true);
  if (!toolPresent) return 0;

  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List)
      if (s && s != sessionContext_ && s->getEngineMessenger()) s->setCancelRequested();
  }
  ACE_OS::sleep(static_cast<int>(uninstallDelaySeconds()));

  // The tool runs directly, without a shell.
  std::string a0 = tool, a1 = "-nv", a2 = "-a", a3 = adminPath, a4 = "hyxagent";
  char* argv[] = {&a0[0], &a1[0], &a2[0], &a3[0], &a4[0], nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "processUninstallRequest: could not run %s: %s", tool.c_str(),
            std::strerror(rc));
    return 0;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "processUninstallRequest: %s exited with status %d", tool.c_str(),
            WEXITSTATUS(status));
  else
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "processUninstallRequest: %s ended by signal %d", tool.c_str(),
            WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 0;
}

// ---------------------------------------------------------------- remote call, catalogue scan

int JobDispatcher::processRemoteCall(const std::string&) {
  // No cluster communicator on this platform: the call gets no reply.
  return 1;
}

int JobDispatcher::processIndexScan(const std::string& msg) {
  // The registry answers on the connection itself; no controller follows.
  if (ZjmEngineMessenger* m = sessionContext_->getEngineMessenger())
    KeldoraSingleton<CatalogFileScanner>::ref().dispatch(msg, *m);
  return 0;
}

// ---------------------------------------------------------------- host provisioning

namespace {

uint64_t nowSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

void setResult(XmlCommandPtr& reply, int err, const char* errMsg, const char* who) {
  if (err != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s", who, errMsg);
  reply->addAttrInt32("errorcode", err);
  reply->addAttr("errormessage", errMsg);
}

std::string childText(XmlCommand* parent, const char* name, bool* present = nullptr) {
  XmlCommand* c = parent ? parent->findChild(name) : nullptr;
  if (present) *present = c != nullptr;
  return c ? c->value : std::string();
}

}  // namespace

void JobDispatcher::processConnectorProvisioningStartRequest(XmlCommandPtr& req, XmlCommandPtr& reply,
                                                             bool validate) {
  static const char* who = "processConnectorProvisioningStartRequest";
  const bool checkCodes = KDR_SSL_Context::FullPkiEnabled() && validate;
  std::string totpa;
  if (checkCodes) {
    bool present = false;
    totpa = childText(req.get(), "totp", &present);
    if (!present) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No TOTP found in client request", who);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
    uint32_t local = 0;
    const int r = sessionContext_->getLocalHostIP(local);
    if (r != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "%s: Unable to get local host IP address for TOTP calculation. Error: %d", who, r);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
    if (!TOTP_MANAGER::instance()->matchTOTPA(local, totpa, nowSeconds())) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid TOTPA received", who);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
  }
  std::string csr, id;
  if (SSL_CONTEXT()->getX509CsrAndId(csr, id) != 0) return setResult(reply, 3, "Unable to create Certificate Signing Request", who);
  if (validate) {
    uint32_t remote = 0;
    const int r = sessionContext_->getRemoteHostIP(remote);
    if (r != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "%s: Unable to get ZEPHRA IP address for TOTP calculation. Error: %d", who, r);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
    if (checkCodes)
      reply->addChild(new XmlCommand("totp", TOTP_MANAGER::instance()->getTOTPB(remote, totpa, nowSeconds())));
  }
  XmlCommand* csrNode = new XmlCommand("csr", 0u);
  csrNode->addChild(new XmlCommand("id", id));
  csrNode->addChild(new XmlCommand("data", csr));
  reply->addChild(csrNode);
  setResult(reply, 0, "OK", who);
}

int JobDispatcher::processConnectorProvisioningStartRequest(XmlCommandPtr& req) {
  XmlCommandPtr reply(new XmlCommand("agent-startinitialization", 0u));
  processConnectorProvisioningStartRequest(req, reply, true);
  sendReply(*reply, "processConnectorProvisioningStartRequest");
  return 0;
}

void JobDispatcher::processConnectorProvisioningFinishRequest(XmlCommandPtr& req, XmlCommandPtr& reply,
                                                              bool validate) {
  static const char* who = "processConnectorProvisioningFinishRequest";
  const bool checkCodes = KDR_SSL_Context::FullPkiEnabled() && validate;
  if (checkCodes) {
    bool present = false;
    const std::string totpc = childText(req.get(), "totp", &present);
    if (!present) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No TOTP found in client request", who);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
    uint32_t remote = 0;
    const int r = sessionContext_->getRemoteHostIP(remote);
    if (r != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "%s: Unable to get ZEPHRA IP address for TOTP calculation. Error: %d", who, r);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
    if (!TOTP_MANAGER::instance()->matchTOTPC(remote, totpc, nowSeconds())) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid TOTPC received", who);
      return setResult(reply, 2, "Couldn't match TOTP", who);
    }
  }
  std::shared_ptr<KDR_SSL_Context> ctx = SSL_CONTEXT();
  bool present = false;
  const std::string cert = childText(req.get(), "certificate", &present);
  if (validate && !present) return setResult(reply, 4, "No valid certificate found", who);
  bool validCertificate = false;
  if (present) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Got certificate string: %s", who, cert.c_str());
    if (!ctx->validateCertificate(cert)) return setResult(reply, 4, "No valid certificate found", who);
    validCertificate = true;
  }
  XmlCommand* roots = req->findChild("root-certificates");
  if (validate && !roots) return setResult(reply, 5, "No valid trust anchors found", who);
  bool validTrustAnchors = false;
  std::vector<std::pair<std::string, std::string>> anchors;
  if (roots) {
    for (XmlCommand* rc = roots->findChild("root-certificate"); rc; rc = roots->findNext()) {
      bool hasCert = false, hasCrl = false;
      std::string c = childText(rc, "certificate", &hasCert);
      std::string crl = childText(rc, "crl", &hasCrl);
      if (!hasCert)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty root certificate in node: %s", who,
                XmlCommand::serialize(rc).c_str());
      if (!hasCrl)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty CRL in node: %s", who,
                XmlCommand::serialize(rc).c_str());
      anchors.emplace_back(c, crl);
    }
    if (!ctx->validateTrustAnchors(anchors)) return setResult(reply, 5, "No valid trust anchors found", who);
    validTrustAnchors = true;
  }
  int err = 0;
  const char* errMsg = "OK";
  std::unique_lock<std::mutex> updateLock(KDR_SSL_Context::GetUpdateCertMutex(), std::defer_lock);
  if (validCertificate || validTrustAnchors) {
    if (!updateLock.try_lock()) return setResult(reply, 9, "Another certificate update already in progress", who);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Certificate update started", who);
    bool installed = false;
    if (validCertificate) {
      if (ctx->updateCertificate(cert) != 0) {
        err = 6;
        errMsg = "Unable to update connector certificate";
      } else {
        installed = true;
      }
    }
    if (err == 0 && validTrustAnchors) {
      if (ctx->updateTrustAnchors(anchors) != 0) {
        err = 7;
        errMsg = "Unable to update trust anchors";
      } else {
        installed = true;
      }
    }
    if (err == 0 && installed) {
      ctx.reset();
      SSL_CONTEXT_FREE();
      if (!SSL_CONTEXT()->getInitStatus()) {
        err = 8;
        errMsg = "Unable to setup SSL Context";
      }
    }
  }
  if (validate) TOTP_MANAGER::instance()->clearState();
  setResult(reply, err, errMsg, who);
}

int JobDispatcher::processConnectorProvisioningFinishRequest(XmlCommandPtr& req) {
  XmlCommandPtr reply(new XmlCommand("agent-finish-initialization", 0u));
  processConnectorProvisioningFinishRequest(req, reply, true);
  sendReply(*reply, "processConnectorProvisioningFinishRequest");
  return 0;
}
