#pragma once
// Base of every object the agent describes to the appliance: the host, the agent,
// applications and their components. Carries the identity and converts it to and
// from the small "entity" element that the volume model records. No lock: an entity
// is used by one thread at a time.

#include <string>

#include <ace/Time_Value.h>

class ManagedEntity {
public:
    ManagedEntity() = default;
    ManagedEntity(const std::string& name, const std::string& displayName, const std::string& type,
                  const std::string& desc);
    ManagedEntity(const std::string& name, const std::string& displayName, const std::string& type,
                  const std::string& desc, const std::string& path);
    // Loads the identity from an entity text; an unreadable text leaves the entity empty.
    explicit ManagedEntity(const std::string& xml);
    virtual ~ManagedEntity() = default;
    ManagedEntity(const ManagedEntity&) = default;
    ManagedEntity& operator=(const ManagedEntity&) = default;

    virtual int setIdentity(const std::string& name, const std::string& displayName, const std::string& type);
    virtual int setIdentity(const std::string& name, const std::string& displayName, const std::string& type,
                            const std::string& path);
    virtual int setDiscoveryTime(const ACE_Time_Value& t);
    virtual int setDescription(const std::string& desc);
    virtual void setRecoverable(bool r);
    virtual int setName(const std::string& name);
    virtual int setType(const std::string& type);
    virtual int setPath(const std::string& path);
    virtual int setIndex(const std::string& index);
    virtual void setDisplayName(const std::string& displayName);
    virtual int getIdentity(std::string& name, std::string& displayName, std::string& type) const;
    virtual int getIdentity(std::string& name, std::string& displayName, std::string& type, std::string& path) const;
    virtual const std::string& getName() const { return name_; }
    virtual const std::string& getPath() const { return path_; }
    virtual const std::string& getIndex() const { return index_; }
    virtual std::string getDisplayName() const { return displayName_; }
    virtual const std::string& getType() const { return type_; }
    virtual std::string getDescription() const { return desc_; }
    virtual bool getCustomApp() const { return customapp_; }
    virtual bool getRecoverable() const { return recoverable_; }
    virtual int getDiscoveryTime(ACE_Time_Value& t) const;
    // The "entity" element (or the element last loaded, with its other attributes and
    // children kept) carrying the six identity attributes; empty ones are left out.
    virtual std::string getEntityXml() const;
    // 0, or -1 for an empty text or a root without "entityName" or "entityType" (the
    // entity is then unchanged).
    virtual int loadEntityFromXml(const std::string& xml);
    virtual bool isSame(const std::string& name, const std::string& path, const std::string& type) const;

private:
    int loadIdentity(const std::string& xml);

    std::string name_;
    std::string displayName_;
    std::string type_;
    std::string desc_;
    std::string savedXml_;
    ACE_Time_Value discoveryTime_ = ACE_Time_Value::zero;
    std::string path_;
    std::string index_;
    bool customapp_ = false;
    bool recoverable_ = false;
};

// An entity that may be protected, with the completion time of its last backup.
class ProtectableEntity : public ManagedEntity {
public:
    ProtectableEntity() = default;
    ProtectableEntity(const std::string& name, const std::string& displayName, const std::string& type,
                      const std::string& desc, bool protectable);

    virtual int setBackupCompletionTime(const ACE_Time_Value& t);
    virtual int getBackupCompletionTime(ACE_Time_Value& t) const;
    virtual bool isProtectable() const { return protectable_; }
    virtual void setProtectable(bool p) { protectable_ = p; }

private:
    bool protectable_ = true;
    ACE_Time_Value backupCompletionTime_ = ACE_Time_Value::zero;
};
