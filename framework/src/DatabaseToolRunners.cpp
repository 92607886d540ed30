// The database command-line tool runners of the script executor.

#include "framework/src/ConnectorScriptExecutor.h"

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sys/stat.h>

namespace {

const char* const kRolesHint =
    "Please assign the user required roles and priviledges to execute the mentioned command.";

std::string normalise(std::string text, bool keepLineBreaks) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  if (!keepLineBreaks) {
    std::string out;
    for (char c : text) {
      if (c == '\n')
        out += "  ";
      else
        out += c;
    }
    text.swap(out);
  }
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(' ');
  return text.substr(b, e - b + 1);
}

bool containsNoCase(const std::string& hay, const std::string& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

void fail(const char* function, const std::string& message) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s", function, message);
  KdrError::setLast(KdrError(message));
}

// The storage manager of this platform reports no separate service account.
std::string serviceAccount() { return std::string(); }

}  // namespace

std::vector<std::string> ConnectorScriptExecutor::splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur += line[++i];
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inArg = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

int ConnectorScriptExecutor::executeSqlScripts(const std::string& script,
                                               const std::string& username,
                                               const std::string& password, std::string& result,
                                               int flags) {
  static const char* const fn = "executeSqlScripts";
  std::string command = script;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s - Running command: %s", fn,
          StringUtils::maskScript(command));

  ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
  const long timeout = config.get<long>(ConnectorConfig::SQL_LOG_BACKUP_TIMEOUT);
  const long loginTimeout = config.get<long>(ConnectorConfig::SQLCMD_LOGIN_TIMEOUT);
  if (loginTimeout >= 0) command += " -l " + std::to_string(loginTimeout);

  std::string outFile;
  if (flags & SQL_OUTPUT_TO_FILE) {
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    ::mkdir(dirs.tmpDataDir().c_str(), 0755);
    std::string dir = dirs.tmpDataDir();
    const std::string& job = CurrentJobName::get()->getJobName();
    if (!job.empty()) {
      // Refuses a job name that is not one plain path component.
      std::string jobDir = dirs.getJobDir(job);
      if (!jobDir.empty()) dir = jobDir;
    }
    outFile = dir + "/" + boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    command += " -u -o \"" + outFile + "\"";
  }
  const std::string shown = StringUtils::maskScript(command);

  ChildProcessLauncher launcher(splitCommandLine(command), username, password, nullptr, nullptr,
                                nullptr);
  ChildProcessLauncher::ProcessStatus status =
      launcher.launchProcessAndWait(static_cast<int>(timeout));
  std::string output = launcher.getStdOut();
  if (!outFile.empty()) {
    boost::system::error_code ec;
    boost::filesystem::remove(outFile, ec);
  }
  result = normalise(output, (flags & SQL_KEEP_LINE_BREAKS) != 0);
  const int exitCode = launcher.getExitCode();

  const std::string user =
      !username.empty() ? std::string("specified user")
                        : "ZERIzoze service account user " + serviceAccount();

  if (status == ChildProcessLauncher::notauthenticated) {
    fail(fn, "Command authentication for " + user + " failed with error " + KdrError::getLast().msg() +
                 ". Command: " + shown + ". " + kRolesHint);
    return -2;
  }
  if (status == ChildProcessLauncher::timedout) {
    fail(fn, "Command execution timeout with error " + KdrError::getLast().msg() + ". Command: " +
                 shown + "." +
                 "Try increasing the timeout(in seconds) by specifying a bigger value for "
                 "SqlLogBackupTimeout in connector.conf file from the current value of " +
                 std::to_string(timeout) + " seconds.");
    return -3;
  }
  if (startsWith(result, "Msg 18456") || containsNoCase(result, "Access is denied")) {
    fail(fn, "Command authentication for " + user + " failed with error " + KdrError::getLast().msg() +
                 ". Command: " + shown + ", Output: " + result + ". " + kRolesHint);
    return -2;
  }
  if (startsWith(result, "Msg 15247") || containsNoCase(result, "not have permission")) {
    fail(fn, user + " does not have permission to perform this action, error " +
                 KdrError::getLast().msg() + ". Command: " + shown + ", Output: " + result + ". " +
                 kRolesHint);
    return -2;
  }
  if (status == ChildProcessLauncher::exited && exitCode == 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s - Command executed Successfully", fn);
    if (!result.empty())
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s: %s", fn,
              "Command: " + shown + ", Output: " + result + ", exitcode: " + std::to_string(exitCode));
    return exitCode;
  }
  const std::string message = "Command: " + shown + ", Output: " + result +
                              ", status: " + std::to_string(status) +
                              ", exitcode: " + std::to_string(exitCode);
  if (status != ChildProcessLauncher::exited) {
    // Never started, or cancelled: not a success even though no exit code came back.
    fail(fn, message);
    return exitCode != 0 ? exitCode : -1;
  }
  if (result.empty()) return exitCode;
  fail(fn, message);
  return exitCode;
}

int ConnectorScriptExecutor::executePsScripts(const std::string& command,
                                              const std::string& username,
                                              const std::string& password, std::string& output) {
  static const char* const fn = "executePsScripts";
  const std::string shown = StringUtils::maskScript(command);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s - Running command: %s", fn, shown);
  // Minutes to seconds in 64 bits, then held to what the launcher's int can wait.
  const int64_t minutes = KeldoraSingleton<ConnectorConfig>::ref().get<int64_t>(ConnectorConfig::DAGINFOTIMEOUT);
  const int timeout = static_cast<int>(std::min<int64_t>(std::max<int64_t>(minutes, 1) * 60, INT32_MAX));

  ChildProcessLauncher launcher(splitCommandLine(command), username, password, nullptr, nullptr,
                                nullptr);
  ChildProcessLauncher::ProcessStatus status = launcher.launchProcessAndWait(timeout);
  output = normalise(launcher.getStdOut(), false);
  const int exitCode = launcher.getExitCode();
  const std::string details =
      "Command: " + shown + ", returns the message: " + output + ", exitcode: " + std::to_string(exitCode) + ".";

  if (status == ChildProcessLauncher::exited && exitCode == 0 && output.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s - Command execution Successfull", fn);
    return 0;
  }
  if (status == ChildProcessLauncher::notauthenticated) {
    fail(fn, "Command authentication failed. " + details);
    return -2;
  }
  if (status == ChildProcessLauncher::timedout) {
    fail(fn, "Command execution timout. " + details +
                 "Resolution: Increase the default timeout 5 minute by setting DAGInfoTimeout "
                 "parameter in connector.conf file(ex: DAGInfoTimeout = 30) and restart the "
                 "connector.");
    return -3;
  }
  if (status != ChildProcessLauncher::exited) {
    fail(fn, "Command: " + shown + ", returns the message: " + output + ", status: " +
                 std::to_string(status) + ", exitcode: " + std::to_string(exitCode));
    return exitCode != 0 ? exitCode : -1;
  }
  if (output.empty()) return exitCode;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s", fn,
          "Command: " + shown + ", returns the message: " + output + ", exitcode: " + std::to_string(exitCode));
  return exitCode;
}
