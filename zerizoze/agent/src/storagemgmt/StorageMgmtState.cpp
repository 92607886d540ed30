// The shape every storage-management operation shares, and the operations that only
// ask the device manager: SAN ports, iSCSI logon, volume groups and logical volumes.

#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {
const char* kStagingVgTag = "keldorastagingvg";

}  // namespace

XmlCommand* parsedElement(const std::string& text) {
  if (text.empty()) return nullptr;
  XmlCommand* x = XmlCommand::deserialize(text);
  if (x && x->name.empty()) {
    delete x;
    return nullptr;
  }
  return x;
}

ExecutionResult StorageMgmtState::config() {
  return owner_->getOpCode() == opcode_ ? ExecutionResult(RUNNING, 0) : ExecutionResult(COMPLETED, 0);
}

ExecutionResult StorageMgmtState::enter() {
  const int code = operation();
  const int rc = sendXmlResponse(static_cast<uint32_t>(code));
  return rc != 0 ? ExecutionResult(FAILED, rc) : ExecutionResult(COMPLETED, 0);
}

int StorageMgmtState::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "StorageMgmtState: Sending XML response to the client: %s ");
}

XmlCommand* StorageMgmtState::baseReply(uint32_t code, const char* opcodeWord) const {
  XmlCommand* x = new XmlCommand("storagemgmt", 0u);
  x->addAttr("opcode", opcodeWord ? opcodeWord : StorageMgmtController::opcodeWord(opcode_));
  x->addAttr("value", code == 0 ? "OK" : "failed");
  return x;
}

int StorageMgmtState::send(const XmlCommand& reply, uint32_t code, const char* logFormat) {
  const int rc = owner_->reply(reply, logFormat);
  return rc == 0 && code == 0 ? 0 : 1;
}

std::unique_ptr<XmlCommand> StorageMgmtState::parsedRequest(const char* opName, int severity) const {
  const std::string request = owner_->getMgmtxml();
  std::unique_ptr<XmlCommand> cmd(XmlCommand::deserialize(request));
  if (!cmd)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, static_cast<KELDORA_LOGGER_SEVERITY>(severity), "%s: Failed to parse %s", opName,
            JobDispatcher::maskCommandForLog(request).c_str());
  return cmd;
}

void StorageMgmtState::heartbeat() {
  if (ZjmEngineMessenger* m = owner_->engine()) m->sendHeartBeat("", AgentHeartBeatReqId, true);
}

int StorageMgmtState::runServiceSteps(
    const std::function<int(StorageMgmtService&, AsyncEvent<ExecutionContext>*)>& step, bool noHeartbeats) {
  AsyncEventCompletionCallback<ExecutionContext> events;
  int refused = 0;
  for (StorageMgmtService* s : owner_->getProviderServices()) {
    AsyncEvent<ExecutionContext>* e = events.newAsyncEvent();
    refused = step(*s, e);
    if (refused != 0) {
      // A refused step never completes its event: it must not hold up the wait.
      if (e) e->set(ExecutionContext());
      break;
    }
  }
  const int rc = waitForAsyncEvents(events, false, false, noHeartbeats);
  return refused != 0 ? refused : rc;
}

// ---------------------------------------------------------------------------------------
// GetSanPorts

int GetSanPorts::combine(int fc, int iscsi) {
  if (fc != 0 && fc != 697) return fc;
  if (iscsi != 0 && iscsi != 697) return iscsi;
  return fc == 697 && iscsi == 697 ? 697 : 0;
}

int GetSanPorts::getSanPorts() {
  hbaPorts_.clear();
  iscsiAdapters_.clear();
  const int fc = vdsManager().queryFcHbaPorts(hbaPorts_);
  if (fc != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GetSanPorts::getSanPorts queryFcHbaPorts failed %d", fc);
  else
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found %d hba ports ", static_cast<int>(hbaPorts_.size()));
  int iscsi = 0;
  if (owner_->fetchIscsiAdapters()) {
    iscsi = vdsManager().queryIscsiAdapters(iscsiAdapters_);
    if (iscsi != 0)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GetSanPorts::getSanPorts queryIscsiAdapters failed %d", iscsi);
    else
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found %d iscsi adapters ",
              static_cast<int>(iscsiAdapters_.size()));
  }
  return combine(fc, iscsi);
}

int GetSanPorts::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  if (code != 0) {
    const bool found = !iscsiAdapters_.empty() || !hbaPorts_.empty();
    x->addAttr("value", found ? "partial" : "failed");
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x->addAttr("errorcode", code);
  }
  if (!iscsiAdapters_.empty()) {
    XmlCommand* list = new XmlCommand("IscsiAdapters", 0u);
    for (const IscsiAdapter& a : iscsiAdapters_) {
      std::string text;
      a.saveAsXml(text);
      list->addChild(parsedElement(text));
    }
    x->addChild(list);
  }
  if (!hbaPorts_.empty()) {
    XmlCommand* list = new XmlCommand("HBAPorts", 0u);
    for (const HBAPort& p : hbaPorts_) {
      std::string text;
      p.saveAsXml(text);
      list->addChild(parsedElement(text));
    }
    x->addChild(list);
  }
  return send(*x, code, "GetIscsiAdapters: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// LogonIscsiTarget

int LogonIscsiTarget::logonIscsiTarget() {
  const std::string target = owner_->getIscsiTarget();
  const std::string portal = owner_->getIscsiTargetPortal();
  // Nothing to log on to: refused as a malformed request, never counted a success.
  if (target.empty() || portal.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "LogonIscsiTarget::logonIscsiTarget target or portal missing");
    return 5001;
  }
  const int rc = vdsManager().LogonIscsiTarget(target, portal, owner_->isIscsiLogoff());
  if (rc != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LogonIscsiTarget::logonIscsiTarget LogonIscsiTarget failed %d",
            rc);
  return rc;
}

int LogonIscsiTarget::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  if (code != 0) {
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x->addAttr("errorcode", code);
  }
  const int rc = send(*x, code, "LogonIscsiTarget: Sending XML response to the client: %s ");
  // The job ends with the refusal's own code.
  return code == 5001 ? 5001 : rc;
}

// ---------------------------------------------------------------------------------------
// GetVolumeGroupInfo and GetLvmInfo

void GetVolumeGroupInfo::dropStagingGroups(std::vector<VolumeGroupInfo>& groups) {
  std::vector<VolumeGroupInfo> kept;
  for (const VolumeGroupInfo& g : groups) {
    bool staging = false;
    for (const std::string& t : g.tags) staging = staging || t == kStagingVgTag;
    if (!staging) kept.push_back(g);
  }
  groups.swap(kept);
}

int GetVolumeGroupInfo::getVolumeGroupInfo() {
  vgInfo_.clear();
  const int rc = vdsManager().getVolumeGroupInfo(vgInfo_);
  if (rc != 0) return rc;
  dropStagingGroups(vgInfo_);
  return 0;
}

int GetVolumeGroupInfo::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  if (code != 0) {
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x->addAttr("errorcode", code);
  }
  for (const VolumeGroupInfo& g : vgInfo_) {
    XmlCommand* c = new XmlCommand("volumegroup", 0u);
    c->addAttr("name", g.name);
    c->addAttr("extentsize", g.extentSize);
    c->addAttr("total", g.total);
    c->addAttr("free", g.free);
    x->addChild(c);
  }
  return send(*x, code, "GetVolumeGroupInfo: Sending XML response to the client: %s ");
}

int GetLvmInfo::getLvmInfo() {
  lvmInfo_.clear();
  std::vector<std::string> paths = owner_->getLvmInfoRequest();
  if (paths.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GetLvmInfo::getLvmInfo: no lvms passed in to run a query on\n");
    return 5195;
  }
  return vdsManager().getLvmInfo(paths, lvmInfo_);
}

int GetLvmInfo::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  for (const LvmInfo& l : lvmInfo_) {
    XmlCommand* c = new XmlCommand("lvm", 0u);
    c->addAttr("vgName", l.vgName);
    c->addAttr("lvName", l.lvName);
    c->addAttr("size", l.totalBytes);
    x->addChild(c);
  }
  return send(*x, code, "GetLvmInfo: Sending XML response to the client: %s ");
}
