#include "providers/oracle/backup/OracleDbVolumeSyncer.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "framework/src/JobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

OracleDbVolumeSyncer::OracleDbVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset,
                                           const SyncerVolumeMetadataMap& metamaps, const std::string& options,
                                           std::shared_ptr<OracleInstance> oi, std::shared_ptr<RmanBackupOptions> rbo,
                                           std::shared_ptr<OracleBackupPiece> obp, JobSession* sessionContext,
                                           bool noUnmount, const std::string& stagingMountPoint)
    : OracleVolumeSyncer(std::move(bvset), metamaps, options, std::move(oi), std::move(rbo), std::move(obp),
                         sessionContext, noUnmount, stagingMountPoint)
{
}

int OracleDbVolumeSyncer::syncFilesets()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleDbVolumeSyncer: synchronizing staging volume filesets \n");
    Run run;
    const int fetched = volumeSet_ ? volumeSet_->fetchSyncerVolumeMetadataMaps(run.maps) : 1;
    if (fetched != 0) {
        setDBBackupFailFlag();
        return fetched;
    }
    run.ctx = JobSession::get();
    run.dbname = oracleInstance_->getName();
    run.ouser = OracleUtil::getOracleOsuser(run.dbname);

    using Stage = int (OracleDbVolumeSyncer::*)(Run&);
    static const Stage stages[] = {
        &OracleDbVolumeSyncer::prepareDestination,   &OracleDbVolumeSyncer::decideLevel,
        &OracleDbVolumeSyncer::prepareRmanRun,       &OracleDbVolumeSyncer::catalogStagingCopies,
        &OracleDbVolumeSyncer::removeObsoleteCopies, &OracleDbVolumeSyncer::announceStart,
        &OracleDbVolumeSyncer::levelZero,            &OracleDbVolumeSyncer::levelOneMerge,
        &OracleDbVolumeSyncer::switchLogs,           &OracleDbVolumeSyncer::recordLogSequences,
        &OracleDbVolumeSyncer::backupArchiveLogs,    &OracleDbVolumeSyncer::afterArchiveLogs,
        &OracleDbVolumeSyncer::controlAndParameterFiles, &OracleDbVolumeSyncer::walletAndConfigFiles,
        &OracleDbVolumeSyncer::complete,
    };
    int rc = 0;
    bool staged = false;
    for (Stage stage : stages) {
        rc = (this->*stage)(run);
        if (rc != 0)
            break;
        staged = true;
    }
    // Its archive-log and control-file pieces would count as the database's own disk
    // backups once the run is over.
    if (staged && !rmanOptions_->donotUncatalog())
        uncatalogStaging();
    return rc;
}

void OracleDbVolumeSyncer::uncatalogStaging()
{
    RMANProxy rp(oracleInstance_, rmanOptions_);
    std::string folder, result;
    if (rp.uncatalogStagingPieces(folder, result) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleDbVolumeSyncer: backup pieces under %s may stay catalogued in the database's control file "
                "until the next backup: %s\n",
                folder, result);
}

int OracleDbVolumeSyncer::failRun(Run& /*run*/, int code)
{
    setDBBackupFailFlag();
    return code;
}

int OracleDbVolumeSyncer::cancelCheck(Run& run, const char* message)
{
    if (run.ctx == nullptr || !run.ctx->isCancelRequested())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, message, "syncFilesets");
    return failRun(run, dbsync::kCanceled);
}

void OracleDbVolumeSyncer::marker(Run& run, const char* suffix)
{
    run.rp->logOperationName(run.jobname + suffix, rmanOptions_->getRmanLog());
}

int OracleDbVolumeSyncer::holdPoint(Run& run, const char* name)
{
    return OracleHoldPoint::wait(run.ctx, name, "syncFilesets") == 0 ? 0 : failRun(run, dbsync::kCanceled);
}

bool OracleDbVolumeSyncer::hasImagecopyOnStaging(const std::string& mntptr, const std::string& rmanMetadata)
{
    const std::string path = lowered(mntptr);
    std::istringstream words(rmanMetadata);
    std::string word;
    if (path.empty())
        return true;
    while (words >> word)
        if (lowered(word).find(path) != std::string::npos)
            return true;
    return false;
}

bool OracleDbVolumeSyncer::standbyMatchesPrimary(const std::map<int, int>& primary, const std::map<int, int>& standby)
{
    const char* const fn = "standbyMatchesPrimary";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, primary.log.size=%d, standby.log.size=%d\n", fn,
            static_cast<int>(primary.size()), static_cast<int>(standby.size()));
    for (const auto& p : primary) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, primary.log.thread#=%d, sequence#=%d\n", fn, p.first,
                p.second);
        const auto s = standby.find(p.first);
        if (s == standby.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s standby does not have thread#-%d\n", fn, p.first);
            return false;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, standby.log.thread#=%d, sequence#=%d\n", fn, s->first,
                s->second);
        if (s->second < p.second) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s standby (thread#=%d, max-seq#=%d), primary (thread#=%d, max-seq#=%d)\n", fn, s->first,
                    s->second, p.first, p.second);
            return false;
        }
    }
    return true;
}
