#include "zerizoze/agent/src/logtruncate/LogTruncateController.h"

#include "framework/src/MaintenanceServices.h"
#include "framework/src/ServiceProvider.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

LogTruncateController::LogTruncateController(SessionContext* session) : SessionAgentController(session) {}

LogTruncateController::~LogTruncateController() {
  stopProviderServices(providerServices_);
  truncateAppLogs_.reset();
}

int LogTruncateController::init(const char* inputcmd) {
  int rc = validateInput(inputcmd ? inputcmd : "");
  if (rc == 0) rc = BaseController::init(inputcmd);
  if (rc == 0) return 0;
  sendAgentError(rc, rc == 5001 ? "Invalid XML syntax" : "Unknown error from LogTruncateController::init");
  return rc;
}

int LogTruncateController::validateInput(const std::string& truncatexml) {
  XmlCommandPtr cmd(XmlCommand::deserialize(truncatexml));
  if (!cmd) return 5001;
  cmd->findValue("policyoptions", policyOptions_, nullptr);
  return 0;
}

int LogTruncateController::createStates() {
  truncateAppLogs_.reset(new TruncateAppLogs(this));
  return 0;
}

LogTruncateController::PROCESSING_STATE LogTruncateController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return LOG_TRUNCATE;
    default: return FINISH;
  }
}

void LogTruncateController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case LOG_TRUNCATE: truncateLogs(); break;
    case FINISH: finishJob(); break;
    default: break;
  }
}

void LogTruncateController::preProcess() {
  const int rc = startProviderServices(providerServices_, [this](ServiceProvider& p, TruncateAppLogsService** service) {
    if (!p.isServiceSupported(ServiceProvider::LOGTRUNCATE)) return 1;
    const int rc = p.createTruncateAppLogsService(service, getBaseContext());
    if (rc == 0 && *service) (*service)->setPolicyOptions(policyOptions_);
    return rc;
  });
  if (rc != 0) {
    failWithoutService(rc);
    return;
  }
  triggerStateChange();
}

void LogTruncateController::truncateLogs() { runState(*truncateAppLogs_, "Entering truncateLogs "); }

std::string LogTruncateController::getFullErrorMsg() { return combinedErrorText(getErrorMsg(), providerServices_); }

std::string LogTruncateController::getFullWarningMsg() {
  return combinedWarningText(getWarningMsg(), providerServices_);
}

TruncateAppLogs::TruncateAppLogs(LogTruncateController* owner) : BaseAgentState(owner), owner_(owner) {}

TruncateAppLogs::~TruncateAppLogs() = default;

ExecutionResult TruncateAppLogs::enter() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "TruncateAppLogs: Truncating application logs");
  const int sent = sendXmlResponse(truncateAppLogs());
  return sent == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, sent);
}

int TruncateAppLogs::truncateAppLogs() {
  events_.reset(new AsyncEventCompletionCallback<ExecutionContext>);
  for (TruncateAppLogsService* s : owner_->getProviderServices()) {
    const int rc = s->truncateAppLogs(events_->newAsyncEvent());
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "TruncateAppLogsService::truncateAppLogs returned %d", rc);
      return rc;
    }
  }
  const int rc = waitForAsyncEvents(*events_, false, false, false);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "TruncateAppLogs: Failed to truncate application logs, err %d", rc);
    return rc;
  }
  return 0;
}

int TruncateAppLogs::sendXmlResponse(int err) {
  XmlCommand x("logtruncate-finish", 0u);
  if (err == 0) {
    x.addAttr("value", "OK");
    bool truncated = false;
    for (TruncateAppLogsService* s : owner_->getProviderServices()) {
      if (s->getLogTruncated()) {
        truncated = true;
        break;
      }
    }
    x.addAttr("logtruncated", truncated ? "true" : "false");
  } else {
    x.addAttr("errormessage", owner_->getFullErrorMsg());
    x.addAttr("value", "failed");
    x.addAttr("message", getQRNErrorMsg(err));
  }
  return owner_->reply(x);
}
