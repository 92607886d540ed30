#include "qrn/common/framework/ExecutionResult.h"

#include "qrn/common/framework/EngineLog.h"

ExecutionResult::ExecutionResult() : ExecutionResult(RUNNING, 0) {}

ExecutionResult::ExecutionResult(EXECUTION_STATUS s, int e)
    : status(s), error(e), progress(0), bytesCopied(0), duration(0.0) {}

ExecutionResult::ExecutionResult(int e) : ExecutionResult(RUNNING, 0) { setErrorCode(e); }

ExecutionResult::ExecutionResult(int e, const std::string& message) : ExecutionResult(e) {
  errorMsg = message;
}

ExecutionResult::ExecutionResult(const ExecutionResult& o)
    : status(o.status.load()),
      error(o.error.load()),
      progress(o.progress.load()),
      bytesCopied(o.bytesCopied.load()),
      duration(o.duration.load()),
      errorMsg(o.errorMsg),
      warningMsg(o.warningMsg) {}

ExecutionResult& ExecutionResult::operator=(const ExecutionResult& o) {
  if (this != &o) {
    status = o.status.load();
    error = o.error.load();
    progress = o.progress.load();
    bytesCopied = o.bytesCopied.load();
    duration = o.duration.load();
    errorMsg = o.errorMsg;
    warningMsg = o.warningMsg;
  }
  return *this;
}

void ExecutionResult::setErrorCode(int code) {
  error = code;
  status = code != 0 ? FAILED : COMPLETED;
}

void ExecutionResult::addErrorMsg(const std::string& text) {
  if (text.empty()) return;
  if (errorMsg.find(text) != std::string::npos) {
    ENGINE_LOG(QRNLOG_INFO, "ExecutionResult::addErrorMsg: Skipping repeated error message %s.", text);
    return;
  }
  if (!errorMsg.empty()) {
    auto endsWith = [&](const char* s) {
      std::string t(s);
      return errorMsg.size() >= t.size() && errorMsg.compare(errorMsg.size() - t.size(), t.size(), t) == 0;
    };
    if (!endsWith(". ") && !endsWith(".")) errorMsg += ".";
    errorMsg += " ";
  }
  errorMsg += text;
}
