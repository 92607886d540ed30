#pragma once
// The phase states of a restore job. A waiting phase answers the engine, then waits for
// its next command with a heartbeat timer, without blocking the session.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/BaseAgentController.h"
#include "qrn/common/framework/StateEventDispatchers.h"
#include "zerizoze/agent/src/restore/RestoreController.h"

class XmlCommand;

class RestoreState : public BaseAgentState {
 public:
  explicit RestoreState(RestoreController* rc) : BaseAgentState(rc), rc_(rc) {}
  ~RestoreState() override { stopWaiting(); }
  RestoreController* getController() { return rc_; }
  // The configuration step; the mapped-volume unmount also knows whether it runs as
  // the job's cleanup.
  virtual ExecutionResult configFor(bool) { return config(); }
  // Ends the wait: timer cancelled, dispatcher detached from both and deleted.
  void stopWaiting();

  void onTimeOut(Messenger* m, const void*) override;
  void onClose(Messenger* m) override;

 protected:
  // The wait for the engine's next command: dispatcher on the engine messenger and on a
  // new heartbeat timer. RUNNING.
  ExecutionResult startWaiting();
  // Queues one step per service (refusal: the queued ones are waited for, its code
  // returned), then waits for all of them: 0 or the failing code.
  int fanOut(const std::function<int(RestoreService&, AsyncEvent<ExecutionContext>*)>& step);
  // The lines of the common handlers.
  virtual const char* timeoutLine() const { return "Timedout receiving heartbeat from qrnengine"; }
  virtual std::string terminatedLine() const = 0;

  RestoreController* rc_;
  std::unique_ptr<StateMessengerEventDispatcher> eventDispatcher;
};

class RestorePreCleanup : public RestoreState {
 public:
  using RestoreState::RestoreState;
  ExecutionResult config() override;
  ExecutionResult enter() override { return ExecutionResult(COMPLETED, 0); }

 protected:
  std::string terminatedLine() const override { return std::string(); }
};

// One announced configuration file.
struct RestoreConfigFile {
  std::string name;
  uint64_t length = 0;
  uint32_t checksum = 0;
  uint32_t seqno = 0;
};

class InitVolumeSets : public RestoreState {
 public:
  using RestoreState::RestoreState;
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int initVolSets();
  virtual int prepareAppsForMount();
  virtual int sendXmlResponse(uint32_t code, const std::string& elementName);
  virtual uint32_t computeChecksum32(uint32_t words, const uint32_t* data, uint32_t seed);
  virtual int convertPre41Metadata(const XmlCommand* application, std::string& out);
  virtual std::string convertGenericVolumeMetadata(const std::string& metadata, int index);
  virtual int getFsMetadataFromMappedLuns(std::map<std::string, bool>& mappedLuns,
                                          std::map<std::string, std::string>& localLunMaps,
                                          std::vector<std::string>& metadataList,
                                          std::map<std::string, FILE*>& configFiles,
                                          std::vector<SanPortDetails> zjmSanPorts,
                                          std::vector<SanPortDetails> hostSanPorts, const std::string& opName);
  // Reads the "restore-prepare" command's children into the job: 0 or the first
  // failing code.
  int readPrepare(XmlCommand& cmd);
  // One "objectMapping" into the job's LUN maps.
  void readObjectMapping(const XmlCommand& mapping);

 protected:
  std::string terminatedLine() const override { return "InitVolumeSets: ZJMEngine session got terminated"; }

 private:
  int buildVolumeSets(XmlCommand& root);
  int receiveConfigFiles(XmlCommand& root);
  int storeConfigFile(const RestoreConfigFile& f, uint32_t index);
};

class PrepareVolumeSets : public RestoreState {
 public:
  using RestoreState::RestoreState;
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int prepareVolSets();
  virtual int scanMappedVolumes();
  virtual int initRestorableApps();
  virtual int sendXmlResponse(uint32_t err);

 protected:
  std::string terminatedLine() const override { return "PrepareVolumeSets: ZJMEngine session got terminated"; }
};

class PrepareAppsForRestore : public RestoreState {
 public:
  using RestoreState::RestoreState;
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  virtual int prepareApps();
  virtual int sendXmlResponse(uint32_t err);

 protected:
  std::string terminatedLine() const override { return std::string(); }
};

namespace restore_walk {
// Whether a job with these values enters `state` (its configuration step would run it).
struct Job {
  RestoreService::RESTORE_OPTYPE op = RestoreService::UNKNOWNCMD;
  DATA_MOVEMENT_MODE mode = UNKNOWN;
  bool restoreMount = false;
  bool locationsValid = false;
  bool logMount = false;
};
bool entered(RestoreController::PROCESSING_STATE state, const Job& job, bool cleanup = false);
// The states a job that never fails enters, in order, as the controller walks them.
std::vector<int> walk(const Job& job);
}  // namespace restore_walk

// The want-drive-letter flag handed to the volume sets.
bool restoreWantsDriveLetter(RestoreService::RESTORE_OPTYPE op, bool locationsValid);
