#include "zerizoze/agent/src/clusteraware/ClusterMgmtController.h"

#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"

int ClusterApplication::fromXml(const XmlCommand& element) {
  if (element.name != "application") return 1;
  appname_ = element.optValue("name", "");
  if (appname_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterApplication: appName attr missing");
    return 5111;
  }
  apptype_ = element.optValue("type", "");
  if (apptype_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterApplication: apptype attr missing");
    return 5112;
  }
  appoptions_ = element.optValue("options", "");
  if (appoptions_.empty())
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterApplication: appoptions attr missing");
  return 0;
}

ClusterMgmtController::ClusterMgmtController(SessionContext* session) : SessionAgentController(session) {}

ClusterMgmtController::~ClusterMgmtController() = default;

int ClusterMgmtController::validateInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  const std::string opcode = cmd->optValue("opcode", "");
  if (opcode.empty()) return 5114;
  if (opcode != "discovernodes") return 5115;
  opcode_ = DISCOVERNODES;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ClusterMgmtController opcode = %s - %d", opcode.c_str(),
          static_cast<int>(opcode_));
  for (const XmlCommand* apps = cmd->children; apps; apps = apps->next) {
    if (apps->name != "applications") continue;
    for (const XmlCommand* app = apps->children; app; app = app->next) {
      if (app->name != "application") continue;
      ClusterApplication a;
      const int rc = a.fromXml(*app);
      if (rc != 0) return rc;
      applications_.push_back(a);
    }
  }
  mgmtXml_ = request;
  return 0;
}

int ClusterMgmtController::init(const char* request) {
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  return refuseInit(rc, {{5001, "Invalid XML syntax"}, {5114, "Missing opcode"}, {5115, "Unknown opcode"}},
                    "Unknown error from ClusterMgmtController::init");
}

int ClusterMgmtController::createStates() {
  discoverNodes_.reset(new DiscoverNodes(this));
  return 0;
}

ClusterMgmtController::PROCESSING_STATE ClusterMgmtController::getNextState() const {
  return processingState_ == START ? DISCOVER_NODES : FINISH_MGMT;
}

void ClusterMgmtController::run() {
  switch (processingState_) {
    case DISCOVER_NODES: discoverNodes(); break;
    case FINISH_MGMT: finishJob(); break;
    default: break;
  }
}

void ClusterMgmtController::discoverNodes() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ClusterMgmtController: Discover details of cluster node for application");
  runState(*discoverNodes_, "Entering DiscoverNodes");
}

ExecutionResult DiscoverNodes::config() {
  return owner_->getOpCode() == ClusterMgmtController::DISCOVERNODES ? ExecutionResult(RUNNING, 0)
                                                                     : ExecutionResult(COMPLETED, 0);
}

ExecutionResult DiscoverNodes::enter() {
  const int code = discoverNodes();
  return sendXmlResponse(code) == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, 1);
}

int DiscoverNodes::discoverNodes() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DiscoverNodes: Discovering nodes");
  const std::list<ClusterApplication>& apps = owner_->getApplications();
  if (apps.empty()) return 5116;
  ASMInstance& asmInstance = ASMInstance::instance();
  // The clusterware names the members on a Flex ASM node too.
  if (!asmInstance.reachesASM()) return 5117;
  for (const ClusterApplication& app : apps) {
    std::list<MemberHostDetails> hosts;
    const int rc = asmInstance.getMemberHostDetails(app.getAppName(), hosts);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "DiscoverNodes: Failed to get ASM cluster node details for %s",
              app.getAppName().c_str());
      return rc;
    }
    // The lookup leaves out what it cannot find; a database with no member found at all
    // is one this job could not answer for (a repeated name keeps its first list).
    if (hosts.empty() && hostDetails_.count(app.getAppName()) == 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "DiscoverNodes: No cluster node of %s was found",
              app.getAppName().c_str());
      return 5116;
    }
    hostDetails_.insert(std::make_pair(app.getAppName(), hosts));
  }
  return 0;
}

int DiscoverNodes::sendXmlResponse(int code) {
  XmlCommand x("clustermgmt", 0u);
  x.addAttr("opcode", "discovernodes");
  x.addAttr("value", code == 0 ? "OK" : "failed");
  if (code != 0) {
    x.addAttr("message", getQRNErrorMsg(code));
    x.addAttr("errorcode", static_cast<int32_t>(code));
  }
  if (!hostDetails_.empty()) {
    XmlCommand* apps = new XmlCommand("applications", 0u);
    for (const auto& entry : hostDetails_) {
      XmlCommand* app = new XmlCommand("application", 0u);
      app->addAttr("name", entry.first);
      for (const MemberHostDetails& h : entry.second) {
        XmlCommand* host = new XmlCommand("host", 0u);
        host->addAttr("hostname", h.getHostName());
        host->addAttr("ipaddress", h.getHostIp());
        app->addChild(host);
      }
      apps->addChild(app);
    }
    x.addChild(apps);
  }
  const int sent = owner_->reply(x);
  return sent == 0 && code == 0 ? 0 : 1;
}
