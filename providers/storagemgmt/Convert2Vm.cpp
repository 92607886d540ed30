// The physical-to-virtual conversion steps: data-disk migration and the record of the
// conversion, the source-layout re-creation, and the clean-up that points the Oracle
// network files and the hosts file at the host's new name and address.

#include <sys/stat.h>

#include <ace/OS_NS_unistd.h>

#include <fstream>
#include <sstream>

#include "framework/src/JobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/storagemgmt/DiskSyncer.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/QRNLogger.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace {
const int kErrMigrate = 5906;
const int kErrOpenConfig = 5313;
const int kErrLayout = 5095;
const int kErrCleanup = 5594;
// What updateOraFiles answers for a network file refused: a link, or not a plain file of
// the home's owner.
const int kOraFileRefused = 2;
// What it answers for a home without a "network/admin" folder.
const int kNoNetworkFiles = 1;
const char* const kHosts = "/etc/hosts";

void logOpenFailure(const char* step, const std::string& path) {
    const std::string error = LastError().str();
    KeldoraSingleton<QRNLogger>::ref().logMsgFmt(QRNLOG_WARN, "%s: Failed to open %s - %s", step, path, error);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open %s - %s", step, path, error);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The platform's oratab, looked for where Oracle discovery looks (Solaris keeps it in
// /var/opt/oracle); empty when the host has none.
std::string oratabPath() {
    for (const char* path : {"/etc/oratab", "/var/opt/oratab", "/var/opt/oracle/oratab"})
        if (fileExists(path)) return path;
    return std::string();
}

// The lines of a text file; false when it cannot be opened.
bool readLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

bool isBlankOrComment(const std::string& line) {
    const std::string trimmed = strings::trim_copy(line);
    return trimmed.empty() || trimmed[0] == '#';
}

XmlCommand* textElement(const std::string& name, const std::string& value) { return new XmlCommand(name, value); }
}  // namespace

int StorageMgmtService::convert2Vm_Impl(std::shared_ptr<ExecutionResult>, const std::string& mountMap,
                                        const std::string& targetPlatform, const std::string& sourceType,
                                        const std::string& applianceIp, const std::string& reposBaseUrl,
                                        const std::string& opaqueOptions, const std::string& diskMaps) {
    static const char* const kStep = "convert2Vm_Impl";
    XmlCommandPtr disks(XmlCommand::deserialize(diskMaps));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "diskMaps: %s", diskMaps);
    XmlCommandPtr mounts(XmlCommand::deserialize(mountMap));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "mountMap: %s", mountMap);

    std::string migrated = "false";
    if (diskMaps.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Skipping Data Disk Migration", kStep);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Invoking Data Disk Migration", kStep);
        migrated = "true";
        SmartDiskSyncer syncer(targetPlatform, sourceType, ExecutionResult(), getSessionContext(), diskMaps);
        if (syncer.migrateDisks(mounts.get(), disks.get(), "") != 0) return kErrMigrate;
    }

    XmlCommand config("configuration", 0u);
    config.addChild(textElement("target_cloud", targetPlatform));
    config.addChild(textElement("protection_type", sourceType));
    config.addChild(textElement("appliance_ip", applianceIp));
    config.addChild(textElement("repos_base_url", reposBaseUrl));
    config.addChild(textElement("opaque_options", opaqueOptions));
    config.addChild(textElement("migratevm", migrated));
    XmlCommand* mappings = new XmlCommand("volume_mappings", 0u);
    if (mounts) {
        for (XmlCommand* app = mounts->findChild("app"); app; app = mounts->findNext()) {
            for (XmlCommand* vol = app->findChild("vol"); vol; vol = app->findNext()) {
                XmlCommand* mapping = new XmlCommand("mapping", 0u);
                mapping->addAttr("source_mount", vol->optValue("backedupmountpoint", ""));
                mapping->addAttr("current_mount", vol->optValue("mountedmountpoint", ""));
                mapping->addAttr("source_device", vol->optValue("backedupvolumeid", ""));
                mapping->addAttr("current_device", vol->optValue("mountedvolumeid", ""));
                const std::string subvolume = vol->optValue("subvolume", "");
                if (!subvolume.empty()) mapping->addAttr("subvolume", subvolume);
                mappings->addChild(mapping);
            }
        }
    }
    config.addChild(mappings);
    lastConversionXml_ = config.serialize(false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Xml %s", lastConversionXml_);
    return 0;
}

int StorageMgmtService::createLayout2Vm_Impl(std::shared_ptr<ExecutionResult>, const std::string& layoutXmlPath,
                                             std::string& diskMaps, bool createallFsLayout) {
    static const char* const kStep = "createLayout2Vm_Impl";
    std::ifstream in(layoutXmlPath, std::ios::binary);
    if (!in) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open file: %s, error %s", kStep, layoutXmlPath,
                LastError().str());
        return kErrOpenConfig;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string layout = text.str();
    // The layout may describe the source host in detail: its size goes to the log, not
    // its text.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s (%Q bytes)", kStep, layoutXmlPath,
            static_cast<uint64_t>(layout.size()));
    if (vdsManager().createSourceHostLayout(layout, diskMaps, createallFsLayout) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create soure host layout on target host");
        return kErrLayout;
    }
    return 0;
}

int StorageMgmtService::convert2VmCleanup_Impl(std::shared_ptr<ExecutionResult>, const std::string& targetPlatform,
                                               const std::string& sourceType, const std::string&) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "StorageMgmtService::convert2VmCleanup_Impl");
    int rc = handleOracle(targetPlatform, sourceType);
    if (rc == 0) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to handle oracle, err - %d", rc);
    // A network file refused as unsafe is not a clean-up done: the home kept its old host.
    if (rc == kOraFileRefused) return kErrOpenConfig;
    // The host has Oracle homes that were not adapted: the step did not do its work.
    return kErrCleanup;
}

int StorageMgmtService::handleOracle(const std::string&, const std::string&) {
    char name[257] = {0};
    if (ACE_OS::hostname(name, 256) != 0) return 1;
    const std::string hostName(name);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "hostname %s", hostName);
    JobSession* session = getSessionContext();
    const std::string ipAddress = session ? session->getLocalIPAddr() : std::string();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ipaddress %s", ipAddress);
    const std::string oratab = oratabPath();
    for (const std::string& path : {oratab, std::string(kHosts)}) {
        if (path.empty() || !fileExists(path)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s file does not exist, skipping oracle",
                    path.empty() ? "oratab" : path);
            return 0;
        }
    }
    int rc = updateHostsFile(hostName, ipAddress);
    if (rc != 0) return rc;
    std::map<std::string, bool> homes;
    std::map<std::string, std::vector<std::string>> active;
    std::map<std::string, std::vector<std::string>> inactive;
    rc = getOracleHomes(homes, active, inactive, oratab);
    if (rc != 0) return rc;
    // Every home is adapted that can be; a refusal is reported once all were tried.
    int refused = 0;
    for (const auto& home : homes) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing oracle home %s for active = %s", home.first,
                home.second ? "true" : "false");
        rc = updateOraFiles(home.first, hostName, ipAddress);
        if (rc == kNoNetworkFiles)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Oracle home %s has no network/admin folder: nothing to adapt, skipping it", home.first);
        else if (rc != 0 && refused == 0)
            refused = rc;
    }
    if (refused != 0) return refused;
    for (const auto& home : homes) {
        startDatabases(home.first, active[home.first]);
        startListener(home.first);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Changed oracle configuration");
    return 0;
}

int updateHostsFile(const std::string& hostName, const std::string& ipAddress, const std::string& hostsPath) {
    std::vector<std::string> lines;
    if (!readLines(hostsPath, lines)) {
        logOpenFailure("updateHostsFile", hostsPath);
        return 1;
    }
    std::string text;
    bool inserted = false;
    for (const std::string& line : lines) {
        if (isBlankOrComment(line)) {
            text += line + "\n";
            continue;
        }
        if (!inserted) {
            text += ipAddress + "   " + hostName + "\n";
            inserted = true;
        }
        std::vector<std::string> fields;
        StringUtils::split(fields, line, " \t", false);
        bool matches = false;
        std::string others;
        for (size_t i = 1; i < fields.size(); ++i) {
            if (!fields[i].empty() && fields[i][0] == '#') break;
            if (fields[i] == hostName)
                matches = true;
            else if (!fields[i].empty())
                others += " " + fields[i];
        }
        if (!matches) {
            text += line + "\n";
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found /etc/hosts entry matching %s, commenting", hostName);
        text += "# " + line + "\n";
        // A loopback line's other names (localhost) are the loopback's, not the host's
        // aliases: they keep their address, only the host's name moves to the new line.
        const bool loopback = fields[0].compare(0, 4, "127.") == 0 || fields[0] == "::1";
        if (loopback && !others.empty()) {
            const size_t comment = line.find('#');
            text += fields[0] + others + (comment == std::string::npos ? "" : " " + line.substr(comment)) + "\n";
        }
    }
    if (!kdr_fs::replaceFileContents(hostsPath, text)) {
        logOpenFailure("updateHostsFile", hostsPath);
        return 1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Updated hosts file");
    return 0;
}

int getOracleHomes(std::map<std::string, bool>& homes, std::map<std::string, std::vector<std::string>>& activeDbs,
                   std::map<std::string, std::vector<std::string>>& inactiveDbs, const std::string& oratabPath) {
    std::vector<std::string> lines;
    if (!readLines(oratabPath, lines)) {
        logOpenFailure("getOracleHomes", oratabPath);
        return 1;
    }
    for (const std::string& raw : lines) {
        const std::string line = strings::trim_copy(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        StringUtils::split(fields, line, ":", false);
        if (fields.size() != 3) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Invalid line %s", "getOracleHomes", line);
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DB %s, path %s, startup %s", fields[0], fields[1], fields[2]);
        homes[fields[1]] = true;
        if (fields[2] == "Y" || fields[2] == "y") {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding %s to active map list", fields[0]);
            activeDbs[fields[1]].push_back(fields[0]);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding %s to inactive map list", fields[0]);
            inactiveDbs[fields[1]].push_back(fields[0]);
        }
    }
    return 0;
}

namespace {

void logRefused(const std::string& path, const char* why) {
    KeldoraSingleton<QRNLogger>::ref().logMsgFmt(QRNLOG_WARN, "%s: Refusing %s: %s", "updateOraFile", path, why);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Refusing %s: %s", "updateOraFile", path, why);
}

// The file's lines with their HOST fields set to the host's name.
std::string rewrittenOraText(const std::string& original, const std::string& hostName) {
    const std::string newHost = "HOST = " + hostName;
    std::string text;
    std::istringstream in(original);
    for (std::string line; std::getline(in, line);) {
        if (!isBlankOrComment(line)) {
            std::vector<std::string> fields;
            StringUtils::split(fields, strings::trim_copy(line), "()", false);
            if (fields.size() > 2 && strings::trim_copy(fields[1]).compare(0, 7, "ADDRESS") == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found ADDRESS record %s", line);
                for (size_t i = 2; i < fields.size(); ++i) {
                    const std::string field = strings::trim_copy(fields[i]);
                    if (field.compare(0, 4, "HOST") != 0) continue;
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Replacing %s with %s", field, newHost);
                    for (size_t at = line.find(field); at != std::string::npos;
                         at = line.find(field, at + newHost.size()))
                        line.replace(at, field.size(), newHost);
                }
            }
        }
        text += line + "\n";
    }
    return text;
}

// Rewrites `name` of the network folder open at `dir`: only a plain file of `owner`, and the
// file read is the file written. 0, 1 (not opened or not written) or kOraFileRefused.
int updateOraFileAt(int dir, const std::string& name, uid_t owner, const std::string& path,
                    const std::string& hostName) {
    const int rc = trusted_path::rewriteFileAt(
        dir, name, [owner](const struct stat& st) { return st.st_uid == owner; },
        [&hostName](std::string& text) {
            text = rewrittenOraText(text, hostName);
            return true;
        });
    if (rc == ELOOP || rc == EPERM) {
        logRefused(path, rc == ELOOP ? "a symbolic link" : "not a plain file of the Oracle home's owner");
        return kOraFileRefused;
    }
    if (rc != 0) {
        errno = rc;
        logOpenFailure("updateOraFile", path);
        return 1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Updated ora file");
    return 0;
}

}  // namespace

int updateOraFiles(const std::string& oracleHome, const std::string& hostName, const std::string&) {
    // The home is its owner's: below it nothing is reached through a link, and only files of
    // the home's owner are rewritten.
    const std::string dir = oracleHome + "/network/admin";
    kdrtree::Tree home;
    const int homeFd = trusted_path::openFolder(oracleHome);
    kdrtree::Fd admin(homeFd >= 0 && home.adopt(homeFd, oracleHome) ? home.openDir("network/admin") : -1);
    if (!admin.IsValid()) {
        // Missing, or something other than a folder there: the home has no network files.
        // A link on the way, or folders renamed while they were walked, is a refusal.
        const int failure = errno;
        const std::string error = LastError().str();
        struct stat st;
        const bool folderOrLink = home.isOpen() && failure != ELOOP &&
                                  home.lstat("network/admin", &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        if (failure != ELOOP && !folderOrLink && (failure == ENOENT || failure == ENOTDIR)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "tnsDir %s, does not exist", dir);
            return 1;
        }
        logRefused(dir, failure == ELOOP ? "a symbolic link on the way"
                        : folderOrLink   ? "changed while it was walked"
                                         : error.c_str());
        return kOraFileRefused;
    }
    const uid_t owner = home.rootStat().st_uid;
    const int tns = updateOraFileAt(admin, "tnsnames.ora", owner, dir + "/tnsnames.ora", hostName);
    const int listener = updateOraFileAt(admin, "listener.ora", owner, dir + "/listener.ora", hostName);
    return tns == kOraFileRefused || listener == kOraFileRefused ? kOraFileRefused : 0;
}

int startDatabases(const std::string& oracleHome, const std::vector<std::string>& databases) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Starting databases for %s", oracleHome);
    for (const std::string& db : databases) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Starting database %s in oracle %s", db, oracleHome);
        startDatabase(oracleHome, db);
    }
    return 0;
}

int startDatabase(const std::string&, const std::string&) { return 0; }

int startListener(const std::string&) { return 0; }
