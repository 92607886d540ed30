// Preparing the job's databases: an in-band restore to the source stops the databases and
// then the in-band disk groups; every other job takes the Oracle options of the request over
// and checks each database's target SID.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/MountRecords.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleMountOptions.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kStep = "prepareApplicationsForRestore_Impl";
// Results of the prepare besides 0. With 5995, 5309, 5244 and 5037 no database has been stopped
// yet, so nothing needs undoing; 5711 and 5147 are returned after restartAfterInbandFailure has
// run.
const int kNoMetadata = 5995;
const int kNoTargetSid = 5309;
const int kTargetRunning = 5244;
const int kStillRunning = 5711;
const int kNoOsUser = 5037;
const int kDiskgroupUp = 5147;

// The attribute's text, null when the element lacks it.
const char* findAttr(const XmlCommand& element, const char* name) { return element.findValue(name); }

}  // namespace

// Outside the in-band path no database is stopped or started here. The request is taken over
// first, because the switch, rebalance and migrate flags it sets decide which of the later checks
// apply.
int OracleRestoreService::prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>)
{
    if (!supportRestore())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: prepare application for restore ");

    // Leaves before the request is parsed, so takeOverRequestOptions does not run for this kind of
    // job.
    if (getRestoreOptype() == RESTORE && getDataMovementType() == INBAND)
        return stopDatabasesForInbandRestore();

    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle:restoreInit--");
    const std::string request = getRestoreInitXml();
    if (!request.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle:restoreInit---- %s",
                getRestoreInitXmlMasked());
        std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(request));
        if (root)
            takeOverRequestOptions(*root);
    }

    // Nothing to check when the job has neither provision options nor one of the three flags. This
    // comes before the metadata test, so such a job gets 0 even with restoreEntities_ empty.
    if (provisionOptions_.size() == 0 && !iSswitch() && !isRebalance() && !isMigrate())
        return 0;
    if (restoreEntities_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: loadOperationOptions failed to load backup metadata info and causing oracle "
                "object intialization failure");
        return kNoMetadata;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RESTOREOPTIONS,=%s",
            maskRequestText(getRestoreOptions()));
    if (iSswitch())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle:Switch= %s", "yes");
    if (isRebalance())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: Rebalance = %s", "yes");
    if (iSswitch() || isRebalance() || isMigrate()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle:xSID=%s", getSID());
        return 0;
    }

    for (const RestoreEntity& entity : restoreEntities_) {
        const std::string sourceSid = entity.backupPiece ? entity.backupPiece->getSid() : entity.appname;
        const NameValueCollection options = provisionOptions_.getSubCollection(sourceSid);
        const std::string username = options.find("username", "");
        // Read from the database's own options, as the mount reads it.
        const bool standalone = appmount::flagIsTrue(options.find("standalone", ""));
        std::string sid;
        // The name found by getSidFromFile wins over the databasesid option: with X from the file
        // and Y in the option the target is X, with no name from the file it is Y, and with
        // neither the job ends with 5309.
        getSidFromFile(sourceSid, sid);
        if (sid.empty())
            sid = options.find("databasesid", "");
        if (sid.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: prepareApplicationsForRestore_Impl missing database name");
            return kNoTargetSid;
        }
        // Other jobs are done once a target name is known; only a mount also needs that no
        // instance of the name is running.
        if (getRestoreOptype() != MOUNT)
            continue;
        // The standalone flag is turned round into the clustered argument. An empty username is
        // allowed: the runner then looks up the OS user of the SID itself.
        if (runner().instanceExists(sid, username, options.getCollection(), !standalone)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: prepareApplicationsForRestore_Impl AppMount instance %s already running",
                    sid);
            return kTargetRunning;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: prepareApplicationsForRestore_Impl multiRestore=%s",
                isMultiRestore() ? "TRUE" : "FALSE");
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: prepare application for restore completed ");
    return 0;
}

// Works in three passes: find the OS user of each database, stop the databases, stop the disk
// groups. A failure in the first needs no undoing; one in the later two starts again what was
// stopped. On success both lists stay filled, because the unmount and the destructor may still
// have to bring everything back.
int OracleRestoreService::stopDatabasesForInbandRestore()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: prepare application for INBAND restore ", kStep);
    inbandStoppedDbs_.clear();
    inbandStoppedDiskgroups_.clear();
    // The databases first: a disk group force-stopped under a running instance brings the
    // instance down with it.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s stoping database for restore", kStep);
    // The recovery after the appliance's write runs as the Oracle OS user, which the
    // appliance may name only then: a database without one is refused while it still runs.
    std::vector<std::pair<std::shared_ptr<OracleInstance>, std::string>> dbs;
    for (const auto& app : applications_) {
        auto db = std::dynamic_pointer_cast<OracleInstance>(app);
        if (!db)
            continue;
        // Has to come before oracleOsUser, which falls back on the owner of the Oracle home that
        // this look-up fills in.
        runner().processEnv(*db);
        std::string osuser;
        if (!oracleOsUser(*db, osuser))
            return kNoOsUser;
        dbs.emplace_back(db, osuser);
    }
    for (const auto& entry : dbs) {
        const std::shared_ptr<OracleInstance>& db = entry.first;
        const std::string& osuser = entry.second;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s stopping database %s", kStep, db->getName());
        const std::map<std::string, std::string> env{{"orahome", db->getOracleHome()}};
        // Taken before the stop so that a database already down is not started by a later restart:
        // with A up and B down, both get the stop call but only A enters inbandStoppedDbs_.
        const bool wasRunning = runner().instanceExists(db->getName(), osuser, env, db->isClustered());
        // Written down before the stop: an agent that goes in between has the next start
        // bring it up again.
        if (wasRunning) {
            inbandStoppedDbs_.push_back(db);
            noteInbandStopped();
        }
        // The result of the stop is not used; whether the instance is still there afterwards
        // decides.
        runner().stopDatabase(*db, db->getName(), db->isClustered());
        // A database that did not go down would be restored under its own feet.
        if (runner().instanceExists(db->getName(), osuser, env, db->isClustered())) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: database %s is still running after its stop", kStep,
                    db->getName());
            // It still runs, so it must not be among those to start again. With A stopped and B
            // refusing, the list goes from A, B back to A, the restart brings A up and the job
            // ends with 5711.
            if (wasRunning)
                inbandStoppedDbs_.pop_back();
            restartAfterInbandFailure("the prepare could not stop every database");
            return kStillRunning;
        }
    }
    for (const std::string& diskgroup : getUniqueInbandDiskgroups()) {
        // Listed and written down before the stop, like the databases. With DATA stopped and FRA
        // refusing, FRA leaves the list, DATA is started again, then the databases, and the job
        // ends with 5147.
        inbandStoppedDiskgroups_.push_back(diskgroup);
        noteInbandStopped();
        if (runner().stopDiskgroup(diskgroup) != 0) {
            inbandStoppedDiskgroups_.pop_back();
            noteInbandStopped();
            // ASM keeps writing to the disks of a mounted group: the restore would land
            // under it.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: disk group %s is still mounted after its stop",
                    kStep, diskgroup);
            restartAfterInbandFailure("the prepare could not stop every disk group");
            return kDiskgroupUp;
        }
    }
    return 0;
}

// Settles the OS user from the request's username first, then from the owner of the database's
// Oracle software. On true the name is not empty; on false it is empty and the error message says
// why.
bool OracleRestoreService::oracleOsUser(const OracleInstance& db, std::string& user)
{
    user.clear();
    // An empty name names no one.
    if (PolicyOptionsParser(getRestoreOptions()).findValue("username", user) && !user.empty())
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: Oracle OS user is not provided");
    user = runner().softwareOwner(db);
    if (!user.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: %s runs as %s, the owner of its Oracle software in %s", db.getName(), user,
                db.getOracleHome());
        return true;
    }
    const std::string why = "No Oracle OS user for " + db.getName() + ": the request names none, and " +
                            (db.getOracleHome().empty() ? std::string("no Oracle home of it is known on this host")
                                                        : "the owner of the Oracle software in " +
                                                              db.getOracleHome() + " cannot be told");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: %s", why);
    setErrorMsg(why + ". ");
    return false;
}

// Writes the complete list each time instead of adding to it, so a call after a change brings the
// record into line with both lists. A failed write is only warned about: the stop goes on.
void OracleRestoreService::noteInbandStopped()
{
    // In the order they are started again: disk groups, then the databases on them.
    std::vector<std::vector<std::string>> toStart;
    for (const std::string& diskgroup : inbandStoppedDiskgroups_)
        toStart.push_back({"diskgroup", diskgroup});
    for (const auto& db : inbandStoppedDbs_)
        toStart.push_back(stoppedDatabaseValues(*db));
    std::string path;
    if (!mount_records::noteStopped(toStart, path))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: what the in-band restore stopped could not be written down; a restart would leave it down",
                kStep);
    // An empty path does not replace the earlier one, which dropStopped is given later.
    if (!path.empty())
        inbandStoppedFile_ = path;
}

// The order is a format shared with startStoppedDatabase, which reads the same fields without the
// leading kind word, so a change here needs one there. A clustered PROD with instance PROD1 and
// home /u01/db gives database, PROD, PROD1, /u01/db, rac.
std::vector<std::string> OracleRestoreService::stoppedDatabaseValues(const OracleInstance& db)
{
    // How the database is started without the job: no login secret, the OS login of its home.
    return {"database", db.getName(), db.getInstanceName(), db.getOracleHome(), db.isClustered() ? "rac" : "single"};
}

// Starts one recorded database. It uses no state of the service and builds a runner of its own, so
// a runner given to setRunner plays no part. Gives -1 for a record it refuses, otherwise the
// result of the start.
int OracleRestoreService::startStoppedDatabase(const std::vector<std::string>& values)
{
    if (values.size() != 4 || !OracleUtil::isValidOracleName(values[0]))
        return -1;
    OracleInstance db(values[0]);
    // An instance name that is empty or not a plain Oracle name is left out instead of failing the
    // start; the database name has no such leeway.
    if (!values[1].empty() && OracleUtil::isValidOracleName(values[1]))
        db.setInstanceName(values[1]);
    db.setOracleHome(values[2]);
    db.setClustered(values[3] == "rac");
    if (db.getOracleHome().empty())
        db.processEnv();
    std::string output;
    return OracleRestoreRunner().startDatabase(db, db.getName(), db.isClustered(), output);
}

// Undoes the in-band prepare in reverse, disk groups first, because the databases may have their
// files on them. One that fails to start is logged and the rest are still tried. Emptying both
// lists makes a second call, such as the destructor's, start nothing.
void OracleRestoreService::restartAfterInbandFailure(const char* why)
{
    if (inbandStoppedDbs_.empty() && inbandStoppedDiskgroups_.empty()) {
        // A record can exist with both lists empty: a lone database that would not stop was
        // written down and then taken off the list only.
        mount_records::dropStopped(inbandStoppedFile_);
        return;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "%s: in-band restore failed before anything was written to the live volumes (%s); starting again what "
            "its prepare stopped",
            kStep, why);
    for (const std::string& diskgroup : inbandStoppedDiskgroups_) {
        const int rc = runner().startDiskgroup(diskgroup);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, rc == 0 ? KELDORA_INFO : KELDORA_WARN, "%s: disk group %s started again: %s",
                kStep, diskgroup, rc == 0 ? "yes" : "failed");
    }
    for (const auto& db : inbandStoppedDbs_) {
        std::string output;
        const int rc = runner().startDatabase(*db, db->getName(), db->isClustered(), output);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, rc == 0 ? KELDORA_INFO : KELDORA_WARN, "%s: database %s started again: %s",
                kStep, db->getName(), rc == 0 ? "yes" : "failed");
    }
    inbandStoppedDbs_.clear();
    inbandStoppedDiskgroups_.clear();
    // Dropped after the starts and not before: an agent that goes down among them still leaves the
    // record behind.
    mount_records::dropStopped(inbandStoppedFile_);
}

int OracleRestoreService::unmountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result)
{
    return afterInbandUnmount(RestoreService::unmountLiveVolumes_Impl(result));
}

// Hands rc back unchanged. A failed unmount means nothing was written yet, so the databases are
// started again; after a good one they stay down until setLiveVolumesHandedOver or the destructor
// settles the matter.
int OracleRestoreService::afterInbandUnmount(int rc)
{
    if (getRestoreOptype() != RESTORE || getDataMovementType() != INBAND)
        return rc;
    if (rc != 0) {
        if (!inbandUnmounted_)
            restartAfterInbandFailure(("the unmount of the live volumes failed with " + std::to_string(rc)).c_str());
        return rc;
    }
    // Once the appliance has the reply it writes to the live volumes, and what fails later
    // leaves them down; a reply that never reached it leaves production to start again.
    inbandUnmounted_ = true;
    return rc;
}

void OracleRestoreService::setLiveVolumesHandedOver()
{
    liveVolumesHandedOver_ = true;
    // The restore has them now: a restart leaves them to it.
    mount_records::dropStopped(inbandStoppedFile_);
}

// Takes flags and options over into the service. The attributes count only on a restore-init root,
// the restore-options child on any root. Must run after restoreEntities_ is filled, as the child
// flag goes onto the backup pieces.
void OracleRestoreService::takeOverRequestOptions(XmlCommand& root)
{
    if (root.name == "restore-init") {
        const char* multi = findAttr(root, "mulitRestore");
        const char* multiEnd = findAttr(root, "mulitRestoreEnd");
        const char* opname = findAttr(root, "multiRestoreOpname");
        if (multi && strings::iequals(multi, "true"))
            setMultiRestore(true);
        if (multiEnd && strings::iequals(multiEnd, "true"))
            setMultiRestoreEnd(true);
        if (opname && *opname)
            setMultiRestoreOpname(opname);
        // Unlike the multi-restore flags, which are only switched on, a present child attribute is
        // written either way: true sets it, other text clears it.
        if (const char* child = findAttr(root, "child")) {
            for (RestoreEntity& entity : restoreEntities_)
                if (entity.backupPiece)
                    entity.backupPiece->setIsChild(strings::iequals(child, "true"));
        }
        if (const char* migrate = findAttr(root, "migrateasm"))
            if (strings::iequals(migrate, "yes"))
                setRebalance(true);
        // Read after migrateasm because it overrides it: with migrateasm yes and a non-empty
        // localtarget the job ends as a migration with rebalance off.
        if (const char* local = findAttr(root, "localtarget"))
            if (*local) {
                setMigrate(true);
                setRebalance(false);
            }
        // Has to be set before the options are walked, since asmracnodelist and volgroupname both
        // ask isNasStaging.
        setNasStaging(root.optValueBool("nasStaging", false));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: multiResotre=%s, multiRestoreEnd=%s, multiOpName=%s",
                multi ? multi : "", multiEnd ? multiEnd : "", opname ? opname : "");
    }

    XmlCommand* options = root.findChild("restore-options");
    if (!options)
        return;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: restoptions=%s",
            maskRequestText(options->serialize(false)));
    std::string volgrp;
    std::string nodes;
    for (XmlCommand* option = options->children; option; option = option->next) {
        if (option->name != "restore-option")
            continue;
        const char* name = findAttr(*option, "name");
        const char* value = findAttr(*option, "value");
        if (name && std::string(name) == "asmracnodelist") {
            if (value) {
                nodes = value;
                // With NAS staging the node list is still kept but does not switch ASM on, while
                // volgroupname is passed over altogether.
                setASMNodeList(value);
                if (!isNasStaging())
                    setUseASM(true);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: asmracnodelist=%s", nodes);
            }
        } else if (name && std::string(name) == "volgroupname") {
            if (!isNasStaging() && value) {
                volgrp = value;
                setUseASM(true);
                setDiskgroupName(value);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: volgrp=%s", volgrp);
            }
        } else if (name && std::string(name) == "restoretype") {
            if (value) {
                if (strings::iequals(value, "asmswitch"))
                    setSwitch(true);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: restoretype=%s", value);
            }
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: volgrpname=%s, asmnodelist=%s",
                volgrp, nodes);
    }
}
