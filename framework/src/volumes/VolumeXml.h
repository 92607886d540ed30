#pragma once
// Names, result codes and small XML helpers shared by the volume model: the
// "logicalVolume" attributes it reads and writes, the codes it returns, and the
// parse / amend / serialise steps every volume and group repeats.

#include <map>
#include <string>
#include <vector>

#include "qrn/common/config/XmlCommand.h"

class NasMountReq;

namespace volxml {

// Volume metadata ("logicalVolume") and volume-set names without a vocabulary entry.
extern const char* const LOGICAL_VOLUME;     // "logicalVolume"
extern const char* const LOGICAL_VOLUMES;    // "logicalVolumes"
extern const char* const FS_TYPE;            // "fsType"
extern const char* const MOUNT_OPTIONS;      // "mountOptions"
extern const char* const MOUNT_POINT;        // "mountPoint"
extern const char* const BLOCK_SIZE;         // "blockSize"
extern const char* const NAS_STAGING;        // "nasStaging"
extern const char* const VOL_NAME;           // "volName"
extern const char* const HOST_NAME;          // "hostName"
extern const char* const NAS_MOUNTPOINT;     // "mountpoint" (short NAS form in "logicalVolumes")
extern const char* const RESCAN_REQD;        // "rescanReqd"
extern const char* const GENERIC_LVM_FSTYPE; // "Generic LVM Volume"

// Results of the volume model (texts in the error catalogue).
constexpr int EINVAL_RESULT = -22;
constexpr int NFS_NO_PACKAGES = 1161;
constexpr int NOT_PARSABLE = 5001;
constexpr int NOTHING_TO_BACKUP = 5044;
constexpr int STAGING_LUN_NOT_REMOVED = 5045;
constexpr int STAGING_DISK_NOT_VISIBLE = 5046;
constexpr int STAGING_NOT_FORMATTED = 5047;
constexpr int SIZE_UNKNOWN = 5050;
constexpr int FSPROP_UNKNOWN = 5051;
constexpr int EXTENTS_UNKNOWN = 5052;
constexpr int CONFIG_FILES_FAILED = 5053;
constexpr int NO_FREE_MOUNTPOINT = 5054;
constexpr int METADATA_FAILED = 5055;
constexpr int MOUNT_FAILED = 5056;
constexpr int REMOUNT_FAILED = 5057;
constexpr int UNMOUNT_FAILED = 5058;
constexpr int PRODUCTION_UNMOUNT_FAILED = 5059;
constexpr int XML_CONTENT_MISSING = 5189;
constexpr int INVALID_MOUNTPOINT = 5200;
constexpr int MULTIDISK_UNSUPPORTED = 5238;
constexpr int SNAPSHOT_FAILED = 5249;
constexpr int NOT_ZFS = 5518;
constexpr int NO_JOURNAL_VOLUME = 5905;
constexpr int MIGRATION_PREPARE_FAILED = 6248;

// The tree of `text`, or null when it is empty or does not parse.
XmlCommandPtr parse(const std::string& text);
// Logs "<who>: Cannot find <what> xml element in the metadata <text>, returning EINVAL ".
void logMissing(const char* who, const std::string& what, const std::string& metadata);
// The tree of `metadata` when its root is named `element` and, with `requiredAttr`,
// carries that attribute with a value; otherwise null, after logMissing.
XmlCommandPtr parseElement(const std::string& metadata, const std::string& element, const char* who,
                           const std::string* requiredAttr = nullptr);
// The tree's text with its XML declaration.
std::string serialize(const XmlCommand& e);
// The root's attribute, "" when absent or when the text does not parse.
std::string rootAttr(const std::string& text, const std::string& name);
// Sets (adds or replaces) the root's attributes and re-serialises; an empty or
// unparsable text is returned unchanged.
std::string withRootAttrs(const std::string& text, const std::map<std::string, std::string>& attrs);

// An element named `name` whose children are the parsed texts, the last text first;
// empty or unparsable texts give no child.
XmlCommand* elementOfTexts(const std::string& name, const std::vector<std::string>& texts);

// The "logicalVolume" text of a NAS share: "nasStaging" "true", "volName", the mount
// options, "fsType" "nfs", "mountPoint" when not empty, and the request's
// "nas-share" element without its password.
std::string nasLogicalVolume(const NasMountReq& req, const std::string& volName, const std::string& mountOptions,
                             const std::string& mountPoint);
// NFS options with attribute caching off: every ",ac," becomes "," and "noac" ends
// the list.
std::string withNoac(std::string options);
// 0 when the host has its NFS client and the share's server answers for RPC and NFS;
// else the storage manager's code (1161, 1162, 1163).
int checkNfsReach(const NasMountReq& req);
// The NFS mount options of a NAS request.
std::string nfsMountOptions(const NasMountReq& req);

bool iendsWith(const std::string& s, const std::string& suffix);

}  // namespace volxml
