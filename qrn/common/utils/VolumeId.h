#pragma once
// Identity of a volume (partition-table type, disk id, file-system type, serial number,
// label, partition layout) with a one-line text form, written into scan files and read
// back to find which mounted volume matches a backed-up one:
//   volume=/data|pt=gpt|diskid=0a1b|fstype=zfs|serial=0|label=|part=1|type=basic|part0=512/999
// Every "|" inside a text field is doubled.

#include <cstdint>
#include <string>
#include <vector>

class VolumeId {
public:
    struct PartitionInfo {
        uint64_t offset;  // bytes
        uint64_t length;  // bytes
        bool operator==(const PartitionInfo& rhs) const { return offset == rhs.offset && length == rhs.length; }
    };

    VolumeId();
    // Parses the text form; unknown fields are ignored. Throws std::invalid_argument or
    // std::out_of_range when a number does not read (also an extent without "/").
    explicit VolumeId(const std::string& s);

    std::string toString() const;
    void addPartition(uint64_t offset, uint64_t length);

    const std::string& getVolume() const { return volume_; }
    const std::string& getFsType() const { return fstype_; }

    // Everything but volume_, bDynamic_ and diskId_.
    bool equalsIgnoreDiskId(const VolumeId& rhs) const;
    bool operator==(const VolumeId& rhs) const;

    std::string volume_;
    std::string partitionTableType_;
    std::vector<unsigned char> diskId_;
    std::string fstype_;
    uint32_t serialNumber_;
    std::string label_;
    uint32_t partNumber_;
    bool bDynamic_;
    std::vector<PartitionInfo> partitions_;
};
