#include "zerizoze/agent/src/upload/Upgrader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionController.h"

const char* const Upgrader::MARKER_FILE = "/tmp/upgr.zerizoze";

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The configuration refuses a value with CR, LF or NUL: each becomes a blank.
std::string oneLine(std::string text) {
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, " ");
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return text;
}

}  // namespace

int Upgrader::installerTimeout() { return childTimeLimit(900); }

std::string Upgrader::adminFileText() {
  return "mail=\ninstance=overwrite\npartial=nocheck\nrunlevel=nocheck\nidepend=nocheck\nrdepend=nocheck\n"
         "space=ask\nsetuid=nocheck\nconflict=nocheck\naction=nocheck\nbasedir=default\n";
}

std::string Upgrader::scriptText(const std::string& adminFile, const std::string& packageFile) {
  // The tools expand the instance pattern themselves; unquoted, the shell would first match
  // it against the files of the folder the agent was started from.
  const std::string instances = "'hyxagent.*'";
  const std::string admin = EscapeHelper::shellQuote(adminFile);
  std::string s;
  s += "#!/bin/sh\n";
  s += "\n";
  s += "ret=0\n";
  s += "echo 'Check whether hyxagent is installed..'\n";
  s += "/usr/bin/pkginfo -x " + instances + "\n";
  s += "ret=$?\n";
  s += "if [ $ret -eq 0 ]; then\n";
  s += "\techo 'Removing the installed hyxagent..'\n";
  s += "\t/usr/sbin/pkgrm -nv -a " + admin + " " + instances + "\n";
  s += "\tret=$?\n";
  s += "\tif [ $ret -ne 0 ]; then\n";
  s += "\t\techo 'Upgrade failed. Installer failed to remove zerizoze package.'\n";
  s += "\telse\n";
  s += "\t\techo 'Installing hyxagent..'\n";
  s += "\t\tTMPDIR=/kdr; export TMPDIR\n";
  s += "\t\t/usr/sbin/pkgadd -v -G -a " + admin + " -d " + EscapeHelper::shellQuote(packageFile) + " hyxagent\n";
  s += "\t\tret=$?\n";
  s += "\t\tif [ $ret -ne 0 ]; then\n";
  s += "\t\t\techo 'Upgrade failed. Installer failed to install hyxagent package.'\n";
  s += "\t\telse\n";
  s += "\t\t\techo 'Package successfully upgraded'\n";
  s += "\t\tfi\n";
  s += "\tfi\n";
  s += "else\n";
  s += "\techo 'hyxagent is not installed.'\n";
  s += "fi\n";
  s += "exit $ret\n";
  return s;
}

int Upgrader::parseOptions(int argc, char** argv) {
  // The agent that starts us stops reading our output once we run, and may itself be gone
  // soon: a line that has no log and lands on that pipe must not end the upgrade half way.
  // The tools we run get the default back (ChildProcess).
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 5) return 1;
  binary_ = argv[0];
  log_dir_ = argv[2];
  conf_dir_ = argv[3];
  installer_ = argv[4];
  ::mkdir(log_dir_.c_str(), 0755);
  KeldoraSingleton<KeldoraLogger>::ref().init(log_dir_, "upgrade.log", 1, -1, 0xFFFFFFFFu);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Upgrade started:\n");
  for (int i = 0; i < argc; ++i) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "   [%d] %s\n", i, argv[i]);
  if (!exists(binary_)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Upgrader binary file '%s' does not exist\n", binary_.c_str());
    return 2;
  }
  if (!exists(conf_dir_)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Configuration directory '%s' does not exist\n", conf_dir_.c_str());
    return 3;
  }
  if (!exists(installer_)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Installer binary file '%s' does not exist\n", installer_.c_str());
    return 4;
  }
  return 0;
}

int Upgrader::execute() {
  const std::string admin = conf_dir_ + "/admin";
  const std::string script = conf_dir_ + "/pkgupgrade.sh";
  writeFile(admin, adminFileText());
  // /tmp is shared with every user: whatever stands at the marker path is replaced,
  // never followed.
  ::unlink(MARKER_FILE);
  const int marker = ::open(MARKER_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker >= 0) ::close(marker);
  writeFile(script, scriptText(admin, installer_));
  if (::chmod(script.c_str(), 0555) != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed to change permission on %s", script.c_str());

  const std::vector<std::string> args = {"/usr/bin/sh", script};
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Launching installer process:\n");
  for (size_t i = 0; i < args.size(); ++i)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "   [%u] %s\n", i, args[i].c_str());
  ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
  const ChildProcessLauncher::ProcessStatus status = launcher.launchProcessAndWait(installerTimeout());
  bool ok = false;
  if (status == ChildProcessLauncher::timedout || status == ChildProcessLauncher::isrunning) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Installer timed out, terminating...\n");
    launcher.getChildProcess().terminate();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "stdout: %s\n", launcher.getStdOut().c_str());
  } else if (status == ChildProcessLauncher::exited) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "stdout: %s\n", launcher.getStdOut().c_str());
    const int code = launcher.getExitCode();
    ok = code == 0;
    if (ok)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Installer succeeded with exit code %d\n", code);
    else
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Installer failed with exit code %d\n", code);
  }
  ::unlink(admin.c_str());
  ::unlink(MARKER_FILE);
  ::unlink(script.c_str());
  ::unlink(installer_.c_str());

  ConnectorConfig& cfg = KeldoraSingleton<ConnectorConfig>::ref();
  cfg.init(conf_dir_, true);
  cfg.remove(ConnectorConfig::UPGRADE_VERSION);
  if (ok) {
    cfg.set(ConnectorConfig::UPGRADE_CODE, 0);
    cfg.remove(ConnectorConfig::UPGRADE_ERROR);
    cfg.set(ConnectorConfig::UPGRADE_DATE, static_cast<long long>(std::time(nullptr)));
  } else {
    cfg.set(ConnectorConfig::UPGRADE_CODE, 5129);
    cfg.set(ConnectorConfig::UPGRADE_ERROR, oneLine(launcher.getStdOut()));
  }
  // Only the copy the upload job made removes itself; the personality run by hand on the
  // installed program must not delete the agent.
  const std::string::size_type slash = binary_.rfind('/');
  if (binary_.compare(slash == std::string::npos ? 0 : slash + 1, 9, "upgrader_") == 0)
    ::unlink(binary_.c_str());
  return 0;
}
