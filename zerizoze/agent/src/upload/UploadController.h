#pragma once
// "upload-start": receives a trusted certificate, or a new agent package that an
// upgrader copy of this program then installs in place.

#include <cstdint>
#include <string>

#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/upload/BinaryReceiver.h"

class UploadController : public SessionAgentController {
 public:
  enum PROCESSING_STATE { START = 0, RECEIVE_BINARY = 1, FINISH = 2 };
  // A package upload while an earlier one is still being installed ("Object or resource
  // busy").
  static const int kUpgradePending = 1405;

  explicit UploadController(SessionContext* session);

  int init(const char* request) override;
  int createStates() override { return 0; }
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual PROCESSING_STATE getNextState() const;
  virtual int processInput(const std::string& request);
  virtual void receiveBinary();
  virtual int sendXmlResponse(int code);

  // The upgrade thread: copies this program to "upgrader_<name>" beside it and starts
  // the copy's "upgrade" personality for the package (the upgrader's own copy of it).
  // Always 0.
  static int upgradeFunction(const std::string& packagePath);

 private:
  void refuseWhileUpgradePending();

  PROCESSING_STATE processingState_ = START;
  std::string version_;
  std::string hotfix_;
  std::string filename_;
  binary_upload::Digest hmac_ = {};
  std::string components_;
  uint64_t size_ = 0;
};
