#pragma once
// State 6 of a restore job: a browse session over the mounted image ("restore-file-start"
// and its "restore-file" commands) or the recovery of files of it ("recoverfiles"), both
// carried out by the job's file-level restore service.

#include <functional>
#include <memory>
#include <string>

#include "framework/src/filerestore/FLRService.h"
#include "zerizoze/agent/src/restore/RestoreStates.h"

class FileLevelRestore : public RestoreState {
 public:
  using RestoreState::RestoreState;
  ~FileLevelRestore() override;

  ExecutionResult config() override;
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int mountVolumes() { return 0; }
  virtual int unmountVolumes() { return 0; }
  virtual int restoreFileBrowseInit();
  virtual int restoreFileRecoveryInit();
  virtual int restoreFileBrowseGetDirInfo(XmlCommand& command);
  virtual int restoreFileBrowseGetSummary(XmlCommand& command);
  virtual int restoreFileBrowseDownload(XmlCommand& command);
  virtual int sendXmlResponse(unsigned) { return 0; }

  FLRService* service() const { return flrService_.get(); }

 protected:
  std::string terminatedLine() const override { return "FileLevelRestore: ZJMEngine session got terminated"; }

 private:
  // Queues one step (by `queue`), then waits for it: 0 or its code; `failure` is logged
  // for a step that ran and failed.
  int runStep(const std::function<int(AsyncEvent<ExecutionContext>&)>& queue, const char* failure);

  std::unique_ptr<FLRService> flrService_;
};
