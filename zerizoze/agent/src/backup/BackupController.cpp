#include "zerizoze/agent/src/backup/BackupController.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/NASVolumeMap.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Application.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/ConnectorScript.h"
#include "qrn/common/framework/QRNLogger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/backup/BackupAsm.h"
#include "zerizoze/agent/src/backup/BackupStates.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/backup/InbandFile.h"
#include "zerizoze/agent/unix/UserAuthenticator.h"

namespace {

const char* const kPhaseWords[] = {"init", "freeze", "thaw", "fini", "abort"};
const char* const kCustomTypes[] = {"SAPHANA", "SYBASEIQ", "MAXDB", "SYBASEInstance", "SYBASE", "DB2Instance",
                                    "DB2", "MYSQLInstance", "MYSQL", "POSTGRESQLInstance", "POSTGRESQL",
                                    "MARIADBInstance", "MARIADB"};

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }
AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

std::string attr(const XmlCommand& x, const char* name) { return x.optValue(name, ""); }

}  // namespace

namespace backup_options {

bool leadingNumberSet(const std::string& text) {
  return !text.empty() && std::strtol(text.c_str(), nullptr, 10) != 0;
}

uint32_t timeoutSeconds(const std::string& text, uint32_t def) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v > 0 ? static_cast<uint32_t>(std::min<long>(v, INT32_MAX)) : def;
}

uint32_t vgReserve(const std::string& option, uint32_t configured) {
  if (!option.empty()) return static_cast<uint32_t>(std::strtoul(option.c_str(), nullptr, 10));
  return configured >= 1 && configured <= 99 ? configured : 20;
}

}  // namespace backup_options

BackupController::BackupController(SessionContext* session) : SessionAgentController(session) {}

BackupController::~BackupController() {
  stopProviderServices(providerServices_);
  for (auto& f : configFiles_)
    if (f.second) std::fclose(f.second);
  configFiles_.clear();
}

std::string BackupController::masked(const std::string& text) {
  std::string t = JobDispatcher::maskCommandForLog(text);
  for (const char* key : {"sapdbpassword=\"", "zephrapassword=\""}) t = EscapeHelper::maskPassword(t, key, "\"");
  for (const char* key : {"sapdbpassword='", "zephrapassword='"}) t = EscapeHelper::maskPassword(t, key, "'");
  for (const char* key : {"sapdbpassword=", "zephrapassword="}) t = EscapeHelper::maskPassword(t, key, ",");
  return t;
}

namespace {
int refuseNumber(const char* name, const XmlCommand& element) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s=\"%s\" is not an unsigned number", element.name.c_str(), name,
          element.optValue(name, "").c_str());
  return 5001;
}
}  // namespace

int BackupController::init(const char* request) {
  int rc = processInput(request ? request : "");
  if (rc == 0) return BaseController::init(request);
  const char* text = getQRNErrorMsg(rc);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s", "init", text);
  sendAgentError(rc, text);
  return rc;
}

int BackupController::processInput(const std::string& request) {
  if (request.empty()) return 5001;
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  XmlCommand& root = *cmd;
  cse_.init(root.children);

  std::string jobname, level, backuptype, mappedText, nounmap, nounmount;
  const bool hasJob = root.findValue("jobname", jobname, nullptr);
  const bool hasLevel = root.findValue("level", level, nullptr);
  const bool hasType = root.findValue("backuptype", backuptype, nullptr);
  root.findValue("mapped", mappedText, nullptr);
  root.findValue("nounmap", nounmap, nullptr);
  root.findValue("nounmount", nounmount, nullptr);
  // The job name names the job's folder: one plain path component or nothing.
  if (!hasJob || !isJobName(jobname)) return 5006;
  if (!hasLevel) return 5007;
  if (level != "volume") return 5008;
  if (hasType && backuptype != "full" && backuptype != "copy") return 5009;

  // Times and sizes of earlier backups steer the log backup's window and staging size:
  // "-5" would read as a value near 2^64 and "12abc" as 12, so such a request is refused.
  for (const char* a : {"prevdbBeginPit", "prevdbEndPit", "prevlogBeginPit", "prevlogEndPit", "consistencyPoint",
                        "currentBeginPit", "currentEndPit", "currentSnapTime", "prevdbFullDumpDate"})
    if (root.malformedUnsigned(a)) return refuseNumber(a, root);
  for (XmlCommand* e = root.children; e; e = e->next) {
    if (e->name != "prevLogComponents") continue;
    for (XmlCommand* c = e->children; c; c = c->next)
      for (const char* a : {"disksize", "freespace", "usedspace", "dailyaverage"})
        if (c->name == "component" && c->malformedUnsigned(a)) return refuseNumber(a, *c);
  }

  logModelV2_ = root.optValueBool("logModelV2", false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "logModelV2_ = %s", logModelV2_ ? "true" : "false");
  prevDBBeginPit_ = root.optValueUInt64("prevdbBeginPit", 0);
  prevDBEndPit_ = root.optValueUInt64("prevdbEndPit", 0);
  prevLogBeginPit_ = root.optValueUInt64("prevlogBeginPit", 0);
  prevLogEndPit_ = root.optValueUInt64("prevlogEndPit", 0);
  hostConsistencyPit_ = root.optValueUInt64("consistencyPoint", 0);
  curLogBeginPit_ = root.optValueUInt64("currentBeginPit", 0);
  curLogEndPit_ = root.optValueUInt64("currentEndPit", 0);
  curSnapTime_ = root.optValueUInt64("currentSnapTime", 0);
  mongoLogFilePath_ = attr(root, "logFilepath");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "curLogBeginPit_ = %llu curLogEndPit_ = %llu curSnapTime_ = %llu mongoLogFilePath_ = %s",
          (unsigned long long)curLogBeginPit_, (unsigned long long)curLogEndPit_, (unsigned long long)curSnapTime_,
          mongoLogFilePath_.c_str());
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "prevDBBeginPit_ = %llu prevDBEndPit_ = %llu prevLogBeginPit_ = %llu prevLogEndPit_ = %llu, "
          "consistencyPIT = %llu",
          (unsigned long long)prevDBBeginPit_, (unsigned long long)prevDBEndPit_,
          (unsigned long long)prevLogBeginPit_, (unsigned long long)prevLogEndPit_,
          (unsigned long long)hostConsistencyPit_);
  faillogbackupforunsupporteddb_ = root.optValueBool("faillogbackupforunsupporteddb", false);

  const uint64_t fullDump = root.optValueUInt64("prevdbFullDumpDate", 0);
  if (fullDump != 0) {
    time_t then = static_cast<time_t>(fullDump), now = ::time(nullptr);
    std::tm a{}, b{};
    ::localtime_r(&then, &a);
    ::localtime_r(&now, &b);
    if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Previous DB full dump performed on the same day");
      prevDBFullDumpSameDay_ = true;
    }
  }
  std::string appid;
  const bool hasAppId = root.findValue("appid", appid, nullptr);
  // The application id names the staging mount point: one plain path element.
  if (hasAppId && !appid.empty() && !isNameElement(appid)) return 5189;
  if (hasAppId) appid_ = appid;
  backupOrder_ = attr(root, "backuporder");

  std::string asmoptions;
  if (root.findValue("asmoptions", asmoptions, nullptr)) {
    PolicyOptionsParser p(asmoptions);
    std::string user, password;
    p.findValue("asmuser", user);
    p.findPasswordValue("asmpassword", password);
    backup_asm::setCredentials(user, password);
  }
  std::string hostcred;
  if (root.findValue("hostappcredentials", hostcred, nullptr)) {
    PolicyOptionsParser p(hostcred);
    p.findValue("appuser", hostAppUserName_);
    p.findPasswordValue("apppassword", hostAppEncPassword_);
    p.findPasswordValue("appothercredential", hostAppEncOtherCred_);
  }

  policyoptions_ = attr(root, "policyoptions");
  forceoob_ = backup_options::leadingNumberSet(getPolicyOptionValue("forceoobbackup"));
  if (::strcasecmp(attr(root, "opcode").c_str(), "unprotectcleanup") == 0) unprotectApp_ = true;
  const std::string useasm = getPolicyOptionValue("useasm");
  if ((useasm.empty() || useasm == "true") && backup_asm::instanceRunning()) useasm_ = true;
  if (getPolicyOptionValue("forceasm") == "true" && backup_asm::instanceRunning()) useasm_ = true;
  const std::string ausize = getPolicyOptionValue("ausize");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "AU_SIZE: ausize=%s", ausize.c_str());
  // The size goes with this job's staging volumes, not into the daemon's ASM manager,
  // which every backup running at the same time shares.
  int au = 0;
  if (!ausize.empty()) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(ausize.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX)
      au = static_cast<int>(v);
    else
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "AU_SIZE: cannot convert ausize %s, the default allocation unit size is used", ausize.c_str());
  }
  auSize_ = au;
  usegpfs_ = getPolicyOptionValue("usegpfs") == "true";
  const std::string cbt = getPolicyOptionValue("uselvmcbt");
  useLvmCBT_ = cbt == "true" || cbt == "yes";
  const std::string ffd = getPolicyOptionValue("forcefulldbdump");
  forceFullBackup_ = ffd == "true" || ffd == "yes";
  const std::string plvm = getPolicyOptionValue("preferLVMOnSingleDisk");
  if (plvm.empty()) {
    preferLVM_ = config().isEnabled(ConnectorConfig::PREFER_LVM_SINGLEDISK);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "preferLVM connector.conf %s", preferLVM_ ? "true" : "false");
  } else {
    preferLVM_ = plvm == "true";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "preferLVM policyopion %s", preferLVM_ ? "true" : "false");
  }

  if (!cse_.getSuperScriptEnabled()) {
    std::string v;
    if (root.findValue("scriptname", v, nullptr)) scriptName_ = "appid." + v;
    if (root.findValue("authusername", v, nullptr)) authUserName_ = v;
    if (root.findValue("authpassword", v, nullptr)) authEncPassword_ = v;
    scriptInitTimeout_ = backup_options::timeoutSeconds(getPolicyOptionValue("scriptinittimeout"), 120);
    scriptExecPreTimeout_ = backup_options::timeoutSeconds(getPolicyOptionValue("scriptfreezetimeout"), 300);
    scriptExecPostTimeout_ = backup_options::timeoutSeconds(getPolicyOptionValue("scriptunfreezetimeout"), 300);
    scriptFiniTimeout_ = backup_options::timeoutSeconds(getPolicyOptionValue("scriptfinishtimeout"), 60);
    const std::string reserve = getPolicyOptionValue("vgsnapreservespace");
    vgReserve_ = backup_options::vgReserve(
        reserve, reserve.empty() ? config().get<uint32_t>(ConnectorConfig::LVM_SNAP_PERCENT_LV_SIZE) : 0);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "setting vgReserve_ to %d", static_cast<int>(vgReserve_));
  }

  std::string appString;
  std::vector<ConfigFileInfo> files;
  parseChildren(root, appString, files);
  int rc = receiveConfigFiles(files, jobname);
  if (rc != 0) return rc;
  if (backupItems_.empty()) return 5010;

  jobName_ = jobname;
  backupType_ = hasType ? backuptype : "copy";
  mapped_ = mappedText == "yes";
  if (nounmap == "yes") {
    noUnMap_ = true;
    noUnMount_ = nounmount == "yes";
  }
  if (cse_.getSuperScriptEnabled())
    cse_.setEnv("KDR_BACKUPTYPE", backupType_ == "full" ? "app_logtruncate" : "app_nologtruncate");

  uint32_t code = 0;
  enableScriptExecution_ = validateScriptForExecution(code);
  if (enableScriptExecution_) {
    if (code != 0) return static_cast<int>(code);
    if (!authenticateUser()) return 861;
  }
  if (session_) {
    session_->setJobAppString(appString);
    session_->setJobAppKey(appKey_);
    if (hasAppId) session_->setJobAppId(appid);
  }
  return 0;
}

void BackupController::parseChildren(XmlCommand& root, std::string& appString, std::vector<ConfigFileInfo>& files) {
  for (XmlCommand* e = root.children; e; e = e->next) {
    if (e->name == "application") {
      std::string name, type;
      if (!e->findValue("name", name, nullptr) || !e->findValue("type", type, nullptr)) continue;
      std::string listType;
      std::vector<std::string> members, memberPaths;
      for (XmlCommand* c = e->children; c; c = c->next) {
        if (c->name != "exclude" && c->name != "include") continue;
        listType = c->name;
        for (XmlCommand* m = c->children; m; m = m->next) {
          std::string mname;
          if (m->name != "application" || !m->findValue("name", mname, nullptr)) continue;
          members.push_back(mname);
          memberPaths.push_back(attr(*m, "path"));
        }
      }
      appoptions_ = attr(*e, "options");
      const std::string path = attr(*e, "path");
      appString += name;
      appKey_ += SessionContext::appKeyPart(name);
      if (std::find(std::begin(kCustomTypes), std::end(kCustomTypes), type) != std::end(kCustomTypes))
        customApp_ = true;
      BackupItem item;
      item.setName(name);
      item.setType(type);
      item.setOptions(appoptions_);
      item.setId(attr(*e, "id"));
      if (type == "KVMBackup") {
        for (XmlCommand* v = e->children; v; v = v->next) {
          if (v->name != "volume") continue;
          auto info = std::make_shared<BackupItem::VolumeInfo>();
          info->volumeName = attr(*v, "name");
          info->storageDomain = attr(*v, "storagedomain");
          info->friendlyName = info->storageDomain + "/" + info->volumeName;
          info->vmdiskName = attr(*v, "vmdisk");
          info->provisionedSize = attr(*v, "provisionedsize");
          info->actualSize = attr(*v, "actualsize");
          item.getAppVolumes().push_back(info);
        }
      } else if (type == "LVM Volume") {
        item.setVgReserve(vgReserve_);
        const std::vector<std::string> names = getPolicyOptionValuesList("genericlvmscriptname");
        scriptName_ = names.empty() ? std::string() : names.front().substr(0, names.front().find(','));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LVM Volume application script name: %s", scriptName_.c_str());
        scriptsMustExecute_ = true;
        for (XmlCommand* v = e->children; v; v = v->next) {
          if (v->name != "volume") continue;
          auto info = std::make_shared<BackupItem::VolumeInfo>();
          info->volumeName = attr(*v, "lvname");
          info->storageDomain = attr(*v, "vgname");
          info->friendlyName = attr(*v, "friendlyname");
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found application volume name: %s", "processInput",
                  info->volumeName.c_str());
          item.getAppVolumes().push_back(info);
        }
      } else {
        if (!path.empty()) {
          appString += "#" + path;
          appKey_ += "#" + SessionContext::appKeyPart(path);
        }
        item.setCustomApp(attr(*e, "customapp"));
        if (item.getCustomApp()) item.setForceFullDBDump(forceFullBackup_);
        item.setVgReserve(vgReserve_);
        item.setLvmUnprotect(attr(*e, "lvmunprotect"));
        item.setPath(path);
        item.setAppCompUuid(attr(*e, "compuuid"));
        item.setMountpoint(attr(*e, "mountpoint"));
        item.setSubdir(attr(*e, "subdir"));
        item.setUsername(attr(*e, "username"));
        item.setPassword(attr(*e, "password"));
        item.setAppListType(listType);
        item.setAppList(members);
        item.setAppPathList(memberPaths);
        for (XmlCommand* v = e->children; v; v = v->next) {
          if (v->name != "volume") continue;
          NASVolumeMap map;
          map.fromConnectorXmlNode(v);
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding NAS Volume map for path %s\n",
                  map.getJunctionPath().c_str());
          item.addNasVolumeMap(map);
        }
        std::vector<BackupItem> children;
        for (XmlCommand* c = e->children; c; c = c->next) {
          if (c->name != "childApps") continue;
          for (XmlCommand* a = c->children; a; a = a->next) {
            if (a->name != "application") continue;
            BackupItem child;
            child.setName(attr(*a, "name"));
            child.setType(attr(*a, "type"));
            child.setOptions(attr(*a, "options"));
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding child app %s\n", child.getName().c_str());
            children.push_back(child);
          }
        }
        item.setChildItems(children);
      }
      backupItems_.push_back(item);
    } else if (e->name == "metadataconfigfiles") {
      for (XmlCommand* f = e->children; f; f = f->next) {
        if (f->name != "configfile") continue;
        std::string fname, size;
        // Name and size are required: an entry without them announces nothing.
        if (!f->findValue("filename", fname, nullptr) || !f->findValue("size", size, nullptr)) continue;
        files.emplace_back(fname, f->optValueUInt64("size", 0), f->optValueUInt32("checksum", 0),
                           f->optValueUInt32("fileseqnum", 0));
      }
    } else if (e->name == "virtualDisks") {
      for (XmlCommand* d = e->children; d; d = d->next) {
        if (d->name != "virtualDisk") continue;
        LunDesc lun;
        lun.lunUuid = attr(*d, "staginglun");
        lun.lunLocalId = attr(*d, "localId");
        lun.pciSlotNumber = d->optValueUInt32("pciSlotNumber", 0);
        lun.lunIdType = attr(*d, "lunidtype") == "hctl" ? LUNID_TYPE_PCI_HCTL : SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found virtual disk %s with local id %s", lun.lunUuid.c_str(),
                lun.lunLocalId.c_str());
        virtualDisks_.push_back(lun);
      }
    } else if (e->name == "prevLogComponents") {
      for (XmlCommand* c = e->children; c; c = c->next) {
        if (c->name != "component") continue;
        prevLogDiskSize_ = c->optValueUInt64("disksize", 0);
        prevLogFreeSpace_ = c->optValueUInt64("freespace", 0);
        prevLogUsedSpace_ = c->optValueUInt64("usedspace", 0);
        prevLogDailyAverage_ = c->optValueUInt64("dailyaverage", 0);
      }
    }
  }
}

int BackupController::receiveConfigFiles(std::vector<ConfigFileInfo>& files, const std::string& job) {
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(),
                   [](const ConfigFileInfo& l, const ConfigFileInfo& r) { return l.seqno < r.seqno; });
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "The number of configuration files to be received: %d ",
          static_cast<int>(files.size()));
  std::set<std::string> seen;
  for (const ConfigFileInfo& f : files) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Receiving config file %s, length %llu checksum 0x%x ",
            f.name.c_str(), (unsigned long long)f.length, f.checksum);
    // Refused before anything is read: a name we could not store, or one announced twice.
    if (!isPathElement(f.name) || !seen.insert(f.name).second) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open file %s (%s)", f.name.c_str(),
              "not a single file name, or announced twice");
      return 5191;
    }
    FILE* fp = nullptr;
    static const inband::StoreTexts texts = {"Failed to open file %s (%s)", "Failed to write to file %s (%s)"};
    const int rc = inband::receiveFile(engine(), f, dirs().tmpDataDir(), job, fp, &texts);
    if (rc != 0) return rc;
    configFiles_.emplace(f.name, fp);
  }
  return 0;
}

std::string BackupController::getPolicyOptionValue(const std::string& name) const {
  return policyOptionValue(policyoptions_, name);
}

std::vector<std::string> BackupController::getPolicyOptionValuesList(const std::string& name) const {
  std::vector<std::string> values;
  if (!appoptions_.empty()) PolicyOptionsParser(appoptions_).findValue(name, values);
  return values;
}

std::string BackupController::getScriptPath() const { return BaseScript::getScriptPath(scriptName_); }

bool BackupController::validateScriptForExecution(uint32_t& errorcode) {
  errorcode = 0;
  const std::string path = getScriptPath();
  const bool must = scriptsMustExecute_;
  auto ignore = [&]() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring script execution");
    return false;
  };
  if (path.empty()) {
    if (!must) return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script not found");
    errorcode = 5560;
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script not found at %s", path.c_str());
      errorcode = 5560;
    } else {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Cannot stat script %s: %s [%d]", path.c_str(),
              std::strerror(err), err);
      errorcode = 5561;
    }
    return must ? true : ignore();
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script file %s does not have executable permissions",
            path.c_str());
    if (!must) return ignore();
    errorcode = 5562;
    return true;
  }
  // The script must be one that only root, or the account it runs as, could have written.
  if (!mayRunAs(authUserName_, path)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script %s can be changed by a third account: not run",
            path.c_str());
    if (!must) return ignore();
    errorcode = 5562;
    return true;
  }
  return true;
}

bool BackupController::authenticateUser() {
  if (authUserName_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "User credentials not provided. Running quiesce/unquiesce scripts as default user");
    return true;
  }
  std::unique_ptr<UserAuthenticator> auth(UserAuthenticatorFactory::instance().createUserAuthenticator(
      authUserName_, EncHelper::decodeDecryptAes256(authEncPassword_)));
  if (!auth) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Failed to create an authenticator for this backup session. User %s not authenticated, ignoring script "
            "execution",
            authUserName_.c_str());
    return false;
  }
  if (auth->authenticate() == 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "User %s successfully authenticated for script execution",
            authUserName_.c_str());
    return true;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to authenticate user %s (%s), ignoring script execution",
          authUserName_.c_str(), std::strerror(errno));
  return false;
}

int BackupController::invokeScript(ACE_INT32 to, int phase, ScriptExecutionResult& ser) {
  if (!enableScriptExecution_ || getScriptPath().empty()) return 0;
  if (phase < SCRIPT_BACKUP_INIT || phase > SCRIPT_BACKUP_ABORT) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Invalid script personality specified");
    return 1;
  }
  ChildProcess cp;
  cp.setenv("KDR_JOBNAME", jobName_);
  cp.setenv("KDR_APPNAME", session_ ? session_->getJobAppString() : std::string());
  if (!dbpasswd_.empty()) cp.setenv("SRC_USER_PASSWD", dbpasswd_);
  if (!zephrapasswd_.empty()) cp.setenv("ZephraPassword", zephrapasswd_);
  std::vector<std::string> args = {getScriptPath(), kPhaseWords[phase], appid_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // A cancel that comes once the script is on its way ends it (see the executor).
  std::function<bool()> cancelled;
  if (!jobCancelled()) cancelled = [this] { return jobCancelled(); };
  ChildProcessRegistration registration(&cp);
  const std::string password = authEncPassword_.empty() ? std::string() : EncHelper::decodeDecryptAes256(authEncPassword_);
  const int pid = cp.start(argv.data(), authUserName_.empty() ? nullptr : authUserName_.c_str(),
                           password.empty() ? nullptr : password.c_str(), nullptr);
  std::string launched = "Launched script with arguments ";
  for (size_t i = 0; i < args.size(); ++i) launched += "[" + std::to_string(i) + "]=" + args[i] + " ";
  launched += "pid " + std::to_string(pid);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", launched.c_str());
  if (pid < 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, " Script failed to start");
    ser.setErrorText("Script failed to start");
    ser.setErrorCode(161);
    return 161;
  }

  const auto started = std::chrono::steady_clock::now();
  ZjmEngineMessenger* m = engine();
  int exitcode = 0;
  const ScriptRunEnd end = followScript(
      cp, std::chrono::milliseconds(static_cast<int64_t>(std::max(0, to)) * 1000),
      Clock::scaled(std::chrono::milliseconds(120000)),
      [m]() {
        if (m) m->sendHeartBeat("", AgentHeartBeatReqId, true);
      },
      [](const std::string& line) { KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, " Script: %s", line.c_str()); },
      exitcode, cancelled);
  if (end == ScriptRunEnd::NOT_STARTED) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script not started");
    ser.setErrorText("Script not strated");
    ser.setErrorCode(162);
    return 162;
  }
  if (end == ScriptRunEnd::FAILED_TO_START) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, " Script failed to start");
    ser.setErrorText("Script failed to start");
    ser.setErrorCode(161);
    return 161;
  }
  ser.setExecTime(ACE_Time_Value(static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count())));
  if (end == ScriptRunEnd::CANCELLED) {
    const std::string text = "Job cancelled. Terminated script (pid=" + std::to_string(pid) + ")";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", text.c_str());
    ser.setErrorText(text);
    ser.setErrorCode(5140);
    return 5140;
  }
  if (end == ScriptRunEnd::TIMED_OUT) {
    const std::string text = "Script timed out. Terminating script (pid=" + std::to_string(pid) + ")";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", text.c_str());
    ser.setErrorText(text);
    ser.setErrorCode(164);
    return 164;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Script completed successfully. Exit code: %d", exitcode);
  ser.setErrorCode(exitcode);
  return exitcode == 0 ? 0 : 165;
}

std::map<std::string, std::string> BackupController::scriptEnv(const std::string& phase) const {
  return {{"KDR_JOBNAME", jobName_},
          {"KDR_APPNAME", session_ ? session_->getJobAppString() : std::string()},
          {"KDR_PHASE", phase}};
}

int BackupController::executeSuperScript(std::string phase) {
  if (!cse_.getSuperScriptEnabled()) return 0;
  ExecutionResult r = cse_.executeScripts(phase, scriptEnv(phase), engine());
  const int code = r.getErrorCode();
  if (code != 0) sendSuperScriptFailedResponse(code, phase, r.getErrorMsg());
  return code;
}

int BackupController::sendSuperScriptFailedResponse(int err, const std::string& phase, const std::string& scriptError) {
  const char* name = phase == "init" ? "backup-start"
                     : phase == "pre" ? "backup-prepare"
                     : phase == "post" ? "backup-cleanup"
                                       : "backup-finish";
  XmlCommand reply(name, 0u);
  reply.addAttr("value", "failed");
  reply.addAttr("errormessage",
                "Superscript execution failed for '" + phase + "' phase. " + name + ": " + scriptError);
  reply.addAttr("errorcode", static_cast<int32_t>(err));
  const std::string text = reply.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupController: Sending XML response to ZJM engine: %s ",
          masked(text).c_str());
  ZjmEngineMessenger* m = engine();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}

int BackupController::sendPhaseReply(const XmlCommand& reply, unsigned code, const char* logFormat) {
  const std::string text = reply.serialize(false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, logFormat, masked(text).c_str());
  ZjmEngineMessenger* m = engine();
  if (!m) return code == 0 ? -1 : static_cast<int>(code);
  if (code == 0) return m->rsend(text);
  m->setJobEndFlag(true);
  m->send(text, nullptr, nullptr, true);
  return static_cast<int>(code);
}

std::string BackupController::getFullErrorMsg() {
  std::string text = getErrorMsg();
  for (BackupService* s : providerServices_) text += s->getErrorMsg();
  const KdrError& last = KdrError::getLast();
  if (last && !last.msg().empty()) {
    if (text.find(last.msg()) == std::string::npos)
      text += last.msg();
    else
      ENGINE_LOG(QRNLOG_INFO, "%s - Skipping repeated error message %s.", "getFullErrorMsg", last.msg());
  }
  return text;
}

std::string BackupController::getFullWarningMsg() {
  std::string text = getWarningMsg();
  for (BackupService* s : providerServices_) text += s->getWarningMsg();
  return text;
}

std::vector<HostEvent> BackupController::getFullHostEvents() {
  std::vector<HostEvent> events = getHostEvents();
  for (BackupService* s : providerServices_) {
    for (const HostEvent& e : s->getHostEvents()) events.push_back(e);
    s->clearHostEvents();
  }
  clearHostEvents();
  for (const HostEvent& e : vdsManager().getJobEvents(jobName_)) events.push_back(e);
  vdsManager().clearJobEvents(jobName_);
  return events;
}

int BackupController::createStates() {
  initializeServices_.reset(new InitializeServices(this));
  discoverTargets_.reset(new DiscoverBackupTargets(this));
  prepareForZjmSnapshot_.reset(new PrepareForZjmSnapshot(this));
  quiesceForZjmSnapshot_.reset(new QuiesceForZjmSnapshot(this));
  postCommitZjmSnapshot_.reset(new PostCommitZjmSnapshot(this));
  preFinishZjmBackup_.reset(new PreFinishZjmBackup(this));
  gatherAppMetadata_.reset(new GatherAppMetadata(this));
  postSendAppMetadata_.reset(new PostSendAppMetadata(this));
  cleanupMappedVolumes_.reset(new CleanupMappedVolumes(this));
  return 0;
}

BackupController::PROCESSING_STATE BackupController::getNextState() const {
  if (processingState_ >= START && processingState_ <= GATHER_APP_METADATA)
    return static_cast<PROCESSING_STATE>(processingState_ + 1);
  return FINISH_BACKUP;
}

void BackupController::enterState(BaseState& state) {
  ExecutionResult r = state.config();
  if (r.isFailed()) return;
  processExecutionResult(state.enter());
}

void BackupController::run() {
  auto withScript = [this](const char* phase, const char* failure) {
    const int rc = executeSuperScript(phase);
    if (rc == 0) return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, failure, rc);
    updateStatusAndQuit(rc);
    return false;
  };
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case INITIALIZE_SERVICES:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "Initializing provider services with application details of the job");
      enterState(*initializeServices_);
      break;
    case DISCOVER_BACKUP_TARGETS:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Discovering backup targets");
      enterState(*discoverTargets_);
      break;
    case PREPARE_FOR_ZJM_SNAPSHOT:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Preparing for ZJM snapshot\n");
      if (withScript("pre", "BackupController: Executing 'pre' SuperScript failed with %d error. Aborting backup."))
        enterState(*prepareForZjmSnapshot_);
      break;
    case QUIESCE_FOR_ZJM_SNAPSHOT:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Quiesce for ZJM snapshot\n");
      enterState(*quiesceForZjmSnapshot_);
      break;
    case POST_COMMIT_ZJM_SNAPSHOT: enterState(*postCommitZjmSnapshot_); break;
    case PRE_FINISH_ZJM_BACKUP:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Pre finish ZJM backup\n");
      if (withScript("post", "BackupController: Executing 'post' SuperScript failed with %d error. Aborting backup."))
        enterState(*preFinishZjmBackup_);
      break;
    case GATHER_APP_METADATA:
      if (withScript("final", "BackupController: Executing 'final' SuperScript failed with %d error. Aborting backup")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Gather application metadata\n");
        enterState(*gatherAppMetadata_);
        if (ZjmEngineMessenger* m = engine()) m->makeOffline(false);
      }
      break;
    case POST_SEND_APP_METADATA: enterState(*postSendAppMetadata_); break;
    case FINISH_BACKUP: updateStatusAndQuit(0); break;
    case CLEANUP_MAPPED_VOLUMES:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unmounting mapped volumes\n");
      enterState(*cleanupMappedVolumes_);
      break;
    default: break;
  }
}

void BackupController::preProcess() {
  std::vector<ServiceProvider*> providers = providerList();
  const int rc = executeSuperScript("init");
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "BackupController: Executing 'init' SuperScript failed with %d error. Aborting backup.", rc);
    updateStatusAndQuit(rc);
    return;
  }
  for (ServiceProvider* p : providers) {
    if (!p || !p->isServiceSupported(ServiceProvider::BACKUP)) continue;
    BackupService* s = nullptr;
    if (p->createBackupService(&s, getBaseContext()) != 0 || !s) continue;
    s->setAuthUserName(authUserName_);
    if (!authEncPassword_.empty()) s->setAuthPassword(EncHelper::decodeDecryptAes256(authEncPassword_));
    s->setHostAppUserName(hostAppUserName_);
    s->setHostAppPassword(hostAppEncPassword_);
    s->setHostAppOtherCred(hostAppEncOtherCred_);
    if (logModelV2_) s->setQuorvaneGeneration(2);
    s->setPrevDBBeginPit(prevDBBeginPit_);
    s->setPrevDBEndPit(prevDBEndPit_);
    s->setPrevLogBeginPit(prevLogBeginPit_);
    s->setPrevLogEndPit(prevLogEndPit_);
    s->setHostConsistencyPit(hostConsistencyPit_);
    s->setPrevLogDiskSize(prevLogDiskSize_);
    s->setPrevLogFreeSpace(prevLogFreeSpace_);
    s->setPrevLogUsedSpace(prevLogUsedSpace_);
    s->setPrevLogDailyAverage(prevLogDailyAverage_);
    s->setFailLogBackupForUnsupportedDB(faillogbackupforunsupporteddb_);
    s->setPrevDBFullDumpSameDay(prevDBFullDumpSameDay_);
    s->setCurLogBeginPit(curLogBeginPit_);
    s->setCurLogEndPit(curLogEndPit_);
    s->setCurSnapTime(curSnapTime_);
    s->setMongoLogFilePath(mongoLogFilePath_);
    if (!startJobService(s, providerName(p))) {
      waitServicesReady(providerServices_, waitMilliseconds);
      failWithoutService(kErrServiceNotStarted);
      return;
    }
    providerServices_.push_back(s);
  }
  waitServicesReady(providerServices_, waitMilliseconds);
  triggerStateChange();
}

void BackupController::updateStatusAndQuit(ACE_INT32 code) {
  if (code != 0) {
    if (cse_.getSuperScriptEnabled()) {
      const int rc = executeSuperScript("abort");
      if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupController: Executing 'abort' SuperScript failed with %d error.", rc);
        code = rc;
      }
    } else {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupController: Executing abort script");
      ScriptExecutionResult r;
      invokeScript(static_cast<ACE_INT32>(getFiniTimeout()), SCRIPT_BACKUP_ABORT, r);
    }
  }
  SessionAgentController::updateStatusAndQuit(code);
}
