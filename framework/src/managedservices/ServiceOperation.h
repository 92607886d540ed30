#pragma once
// The managed operations of the job services: one queued request per step, named after
// it, which runs the step's hook on the service thread (ManagedOperation does the rest).

#include <memory>

#include "framework/src/ProviderManagedService.h"

template <class Service>
class ServiceOperation : public ManagedOperation {
public:
    ServiceOperation(AsyncEvent<ExecutionContext>* async, Service* service)
        : ManagedOperation(async), service_(service) {}

protected:
    Service* service_;
};

// A step without arguments of its own: the hook gets the live result only.
#define KDR_PLAIN_OPERATION(Name, Service, hook)                                   \
    class Name : public ServiceOperation<Service> {                                 \
    public:                                                                         \
        Name(AsyncEvent<ExecutionContext>* async, Service* service)                 \
            : ServiceOperation<Service>(async, service) {}                          \
                                                                                    \
    protected:                                                                      \
        int runHook(std::shared_ptr<ExecutionResult> result) override {             \
            return this->service_->hook(result);                                    \
        }                                                                           \
    }
