#pragma once
// Records of the staging storage the appliance maps for a backup: one staging volume,
// the LUNs (or the NAS share) it is made of, and auxiliary system volumes that belong
// with it. Plain values, copied freely; none talks to the host.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/NasMountReq.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/utils/StringUtils.h"

// One LUN, or one NAS share, of a staging volume. Copies share one NAS mount request.
class StagingDiskDetails {
public:
    enum DISK_STATE : int32_t { UNFORMATTED = 0, PREFORMATTED = 1 };

    StagingDiskDetails() = default;
    virtual ~StagingDiskDetails() = default;
    StagingDiskDetails(const StagingDiskDetails&) = default;
    StagingDiskDetails& operator=(const StagingDiskDetails&) = default;

    virtual std::string getUuid() const { return uuid_; }
    virtual void setUuid(const std::string& v) { uuid_ = v; }
    virtual std::string getLunid() const { return lunid_; }
    virtual void setLunid(const std::string& v) { lunid_ = v; }
    virtual std::string getDiskName() const { return diskName_; }
    virtual void setDiskName(const std::string& v) { diskName_ = v; }
    virtual std::string getDiskIndex() const { return diskIndex_; }
    virtual void setDiskIndex(const std::string& v) { diskIndex_ = v; }
    virtual std::string getLunScsiId() const { return lunScsiId_; }
    virtual void setLunScsiId(const std::string& v) { lunScsiId_ = v; }
    virtual std::string getLunLocalId() const { return lunLocalId_; }
    virtual void setLunLocalId(const std::string& v) { lunLocalId_ = v; }
    virtual DISK_STATE getDiskState() const { return diskState_; }
    virtual void setDiskState(DISK_STATE v) { diskState_ = v; }
    virtual LUN_IDENTIFIER_TYPE getLunIdType() const { return lunidType_; }
    virtual void setLunIdType(LUN_IDENTIFIER_TYPE v) { lunidType_ = v; }
    virtual uint64_t getSize() const { return size_; }
    virtual void setSize(uint64_t v) { size_ = v; }
    virtual uint32_t getLunPciSlotNum() const { return lunPciSlotNum_; }
    virtual void setLunPciSlotNum(uint32_t v) { lunPciSlotNum_ = v; }
    virtual std::string getConsistencyPoint() const { return consistencyPoint_; }
    virtual void setConsistencyPoint(const std::string& v) { consistencyPoint_ = v; }
    virtual std::string getNasMountPoint() const { return nasMountPoint_; }
    virtual void setNasMountPoint(const std::string& v) { nasMountPoint_ = v; }
    // Null without a request; the request lives as long as some copy refers to it.
    virtual const NasMountReq* getNasMountReq() const { return nasMountReq_.get(); }
    // This record alone refers to a fresh copy of `req` afterwards.
    virtual void setNasMountReq(const NasMountReq& req) { nasMountReq_ = std::make_shared<const NasMountReq>(req); }

private:
    std::string uuid_;
    std::string lunid_;
    std::string diskName_;
    std::string diskIndex_;
    std::string lunScsiId_;
    std::string lunLocalId_;
    uint32_t lunPciSlotNum_ = 0;
    DISK_STATE diskState_ = UNFORMATTED;
    LUN_IDENTIFIER_TYPE lunidType_ = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    uint64_t size_ = 0;
    std::string consistencyPoint_;
    std::string nasMountPoint_;
    std::shared_ptr<const NasMountReq> nasMountReq_;
};

// One staging volume as the appliance describes it in a backup job.
class StagingVolumeDetails {
public:
    StagingVolumeDetails() = default;
    virtual ~StagingVolumeDetails() = default;
    StagingVolumeDetails(const StagingVolumeDetails&) = default;
    StagingVolumeDetails& operator=(const StagingVolumeDetails&) = default;

    virtual std::string getUuid() const { return uuid_; }
    virtual void setUuid(const std::string& v) { uuid_ = v; }
    virtual std::string getAlternateUuids() const { return alternateUuids_; }
    // Appends, comma-separated, every entry that differs (ignoring case) from the uuid;
    // earlier entries stay.
    virtual void setAlternateUuids(const std::vector<std::string>& list)
    {
        for (const std::string& u : list) {
            if (strings::iequals(u, uuid_))
                continue;
            if (!alternateUuids_.empty())
                alternateUuids_ += ",";
            alternateUuids_ += u;
        }
    }
    virtual void setLvmOnStagingDisk(bool v) { enableLvmOnStagingDisk_ = v; }
    virtual bool getLvmOnStagingDisk() const { return enableLvmOnStagingDisk_; }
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
    virtual std::string getChangeLogFile() const { return changeLogFile_; }
    virtual void setChangeLogFile(const std::string& v) { changeLogFile_ = v; }
    virtual bool getZpool() const { return zpool_; }
    virtual void setZpool(bool v) { zpool_ = v; }
    virtual std::string getZfsCompression() const { return zfsCompression_; }
    virtual void setZfsCompression(const std::string& v) { zfsCompression_ = v; }
    virtual std::string getZfsDedup() const { return zfsDedup_; }
    virtual void setZfsDedup(const std::string& v) { zfsDedup_ = v; }
    virtual void addStagingDisk(const StagingDiskDetails& d) { stagingDisks_.push_back(d); }
    virtual std::vector<StagingDiskDetails>& getStagingDisks() { return stagingDisks_; }
    virtual const std::vector<StagingDiskDetails>& getStagingDisks() const { return stagingDisks_; }
    virtual void setFilerPath(const std::string& v) { filerPath_ = v; }
    virtual std::string getFilerPath() const { return filerPath_; }
    virtual void setRestartedJob(bool v) { restartedJob_ = v; }
    virtual bool getRestartedJob() const { return restartedJob_; }
    virtual void setExpandable(bool v) { expandable_ = v; }
    virtual bool isExpandable() const { return expandable_; }
    virtual void setNasApp(bool v) { nasApp_ = v; }
    virtual bool getNasApp() const { return nasApp_; }
    virtual void setFullBackup(bool v) { fullBackup_ = v; }
    virtual bool getFullBackup() const { return fullBackup_; }
    virtual void setNewNasSnapshot(bool v) { newNasSnap_ = v; }
    virtual bool getNewNasSnapshot() const { return newNasSnap_; }
    virtual void setCopyAcls(bool v) { copyAcls_ = v; }
    virtual bool getCopyAcls() const { return copyAcls_; }
    virtual void setBackupErrorsThreshold(const std::string& v) { backupErrorsThreshold_ = v; }
    virtual std::string getBackupErrorsThreshold() const { return backupErrorsThreshold_; }
    virtual void setBackupErrorsFile(const std::string& v) { backupErrorsFile_ = v; }
    virtual std::string getBackupErrorsFile() const { return backupErrorsFile_; }
    virtual void setMultiDiskSupport(bool v) { multiDiskSupport_ = v; }
    virtual bool multiDiskSupport() const { return multiDiskSupport_; }
    virtual void setAsmSrc(bool v) { isAsmSrc_ = v; }
    virtual bool isAsmSrc() const { return isAsmSrc_; }
    virtual void setAsmTgt(bool v) { isAsmTgt_ = v; }
    virtual bool isAsmTgt() const { return isAsmTgt_; }
    virtual void setZfsSrc(bool v) { isZfsSrc_ = v; }
    virtual bool isZfsSrc() const { return isZfsSrc_; }
    virtual void setZfsTgt(bool v) { isZfsTgt_ = v; }
    virtual bool isZfsTgt() const { return isZfsTgt_; }
    virtual void setGPFSSrc(bool v) { isGPFSSrc_ = v; }
    virtual bool isGPFSSrc() const { return isGPFSSrc_; }
    virtual void setGPFSTgt(bool v) { isGPFSTgt_ = v; }
    virtual bool isGPFSTgt() const { return isGPFSTgt_; }
    virtual void setNASTgt(bool v) { isNASTgt_ = v; }
    virtual bool isNASTgt() const { return isNASTgt_; }
    virtual void setFixUnalignedPartitions(bool v) { fixUnalignedPartitions_ = v; }
    virtual bool isFixUnalignedPartitions() const { return fixUnalignedPartitions_; }
    virtual void setMakeFs(bool v) { makeFs_ = v; }
    virtual bool isMakeFs() const { return makeFs_; }
    virtual void setExtendFs(bool v) { extendFs_ = v; }
    virtual bool isExtendFs() const { return extendFs_; }
    virtual void setFreeSpace(uint64_t v) { freeSpace_ = v; }
    virtual uint64_t getFreeSpace() const { return freeSpace_; }
    virtual void setUsedSpace(uint64_t v) { usedSpace_ = v; }
    virtual uint64_t getUsedSpace() const { return usedSpace_; }
    virtual void setDailyAverage(uint64_t v) { dailyAverage_ = v; }
    virtual uint64_t getDailyAverage() const { return dailyAverage_; }
    virtual void setKVMVol(bool v) { isKvmvol_ = v; }
    virtual bool isKVMVol() const { return isKvmvol_; }
    virtual bool useRawBlockDevice() const { return useRawBlockDevice_; }
    virtual void setUseRawBlockDevice(bool v) { useRawBlockDevice_ = v; }
    virtual std::string getConsistencyPoint() const { return consistencyPoint_; }
    virtual void setConsistencyPoint(const std::string& v) { consistencyPoint_ = v; }
    virtual std::string getAsmDatabaseCompatibility() const { return databaseCompatibility_; }
    virtual void setAsmDatabaseCompatibility(const std::string& v) { databaseCompatibility_ = v; }
    virtual std::string getAsmCompatibility() const { return asmCompatibility_; }
    virtual void setAsmCompatibility(const std::string& v) { asmCompatibility_ = v; }
    // Allocation unit in MB of a disk group made on these disks; 0: the default. It is the
    // job's own: jobs running at once may each ask for another.
    virtual int getAsmAuSize() const { return asmAuSize_; }
    virtual void setAsmAuSize(int mb) { asmAuSize_ = mb; }
    virtual void setEnforceDiskSize(bool v) { enforceDiskSize_ = v; }
    virtual bool isEnforceDiskSize() const { return enforceDiskSize_; }
    virtual void setNewDiskUnit(bool v) { useNewDiskUnit_ = v; }
    virtual bool newDiskUnit() const { return useNewDiskUnit_; }
    virtual void setRunCrosscheck(bool v) { runCrosscheck_ = v; }
    virtual bool isRunCrosscheck() const { return runCrosscheck_; }
    virtual void setOldestLogAvailTime(const std::string& v) { oldestLogAvailTime_ = v; }
    virtual std::string getOldestLogAvailTime() const { return oldestLogAvailTime_; }
    virtual std::string getChangeId() const { return changeId_; }
    virtual void setChangeId(const std::string& v) { changeId_ = v; }
    virtual void setPreferLVM(bool v) { preferLVM_ = v; }
    virtual bool isPreferLVM() const { return preferLVM_; }

private:
    std::string uuid_;
    std::string alternateUuids_;
    std::string devName_;
    uint64_t size_ = 0;
    uint64_t desired_size_ = 0;
    std::string nasFclFile_;
    std::string indexFile_;
    std::string changeLogFile_;
    std::string zfsCompression_ = "off";
    std::string zfsDedup_ = "off";
    std::string filerPath_;
    std::string consistencyPoint_;
    bool restartedJob_ = false;
    std::vector<StagingDiskDetails> stagingDisks_;
    bool expandable_ = false;
    bool multiDiskSupport_ = false;
    bool zpool_ = false;
    bool nasApp_ = false;
    bool fullBackup_ = false;
    bool newNasSnap_ = false;
    bool copyAcls_ = false;
    std::string backupErrorsThreshold_;
    std::string backupErrorsFile_;
    bool isAsmSrc_ = false;
    bool isAsmTgt_ = false;
    bool isZfsSrc_ = false;
    bool isZfsTgt_ = false;
    bool isGPFSSrc_ = false;
    bool isGPFSTgt_ = false;
    bool isNASTgt_ = false;
    bool fixUnalignedPartitions_ = false;
    bool makeFs_ = false;
    bool extendFs_ = false;
    uint64_t freeSpace_ = 0;
    uint64_t usedSpace_ = 0;
    uint64_t dailyAverage_ = 0;
    bool isKvmvol_ = false;
    bool useRawBlockDevice_ = false;
    std::string databaseCompatibility_;
    std::string asmCompatibility_;
    int asmAuSize_ = 0;
    bool enforceDiskSize_ = false;
    bool useNewDiskUnit_ = false;
    bool runCrosscheck_ = false;
    std::string oldestLogAvailTime_;
    std::string changeId_;
    bool enableLvmOnStagingDisk_ = false;
    bool preferLVM_ = false;
};

// An auxiliary system volume (MBR or GPT system partition) of a staging volume.
class AuxVolumeDetails {
public:
    enum AUX_VOLUME_TYPE : int32_t { AUX_VOLUME_UNKNOWN = 0, AUX_VOLUME_SYSTEM_MBR = 1, AUX_VOLUME_SYSTEM_GPT = 2 };

    AuxVolumeDetails() = default;
    AuxVolumeDetails(const std::string& uuid, const std::string& stagingUuid, AUX_VOLUME_TYPE type)
        : uuid_(uuid), stagingVolGuid_(stagingUuid), volumeType_(type) {}
    virtual ~AuxVolumeDetails() = default;
    AuxVolumeDetails(const AuxVolumeDetails&) = default;
    AuxVolumeDetails& operator=(const AuxVolumeDetails&) = default;

    virtual std::string getUuid() const { return uuid_; }
    virtual void setUuid(const std::string& v) { uuid_ = v; }
    virtual std::string getStagingUuid() const { return stagingVolGuid_; }
    virtual void setStagingUuid(const std::string& v) { stagingVolGuid_ = v; }
    virtual AUX_VOLUME_TYPE getVolumeType() const { return volumeType_; }
    virtual void setVolumeType(AUX_VOLUME_TYPE v) { volumeType_ = v; }

private:
    std::string uuid_;
    std::string stagingVolGuid_;
    AUX_VOLUME_TYPE volumeType_ = AUX_VOLUME_UNKNOWN;
};
