#include "zerizoze/agent/src/SessionController.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "agentutils/AgentDirs.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ProviderManagedService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/SessionJobAdapter.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/SessionContext.h"

SessionAgentController::SessionAgentController(SessionContext* session)
    : BaseAgentController(std::unique_ptr<JobSession>(new SessionJobAdapter<SessionContext>(session))),
      session_(session) {}

ZjmEngineMessenger* SessionAgentController::engine() const {
  return session_ ? session_->getEngineMessenger() : nullptr;
}

void SessionAgentController::lastReplySent() const {
  if (ZjmEngineMessenger* m = engine()) m->markLastReplySent();
}

int SessionAgentController::sendReply(const XmlCommand& reply, const char* logFormat, bool noheader) {
  const std::string text = reply.serialize(noheader);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, logFormat, text.c_str());
  ZjmEngineMessenger* m = engine();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}

int SessionAgentController::sendAgentError(int code, const std::string& text) {
  ZjmEngineMessenger* m = engine();
  return m ? m->sendErrorMessage(code, text) : -1;
}

int SessionAgentController::refuseInit(int rc, std::initializer_list<RefusalText> texts, const char* otherwise) {
  if (rc == 0) return 0;
  const char* text = otherwise;
  for (const RefusalText& t : texts)
    if (t.code == rc) text = t.text;
  sendAgentError(rc, text);
  return rc;
}

void SessionAgentController::runState(BaseState& state, const char* entering) {
  ExecutionResult r = state.config();
  if (r.isRunning()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", entering);
    r = state.enter();
  }
  processExecutionResult(r);
}

void SessionAgentController::failWithoutService(int code) {
  sendAgentError(code, getQRNErrorMsg(code));
  lastReplySent();
  updateStatusAndQuit(code);
}

void SessionAgentController::finishJob() {
  if (ZjmEngineMessenger* m = engine()) m->makeOffline(false);
  updateStatusAndQuit(0);
}

void SessionAgentController::finishWithReply(const std::string& text) {
  ZjmEngineMessenger* m = engine();
  updateStatusAndQuit(m ? m->send(text, nullptr, nullptr, true) : -1);
  if (m) m->makeOffline(false);
}

bool isPathElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isJobName(const std::string& name) {
  if (!isPathElement(name) || AgentDirs::isAgentEntryName(name)) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool isNameElement(const std::string& name) {
  if (!isPathElement(name) || name.size() > 200) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%') return false;
  return true;
}

std::string policyOptionValue(const std::string& options, const std::string& key) {
  std::string v;
  if (!options.empty()) PolicyOptionsParser(options).findValue(key, v);
  return v;
}

std::vector<ServiceProvider*>& providerList() { return KeldoraSingleton<ServiceProviderManager>::ref().getProviders(); }

std::string providerName(const ServiceProvider* provider) { return provider ? provider->name() : std::string(); }

bool startJobService(BaseService* service, const std::string& provider) {
  if (!service) return false;
  if (service->start() == 0) return true;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "The %s service of provider %s could not be started",
          service->serviceType(), provider);
  delete service;
  return false;
}

void waitMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void clockWaitMilliseconds(int ms) { Clock::sleepFor(std::chrono::milliseconds(ms)); }

std::string withLastError(std::string text) {
  const KdrError& last = KdrError::getLast();
  if (last) {
    if (text.find(last.msg()) != std::string::npos)
      ENGINE_LOG(QRNLOG_INFO, "%s - Skipping repeated error message %s.", "getFullErrorMsg", last.msg().c_str());
    else
      text += last.msg();
  }
  return text;
}

int childTimeLimit(unsigned seconds) {
  const long long ms = Clock::scaled(std::chrono::seconds(seconds)).count();
  return static_cast<int>(std::max<long long>(1, (ms + 999) / 1000));
}
