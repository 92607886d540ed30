#include "zerizoze/agent/src/upload/UploadController.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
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
  ZjmEngineMessenger* m = engine();
  const int code = m ? binary_upload::receiveChecked(*m, path, size_, hmac_, "uploaded binary") : 5130;
  if (code != 0) {
    sendXmlResponse(code);
    triggerStateChange();
    return;
  }
  if (components_ == "certificate") {
    const std::string dest = dirs().installDir() + "/certs/trusted/" + filename_;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Installing certificate to %s", "receiveBinary", dest.c_str());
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
  config().set(ConnectorConfig::UPGRADE_VERSION, version_);
  config().remove(ConnectorConfig::UPGRADE_CODE);
  config().remove(ConnectorConfig::UPGRADE_ERROR);
  sendXmlResponse(0);
  try {
    std::thread(&UploadController::upgradeFunction, path).detach();
  } catch (const std::system_error& e) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Starting the upgrade thread failed: %d\n", e.code().value());
  }
  triggerStateChange();
}

int UploadController::upgradeFunction(const std::string& packagePath) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Starting upgrade thread...\n");
  const std::string exe = dirs().executableName();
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
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Launched upgrade watchdog, pid %d, %s\n", pid, copy.c_str());
      return 0;
    }
    failure = launcher.getChildProcess().getErrlog();
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to start the upgrade process\n");
  config().remove(ConnectorConfig::UPGRADE_VERSION);
  config().set(ConnectorConfig::UPGRADE_CODE, 5129);
  config().set(ConnectorConfig::UPGRADE_ERROR, failure);
  return 0;
}
