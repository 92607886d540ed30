/*
 * Splits discovery into a queueing half and a hook half: callers use doDiscovery, and a provider
 * derives from the service and implements both doDiscovery_Impl overloads. A doDiscovery_MO
 * carries one request from the first half to the second and chooses the overload. The applications
 * and the error text are state of the service, not of a request, so later requests on the same
 * service share them.
 */
#pragma once
// The provider service that finds applications; each call is queued to the service
// thread and completed through the caller's event.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"

class Application;

class DiscoveryService : public ProviderManagedService {
 public:
  enum DISCOVERY_LEVEL { WIDE = 0, DEEP = 1, AUTHENTICATE = 2, APPVOLs = 3, SIMPLE = 4 };

  DiscoveryService(ServiceProvider* provider, JobSession* session)
      : ProviderManagedService(provider, session) {}

  std::string serviceType() override { return "DISCOVERY"; }
  // 0 once queued, 5042 when it cannot be queued.
  virtual int doDiscovery(AsyncEvent<ExecutionContext>* async, DISCOVERY_LEVEL level,
                          const char* options);
  virtual int doDiscovery(AsyncEvent<ExecutionContext>* async, DISCOVERY_LEVEL level,
                          const std::vector<std::string>& instanceName,
                          const std::vector<std::string>& instanceType,
                          const std::vector<std::string>& instancePath, const char* options);
  // Hands out the member itself, not a copy: changes made through the reference change the
  // service's list, and the reference is good only as long as the service lives.
  virtual std::vector<std::shared_ptr<Application>>& getAppInstances() { return applications_; }
  virtual int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level,
                               const char* options) = 0;
  virtual int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level,
                               const std::vector<std::string>& instanceName,
                               const std::vector<std::string>& instanceType,
                               const std::vector<std::string>& instancePath,
                               const char* options) = 0;
  virtual std::string getErrorMessage() const { return errorMessage_; }
  virtual void setErrorMessage(std::string& text) { errorMessage_ = text; }

 protected:
  std::vector<std::shared_ptr<Application>> applications_;
  std::string errorMessage_;
};

class doDiscovery_MO : public ManagedOperation {
 public:
  // The lists default to empty, which is how the overload without instances ends up at the simple
  // hook.
  doDiscovery_MO(DiscoveryService* service, AsyncEvent<ExecutionContext>* async,
                 DiscoveryService::DISCOVERY_LEVEL level, const char* options,
                 const std::vector<std::string>& instanceName = {},
                 const std::vector<std::string>& instanceType = {},
                 const std::vector<std::string>& instancePath = {});

  // The simple hook when no instance is named (no lists, or one empty name).
  bool usesSimpleHook() const;

 protected:
  int runHook(std::shared_ptr<ExecutionResult> result) override;

 private:
  // Not owned; the service has to outlive the queued operation, as runHook calls into it.
  DiscoveryService* service_;
  DiscoveryService::DISCOVERY_LEVEL level_;
  bool hasOptions_;
  std::string options_;
  std::vector<std::string> instanceName_;
  std::vector<std::string> instanceType_;
  std::vector<std::string> instancePath_;
};
