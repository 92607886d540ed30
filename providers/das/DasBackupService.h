#pragma once
// The file-system backup service's platform-independent steps: the copy of every volume
// set into its staging volume (one copy-engine syncer each, all at once), the export of
// the staging volumes, and the application steps that file systems do not need.

#include "framework/src/managedservices/BackupService.h"

class DasBackupService : public BackupService {
public:
    DasBackupService(ServiceProvider* provider, JobSession* session) : BackupService(provider, session) {}

    // Whether the intake took this very item: its application may be of another class than
    // the item's type says (the mount table decides), and file-system names differ in case.
    bool isAppProtected_Impl(const BackupItem& item) override;
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int freezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) override {
        return 0;
    }
};
