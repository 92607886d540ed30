#include "providers/oracle/restore/OracleRestoreConfigFiles.h"

#include <sys/stat.h>

#include <sstream>

#include "framework/src/entity/Application.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleControlFileTrace.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoredMounts.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_config_files {

namespace {

const char* const kOp = "getRestoreConfigFiles_Impl";
const char* const kTraceSuffix = "_controlfile.trace";

// Renames every file of the job (its prefix compared ignoring case) to its short name
// and hands it over.
void renamePass(const oracle_touch::Folder& folder, const std::string& jobName,
                std::multimap<std::string, FILE*>& files)
{
    const std::string prefix = jobName + "_";
    for (const std::string& name : folder.list()) {
        if (name.size() < prefix.size() || !strings::iequals(name.substr(0, prefix.size()), prefix))
            continue;
        const std::string shortName = name.substr(prefix.size());
        std::string error;
        if (!folder.rename(name, shortName, error)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to rename %s to %s: %s\n", kOp,
                    folder.pathOf(name), folder.pathOf(shortName), error);
            continue;
        }
        FILE* file = folder.openRead(shortName);
        if (!file) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open VGconfig file %s\n", kOp,
                    folder.pathOf(shortName));
            continue;
        }
        // The scripts write each file new. One with a second name may be someone's link
        // to a file only root could read (the folder's group writes here, and Solaris
        // lets anyone link another user's file).
        struct stat st;
        if (::fstat(::fileno(file), &st) != 0 || st.st_nlink != 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s has another name, not handed over\n", kOp,
                    folder.pathOf(shortName));
            ::fclose(file);
            continue;
        }
        files.emplace(shortName, file);
    }
}

// The script goes out under its key in place of whatever the rename pass put there.
void replaceKey(std::multimap<std::string, FILE*>& files, const std::string& key, FILE* file)
{
    auto range = files.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second)
            ::fclose(it->second);
    files.erase(range.first, range.second);
    files.emplace(key, file);
}

void inBandPass(const Request& request, const oracle_touch::Folder& folder,
                std::multimap<std::string, FILE*>& files)
{
    uid_t uid = 0;
    gid_t gid = 0;
    const bool owned = folder.owner(uid, gid);
    for (const TraceEntity& entity : request.entities) {
        const std::string trace = entity.newSid + kTraceSuffix;
        std::string text;
        if (!oracle_touch::isComponent(trace) || !folder.isRegular(trace) || !folder.read(trace, text)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find config file %s\n", kOp,
                    folder.pathOf(trace));
            continue;
        }
        const std::string script = trace + ".sql";
        const std::string sql = traceToScript(text, entity.oldSid, entity.newSid, request.restoredMountmaps);
        if (!folder.write(script, sql, 0640, (uid_t)-1, owned ? gid : (gid_t)-1))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to write config file %s\n", kOp,
                    folder.pathOf(script));
        FILE* file = folder.openRead(script);
        if (!file) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open config file %s\n", kOp,
                    folder.pathOf(script));
            continue;
        }
        replaceKey(files, entity.appname + kTraceSuffix, file);
    }
}

}  // namespace

std::string traceToScript(const std::string& trace, const std::string& oldSid, const std::string& newSid,
                          const std::map<std::string, std::string>& restoredMountmaps)
{
    const std::string oldUpper = strings::toUpper(oldSid);
    const std::string newUpper = strings::toUpper(newSid);
    std::istringstream in(trace);
    std::string out;
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || strings::starts_with(line, "--"))
            continue;
        if (!started) {
            if (!strings::starts_with(line, "CREATE CONTROLFILE"))
                continue;
            started = true;
            if (oldUpper != newUpper) {
                line = oracle_restore::renameCreateLine(line, oldUpper, newUpper);
            }
        } else {
            oracle_restore::renameDiskgroups(restoredMountmaps, line);
        }
        out += line + "\n";
    }
    return out;
}

int collect(const Request& request, std::multimap<std::string, FILE*>& files)
{
    if (request.optype != RestoreService::MOUNT)
        return 0;
    if (request.jobName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to find configuration file directory for appaware mount\n", kOp);
        return 0;
    }
    const std::string jobFolder = strings::toUpper(request.jobName);
    if (!oracle_touch::isComponent(jobFolder))
        return 0;
    oracle_touch::Folder touch(request.touchDir);
    if (!touch.exists(jobFolder))
        return 0;
    oracle_touch::Folder folder(touch, jobFolder);
    if (!folder.ok()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s is not a folder, no configuration files\n", kOp,
                touch.pathOf(jobFolder));
        return 0;
    }
    renamePass(folder, request.jobName, files);
    if (request.movement == INBAND && request.hasProvisionEntries)
        inBandPass(request, folder, files);
    return 0;
}

}  // namespace oracle_config_files

int OracleRestoreService::getRestoreConfigFiles_Impl(std::shared_ptr<ExecutionResult>,
                                                     std::multimap<std::string, FILE*>& configFiles)
{
    if (!supportRestore())
        return 0;
    oracle_config_files::Request request;
    request.optype = getRestoreOptype();
    request.movement = getDataMovementType();
    request.jobName = OracleUtil::getCurrentJobName();
    request.touchDir = oracle_paths::touchDir();
    request.hasProvisionEntries = provisionOptions_.size() != 0;
    request.restoredMountmaps = restoredMountmaps_;
    if (request.optype == MOUNT && request.movement == INBAND && request.hasProvisionEntries) {
        for (const RestoreEntity& entity : restoreEntities_) {
            if (!entity.backupPiece)
                continue;
            oracle_config_files::TraceEntity trace;
            trace.appname = entity.appname;
            const std::string sourceSid = entity.backupPiece->getSid();
            // The SID the clone was made under: the SID map may name another one by now.
            trace.newSid = entity.mountedSid;
            if (trace.newSid.empty())
                oracle_restore::getSidFromFile(sourceSid, trace.newSid);
            if (trace.newSid.empty())
                trace.newSid = provisionOptions_.getSubCollection(sourceSid).find("databasesid", "");
            // Without its application the database's own name stands for the old one.
            trace.oldSid = entity.appname;
            for (const auto& app : applications_) {
                if (!app || app->getName() != entity.appname)
                    continue;
                const auto db = std::dynamic_pointer_cast<OracleInstance>(app);
                trace.oldSid = db && !db->getPrimaryName().empty() ? db->getPrimaryName() : app->getName();
                break;
            }
            request.entities.push_back(trace);
        }
    }
    return oracle_config_files::collect(request, configFiles);
}
