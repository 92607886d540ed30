#include "framework/src/ConnectorScriptExecutor.h"

#include "agentutils/AgentDirs.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <ace/OS_NS_sys_time.h>

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

const char* const kSuperScriptDir = "scripts";

namespace {

const char* const kHostObjectMetadata = "hostObjectMetadata";
const char* const kApplications = "applications";
const char* const kApplication = "application";
const char* const kAppNameVar = "KDR_APPNAME";
const long kHeartbeatAfterSeconds = 119;
const size_t kLongestLine = 64 * 1024;

// path and every folder above it are root's or `user`'s, and no other account can write them
// or put another entry in their place (a folder with the sticky bit keeps its owners' entries).
bool ownedChain(std::string path, uid_t user) {
  for (bool last = true;; last = false) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != user)) return false;
    const bool others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISLNK(st.st_mode) && others && (last || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0))
      return false;
    if (path == "/") return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

bool onlyRootOrUserCouldChange(const std::string& path, uid_t user) {
  char resolved[PATH_MAX];
  return !path.empty() && path[0] == '/' && ::realpath(path.c_str(), resolved) != nullptr &&
         ownedChain(path, user) && ownedChain(resolved, user);
}

void addText(std::string& field, const std::string& text, const char* who, const char* what) {
  if (field.empty()) {
    field = text;
  } else if (field.find(text) == std::string::npos) {
    field += " " + text;
  } else {
    ENGINE_LOG(QRNLOG_INFO, "%s - Skipping repeated %s message %s.", who, what, text);
  }
}

void sendHeartBeat(ZjmEngineMessenger* messenger) {
  if (messenger) messenger->sendHeartBeat("", AgentHeartBeatReqId, true);
}

}  // namespace

bool childRunsAsRoot(const std::string& username) {
  if (username.empty()) return ::geteuid() == 0;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_uid == 0;
}

bool onlyRootCouldChange(const std::string& path) { return onlyRootOrUserCouldChange(path, 0); }

bool mayRunAs(const std::string& username, const std::string& path) {
  if (childRunsAsRoot(username)) return onlyRootCouldChange(path);
  // The agent's own plain account runs what it could run itself.
  if (username.empty()) return true;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown account is refused by the start itself.
  if (::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return true;
  return onlyRootOrUserCouldChange(path, found->pw_uid);
}

// ---------------------------------------------------------------------------------------
// BaseScriptExecutor

void BaseScriptExecutor::setEnv(std::string name, std::string value) {
  size_t end = value.find_last_not_of(' ');
  value.erase(end == std::string::npos ? 0 : end + 1);
  env_.emplace(std::move(name), std::move(value));
}

void BaseScriptExecutor::setEnv(const std::map<std::string, std::string>& variables) {
  for (const auto& kv : variables) setEnv(kv.first, kv.second);
}

void BaseScriptExecutor::setErrorMsg(const std::string& text) {
  addText(errorMsg_, text, "setErrorMsg", "error");
}

void BaseScriptExecutor::setWarningMsg(const std::string& text) {
  addText(warnMsg_, text, "setWarningMsg", "warning");
}

int BaseScriptExecutor::executeScript(BaseScript* script,
                                      const std::map<std::string, std::string>& env_vars,
                                      ScriptExecutionResult& ser, ZjmEngineMessenger* messenger,
                                      const std::string& username, const std::string& password,
                                      const std::string& wd, bool heartBeatEnable_) {
  (void)password;  // the child runs as the user without one
  if (!enableSuperScripting_ || !script) return 0;

  const std::string path = script->getScriptPath();
  if (path.empty()) {
    // No script of the scripts folder goes by that name: nothing is started.
    ser.setErrorText("Script not found at " + script->getName());
    ser.setErrorCode(5560);
    return 5560;
  }
  // A script runs with an account's identity only when no third account could have changed it.
  if (!mayRunAs(username, path)) {
    const std::string as = childRunsAsRoot(username) ? std::string("root") : username;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script %s can be changed by an account other than %s: not run",
            path, as == "root" ? as : "root or " + as);
    ser.setErrorText("Script " + path + " can be changed by another account; it is not run as " + as);
    ser.setErrorCode(5562);
    return 5562;
  }
  std::vector<std::string> args = {path, script->getPhase()};
  for (const auto& a : script->getScriptArgs()) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The caller's variables win over the script's, and those over the executor's.
  cp_.clearenv();
  cp_.setenv(env_vars);
  cp_.setenv(script->getScriptEnv_());
  cp_.setenv(env_);

  // The run's time counts from before the launch: the script may be well into its work by
  // the time the launch is logged.
  const ACE_Time_Value start = ACE_OS::gettimeofday();
  // Only an end that comes once the script is on its way ends it: a clean-up script run
  // after a cancel still runs. Decided before the launch, so that a cancel meanwhile counts.
  std::function<bool()> cancelled;
  if (cancelled_ && !cancelled_()) cancelled = cancelled_;
  ChildProcessRegistration registration(&cp_);
  int pid = cp_.start(argv.data(), username.empty() ? nullptr : username.c_str(), nullptr,
                      wd.c_str());
  if (pid < 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", cp_.getErrlog());
    // A program that was found but could not be run is a launch failure; anything
    // before that (unknown user, no fork) means it never started.
    if (pid == -3) {
      ser.setErrorText("Script failed to start");
      ser.setErrorCode(161);
      return 161;
    }
    ser.setErrorText("Script " + path + " not started");
    ser.setErrorCode(162);
    return 162;
  }

  std::string launched = "Launched script with arguments ";
  std::vector<std::string> shown = ChildProcess::maskedArgs(argv.data());
  for (size_t i = 0; i < shown.size(); ++i)
    launched += "[" + std::to_string(i) + "]=" + shown[i] + " ";
  launched += "pid " + std::to_string(pid);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", launched);

  const int32_t timeout = script->getTimeout();
  int exitcode = 0;
  std::function<void()> beat;
  if (heartBeatEnable_) beat = [messenger]() { sendHeartBeat(messenger); };
  const ScriptRunEnd end = followScript(
      cp_, Clock::scaled(std::chrono::milliseconds(static_cast<int64_t>(timeout > 0 ? timeout : 0) * 1000)),
      Clock::scaled(std::chrono::seconds(kHeartbeatAfterSeconds + 1)), beat,
      [](const std::string& line) { ENGINE_LOG(QRNLOG_INFO, "Script: %s", line); }, exitcode, cancelled);
  if (end == ScriptRunEnd::NOT_STARTED) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Script not started");
    ser.setErrorText("Script not started");
    ser.setErrorCode(162);
    return 162;
  }
  if (end == ScriptRunEnd::FAILED_TO_START) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Script failed to start");
    ser.setErrorText("Script failed to start");
    ser.setErrorCode(161);
    return 161;
  }
  ser.setExecTime(ACE_OS::gettimeofday() - start);

  if (end == ScriptRunEnd::EXITED) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s",
            "Script execution completed. Exit code: " + std::to_string(exitcode));
    ser.setErrorCode(exitcode);
    return exitcode == 0 ? 0 : 5579;
  }
  if (end == ScriptRunEnd::CANCELLED) {
    const std::string text = "Job cancelled. Terminated script (pid=" + std::to_string(pid) + ")";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", text);
    ser.setErrorText(text);
    ser.setErrorCode(5140);
    return 5140;
  }
  std::string text = "Script timed out. Terminating script (pid=" + std::to_string(pid) + ")";
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", text);
  ser.setErrorText(text);
  ser.setErrorCode(164);
  return 164;
}

ScriptRunEnd followScript(ChildProcess& cp, std::chrono::milliseconds limit, std::chrono::milliseconds beatAfter,
                          const std::function<void()>& heartbeat,
                          const std::function<void(const std::string&)>& logLine, int& exitcode,
                          const std::function<bool()>& cancelled) {
  const auto start = std::chrono::steady_clock::now();
  auto lastBeat = start;
  std::string pending, piece;
  auto logLines = [&](bool all) {
    // One erase for all the lines: a large piece is not moved once per line.
    size_t from = 0, nl;
    while ((nl = pending.find('\n', from)) != std::string::npos) {
      for (; nl - from > kLongestLine; from += kLongestLine) logLine(pending.substr(from, kLongestLine));
      logLine(pending.substr(from, nl - from));
      from = nl + 1;
    }
    // A line without end goes out in pieces as it comes: a script that writes without a
    // line break never has its output held whole in the daemon.
    for (; pending.size() - from > kLongestLine; from += kLongestLine) logLine(pending.substr(from, kLongestLine));
    pending.erase(0, from);
    if (all && !pending.empty()) {
      logLine(pending);
      pending.clear();
    }
  };
  for (;;) {
    ChildProcess::ChildStatus st = cp.monitor(piece, exitcode);
    if (st == ChildProcess::notstarted) return ScriptRunEnd::NOT_STARTED;
    if (st == ChildProcess::failedtostart) return ScriptRunEnd::FAILED_TO_START;
    pending += piece;
    piece.clear();
    if (st == ChildProcess::exited) break;
    logLines(false);
    const auto now = std::chrono::steady_clock::now();
    const bool timedOut = limit.count() > 0 && now - start >= limit;
    if (timedOut || (cancelled && cancelled())) {
      logLines(true);
      if (heartbeat) heartbeat();
      cp.terminate();
      // Collect the killed child so the object can be started again.
      while (cp.monitor(piece, exitcode) == ChildProcess::isrunning) piece.clear();
      return timedOut ? ScriptRunEnd::TIMED_OUT : ScriptRunEnd::CANCELLED;
    }
    if (heartbeat && now - lastBeat >= beatAfter) {
      heartbeat();
      lastBeat = now;
    }
  }
  logLines(true);
  if (heartbeat) heartbeat();
  return ScriptRunEnd::EXITED;
}

// ---------------------------------------------------------------------------------------
// ConnectorScriptExecutor

ConnectorScriptExecutor::ConnectorScriptExecutor()
    : BaseScriptExecutor(false), wd_(getScriptRootPath()) {}

std::string ConnectorScriptExecutor::getScriptRootPath() {
  return KeldoraSingleton<AgentDirs>::ref().installDir() + "/" + kSuperScriptDir + "/";
}

std::shared_ptr<BaseScript> ConnectorScriptExecutor::getScript(const std::string& phase) const {
  auto it = scriptMap_.find(phase);
  return it == scriptMap_.end() ? nullptr : it->second;
}

int ConnectorScriptExecutor::init(const XmlCommand* first) {
  if (!first) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "No super scripts found in XML command.\n");
    return 5104;
  }
  enableSuperScripting_ = false;
  const XmlCommand* scripts = nullptr;
  for (const XmlCommand* e = first; e; e = e->next) {
    if (e->name == SUPERSCRIPT_ELEMENT_SCRIPTS) {
      scripts = e;
      break;
    }
  }
  if (!scripts) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Superscripts not enabled.\n");
    return 5100;
  }
  enableSuperScripting_ = true;

  username_ = scripts->optValue(SUPERSCRIPT_ATTR_USERNAME, "");
  password_ = scripts->optValue(SUPERSCRIPT_ATTR_PASSWORD, "");
  if (username_.empty() && !password_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Superscript username attribute missing, only password specified.\n");
    return 5103;
  }
  env_.clear();
  opname_ = scripts->optValue(SUPERSCRIPT_ATTR_OPNAME, "");

  if (!scripts->children) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Superscript script definitions missing.\n");
    return 5104;
  }
  for (const XmlCommand* s = scripts->children; s; s = s->next) {
    if (s->name != SUPERSCRIPT_ELEMENT_SCRIPT) continue;
    std::string phase, path;
    if (!s->findValue(SUPERSCRIPT_ATTR_PHASE, phase, nullptr)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "Superscript command missing script phase attribute.\n");
      continue;
    }
    if (!s->findValue(SUPERSCRIPT_ATTR_PATH, path, nullptr)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "Superscript command missing script path attribute.\n");
      continue;
    }
    auto script = std::make_shared<ConnectorScript>();
    if (script->init(s) == 0) scriptMap_[phase] = script;
  }

  for (const XmlCommand* e = first; e; e = e->next) {
    if (e->name != kHostObjectMetadata) continue;
    const XmlCommand* apps = e->children;
    while (apps && apps->name != kApplications) apps = apps->children;
    if (apps) {
      std::string text;
      for (const XmlCommand* a = apps->children; a; a = a->next) {
        std::string name;
        if (a->name == kApplication && a->findValue("name", name, nullptr)) text = name + " ";
      }
      setEnv(kAppNameVar, text);
    }
    break;
  }
  return 0;
}

ExecutionResult ConnectorScriptExecutor::executeScripts(
    const std::string& phase, const std::map<std::string, std::string>& env,
    ZjmEngineMessenger* messenger) {
  std::shared_ptr<BaseScript> script = getScript(phase);
  if (!script) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "SuperScripting: Script for %s phase not set. Skipping...\n", phase);
    return ExecutionResult(COMPLETED, 0);
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "SuperScripting (%s): Executing host side script (%s) for %s phase as user '%s'\n",
          opname_, script->getName(), phase, username_);
  ExecutionResult check = script->validateForExecution();
  if (check.isFailed()) {
    ser.setErrorCode(check.getErrorCode());
    ser.setErrorText(check.getErrorMsg());
    return check;
  }
  int rc = executeScript(script.get(), env, ser, messenger, username_, password_, wd_, true);
  if (rc == 0) return ExecutionResult(COMPLETED, 0);
  std::string message = "script '" + script->getName() + "' execution failed with Error " +
                        ser.getErrorText() + "(" + std::to_string(ser.getErrorCode()) + ")" + ".";
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SuperScripting execution error message. %s",
          message);
  return ExecutionResult(rc, message);
}

int ConnectorScriptExecutor::executeScripts(BaseScript* script,
                                            const std::map<std::string, std::string>& env,
                                            ScriptExecutionResult& result,
                                            ZjmEngineMessenger* messenger,
                                            const std::string& username,
                                            const std::string& password, bool heartbeats) {
  if (!script) return 0;
  ExecutionResult check = script->validateForExecution();
  if (check.isFailed()) {
    result.setErrorCode(check.getErrorCode());
    result.setErrorText(check.getErrorMsg());
    return check.getErrorCode();
  }
  return executeScript(script, env, result, messenger, username, password, wd_, heartbeats);
}
