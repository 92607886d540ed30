#include "framework/src/managedservices/RestoreService.h"

#include <boost/algorithm/string/trim.hpp>

#include "framework/src/entity/Application.h"
#include "framework/src/managedservices/RestoreOperations.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrEnqueue = 5042;

void logQueuing(const char* step) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Queuing async request ", step);
}
}  // namespace

RestoreService::RestoreService(ServiceProvider* provider, JobSession* session)
    : ProviderManagedService(provider, session) {}

std::string RestoreService::getRestoreInitXmlMasked() const { return maskRequestText(restoreInitXml_); }

std::string RestoreService::maskRequestText(const std::string& request) {
    // XML also quotes with ' and allows blanks around "=". First, too: an encrypted value is
    // Base64 text, and the "/" its mask below stops at may lie inside it.
    std::string text = EscapeHelper::maskSecrets(boost::algorithm::trim_copy(request));
    text = EscapeHelper::maskPassword(text, "password#", "|");
    text = EscapeHelper::maskPassword(text, "password=\"", "\" ");
    static const char* const kEncrypted = "password type=\"encrypt\"";
    if (text.find(kEncrypted) != std::string::npos) text = EscapeHelper::maskPassword(text, kEncrypted, "/");
    return text;
}

int RestoreService::convertGenericVolumeMetadata(const std::string&, const std::string&, std::string& liveVolume,
                                                 std::string& stagingVolume) {
    liveVolume.clear();
    stagingVolume.clear();
    return 0;
}

// ---- option predicates (through the virtual getters, which providers may override)

bool RestoreService::isRestoreMount() {
    return getMigrateType() == "restore" && getRestoreOptype() == MOUNT && !isMigrateCancel();
}

bool RestoreService::isRestoreMount3Step() {
    return getMigrateType() == "restore3step" && getRestoreOptype() == MOUNT && !isMigrateCancel();
}

bool RestoreService::isRestoreMigrate() {
    return getMigrateType() == "restore" && getRestoreOptype() == UNMOUNT && !isMigrateCancel();
}

bool RestoreService::isCloneMount() {
    return getMigrateType() == "clone" && getRestoreOptype() == MOUNT && !isMigrateCancel();
}

bool RestoreService::isCloneMigrate() {
    return getMigrateType() == "clone" && getRestoreOptype() == UNMOUNT && !isMigrateCancel();
}

bool RestoreService::isMigrate() {
    return isRestoreMount() || isRestoreMigrate() || isCloneMount() || isCloneMigrate();
}

// ---- queued steps

#define KDR_RESTORE_STEP(step, Operation)                                   \
    int RestoreService::step(AsyncEvent<ExecutionContext>* async) {         \
        logQueuing(#step);                                                  \
        return enqueueRequest(new Operation(async, this)) == 0 ? 0 : kErrEnqueue; \
    }

KDR_RESTORE_STEP(prepareApplicationsForRestore, PrepareApplicationsForRestore_MO)
KDR_RESTORE_STEP(processApplicationsPostRestore, ProcessApplicationsPostRestore_MO)
KDR_RESTORE_STEP(unmountLiveVolumes, UnmountLiveVolumes_MO)
KDR_RESTORE_STEP(exportLiveVolumes, ExportLiveVolumes_MO)
KDR_RESTORE_STEP(importLiveVolumes, ImportLiveVolumes_MO)
KDR_RESTORE_STEP(mountLiveVolumes, MountLiveVolumes_MO)
KDR_RESTORE_STEP(syncLiveVolumesFromStagingVolumes, SyncLiveVolumesFromStagingVolumes_MO)
KDR_RESTORE_STEP(prepareVolumesForMigration, PrepareVolumesForMigration_MO)
KDR_RESTORE_STEP(restoreApplications, RestoreApplications_MO)
KDR_RESTORE_STEP(scanMappedVolumes, ScanMappedVolumes_MO)
KDR_RESTORE_STEP(mountMappedVolumes, MountMappedVolumes_MO)
KDR_RESTORE_STEP(unmountMappedApplications, UnmountMappedApplications_MO)

#undef KDR_RESTORE_STEP

int RestoreService::prepareApplicationsForMount(AsyncEvent<ExecutionContext>* async, const std::string& appMetadata,
                                                std::map<std::string, FILE*> configFiles) {
    logQueuing("prepareApplicationsForMount");
    return enqueueRequest(new PrepareApplicationsForMount_MO(async, this, appMetadata, std::move(configFiles))) == 0
               ? 0
               : kErrEnqueue;
}

int RestoreService::initializeRestoreTargets(AsyncEvent<ExecutionContext>* async, const std::string& appMetadata,
                                             std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                             std::map<std::string, FILE*> configFiles) {
    logQueuing("initializeRestoreTargets");
    return enqueueRequest(new InitializeRestoreTargets_MO(async, this, appMetadata, std::move(volumeSets),
                                                          std::move(configFiles))) == 0
               ? 0
               : kErrEnqueue;
}

int RestoreService::mountMappedApplications(AsyncEvent<ExecutionContext>* async,
                                            std::vector<DiskMapDetails> lunMaps) {
    logQueuing("mountMappedApplications");
    return enqueueRequest(new MountMappedApplications_MO(async, this, std::move(lunMaps))) == 0 ? 0 : kErrEnqueue;
}

int RestoreService::unmountMappedVolumes(AsyncEvent<ExecutionContext>* async, bool isfail) {
    logQueuing("unmountMappedVolumes");
    return enqueueRequest(new UnmountMappedVolumes_MO(async, this, isfail)) == 0 ? 0 : kErrEnqueue;
}

int RestoreService::getFsMetadataFromMappedLuns(AsyncEvent<ExecutionContext>* async,
                                                std::map<std::string, bool>& lunSet,
                                                std::map<std::string, std::string>& lunLocalMaps,
                                                std::vector<std::string>& metaArray,
                                                std::map<std::string, FILE*>& configFiles,
                                                std::vector<SanPortDetails> zjmSanPorts,
                                                std::vector<SanPortDetails> hostSanPorts, const std::string& opName) {
    logQueuing("getFsMetadataFromMappedLuns");
    return enqueueRequest(new GetFsMetadataFromMappedLuns_MO(async, lunSet, lunLocalMaps, metaArray, configFiles,
                                                             std::move(zjmSanPorts), std::move(hostSanPorts),
                                                             opName, this)) == 0
               ? 0
               : kErrEnqueue;
}

int RestoreService::getRestoreConfigFiles(AsyncEvent<ExecutionContext>* async,
                                          std::multimap<std::string, FILE*>& configFiles) {
    logQueuing("getRestoreConfigFiles");
    return enqueueRequest(new GetRestoreConfigFiles_MO(async, this, configFiles));
}
