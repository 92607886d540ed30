#pragma once
// What the job framework needs of the appliance connection that carries a job: its
// reactor, the end of its event loop, its cancel and processing state, and the engine
// messenger's heartbeat, progress and job-end flag. The session class implements it.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/src/DBLogSyncState.h"

class ACE_Reactor;
class JobNameLogHeader;

class JobSession {
 public:
  virtual ~JobSession() = default;

  virtual ACE_Reactor* getSessionReactor() = 0;
  virtual void endEventLoop() = 0;
  // 1 makes the session report that it is terminating.
  virtual void setProcessingState(int state) = 0;
  virtual int getProcessingState() const { return 0; }
  // Sets the cancel flag and fires the process's cancel callbacks.
  virtual void setCancelRequested() = 0;
  virtual bool isCancelRequested() const = 0;
  virtual std::string getJobName() const = 0;
  // The application id of the session's job; empty when the job names none.
  virtual std::string getJobAppId() const { return std::string(); }
  // This host's address on the appliance connection; empty when unknown.
  virtual std::string getLocalIPAddr() const { return std::string(); }
  // The kind of database job ("log" for a log backup); empty when none.
  virtual std::string getDbType() const { return std::string(); }
  // The job's applications, each name followed by "#" and its id when it has one.
  virtual std::string getJobAppString() const { return std::string(); }

  // The session list: runs fn with the list's lock held, on this session's own record
  // and on those of the other running jobs with the same application id. False, and fn
  // not run, when the session takes no part in it.
  virtual bool withDBLogStates(const DBLogStatesFn& fn) {
    (void)fn;
    return false;
  }
  // The same for the own record alone.
  bool withOwnDBLogState(const std::function<void(DBLogSyncState&)>& fn) {
    return withDBLogStates([&fn](DBLogSyncState& own, const std::vector<DBLogPeer>&) { fn(own); });
  }

  // Engine messenger of the session; the calls below do nothing (and return -1)
  // without one.
  virtual bool hasEngineMessenger() const = 0;
  // An empty heartbeat on the control channel; 0 when it was sent.
  virtual int sendHeartBeat() = 0;
  virtual int sendProgress(int progress) = 0;
  virtual int sendDataCopied(uint64_t bytes, double duration) = 0;
  virtual bool getJobEndFlag() const = 0;
  virtual void setJobEndFlag(bool flag) = 0;

  // Binds the session's own notion of "the calling thread's session" for as long as the
  // token lives; none by default.
  virtual std::shared_ptr<void> bindThread() { return nullptr; }

  // The session bound to the calling thread by a Registration, else the one the
  // installed lookup finds for the thread, or null.
  static JobSession* get();
  static void setThreadSessionLookup(JobSession* (*lookup)());

  // Binds a session to the calling thread for the registration's life: get() answers
  // it and the thread's log lines carry its job name.
  class Registration {
   public:
    explicit Registration(JobSession* session);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    JobSession* previous_;
    std::shared_ptr<void> binding_;
    std::unique_ptr<JobNameLogHeader> header_;
  };
};
