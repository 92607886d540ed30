#include "zerizoze/agent/src/storagemgmt/StorageMgmtController.h"

#include <chrono>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

struct OpcodeRow {
  StorageMgmtController::OPCODE op;
  const char* word;
  StorageMgmtController::PROCESSING_STATE state;
  const char* entering;
};

// In the order the request words are compared.
const OpcodeRow kOpcodes[] = {
    {StorageMgmtController::SCANLUNS, "scanluns", StorageMgmtController::SCAN_MAPPED_LUNS,
     "StorageMgmtController: Entering ScanLuns"},
    {StorageMgmtController::REMOVELUNS, "removeluns", StorageMgmtController::REMOVE_MAPPED_LUNS,
     "StorageMgmtController: Entering RemoveLuns"},
    {StorageMgmtController::REMOVEUNMAPPEDLUNS, "removeunmappedluns", StorageMgmtController::REMOVE_UNMAPPED_LUNS,
     "StorageMgmtController: Entering RemoveUnmappedLuns"},
    {StorageMgmtController::CLEANUPSTALEDEVICES, "cleanupstaledevices", StorageMgmtController::CLEANUP_STALE_DEVICES,
     "StorageMgmtController: Entering CleanupStaleDevices"},
    {StorageMgmtController::GETSANPORTS, "getsanports", StorageMgmtController::GET_SAN_PORTS,
     "StorageMgmtController: Entering GetSanPorts"},
    {StorageMgmtController::LOGONISCSITARGET, "logoniscsitarget", StorageMgmtController::LOGON_ISCSI_TARGET,
     "StorageMgmtController: Entering LogonIscsiTarget"},
    {StorageMgmtController::NASMOUNT, "nasmount", StorageMgmtController::NAS_MOUNT,
     "StorageMgmtController: Entering NASMount"},
    {StorageMgmtController::NASMOUNTTEST, "nasmounttest", StorageMgmtController::NAS_MOUNT_TEST,
     "StorageMgmtController: Entering NASMountTest"},
    {StorageMgmtController::NASUNMOUNT, "nasunmount", StorageMgmtController::NAS_UNMOUNT,
     "StorageMgmtController: Entering NASUnmount"},
    {StorageMgmtController::NASEXPORT, "nasexport", StorageMgmtController::NAS_EXPORT,
     "StorageMgmtController: Entering NASExport"},
    {StorageMgmtController::NASUNEXPORTALL, "nasunexportall", StorageMgmtController::NAS_UNEXPORT,
     "StorageMgmtController: Entering NASUnexportall"},
    {StorageMgmtController::PREPAREVOLUMES, "preparevolumes", StorageMgmtController::PREPARE_VOLUMES,
     "StorageMgmtController: Entering PrepareVolumes"},
    {StorageMgmtController::REPLACELUN, "replacelun", StorageMgmtController::REPLACE_LUN,
     "StorageMgmtController: Entering ReplaceLun"},
    {StorageMgmtController::CONVERT2VM, "convertp2v", StorageMgmtController::CONVERT_2VM,
     "StorageMgmtController: Entering Convert2Vm"},
    {StorageMgmtController::CREATELAYOUT2VM, "createlayoutp2v", StorageMgmtController::CREATE_LAYOUT2VM,
     "StorageMgmtController: Entering createLayout2Vm"},
    {StorageMgmtController::VALIDATEP2V, "validatep2v", StorageMgmtController::VALIDATE_P2V,
     "StorageMgmtController: Entering ValidateP2V"},
    {StorageMgmtController::SAPCONFIG, "sap-config", StorageMgmtController::SAP_CONFIG,
     "StorageMgmtController: Entering SapConfig"},
    {StorageMgmtController::SAPRESTORE, "sap-restore", StorageMgmtController::SAP_RESTORE,
     "StorageMgmtController: Entering SapRestore"},
    {StorageMgmtController::SAPGETCERT, "sapgetcert", StorageMgmtController::SAP_GET_CERT,
     "StorageMgmtController: Entering SapGetCert"},
    {StorageMgmtController::SAPPUTCERT, "sapputcert", StorageMgmtController::SAP_PUT_CERT,
     "StorageMgmtController: Entering SapPutCert"},
    {StorageMgmtController::REBOOTPREP, "rebootprep", StorageMgmtController::REBOOT_PREP,
     "StorageMgmtController: Entering RebootPrep"},
    {StorageMgmtController::CONVERT2VMCLEANUP, "convert2vm_cleanup", StorageMgmtController::CONVERT_2VM_CLEANUP,
     "StorageMgmtController: Entering Convert2VmCleanup"},
    {StorageMgmtController::GETVARNEXLIST, "varnexlist", StorageMgmtController::GET_VARNEX_LIST,
     "StorageMgmtController: Entering VarnexOps (varnexlist)"},
    {StorageMgmtController::GETVOLUMEGROUPINFO, "volumegroupinfo", StorageMgmtController::GET_VOLUME_GROUP_INFO,
     "StorageMgmtController: Entering getVolumeGroupInfo_"},
    {StorageMgmtController::GETLVMINFO, "lvminfo", StorageMgmtController::GET_LVM_INFO,
     "StorageMgmtController: Entering getLvmInfo_"},
    {StorageMgmtController::EXECUTESCRIPT, "executescript", StorageMgmtController::EXECUTE_SCRIPT,
     "StorageMgmtController: Entering exeScript_"},
};

const OpcodeRow* rowOf(StorageMgmtController::OPCODE op) {
  for (const OpcodeRow& r : kOpcodes)
    if (r.op == op) return &r;
  return nullptr;
}

const OpcodeRow* rowOfState(StorageMgmtController::PROCESSING_STATE s) {
  for (const OpcodeRow& r : kOpcodes)
    if (r.state == s) return &r;
  return nullptr;
}

bool opcodeUsesLuns(StorageMgmtController::OPCODE op) {
  return op == StorageMgmtController::SCANLUNS || op == StorageMgmtController::REMOVELUNS ||
         op == StorageMgmtController::REMOVEUNMAPPEDLUNS || op == StorageMgmtController::PREPAREVOLUMES ||
         op == StorageMgmtController::REPLACELUN;
}

const char* initErrorText(int code) {
  switch (code) {
    case 5001: return "Invalid XML syntax";
    case 5039: return "Missing opcode";
    case 5040: return "Unknown opcode";
    default: return "Unknown error from StorageMgmtController::init";
  }
}

void sleepPoll() { Clock::sleepFor(std::chrono::milliseconds(StorageMgmtController::kServicePollMs)); }

}  // namespace

const char* StorageMgmtController::opcodeWord(OPCODE op) {
  const OpcodeRow* r = rowOf(op);
  return r ? r->word : "";
}

StorageMgmtController::OPCODE StorageMgmtController::opcodeOf(const std::string& word) {
  for (const OpcodeRow& r : kOpcodes)
    if (word == r.word) return r.op;
  return NONE;
}

StorageMgmtController::PROCESSING_STATE StorageMgmtController::stateOf(OPCODE op) {
  const OpcodeRow* r = rowOf(op);
  return r ? r->state : START;
}

StorageMgmtController::OPCODE StorageMgmtController::opcodeOfState(PROCESSING_STATE s) {
  const OpcodeRow* r = rowOfState(s);
  return r ? r->op : NONE;
}

StorageMgmtController::PROCESSING_STATE StorageMgmtController::nextState(PROCESSING_STATE s) {
  switch (s) {
    case CONVERT_2VM_CLEANUP: return GET_VARNEX_LIST;
    case GET_VARNEX_LIST: return GET_VOLUME_GROUP_INFO;
    case GET_VOLUME_GROUP_INFO: return GET_LVM_INFO;
    case GET_LVM_INFO: return SAP_GET_CERT;
    case SAP_GET_CERT: return SAP_PUT_CERT;
    case SAP_PUT_CERT: return EXECUTE_SCRIPT;
    case EXECUTE_SCRIPT:
    case FINISH_MGMT: return FINISH_MGMT;
    default: return static_cast<PROCESSING_STATE>(static_cast<int>(s) + 1);
  }
}

StorageMgmtController::StorageMgmtController(SessionContext* session) : SessionAgentController(session) {}

StorageMgmtController::~StorageMgmtController() {
  unlockDeviceManager();
  for (StorageMgmtService* s : providerServices_) s->stop();
  while (!providerServices_.empty()) {
    StorageMgmtService* s = providerServices_.front();
    while (!s->IsServiceStopped()) s->waitServiceStopped(std::chrono::milliseconds(StorageMgmtController::kServicePollMs));
    delete s;
    providerServices_.erase(providerServices_.begin());
  }
}

int StorageMgmtController::init(const char* request) {
  int rc = validateInput(request ? request : "", NONE);
  if (rc == 0) rc = BaseController::init(request);
  if (rc == 0) return 0;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "StorageMgmtController : error in input %s", initErrorText(rc));
  sendAgentError(rc, initErrorText(rc));
  return rc;
}

int StorageMgmtController::validateInput(const std::string& request, OPCODE expected) {
  opcode_ = NONE;
  lundescs_.clear();
  targetLun_.clear();
  vscsiCtrlLuns_.clear();
  zjmSanPorts_.clear();

  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  const std::string word = cmd->optValue("opcode", "");
  if (word.empty()) return 5039;
  opcode_ = opcodeOf(word);
  if (opcode_ == NONE) return 5040;
  if (expected != NONE && expected != opcode_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "StorageMgmtController: request opcode %s is not the expected opcode %s", word.c_str(),
            opcodeWord(expected));
    return 5040;
  }

  for (XmlCommand* c = cmd->children; c; c = c->next) {
    if (c->name == "lun" && opcodeUsesLuns(opcode_)) {
      std::string uuid;
      if (!c->findValue("uuid", uuid, nullptr)) continue;
      LunDesc d;
      // The host reads NAA ids in upper-case hex: lower-case digits name the same LUN.
      d.lunUuid = strings::toUpper(uuid);
      d.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
      d.lunScsiId = c->optValue("objectScsiId", "");
      lundescs_.push_back(d);
    } else if (c->name == "targetlun" && opcode_ == REPLACELUN) {
      if (c->findValue("uuid", targetLun_, nullptr)) targetLun_ = strings::toUpper(targetLun_);
    } else if (c->name == "vscsilun" && opcode_ == CLEANUPSTALEDEVICES) {
      std::string v;
      if (c->findValue("vscsilun-cl", v, nullptr)) vscsiCtrlLuns_.push_back(v);
    } else if (c->name == "zjmSanPorts" && opcode_ == CLEANUPSTALEDEVICES) {
      for (XmlCommand* p = c->children; p; p = p->next) {
        SanPortDetails port;
        if (port.fromXml(p) == 0) {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "validateInput: appliance SAN port node %s port %s",
                  port.iporNodeWwn().c_str(), port.iqnOrPortWwn().c_str());
          zjmSanPorts_.push_back(port);
        } else {
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "validateInput: skipping unreadable SAN port %s",
                  p->name.c_str());
        }
      }
    } else if (c->name == "lvm" && opcode_ == GETLVMINFO) {
      std::string vg, lv;
      if (c->findValue("vgName", vg, nullptr) && c->findValue("lvName", lv, nullptr))
        lvmInfoRequest_.push_back("/dev/" + vg + "/" + lv);
    } else if (c->name == "appliance" && opcode_ == REBOOTPREP) {
      applianceIP_ = c->optValue("ip", "");
      if (applianceIP_.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "validateInput: appliance IP not specified.");
    }
  }

  iscsiTarget_ = cmd->optValue("target", "");
  iscsiTargetPortal_ = cmd->optValue("portal", "");
  if (strings::hasShellChars(iscsiTarget_) || strings::hasShellChars(iscsiTargetPortal_)) return 5001;
  // Both go to iscsiadm as arguments: a leading "-" would be read as one of its options.
  if (iscsiTarget_.compare(0, 1, "-") == 0 || iscsiTargetPortal_.compare(0, 1, "-") == 0) return 5001;

  // The ASM credentials change only for a request that passed every check.
  const std::string asmOptions = cmd->optValue("asmoptions", "");
  if (!asmOptions.empty()) {
    PolicyOptionsParser options(asmOptions);
    std::string user, password;
    options.findValue("asmuser", user);
    options.findPasswordValue("asmpassword", password);
    ASMInstance::instance().setCredentials(user, password);
  }

  bIscsiLogoff_ = cmd->optValueBool("logoff", false);
  mountVolumes_ = cmd->optValue("mountVols", "") == "yes";
  permanentUnmap_ = cmd->optValueBool("premanentUnmap", false);
  ignoreDeps_ = cmd->optValueBool("ignoreDependencies", false);
  keepSession_ = cmd->optValueBool("keepSession", false);
  heartBeatEnabled_ = cmd->optValue("sendHeartBeat", "") == "yes";
  if (opcode_ == SAPPUTCERT) {
    certContent_ = cmd->optValue("sapcertpayload", "");
    certName_ = cmd->optValue("sapcertname", "");
  }
  mgmtXml_ = request;
  return 0;
}

int StorageMgmtController::createStates() {
  states_.clear();
  states_.resize(EXECUTESCRIPT + 1);
  states_[SCANLUNS].reset(new ScanMappedLuns(this));
  states_[REMOVELUNS].reset(new RemoveMappedLuns(this));
  states_[REMOVEUNMAPPEDLUNS].reset(new RemoveUnmappedLuns(this));
  states_[CLEANUPSTALEDEVICES].reset(new CleanupStaleDevices(this));
  states_[GETSANPORTS].reset(new GetSanPorts(this));
  states_[LOGONISCSITARGET].reset(new LogonIscsiTarget(this));
  states_[NASMOUNT].reset(new NasMount(this));
  states_[NASMOUNTTEST].reset(new NasMountTest(this));
  states_[NASUNMOUNT].reset(new NasUnmount(this));
  states_[NASEXPORT].reset(new NasExport(this));
  states_[NASUNEXPORTALL].reset(new NasUnexportall(this));
  states_[PREPAREVOLUMES].reset(new PrepareVolumes(this));
  states_[REPLACELUN].reset(new ReplaceLun(this));
  states_[GETVOLUMEGROUPINFO].reset(new GetVolumeGroupInfo(this));
  states_[GETLVMINFO].reset(new GetLvmInfo(this));
  states_[CONVERT2VM].reset(new Convert2Vm(this));
  states_[CREATELAYOUT2VM].reset(new CreateLayout2Vm(this));
  states_[VALIDATEP2V].reset(new ValidateP2V(this));
  states_[SAPCONFIG].reset(new SapConfig(this));
  states_[SAPRESTORE].reset(new SapRestore(this));
  states_[CONVERT2VMCLEANUP].reset(new Convert2VmCleanup(this));
  states_[GETVARNEXLIST].reset(new VarnexOps(this));
  states_[SAPGETCERT].reset(new SapGetCert(this));
  states_[SAPPUTCERT].reset(new SapPutCert(this));
  states_[REBOOTPREP].reset(new RebootPrep(this));
  states_[EXECUTESCRIPT].reset(new ExecuteScript(this));
  return 0;
}

void StorageMgmtController::preProcess() {
  for (ServiceProvider* p : providerList()) {
    if (!p || !p->isServiceSupported(ServiceProvider::STORAGEMGMT)) continue;
    StorageMgmtService* service = nullptr;
    if (p->createStorageMgmtService(&service, getBaseContext()) != 0 || !service) continue;
    if (!startJobService(service, providerName(p))) {
      waitServicesReady(providerServices_, [this](int) { sleepPoll(); });
      failWithoutService(kErrServiceNotStarted);
      return;
    }
    providerServices_.push_back(service);
  }
  waitServicesReady(providerServices_, [this](int) { sleepPoll(); });
  triggerStateChange();
}

void StorageMgmtController::run() {
  switch (processingState_) {
    case START: break;
    case PREPROCESS: preProcess(); break;
    case FINISH_MGMT: finishJob(); break;
    default: runOperation(processingState_); break;
  }
}

void StorageMgmtController::runOperation(PROCESSING_STATE s) {
  const OpcodeRow* r = rowOfState(s);
  if (!r || !states_[r->op]) {
    processExecutionResult(ExecutionResult(COMPLETED, 0));
    return;
  }
  runState(*states_[r->op], r->entering);
}

int StorageMgmtController::lockDeviceManagerShared() {
  if (devicemanagerLocked_) return 0;
  const int rc = vdsManager().lockDeviceManagerShared();
  if (rc == 0) devicemanagerLocked_ = true;
  return rc;
}

int StorageMgmtController::unlockDeviceManager() {
  if (!devicemanagerLocked_) return 0;
  const int rc = vdsManager().unlockDeviceManager();
  if (rc == 0) devicemanagerLocked_ = false;
  return rc;
}
