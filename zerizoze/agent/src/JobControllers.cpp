// The controllers of the jobs the dispatcher starts, as its default factory makes them.

#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/backup/BackupController.h"
#include "zerizoze/agent/src/cbtops/CbtOpsController.h"
#include "zerizoze/agent/src/clusteraware/ClusterMgmtController.h"
#include "zerizoze/agent/src/clusteraware/ClusterNodeValidateController.h"
#include "zerizoze/agent/src/discovery/DiscoveryController.h"
#include "zerizoze/agent/src/logtransfer/LogTransferController.h"
#include "zerizoze/agent/src/logtruncate/LogTruncateController.h"
#include "zerizoze/agent/src/packagemgmt/PackageMgmtController.h"
#include "zerizoze/agent/src/precheck/PreflightCheckController.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtController.h"
#include "zerizoze/agent/src/restore/RestoreController.h"
#include "zerizoze/agent/src/resync/ResyncController.h"
#include "zerizoze/agent/src/virtualization/HypervisorMountController.h"
#include "zerizoze/agent/src/upload/UploadController.h"

std::unique_ptr<DispatchedJob> makeJobController(JobDispatcher::JOBCLASS jc, SessionContext* session) {
  switch (jc) {
    case JobDispatcher::JOBCLASS_BACKUP:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<BackupController>(session));
    case JobDispatcher::JOBCLASS_RESTORE:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<RestoreController>(session));
    case JobDispatcher::JOBCLASS_LOGTRUNCATE:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<LogTruncateController>(session));
    case JobDispatcher::JOBCLASS_LOGTRANSFER:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<LogTransferController>(session));
    case JobDispatcher::JOBCLASS_CBTOPS:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<CbtOpsController>(session));
    case JobDispatcher::JOBCLASS_PACKAGEMGMT:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<PackageMgmtController>(session));
    case JobDispatcher::JOBCLASS_STORAGEMGMT:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<StorageMgmtController>(session));
    case JobDispatcher::JOBCLASS_UPLOAD:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<UploadController>(session));
    case JobDispatcher::JOBCLASS_DISCOVERY:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<DiscoveryController>(session));
    case JobDispatcher::JOBCLASS_PREFLIGHT:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<PreflightCheckController>(session));
    case JobDispatcher::JOBCLASS_CLUSTERMGMT:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<ClusterMgmtController>(session));
    case JobDispatcher::JOBCLASS_CLUSTERNODEVALIDATE:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<ClusterNodeValidateController>(session));
    case JobDispatcher::JOBCLASS_RESYNC:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<ResyncController>(session));
    case JobDispatcher::JOBCLASS_HYPERVISOR_MOUNT:
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<HypervisorMountController>(session));
    default:
      return nullptr;
  }
}
