#pragma once
// The storage-management service of one "storagemgmt" job: LUN scans, preparation,
// removal, stale-device clean-up, LUN replacement and the conversion-to-VM steps, each
// queued to the service's own thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/config/SanPortDetails.h"

class BackupVolumeSet;
class SyncerVolumeMetadataMap;
class Application;

class StorageMgmtService : public ProviderManagedService {
public:
    StorageMgmtService(ServiceProvider* provider, JobSession* session);

    std::string serviceType() override { return "STORAGEMGMT"; }

    // Queued steps: 0 once queued, 5042 when refused.
    virtual int replaceLun(AsyncEvent<ExecutionContext>* async, const std::string& srcLun, const std::string& tgtLun);
    virtual int replaceLun_Impl(std::shared_ptr<ExecutionResult> result, const std::string& srcLun,
                                const std::string& tgtLun);
    virtual int scanLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                         const std::vector<SanPortDetails>& sanports, bool alternateHost);
    virtual int scanLuns_Impl(std::shared_ptr<ExecutionResult> result, std::vector<LunDesc>& luns,
                              std::vector<SanPortDetails>& sanports, bool alternateHost);
    virtual int prepareVolumes(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns, bool doMount);
    virtual int prepareVolumes_Impl(std::shared_ptr<ExecutionResult> result, std::vector<LunDesc>& luns,
                                    bool doMount);
    virtual int removeMappedLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                 const std::vector<SanPortDetails>& sanports, bool permanentUnmap, bool ignoreDeps,
                                 const std::string& migrateType);
    virtual int removeMappedLuns_Impl(std::shared_ptr<ExecutionResult> result, std::vector<LunDesc>& luns,
                                      std::vector<SanPortDetails>& sanports, bool permanentUnmap, bool ignoreDeps,
                                      const std::string& migrateType);
    virtual int removeUnmappedLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                   const std::vector<SanPortDetails>& sanports, bool permanentUnmap, bool ignoreDeps);
    virtual int removeUnmappedLuns_Impl(std::shared_ptr<ExecutionResult> result, std::vector<LunDesc>& luns,
                                        std::vector<SanPortDetails>& sanports, bool permanentUnmap, bool ignoreDeps);
    virtual int cleanupStaleDevices(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& vscsiLuns,
                                    const std::vector<SanPortDetails>& sanports);
    virtual int cleanupStaleDevices_Impl(std::shared_ptr<ExecutionResult> result, std::vector<LunDesc>& vscsiLuns,
                                         std::vector<SanPortDetails>& sanports);
    virtual int convert2Vm(AsyncEvent<ExecutionContext>* async, const std::string& mountMap,
                           const std::string& targetPlatform, const std::string& sourceType,
                           const std::string& applianceIp, const std::string& reposBaseUrl,
                           const std::string& opaqueOptions, const std::string& diskMaps);
    virtual int convert2Vm_Impl(std::shared_ptr<ExecutionResult> result, const std::string& mountMap,
                                const std::string& targetPlatform, const std::string& sourceType,
                                const std::string& applianceIp, const std::string& reposBaseUrl,
                                const std::string& opaqueOptions, const std::string& diskMaps);
    virtual int convert2VmCleanup(AsyncEvent<ExecutionContext>* async, const std::string& targetPlatform,
                                  const std::string& sourceType, const std::string& diskMaps);
    virtual int convert2VmCleanup_Impl(std::shared_ptr<ExecutionResult> result, const std::string& targetPlatform,
                                       const std::string& sourceType, const std::string& diskMaps);
    // diskMaps is the caller's: it stays alive, and is read, only after the step's end.
    virtual int createLayout2Vm(AsyncEvent<ExecutionContext>* async, const std::string& layoutXmlPath,
                                std::string& diskMaps, bool createallFsLayout);
    virtual int createLayout2Vm_Impl(std::shared_ptr<ExecutionResult> result, const std::string& layoutXmlPath,
                                     std::string& diskMaps, bool createallFsLayout);
    virtual std::vector<LunDesc>& getStaleLunsPostCleanup() { return staleLunsPostCleanup_; }

    // The last configuration document convert2Vm_Impl built (it also goes to the log).
    std::string getLastConversionXml() const { return lastConversionXml_; }

protected:
    // Runs a command without a shell: 0, -4 timed out, -1 not started, -2 failed.
    int ExecuteCommand(const std::string& command, int seconds, const std::vector<std::string>& args,
                       std::string& output);
    int findBootDiskIndex(const std::string& mountMapXml, int& diskIndex);
    int handleOracle(const std::string& targetPlatform, const std::string& sourceType);

    // The target of a LUN replacement as a one-volume backup set describing the mounted
    // source at `mountPoint`, staged on `tgtLun`: 0 or the failing call's code.
    virtual int buildReplaceTarget(const std::string& mountPoint, const std::string& tgtLun,
                                   std::shared_ptr<Application>& app, std::shared_ptr<BackupVolumeSet>& set);

private:
    // Where the host had a replacement's source mounted, to mount it there again when the
    // replacement fails.
    struct SourceMount {
        std::string device, mountPoint;
        FileSystemProp fs;
    };
    std::vector<SourceMount> sourceMounts(std::vector<LunDesc>& sourceList);
    void remountSource(const std::vector<SourceMount>& mounts, const std::string& jobName);
    int copySourceOntoTarget(const LunDesc& source, const std::string& tgtLun, const std::string& jobName,
                             JobSession* session);

    std::vector<LunDesc> staleLunsPostCleanup_;
    std::string lastConversionXml_;
};

// Conversion clean-up helpers: 0 on success, 1 on failure. The paths are the system's
// own unless a caller names other ones.
int updateHostsFile(const std::string& hostName, const std::string& ipAddress,
                    const std::string& hostsPath = "/etc/hosts");
int getOracleHomes(std::map<std::string, bool>& homes, std::map<std::string, std::vector<std::string>>& activeDbs,
                   std::map<std::string, std::vector<std::string>>& inactiveDbs,
                   const std::string& oratabPath = "/etc/oratab");
// The home's "network/admin" files: 0, 1 when the folder is missing, 2 when a file there
// was refused (a link, or not a plain file of the home's owner) and left as it was.
int updateOraFiles(const std::string& oracleHome, const std::string& hostName, const std::string& ipAddress);
int startDatabases(const std::string& oracleHome, const std::vector<std::string>& databases);
int startDatabase(const std::string& oracleHome, const std::string& database);
int startListener(const std::string& oracleHome);
