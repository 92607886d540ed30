#pragma once
// The backup manager of an archive-log-only job: admission, one log staging volume named
// after the database, the log sequences at prepare, the log staging disk's size (first
// estimate, shrink, segments, resize after a full disk) and its unmount when full.

#include <cstdint>
#include <memory>
#include <string>

#include "providers/oracle/backup/OracleBackupMgr.h"

class OracleLogBackupMgr : public OracleBackupMgr {
public:
    OracleLogBackupMgr() = default;
    explicit OracleLogBackupMgr(std::shared_ptr<OracleInstance> instance) : OracleBackupMgr(std::move(instance)) {}
    OracleLogBackupMgr(std::shared_ptr<OracleInstance> instance, OracleBackupService* service,
                       std::shared_ptr<OracleQuorvaneProcessor> processor)
        : OracleBackupMgr(std::move(instance), service, std::move(processor))
    {
    }
    ~OracleLogBackupMgr() override = default;
    bool copiesLogsOnly() const override { return true; }

    int isAppSupported(const std::string& appName, const std::string& appType, const std::string& options) override;
    int identifyBackupTargets(std::shared_ptr<ExecutionResult> result, std::map<std::string, FILE*> configFiles) override;
    int prepareApplications(std::shared_ptr<ExecutionResult> result) override;
    int setCustomStagingdiskDetails(const std::string& options) override;
    void setLogSpaceParams(uint64_t freeSpace, uint64_t capacity, uint64_t dailyAvg) override;
    int unmountStagingDisks(int errorCode) override;

    // The first estimate of the log staging size for the retention, in bytes.
    virtual uint64_t calculateStagingSize(const std::string& options);
    // True with size replaced by a smaller disk when the previous one stayed mostly empty.
    virtual bool calculateShrinkNeed(uint64_t& size);
    // True with size replaced by the segment size when one file system cannot hold it.
    virtual bool calculateSegmentNeed(uint64_t& size);
    virtual uint64_t resizeStagingSize(const std::string& options);
    // The size to ask for after a full log staging disk.
    virtual uint64_t recomputeLogStagingDiskSize();
    // Whether the previous disk is too small for the logs made since the previous backup.
    virtual bool needResize();
    virtual bool isLogExpirationOff();

protected:
    // What the sizing asks of the database and of the device manager.
    virtual uint64_t archiveHistoryDays();
    virtual uint64_t archiveDailyAverage(int days);
    virtual uint64_t archiveSizeSince(const std::string& timeText);
    virtual uint64_t databaseSize();
    // Largest file system of the type and its granularity, in GiB; false without an answer.
    virtual bool maxFsCapabilities(uint64_t& sizeGiB, uint64_t& granularityGiB);
};
