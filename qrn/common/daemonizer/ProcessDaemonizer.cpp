#include "qrn/common/daemonizer/ProcessDaemonizer.h"

ProcessDaemonizer::ProcessDaemonizer()
    : startfn_(nullptr), stopfn_(nullptr), startfn_context_(nullptr), stopfn_context_(nullptr) {}

ProcessDaemonizer::~ProcessDaemonizer() = default;

void ProcessDaemonizer::setidentity(const std::string& name, const std::string& title, const std::string& description) {
    name_ = name;
    title_ = title;
    description_ = description;
}

void ProcessDaemonizer::identity(std::string& name, std::string& title, std::string& description) {
    name = name_;
    title = title_;
    description = description_;
}

void ProcessDaemonizer::startCallback(ServiceFunction fn, void* context) {
    startfn_ = fn;
    startfn_context_ = context;
}

void ProcessDaemonizer::stopCallback(ServiceFunction fn, void* context) {
    stopfn_ = fn;
    stopfn_context_ = context;
}

int ProcessDaemonizer::reportRunning() { return 0; }
