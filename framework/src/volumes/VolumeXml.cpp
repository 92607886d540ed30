/*
 * Turns volume metadata between text and XML trees, and prepares the NFS side of a NAS share. The
 * helpers that take metadata text go through one parser that answers null for unusable input, so
 * each of them tests for null before touching the root. Changes are made on a temporary tree and
 * handed back as new text; nothing is kept between calls.
 */
#include "framework/src/volumes/VolumeXml.h"

#include <cctype>

#include "agentutils/NasMountOptions.h"
#include "agentutils/NasMountReq.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace volxml {

const char* const LOGICAL_VOLUME = "logicalVolume";
const char* const LOGICAL_VOLUMES = "logicalVolumes";
const char* const FS_TYPE = "fsType";
const char* const MOUNT_OPTIONS = "mountOptions";
const char* const MOUNT_POINT = "mountPoint";
const char* const BLOCK_SIZE = "blockSize";
const char* const NAS_STAGING = "nasStaging";
const char* const VOL_NAME = "volName";
const char* const HOST_NAME = "hostName";
const char* const NAS_MOUNTPOINT = "mountpoint";
const char* const RESCAN_REQD = "rescanReqd";
const char* const GENERIC_LVM_FSTYPE = "Generic LVM Volume";

XmlCommandPtr parse(const std::string& text)
{
    XmlCommandPtr e(XmlCommand::deserialize(text));
    // A tree whose root has no name counts as a failed parse, so callers need only the null test.
    if (e && e->name.empty())
        e.reset();
    return e;
}

void logMissing(const char* who, const std::string& what, const std::string& metadata)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Cannot find %s xml element in the metadata %s, returning EINVAL ",
            who, what, metadata);
}

XmlCommandPtr parseElement(const std::string& metadata, const std::string& element, const char* who,
                           const std::string* requiredAttr)
{
    XmlCommandPtr root = parse(metadata);
    // The null test must come first, since the name is read through the pointer.
    if (!root || root->name != element) {
        logMissing(who, element, metadata);
        return nullptr;
    }
    // An empty attribute is never written, so an empty value is no value.
    if (requiredAttr != nullptr && root->optValue(*requiredAttr, "").empty()) {
        logMissing(who, *requiredAttr, metadata);
        return nullptr;
    }
    return root;
}

std::string serialize(const XmlCommand& e)
{
    return e.serialize(false);
}

std::string rootAttr(const std::string& text, const std::string& name)
{
    XmlCommandPtr e = parse(text);
    return e ? e->optValue(name, "") : std::string();
}

std::string withRootAttrs(const std::string& text, const std::map<std::string, std::string>& attrs)
{
    XmlCommandPtr e = parse(text);
    if (!e)
        return text;
    // The map iterates in key order, so the attributes are set sorted by name, whatever order the
    // caller inserted them in.
    for (const auto& a : attrs)
        e->addAttr(a.first, a.second);
    return serialize(*e);
}

// The caller owns the returned element and must free it or hand it to a parent.
XmlCommand* elementOfTexts(const std::string& name, const std::vector<std::string>& texts)
{
    auto* e = new XmlCommand(name, 0u);
    for (const std::string& t : texts) {
        XmlCommandPtr child = parse(t);
        if (child)
            e->addChild(child.release());
    }
    return e;
}

std::string nasLogicalVolume(const NasMountReq& req, const std::string& volName, const std::string& mountOptions,
                             const std::string& mountPoint)
{
    XmlCommand lv(LOGICAL_VOLUME, 0u);
    lv.addAttr(NAS_STAGING, "true");
    lv.addAttr(VOL_NAME, volName);
    lv.addAttr(MOUNT_OPTIONS, mountOptions);
    lv.addAttr(FS_TYPE, "nfs");
    if (!mountPoint.empty())
        lv.addAttr(MOUNT_POINT, mountPoint);
    // The password has to be gone before serialize runs below, because the whole subtree goes into
    // the text.
    XmlCommand* share = req.toXmlNode();
    if (share != nullptr)
        share->removeAttr(STORAGEMGMT_ATTR_NAS_SHARE_PASSWORD);  // metadata never holds the share's password
    lv.addChild(share);
    return serialize(lv);
}

std::string withNoac(std::string options)
{
    const std::string ac = ",ac,";
    // The search resumes at the comma just put in, because it may open the next match:
    // "rw,ac,ac,hard" becomes "rw,ac,hard", then "rw,hard", and finally "rw,hard,noac".
    for (size_t pos = options.find(ac); pos != std::string::npos; pos = options.find(ac, pos))
        options.replace(pos, ac.size(), ",");
    if (!options.empty() && options.back() == ',')
        options += "noac";
    else
        options += ",noac";
    return options;
}

int checkNfsReach(const NasMountReq& req)
{
    VdsManager& vds = vdsManager();
    int rc = vds.hasNFSPackges();
    // The server is contacted only when the package check gave 0; otherwise that check's code is
    // returned.
    return rc != 0 ? rc : vds.hasNFSConnectivity(req.getServerName());
}

std::string nfsMountOptions(const NasMountReq& req)
{
    NFSMountReq nfs;
    nfs.init(req);
    return nfs.getMountOptionsStr();
}

bool iendsWith(const std::string& s, const std::string& suffix)
{
    // Without this test the unsigned subtraction below would wrap for a suffix longer than the
    // text. An empty suffix matches any text.
    if (s.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 127 can be.
        unsigned char a = static_cast<unsigned char>(s[s.size() - suffix.size() + i]);
        unsigned char b = static_cast<unsigned char>(suffix[i]);
        if (std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

}  // namespace volxml
