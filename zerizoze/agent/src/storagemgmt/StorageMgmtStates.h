#pragma once
// The operation states of the "storagemgmt" job. Each owns one opcode: its config()
// lets it run only for that opcode, enter() does the work and sends the one
// "storagemgmt" reply.

#include <cstdint>
#include <functional>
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
  // One step per provider service, each with a new event; a refused step ends the
  // queuing, and the steps already queued are still waited for. The refusal's code,
  // else the wait's result. Heartbeats go out while waiting unless `noHeartbeats`.
  int runServiceSteps(const std::function<int(StorageMgmtService&, AsyncEvent<ExecutionContext>*)>& step,
                      bool noHeartbeats);

  StorageMgmtController* owner_;
  StorageMgmtController::OPCODE opcode_;
};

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
  void giveBack(const std::string& mntpt, const std::vector<std::string>& created);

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

// An operation this agent does not carry out yet: it answers "failed" with 6403.
class UnbuiltOperation : public StorageMgmtState {
 public:
  using StorageMgmtState::StorageMgmtState;
  int operation() override { return 6403; }
  int sendXmlResponse(uint32_t code) override;
};
