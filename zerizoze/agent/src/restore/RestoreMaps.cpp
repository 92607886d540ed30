// Where a mounted image's volumes and applications are now, as the replies describe them.

#include <utility>

#include "framework/src/entity/Application.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/discovery/DiscoveryController.h"
#include "zerizoze/agent/src/restore/RestoreController.h"

#define RLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

// Collects the saved and current metadata of every restore volume set, then writes them as one
// "applications" element holding one "app" with a "vol" per distinct pair. The first set that
// fails ends the call with its code, before mapSize and mountedMap are written.
int RestoreController::getMountedVolMaps(std::string& mountedMap, uint32_t& mapSize) const {
  // The last volume set's pairs come first.
  std::vector<RestoreVolumeMetadataMap> pairs;
  for (const auto& set : restoreTargets_) {
    std::vector<RestoreVolumeMetadataMap> own;
    const int rc = set->fetchRestoreVolumeMetadataMaps(own);
    if (rc != 0) {
      RLOG(KELDORA_WARN, "Failed to get restore volume maps for volset uuid %s err %d", set->getUuid().c_str(), rc);
      return rc;
    }
    RLOG(KELDORA_INFO, "Restore volume set %s has %d mounted volumes", set->getUuid().c_str(),
         static_cast<int>(own.size()));
    // Inserting at the front turns the set order round but keeps the order inside a set: sets A
    // (a1, a2) and B (b1) give b1, a1, a2.
    pairs.insert(pairs.begin(), own.begin(), own.end());
  }
  // Counted before duplicates are dropped: three pairs of which two are equal give a mapSize of 3
  // and two "vol" elements.
  mapSize = static_cast<uint32_t>(pairs.size());

  XmlCommand applications("applications", 0u);
  XmlCommand* app = new XmlCommand("app", 0u);
  app->addAttr("name", "Dummy-app-name-for-backward-compatibility");
  app->addAttr("type", "Dummy-app-type-for-backward-compatibility");
  applications.addChild(app);
  for (size_t i = 0; i < pairs.size(); ++i) {
    VolumeDetails b = pairs[i].getSavedVolMeta(), m = pairs[i].getCurrentVolMeta();
    const std::string dir = m.getMountPointDirs().empty() ? std::string() : m.getMountPointDirs().front();
    bool duplicate = false;
    // Only earlier pairs are compared, so the first of two equal pairs stays. Both uuids have to
    // match: one backed-up volume mounted as two different volumes keeps two entries.
    for (size_t j = 0; j < i && !duplicate; ++j)
      duplicate = pairs[j].getSavedVolMeta().getVolUuid() == b.getVolUuid() &&
                  pairs[j].getCurrentVolMeta().getVolUuid() == m.getVolUuid();
    RLOG(KELDORA_INFO,
         duplicate ? "Skipping duplicate mountedmap entry : bvolguid=%s bvolroot=%s bvgname=%s mvolguid=%s "
                     "mvolroot=%s mvolmntpts=%s mvgname=%s mvolmntdirs=%s"
                   : "Adding Mountedmap bvolguid=%s bvolroot=%s bvgname=%s mvolguid=%s mvolroot=%s mvolmntpts=%s "
                     "mvgname=%s mvolmntdirs=%s",
         b.getVolUuid().c_str(), b.getMountPoint().c_str(), b.getVgName().c_str(), m.getVolUuid().c_str(),
         m.getMountPoint().c_str(), m.getMountPoints().c_str(), m.getVgName().c_str(), dir.c_str());
    if (duplicate) continue;
    XmlCommand* vol = new XmlCommand("vol", 0u);
    vol->addAttr("backedupvolumeid", b.getVolUuid());
    if (b.isBootVolume()) vol->addAttr("isBootVolume", "true");
    vol->addAttr("mountedvolumeid", m.getVolUuid());
    vol->addAttr("backedupmountpoint", b.getMountPoint());
    vol->addAttr("mountedmountpoint", m.getMountPoint());
    vol->addAttr("mountedmountpoints", m.getMountPoints());
    vol->addAttr("mountedmountdirs", dir);
    vol->addAttr("backedupvgname", b.getVgName());
    vol->addAttr("mountedvgname", m.getVgName());
    app->addChild(vol);
  }
  // With no pairs the text still holds the empty "app" element, so callers have to tell an empty
  // map by mapSize, not by the text.
  mountedMap = applications.serialize(false);
  RLOG(KELDORA_INFO, "Mountedmap : %s ", mountedMap.c_str());
  return 0;
}

// Returns 0 on every path. mountedMap is written only when there are mappings and all three
// discovery states complete; otherwise it stays as the caller passed it.
int RestoreController::getMountedAppMaps(std::string& mountedMap, uint32_t& mapSize, bool& hasLogReplayed) const {
  hasLogReplayed = false;
  for (size_t i = 0; i < providerServices_.size(); ++i) {
    RestoreService* s = providerServices_[i];
    // Services without log replay or without volume sets have no say; one replayed service among
    // the rest is enough to make the flag true.
    if (!s->isLogReplaySupported() || s->getRestoreVolumeSet().empty()) continue;
    RLOG(KELDORA_INFO, "providerServices[%d] logReplayed : %s", static_cast<int>(i),
         s->hasLogReplayed() ? "true" : "false");
    if (s->hasLogReplayed()) hasLogReplayed = true;
  }
  // Keyed by the mounted application: the first backed-up one stays. Services in order.
  std::vector<std::pair<std::shared_ptr<Application>, std::shared_ptr<Application>>> table;
  for (RestoreService* s : providerServices_)
    for (const auto& e : s->getAppMappings()) {
      bool known = false;
      // Shared pointers are compared, so two entries are the same only when they hold the same
      // application object, not when the names are equal.
      for (const auto& t : table) known = known || t.first == e.first;
      if (!known) table.push_back(e);
    }
  mapSize = static_cast<uint32_t>(table.size());
  if (table.empty()) return 0;

  // Declared before the three states because they keep its address: it is destroyed after them.
  DiscoveryController discovery(nullptr);
  PlatformDiscoverer host(&discovery);
  AgentDiscoverer agent(&discovery);
  DiscMetadataSynthesizer synthesizer(&discovery);
  for (const auto& e : table) {
    if (!e.first || !e.second) continue;
    RLOG(KELDORA_INFO, "Processing mounted application %s, backedup application %s", e.first->getName().c_str(),
         e.second->getName().c_str());
    e.first->setOriginalApp(e.second);
    discovery.addDiscoveredEntity(e.first);
  }
  // The order matters, and the map is read only after the last state. The list type is spelled out
  // because three pointers to different classes would not deduce a common one.
  for (BaseAgentState* state : std::initializer_list<BaseAgentState*>{&host, &agent, &synthesizer})
    if (state->enter().getStatus() != COMPLETED) return 0;
  mountedMap = discovery.getDiscXml();
  RLOG(KELDORA_INFO, "Mounted application discovery map: %s\n", masked(mountedMap).c_str());
  return 0;
}
