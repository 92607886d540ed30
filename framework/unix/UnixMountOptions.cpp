// The user's mount choices for a restored or mounted volume: the mount point for the
// whole image or per disk, map-only, and the migration target.
#include <strings.h>

#include <map>
#include <memory>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using unix_text::endsWithNoCase;
using unix_text::parseWholeDocument;

using unix_text::kNotXml;
using unix_text::kXmlContent;

namespace {

// Non-zero outcomes decided here: 5200 for a path that is not plain and absolute, 5201 for an
// _archivelog volume whose chosen folder cannot take the mount, 5295 when two disks claim one
// mount point. Codes from getNextVolumeMountPoint pass through unchanged.
constexpr int kInvalidMountPoint = 5200;
constexpr int kMountPointUnavailable = 5201;
constexpr int kSameMountPoint = 5295;
const char* const kPerImage = "mountpointperimage";
const char* const kPerDisk = "mountpointperdisk";

// Blanks at both ends go, those inside stay. For " /a " b is 1 and the last kept character is at
// 2, so the length is 2 and the result "/a". Text made of blanks alone has no b and gives an empty
// string.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Trimming comes first, so a value of blanks alone becomes empty here and then fails
// plainMountPoint, whereas an empty value attribute is skipped by the callers before it gets this
// far.
std::string normalise(const std::string& value) { return unix_text::collapseSlashes(trim(value)); }

// Without a "." or ".." component (which would place the mount, and the release after it,
// elsewhere) and without a control character (which would hide it from the mount table).
bool plainPath(const std::string& path) {
    return !unix_text::hasDotComponent(path) && !unix_text::hasControlChar(path);
}

// A mount point the user names: absolute, more than the root, and plain.
bool plainMountPoint(const std::string& path) { return path.size() > 1 && path[0] == '/' && plainPath(path); }

// The recorded mount point and the LUN ids of a volume's metadata.
struct VolumeInfo {
    std::string mountPoint;
    std::vector<std::string> luns;
};

// Returns 0 once the root element is right, even when the recorded mount point is empty or there
// are no LUNs; callers test for what they need. LUN ids are appended in document order, so info
// has to come in fresh.
int readVolume(const std::string& text, const char* op, VolumeInfo& info) {
    XmlCommandPtr root = unix_text::parseVolumeDocument(text);
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to get volume details from metadata : Failed to deserialize volume metadata %s", op, text);
        return kNotXml;
    }
    if (root->name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to get volume details from metadata : volume element missing", op);
        return kXmlContent;
    }
    info.mountPoint = root->optValue("mountPoint", "");
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name != "hostObject") continue;
        // A hostObject without an id is left out: diskMatch compares by prefix, and an empty entry
        // has nothing to compare.
        const std::string id = c->optValue("uniqueId", "");
        if (!id.empty()) info.luns.push_back(id);
    }
    return 0;
}

// The user's choices, whole or not at all: a value cut at a stray "&" would name another
// folder, and a dropped option would leave the volume mounted where the user did not ask.
int readOptions(const std::string& text, const char* op, XmlCommandPtr& root) {
    root = parseWholeDocument(text);
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Failed to get restore options from metadata : Failed to deserialize mount options metadata %s", op,
                text);
        return kNotXml;
    }
    // Text that parses but has another root element gets a code of its own, so the caller can tell
    // broken XML from the wrong document.
    if (root->name != "restore-options") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to get restore options from metadata : restore options element missing", op);
        return kXmlContent;
    }
    return 0;
}

// Whether the LUN id begins with the given one. Ids are hexadecimal: the host writes them
// in upper case, the appliance may spell the same id with lower-case digits.
bool idBeginsWith(const std::string& id, const std::string& prefix) {
    return id.size() >= prefix.size() && ::strncasecmp(id.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The disk the option is for, when it is one of the volume's LUNs.
bool diskMatch(const XmlCommand& opt, const VolumeInfo& vol, bool checkVolume, std::string& disk) {
    if (opt.optValue("objectidtype", "") != "hyxtargetdeviceid") return false;
    const std::string objectId = opt.optValue("objectid", "");
    if (objectId.empty()) return false;
    const size_t colon = objectId.find(':');
    // Whatever stands before the first colon is dropped: "x:6D01" is compared as "6D01", and an id
    // without a colon is compared whole.
    const std::string diskId = colon == std::string::npos ? objectId : objectId.substr(colon + 1);
    const std::string volume = opt.optValue("volume", "");
    // With checkVolume the option may also name a volume, and one that is neither a known kind of
    // id nor this volume's recorded mount point rules the option out. An option without a volume
    // passes. fetchMigrationOptions switches the test off.
    const bool volumeOk = !checkVolume || volume.empty() || idBeginsWith(volume, "6D0C4E2") ||
                          volume.compare(0, 6, "vdisk:") == 0 || volume == vol.mountPoint;
    for (const std::string& lun : vol.luns) {
        // The option's id is the prefix and the LUN the longer text, so "6d01" finds the LUN
        // "6D01AB", but "6D01AB" does not find a LUN "6D01".
        if (idBeginsWith(lun, diskId) && volumeOk) {
            disk = diskId;
            return true;
        }
    }
    return false;
}

// Mount point to disk id of the per-disk choices made on this thread (one job).
std::map<std::string, std::string>& perDiskRegistry() {
    // The registry outlives the call, and it has to: fetchMountOptions handles one volume at a
    // time, so a clash between the disks of two volumes shows up only against what an earlier call
    // on the same thread left here.
    thread_local std::map<std::string, std::string> registry;
    return registry;
}

}  // namespace

// Settles on at most one mount point for one volume. A per-disk choice replaces whatever came
// before it, while a per-image choice counts only if nothing was chosen yet, so the order of the
// options in the document matters. The result is then reserved for the job through
// getNextVolumeMountPoint.
int UnixVdsManager::fetchMountOptions(const std::string& volMetadata, const std::string& restoreOptions,
                                      const NameValueCollection& /*provisioningOptions*/, const std::string& job,
                                      const std::string& postfix, const bool& maponlyperimage,
                                      std::vector<std::string>& vecMountPoints, bool& mapOnly,
                                      bool& /*bWantDriveLetter*/) {
    const char* const op = "fetchMountOptions";
    // Without options there is no choice to read: the call succeeds and vecMountPoints keeps what
    // it held, since it is cleared only after this test.
    if (restoreOptions.empty() || volMetadata.empty()) return 0;
    vecMountPoints.clear();
    VolumeInfo vol;
    int rc = readVolume(volMetadata, op, vol);
    if (rc != 0) return rc;
    XmlCommandPtr options;
    rc = readOptions(restoreOptions, op, options);
    if (rc != 0) return rc;
    std::string chosen;
    for (XmlCommand* opt = options->children; opt != nullptr; opt = opt->next) {
        if (opt->name != "restore-option") continue;
        const std::string name = opt->optValue("name", "");
        if (name == "maponly") {
            // The option's presence is enough, its value is not read. mapOnly is only ever raised
            // in this method, so the caller has to set its starting value.
            mapOnly = true;
            continue;
        }
        const bool perImage = name == kPerImage;
        if (!perImage && name != kPerDisk) continue;
        std::string disk;
        if (perImage) {
            // Raised before the value is looked at, so a per-image option with an empty value
            // still makes the volume map-only.
            if (maponlyperimage) mapOnly = true;
        } else if (!diskMatch(*opt, vol, true, disk)) {
            continue;
        }
        const std::string value = opt->optValue("value", "");
        if (value.empty()) continue;
        const std::string path = normalise(value);
        // A per-disk choice for this volume is more specific than one for the image and is kept;
        // of several per-image options the first usable one counts.
        if (perImage && !chosen.empty()) continue;
        // One bad path ends the whole call, even when an earlier option gave a good one, so the
        // volume is not quietly mounted somewhere other than the user's last word.
        if (!plainMountPoint(path)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchMountOptions - Invalid Mount Point %s specified\n",
                    trim(value));
            return kInvalidMountPoint;
        }
        chosen = path;
        if (!perImage) {
            const std::string volume = opt->optValue("volume", "");
            // The volume named in the option identifies the disk in the registry when there is
            // one; the shorter id from diskMatch is the fallback.
            if (!volume.empty()) disk = volume;
            std::map<std::string, std::string>& registry = perDiskRegistry();
            auto it = registry.find(chosen);
            // The same disk may claim its mount point again, in either letter case. If "/mnt/a"
            // belongs to "6d01", a claim by "6D01" passes and one by "6D02" ends with 5295. For
            // the passing case the emplace below changes nothing.
            if (it != registry.end() && strcasecmp(it->second.c_str(), disk.c_str()) != 0) return kSameMountPoint;
            registry.emplace(chosen, disk);
            continue;
        }
        // Per-disk choices have left the loop body by now, so the postfix and the change below
        // apply to per-image mount points alone: "/restore" with the postfix "_1" becomes
        // "/restore_1".
        if (!postfix.empty()) chosen += postfix;
        if (KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::EPIC_MODE)) {
            // In this mode the part of the recorded mount point after its first "prd" is carried
            // over to the target. With "/epic/prd01" recorded, "prd" is at 6, the text from 9 on
            // is "01", and "/copy" becomes "/copy01". When there is nothing to carry over the
            // choice stands as it is.
            const size_t prd = vol.mountPoint.find("prd");
            if (vol.mountPoint.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "fetchMountOptions - EpicMode is enabled. srcMntPt is empty, target mountpoint cannot be "
                        "transformed from the production mountpoint...");
            } else if (prd == std::string::npos) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "fetchMountOptions - EpicMode is enabled. srcMntPt %s does not have a \"prd\" word in it, "
                        "target mountpoint cannot be transformed from the production mountpoint...",
                        vol.mountPoint);
            } else {
                chosen += vol.mountPoint.substr(prd + 3);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "fetchMountOptions - EpicMode is enabled. mountpointperimage %s. Transformed srcMntPt %s to "
                        "target mountpoint as %s",
                        path, vol.mountPoint, chosen);
            }
        }
    }
    // No option applied to this volume. The caller sees success with an empty vecMountPoints.
    if (chosen.empty()) return 0;
    // Again with what the postfix and the recorded mount point added.
    if (!plainMountPoint(chosen)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchMountOptions - Invalid Mount Point %s specified\n",
                chosen);
        return kInvalidMountPoint;
    }
    // Log volumes are refused here if the chosen folder is occupied, before a name is allocated.
    // The check takes and releases the job mutex itself, which lets the allocation below take it
    // again.
    if (endsWithNoCase(vol.mountPoint, "_archivelog") && !isMountPointValidForJob(chosen, job)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchMountOptions - isMountPointAvailable for %s failed\n",
                chosen);
        return kMountPointUnavailable;
    }
    std::string allocated;
    // This overload reserves the name for the job but makes no folder, whatever its last argument
    // says. The folder comes later, from createDir, as in prepareForMount.
    rc = getNextVolumeMountPoint(chosen, job, allocated, vol.mountPoint, true);
    if (rc == 0) vecMountPoints.push_back(allocated);
    return rc;
}

// Picks the mount point without restore options: the recorded one if usesrcmountpoint asks for it,
// otherwise the one that mountedvolmap pairs with it. Adds at most one entry to vecMountPoints and
// does not clear what is there.
int UnixVdsManager::fetchMountOptions(const std::string& volMetadata, std::vector<std::string> mountedvolmap,
                                      const std::string& /*prefix*/, std::vector<std::string>& vecMountPoints,
                                      bool usesrcmountpoint, bool& /*bWantDriveLetter*/) {
    const char* const op = "fetchMountOptions";
    VolumeInfo vol;
    const int rc = readVolume(volMetadata, op, vol);
    if (rc != 0) return rc;
    const std::string& recorded = vol.mountPoint;
    if (recorded.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to get volume details from metadata : volume mountpoint missing", op);
        return kXmlContent;
    }
    // Volumes ending in _TransactionLog go to the map below even when the source mount point was
    // asked for.
    if (usesrcmountpoint && !endsWithNoCase(recorded, "_TransactionLog")) {
        // The first character can be read because an empty mount point has returned above. A log
        // volume recorded under a bare name has no folder of its own, so one is made under the
        // mount root; if that fails, the recorded name is used after all.
        if (endsWithNoCase(recorded, "_archivelog") && recorded[0] != '/') {
            std::string fresh;
            if (getNextFreeMountPoint(recorded, fresh) == 0 && !fresh.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using preferred mountpoint %s for backup volume %s",
                        fresh, recorded);
                vecMountPoints.push_back(fresh);
                return 0;
            }
        }
        // Looser than plainMountPoint on purpose of the names that are not paths: a leading slash
        // is not demanded, but dot components and control characters still end the call.
        if (!plainPath(recorded)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchMountOptions - Invalid Mount Point %s specified\n",
                    recorded);
            return kInvalidMountPoint;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using preferred mountpoint %s for backup volume %s", recorded,
                recorded);
        // Both are folders as the host names them; the volume takes the agent's text.
        vecMountPoints.push_back(unix_text::escapedPath(recorded));
        return 0;
    }
    for (const std::string& text : mountedvolmap) {
        XmlCommandPtr entry = parseWholeDocument(text);
        // Entries that do not parse are passed over, and the first one whose backed-up mount point
        // equals the recorded one exactly decides.
        if (!entry || entry->optValue("backedupmountpoint", "") != recorded) continue;
        const std::string mounted = entry->optValue("mountedmountpoint", "");
        // The map is the appliance's word: held to the rule of its restore options, but for
        // the names that are no folder (a disk group's, an unmounted volume's empty one).
        if (!plainPath(mounted)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchMountOptions - Invalid Mount Point %s specified\n",
                    mounted);
            return kInvalidMountPoint;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using preferred mountpoint %s for backup volume %s", mounted,
                recorded);
        vecMountPoints.push_back(unix_text::escapedPath(mounted));
        return 0;
    }
    // No entry matched. That is success with nothing added, so a caller has to look at
    // vecMountPoints as well as at the code.
    return 0;
}

// Finds the migration target for the volume's disks. migrationTarget is written only when a
// matching option has a value, so the caller's earlier content survives an empty input, an error
// or a lack of matches.
int UnixVdsManager::fetchMigrationOptions(const std::string& volMetadata, const std::string& restoreOptions,
                                          std::string& migrationTarget) {
    const char* const op = "fetchMigrationOptions";
    if (restoreOptions.empty() || volMetadata.empty()) return 0;
    VolumeInfo vol;
    int rc = readVolume(volMetadata, op, vol);
    if (rc != 0) return rc;
    XmlCommandPtr options;
    rc = readOptions(restoreOptions, op, options);
    if (rc != 0) return rc;
    for (XmlCommand* opt = options->children; opt != nullptr; opt = opt->next) {
        if (opt->name != "restore-option" || opt->optValue("name", "") != "targetvgperlv") continue;
        std::string disk;
        if (!diskMatch(*opt, vol, false, disk)) continue;
        const std::string value = opt->optValue("value", "");
        // The loop goes on after a match, so of several matching options the last one with a value
        // wins.
        if (!value.empty()) migrationTarget = normalise(value);
    }
    return 0;
}
