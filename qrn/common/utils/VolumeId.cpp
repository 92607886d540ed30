#include "qrn/common/utils/VolumeId.h"

#include <limits>
#include <stdexcept>

#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

uint64_t readU64(const std::string& s) {
    // std::stoull accepts blanks, a sign and trailing junk; the text form holds digits only.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("VolumeId: not a number: " + s);
    }
    return std::stoull(s, nullptr, 10);
}

uint32_t readU32(const std::string& s) {
    const uint64_t v = readU64(s);
    if (v > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range("VolumeId: number out of range: " + s);
    }
    return static_cast<uint32_t>(v);
}

std::string esc(const std::string& s) {
    return StringUtils::escapeDelimiter(s, '|');
}

bool take(const std::string& field, const char* prefix, std::string& value) {
    if (!strings::starts_with(field, prefix)) {
        return false;
    }
    value = field.substr(std::char_traits<char>::length(prefix));
    return true;
}

}  // namespace

VolumeId::VolumeId() : serialNumber_(0), partNumber_(0), bDynamic_(false) {}

VolumeId::VolumeId(const std::string& s) : VolumeId() {
    for (const std::string& field : StringUtils::split(s, '|', SPLIT_DOUBLED_DELIMS_ESCAPED)) {
        std::string v;
        if (take(field, "volume=", v)) {
            volume_ = v;
        } else if (take(field, "pt=", v)) {
            partitionTableType_ = v;
        } else if (take(field, "diskid=", v)) {
            diskId_.clear();
            Hex::decode(v, diskId_);
        } else if (take(field, "fstype=", v)) {
            fstype_ = v;
        } else if (take(field, "serial=", v)) {
            serialNumber_ = readU32(v);
        } else if (take(field, "label=", v)) {
            label_ = v;
        } else if (take(field, "type=", v)) {
            bDynamic_ = v == "dynamic";
        } else if (take(field, "part=", v)) {
            partNumber_ = readU32(v);
        } else if (strings::starts_with(field, "part")) {
            const size_t eq = field.find('=');
            const std::string extent = eq == std::string::npos ? std::string() : field.substr(eq + 1);
            const size_t slash = extent.find('/');
            if (slash == std::string::npos) {
                throw std::invalid_argument("VolumeId: extent without '/': " + field);
            }
            addPartition(readU64(extent.substr(0, slash)), readU64(extent.substr(slash + 1)));
        }
    }
}

std::string VolumeId::toString() const {
    std::string r = "volume=" + esc(volume_);
    r += "|pt=" + esc(partitionTableType_);
    r += "|diskid=" + Hex::encode(diskId_.data(), diskId_.size(), true);
    r += "|fstype=" + esc(fstype_);
    r += "|serial=" + std::to_string(serialNumber_);
    r += "|label=" + esc(label_);
    r += "|part=" + std::to_string(partNumber_);
    r += bDynamic_ ? "|type=dynamic" : "|type=basic";
    for (size_t i = 0; i < partitions_.size(); ++i) {
        r += "|part" + std::to_string(i) + "=" + std::to_string(partitions_[i].offset) + "/" +
             std::to_string(partitions_[i].length);
    }
    return r;
}

void VolumeId::addPartition(uint64_t offset, uint64_t length) {
    partitions_.push_back(PartitionInfo{offset, length});
}

bool VolumeId::equalsIgnoreDiskId(const VolumeId& rhs) const {
    return partitionTableType_ == rhs.partitionTableType_ && fstype_ == rhs.fstype_ &&
           serialNumber_ == rhs.serialNumber_ && label_ == rhs.label_ && partNumber_ == rhs.partNumber_ &&
           partitions_ == rhs.partitions_;
}

bool VolumeId::operator==(const VolumeId& rhs) const {
    return diskId_ == rhs.diskId_ && equalsIgnoreDiskId(rhs);
}
