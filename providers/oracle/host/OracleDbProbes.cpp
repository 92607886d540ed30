// Whether a database runs, who owns it, its SQL*Plus release and its cluster nodes.

#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

#include <sstream>

using namespace oracle_probes;

namespace {

std::string q(const std::string& value) { return ShellUtil::quote(value); }

int agentShell(const std::string& cmd, std::string& out)
{
    out.clear();
    return ShellUtil::executeShell(cmd, out, 0, true);
}

std::string homeOf(const std::string& dbname)
{
    std::string home;
    OracleDiscover().getOracleHome(dbname, home);
    return home;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// ps names either an account or, for one without a name, its number.
bool plausibleUser(const std::string& user)
{
    return OracleUtil::isValidOsUserName(user) || OracleUtil::isNumberStr(user);
}

// The environment of a home and of database sid for the home's own tools.
std::string homeEnvironment(const std::string& home, const std::string& sid, bool withBase)
{
    return (withBase ? bourneBase(home) : std::string()) + "ORACLE_HOME=" + q(home) + ";" + "export ORACLE_HOME;" +
           bourneNls(home) + "PATH=$ORACLE_HOME/bin:$PATH;" + "export PATH;" + "LD_LIBRARY_PATH_64=$ORACLE_HOME/lib" +
           ";" + "export LD_LIBRARY_PATH_64" + ";" + "LD_LIBRARY_PATH=$ORACLE_HOME/lib" + ";" +
           "export LD_LIBRARY_PATH" + ";" + "ORACLE_SID=" + q(sid) + ";" + "export ORACLE_SID;";
}

}  // namespace

bool OracleUtil::isDatabaseRunning(const std::string& dbname, const std::string& instname)
{
    if (!isValidOracleName(dbname))
        return false;
    // Only monitors the owner of the database's Oracle software runs: any local user can
    // name a process so, also through that owner's setuid oracle binary.
    const std::string home = homeOf(dbname);
    const std::vector<uid_t> owners = ASMHelper::softwareOwners(home);
    if (!pmonOwners(instname, ASMHelper::Tail::None, owners).empty())
        return true;

    std::string out;
    if (!home.empty()) {
        // The clusterware's view of this node, asked as the home's owner.
        std::string line = bourneBase(home) + "ORACLE_HOME=" + q(home) + ";" + "export ORACLE_HOME;" +
                           bourneNls(home) + "PATH=$ORACLE_HOME/bin:$PATH;" + "export PATH;" +
                           "srvctl status database -d " + q(dbname);
        const std::string host = localHostName();
        // Only the tagged lines are srvctl's: the owner's login profile may print anything.
        if (!host.empty() && runAsHomeOwner(home, line + " | " + kTagEveryLine, out) == 0)
            for (const std::string& answer : taggedLines(out)) {
                std::string instance;
                bool running = false;
                if (instanceOnThisNode(answer, host, instance, running) && running)
                    return true;
            }
    }

    // Any instance of the database, such as PROD2 of PROD.
    return !pmonOwners(dbname, ASMHelper::Tail::Digits, owners, true).empty();
}

std::string OracleUtil::localHostName()
{
    std::string out;
    if (agentShell("hostname", out) != 0)
        return std::string();
    return strings::trim_copy(firstLine(out));
}

bool OracleUtil::isThisNode(const std::string& node, const std::string& hostname)
{
    if (node.empty() || hostname.empty())
        return false;
    return strings::iequals(node, hostname) || strings::iequals(node, hostname.substr(0, hostname.find('.')));
}

bool OracleUtil::instanceOnThisNode(const std::string& line, const std::string& hostname, std::string& instance,
                                    bool& running)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    // Instance <name> is [not] running on node <node>
    const bool stopped = w.size() == 8 && w[3] == "not";
    const size_t at = stopped ? 4 : 3;
    if (w.size() != at + 4 || w[0] != "Instance" || w[2] != "is" || w[at] != "running" || w[at + 1] != "on" ||
        w[at + 2] != "node" || !isThisNode(w[at + 3], hostname))
        return false;
    instance = w[1];
    running = !stopped;
    return true;
}

std::string OracleUtil::getOracleOsuser(const std::string& sid)
{
    if (!isValidOracleName(sid))
        return "oracle";
    const std::string home = homeOf(sid);
    std::string out;
    std::string user;
    if (!home.empty()) {
        agentShell("ls -ld " + q(home) + " | awk '{print $3}'", out);
        user = firstLine(out);
    }
    if (user.empty()) {
        // The agent runs SQL*Plus as this user: a process any local user named so, also
        // through the owner's setuid oracle binary, names no one. The monitor of the SID
        // itself, else the first of a name that goes on.
        const std::vector<uid_t> owners = ASMHelper::softwareOwners(std::string());
        std::vector<std::string> users = pmonOwners(sid, ASMHelper::Tail::None, owners);
        if (users.empty())
            users = pmonOwners(sid, ASMHelper::Tail::Some, owners);
        if (!users.empty())
            user = users.front();
    }
    if (!plausibleUser(user))
        user.clear();
    if (!user.empty() && (agentShell("id " + q(user), out), out.empty())) {
        const std::string id = user;
        user.clear();
        if (isNumberStr(id)) {
            agentShell((getOS() == "SunOS" ? "nawk" : "awk") + std::string(" -v val=") + id +
                           " -F \":\" '$3==val{print $1}' /etc/passwd",
                       out);
            user = firstLine(out);
            if (!user.empty() && (!isValidOsUserName(user) || (agentShell("id " + q(user), out), out.empty())))
                user.clear();
        }
    }
    return user.empty() ? "oracle" : user;
}

namespace {

// What the tool of home prints for dbname (none: no ORACLE_SID of a database); empty on
// failure, which is logged.
std::string toolOutputOfHome(const char* fn, const std::string& home, const std::string& dbname, bool withBase,
                             const std::string& tool, bool version)
{
    if (home.empty() || !OracleUtil::isFileExists(home) || (!dbname.empty() && !OracleUtil::isValidOracleName(dbname)))
        return std::string();
    std::string out;
    // Each line of the tool's answer tagged, apart from what the owner's login profile prints.
    const bool failed = runAsHomeOwner(home, homeEnvironment(home, dbname, withBase) + tool + " | " + kTagEveryLine,
                                       out) != 0;
    if (!failed) {
        std::string answer;
        for (const std::string& line : taggedLines(out))
            answer += (answer.empty() ? "" : "\n") + line;
        // Trimmed as a plain run's output is: the third word of the "Version" line that
        // follows the banner from 18c on is none, and leaves an empty line.
        out = strings::trim_copy(answer);
    }
    if (version) {
        if (failed) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s Oracle sqlplus version for %s, %s\n", fn, dbname, out);
            out.clear();
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Oracle sqlplus version %s, %s\n", fn, dbname, out);
    } else {
        if (failed) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s Oracle RAC member host details for %s, %s\n", fn,
                    dbname, out);
            out.clear();
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Oracle RAC member host details %s, %s\n", fn, dbname,
                out);
    }
    return out;
}

// The same for the home the discovery knows for dbname.
std::string homeToolOutput(const char* fn, const std::string& dbname, bool withBase, const std::string& tool,
                           bool version)
{
    if (!OracleUtil::isValidOracleName(dbname))
        return std::string();
    return toolOutputOfHome(fn, homeOf(dbname), dbname, withBase, tool, version);
}

const char* const kSqlplusVersion = "sqlplus -version | awk 'NF' | awk '{print $3}'";

}  // namespace

std::string OracleUtil::getSqlplusClientVersion(const std::string& dbname)
{
    return homeToolOutput("getSqlplusClientVersion", dbname, false, kSqlplusVersion, true);
}

std::string OracleUtil::getSqlplusClientVersionOfHome(const std::string& home, const std::string& sid)
{
    return toolOutputOfHome("getSqlplusClientVersion", home, sid, false, kSqlplusVersion, true);
}

std::string OracleUtil::getRacMemberDetails(const std::string& dbname)
{
    return homeToolOutput("getRacMemberDetails", dbname, true,
                          "srvctl status database -d " + q(dbname) + " | awk '{print $NF}'", false);
}
