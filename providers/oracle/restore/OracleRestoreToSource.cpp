// Restore and recovery of each database to its source: RMAN restores it from the staging
// image copies (out of band) or recovers it in place (in band), then it is opened with
// RESETLOGS or left mounted.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include <boost/algorithm/string/case_conv.hpp>

#include "agentutils/PolicyOptionsParser.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleErrorText.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/restore/OracleRestoredMounts.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kStep = "syncLiveVolumesFromStagingVolumes_Impl";
const int kNoOsUser = 5037;
const int kRmanFailed = 5069;
const int kNoSource = 5554;
const int kNoOracleHome = 5752;

bool isDbMountType(const std::string& type) { return type.empty() || strings::iequals(type, "db"); }

// The whole text as a decimal integer (an optional sign, then digits only).
bool wholeInteger(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && text.find_first_of(" \t\n") == std::string::npos;
}

// The first "restore-option" named "rmanchannels" that has a value.
std::string userChannels(const std::string& request)
{
    if (request.empty())
        return std::string();
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(request));
    if (!root)
        return std::string();
    XmlCommand* options = nullptr;
    for (XmlCommand* child = root->children; child; child = child->next)
        if (child->name == "restore-options") {
            options = child;
            break;
        }
    if (!options)
        return std::string();
    for (XmlCommand* option = options->children; option; option = option->next) {
        if (option->name != "restore-option")
            continue;
        const auto& attrs = option->getAttributes();
        const auto name = attrs.find("name");
        const auto value = attrs.find("value");
        if (name != attrs.end() && name->second == "rmanchannels" && value != attrs.end())
            return value->second;
    }
    return std::string();
}

}  // namespace

bool OracleRestoreService::recoveryExcused(const std::string& rmanLog, const std::string& banner)
{
    std::ifstream in(rmanLog);
    bool afterBanner = false;  // without this job's banner nothing counts
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == banner) {
            afterBanner = true;
            found = false;
        } else if (afterBanner && !found &&
                   boost::algorithm::to_upper_copy(line).find("RMAN-06054") != std::string::npos) {
            found = true;
        }
    }
    return found;
}

struct OracleRestoreService::SourceRun {
    std::string recoveryTime;
    std::string derivedTime;  // in band: the first image end found
    std::string recover;
    std::string osuser;
    std::string channels;
    std::string mountType;
    std::string dbTimeZone;
    int firstFailure = 0;
};

int OracleRestoreService::syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (!supportRestore())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: syncLiveVolumesFromStagingVolumes");
    if (isRebalance()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Rebalance Operation: ....", kStep);
        return 0;
    }
    if (isMigrate()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Online Migrate Operation: ....", kStep);
        return 0;
    }
    if (getRestoreOptype() == RESTORE && getDataMovementType() == INBAND)
        for (const std::string& diskgroup : getUniqueInbandDiskgroups())
            runner().startDiskgroup(diskgroup);

    int rc = 0;
    if (getRestoreOptype() == RESTORE) {
        bool ended = false;
        rc = restoreDatabasesToSource(result, ended);
        if (ended)
            return rc;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "RestoreService.Oracle: syncLiveVolumesFromStagingVolumes_Impl restore completed.");
    return rc;
}

int OracleRestoreService::restoreDatabasesToSource(const std::shared_ptr<ExecutionResult>& result, bool& ended)
{
    ended = true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: start restore and recover phase");
    const std::string options = getRestoreOptions();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RESTOREOPTIONS,=%s",
            maskRequestText(options));
    SourceRun run;
    const PolicyOptionsParser parser(options);
    parser.findValue("recoverytime", run.recoveryTime);
    parser.findValue("recover", run.recover);
    run.channels = userChannels(getRestoreInitXml());
    if (!run.channels.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: user defined number of RMAN channels=%s", run.channels);
    run.mountType = getMountType();
    run.dbTimeZone = getDBTimeZone();
    gatherRestoredMountpoints();

    for (size_t i = 0; i < applications_.size(); ++i) {
        const auto& app = applications_[i];
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle:syncLiveVolumesFromStagingVolumes_Impl application type %s", app->getType());
        auto db = std::dynamic_pointer_cast<OracleInstance>(app);
        if (app->getType() != "Oracle" || !db || i >= restoreEntities_.size())
            continue;
        const int rc = restoreToSource(run, db, restoreEntities_[i]);
        if (rc == 0)
            continue;
        const int code = run.firstFailure != 0 ? run.firstFailure : rc;
        if (result && (rc == kRmanFailed || rc == kNoOsUser))
            result->setErrorCode(code);
        return code;
    }
    ended = false;
    return run.firstFailure;
}

int OracleRestoreService::restoreToSource(SourceRun& run, const std::shared_ptr<OracleInstance>& db,
                                          RestoreEntity& entity)
{
    const std::string sid = db->getName();
    const bool outOfBand = getDataMovementType() == OUTOFBAND;

    const std::vector<std::shared_ptr<LogSeq>> logseqs = getLogSeqs(sid);
    // In band, each database's image ends with its own logs; one without dated ranges
    // takes the point found for an earlier one.
    std::string until = run.recoveryTime;
    if (until.empty() && getDataMovementType() == INBAND) {
        until = getImageEndTime(sid);
        if (until.empty())
            until = run.derivedTime;
        else if (run.derivedTime.empty())
            run.derivedTime = until;
    }

    // The database's own restored mount points; the last one holds its image copies.
    std::string dataMount;
    std::string archiveMount;
    std::vector<std::string> own;
    oracle_restore::getRestoredMountpoints(restoredMountpointmaps_, sid, own);
    for (const std::string& mount : own) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: %s restore mnt %s", kStep, mount);
        if (isDbMountType(run.mountType)) {
            dataMount = mount;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: syncLiveVolumesFromStagingVolumes_Impl multirestore.end mount %s",
                    dataMount);
        }
    }
    std::string recorded;
    if (OracleRestoreState::takeMountpoint(sid, recorded)) {
        if (isDbMountType(run.mountType)) {
            archiveMount = recorded;
        } else {
            // This job's own mounts are then the log image: its archived logs are found
            // by their stem, the data under the mount recorded before.
            const std::string logMount = own.empty() ? std::string() : own.back();
            const size_t cut = logMount.rfind('_');
            archiveMount = cut == std::string::npos ? logMount : logMount.substr(0, cut);
            dataMount = recorded;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getDBMP: %s archivemount = %s", kStep,
                archiveMount);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getDBMP: %s dbMount = %s", kStep,
                dataMount);
    }
    if (outOfBand && dataMount.empty())
        return kNoSource;

    const std::string home = getOriginalOracleHome(sid);
    if (home.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error: unable to get ORACLE_HOME for %s for restore",
                kStep, sid);
        return kNoOracleHome;
    }
    db->setOracleHome(home);
    if (entity.backupPiece)
        db->setCredentials(entity.backupPiece->getUsername(), entity.backupPiece->getPassword());
    runner().processInstanceName(*db);
    if (db->getInstanceName().empty())
        for (const RestoreEntity& other : restoreEntities_)
            if (other.backupPiece && strings::iequals(other.backupPiece->getSid(), sid))
                db->setInstanceName(other.backupPiece->getInstanceName());
    // Before the restore's scripts stop the database.
    if (!oracleOsUser(*db, run.osuser))
        return kNoOsUser;
    if (!run.dbTimeZone.empty())
        db->setInstanceTZ(run.dbTimeZone);
    std::string hostTimeZone;
    bool daylightSaving = false;
    getSourceTimezoneInfo(hostTimeZone, daylightSaving);

    const std::shared_ptr<RmanBackupOptions> options = entity.rmanOptions;
    if (outOfBand)
        options->setDestination(dataMount);
    if (!archiveMount.empty())
        options->setArchiveLogDestination(archiveMount);
    if (!run.channels.empty()) {
        long channels = 0;
        if (!wholeInteger(run.channels, channels))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "String to int cast exception when processing rmanchannels from restore option");
        else if (channels > 0)
            options->setNumberOfChannels(boundedChannels(channels));
    }
    if (options->getNumberOfChannels() == 0)
        options->setNumberOfChannels(2);

    const std::string stars(42, '*');
    const std::string banner = stars + OracleUtil::getCurrentJobName() + stars;
    runner().logOperationName(db, options, banner);

    std::string output;
    int rc = 0;
    bool excused = false;
    if (outOfBand) {
        bool ran = true;
        rc = runner().restoreDatabase(db, options, until, run.osuser, logseqs, output, hostTimeZone,
                                      db->getInstanceTZ(), daylightSaving, ran);
        if (rc != 0) {
            excused = ran && recoveryExcused(options->getRmanLog(), banner);
            // A restore refused before its script ran left production as it was: running.
            if (!excused && ran)
                runner().stopDatabase(*db);
        }
        if (useASM())
            runner().removeStagingDiskgroup(dataMount);
    } else {
        rc = runner().mountEndBackup(*db);
        if (rc == 0) {
            rc = runner().recoverInbandDatabase(db, options, until, run.osuser, hostTimeZone,
                                                db->getInstanceTZ(), daylightSaving, output);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: recover error %s\n", kStep, output);
                excused = recoveryExcused(options->getRmanLog(), banner);
                if (!excused)
                    runner().stopDatabase(*db);
            }
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: mount database  and end backup error", kStep);
            excused = recoveryExcused(options->getRmanLog(), banner);
        }
    }
    setLogReplayed(true);
    if (rc != 0 && !excused) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RMAN database restore encountered error %s",
                oracle_errors::shownOutput(output));
        // RMAN writes its reasons to its log, SQL*Plus to the script's output.
        std::string reason = oracle_errors::reasonOf(oracle_errors::logTextAfter(options->getRmanLog(), banner));
        if (reason.empty())
            reason = oracle_errors::reasonOf(output);
        addFailure(std::string(outOfBand ? "Restore of " : "Recovery of ") + sid, reason);
        return kRmanFailed;
    }

    bool up = true;
    if (strings::iequals(run.recover, "yes")) {
        output.clear();
        // A finished in-band recovery has opened the database itself and shut it down: a
        // second open would find no instance, so it is started, and it must come up open.
        // After a failed one that counted as finished it is still mounted and is opened here.
        const bool starts = !outOfBand && rc == 0;
        if (starts)
            rc = runner().startDatabase(*db, output);
        else
            rc = runner().openDatabase(db, options, run.osuser, output);
        if (rc != 0) {
            const std::string reason = oracle_errors::reasonOf(output);
            if (starts)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: database start error %s", kStep, reason);
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: database open resetlogs error", kStep);
            addFailure((starts ? "Start of " : "Open of ") + sid, reason);
            runner().stopDatabase(*db);
            up = false;
            if (run.firstFailure == 0)
                run.firstFailure = rc;
        }
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, Restore without Recovery, stop database and start in mounted state. ", kStep);
        runner().stopDatabase(*db);
        output.clear();
        const int started = runner().startDatabase(*db, output);
        // On the restored control file the start goes no further than the mount, which is
        // what is asked; one that leaves the database down or unmounted fails the restore.
        up = started == 0 || !runner().openMode(*db).empty();
        if (!up) {
            const std::string reason = oracle_errors::reasonOf(output);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: database start error %s", kStep, reason);
            addFailure("Start of " + sid, reason);
            runner().stopDatabase(*db);
            if (run.firstFailure == 0)
                run.firstFailure = started;
        }
    }
    // What the restore catalogued of the image's staging would outlive its unmapping and
    // count as the database's own backups (a deletion policy, the recovery area).
    output.clear();
    if (!up || runner().uncatalogRestoredImages(db, options, output) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: records of the image's backups may stay catalogued in %s: %s\n", kStep, sid,
                up ? oracle_errors::shownOutput(output) : std::string("the database is not up"));
    // The control file came from the image: the database's own backups made since are
    // not in it.
    if (outOfBand)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: %s has the image's control file: its own backups made after the image are not known to it and "
                "must be catalogued again (CATALOG START WITH their location)\n",
                kStep, sid);
    return 0;
}

void OracleRestoreService::addFailure(const std::string& what, const std::string& reason)
{
    setErrorMsg(what + " failed" + (reason.empty() ? "" : ": " + reason) + ". ");
}
