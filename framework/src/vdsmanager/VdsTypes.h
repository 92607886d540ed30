#pragma once
// Plain records that travel through the storage-manager interface: LUN identity and
// byte ranges, file-system and partition properties, LUN-scan entries, FC HBA ports,
// the iSCSI initiator, volumes read from metadata XML and disk-map entries.
// All are values; none is shared between threads.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum LUN_IDENTIFIER_TYPE : int32_t {
    SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER = 0,
    LUNID_TYPE_HCTL = 1,
    LUNID_TYPE_HCTL_WITH_PAGE83_ABILITY = 2,
    LUNID_TYPE_PCI_HCTL = 3,
    LUNID_TYPE_VSCSI_CTRL_LUN = 4,
    LUNID_TYPE_HYPV_HCTL = 5,
    LUNID_TYPE_HCTL_SAS = 6,
};

// Identity of one LUN.
struct LunDesc {
    std::string lunUuid;
    std::string lunLocalId;
    LUN_IDENTIFIER_TYPE lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    std::string lunScsiId;
    uint32_t pciSlotNumber = 0;
    bool bootDisk = false;
    std::set<std::string> scsiAddrs;

    // Not symmetric: only the left operand's address set decides whether addresses
    // are compared.
    bool operator==(const LunDesc& rhs) const;
    bool operator!=(const LunDesc& rhs) const { return !(*this == rhs); }
    // Byte order of the LUN identifiers.
    bool operator<(const LunDesc& rhs) const { return lunUuid < rhs.lunUuid; }
};

// A byte range of one LUN.
class LunExtent {
public:
    // The identifier is stored in upper case, as an NAA identifier.
    LunExtent(const std::string& deviceUuid, uint64_t offset, uint64_t length);
    LunExtent(const LunDesc& lunDesc, uint64_t offset, uint64_t length);

    const std::string& getUuid() const { return lunDesc_.lunUuid; }
    uint64_t startOffset() const { return startOffset_; }
    uint64_t length() const { return length_; }
    LunDesc getLunDesc() const { return lunDesc_; }
    void setLunDesc(const LunDesc& desc) { lunDesc_ = desc; }
    // The "LunExtent" element; 0.
    int saveAsXml(std::string& out) const;
    bool operator==(const LunExtent& rhs) const;

private:
    LunDesc lunDesc_;
    uint64_t startOffset_;
    uint64_t length_;
};

class FileSystemProp {
public:
    static const char* const UNKNOWN_FSTYPE_NAME;  // "__unknown__"

    int32_t getType() const { return fstype_; }
    void setType(int32_t t) { fstype_ = t; }
    int32_t getBlkSize() const { return blksize_; }
    void setBlkSize(int32_t b) { blksize_ = b; }
    const std::string& getMountOptions() const { return mountOptions_; }
    void setMountOptions(const std::string& o) { mountOptions_ = o; }
    const std::string& getDisplayName() const { return displayName_; }
    void setDisplayName(const std::string& n) { displayName_ = n; }

    int32_t fstype_ = -1;
    int32_t blksize_ = -1;
    uint32_t fileRecordSize_ = 0;
    std::string mountOptions_;
    std::string displayName_;
};

// Where a file system lies on a staging disk.
class PartitionProp {
public:
    PartitionProp(uint64_t length, bool useWholeDisk, uint64_t startByteOffset, uint16_t partitionNum,
                  int32_t partitionId, int32_t partitionType)
        : useWholeDisk_(useWholeDisk), startByteOffset_(startByteOffset), length_(length),
          partitionNum_(partitionNum), partitionId_(partitionId), partitionType_(partitionType) {}

    bool useWholeDisk() const { return useWholeDisk_; }
    uint64_t getStartOffset() const { return startByteOffset_; }
    uint64_t getLength() const { return length_; }

    bool useWholeDisk_;
    uint64_t startByteOffset_;
    uint64_t length_;
    uint16_t partitionNum_;
    int32_t partitionId_;
    int32_t partitionType_;
};

// One LUN to scan and what the scan found.
class ScanMap {
public:
    ScanMap() = default;
    ScanMap(const LunDesc& ld, PartitionProp* pp) : lunDesc_(ld), partProp_(pp) {}
    virtual ~ScanMap() = default;
    ScanMap(const ScanMap&) = default;
    ScanMap& operator=(const ScanMap&) = default;

    LunDesc lunDesc_;
    PartitionProp* partProp_ = nullptr;  // owned by the caller
    std::string device_;
    std::string uuid_;
    bool multipathVerified_ = false;
};

class HBAPort {
public:
    enum PortStatus : int32_t { UNKNOWN = 0, OFFLINE = 1, ONLINE = 2 };

    HBAPort(const std::string& node, const std::string& port, PortStatus status)
        : wwnNode_(node), wwnPort_(port), status_(status) {}

    // The "HBAPort" element; 0.
    int saveAsXml(std::string& out) const;

    std::string wwnNode_;
    std::string wwnPort_;
    std::string vendor_;
    std::string model_;
    std::string firmware_;
    PortStatus status_;
};

class IscsiAdapter {
public:
    IscsiAdapter(const std::string& name, const std::string& ipaddress, uint32_t port)
        : initiatorName_(name), ipaddress_(ipaddress), port_(port) {}

    // The "IscsiAdapter" element; 0.
    int saveAsXml(std::string& out) const;

    std::string initiatorName_;
    std::string ipaddress_;
    uint32_t port_;
};

// One volume as read from its metadata XML.
class VolumeDetails {
public:
    VolumeDetails() = default;
    virtual ~VolumeDetails() = default;
    VolumeDetails(const VolumeDetails&) = default;
    VolumeDetails& operator=(const VolumeDetails&) = default;

    virtual std::string getVolUuid() const { return volUuid_; }
    virtual void setVolUuid(const std::string& v) { volUuid_ = v; }
    virtual std::string getMountPoint() const { return mountPoint_; }
    virtual void setMountPoint(const std::string& v) { mountPoint_ = v; }
    virtual std::string getMountPoints() const { return mountPoints_; }
    virtual void setMountPoints(const std::string& v) { mountPoints_ = v; }
    virtual std::vector<std::string>& getMountPointDirs() { return mountPointDirs_; }
    virtual void setMountPointDirs(const std::vector<std::string>& v) { mountPointDirs_ = v; }
    virtual bool isLogVolume() const { return isLogVolume_; }
    virtual void setLogVolume(bool v) { isLogVolume_ = v; }
    virtual bool hasLogVolume() const { return !logvolUuid_.empty(); }
    virtual std::string logvolUuid() const { return logvolUuid_; }
    virtual void setLogvolUuid(const std::string& v) { logvolUuid_ = v; }
    virtual std::string uniqueId() const { return uniqueId_; }
    virtual void setUniqueId(const std::string& v) { uniqueId_ = v; }
    virtual bool isLvm() const { return isLvm_; }
    virtual void setLvm(bool v) { isLvm_ = v; }
    virtual std::string getLvmType() const { return lvmType_; }
    virtual void setLvmType(const std::string& v) { lvmType_ = v; }
    virtual std::string getVgName() const { return vgName_; }
    virtual void setVgName(const std::string& v) { vgName_ = v; }
    virtual std::string getVgUuid() const { return vgUuid_; }
    virtual void setVgUuid(const std::string& v) { vgUuid_ = v; }
    virtual FileSystemProp& getFsProp() { return fsProp_; }
    virtual void setFsProp(const FileSystemProp& v) { fsProp_ = v; }
    virtual bool isUnknownFstype() const { return fsProp_.getDisplayName() == FileSystemProp::UNKNOWN_FSTYPE_NAME; }
    virtual std::string sourceXml() const { return sourceXml_; }
    virtual void setSourceXml(const std::string& v) { sourceXml_ = v; }
    virtual std::vector<LunExtent>& getLunExtents() { return lunExetents_; }
    virtual void setLunExtents(const std::vector<LunExtent>& v) { lunExetents_ = v; }
    virtual bool isBootVolume() const { return bootVol_; }
    virtual void setBootVolume(bool v) { bootVol_ = v; }
    virtual std::string getChangeId() const { return changeId_; }
    virtual void setChangeId(const std::string& v) { changeId_ = v; }

private:
    std::string volUuid_;
    std::string mountPoint_;
    std::string mountPoints_;
    std::vector<std::string> mountPointDirs_;
    bool isLogVolume_ = false;
    std::string logvolUuid_;
    std::string uniqueId_;
    bool isLvm_ = false;
    std::string lvmType_;
    std::string vgName_;
    std::string vgUuid_;
    FileSystemProp fsProp_;
    std::string sourceXml_;
    std::vector<LunExtent> lunExetents_;
    bool bootVol_ = false;
    std::string changeId_;
};

// One disk of the disk map the appliance sends for a restore or mount.
class DiskMapDetails {
public:
    DiskMapDetails() = default;
    DiskMapDetails(const std::string& compUuid, const std::string& diskIndex, const std::string& lunId)
        : compUuid_(compUuid), diskIndex_(diskIndex), lunId_(lunId) {}
    DiskMapDetails(const std::string& compUuid, const std::string& diskIndex, const std::string& lunId,
                   const std::string& scsiId, const std::string& pciSlotNumber, bool newDisk, int64_t diskSize,
                   bool bootDisk)
        : compUuid_(compUuid), diskIndex_(diskIndex), lunId_(lunId), scsiId_(scsiId),
          pciSlotNumber_(pciSlotNumber), bootDisk_(bootDisk), newDisk_(newDisk), diskSize_(diskSize) {}
    virtual ~DiskMapDetails() = default;
    DiskMapDetails(const DiskMapDetails&) = default;
    DiskMapDetails& operator=(const DiskMapDetails&) = default;

    virtual std::string getCompUuid() const { return compUuid_; }
    virtual void setCompUuid(const std::string& v) { compUuid_ = v; }
    virtual std::string getDiskIndex() const { return diskIndex_; }
    virtual void setDiskIndex(const std::string& v) { diskIndex_ = v; }
    virtual std::string getLunId() const { return lunId_; }
    virtual void setLunId(const std::string& v) { lunId_ = v; }
    virtual std::string getScsiId() const { return scsiId_; }
    virtual void setScsiId(const std::string& v) { scsiId_ = v; }
    virtual std::string getPciSlotNumber() const { return pciSlotNumber_; }
    virtual void setPciSlotNumber(const std::string& v) { pciSlotNumber_ = v; }
    virtual bool isBootDisk() const { return bootDisk_; }
    virtual void setBootDisk(bool v) { bootDisk_ = v; }
    virtual std::string getLunLocalId() const { return localId_; }
    virtual void setLunLocalId(const std::string& v) { localId_ = v; }
    virtual bool isNewDisk() const { return newDisk_; }
    virtual void setNewDisk(bool v) { newDisk_ = v; }
    virtual int64_t getDiskSize() const { return diskSize_; }
    virtual void setDiskSize(int64_t v) { diskSize_ = v; }

private:
    std::string compUuid_;
    std::string diskIndex_;
    std::string lunId_;
    std::string scsiId_;
    std::string pciSlotNumber_;
    bool bootDisk_ = false;
    std::string localId_;
    bool newDisk_ = false;
    int64_t diskSize_ = 0;
};
