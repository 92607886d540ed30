#pragma once
// The database run of an out-of-band Oracle backup: keeps an incrementally updated RMAN
// image copy of the datafiles on the staging disk (a level 0 copy the first time or when
// forced, else a level 1 backup merged into the copies), then backs up the archive logs,
// the control file and the parameter file, copies the wallet files and keeps the RMAN
// catalog records of the staging copies in order. A log job of the same database may run
// beside it; the two meet through their sessions' states and the hold points.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "providers/oracle/backup/OracleVolumeSyncer.h"

class OracleDbVolumeSyncer : public OracleVolumeSyncer {
public:
    OracleDbVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                         const std::string& options, std::shared_ptr<OracleInstance> oi,
                         std::shared_ptr<RmanBackupOptions> rbo, std::shared_ptr<OracleBackupPiece> obp,
                         JobSession* sessionContext, bool noUnmount, const std::string& stagingMountPoint);

    // The whole database backup; 0 or the failing stage's code.
    int syncFilesets() override;

    // Whether a word of the catalog's datafile-copy list lies under the staging path,
    // letter case ignored.
    virtual bool hasImagecopyOnStaging(const std::string& mntptr, const std::string& rmanMetadata);
    // Tells a concurrent log job of the same database that this backup failed.
    virtual void setDBBackupFailFlag();
    // Whether the standby received each redo thread's last primary log (maps of thread
    // number to highest sequence number).
    virtual bool standbyMatchesPrimary(const std::map<int, int>& primary, const std::map<int, int>& standby);

private:
    struct Run;

    // Every backup piece production's control file records under the staging
    // destination leaves it at the end of the run, whatever end it takes, unless the job
    // keeps its backups catalogued ("donotuncatalog").
    void uncatalogStaging();

    // The stages, in order; each gives 0 to go on or the run's result code.
    int prepareDestination(Run& run);
    int decideLevel(Run& run);
    int prepareRmanRun(Run& run);
    int catalogStagingCopies(Run& run);
    int removeObsoleteCopies(Run& run);
    int announceStart(Run& run);
    int levelZero(Run& run);
    int levelOneMerge(Run& run);
    int switchLogs(Run& run);
    int recordLogSequences(Run& run);
    int backupArchiveLogs(Run& run);
    int afterArchiveLogs(Run& run);
    int controlAndParameterFiles(Run& run);
    int walletAndConfigFiles(Run& run);
    int complete(Run& run);

    // An early end with code: the failure flag raised and the control-file autobackup put
    // back on when this run switched it off.
    int failRun(Run& run, int code);
    // 0, or the cancel end (5140) when the job was cancelled; message names the place.
    int cancelCheck(Run& run, const char* message);
    // The RMAN log line jobname + suffix.
    void marker(Run& run, const char* suffix);
    // Hold point marker of the coordination; 5140 when the job was cancelled meanwhile.
    int holdPoint(Run& run, const char* marker);
    // Removes the obsolete image copies of the tag; whether there were any.
    bool removeObsolete(Run& run, const char* what);

    // The texts and code of a failed copy attempt (level 0 or level 1).
    struct CopyTexts {
        int failureSeverity;
        const char* failureLine;
        const char* outOfSpaceLine;
        int failureCode;
    };
    int judgeCopyFailure(Run& run, const CopyTexts& texts, int retrycount, bool& retry, bool& ignorable);
    // The end of a failed copy step: 5552 when its output says the disk is full, else code.
    int failCopy(Run& run, const char* outOfSpaceLine, int code);
    void pauseBeforeRetry(const char* level, int retrycount);

    // The session states this run shows a log job of the same database.
    void publishDbStarted(Run& run, uint64_t startPitSeconds);
    void publishReadyForLogs(Run& run);
    // Waits while a log job of the same database copies its logs; 5140 on a cancel.
    int waitForCopyingLogJob(Run& run);
    // The own session's last copied end point in time (seconds); 0 without one.
    uint64_t lastCopiedEndPit(Run& run);
    void publishDbDone(Run& run);
};
