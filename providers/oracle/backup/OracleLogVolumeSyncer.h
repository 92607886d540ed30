#pragma once
// The archive-log backup run of one Oracle database: RMAN backs up the archived logs and
// then the control file onto the log staging volume, the backup metadata gets the log
// ranges, points in time and staging figures, and a database backup job of the same
// database that runs meanwhile gets the new logs on its own staging disk.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "providers/oracle/backup/OracleVolumeSyncer.h"

class JobSession;
class RMANProxy;

class OracleLogVolumeSyncer : public OracleVolumeSyncer {
public:
    OracleLogVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                          const std::string& options, std::shared_ptr<OracleInstance> oi,
                          std::shared_ptr<RmanBackupOptions> rbo, std::shared_ptr<OracleBackupPiece> obp,
                          JobSession* sessionContext, bool noUnmount, const std::string& stagingMountPoint,
                          bool bMkfs);
    ~OracleLogVolumeSyncer() override;

    int syncFilesets() override;
    bool measuredLogStaging() const override { return measuredLogStaging_.load(); }
    // Tells the database job of the same database that this log backup failed.
    virtual void setLogBackupFailFlag();

    // Days handed to the purge: the retention, stretched so that the purge never reaches
    // past the previous database backup's begin (seconds; 0 for none).
    static uint64_t purgeDays(uint64_t retentionDays, uint64_t prevDBBeginPit, uint64_t nowSeconds);

protected:
    // Staging folders (OracleLogHousekeeping.cpp). The RMAN destination becomes the
    // staging mount point; its "archivelog" folder is made and, when new or empty, both
    // are given to the Oracle software owner. 0, or the ownership error (5992 also when
    // either is not a real folder on the staging file system).
    virtual int prepareStagingFolders(const std::string& archlogDir, std::string& ouser);
    // First generation only: empties the archive-log folder when the job asks for it.
    virtual void cleanFirstGeneration(const std::string& archlogDir);
    // Files a child backup of another database left, older than the retention.
    virtual void deleteAgedChildFiles(const std::string& archlogDir, uint64_t logretentionday);
    virtual void setCrosscheckDaily();
    // No crosscheck in this job while the archive-log folder is empty.
    virtual void limitCrosscheck();
    // Later generations: archive-log backups older than the retention are deleted.
    virtual void purgeByRetention(RMANProxy& rp);
    // Capacity, free and available bytes of the staging file system into the metadata.
    virtual void recordStagingSpace();
    // The pieces on the staging are catalogued in production's control file only while
    // the run reads them back (retention, from time, validation); at every end of the run
    // every piece recorded under the staging destination is uncatalogued again, those an
    // earlier run left when it was killed too.
    virtual void catalogStaging(RMANProxy& rp, const std::string& archlogDir);
    virtual void uncatalogStaging();

    // Meeting the database job (OracleLogRendezvous.cpp). Each returns 0, or 5140 when
    // the job was cancelled while it waited at a hold point.
    virtual int announceLogBackup();
    virtual int waitBeforeRman();
    virtual void writeTimestampFile(const std::string& path);
    virtual int endLogBackup(const std::string& archlogDir, const std::string& tstampFile);
    // chmod -R without following links: the folder, its sub-folders and regular files.
    static void setModesBelow(const std::string& dir, mode_t mode);
    // The time-stamp file of the run; "" without a session or for an unusable name.
    std::string timestampFileName() const;
    // The database start point in time the announcement copied from the database job.
    uint64_t databaseStartPit() const;

private:
    // Restores the autobackup setting when the run switched it off, marks the run failed
    // for the database job and gives the code back.
    int fail(int code);

    bool bMkfs_;
    std::atomic<bool> measuredLogStaging_{false};
};
