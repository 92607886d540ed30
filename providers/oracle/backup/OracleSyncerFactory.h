#pragma once
// The one place that makes the copy task of an Oracle backup item: the database run for
// a database job, the archive-log run for a log job.

#include <memory>
#include <string>

#include "framework/src/volumes/VolumeMetadataMaps.h"

class BackupVolumeSet;
class JobSession;
class OracleBackupPiece;
class OracleInstance;
class OracleVolumeSyncer;
class RmanBackupOptions;

struct OracleSyncerArgs {
    std::shared_ptr<BackupVolumeSet> volumeSet;
    SyncerVolumeMetadataMap metadataMap;
    std::string options;
    std::shared_ptr<OracleInstance> instance;
    std::shared_ptr<RmanBackupOptions> rmanOptions;
    std::shared_ptr<OracleBackupPiece> backupPiece;
    JobSession* session = nullptr;
    bool noUnmount = false;
    std::string stagingMountPoint;
};

// logJob picks the archive-log run (bMkfs: its staging volume gets a new file system).
// Null when the run of that kind copies nothing on this build.
std::shared_ptr<OracleVolumeSyncer> createOracleVolumeSyncer(const OracleSyncerArgs& args, bool logJob, bool bMkfs);
