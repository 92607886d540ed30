#pragma once
// One staging volume of a backup job: the LUNs (or NAS share) the appliance mapped to
// receive the copy of one application volume. It is sized from the components it
// will hold, found on the host, partitioned and formatted (or reused, extended, made a
// ZFS pool, left raw), and finally described in its "stagingVolume" element.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/entity/Component.h"
#include "framework/src/volumes/StagingVolume.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

// One disk map per staging disk of `details`, in disk order, as the metadata writer takes them.
std::vector<DiskMapDetails> stagingDiskMaps(const StagingVolumeDetails& details);

class BackupStagingVolume : public StagingVolume {
public:
    BackupStagingVolume() = default;

    // The "logicalVolume" of the volume, built once through the storage manager; the
    // mount point it reports is the staging uuid.
    std::string getCurrentVolMetadata() override;
    // Removes the volume and its LUN devices; 0 or 5045.
    int removeVolume() override;
    int exportVolume() override;
    using MountableVolume::scanVolume;
    // Clears stale devices of the volume's LUNs, rescans and names each disk after the
    // device found for it; 0 or 5046.
    int scanVolume(const bool& removeluns, bool& avoidRescan, bool mounted, bool lvmPvidChanged) override;
    SyncerVolumeMetadataMap fetchSyncerVolumeMetadataMaps() override;

    // Sizes and names the volume from the components of its affected entities; a
    // non-zero override fixes both sizes.
    virtual int initialize(uint64_t sizeOverride);
    // Takes the file-system properties of a saved "stagingVolume" element of this volume.
    virtual int initStagingVolumeDetails(const std::string& metadata);
    virtual void setDesiredSizePercent(uint32_t pct) { desiredSizePct_ = pct; }
    virtual uint32_t getDesiredSizePercent() const { return desiredSizePct_; }
    virtual void setDesiredFsType(const std::string& t) { desiredFsType_ = t; }
    virtual std::string getDesiredFsType() const { return desiredFsType_; }
    virtual void setUuid(const std::string& u) { volDetails_.setUuid(u); }
    virtual int initUuid(std::shared_ptr<ProtectableEntity> pe);
    virtual void setAlternateUuids(const std::vector<std::string>& l) { volDetails_.setAlternateUuids(l); }
    virtual std::string getAlternateUuids() const { return volDetails_.getAlternateUuids(); }
    virtual std::string getUuid() const { return volDetails_.getUuid(); }
    virtual void setNASFclFile(const std::string& v) { volDetails_.setNASFclFile(v); }
    virtual void setIndexFile(const std::string& v) { volDetails_.setIndexFile(v); }
    virtual void setAsmCompatibility(const std::string& v) { volDetails_.setAsmCompatibility(v); }
    virtual void setAsmDatabaseCompatibility(const std::string& v) { volDetails_.setAsmDatabaseCompatibility(v); }
    virtual void setAsmSrc(bool v) { volDetails_.setAsmSrc(v); }
    virtual void setAsmTgt(bool v) { volDetails_.setAsmTgt(v); }
    virtual std::string getNASFclFile() const { return volDetails_.getNASFclFile(); }
    virtual std::string getIndexFile() const { return volDetails_.getIndexFile(); }
    virtual bool isAsmSrc() const { return volDetails_.isAsmSrc(); }
    virtual bool isAsmTgt() const { return volDetails_.isAsmTgt(); }
    virtual void setZfsSrc(bool v) { volDetails_.setZfsSrc(v); }
    virtual bool isZfsSrc() const { return volDetails_.isZfsSrc(); }
    virtual void setZfsTgt(bool v) { volDetails_.setZfsTgt(v); }
    virtual bool isZfsTgt() const { return volDetails_.isZfsTgt(); }
    virtual bool isGPFSSrc() const { return volDetails_.isGPFSSrc(); }
    virtual void setGPFSSrc(bool v) { volDetails_.setGPFSSrc(v); }
    virtual bool isGPFSTgt() const { return volDetails_.isGPFSTgt(); }
    virtual void setGPFSTgt(bool v) { volDetails_.setGPFSTgt(v); }
    virtual void setFixUnalignedPartitions(bool v) { volDetails_.setFixUnalignedPartitions(v); }
    virtual bool isFixUnalignedPartitions() const { return volDetails_.isFixUnalignedPartitions(); }
    virtual void setMakeFs(bool v) { volDetails_.setMakeFs(v); }
    virtual bool isMakeFs() const { return volDetails_.isMakeFs(); }
    virtual void setExtendFs(bool v) { volDetails_.setExtendFs(v); }
    virtual bool isExtendFs() const { return volDetails_.isExtendFs(); }
    virtual void setFreeSpace(uint64_t v) { volDetails_.setFreeSpace(v); }
    virtual uint64_t getFreeSpace() const { return volDetails_.getFreeSpace(); }
    virtual void setUsedSpace(uint64_t v) { volDetails_.setUsedSpace(v); }
    virtual uint64_t getUsedSpace() const { return volDetails_.getUsedSpace(); }
    virtual void setDailyAverage(uint64_t v) { volDetails_.setDailyAverage(v); }
    virtual uint64_t getDailyAverage() const { return volDetails_.getDailyAverage(); }
    virtual void setUseRawBlockDevice(bool v) { volDetails_.setUseRawBlockDevice(v); }
    virtual bool useRawBlockDevice() const { return volDetails_.useRawBlockDevice(); }
    virtual void setKVMVol(bool v) { volDetails_.setKVMVol(v); }
    virtual bool isKVMVol() const { return volDetails_.isKVMVol(); }
    virtual void setSize(uint64_t v) { volDetails_.setSize(v); }
    virtual uint64_t getSize() const { return volDetails_.getSize(); }
    virtual void setDesiredSize(uint64_t v) { volDetails_.setDesiredSize(v); }
    virtual uint64_t getDesiredSize() const { return volDetails_.getDesiredSize(); }
    // Size = total capacity of the components, desired size = size plus the margin
    // rounded down to 512 bytes; 0 or 5050. Sizes already set are kept.
    virtual int computeSize(const std::vector<std::shared_ptr<PhysicalComponent>>& pcs);
    virtual bool isEnforceDiskSize() const { return volDetails_.isEnforceDiskSize(); }
    virtual void setEnforceDiskSize(bool v) { volDetails_.setEnforceDiskSize(v); }
    virtual bool newDiskUnit() const { return volDetails_.newDiskUnit(); }
    virtual void setNewDiskUnit(bool v) { volDetails_.setNewDiskUnit(v); }
    virtual bool isRunCrosscheck() const { return volDetails_.isRunCrosscheck(); }
    virtual void setRunCrosscheck(bool v) { volDetails_.setRunCrosscheck(v); }
    virtual std::string getOldestLogAvailTime() const { return volDetails_.getOldestLogAvailTime(); }
    virtual void setOldestLogAvailTime(const std::string& v) { volDetails_.setOldestLogAvailTime(v); }
    virtual void setPreferLVM(bool v) { volDetails_.setPreferLVM(v); }
    virtual bool isPreferLVM() const { return volDetails_.isPreferLVM(); }
    // The source's file-system properties; 0 or 5051.
    virtual int initFSProp(const std::shared_ptr<PhysicalComponent>& pc);
    // Makes the volume ready for the copy (NAS checks, partition, file system).
    virtual int prepareVolume(bool unmap);
    virtual int prepareUnmountVolume(uint64_t /*requiredLogSize*/) { return 0; }
    // The "stagingVolume" element of the volume-set metadata.
    virtual std::string getMetadata();
    virtual StagingVolumeDetails getVolumeDetails() const { return volDetails_; }
    virtual void setVolumeDetails(const StagingVolumeDetails& d) { volDetails_ = d; }
    virtual bool isActive() const { return !volDetails_.getStagingDisks().empty(); }
    virtual bool getLvmOnStagingDisk() const { return volDetails_.getLvmOnStagingDisk(); }
    virtual void setLvmOnStagingDisk(bool v) { volDetails_.setLvmOnStagingDisk(v); }
    virtual int initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& pcs);
    // Writes "fsType", "mountOptions" and "blockSize" into the current metadata.
    virtual int updateCurrentVolMetadata(FileSystemProp fs);

    const std::vector<LunDesc>& getLunDescList() const { return lunDescList; }

private:
    int prepareNasVolume();
    // The source's name for the file-system commands.
    std::string sourceNameForExtend() const;
    std::string sourceNameForMakeFs() const;

    StagingVolumeDetails volDetails_;
    std::vector<LunDesc> lunDescList;
    uint32_t desiredSizePct_ = 20;
    std::string desiredFsType_;
};
