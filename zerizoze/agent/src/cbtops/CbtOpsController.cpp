#include "zerizoze/agent/src/cbtops/CbtOpsController.h"

#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

CbtOpsController::CbtOpsController(SessionContext* session) : SessionAgentController(session) {}

CbtOpsController::~CbtOpsController() = default;

int CbtOpsController::init(const char* inputcmd) {
  int rc = validateInput(inputcmd ? inputcmd : "");
  if (rc == 0) rc = BaseController::init(inputcmd);
  if (rc == 0) return 0;
  const char* text = "Unknown error from CbtOpsController::init";
  switch (rc) {
    case 5001: text = "Invalid XML syntax"; break;
    case 5520: text = "Missing opcode"; break;
    case 5521: text = "Missing type"; break;
    case 5522: text = "Missing volume(s) to stop tracking"; break;
    default: break;
  }
  sendAgentError(rc, text);
  return rc;
}

int CbtOpsController::validateInput(const std::string& inputxml) {
  XmlCommandPtr cmd(XmlCommand::deserialize(inputxml));
  if (!cmd) return 5001;
  if (!cmd->findValue("type", type_, nullptr)) return 5521;
  if (!cmd->findValue("op", operation_, nullptr)) return 5520;
  cmd->findValue("flags", flags_, nullptr);
  if (operation_ == "stoptracking" && !cmd->findValue("volumes", volumes_, nullptr)) return 5522;
  return 0;
}

int CbtOpsController::createStates() {
  cbtOps_.reset(new CbtOps(this));
  return 0;
}

CbtOpsController::PROCESSING_STATE CbtOpsController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return CBT_OPS;
    default: return FINISH;
  }
}

void CbtOpsController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case CBT_OPS: cbtOpsProcessor(); break;
    case FINISH: finishJob(); break;
    default: break;
  }
}

void CbtOpsController::cbtOpsProcessor() { runState(*cbtOps_, "Entering cbtOps"); }

ExecutionResult CbtOps::enter() {
  int code;
  if (owner_->getCbtOpsType() == "block") {
    code = handleBlockType();
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "CbtOps: Invalid op type %s\n", owner_->getCbtOpsType().c_str());
    code = 5520;
  }
  return code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code);
}

int CbtOps::handleBlockType() {
  std::vector<std::string> failed;
  const std::string op = owner_->getCbtOpsOpname();
  int rc;
  if (op == "enable") {
    rc = handleBlockEnableOp();
  } else if (op == "disable") {
    rc = handleBlockDisableOp();
  } else if (op == "stoptracking") {
    rc = handleStopTrackingOp(failed);
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "CbtOps::handleBlockType Invalid op name %s\n", op.c_str());
    return 5520;
  }
  return sendCommandXmlResponse(rc, failed);
}

int CbtOps::sendCommandXmlResponse(int err, const std::vector<std::string>& failedVolumes) {
  XmlCommand x("cbt", 0u);
  if (err == 0) {
    x.addAttr("value", "OK");
  } else {
    x.addAttr("value", "failed");
    if (!failedVolumes.empty()) {
      x.addAttr("message", "failed to stoptracking on one or more volumes");
      x.addAttr("failedvolumes", StringUtils::join(failedVolumes, ","));
    } else {
      x.addAttr("message", getQRNErrorMsg(err));
    }
  }
  return owner_->reply(x);
}

bool CbtOps::overrideHostOsValidation() {
  return owner_->getCbtOpsFlags().find("overridehostosvalidation") != std::string::npos;
}
