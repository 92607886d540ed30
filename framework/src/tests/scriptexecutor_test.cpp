#include "framework/src/ConnectorScriptExecutor.h"

#include "framework/src/BaseAgentController.h"
#include "framework/src/tests/StubJobSession.h"

#include "agentutils/AgentDirs.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ScriptExecutor.RunsAsTheCommandsUser:ScriptExecutor.RootRunsOnlyWhatRootAloneCouldChange");

namespace {

// Records the heartbeats instead of sending them.
class HeartbeatRecorder : public ZjmEngineMessenger {
 public:
  using ZjmEngineMessenger::ZjmEngineMessenger;
  int sendHeartBeat(const std::string& msg, const ACE_INT32& reqId, bool makeoffline) override {
    beats.emplace_back(msg, reqId, makeoffline);
    return 0;
  }
  std::vector<std::tuple<std::string, ACE_INT32, bool>> beats;
};

class ScriptExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdr-exec-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    ::mkdir((root_ + "/scripts").c_str(), 0755);
    out_ = root_ + "/out";
    ::mkdir(out_.c_str(), 0777);
    ::chmod(out_.c_str(), 0777);
    saved_ = KeldoraSingleton<AgentDirs>::ref().installDir();
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(root_);
  }
  void TearDown() override {
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(saved_);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  void script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string p = root_ + "/scripts/" + name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
  }
  std::string read(const std::string& name) {
    std::ifstream in(out_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The executor reads the children of the job command's root.
  int init(ConnectorScriptExecutor& ex, const std::string& body) {
    cmd_.reset(XmlCommand::deserialize("<backup-start>" + body + "</backup-start>"));
    return ex.init(cmd_ ? cmd_->children : nullptr);
  }
  std::string root_, out_, saved_;
  std::unique_ptr<XmlCommand> cmd_;
};

}  // namespace

TEST_F(ScriptExecutor, InitCodes) {
  struct Case {
    const char* body;
    int code;
    bool enabled;
  } cases[] = {
      {"<other/>", 5100, false},
      {"<scripts authpassword=\"pw\"><script phase=\"pre\" path=\"a\"/></scripts>", 5103, true},
      {"<scripts authusername=\"u\"/>", 5104, true},
      {"<other/><scripts><script phase=\"pre\" path=\"a\"/></scripts>", 0, true},
  };
  for (const auto& c : cases) {
    ConnectorScriptExecutor ex;
    EXPECT_EQ(c.code, init(ex, c.body)) << c.body;
    EXPECT_EQ(c.enabled, ex.getSuperScriptEnabled()) << c.body;
  }
  ConnectorScriptExecutor none;
  EXPECT_EQ(5104, none.init(nullptr));
  EXPECT_EQ(root_ + "/scripts/", none.wd());
}

TEST_F(ScriptExecutor, DisabledExecutorRunsNothing) {
  script("touch.sh", "#!/bin/sh\ntouch \"$OUTDIR/ran\"\n");
  ConnectorScriptExecutor ex;
  EXPECT_EQ(5100, init(ex, "<other/>"));
  ConnectorScript s;
  s.setName("touch.sh");
  ScriptExecutionResult ser;
  EXPECT_EQ(0, ex.executeScript(&s, {{"OUTDIR", out_}}, ser, nullptr, "", "", ex.wd(), false));
  EXPECT_NE(0, ::access((out_ + "/ran").c_str(), F_OK));
}

TEST_F(ScriptExecutor, RunsThePhaseScriptWithItsEnvironment) {
  script("first.sh", "#!/bin/sh\necho first > \"$OUTDIR/pre\"\n");
  script("env.sh",
         "#!/bin/sh\n"
         "echo \"args=$*|PHASE=$PHASE|TMOUT=$KDR_SCRIPT_TMOUT|APP=[$KDR_APPNAME]|MINE=$MINE|pwd=$(pwd)\""
         " > \"$OUTDIR/pre\"\n");
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex,
                    "<scripts opname=\"backup\">"
                    "<script path=\"nophase.sh\"/><script phase=\"pre\"/>"
                    "<script phase=\"pre\" path=\"first.sh\"/>"
                    "<script phase=\"pre\" path=\"env.sh\" timeout=\"30\" args=\"x,y\">"
                    "<script-env name=\"MINE\" value=\"script\"/>"
                    "<script-env name=\"KDR_APPNAME\" value=\"from-script\"/></script>"
                    "</scripts>"
                    "<hostObjectMetadata><host><applications>"
                    "<application name=\"a\"/><application/><application name=\"b\"/>"
                    "</applications></host></hostObjectMetadata>"));
  EXPECT_EQ("b", ex.getEnv().at("KDR_APPNAME"));

  // The caller's PHASE wins over the script's; the script's variables over the
  // executor's own.
  ExecutionResult r = ex.executeScripts("pre", {{"OUTDIR", out_}, {"PHASE", "caller"}}, nullptr);
  EXPECT_TRUE(r.isCompleted()) << r.getErrorMsg();
  EXPECT_EQ("args=pre x y|PHASE=caller|TMOUT=30|APP=[from-script]|MINE=script|pwd=" + root_ +
                "/scripts\n",
            read("pre"));
  EXPECT_EQ(0, ex.getScriptExecutionResult().getErrorCode());

  ExecutionResult none = ex.executeScripts("post", {}, nullptr);
  EXPECT_TRUE(none.isCompleted());
  EXPECT_EQ(0, none.getErrorCode());
}

TEST_F(ScriptExecutor, FailuresOfARun) {
  script("exit3.sh", "#!/bin/sh\necho partial\nexit 3\n");
  script("slow.sh", "#!/bin/sh\nexec sleep 30\n");
  script("noexec.sh", "#!/bin/sh\nexit 0\n", 0644);
  script("badinterp.sh", "#!/nonexistent/interpreter\n");
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex,
                    "<scripts>"
                    "<script phase=\"exit\" path=\"exit3.sh\"/>"
                    "<script phase=\"slow\" path=\"slow.sh\" timeout=\"1\"/>"
                    "<script phase=\"noexec\" path=\"noexec.sh\"/>"
                    "<script phase=\"missing\" path=\"missing.sh\"/>"
                    "<script phase=\"badinterp\" path=\"badinterp.sh\"/>"
                    "</scripts>"));

  ExecutionResult r = ex.executeScripts("exit", {}, nullptr);
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(5579, r.getErrorCode());
  EXPECT_EQ("script 'exit3.sh' execution failed with Error (3).", r.getErrorMsg());
  EXPECT_EQ(3, ex.getScriptExecutionResult().getErrorCode());

  r = ex.executeScripts("slow", {}, nullptr);
  EXPECT_EQ(164, r.getErrorCode());
  const std::string& text = ex.getScriptExecutionResult().getErrorText();
  EXPECT_EQ(0u, text.find("Script timed out. Terminating script (pid=")) << text;
  EXPECT_EQ(')', text.back());
  EXPECT_GE(ex.getScriptExecutionResult().getExecTime().sec(), 1);

  struct Case {
    const char* phase;
    int code;
  } checks[] = {{"noexec", 5562}, {"missing", 5560}, {"badinterp", 161}};
  for (const auto& c : checks) {
    r = ex.executeScripts(c.phase, {}, nullptr);
    EXPECT_TRUE(r.isFailed()) << c.phase;
    EXPECT_EQ(c.code, r.getErrorCode()) << c.phase;
    EXPECT_EQ(c.code, ex.getScriptExecutionResult().getErrorCode()) << c.phase;
  }

  // The same object runs again after all that.
  r = ex.executeScripts("exit", {}, nullptr);
  EXPECT_EQ(5579, r.getErrorCode());
}

TEST_F(ScriptExecutor, RunsAsTheCommandsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  script("who.sh", "#!/bin/sh\nid -un > \"$OUTDIR/who\"\n");
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex, "<scripts authusername=\"nobody\" authpassword=\"ignored\">"
                        "<script phase=\"pre\" path=\"who.sh\"/></scripts>"));
  ExecutionResult r = ex.executeScripts("pre", {{"OUTDIR", out_}}, nullptr);
  EXPECT_TRUE(r.isCompleted()) << r.getErrorMsg();
  EXPECT_EQ("nobody\n", read("who"));

  ConnectorScriptExecutor unknown;
  ASSERT_EQ(0, init(unknown, "<scripts authusername=\"kdr-no-such-user\">"
                             "<script phase=\"pre\" path=\"who.sh\"/></scripts>"));
  r = unknown.executeScripts("pre", {{"OUTDIR", out_}}, nullptr);
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(162, r.getErrorCode());
  EXPECT_EQ(162, unknown.getScriptExecutionResult().getErrorCode());
  EXPECT_EQ("Script " + root_ + "/scripts/who.sh not started",
            unknown.getScriptExecutionResult().getErrorText());
}

// Without a user the script runs as root: only when no other account could have written
// it, its folder or a folder above, or where a link of it leads.
TEST_F(ScriptExecutor, RootRunsOnlyWhatRootAloneCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string body = "#!/bin/sh\necho ran > \"$OUTDIR/$1\"\n";
  const std::string own = root_ + "/own";
  ::mkdir(own.c_str(), 0755);
  ASSERT_EQ(0, ::chown(own.c_str(), 65534, 65534));
  std::ofstream(own + "/theirs.sh") << body;
  ::chmod((own + "/theirs.sh").c_str(), 0755);
  const struct {
    const char* phase;
    std::function<void(const std::string&)> make;  // given the script's path
    bool runs;
  } cases[] = {
      {"plain", [](const std::string&) {}, true},
      {"othersfile", [](const std::string& p) { EXPECT_EQ(0, ::chown(p.c_str(), 65534, 65534)); }, false},
      {"groupwritable", [](const std::string& p) { ::chmod(p.c_str(), 0775); }, false},
      {"linktoothers", [&](const std::string& p) { ::unlink(p.c_str()); ::symlink((own + "/theirs.sh").c_str(), p.c_str()); }, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.phase) + ".sh";
    script(name, body);
    c.make(root_ + "/scripts/" + name);
    ConnectorScriptExecutor ex;
    ASSERT_EQ(0, init(ex, std::string("<scripts><script phase=\"") + c.phase + "\" path=\"" + name + "\"/></scripts>"));
    ExecutionResult r = ex.executeScripts(c.phase, {{"OUTDIR", out_}}, nullptr);
    EXPECT_EQ(c.runs, r.isCompleted()) << c.phase << ": " << r.getErrorMsg();
    EXPECT_EQ(c.runs ? "ran\n" : "", read(c.phase)) << c.phase;
    if (!c.runs) {
      EXPECT_NE(0, ex.getScriptExecutionResult().getErrorCode()) << c.phase;
    }
  }
  // A scripts folder others may write: none of its scripts runs as root.
  script("open.sh", body);
  ::chmod((root_ + "/scripts").c_str(), 0777);
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex, "<scripts><script phase=\"open\" path=\"open.sh\"/></scripts>"));
  EXPECT_TRUE(ex.executeScripts("open", {{"OUTDIR", out_}}, nullptr).isFailed());
  EXPECT_EQ("", read("open"));
  ::chmod((root_ + "/scripts").c_str(), 0755);
}

TEST_F(ScriptExecutor, SingleScriptRunReportsThroughItsResult) {
  script("ok.sh", "#!/bin/sh\necho \"$1 $2\" > \"$OUTDIR/single\"\n");
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex, "<scripts><script phase=\"pre\" path=\"ok.sh\"/></scripts>"));
  ConnectorScript s;
  s.setName("ok.sh");
  ScriptExecutionResult ser;
  EXPECT_EQ(0, ex.executeScripts(&s, {{"OUTDIR", out_}}, ser, nullptr, "", ""));
  EXPECT_EQ(" \n", read("single"));
  s.setName("missing.sh");
  EXPECT_EQ(5560, ex.executeScripts(&s, {}, ser, nullptr, "", ""));
  EXPECT_EQ(5560, ser.getErrorCode());
}

TEST(ScriptExecutorMessages, RepeatedTextsAreNotAddedTwice) {
  ConnectorScriptExecutor ex;
  ex.setErrorMsg("disk full");
  ex.setErrorMsg("disk full");
  ex.setErrorMsg("retry later");
  ex.setWarningMsg("w1");
  ex.setWarningMsg("w1");
  EXPECT_EQ("disk full retry later", ex.getErrorMsg());
  EXPECT_EQ("w1", ex.getWarningMsg());
  ex.setEnv("TRAILING", "value   ");
  ex.setEnv("TRAILING", "other");
  EXPECT_EQ("value", ex.getEnv().at("TRAILING"));
}

TEST_F(ScriptExecutor, PhaseRunEndsWithAHeartbeat) {
  script("quick.sh", "#!/bin/sh\nexit 0\n");
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ACE_Reactor reactor{new ACE_Select_Reactor, true};
  KDR_SSL_SockStream stream;
  stream.set_handle(fds[0]);
  {
    HeartbeatRecorder messenger(&reactor, stream);
    ConnectorScriptExecutor ex;
    ASSERT_EQ(0, init(ex, "<scripts><script phase=\"pre\" path=\"quick.sh\"/></scripts>"));
    EXPECT_TRUE(ex.executeScripts("pre", {}, &messenger).isCompleted());
    ASSERT_EQ(1u, messenger.beats.size());
    EXPECT_EQ(std::make_tuple(std::string(), ACE_INT32(0), true), messenger.beats[0]);

    // A single script run sends none.
    ScriptExecutionResult ser;
    EXPECT_EQ(0, ex.executeScripts(ex.getScript("pre").get(), {}, ser, &messenger, "", ""));
    EXPECT_EQ(1u, messenger.beats.size());
  }
  ::close(fds[1]);
  stream.closeForce();
}

// Under a time scale of a hundredth, 600 s pass in 6 s and 45 s in 0.45 s: a script of
// 700 scaled seconds outlives the old default of 600 when its time-out is 0.
TEST_F(ScriptExecutor, TimeoutZeroIsNoLimit) {
  struct Scale {
    Scale() { ::setenv("KDR_TEST_TIMESCALE", "0.01", 1); }
    ~Scale() { ::unsetenv("KDR_TEST_TIMESCALE"); }
  } scale;
  script("long.sh", "#!/bin/sh\nsleep 7\necho done > \"$OUTDIR/$PHASE\"\n");
  ConnectorScriptExecutor ex;
  ASSERT_EQ(0, init(ex,
                    "<scripts>"
                    "<script phase=\"unlimited\" path=\"long.sh\" timeout=\"0\"/>"
                    "<script phase=\"limited\" path=\"long.sh\" timeout=\"45\"/>"
                    "</scripts>"));
  ExecutionResult r = ex.executeScripts("unlimited", {{"OUTDIR", out_}}, nullptr);
  EXPECT_TRUE(r.isCompleted()) << r.getErrorCode() << " " << r.getErrorMsg();
  EXPECT_EQ("done\n", read("unlimited"));
  EXPECT_GE(ex.getScriptExecutionResult().getExecTime().sec(), 7);

  r = ex.executeScripts("limited", {{"OUTDIR", out_}}, nullptr);
  EXPECT_EQ(164, r.getErrorCode());
  EXPECT_EQ("", read("limited"));
  EXPECT_LT(ex.getScriptExecutionResult().getExecTime().sec(), 5);
}

namespace {

// Processes of the group that still run (a killed one may linger as a zombie a while).
int runningInGroup(pid_t group) {
  int n = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (const struct dirent* e = ::readdir(proc)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string text;
      if (!std::getline(in, text)) continue;
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') ++n;
    }
    ::closedir(proc);
  }
  return n;
}

class ScriptJob : public BaseAgentController {
 public:
  using BaseAgentController::BaseAgentController;
  int invokeScript(ACE_INT32, int, ScriptExecutionResult&) override { return 0; }
  void run() override {}
};

}  // namespace

// The job's user script of a phase ends with the job: a cancel that comes while it runs
// ends it and everything it started; a clean-up script started after the cancel runs.
TEST_F(ScriptExecutor, ACancelledJobEndsTheScriptItIsRunning) {
  script("long.sh", "#!/bin/sh\necho $$ > \"$OUTDIR/pid\"\nsleep 20\ntouch \"$OUTDIR/finished\"\n");
  script("abort.sh", "#!/bin/sh\nsleep 1\ntouch \"$OUTDIR/aborted\"\n");
  StubJobSession session;
  ScriptJob job(&session);
  ConnectorScriptExecutor& ex = job.getScriptExecutor();
  ASSERT_EQ(0, init(ex,
                    "<scripts><script phase=\"pre\" path=\"long.sh\" timeout=\"60\"/>"
                    "<script phase=\"abort\" path=\"abort.sh\" timeout=\"60\"/></scripts>"));
  std::thread canceller([this, &session] {
    for (int i = 0; i < 1000 && read("pid").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.cancelFlag = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  ExecutionResult r = ex.executeScripts("pre", {{"OUTDIR", out_}}, nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 10)
      << "the cancelled job waited for its script";
  EXPECT_EQ(5140, r.getErrorCode()) << r.getErrorMsg();
  EXPECT_EQ(5140, ex.getScriptExecutionResult().getErrorCode());
  const pid_t pid = static_cast<pid_t>(std::atoi(read("pid").c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, runningInGroup(pid)) << "the script's processes outlive the cancel";

  r = ex.executeScripts("abort", {{"OUTDIR", out_}}, nullptr);
  EXPECT_TRUE(r.isCompleted()) << r.getErrorCode() << " " << r.getErrorMsg();
  EXPECT_EQ(0, ::access((out_ + "/aborted").c_str(), F_OK));
  EXPECT_NE(0, ::access((out_ + "/finished").c_str(), F_OK));
}

// A script's output reaches its caller line by line; a line without end is handed out in
// pieces of a bounded size as it comes, never held whole in the daemon.
TEST(ScriptOutput, ALongLineIsHandedOutInBoundedPieces) {
  const size_t kLongest = 64 * 1024;
  struct Case {
    const char* script;
    size_t xs;  // the x's of the long line
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"head -c 4194304 /dev/zero | tr '\\0' x; printf '\\nend\\n'", 4194304, {"end"}},
      {"head -c 65537 /dev/zero | tr '\\0' x; printf '\\nend'", 65537, {"end"}},
      {"printf 'xx\\na\\n\\nb'", 2, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    char sh[] = "/bin/sh", dashC[] = "-c";
    std::string text = c.script;
    char* argv[] = {sh, dashC, &text[0], nullptr};
    ChildProcess cp;
    ASSERT_GT(cp.start(argv, nullptr, nullptr, nullptr), 0) << c.script;
    std::vector<std::string> pieces;
    int exitcode = -1;
    ASSERT_EQ(ScriptRunEnd::EXITED,
              followScript(cp, std::chrono::milliseconds(60000), std::chrono::milliseconds(0), nullptr,
                           [&](const std::string& piece) { pieces.push_back(piece); }, exitcode))
        << c.script;
    EXPECT_EQ(0, exitcode);
    size_t xs = 0, longest = 0, i = 0;
    for (; i < pieces.size() && pieces[i].find_first_not_of('x') == std::string::npos && !pieces[i].empty(); ++i) {
      xs += pieces[i].size();
      longest = std::max(longest, pieces[i].size());
    }
    EXPECT_EQ(c.xs, xs) << c.script;
    EXPECT_LE(longest, kLongest) << c.script;
    EXPECT_EQ(c.after, std::vector<std::string>(pieces.begin() + static_cast<long>(i), pieces.end())) << c.script;
  }
}
