// The physical-to-virtual operations of the storage-management job: conversion and its
// validation, the layout received in-band, and the conversion's clean-up. The steps run
// on the providers' service threads.

#include "agentutils/AgentDirs.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/backup/InbandFile.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

// The first child of `root` named `name`.
const XmlCommand* firstChild(const XmlCommand& root, const char* name) {
  for (const XmlCommand* c = root.children; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

// That child serialised with its declaration; empty when there is none.
std::string childText(const XmlCommand& root, const char* name) {
  const XmlCommand* c = firstChild(root, name);
  return c ? c->serialize(false) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Convert2Vm and ValidateP2V

int Convert2Vm::convert2Vm() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Convert2Vm: converting 2vm using script");
  if (owner_->heartBeatEnabled()) heartbeat();
  XmlCommandPtr cmd = parsedRequest("convert2Vm", KELDORA_INFO);
  if (!cmd) return 5001;
  const struct {
    const char* name;
    const char* missing;
  } required[] = {{"target_platform", "%s: Target platform not provided"},
                  {"source_type", "%s: Source Type not provided"},
                  {"appliance_ip", "%s: Appliance IP not provided"},
                  {"repos_base_url", "%s: Repository Base URL not provided"}};
  std::string values[4];
  for (size_t i = 0; i < 4; ++i) {
    values[i] = cmd->optValue(required[i].name, "");
    if (values[i].empty()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, required[i].missing, "convert2Vm");
      return 5001;
    }
  }
  const std::string opaque = cmd->optValue("opaque_options", "");
  if (!firstChild(*cmd, "applications")) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Mounted map not provided", "convert2Vm");
    return 5001;
  }
  const std::string mountMap = childText(*cmd, "applications");
  const std::string diskMaps = childText(*cmd, "vminformation");
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.convert2Vm(e, mountMap, values[0], values[1], values[2], values[3], opaque, diskMaps);
      },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to convert2vm, err %d", "convert2Vm", rc);
  return rc;
}

int Convert2Vm::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  return send(*x, err, "Convert2Vm: Sending XML response to the client: %s ");
}

int ValidateP2V::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  if (XmlCommand* results = parsedElement(conversionResults_)) {
    XmlCommand* holder = new XmlCommand("errormessage", 0u);
    holder->addChild(results);
    x->addChild(holder);
  }
  return send(*x, err, "ValidateP2V: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// CreateLayout2Vm

int CreateLayout2Vm::CreateLayoutInVm() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CreateLayout2Vm: Creating Source Host Layout in recovered/migrated VM");
  if (owner_->heartBeatEnabled()) heartbeat();
  const char* op = "CreateLayoutInVm";
  XmlCommandPtr cmd = parsedRequest(op, KELDORA_WARN);
  if (!cmd) return 5001;
  const std::string jobName = cmd->optValue("jobname", "");
  if (jobName.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty JobName found", op);
    return 204;
  }
  // It names the folder the file goes into, never one of the agent's own.
  if (!isPathElement(jobName) || AgentDirs::isAgentEntryName(jobName)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: JobName %s is not a folder name", op, jobName.c_str());
    return 204;
  }
  diskMaps_ = childText(*cmd, "vminformation");
  if (diskMaps_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: VM Mapping information not found", op);
    return 5001;
  }
  const XmlCommand* sending = firstChild(*cmd, "sending");
  if (!sending) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find %s XML", op, "sending");
    return 5001;
  }
  std::string path;
  int rc = getLayoutXmlFile(sending, jobName, path);
  if (rc != 0) return rc;
  const bool createAll = cmd->optValueBool("createallfslayout", false);
  // Every step queued holds diskMaps_: the wait covers them all, a refusal included.
  rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.createLayout2Vm(e, path, diskMaps_, createAll);
      },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to CreateLayoutInVm, err %d", op, rc);
  return rc;
}

int CreateLayout2Vm::getLayoutXmlFile(const XmlCommand* fileinfo, const std::string& jobName,
                                      std::string& layoutXmlFilePath) {
  const char* op = "getLayoutXmlFile";
  inband::AnnouncedFile f;
  f.name = fileinfo->optValue("filename", "");
  f.length = fileinfo->optValueUInt64("length", 0);
  f.checksum = fileinfo->optValueUInt32("filechecksum", 0);
  const uint32_t index = fileinfo->optValueUInt32("fileindex", 0);
  if (f.name.empty() || f.length == 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find configuration file", op);
    return 5190;
  }
  if (!isPathElement(f.name)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: configuration file name %s is not a file name", op,
            f.name.c_str());
    return 5190;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Receiving file %s, index %d size %llu cksum 0x%x", f.name.c_str(),
          static_cast<int>(index), static_cast<unsigned long long>(f.length), f.checksum);
  std::string body;
  int rc = inband::receiveFile(owner_->engine(), f, "configuration file", body);
  const std::string folder = KeldoraSingleton<AgentDirs>::ref().jobDirPath(jobName);
  if (rc == 0 && folder.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: JobName %s is not a folder of its own", op, jobName.c_str());
    rc = 5191;
  }
  if (rc == 0) rc = inband::storeFile(folder, f.name, body, "configuration file");
  if (rc != 0) return rc;
  layoutXmlFilePath = folder + "/" + f.name;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Saved config file %s successfully to disk at %s", f.name.c_str(),
          layoutXmlFilePath.c_str());
  return 0;
}

int CreateLayout2Vm::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  if (err == 0) {
    if (XmlCommand* maps = parsedElement(diskMaps_)) x->addChild(maps);
  }
  return send(*x, err, "CreateLayout2Vm: Sending XML response to the client: %s");
}

// ---------------------------------------------------------------------------------------
// Convert2VmCleanup

int Convert2VmCleanup::convert2Vm() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Convert2VmCleanup: Cleaning up convert2Vm using script");
  if (owner_->heartBeatEnabled()) heartbeat();
  XmlCommandPtr cmd = parsedRequest("convert2Vm", KELDORA_INFO);
  if (!cmd) return 5001;
  const std::string platform = cmd->optValue("target_platform", "");
  const std::string source = cmd->optValue("source_type", "");
  const std::string diskMaps = childText(*cmd, "vminformation");
  const int rc = runServiceSteps(
      [&](StorageMgmtService& s, AsyncEvent<ExecutionContext>* e) {
        return s.convert2VmCleanup(e, platform, source, diskMaps);
      },
      !owner_->heartBeatEnabled());
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to convert2vm, err %d", "convert2Vm", rc);
  return rc;
}

int Convert2VmCleanup::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  return send(*x, err, "Convert2VmCleanup: Sending XML response to the client: %s ");
}
