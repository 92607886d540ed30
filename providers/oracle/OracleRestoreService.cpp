#include "providers/oracle/OracleRestoreService.h"

#include "framework/src/entity/ManagedEntity.h"
#include "providers/oracle/OracleASMRebalanceService.h"
#include "providers/oracle/OracleASMSwitchService.h"
#include "providers/oracle/OracleAppUnmount.h"
#include "providers/oracle/OracleBackupPiece.h"
#include "providers/oracle/OracleControlFileTrace.h"
#include "providers/oracle/OracleDuplicateDatafiles.h"
#include "providers/oracle/OracleMountCleanup.h"
#include "providers/oracle/OracleRestoreLookups.h"
#include "providers/oracle/OracleRestoredMounts.h"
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

std::string OracleRestoreService::getMountType() const { return oracle_restore::getMountType(getRestoreInitXml()); }

std::string OracleRestoreService::getOriginalOracleHome(const std::string& dbname) const
{
    return oracle_restore::getOriginalOracleHome(getRestoreInitXml(), dbname);
}

std::string OracleRestoreService::getSID() const { return oracle_restore::getSID(getRestoreInitXml()); }

int OracleRestoreService::getSourceTimezoneInfo(std::string& tz, bool& isdst) const
{
    return oracle_restore::getSourceTimezoneInfo(getRestoreInitXml(), tz, isdst);
}

void OracleRestoreService::getSidFromFile(const std::string& oldsid, std::string& newsid) const
{
    oracle_restore::getSidFromFile(oldsid, newsid);
}

int OracleRestoreService::processUniqueDiskgroups()
{
    return oracle_restore::processUniqueDiskgroups(getRestoreInitXml(), inbandDiskgroups_);
}

int OracleRestoreService::gatherRestoredMountpoints()
{
    return oracle_restore::gatherRestoredMountpoints(volumeSets_, useASM(), getMultiRestoreOpName(), getMountType(),
                                                     restoredMountpoints_, restoredMountmaps_,
                                                     restoredMountpointmaps_);
}

void OracleRestoreService::getRestoredMountpoints(const std::string& app, std::vector<std::string>& rmp) const
{
    oracle_restore::getRestoredMountpoints(restoredMountpointmaps_, app, rmp);
}

int OracleRestoreService::fetchOldDbName(const std::string& configloc, const std::string& oldsid,
                                         std::string& olddbname) const
{
    return oracle_restore::fetchOldDbName(configloc, oldsid, olddbname);
}

int OracleRestoreService::fetchDestinationPaths(const std::string& configloc, const std::string& oldsid,
                                                std::string& controlfiledest, std::string& createfiledest,
                                                std::string& recoveryfiledest, const std::string datadg) const
{
    return oracle_restore::fetchDestinationPaths(restoredMountmaps_, configloc, oldsid, controlfiledest,
                                                 createfiledest, recoveryfiledest, datadg);
}

int OracleRestoreService::fetchSpfilePath(const std::string& oldsid, const std::string& newsid,
                                          std::string& spfilepath) const
{
    return oracle_restore::fetchSpfilePath(restoredMountmaps_, oldsid, newsid, spfilepath);
}

int OracleRestoreService::createControlFileTrace(const std::string& configloc, const std::string& oldpsid,
                                                 const std::string& oldsid, const std::string& olddbname,
                                                 const std::string& newsid, std::string& newcontrolfilepath,
                                                 std::string& datadg) const
{
    return oracle_restore::createControlFileTrace(restoredMountmaps_, configloc, oldpsid, oldsid, olddbname, newsid,
                                                  newcontrolfilepath, datadg);
}

void OracleRestoreService::cleanupMountedApplications()
{
    oracle_restore::cleanupMountedApplications(restoreEntities_, provisionOptions_, useASM(), isRemount());
}

std::string OracleRestoreService::getDiskgroupNameFromImage() const
{
    return oracle_restore::getDiskgroupNameFromImage(getRestoreInitXml());
}

std::string OracleRestoreService::getPreviouseAppMountName() const
{
    return oracle_restore::getPreviouseAppMountName(getRestoreInitXml());
}

int OracleRestoreService::processImageConsistencyTime(std::string& imageBeginTime, int& imageOffset) const
{
    return oracle_restore::processImageConsistencyTime(getRestoreInitXml(), imageBeginTime, imageOffset);
}

void OracleRestoreService::cleanupMetaData(const std::string& dgname, bool removedir)
{
    oracle_restore::cleanupMetaData(dgname, removedir);
}

void OracleRestoreService::deleteDuplicateDatafiles(const std::string& mntpt)
{
    oracle_restore::deleteDuplicateDatafiles(mntpt);
}
