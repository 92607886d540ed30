#pragma once
// "clustermgmt" with opcode "discovernodes": the member hosts (name and address) of
// each requested clustered database, as the host's ASM manager knows them.

#include <list>
#include <map>
#include <memory>
#include <string>

#include "providers/oracle/host/ASMInstance.h"
#include "zerizoze/agent/src/SessionController.h"

class DiscoverNodes;

// One requested application.
class ClusterApplication {
 public:
  virtual ~ClusterApplication() = default;
  // 0, 1 for another element, 5111 without a name, 5112 without a type.
  virtual int fromXml(const XmlCommand& element);
  virtual std::string getAppName() const { return appname_; }
  virtual std::string getAppType() const { return apptype_; }
  virtual std::string getAppOptions() const { return appoptions_; }

 private:
  std::string appname_;
  std::string apptype_;
  std::string appoptions_;
};

class ClusterMgmtController : public SessionAgentController {
 public:
  enum OPCODE { DISCOVERNODES = 0 };
  enum PROCESSING_STATE { START = 0, DISCOVER_NODES = 1, FINISH_MGMT = 2 };

  explicit ClusterMgmtController(SessionContext* session);
  ~ClusterMgmtController() override;

  int init(const char* request) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::string getMgmtxml() const { return mgmtXml_; }
  virtual OPCODE getOpCode() const { return opcode_; }
  virtual std::list<ClusterApplication>& getApplications() { return applications_; }
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& request);
  virtual void discoverNodes();

  int reply(const XmlCommand& x) { return sendReply(x, "ClusterMgmt response xml: %s\n"); }

 private:
  OPCODE opcode_ = DISCOVERNODES;
  PROCESSING_STATE processingState_ = START;
  std::list<ClusterApplication> applications_;
  std::string mgmtXml_;
  std::unique_ptr<DiscoverNodes> discoverNodes_;
};

class DiscoverNodes : public BaseAgentState {
 public:
  explicit DiscoverNodes(ClusterMgmtController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override;
  ExecutionResult enter() override;
  ClusterMgmtController* getController() override { return owner_; }

  // 0, 5116 without applications, 5117 without a running ASM instance, or the ASM
  // manager's code for the first database whose members it cannot give.
  virtual int discoverNodes();
  // 0 when the reply went out and code was 0, else 1.
  virtual int sendXmlResponse(int code);

 private:
  ClusterMgmtController* owner_;
  std::map<std::string, std::list<MemberHostDetails>> hostDetails_;
};
