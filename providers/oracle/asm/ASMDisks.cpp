// Disks under ASM: the disk group in a disk's header, the disk strings ASM scans,
// renaming a disk group by rewriting its disks' headers, and files inside disk groups.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// Written by the agent, read by kfed as the grid user: readable whatever the daemon's umask.
bool writeText(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0644) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
    }
    return ::close(fd) == 0 && ok;
}

std::string renameFolder(const std::string& olddg) { return oracle_paths::touchDir() + "/" + olddg + "/"; }

std::string headerFile(const std::string& olddg, size_t index)
{
    return renameFolder(olddg) + "asmdisk_" + std::to_string(index) + "_" + olddg + "_header.config";
}

}  // namespace

int ASMManager::runKfed(const std::string& command, std::string& output)
{
    // Root runs only a kfed no other account could have replaced.
    if (rootMayRun(getASMHome() + "/bin/kfed"))
        return executeASMCmd(command, output, true, true);
    return executeASMCmdLines(command, output, true);
}

std::string ASMManager::getDeviceDiskgroup(const std::string& disk)
{
    static const char* const fn = "getDeviceDiskgroup";
    if (!OracleUtil::isFileExists(disk)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: asm link %s does not exist", fn, disk);
        return std::string();
    }
    std::string out;
    const int rc = runKfed("kfed read " + ShellUtil::quote(disk), out);
    if (rc != 0 || out.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to determine diskgroup using kfed for device %s with error %d", fn, disk, rc);
        return std::string();
    }
    std::string line;
    if (processShOutput(out, "kfdhdb.grpname", line, true) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to parse kfed command output for finding diskgroup of device %s", fn, disk);
        return std::string();
    }
    const size_t colon = line.find(':');
    const size_t semicolon = line.find(';');
    if (colon == std::string::npos || semicolon == std::string::npos || semicolon < colon) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to parse kfed diskgroup output %s for finding diskgroup of device %s", fn, line, disk);
        return std::string();
    }
    std::string name = line.substr(colon + 1, semicolon - colon - 1);
    ShellUtil::trim(name);
    return name;
}

int ASMManager::getASMDiskstring(const std::string& kind, std::set<std::string>& patterns)
{
    static const char* const fn = "getASMDiskstring";
    if (kind != "parameter" && kind != "profile")
        return 5164;
    std::string result;
    if (executeASMCmd(getasmcmd() + " dsget --" + kind, result, false, false) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get ASM %s diskstring\n", fn, kind);
        return 5164;
    }
    if (result.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s ASM_DISKTRING is empty\n", fn, kind);
        return 5181;
    }
    const size_t colon = result.find(':');
    if (colon == std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Found invalid ASM %s diskstring %s\n", fn, kind,
                result);
        return 5164;
    }
    std::istringstream pieces(result.substr(colon + 1));
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        if (piece.empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: diskstring token %s\n", fn, piece);
        ShellUtil::trim(piece);
        if (!piece.empty())
            patterns.insert(piece);
    }
    if (patterns.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s ASM_DISKTRING is empty\n", fn, kind);
        return 5181;
    }
    return 0;
}

int ASMManager::addDiskstring(const std::string& newds, bool replaceds)
{
    static const char* const fn = "addDiskstring";
    if (isASMInstanceRunning())
        setASMIndication();
    std::set<std::string> parameter;
    int rc = getASMDiskstring("parameter", parameter);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get parameter diskstring\n", fn);
        return rc;
    }
    // The list goes to asmcmd as one quoted word, whatever the patterns hold.
    std::string list;
    bool add = true;
    for (const std::string& pattern : parameter) {
        if (pattern == newds) {
            if (!replaceds) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: string already present. Do not add the string\n",
                        fn);
                add = false;
                break;
            }
            continue;
        }
        list += pattern + ",";
    }
    std::string out;
    if (replaceds) {
        const std::string without = list.empty() ? list : list.substr(0, list.size() - 1);
        if (executeASMCmd(getasmcmd() + " dsset --parameter " + ShellUtil::quote(without), out, false, false) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to set ASM diskstring using parameter setting \n", fn);
    }
    list += newds;
    if (add) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding diskstring %s\n", fn, newds);
        out.clear();
        if (executeASMCmd(getasmcmd() + " dsset --parameter " + ShellUtil::quote(list), out, false, false) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to set ASM diskstring using parameter setting \n", fn);
            return 5164;
        }
    }
    std::set<std::string> profile;
    if (getASMDiskstring("profile", profile) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get profile diskstring, ignoring errors\n", fn);
        return 0;
    }
    if (profile.count(newds) == 0)
        return 0;
    std::string others;
    for (const std::string& pattern : profile)
        if (pattern != newds)
            others += pattern + ",";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Removing %s from profile diskstring\n", fn, newds);
    out.clear();
    if (executeASMCmd(getasmcmd() + " dsset --profile " + ShellUtil::quote(others), out, false, false) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to remove %s from ASM profile diskstring\n", fn,
                newds);
    return 0;
}

void ASMManager::replaceStringValue(const std::string& value, std::string& line)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const size_t semicolon = line.find(" ;", colon);
    if (semicolon == std::string::npos)
        return;
    std::string rest = line.substr(semicolon);
    const size_t eq = rest.find('=');
    if (eq == std::string::npos)
        return;
    rest = rest.substr(0, eq + 1) + std::to_string(value.size());
    line = line.substr(0, colon + 1) + value + rest;
}

void ASMManager::cleanupConfigfile(const std::string& path)
{
    if (OracleUtil::isFileExists(path))
        OracleUtil::deletefile(path);
}

int ASMManager::createASMDeviceConfig(const std::string& device, const std::string& /*diskgroup*/,
                                      const std::string& file)
{
    // Read here and written by the agent: the grid user may not write the folder, and a
    // framed run's markers are no part of the dump.
    std::string dump;
    const int rc = runKfed("kfed read " + ShellUtil::quote(device), dump);
    if (rc != 0)
        return rc == NO_GRID_USER ? NO_GRID_USER : 5154;
    if (dump.empty() || !writeText(file, dump + "\n"))
        return 5154;
    return 0;
}

int ASMManager::modifyASMDeviceConfig(const std::string& file, const std::string& provstr, const std::string& olddg,
                                      const std::string& newdg)
{
    if (!OracleUtil::prepareDirectory(oracle_paths::touchDir()) || !OracleUtil::prepareDirectory(renameFolder(olddg)))
        return 5159;
    const bool twelve = is12cOrHigher();
    const std::string tracker = renameFolder(olddg) + olddg + ".config";
    if (!twelve && !OracleUtil::isFileExists(tracker))
        writeText(tracker, provstr + ";");
    std::ifstream in(file);
    std::string line, text;
    while (std::getline(in, line)) {
        if (line.find(".provstr") != std::string::npos) {
            if (!twelve)
                replaceStringValue(provstr, line);
        } else if (line.find(".grpname") != std::string::npos) {
            replaceStringValue(strings::toUpper(newdg), line);
        }
        text += line + "\n";
    }
    in.close();
    return writeText(file, text) ? 0 : 5155;
}

int ASMManager::mergeASMDeviceConfig(const std::string& device, const std::string& file)
{
    std::string out;
    const int rc = runKfed("kfed merge " + ShellUtil::quote(device) + " text=" + ShellUtil::quote(file), out);
    return rc == 0 ? 0 : 5156;
}

int ASMManager::renameDiskgroup(const std::list<std::string>& devices, const std::string& olddg,
                                const std::string& newdg)
{
    static const char* const fn = "renameDiskgroup";
    if (!validDiskgroupName(olddg))
        return 5159;
    if (!validDiskgroupName(newdg))
        return 5155;
    for (const std::string& device : devices)
        if (!validDevicePath(device))
            return 5154;
    if (!OracleUtil::prepareDirectory(oracle_paths::touchDir()) || !OracleUtil::prepareDirectory(renameFolder(olddg)))
        return 5159;

    // Every header is dumped and kept before any is written, so that a failed merge can
    // put back the headers already rewritten.
    const std::vector<std::string> devs(devices.begin(), devices.end());
    std::vector<std::string> files, originals;
    auto cleanup = [&]() {
        for (const std::string& file : files)
            cleanupConfigfile(file);
        ::rmdir(renameFolder(olddg).c_str());  // stays while the tracker is in it
    };
    int rc = 0;
    for (size_t i = 0; i < devs.size() && rc == 0; ++i) {
        files.push_back(headerFile(olddg, i));
        rc = createASMDeviceConfig(devs[i], olddg, files[i]);
        std::string text;
        if (rc == 0 && (OracleUtil::getConfigFileContent(files[i], text) != 0 || text.empty()))
            rc = 5154;
        originals.push_back(text);
    }
    for (size_t i = 0; i < devs.size() && rc == 0; ++i) {
        rc = modifyASMDeviceConfig(files[i], "kdrdk" + std::to_string(i + 1), olddg, newdg);
        std::string text;
        // A dump without a disk-group line to rewrite would merge the old name back.
        if (rc == 0 && (OracleUtil::getConfigFileContent(files[i], text) != 0 || text == originals[i]))
            rc = 5155;
    }
    for (size_t i = 0; i < devs.size() && rc == 0; ++i) {
        rc = mergeASMDeviceConfig(devs[i], files[i]);
        if (rc == 0)
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: merge of %s failed, restoring the headers merged before\n",
                fn, devs[i]);
        for (size_t j = 0; j < i; ++j)
            if (!writeText(files[j], originals[j]) || mergeASMDeviceConfig(devs[j], files[j]) != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s: failed to restore the header of %s\n", fn,
                        devs[j]);
    }
    cleanup();
    return rc;
}

int ASMManager::isASMDirExist(const std::string& diskgroup, const std::string& sid, const std::string& folder)
{
    const std::string sep = OracleUtil::getPathSeparator();
    std::string result;
    const std::string path = diskgroup + sep + sid + sep + folder;
    // asmcmd prints "ASMCMD-8002: entry ... does not exist" on stderr and may still exit 0:
    // its stderr joins the result, or a missing folder would read as an empty one.
    const std::string toOutput = OracleUtil::isCSH(getUsername()) ? " >& /dev/stdout" : " 2>&1";
    const int rc = executeASMCmd(getasmcmd() + " ls " + ShellUtil::quote(path) + toOutput, result, false, false);
    // The framed words come back run together: "does not exist" reads "doesnotexist".
    return rc != 0 || result.find("not exist") != std::string::npos || result.find("notexist") != std::string::npos ||
                   result.find("ASMCMD-") != std::string::npos
               ? 1
               : 0;
}

int ASMManager::mkASMdir(const std::string& diskgroup, const std::string& dbname, const std::string& folder)
{
    const std::string sep = OracleUtil::getPathSeparator();
    std::string result;
    // The database folder may exist already.
    executeASMCmd(getasmcmd() + " mkdir " + ShellUtil::quote(diskgroup + sep + dbname), result, false, false);
    result.clear();
    return executeASMCmd(getasmcmd() + " mkdir " + ShellUtil::quote(diskgroup + sep + dbname + sep + folder), result,
                         false, false) == 0
               ? 0
               : 5152;
}

int ASMManager::rmFilesFromASMDir(const std::string& folder, const std::string& file)
{
    return rmFilesFromASMDir(folder + OracleUtil::getPathSeparator() + file);
}

int ASMManager::rmFilesFromASMDir(const std::string& path)
{
    std::string result;
    return executeASMCmd(getasmcmd() + " rm -rf " + ShellUtil::quote(path), result, false, false) == 0 ? 0 : 5157;
}

int ASMManager::getASMDirFilecount(const std::string& folder)
{
    std::string result;
    if (executeASMCmd(getasmcmd() + " ls " + ShellUtil::quote(folder) + " | wc -l", result, false, false) != 0)
        return 0;
    const int count = std::atoi(result.c_str());
    if (count == 0 && result.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ASMInstance : getFileCount failed\n");
    return count;
}

int ASMManager::copyASMLogFiles(const std::string& file, const std::string& dest)
{
    std::string result;
    return executeASMCmd(getasmcmd() + " cp " + ShellUtil::quote(file) + " " + ShellUtil::quote(dest), result, false,
                         false);
}
