#pragma once

#include <string>

// The service-control verbs of a platform and the identity and callbacks of the service.
class ProcessDaemonizer {
public:
    typedef int (*ServiceFunction)(void* context);

    ProcessDaemonizer();
    virtual ~ProcessDaemonizer();

    virtual int insert() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int remove() = 0;

    virtual void setidentity(const std::string& name, const std::string& title, const std::string& description);
    virtual void identity(std::string& name, std::string& title, std::string& description);
    // The function the working process runs, and its argument.
    virtual void startCallback(ServiceFunction fn, void* context);
    virtual void stopCallback(ServiceFunction fn, void* context);

    virtual int reportShutdown() = 0;
    virtual int reportRunning();

protected:
    virtual int svc() = 0;
    virtual int test_access() = 0;

    std::string name_;
    std::string title_;
    std::string description_;
    ServiceFunction startfn_;
    ServiceFunction stopfn_;
    void* startfn_context_;
    void* stopfn_context_;
};
