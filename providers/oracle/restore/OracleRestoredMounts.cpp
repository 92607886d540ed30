#include "providers/oracle/restore/OracleRestoredMounts.h"

#include <set>
#include <sstream>

#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace oracle_restore {

namespace {

// The text from start to the first end character after it, or to the end of the line;
// empty when start lies beyond the line.
std::string valueAt(const std::string& line, size_t start, char end)
{
    if (start >= line.size())
        return std::string();
    const size_t stop = line.find(end, start);
    return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// The value of the parameter named by key (".name=") in line, which starts one
// character (the opening quote) after the key; empty when the line does not hold it.
bool parameterValue(const std::string& line, const std::string& key, char end, std::string& value)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return false;
    value = valueAt(line, at + key.size() + 1, end);
    return true;
}

}  // namespace

int gatherRestoredMountpoints(const std::vector<std::shared_ptr<RestoreVolumeSet>>& volumeSets, bool useASM,
                              const std::string& multiRestoreOpname, const std::string& mountType,
                              std::vector<std::string>& mountpoints, MountMap& mountmaps, AppMounts& appMounts)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: gatherRestoredMountpoints.start\n");
    mountpoints.clear();
    appMounts.clear();
    int result = -1;
    const bool reprovisionOnASM = useASM && strings::iequals(multiRestoreOpname, "reprovision");
    const bool logMount = strings::iequals(mountType, "log");
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets) {
        if (!set)
            continue;
        std::vector<RestoreVolumeMetadataMap> pairs;
        result = set->fetchRestoreVolumeMetadataMaps(pairs);
        if (result != 0)
            continue;
        for (const RestoreVolumeMetadataMap& pair : pairs) {
            const VolumeDetails current = pair.getCurrentVolMeta();
            const VolumeDetails saved = pair.getSavedVolMeta();
            const bool asm_ = current.getLvmType() == "asm";
            const std::string restored = asm_ ? current.getVgName() : current.getMountPoint();
            const std::string backedUp = asm_ ? saved.getVgName() : saved.getMountPoint();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: gatherRestoredMountpoints.get mountpoint %s\n", restored);
            if (reprovisionOnASM && restored.find('/') != std::string::npos &&
                !OracleUtil::isFileExists(restored + "/archivelog"))
                continue;
            mountpoints.push_back(restored);
            mountmaps.emplace(backedUp, restored);
            std::string app = set->getUuid();
            if (logMount) {
                const size_t cut = app.rfind('_');
                if (cut != std::string::npos)
                    app.erase(cut);
            }
            appMounts[app].push_back(restored);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: gatherRestoredMountpoints.add mountpoint %s for app %s\n", restored, app);
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: gatherRestoredMountpoints.complete\n");
    return result;
}

void getRestoredMountpoints(const AppMounts& appMounts, const std::string& app, std::vector<std::string>& rmp)
{
    rmp.clear();
    auto it = appMounts.find(app);
    if (it != appMounts.end())
        rmp = it->second;
}

void renameDiskgroups(const MountMap& mountmaps, std::string& text)
{
    // One pass: a restored name can be another group's backup-time name, and renaming it
    // again would point the files at the wrong copy.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool renamed = false;
        if (text[i] == '+') {
            for (const auto& entry : mountmaps) {
                const std::string from = strings::toUpper(entry.first);
                const size_t end = i + 1 + from.size();
                if (end < text.size() && (text[end] == '/' || text[end] == '\'') &&
                    text.compare(i + 1, from.size(), from) == 0) {
                    out += "+" + strings::toUpper(entry.second);
                    i = end;
                    renamed = true;
                    break;
                }
            }
        }
        if (!renamed)
            out += text[i++];
    }
    text = out;
}

std::string savedParameterFile(const std::string& configloc, const std::string& oldsid)
{
    if (!OracleUtil::isValidOracleName(configloc) || !OracleUtil::isValidOracleName(oldsid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: configuration folder %s or SID %s is not a plain name; no parameter file read\n",
                configloc, oldsid);
        return std::string();
    }
    return oracle_paths::touchDir() + "/" + configloc + "/" + oldsid + "__backup.ora";
}

// The saved parameter file's text: the touch folder of a database is its owner's, so the file
// is read through a descriptor of that folder, never through a link put at its name.
std::string savedParameterText(const std::string& path)
{
    std::string name, text;
    kdrtree::Fd dir(path.empty() ? -1 : trusted_path::openParent(path, name, false));
    if (dir.IsValid() && !kdrtree::readFileAt(dir, name, text))
        text.clear();
    return text;
}

int fetchOldDbName(const std::string& configloc, const std::string& oldsid, std::string& olddbname)
{
    const std::string path = savedParameterFile(configloc, oldsid);
    olddbname.clear();
    std::istringstream in(savedParameterText(path));
    static const std::string key = ".db_name=";
    std::string line;
    while (in && std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        size_t start = at + key.size();
        if (start < line.size() && line[start] == '\'')
            ++start;
        olddbname = valueAt(line, start, '\'');
        break;
    }
    if (!olddbname.empty())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find old dbname from %s\n", "fetchOldDbName", path);
    return kMountParametersNotFound;
}

int fetchDestinationPaths(const MountMap& mountmaps, const std::string& configloc, const std::string& oldsid,
                          std::string& controlfiledest, std::string& createfiledest, std::string& recoveryfiledest,
                          const std::string& datadg)
{
    const std::string path = savedParameterFile(configloc, oldsid);
    controlfiledest.clear();
    createfiledest.clear();
    recoveryfiledest.clear();
    std::istringstream in(savedParameterText(path));
    std::string line;
    while (in && std::getline(in, line)) {
        if (!controlfiledest.empty() && !createfiledest.empty() && !recoveryfiledest.empty())
            break;
        if (controlfiledest.empty() && parameterValue(line, ".control_files=", '/', controlfiledest))
            continue;
        if (createfiledest.empty()) {
            if (parameterValue(line, ".db_create_file_dest=", '\'', createfiledest))
                continue;
            if (!datadg.empty())
                createfiledest = datadg;
        }
        if (recoveryfiledest.empty())
            parameterValue(line, ".db_recovery_file_dest=", '\'', recoveryfiledest);
    }
    const struct {
        const std::string& value;
        const char* message;
    } checks[] = {
        {controlfiledest, "%s: Failed to find control files path from %s\n"},
        {createfiledest, "%s: Failed to find create file destination path from %s\n"},
        {recoveryfiledest, "%s: Failed to find recovery file destination path from %s\n"},
    };
    for (const auto& check : checks) {
        if (check.value.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, check.message, "fetchDestinationPaths", path);
            return kMountParametersNotFound;
        }
    }
    std::set<const std::string*> renamed;  // each value once, as in the rename rule
    for (const auto& entry : mountmaps) {
        const std::string from = "+" + strings::toUpper(entry.first);
        for (std::string* dest : {&controlfiledest, &createfiledest, &recoveryfiledest})
            if (renamed.count(dest) == 0 && *dest == from) {
                *dest = "+" + strings::toUpper(entry.second);
                renamed.insert(dest);
            }
    }
    return 0;
}

int fetchSpfilePath(const MountMap& mountmaps, const std::string& oldsid, const std::string& newsid,
                    std::string& spfilepath)
{
    if (spfilepath.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find Spfile path from backup metadata for %s\n",
                "fetchSpfilePath", oldsid);
        return kMountParametersNotFound;
    }
    renameDiskgroups(mountmaps, spfilepath);
    // Only the last component: a folder may hold the same text.
    const size_t slash = spfilepath.rfind('/');
    spfilepath = (slash == std::string::npos ? std::string() : spfilepath.substr(0, slash + 1)) + "spfile" + newsid +
                 ".ora";
    return 0;
}

}  // namespace oracle_restore
