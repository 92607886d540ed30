#pragma once
// A job session for tests: a job name, no reactor, no messenger, nothing sent.
// Tests override what they observe. Sessions that join one StubSessionList see each
// other's database-log records as the daemon's sessions do through its session list.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "framework/src/JobSession.h"

class StubJobSession;

// The running jobs' sessions, in joining order, and the lock the records are used under.
class StubSessionList {
public:
    void add(StubJobSession* s)
    {
        std::lock_guard<std::mutex> g(mtx);
        sessions.push_back(s);
    }
    void remove(StubJobSession* s)
    {
        std::lock_guard<std::mutex> g(mtx);
        sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
    }

    std::mutex mtx;
    std::vector<StubJobSession*> sessions;
};

class StubJobSession : public JobSession {
public:
    explicit StubJobSession(std::string name = "Job_7") : name_(std::move(name)) {}
    ACE_Reactor* getSessionReactor() override { return nullptr; }
    void endEventLoop() override {}
    void setProcessingState(int) override {}
    void setCancelRequested() override {}
    bool isCancelRequested() const override { return cancelFlag; }
    std::string getJobName() const override { return name_; }
    bool hasEngineMessenger() const override { return false; }
    int sendHeartBeat() override { return -1; }
    int sendProgress(int) override { return -1; }
    int sendDataCopied(uint64_t, double) override { return -1; }
    bool getJobEndFlag() const override { return false; }
    void setJobEndFlag(bool) override {}
    std::string getDbType() const override { return dbType; }
    std::string getJobAppId() const override { return jobAppId; }
    std::string getJobAppString() const override { return jobAppString; }

    // Without a list the session still has its own record, and no peers.
    bool withDBLogStates(const DBLogStatesFn& fn) override
    {
        if (sessionList == nullptr) {
            std::lock_guard<std::mutex> g(ownMtx_);
            fn(dbLogState, {});
            return true;
        }
        std::lock_guard<std::mutex> g(sessionList->mtx);
        std::vector<DBLogPeer> peers;
        const std::string appId = getJobAppId();
        for (StubJobSession* s : sessionList->sessions)
            if (s != this && s->getJobAppId() == appId)
                peers.push_back(DBLogPeer{s->getJobName(), s->getDbType(), &s->dbLogState});
        fn(dbLogState, peers);
        return true;
    }

    std::string dbType;
    std::string jobAppId;
    std::string jobAppString;
    DBLogSyncState dbLogState;
    StubSessionList* sessionList = nullptr;
    // Set by the test; the session's own setCancelRequested leaves it alone.
    std::atomic<bool> cancelFlag{false};

private:
    std::string name_;
    std::mutex ownMtx_;
};
