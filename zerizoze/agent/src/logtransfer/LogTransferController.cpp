#include "zerizoze/agent/src/logtransfer/LogTransferController.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "framework/src/MaintenanceServices.h"
#include "framework/src/ServiceProvider.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

bool isTrue(const std::string& v) {
  return ::strcasecmp(v.c_str(), "true") == 0 || ::strcasecmp(v.c_str(), "yes") == 0 || v == "1";
}

}  // namespace

LogTransferController::LogTransferController(SessionContext* session) : SessionAgentController(session) {}

LogTransferController::~LogTransferController() {
  stopProviderServices(providerServices_);
  gatherAndTransferLogs_.reset();
}

int LogTransferController::init(const char* request) {
  int rc = processInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  if (rc == 0) return 0;
  sendAgentError(5001, "Invalid XML syntax");
  return rc;
}

int LogTransferController::processInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  std::string v;
  struct Flag {
    const char* name;
    bool* member;
  };
  const Flag flags[] = {{"syslog", &include_syslog_},       {"applog", &include_applog_},
                        {"nonblocking", &nonblocking_only_}, {"core", &include_core_},
                        {"livecore", &include_livecore_},    {"p2vphase3", &include_rmsetuplogs_},
                        {"restarthyxagent", &restart_zerizoze_}};
  for (const Flag& f : flags)
    if (cmd->findValue(f.name, v, nullptr)) *f.member = isTrue(v);
  struct Count {
    const char* name;
    int32_t* member;
  };
  const Count counts[] = {
      {"allagentlogs", &all_logs_}, {"maxagentlogs", &max_agent_logs_}, {"maxfilestreams", &max_file_streams_}};
  for (const Count& c : counts)
    if (cmd->findValue(c.name, v, nullptr)) *c.member = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
  if (cmd->findValue("startdate", v, nullptr)) start_date_ = std::strtoull(v.c_str(), nullptr, 0);
  if (cmd->findValue("enddate", v, nullptr)) end_date_ = std::strtoull(v.c_str(), nullptr, 0);
  return 0;
}

int LogTransferController::createStates() {
  gatherAndTransferLogs_.reset(new GatherAndTransferLogs(this));
  return 0;
}

LogTransferController::PROCESSING_STATE LogTransferController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return TRANSFER_LOGS;
    default: return FINISH;
  }
}

void LogTransferController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case TRANSFER_LOGS: transferLogs(); break;
    case FINISH: finishJob(); break;
    default: break;
  }
}

void LogTransferController::preProcess() {
  const int rc = startProviderServices(providerServices_, [this](ServiceProvider& p, GatherAppLogsService** service) {
    return p.isServiceSupported(ServiceProvider::GATHERLOG) ? p.createGatherAppLogsService(service, getBaseContext())
                                                            : 1;
  });
  if (rc != 0) {
    failWithoutService(rc);
    return;
  }
  triggerStateChange();
}

void LogTransferController::transferLogs() { runState(*gatherAndTransferLogs_, "Entering transferLogs"); }

int LogTransferController::send(const XmlCommand& x, const char* logFormat, KELDORA_LOGGER_SEVERITY severity) {
  const std::string text = x.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, severity, logFormat, text.c_str());
  ZjmEngineMessenger* m = engine();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}
