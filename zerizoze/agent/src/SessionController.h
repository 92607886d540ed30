#pragma once
// A job controller bound to one appliance session: the framework controller with the
// session's engine messenger, and the dispatcher's handle that runs it.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/BaseAgentController.h"
#include "qrn/common/config/XmlCommand.h"
#include "zerizoze/agent/src/JobDispatcher.h"

class ServiceProvider;
class SessionContext;
class ZjmEngineMessenger;

// The loaded providers, in load order.
std::vector<ServiceProvider*>& providerList();
// A poll interval (not a fixed wait of the jobs): not scaled.
void waitMilliseconds(int ms);

class SessionAgentController : public BaseAgentController {
 public:
  explicit SessionAgentController(SessionContext* session);

  SessionContext* getSessionContext() const { return session_; }
  ZjmEngineMessenger* engine() const;

  // The maintenance jobs run no user scripts.
  int invokeScript(ACE_INT32, int, ScriptExecutionResult&) override { return 0; }

 protected:
  // Serialises the reply (with its declaration unless `noheader`), logs it with
  // `logFormat` (one "%s") and sends it; the messenger goes offline when the send fails.
  int sendReply(const XmlCommand& reply, const char* logFormat, bool noheader = false);
  int sendAgentError(int code, const std::string& text);
  // The work step of a job's one state: `config`, and when that is RUNNING the log line
  // `entering` and `enter`; the result goes to the framework.
  void runState(BaseState& state, const char* entering);
  // The last step of every maintenance job: messenger offline without a close event,
  // job ended with 0.
  void finishJob();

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
std::unique_ptr<DispatchedJob> makeMaintenanceJob(JobDispatcher::JOBCLASS jc, SessionContext* session);

// A single path element: not empty, not "." or "..", no "/".
bool isPathElement(const std::string& name);

// Starts every service `make` yields (make(&service) returning 0 with one) and waits
// until each is ready.
template <class Service, class Make>
void startProviderServices(std::vector<Service*>& services, Make make) {
  for (ServiceProvider* p : providerList()) {
    Service* service = nullptr;
    if (!p || make(*p, &service) != 0 || !service) continue;
    service->start();
    services.push_back(service);
  }
  for (Service* s : services)
    while (!s->IsServiceReady()) waitMilliseconds(10);
}

// Asks every service to stop, then deletes each once it has.
template <class Service>
void stopProviderServices(std::vector<Service*>& services) {
  for (Service* s : services) s->stop();
  while (!services.empty()) {
    Service* s = services.front();
    while (!s->IsServiceStopped()) waitMilliseconds(2000);
    delete s;
    services.erase(services.begin());
  }
}

// A child's time limit of `seconds` as the clock scales it, in whole seconds (at least
// one: the launcher takes 0 for no limit).
int childTimeLimit(unsigned seconds);
