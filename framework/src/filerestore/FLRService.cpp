#include "framework/src/filerestore/FLRService.h"

#include <ace/Thread.h>

#include <fstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/filerestore/BrowseCommandHandler.h"
#include "framework/src/filerestore/SendFileHandler.h"
#include "framework/src/managedservices/FileLevelOperations.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/VolumeId.h"

#define FLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

FLRService::FLRService(JobSession* session, RestoreService::RESTORE_OPTYPE op) : BaseService(session), op_(op) {}

FLRService::~FLRService() = default;

std::string FLRService::masked(const std::string& text) const {
  return masker_ ? masker_(text) : EscapeHelper::maskPassword(text, "password=\"", "\"");
}

int FLRService::close(u_long flags) {
  const int rc = BaseService::close(flags);
  markStopped();
  return rc;
}

int FLRService::svc() {
  reactor_.owner(ACE_Thread::self());
  {
    JobSession::Registration registration(sessionContext_);
    isReady_ = true;
    FLOG(KELDORA_INFO, " Begin eventloop ( ServiceType:%s )\n", serviceType());
    runQueuedOperations(ACE_Time_Value(10, 0));
    FLOG(KELDORA_INFO, " End eventloop ( ServiceType:%s )\n", serviceType());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Queued steps

int FLRService::initializeFileLevelRestore(const std::string&, std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                           std::map<std::string, FILE*> configFiles,
                                           AsyncEvent<ExecutionContext>& event, ZjmEngineMessenger* messenger) {
  FLOG(KELDORA_INFO, "initializeFileLevelRestore: Queueing async request\n");
  volumeSets_ = std::move(volumeSets);
  configFiles_ = std::move(configFiles);
  messenger_ = messenger;
  const int rc = enqueueRequest(new InitializeFileLevelRestore_MO(event, this));
  return rc < 0 ? rc : 0;
}

int FLRService::queueBrowse(const char* step, const std::string& command, AsyncEvent<ExecutionContext>& event,
                            RestoreFileBrowseCommandHandler* handler) {
  FLOG(KELDORA_INFO, "%s: Queuing async request\n", step);
  const int rc = enqueueRequest(
      new RestoreFileBrowseCommandHandler_MO(event, this, XmlCommand::deserialize(command), handler));
  return rc < 0 ? rc : 0;
}

int FLRService::restoreFileGetDirInfo(const std::string& command, AsyncEvent<ExecutionContext>& event) {
  return queueBrowse("restoreFileGetDirInfo", command, event,
                     new RestoreFileBrowseGetDirInfoHandler(volumeSets_, messenger_, this));
}

int FLRService::restoreFileGetSummary(const std::string& command, AsyncEvent<ExecutionContext>& event) {
  return queueBrowse("restoreFileGetSummary", command, event,
                     new RestoreFileBrowseGetSummaryHandler(volumeSets_, messenger_, this));
}

int FLRService::restoreFileDownload(const std::string& command, AsyncEvent<ExecutionContext>& event) {
  return queueBrowse("restoreFileDownload", command, event,
                     new RestoreFileBrowseSendFileHandler(volumeSets_, messenger_, this));
}

int FLRService::initializeFileLevelRestore_Impl(std::shared_ptr<ExecutionResult>) {
  XmlCommand x("restore-file-start", 0u);
  x.addAttr("value", "OK");
  return messenger_ ? messenger_->send(x.serialize(false), nullptr, nullptr, true) : -1;
}

int FLRService::restoreFileBrowseCommandHandler_Impl(std::shared_ptr<ExecutionResult>,
                                                     RestoreFileBrowseCommandHandler* handler, XmlCommand* command) {
  if (!handler || !command) return 1;
  std::string errorText;
  const int rc = handler->processCommand(*command, errorText);
  if (rc != 0) {
    FLOG(KELDORA_WARN, "The %s command failed with %d %s", handler->getCommandName(), rc, errorText);
    return rc;
  }
  XmlCommand* reply = nullptr;
  handler->getCommandResponse(&reply);
  if (!reply) return 1;
  XmlCommandPtr owned(reply);
  return messenger_ ? messenger_->send(owned->serialize(false), nullptr, nullptr, true) : -1;
}

// ---------------------------------------------------------------------------------------
// Recovery request

int FLRService::initializeFileLevelRecovery(const std::vector<std::string>& volumeMaps, const std::string& recoveryXml,
                                            AsyncEvent<ExecutionContext>& event, ZjmEngineMessenger* messenger) {
  const char* me = "initializeFileLevelRecovery";
  XmlCommandPtr x(XmlCommand::deserialize(recoveryXml));
  if (!x || x->name.empty()) {
    FLOG(KELDORA_WARN, "%s: Failed to deserialize %s", me, masked(recoveryXml));
    return 1;
  }
  if (!strings::iequals(x->name, "recoverfiles")) {
    FLOG(KELDORA_WARN, "%s: Expected %s but xml node is %s", me, "recoverfiles", x->name);
    return 1;
  }
  targetDir_ = x->optValue("targetdir", "");
  conflict_ = x->optValueBool("skip", false) ? Skip : x->optValueBool("overwrite", false) ? Overwrite : RenameRecovered;
  appType_ = x->optValue("type", "");
  bKeepDirectoryStructure_ = targetDir_.empty() ? true : x->optValueBool("keepdirectory", false);
  recoveryEntries_.clear();
  for (XmlCommand* c = x->children; c; c = c->next) {
    if (!strings::iequals(c->name, "entry")) continue;
    RecoveryEntry e;
    e.source = c->optValue("name", "");
    e.targetFileName = c->optValue("targetname", "");
    e.type = c->optValueBool("isdirectory", false) ? EntryDirectory : EntryFile;
    recoveryEntries_.push_back(e);
  }
  for (const std::string& text : volumeMaps) {
    XmlCommandPtr v(XmlCommand::deserialize(text));
    if (!v || v->name.empty()) continue;
    std::string list = v->optValue("mountedmountpoints", "");
    if (list.empty()) list = v->optValue("mountedmountpoint", "");
    if (list.empty()) {
      FLOG(KELDORA_WARN, "%s: No mount points or drive letters available for a mounted volume", me);
      return 1;
    }
    list = list.substr(0, list.find(','));
    if (appType_ == "VMBackup") {
      FLOG(KELDORA_INFO, "%s: Processing mounted volumes for VM applications", me);
      mountedVolumes_.push_back(list);
    } else if (appType_ == "CIFS" && targetDir_.empty()) {
      FLOG(KELDORA_WARN, "%s: CIFS applications cannot be recovered to their original location", me);
      sendXmlResponse(messenger, 5637);
      return 5637;
    } else if (appType_ != "FileSystem" && appType_ != "CIFS") {
      FLOG(KELDORA_WARN, "%s: Unsupported application type %s. Cannot process mounted volumes for this application",
           me, appType_);
      setWarningMsg("Application type " + appType_ + " is not supported");
      sendXmlResponse(messenger, 5636);
      return 5636;
    } else {
      FLOG(KELDORA_INFO, "%s: Processing mounted volumes for Filesystem applications", me);
      mountPointMap_[v->optValue("backedupmountpoint", "")] = v->optValue("mountedmountpoint", "");
    }
  }
  messenger_ = messenger;
  FLOG(KELDORA_INFO, "%s: Queueing async request\n", me);
  const int rc = enqueueRequest(new InitializeFileRecovery_MO(event, this));
  return rc < 0 ? rc : 0;
}

int FLRService::initializeFileRecovery_Impl(std::shared_ptr<ExecutionResult>) {
  FLOG(KELDORA_INFO, "Processing file list for recovery to target dir %s", targetDir_);
  int code;
  try {
    code = doRecovery();
  } catch (const std::exception& e) {
    FLOG(KELDORA_WARN, "%s: Exception during recovery: %s", "initializeFileRecovery_Impl", e.what());
    setErrorMsg(std::string("Exception during recovery: ") + e.what());
    code = 5590;
  }
  sendXmlResponse(static_cast<unsigned>(code));
  return code;
}

int FLRService::sendXmlResponse(ZjmEngineMessenger* messenger, unsigned code) {
  XmlCommand x("recoverfiles", 0u);
  x.addAttr("value", code == 0 ? "OK" : "failed");
  if (code != 0) {
    x.addAttr("errorcode", static_cast<uint32_t>(code));
    x.addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
    x.addAttr("errormessage", getErrorMsg());
  }
  x.addAttr("warningmessage", getWarningMsg());
  const std::string text = x.serialize(false);
  FLOG(KELDORA_INFO, "%s: Sending back response from file recovery: %s", "sendXmlResponse", text);
  return messenger ? messenger->send(text, nullptr, nullptr, true) : -1;
}

// ---------------------------------------------------------------------------------------
// Backed-up to mounted mount points

bool FLRService::getBackupToMountedMap(std::map<std::string, std::string>& map) {
  if (appType_ == "VMBackup") return getBackupToMountedMapForVMImage(map);
  if (appType_ == "FileSystem" || appType_ == "CIFS") return getBackupToMountedMapForFilesystemImage(map);
  return false;
}

bool FLRService::getBackupToMountedMapForFilesystemImage(std::map<std::string, std::string>& map) {
  map = mountPointMap_;
  return true;
}

bool FLRService::getBackupToMountedMapForVMImage(std::map<std::string, std::string>& map) {
  const char* me = "getBackupToMountedMapForVMImage";
  map.clear();
  const std::string folder =
      KeldoraSingleton<AgentDirs>::ref().getJobDir(sessionContext_ ? sessionContext_->getJobName() : std::string());
  std::ifstream in;
  if (!folder.empty()) in.open(folder + "/scanfs.txt");
  if (!in) {
    FLOG(KELDORA_WARN, "%s: scanfs.txt not found in %s: %s", me, folder, LastError().str());
    return false;
  }
  std::vector<VolumeId> backedUp;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 7, "VOLUME:") != 0) continue;
    std::string text = line.substr(7);
    const char* blanks = " \t\r\n";
    text.erase(0, text.find_first_not_of(blanks));
    text.erase(text.find_last_not_of(blanks) + 1);
    try {
      backedUp.emplace_back(text);
    } catch (const std::exception& e) {
      FLOG(KELDORA_WARN, "%s: Cannot read the volume %s: %s", me, text, e.what());
    }
  }
  std::vector<VolumeId> mounted;
  for (const std::string& mp : mountedVolumes_) {
    VolumeId id;
    if (getVolumeId(mp, &id)) mounted.push_back(id);
  }
  for (const VolumeId& b : backedUp) {
    const VolumeId* match = nullptr;
    const char* how = "all disk information matching";
    for (const VolumeId& m : mounted)
      if (m == b) {
        match = &m;
        break;
      }
    if (!match) {
      how = "everything except the disk signature matching";
      for (const VolumeId& m : mounted)
        if (m.equalsIgnoreDiskId(b)) {
          match = &m;
          break;
        }
    }
    if (!match) {
      FLOG(KELDORA_WARN, "%s: No mounted volume match was found for %s [%s]", me, b.getVolume(), b.toString());
      continue;
    }
    FLOG(KELDORA_INFO, "%s: Backup volume %s is mounted volume %s based on %s", me, b.getVolume(), match->getVolume(),
         how);
    map[b.getVolume()] = match->getVolume();
  }
  return true;
}
