#pragma once
// The interface every application provider implements: identity, capabilities, the
// application types and service kinds it handles, and the factories of its services.

#include <string>

#include <ace/Service_Object.h>

class JobSession;
class DiscoveryService;
class BackupService;
class RestoreService;
class TruncateAppLogsService;
class HypervisorMountService;
class StorageMgmtService;
class PreflightCheckService;
class GatherAppLogsService;
class ResyncAppService;

class ServiceProvider : public ACE_Service_Object {
 public:
  enum SERVICE_TYPE {
    DISCOVERY = 0,
    BACKUP = 1,
    RESTORE = 2,
    LOGTRUNCATE = 3,
    HYPERVISORMOUNT = 4,
    STORAGEMGMT = 5,
    PREFLIGHT = 6,
    GATHERLOG = 7,
    RESYNCAPP = 8
  };

  ServiceProvider(const std::string& name, const std::string& desc, int version, int capabilities)
      : name_(name), desc_(desc), version_(version), capabilities_(capabilities) {}

  int suspend() override { return 0; }
  int resume() override { return 0; }
  int init(int, ACE_TCHAR**) override { return 0; }
  int fini() override { return 0; }
  int info(ACE_TCHAR**, size_t) const override { return 0; }

  virtual std::string name() const { return name_; }
  virtual std::string desc() const { return desc_; }
  virtual int version() const { return version_; }
  virtual int capabilities() const { return capabilities_; }
  virtual bool isInstanceSupported(const std::string& type) = 0;
  virtual bool isServiceSupported(SERVICE_TYPE type) = 0;

  // Each factory builds the service for the session, owned by the caller, and returns 0;
  // 0 with no service means the provider offers none of that kind.
  virtual int createDiscoveryService(DiscoveryService** out, JobSession* session) = 0;
  virtual int createBackupService(BackupService** out, JobSession* session) = 0;
  virtual int createRestoreService(RestoreService** out, JobSession* session) = 0;
  virtual int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* session) = 0;
  virtual int createHypervisorMountService(HypervisorMountService**, JobSession*) { return 0; }
  virtual int createStorageMgmtService(StorageMgmtService**, JobSession*) { return 0; }
  virtual int createPreflightCheckService(PreflightCheckService**, JobSession*) { return 0; }
  virtual int createGatherAppLogsService(GatherAppLogsService**, JobSession*) { return 0; }
  virtual int createResyncService(ResyncAppService**, JobSession*) { return 22; }

 protected:
  std::string name_;
  std::string desc_;
  int version_;
  int capabilities_;
  bool initialized_ = false;
};
