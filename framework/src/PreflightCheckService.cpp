/*
 * Queues a restore or mount check and, once the service thread reaches it, hands it to the
 * provider's preCheck_Impl(). The operation keeps its own copy of the options, so the caller's
 * buffer need not outlive preCheck().
 */
#include "framework/src/PreflightCheckService.h"

int PreflightCheckService::preCheck(AsyncEvent<ExecutionContext>* async, OPERATION_TYPE type,
                                    const char* options) {
  // The operation belongs to the queue from here, even on failure: enqueueRequest() then deletes
  // it.
  return enqueue(new PreflightCheck_MO(async, this, type, options));
}

std::string PreflightCheckService::LvmMigrateStatusToMessage(LvmMigrateStatus status) {
  switch (status) {
    case STATUS_ERROR_LVM_ALREADY_EXISTS:
      return "Specified LVM already exists on host";
    case STATUS_ERROR_MOUNTPOINT_ALREADY_EXISTS:
      return "Specified mountpoint already exists on host";
    case STATUS_ERROR_NON_EMPTY_DIRECTORY:
      return "Specified path is a directory with files within it, so cannot mount to it";
    case STATUS_ERROR_FILE_EXISTS:
      return "Specified path is a file, not a directory, so cannot mount to it";
    case STATUS_OK:
      return "Success";
  }
  // Reached only by a value outside the enum, such as 7 cast to it.
  return "Unknown error code";
}

PreflightCheck_MO::PreflightCheck_MO(AsyncEvent<ExecutionContext>* async,
                                     PreflightCheckService* service,
                                     PreflightCheckService::OPERATION_TYPE type, const char* options)
    : ManagedOperation(async),
      service_(service),
      type_(type),
      hasOptions_(options != nullptr),
      options_(options ? options : "") {}

int PreflightCheck_MO::runHook(std::shared_ptr<ExecutionResult> result) {
  // Null options reach the provider as null again, distinct from an empty string.
  return service_->preCheck_Impl(result, type_, hasOptions_ ? options_.c_str() : nullptr);
}
