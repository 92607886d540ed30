#pragma once
// The file-system restore service of this platform: which volume sets it restores, the
// generic volume metadata as volume-set documents, the live and saved application
// lookups, and the remount of restored volumes.

#include "providers/das/DasRestoreService.h"

class UnixDasRestoreService : public DasRestoreService {
public:
    UnixDasRestoreService(ServiceProvider* provider, JobSession* session) : DasRestoreService(provider, session) {}

    int prepareVolumesForMigration_Impl(std::shared_ptr<ExecutionResult> result) override;
    int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult> result, std::string appMetadata,
                                      std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                      std::map<std::string, FILE*> configFiles) override;
    int mountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int unmountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result, bool isfail) override;
    int getFsMetadataFromMappedLuns_Impl(std::shared_ptr<ExecutionResult> result,
                                         const std::map<std::string, bool>& lunSet,
                                         const std::map<std::string, std::string>& lunLocalMaps,
                                         std::vector<std::string>& metaArray,
                                         std::map<std::string, FILE*>& configFiles,
                                         std::vector<SanPortDetails> zjmSanPorts,
                                         std::vector<SanPortDetails> hostSanPorts, std::string opName) override;
    // 0, or 1 for a document whose root is not "logicalVolumeGroup".
    int convertGenericVolumeMetadata(const std::string& volM, const std::string& strGeneric, std::string& liveVol,
                                     std::string& stagVol) override;
    std::shared_ptr<Application> getSavedAppInstance(ManagedEntity& entity) override;
    std::shared_ptr<Application> getFsAppInstance(const std::string& appname, const std::string& type) override;
};
