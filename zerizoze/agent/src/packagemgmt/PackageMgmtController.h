#pragma once
// "packagemgmt": stores application packages sent behind the request, sorted by
// application type and version, and checks stored ones by their HMAC.

#include <cstdint>
#include <string>

#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/upload/BinaryReceiver.h"

class PackageMgmtController : public SessionAgentController {
 public:
  enum OPCODE { PKG_VERSION = 0, PKG_VERSION_ALL = 1, PKG_UPLOAD = 2, PKG_VALIDATE = 3 };
  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    GET_PACKAGE_VERSION = 2,
    GET_PACKAGE_UPLOAD = 3,
    GET_PACKAGE_VALIDATE = 4,
    FINISH_MGMT = 5
  };

  explicit PackageMgmtController(SessionContext* session);

  int init(const char* request) override;
  int createStates() override { return 0; }
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual OPCODE getOpCode() const { return opcode_; }
  virtual std::string getpkgxml() const { return pkgXml_; }
  virtual int sendXmlResponse(int code);
  virtual PROCESSING_STATE getNextState() const;
  virtual int validateInput(const std::string& request);
  virtual void preProcess() { triggerStateChange(); }
  virtual void packageInfo();
  virtual void packageUpload();
  virtual void packageValidate();
  virtual std::string getPackageInfo(const std::string& name);

  // packages folder / apptype / version / filename
  std::string packagePath() const;

 private:
  OPCODE opcode_ = PKG_VERSION;
  PROCESSING_STATE processingState_ = START;
  std::string pkgXml_;
  std::string pkgName_;
  std::string pkgVersion_;
  std::string appType_;
  uint64_t pkgSize_ = 0;
  binary_upload::Digest pkgHMAC_ = {};
};
