/*
 * Carries a restore, mount or unmount job from the engine's init request to the point where
 * volumes can be mounted, and holds the waiting shared by the states. InitVolumeSets turns the
 * request into volume sets and configuration files, PrepareVolumeSets matches the sets to the
 * mapped LUNs and hands them to the providers, and PrepareAppsForRestore lets the providers get
 * their applications ready. The first two do their work in enter(), send a reply and then wait;
 * onInput() reads the engine's next command and reports the outcome to the controller. The states
 * share data through the controller rec_ points to, so volume sets, LUN maps and ports must be
 * filled in that order. The restore_walk functions tell which states a given job passes through.
 */
#include "zerizoze/agent/src/restore/RestoreStates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/NasMountReq.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/LiveVolumeGroup.h"
#include "framework/src/volumes/RestoreStagingVolume.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/backup/InbandFile.h"

#define RLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }
ConnectorConfig& connectorConfig() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// Both names take the unmount path: prepareVolSets then just hands over the mounted-volume map,
// and scanMappedVolumes does nothing.
bool isUnmountName(const std::string& op) { return op == "unmount" || op == "scrub-unmount"; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Which states a job enters

namespace restore_walk {

// Tells whether a job does work in a state. An out-of-band restore enters the mount of mapped
// volumes, the unmount, restore and remount of live volumes and the unmount of mapped volumes. An
// in-band restore enters just the unmount and remount of live volumes out of these five. File
// browsing and catalog restore skip them all, and also the cleanup and the status. States not
// named in the switch are entered by every job.
bool entered(RestoreController::PROCESSING_STATE state, const Job& j, bool cleanup) {
  const bool oobRestore = j.op == RestoreService::RESTORE && j.mode == OUTOFBAND;
  const bool locationMount = j.op == RestoreService::MOUNT && j.locationsValid && !j.logMount;
  const bool fileLevel = j.op == RestoreService::FILEBROWSE || j.op == RestoreService::CATALOGRESTORE;
  switch (state) {
    case RestoreController::FILE_LEVEL_RESTORE: return fileLevel;
    case RestoreController::MOUNT_MAPPED_VOLUMES: return oobRestore || (j.op == RestoreService::MOUNT && !j.restoreMount);
    case RestoreController::UNMOUNT_LIVE_VOLUMES: return j.op == RestoreService::RESTORE || j.restoreMount;
    case RestoreController::RESTORE_LIVE_VOLUMES: return oobRestore || j.restoreMount;
    case RestoreController::REMOUNT_LIVE_VOLUMES: return j.op == RestoreService::RESTORE || j.restoreMount;
    // A plain mount leaves its volumes mounted, so it comes here only with `cleanup` set. A mount
    // with valid locations that is not a log mount comes here in either case.
    case RestoreController::UNMOUNT_MAPPED_VOLUMES:
      return oobRestore || j.op == RestoreService::UNMOUNT || locationMount ||
             (cleanup && j.op == RestoreService::MOUNT);
    case RestoreController::CLEANUP_POSTRESTORE:
    case RestoreController::PROCESS_RESTORE_STATUS: return !fileLevel;
    default: return true;
  }
}

// Lists the states of a job by stepping a scratch controller through its own sequence, so the
// order is kept in moveToNextState() alone. FINISH_RESTORE ends the loop and is itself in the
// list, because entered() answers true for it by default.
std::vector<int> walk(const Job& j) {
  std::vector<int> out;
  RestoreController rc(nullptr);
  rc.setRestoreOperation(j.op);
  for (;;) {
    rc.moveToNextState();
    const RestoreController::PROCESSING_STATE s = rc.getProcessingState();
    if (entered(s, j)) out.push_back(s);
    if (s == RestoreController::FINISH_RESTORE) return out;
  }
}

}  // namespace restore_walk

// The answer goes to updateVolumesWithRestoreOptions. A mount wants a letter only without
// locations and a restore only with them; the other operations want one in both cases.
bool restoreWantsDriveLetter(RestoreService::RESTORE_OPTYPE op, bool locationsValid) {
  if (op == RestoreService::MOUNT && locationsValid) return false;
  if (op == RestoreService::RESTORE && !locationsValid) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// Common waiting

ExecutionResult RestoreState::startWaiting() {
  // One dispatcher observes both the engine and the timer, so input, timeouts and a closed session
  // all reach this state. Without an engine only the timer is observed, and its first expiry ends
  // the wait with 5063. RUNNING means that the real outcome comes later through
  // processExecutionResult().
  eventDispatcher.reset(new StateMessengerEventDispatcher(this, true));
  if (ZjmEngineMessenger* m = rc_->engine()) m->attachEventObserver(eventDispatcher.get());
  delete hbtimer;
  hbtimer = new TimeMessenger(rc_->getReactor());
  hbtimer->makeOnline();
  hbtimer->scheduleTimer(getHeartbeatInterval(), nullptr);
  hbtimer->attachEventObserver(eventDispatcher.get());
  return ExecutionResult(RUNNING, 0);
}

// May be called twice: a missing dispatcher means there is no wait to end. The observers were
// registered by raw pointer, so both must be detached before the dispatcher is freed. The timer
// object stays allocated until the next startWaiting() replaces it.
void RestoreState::stopWaiting() {
  if (!eventDispatcher) return;
  if (hbtimer) {
    if (hbtimer->isTimerTicking()) hbtimer->cancelTimer();
    hbtimer->detachEventObserver(eventDispatcher.get());
  }
  if (ZjmEngineMessenger* m = rc_->engine()) m->detachEventObserver(eventDispatcher.get());
  eventDispatcher.reset();
}

// An expired timer does not fail the job by itself. It sends a heartbeat and, when that goes out,
// starts the next interval, so a slow engine may take many intervals to answer. The wait ends with
// 5063 when there is no engine or the heartbeat cannot be sent.
void RestoreState::onTimeOut(Messenger*, const void*) {
  RLOG(KELDORA_WARN, "%s", timeoutLine());
  ZjmEngineMessenger* e = rc_->engine();
  if (e && e->sendHeartBeat("", AgentHeartBeatReqId, true) == 0) {
    if (hbtimer) hbtimer->restartTimer();
    return;
  }
  // The state detaches before it reports. The controller may act on the result at once, and no
  // later event should reach this state through the old dispatcher.
  stopWaiting();
  rc_->processExecutionResult(ExecutionResult(FAILED, 5063));
}

void RestoreState::onClose(Messenger*) {
  RLOG(KELDORA_INFO, "%s", terminatedLine().c_str());
  stopWaiting();
  rc_->processExecutionResult(ExecutionResult(FAILED, 5017));
}

// Starts the step on the provider services and then blocks until the queued events are done.
// Callers pass locals such as the metadata text and file map by reference, which holds because
// they stay alive during that wait. A queueing error is returned without waiting here.
int RestoreState::fanOut(const std::function<int(RestoreService&, AsyncEvent<ExecutionContext>*)>& step) {
  AsyncEventCompletionCallback<ExecutionContext> callback;
  const int rc = queueOnServices(*this, callback, rc_->getProviderServices(), step);
  if (rc != 0) return rc;
  return waitForAsyncEvents(callback, false, false, false);
}

// ---------------------------------------------------------------------------------------
// State 2

ExecutionResult RestorePreCleanup::config() {
  RLOG(KELDORA_INFO, "RestorePreCleanup: need to cleanup");
  return ExecutionResult(RUNNING, 0);
}

// ---------------------------------------------------------------------------------------
// State 3

ExecutionResult InitVolumeSets::enter() {
  // The reply is sent for a failure too, since it carries the code to the engine.
  // sendXmlResponse() gives 0 only for code 0 and a successful send, so the state never waits for
  // a next command after a failed init. The controller then gets the plain 1 instead of the code.
  RLOG(KELDORA_INFO, "%s: Initializing the restore targets", "InitVolumeSets");
  int rc = initVolSets();
  if (rc == 0) rc = prepareAppsForMount();
  if (sendXmlResponse(static_cast<uint32_t>(rc), "restore-init") == 0) return startWaiting();
  return ExecutionResult(FAILED, 1);
}

// Gives 5001 for a request that cannot be parsed and 5669 for a target path without a mount point.
// The target is checked first, so a bad path fails the job before any configuration file is taken
// from the engine.
int InitVolumeSets::initVolSets() {
  XmlCommandPtr root(XmlCommand::deserialize(rc_->getRestoreInitXml()));
  if (!root) return 5001;
  const std::string shard = rc_->getSourceAppName(), target = rc_->getTargetPath();
  RLOG(KELDORA_INFO, "ShardName: %s TargetPath: %s", shard.c_str(), target.c_str());
  if (!target.empty()) {
    std::string dir, dev, fstype, opts;
    bool network = false;
    if (vdsManager().getMountProp(target, dir, dev, fstype, opts, network) != 0 || dir.empty()) {
      RLOG(KELDORA_WARN, "%s::%s: Failed to get mount properties for %s", "InitVolumeSets", "initVolSets",
           target.c_str());
      return 5669;
    }
    RLOG(KELDORA_INFO, "%s is mounted at %s on %s", target.c_str(), dir.c_str(), dev.c_str());
  }
  buildVolumeSets(*root);
  return receiveConfigFiles(*root);
}

// Walks hostObjectMetadata, backupHost and applicationsAndVolumesets for volume sets, then falls
// back to the older layout with applications directly under the host. The transfer mode starts as
// in-band and turns out-of-band if one block says so. The snapshot set id is that of the last
// block read, even when that one is empty.
int InitVolumeSets::buildVolumeSets(XmlCommand& root) {
  DATA_MOVEMENT_MODE mode = INBAND;
  std::string snapshotSetId;
  const std::string shard = rc_->getSourceAppName();
  auto& sets = rc_->getRestoreVolSets();
  const size_t before = sets.size();
  auto each = [](XmlCommand* parent, const char* name, const std::function<void(XmlCommand&)>& f) {
    for (XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
      if (c->name == name) f(*c);
  };
  each(&root, "hostObjectMetadata", [&](XmlCommand& hom) {
    each(&hom, "backupHost", [&](XmlCommand& host) {
      each(&host, "applicationsAndVolumesets", [&](XmlCommand& avs) {
        if (avs.optValue("datamovementmode", "") == "outofband") mode = OUTOFBAND;
        snapshotSetId = avs.optValue("persistentsnapshotsetid", "");
        if (!snapshotSetId.empty())
          RLOG(KELDORA_INFO, "%s: persistentSnapshotSetId %s", "initVolSets", snapshotSetId.c_str());
        each(&avs, "volumeSets", [&](XmlCommand& vss) {
          each(&vss, "volumeSet", [&](XmlCommand& vs) {
            auto set = std::make_shared<RestoreVolumeSet>();
            // A set that cannot be initialized is left out without failing the job. If no set is
            // left at all, onInput() later reads the file system metadata from the mapped LUNs
            // instead.
            if (set->initialize(vs.serialize(false)) != 0) return;
            const std::string suffix = "_" + shard;
            const std::string uuid = set->getUuid();
            // With a source application name, only its own sets are kept, by uuid ending. For the
            // name "s1" the suffix is "_s1": "db_s1" stays, while "db_s2" goes, and so does "s1",
            // which is shorter than the suffix. The length test must come first, or size() -
            // size() would wrap around.
            if (!shard.empty() &&
                (uuid.size() < suffix.size() || uuid.compare(uuid.size() - suffix.size(), suffix.size(), suffix) != 0)) {
              RLOG(KELDORA_INFO, "Skipping volumeset %s", uuid.c_str());
              return;
            }
            sets.push_back(set);
          });
        });
        each(&avs, "applications", [&](XmlCommand& apps) { rc_->setAppMetadata(apps.serialize(false)); });
      });
    });
  });
  // Compared with the count at the start, so this runs when the newer layout added nothing, which
  // includes the case that each set was skipped by name. The older layout is in-band, so the mode
  // is set back for it.
  if (sets.size() == before) {
    each(&root, "hostObjectMetadata", [&](XmlCommand& hom) {
      each(&hom, "backupHost", [&](XmlCommand& host) {
        each(&host, "applications", [&](XmlCommand& apps) {
          rc_->setAppMetadata(apps.serialize(false));
          mode = INBAND;
          each(&apps, "application", [&](XmlCommand& app) {
            std::string text;
            if (convertPre41Metadata(&app, text) != 0) return;
            auto set = std::make_shared<RestoreVolumeSet>();
            if (set->initialize(text) == 0) sets.push_back(set);
          });
        });
      });
    });
  }
  rc_->setDataMovementType(mode);
  const std::string request = rc_->getRestoreInitXml();
  // The providers get the mode found above, so this has to follow both walks. An empty snapshot
  // set id is not passed on, and a provider keeps what it had.
  for (RestoreService* s : rc_->getProviderServices()) {
    s->setDataMovementType(mode);
    s->setRestoreInitXml(request);
    if (!snapshotSetId.empty()) s->setPersistentSnapshotSetId(snapshotSetId);
  }
  return 0;
}

// Collects the announced files by index first and then fetches them one by one from 1 upwards,
// whatever their order in the request. The indexes must run without a gap: with 1 and 3 announced
// the count is 2, index 2 is not found and the job ends with 5033.
int InitVolumeSets::receiveConfigFiles(XmlCommand& root) {
  std::map<uint32_t, RestoreConfigFile> files;
  for (XmlCommand* c = root.children; c; c = c->next) {
    if (c->name != "sending") continue;
    RestoreConfigFile f;
    f.name = c->optValue("filename", "");
    f.length = c->optValueUInt64("length", 0);
    f.checksum = c->optValueUInt32("filechecksum", 0);
    // A missing index reads as 0, which the loop below never looks up. A single file announced
    // that way therefore ends in 5033.
    const uint32_t index = c->optValueUInt32("fileindex", 0);
    // Entries without a name or with length 0 are not counted, and the others are not renumbered.
    // Dropping one from the middle thus leaves a gap in the indexes.
    if (f.name.empty() || f.length == 0) continue;
    // For an index announced twice the first entry stays, and the second is ignored without a log
    // line.
    if (files.emplace(index, f).second) RLOG(KELDORA_INFO, "Found file %s with index: %d", f.name.c_str(), index);
  }
  if (files.empty()) return 0;
  RLOG(KELDORA_INFO, "The number of configuration files to be received: %d", static_cast<int>(files.size()));
  std::set<std::string> names;
  for (uint32_t i = 1; i <= files.size(); ++i) {
    auto it = files.find(i);
    if (it == files.end()) {
      RLOG(KELDORA_WARN, "Failed to find file with index %d", static_cast<int>(i));
      return 5033;
    }
    // One folder entry per name: a second file of a name would be written over the first,
    // which the job hands to the providers under that name. A re-mount only reads them.
    if (!names.insert(it->second.name).second && !rc_->isRebootRemount()) {
      RLOG(KELDORA_WARN, "Failed creating temp configuration file %s (%s)", it->second.name.c_str(),
           "announced twice");
      return 5191;
    }
    const int rc = storeConfigFile(it->second, i);
    if (rc != 0) return rc;
  }
  return 0;
}

// Opens one file as a stream and leaves it in the controller's map, from which the providers get
// it. A first run receives the content from the engine; a re-mount after a reboot reads the copy
// in the job's folder, since the file is not sent again.
int InitVolumeSets::storeConfigFile(const RestoreConfigFile& f, uint32_t index) {
  const std::string folder = dirs().jobDirPath(rc_->getjobName());
  const std::string path = folder + "/" + f.name;
  // The announced name is a plain file name of the job's folder.
  const bool plainName = isPathElement(f.name) && !folder.empty();
  FILE* fp = nullptr;
  if (rc_->isRebootRemount()) {
    RLOG(KELDORA_INFO, "Loading file from local FS %s, index %d, length %llu checksum 0x%x", f.name.c_str(),
         static_cast<int>(index), static_cast<unsigned long long>(f.length), f.checksum);
    // A name that is no plain path element gives -1 and takes the same way out as a file that
    // cannot be opened. O_NOFOLLOW makes open() fail when the file itself is a symbolic link.
    const int fd = plainName ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    fp = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!fp) {
      // fdopen() takes over the descriptor only when it succeeds; after a failure it must be
      // closed here.
      if (fd >= 0) ::close(fd);
      RLOG(KELDORA_WARN, "Failed loading temp configuration file %s", path.c_str());
      // A missing copy does not stop the re-mount: the file is just absent from the map. In a
      // first run a failed transfer does end the job with its code.
      return 0;
    }
  } else {
    RLOG(KELDORA_INFO, "Receiving config file %s, index %d, length %llu checksum 0x%x", f.name.c_str(),
         static_cast<int>(index), static_cast<unsigned long long>(f.length), f.checksum);
    const int rc = inband::receiveFile(rc_->engine(), ConfigFileInfo(f.name, f.length, f.checksum, index),
                                       dirs().tmpDataDir(), rc_->getjobName(), fp);
    if (rc != 0) return rc;
  }
  // The stream may stand at its end after the transfer, and the providers read from the current
  // position. The map then holds the open stream; for a name it already has, the earlier stream
  // stays and the new one is closed.
  std::rewind(fp);
  if (!rc_->getConfigFiles().emplace(f.name, fp).second) std::fclose(fp);
  if (rc_->isRebootRemount())
    RLOG(KELDORA_INFO, "Saved config file %s successfully to disk at %s", f.name.c_str(), path.c_str());
  return 0;
}

// Applies to a mount with provisioning options and gives 0 for other jobs. It runs after
// initVolSets() because it needs the application metadata and configuration files gathered there.
int InitVolumeSets::prepareAppsForMount() {
  if (rc_->getRestoreOperation() != RestoreService::MOUNT || rc_->getProvisionOptions().size() == 0) return 0;
  const std::string meta = rc_->getAppMetadata();
  const std::map<std::string, FILE*> files = rc_->getConfigFiles();
  const int rc = fanOut([&](RestoreService& s, AsyncEvent<ExecutionContext>* e) {
    return s.prepareApplicationsForMount(e, meta, files);
  });
  if (rc != 0) RLOG(KELDORA_WARN, "InitVolumeSets: Failed to initialize applications for restore, err %d", rc);
  return rc;
}

// The result is not just that of the send: 1 also stands for a reply that went out with a failure
// code. enter() relies on this to decide whether to wait.
int InitVolumeSets::sendXmlResponse(uint32_t code, const std::string& elementName) {
  std::unique_ptr<XmlCommand> reply(rc_->replyFrame(elementName, code));
  const int sent =
      rc_->sendStateReply(*reply, "sendRestoreInitResponse: Sending RestoreInit XML response to ZJM engine: %s ");
  return sent != 0 || code != 0 ? 1 : 0;
}

uint32_t InitVolumeSets::computeChecksum32(uint32_t words, const uint32_t* data, uint32_t seed) {
  return inband::computeChecksum32(words, data, seed);
}

// Rebuilds an older "application" element as a "volumeSet" with one staging group and one live
// group, so that RestoreVolumeSet can read both layouts. Gives -1 and leaves `out` untouched for a
// missing name or type, for the types VMBackup and Generic, and for an application without a
// logical volume.
int InitVolumeSets::convertPre41Metadata(const XmlCommand* app, std::string& out) {
  if (!app || app->name != "application") return -1;
  const std::string name = app->optValue("name", ""), type = app->optValue("type", "");
  if (name.empty() || type.empty() || type == "VMBackup" || type == "Generic") return -1;
  bool any = false;
  for (XmlCommand* c = app->children; c; c = c->next) any = any || c->name == "logicalVolume";
  if (!any) return -1;

  XmlCommand set("volumeSet", 0u);
  set.addAttr("uuid", name);
  XmlCommand* live = new XmlCommand("liveVolumeGroup", 0u);
  for (XmlCommand* old = app->children; old; old = old->next) {
    if (old->name != "logicalVolume") continue;
    XmlCommand* lv = new XmlCommand("liveVolume", 0u);
    lv->addAttr("uuid", old->optValue("uniqueId", ""));
    XmlCommand* meta = new XmlCommand("logicalVolume", 0u);
    // An attribute missing in the old element is copied as an empty one, so each converted volume
    // has the same set of attributes.
    for (const char* a : {"volName", "mountPoint", "fsType", "isLVM", "vgName", "mountOptions", "blockSize"})
      meta->addAttr(a, old->optValue(a, ""));
    for (XmlCommand* h = old->children; h; h = h->next) {
      if (h->name != "hostObject") continue;
      XmlCommand* host = new XmlCommand("hostObject", 0u);
      for (const char* a : {"uniqueId", "volumeStartOffset", "volumeLength", "pvUuid"}) host->addAttr(a, h->optValue(a, ""));
      // One host object stays: the last one.
      while (meta->children) {
        // The node is taken out of the list before it is deleted, so that meta->children never
        // points at freed memory.
        XmlCommand* first = meta->children;
        meta->children = first->next;
        first->next = nullptr;
        delete first;
      }
      meta->addChild(host);
      // The volume's id is made of the host object's id, start and length: "d1", 2048 and 4096
      // give "d1:2048:4096". This keeps two volumes on different ranges of one disk apart.
      meta->addAttr("uniqueId", h->optValue("uniqueId", "") + ":" + h->optValue("volumeStartOffset", "") + ":" +
                                    h->optValue("volumeLength", ""));
    }
    lv->addChild(meta);
    live->addChild(lv);
  }
  // The old layout has no staging volume, so one is made up that carries the application's name.
  // It lists the application twice as an entity, once as "vssvolume" and once with its own type.
  XmlCommand* staging = new XmlCommand("stagingVolumeGroup", 0u);
  XmlCommand* sv = new XmlCommand("stagingVolume", 0u);
  sv->addAttr("uuid", name);
  XmlCommand* entities = new XmlCommand("protectableEntities", 0u);
  for (const std::string& t : {std::string("vssvolume"), type}) {
    XmlCommand* e = new XmlCommand("entity", 0u);
    e->addAttr("entityName", name);
    e->addAttr("entityType", t);
    entities->addChild(e);
  }
  sv->addChild(entities);
  staging->addChild(sv);
  set.addChild(staging);
  set.addChild(live);
  out = set.serialize(false);
  return 0;
}

// Wraps what the providers make of one metadata text in a set named by its position, such as
// "generic_volume_0" for the first. A provider that fails is logged and passed over. If none
// delivers anything, the result is a set with a uuid and no groups, and the caller's initialize()
// decides about it.
std::string InitVolumeSets::convertGenericVolumeMetadata(const std::string& metadata, int index) {
  const std::string uuid = "generic_volume_" + std::to_string(index);
  XmlCommand set("volumeSet", 0u);
  set.addAttr("uuid", uuid);
  for (RestoreService* s : rc_->getProviderServices()) {
    std::string liveXml, stagingXml;
    const int rc = s->convertGenericVolumeMetadata(metadata, uuid, liveXml, stagingXml);
    if (rc != 0) {
      RLOG(KELDORA_WARN, "RestoreService::convertGenericVolumeMetadata() returned %d", rc);
      continue;
    }
    for (const std::string* t : {&stagingXml, &liveXml}) {
      if (t->empty()) continue;
      // Text that does not parse, or parses to a nameless element, is dropped. A node that is
      // added belongs to the set from then on; one that is not must be deleted here, where a null
      // pointer does no harm.
      XmlCommand* x = XmlCommand::deserialize(*t);
      if (x && !x->name.empty())
        set.addChild(x);
      else
        delete x;
    }
  }
  return set.serialize(false);
}

// The maps and the metadata list are passed on by reference, so all providers work on the caller's
// objects and their findings come together in one list. That list is to be read only after a
// result of 0.
int InitVolumeSets::getFsMetadataFromMappedLuns(std::map<std::string, bool>& mappedLuns,
                                                std::map<std::string, std::string>& localLunMaps,
                                                std::vector<std::string>& metadataList,
                                                std::map<std::string, FILE*>& configFiles,
                                                std::vector<SanPortDetails> zjmSanPorts,
                                                std::vector<SanPortDetails> hostSanPorts, const std::string& opName) {
  const int rc = fanOut([&](RestoreService& s, AsyncEvent<ExecutionContext>* e) {
    const int q = s.getFsMetadataFromMappedLuns(e, mappedLuns, localLunMaps, metadataList, configFiles, zjmSanPorts,
                                                hostSanPorts, opName);
    if (q != 0) RLOG(KELDORA_WARN, "RestoreService::getFsMetadataFromMappedLuns() returned %d", q);
    return q;
  });
  if (rc != 0) RLOG(KELDORA_WARN, "InitVolumeSets: Failed to initialize volume sets, err %d", rc);
  return rc;
}

void InitVolumeSets::readObjectMapping(const XmlCommand& m) {
  const std::string backedUp = m.optValue("hostBackupObjectId", ""), mapped = m.optValue("restoeObjectId", "");
  const std::string local = m.optValue("restoeObjectLocalId", "");
  bool newDisk = m.optValueBool("newdisk", false);
  // A re-mount replays the command kept from the first mount. Its "newdisk" flag described the
  // disk at that time, and taking it over would mark the storage as expanded once more.
  if (newDisk && rc_->isRebootRemount()) {
    RLOG(KELDORA_INFO, "Setting %s's newDisk attribute to false as this is reboot remount", mapped.c_str());
    newDisk = false;
  }
  // Comes before the test for empty ids, so a new disk without a backed-up counterpart still marks
  // the storage as expanded, although it gets no entry in the LUN map.
  if (newDisk) rc_->setMntStorageExpanded(true);
  if (backedUp.empty() || mapped.empty()) {
    RLOG(KELDORA_INFO, "Found empty host or restore ObjectId. Continuing with the next mapping");
    return;
  }
  DiskMapDetails d(backedUp, m.optValue("index", ""), mapped, m.optValue("objectScsiId", ""),
                   m.optValue("restoreObjectPciSlotNumber", ""), newDisk,
                   static_cast<int64_t>(m.optValueUInt64("size", 0)), m.optValueBool("isbootdisk", false));
  RLOG(KELDORA_INFO,
       "Received object mappings: Backed-up LUN ID %s Mapped LUN ID %s Disk index %s ScsiId %s newDisk %s diskSize %llu",
       backedUp.c_str(), mapped.c_str(), d.getDiskIndex().c_str(), d.getScsiId().c_str(), newDisk ? "true" : "false",
       static_cast<unsigned long long>(d.getDiskSize()));
  rc_->getLunMaps().push_back(d);
  // Each mapping is added to the list, but a mapped LUN keeps the first local id received for it.
  if (!local.empty() && rc_->getLunLocalMaps().emplace(mapped, local).second)
    RLOG(KELDORA_INFO, "Received Local object mappings: Mapped LUN ID %s local LUN ID %s", mapped.c_str(),
         local.c_str());
}

// Reads the command into the controller and the volume sets. A port that cannot be parsed is
// skipped with a warning; only a NAS share can make the result nonzero. The first such code is
// kept while the remaining shares are still read.
int InitVolumeSets::readPrepare(XmlCommand& cmd) {
  auto each = [&](const char* name, const std::function<void(XmlCommand&)>& f) {
    for (XmlCommand* c = cmd.children; c; c = c->next)
      if (c->name == name) f(*c);
  };
  auto ports = [&](const char* name, std::vector<SanPortDetails>& out, const char* failed, const char* line) {
    each(name, [&](XmlCommand& group) {
      for (XmlCommand* p = group.children; p; p = p->next) {
        SanPortDetails port;
        if (port.fromXml(p) != 0) {
          RLOG(KELDORA_WARN, failed, "InitVolumeSets", "onInput");
          continue;
        }
        RLOG(KELDORA_INFO, line, port.iporNodeWwn().c_str(), port.iqnOrPortWwn().c_str());
        out.push_back(port);
      }
    });
  };
  ports("hostSanPorts", rc_->getHostSanPorts(), "%s::%s: Failed to parse host sanport",
        "Hostport IpOrNodewwn: %s IqnOrPortwwn: %s");
  ports("zjmSanPorts", rc_->getZjmSanPorts(), "%s::%s: Failed to parse zjm sanport",
        "Zjmport IpOrNodewwn: %s IqnOrPortwwn: %s");
  each("restore-options", [&](XmlCommand& o) { rc_->setRestoreOptions(o.serialize(true)); });
  each("hostObject2hyxObject2retoreObjectMappings", [&](XmlCommand& maps) {
    for (XmlCommand* m = maps.children; m; m = m->next)
      if (m->name == "objectMapping") readObjectMapping(*m);
  });
  int code = 0;
  const bool oob = rc_->getDataMovementType() == OUTOFBAND;
  // In band, a job that restores production names with the share the production volumes
  // the appliance is to write: they stay the host's own file systems, unmounted, locked
  // and mounted again as such, and the share is mounted nowhere.
  const bool production =
      !oob && (rc_->getRestoreOperation() == RestoreService::RESTORE || rc_->isRestoreMount());
  each("nas-share", [&](XmlCommand& share) {
    NasMountReq req;
    RLOG(KELDORA_INFO, "NasMountReq from xml node");
    // A share the reader refuses is applied to no volume: the job fails before anything
    // is mounted.
    if (req.fromXml(&share) != 0) {
      RLOG(KELDORA_WARN, "InitVolumeSets: refusing NAS share %s", req.getId().c_str());
      rc_->setErrorMsg("A NAS share of the request is not valid");
      if (code == 0) code = 5206;
      return;
    }
    // A share applies to a set only if both ids match: its id the set's uuid, and its volume id
    // one of the set's saved volume uuids. Those come from the staging volumes out of band and
    // from the live volumes in band.
    for (auto& set : rc_->getRestoreVolSets()) {
      if (set->getUuid() != req.getId()) continue;
      RLOG(KELDORA_INFO, "Found matching Volume set for uuid %s", set->getUuid().c_str());
      std::vector<std::string> keys;
      if (oob) {
        for (auto& v : set->getStagingVolumes())
          if (auto rv = std::dynamic_pointer_cast<RestoreStagingVolume>(v)) keys.push_back(rv->getSavedVolUuid());
      } else if (set->getLiveVolGroup()) {
        for (auto& v : set->getLiveVolGroup()->getLiveVolumes()) keys.push_back(v->getSavedLiveVolUuid());
      }
      for (const std::string& k : keys) {
        if (k != req.getVolumeId()) continue;
        RLOG(KELDORA_INFO, "Found matching Volume uuid %s", k.c_str());
        // The set is only marked here. prepareVolSets() erases sets that are not affected, and
        // without a LUN mapping this mark is what can keep the set in the job.
        if (production) {
          set->setForceAffectedForRestore(true);
          break;
        }
        const int rc = set->updateVolumesFromNasShare(&req);
        if (rc != 0) {
          if (code == 0) code = rc;
          break;
        }
      }
    }
  });
  return code;
}

void InitVolumeSets::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  RLOG(KELDORA_INFO, "%s::%s: Received ZJMEngine response: %s", "InitVolumeSets", "onInput",
       RestoreController::masked(text).c_str());
  // The timer is stopped before the command is worked on. Reading metadata from the LUNs can take
  // longer than an interval, and a timeout during that time must not end the state.
  if (hbtimer) {
    hbtimer->cancelTimer();
    if (eventDispatcher) hbtimer->detachEventObserver(eventDispatcher.get());
  }
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  int code = 0;
  // Not what the parser recovers of broken text: see PrepareVolumeSets::onInput.
  if (!cmd || !XmlCommand::isWellFormed(text)) {
    code = 5027;
  } else {
    rc_->setCurrJobState(cmd->name);
    if (cmd->name != "restore-prepare") code = 5027;
  }
  if (code == 0) code = readPrepare(*cmd);
  // No set came with the init request, so the sets are built from the file systems on the mapped
  // LUNs. This needs the LUN maps and ports, which readPrepare() has just filled in.
  if (code == 0 && rc_->getRestoreVolSets().empty()) {
    RLOG(KELDORA_INFO, "Fetching metadata details from mapped LUNs");
    std::map<std::string, bool> luns;
    for (const DiskMapDetails& d : rc_->getLunMaps()) luns[d.getLunId()] = d.isBootDisk();
    std::vector<std::string> list;
    code = getFsMetadataFromMappedLuns(luns, rc_->getLunLocalMaps(), list, rc_->getConfigFiles(),
                                       rc_->getZjmSanPorts(), rc_->getHostSanPorts(), rc_->getOpName());
    if (code == 0) {
      RLOG(KELDORA_INFO, "Successfully fetched FS metadata from mapped LUNs");
      int index = 0;
      for (const std::string& t : list) {
        auto set = std::make_shared<RestoreVolumeSet>();
        // The index advances even when a set is not accepted, so a uuid keeps matching the text's
        // place in the list and none is used twice.
        if (set->initialize(convertGenericVolumeMetadata(t, index++)) == 0) rc_->getRestoreVolSets().push_back(set);
      }
    } else {
      RLOG(KELDORA_WARN, "Failed fetching FS metadata from mapped LUNs, err %d", code);
    }
  }
  // Done after the fallback, so that sets built from the LUNs get the ports as well.
  for (auto& set : rc_->getRestoreVolSets()) {
    set->setZjmSanPorts(rc_->getZjmSanPorts());
    set->setHostSanPorts(rc_->getHostSanPorts());
  }
  // Only a failure is answered here. After success the reply to "restore-prepare" is sent by
  // PrepareVolumeSets::enter(), once the volumes are really prepared.
  if (code != 0) sendXmlResponse(static_cast<uint32_t>(code), "restore-prepare");
  // Only the awaited command is kept for the re-mount: another one would be replayed
  // in its place.
  if (cmd && cmd->name == "restore-prepare" && connectorConfig().isEnabled(ConnectorConfig::REBOOT_REMOUNT) &&
      rc_->getRestoreOperation() == RestoreService::MOUNT && !rc_->isRebootRemount() && rc_->isSaveMountXml() &&
      rc_->saveMountRequest(text, cmd->name) != 0)
    RLOG(KELDORA_WARN, "The %s command of %s is not kept for the re-mount after a reboot", cmd->name.c_str(),
         rc_->getBackupName().c_str());
  stopWaiting();
  rc_->processExecutionResult(code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code));
}

// ---------------------------------------------------------------------------------------
// State 4

ExecutionResult PrepareVolumeSets::enter() {
  // The order matters: unaffected sets are removed before the providers receive the list, and
  // providers left without a set are gone before the scan. The first failure skips the remaining
  // steps and is sent in the reply. "recoverfiles" works without volume sets and goes straight to
  // the reply.
  RLOG(KELDORA_INFO, "%s: Preparing the restore volumesets", "PrepareVolumeSets");
  int err = 0;
  if (rc_->getOpName() != "recoverfiles") {
    err = prepareVolSets();
    if (err == 0) err = initRestorableApps();
    if (err == 0) err = scanMappedVolumes();
  }
  if (sendXmlResponse(static_cast<uint32_t>(err)) == 0) return startWaiting();
  return ExecutionResult(FAILED, 1);
}

int PrepareVolumeSets::prepareVolSets() {
  const char* me = "prepareVolSets";
  RLOG(KELDORA_INFO, "%s: discovering affected restore volumesets", me);
  std::vector<DiskMapDetails> lunMaps = rc_->getLunMaps();
  std::map<std::string, std::string> localMaps = rc_->getLunLocalMaps();
  const std::string options = rc_->getRestoreOptions();
  const NameValueCollection provisioning = rc_->getProvisionOptions();
  const std::vector<std::string> volMaps = rc_->getVolumeMaps();
  const bool replace = rc_->isMountReplaceRestore();
  const std::string op = rc_->getOpName();
  const DATA_MOVEMENT_MODE mode = rc_->getDataMovementType();
  const bool restoreMount = rc_->isRestoreMount();
  const bool wantDL = restoreWantsDriveLetter(rc_->getRestoreOperation(), rc_->getRestoreLocations().isValid());
  auto& sets = rc_->getRestoreVolSets();
  for (auto it = sets.begin(); it != sets.end();) {
    RestoreVolumeSet& set = **it;
    int rc = set.updateVolumesWithLunMaps(lunMaps, localMaps, mode, restoreMount);
    if (rc != 0) {
      RLOG(KELDORA_WARN, "%s: updateVolumesWithLunMaps failed with error %d", me, rc);
      return rc;
    }
    // Asked after the LUN maps were applied to the set. Erasing one gives the iterator of the
    // next, which is why the loop itself does not advance it.
    if (!set.isAffectedForRestore()) {
      it = sets.erase(it);
      continue;
    }
    // Chooses where the mount points come from. A reprovisioning mount with volume maps uses them,
    // replacing if asked to; without maps it is treated like any other job. A re-mount after a
    // reboot uses the maps without replacing, an unmount merely takes them over, and the rest
    // follow the restore options.
    if (rc_->isReprovisionMount() && !volMaps.empty()) {
      rc = set.updateVolumesWithVolumeMaps(volMaps, replace);
      if (rc != 0) {
        RLOG(KELDORA_WARN, "%s: %s updateVolumesWithMountedVolsMap failed with error %d", me,
             replace ? "ReplaceRestore" : "Refresh", rc);
        return rc;
      }
    } else if (!rc_->isRebootRemount()) {
      if (isUnmountName(op)) {
        set.updateMountedVolsMap(volMaps);
      } else {
        rc = set.updateVolumesWithRestoreOptions(options, provisioning, wantDL, rc_->isLogMount());
        if (rc != 0) {
          RLOG(KELDORA_WARN, "%s: updateVolumesWithRestoreOptions failed with error %d", me, rc);
          return rc;
        }
      }
    } else {
      RLOG(KELDORA_INFO, "%s: rebootRemount is true", me);
      rc = set.updateVolumesWithVolumeMaps(volMaps, false);
      if (rc != 0) {
        RLOG(KELDORA_WARN, "%s: updateVolumesWithMountedVolsMap failed with error %d", me, rc);
        return rc;
      }
    }
    ++it;
  }
  return 0;
}

int PrepareVolumeSets::initRestorableApps() {
  const char* me = "PrepareVolumeSets";
  RLOG(KELDORA_INFO, "%s: Initializing and Selecting applications for the Restore", me);
  // No heartbeat timer runs between the engine's command and the reply, and the providers' work
  // may take long, so one is sent beforehand. Its result is not needed: a lost session shows when
  // the reply is sent.
  if (ZjmEngineMessenger* m = rc_->engine()) m->sendHeartBeat("", AgentHeartBeatReqId, true);
  const std::string meta = rc_->getAppMetadata();
  const std::vector<std::shared_ptr<RestoreVolumeSet>> sets = rc_->getRestoreVolSets();
  const std::map<std::string, FILE*> files = rc_->getConfigFiles();
  const int rc = fanOut([&](RestoreService& s, AsyncEvent<ExecutionContext>* e) {
    return s.initializeRestoreTargets(e, meta, sets, files);
  });
  if (rc != 0) {
    RLOG(KELDORA_WARN, "%s: Failed to initialize applications for restore, err %d", me, rc);
    return rc;
  }
  std::vector<RestoreService*>& services = rc_->getProviderServices();
  // Stopping and deleting are two passes, so that all idle services wind down at the same time
  // instead of one after the other. A service is deleted only once it reports that it has stopped.
  // Later steps then run on the remaining services alone.
  for (RestoreService* s : services)
    if (s->getRestoreVolumeSet().empty()) {
      RLOG(KELDORA_INFO, "%s: No restore volumeset found for service %s, stopping service", me,
           s->getProvider() ? s->getProvider()->name().c_str() : "");
      s->stop();
    }
  for (auto it = services.begin(); it != services.end();) {
    if (!(*it)->getRestoreVolumeSet().empty()) {
      ++it;
      continue;
    }
    while (!(*it)->IsServiceStopped()) clockWaitMilliseconds(10);
    delete *it;
    it = services.erase(it);
  }
  return 0;
}

int PrepareVolumeSets::scanMappedVolumes() {
  RLOG(KELDORA_INFO, "PrepareVolumeSets: Scanning mapped volumes");
  const std::string op = rc_->getOpName();
  // Unmounts need no scan, and neither does an in-band restore to the original place, which never
  // mounts mapped volumes. The same restore out of band, or with valid locations, is scanned.
  if (isUnmountName(op) ||
      (op == "restore" && !rc_->getRestoreLocations().isValid() && rc_->getDataMovementType() != OUTOFBAND))
    return 0;
  RLOG(KELDORA_INFO, "scanMappedVolumes: avoidRescan %s", rc_->isAvoidRescan() ? "true" : "false");
  // Set before the scan is queued. The providers were given shared pointers to these same sets, so
  // the flag is visible to them without another call.
  if (rc_->isAvoidRescan())
    for (auto& set : rc_->getRestoreVolSets()) {
      RLOG(KELDORA_INFO, "scanMappedVolumes: setting avoid rescan to true");
      set->setAvoidRescan(true);
    }
  const int rc = fanOut([](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.scanMappedVolumes(e); });
  if (rc != 0) RLOG(KELDORA_WARN, "PrepareVolumeSets: Failed to scan mapped volumes, err %d", rc);
  return rc;
}

int PrepareVolumeSets::sendXmlResponse(uint32_t err) {
  std::unique_ptr<XmlCommand> reply(rc_->replyFrame("restore-prepare", err));
  const int sent = rc_->sendStateReply(*reply, "PrepareVolumeSets: Sending RestorePrepare XML response to ZJM engine: %s");
  return sent != 0 || err != 0 ? 1 : 0;
}

// The engine's command settles what the job really does from here on. The outcome goes to the
// controller only: 5001 for broken text, 5031 for an unexpected command.
void PrepareVolumeSets::onInput(Messenger*, const std::string& text, ACE_INT32, ACE_INT32) {
  RLOG(KELDORA_INFO, "PrepareVolumeSets: Received ZJMEngine response : %s", RestoreController::masked(text).c_str());
  if (hbtimer) {
    hbtimer->cancelTimer();
    if (eventDispatcher) hbtimer->detachEventObserver(eventDispatcher.get());
  }
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  int code = 0;
  RestoreService::RESTORE_OPTYPE op = rc_->getRestoreOperation();
  std::string options;
  bool force = false;
  // The parser recovers what it can of broken text: a name cut at a stray "&" would be
  // carried out as another file's, and kept for the re-mount after a reboot.
  if (!cmd || !XmlCommand::isWellFormed(text)) {
    code = 5001;
  } else {
    options = cmd->optValue("restoreoptions", "");
    const bool preserve = cmd->optValueBool("preservemountpoints", false);
    force = cmd->optValueBool("force", false);
    const bool locations = rc_->getRestoreLocations().isValid();
    const std::string& name = cmd->name;
    // Keeping the mount points without giving locations means the production volumes themselves,
    // so both commands then become a restore. For example, "restore-mount" with
    // preservemountpoints gives RESTORE, but MOUNT once valid locations are set.
    if (name == "restore-mount")
      op = preserve && !locations ? RestoreService::RESTORE : RestoreService::MOUNT;
    else if (name == "restore-unmount")
      op = preserve && !locations ? RestoreService::RESTORE : RestoreService::UNMOUNT;
    else if (name == "restore-file-start")
      op = RestoreService::FILEBROWSE;
    else if (name == "recoverfiles") {
      op = RestoreService::CATALOGRESTORE;
      rc_->setRecoveryXml(cmd->serialize(true));
    } else
      code = 5031;
    // Only an accepted command is kept for the re-mount after a reboot.
    if (code == 0 && connectorConfig().isEnabled(ConnectorConfig::REBOOT_REMOUNT) &&
        rc_->getRestoreOperation() == RestoreService::MOUNT && !rc_->isRebootRemount() && rc_->isSaveMountXml() &&
        rc_->saveMountRequest(text, name) != 0)
      RLOG(KELDORA_WARN, "The %s command of %s is not kept for the re-mount after a reboot", name.c_str(),
           rc_->getBackupName().c_str());
  }
  if (code == 0) {
    // Changed only now because the condition for keeping the command, above, looks at the
    // operation the job had before this command.
    rc_->setRestoreOperation(op);
    rc_->setCurrJobState(cmd->name);
    // The providers hold their own copy of the operation and options, so they must follow the
    // controller. Force is only switched on here; a command without it leaves a provider's earlier
    // setting alone.
    for (RestoreService* s : rc_->getProviderServices()) {
      s->setRestoreOptype(op);
      s->setRestoreOptions(options);
      if (force) s->setForceUnmount(true);
    }
  }
  stopWaiting();
  rc_->processExecutionResult(code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code));
}

// ---------------------------------------------------------------------------------------
// State 5

ExecutionResult PrepareAppsForRestore::enter() {
  // Does not wait for the engine. Success is passed on without a reply, since the command is still
  // to be carried out by the states that follow; only a failure is answered at this point.
  const int err = prepareApps();
  if (err == 0) return ExecutionResult(COMPLETED, 0);
  sendXmlResponse(static_cast<uint32_t>(err));
  return ExecutionResult(FAILED, 1);
}

int PrepareAppsForRestore::prepareApps() {
  RLOG(KELDORA_INFO, "PrepareAppsForRestore: Preparing applications for the Restore");
  const int rc =
      fanOut([](RestoreService& s, AsyncEvent<ExecutionContext>* e) { return s.prepareApplicationsForRestore(e); });
  if (rc != 0) RLOG(KELDORA_WARN, "PrepareAppsForRestore: Failed to prepare applications for restore, err %d", rc);
  return rc;
}

// The reply is named after the command stored by PrepareVolumeSets::onInput(), such as
// "restore-mount", so it answers the one the engine is waiting on. Any failure gives 1, whether or
// not the reply could be sent.
int PrepareAppsForRestore::sendXmlResponse(uint32_t err) {
  if (err == 0) return 0;
  std::unique_ptr<XmlCommand> reply(rc_->replyFrame(rc_->getCurrJobState(), err));
  rc_->sendStateReply(*reply, "PrepareAppsForRestore: Sending XML response to ZJM engine: %s ");
  return 1;
}
