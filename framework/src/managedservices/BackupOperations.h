#pragma once
// The queued steps of BackupService.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/ServiceOperation.h"

class AddAppsForSnapshot_MO : public ServiceOperation<BackupService> {
public:
    AddAppsForSnapshot_MO(AsyncEvent<ExecutionContext>* async, BackupService* service,
                          std::vector<BackupItem>& items, std::vector<LunDesc>& virtualDisks)
        : ServiceOperation(async, service), backupItems_(items), virtualDisks_(virtualDisks) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->addAppsForSnapshot_Impl(result, backupItems_, virtualDisks_);
    }

private:
    std::vector<BackupItem>& backupItems_;
    std::vector<LunDesc>& virtualDisks_;
};

class IdentifyBackupTargets_MO : public ServiceOperation<BackupService> {
public:
    IdentifyBackupTargets_MO(AsyncEvent<ExecutionContext>* async, BackupService* service,
                             std::map<std::string, FILE*> configFiles)
        : ServiceOperation(async, service), configFiles_(std::move(configFiles)) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->identifyBackupTargets_Impl(result, configFiles_);
    }

private:
    std::map<std::string, FILE*> configFiles_;
};

KDR_PLAIN_OPERATION(PrepareStagingVolumes_MO, BackupService, prepareStagingVolumes_Impl);
KDR_PLAIN_OPERATION(PrepareApplications_MO, BackupService, prepareApplications_Impl);
KDR_PLAIN_OPERATION(PreFreezeApplications_MO, BackupService, preFreezeApplications_Impl);
KDR_PLAIN_OPERATION(PostFreezeApplications_MO, BackupService, postFreezeApplications_Impl);
KDR_PLAIN_OPERATION(DoSnapshot_MO, BackupService, doSnapshot_Impl);
KDR_PLAIN_OPERATION(SyncStagingVolumes_MO, BackupService, syncStagingVolumes_Impl);
KDR_PLAIN_OPERATION(ExportStagingVolumes_MO, BackupService, exportStagingVolumes_Impl);
KDR_PLAIN_OPERATION(PostSendAppMetadata_MO, BackupService, postSendAppMetadata_Impl);

// Applications first, then file systems; each flag is set only by its own success.
class FreezeApplications_MO : public ServiceOperation<BackupService> {
public:
    FreezeApplications_MO(AsyncEvent<ExecutionContext>* async, BackupService* service)
        : ServiceOperation(async, service) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override;
};

// The reverse order of the freeze; the flag of what did not thaw stays set.
class UnfreezeApplications_MO : public ServiceOperation<BackupService> {
public:
    UnfreezeApplications_MO(AsyncEvent<ExecutionContext>* async, BackupService* service)
        : ServiceOperation(async, service) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override;
};

// Thaws whatever is still marked frozen, then cleans up; only the cleanup decides.
class CleanupPostSnapshot_MO : public ServiceOperation<BackupService> {
public:
    CleanupPostSnapshot_MO(AsyncEvent<ExecutionContext>* async, BackupService* service, bool err_path)
        : ServiceOperation(async, service), err_path_(err_path) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override;

private:
    bool err_path_;
};

class GetBackupConfigFiles_MO : public ServiceOperation<BackupService> {
public:
    GetBackupConfigFiles_MO(AsyncEvent<ExecutionContext>* async, BackupService* service,
                            std::multimap<std::string, FILE*>& configFiles)
        : ServiceOperation(async, service), configFiles_(configFiles) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->getBackupConfigFiles_Impl(result, configFiles_);
    }

private:
    std::multimap<std::string, FILE*>& configFiles_;
};
