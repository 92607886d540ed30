#pragma once
// "logtransfer-start": gathers the agent's logs (and on request system logs, cores, a
// live core and application logs) and streams them to the appliance one announced file
// at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qrn/common/framework/StateEventDispatchers.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/SessionController.h"

class GatherAndTransferLogs;
class GatherAppLogsService;

class LogTransferController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, PREPROCESS = 1, TRANSFER_LOGS = 2, FINISH = 3 };

  explicit LogTransferController(SessionContext* session);
  ~LogTransferController() override;

  int init(const char* request) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::vector<GatherAppLogsService*>& getProviderServices() { return providerServices_; }
  virtual bool includeSyslog() const { return include_syslog_; }
  virtual bool includeApplog() const { return include_applog_; }
  virtual bool nonblockingOnly() const { return nonblocking_only_; }
  virtual bool includeCore() const { return include_core_; }
  virtual bool includeLiveCore() const { return include_livecore_; }
  virtual bool includeRMSetupLogs() const { return include_rmsetuplogs_; }
  virtual bool restartZerizoze() const { return restart_zerizoze_; }
  virtual int32_t getAllLogs() const { return all_logs_; }
  virtual int32_t getMaxAgentLogs() const { return max_agent_logs_; }
  virtual int32_t getMaxFileStreams() const { return max_file_streams_; }
  virtual uint64_t getStartDate() const { return start_date_; }
  virtual uint64_t getEndDate() const { return end_date_; }
  virtual PROCESSING_STATE getNextState() const;
  virtual int processInput(const std::string& request);
  virtual void preProcess();
  virtual void transferLogs();

  int send(const XmlCommand& x, const char* logFormat, KELDORA_LOGGER_SEVERITY severity);
  using SessionAgentController::engine;

 private:
  PROCESSING_STATE processingState_ = START;
  std::vector<GatherAppLogsService*> providerServices_;
  std::unique_ptr<GatherAndTransferLogs> gatherAndTransferLogs_;
  bool include_syslog_ = false;
  bool include_applog_ = false;
  bool nonblocking_only_ = false;
  bool include_core_ = false;
  bool include_livecore_ = false;
  bool include_rmsetuplogs_ = false;
  bool restart_zerizoze_ = false;
  int32_t all_logs_ = 0;
  int32_t max_agent_logs_ = 1;
  int32_t max_file_streams_ = 1;
  uint64_t start_date_ = 0;
  uint64_t end_date_ = 0;
};

class GatherAndTransferLogs : public BaseAgentState {
 public:
  enum FileState_t { INITIAL = 0, SENT_START_REQUEST = 1, RECEIVED_START_BEGIN = 2, DONE = 3 };
  struct FileInfo_t {
    std::string id;
    std::string name;
    uint64_t size = 0;
    std::string type;
    FileState_t state = INITIAL;
    bool delete_after_send = false;
  };

  explicit GatherAndTransferLogs(LogTransferController* owner);
  ~GatherAndTransferLogs() override;

  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& msg, ACE_INT32 compId, ACE_INT32 reqId) override;
  void onClose(Messenger* m) override;
  LogTransferController* getController() override { return owner_; }

  virtual int sendXmlResponse(int err);
  virtual int sendFileTransferStart();
  virtual int sendFileTransferStart(const std::string& file_id);
  virtual int sendFileContents(const std::string& file_id);
  virtual bool completedAllFiles() const;
  virtual void findAllLogFiles(std::vector<std::string>& filenames, const std::string& logdir);
  virtual void findLogFiles(std::vector<std::string>& filenames, uint32_t limit, uint64_t startDate, uint64_t endDate);
  virtual void filterZERIzozeLogs(std::vector<std::string>& filenames, std::vector<std::string>& filenames_tosort,
                                  uint32_t limit, uint64_t startDate, uint64_t endDate);
  virtual void findSyslogFiles(std::vector<std::string>& filenames, uint64_t startDate, uint64_t endDate);
  virtual void findCoreFiles(std::vector<std::string>& filenames);
  virtual int getLiveCore();
  virtual void createDiagFile(const std::string& diagFile);

  const std::map<std::string, FileInfo_t>& files() const { return files_; }

  // Largest byte count of one "datachunk" (the frame's count is 32 bits wide).
  static uint64_t& maxChunkBytes();
  // Where the diagnostic scripts and the system logs live (tests point them elsewhere).
  static std::string& diagScriptDir();
  static std::string& syslogDir();
  static std::string& restartCommand();

 private:
  // A regular file (links are not followed) becomes an entry of that kind.
  bool addEntry(const std::string& path, const char* type, bool deleteAfterSend);
  // A copy of "connector.conf" with its secret values masked; "" when there is none.
  std::string maskedConfigCopy();
  // The folder of this job's own files (made on first use, removed with the state).
  bool makePrivateDir();
  void report(const ExecutionResult& r);

  LogTransferController* owner_;
  std::unique_ptr<StateMessengerEventDispatcherT<GatherAndTransferLogs>> eventDispatcher_;
  Messenger* attached_ = nullptr;
  std::map<std::string, FileInfo_t> files_;
  int32_t in_flight_ = 0;
  std::set<std::string> sentFiles_;
  std::string privateDir_;  // holds the masked configuration copy, the diagnostic file and the live core
};
