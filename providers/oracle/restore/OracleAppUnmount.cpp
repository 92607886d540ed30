#include "providers/oracle/restore/OracleAppUnmount.h"

#include <algorithm>
#include <cstring>

#include "framework/src/NameValueCollection.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/restore/OracleASMCompletion.h"
#include "providers/oracle/restore/OracleCloneScripts.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleMountCleanup.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/StagingVolume.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_unmount {

namespace {

const char* const kOratab = "/kdr/kdr_scripts/oracleclone/cleanupOratab.sh";

enum {
    kMissingUser = 5307,
    kMissingName = 5309,
    kMissingHome = 5310,
    kInvalidHome = 5311,
    kInvalidTnsDir = 5538,
    kMissingTnsNames = 5539,
};

std::string entry(const std::string& name, const std::string& value)
{
    return name + "=" + EscapeHelper::shellQuote(value) + ";export " + name + ";";
}

std::string flag(const std::string& name, bool value)
{
    return name + "=" + (value ? "true" : "false") + ";export " + name + ";";
}

bool isTrue(const std::string& value) { return strings::iequals(value, "true"); }

const char* const kMarkerSuffix = ".asmappmount";

// A folder that another database's ASM mount marker names holds that mount's files: the
// teardown of this database leaves it.
bool heldByOtherMount(const oracle_touch::Folder& touch, const std::string& folder, const std::string& ownMarker)
{
    for (const std::string& name : touch.list()) {
        const size_t n = std::strlen(kMarkerSuffix);
        if (name == ownMarker || name.size() <= n || name.compare(name.size() - n, n, kMarkerSuffix) != 0 ||
            !touch.isRegular(name))
            continue;
        std::string group;
        if (touch.read(name, group) && !group.empty() && strings::toUpper(group) == folder)
            return true;
    }
    return false;
}

void removeOwnFolder(const oracle_touch::Folder& touch, const std::string& folder, const std::string& ownMarker,
                     const char* fn)
{
    if (heldByOtherMount(touch, folder, ownMarker)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s belongs to another mount, left in place", fn,
                touch.pathOf(folder));
        return;
    }
    oracle_touch::removeKeeperFolder(touch, folder, fn);
}

}  // namespace

std::mutex& mountLock()
{
    static std::mutex lock;
    return lock;
}

int Actions::runAsRoot(const std::string& line)
{
    std::string output;
    return ShellUtil::executeShell(line, output, 0, true);
}

bool Actions::isundoSwitch(const std::string& diskgroup) { return ASMManager::instance().isundoSwitch(diskgroup); }

void Actions::deleteSwitchLock(const std::string& diskgroup) { ASMManager::instance().deleteSwitchLock(diskgroup); }

void Actions::stopDatabase(const std::string& dbname) { ASMManager::instance().stopDatabase(dbname); }

int Actions::completeMigrate(OracleRestoreService& service)
{
    oracle_asm_completion::ServiceHost host(service);
    return oracle_asm_completion::completeMigrate(host);
}

int Actions::completeRebalance(OracleRestoreService& service)
{
    oracle_asm_completion::ServiceHost host(service);
    return oracle_asm_completion::completeRebalance(host);
}

std::string rewindLine(const Teardown& t)
{
    std::string line = entry("tnsadmindir", t.tnsdir);
    if (!t.standalone.empty())
        line += entry("standalone", t.standalone);
    if (!t.opname.empty()) {
        line += entry("opname", t.opname);
        line += flag("isrestore", t.isrestore);
    }
    oracle_restore::RewindFlags flags;
    flags.notnsupdate = t.notnsupdate;
    flags.addlistenerentry = t.addlistenerentry;
    flags.useexistingorapw = t.useexistingorapw;
    flags.nooratabupdate = t.nooratabupdate;
    return line + oracle_restore::rewindCommand(t.sid, t.home, t.user, flags);
}

std::string oratabLine(const Teardown& t)
{
    std::string line;
    if (!t.opname.empty())
        line = entry("opname", t.opname) + flag("isrestore", t.isrestore);
    return line + kOratab + " " + EscapeHelper::shellQuote(t.sid);
}

int readTeardown(const NameValueCollection& dbOptions, const NameValueCollection& jobOptions, const std::string& sid,
                 Teardown& t, int& tnsError)
{
    static const char* const fn = "RestoreService.Oracle: unmountMappedApplications_Impl";
    tnsError = 0;
    t.sid = sid.empty() ? dbOptions.find("databasesid", "") : sid;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: sid=%s", fn, t.sid);
    if (t.sid.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s missing database name", fn);
        return kMissingName;
    }
    t.user = dbOptions.find("username", "");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: username=%s", fn, t.user);
    if (t.user.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s missing Oracle OS username", fn);
        return kMissingUser;
    }
    t.home = dbOptions.find("orahome", "");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: orahome=%s", fn, t.home);
    if (t.home.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s missing ORACLE_HOME", fn);
        return kMissingHome;
    }
    if (!OracleUtil::isFileExists(t.home)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s ORACLE_HOME provided does not exist", fn);
        return kInvalidHome;
    }
    const std::string sep = OracleUtil::getPathSeparator();
    t.tnsdir = dbOptions.find("tnsadmindir", "");
    if (t.tnsdir.empty())
        t.tnsdir = t.home + sep + "network" + sep + "admin";
    if (!OracleUtil::isFileExists(t.tnsdir))
        tnsError = kInvalidTnsDir;
    else if (!OracleUtil::isFileExists(t.tnsdir + sep + "tnsnames.ora"))
        tnsError = kMissingTnsNames;
    t.notnsupdate = isTrue(dbOptions.find("notnsupdate", ""));
    t.addlistenerentry = isTrue(dbOptions.find("addlistenerentry", ""));
    if (isTrue(dbOptions.find("standalone", "")))
        t.standalone = dbOptions.find("standalone", "");
    t.useexistingorapw = isTrue(jobOptions.find("useexistingorapw", ""));
    t.nooratabupdate = isTrue(jobOptions.find("nooratabupdate", ""));
    return 0;
}

void tearDown(const Teardown& t, bool switchOrRebalance, const std::string& touchDir, Actions& actions)
{
    static const char* const fn = "unmountMappedApplications_Impl";
    const oracle_touch::Folder touch(touchDir);
    const std::string marker = t.sid + kMarkerSuffix;
    const bool asmMount = oracle_touch::isComponent(t.sid) && touch.exists(marker);
    if (!t.isrestore) {
        if (asmMount) {
            std::string name;
            touch.read(marker, name);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: process application UNMOUNT %s ",
                    name);
            if (!name.empty())
                removeOwnFolder(touch, strings::toUpper(name), marker, fn);
            if (!touch.remove(marker))
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s", fn,
                        touch.pathOf(marker));
        }
        removeOwnFolder(touch, t.sid, marker, fn);
    }
    const int rewind = actions.runAsRoot(rewindLine(t));
    if (!switchOrRebalance && !t.nooratabupdate && rewind == 0)
        actions.runAsRoot(oratabLine(t));
}

}  // namespace oracle_unmount

void OracleRestoreService::setUnmountActions(std::shared_ptr<oracle_unmount::Actions> actions)
{
    unmountActions_ = std::move(actions);
}

int OracleRestoreService::unmountMappedApplications_Impl(std::shared_ptr<ExecutionResult>)
{
    static const char* const fn = "unmountMappedApplications_Impl";
    if (!supportRestore())
        return 0;
    oracle_unmount::Actions defaults;
    oracle_unmount::Actions& actions = unmountActions_ ? *unmountActions_ : defaults;

    const std::string mountType = oracle_restore::getMountType(getRestoreInitXml());
    const bool dbImage = strings::iequals(mountType, "db");
    if (isRebalance()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Rebalance Operation ....", fn);
        initializeASMService("rebalance");
    }
    if (isMigrate() && dbImage)
        return actions.completeMigrate(*this);
    if (isRebalance() && dbImage)
        return actions.completeRebalance(*this);

    const bool dbOrEmpty = mountType.empty() || dbImage;
    if (getRestoreOptype() == MOUNT) {
        if (provisionOptions_.size() == 0 || !dbOrEmpty)
            return 0;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Cleaning up applications post mount failure", fn);
        // Its rewinds wait for any clone or teardown of another job, as the unmount's do.
        std::lock_guard<std::mutex> hold(oracle_unmount::mountLock());
        cleanupMountedApplications();
        return 0;
    }
    if (getRestoreOptype() != UNMOUNT) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: unmountMappedApplications_Impl check operation type, NO-OP for APP UNMOUNT %d",
                static_cast<int>(getRestoreOptype()));
        return 0;
    }
    // What an earlier step of a multi-restore recorded from these mounts goes with them:
    // a later mount of the SID must not take folders that are no longer this image's.
    gatherRestoredMountpoints();
    for (const std::string& sid : OracleRestoreState::forgetMounts(restoredMountpoints_))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: unmountMappedApplications_Impl mount point recorded for %s dropped", sid);

    const XmlCommandPtr root(XmlCommand::deserialize(getRestoreInitXml()));
    if (dbImage) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: unmountMappedApplications_Impl check operation mouttype %s", "db");
        const std::string dg = oracle_restore::getDiskgroupNameFromImage(getRestoreInitXml());
        if (!dg.empty() && !ASMManager::validDiskgroupName(dg)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: unmountMappedApplications_Impl %s is no disk group name, switch left", dg);
        } else if (!dg.empty()) {
            const bool undo = actions.isundoSwitch(dg);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: unmountMappedApplications_Impl check and remove switch lock if exists");
            actions.deleteSwitchLock(dg);
            if (undo) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: unmountMappedApplications_Impl undo switch operation");
                const std::string sid = oracle_restore::getSID(getRestoreInitXml());
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: unmountMappedApplications_Impl sid=%s ", sid);
                actions.stopDatabase(sid);
            }
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: unmountMappedApplications_Impl mount-type=%s",
            mountType);
    if (!dbOrEmpty)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: unmountMappedApplications_Impl restoreInit-- %s\n",
            getRestoreInitXmlMasked());
    if (provisionOptions_.size() == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: unmountMappedApplications_Impl no provistion option, NO-OP for APP UNMOUNT");
        return 0;
    }

    bool isrestore = false;
    if (root && root->name == "restore-init") {
        const std::string optype = root->findValue("unmountoptype", "");
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: unmountMappedApplications_Impl unmount-op-type=%s", optype);
        isrestore = strings::iequals(optype, "restore");
    }
    // A TNS folder gone stale must not keep a clone running: the teardown goes on and
    // the first such code is reported at the end.
    int tnsResult = 0;
    for (const RestoreEntity& entity : restoreEntities_) {
        if (!entity.backupPiece)
            continue;
        const std::string sourceSid = entity.backupPiece->getSid();
        const NameValueCollection dbOptions = provisionOptions_.getSubCollection(sourceSid);
        std::string sid;
        oracle_restore::getSidFromFile(sourceSid, sid);
        const std::string asked = dbOptions.find("databasesid", "");
        // The mount named its clone by the SID map as it was then. When the map now names
        // another SID than the request, the clone whose record names where this image is
        // mounted is the one to take down: a map changed since (the DBA naming the next
        // mount) must not turn the teardown onto another name and leave this clone running.
        if (!sid.empty() && !asked.empty() && asked != sid) {
            std::vector<std::string> mine;
            for (const auto& set : volumeSets_) {
                if (!set || isRawRestore(*set))
                    continue;
                set->scanMappedVolumes(configFiles_, true, isLvmPvidChanged(), isMigrateCancel());
                for (const auto& staging : set->getStagingVolumes()) {
                    if (!staging)
                        continue;
                    mine.push_back(staging->getPrimaryMountPoint());
                    mine.insert(mine.end(), staging->getMountPoints().begin(), staging->getMountPoints().end());
                }
            }
            const appmount::CloneRecord ours = appmount::cloneRecord(asked), mapped = appmount::cloneRecord(sid);
            const auto isMine = [&](const appmount::CloneRecord& r) {
                return r.present && !r.mount.empty() && std::find(mine.begin(), mine.end(), r.mount) != mine.end();
            };
            if (isMine(ours) && !isMine(mapped)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "RestoreService.Oracle: %s: %s is the clone of this image, not %s of the SID map", fn, asked,
                        sid);
                sid = asked;
            }
        }
        oracle_unmount::Teardown teardown;
        int tnsError = 0;
        const int rc = oracle_unmount::readTeardown(dbOptions, provisionOptions_, sid, teardown, tnsError);
        if (rc != 0)
            return rc;
        if (tnsResult == 0)
            tnsResult = tnsError;
        teardown.opname = getMultiRestoreOpName();
        teardown.isrestore = isrestore;
        std::lock_guard<std::mutex> hold(oracle_unmount::mountLock());
        oracle_unmount::tearDown(teardown, iSswitch() || isRebalance(), oracle_paths::touchDir(), actions);
    }
    if (tnsResult != 0)
        return tnsResult;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: unmountMappedApplications_Impl.complete");
    return 0;
}
