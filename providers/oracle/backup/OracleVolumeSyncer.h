#pragma once
// The common base of the Oracle backup tasks (the database run and the archive-log run):
// the Oracle staging rules, the RMAN status verdict, the RMAN log rotation, the per-job
// RMAN lock file, staging file counts and the log-sequence and point-in-time bookkeeping
// of the backup metadata. The copy itself (syncFilesets) is RMAN's and stays with the
// derived runs.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "providers/VolumeSyncer.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/backup/OracleQuorvaneProcessor.h"
#include "providers/oracle/rman/RmanBackupOptions.h"

class BackupVolumeSet;
class JobSession;
class OracleInstance;
class RMANProxy;

class OracleVolumeSyncer : public VolumeSyncer {
public:
    OracleVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                       const std::string& options, std::shared_ptr<OracleInstance> oi,
                       std::shared_ptr<RmanBackupOptions> rbo, std::shared_ptr<OracleBackupPiece> obp,
                       JobSession* sessionContext, bool noUnmount, const std::string& stagingMountPoint);
    ~OracleVolumeSyncer() override;
    OracleVolumeSyncer(const OracleVolumeSyncer&) = delete;
    OracleVolumeSyncer& operator=(const OracleVolumeSyncer&) = delete;

    // An ASM staging disk group is used through ASM: neither mounted nor unmounted here.
    int prepareStagingVolume() override;
    // Detaches a NAS staging share from the database's direct-NFS client first.
    int unprepareStagingVolume() override;
    // The live database is never touched by these steps.
    int preparePrimaryVolume() override { return 0; }
    int unpreparePrimaryVolume() override { return 0; }
    int syncFilesets() override = 0;

    // Creates the empty lock file of the job's RMAN work on the database; false when the
    // names are refused or the file cannot be made.
    virtual bool addRmanLock(const std::string& sid, const std::string& jobname);
    // Removes the lock file; false when the names are refused or a lock stays behind.
    virtual bool releaseRmanLock(const std::string& sid, const std::string& jobname);
    // End sequences per redo thread from the database, begin and end points in time from
    // the clock, the log-backup options and the previous backups.
    virtual void updateLogSequence(std::shared_ptr<RMANProxy> rp, bool resetPit);
    // Puts the given end point in time back into every range.
    virtual void updateEndtime(uint64_t originalEndtime);
    // Lowers every range's end to at most endUtc (seconds).
    void capEndTime(uint64_t endUtc);
    virtual void setQuorvaneProcessor(std::shared_ptr<OracleQuorvaneProcessor> p) { lsprocessor_ = std::move(p); }
    virtual std::shared_ptr<OracleQuorvaneProcessor> getQuorvaneProcessor() const { return lsprocessor_; }
    virtual std::shared_ptr<OracleBackupPiece> getBackupPiece() const { return backupPiece_; }
    virtual void setlogbackupstarttime(uint64_t t) { logbackupstarttime_ = t; }
    // False when a range has no valid log backup under the handle (only when
    // "OracleArchivelogCheck" is on).
    virtual bool validateLogBackups(std::shared_ptr<RMANProxy> rmproxy);
    // Whether every log since the previous image's end is still there to copy; false,
    // naming them, when not or when it cannot be told.
    bool chainIsWhole(RMANProxy& rmproxy);
    // The staging mount point; "" without a staging volume (always so on ASM).
    virtual std::string getTgtMountpoint() const;
    // True when the last RMAN job is to be treated as failed; message says why.
    virtual bool evaluateRmanJobStatus(std::shared_ptr<RMANProxy> rp, const std::string& operation,
                                       std::string& message);
    // The lock file of the job's RMAN work on the database; "" (nothing made) when sid or
    // jobname is not one plain path component.
    virtual std::string getLockFileName(const std::string& sid, const std::string& jobname);
    // True when one of the ";"-separated texts occurs in result.
    virtual bool checkResultForError(const std::string& errorList, const std::string& result);
    // Numbered rotation of the RMAN log once it has reached rotatesize bytes.
    virtual void rotateRmanLog(const std::string& rmanlogpath, int numtokeep, uint64_t rotatesize);
    virtual uint64_t getUTCSystemtime() const;
    virtual uint64_t getlogbackupstarttime() const { return logbackupstarttime_; }
    virtual void setHandle(const std::string& h) { handle_ = h; }
    virtual std::string getHandle() const { return handle_; }
    // Regular files (links followed) directly in dir, or the files of an ASM folder for a
    // database folder on ASM staging; 0 when there is no such folder.
    virtual int getFileCount(const std::string& dir, bool isDb);
    // Whether this run put figures of its own log staging disk into the backup piece;
    // until then the piece holds what the previous backup's metadata carried.
    virtual bool measuredLogStaging() const { return false; }

    // The RMAN log settings of "connector.conf": files kept and rotation size in bytes.
    static int rmanLogNumber();
    static uint64_t rmanLogRotateSize();

protected:
    std::shared_ptr<OracleInstance> oracleInstance_;
    std::shared_ptr<RmanBackupOptions> rmanOptions_;
    std::shared_ptr<OracleBackupPiece> backupPiece_;
    std::shared_ptr<OracleQuorvaneProcessor> lsprocessor_;
    uint64_t logbackupstarttime_ = 0;
    std::string handle_;

private:
    bool useASMStaging() const;
};
