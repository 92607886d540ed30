#pragma once
// The queued steps of the file-level restore service. Each keeps its own share of the
// caller's event, so the caller's event object need not outlive it.

#include <memory>

#include "framework/src/filerestore/BrowseCommandHandler.h"
#include "framework/src/filerestore/FLRService.h"
#include "framework/src/ProviderManagedService.h"
#include "qrn/common/config/XmlCommand.h"

class InitializeFileLevelRestore_MO : public ManagedOperation {
public:
    InitializeFileLevelRestore_MO(AsyncEvent<ExecutionContext>& async, FLRService* service)
        : ManagedOperation(&async), service_(service) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->initializeFileLevelRestore_Impl(result);
    }

private:
    FLRService* service_;
};

class InitializeFileRecovery_MO : public ManagedOperation {
public:
    InitializeFileRecovery_MO(AsyncEvent<ExecutionContext>& async, FLRService* service)
        : ManagedOperation(&async), service_(service) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->initializeFileRecovery_Impl(result);
    }

private:
    FLRService* service_;
};

// Owns the parsed command and its handler.
class RestoreFileBrowseCommandHandler_MO : public ManagedOperation {
public:
    RestoreFileBrowseCommandHandler_MO(AsyncEvent<ExecutionContext>& async, FLRService* service, XmlCommand* command,
                                       RestoreFileBrowseCommandHandler* handler)
        : ManagedOperation(&async), service_(service), xmlcmd_(command), handler_(handler) {}

protected:
    int runHook(std::shared_ptr<ExecutionResult> result) override {
        return service_->restoreFileBrowseCommandHandler_Impl(result, handler_.get(), xmlcmd_.get());
    }

private:
    FLRService* service_;
    XmlCommandPtr xmlcmd_;
    std::unique_ptr<RestoreFileBrowseCommandHandler> handler_;
};
