#include "zerizoze/agent/src/virtualization/HypervisorMountController.h"

#include <fcntl.h>
#include <strings.h>

#include <set>

#include "agentutils/AgentDirs.h"
#include "framework/src/ServiceProvider.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/backup/InbandFile.h"
#include "zerizoze/agent/src/virtualization/HypervisorMountStates.h"

namespace {

const int kMalformed = 5211;

bool sameWord(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

HypervisorMountController::HypervisorMountController(SessionContext* session) : SessionAgentController(session) {}

HypervisorMountController::~HypervisorMountController() {
  stopProviderServices(providerServices_);
  mountVolumes_.reset();
  addRdmLuns_.reset();
  removeRdmLuns_.reset();
  removeVm_.reset();
  getVmDisks_.reset();
  for (auto& f : configFiles_)
    if (f.second) std::fclose(f.second);
  configFiles_.clear();
}

int HypervisorMountController::init(const char* request) {
  int rc = processInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  if (rc != 0) sendAgentError(rc, rc == 5001 ? std::string("Invalid XML syntax") : getQRNErrorMsg(rc));
  return rc;
}

HypervisorMountController::HYPERVISOR_MOUNT_OPTYPE HypervisorMountController::operationFor(const std::string& w) {
  if (sameWord(w, "mount") || sameWord(w, "unmount") || sameWord(w, "clone")) return HypervisorMountService::MOUNT;
  if (sameWord(w, "addrdm")) return HypervisorMountService::ADDRDM;
  if (sameWord(w, "removerdm")) return HypervisorMountService::REMOVERDM;
  if (sameWord(w, "clean")) return HypervisorMountService::CLEAN;
  if (sameWord(w, "getvmdisks")) return HypervisorMountService::GETVMDISKS;
  return HypervisorMountService::UNKNOWNCMD;
}

std::string HypervisorMountController::lunIdOf(const std::string& uuid) {
  const size_t dot = uuid.find('.');
  return dot == std::string::npos ? uuid : uuid.substr(dot + 1);
}

int HypervisorMountController::processInput(const std::string& request) {
  XmlCommandPtr root(XmlCommand::deserialize(request));
  if (!root || root->name != "hypervisor-mount") return kMalformed;
  operation_ = root->optValue("operation", "");
  deleteVm_ = root->optValueBool("deletevm", false);
  powerOn_ = root->optValueBool("poweron", false);
  jobName_ = root->optValue("jobname", "");
  hypOp_ = operationFor(operation_);

  if (hypOp_ == HypervisorMountService::CLEAN) {
    targetVm_ = std::make_shared<VirtualMachine>();
    targetVm_->name = root->optValue("name", "");
    targetVm_->uuid = root->optValue("uniqueid", "");
    targetVm_->username = root->optValue("username", "");
    const std::string secret = root->optValue("password", "");
    std::string clear;
    if (!secret.empty() && EncHelper::decodeDecryptAes256(secret, clear)) targetVm_->password = clear;
    return 0;
  }
  if (hypOp_ == HypervisorMountService::GETVMDISKS) {
    targetVm_ = std::make_shared<VirtualMachine>();
    targetVm_->name = root->optValue("vmname", "");
    targetVm_->uuid = root->optValue("vmuuid", "");
    if (targetVm_->uuid.empty()) return kMalformed;
    parentDisk_ = root->optValueBool("parentdisk", false);
    return 0;
  }
  if (operation_.empty()) return kMalformed;

  std::string vmUuid, vmName, vmPath;
  std::vector<ConfigFileInfo> files;
  for (XmlCommand* c = root->children; c; c = c->next) {
    if (c->name == "hostObject2hyxObject2retoreObjectMappings") {
      for (XmlCommand* m = c->children; m; m = m->next) {
        if (m->name != "objectMapping") continue;
        std::string mapped;
        if (!m->findValue("restoeObjectId", mapped, nullptr)) {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                  "Invalid object mapping found. Continuing with the next mapping");
          continue;
        }
        const std::string backedUp = m->optValue("hostBackupObjectId", mapped);
        lunMaps_.push_back(DiskMapDetails(backedUp, "", mapped));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Received object mappings: Backed-up LUN ID %s Mapped LUN ID %s ",
                backedUp.c_str(), mapped.c_str());
        std::string local;
        if (m->findValue("restoeObjectLocalId", local, nullptr)) {
          lunLocalMaps_.emplace(mapped, local);
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                  "Received Local object mappings: Mapped LUN ID %s local LUN ID %s", mapped.c_str(), local.c_str());
        }
      }
    } else if (c->name == "vmvolumes") {
      for (XmlCommand* v = c->children; v; v = v->next) {
        if (v->name != "vmvolume") continue;
        auto disk = std::make_shared<VirtualDisk>();
        disk->fileName = v->optValue("filename", "");
        disk->volume = v->optValue("name", "");
        disk->bootVolume = sameWord(v->optValue("isbootvmdk", ""), "true");
        disks_.push_back(disk);
      }
    } else if (c->name == "luns") {
      for (XmlCommand* l = c->children; l; l = l->next) {
        if (l->name != "lun") continue;
        const std::string uuid = l->optValue("uuid", "");
        if (uuid.empty()) continue;
        StagingDiskDetails d;
        d.setLunid(lunIdOf(uuid));
        d.setLunIdType(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER);
        rdmLuns_.push_back(d);
      }
    } else if (c->name == "FilesetDesc") {
      const std::string full = c->optValue("fullpath", ""), spec = c->optValue("spec", "");
      if (!full.empty() && !spec.empty())
        soruceVmConfigFile_ = full + (full.back() == '\\' ? "" : "\\") + spec;
    } else if (c->name == "virtualMachine") {
      c->findValue("vmuuid", vmUuid, nullptr);
      c->findValue("vmname", vmName, nullptr);
      c->findValue("vmpath", vmPath, nullptr);
    } else if (c->name == "sending") {
      std::string name, length;
      if (!c->findValue("filename", name, nullptr) || !c->findValue("length", length, nullptr)) continue;
      files.emplace_back(name, c->optValueUInt64("length", 0), c->optValueUInt32("checksum", 0), 0);
    }
  }

  const int rc = receiveConfigFiles(files);
  if (rc != 0) return rc;

  if (vmUuid.empty() && (vmName.empty() || vmPath.empty())) return operation_ == "unmount" ? 0 : kMalformed;
  targetVm_ = std::make_shared<VirtualMachine>();
  targetVm_->name = vmName;
  targetVm_->path = vmPath;
  targetVm_->uuid = vmUuid;
  return 0;
}

int HypervisorMountController::receiveConfigFiles(const std::vector<ConfigFileInfo>& files) {
  if (files.empty()) return 0;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "The number of configuration files to be received: %d ",
          static_cast<int>(files.size()));
  // A second file of a name would be written over the first, which the job keeps under
  // that name: refused before anything is read.
  std::set<std::string> names;
  for (const ConfigFileInfo& f : files)
    if (!names.insert(f.name).second) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open file %s (%s)", f.name.c_str(),
              "announced twice");
      return 5191;
    }
  const std::string job = session_ ? session_->getJobName() : std::string();
  const std::string tmpData = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
  for (const ConfigFileInfo& f : files) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Receiving config file %s, length %llu checksum 0x%x ",
            f.name.c_str(), (unsigned long long)f.length, f.checksum);
    FILE* fp = nullptr;
    const int rc = inband::receiveFile(engine(), f, tmpData, job, fp);
    if (rc != 0) return rc;
    configFiles_.emplace(f.name, fp);
  }
  return 0;
}

int HypervisorMountController::createStates() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Initializing hypervisor controller's internal state objects \n");
  mountVolumes_.reset(new HypervisorMountVolumes(this));
  addRdmLuns_.reset(new HypervisorAddRdmLuns(this));
  removeRdmLuns_.reset(new HypervisorRemoveRdmLuns(this));
  removeVm_.reset(new HypervisorRemoveVm(this));
  getVmDisks_.reset(new HypervisorGetVmDisks(this));
  return 0;
}

HypervisorMountController::PROCESSING_STATE HypervisorMountController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return MOUNT_VOLUME;
    case MOUNT_VOLUME: return ADD_RDM;
    case ADD_RDM: return REMOVE_RDM;
    case REMOVE_RDM: return CLEAN;
    case CLEAN: return GETVMDISKS;
    default: return FINISH;
  }
}

void HypervisorMountController::run() {
  switch (processingState_) {
    case PREPROCESS: preprocess(); break;
    case MOUNT_VOLUME: mountVolumes(); break;
    case ADD_RDM: addRdmLuns(); break;
    case REMOVE_RDM: removeRdmLuns(); break;
    case CLEAN: removeVmFromScvmm(); break;
    case GETVMDISKS: getVMdisks(); break;
    case FINISH: finishProcessing(); break;
    default: break;
  }
}

void HypervisorMountController::preprocess() {
  const int rc = startProviderServices(providerServices_, [this](ServiceProvider& p, HypervisorMountService** service) {
    if (!p.isServiceSupported(ServiceProvider::HYPERVISORMOUNT)) return 1;
    return p.createHypervisorMountService(service, getBaseContext());
  });
  if (rc != 0) {
    updateStatusAndQuit(rc);
    return;
  }
  triggerStateChange();
}

void HypervisorMountController::mountVolumes() { runState(*mountVolumes_, "Entering mountVolumes"); }
void HypervisorMountController::addRdmLuns() { runState(*addRdmLuns_, "Entering addRdmLuns"); }
void HypervisorMountController::removeRdmLuns() { runState(*removeRdmLuns_, "Entering removeRdmLuns"); }
void HypervisorMountController::removeVmFromScvmm() { runState(*removeVm_, "Entering removeVmFromScvmm"); }

void HypervisorMountController::getVMdisks() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "get VMdisks\n");
  runState(*getVmDisks_, "Entering getVmDisks");
}

std::string HypervisorMountController::successReply(const std::string& operation, const VirtualMachine* vm,
                                                    bool vmDeleted, const std::vector<VirtualDiskPtr>& disks) {
  XmlCommand reply("hypervisor-mount", 0u);
  reply.addAttr("value", "OK");
  const bool listing = operation == "getvmdisks";
  if ((listing || operation == "mount" || operation == "clone") && !disks.empty()) {
    XmlCommand* container = new XmlCommand(listing ? "vmvolumes" : "vmObject2HostObjectMappings", 0u);
    for (const VirtualDiskPtr& d : disks) {
      if (!d) continue;
      XmlCommand* e = new XmlCommand(listing ? "vmvolume" : "objectMapping", 0u);
      e->addAttr("name", d->volume);
      e->addAttr("filename", d->fileName);
      e->addAttr("backupfilename", d->sourceFileName);
      e->addAttr("isbootvmdk", d->bootVolume ? "true" : "false");
      e->addAttr("disktype", d->diskType);
      e->addAttr("diskid", d->diskId);
      e->addAttr("controllerid", d->controllerId);
      e->addAttr("controllertype", d->controllerType);
      e->addAttr("controlleridentifier", d->controllerIdentifier);
      container->addChildBack(e);
    }
    reply.addChild(container);
  }
  if (vm) {
    XmlCommand* m = new XmlCommand("virtualMachine", 0u);
    m->addAttr("vmname", vm->name);
    m->addAttr("vmpath", vm->path);
    m->addAttr("vmuuid", vm->uuid);
    m->addAttr("status", vmDeleted ? "deleted" : "running");
    reply.addChild(m);
  }
  return reply.serialize(false);
}

std::string HypervisorMountController::statusReply(int code, const std::string& errorText,
                                                   const std::string& warningText) {
  XmlCommand reply("hypervisor-mount", 0u);
  reply.addAttr("message", getQRNErrorMsg(code));
  reply.addAttr("errorcode", static_cast<int32_t>(code));
  reply.addAttr("value", code != 0 ? "failed" : "OK");
  if (code != 0) {
    reply.addAttr("warningmessage", warningText);
    reply.addAttr("errormessage", errorText);
  }
  return reply.serialize(false);
}

void HypervisorMountController::finishProcessing() {
  const std::string text = successReply(operation_, targetVm_.get(), vmDeleted_, disks_);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "finishProcessing: Sending hypervisor-mount XML response to ZJM engine: %s",
          text.c_str());
  ZjmEngineMessenger* m = engine();
  if (m) {
    m->send(text, nullptr, nullptr, true);
    m->makeOffline(false);
  }
  updateStatusAndQuit(0);
}

void HypervisorMountController::updateStatusAndQuit(ACE_INT32 code) {
  ZjmEngineMessenger* m = engine();
  if (m && m->isOnline()) {
    const std::string text = statusReply(code, code != 0 ? getFullErrorMsg() : std::string(),
                                         code != 0 ? getFullWarningMsg() : std::string());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "HypervisorMountController response xml: %s\n", text.c_str());
    m->send(text, nullptr, nullptr, true);
  }
  SessionAgentController::updateStatusAndQuit(code);
}

std::string HypervisorMountController::getFullErrorMsg() { return combinedErrorText(getErrorMsg(), providerServices_); }

std::string HypervisorMountController::getFullWarningMsg() {
  return combinedWarningText(getWarningMsg(), providerServices_);
}

uint32_t HypervisorMountController::getDataCheckSum(const char* data, uint64_t size) {
  return inband::getDataCheckSum(data, size);
}

uint32_t HypervisorMountController::computeChecksum32(uint32_t size, const uint32_t* buf, uint32_t previous) {
  return inband::computeChecksum32(size, buf, previous);
}
