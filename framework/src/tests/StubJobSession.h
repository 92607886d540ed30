#pragma once
// A job session for tests: a job name, no reactor, no messenger, nothing sent.
// Tests override what they observe.

#include <string>

#include "framework/src/JobSession.h"

class StubJobSession : public JobSession {
public:
    explicit StubJobSession(std::string name = "Job_7") : name_(std::move(name)) {}
    ACE_Reactor* getSessionReactor() override { return nullptr; }
    void endEventLoop() override {}
    void setProcessingState(int) override {}
    void setCancelRequested() override {}
    bool isCancelRequested() const override { return false; }
    std::string getJobName() const override { return name_; }
    bool hasEngineMessenger() const override { return false; }
    int sendHeartBeat() override { return -1; }
    int sendProgress(int) override { return -1; }
    int sendDataCopied(uint64_t, double) override { return -1; }
    bool getJobEndFlag() const override { return false; }
    void setJobEndFlag(bool) override {}
    std::string getDbType() const override { return dbType; }

    std::string dbType;

private:
    std::string name_;
};
