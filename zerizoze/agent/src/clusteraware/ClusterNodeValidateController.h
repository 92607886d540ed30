#pragma once
// "clusternodevalidate": whether this node may serve the backup of each requested
// clustered application. Oracle databases are asked whether this host is their current
// backup node; SAP HANA is accepted unchecked; every other type is refused.

#include <list>
#include <memory>
#include <string>

#include "framework/src/ClusterComm.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/clusteraware/OracleNodeCheck.h"

// One requested application.
class AppInput {
 public:
  virtual ~AppInput() = default;
  // 0, 1 for another element, 5071, 5072, 5073 or 5272 for a missing attribute.
  virtual int fromXml(const XmlCommand& element);
  virtual std::string getAppName() const { return appname_; }
  virtual std::string getAppPath() const { return apppath_; }
  virtual std::string getAppType() const { return apptype_; }
  virtual std::string getAppOptions() const { return appoptions_; }
  virtual std::string getMemberType() const { return memberType_; }
  virtual std::list<std::string> getMemberApps() const { return memberApps_; }
  virtual void setAppName(const std::string& v) { appname_ = v; }
  virtual void setAppPath(const std::string& v) { apppath_ = v; }
  virtual void setAppType(const std::string& v) { apptype_ = v; }
  virtual void setAppOptions(const std::string& v) { appoptions_ = v; }
  virtual void setMemberType(const std::string& v) { memberType_ = v; }
  virtual void setMemberApps(const std::list<std::string>& v) { memberApps_ = v; }
  virtual void addMemberApp(const std::string& v) { memberApps_.push_back(v); }

 private:
  std::string appname_;
  std::string apppath_;
  std::string apptype_;
  std::string appoptions_;
  std::string memberType_;
  std::list<std::string> memberApps_;
};

// An Oracle RAC database: available when this host is its current backup node.
class OracleRACNodeValidator : public ClusterNodeValidator {
 public:
  explicit OracleRACNodeValidator(const OracleNodeCheck::Database& db) : db_(db) {}
  bool isAvailableForBackup(std::string& nodeState) override;

 private:
  OracleNodeCheck::Database db_;
};

class ClusterNodeValidateController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, VALIDATE_NODE = 1, FINISH_VALIDATE_NODE = 2 };

  explicit ClusterNodeValidateController(SessionContext* session);
  ~ClusterNodeValidateController() override;

  int init(const char* request) override;
  void moveToNextState() override { processingState_ = getNextState(); }
  void run() override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using BaseAgentController::updateStatusAndQuit;

  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& request);
  virtual void validateNodes();
  virtual int validateNode(AppInput app);
  virtual void consolidateSQLAGDatabases();

  const std::list<AppInput>& requests() const { return requests_; }

 private:
  // Checks an Oracle database with its credentials laid down for the helper scripts; a
  // failed check puts the database's earlier secret back.
  int validateOracle(const AppInput& app);

  std::string jobName_, jobType_, appType_;
  PROCESSING_STATE processingState_ = START;
  std::list<AppInput> requests_;
  std::string nodestate_;
  std::string curnodestate_;
  std::string clusterType_;
  std::string backupPreference_;
  std::unique_ptr<ClusterNodeValidator> validator;
};
