#pragma once
// The file-system restore service's platform-independent steps: the copy of every volume
// back from its mapped staging volume (one copy-engine syncer each, all at once), the
// application types it serves and the pairing of mounted with backed-up applications.

#include "framework/src/managedservices/RestoreService.h"

class DasRestoreService : public RestoreService {
public:
    DasRestoreService(ServiceProvider* provider, JobSession* session) : RestoreService(provider, session) {}

    int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int unmountAppInstance(ManagedEntity&, NameValueCollection&) override { return 0; }
    std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>& volumeMap,
                                                       ManagedEntity& entity, NameValueCollection& options,
                                                       bool mountReplaceRestore) override;
    bool isApplicationSupported(ManagedEntity& entity) override;
    // The live application of that name and type, or null.
    virtual std::shared_ptr<Application> getFsAppInstance(const std::string& appname, const std::string& type) = 0;
};
