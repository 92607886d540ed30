#pragma once
// "resync": hands the migration run a request describes to every provider's resync
// service, waits for them and answers with the backup host's consistency point and time
// zone. No provider here offers the service, so a valid request is answered at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/NameValueCollection.h"
#include "framework/src/ResyncAppService.h"
#include "framework/src/RestoreLocations.h"
#include "zerizoze/agent/src/SessionController.h"

class ResyncApp;

class ResyncController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, PREPROCESS = 1, RESYNCAPP = 2, FINISH = 3 };

  explicit ResyncController(SessionContext* session);
  ~ResyncController() override;

  int init(const char* request) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::vector<ResyncAppService*>& getProviderServices() { return providerServices_; }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual std::string getBackupHostMetadataXml() const { return backupHostXml_; }
  virtual std::string getAppMetadataXml() const { return mountedAppsXml_; }
  virtual std::string getVolMetadataXml() const { return mountedVolsXml_; }
  virtual std::string getResyncXml() const { return resyncXml_; }
  virtual PROCESSING_STATE getNextState() const;
  // Reads the request into the job's fields: 0, or 5001 for an empty text.
  virtual int validateInput(const std::string& request);
  virtual void resyncApp();
  virtual void preProcess();

  // What the services are handed.
  ResyncJobData jobData() const;
  // "Migrate_<name>" per mounted application, without separators.
  const std::string& jobAppString() const { return jobAppString_; }
  const std::vector<std::string>& mountedApps() const { return mountedapps_; }
  const std::vector<std::string>& mountedVols() const { return mountedvols_; }
  const NameValueCollection* provisionOptions() const { return provisionOptions_.get(); }
  int64_t runNumber() const { return runNumber_; }
  bool finalRun() const { return finalRun_; }
  int64_t threadCount() const { return threadCount_; }

 private:
  PROCESSING_STATE processingState_ = START;
  std::vector<ResyncAppService*> providerServices_;
  std::unique_ptr<ResyncApp> resyncApp_;
  int64_t runNumber_ = 0;
  bool finalRun_ = false;
  std::string migrateType_;
  bool cancel_ = false;
  std::unique_ptr<RestoreLocations> restoreLocations_;
  std::unique_ptr<NameValueCollection> provisionOptions_;
  std::vector<std::string> mountedapps_;
  std::vector<std::string> mountedvols_;
  std::string backupHostXml_, mountedAppsXml_, mountedVolsXml_, policyoptions_, resyncXml_, jobAppString_;
  int64_t threadCount_ = 0;
};

class ResyncApp : public BaseAgentState {
 public:
  explicit ResyncApp(ResyncController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  ResyncController* getController() override { return owner_; }

  virtual int resyncApp();
  // The "resync" reply for `code`; the send's result.
  virtual int sendXmlResponse(int code);
  // The reply text for `code` with the given time zone (no discovery).
  static std::string replyText(int code, const std::string& consistencyPoint, const std::string& timeZone,
                               bool isDst, const std::string& errorMessage);

 private:
  ResyncController* owner_;
  std::string consistencyPoint_;
};
