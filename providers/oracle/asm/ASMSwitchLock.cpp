// Marker files of ASM switches and of ASM use on this host.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {


// An unreadable file reads as no words.
std::vector<std::string> words(const std::string& path)
{
    std::string text, word;
    OracleUtil::getConfigFileContent(path, text);
    std::istringstream in(text);
    std::vector<std::string> all;
    while (in >> word)
        all.push_back(word);
    return all;
}

}  // namespace

std::string ASMManager::switchLockPath(const std::string& diskgroup)
{
    return oracle_paths::touchDir() + OracleUtil::getPathSeparator() + "." + asm_probes::lowerCase(diskgroup) +
           "_switch.conf";
}

std::string ASMManager::indicationPath() { return oracle_paths::touchDir() + "/.asmindication"; }

int ASMManager::checkDGSwitchStatus(const std::string& diskgroup, bool& inSwitch, bool& removalAllowed) const
{
    const std::string path = switchLockPath(diskgroup);
    inSwitch = OracleUtil::isFileExists(path);
    if (!inSwitch)
        return 0;
    removalAllowed = false;
    for (const std::string& word : words(path)) {
        const std::string w = asm_probes::lowerCase(word);
        if ((w.find("unmap") != std::string::npos || w.find("kdr_managed_switch") != std::string::npos) &&
            w.find("yes") != std::string::npos) {
            removalAllowed = true;
            break;
        }
    }
    return 0;
}

bool ASMManager::usedInSwitch(const std::string& diskgroup) const
{
    bool inSwitch = false, removal = false;
    checkDGSwitchStatus(diskgroup, inSwitch, removal);
    return inSwitch;
}

int ASMManager::unsetUnmapFlag(const std::string& diskgroup) const
{
    static const char* const fn = "unsetUnmapFlag";
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::isFileExists(path)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to find switch lock file for diskgroup %s\n", fn,
                diskgroup);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: overwrite switch lock file for diskgroup %s\n", fn,
            diskgroup);
    // Replaced whole or not at all: a lock cut short (a full disk) would keep the disks
    // from ever being removed, and a caller told so can try again.
    static const std::string text = "DB_SWITCH=YES\nDB_REBALANCE=YES\nUNMAP=YES\nKDR_MANAGED_SWITCH=YES\n";
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot rewrite switch lock file %s\n", fn, path);
        return -1;
    }
    struct stat was;
    bool ok = ::fchmod(fd, ::stat(path.c_str(), &was) == 0 ? (was.st_mode & 0777) : 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot rewrite switch lock file %s\n", fn, path);
        return -1;
    }
    return 0;
}

bool ASMManager::isundoSwitch(const std::string& diskgroup) const
{
    static const char* const fn = "isundoSwitch";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: checking switch file exists or not for diskgroup %s \n", fn,
            diskgroup);
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::isFileExists(path))
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: switch file exists for diskgroup %s \n", fn, diskgroup);
    for (const std::string& word : words(path)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: lock string %s\n", fn, word);
        if (asm_probes::lowerCase(word) == "db_rebalance=no") {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: DB_REBALANCE not performed, undoSwitch operation\n",
                    fn);
            return true;
        }
    }
    return false;
}

void ASMManager::deleteSwitchLock(const std::string& diskgroup) const
{
    static const char* const fn = "deleteSwitchLock";
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::isFileExists(path))
        return;
    bool deletable = false;
    for (const std::string& word : words(path)) {
        const std::string w = asm_probes::lowerCase(word);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: lock string %s\n", fn, w);
        if (w.find("db_rebalance") == std::string::npos)
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: DB_REBALANCE %s\n", fn, w);
        if (w.find("no") != std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: DB_REBALANCE=NO %s\n", fn, w);
            deletable = true;
            break;
        }
    }
    if (deletable) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: deleting lock file %s\n", fn, path);
        OracleUtil::deletefile(path);
    }
}

bool ASMManager::hasASMIndication() const
{
    if (OracleUtil::isFileExists(indicationPath()))
        return true;
    if (!isASMInstanceRunning() && !hasASMIndicationFromOratab())
        return false;
    setASMIndication();
    return true;
}

bool ASMManager::hasASMIndicationFromOratab()
{
    const std::string oratab = asm_probes::oratabPath();
    if (oratab.empty())
        return false;
    std::ifstream in(oratab);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 4, "+ASM") == 0)
            return true;
    return false;
}

void ASMManager::setASMIndication()
{
    if (OracleUtil::isFileExists(indicationPath()))
        return;
    if (!OracleUtil::prepareDirectory(oracle_paths::touchDir())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create kdr touch directory\n",
                "setASMIndication");
        return;
    }
    std::ofstream out(indicationPath(), std::ios::app);
}
