#include "providers/oracle/backup/OracleSyncerFactory.h"

#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/backup/OracleDbVolumeSyncer.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"

std::shared_ptr<OracleVolumeSyncer> createOracleVolumeSyncer(const OracleSyncerArgs& a, bool logJob, bool bMkfs)
{
    if (logJob)
        return std::make_shared<OracleLogVolumeSyncer>(a.volumeSet, a.metadataMap, a.options, a.instance,
                                                       a.rmanOptions, a.backupPiece, a.session, a.noUnmount,
                                                       a.stagingMountPoint, bMkfs);
    return std::make_shared<OracleDbVolumeSyncer>(a.volumeSet, a.metadataMap, a.options, a.instance, a.rmanOptions,
                                                  a.backupPiece, a.session, a.noUnmount, a.stagingMountPoint);
}
