// The member hosts of a clustered database and its instance names, from the cluster's
// configuration.

#include <sstream>

#include "framework/src/entity/Host.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

std::string ASMManager::racMemberNodes(const std::string& database)
{
    return OracleUtil::getRacMemberDetails(database);
}

void ASMManager::localHost(std::string& name, std::string& ip)
{
    Host host;
    host.discoverHostDetails();
    name = host.getHostname();
    ip = host.getPrimaryIP();
}

int ASMManager::getMemberHostDetails(const std::string& database, std::list<MemberHostDetails>& hosts)
{
    static const char* const fn = "getMemberHostDetails";
    const std::string nodes = racMemberNodes(database);
    if (nodes.find_first_not_of(" \t\r\n") == std::string::npos)
        return 0;
    std::string hostname, ip;
    localHost(hostname, ip);
    const size_t dot = hostname.find('.');
    std::string domain;
    if (dot != std::string::npos) {
        domain = hostname.substr(dot + 1);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: host domain %s \n", fn, domain);
    }
    std::istringstream words(nodes);
    std::string node;
    while (words >> node) {
        // Only the node of exactly this host's name: node1 is not the host node10.
        if (OracleUtil::isThisNode(node, hostname)) {
            hosts.emplace_back(node, ip);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: set current node %s with ip %s \n", fn, hostname, ip);
            continue;
        }
        // The name is the Oracle owner's srvctl output and dig runs as root: what is not a
        // host name ("-f FILE", "+opt", "@server", a shell word) could be an option of dig.
        if (!OracleUtil::isValidHostName(node) || (!domain.empty() && !OracleUtil::isValidHostName(domain))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: left out a node name that is not a host name: %s\n",
                    fn, node);
            continue;
        }
        std::string out;
        if (runAsRoot("dig +short " + ShellUtil::quote(node + "." + domain), out) != 0)
            continue;
        // The addresses only, one a line: an alias answer names its target first.
        std::istringstream lines(out);
        std::string line, ips;
        while (std::getline(lines, line)) {
            ShellUtil::trim(line);
            if (OracleUtil::isIpAddress(line))
                ips += (ips.empty() ? "" : "\n") + line;
        }
        if (!ips.empty())
            hosts.emplace_back(node, ips);
    }
    return 0;
}

int ASMManager::getMembers(const std::string& database, std::vector<std::string>& instances)
{
    static const char* const fn = "getMembers";
    if (getASMHome().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: ASM_HOME can not be determined\n", fn);
        return 5158;
    }
    std::string result;
    const int rc = executeASMCmd("srvctl config database -d " + ShellUtil::quote(database) +
                                     " | grep \"Database instances\" | tr -s \":\" | cut -d\":\" -f2",
                                 result, false, false);
    if (rc != 0)
        return rc;
    std::istringstream pieces(result);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        if (piece.empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: adding Oracle instance %s\n", fn, piece);
        instances.push_back(piece);
    }
    return rc;
}
