#include "providers/oracle/restore/OracleMappedMount.h"

#include <pwd.h>

#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/PolicyOptionsParser.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleDuplicateDatafiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoredMounts.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_mapped_mount {

namespace {

const char* const kCatalog = "_datafiles_readonly_catalog.conf";

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string rootMountType(const std::string& request)
{
    std::string type;
    const XmlCommandPtr root(request.empty() ? nullptr : XmlCommand::deserialize(request));
    std::string options;
    if (root && root->name == "restore-init" && root->findValue("policyoptions", options, nullptr)) {
        PolicyOptionsParser(options).findValue("quorvanetype", type);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedVolumes_Impl mount-type=%s",
                type);
    }
    return type;
}

gid_t groupOf(const std::string& user)
{
    if (!OracleUtil::isValidOsUserName(user))
        return (gid_t)-1;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return (gid_t)-1;
    return found->pw_gid;
}

void copyConfigFiles(const std::map<std::string, FILE*>& configFiles, const oracle_touch::Folder& dest, Copies which,
                     mode_t mode, gid_t gid)
{
    for (const auto& entry : configFiles) {
        const std::string& name = entry.first;
        std::string target = name;
        if (which == Copies::ReadonlyCatalogs) {
            if (name.find(kCatalog) == std::string::npos)
                continue;
            target = name + "_L";
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, initialize readonly filename %s",
                    dest.pathOf(target));
        } else if (strings::iequals(name, "oradata")) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, skipped initialize restore targets filename %s",
                    name);
            continue;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, initialize restore targets filename %s",
                    dest.pathOf(target));
        }
        std::string text;
        OracleUtil::getConfigFileContent(entry.second, text);
        const mode_t fileMode = endsWith(name, "_rman.conf") ? 0600 : mode;
        if (!oracle_touch::isComponent(target) || !dest.write(target, text, fileMode, (uid_t)-1, gid))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, failed to write %s", dest.pathOf(target));
    }
}

}  // namespace oracle_mapped_mount

bool OracleRestoreService::validateOracleUser(const std::string& username, const std::string&,
                                              const std::string& orahome)
{
    if (OracleUtil::ownsOracleHome(username, orahome))
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "RestoreService.Oracle: prepareApplicationsForMount_Impl user %s does have have correct permission",
            username);
    return false;
}

int OracleRestoreService::mountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (!supportRestore())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedVolumes_Impl, super");
    if (getRestoreOptype() == RESTORE && isNasStaging() &&
        strings::iequals(oracle_restore::getMountType(getRestoreInitXml()), "db") &&
        getDataMovementType() == OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedVolumes_Impl, nas restore");
        setNOACMountOption(true);
    }
    const int rc = RestoreService::mountMappedVolumes_Impl(result);
    if (rc != 0)
        return rc;
    if (getRestoreOptype() != MOUNT)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedVolumes_Impl ");
    const std::string mountType = oracle_mapped_mount::rootMountType(getRestoreInitXml());
    if (strings::iequals(mountType, "log")) {
        const std::string job = OracleUtil::getCurrentJobName();
        // A job named like one of the agent's own entries there (its mount records, a saved
        // mount reply) has no folder of its own.
        const std::string dir = KeldoraSingleton<AgentDirs>::ref().jobDirPath(job);
        if (dir.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, no job folder for %s", job);
            return 0;
        }
        OracleUtil::prepareDirectory(dir);
        const oracle_touch::Folder folder(dir);
        oracle_mapped_mount::copyConfigFiles(configFiles_, folder, oracle_mapped_mount::Copies::ReadonlyCatalogs, 0755,
                                             (gid_t)-1);
        return 0;
    }
    if (!mountType.empty() && !strings::iequals(mountType, "db"))
        return 0;
    oracle_restore::gatherRestoredMountpoints(volumeSets_, useASM(), getMultiRestoreOpName(),
                                              oracle_restore::getMountType(getRestoreInitXml()), restoredMountpoints_,
                                              restoredMountmaps_, restoredMountpointmaps_);
    prepareDatabaseFolders();
    return 0;
}

void OracleRestoreService::prepareDatabaseFolders()
{
    const std::string touch = oracle_paths::touchDir();
    for (const RestoreEntity& entity : restoreEntities_) {
        const std::string sid = entity.backupPiece ? entity.backupPiece->getSid() : std::string();
        const std::string user = provisionOptions_.getSubCollection(sid).find("username", "");
        std::vector<std::string> own;
        oracle_restore::getRestoredMountpoints(restoredMountpointmaps_, entity.appname, own);
        std::string folder;
        if (!isNasStaging() && ((entity.rmanOptions && entity.rmanOptions->useASM()) || useASM())) {
            setUseASM(true);
            if (user.empty())
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "RestoreService.Oracle: mountMappedVolumes_Impl missing Oracle OS username");
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, process application post mount with ASM staging ");
            if (!OracleUtil::isFileExists(touch))
                OracleUtil::prepareDirectory(touch);
            if (!own.empty() && ASMManager::validDiskgroupName(own.front())) {
                folder = touch + "/" + strings::toUpper(own.front());
                if (!OracleUtil::isFileExists(folder))
                    OracleUtil::prepareDirectory(folder);
                if (!user.empty())
                    OracleUtil::changeOwnership(folder, user);
            }
        } else {
            // Each database's files go with its own image; the image's last mount point
            // serves a database that has none of its own.
            const std::vector<std::string>& mounts = own.empty() ? restoredMountpoints_ : own;
            if (!mounts.empty())
                folder = mounts.back();
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedVolumes_Impl, initialize restore diskgroup dir %s", folder);
        if (useASM()) {
            if (!own.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreService.Oracle: mountMappedVolumes_Impl, cleanup restore diskgroup dir %s", own.front());
                oracle_restore::cleanupMetaData(own.front(), false);
            }
        } else if (provisionOptions_.size() != 0 && !folder.empty()) {
            oracle_restore::deleteDuplicateDatafiles(folder);
        }
        if (folder.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreService.Oracle: mountMappedVolumes_Impl, no folder for the configuration files of %s",
                    entity.appname);
            continue;
        }
        const oracle_touch::Folder dest(folder);
        oracle_mapped_mount::copyConfigFiles(configFiles_, dest, oracle_mapped_mount::Copies::AllButOradata, 0640,
                                             oracle_mapped_mount::groupOf(user));
    }
}
