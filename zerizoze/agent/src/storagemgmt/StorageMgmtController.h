#pragma once
// "storagemgmt": one storage-housekeeping operation per connection. The controller
// validates the request once, starts the providers' storage-management services and
// walks a fixed list of operation states; only the state that owns the request's
// opcode runs and answers.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/config/SanPortDetails.h"
#include "zerizoze/agent/src/SessionController.h"

class StorageMgmtService;
class StorageMgmtState;

class StorageMgmtController : public SessionAgentController {
 public:
  enum OPCODE {
    NONE = 0,
    SCANLUNS = 1,
    REMOVELUNS = 2,
    REMOVEUNMAPPEDLUNS = 3,
    CLEANUPSTALEDEVICES = 4,
    GETSANPORTS = 5,
    LOGONISCSITARGET = 6,
    NASMOUNT = 7,
    NASMOUNTTEST = 8,
    NASUNMOUNT = 9,
    NASEXPORT = 10,
    NASUNEXPORTALL = 11,
    PREPAREVOLUMES = 12,
    REPLACELUN = 13,
    CONVERT2VM = 14,
    CREATELAYOUT2VM = 15,
    VALIDATEP2V = 16,
    SAPCONFIG = 17,
    SAPRESTORE = 18,
    CONVERT2VMCLEANUP = 19,
    GETVOLUMEGROUPINFO = 20,
    GETLVMINFO = 21,
    GETVARNEXLIST = 22,
    SAPGETCERT = 23,
    SAPPUTCERT = 24,
    REBOOTPREP = 25,
    EXECUTESCRIPT = 26,
  };

  enum PROCESSING_STATE {
    START = 0,
    PREPROCESS = 1,
    SCAN_MAPPED_LUNS = 2,
    REMOVE_MAPPED_LUNS = 3,
    REMOVE_UNMAPPED_LUNS = 4,
    CLEANUP_STALE_DEVICES = 5,
    GET_SAN_PORTS = 6,
    LOGON_ISCSI_TARGET = 7,
    NAS_MOUNT = 8,
    NAS_MOUNT_TEST = 9,
    NAS_UNMOUNT = 10,
    NAS_EXPORT = 11,
    NAS_UNEXPORT = 12,
    PREPARE_VOLUMES = 13,
    REPLACE_LUN = 14,
    CONVERT_2VM = 15,
    CREATE_LAYOUT2VM = 16,
    VALIDATE_P2V = 17,
    SAP_CONFIG = 18,
    SAP_RESTORE = 19,
    REBOOT_PREP = 20,
    CONVERT_2VM_CLEANUP = 21,
    GET_VOLUME_GROUP_INFO = 22,
    GET_LVM_INFO = 23,
    GET_VARNEX_LIST = 24,
    SAP_GET_CERT = 25,
    SAP_PUT_CERT = 26,
    EXECUTE_SCRIPT = 27,
    FINISH_MGMT = 28,
  };

  // The request word of an opcode ("" for NONE), and the opcode of a word (NONE when
  // it is none of the 26).
  static const char* opcodeWord(OPCODE op);
  static OPCODE opcodeOf(const std::string& word);
  // The state that runs an opcode, and the opcode a state runs (NONE for the others).
  static PROCESSING_STATE stateOf(OPCODE op);
  static OPCODE opcodeOfState(PROCESSING_STATE s);
  // The walk: the state after `s`.
  static PROCESSING_STATE nextState(PROCESSING_STATE s);

  explicit StorageMgmtController(SessionContext* session);
  ~StorageMgmtController() override;

  int init(const char* request) override;
  int createStates() override;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual std::vector<StorageMgmtService*>& getProviderServices() { return providerServices_; }
  virtual std::vector<LunDesc>& getLundescs() { return lundescs_; }
  virtual std::vector<std::string>& getVscsiCtrlLuns() { return vscsiCtrlLuns_; }
  virtual std::vector<SanPortDetails>& getZjmSanPorts() { return zjmSanPorts_; }
  virtual std::string getIscsiTarget() const { return iscsiTarget_; }
  virtual std::string getIscsiTargetPortal() const { return iscsiTargetPortal_; }
  virtual bool isIscsiLogoff() const { return bIscsiLogoff_; }
  virtual std::string getTargetLun() const { return targetLun_; }
  virtual std::string getCertContent() const { return certContent_; }
  virtual std::string getCertName() const { return certName_; }
  virtual std::string getApplianceIP() const { return applianceIP_; }
  virtual OPCODE getOpCode() const { return opcode_; }
  virtual std::string getMgmtxml() const { return mgmtXml_; }
  virtual bool fetchIscsiAdapters() const { return bFetchIscsi_; }
  virtual bool mountVolumes() const { return mountVolumes_; }
  virtual bool heartBeatEnabled() const { return heartBeatEnabled_; }
  virtual bool permanentUnmap() const { return permanentUnmap_; }
  virtual bool ignoreDeps() const { return ignoreDeps_; }
  virtual bool keepSession() const { return keepSession_; }
  virtual int lockDeviceManagerShared();
  virtual int unlockDeviceManager();
  // 0, 5001, 5039 or 5040; `expected` is the opcode a waiting state accepts (NONE: any).
  virtual int validateInput(const std::string& request, OPCODE expected);
  virtual std::vector<std::string>& getLvmInfoRequest() { return lvmInfoRequest_; }
  virtual PROCESSING_STATE getNextState() const { return nextState(processingState_); }
  virtual void preProcess();

  PROCESSING_STATE processingState() const { return processingState_; }
  bool deviceManagerLocked() const { return devicemanagerLocked_; }

  // For the states' replies: serialised with the declaration, logged with `logFormat`
  // (one "%s"), sent; 0 when sent.
  int reply(const XmlCommand& x, const char* logFormat) { return sendReply(x, logFormat); }
  using SessionAgentController::engine;

  // How long the readiness and stop polls of the services sleep (scaled by the clock).
  static constexpr int kServicePollMs = 2000;

 private:
  void runOperation(PROCESSING_STATE s);

  OPCODE opcode_ = NONE;
  PROCESSING_STATE processingState_ = START;
  std::string mgmtXml_;
  std::vector<LunDesc> lundescs_;
  std::vector<std::string> vscsiCtrlLuns_;
  std::vector<SanPortDetails> zjmSanPorts_;
  std::vector<std::string> lvmInfoRequest_;
  std::string iscsiTarget_;
  std::string iscsiTargetPortal_;
  std::string targetLun_;
  std::string certContent_;
  std::string certName_;
  std::string applianceIP_;
  bool bIscsiLogoff_ = false;
  bool bFetchIscsi_ = true;
  bool mountVolumes_ = false;
  bool permanentUnmap_ = false;
  bool ignoreDeps_ = false;
  bool keepSession_ = false;
  bool devicemanagerLocked_ = false;
  bool heartBeatEnabled_ = false;
  // One state per operation, indexed by opcode (index 0 unused).
  std::vector<std::unique_ptr<StorageMgmtState>> states_;
  std::vector<StorageMgmtService*> providerServices_;
};
