// The database run's last stages: control-file trace, parameter file and control-file
// backup, the wallet copies, the catalog upkeep and the completeness check with the
// figures of the copy.

#include <pwd.h>

#include <vector>

#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kControlfileErrors = "ORA-00204;ORA-00205;ORA-00206;ORA-00210;ORA-00245";

// The uid of the database owner; false when the account is unknown.
bool ownerUid(const std::string& user, uid_t& uid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    uid = found->pw_uid;
    return true;
}

}  // namespace

int OracleDbVolumeSyncer::controlAndParameterFiles(Run& run)
{
    RMANProxy& rp = *run.rp;
    run.result.clear();
    if (rp.backupControlfileToTrace(run.result) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", run.result);
    run.result.clear();
    run.retval = oracleInstance_->createPfile(run.ouser, rmanOptions_->getDestination(),
                                              rmanOptions_->getParameterDestination(), rmanOptions_->getTag(),
                                              rmanOptions_->useASM(), false, run.result);
    if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, failed to backup pfile. %s \n", run.result);
        return failRun(run, dbsync::kPfileFailed);
    }
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Error while backing up pfile, %s\n",
                run.result);
        return failRun(run, dbsync::kPfileFailed);
    }

    const std::string start = run.jobname + "_Controlfile_Backup_Start";
    const std::string end = run.jobname + "_Controlfile_Backup_Complete";
    run.result.clear();
    rp.logOperationName(start, rmanOptions_->getRmanLog());
    run.retval = rp.backupControlfile(run.result);
    rp.logOperationName(end, rmanOptions_->getRmanLog());
    if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleDbVolumeSyncer: sychronizing staging volume, failed to backup controlfile. %s \n", run.result);
        return failRun(run, dbsync::kControlfileFailed);
    }
    // Its own output, not the stretch of the RMAN log between its markers: a log job of the
    // same database appends to that log meanwhile.
    if (checkResultForError(kControlfileErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleDbVolumeSyncer: synchronizing staging volume: controlfile backup failed. \n");
        return failRun(run, dbsync::kControlfileFailed);
    }
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleVolumeSyncer: Error while backing up current control file, %s\n", run.result);
        return failRun(run, dbsync::kControlfileFailed);
    }
    if (rmanOptions_->restoreValidateEnabled()) {
        run.result.clear();
        marker(run, "_Restore_Validate_Start");
        run.retval = rp.recoveryValidate(run.result);
        marker(run, "_Restore_Validate_Complete");
        if (run.retval != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleDbVolumeSyncer: synchronizing staging volume, recover validate failed. %s \n", run.result);
            return failRun(run, dbsync::kRestoreValidateFailed);
        }
    }
    return cancelCheck(run, "%s cancel requested, exit from volumeSyncer post controlfile backup\n");
}

int OracleDbVolumeSyncer::walletAndConfigFiles(Run& run)
{
    const std::string sep = OracleUtil::getPathSeparator();
    const std::string configdir = "/kdr/touch" + sep + run.dbname + sep + "configfiles";
    const std::string copyFolder = rmanOptions_->useASM() ? configdir : rmanOptions_->getDestination();
    if (rmanOptions_->useASM()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer: removing old config files\n");
        std::string why;
        if (!oracle_imagecopy::resetConfigFolder(configdir, why))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Exception in removing the config directory %s\n", why);
    }
    uid_t owner = 0;
    const bool known = ownerUid(run.ouser, owner);
    const std::string wallet = rmanOptions_->getWalletfullpath();
    if (!wallet.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, copy configuration file %s \n", wallet);
        if (known)
            oracle_imagecopy::copyWallet(wallet, copyFolder, owner);
    } else {
        std::string location;
        const int rc = oracleInstance_->getWalletlocation(location);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: auto discover wallet location, copy configuration files.\n");
        if (rc == 0 && !location.empty() && known)
            oracle_imagecopy::copyWalletLocation(location, copyFolder, owner);
    }
    if (!known)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: unknown database owner %s, no wallet copied\n",
                run.ouser);
    return 0;
}

int OracleDbVolumeSyncer::complete(Run& run)
{
    RMANProxy& rp = *run.rp;
    OracleInstance& db = *oracleInstance_;
    run.result.clear();
    marker(run, "_Delete_Level_1_Backupsets_Start");
    rp.deleteBackup(run.tag, run.result);
    marker(run, "_Delete_Level_1_Backupsets_Complete");
    if (!rmanOptions_->donotUncatalog()) {
        run.result.clear();
        marker(run, "_Uncatalog_Backup_Image_Start");
        run.retval = rp.uncatalogBackupPieces(run.result);
        marker(run, "_Uncatalog_Backup_Image_Complete");
        if (run.retval != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleDbVolumeSyncer: synchronizing staging volume, failed to uncatalog image copies. %s \n",
                    run.result);
    }
    const int filecnt = getFileCount(rp.getDataDestination(), true);
    if (filecnt == 0 || db.getNumberOfDatafiles() > filecnt) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                "%s number of backups on staging (%d) is less than number of datafiles (%d), failing the job\n",
                "syncFilesets", filecnt, db.getNumberOfDatafiles());
        // A backup without a copy of every datafile cannot be restored: it must not pass.
        return failRun(run, run.levelZeroRan ? dbsync::kLevel0Failed : dbsync::kLevel1Failed);
    }
    uint64_t bytes = 0;
    if (rp.getRmanOutputBytes(run.tmarker, bytes))
        setMdlBytesCopied(bytes);
    setMdlApplicationSize(db.getUsedSize());
    setMdlApplicationReservedSpace(db.getTotalMaxSize());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDbVolumeSyncer: synchronizing staging volume filesets completed\n");
    return 0;
}
