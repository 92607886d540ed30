#pragma once
// The file-system backup service of this platform: which of the job's applications are
// mounted file systems or NFS shares of the host, their staging targets and sizes, the
// snapshot steps and the cache flush of an in-band backup.

#include <string>

#include "providers/das/DasBackupService.h"

class UnixDasBackupService : public DasBackupService {
public:
    UnixDasBackupService(ServiceProvider* provider, JobSession* session) : DasBackupService(provider, session) {}

    int isAppSupported_Impl(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>& virtualDisks) override;
    int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult> result,
                                   std::map<std::string, FILE*> configFiles) override;
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    int doSnapshot_Impl(std::shared_ptr<ExecutionResult> result) override;
    int cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> result, bool err_path) override;

    // 1: mounted here; 0: not a type of this service; 5563: not mounted.
    virtual int isProtectableApp(const std::string& name, const std::string& type);
    // The local mount point of the first mount matching the name, "" when none does.
    virtual std::string getMountpoint(const std::string& name, std::string& fsType, bool& isNetwork,
                                      std::string& logDevice);
};
