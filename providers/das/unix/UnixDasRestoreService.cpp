/*
 * Selects the volume sets that hold file systems or NFS shares, points their live volumes at the
 * mount points recorded in metadata and leaves the mounting itself to the base class. The
 * selection made by initializeRestoreTargets_Impl is kept in volumeSets_ and read by
 * mountLiveVolumes_Impl, so the targets must be initialized before the mount. Separate from that
 * path, it rewrites generic volume metadata into a live and a staging document, and it builds
 * application objects from saved entities or looks them up on the running host.
 */
#include "providers/das/unix/UnixDasRestoreService.h"

#include <memory>

#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/FileSystem.h"
#include "providers/das/DasServiceProvider.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrNoMerge = 6245;
const int kErrLunMetadata = 5061;

// The attributes carried over from a logicalVolume element. An attribute missing from this list is
// dropped from the converted document.
const char* const kVolumeAttributes[] = {"uniqueId",  "volName",     "mountPoint",   "fsType",
                                         "isLVM",     "vgName",      "mountOptions", "blockSize",
                                         "isLogVolume", "logVolume", "logVolumeUniqueId", "rescanReqd"};
const char* const kHostObjectAttributes[] = {"uniqueId", "volumeStartOffset", "volumeLength", "pvUuid"};

// Builds a new element holding just the listed attributes; the children of the source are not
// copied. The array is taken by reference so that its length N is deduced and the loop covers the
// whole list. The caller receives a raw pointer and has to place it in a tree.
template <size_t N>
XmlCommand* copyOf(const char* name, XmlCommand& from, const char* const (&attributes)[N]) {
    XmlCommand* to = new XmlCommand(name, 0u);
    // An attribute absent from the source is still written, with an empty value, so a reader of
    // the copy sees empty where the source had nothing.
    for (const char* a : attributes) to->addAttr(a, from.optValue(a, ""));
    return to;
}
}  // namespace

// Volume merging is refused on this platform: the call logs a warning and returns 6245 without
// touching any state.
int UnixDasRestoreService::prepareVolumesForMigration_Impl(std::shared_ptr<ExecutionResult>) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unsupported operating system for volume merging\n",
            "prepareVolumesForMigration_Impl");
    return kErrNoMerge;
}

int UnixDasRestoreService::initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                                         std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                                         std::map<std::string, FILE*> configFiles) {
    for (const auto& set : volumeSets) {
        const std::vector<std::string> entities = set->getAffectedProtectableEntityXml();
        // A set that names no entity cannot be matched to a type and is left to others. For the
        // remaining sets the first entity alone decides, so a set is taken or skipped as a whole.
        if (entities.empty()) continue;
        ManagedEntity entity;
        entity.loadEntityFromXml(entities.front());
        if (entity.getType() == "FileSystem" || entity.getType() == "NFS") volumeSets_.push_back(set);
    }
    // Copies the map but not the streams: the FILE pointers stay shared with the caller's map.
    configFiles_ = configFiles;
    return 0;
}

// For a restore mount, the mount points are set before the base class runs, because the base call
// is the step that follows with the actual mount. Other jobs go straight to the base class with
// their volumes unchanged.
int UnixDasRestoreService::mountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result) {
    if (isRestoreMount()) {
        VdsManager& vds = vdsManager();
        for (const auto& set : volumeSets_) {
            // Raw sets and sets without a live volume group have no mount point to assign here.
            if (set->isRawVolumeSet() || !set->getLiveVolGroup()) continue;
            for (const auto& live : set->getLiveVolGroup()->getLiveVolumes()) {
                VolumeDetails details;
                const int rc = vds.getVolumeDetailsFromMetadata(live->getCurrentVolMetadata(), details);
                if (rc != 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s: unable to set mountpoint for volume %s since getVolumeDetailsFromMetadata failed, ret "
                            "%d\n",
                            "mountLiveVolumes_Impl", live->getVolUuid(), rc);
                    // Stops at the first unreadable metadata, before the base class is called.
                    // Volumes handled earlier in the loop keep their new mount points.
                    return rc;
                }
                // Clearing first leaves the recorded mount point as the volume's only one.
                live->clearMountPoints();
                live->setPrimaryMountPoint(details.getMountPoint());
            }
        }
    }
    return RestoreService::mountLiveVolumes_Impl(result);
}

int UnixDasRestoreService::unmountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result, bool isfail) {
    return RestoreService::unmountMappedVolumes_Impl(result, isfail);
}

// Whatever nonzero code the manager returns, the caller sees 5061, both as return value and, when
// a result object was passed, as its error code.
int UnixDasRestoreService::getFsMetadataFromMappedLuns_Impl(
    std::shared_ptr<ExecutionResult> result, const std::map<std::string, bool>& lunSet,
    const std::map<std::string, std::string>& lunLocalMaps, std::vector<std::string>& metaArray,
    std::map<std::string, FILE*>& configFiles, std::vector<SanPortDetails> zjmSanPorts,
    std::vector<SanPortDetails> hostSanPorts, std::string opName) {
    if (vdsManager().getFsMetadataFromMappedLuns(lunSet, lunLocalMaps, metaArray, configFiles, zjmSanPorts,
                                                 hostSanPorts, opName) != 0) {
        if (result) result->setErrorCode(kErrLunMetadata);
        return kErrLunMetadata;
    }
    return 0;
}

// Reads the logicalVolumeGroup document in volM and writes two new ones: liveVol with one
// liveVolume per logicalVolume found, and stagVol with a single stagingVolume that uses strGeneric
// as both its uuid and its entity name.
int UnixDasRestoreService::convertGenericVolumeMetadata(const std::string& volM, const std::string& strGeneric,
                                                        std::string& liveVol, std::string& stagVol) {
    // Cleared up front so that the early returns below leave both outputs empty instead of holding
    // earlier text.
    liveVol.clear();
    stagVol.clear();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixDasRestoreService::%s", "convertGenericVolumeMetadata");
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(volM));
    // Text that does not parse is no error: the result is 0 with both outputs empty, so a caller
    // has to check the strings as well as the code.
    if (!root) return 0;
    if (root->name != "logicalVolumeGroup") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volMetadata does not start with %s",
                "convertGenericVolumeMetadata", "logicalVolumeGroup");
        return 1;
    }
    XmlCommand live("liveVolumeGroup", 0u);
    bool rescan = false;
    for (XmlCommand* lv = root->findChild("logicalVolume"); lv; lv = lv->findNext()) {
        
        XmlCommand* liveVolume = new XmlCommand("liveVolume", 0u);
        liveVolume->addAttr("uuid", lv->optValue("uniqueId", ""));
        XmlCommand* logical = copyOf("logicalVolume", *lv, kVolumeAttributes);
        const std::string r = lv->optValue("rescanReqd", "");
        // A missing rescanReqd counts as true. One such volume is enough: with values "false" and
        // "" the group gets no rescanReqd attribute, while "false" and "false" mark the group
        // "false".
        if (r.empty() || r == "true") rescan = true;
        for (XmlCommand* ho = lv->findChild("hostObject"); ho; ho = ho->findNext()) {
            logical->addChild(copyOf("hostObject", *ho, kHostObjectAttributes));
        }
        liveVolume->addChild(logical);
        live.addChild(liveVolume);
    }
    if (!rescan) live.addAttr("rescanReqd", "false");

    XmlCommand staging("stagingVolumeGroup", 0u);
    staging.addAttr("rescanReqd", "false");
    XmlCommand* volume = new XmlCommand("stagingVolume", 0u);
    volume->addAttr("uuid", strGeneric);
    XmlCommand* entities = new XmlCommand("protectableEntities", 0u);
    XmlCommand* entity = new XmlCommand("entity", 0u);
    entity->addAttr("entityName", strGeneric);
    entity->addAttr("entityType", "FileSystem");
    entities->addChild(entity);
    volume->addChild(entities);
    staging.addChild(volume);

    liveVol = live.serialize(false);
    stagVol = staging.serialize(false);
    return 0;
}

// Rebuilds the application from its saved entity without consulting the host; types other than NFS
// and FileSystem give null.
std::shared_ptr<Application> UnixDasRestoreService::getSavedAppInstance(ManagedEntity& entity) {
    if (entity.getType() == "NFS") return std::make_shared<NFS>(entity);
    if (entity.getType() == "FileSystem") return std::make_shared<FileSystem>(entity);
    return nullptr;
}

// Asks the provider for live instances and returns the first match. Null means either that nothing
// matched or that the provider is not a DasServiceProvider.
std::shared_ptr<Application> UnixDasRestoreService::getFsAppInstance(const std::string& appname,
                                                                     const std::string& type) {
    auto* provider = dynamic_cast<DasServiceProvider*>(getProvider());
    if (!provider) return nullptr;
    std::vector<std::shared_ptr<Application>> apps = provider->getLiveAppInstances(appname.c_str(), type.c_str());
    return apps.empty() ? nullptr : apps.front();
}
