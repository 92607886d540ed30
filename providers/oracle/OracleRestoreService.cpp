#include "providers/oracle/OracleRestoreService.h"

#include "framework/src/entity/ManagedEntity.h"
#include "providers/oracle/OracleASMRebalanceService.h"
#include "providers/oracle/OracleASMSwitchService.h"
#include "providers/oracle/OracleAppUnmount.h"
#include "providers/oracle/OracleBackupPiece.h"
#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleRestoreRunner.h"
#include "providers/oracle/RmanBackupOptions.h"
#include "qrn/common/utils/KeldoraLogger.h"

OracleRestoreService::OracleRestoreService(ServiceProvider* provider, JobSession* session)
    : RestoreService(provider, session), runner_(std::make_shared<OracleRestoreRunner>())
{
}

OracleRestoreService::~OracleRestoreService() = default;

void OracleRestoreService::setRunner(std::shared_ptr<OracleRestoreRunner> runner)
{
    runner_ = runner ? std::move(runner) : std::make_shared<OracleRestoreRunner>();
}

void OracleRestoreService::addLogSeq(const std::string& name, const LogSeq& seq)
{
    logSeqs_[name].push_back(std::make_shared<LogSeq>(seq));
}

std::vector<std::shared_ptr<LogSeq>> OracleRestoreService::getLogSeqs(const std::string& name) const
{
    const auto it = logSeqs_.find(name);
    return it == logSeqs_.end() ? std::vector<std::shared_ptr<LogSeq>>() : it->second;
}

int OracleRestoreService::initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                                        std::vector<std::shared_ptr<RestoreVolumeSet>>,
                                                        std::map<std::string, FILE*>)
{
    return 0;
}

int OracleRestoreService::prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) { return 0; }

int OracleRestoreService::processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) { return 0; }

int OracleRestoreService::syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) { return 0; }

int OracleRestoreService::restoreApplications_Impl(std::shared_ptr<ExecutionResult>)
{
    isSuportedApplication();
    return 0;
}

int OracleRestoreService::mountMappedApplications_Impl(std::shared_ptr<ExecutionResult> result,
                                                       std::vector<DiskMapDetails> lunMaps, AppMappings& appMappings,
                                                       bool mountReplaceRestore)
{
    if (!supportRestore())
        return 0;
    return RestoreService::mountMappedApplications_Impl(result, std::move(lunMaps), appMappings,
                                                        mountReplaceRestore);
}

int OracleRestoreService::unmountAppInstance(ManagedEntity&, NameValueCollection&) { return 0; }

int OracleRestoreService::prepareApplicationsForMount_Impl(std::shared_ptr<ExecutionResult>, std::string)
{
    return 0;
}

std::shared_ptr<Application> OracleRestoreService::getMountedAppInstance(std::map<std::string, std::string>&,
                                                                         ManagedEntity&, NameValueCollection&, bool)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getMountedAppInstance.start");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getMountedAppInstance.complete");
    return nullptr;
}

std::shared_ptr<Application> OracleRestoreService::getSavedAppInstance(ManagedEntity&) { return nullptr; }

bool OracleRestoreService::isApplicationSupported(ManagedEntity& entity) { return entity.getType() == "Oracle"; }

int OracleRestoreService::loadOperationOptions(const std::set<std::string>&) { return 0; }

std::string OracleRestoreService::getMountType() const { return std::string(); }

std::string OracleRestoreService::getOriginalOracleHome(const std::string&) const { return std::string(); }

std::string OracleRestoreService::getSID() const { return std::string(); }

int OracleRestoreService::getSourceTimezoneInfo(std::string&, bool&) const { return 1; }

void OracleRestoreService::getSidFromFile(const std::string&, std::string&) const {}

int OracleRestoreService::processUniqueDiskgroups() { return 0; }

int OracleRestoreService::gatherRestoredMountpoints() { return 0; }
