#pragma once
// Reads a job's user scripts from its first command and runs the script of a phase as
// the job's user, with the job's environment, a time-out, its output logged and
// heartbeats sent while it runs.

#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/framework/ConnectorScript.h"
#include "qrn/common/framework/ExecutionResult.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

class XmlCommand;
class ZjmEngineMessenger;

extern const char* const kSuperScriptDir;  // "scripts"

// How a followed script run ended.
enum class ScriptRunEnd { EXITED, TIMED_OUT, NOT_STARTED, FAILED_TO_START, CANCELLED };

// Follows a started child until it ends or has run `limit` (zero: no limit). Every
// complete output line (one longer than 64 KiB in pieces of that size), and at the end
// the rest, goes to `logLine`; `heartbeat` (when set) is called whenever `beatAfter` has
// passed since the last one and once after the run. A child that ran too long is killed and collected, and so is one whose job
// `cancelled` (when set) says has ended. A caller whose job had ended before the launch
// (a clean-up script after a cancel) passes none, so that its script runs.
ScriptRunEnd followScript(ChildProcess& cp, std::chrono::milliseconds limit, std::chrono::milliseconds beatAfter,
                          const std::function<void()>& heartbeat,
                          const std::function<void(const std::string&)>& logLine, int& exitcode,
                          const std::function<bool()>& cancelled = {});

// Whether root may run the program at `path`: no account but root could have put it there
// or changed it, by its name or by what that name leads to.
bool onlyRootCouldChange(const std::string& path);

// Whether a child started as `username` may run the program at `path`: as root, only root
// could have changed it; as another named account, only root or that account could have.
bool mayRunAs(const std::string& username, const std::string& path);

// Whether a child started as `username` runs with root's user id: the agent itself when no
// user is named, else the named account, whatever its name ("root" or another of uid 0).
bool childRunsAsRoot(const std::string& username);

class BaseScriptExecutor {
 public:
  explicit BaseScriptExecutor(bool enableSuperScripting) : enableSuperScripting_(enableSuperScripting) {}
  virtual ~BaseScriptExecutor() = default;

  virtual int init(const XmlCommand* first) = 0;
  virtual void setEnv(std::string name, std::string value);
  virtual void setEnv(const std::map<std::string, std::string>& variables);
  virtual std::map<std::string, std::string> getEnv() const { return env_; }
  virtual std::map<std::string, std::string>* getSharableEnv() { return &env_; }
  // 0, the script's non-zero exit as 5579, 164 on time-out, 5140 when its job was
  // cancelled while it ran, 161/162 when it could not be started.
  virtual int executeScript(BaseScript* script, const std::map<std::string, std::string>& env_vars,
                            ScriptExecutionResult& ser, ZjmEngineMessenger* messenger,
                            const std::string& username, const std::string& password,
                            const std::string& wd, bool heartBeatEnable_);

  bool getSuperScriptEnabled() const { return enableSuperScripting_; }
  void setSuperScriptEnabled(bool flag) { enableSuperScripting_ = flag; }
  void setErrorMsg(const std::string& text);
  void setWarningMsg(const std::string& text);
  // Whether the job that runs the scripts has been cancelled or told to end; a script
  // running when that happens is ended with it (5140).
  void setCancelCheck(std::function<bool()> check) { cancelled_ = std::move(check); }
  const std::function<bool()>& cancelCheck() const { return cancelled_; }
  const std::string& getErrorMsg() const { return errorMsg_; }
  const std::string& getWarningMsg() const { return warnMsg_; }

 protected:
  bool enableSuperScripting_;
  ChildProcess cp_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::shared_ptr<BaseScript>> scriptMap_;
  std::string errorMsg_, warnMsg_;
  std::function<bool()> cancelled_;
};

class ConnectorScriptExecutor : public BaseScriptExecutor {
 public:
  ConnectorScriptExecutor();

  static std::string getScriptRootPath();

  int init(const XmlCommand* first) override;
  ExecutionResult executeScripts(const std::string& phase,
                                 const std::map<std::string, std::string>& env,
                                 ZjmEngineMessenger* messenger);
  // One script after its checks; with `heartbeats` a heartbeat goes out every two
  // minutes while it runs.
  int executeScripts(BaseScript* script, const std::map<std::string, std::string>& env,
                     ScriptExecutionResult& ser, ZjmEngineMessenger* messenger,
                     const std::string& username, const std::string& password, bool heartbeats = false);
  virtual ScriptExecutionResult& getScriptExecutionResult() { return ser; }

  // Database command-line tools; the command line is split into arguments here (quotes
  // group, nothing is expanded) and run without a shell. Results: 0 or the tool's exit
  // code, -1 when it could not be run, -2 authentication or permission, -3 time-out.
  int executeSqlScripts(const std::string& script, const std::string& username,
                        const std::string& password, std::string& result, int flags);
  int executePsScripts(const std::string& command, const std::string& username,
                       const std::string& password, std::string& output);
  static std::vector<std::string> splitCommandLine(const std::string& line);

  const std::string& username() const { return username_; }
  void setUsername(const std::string& u) { username_ = u; }
  const std::string& password() const { return password_; }
  void setPassword(const std::string& p) { password_ = p; }
  const std::string& wd() const { return wd_; }
  const std::string& opname() const { return opname_; }
  std::shared_ptr<BaseScript> getScript(const std::string& phase) const;

  enum { SQL_KEEP_LINE_BREAKS = 1, SQL_OUTPUT_TO_FILE = 2 };

 private:
  std::string username_;
  std::string password_;
  std::string wd_;
  std::string opname_;
  ScriptExecutionResult ser;
};
