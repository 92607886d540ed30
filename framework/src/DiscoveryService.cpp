/*
 * Turns each discovery request into a doDiscovery_MO and hands it to enqueue, whose result the
 * caller gets back. The operation keeps its own copies of the options and the lists, since the
 * hook may run after the caller's arguments are gone. When it runs, runHook picks one of the
 * service's two doDiscovery_Impl overloads.
 */
#include "framework/src/DiscoveryService.h"

int DiscoveryService::doDiscovery(AsyncEvent<ExecutionContext>* async, DISCOVERY_LEVEL level,
                                  const char* options) {
  return enqueue(new doDiscovery_MO(this, async, level, options));
}

int DiscoveryService::doDiscovery(AsyncEvent<ExecutionContext>* async, DISCOVERY_LEVEL level,
                                  const std::vector<std::string>& instanceName,
                                  const std::vector<std::string>& instanceType,
                                  const std::vector<std::string>& instancePath,
                                  const char* options) {
  return enqueue(
      new doDiscovery_MO(this, async, level, options, instanceName, instanceType, instancePath));
}

doDiscovery_MO::doDiscovery_MO(DiscoveryService* service, AsyncEvent<ExecutionContext>* async,
                               DiscoveryService::DISCOVERY_LEVEL level, const char* options,
                               const std::vector<std::string>& instanceName,
                               const std::vector<std::string>& instanceType,
                               const std::vector<std::string>& instancePath)
    : ManagedOperation(async),
      service_(service),
      level_(level),
      hasOptions_(options != nullptr),
      options_(options ? options : ""),
      instanceName_(instanceName),
      instanceType_(instanceType),
      instancePath_(instancePath) {}

bool doDiscovery_MO::usesSimpleHook() const {
  // A type alone still needs the full hook: no names with one type "x" fail this test, and then
  // fail the next one too, because there is no single name.
  if (instanceName_.empty() && instanceType_.empty()) return true;
  return instanceName_.size() == 1 && instanceName_[0].empty() &&
         (instanceType_.empty() || instanceType_[0].empty());
}

int doDiscovery_MO::runHook(std::shared_ptr<ExecutionResult> result) {
  // Null and empty options stay apart: options_ holds an empty string for both, and hasOptions_
  // brings the null back.
  const char* options = hasOptions_ ? options_.c_str() : nullptr;
  if (usesSimpleHook()) return service_->doDiscovery_Impl(result, level_, options);
  return service_->doDiscovery_Impl(result, level_, instanceName_, instanceType_, instancePath_,
                                    options);
}
