/*
 * Keeps the numbers of a result in atomics and its texts under a mutex, so one thread can update
 * it while another reads. Each number is consistent by itself, but a copy taken during updates may
 * combine values from different moments.
 */
#include "qrn/common/framework/ExecutionResult.h"

#include "qrn/common/framework/EngineLog.h"

ExecutionResult::ExecutionResult() : ExecutionResult(RUNNING, 0) {}

ExecutionResult::ExecutionResult(EXECUTION_STATUS s, int e)
    : status(s), error(e), progress(0), bytesCopied(0), duration(0.0) {}

// Takes the status from the code: 0 gives COMPLETED, 5560 gives FAILED.
ExecutionResult::ExecutionResult(int e) : ExecutionResult(RUNNING, 0) { setErrorCode(e); }

ExecutionResult::ExecutionResult(int e, const std::string& message) : ExecutionResult(e) {
  errorMsg = message;
}

ExecutionResult::ExecutionResult(const ExecutionResult& o)
    : status(o.status.load()),
      error(o.error.load()),
      progress(o.progress.load()),
      bytesCopied(o.bytesCopied.load()),
      duration(o.duration.load()) {
  std::lock_guard<std::mutex> lock(o.textMutex_);
  errorMsg = o.errorMsg;
  warningMsg = o.warningMsg;
}

ExecutionResult& ExecutionResult::operator=(const ExecutionResult& o) {
  if (this != &o) {
    status = o.status.load();
    error = o.error.load();
    progress = o.progress.load();
    bytesCopied = o.bytesCopied.load();
    duration = o.duration.load();
    // The texts pass through locals so that the two mutexes are never held together; otherwise a =
    // b and b = a on two threads could deadlock.
    std::string e, w;
    {
      std::lock_guard<std::mutex> lock(o.textMutex_);
      e = o.errorMsg;
      w = o.warningMsg;
    }
    std::lock_guard<std::mutex> lock(textMutex_);
    errorMsg.swap(e);
    warningMsg.swap(w);
  }
  return *this;
}

std::string ExecutionResult::getErrorMsg() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return errorMsg;
}

void ExecutionResult::setErrorMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  errorMsg = text;
}

std::string ExecutionResult::getWarningMsg() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return warningMsg;
}

void ExecutionResult::setWarningMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  warningMsg = text;
}

void ExecutionResult::addWarningMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  warningMsg += text;
}

// Stores the code before the status, so a reader that sees the new FAILED also finds its code.
void ExecutionResult::setErrorCode(int code) {
  error = code;
  status = code != 0 ? FAILED : COMPLETED;
}

void ExecutionResult::addErrorMsg(const std::string& text) {
  if (text.empty()) return;
  std::unique_lock<std::mutex> lock(textMutex_);
  // Matches anywhere in the collected text, so "full" is skipped after "Disk full".
  if (errorMsg.find(text) != std::string::npos) {
    lock.unlock();
    ENGINE_LOG(QRNLOG_INFO, "ExecutionResult::addErrorMsg: Skipping repeated error message %s.", text);
    return;
  }
  if (!errorMsg.empty()) {
    // Separates the texts as sentences: "Disk full" and then "Retry" give "Disk full. Retry".
    auto endsWith = [&](const char* s) {
      std::string t(s);
      return errorMsg.size() >= t.size() && errorMsg.compare(errorMsg.size() - t.size(), t.size(), t) == 0;
    };
    if (!endsWith(". ") && !endsWith(".")) errorMsg += ".";
    errorMsg += " ";
  }
  errorMsg += text;
}
