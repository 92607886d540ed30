#pragma once
// A job controller bound to one appliance session: the framework controller with the
// session's engine messenger, and the dispatcher's handle that runs it.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/BaseAgentController.h"
#include "qrn/common/config/XmlCommand.h"
#include "zerizoze/agent/src/JobDispatcher.h"

class BaseService;
class ServiceProvider;
class SessionContext;
class ZjmEngineMessenger;

// The loaded providers, in load order.
std::vector<ServiceProvider*>& providerList();
std::string providerName(const ServiceProvider* provider);
// A poll interval (not a fixed wait of the jobs): not scaled.
void waitMilliseconds(int ms);
// A poll interval through the clock seam, for the jobs whose polls it scales.
void clockWaitMilliseconds(int ms);

class SessionAgentController : public BaseAgentController {
 public:
  explicit SessionAgentController(SessionContext* session);

  SessionContext* getSessionContext() const { return session_; }
  ZjmEngineMessenger* engine() const;
  // The job's final reply has gone (or could not): nothing reaches the job from now on.
  void lastReplySent() const;

  // The maintenance jobs run no user scripts.
  int invokeScript(ACE_INT32, int, ScriptExecutionResult&) override { return 0; }

 protected:
  // Serialises the reply (with its declaration unless `noheader`), logs it with
  // `logFormat` (one "%s") and sends it; the messenger goes offline when the send fails.
  int sendReply(const XmlCommand& reply, const char* logFormat, bool noheader = false);
  int sendAgentError(int code, const std::string& text);
  // The end of an init: 0 passes; any other code goes out as "agentError" with its text
  // from `texts`, else `otherwise`, and is returned.
  struct RefusalText {
    int code;
    const char* text;
  };
  int refuseInit(int rc, std::initializer_list<RefusalText> texts, const char* otherwise);
  // The work step of a job's one state: `config`, and when that is RUNNING the log line
  // `entering` and `enter`; the result goes to the framework.
  void runState(BaseState& state, const char* entering);
  // The end of a job one of whose services could not start: `code` goes out as
  // "agentError" with its catalogue text, then the job ends with it (updateStatusAndQuit).
  void failWithoutService(int code);
  // The last step of every maintenance job: messenger offline without a close event,
  // job ended with 0.
  void finishJob();
  // The last step of a job whose final reply is `text`: sent, the job ended with the
  // send's result, then the messenger offline without a close event.
  void finishWithReply(const std::string& text);

  SessionContext* session_;
};

// Runs one controller as the dispatcher's job of a session.
template <class Controller>
class SessionControllerJob : public DispatchedJob {
 public:
  explicit SessionControllerJob(SessionContext* session) : controller_(new Controller(session)) {}
  int init(const std::string& msg) override { return controller_->init(msg.c_str()); }
  int start() override { return controller_->start(); }
  void close() override { controller_->close(); }
  Controller& controller() { return *controller_; }

 private:
  std::unique_ptr<Controller> controller_;
};

// The dispatcher's default factory: the maintenance jobs' controllers.
std::unique_ptr<DispatchedJob> makeJobController(JobDispatcher::JOBCLASS jc, SessionContext* session);

// A single path element: not empty, not "." or "..", no "/".
bool isPathElement(const std::string& name);
// A job name, which names the job's folder: one path element of [A-Za-z0-9._-], not one
// of the agent's own entries in the temporary-data folder.
bool isJobName(const std::string& name);
// A name a request hands us that becomes part of a file or folder name (an application id,
// a backup name): one path element of at most 200 bytes, without control characters or
// "%".
bool isNameElement(const std::string& name);
// The value of `key` in a policy-options string; empty when absent.
std::string policyOptionValue(const std::string& options, const std::string& key);

// The code of a job one of whose services could not start ("error enqueuing async
// request to application connector": nothing can be posted to it).
constexpr int kErrServiceNotStarted = 5042;

// Starts one service's thread: true when it runs. A service whose thread could not start
// is deleted at once: it would never become ready nor stopped.
bool startJobService(BaseService* service, const std::string& provider);

// Waits until each service is ready (or its thread has already ended), polling every
// 10 ms with `wait`.
template <class Service, class Wait>
void waitServicesReady(const std::vector<Service*>& services, Wait wait) {
  for (Service* s : services)
    while (!s->IsServiceReady() && !s->IsServiceStopped()) wait(10);
}

// Starts every service `make` yields (make(&service) returning 0 with one) and waits
// until each started one is ready. 0, or kErrServiceNotStarted when a service could not
// start: the job must not go on without it.
template <class Service, class Make, class Wait = void (*)(int)>
int startProviderServices(std::vector<Service*>& services, Make make, Wait wait = waitMilliseconds) {
  int rc = 0;
  for (ServiceProvider* p : providerList()) {
    Service* service = nullptr;
    if (!p || make(*p, &service) != 0 || !service) continue;
    if (startJobService(service, providerName(p)))
      services.push_back(service);
    else
      rc = kErrServiceNotStarted;
  }
  waitServicesReady(services, wait);
  return rc;
}

// Asks every service to stop, then deletes each once it has (woken when its thread ends,
// looking again at least every 2 s).
template <class Service>
void stopProviderServices(std::vector<Service*>& services) {
  for (Service* s : services) s->stop();
  while (!services.empty()) {
    Service* s = services.front();
    while (!s->IsServiceStopped()) s->waitServiceStopped(std::chrono::milliseconds(2000));
    delete s;
    services.erase(services.begin());
  }
}

// Queues one call per service in order (`call(service, event)`: 0 once queued). At the
// first refusal no further service is called: the refused event is closed, the calls
// already queued are waited for, since they complete into `events`, and the refusal's
// code is returned. 0 when every service took its call.
template <class Service, class Call>
int queueOnServices(BaseAgentState& state, AsyncEventCompletionCallback<ExecutionContext>& events,
                    const std::vector<Service*>& services, Call call) {
  for (Service* s : services) {
    AsyncEvent<ExecutionContext>* event = events.newAsyncEvent();
    const int rc = event ? call(*s, event) : -1;
    if (rc == 0) continue;
    if (event) event->set(ExecutionContext());
    state.waitForAsyncEvents(events, false, true, true);
    return rc;
  }
  return 0;
}

// The job's error text followed by every service's, then the thread's last error unless
// the text already holds it.
std::string withLastError(std::string text);
template <class Service>
std::string combinedErrorText(const std::string& own, const std::vector<Service*>& services) {
  std::string text = own;
  for (Service* s : services) text += s->getErrorMsg();
  return withLastError(text);
}
template <class Service>
std::string combinedWarningText(const std::string& own, const std::vector<Service*>& services) {
  std::string text = own;
  for (Service* s : services) text += s->getWarningMsg();
  return text;
}
// The first non-empty getErrorMessage() of the services (the provider's own text).
template <class Service>
std::string firstProviderMessage(const std::vector<Service*>& services) {
  for (Service* s : services) {
    const std::string m = s->getErrorMessage();
    if (!m.empty()) return m;
  }
  return std::string();
}

// A child's time limit of `seconds` as the clock scales it, in whole seconds (at least
// one: the launcher takes 0 for no limit).
int childTimeLimit(unsigned seconds);
