// The "logtruncate-start" job: no provider of this platform truncates logs, so a valid
// request is answered "OK" with "logtruncated" "false"; with stand-in providers the
// reply merges what their services report.

#include <memory>
#include <thread>

#include "framework/src/MaintenanceServices.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("LogTruncate.*");

namespace {

using agent_session_test::AgentSessionTest;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// What one stand-in service does when asked to truncate.
struct Behaviour {
  int refuse = 0;          // non-zero: refuse the request with this code
  int stepError = 0;       // the step's error code, completed from another thread
  bool truncated = false;  // reports truncated logs
  std::string error;       // its error text
  std::string policy;      // the policy options it was given
};

class StandInService : public TruncateAppLogsService {
 public:
  StandInService(JobSession* s, Behaviour& b) : TruncateAppLogsService(s), b_(b) {}
  ~StandInService() override {
    if (worker_.joinable()) worker_.join();
  }
  std::string serviceType() override { return "stand-in"; }
  int start() override { return 0; }
  int stop() override { return 0; }
  bool IsServiceReady() const override { return true; }
  bool IsServiceStopped() const override { return true; }
  void setPolicyOptions(const std::string& options) override { b_.policy = options; }
  int truncateAppLogs(AsyncEvent<ExecutionContext>* event) override {
    if (b_.refuse) return b_.refuse;
    setErrorMsg(b_.error);
    const int code = b_.stepError;
    // As a service thread does: the step's context first, its final result later.
    worker_ = std::thread([event, code]() {
      const ExecutionResult result(code == 0 ? COMPLETED : FAILED, code);
      auto final = std::make_shared<AsyncEvent<ExecutionResult>>();
      event->set(ExecutionContext(final, std::make_shared<ExecutionResult>(result)));
      final->set(result);
    });
    return 0;
  }
  bool getLogTruncated() const override { return b_.truncated; }

 private:
  Behaviour& b_;
  std::thread worker_;
};

class StandInProvider : public ServiceProvider {
 public:
  explicit StandInProvider(Behaviour& b) : ServiceProvider("stand-in", "", 1, 0), b_(b) {}
  bool isInstanceSupported(const std::string&) override { return false; }
  bool isServiceSupported(SERVICE_TYPE type) override { return type == LOGTRUNCATE; }
  int createDiscoveryService(DiscoveryService**, JobSession*) override { return 22; }
  int createBackupService(BackupService**, JobSession*) override { return 22; }
  int createRestoreService(RestoreService**, JobSession*) override { return 22; }
  int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* s) override {
    *out = new StandInService(s, b_);
    return 0;
  }

 private:
  Behaviour& b_;
};

class LogTruncate : public AgentSessionTest {
 protected:
  void TearDown() override {
    AgentSessionTest::TearDown();
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().clear();
  }
  static void provide(std::vector<std::unique_ptr<StandInProvider>>& keep, Behaviour& b) {
    keep.emplace_back(new StandInProvider(b));
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().push_back(keep.back().get());
  }
};

TEST_F(LogTruncate, WithoutProvidersEveryValidRequestIsOK) {
  const std::string ok = kDecl + "<logtruncate-finish logtruncated=\"false\" value=\"OK\"/>";
  const std::vector<std::string> got =
      replies({"<logtruncate-start jobname=\"t1\" policyoptions=\"a#b|c#d\"/>", "<logtruncate-start/>"});
  for (const std::string& g : got) EXPECT_EQ(ok, g);
}

TEST_F(LogTruncate, RepliesMergeWhatTheServicesReport) {
  std::vector<std::unique_ptr<StandInProvider>> keep;
  Behaviour first, second;
  second.truncated = true;
  provide(keep, first);
  provide(keep, second);
  EXPECT_EQ(replies({"<logtruncate-start policyoptions=\"keep#2\"/>"}),
            std::vector<std::string>{kDecl + "<logtruncate-finish logtruncated=\"true\" value=\"OK\"/>"});
  EXPECT_EQ("keep#2", first.policy);
  EXPECT_EQ("keep#2", second.policy);

  // A failed step: "failed" with the catalogue text and every service's error text.
  first = Behaviour();
  second = Behaviour();
  first.error = "first broke. ";
  second.error = "second broke.";
  second.stepError = 5017;
  EXPECT_EQ(replies({"<logtruncate-start/>"}),
            std::vector<std::string>{kDecl +
                                     "<logtruncate-finish errormessage=\"first broke. second broke.\" "
                                     "message=\"QRNEngine socket connection got terminated abnormally\" "
                                     "value=\"failed\"/>"});

  // A refused request: "failed" with its code's text; no error texts, so none is sent.
  first = Behaviour();
  second = Behaviour();
  second.refuse = 5001;
  EXPECT_EQ(replies({"<logtruncate-start/>"}),
            std::vector<std::string>{kDecl +
                                     "<logtruncate-finish message=\"Keldora Connector: Encountered non-parsable XML "
                                     "command\" value=\"failed\"/>"});
}

}  // namespace
