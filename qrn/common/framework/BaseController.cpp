#include "qrn/common/framework/BaseController.h"

#include <cstdio>
#include <sys/stat.h>

#include "qrn/common/framework/CallBackMessenger.h"
#include "qrn/common/framework/StateEventDispatchers.h"

#include "qrn/common/framework/EngineLog.h"

namespace {
const int kErrReadFromFile = 5582;
}

BaseController::BaseController() : quitFlag(0), lastStateExecResult(RUNNING, 0) {}

BaseController::~BaseController() {
  if (stateTransitionMessenger) {
    if (stateTransitionDispatcher) stateTransitionMessenger->detachEventObserver(stateTransitionDispatcher.get());
    stateTransitionMessenger->makeOffline(false);
  }
  stateTransitionMessenger.reset();
  stateTransitionDispatcher.reset();
}

int BaseController::init(const char*) {
  createMessengers();
  createStates();
  return 0;
}

ExecutionResult BaseController::doPrechecks(bool&) { return ExecutionResult(COMPLETED, 0); }

int BaseController::start() {
  setupCancelMessenger();
  configMessengers();
  configStates();
  configStateTransitionDispatcher();
  triggerStateChange();
  return 0;
}

int BaseController::configStateTransitionDispatcher() {
  stateTransitionMessenger.reset(new CallBackMessenger(getReactor()));
  stateTransitionDispatcher.reset(new StateTransitionEventDispatcher(*this));
  stateTransitionMessenger->attachEventObserver(stateTransitionDispatcher.get());
  stateTransitionMessenger->makeOnline();
  return 0;
}

void BaseController::triggerStateChange() {
  if (stateTransitionMessenger) stateTransitionMessenger->queueCallBackEvent();
}

void BaseController::updateStatusAndQuit(ExecutionResult result) {
  updateStatusAndQuit(result.getErrorCode());
}

void BaseController::onStateTransition(Messenger*) {
  // A transition queued before the job quit (a completion and a close in one turn) runs
  // nothing: the cleanup and the final reply happen once.
  if (getQuitFlag()) return;
  if (lastStateExecResult.isFailed()) {
    if (restartableError(lastStateExecResult)) {
      lastStateExecResult.setErrorCode(0);
      lastStateExecResult.setStatus(RUNNING);
      moveToStartState();
      run();
    } else if (cleanupStateExists()) {
      moveToCleanupState();
      run();
    } else {
      updateStatusAndQuit(ExecutionResult(lastStateExecResult));
    }
    return;
  }
  moveToNextState();
  run();
}

int BaseController::processExecutionResult(ExecutionResult result) {
  if (result.isRunning()) return 0;
  // The job has ended and replied: a late result (the connection's close right after the
  // final reply) neither ends it again nor sends a second reply.
  if (getQuitFlag()) return result.getErrorCode();
  if (lastStateExecResult.isFailed()) {
    // A result that arrives while an earlier failure is handled ends the job with
    // the earlier failure.
    updateStatusAndQuit(ExecutionResult(lastStateExecResult));
    return lastStateExecResult.getErrorCode();
  }
  if (result.isFailed() && !cleanupStateExists()) {
    updateStatusAndQuit(ExecutionResult(result));
    return result.getErrorCode();
  }
  if (result.isFailed()) lastStateExecResult = result;
  if (!getQuitFlag()) triggerStateChange();
  return result.getErrorCode();
}

int BaseController::readFromFile(const std::string& path, std::string& content) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    ENGINE_LOG(QRNLOG_INFO, "%s: Failed to open file %s", "readFromFile", path);
    return kErrReadFromFile;
  }
  int rc = 0;
  long size = -1;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    rc = kErrReadFromFile;
  } else {
    std::string data(static_cast<size_t>(size), '\0');
    // A short read is a failure, never zero-filled content.
    if (size > 0 && fread(&data[0], 1, data.size(), f) != data.size()) {
      rc = kErrReadFromFile;
    } else {
      content.swap(data);
    }
  }
  fclose(f);
  return rc;
}
