#include "zerizoze/agent/src/packagemgmt/PackageMgmtController.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "agentutils/AgentDirs.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

bool readUnsigned64(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) return false;
  out = v;
  return true;
}

}  // namespace

PackageMgmtController::PackageMgmtController(SessionContext* session) : SessionAgentController(session) {}

int PackageMgmtController::init(const char* request) {
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  if (rc == 0) return 0;
  const char* text = "Unknown error from PackageMgmtController::init";
  if (rc == 5001) text = "Invalid XML syntax";
  if (rc == 5039) text = "Missing opcode";
  if (rc == 5040) text = "Unknown opcode";
  sendAgentError(rc, text);
  return rc;
}

int PackageMgmtController::validateInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  const std::string op = cmd->optValue("opcode", "");
  if (op.empty()) return 5039;
  if (op == "version") {
    opcode_ = PKG_VERSION;
  } else if (op == "version-all") {
    opcode_ = PKG_VERSION_ALL;
  } else if (op == "upload" || op == "validate") {
    opcode_ = op == "upload" ? PKG_UPLOAD : PKG_VALIDATE;
    pkgName_ = cmd->optValue("filename", "");
    pkgVersion_ = cmd->optValue("version", "");
    appType_ = cmd->optValue("apptype", "");
    // Each names one folder level (or the file) below the packages folder; the file never
    // takes a name that the start-up clean-up of unfinished receptions removes.
    if (!isPathElement(pkgName_) || !isPathElement(pkgVersion_) || !isPathElement(appType_) ||
        binary_upload::isReceptionName(pkgName_))
      return 5001;
    readUnsigned64(cmd->optValue("size", ""), pkgSize_);
    if (!binary_upload::decodeHmac(cmd->optValue("hmac", ""), pkgHMAC_)) return 5123;
  } else {
    return 5040;
  }
  pkgXml_ = request;
  return 0;
}

PackageMgmtController::PROCESSING_STATE PackageMgmtController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return GET_PACKAGE_VERSION;
    case GET_PACKAGE_VERSION: return GET_PACKAGE_UPLOAD;
    case GET_PACKAGE_UPLOAD: return GET_PACKAGE_VALIDATE;
    default: return FINISH_MGMT;
  }
}

void PackageMgmtController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case GET_PACKAGE_VERSION: packageInfo(); break;
    case GET_PACKAGE_UPLOAD: packageUpload(); break;
    case GET_PACKAGE_VALIDATE: packageValidate(); break;
    case FINISH_MGMT: finishJob(); break;
    default: break;
  }
}

std::string PackageMgmtController::getPackageInfo(const std::string&) { return "Unknown"; }

void PackageMgmtController::packageInfo() {
  // Stored packages carry no version information of their own on this platform, so
  // the version opcodes answer "OK" with "Unknown".
  if (opcode_ == PKG_VERSION || opcode_ == PKG_VERSION_ALL) {
    XmlCommand x("packagemgmt", 0u);
    binary_upload::setResult(x, 0);
    x.addAttr("version", getPackageInfo(pkgName_));
    sendReply(x, "PackageMgmtController: Sending XML response to QRN engine: %s");
  }
  triggerStateChange();
}

std::string PackageMgmtController::packagePath() const {
  const std::string& root = KeldoraSingleton<AgentDirs>::ref().pkgDir();
  return root + "/" + appType_ + "/" + pkgVersion_ + "/" + pkgName_;
}

int PackageMgmtController::sendXmlResponse(int code) {
  XmlCommand x("packagemgmt", 0u);
  binary_upload::setResult(x, code);
  return sendReply(x, "PackageMgmtController: Sending XML response to QRN engine: %s");
}

void PackageMgmtController::packageUpload() {
  if (opcode_ != PKG_UPLOAD) {
    triggerStateChange();
    return;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "PackageMgmtController: Entering packageUpload");
  const std::string root = KeldoraSingleton<AgentDirs>::ref().pkgDir();
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/" + appType_).c_str(), 0755);
  ::mkdir((root + "/" + appType_ + "/" + pkgVersion_).c_str(), 0755);
  ZjmEngineMessenger* m = engine();
  const int code = m ? binary_upload::receiveChecked(*m, packagePath(), pkgSize_, pkgHMAC_, "application package")
                     : 5130;
  sendXmlResponse(code);
  triggerStateChange();
}

void PackageMgmtController::packageValidate() {
  if (opcode_ != PKG_VALIDATE) {
    triggerStateChange();
    return;
  }
  const std::string path = packagePath();
  struct stat st;
  int code = 0;
  if (::stat(path.c_str(), &st) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Package %s doesn't exist for validation\n", path.c_str());
    code = 5729;
  } else {
    binary_upload::Digest calculated = {};
    int calcError = 0;
    code = binary_upload::checkHmac(path, pkgHMAC_, calculated, calcError);
    if (code == 5125) {
      // A package that cannot be read now may be readable later: it is kept.
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to calculate the HMAC-SHA1 of the package %s error %d\n",
              path.c_str(), calcError);
    } else if (code == 5126) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "The HMAC-SHA1 of the package is not valid (expected %s, calculated %s)\n",
              binary_upload::toHex(pkgHMAC_).c_str(), binary_upload::toHex(calculated).c_str());
      Remove(path, 1);
    } else {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Package %s is valid, extracting to destination.\n",
              path.c_str());
    }
  }
  if (code != 0) sendXmlResponse(code);
  triggerStateChange();
}
