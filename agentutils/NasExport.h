#pragma once
#include <string>
#include <vector>

class XmlCommand;

// Element and attribute names of the NAS export description ("modifyexports" and the
// "exportedmap" reply).
extern const char* const NAS_MODIFY_EXPORTS;
extern const char* const NAS_EXPORTED_MAP;
extern const char* const NAS_EXPORT_BACKUP_IMAGE_NAME;
extern const char* const NAS_EXPORT_VOLUME;
extern const char* const NAS_EXPORT_VOLUME_ALLVOLUMES;
extern const char* const NAS_EXPORT_VOLUME_OBJECTID;
extern const char* const NAS_EXPORT_VOLUME_VOLUMEOBJECTID;
extern const char* const NAS_EXPORT_VOLUME_OBJECTIDTYPE;
extern const char* const NAS_EXPORT_VOLUME_MOUNTPOINT;
extern const char* const NAS_EXPORT_VOLUME_SUBDIRPATH;
extern const char* const NAS_EXPORT_VOLUME_CONTAINERVOLUMENAME;
extern const char* const NAS_EXPORT_RULE;
extern const char* const NAS_EXPORT_RULE_PROTOCOL;
extern const char* const NAS_EXPORT_RULE_EXPORTED_NAME;
extern const char* const NAS_EXPORT_CLIENT;
extern const char* const NAS_EXPORT_CLIENT_NAME;
extern const char* const NAS_EXPORT_CLIENT_NEGATE;
extern const char* const NAS_EXPORT_CLIENT_ID;
extern const char* const NAS_EXPORT_CLIENT_MOUNT_POINT;
extern const char* const NAS_EXPORT_CLIENT_PREFIX;
extern const char* const NAS_EXPORT_USER;
extern const char* const NAS_EXPORT_USER_NAME;
extern const char* const NAS_EXPORT_USER_PASSWD;
extern const char* const NAS_EXPORT_GROUP;
extern const char* const NAS_EXPORT_GROUP_NAME;
extern const char* const NAS_EXPORT_ACCESS;
extern const char* const NAS_EXPORT_ACCESS_MODE;
extern const char* const NAS_EXPORT_PROP;
extern const char* const NAS_EXPORT_PROP_NAME;
extern const char* const NAS_EXPORT_PROP_VALUE;

// Fixed values.
extern const char* const NAS_EXPORT_VOLUME_ALLVOLUMES_TRUE;
extern const char* const NAS_EXPORT_VOLUME_ALLVOLUMES_FALSE;
extern const char* const NAS_EXPORT_PROTOCOL_NFS;
extern const char* const NAS_EXPORT_PROTOCOL_SMB;
extern const char* const NAS_EXPORT_CLIENT_NEGATE_VALUE_TRUE;
extern const char* const NAS_EXPORT_CLIENT_NEGATE_VALUE_FALSE;
extern const char* const NAS_EXPORT_USER_NAME_EVERYONE;
extern const char* const NAS_EXPORT_ACCESS_MODE_DENY;
extern const char* const NAS_EXPORT_ACCESS_MODE_RO;
extern const char* const NAS_EXPORT_ACCESS_MODE_RW;
extern const char* const NAS_EXPORT_ACCESS_MODE_ROOT;
extern const char* const NAS_EXPORT_PROP_VALUE_TRUE;
extern const char* const NAS_EXPORT_PROP_VALUE_FALSE;

// Export property names.
extern const char* const NAS_EXPORT_PROP_INSECURE;
extern const char* const NAS_EXPORT_PROP_RO;
extern const char* const NAS_EXPORT_PROP_SYNC;
extern const char* const NAS_EXPORT_PROP_WDELAY;
extern const char* const NAS_EXPORT_PROP_SUBTREECHECK;
extern const char* const NAS_EXPORT_PROP_INSECURELOCKS;
extern const char* const NAS_EXPORT_PROP_SERVERIP;
extern const char* const NAS_EXPORT_PROP_SEC;
extern const char* const NAS_EXPORT_PROP_ROOTSQUASH;
extern const char* const NAS_EXPORT_PROP_ALLSQUASH;
extern const char* const NAS_EXPORT_PROP_ANONUID;
extern const char* const NAS_EXPORT_PROP_ANONGID;
extern const char* const NAS_EXPORT_PROP_FSID;
extern const char* const NAS_EXPORT_PROP_PRINTABLE;
extern const char* const NAS_EXPORT_PROP_GUEST;
extern const char* const NAS_EXPORT_PROP_GUESTONLY;
extern const char* const NAS_EXPORT_PROP_ACE;
extern const char* const NAS_EXPORT_PROP_BROWSEABLE;
extern const char* const NAS_EXPORT_PROP_CASESENSITIVE;
extern const char* const NAS_EXPORT_PROP_HIDEDOTFILES;
extern const char* const NAS_EXPORT_PROP_ACLCOMPAT;
extern const char* const NAS_EXPORT_PROP_FORCEUSER;
extern const char* const NAS_EXPORT_PROP_FORCEGROUP;
extern const char* const NAS_EXPORT_PROP_MOUNTPOINT;

// One access mode of a user or group ("access").
class ExportAccess {
public:
    ExportAccess() = default;
    explicit ExportAccess(const std::string& mode) : mode(mode) {}
    virtual ~ExportAccess() = default;

    void populateExportAccess(XmlCommand* node);
    XmlCommand* toXmlNode() const;
    const std::string& getMode() const { return mode; }
    void setMode(const std::string& m) { mode = m; }

private:
    std::string mode;
};

// One export property ("exportprop"); flags hold "true" or "false".
class ExportProp {
public:
    ExportProp() = default;
    ExportProp(const std::string& name, const std::string& value) : name(name), value(value) {}
    virtual ~ExportProp() = default;

    void populateExportProperty(XmlCommand* node);
    // Null for the in-memory-only "mountpoint" property.
    XmlCommand* toXmlNode() const;
    const std::string& getName() const { return name; }
    const std::string& getValue() const { return value; }
    bool getValueBool() const;
    void set(const std::string& n, const std::string& v) { name = n; value = v; }
    void setBool(const std::string& n, bool flag);
    void setName(const std::string& n) { name = n; }
    void setValue(const std::string& v) { value = v; }

private:
    std::string name;
    std::string value;
};

// One mount property ("nas-mount-prop") of a NAS mount request or an export client.
class NasMountProp {
public:
    NasMountProp() = default;
    NasMountProp(const std::string& name, const std::string& value) : propName(name), propValue(value) {}
    virtual ~NasMountProp() = default;
    virtual XmlCommand* toXmlNode() const;

    void populateMountProperty(XmlCommand* node);
    bool toBool() const;
    const std::string& getName() const { return propName; }
    const std::string& getValue() const { return propValue; }
    void set(const std::string& n, const std::string& v) { propName = n; propValue = v; }
    void setBool(const std::string& n, bool flag);
    void setName(const std::string& n) { propName = n; }
    void setValue(const std::string& v) { propValue = v; }

    std::string propName;
    std::string propValue;
};

class ExportUser {
public:
    ExportUser() = default;
    explicit ExportUser(const std::string& name) : name(name) {}
    ExportUser(const std::string& name, const std::vector<ExportAccess>& accesses)
        : name(name), exportAccesses(accesses) {}
    virtual ~ExportUser() = default;

    void populateExportUser(XmlCommand* node);
    // The password is never written back.
    XmlCommand* toXmlNode() const;
    bool sameUser(const ExportUser& other) const { return name == other.name; }
    const std::string& getName() const { return name; }
    const std::string& getPassword() const { return passwd; }
    std::vector<ExportAccess>& getExportAccess() { return exportAccesses; }
    void setName(const std::string& n) { name = n; }
    void setPassword(const std::string& p) { passwd = p; }
    void setExportAccess(const std::vector<ExportAccess>& a) { exportAccesses = a; }

private:
    std::string name;
    std::string passwd;
    std::vector<ExportAccess> exportAccesses;
};

class ExportGroup {
public:
    ExportGroup() = default;
    explicit ExportGroup(const std::string& name) : name(name) {}
    ExportGroup(const std::string& name, const std::vector<ExportAccess>& accesses)
        : name(name), exportAccesses(accesses) {}
    virtual ~ExportGroup() = default;

    void populateExportGroup(XmlCommand* node);
    XmlCommand* toXmlNode() const;
    bool sameUser(const ExportGroup& other) const { return name == other.name; }
    const std::string& getName() const { return name; }
    std::vector<ExportAccess>& getExportAccess() { return exportAccesses; }
    void setName(const std::string& n) { name = n; }
    void setExportAccess(const std::vector<ExportAccess>& a) { exportAccesses = a; }
    void addExportAccess(const ExportAccess& a) { exportAccesses.push_back(a); }

private:
    std::string name;
    std::vector<ExportAccess> exportAccesses;
};

class ExportClient {
public:
    ExportClient() = default;
    virtual ~ExportClient() = default;

    void populateExportClient(XmlCommand* node);
    XmlCommand* toXmlNode() const;
    bool sameClient(const ExportClient& other) const { return name == other.name; }
    const std::string& getName() const { return name; }
    std::vector<ExportProp>& getExportProps() { return exportProps; }
    std::vector<NasMountProp>& getMountProps() { return mountProps; }
    const std::vector<ExportProp>& getExportProps() const { return exportProps; }
    const std::vector<NasMountProp>& getMountProps() const { return mountProps; }
    const std::string& getNegate() const { return negate; }
    const std::string& getId() const { return id; }
    const std::string& getClientMountPoint() const { return clientMountPoint; }
    const std::string& getClientPrefix() const { return clientPrefix; }
    void setName(const std::string& n) { name = n; }
    void setNegate(bool flag);
    void setId(const std::string& v) { id = v; }
    void setClientMountPoint(const std::string& v) { clientMountPoint = v; }
    void setClientPrefix(const std::string& v) { clientPrefix = v; }
    void setExportProps(const std::vector<ExportProp>& p) { exportProps = p; }
    void setMountProps(const std::vector<NasMountProp>& p) { mountProps = p; }

private:
    std::string name;
    std::string negate;
    std::string id;
    std::string clientMountPoint;
    std::string clientPrefix;
    std::vector<ExportProp> exportProps;
    std::vector<NasMountProp> mountProps;
};

class ExportRule {
public:
    ExportRule() = default;
    virtual ~ExportRule() = default;

    void populateExportRule(XmlCommand* node);
    XmlCommand* toXmlNode() const;
    bool similarRule(const ExportRule& other) const {
        return protocol == other.protocol && exportedName == other.exportedName;
    }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getExportedName() const { return exportedName; }
    bool isNFS() const;
    bool isSMB() const;
    std::vector<ExportClient>& getExportClients() { return exportClients; }
    std::vector<ExportUser>& getExportUsers() { return exportUsers; }
    std::vector<ExportGroup>& getExportGroups() { return exportGroups; }
    const std::vector<ExportClient>& getExportClients() const { return exportClients; }
    void setProtocol(const std::string& p) { protocol = p; }
    void setExportedName(const std::string& n) { exportedName = n; }
    void addClient(const ExportClient& c) { exportClients.push_back(c); }
    void addUser(const ExportUser& u) { exportUsers.push_back(u); }
    void addGroup(const ExportGroup& g) { exportGroups.push_back(g); }

private:
    std::string protocol;
    std::string exportedName;
    std::vector<ExportClient> exportClients;
    std::vector<ExportUser> exportUsers;
    std::vector<ExportGroup> exportGroups;
};

class ExportVolume {
public:
    ExportVolume() = default;
    explicit ExportVolume(XmlCommand* node) { populateExportVolume(node); }
    virtual ~ExportVolume() = default;

    // 0 when read; 1 when the element is not an "exportvolume", or when a value that
    // would reach an export or mount command is not acceptable (then the volume must
    // not be used).
    int populateExportVolume(XmlCommand* node);
    XmlCommand* toXmlNode() const;
    bool sameVol(const ExportVolume& other) const;
    const std::string& getMountPoint() const { return mountpoint; }
    std::string getMountPath() const;
    std::vector<ExportRule>& getExportRules() { return exportrules; }
    const std::vector<ExportRule>& getExportRules() const { return exportrules; }
    void setExportRules(const std::vector<ExportRule>& r) { exportrules = r; }
    void addExportRules(const ExportRule& r) { exportrules.push_back(r); }

    const std::string& getAllVolumes() const { return allvolumes; }
    const std::string& getObjectId() const { return objectid; }
    const std::string& getVolumeObjectId() const { return volumeobjectid; }
    const std::string& getObjectIdType() const { return objectidtype; }
    const std::string& getSubDirPath() const { return subdirpath; }
    const std::string& getContainerVolumeName() const { return containerVolumeName; }
    void setAllVolumes(const std::string& v) { allvolumes = v; }
    void setObjectId(const std::string& v) { objectid = v; }
    void setVolumeObjectId(const std::string& v) { volumeobjectid = v; }
    void setMountPoint(const std::string& v) { mountpoint = v; }
    void setObjectIdType(const std::string& v) { objectidtype = v; }
    void setSubDirPath(const std::string& v) { subdirpath = v; }
    void setContainerVolumeName(const std::string& v) { containerVolumeName = v; }
    // Ignored for an index beyond the rules.
    void setExportRuleExportedName(unsigned int index, const std::string& name);

private:
    std::string allvolumes;
    std::string objectid;
    std::string volumeobjectid;
    std::string objectidtype;
    std::string mountpoint;
    std::string subdirpath;
    std::string containerVolumeName;
    std::vector<ExportRule> exportrules;
};

class ExportOptions {
public:
    ExportOptions() = default;
    virtual ~ExportOptions() = default;

    void populateExportOptions(XmlCommand* node);
    XmlCommand* exportOptsToXml() const;
    const std::string& getBackupImageName() const { return backupImageName; }
    std::vector<ExportVolume>& getExportVolumes() { return exportVolumes; }
    void setExportVolumes(const std::vector<ExportVolume>& v) { exportVolumes = v; }
    // Ignored for an index beyond the volumes.
    void setExportedVolumeObjectId(unsigned int index, const std::string& id);

private:
    std::string backupImageName;
    std::vector<ExportVolume> exportVolumes;
};
