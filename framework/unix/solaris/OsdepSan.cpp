// FC HBA ports, the iSCSI initiator and its targets, and the host statistics.
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

using osdep_text::outputLines;

namespace {

const char* const kIscsiadm = "/usr/sbin/iscsiadm ";

// The text two characters after the line's first ":".
std::string afterColon(const std::string& line) {
    const size_t colon = line.find(':');
    return colon == std::string::npos || colon + 2 > line.size() ? std::string() : line.substr(colon + 2);
}

// Runs a command of the iSCSI paths; false when it could not be started (logged).
bool runIscsi(const std::string& cmd, const char* who, int& exitcode, std::string& output) {
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run command %s with error %d", who, cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return false;
    }
    if (exitcode != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Command %s failed with popen exitcode %d error %d", who,
                cmd.c_str(), exitcode, 0);
    return true;
}

}  // namespace

int OsdepVdsManager::queryFcHbaPorts(std::vector<HBAPort>& ports) {
    const std::string cmd = "fcinfo hba-port  2>/dev/null |grep WWN ";
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return FC_PORTS_FAILED;
    }
    std::string port, node;
    for (const std::string& line : outputLines(output)) {
        if (line.find("Port WWN") != std::string::npos) {
            port = afterColon(line);
            continue;
        }
        if (line.find("Node WWN") != std::string::npos && !port.empty()) node = afterColon(line);
        if (!port.empty() && !node.empty()) {
            ports.emplace_back(node, port, HBAPort::ONLINE);
            port.clear();
            node.clear();
        }
    }
    return 0;
}

int OsdepVdsManager::queryIscsiAdapters(std::vector<IscsiAdapter>& adapters) {
    const std::string cmd = std::string(kIscsiadm) + "list initiator-node  2>/dev/null | grep 'Initiator node name'";
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return ISCSI_ADM_FAILED;
    }
    for (const std::string& line : outputLines(output))
        if (line.find("Initiator node name") != std::string::npos) adapters.emplace_back(afterColon(line), "", 0);
    return 0;
}

int OsdepVdsManager::queryConnectorStats() {
    const char* const who = "queryConnectorStats";
    UnixUtils& u = UnixUtils::instance();
    int exitcode = 0;
    std::string output;
    // The agent's own processes: this one, and the watchdog that forked it, which runs the
    // very same command line. Nothing is picked by a name another program could carry.
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const std::string ps = "ps -o pid= -o args= -p " + self + "," + parent;
    if (u.runPopenCmd(ps, exitcode, output) != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to execute command: %s to get the PIDs", who,
                ps.c_str());
        return 0;
    }
    std::map<std::string, std::string> argsOf;
    for (const std::string& line : outputLines(output)) {
        const size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        const size_t e = line.find(' ', b);
        const std::string pid = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        const size_t a = e == std::string::npos ? std::string::npos : line.find_first_not_of(' ', e);
        argsOf[pid] = a == std::string::npos ? std::string() : line.substr(a);
    }
    std::string pids;
    if (argsOf.count(self) != 0) {
        pids = self;
        if (parent != self && parent != "1" && argsOf.count(parent) != 0 && argsOf[parent] == argsOf[self])
            pids = parent + "," + self;
    }
    if (!pids.empty()) {
        const std::string prstat = "prstat -p " + EscapeHelper::shellQuote(pids) + " 1 1";
        output.clear();
        if (u.runPopenCmd(prstat, exitcode, output) != 0 || exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to execute command: %s to get the Connector Statistics", who, prstat.c_str());
            return 0;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Connector Statistics - %s", output.c_str());
    }
    output.clear();
    const char* const host = "prstat -t 1 1";
    if (u.runPopenCmd(host, exitcode, output) != 0 || exitcode != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to execute command: %s to get the Host Statistics",
                who, host);
    else
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Host Statistics - %s", output.c_str());
    return 0;
}

// --- iSCSI targets

int OsdepVdsManager::LogonIscsiTarget(const std::string& strTarget, const std::string& strTargetPortal, bool logoff) {
    // One at a time: a log-off that finds no address left switches discovery off for the
    // whole initiator, which would log out a target whose log-on ran meanwhile.
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> g(oneAtATime);
    return logoff ? removeIscsiTarget(strTarget, strTargetPortal) : addIscsiTarget(strTarget, strTargetPortal);
}

int OsdepVdsManager::addIscsiTarget(const std::string& strTarget, const std::string& strPortal) {
    std::string ip, port, tag;
    getIscsiPortalInfo(strPortal, ip, port, tag);
    const int known = checkIscsiDiscoveryTarget(ip, port);
    if (known == ISCSI_ADM_FAILED) return known;
    if (known != 0) {
        const std::string cmd = std::string(kIscsiadm) + "add discovery-address " +
                                EscapeHelper::shellQuote(ip + ":" + port) + " >/dev/null 2>&1 ";
        int exitcode = 0;
        std::string output;
        if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "addIscsiTarget: Failed to run command %s with error %d",
                    cmd.c_str(), UnixUtils::POPEN_FAILED);
            return ISCSI_ADM_FAILED;
        }
        if (exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "addIscsiTarget: Failed to add iSCSI target %s error %d",
                    strPortal.c_str(), exitcode);
            return ISCSI_ADM_FAILED;
        }
    }
    return checkIscsiTargetOnline(strTarget);
}

int OsdepVdsManager::checkIscsiDiscoveryTarget(const std::string& portalIP, const std::string& portalPort) {
    const std::string address = portalIP + ":" + portalPort;
    const std::string cmd =
        std::string(kIscsiadm) + "list discovery-address " + EscapeHelper::shellQuote(address) + " 2>/dev/null";
    int exitcode = 0;
    std::string output;
    if (!runIscsi(cmd, "checkIscsiDiscoveryTarget", exitcode, output)) return ISCSI_ADM_FAILED;
    for (const std::string& line : outputLines(output))
        if (line.find("Discovery Address") != std::string::npos && afterColon(line) == address) return 0;
    return -1;
}

int OsdepVdsManager::checkIscsiTargetOnline(const std::string& strTarget) {
    const std::string cmd = std::string(kIscsiadm) + "list target " + EscapeHelper::shellQuote(strTarget) +
                            " 2>/dev/null | grep 'Connections'";
    int exitcode = 0;
    std::string output;
    if (!runIscsi(cmd, "checkIscsiTargetOnline", exitcode, output)) return ISCSI_ADM_FAILED;
    for (const std::string& line : outputLines(output)) {
        if (line.find("Connections") == std::string::npos) continue;
        if (std::strtol(afterColon(line).c_str(), nullptr, 10) > 0) {
            configureIscsidevices();
            return 0;
        }
        break;
    }
    return modifyInitiatorDigest();
}

int OsdepVdsManager::modifyInitiatorDigest() {
    const char* const who = "modifyInitiatorDigest";
    const std::string list =
        std::string(kIscsiadm) + "list initiator-node 2>/dev/null | egrep \"Header Digest|Data Digest\"";
    int exitcode = 0;
    std::string output;
    if (!runIscsi(list, who, exitcode, output)) return ISCSI_ADM_FAILED;
    bool header = false, data = false;
    for (const std::string& line : outputLines(output)) {
        const size_t slash = line.find('/');
        const bool crc = slash != std::string::npos && line.substr(slash + 1) == "CRC32";
        if (line.find("Header Digest") != std::string::npos)
            header = crc;
        else if (line.find("Data Digest") != std::string::npos)
            data = crc;
    }
    const auto modify = [&](const char* value) {
        std::string cmd = std::string(kIscsiadm) + "modify initiator-node ";
        if (header) cmd += std::string("-h ") + value + " ";
        if (data) cmd += std::string("-d ") + value + " ";
        cmd += "2>/dev/null";
        std::string out;
        return runIscsi(cmd, who, exitcode, out);
    };
    if ((header || data) && !modify("none")) return ISCSI_ADM_FAILED;
    enableIscsiTargetDiscovery();
    if ((header || data) && !modify("CRC32")) return ISCSI_ADM_FAILED;
    return 0;
}

void OsdepVdsManager::enableIscsiTargetDiscovery() {
    int exitcode = 0;
    std::string output;
    runIscsi(std::string(kIscsiadm) + "modify discovery --sendtargets enable >/dev/null 2>&1",
             "enableIscsiTargetDiscovery", exitcode, output);
    configureIscsidevices();
}

void OsdepVdsManager::configureIscsidevices() {
    int exitcode = 0;
    std::string output;
    runIscsi("/usr/sbin/devfsadm -i iscsi >/dev/null 2>&1", "configureIscsidevices", exitcode, output);
}

int OsdepVdsManager::removeIscsiTarget(const std::string& /*strTarget*/, const std::string& strPortal) {
    const char* const who = "removeIscsiTarget";
    UnixUtils& u = UnixUtils::instance();
    std::string ip, port, tag;
    getIscsiPortalInfo(strPortal, ip, port, tag);
    const std::string remove = std::string(kIscsiadm) + "remove discovery-address " +
                               EscapeHelper::shellQuote(ip + ":" + port) + " 2>&1";
    int exitcode = 0;
    std::string output;
    const int rc = u.runPopenCmd(remove, exitcode, output);
    const bool removed = rc == 0 && exitcode == 0;
    if (!removed) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to remove iSCSI target %s. err %d exitcode %d Output %s", who, ip.c_str(), rc, exitcode, output.c_str());
        // An address that was never there is gone all the same. One still listed (a LUN
        // behind it in use), or one we cannot look for, is no logoff: told it was, the
        // appliance would take the target away from under its users.
        // iscsiadm matches the address itself: a port spelled "03260" is listed as
        // 3260, so any address it lists for ours is ours.
        const std::string own = std::string(kIscsiadm) + "list discovery-address " +
                                EscapeHelper::shellQuote(ip + ":" + port) + " 2>/dev/null";
        output.clear();
        if (!runIscsi(own, who, exitcode, output) || output.find("Discovery Address") != std::string::npos)
            return ISCSI_ADM_FAILED;
    }
    // SendTargets serves every array: off only once no discovery address is left, as a
    // listing that ran to its end says (a failed one says nothing of the others).
    output.clear();
    if (u.runPopenCmd(std::string(kIscsiadm) + "list discovery-address 2>/dev/null", exitcode, output) == 0 &&
        exitcode == 0 && output.find("Discovery Address") == std::string::npos) {
        output.clear();
        u.runPopenCmd(std::string(kIscsiadm) + "modify discovery --sendtargets disable 2>&1", exitcode, output);
        if (!output.empty()) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Output : %s", who, output.c_str());
    }
    if (removed) u.runPopenCmd("devfsadm -Cv >/dev/null 2>&1", exitcode);
    return 0;
}
