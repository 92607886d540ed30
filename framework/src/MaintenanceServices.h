#pragma once
// Provider-side services of the maintenance jobs. No provider of this platform offers
// them; a provider that does derives from these.

#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"

// Service kind LOGTRUNCATE: truncates the logs of the provider's applications.
class TruncateAppLogsService : public BaseService {
 public:
  using BaseService::BaseService;
  virtual void setPolicyOptions(const std::string& options) = 0;
  // Starts the truncation and returns at once: 0 when accepted (the service then
  // completes `event` from its own thread), non-zero when refused.
  virtual int truncateAppLogs(AsyncEvent<ExecutionContext>* event) = 0;
  // True once the service truncated logs in this job.
  virtual bool getLogTruncated() const = 0;
};

// Service kind GATHERLOG: collects the provider's application logs for a log transfer.
class GatherAppLogsService : public BaseService {
 public:
  using BaseService::BaseService;
  // As truncateAppLogs above.
  virtual int gatherAppLogs(AsyncEvent<ExecutionContext>* event) = 0;
  // After completion: the gathered files; the log transfer deletes each once sent.
  virtual std::vector<std::string> getAppLogFiles() const = 0;
};
