#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <ace/Reactor.h>
#include <unistd.h>

#include "qrn/common/framework/BaseController.h"

namespace {

// Outlives every controller, as a session's reactor outlives its job.
ACE_Reactor& sharedReactor() {
  static ACE_Reactor* r = new ACE_Reactor();
  return *r;
}

// A job whose states return the scripted results in turn; state 0 is the start state,
// the last entry the cleanup state when the job has one, and the final state sends no
// result but quits, as a job's final reply does.
class ScriptedController : public BaseController {
 public:
  ScriptedController(std::vector<ExecutionResult> results, int finalState, bool withCleanup,
                     int restartOn = 0)
      : results_(std::move(results)),
        finalState_(finalState),
        withCleanup_(withCleanup),
        restartOn_(restartOn) {}

  ACE_Reactor* getReactor() override { return &reactor_; }
  void updateStatusAndQuit(ACE_INT32 code) override {
    quitCode = code;
    ++quits;
    setQuitFlag(1);
  }
  void run() override {
    EXPECT_EQ(0, depth_) << "a state ran from the stack of another";
    ++depth_;
    trace.push_back(current_);
    ASSERT_LT(current_, static_cast<int>(results_.size()));
    const int state = current_;
    if (state == finalState_) {
      updateStatusAndQuit(getLastStateExecResult().getErrorCode());
    } else {
      processExecutionResult(results_[state]);
    }
    // An event of the same reactor turn that reports as well (a close after a reply).
    auto also = alsoReport.find(state);
    if (also != alsoReport.end()) processExecutionResult(also->second);
    --depth_;
  }
  void moveToNextState() override { current_ = started_ ? current_ + 1 : 0, started_ = true; }
  void moveToCleanupState() override { current_ = static_cast<int>(results_.size()) - 1; }
  void moveToStartState() override {
    ++restarts;
    current_ = 0;
    results_[restartState_] = ExecutionResult(COMPLETED, 0);  // succeeds the second time
  }
  bool cleanupStateExists() override { return withCleanup_; }
  bool restartableError(ExecutionResult r) override {
    if (restartOn_ == 0 || r.getErrorCode() != restartOn_) return false;
    restartState_ = current_;
    return true;
  }

  void runUntilQuit() {
    start();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!getQuitFlag() && std::chrono::steady_clock::now() < end) {
      ACE_Time_Value tv(0, 10000);
      reactor_.handle_events(tv);
    }
  }

  // The session serves the rest of its reactor's turn after a quit.
  void serveAfterQuit() {
    for (int i = 0; i < 5; ++i) {
      ACE_Time_Value tv(0, 10000);
      reactor_.handle_events(tv);
    }
  }

  std::map<int, ExecutionResult> alsoReport;
  std::vector<int> trace;
  int quitCode = -100;
  int quits = 0;
  int restarts = 0;

 private:
  ACE_Reactor& reactor_ = sharedReactor();
  std::vector<ExecutionResult> results_;
  int finalState_;
  bool withCleanup_;
  int restartOn_;
  int restartState_ = 0;
  int current_ = 0;
  bool started_ = false;
  int depth_ = 0;
};

ExecutionResult ok() { return ExecutionResult(COMPLETED, 0); }
ExecutionResult fail(int code) { return ExecutionResult(code); }

}  // namespace

TEST(BaseControllerTest, StatesRunOnePerReactorTurnUntilTheLastQuits) {
  ScriptedController c({ok(), ok(), ok()}, 2, false);
  c.runUntilQuit();
  EXPECT_EQ((std::vector<int>{0, 1, 2}), c.trace);
  EXPECT_EQ(0, c.quitCode);
  EXPECT_EQ(1, c.quits);
}

TEST(BaseControllerTest, FailuresEndTheJobCleanUpOrRestart) {
  {
    ScriptedController c({ok(), fail(5100), ok()}, 2, false);
    c.runUntilQuit();
    EXPECT_EQ((std::vector<int>{0, 1}), c.trace);
    EXPECT_EQ(5100, c.quitCode);
  }
  {
    // Cleanup runs, and its success still ends the job with the first failure.
    ScriptedController c({ok(), fail(5100), ok(), ok()}, 2, true);
    c.runUntilQuit();
    EXPECT_EQ((std::vector<int>{0, 1, 3}), c.trace);
    EXPECT_EQ(5100, c.quitCode);
    EXPECT_EQ(1, c.quits);
  }
  {
    // A restartable failure is forgotten and the job starts over (a failure is only
    // kept for the next transition when the job has a cleanup state).
    ScriptedController c({ok(), fail(5200), ok(), ok()}, 2, true, 5200);
    c.runUntilQuit();
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1, 2}), c.trace);
    EXPECT_EQ(1, c.restarts);
    EXPECT_EQ(0, c.quitCode);
    EXPECT_TRUE(c.getLastStateExecResult().isRunning());
  }
}

// A failure reported right after a state's end or the final reply (the connection's close
// in the same turn): the cleanup runs once, the job quits once, and nothing runs or is
// reported after the quit.
TEST(BaseControllerTest, NoStateRunsAfterTheJobQuit) {
  const struct {
    const char* what;
    int reportingState;  // the state after whose result the failure comes
    bool withCleanup;
    std::vector<int> trace;
    int quitCode;
  } cases[] = {
      {"a state's end, with a cleanup state", 1, true, {0, 1, 3}, 5017},
      {"a state's end, without one", 1, false, {0, 1}, 5017},
      {"the final reply, with a cleanup state", 2, true, {0, 1, 2}, 0},
      {"the final reply, without one", 2, false, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    ScriptedController job({ok(), ok(), ok(), ok()}, 2, c.withCleanup);
    job.alsoReport[c.reportingState] = fail(5017);
    job.runUntilQuit();
    job.serveAfterQuit();
    EXPECT_EQ(c.trace, job.trace) << c.what;
    EXPECT_EQ(c.quitCode, job.quitCode) << c.what;
    EXPECT_EQ(1, job.quits) << c.what;
  }
}

TEST(BaseControllerTest, RunningResultsAndTheQuitFlagTriggerNothing) {
  ScriptedController c({ok()}, -1, false);
  c.configStateTransitionDispatcher();
  EXPECT_EQ(0, c.processExecutionResult(ExecutionResult(RUNNING, 0)));
  c.setQuitFlag(1);
  EXPECT_EQ(0, c.processExecutionResult(ok()));
  ACE_Time_Value tv(0, 20000);
  c.getReactor()->handle_events(tv);
  EXPECT_TRUE(c.trace.empty());
  EXPECT_EQ(0, c.quits);
}

TEST(BaseControllerTest, ReadFromFile) {
  char dir[] = "/tmp/basecontrollerXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string empty = std::string(dir) + "/empty";
  std::string full = std::string(dir) + "/full";
  std::ofstream(empty).close();
  std::ofstream(full) << std::string("abc\0def", 7);

  ScriptedController c({ok()}, -1, false);
  std::string content = "old";
  EXPECT_EQ(0, c.readFromFile(empty, content));
  EXPECT_EQ("", content);
  EXPECT_EQ(0, c.readFromFile(full, content));
  EXPECT_EQ(std::string("abc\0def", 7), content);
  EXPECT_EQ(5582, c.readFromFile(std::string(dir) + "/missing", content));
  EXPECT_EQ(5582, c.readFromFile(dir, content));  // a folder reads short

  unlink(empty.c_str());
  unlink(full.c_str());
  rmdir(dir);
}
