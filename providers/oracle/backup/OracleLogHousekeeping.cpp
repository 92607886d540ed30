// Keeping the log staging volume in order around the archive-log run: its folders and
// their owner, the first-generation cleanup, aged files of a child backup, the purge by
// retention, the crosscheck settings and the space figures.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const int kOwnershipFailed = 5992;

std::string optionOf(const std::string& options, const std::string& key, const std::string& fallback = "")
{
    std::string value;
    return OracleUtil::findValue(options, key, value) == 0 ? value : fallback;
}

// True when the folder has no entry at all (a missing folder counts as empty).
bool emptyFolder(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return errno == ENOENT;
    bool empty = true;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

bool realFolder(const std::string& path, struct stat& st)
{
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint64_t OracleLogVolumeSyncer::purgeDays(uint64_t retentionDays, uint64_t prevDBBeginPit, uint64_t nowSeconds)
{
    const uint64_t window =
        retentionDays > std::numeric_limits<uint64_t>::max() / 86400 ? nowSeconds : retentionDays * 86400;
    const uint64_t windowStart = nowSeconds > window ? nowSeconds - window : 0;
    if (prevDBBeginPit < windowStart)
        return (nowSeconds - prevDBBeginPit) / 86400 + 1;
    return retentionDays;
}

int OracleLogVolumeSyncer::prepareStagingFolders(const std::string& archlogDir, std::string& ouser)
{
    ouser = OracleUtil::getOracleOsuser(oracleInstance_->getName());
    const std::string mountPoint = getTgtMountpoint();
    rmanOptions_->setDestination(mountPoint);

    // Ownership goes to the Oracle owner as root: a link or a folder of another file
    // system standing in for either would hand over whatever it leads to.
    struct stat mount;
    if (!realFolder(mountPoint, mount)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: staging mount point %s is not a folder\n", mountPoint);
        return kOwnershipFailed;
    }
    struct stat arch;
    bool changeOwn = false;
    if (::lstat(archlogDir.c_str(), &arch) != 0 && errno == ENOENT) {
        OracleUtil::prepareDirectory(archlogDir);
        changeOwn = true;
    } else if (realFolder(archlogDir, arch) && emptyFolder(archlogDir)) {
        changeOwn = true;
    }
    if (!realFolder(archlogDir, arch) || arch.st_dev != mount.st_dev) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: %s is not a folder of the staging file system\n", archlogDir);
        return kOwnershipFailed;
    }
    if (!changeOwn)
        return 0;
    int retval = OracleUtil::changeOwnership(mountPoint, ouser);
    if (retval == 0)
        retval = OracleUtil::changeOwnership(archlogDir, ouser);
    return retval;
}

void OracleLogVolumeSyncer::cleanFirstGeneration(const std::string& archlogDir)
{
    if (lsprocessor_->getQuorvaneGeneration() > 1)
        return;
    const std::string clean = optionOf(options_, "cleanlogstaging");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume cleanlogstaging for Quorvane-GEN-I %s\n", clean);
    if (clean != "true")
        return;
    std::string result;
    oracleInstance_->accessor().cleanupDir(archlogDir, result);
}

void OracleLogVolumeSyncer::deleteAgedChildFiles(const std::string& archlogDir, uint64_t logretentionday)
{
    const std::string dbid = backupPiece_->getDBID();
    if (dbid.empty() || strings::iequals(dbid, oracleInstance_->getDBID()) || !backupPiece_->isChild())
        return;
    oracleInstance_->accessor().deleteAgedFiles(rmanOptions_->getDestination(), logretentionday);
    oracleInstance_->accessor().deleteAgedFiles(archlogDir, logretentionday);
}

void OracleLogVolumeSyncer::setCrosscheckDaily()
{
    const std::string daily = optionOf(options_, "crosscheckbackupofarchivelogdaily");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging crosscheck daily archivelog backup  %s\n", daily);
    rmanOptions_->setCrosscheckArchBackupDaily(daily == "true");
}

void OracleLogVolumeSyncer::limitCrosscheck()
{
    if (emptyFolder(rmanOptions_->getArchiveLogDestination()))
        rmanOptions_->setCanCrosscheck(false);
}

void OracleLogVolumeSyncer::purgeByRetention(RMANProxy& rp)
{
    if (lsprocessor_->getQuorvaneGeneration() <= 1)
        return;
    if (lsprocessor_->isLogBackupRetentionRefused()) {
        // Without a retention it can read, the purge cannot tell which backups are still promised.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: logbackupretention %s is not a number of days; no backup of archivelogs "
                "is deleted\n",
                optionOf(options_, "logbackupretention", ""));
        return;
    }
    const uint64_t retention = lsprocessor_->getLogBackupRetention();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, archivelogs to keep %s\n",
            retention == 0 ? "0" : "non-0");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, archivelogs to keep %s\n", std::to_string(retention));
    std::string result;
    const std::string off = optionOf(options_, "logexpirationoff", "false");
    // The job's policy may switch it off too: the staging was sized from there to keep
    // every log, and the log-backup options were read from it last.
    if (strings::iequals(off, "true") || strings::iequals(getAppOptionValue("logexpirationoff"), "true") ||
        strings::iequals(optionOf(lsprocessor_->getOptions(), "logexpirationoff"), "true")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogVolumeSyncer: Skipping log cleanup on staging disks\n");
        return;
    }
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    // No retention is the 7 days the run's ranges begin at and its from time reaches back
    // to: a purge back to the previous database backup only took logs of points offered.
    const uint64_t days = purgeDays(retention == 0 ? 7 : retention, lsprocessor_->getPrevDBBeginPit(), now);
    if (rp.deleteArchivelogBackup(std::to_string(days), result) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing staging volume, error deleting backup of archivelogs %s\n",
                result);
}

void OracleLogVolumeSyncer::catalogStaging(RMANProxy& rp, const std::string& archlogDir)
{
    std::string result;
    if (rp.catalogDirectory(archlogDir + "/", result) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: the backups on %s are not catalogued for the run: %s\n", archlogDir, result);
}

void OracleLogVolumeSyncer::uncatalogStaging()
{
    RMANProxy rp(oracleInstance_, rmanOptions_);
    std::string folder, result;
    if (rp.uncatalogStagingPieces(folder, result) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: backup pieces under %s may stay catalogued in the database's control file "
                "until the next log job: %s\n",
                folder, result);
}

void OracleLogVolumeSyncer::recordStagingSpace()
{
    struct statvfs fs;
    const std::string dest = rmanOptions_->getDestination();
    if (dest.empty() || ::statvfs(dest.c_str(), &fs) != 0) {
        // The figures of the previous run stay.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleLogVolumeSyncer: failed to get staging directory space info %s\n",
                dest.empty() ? std::string("no destination") : std::string(std::strerror(errno)));
        return;
    }
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    backupPiece_->setExistingLogStagingSize(static_cast<uint64_t>(fs.f_blocks) * unit);
    backupPiece_->setFreeLogStagingSize(static_cast<uint64_t>(fs.f_bfree) * unit);
    backupPiece_->setAvailableLogStagingSize(static_cast<uint64_t>(fs.f_bavail) * unit);
    measuredLogStaging_ = true;
}
