#pragma once
// The storage side of an application: physical components (a volume or file set with
// its LUN extents, found through the storage manager) grouped into a tree of logical
// components. Both write themselves as XML and load back from their own elements.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/vdsmanager/VdsTypes.h"

class Component : public ProtectableEntity {
public:
    Component() = default;
    Component(const std::string& name, const std::string& displayName, const std::string& type,
              const std::string& description, uint64_t totalSize, uint64_t freeSpace);

    virtual int setTotalSize(const uint64_t& size);
    virtual int setFreeSpace(const uint64_t& size);
    virtual uint64_t getTotalSize() const { return totalSize_; }
    virtual uint64_t getFreeSpace() const { return freeSpace_; }

private:
    uint64_t totalSize_ = 0;
    uint64_t freeSpace_ = 0;
};

class PhysicalComponent;

class LogicalComponent : public Component {
public:
    using LogicalList = std::list<std::shared_ptr<LogicalComponent>>;
    using PhysicalList = std::list<std::shared_ptr<PhysicalComponent>>;

    using Component::Component;

    virtual int addLogicalComponent(std::shared_ptr<LogicalComponent> c);
    // Removes the first entry holding the same object; 0 either way.
    virtual int removeLogicalComponent(std::shared_ptr<LogicalComponent> c);
    virtual int addPhysicalComponent(std::shared_ptr<PhysicalComponent> c);
    virtual int removePhysicalComponent(std::shared_ptr<PhysicalComponent> c);
    virtual LogicalList& getLogicalComponents() { return logicalComponents_; }
    virtual PhysicalList& getPhysicalComponents() { return physicalComponents_; }
    // The "LogicalComponent" element; 0.
    virtual int saveAsXml(std::string& savedXml);
    // 0; -22 for another element or a missing size; -1 when children were there but
    // no physical component loaded. Nested logical components are not read back.
    virtual int loadFromXml(const std::string& savedXml);

private:
    LogicalList logicalComponents_;
    PhysicalList physicalComponents_;
};

class PhysicalComponent : public Component {
public:
    // Returned by initialize when the storage manager answers -1.
    static constexpr int VOLUME_DETAILS_UNKNOWN = 5043;

    PhysicalComponent() = default;
    PhysicalComponent(const std::string& name, const std::string& displayName, const std::string& type,
                      const std::string& description, uint64_t totalSize, uint64_t freeSpace,
                      std::shared_ptr<FilesetDesc> filesetDesc, bool forceoob);

    virtual void setFilesetDesc(std::shared_ptr<FilesetDesc> f) { filesetDesc_ = std::move(f); }
    virtual int initialize();
    // Finds the volume uuid, sizes and LUN extents of the file set's path; -1 without
    // a file set. A failure leaves the component uninitialised, so it can try again.
    virtual int initialize(std::vector<LunDesc>& virtualDisks);
    // Finds the LUN extents; when that fails the whole volume stands as one extent of
    // `size` bytes on the LUN `lvuuid`. Always 0.
    virtual int init(const std::string& volPath, std::string lvuuid, uint64_t size);
    virtual bool isInitialized() const { return initialized_; }
    virtual std::shared_ptr<FilesetDesc> getFilesetDesc() const { return filesetDesc_; }
    virtual std::vector<LunExtent>& getLunExtents() { return lunExtents_; }
    virtual std::string getVolumeUuid() const { return volumeUuid_; }
    virtual bool getForceOOB() const { return forceoob_; }
    // The "PhysicalComponent" element; 0.
    virtual int saveAsXml(std::string& savedXml);
    // 0; -22 for another element, a missing size or no children; -1 when no file set
    // loaded. Extents and volume metadata are not read back.
    virtual int loadFromXml(const std::string& savedXml);

private:
    bool initialized_ = false;
    std::string volumeUuid_;
    std::shared_ptr<FilesetDesc> filesetDesc_;
    std::vector<LunExtent> lunExtents_;
    std::string volumeMetadata_;
    bool forceoob_ = false;
};
