#pragma once
// The provider service of a resync job: brings mounted copies of applications back in step
// with their source during a migration and reports the consistency point it reached. No
// provider of this platform offers one.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/src/NameValueCollection.h"
#include "framework/src/ProviderManagedService.h"
#include "framework/src/RestoreLocations.h"

// What the resync job hands its services, as the request gave it.
struct ResyncJobData {
  std::string backupHostXml;
  std::string mountedAppsXml;
  std::string mountedVolsXml;
  std::string policyOptions;
  int64_t runNumber = 0;
  bool finalRun = false;
  std::string migrateType;
  bool cancel = false;
  int64_t threadCount = 0;
  const RestoreLocations* restoreLocations = nullptr;
  const NameValueCollection* provisionOptions = nullptr;
  std::vector<std::string> mountedApps;
  std::vector<std::string> mountedVols;
};

class ResyncAppService : public ProviderManagedService {
 public:
  ResyncAppService(ServiceProvider* provider, JobSession* session) : ProviderManagedService(provider, session) {}

  std::string serviceType() override { return "RESYNC"; }

  virtual void setJobData(const ResyncJobData& data) = 0;
  // Queues the resync step, which completes `event`; 0 once queued.
  virtual int resyncApp(AsyncEvent<ExecutionContext>* event) = 0;
  virtual std::string getConsistencyPoint() const = 0;
};
