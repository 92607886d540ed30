#pragma once
// Moving the appliance's iSCSI data disks of a converted host onto local disks of the
// same size: SmartDiskSyncer pairs and batches the disks, DiskSyncer copies one disk
// with the agent's own copy engine in block-device mode.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <ace/Task.h>

#include "qrn/common/framework/ExecutionResult.h"

class JobSession;
class XmlCommand;

class DiskSyncer : public ACE_Task<ACE_MT_SYNCH> {
public:
    DiskSyncer(const std::string& sourceDisk, const std::string& targetDisk, JobSession* session);
    // Waits for the copy thread, which never outlives the syncer.
    ~DiskSyncer() override;

    // Starts the copy thread: 0, or -1.
    int open(void* args = nullptr) override;
    // Returns once the copy has ended (polls every 3 seconds).
    int close(u_long flags = 0) override;
    int svc() override;

    virtual std::string getSourceDisk() const { return sourceDisk_; }
    virtual std::string getTargetDisk() const { return targetDisk_; }
    virtual ExecutionResult getResult() const;
    virtual bool getBlockCopy() const { return blockCopy_; }
    virtual void setBlockCopy(bool v) { blockCopy_ = v; }

private:
    std::string sourceDisk_;
    std::string targetDisk_;
    JobSession* sessionContext_;
    bool blockCopy_;
    ExecutionResult result;
};

class SmartDiskSyncer {
public:
    SmartDiskSyncer(const std::string& platform, const std::string& source, const ExecutionResult& result,
                    JobSession* session, const std::string& diskMapXml);
    virtual ~SmartDiskSyncer() = default;

    // A free local disk of exactly `size` (taken from the free ones), or "".
    virtual std::string getDiskBySize(uint64_t size);
    // 0 when every started copy succeeded, else the number of failed copies.
    virtual int migrateDisks(XmlCommand* mountMap, XmlCommand* diskMaps, const std::string& applications);
    virtual void populateUnprotectedFs(XmlCommand*, const std::string&) {}

protected:
    // Nothing fills the inventories on this platform.
    std::map<std::string, uint64_t> localDisks_;
    std::map<std::string, uint64_t> iScsiDisks_;

private:
    int waitForCopies(std::vector<std::shared_ptr<DiskSyncer>>& running);

    std::string platform_;
    std::string source_;
    ExecutionResult result_;
    JobSession* sessionContext_;
    std::string diskMapXml_;
};
