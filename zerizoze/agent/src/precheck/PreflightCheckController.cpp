#include "zerizoze/agent/src/precheck/PreflightCheckController.h"

#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Component.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kTypeWords[] = {"switch", "rebalance", "appawaremount", "lvmmigrate", "unknown_type"};

const char* statusWord(LvmMigrateStatus s) { return s == STATUS_OK ? "OK" : "failed"; }

std::string statusMessage(LvmMigrateStatus s) {
  return s == STATUS_OK ? std::string() : PreflightCheckService::LvmMigrateStatusToMessage(s);
}

}  // namespace

PreflightCheckController::PreflightCheckController(SessionContext* session) : SessionAgentController(session) {}

PreflightCheckController::~PreflightCheckController() {
  preflightChecker_.reset();
  stopProviderServices(providerServices_);
}

std::string PreflightCheckController::typeWord(OPERATION_TYPE type) {
  return type >= SWITCH && type <= UNKNOWN ? kTypeWords[type] : "";
}

bool PreflightCheckController::parseType(const std::string& word, OPERATION_TYPE& type) {
  for (int t = SWITCH; t < UNKNOWN; ++t) {
    if (word == kTypeWords[t]) {
      type = static_cast<OPERATION_TYPE>(t);
      return true;
    }
  }
  return false;
}

int PreflightCheckController::validateInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  const std::string op = cmd->optValue("op", "");
  if (op.empty()) return 5700;
  if (!parseType(op, type_)) return 5701;
  options_ = request;
  return 0;
}

int PreflightCheckController::init(const char* request) {
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  return refuseInit(rc, {{5001, "Invalid XML syntax"}, {5700, "Missing Operation type"}, {5701, "Unknown Operation"}},
                    "Unknown error from PreflightCheckController::init");
}

int PreflightCheckController::createStates() {
  preflightChecker_.reset(new PreflightCheck(this));
  return 0;
}

PreflightCheckController::PROCESSING_STATE PreflightCheckController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return PRECHECK;
    default: return FINISH_PRECHECK;
  }
}

void PreflightCheckController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case PRECHECK: preCheck(); break;
    case FINISH_PRECHECK: finishWithReply(generateResponse()); break;
    default: break;
  }
}

void PreflightCheckController::preProcess() {
  const int rc = startProviderServices(
      providerServices_,
      [this](ServiceProvider& p, PreflightCheckService** service) {
        if (!p.isServiceSupported(ServiceProvider::PREFLIGHT)) return 1;
        return p.createPreflightCheckService(service, getBaseContext());
      },
      clockWaitMilliseconds);
  if (rc != 0) {
    processExecutionResult(ExecutionResult(FAILED, rc));
    return;
  }
  triggerStateChange();
}

void PreflightCheckController::preCheck() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PreflightCheckController: preCheck");
  if (!preflightChecker_->config().isFailed()) processExecutionResult(preflightChecker_->enter());
}

std::string PreflightCheckController::getErrorMessage() { return firstProviderMessage(providerServices_); }

std::string PreflightCheckController::getFullWarningMsg() {
  return combinedWarningText(getWarningMsg(), providerServices_);
}

std::string PreflightCheckController::generateResponse() {
  XmlCommand x("preflight", 0u);
  const std::string message = getErrorMessage();
  x.addAttr("op", typeWord(type_));
  x.addAttr("message", message);
  x.addAttr("status", !message.empty() && type_ == LVM_MIGRATE ? "failed" : "OK");
  if (type_ == REBALANCE) {
    XmlCommand* disks = new XmlCommand("disks", 0u);
    x.addChild(disks);
    for (const std::shared_ptr<PhysicalComponent>& d : devices_) {
      std::string text;
      if (d && d->saveAsXml(text) == 0 && !text.empty()) disks->addChild(XmlCommand::deserialize(text));
    }
  }
  if (type_ == LVM_MIGRATE) addLvmMigrateXmlNodes(x);
  const std::string text = x.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PreflightCheck response xml: %s\n", text.c_str());
  return text;
}

void PreflightCheckController::addLvmMigrateXmlNodes(XmlCommand& reply) {
  XmlCommand* lvms = new XmlCommand("lvms", 0u);
  for (const LvmMigrateLvInfo& lv : getLvmMigrateLvInfo()) {
    XmlCommand* e = new XmlCommand("lvm", 0u);
    e->addAttr("lvName", lv.lvName);
    e->addAttr("vgName", lv.targetVg);
    e->addAttr("status", statusWord(lv.status));
    e->addAttr("errormessage", statusMessage(lv.status));
    lvms->addChild(e);
  }
  reply.addChild(lvms);
  XmlCommand* paths = new XmlCommand("mountpaths", 0u);
  for (const LvmMigratePathInfo& p : getLvmMigratePathInfo()) {
    XmlCommand* e = new XmlCommand("mountpath", 0u);
    e->addAttr("name", p.pathName);
    e->addAttr("status", statusWord(p.status));
    e->addAttr("errormessage", statusMessage(p.status));
    paths->addChild(e);
  }
  reply.addChild(paths);
}

void PreflightCheckController::updateStatusAndQuit(ACE_INT32 code) {
  if (code != 0) {
    XmlCommand x("preflight", 0u);
    x.addAttr("op", typeWord(type_));
    x.addAttr("value", "failed");
    x.addAttr("errormessage", getErrorMessage());
    if (code != 5999) {
      x.addAttr("message", getQRNErrorMsg(code));
      x.addAttr("warningmessage", getFullWarningMsg());
    }
    x.addAttr("errorcode", static_cast<int32_t>(code));
    if (type_ == LVM_MIGRATE) addLvmMigrateXmlNodes(x);
    sendReply(x, "PreflightCheck response xml: %s\n");
  }
  SessionAgentController::updateStatusAndQuit(code);
}

std::string PreflightCheck::maskOptionsForLog(const std::string& options) {
  // XML also quotes with ' and allows blanks around "=". First, too: an encrypted value is
  // Base64 text, and the "/" its mask below stops at may lie inside it.
  std::string text = EscapeHelper::maskSecrets(options);
  text = EscapeHelper::maskPassword(text, "password#", "|");
  text = EscapeHelper::maskPassword(text, "password=\"", "\" ");
  static const char kEncrypted[] = "password type=\"encrypt\"";
  if (text.find(kEncrypted) != std::string::npos) text = EscapeHelper::maskPassword(text, kEncrypted, "/");
  return text;
}

int PreflightCheck::processPreflightCmd(std::string& opType, std::string& options) {
  options = owner_->getOptions();
  XmlCommandPtr cmd(XmlCommand::deserialize(options));
  opType = cmd ? cmd->optValue("op", "") : std::string();
  return 0;
}

ExecutionResult PreflightCheck::preCheck() {
  std::string op, options;
  processPreflightCmd(op, options);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PreflightCheck: opType %s", op.c_str());
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PreflightCheck: pfoptions %s", maskOptionsForLog(options).c_str());
  const PreflightCheckController::OPERATION_TYPE type = owner_->getType();
  const PreflightCheckService::OPERATION_TYPE serviceType =
      type >= PreflightCheckController::SWITCH && type <= PreflightCheckController::LVM_MIGRATE
          ? static_cast<PreflightCheckService::OPERATION_TYPE>(type)
          : PreflightCheckService::UNKNOWN;
  std::vector<PreflightCheckService*>& services = owner_->getProviderServices();
  AsyncEventCompletionCallback<ExecutionContext> events;
  int rc = queueOnServices(*this, events, services,
                           [&](PreflightCheckService& s, AsyncEvent<ExecutionContext>* event) {
                             return s.preCheck(event, serviceType, options.c_str());
                           });
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PreflightCheck for %s failed", owner_->typeWord(type).c_str());
    return ExecutionResult(FAILED, rc);
  }
  rc = waitForAsyncEvents(events, true, true, true);
  if (rc != 0) return ExecutionResult(FAILED, rc);
  if (type == PreflightCheckController::REBALANCE)
    for (PreflightCheckService* s : services)
      for (const std::shared_ptr<PhysicalComponent>& d : s->getDisks()) owner_->addDevice(d);
  if (type == PreflightCheckController::LVM_MIGRATE) {
    for (PreflightCheckService* s : services) {
      for (const LvmMigrateLvInfo& lv : s->getLvmMigrateLvInfo()) owner_->addLvmMigrateLvInfo(lv);
      for (const LvmMigratePathInfo& p : s->getLvmMigratePathInfo()) owner_->addLvmMigratePathInfo(p);
    }
  }
  return ExecutionResult(COMPLETED, 0);
}
