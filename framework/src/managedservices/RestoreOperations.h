#pragma once
// The queued steps of RestoreService.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/src/managedservices/RestoreService.h"
#include "framework/src/managedservices/ServiceOperation.h"
#include "qrn/common/config/SanPortDetails.h"

class PrepareApplicationsForMount_MO : public ServiceOperation<RestoreService> {
public:
    PrepareApplicationsForMount_MO(AsyncEvent<ExecutionContext>* async, RestoreService* service,
                                   const std::string& appMetadata, std::map<std::string, FILE*> configFiles)
        : ServiceOperation(async, service), appMetadata_(appMetadata), configFiles_(std::move(configFiles)) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->prepareApplicationsForMount_Impl(result, appMetadata_, configFiles_);
    }

private:
    std::string appMetadata_;
    std::map<std::string, FILE*> configFiles_;
};

class InitializeRestoreTargets_MO : public ServiceOperation<RestoreService> {
public:
    InitializeRestoreTargets_MO(AsyncEvent<ExecutionContext>* async, RestoreService* service,
                                const std::string& appMetadata,
                                std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                std::map<std::string, FILE*> configFiles)
        : ServiceOperation(async, service), appMetadata_(appMetadata), volumeSets_(std::move(volumeSets)),
          configFiles_(std::move(configFiles)) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->initializeRestoreTargets_Impl(result, appMetadata_, volumeSets_, configFiles_);
    }

private:
    std::string appMetadata_;
    std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets_;
    std::map<std::string, FILE*> configFiles_;
};

KDR_PLAIN_OPERATION(PrepareApplicationsForRestore_MO, RestoreService, prepareApplicationsForRestore_Impl);
KDR_PLAIN_OPERATION(ProcessApplicationsPostRestore_MO, RestoreService, processApplicationsPostRestore_Impl);
KDR_PLAIN_OPERATION(UnmountLiveVolumes_MO, RestoreService, unmountLiveVolumes_Impl);
KDR_PLAIN_OPERATION(ExportLiveVolumes_MO, RestoreService, exportLiveVolumes_Impl);
KDR_PLAIN_OPERATION(ImportLiveVolumes_MO, RestoreService, importLiveVolumes_Impl);
KDR_PLAIN_OPERATION(MountLiveVolumes_MO, RestoreService, mountLiveVolumes_Impl);
KDR_PLAIN_OPERATION(SyncLiveVolumesFromStagingVolumes_MO, RestoreService, syncLiveVolumesFromStagingVolumes_Impl);
KDR_PLAIN_OPERATION(PrepareVolumesForMigration_MO, RestoreService, prepareVolumesForMigration_Impl);
KDR_PLAIN_OPERATION(RestoreApplications_MO, RestoreService, restoreApplications_Impl);
KDR_PLAIN_OPERATION(ScanMappedVolumes_MO, RestoreService, scanMappedVolumes_Impl);
KDR_PLAIN_OPERATION(MountMappedVolumes_MO, RestoreService, mountMappedVolumes_Impl);
KDR_PLAIN_OPERATION(UnmountMappedApplications_MO, RestoreService, unmountMappedApplications_Impl);

// Reads the application map and the mount-replace flag when it runs, not when queued.
class MountMappedApplications_MO : public ServiceOperation<RestoreService> {
public:
    MountMappedApplications_MO(AsyncEvent<ExecutionContext>* async, RestoreService* service,
                               std::vector<DiskMapDetails> lunMaps)
        : ServiceOperation(async, service), lunMaps_(std::move(lunMaps)) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->mountMappedApplications_Impl(result, lunMaps_, service_->getAppMappings(),
                                                      service_->isMountReplaceRestore());
    }

private:
    std::vector<DiskMapDetails> lunMaps_;
};

class UnmountMappedVolumes_MO : public ServiceOperation<RestoreService> {
public:
    UnmountMappedVolumes_MO(AsyncEvent<ExecutionContext>* async, RestoreService* service, bool isfail)
        : ServiceOperation(async, service), isfail_(isfail) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->unmountMappedVolumes_Impl(result, isfail_);
    }

private:
    bool isfail_;
};

class GetFsMetadataFromMappedLuns_MO : public ManagedOperation {
public:
    GetFsMetadataFromMappedLuns_MO(AsyncEvent<ExecutionContext>* async, std::map<std::string, bool>& lunSet,
                                   std::map<std::string, std::string>& lunLocalMaps,
                                   std::vector<std::string>& metaArray, std::map<std::string, FILE*>& configFiles,
                                   std::vector<SanPortDetails> zjmSanPorts, std::vector<SanPortDetails> hostSanPorts,
                                   const std::string& opName, RestoreService* service)
        : ManagedOperation(async), lunSet_(lunSet), lunLocalMaps_(lunLocalMaps), metaArray_(metaArray),
          configFiles_(configFiles), zjmSanPorts_(std::move(zjmSanPorts)), hostSanPorts_(std::move(hostSanPorts)),
          opName_(opName), service_(service) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->getFsMetadataFromMappedLuns_Impl(result, lunSet_, lunLocalMaps_, metaArray_, configFiles_,
                                                          zjmSanPorts_, hostSanPorts_, opName_);
    }

private:
    const std::map<std::string, bool>& lunSet_;
    const std::map<std::string, std::string>& lunLocalMaps_;
    std::vector<std::string>& metaArray_;
    std::map<std::string, FILE*>& configFiles_;
    std::vector<SanPortDetails> zjmSanPorts_;
    std::vector<SanPortDetails> hostSanPorts_;
    std::string opName_;
    RestoreService* service_;
};

class GetRestoreConfigFiles_MO : public ServiceOperation<RestoreService> {
public:
    GetRestoreConfigFiles_MO(AsyncEvent<ExecutionContext>* async, RestoreService* service,
                             std::multimap<std::string, FILE*>& configFiles)
        : ServiceOperation(async, service), configFiles_(configFiles) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->getRestoreConfigFiles_Impl(result, configFiles_);
    }

private:
    std::multimap<std::string, FILE*>& configFiles_;
};
