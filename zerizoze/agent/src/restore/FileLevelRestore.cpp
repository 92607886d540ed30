/*
 * Carries out the file-level step of a restore job, either a browse session driven by engine
 * commands or a one-time file recovery, through an FLRService made for that job. config() starts
 * the service, and has to succeed before enter() may use it. enter() runs the first step; a
 * recovery is finished after it, while a browse stays open and takes its further commands through
 * onInput(). The service works asynchronously, but runStep() blocks on each queued step, so its
 * callers get a plain return code.
 */
#include "zerizoze/agent/src/restore/FileLevelRestore.h"

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

#define RLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

// The unique_ptr deletes the service as soon as this body ends, so the loop holds the destructor
// until the service reports that it has stopped.
FileLevelRestore::~FileLevelRestore() {
  stopWaiting();
  if (!flrService_) return;
  flrService_->stop();
  while (!flrService_->IsServiceStopped()) flrService_->waitServiceStopped(std::chrono::milliseconds(1000));
}

// RUNNING means "go on to enter()"; the controller takes any other result as the end of the step.
// A plain mount therefore gets COMPLETED here, no service is created, and enter() is not called.
ExecutionResult FileLevelRestore::config() {
  const RestoreService::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  if (op != RestoreService::FILEBROWSE && op != RestoreService::CATALOGRESTORE) return ExecutionResult(COMPLETED, 0);
  flrService_.reset(new FLRService(rc_->getBaseContext(), op));
  flrService_->setLogMasker(&RestoreController::masked);
  if (flrService_->start() != 0) {
    // Without its service the command cannot be served: the engine is told so.
    flrService_.reset();
    const char* name = op == RestoreService::FILEBROWSE ? "restore-file-start" : "recoverfiles";
    std::unique_ptr<XmlCommand> reply(rc_->replyFrame(name, 1));
    rc_->sendStateReply(*reply, "FileLevelRestore: Sending XML response to ZJM engine: %s");
    return ExecutionResult(FAILED, 1);
  }
  while (!flrService_->IsServiceReady()) clockWaitMilliseconds(10);
  return ExecutionResult(RUNNING, 0);
}

ExecutionResult FileLevelRestore::enter() {
  if (flrService_->getFLRServiceOptype() == RestoreService::FILEBROWSE) {
    const int rc = restoreFileBrowseInit();
    if (rc != 0) return ExecutionResult(FAILED, rc);
    return startWaiting();
  }
  const int rc = restoreFileRecoveryInit();
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}

// A step that the service refuses to queue returns its code before the wait and without a log
// line. `failure` is used as a log format and must hold exactly one %d.
int FileLevelRestore::runStep(const std::function<int(AsyncEvent<ExecutionContext>&)>& queue, const char* failure) {
  AsyncEventCompletionCallback<ExecutionContext> callback;
  AsyncEvent<ExecutionContext>* event = callback.newAsyncEvent();
  if (!event) return 1;
  const int queued = queue(*event);
  if (queued != 0) return queued;
  const int rc = waitForAsyncEvents(callback, false, false, false);
  if (rc != 0) RLOG(KELDORA_WARN, failure, rc);
  return rc;
}

int FileLevelRestore::restoreFileBrowseInit() {
  return runStep(
      [this](AsyncEvent<ExecutionContext>& e) {
        return flrService_->initializeFileLevelRestore(rc_->getAppMetadata(), rc_->getRestoreVolSets(),
                                                       rc_->getConfigFiles(), e, rc_->engine());
      },
      "FileLevelRestore: Failed to initialize restore file browse, err %d");
}

int FileLevelRestore::restoreFileRecoveryInit() {
  return runStep(
      [this](AsyncEvent<ExecutionContext>& e) {
        return flrService_->initializeFileLevelRecovery(rc_->getVolumeMaps(), rc_->getRecoveryXml(), e, rc_->engine());
      },
      "FileLevelRestore: File recovery failed: %d");
}

int FileLevelRestore::restoreFileBrowseGetDirInfo(XmlCommand& command) {
  // The lambda captures this local by reference; it stays valid because runStep() calls the lambda
  // at once and waits for the step before it returns.
  const std::string text = command.serialize(false);
  return runStep([&](AsyncEvent<ExecutionContext>& e) { return flrService_->restoreFileGetDirInfo(text, e); },
                 "FileLevelRestore: Failed to browse restore file browse, err %d");
}

int FileLevelRestore::restoreFileBrowseGetSummary(XmlCommand& command) {
  const std::string text = command.serialize(false);
  return runStep([&](AsyncEvent<ExecutionContext>& e) { return flrService_->restoreFileGetSummary(text, e); },
                 "FileLevelRestore: Failed to get summary for restore file browse, err %d");
}

int FileLevelRestore::restoreFileBrowseDownload(XmlCommand& command) {
  const std::string text = command.serialize(false);
  return runStep([&](AsyncEvent<ExecutionContext>& e) { return flrService_->restoreFileDownload(text, e); },
                 "FileLevelRestore: Failed to download restore file browse, err %d");
}

// The code starts at -1, so unparsable text, another command name or an unknown op fails the
// session with -1. A successful "getdirinfo" or "getsummary" returns early and keeps the session
// open for the next command. A successful "sendfilelist" ends it as COMPLETED, and a "getsummary"
// that returns 5 ends it as FAILED with 5.
void FileLevelRestore::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  RLOG(KELDORA_INFO, "FileLevelRestore: Received ZJMEngine response : %s ", RestoreController::masked(text).c_str());
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  int code = -1;
  std::string op;
  if (cmd && cmd->name == "restore-file") {
    op = cmd->optValue("op", "");
    if (op == "getdirinfo")
      code = restoreFileBrowseGetDirInfo(*cmd);
    else if (op == "getsummary")
      code = restoreFileBrowseGetSummary(*cmd);
    else if (op == "sendfilelist")
      code = restoreFileBrowseDownload(*cmd);
    else
      RLOG(KELDORA_WARN, "Invalid browse request command");
  }
  if (code == 0 && op != "sendfilelist") return;
  stopWaiting();
  rc_->processExecutionResult(code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code));
}
