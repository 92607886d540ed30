#include "providers/oracle/OracleSyncerFactory.h"

#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/OracleDbVolumeSyncer.h"
#include "providers/oracle/OracleVolumeSyncer.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// Stands for the archive-log run until it is built: the job fails before anything on the
// host or the staging volume is touched.
class PendingLogVolumeSyncer : public OracleVolumeSyncer {
public:
    using OracleVolumeSyncer::OracleVolumeSyncer;
    int preparePrimaryVolume() override
    {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleLogVolumeSyncer: archive-log backup is not available\n");
        return 1;
    }
    int syncFilesets() override { return 1; }
};

}  // namespace

std::shared_ptr<OracleVolumeSyncer> createOracleVolumeSyncer(const OracleSyncerArgs& a, bool logJob, bool /*bMkfs*/)
{
    if (logJob)
        return std::make_shared<PendingLogVolumeSyncer>(a.volumeSet, a.metadataMap, a.options, a.instance,
                                                        a.rmanOptions, a.backupPiece, a.session, a.noUnmount,
                                                        a.stagingMountPoint);
    return std::make_shared<OracleDbVolumeSyncer>(a.volumeSet, a.metadataMap, a.options, a.instance, a.rmanOptions,
                                                  a.backupPiece, a.session, a.noUnmount, a.stagingMountPoint);
}
