/*
 * Sets an Oracle restore job up from the backup's metadata and keeps its state for the later
 * steps. initializeRestoreTargets_Impl reads the application list, keeps the volume sets and
 * config files, and has loadOperationOptions turn each accepted config file into a RestoreEntity
 * and an OracleInstance, the lists the prepare works on. Actions on databases go through runner_,
 * while look-ups in the request and the restored files are handed to the oracle_restore functions
 * with the members they need. The destructor starts again what an in-band prepare stopped, unless
 * the live volumes were handed over.
 */
#include "providers/oracle/restore/OracleRestoreService.h"

#include <cstdlib>
#include <limits>

#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/oracle/asm/OracleASMRebalanceService.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "providers/oracle/restore/OracleAppUnmount.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleControlFileTrace.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/restore/OracleDuplicateDatafiles.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleMountCleanup.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoredMounts.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

bool hasAttr(const XmlCommand& element, const char* name) { return element.findValue(name) != nullptr; }

std::string attr(const XmlCommand& element, const char* name) { return element.optValue(name, ""); }

// strtoull takes "-5" as 2^64 - 5: a negative time is none, as the backup's undated 0.
uint64_t seconds(const std::string& text)
{
    // Blank text, and text that is not a number, also gives 0. A number too large for 64 bits
    // comes back from strtoull as the maximum, which getImageEndTime then passes over.
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    return first == std::string::npos || text[first] == '-' ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

OracleRestoreService::OracleRestoreService(ServiceProvider* provider, JobSession* session)
    : RestoreService(provider, session), runner_(std::make_shared<OracleRestoreRunner>())
{
}

// The body runs while the runner and the lists still exist, so the restart can use both. When
// nothing was stopped the lists are empty and nothing is started.
OracleRestoreService::~OracleRestoreService()
{
    // A job that ends between the in-band prepare and the unmount (cancelled, its
    // appliance gone, a script refused) wrote nothing: production comes back up.
    try {
        // Exceptions are held back because one leaving a destructor would end the process.
        if (!liveVolumesHandedOver_)
            restartAfterInbandFailure(inbandUnmounted_ ? "the appliance never had the reply of the unmount"
                                                       : "the job ended before the live volumes were unmounted");
    } catch (...) {
    }
}

// A null runner brings the built-in one back, so runner_ is not left null.
void OracleRestoreService::setRunner(std::shared_ptr<OracleRestoreRunner> runner)
{
    runner_ = runner ? std::move(runner) : std::make_shared<OracleRestoreRunner>();
}

void OracleRestoreService::addLogSeq(const std::string& name, const LogSeq& seq)
{
    logSeqs_[name].push_back(std::make_shared<LogSeq>(seq));
}

// Unknown names give an empty list, and the look-up adds no entry to the map as operator[] would.
std::vector<std::shared_ptr<LogSeq>> OracleRestoreService::getLogSeqs(const std::string& name) const
{
    const auto it = logSeqs_.find(name);
    return it == logSeqs_.end() ? std::vector<std::shared_ptr<LogSeq>>() : it->second;
}

// Gives the end of the first range with a usable time, multiplied by 1000, as text: an end of
// 1700000000 becomes 1700000000000. Empty when the database has no such range.
std::string OracleRestoreService::getImageEndTime(const std::string& name) const
{
    for (const auto& seq : getLogSeqs(name)) {
        // An end of 0 is a range the backup could not date; recovering "until" the
        // epoch would fail the recovery or stop it before the image.
        if (seq->getEndTime() == 0)
            continue;
        // Checked before multiplying: above 18446744073709551 the product would wrap round in 64
        // bits. Such a range is logged and the next one tried.
        if (seq->getEndTime() <= std::numeric_limits<uint64_t>::max() / 1000)
            return std::to_string(seq->getEndTime() * 1000);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "formatTimeString: encountered bad_lexical_cast exception where cast ACE_UINT64 to string");
    }
    return std::string();
}

// Fills the job's state in a fixed order: names and log ranges from the metadata, volume sets,
// config files, databases, their homes, disk groups. Later parts use earlier ones:
// loadOperationOptions filters by the names, and the home loop walks the applications it made. The
// return is 0 on every path; later steps look at the state instead.
int OracleRestoreService::initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string appMetadata,
                                                        std::vector<std::shared_ptr<RestoreVolumeSet>> volumesets,
                                                        std::map<std::string, FILE*> configFiles)
{
    static const char* const kStep = "initializeRestoreTargets_Impl";
    std::set<std::string> affectedApps;
    // Homes as the backup recorded them, by database name; emplace keeps the first when a name
    // comes twice.
    std::map<std::string, std::string> appOraHomeMap;
    int appcount = 0;

    std::unique_ptr<XmlCommand> root(appMetadata.empty() ? nullptr : XmlCommand::deserialize(appMetadata));
    if (root && root->name == "applications") {
        for (XmlCommand* app = root->children; app; app = app->next) {
            if (app->name != "application")
                continue;
            std::string name;
            if (hasAttr(*app, "type")) {
                ++appcount;
                const std::string type = attr(*app, "type");
                if (!strings::iequals(type, "Oracle")) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "RestoreService.Oracle.initializeRestoreTargets_Impl: NOOP for %s ", type);
                    // The log ranges of this application are skipped with it, as they are read
                    // further down in the same pass.
                    continue;
                }
                name = attr(*app, "name");
                if (name.empty()) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find appname for apptype %s",
                            kStep, type);
                    continue;
                }
                affectedApps.insert(name);
                const std::string home = attr(*app, "ORACLE_HOME");
                // A missing home does not drop the database; it only leaves no recorded home to
                // fall back on in the loop over the applications.
                if (home.empty())
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find OracleHome for appname %s",
                            kStep, name);
                else
                    appOraHomeMap.emplace(name, home);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle.initializeRestoreTargets_Impl: find %s %s %s", type, name, home);
                if (hasAttr(*app, "DBTimeZone")) {
                    const std::string tz = attr(*app, "DBTimeZone");
                    // An empty attribute must not wipe a time zone already held.
                    if (!tz.empty())
                        instanceTZ_ = tz;
                    else
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                                "OracleRestoreService::initializeRestoreTargets_Impl: DB timezone is %s", instanceTZ_);
                }
            }
            for (XmlCommand* seqs = app->children; seqs; seqs = seqs->next) {
                if (seqs->name != "LogSequences")
                    continue;
                for (XmlCommand* seq = seqs->children; seq; seq = seq->next) {
                    // All five attributes have to be present; a range lacking one is left out.
                    // Times that are present but empty pass and become 0, an undated range.
                    if (seq->name != "LogSequence" || !hasAttr(*seq, "beginLSN") || !hasAttr(*seq, "endLSN") ||
                        !hasAttr(*seq, "Thread") || !hasAttr(*seq, "beginPIT") || !hasAttr(*seq, "endPIT"))
                        continue;
                    addLogSeq(name, LogSeq(attr(*seq, "Thread"), attr(*seq, "beginLSN"), attr(*seq, "endLSN"),
                                           seconds(attr(*seq, "beginPIT")), seconds(attr(*seq, "endPIT"))));
                }
            }
        }
    }

    // With no Oracle database among the applications the rest is skipped, and
    // prepareApplicationsForRestore_Impl sees the same flag and returns 0.
    setSupportRestore(!affectedApps.empty());
    // Every typed application counts, Oracle or not: one Oracle database plus one application of
    // another type gives 2 and makes a group, a lone database gives 1 and does not.
    setConsistencyGrp(!affectedApps.empty() && appcount >= 2);
    if (!supportRestore())
        return 0;

    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: initialize restore targets %s ",
            maskRequestText(appMetadata));
    for (const auto& set : volumesets) {
        // The first entity alone decides whether the volume set is kept as Oracle's; a set without
        // entities is left out.
        const std::vector<std::string> entities = set->getAffectedProtectableEntityXml();
        if (entities.empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: initialize restore targets affectedEntityXml %s ", entities.front());
        ManagedEntity entity;
        entity.loadEntityFromXml(entities.front());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: initialize restore targets ManagedEntity type %s ", entity.getType());
        if (entity.getType() == "Oracle")
            volumeSets_.push_back(set);
    }
    configFiles_ = configFiles;
    // The -1 of a load that found no database is not handled here; the prepare refuses on the
    // empty restoreEntities_ when it needs one.
    if (!volumeSets_.empty() || !configFiles_.empty())
        loadOperationOptions(affectedApps);

    for (const auto& app : applications_) {
        auto db = std::dynamic_pointer_cast<OracleInstance>(app);
        if (!db)
            continue;
        const auto home = appOraHomeMap.find(db->getName());
        const std::string oHome = home == appOraHomeMap.end() ? std::string() : home->second;
        // Has to come first: whether the look-up on this host finds a home decides which of the
        // two ways below applies.
        runner().processEnv(*db);
        if (db->getOracleHome().empty() && getRestoreOptype() == RESTORE) {
            // No instance runs (a restore run again after a crash finds the database as the
            // killed job left it, stopped): its home comes from the host's oratab or from
            // the backup, and is kept so that the later steps find it too. A mount leaves
            // a database that is not here alone.
            const std::string stoppedHome = runner().homeOfStoppedDatabase(*db, oHome);
            // Without a home there is nothing to cache, and the database stays in applications_
            // with an empty one.
            if (stoppedHome.empty())
                continue;
            db->setOracleHome(stoppedHome);
            const std::string inst = db->getInstanceName().empty() ? db->getName() : db->getInstanceName();
            OracleDiscover::lockDiscoveryCache();
            OracleDiscover().updateOracleDiscoveryCacheMap(db->getName(), inst, "", stoppedHome);
            OracleDiscover::unlockDiscoveryCache();
            continue;
        }
        // The cache is the agent's for every later job: only a home found on this host goes
        // in, never the one the backup host had.
        if (oHome.empty() || db->getOracleHome().empty())
            continue;
        const std::string inst = db->getInstanceName().empty() ? db->getName() : db->getInstanceName();
        OracleDiscover::lockDiscoveryCache();
        OracleDiscover().updateOracleDiscoveryCacheMap(db->getName(), inst, "", db->getOracleHome());
        OracleDiscover::unlockDiscoveryCache();
    }
    processUniqueDiskgroups();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: initialize restore targets completed. ");
    return 0;
}

int OracleRestoreService::restoreApplications_Impl(std::shared_ptr<ExecutionResult>)
{
    isSuportedApplication();
    return 0;
}

int OracleRestoreService::unmountAppInstance(ManagedEntity&, NameValueCollection&) { return 0; }

int OracleRestoreService::prepareApplicationsForMount_Impl(std::shared_ptr<ExecutionResult>, std::string)
{
    return 0;
}

std::shared_ptr<Application> OracleRestoreService::getMountedAppInstance(std::map<std::string, std::string>&,
                                                                         ManagedEntity&, NameValueCollection&, bool)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getMountedAppInstance.start");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getMountedAppInstance.complete");
    return nullptr;
}

std::shared_ptr<Application> OracleRestoreService::getSavedAppInstance(ManagedEntity&) { return nullptr; }

bool OracleRestoreService::isApplicationSupported(ManagedEntity& entity) { return entity.getType() == "Oracle"; }

// Makes one RestoreEntity and one OracleInstance for each config file it accepts, so both lists
// grow together. A file is passed over, not fatal, when its SID is empty, not a plain Oracle name
// or not in affectedApps. Gives -1 only when restoreEntities_ is empty at the end, so one good
// file among several refused ones is a success.
int OracleRestoreService::loadOperationOptions(const std::set<std::string>& affectedApps)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: loadOperationOptions.start");
    // Two channels unless the data movement options name a number; findValue reports a hit with 0.
    int channels = 2;
    std::string value;
    if (OracleUtil::findValue(getDataMovementOptions(), "numberofchannels", value) == 0)
        channels = channelCountFrom(value, 0);

    for (const auto& file : configFiles_) {  // a std::map: ascending file names
        std::string text;
        OracleUtil::getConfigFileContent(file.second, text);
        auto piece = std::make_shared<OracleBackupPiece>();
        piece->loadFromMetaDataXml(text);
        const std::string sid = piece->getSid();
        if (sid.empty())
            continue;
        // The SID names the database's RMAN log and every path and command of its restore.
        if (!OracleUtil::isValidOracleName(sid)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Ignore loading application %s, not a plain Oracle name",
                    "loadOperationOptions", sid);
            continue;
        }
        if (affectedApps.count(sid) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Ignore loading application %s, as it does not belong to the list of affected applications",
                    "loadOperationOptions", sid);
            continue;
        }
        // A log recorded outside the agent's log folder (an image of an older backup that
        // named its own) is neither marked with the job's banner nor read safely by root:
        // the restore logs to the database's log of the folder instead.
        std::string rmanLog = piece->getRmanLogLocation();
        if (!rmanLog.empty() && !OracleUtil::isValidRmanLog(rmanLog)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "loadOperationOptions: RMAN log %s of %s is not a plain file of the log folder, %s used instead",
                    rmanLog, sid, OracleUtil::getDefaultRmanLog(sid));
            rmanLog.clear();
        }
        // Covers both a piece that recorded no log and one whose log was just refused.
        if (rmanLog.empty())
            rmanLog = OracleUtil::getDefaultRmanLog(sid);
        // Tested here once more because the default name is built from the SID and has not been
        // checked yet.
        if (OracleUtil::isValidRmanLog(rmanLog)) {
            // The database's owner appends to it from RMAN; without a known owner RMAN
            // makes it itself, as that owner.
            const std::string owner = runner().oracleUser(sid);
            if (!owner.empty() && !oracle_imagecopy::prepareRmanLog(rmanLog, owner))
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "loadOperationOptions: RMAN log %s of %s is not a plain file, not created", rmanLog, sid);
        } else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "loadOperationOptions: RMAN log %s of %s is not a plain file of the log folder, not created",
                    rmanLog, sid);

        RestoreEntity entity;
        // The same name the piece gives, which is why the prepare can take either as the source
        // SID.
        entity.appname = sid;
        entity.backupPiece = piece;
        entity.rmanOptions = std::make_shared<RmanBackupOptions>(channels, "", piece->getTag(), rmanLog);
        entity.rmanOptions->setSpfilepath(piece->getSpfilepath());
        entity.rmanOptions->setUseASM(piece->useASM());
        restoreEntities_.push_back(entity);

        auto db = std::make_shared<OracleInstance>(sid, piece->getUsername(), piece->getPassword());
        if (piece->isRAC())
            db->setClustered(true);
        // The instance name found on the host wins and is copied to the piece; without one the
        // name from the backup is copied to the instance. For a piece naming PROD1 on a host where
        // PROD2 is found, both end as PROD2.
        runner().processInstanceName(*db);
        if (!db->getInstanceName().empty())
            piece->setInstanceName(db->getInstanceName());
        else
            db->setInstanceName(piece->getInstanceName());
        // From here the instance is given the database's traits as the backup recorded them, not
        // as the host has them now.
        db->setASMInstance(piece->isASMInstance());
        db->setBctStatus(piece->bctOn() ? "enabled" : "disabled");
        db->setIncarnation(piece->getIncarnation());
        db->setFRA(piece->getFRA());
        db->setUseOMF(piece->useOMF());
        db->setPrimaryName(piece->getPrimarySid());
        applications_.push_back(db);
    }
    if (restoreEntities_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: loadOperationOptions failed to load backup metadata info.");
        return -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: loadOperationOptions.complete");
    return 0;
}

// Looked up in the request on each call; nothing is cached here. An empty result is logged and
// still returned, so callers must allow for it.
std::string OracleRestoreService::getMountType() const
{
    const std::string type = oracle_restore::getMountType(getRestoreInitXml());
    if (type.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: getMountType unable to determine mount type");
    return type;
}

std::string OracleRestoreService::getOriginalOracleHome(const std::string& dbname) const
{
    return oracle_restore::getOriginalOracleHome(getRestoreInitXml(), dbname);
}

std::string OracleRestoreService::getSID() const { return oracle_restore::getSID(getRestoreInitXml()); }

int OracleRestoreService::getSourceTimezoneInfo(std::string& tz, bool& isdst) const
{
    return oracle_restore::getSourceTimezoneInfo(getRestoreInitXml(), tz, isdst);
}

// The prepare calls this with an empty newsid and reads one still empty afterwards as no name
// found, then falls back on the databasesid option.
void OracleRestoreService::getSidFromFile(const std::string& oldsid, std::string& newsid) const
{
    oracle_restore::getSidFromFile(oldsid, newsid);
}

// Hands over the request together with inbandDiskgroups_. It is called while the targets are set
// up, ahead of the prepare that stops the in-band disk groups.
int OracleRestoreService::processUniqueDiskgroups()
{
    return oracle_restore::processUniqueDiskgroups(getRestoreInitXml(), inbandDiskgroups_);
}

// Needs volumeSets_ from initializeRestoreTargets_Impl and hands three containers over for the
// results. It has to run before getRestoredMountpoints, fetchDestinationPaths, fetchSpfilePath and
// createControlFileTrace, which read two of them.
int OracleRestoreService::gatherRestoredMountpoints()
{
    return oracle_restore::gatherRestoredMountpoints(volumeSets_, useASM(), getMultiRestoreOpName(), getMountType(),
                                                     restoredMountpoints_, restoredMountmaps_,
                                                     restoredMountpointmaps_);
}

// Reads the map kept by application, while the destination, spfile and control file look-ups work
// on restoredMountmaps_.
void OracleRestoreService::getRestoredMountpoints(const std::string& app, std::vector<std::string>& rmp) const
{
    oracle_restore::getRestoredMountpoints(restoredMountpointmaps_, app, rmp);
}

int OracleRestoreService::fetchOldDbName(const std::string& configloc, const std::string& oldsid,
                                         std::string& olddbname) const
{
    return oracle_restore::fetchOldDbName(configloc, oldsid, olddbname);
}

int OracleRestoreService::fetchDestinationPaths(const std::string& configloc, const std::string& oldsid,
                                                std::string& controlfiledest, std::string& createfiledest,
                                                std::string& recoveryfiledest, const std::string datadg) const
{
    return oracle_restore::fetchDestinationPaths(restoredMountmaps_, configloc, oldsid, controlfiledest,
                                                 createfiledest, recoveryfiledest, datadg);
}

int OracleRestoreService::fetchSpfilePath(const std::string& oldsid, const std::string& newsid,
                                          std::string& spfilepath) const
{
    return oracle_restore::fetchSpfilePath(restoredMountmaps_, oldsid, newsid, spfilepath);
}

int OracleRestoreService::createControlFileTrace(const std::string& configloc, const std::string& oldpsid,
                                                 const std::string& oldsid, const std::string& olddbname,
                                                 const std::string& newsid, std::string& newcontrolfilepath,
                                                 std::string& datadg) const
{
    return oracle_restore::createControlFileTrace(restoredMountmaps_, configloc, oldpsid, oldsid, olddbname, newsid,
                                                  newcontrolfilepath, datadg);
}

// The flags are cleared after the clean-up and not before, because it is handed the entities with
// them. An exception out of the clean-up leaves them as they were for a later call.
void OracleRestoreService::cleanupMountedApplications()
{
    oracle_restore::cleanupMountedApplications(restoreEntities_, provisionOptions_, useASM(), isRemount());
    // Rolled back once: a later clean-up of the job must not rewind the SID again, which
    // by then may name another job's clone.
    for (RestoreEntity& e : restoreEntities_)
        e.mountStarted = false;
}

std::string OracleRestoreService::getDiskgroupNameFromImage() const
{
    return oracle_restore::getDiskgroupNameFromImage(getRestoreInitXml());
}

std::string OracleRestoreService::getPreviouseAppMountName() const
{
    return oracle_restore::getPreviouseAppMountName(getRestoreInitXml());
}

int OracleRestoreService::processImageConsistencyTime(std::string& imageBeginTime, int& imageOffset) const
{
    return oracle_restore::processImageConsistencyTime(getRestoreInitXml(), imageBeginTime, imageOffset);
}

// Neither this nor deleteDuplicateDatafiles passes on anything of the job's state: both act on
// their arguments alone, so the caller has to name the right disk group or mount point.
void OracleRestoreService::cleanupMetaData(const std::string& dgname, bool removedir)
{
    oracle_restore::cleanupMetaData(dgname, removedir);
}

void OracleRestoreService::deleteDuplicateDatafiles(const std::string& mntpt)
{
    oracle_restore::deleteDuplicateDatafiles(mntpt);
}
