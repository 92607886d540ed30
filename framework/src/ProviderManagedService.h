#pragma once
// A provider's service for one job: one thread that runs the job's queued operations in
// order, and the model every queued operation follows to hand its result back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Activation_Queue.h>
#include <ace/Method_Request.h>
#include <ace/Reactor.h>
#include <ace/Task.h>

#include "framework/src/JobSession.h"
#include "qrn/common/config/HostEvent.h"
#include "qrn/common/framework/AsyncEvent.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/framework/PollReactor.h"

class ServiceProvider;

#ifdef KDR_TEST_BUILD
// Test builds can have a thread refuse to start, as it does when the process is out of
// threads or memory: KDR_TEST_NO_SERVICE_THREAD names the kinds (a service's type),
// comma separated, or "*" for all.
bool testThreadRefused(const std::string& type);
#endif

class BaseService : public ACE_Task<ACE_MT_SYNCH> {
 public:
  explicit BaseService(JobSession* session);
  ~BaseService() override;

  // Starts the service's one (detached) thread; 0, or the activation's result.
  virtual int start();
  // Ends the thread's loop within about 2 seconds, or after the running operation.
  virtual int stop();
  virtual std::string serviceType() = 0;
  virtual ACE_Reactor* getReactor() { return &reactor_; }
  virtual bool IsServiceReady() const { return isReady_.load(); }
  // True once the thread is done with this object: the caller may delete the service.
  virtual bool IsServiceStopped() const;
  // Waits until the thread has ended (woken when it does) or `bound` has passed;
  // IsServiceStopped() then.
  bool waitServiceStopped(std::chrono::milliseconds bound) const;
  // Appends a text not already held; an empty text changes nothing.
  virtual void setErrorMsg(const std::string& text);
  virtual void setWarningMsg(const std::string& text);
  virtual void addHostEvent(const HostEvent& event);
  virtual void addHostEvents(const std::vector<HostEvent>& events);
  virtual std::string getErrorMsg() const;
  virtual std::string getWarningMsg() const;
  virtual std::vector<HostEvent> getHostEvents() const;
  virtual void clearErrorMsg();
  virtual void clearWarningMsg();
  virtual void clearHostEvents();
  virtual JobSession* getSessionContext() const { return sessionContext_; }

  // Queues an operation for the service thread (owned from now on): 0, or 5042 when it
  // cannot be queued (the operation is then deleted).
  int enqueue(ACE_Method_Request* operation);
  // The same with the queue's own refusal, -1, which some services hand on; a service
  // asked to stop refuses new operations.
  int enqueueRequest(ACE_Method_Request* operation);

 protected:
  // Runs the queued operations one at a time, in order, until stop(), waiting at most
  // `poll` for each; whatever is still queued then completes as failed.
  void runQueuedOperations(const ACE_Time_Value& poll);
  // Sets isStopped_ and wakes those waiting in waitServiceStopped.
  void markStopped();

  std::atomic<bool> endReactorLoop_;
  std::atomic<bool> isReady_;
  std::atomic<bool> isStopped_;
  JobSession* sessionContext_;
  ACE_Reactor reactor_{newPollReactorImpl(), true};
  ACE_Activation_Queue activationQueue_;

 private:
  mutable std::mutex textMutex_;
  mutable std::mutex stopMutex_;
  mutable std::condition_variable stopped_;
  std::string errorMsg;
  std::string warnMsg;
  std::vector<HostEvent> events_;
};

class ProviderManagedService : public BaseService {
 public:
  ProviderManagedService(ServiceProvider* provider, JobSession* session);

  int close(u_long flags) override;
  int svc() override;

  virtual ServiceProvider* getProvider() const { return serviceProvider_; }
  virtual std::map<std::string, std::string>* getEnv() const { return env_; }
  // The job's script environment; not owned.
  virtual void setEnv(std::map<std::string, std::string>* env) { env_ = env; }

 private:
  ServiceProvider* serviceProvider_;
  std::map<std::string, std::string>* env_;
};

// One service step queued to the service thread. call() publishes the live result to the
// caller's event, runs the hook and completes the future result. The operation keeps its
// own share of the caller's event, so a caller that stopped waiting is never completed
// through a dead pointer; an operation deleted without having run (its service stopped
// first) completes the step as failed, so no caller waits for it forever.
class ManagedOperation : public ACE_Method_Request {
 public:
  explicit ManagedOperation(AsyncEvent<ExecutionContext>* async);
  ~ManagedOperation() override;

  int call() override;

 protected:
  // The step itself: 0 or an error code.
  virtual int runHook(std::shared_ptr<ExecutionResult> result) = 0;

 private:
  void complete(int code, const std::string& message);

  AsyncEvent<ExecutionContext> async_;
  bool hasAsync_;
  bool called_;
};
