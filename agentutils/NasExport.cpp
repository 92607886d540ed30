#include "agentutils/NasExport.h"

#include "agentutils/NasValidation.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

const char* const NAS_MODIFY_EXPORTS = "modifyexports";
const char* const NAS_EXPORTED_MAP = "exportedmap";
const char* const NAS_EXPORT_BACKUP_IMAGE_NAME = "backupname";
const char* const NAS_EXPORT_VOLUME = "exportvolume";
const char* const NAS_EXPORT_VOLUME_ALLVOLUMES = "allvolumes";
const char* const NAS_EXPORT_VOLUME_OBJECTID = "objectid";
const char* const NAS_EXPORT_VOLUME_VOLUMEOBJECTID = "volumeobjectid";
const char* const NAS_EXPORT_VOLUME_OBJECTIDTYPE = "objectidtype";
const char* const NAS_EXPORT_VOLUME_MOUNTPOINT = "mountpoint";
const char* const NAS_EXPORT_VOLUME_SUBDIRPATH = "subdirpath";
const char* const NAS_EXPORT_VOLUME_CONTAINERVOLUMENAME = "containerVolumeName";
const char* const NAS_EXPORT_RULE = "exportrule";
const char* const NAS_EXPORT_RULE_PROTOCOL = "protocol";
const char* const NAS_EXPORT_RULE_EXPORTED_NAME = "exportedname";
const char* const NAS_EXPORT_CLIENT = "client";
const char* const NAS_EXPORT_CLIENT_NAME = "name";
const char* const NAS_EXPORT_CLIENT_NEGATE = "negate";
const char* const NAS_EXPORT_CLIENT_ID = "id";
const char* const NAS_EXPORT_CLIENT_MOUNT_POINT = "mountpoint";
const char* const NAS_EXPORT_CLIENT_PREFIX = "mountprefix";
const char* const NAS_EXPORT_USER = "user";
const char* const NAS_EXPORT_USER_NAME = "name";
const char* const NAS_EXPORT_USER_PASSWD = "uuid";
const char* const NAS_EXPORT_GROUP = "group";
const char* const NAS_EXPORT_GROUP_NAME = "name";
const char* const NAS_EXPORT_ACCESS = "access";
const char* const NAS_EXPORT_ACCESS_MODE = "mode";
const char* const NAS_EXPORT_PROP = "exportprop";
const char* const NAS_EXPORT_PROP_NAME = "name";
const char* const NAS_EXPORT_PROP_VALUE = "value";

const char* const NAS_EXPORT_VOLUME_ALLVOLUMES_TRUE = "true";
const char* const NAS_EXPORT_VOLUME_ALLVOLUMES_FALSE = "false";
const char* const NAS_EXPORT_PROTOCOL_NFS = "nfs";
const char* const NAS_EXPORT_PROTOCOL_SMB = "cifs";
const char* const NAS_EXPORT_CLIENT_NEGATE_VALUE_TRUE = "true";
const char* const NAS_EXPORT_CLIENT_NEGATE_VALUE_FALSE = "false";
const char* const NAS_EXPORT_USER_NAME_EVERYONE = "*";
const char* const NAS_EXPORT_ACCESS_MODE_DENY = "deny";
const char* const NAS_EXPORT_ACCESS_MODE_RO = "ro";
const char* const NAS_EXPORT_ACCESS_MODE_RW = "rw";
const char* const NAS_EXPORT_ACCESS_MODE_ROOT = "root";
const char* const NAS_EXPORT_PROP_VALUE_TRUE = "true";
const char* const NAS_EXPORT_PROP_VALUE_FALSE = "false";

const char* const NAS_EXPORT_PROP_INSECURE = "insecure";
const char* const NAS_EXPORT_PROP_RO = "readonly";
const char* const NAS_EXPORT_PROP_SYNC = "sync";
const char* const NAS_EXPORT_PROP_WDELAY = "writedelay";
const char* const NAS_EXPORT_PROP_SUBTREECHECK = "subtreecheck";
const char* const NAS_EXPORT_PROP_INSECURELOCKS = "insecurelocks";
const char* const NAS_EXPORT_PROP_SERVERIP = "serverip";
const char* const NAS_EXPORT_PROP_SEC = "secflavor";
const char* const NAS_EXPORT_PROP_ROOTSQUASH = "rootsquash";
const char* const NAS_EXPORT_PROP_ALLSQUASH = "allsquash";
const char* const NAS_EXPORT_PROP_ANONUID = "anonuid";
const char* const NAS_EXPORT_PROP_ANONGID = "anongid";
const char* const NAS_EXPORT_PROP_FSID = "fsid";
const char* const NAS_EXPORT_PROP_PRINTABLE = "printable";
const char* const NAS_EXPORT_PROP_GUEST = "allowguest";
const char* const NAS_EXPORT_PROP_GUESTONLY = "guestonly";
const char* const NAS_EXPORT_PROP_ACE = "ace";
const char* const NAS_EXPORT_PROP_BROWSEABLE = "browseable";
const char* const NAS_EXPORT_PROP_CASESENSITIVE = "casesensitive";
const char* const NAS_EXPORT_PROP_HIDEDOTFILES = "hidedotfiles";
const char* const NAS_EXPORT_PROP_ACLCOMPAT = "aclcompat";
const char* const NAS_EXPORT_PROP_FORCEUSER = "forceuser";
const char* const NAS_EXPORT_PROP_FORCEGROUP = "forcegroup";
const char* const NAS_EXPORT_PROP_MOUNTPOINT = "mountpoint";

namespace {

bool is(const XmlCommand* node, const char* name) { return node && node->name == name; }

XmlCommand* element(const char* name) { return new XmlCommand(name, 0u); }

// Children are put in front, so the written order is the reverse of the vector.
template <typename T>
void addAll(XmlCommand* parent, const std::vector<T>& items) {
    for (const auto& item : items) {
        if (XmlCommand* child = item.toXmlNode()) parent->addChild(child);
    }
}

}  // namespace

void ExportAccess::populateExportAccess(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_ACCESS)) return;
    mode = node->optValue(NAS_EXPORT_ACCESS_MODE, "");
}

XmlCommand* ExportAccess::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_ACCESS);
    node->addAttr(NAS_EXPORT_ACCESS_MODE, mode);
    return node;
}

void ExportProp::populateExportProperty(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_PROP)) return;
    name = node->optValue(NAS_EXPORT_PROP_NAME, "");
    value = node->optValue(NAS_EXPORT_PROP_VALUE, "");
}

XmlCommand* ExportProp::toXmlNode() const {
    if (name == NAS_EXPORT_PROP_MOUNTPOINT) return nullptr;
    XmlCommand* node = element(NAS_EXPORT_PROP);
    node->addAttr(NAS_EXPORT_PROP_NAME, name);
    node->addAttr(NAS_EXPORT_PROP_VALUE, value);
    return node;
}

bool ExportProp::getValueBool() const { return value == NAS_EXPORT_PROP_VALUE_TRUE; }

void ExportProp::setBool(const std::string& n, bool flag) {
    name = n;
    value = flag ? NAS_EXPORT_PROP_VALUE_TRUE : NAS_EXPORT_PROP_VALUE_FALSE;
}

void NasMountProp::populateMountProperty(XmlCommand* node) {
    if (!is(node, STORAGEMGMT_ELEMENT_NAS_MOUNT_PROP.c_str())) return;
    propName = node->optValue(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NAME, "");
    propValue = node->optValue(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE, "");
}

XmlCommand* NasMountProp::toXmlNode() const {
    auto* node = new XmlCommand(STORAGEMGMT_ELEMENT_NAS_MOUNT_PROP, 0u);
    node->addAttr(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NAME, propName);
    node->addAttr(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE, propValue);
    return node;
}

bool NasMountProp::toBool() const { return propValue == STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE_TRUE; }

void NasMountProp::setBool(const std::string& n, bool flag) {
    propName = n;
    propValue = flag ? STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE_TRUE : STORAGEMGMT_ATTR_NAS_MOUNT_PROP_VALUE_FALSE;
}

void ExportUser::populateExportUser(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_USER)) return;
    name = node->optValue(NAS_EXPORT_USER_NAME, "");
    passwd = node->optValue(NAS_EXPORT_USER_PASSWD, "");
    for (XmlCommand* c = node->findChild(NAS_EXPORT_ACCESS); c; c = node->findNext()) {
        ExportAccess access;
        access.populateExportAccess(c);
        exportAccesses.push_back(access);
    }
}

XmlCommand* ExportUser::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_USER);
    node->addAttr(NAS_EXPORT_USER_NAME, name);
    addAll(node, exportAccesses);
    return node;
}

void ExportGroup::populateExportGroup(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_GROUP)) return;
    name = node->optValue(NAS_EXPORT_GROUP_NAME, "");
    for (XmlCommand* c = node->findChild(NAS_EXPORT_ACCESS); c; c = node->findNext()) {
        ExportAccess access;
        access.populateExportAccess(c);
        exportAccesses.push_back(access);
    }
}

XmlCommand* ExportGroup::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_GROUP);
    node->addAttr(NAS_EXPORT_GROUP_NAME, name);
    addAll(node, exportAccesses);
    return node;
}

void ExportClient::populateExportClient(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_CLIENT)) return;
    name = node->optValue(NAS_EXPORT_CLIENT_NAME, "");
    negate = node->optValue(NAS_EXPORT_CLIENT_NEGATE, "");
    id = node->optValue(NAS_EXPORT_CLIENT_ID, "");
    clientMountPoint = node->optValue(NAS_EXPORT_CLIENT_MOUNT_POINT, "");
    clientPrefix = node->optValue(NAS_EXPORT_CLIENT_PREFIX, "");
    for (XmlCommand* c = node->children; c; c = c->next) {
        ExportProp prop;
        prop.populateExportProperty(c);
        if (!prop.getName().empty()) exportProps.push_back(prop);
    }
    for (XmlCommand* c = node->children; c; c = c->next) {
        NasMountProp prop;
        prop.populateMountProperty(c);
        if (!prop.propName.empty()) mountProps.push_back(prop);
    }
}

XmlCommand* ExportClient::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_CLIENT);
    node->addAttr(NAS_EXPORT_CLIENT_NAME, name);
    node->addAttr(NAS_EXPORT_CLIENT_NEGATE, negate);
    node->addAttr(NAS_EXPORT_CLIENT_ID, id);
    node->addAttr(NAS_EXPORT_CLIENT_MOUNT_POINT, clientMountPoint);
    node->addAttr(NAS_EXPORT_CLIENT_PREFIX, clientPrefix);
    addAll(node, exportProps);
    addAll(node, mountProps);
    return node;
}

void ExportClient::setNegate(bool flag) {
    negate = flag ? NAS_EXPORT_CLIENT_NEGATE_VALUE_TRUE : NAS_EXPORT_CLIENT_NEGATE_VALUE_FALSE;
}

void ExportRule::populateExportRule(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_RULE)) return;
    protocol = node->optValue(NAS_EXPORT_RULE_PROTOCOL, "");
    exportedName = node->optValue(NAS_EXPORT_RULE_EXPORTED_NAME, "");
    for (XmlCommand* c = node->children; c; c = c->next) {
        if (c->name == NAS_EXPORT_CLIENT) {
            ExportClient client;
            client.populateExportClient(c);
            exportClients.push_back(client);
        } else if (c->name == NAS_EXPORT_USER) {
            ExportUser user;
            user.populateExportUser(c);
            exportUsers.push_back(user);
        } else if (c->name == NAS_EXPORT_GROUP) {
            ExportGroup group;
            group.populateExportGroup(c);
            exportGroups.push_back(group);
        }
    }
}

XmlCommand* ExportRule::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_RULE);
    node->addAttr(NAS_EXPORT_RULE_PROTOCOL, protocol);
    node->addAttr(NAS_EXPORT_RULE_EXPORTED_NAME, exportedName);
    addAll(node, exportClients);
    addAll(node, exportUsers);
    addAll(node, exportGroups);
    return node;
}

bool ExportRule::isNFS() const { return protocol == NAS_EXPORT_PROTOCOL_NFS; }
bool ExportRule::isSMB() const { return protocol == NAS_EXPORT_PROTOCOL_SMB; }

int ExportVolume::populateExportVolume(XmlCommand* node) {
    if (!is(node, NAS_EXPORT_VOLUME)) return 1;
    allvolumes = node->optValue(NAS_EXPORT_VOLUME_ALLVOLUMES, NAS_EXPORT_VOLUME_ALLVOLUMES_FALSE);
    objectid = node->optValue(NAS_EXPORT_VOLUME_OBJECTID, "");
    volumeobjectid = node->optValue(NAS_EXPORT_VOLUME_VOLUMEOBJECTID, "");
    objectidtype = node->optValue(NAS_EXPORT_VOLUME_OBJECTIDTYPE, "");
    mountpoint = node->optValue(NAS_EXPORT_VOLUME_MOUNTPOINT, "");
    subdirpath = node->optValue(NAS_EXPORT_VOLUME_SUBDIRPATH, "");
    containerVolumeName = node->optValue(NAS_EXPORT_VOLUME_CONTAINERVOLUMENAME, "");
    for (XmlCommand* c = node->children; c; c = c->next) {
        ExportRule rule;
        rule.populateExportRule(c);
        exportrules.push_back(rule);
    }

    // What reaches the export and mount commands must not be able to leave the volume
    // or add options of its own.
    if (!nas::isSafeSubdirPath(subdirpath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ExportVolume: subdirpath %s refused", subdirpath);
        return 1;
    }
    for (const auto& rule : exportrules) {
        for (const auto& client : rule.getExportClients()) {
            for (const auto& prop : client.getExportProps()) {
                if (!nas::isSafeOptionValue(prop.getName()) || !nas::isSafeOptionValue(prop.getValue())) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "ExportVolume: export property has a character that is not allowed");
                    return 1;
                }
            }
            for (const auto& prop : client.getMountProps()) {
                if (!nas::isSafeOptionValue(prop.propName) || !nas::isSafeOptionValue(prop.propValue)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "ExportVolume: mount property has a character that is not allowed");
                    return 1;
                }
            }
        }
    }
    return 0;
}

XmlCommand* ExportVolume::toXmlNode() const {
    XmlCommand* node = element(NAS_EXPORT_VOLUME);
    node->addAttr(NAS_EXPORT_VOLUME_ALLVOLUMES, allvolumes);
    node->addAttr(NAS_EXPORT_VOLUME_OBJECTID, objectid);
    node->addAttr(NAS_EXPORT_VOLUME_VOLUMEOBJECTID, volumeobjectid);
    node->addAttr(NAS_EXPORT_VOLUME_OBJECTIDTYPE, objectidtype);
    node->addAttr(NAS_EXPORT_VOLUME_MOUNTPOINT, mountpoint);
    node->addAttr(NAS_EXPORT_VOLUME_SUBDIRPATH, subdirpath);
    node->addAttr(NAS_EXPORT_VOLUME_CONTAINERVOLUMENAME, containerVolumeName);
    addAll(node, exportrules);
    return node;
}

std::string ExportVolume::getMountPath() const {
    return subdirpath.empty() ? mountpoint : mountpoint + "/" + subdirpath;
}

bool ExportVolume::sameVol(const ExportVolume& other) const {
    return getMountPath() == other.getMountPath() && mountpoint == other.getMountPoint();
}

void ExportVolume::setExportRuleExportedName(unsigned int index, const std::string& name) {
    if (index < exportrules.size()) exportrules[index].setExportedName(name);
}

void ExportOptions::populateExportOptions(XmlCommand* node) {
    if (!is(node, NAS_MODIFY_EXPORTS)) return;
    backupImageName = node->optValue(NAS_EXPORT_BACKUP_IMAGE_NAME, "");
    for (XmlCommand* c = node->children; c; c = c->next) {
        if (c->name != NAS_EXPORT_VOLUME) continue;
        ExportVolume volume;
        if (volume.populateExportVolume(c) == 0) exportVolumes.push_back(volume);
    }
}

XmlCommand* ExportOptions::exportOptsToXml() const {
    XmlCommand* node = element(NAS_MODIFY_EXPORTS);
    addAll(node, exportVolumes);
    return node;
}

void ExportOptions::setExportedVolumeObjectId(unsigned int index, const std::string& id) {
    if (index < exportVolumes.size()) exportVolumes[index].setVolumeObjectId(id);
}
