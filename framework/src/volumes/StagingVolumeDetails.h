#pragma once
// One staging volume as the appliance describes it in a backup job. Only the fields the
// entity model and the storage-manager interface need so far; the volume model
// completes the record.

#include <cstdint>
#include <string>

class StagingVolumeDetails {
public:
    StagingVolumeDetails() = default;
    virtual ~StagingVolumeDetails() = default;
    StagingVolumeDetails(const StagingVolumeDetails&) = default;
    StagingVolumeDetails& operator=(const StagingVolumeDetails&) = default;

    virtual std::string getUuid() const { return uuid_; }
    virtual void setUuid(const std::string& v) { uuid_ = v; }
    virtual std::string getDevname() const { return devName_; }
    virtual void setDevname(const std::string& v) { devName_ = v; }
    virtual uint64_t getSize() const { return size_; }
    virtual void setSize(uint64_t v) { size_ = v; }
    virtual uint64_t getDesiredSize() const { return desired_size_; }
    virtual void setDesiredSize(uint64_t v) { desired_size_ = v; }
    virtual std::string getNASFclFile() const { return nasFclFile_; }
    virtual void setNASFclFile(const std::string& v) { nasFclFile_ = v; }
    virtual std::string getIndexFile() const { return indexFile_; }
    virtual void setIndexFile(const std::string& v) { indexFile_ = v; }
    virtual void setMultiDiskSupport(bool v) { multiDiskSupport_ = v; }
    virtual bool multiDiskSupport() const { return multiDiskSupport_; }

private:
    std::string uuid_;
    std::string devName_;
    uint64_t size_ = 0;
    uint64_t desired_size_ = 0;
    std::string nasFclFile_;
    std::string indexFile_;
    bool multiDiskSupport_ = false;
};
