#pragma once
// The queued steps of StorageMgmtService. Lists are the operation's own copies: what a
// step body changes in them never reaches the caller.

#include <string>
#include <vector>

#include "framework/src/managedservices/ServiceOperation.h"
#include "providers/storagemgmt/StorageMgmtService.h"

class ReplaceLun_MO : public ServiceOperation<StorageMgmtService> {
public:
    ReplaceLun_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service, const std::string& srcLun,
                  const std::string& tgtLun)
        : ServiceOperation(async, service), srcLun_(srcLun), tgtLun_(tgtLun) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override { return service_->replaceLun_Impl(r, srcLun_, tgtLun_); }

private:
    std::string srcLun_, tgtLun_;
};

class ScanLuns_MO : public ServiceOperation<StorageMgmtService> {
public:
    ScanLuns_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service, const std::vector<LunDesc>& luns,
                const std::vector<SanPortDetails>& sanports, bool alternateHost)
        : ServiceOperation(async, service), lunDescList_(luns), sanportDetails_(sanports),
          bAlternateHost_(alternateHost) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->scanLuns_Impl(r, lunDescList_, sanportDetails_, bAlternateHost_);
    }

private:
    std::vector<LunDesc> lunDescList_;
    std::vector<SanPortDetails> sanportDetails_;
    bool bAlternateHost_;
};

class PrepareVolumes_MO : public ServiceOperation<StorageMgmtService> {
public:
    PrepareVolumes_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                      const std::vector<LunDesc>& luns, bool doMount)
        : ServiceOperation(async, service), lunDescList_(luns), doMount_(doMount) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->prepareVolumes_Impl(r, lunDescList_, doMount_);
    }

private:
    std::vector<LunDesc> lunDescList_;
    bool doMount_;
};

class RemoveMappedLuns_MO : public ServiceOperation<StorageMgmtService> {
public:
    RemoveMappedLuns_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                        const std::vector<LunDesc>& luns, const std::vector<SanPortDetails>& sanports,
                        bool permanentUnmap, bool ignoreDeps, const std::string& migrateType)
        : ServiceOperation(async, service), lunDescList_(luns), sanportDetails_(sanports),
          permanentUnmap_(permanentUnmap), ignoreDeps_(ignoreDeps), migrateType_(migrateType) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->removeMappedLuns_Impl(r, lunDescList_, sanportDetails_, permanentUnmap_, ignoreDeps_,
                                               migrateType_);
    }

private:
    std::vector<LunDesc> lunDescList_;
    std::vector<SanPortDetails> sanportDetails_;
    bool permanentUnmap_;
    bool ignoreDeps_;
    std::string migrateType_;
};

class RemoveUnmappedLuns_MO : public ServiceOperation<StorageMgmtService> {
public:
    RemoveUnmappedLuns_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                          const std::vector<LunDesc>& luns, const std::vector<SanPortDetails>& sanports,
                          bool permanentUnmap, bool ignoreDeps)
        : ServiceOperation(async, service), lunDescList_(luns), sanportDetails_(sanports),
          permanentUnmap_(permanentUnmap), ignoreDeps_(ignoreDeps) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->removeUnmappedLuns_Impl(r, lunDescList_, sanportDetails_, permanentUnmap_, ignoreDeps_);
    }

private:
    std::vector<LunDesc> lunDescList_;
    std::vector<SanPortDetails> sanportDetails_;
    bool permanentUnmap_;
    bool ignoreDeps_;
};

class CleanupStaleDevices_MO : public ServiceOperation<StorageMgmtService> {
public:
    CleanupStaleDevices_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                           const std::vector<LunDesc>& vscsiLuns, const std::vector<SanPortDetails>& sanports)
        : ServiceOperation(async, service), vscsiLuns_(vscsiLuns), sanportDetails_(sanports) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->cleanupStaleDevices_Impl(r, vscsiLuns_, sanportDetails_);
    }

private:
    std::vector<LunDesc> vscsiLuns_;
    std::vector<SanPortDetails> sanportDetails_;
};

class Convert2Vm_MO : public ServiceOperation<StorageMgmtService> {
public:
    Convert2Vm_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service, const std::string& mountMap,
                  const std::string& targetPlatform, const std::string& sourceType, const std::string& applianceIp,
                  const std::string& reposBaseUrl, const std::string& opaqueOptions, const std::string& diskMaps)
        : ServiceOperation(async, service), mountMap_(mountMap), targetPlatform_(targetPlatform),
          sourceType_(sourceType), applianceIp_(applianceIp), reposBaseUrl_(reposBaseUrl),
          opaqueOptions_(opaqueOptions), diskMaps_(diskMaps) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->convert2Vm_Impl(r, mountMap_, targetPlatform_, sourceType_, applianceIp_, reposBaseUrl_,
                                         opaqueOptions_, diskMaps_);
    }

private:
    std::string mountMap_, targetPlatform_, sourceType_, applianceIp_, reposBaseUrl_, opaqueOptions_, diskMaps_;
};

class Convert2VmCleanup_MO : public ServiceOperation<StorageMgmtService> {
public:
    Convert2VmCleanup_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                         const std::string& targetPlatform, const std::string& sourceType, const std::string& diskMaps)
        : ServiceOperation(async, service), targetPlatform_(targetPlatform), sourceType_(sourceType),
          diskMaps_(diskMaps) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->convert2VmCleanup_Impl(r, targetPlatform_, sourceType_, diskMaps_);
    }

private:
    std::string targetPlatform_, sourceType_, diskMaps_;
};

class CreateLayout2Vm_MO : public ServiceOperation<StorageMgmtService> {
public:
    CreateLayout2Vm_MO(AsyncEvent<ExecutionContext>* async, StorageMgmtService* service,
                       const std::string& layoutXmlPath, std::string& diskMaps, bool createallFsLayout)
        : ServiceOperation(async, service), layoutXmlPath_(layoutXmlPath), diskMaps_(diskMaps),
          createallFsLayout_(createallFsLayout) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> r) override {
        return service_->createLayout2Vm_Impl(r, layoutXmlPath_, diskMaps_, createallFsLayout_);
    }

private:
    std::string layoutXmlPath_;
    std::string& diskMaps_;
    bool createallFsLayout_;
};
