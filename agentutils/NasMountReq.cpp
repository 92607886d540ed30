/*
 * Reads a NAS share request from its XML element, writes it back, and builds the device name that
 * a mount uses. Reading checks the fields one at a time and stops at the first that is missing or
 * refused, so the fields after it are not read. The setters do no such checks, which means that a
 * request built with them can be written out and still be turned down by fromXml(). The reply
 * class carries the answer for a mounted share over the same kind of XML, without checks on its
 * values.
 */
#include "agentutils/NasMountReq.h"

#include <memory>

#include "agentutils/NasValidation.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const int kNotAShare = 1;
const int kForbiddenValue = 359;

// Gives the same code as an element of the wrong name, so only the log tells which part was
// absent.
int missing(const char* what) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "NasMountReq: %s attr missing", what);
    return kNotAShare;
}

// Takes the member itself by reference, so the refused value does not stay in the request. The log
// names the field but not its content.
int refused(std::string& field, const char* what) {
    field.clear();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "NasMountReq: %s has a character that is not allowed", what);
    return kForbiddenValue;
}

}  // namespace

// Each value is stored before it is checked. After a non-zero result the object is partly filled,
// and only a result of 0 makes it usable.
int NasMountReq::fromXml(XmlCommand* node) {
    if (node->name != STORAGEMGMT_ELEMENT_NAS_SHARE) return kNotAShare;

    serverName_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_SERVERNAME, "");
    // A leading "-" would make "server:path" an option of the mount command; a line break
    // or tab would split the share's mount-table line, and no unmount would find it again.
    if (strings::hasShellChars(serverName_) || (!serverName_.empty() && serverName_[0] == '-') ||
        nas::hasControlChars(serverName_))
        return refused(serverName_, "serverName");
    if (serverName_.empty()) return missing("serverName");

    sharePath_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_PATH, "");
    if (sharePath_.find('\'') != std::string::npos || nas::hasControlChars(sharePath_))
        return refused(sharePath_, "sharePath");
    if (sharePath_.empty()) return missing("sharePath");

    // Only an empty type is turned down here. Any other word is accepted, and if it is neither the
    // NFS nor the SMB name, getUnixDev() returns an empty string.
    type_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_TYPE, "");
    if (type_.empty()) return missing("shareType");

    username_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_USERNAME, "");
    if (strings::hasShellChars(username_)) return refused(username_, "userName");

    password_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_PASSWORD, "");
    id_ = node->optValue(STORAGEMGMT_ATTR_NAS_APP_ID, "");
    vid_ = node->optValue(STORAGEMGMT_ATTR_NAS_APP_VOLUMEID, "");
    climntpt_ = node->optValue(STORAGEMGMT_ATTR_NAS_CLIENT_MOUNTPOINT, "");

    // The identifiers only name the job's volume set and volume (a file system's are its
    // mount point, "/" and all) and are never a folder here; the client mount point is one.
    if (climntpt_.find('\'') != std::string::npos) return refused(climntpt_, "clientMountPoint");
    // The mount point is optional, and the check rejects an empty path, hence the guard. "/usr" is
    // refused as a system folder, "/dev/x" because the whole tree is barred, while "/usr/data"
    // passes.
    if (!climntpt_.empty() && !nas::isSafeClientMountPoint(climntpt_))
        return refused(climntpt_, "clientMountPoint");

    // findNext() takes no argument, so the node itself keeps the place in the search. Starting
    // another search on this node inside the loop would disturb it.
    for (XmlCommand* child = node->findChild(STORAGEMGMT_ELEMENT_NAS_MOUNT_PROP); child;
         child = node->findNext()) {
        NasMountProp prop;
        prop.propName = child->optValue(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NAME, "");
        if (prop.propName.empty()) return missing("prop name");
        prop.propValue = child->optValue(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE, "");
        // isSafeOptionValue() accepts an empty string, so emptiness needs its own test.
        if (prop.propValue.empty()) return missing("prop value");
        // A comma and "=" are allowed, so "ro,hard" passes as one value; a space or a quote is
        // not.
        if (!nas::isSafeOptionValue(prop.propName) || !nas::isSafeOptionValue(prop.propValue)) {
            // The name is printed only if it passed the check itself, and the value is not
            // printed.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "NasMountReq: mount property %s has a character that is not allowed",
                    nas::isSafeOptionValue(prop.propName) ? prop.propName.c_str() : "?");
            return kForbiddenValue;
        }
        // Appended as soon as it passes, so the properties before a bad one remain in the list
        // when the call fails.
        props_.push_back(prop);
    }
    return 0;
}

XmlCommand* NasMountReq::toXmlNode() const {
    auto* node = new XmlCommand(STORAGEMGMT_ELEMENT_NAS_SHARE, 0u);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_SERVERNAME, serverName_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_PATH, sharePath_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_USERNAME, username_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_PASSWORD, password_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_APP_ID, id_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_APP_VOLUMEID, vid_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_CLIENT_MOUNTPOINT, climntpt_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_TYPE, type_);
    for (const auto& prop : props_) node->addChild(prop.toXmlNode());
    return node;
}

// The comparison is exact, including case.
bool NasMountReq::isNFS() const { return type_ == NAS_EXPORT_PROTOCOL_NFS; }
bool NasMountReq::isSMB() const { return type_ == NAS_EXPORT_PROTOCOL_SMB; }

// With server "filer", the NFS path "/vol/a" gives "filer:/vol/a". For SMB, "/data" and "data"
// both give "//filer/data", as one leading slash is dropped. back() is valid even without a server
// name, since dev already holds "//".
std::string NasMountReq::getUnixDev() const {
    if (isNFS()) return serverName_ + ":" + sharePath_;
    if (!isSMB()) return std::string();
    std::string dev = "//" + serverName_;
    if (dev.back() != '/') dev += "/";
    dev += (!sharePath_.empty() && sharePath_[0] == '/') ? sharePath_.substr(1) : sharePath_;
    return dev;
}

// The node is needed only until it is serialized, and the unique_ptr frees it on return. The share
// type is not part of the element.
std::string NasMountReply::toXml() {
    std::unique_ptr<XmlCommand> node(new XmlCommand(STORAGEMGMT_ELEMENT_NAS_MOUNT, 0u));
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_SERVERNAME, serverName_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_SHARE_PATH, sharePath_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_APP_ID, id_);
    node->addAttr(STORAGEMGMT_ATTR_NAS_MOUNTPOINT, mountPoint_);
    return node->serialize(false);
}

// A wrong element name leaves the reply as it was. An absent attribute becomes an empty string and
// still yields 0.
int NasMountReply::fromXml(XmlCommand* node) {
    if (node->name != STORAGEMGMT_ELEMENT_NAS_MOUNT) return 1;
    serverName_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_SERVERNAME, "");
    sharePath_ = node->optValue(STORAGEMGMT_ATTR_NAS_SHARE_PATH, "");
    id_ = node->optValue(STORAGEMGMT_ATTR_NAS_APP_ID, "");
    mountPoint_ = node->optValue(STORAGEMGMT_ATTR_NAS_MOUNTPOINT, "");
    return 0;
}
