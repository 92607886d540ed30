#pragma once
// The operation states of the "storagemgmt" job. Each owns one opcode: its config()
// lets it run only for that opcode, enter() does the work and sends the one
// "storagemgmt" reply.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/NasExport.h"
#include "agentutils/NasMountReq.h"
#include "framework/src/BaseAgentController.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/framework/StateEventDispatchers.h"
#include "qrn/common/utils/LvmInfo.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtController.h"

class NFSMountReq;
class SMBMountReq;
class StorageMgmtService;
class XmlCommand;

class StorageMgmtState : public BaseAgentState {
 public:
  StorageMgmtState(StorageMgmtController* owner, StorageMgmtController::OPCODE op)
      : BaseAgentState(owner), owner_(owner), opcode_(op) {}

  StorageMgmtController* getController() override { return owner_; }
  // RUNNING for the state's own opcode, COMPLETED (skipped) otherwise.
  ExecutionResult config() override;
  // operation(), then its reply: FAILED with 1 when the reply failed or said "failed".
  ExecutionResult enter() override;

  virtual int operation() = 0;
  virtual int sendXmlResponse(uint32_t code);

  StorageMgmtController::OPCODE opcode() const { return opcode_; }

 protected:
  // The reply every state starts from: "storagemgmt" with "opcode" and "value".
  XmlCommand* baseReply(uint32_t code, const char* opcodeWord = nullptr) const;
  // Sends the reply, logged with `logFormat` (one "%s"); 0 only when it was sent and
  // `code` is 0.
  int send(const XmlCommand& reply, uint32_t code, const char* logFormat);
  // One heartbeat on the engine messenger; the result does not matter.
  void heartbeat();
  // The validated request parsed again; null, after the line "<opName>: Failed to parse
  // <request>" at `severity`, when it yields no element.
  std::unique_ptr<XmlCommand> parsedRequest(const char* opName, int severity) const;
  // One step per provider service, each with a new event; a refused step ends the
  // queuing, and the steps already queued are still waited for. The refusal's code,
  // else the wait's result. Heartbeats go out while waiting unless `noHeartbeats`.
  int runServiceSteps(const std::function<int(StorageMgmtService&, AsyncEvent<ExecutionContext>*)>& step,
                      bool noHeartbeats);

  StorageMgmtController* owner_;
  StorageMgmtController::OPCODE opcode_;
};

// The element `text` holds, owned by the caller; null when it holds none.
XmlCommand* parsedElement(const std::string& text);

// The LUN list of a "scanluns" or "removeluns" request: every "lun" child with a
// "uuid", with its "localId" ("pci " or "hctl " and an address) and "pciSlotNumber".
std::vector<LunDesc> lunsFromRequest(XmlCommand& root);

class ScanMappedLuns : public StorageMgmtState {
 public:
  explicit ScanMappedLuns(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::SCANLUNS) {}
  int operation() override { return scanLuns(); }
  virtual int scanLuns();
  int sendXmlResponse(uint32_t code) override;
};

class RemoveMappedLuns : public StorageMgmtState {
 public:
  explicit RemoveMappedLuns(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::REMOVELUNS) {}
  ~RemoveMappedLuns() override;
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& msg, ACE_INT32 compId, ACE_INT32 reqId) override;
  void onClose(Messenger* m) override;
  void onTimeOut(Messenger* m, const void* arg) override;
  int operation() override { return removeLuns(); }
  virtual int removeLuns();
  virtual void removeUnmappedLuns();
  int sendXmlResponse(uint32_t code) override;

  bool waiting() const { return preRemoveCompleted; }

 private:
  // Stops watching the connection and the timer.
  void stopWaiting();
  void report(const ExecutionResult& r);

  std::unique_ptr<StateMessengerEventDispatcherT<RemoveMappedLuns>> eventDispatcher;
  Messenger* engineAttached_ = nullptr;
  bool preRemoveCompleted = false;
  std::vector<LunDesc> lunDescList;
};

class RemoveUnmappedLuns : public StorageMgmtState {
 public:
  explicit RemoveUnmappedLuns(StorageMgmtController* c)
      : StorageMgmtState(c, StorageMgmtController::REMOVEUNMAPPEDLUNS) {}
  ExecutionResult enter() override;
  int operation() override { return removeUnmappedLuns(); }
  virtual int removeUnmappedLuns();
  int sendXmlResponse(uint32_t code) override;
};

class CleanupStaleDevices : public StorageMgmtState {
 public:
  explicit CleanupStaleDevices(StorageMgmtController* c)
      : StorageMgmtState(c, StorageMgmtController::CLEANUPSTALEDEVICES) {}
  int operation() override { return cleanupStaleDevices(); }
  virtual int cleanupStaleDevices();
  int sendXmlResponse(uint32_t code) override;
};

class PrepareVolumes : public StorageMgmtState {
 public:
  explicit PrepareVolumes(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::PREPAREVOLUMES) {}
  int operation() override { return prepareVols(); }
  virtual int prepareVols();
  int sendXmlResponse(uint32_t code) override;
};

class ReplaceLun : public StorageMgmtState {
 public:
  explicit ReplaceLun(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::REPLACELUN) {}
  int operation() override { return replaceLun(); }
  virtual int replaceLun();
  int sendXmlResponse(uint32_t code) override;
};

// What the NAS mount and the mount test share: the request's shares and their mounts.
class NasState : public StorageMgmtState {
 public:
  using StorageMgmtState::StorageMgmtState;

  // The shares of the request: 0, 5001, 5204, 5205, 5206, or 697 for a share type this
  // host cannot mount; `prefix` is then the mount-point prefix "nasapp_<prefix>_".
  int readShares(const char* opName, std::string& prefix);
  virtual int mountNFS(const NFSMountReq& req, const std::string& mntpt) = 0;
  virtual int mountSMB(const SMBMountReq& req, const std::string& mntpt) = 0;
  virtual int umountNFS(const std::string& path);
  virtual int umountSMB(const std::string& path);
  // Mounts one share over its protocol: 0 or the mount's last result.
  int mountShare(const NasMountReq& req, const std::string& mntpt);
  int umountShare(const NasMountReq& req, const std::string& path);

  // NFS mount attempts: up to 3, 5 seconds after each failure.
  int nfsAttempts(const NFSMountReq& req, const std::string& mntpt);

  const std::vector<NasMountReq>& requests() const { return requests_; }

 protected:
  std::vector<NasMountReq> requests_;
};

class NasMount : public NasState {
 public:
  explicit NasMount(StorageMgmtController* c) : NasState(c, StorageMgmtController::NASMOUNT) {}
  NasMount(const NasMount&) = delete;
  NasMount& operator=(const NasMount&) = delete;
  int operation() override { return mountNas(); }
  virtual int mountNas();
  int mountNFS(const NFSMountReq& req, const std::string& mntpt) override;
  int mountSMB(const SMBMountReq& req, const std::string& mntpt) override;
  int sendXmlResponse(uint32_t code) override;

  // The SMB option string for `version` (already with its ".0").
  static std::string smbOptions(const SMBMountReq& req, const std::string& version);

 private:
  struct Mounted {
    NasMountReply reply;
    std::string type;
    std::vector<std::string> createdDirs;  // made by this run, deepest first
  };
  // The mount point of a share: 0, or 5207.
  int mountPointFor(const NasMountReq& req, const std::string& prefix, std::string& mntpt,
                    std::vector<std::string>& created);
  // Removes the folders a run made for a mount that is not kept.
  void giveBack(const std::vector<std::string>& created);

  std::vector<Mounted> replies_;
};

class NasMountTest : public NasState {
 public:
  explicit NasMountTest(StorageMgmtController* c) : NasState(c, StorageMgmtController::NASMOUNTTEST) {}
  NasMountTest(const NasMountTest&) = delete;
  NasMountTest& operator=(const NasMountTest&) = delete;
  int operation() override { return mountNas(); }
  virtual int mountNas();
  int mountNFS(const NFSMountReq& req, const std::string& mntpt) override;
  int mountSMB(const SMBMountReq& req, const std::string& mntpt) override;
  virtual int mountIOTest(const std::string& path);
  int sendXmlResponse(uint32_t code) override;

  static std::string smbOptions(const SMBMountReq& req);
};

class NasUnmount : public StorageMgmtState {
 public:
  explicit NasUnmount(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::NASUNMOUNT) {}
  int operation() override { return unmountNas(); }
  virtual int unmountNas();
  virtual int umountDev(const std::string& mountPoint);
  int sendXmlResponse(uint32_t code) override;

  // The mount table the unmount reads (tests point it elsewhere; empty: the system's).
  static std::string& mountTable();

 private:
  std::vector<NasMountReq> requests_;
};

// What the NAS export and unexport share: the "exportvolume" elements of the request.
class NasExportState : public StorageMgmtState {
 public:
  using StorageMgmtState::StorageMgmtState;
  // 0, 5001, 5205, 5206.
  int readVolumes(const char* opName);
  // False while the device manager exports neither over NFS nor over SMB.
  static bool exportsSupported();

 protected:
  std::vector<ExportVolume> requests_;
};

class NasExport : public NasExportState {
 public:
  explicit NasExport(StorageMgmtController* c) : NasExportState(c, StorageMgmtController::NASEXPORT) {}
  int operation() override { return exportShare(); }
  virtual int exportShare();
  int sendXmlResponse(uint32_t code) override;

  // The NFS clients of a volume's rules: the last NFS rule's clients first.
  static std::vector<ExportClient> nfsClients(const std::vector<ExportRule>& rules);

 private:
  std::vector<ExportVolume> replies_;
};

class NasUnexportall : public NasExportState {
 public:
  explicit NasUnexportall(StorageMgmtController* c) : NasExportState(c, StorageMgmtController::NASUNEXPORTALL) {}
  int operation() override { return unexportShare(); }
  virtual int unexportShare();
  int sendXmlResponse(uint32_t code) override;
};

class GetSanPorts : public StorageMgmtState {
 public:
  explicit GetSanPorts(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::GETSANPORTS) {}
  int operation() override { return getSanPorts(); }
  virtual int getSanPorts();
  int sendXmlResponse(uint32_t code) override;

  // The operation's result from the FC and the iSCSI query results.
  static int combine(int fc, int iscsi);

 private:
  std::vector<IscsiAdapter> iscsiAdapters_;
  std::vector<HBAPort> hbaPorts_;
};

class LogonIscsiTarget : public StorageMgmtState {
 public:
  explicit LogonIscsiTarget(StorageMgmtController* c)
      : StorageMgmtState(c, StorageMgmtController::LOGONISCSITARGET) {}
  int operation() override { return logonIscsiTarget(); }
  virtual int logonIscsiTarget();
  int sendXmlResponse(uint32_t code) override;
};

class GetVolumeGroupInfo : public StorageMgmtState {
 public:
  explicit GetVolumeGroupInfo(StorageMgmtController* c)
      : StorageMgmtState(c, StorageMgmtController::GETVOLUMEGROUPINFO) {}
  int operation() override { return getVolumeGroupInfo(); }
  virtual int getVolumeGroupInfo();
  int sendXmlResponse(uint32_t code) override;

  // The groups without the agent's own staging groups, in their order.
  static void dropStagingGroups(std::vector<VolumeGroupInfo>& groups);

 private:
  std::vector<VolumeGroupInfo> vgInfo_;
};

class GetLvmInfo : public StorageMgmtState {
 public:
  explicit GetLvmInfo(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::GETLVMINFO) {}
  int operation() override { return getLvmInfo(); }
  virtual int getLvmInfo();
  int sendXmlResponse(uint32_t code) override;

 private:
  std::vector<LvmInfo> lvmInfo_;
};

// "executescript": a script of the agent's scripts folder, run by the job's script
// executor, optionally as a named user.
class ExecuteScript : public StorageMgmtState {
 public:
  explicit ExecuteScript(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::EXECUTESCRIPT) {}
  int operation() override { return exeScriptUtil(); }
  // Nothing in this operation adds an error text: the reply's "errormessage" is empty.
  virtual std::string getErrorMsg() const { return errorMsg; }
  virtual int exeScript(const std::string& scriptName, const std::string& userName, const std::string& password);
  virtual int exeScriptUtil();
  int sendXmlResponse(uint32_t err) override;

  // How long one run may last before it is ended.
  static constexpr unsigned kScriptLimitSeconds = 3600;

 private:
  int32_t execErrorCode = 0;
  std::string errorMsg;
};

// "sapgetcert": the host certificate served to the SAP integration.
class SapGetCert : public StorageMgmtState {
 public:
  explicit SapGetCert(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::SAPGETCERT) {}
  int operation() override { return getHostCert(); }
  int getHostCert();
  int sendXmlResponse(uint32_t result) override;

 private:
  std::string certContent_;
};

// "sapputcert": a trusted certificate written into the agent's trust store.
class SapPutCert : public StorageMgmtState {
 public:
  explicit SapPutCert(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::SAPPUTCERT) {}
  int operation() override { return putHostCert(); }
  int putHostCert();
  int sendXmlResponse(uint32_t result) override;

  // True when `text` holds one or more PEM certificates and nothing else.
  static bool isPemCertificates(const std::string& text);
  // Names the agent's own certificate, key, request and trust-anchor files carry.
  static bool isAgentCertFile(const std::string& name);
};

// The folders of the certificate exchange: the "CertificateFile" folder when set, else
// the agent's own certificate store or trust store.
std::string sapCertStore();
std::string sapTrustStore();

// The outcome of one helper-script run: how it ended, its exit code (or signal) and
// its output (of a long one, its start and its end).
struct HelperScriptRun {
  enum End { EXITED, TIMED_OUT, NOT_STARTED, FAILED_TO_START } end = NOT_STARTED;
  int exitcode = 0;
  bool signaled = false;  // exitcode is the number of the signal that ended it
  int pid = 0;
  std::string output;
};
// Runs `argv` (argv[0] the program) directly as the agent's user with the agent's
// environment plus `env`, output and errors joined, input an open pipe; registered for
// shutdown while it runs and ended once it has run `limitSeconds` (scaled by the clock).
// `started` hears the pid once it runs.
HelperScriptRun runHelperScript(char* const argv[], const std::map<std::string, std::string>& env,
                                unsigned limitSeconds, const std::function<void(int)>& started);

// What "sap-config" and "sap-restore" share: the script table, the parameters of the
// "arguments" children (passwords through the environment), the run and its reply.
class SapScriptState : public StorageMgmtState {
 public:
  struct Texts {
    const char* opName;        // "sapConfig"
    const char* opening;       // "SapConfig: SAP Auto Configuration"
    const char* missing;       // "... script %s file does not exists"
    const char* kind;          // "Sap Auto Config" (in the status lines)
    const char* launched;      // "Launched Sap DB config script "
    const char* maskedParam;   // "%s: Adding Sap DB params %s=*******"
    const char* replyLog;      // "SapConfig: Sending XML response to the client: %s "
    std::vector<const char*> envNames;  // passwords: through the environment only
    bool chapUserLine;                   // "CHAPUsername" has a log line of its own
    uint32_t missingCode, failedCode;
  };

  SapScriptState(StorageMgmtController* c, StorageMgmtController::OPCODE op, const Texts& texts)
      : StorageMgmtState(c, op), texts_(texts) {}
  SapScriptState(const SapScriptState&) = delete;
  SapScriptState& operator=(const SapScriptState&) = delete;

  int sendXmlResponse(uint32_t err) override;
  // The script path for the request's attributes.
  virtual std::string scriptPath(const XmlCommand& root) const = 0;

  // The argument texts, environment and every password value of the request's
  // "arguments" children.
  void readArguments(const XmlCommand& root, std::vector<std::string>& args, std::map<std::string, std::string>& env,
                     std::vector<std::string>& secrets) const;
  // Replaces `orig` by `newsub` in `source`, searching on behind each inserted text.
  static void replaceSubstr(std::string& source, const std::string& orig, const std::string& newsub,
                            bool replaceFirstOccurenceOnly);

  uint32_t scriptErrorCode() const { return scriptErrorCode_; }

 protected:
  int runScript();

  Texts texts_;
  uint32_t scriptErrorCode_ = 0;
};

class SapConfig : public SapScriptState {
 public:
  explicit SapConfig(StorageMgmtController* c);
  int operation() override { return sapConfig(); }
  virtual int sapConfig() { return runScript(); }
  std::string scriptPath(const XmlCommand& root) const override;
};

class SapRestore : public SapScriptState {
 public:
  explicit SapRestore(StorageMgmtController* c);
  int operation() override { return sapRestore(); }
  virtual int sapRestore() { return runScript(); }
  std::string scriptPath(const XmlCommand& root) const override;
  // The reply, then the pause that holds the job.
  int sendXmlResponse(uint32_t err) override;
};

// "rebootprep": the agent's reboot-preparation script with the appliance's address.
class RebootPrep : public StorageMgmtState {
 public:
  explicit RebootPrep(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::REBOOTPREP) {}
  int operation() override { return rebootPrep(); }
  virtual int rebootPrep();
  int sendXmlResponse(uint32_t err) override;

 private:
  uint32_t scriptErrorCode_ = 0;
};

// "varnexlist": the masking sets, one ".txt" file each in the agent's varnex folder.
class VarnexOps : public StorageMgmtState {
 public:
  explicit VarnexOps(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::GETVARNEXLIST) {}
  ExecutionResult enter() override;
  int operation() override { return 0; }
  virtual int sendVarnexScripts();

  // The names of the masking sets in `dir`, sorted without regard to case.
  static std::vector<std::string> maskingSets(const std::string& dir);
};

// "convertp2v": the conversion parameters handed to every service.
class Convert2Vm : public StorageMgmtState {
 public:
  explicit Convert2Vm(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::CONVERT2VM) {}
  int operation() override { return convert2Vm(); }
  virtual int convert2Vm();
  int sendXmlResponse(uint32_t err) override;
};

// "validatep2v": nothing to check on this host.
class ValidateP2V : public StorageMgmtState {
 public:
  explicit ValidateP2V(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::VALIDATEP2V) {}
  int operation() override { return validateP2V(); }
  virtual int validateP2V() { return 0; }
  int sendXmlResponse(uint32_t err) override;

 private:
  std::string conversionResults_;
};

// "createlayoutp2v": the layout file received in-band, stored in the job's folder and
// handed to every service with the request's disk map.
class CreateLayout2Vm : public StorageMgmtState {
 public:
  explicit CreateLayout2Vm(StorageMgmtController* c) : StorageMgmtState(c, StorageMgmtController::CREATELAYOUT2VM) {}
  int operation() override { return CreateLayoutInVm(); }
  virtual int CreateLayoutInVm();
  int sendXmlResponse(uint32_t err) override;
  // 0 with the stored file's path, or 5190, 5033, 5034, 5035, 5191, 5036.
  virtual int getLayoutXmlFile(const XmlCommand* fileinfo, const std::string& jobName,
                               std::string& layoutXmlFilePath);

 private:
  // Read back only once every step that holds it has ended.
  std::string diskMaps_;
};

// "convert2vm_cleanup": the conversion's clean-up step on every service.
class Convert2VmCleanup : public StorageMgmtState {
 public:
  explicit Convert2VmCleanup(StorageMgmtController* c)
      : StorageMgmtState(c, StorageMgmtController::CONVERT2VMCLEANUP) {}
  int operation() override { return convert2Vm(); }
  virtual int convert2Vm();
  int sendXmlResponse(uint32_t err) override;
};
