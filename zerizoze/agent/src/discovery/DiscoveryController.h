#pragma once
// "discover": describes this host, its agents and the applications every provider finds
// in one reply. The restore job also builds the controller without a job and runs the
// host, agent and reply states by hand to describe the applications it mounted.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/src/DiscoveryService.h"
#include "zerizoze/agent/src/SessionController.h"

class Host;
class ManagedEntity;
class PlatformDiscoverer;
class AgentDiscoverer;
class AppDiscoverer;
class DiscMetadataSynthesizer;

class DiscoveryController : public SessionAgentController {
 public:
  enum LEVEL { SIMPLE = 0, WIDE = 1, DEEP = 2, AUTHENTICATE = 3, APPVOLS = 4 };
  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    DISCOVER_PLATFORM = 2,
    DISCOVER_AGENTS = 3,
    DISCOVER_APPINSTANCES = 4,
    SYNTHESIZE_METADATA = 5,
    FINISH_DISCOVERY = 6
  };
  using EntityList = std::vector<std::shared_ptr<ManagedEntity>>;

  explicit DiscoveryController(SessionContext* session);
  ~DiscoveryController() override;

  int init(const char* request) override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using BaseAgentController::updateStatusAndQuit;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual void addDiscoveredEntity(std::shared_ptr<ManagedEntity> entity);
  virtual void removeDiscoveredEntity(std::shared_ptr<ManagedEntity>) {}
  virtual bool disableAppDiscovery() const { return !discoverApplications; }
  virtual LEVEL getLevel() const { return level_; }
  virtual std::vector<DiscoveryService*>& getProviderServices() { return providerServices_; }
  virtual EntityList& getDiscoveredEntities() { return discoveredEntities_; }
  virtual std::string getOptions() const { return options_; }
  virtual void setDiscXml(const std::string& xml) { discxml_ = xml; }
  virtual std::string getDiscXml() const { return discxml_; }
  virtual std::string getFullErrorMsg();
  virtual std::string getFullWarningMsg();
  virtual std::vector<HostEvent> getFullHostEvents();
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& request);
  virtual void preProcess();
  virtual void discPlatform();
  virtual void discAgents();
  virtual void discApps();
  virtual void synthesizeMetadata();
  virtual std::string getErrorMessage();

  // The request's level word (compared exactly); false for any other word.
  static bool parseLevel(const std::string& word, LEVEL& level);
  // The reply's word; "authenticate" for any value outside the table.
  static const char* levelWord(LEVEL level);
  // What the providers are asked for.
  static DiscoveryService::DISCOVERY_LEVEL providerLevel(LEVEL level);
  // Whether an "appdiscovery" value turns application discovery off.
  static bool appDiscoveryOff(const std::string& value);

 protected:
  // The host state; tests give it another host.
  virtual PlatformDiscoverer* newPlatformDiscoverer();

 private:
  bool discoverApplications = true;
  LEVEL level_ = WIDE;
  PROCESSING_STATE processingState_ = START;
  std::unique_ptr<PlatformDiscoverer> platformDiscoverer_;
  std::unique_ptr<AgentDiscoverer> agentDiscoverer_;
  std::unique_ptr<AppDiscoverer> appDiscoverer_;
  std::unique_ptr<DiscMetadataSynthesizer> metadataSynthesizer_;
  EntityList discoveredEntities_;
  std::vector<DiscoveryService*> providerServices_;
  std::string options_;
  std::string discxml_;
};

// Describes this host as one Host entity.
class PlatformDiscoverer : public BaseAgentState {
 public:
  explicit PlatformDiscoverer(DiscoveryController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  DiscoveryController* getController() override { return owner_; }

 protected:
  // The entity that describes the host; tests answer for the machine.
  virtual std::shared_ptr<Host> newHost();

 private:
  DiscoveryController* owner_;
};

// This host agent and, while ASM runs, the ASM agent.
class AgentDiscoverer : public BaseAgentState {
 public:
  explicit AgentDiscoverer(DiscoveryController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  DiscoveryController* getController() override { return owner_; }

  // A partner's agents: none on this platform.
  virtual int discoverRazozAgents() { return 0; }
  virtual int discoverZERIzozeDetails();
  virtual int discoverASMAgentDetails();

 private:
  DiscoveryController* owner_;
};

// Asks every provider's discovery service for its applications.
class AppDiscoverer : public BaseAgentState {
 public:
  explicit AppDiscoverer(DiscoveryController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  void onCallBack(Messenger*) override {}
  DiscoveryController* getController() override { return owner_; }

  virtual ExecutionResult doDiscovery();
  // The instance filters of the request: the root's entry first, then one per
  // "applications"/"application", in document order; 0.
  virtual int processDiscoveryCmd(std::vector<std::string>& names, std::vector<std::string>& types,
                                  std::vector<std::string>& paths, std::string& options);

 private:
  DiscoveryController* owner_;
};

// Turns the discovered entities into the reply; at level "wide" the applications named in
// the SAP exclusion file are marked as not protectable.
class DiscMetadataSynthesizer : public BaseAgentState {
 public:
  explicit DiscMetadataSynthesizer(DiscoveryController* owner) : BaseAgentState(owner), owner_(owner) {}
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  DiscoveryController* getController() override { return owner_; }

  // Rebuilds the exclusion set from the file "SAPExcludes" names; 0.
  int populateExclusionList();
  const std::set<std::string>& exclusionPaths() const { return exclusionPaths_; }

  // One line of the exclusion file: true with the trimmed type and path when it names
  // an exclusion (existence is not checked here).
  static bool parseExclusionLine(const std::string& line, std::string& type, std::string& path);
  // The reply text as logged: every password attribute's value masked.
  static std::string maskedForLog(const std::string& xml);

 private:
  bool isExcluded(const std::string& name) const;

  DiscoveryController* owner_;
  std::set<std::string> exclusionPaths_;
};
