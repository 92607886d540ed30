#include "zerizoze/agent/src/upload/UploadController.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }
ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// One rename; the trust store may lie on another file system than the upload folder,
// and then the file is copied and the upload removed.
bool moveFile(const std::string& from, const std::string& to) {
  if (Rename(from, to, 0)) return true;
  if (errno != EXDEV) return false;
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!in || !out) {
    Remove(to, 1 | 4);
    return false;
  }
  return Remove(from, 1);
}

// One upgrade at a time: from the moment a verified package is handed to the upgrader
// until the upgrader process has ended.
std::mutex upgradeMutex;
bool upgradeClaimed = false;
pid_t upgraderPid = 0;

// Caller holds upgradeMutex.
bool upgradePendingLocked() {
  if (!upgradeClaimed) return false;
  if (upgraderPid <= 0) return true;
  int status = 0;
  if (::waitpid(upgraderPid, &status, WNOHANG) == 0) return true;
  upgradeClaimed = false;
  upgraderPid = 0;
  return false;
}

void endUpgradeClaim() {
  std::lock_guard<std::mutex> g(upgradeMutex);
  upgradeClaimed = false;
  upgraderPid = 0;
}

// The upgrader's own copy of the package, in a folder no request names; whatever an
// earlier upgrade left there goes first.
bool movePackageToPrivateFolder(const std::string& from, std::string& to) {
  const std::string folder = dirs().installOptDir() + "/upgrade";
  boost::system::error_code ec;
  boost::filesystem::remove_all(folder, ec);
  if (!MakeDirectoryAll(folder, 0700)) return false;
  to = folder + from.substr(from.rfind('/'));
  return moveFile(from, to);
}

}  // namespace

UploadController::UploadController(SessionContext* session) : SessionAgentController(session) {}

int UploadController::init(const char* request) {
  int rc = processInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  if (rc == 0) return 0;
  sendAgentError(rc, rc == 5001 ? "Invalid XML syntax" : "Unknown error from UploadController::init");
  return rc;
}

int UploadController::processInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  cmd->findValue("hotfix", hotfix_, nullptr);
  cmd->findValue("components", components_, nullptr);
  if (!cmd->findValue("version", version_, nullptr)) return 5120;
  if (!cmd->findValue("filename", filename_, nullptr)) return 5121;
  if (!isPathElement(filename_)) return 5001;
  std::string hmac;
  if (!cmd->findValue("hmac", hmac, nullptr)) return 5122;
  if (!binary_upload::decodeHmac(hmac, hmac_)) return 5123;
  std::string size;
  if (!cmd->findValue("size", size, nullptr)) return 5124;
  size_ = std::strtoull(size.c_str(), nullptr, 10);
  return 0;
}

UploadController::PROCESSING_STATE UploadController::getNextState() const {
  return processingState_ == START ? RECEIVE_BINARY : FINISH;
}

void UploadController::run() {
  switch (processingState_) {
    case RECEIVE_BINARY: receiveBinary(); break;
    case FINISH: finishJob(); break;
    default: break;
  }
}

int UploadController::sendXmlResponse(int code) {
  XmlCommand x("upload-finish", 0u);
  binary_upload::setResult(x, code);
  return sendReply(x, "UploadController: Sending XML response to ZJM engine: %s");
}

void UploadController::receiveBinary() {
  ::mkdir(dirs().uploadDir().c_str(), 0755);
  const std::string path = dirs().uploadDir() + "/" + filename_;
  const bool certificate = components_ == "certificate";
  ZjmEngineMessenger* m = engine();
  bool pending = false;
  if (!certificate) {
    std::lock_guard<std::mutex> g(upgradeMutex);
    pending = upgradePendingLocked();
  }
  if (pending) {
    // Read and dropped, so that the appliance is sending no more when the reply comes.
    if (FILE* sink = m ? std::fopen("/dev/null", "wb") : nullptr) {
      m->recv(sink, nullptr, nullptr, nullptr, nullptr);
      std::fclose(sink);
    }
    refuseWhileUpgradePending();
    return;
  }
  const int code = m ? binary_upload::receiveChecked(*m, path, size_, hmac_, "uploaded binary") : 5130;
  if (code != 0) {
    sendXmlResponse(code);
    triggerStateChange();
    return;
  }
  if (certificate) {
    const std::string trusted = dirs().installDir() + "/certs/trusted";
    const std::string dest = trusted + "/" + filename_;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Installing certificate to %s", "receiveBinary", dest.c_str());
    // A fresh install has no trust store yet.
    if (MakeDirectoryAll(trusted, 0755)) ::chmod(trusted.c_str(), 0755);
    if (!moveFile(path, dest)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to Install Trusted Certificate.\n", "receiveBinary");
      // A certificate that cannot be installed must not be reported as installed, nor
      // stay behind in the upload folder.
      Remove(path, 1 | 4);
      sendXmlResponse(5127);
    } else {
      sendXmlResponse(0);
    }
    triggerStateChange();
    return;
  }
  std::string package;
  {
    std::lock_guard<std::mutex> g(upgradeMutex);
    if (upgradePendingLocked()) {
      Remove(path, 1 | 4);
      refuseWhileUpgradePending();
      return;
    }
    if (!movePackageToPrivateFolder(path, package)) {
      LastError e;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open '%s' for writing: %s\n", package.c_str(), e.c_str());
      Remove(path, 1 | 4);
      sendXmlResponse(5127);
      triggerStateChange();
      return;
    }
    upgradeClaimed = true;
  }
  config().set(ConnectorConfig::UPGRADE_VERSION, version_);
  config().remove(ConnectorConfig::UPGRADE_CODE);
  config().remove(ConnectorConfig::UPGRADE_ERROR);
  sendXmlResponse(0);
  try {
    std::thread(&UploadController::upgradeFunction, package).detach();
  } catch (const std::system_error& e) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Starting the upgrade thread failed: %d\n", e.code().value());
    endUpgradeClaim();
  }
  triggerStateChange();
}

void UploadController::refuseWhileUpgradePending() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "An upgrade is in progress: the package %s is refused\n",
          filename_.c_str());
  sendXmlResponse(kUpgradePending);
  triggerStateChange();
}

int UploadController::upgradeFunction(const std::string& packagePath) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Starting upgrade thread...\n");
  // Copied from the program itself: a bare name is no file of the current folder.
  const std::string exe = dirs().programPath();
  const std::string::size_type slash = exe.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  const std::string copy = folder + "upgrader_" + exe.substr(slash == std::string::npos ? 0 : slash + 1);
  Remove(copy, 1 | 4);
  std::string failure;
  if (!kdr_fs::copyFile(exe, copy, OverwriteIfExists)) {
    failure = "Unable to copy " + exe + " to " + copy;
  } else {
    Clock::sleepSeconds(10);
    const std::vector<std::string> args = {copy, "upgrade", dirs().logDir(), dirs().configDir(), packagePath};
    ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
    const int pid = launcher.launchProcess();
    if (pid > 0) {
      {
        std::lock_guard<std::mutex> g(upgradeMutex);
        upgraderPid = pid;
      }
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Launched upgrade watchdog, pid %d, %s\n", pid, copy.c_str());
      return 0;
    }
    failure = launcher.getChildProcess().getErrlog();
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to start the upgrade process\n");
  endUpgradeClaim();
  config().remove(ConnectorConfig::UPGRADE_VERSION);
  config().set(ConnectorConfig::UPGRADE_CODE, 5129);
  config().set(ConnectorConfig::UPGRADE_ERROR, failure);
  return 0;
}
