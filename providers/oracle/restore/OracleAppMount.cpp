// OracleRestoreService::mountMappedApplications_Impl: dispatch, the ASM switch, the
// restore without provisioning options and the application-aware mount of each
// database (options, request context, clone inputs, environment, script run, result).

#include "providers/oracle/restore/OracleAppMount.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "framework/src/entity/Host.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "providers/oracle/restore/OracleAppUnmount.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleCloneEnv.h"
#include "providers/oracle/restore/OracleCloneScripts.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleMountOptions.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace appmount {

int Actions::runAsRoot(const std::string& cmd, const std::map<std::string, std::string>& secrets)
{
    return appmount::runAsRoot(cmd, secrets);
}

int Actions::runAsOwner(const std::string& cmd, const std::string& username,
                        const std::map<std::string, std::string>& secrets)
{
    return appmount::runAsOwner(cmd, username, secrets);
}

int Actions::prepareCloneFolder(const std::string& folder, const std::string& username)
{
    return appmount::prepareCloneFolder(folder, username);
}

bool Actions::isCSH(const std::string& username) { return OracleUtil::isCSH(username); }

int Actions::asmMajorVersion() { return ASMManager::instance().getMajorVersion(); }

void Actions::stopDiskgroup(const std::string& diskgroup) { ASMManager::instance().stopDiskgroup(diskgroup, "", true); }

void Actions::startDiskgroup(const std::string& diskgroup) { ASMManager::instance().startDiskgroup(diskgroup, ""); }

std::string Actions::asmBase() { return ASMManager::instance().getOracleBase(); }

std::string Actions::asmHome()
{
    std::string home;
    OracleDiscover().getASMOracleHome(home);
    return home;
}

std::string Actions::asmUser()
{
    std::string user = ASMManager::instance().getUsername();
    if (user.empty() && !ASMHelper::getASMUser(user))
        user.clear();
    return user.empty() ? OracleUtil::getGridUser() : user;
}

std::string Actions::hostIp()
{
    Host host;
    host.discoverHostDetails();
    return host.getPrimaryIP();
}

void Actions::waitSeconds(unsigned seconds) { Clock::sleepSeconds(seconds); }

void Actions::describeMounted(OracleInstance& m)
{
    std::string why;
    if (m.validateCredentials(why)) {
        m.updateProtectability();
        return;
    }
    m.setVersion("Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production");
    m.setLogMode("ARCHIVELOG");
}

void Actions::gatherSysInfo() { OracleUtil::gatherSysInfo(); }

}  // namespace appmount

namespace {

using namespace appmount;

const char* const kFn = "mountMappedApplications_Impl";
const char* const kFixedVersion = "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production";
// An entity of an earlier step of a multi-restore: recorded, no clone.
const int kParked = -1;

void logInfo(const char* text) { KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", text); }

bool isDb(const std::string& mountType) { return mountType.empty() || strings::iequals(mountType, "db"); }

// The job's temporary folder; empty for a job name that is no plain path component.
std::string jobFolder()
{
    const std::string job = OracleUtil::getCurrentJobName();
    if (!OracleUtil::isValidOracleName(job)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: job name %s is not a plain name\n", kFn, job);
        return std::string();
    }
    return oracle_paths::installDir() + "/tmpdata/" + job;
}

// The job's folder of the touch folder, where the clone leaves the files that go back
// with the reply; empty for a job name that names no folder.
std::string jobConfigFolder()
{
    const std::string job = strings::toUpper(OracleUtil::getCurrentJobName());
    return oracle_touch::isComponent(job) ? oracle_paths::touchDir() + "/" + job : std::string();
}

// The working values of one database's mount.
struct EntityRun {
    MountOptions o;
    std::shared_ptr<OracleInstance> oldinstance;
    MountRequest req;
    std::string mountType;
    std::string imageBeginTime;
    int imageOffset = 0;
    std::string restoremnt, dbMount, archivemp;
    std::vector<std::string> mounts;     // this job's mount points of the entity
    std::vector<std::string> logMounts;  // the log mounts the clone reads, whole
    bool haslog = false;
    std::string ou, op;
    bool iscsh = false;
    std::string datamv, stz, hostIp;
    bool useDST = false;
};

class Mount {
public:
    Mount(OracleRestoreService& s, Actions& a, RestoreService::AppMappings& mappings)
        : s_(s), a_(a), mappings_(mappings)
    {
    }

    int run();
    int mountSwitch();
    int restoreWithoutProvisioning();

private:
    int entity(RestoreEntity& e);
    int options(RestoreEntity& e, EntityRun& r);
    int context(RestoreEntity& e, EntityRun& r);
    void inputs(const RestoreEntity& e, EntityRun& r);
    int clone(RestoreEntity& e, EntityRun& r);
    // Enters mounted against the application named appname (the placeholder of an earlier
    // step, or the clone).
    void record(const std::shared_ptr<OracleInstance>& mounted, const std::string& appname, bool placeholder);
    bool instanceRuns(const EntityRun& r) { return s_.runner().instanceExists(r.o.sid, r.o.username, r.o.provisionmap, !r.o.standalonedb); }
    int fail(int code)
    {
        // Its rewinds wait for any clone or teardown of another job, as an unmount's do; a
        // job that started no clone has nothing to wait for.
        bool started = false;
        for (const RestoreEntity& e : s_.restoreEntities())
            started = started || e.mountStarted;
        if (!started)
            return code;
        if (locked_) {
            s_.cleanupMountedApplications();
        } else {
            std::lock_guard<std::mutex> hold(oracle_unmount::mountLock());
            s_.cleanupMountedApplications();
        }
        return code;
    }
    bool locked_ = false;  // this job holds the mount lock

    OracleRestoreService& s_;
    Actions& a_;
    RestoreService::AppMappings& mappings_;
};

int Mount::mountSwitch()
{
    std::string imageBeginTime;
    int imageOffset = 0;
    if (s_.processImageConsistencyTime(imageBeginTime, imageOffset) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s, failed to get Image logOffset value\n", kFn);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, imageBegineTime=%s, imageLogOffset=%d\n", kFn, imageBeginTime,
            imageOffset);
    s_.initializeASMService("switch");
    logInfo("RestoreService.Oracle:Switch starting ASM switch");
    const std::shared_ptr<OracleASMSwitchService> sw = s_.switchHelper();
    int rc = -1;
    if (sw) {
        const std::string dg = sw->getDiskgroupName();
        const std::string folder = jobFolder();
        if (!folder.empty() && ASMManager::validDiskgroupName(dg))
            copyReadonlyCatalogs(folder, oracle_paths::touchDir() + "/" + strings::toUpper(dg),
                                 "RestoreService.Oracle: mountMappedApplications_Impl.ASM.Switch copy from %s to %s\n");
        sw->setImageLogOffset(imageOffset);
        rc = sw->asmSwitch();
        // The script's own words say which step failed.
        if (rc != 0)
            s_.setErrorMsg(sw->getErrorMsg());
        else
            s_.moveSwitchedResource();
    }
    s_.setLogReplayed(true);
    return rc != 0 ? 5712 : 0;
}

int Mount::restoreWithoutProvisioning()
{
    logInfo("RestoreService.Oracle: mountMappedApplications_Impl no provistion option, NO-OP for APP MOUNT");
    std::vector<RestoreEntity>& entities = s_.restoreEntities();
    if (entities.empty() || !entities.front().backupPiece) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: backup metadata not loaded, NO-OP\n", kFn);
        return 0;
    }
    s_.gatherRestoredMountpoints();
    const bool logMount = strings::iequals(s_.getMountType(), "log");
    // The recovery of each database takes its archive logs by its own name: with several
    // databases each one records only its own mount points.
    const bool several = entities.size() > 1;
    for (const RestoreEntity& e : entities) {
        if (!e.backupPiece)
            continue;
        const std::string sid = e.backupPiece->getSid();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedApplications_Impl no provistion option, process for Restore, sid=%s\n",
                sid);
        std::vector<std::string> own;
        if (several)
            s_.getRestoredMountpoints(e.appname, own);
        for (const std::string& m : several ? own : *s_.getRestoredMountpoints()) {
            std::string r = m, dropped;
            OracleRestoreState::takeMountpoint(sid, dropped);
            if (logMount) {
                r = cutAtLastUnderscore(m, true);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend logMount %s\n", r);
                OracleRestoreState::recordLogStem(sid, r);
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl !multirestore.end mount %s\n", r);
        }
    }
    return 0;
}

int Mount::options(RestoreEntity& e, EntityRun& r)
{
    const std::string sourceSid = e.backupPiece ? e.backupPiece->getSid() : e.appname;
    std::string mapped;
    s_.getSidFromFile(sourceSid, mapped);
    const std::string mountType = s_.getMountType();
    const int rc = readMountOptions(
        s_.getProvisionOptions(), sourceSid, mapped, mountType,
        [&](const std::string& user, const std::string& home) { return s_.validateOracleUser(user, r.o.sid, home); },
        r.o);
    if (rc != 0)
        return fail(rc);
    if (instanceRuns(r)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl AppMount instance %s already running\n", r.o.sid);
        return fail(5244);
    }
    for (const auto& app : s_.getApplications()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedApplications_Impl application type-get restore from %s\n",
                app->getType());
        if (app->getName() == e.appname) {
            r.oldinstance = std::dynamic_pointer_cast<OracleInstance>(app);
            break;
        }
    }
    readRecoveryPoints(s_.getRestoreOptions(), r.o.recovertime, r.o.imagerecoverystart);
    return 0;
}

void Mount::record(const std::shared_ptr<OracleInstance>& mounted, const std::string& appname, bool placeholder)
{
    for (const auto& app : s_.getApplications()) {
        if (placeholder)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl.application type-waiting for log %s, app-name %s\n",
                    app->getType(), app->getName());
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl application type-hand off %s\n", app->getType());
        if (app->getName() == appname) {
            mappings_[mounted] = std::dynamic_pointer_cast<OracleInstance>(app);
            return;
        }
    }
}

int Mount::context(RestoreEntity& e, EntityRun& r)
{
    const std::string& sid = r.o.sid;
    r.req = readMountRequest(s_.getRestoreInitXml());
    if (r.req.remount)
        s_.setRemount(true);
    if (r.req.grandchild)
        s_.setGrandChild(true);
    r.mountType = r.req.mountType;
    if (!s_.isRemount() && r.req.childBackup && strings::iequals(r.mountType, "log")) {
        std::string zone;
        bool dst = false;
        s_.getSourceTimezoneInfo(zone, dst);
        for (const std::string& point : r.req.consistencyPoints) {
            const std::string ms = OracleUtil::convertTimeStringToMillis(point, "%Y-%m-%d %T", zone, dst);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl logConsistencyTime=%s\n", ms);
            OracleRestoreState::recordPointInTime(sid, ms);
        }
    }
    if (isDb(r.mountType) && s_.processImageConsistencyTime(r.imageBeginTime, r.imageOffset) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s, failed to get Image consistency time\n", kFn);

    const bool earlier = s_.isMultiRestore() && !s_.isMultiRestoreEnd();
    s_.gatherRestoredMountpoints();
    std::vector<std::string>& mounts = r.mounts;
    s_.getRestoredMountpoints(e.appname, mounts);
    // The final step hands the log folders to the clone's owner: only the stem of them
    // goes into the map above.
    if (earlier)
        OracleRestoreState::recordLogMounts(sid, strings::iequals(r.mountType, "log") ? mounts
                                                                                     : std::vector<std::string>());
    for (const std::string& m : mounts) {
        r.restoremnt = m;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: mountMappedApplications_Impl restore mnt %s\n",
                m);
        if (earlier) {
            if (strings::iequals(r.mountType, "log")) {
                const std::string l = cutAtLastUnderscore(m, true);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend logMount %s\n", l);
                OracleRestoreState::recordLogStem(sid, l);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend dbMount %s\n", m);
                OracleRestoreState::recordMountpoint(sid, m);
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl !multirestore.end mount %s\n", m);
        } else {
            r.dbMount = m;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedApplications_Impl multirestore.end mount %s\n", m);
        }
        if (!r.o.recovertime.empty())
            r.haslog = true;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: multiRestore. %s, multiRestoreEnd. %s, multiOpName. %s\n",
            s_.isMultiRestore() ? "true" : "false", s_.isMultiRestoreEnd() ? "true" : "false", s_.getMultiRestoreOpName());
    if (earlier) {
        logInfo("RestoreService.Oracle: mountMappedApplications_Impl database mount, clone when log mount is ready");
        auto placeholder = std::make_shared<OracleInstance>(sid);
        placeholder->setVersion(kFixedVersion);
        placeholder->setLogMode("ARCHIVELOG");
        record(placeholder, e.appname, true);
        return kParked;
    }
    // Without a source application there is no login to hand over.
    if (r.oldinstance) {
        r.oldinstance->getCredentials(r.ou, r.op);
        if (r.ou.empty() && r.op.empty())
            policyCredentials(r.req, r.ou, r.op);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedApplications_Impl restore from sid %s\n", r.oldinstance->getName());
    }
    r.iscsh = a_.isCSH(r.o.username) && !s_.useASM();
    return 0;
}

void Mount::inputs(const RestoreEntity& e, EntityRun& r)
{
    const std::string& sid = r.o.sid;
    r.datamv = dataMovementText(r.mountType, static_cast<int>(s_.getDataMovementType()));
    std::string recorded;
    if (s_.isMultiRestoreEnd() && OracleRestoreState::takeMountpoint(sid, recorded)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: getDBMP: mountMappedApplications_Impl mounttype = %s\n", r.mountType);
        std::vector<std::string> earlierLogs = OracleRestoreState::takeLogMounts(sid);
        if (isDb(r.mountType)) {
            r.archivemp = recorded;
            r.logMounts = std::move(earlierLogs);
        } else {
            r.archivemp = cutAtLastUnderscore(r.dbMount, false);
            r.dbMount = recorded;
            r.logMounts = r.mounts;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: getDBMP: mountMappedApplications_Impl archivemount = %s\n", r.archivemp);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: getDBMP: mountMappedApplications_Impl dbMount = %s\n", r.dbMount);
    }
    if (!s_.isRemount() && r.req.childBackup && !r.haslog) {
        // The end of the image: its first dated log range. The ranges are filed under the
        // database the image was taken of, not under the SID it is mounted as.
        const std::string imageEnd = r.o.recovertime.empty() ? s_.getImageEndTime(e.appname) : std::string();
        if (!imageEnd.empty()) {
            r.o.recovertime = imageEnd;
            s_.setRecoveryTime(r.o.recovertime);
            r.haslog = true;
        }
        // An empty recorded point (its consistency point could not be read) is used up
        // but rolls nothing forward.
        std::string pit;
        if (r.o.recovertime.empty() && OracleRestoreState::takePointInTime(sid, pit) && !pit.empty()) {
            s_.setRecoveryTime(pit);
            r.o.recovertime = pit;
            r.haslog = true;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl logConsistencyTime=%s\n",
            s_.getRecoveryTime());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl dbMP= %s\n",
            r.dbMount);
    if (r.haslog) {
        s_.getSourceTimezoneInfo(r.stz, r.useDST);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: hasLog: mountMappedApplications_Impl dbMP= %s\n",
                r.dbMount);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: hasLog: mountMappedApplications_Impl archMP= %s\n", r.archivemp);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: hasNoLog: mountMappedApplications_Impl dbMP=%s\n",
                r.dbMount);
    }
    r.hostIp = a_.hostIp();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl hostip=%s\n",
            r.hostIp);
    if (s_.getASMNodeList().empty() && !r.o.standalonedb && s_.useASM() && !r.hostIp.empty())
        s_.setASMNodeList(r.hostIp);
}

// Environment, script choice and run, result; the caller holds the mount lock.
int Mount::clone(RestoreEntity& e, EntityRun& r)
{
    const std::string& sid = r.o.sid;
    const bool useAsm = s_.useASM();
    CloneEnvInputs in;
    in.provisionmap = r.o.provisionmap;
    in.isrestore = r.req.isrestore;
    in.grandchild = s_.isGrandChild();
    in.remount = s_.isRemount();
    in.datamvMode = r.datamv;
    in.psid = s_.getPreviouseAppMountName();
    in.hostIp = r.hostIp;
    in.imageBeginTime = r.imageBeginTime;
    in.imageOffset = r.imageOffset;
    in.ou = r.ou;
    in.op = r.op;
    in.ischild = e.backupPiece && e.backupPiece->isChild();
    in.opname = s_.getMultiRestoreOpName();
    in.dbTimeZone = s_.getDBTimeZone();
    in.useexistingorapw = r.o.useexistingorapw;
    in.csh = r.iscsh;
    const std::string configFolder = jobConfigFolder();
    if (!configFolder.empty())
        in.jobname = OracleUtil::getCurrentJobName();
    CloneEnv env = buildCloneEnv(in);
    std::string timestring;
    if (r.haslog) {
        const std::string folder = jobFolder();
        const bool dgOk = !useAsm || ASMManager::validDiskgroupName(r.dbMount);
        if (!folder.empty() && dgOk && !r.dbMount.empty())
            copyReadonlyCatalogs(folder,
                                 useAsm ? oracle_paths::touchDir() + "/" + strings::toUpper(r.dbMount) : r.dbMount,
                                 "RestoreService.Oracle: mountMappedApplications_Impl copy from %s to %s\n");
        timestring = recoveryTimestamp(r.o.recovertime, r.stz, s_.getDBTimeZone(), r.useDST);
    }

    std::string cmd;
    if (useAsm) {
        if (!r.o.standalonedb && a_.asmMajorVersion() > 12) {
            a_.stopDiskgroup(r.dbMount);
            a_.waitSeconds(30);
            a_.startDiskgroup(r.dbMount);
            a_.waitSeconds(30);
        }
        appendAsmEntries(env, a_.asmBase(), a_.asmHome(), a_.asmUser());
    } else {
        a_.prepareCloneFolder(scriptFolder(false), r.o.username);
        if (!s_.getASMNodeList().empty() && s_.isNasStaging())
            appendNasEntries(env, r.o.username, s_.getASMNodeList(), r.o.rachostnames);
    }
    e.dbMount = r.dbMount;
    e.mountedSid = sid;
    e.mountStarted = true;
    CloneArgs args;
    args.sid = sid;
    args.orahome = r.o.orahome;
    args.dbMount = r.dbMount;
    args.haslog = r.haslog;
    args.archiveMount = r.archivemp.empty() ? r.restoremnt : r.archivemp;
    args.timestring = timestring;
    args.useAsm = useAsm;
    args.nodeList = s_.getASMNodeList();
    args.csh = r.iscsh && !useAsm;
    cmd = env.cmd + cloneScriptPath(useAsm, r.haslog) + cloneArguments(args);
    if (!(s_.isMultiRestore() && s_.isMultiRestoreEnd()))
        return 0;

    const std::vector<std::string> logFolders =
        r.haslog ? archiveOwnershipPaths(r.archivemp, r.logMounts) : std::vector<std::string>();
    if (r.haslog && !r.archivemp.empty() && logFolders.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl no log mount of %s is recorded to hand over\n",
                r.archivemp);
    if (!logFolders.empty() && a_.runAsRoot(chownerpermCommand(r.o.username, logFolders), {}) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl.change ownership for archivelog mountpoint %s failed\n",
                r.archivemp);
    // The clone leaves the new database's files for the reply in the job's folder, as the
    // owner when she runs it.
    if (!configFolder.empty() && OracleUtil::prepareDirectory(oracle_paths::touchDir()) &&
        (::mkdir(configFolder.c_str(), 0755) == 0 || errno == EEXIST))
        a_.prepareCloneFolder(configFolder, r.o.username);
    int retval;
    if (useAsm) {
        logInfo("RestoreService.Oracle: ASM App Mount");
        retval = a_.runAsRoot(cmd, env.secrets);
        if (!writeAsmMountMarker(sid, r.dbMount))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot write the ASM mount marker of %s\n", kFn, sid);
    } else {
        std::vector<std::string> paths;
        if (!r.dbMount.empty())
            paths.push_back(r.dbMount);
        if (a_.runAsRoot(chownerpermCommand(r.o.username, paths), {}) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: mountMappedApplications_Impl.change ownership for %s failed\n", r.dbMount);
        retval = a_.runAsOwner(cmd, r.o.username, env.secrets);
    }
    if (retval != 0)
        return retval;

    TnsFlags f;
    f.israc = (s_.isNasStaging() || useAsm) && !s_.getASMNodeList().empty() && !r.o.standalonedb;
    if (r.o.standalonedb) {
        auto it = r.o.provisionmap.find("standalone");
        f.standalone = it != r.o.provisionmap.end() ? it->second : "true";
    }
    f.notnsupdate = r.o.donotupdatetns;
    f.addlistenerentry = r.o.listenerentry;
    f.nooratabupdate = r.o.nooratab;
    appendTnsEntries(env, f);
    if (r.req.isrestore) {
        logInfo("RestoreService.Oracle: skip tns update for restore");
        return 0;
    }
    std::map<std::string, std::string> passThrough = env.secrets;
    passThrough.erase("opass");
    a_.runAsRoot(tnsCommand(env.exportCmd, sid, r.o.orahome, r.hostIp), passThrough);
    return 0;
}

int Mount::entity(RestoreEntity& e)
{
    EntityRun r;
    if (int rc = options(e, r))
        return rc;
    const int ctx = context(e, r);
    if (ctx == kParked)
        return 0;
    if (ctx != 0)
        return ctx;
    // Only the final step of a multi-restore (a one-step mount carries both marks) clones;
    // any other request would answer with a database nobody made.
    if (!s_.isMultiRestore()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl request is no step of a multi-restore, %s not "
                "cloned\n",
                r.o.sid);
        s_.setErrorMsg("The mount request is not marked as a step of a multi-restore (mulitRestore): no database " +
                       r.o.sid + " was made");
        return fail(5241);
    }
    inputs(e, r);
    // A roll forward to a time that names no instant would recover to the end of the
    // logs: a database of another moment than the one asked for.
    if (r.haslog && recoveryTimestamp(r.o.recovertime, r.stz, s_.getDBTimeZone(), r.useDST).empty()) {
        const std::string shown = r.o.recovertime.size() > 64 ? r.o.recovertime.substr(0, 64) + "..." : r.o.recovertime;
        const std::string text =
            "Invalid recovery time \"" + shown + "\": no point in time to roll " + r.o.sid + " forward to";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: mountMappedApplications_Impl %s\n", text);
        s_.setErrorMsg(text);
        return fail(5241);
    }

    std::lock_guard<std::mutex> hold(oracle_unmount::mountLock());
    locked_ = true;
    struct Unlocked {
        bool& flag;
        ~Unlocked() { flag = false; }
    } unlocked{locked_};
    // Checked again under the lock: another job may have cloned the SID meanwhile.
    if (instanceRuns(r)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl AppMount instance %s already running\n", r.o.sid);
        return fail(5244);
    }
    // A registered clone of the SID, stopped, is an earlier mount's until its own unmount:
    // the clone script refuses it, and this job's clean-up must not rewind it as its own.
    const CloneRecord registered = cloneRecord(r.o.sid);
    if (registered.present &&
        !(s_.isRemount() && registered.home == r.o.orahome && registered.mount == r.dbMount)) {
        const std::string text = "A clone " + r.o.sid + (s_.isRemount() ? " of another image" : " of an earlier mount") +
                                 " is still registered; unmount it first";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: mountMappedApplications_Impl %s\n", text);
        s_.setErrorMsg(text);
        return fail(5241);
    }
    const int retval = clone(e, r);
    const std::string folder = scriptFolder(s_.useASM());
    dumpAppAwareMountMsg(folder, r.o.sid, r.op);
    if (retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl.error during App Mount\n");
        s_.setErrorMsg(getErrorMsg(folder, r.o.sid, r.op));
        return fail(5241);
    }
    auto mounted = std::make_shared<OracleInstance>(r.o.sid);
    s_.runner().processEnv(*mounted);
    mounted->setOSAuth(true);
    s_.runner().processInstanceName(*mounted);
    a_.describeMounted(*mounted);
    record(mounted, e.appname, false);
    return 0;
}

int Mount::run()
{
    logInfo("RestoreService.Oracle: mountMappedApplications_Impl.start");
    for (RestoreEntity& e : s_.restoreEntities()) {
        if (int rc = entity(e))
            return rc;
    }
    a_.gatherSysInfo();
    const int generation = s_.getQuorvaneGeneration();
    if (generation > 1) {
        const std::string replay = s_.getProvisionOptions().find("rrecovery", "");
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedApplications_Impl setlogreplayed = %s, lsg=%d\n", replay, generation);
        s_.setLogReplayed(strings::iequals(replay, "true"));
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl.complete, %d\n", 0);
    return 0;
}

}  // namespace

void OracleRestoreService::setMountActions(std::shared_ptr<appmount::Actions> actions)
{
    mountActions_ = std::move(actions);
}

int OracleRestoreService::mountMappedApplications_Impl(std::shared_ptr<ExecutionResult>, std::vector<DiskMapDetails>,
                                                       AppMappings& appMappings, bool)
{
    logInfo("RestoreService.Oracle: mountMappedApplications_Impl.start");
    if (!supportRestore())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl.restoreType %d\n",
            static_cast<int>(getRestoreOptype()));
    if (getRestoreOptype() != MOUNT)
        return 0;
    if (!mountActions_)
        mountActions_ = std::make_shared<appmount::Actions>();
    Mount mount(*this, *mountActions_, appMappings);
    if (iSswitch()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Switch Operation: ....\n", kFn);
        if (strings::iequals(getMountType(), "db"))
            return mount.mountSwitch();
    }
    if (isRebalance()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Rebalance Operation: ....\n", kFn);
        return 0;
    }
    if (isMigrate()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Online Migrate Operation: ....\n", kFn);
        return 0;
    }
    if (provisionOptions_.size() == 0)
        return mount.restoreWithoutProvisioning();
    return mount.run();
}
