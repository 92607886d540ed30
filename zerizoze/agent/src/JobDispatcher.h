#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/Messenger.h"

class SessionContext;
class TimeMessenger;

// What the dispatcher needs of a job controller: set up from the command, run on the
// session's reactors, and finished when the session ends.
class DispatchedJob {
 public:
  virtual ~DispatchedJob() = default;
  virtual int init(const std::string& msg) = 0;
  virtual int start() = 0;
  virtual void close() = 0;
};

// Receives the first command of a connection and either starts its job controller or
// answers it inline.
class JobDispatcher : public MessengerEventObserver {
 public:
  enum JOBCLASS {
    JOBCLASS_UNKNOWN = 0,
    JOBCLASS_DISCOVERY = 1,
    JOBCLASS_BACKUP = 2,
    JOBCLASS_RESTORE = 3,
    JOBCLASS_LOGTRUNCATE = 4,
    JOBCLASS_STORAGEMGMT = 5,
    JOBCLASS_LOGTRANSFER = 6,
    JOBCLASS_CLUSTERNODEVALIDATE = 7,
    JOBCLASS_CLUSTERMGMT = 8,
    JOBCLASS_UPLOAD = 9,
    JOBCLASS_RECONNECT = 10,
    JOBCLASS_HELLOCONNECTOR = 11,
    JOBCLASS_HYPERVISOR_MOUNT = 12,
    JOBCLASS_JOBCANCEL = 13,
    JOBCLASS_REMOTE_CALL = 14,
    JOBCLASS_CBTOPS = 15,
    JOBCLASS_PREFLIGHT = 16,
    JOBCLASS_PACKAGEMGMT = 17,
    JOBCLASS_INDEXSCAN = 18,
    JOBCLASS_RESYNC = 19,
    JOBCLASS_CONNECTOR_CONFIGURATION = 20,
    JOBCLASS_START_PKI_INITIALIZATION = 21,
    JOBCLASS_FINISH_PKI_INITIALIZATION = 22
  };

  explicit JobDispatcher(SessionContext* session);
  ~JobDispatcher() override;
  JobDispatcher(const JobDispatcher&) = delete;
  JobDispatcher& operator=(const JobDispatcher&) = delete;

  void onInput(Messenger* m, const std::string& msg, ACE_INT32 compId, ACE_INT32 reqId) override;
  void onClose(Messenger* m) override;
  void onTimeOut(Messenger* m, const void* arg) override;
  void onHeartBeat(Messenger* m) override;

  virtual int createJobController(const std::string& msg, std::string& jobname);
  virtual int configJobController(const std::string& msg);
  virtual int startJobController();
  virtual JOBCLASS convertJobClass(const std::string& rootName);
  virtual int reconnectToZjm(const std::string& msg, SessionContext*& found);
  virtual int processHelloRequest(XmlCommandPtr& req, const std::string& msg);
  virtual void processConnectorProvisioningStartRequest(XmlCommandPtr& req, XmlCommandPtr& reply, bool validate);
  virtual int processConnectorProvisioningStartRequest(XmlCommandPtr& req);
  virtual void processConnectorProvisioningFinishRequest(XmlCommandPtr& req, XmlCommandPtr& reply, bool validate);
  virtual int processConnectorProvisioningFinishRequest(XmlCommandPtr& req);
  virtual int processReconnectRequest(XmlCommandPtr& req, const std::string& msg);
  virtual int processCancelRequest(XmlCommandPtr& req, const std::string& msg);
  virtual int processRemoteCall(const std::string& msg);
  virtual int processIndexScan(const std::string& msg);
  virtual int processUninstallRequest(XmlCommandPtr& req);
  virtual void connectorConfiguration(std::string msg);
  virtual int connConfigOperations(std::string msg);
  virtual int sendXmlResponse(unsigned int result);
  virtual void updateBackupOptions(XmlCommandPtr& cmd) const;

  // The log copy of a command, with passwords and other secrets hidden.
  static std::string maskCommandForLog(const std::string& msg);
  // Configuration keys that a request may read but never set or remove.
  static bool isProtectedConfigKey(const std::string& keyName);

  // Makes the controller of a job class (by default the maintenance jobs'); a job class
  // it makes none for is answered 6403.
  typedef std::function<std::unique_ptr<DispatchedJob>(JOBCLASS, SessionContext*)> JobFactory;
  static JobFactory& jobFactory();

  // Where the package tool lives and what it is called with (tests point it elsewhere).
  static std::string& packageToolPath();
  static unsigned& uninstallDelaySeconds();

  typedef std::map<std::string, std::pair<std::string, bool>> ConfigEntries;
  const ConfigEntries& entries() const { return configEntries; }

 protected:
  // Cancels older jobs of the same application and registers the session.
  // False when this job was cancelled while it waited: it does not start.
  bool replaceOlderJobAndRegister();
  void sendReply(const XmlCommand& reply, const char* who);

  SessionContext* sessionContext_;
  TimeMessenger* timer_ = nullptr;
  std::unique_ptr<DispatchedJob> controller_;
  ConfigEntries configEntries;
  // Why the last configuration request failed, for its reply; empty: the catalogue text alone.
  std::string configFailure_;
  bool registered_ = false;
};
