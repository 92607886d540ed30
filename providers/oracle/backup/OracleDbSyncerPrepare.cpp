// The database run's first stages: where RMAN writes, whether a new level 0 copy is
// needed, and the run's RMAN log, tag and driver.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kTouchDir = "/kdr/touch";

// A folder made when missing and given to the database owner; only logged when that fails.
void ownedFolder(const std::string& path, const std::string& owner)
{
    if (!OracleUtil::prepareDirectory(path) || OracleUtil::changeOwnership(path, owner) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: cannot prepare %s for %s\n", path, owner);
}

// The regular files directly in folder (no link followed), for the level 0 clean-up.
std::vector<std::string> regularFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent* e = ::readdir(dir)) {
        struct stat st;
        const std::string path = folder + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(path);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

int OracleDbVolumeSyncer::prepareDestination(Run& run)
{
    const std::string sep = OracleUtil::getPathSeparator();
    if (rmanOptions_->useASM()) {
        std::string current;
        for (const SyncerVolumeMetadataMap& map : run.maps)
            if (strings::iequals(map.getVolDetails().getLvmType(), "asm")) {
                current = map.getVolDetails().getVolUuid();
                break;
            }
        std::string diskgroup = strings::toUpper("kdr" + run.dbname);
        if (!current.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleDbVolumeSyncer: synchronizing staging volume filesets, using current diskgroup %s\n",
                    current);
            diskgroup = current;
        }
        ASMManager& asmi = ASMManager::instance();
        if (asmi.getMajorVersion() > 12) {
            asmi.stopDiskgroup(diskgroup, "", false);
            Clock::sleepSeconds(30);
            asmi.startDiskgroup(diskgroup, "");
            Clock::sleepSeconds(30);
        }
        rmanOptions_->setDiskgroup(diskgroup);
        rmanOptions_->setDestination(diskgroup + sep + run.dbname);
        for (const char* folder : {"datafile", "archivelog", "controlfile"})
            asmi.mkASMdir(diskgroup, run.dbname, folder);
        run.archlogDir = "+" + rmanOptions_->getDestination() + sep + "archivelog";
        OracleUtil::prepareDirectory(kTouchDir);
        ownedFolder(std::string(kTouchDir) + sep + run.dbname, run.ouser);
        return 0;
    }

    const std::string mount = getTgtMountpoint();
    // A link or a file where a staging folder belongs would carry RMAN's writes elsewhere.
    if (!oracle_imagecopy::stagingFoldersSound(mount)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleVolumeSyncer: synchronizing staging volume, backup destination does not exist %s\n", mount);
        return failRun(run, dbsync::kNoDestination);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleVolumeSyncer: synchronizing staging volume, change ownership for %s to user %s\n", mount, run.ouser);
    run.retval = OracleUtil::changeOwnership(mount, run.ouser);
    if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, failed to change permission on %s\n", mount);
        return failRun(run, run.retval);
    }
    rmanOptions_->setDestination(mount);
    run.archlogDir = mount + sep + "archivelog";
    rmanOptions_->setArchiveLogDestination(run.archlogDir);
    ownedFolder(run.archlogDir, run.ouser);
    return 0;
}

int OracleDbVolumeSyncer::decideLevel(Run& run)
{
    const std::string sep = OracleUtil::getPathSeparator();
    OracleInstance& db = *oracleInstance_;
    run.forceLevelZero = oracle_imagecopy::forcesLevelZero(getOptionValue("forcelevel0"));
    const int previous = db.getPreviousIncarnation();
    const int current = db.getIncarnation();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleVolumeSyncer: synchronizing staging volume previousIncarnation=%d, currentIncarnation=%d\n", previous,
            current);
    if (previous > 0 && previous != current) {
        run.forceLevelZero = true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume set forceLevelZero to true due to incarnation changed "
                "from %d to %d\n",
                previous, current);
        if (db.queryResetlogsChangeCount() > 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s, found more than one resetlogs_change# after incarnation change, failing the backup\n",
                    "syncFilesets");
            return failRun(run, dbsync::kResetlogs);
        }
    }
    const std::string pieceDbid = backupPiece_ ? backupPiece_->getDBID() : std::string();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleVolumeSyncer: synchronizing staging volume previousDBID=%s, currentDBID=%s\n", pieceDbid,
            db.getDBID());
    if (!pieceDbid.empty() && !strings::iequals(pieceDbid, db.getDBID()))
        run.forceLevelZero = true;

    const std::string dest = rmanOptions_->getDestination();
    ASMManager& asmi = ASMManager::instance();
    std::string out;
    if (run.forceLevelZero) {
        if (rmanOptions_->useASM()) {
            asmi.rmFilesFromASMDir(dest + sep + "datafile", "*");
            asmi.rmFilesFromASMDir(dest, "*.ctl");
        } else {
            db.accessor().cleanupDir(dest + sep + "datafile", out);
            if (oracle_imagecopy::isRealFolder(dest))
                for (const std::string& file : regularFilesIn(dest)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "OracleVolumeSyncer: deleting file %s under %s for level0 ingest\n", file, dest);
                    ::unlink(file.c_str());
                }
        }
    }
    if (rmanOptions_->useASM())
        asmi.rmFilesFromASMDir(dest + sep + "archivelog", "*");
    else
        db.accessor().cleanupDir(rmanOptions_->getArchiveLogDestination(), out);
    return 0;
}

int OracleDbVolumeSyncer::prepareRmanRun(Run& run)
{
    const std::string rmanLog = rmanOptions_->getRmanLog();
    if (!oracle_imagecopy::prepareRmanLog(rmanLog, run.ouser))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: RMAN log %s is not a regular file\n",
                rmanLog);
    rotateRmanLog(rmanLog, rmanLogNumber(), rmanLogRotateSize());
    if (rmanOptions_->getTag().empty())
        rmanOptions_->setTag(OracleUtil::generateTag(run.dbname));
    run.rp = std::make_shared<RMANProxy>(oracleInstance_, rmanOptions_);
    if (oracleInstance_->isClustered() && oracleInstance_->isASMInstance()) {
        run.retval = run.rp->getControlfileSnapshotLocation(run.result);
        if (run.retval == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SNAPSHOT CONTROLFILE NAME %s\n", run.result);
            if (run.result.compare(0, 1, "+") != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "OracleDbVolumeSyncer: snapshot controlfile name is not on diskgroup: %s\n", run.result);
        }
        run.result.clear();
    }
    run.jobname = OracleUtil::getCurrentJobName();
    const std::string stars(42, '*');
    run.rp->logOperationName(stars + run.jobname + stars, rmanLog);
    const std::string dataDest = run.rp->getDataDestination();
    run.filesOnStaging = getFileCount(dataDest, true);
    run.firstIngest = run.filesOnStaging == 0;
    if (!rmanOptions_->useASM())
        ownedFolder(dataDest, run.ouser);
    return 0;
}
