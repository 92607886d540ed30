// What the host shows of its Oracle homes and instances: oratab, the hint file, the
// pmon processes and their homes, the listeners, the clusterware.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "agentutils/ConnectorConfig.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/TreeFiles.h"
#include "qrn/common/utils/TrustedPath.h"

namespace {

// The order counts, since getOratab takes the first path that exists. The list is a static inside
// the function, so setOratabCandidates replaces it for every OracleDiscover object at once.
std::vector<std::string>& oratabCandidates()
{
    static std::vector<std::string> paths{"/etc/oratab", "/var/opt/oratab", "/var/opt/oracle/oratab"};
    return paths;
}

std::string q(const std::string& word) { return ShellUtil::quote(word); }

// The result is emptied first, so a string used for an earlier command cannot carry its old output
// into this one.
int shell(const std::string& cmd, std::string& result)
{
    result.clear();
    return ShellUtil::executeShell(cmd, result, 0, true);
}

using oracle_runs::allDigits;
std::vector<std::string> wordsOf(const std::string& text) { return oracle_runs::words(text); }

// Three characters, "_pmon_" and the instance: ora_pmon_orcl, asm_pmon_+ASM.
bool isMonitorCommand(const std::string& command, const std::string& instance)
{
    // The 9 is the three leading characters plus the six of "_pmon_": for orcl the command must
    // have 13 characters, so ora_pmon_orcl2 with 14 fails. The size test also comes first because
    // compare throws when its start lies beyond the end of a short command.
    return command.size() == 9 + instance.size() && command.compare(3, 6, "_pmon_") == 0 &&
           command.compare(9, std::string::npos, instance) == 0;
}

}  // namespace

void OracleDiscover::setOratabCandidates(const std::vector<std::string>& paths) { oratabCandidates() = paths; }

namespace {

// Every folder above a root-owned home is root's too and no one else may rename in it (a
// sticky folder keeps root's entries root's), as a Grid installation leaves the path.
bool rootOwnedAbove(const std::string& home)
{
    // Walks up one folder at a time: for /u01/app/grid it looks at /u01/app, then /u01, and stops
    // before "/" itself. lstat is used, so a link in the path is not taken for a folder.
    for (size_t slash = home.rfind('/'); slash != std::string::npos && slash > 0; slash = home.rfind('/', slash - 1)) {
        struct stat up;
        const std::string folder = home.substr(0, slash);
        if (::lstat(folder.c_str(), &up) != 0 || !S_ISDIR(up.st_mode) || up.st_uid != 0 ||
            ((up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0))
            return false;
    }
    return true;
}

}  // namespace

// Accepts two layouts: a home whose folder, bin and oracle program share one owner other than
// root, or a home folder owned by root with the software owned by someone else. The owner reported
// is that of bin/oracle, and it is set only when the result is true.
bool OracleDiscover::trustedHomeOwner(const std::string& home, uid_t& owner)
{
    char resolved[PATH_MAX];
    // The path must already be in its resolved form: a relative path, a link on the way, ".." or a
    // trailing slash makes it differ from what realpath returns, so "/u01/db/" is refused where
    // "/u01/db" passes.
    if (home.empty() || home[0] != '/' || !::realpath(home.c_str(), resolved) || home != resolved)
        return false;
    struct stat st, bin, oracle;
    // Neither the home nor its bin may be writable by group or others, so a mode of 0755 passes
    // and 0775 does not.
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (::lstat((home + "/bin").c_str(), &bin) != 0 || !S_ISDIR(bin.st_mode) ||
        (bin.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (::lstat((home + "/bin/oracle").c_str(), &oracle) != 0 || S_ISDIR(oracle.st_mode) || oracle.st_uid == 0)
        return false;
    if (st.st_uid == 0) {
        // A Grid home: root's up to and including the home, the software its owner's.
        if ((bin.st_uid != 0 && bin.st_uid != oracle.st_uid) || !rootOwnedAbove(home))
            return false;
    } else if (bin.st_uid != st.st_uid || oracle.st_uid != st.st_uid) {
        // Outside the Grid layout a single account has to own all three, otherwise there is no one
        // owner to report.
        return false;
    }
    owner = oracle.st_uid;
    return true;
}

bool OracleDiscover::isTrustedHome(const std::string& home, const std::string& pid)
{
    uid_t owner = 0;
    if (!trustedHomeOwner(home, owner))
        return false;
    // Without a pid only the folder is judged, which is what a stopped database needs. With one,
    // the process must also belong to the home's owner.
    if (pid.empty())
        return true;
    struct stat proc;
    // The /proc entry of a process belongs to the user it runs as, and stat fails once the process
    // has ended, which counts as not trusted. The digit test keeps other text out of the path.
    return allDigits(pid) && ::stat(("/proc/" + pid).c_str(), &proc) == 0 && proc.st_uid == owner;
}

// The filter is pasted into the shell line as it stands, so a caller has to quote any name it puts
// there.
int OracleDiscover::listProcesses(const std::string& filter, std::string& result) const
{
    return shell("ps -f " + oracle_probes::zoneOption(" -e ") + filter, result);
}

int OracleDiscover::executeCommand(const std::string& crshome, const std::string& cmds, std::string& result) const
{
    // The home's bin goes to the front of PATH, so a bare crsctl or srvctl in cmds is looked for
    // there first. cmds is shell text and is not quoted here, which leaves quoting to the caller.
    // An empty home gives 1 and runs nothing.
    if (crshome.empty())
        return 1;
    // Oracle's tools run as the owner of the home they come from, never as root.
    const std::string line = oracle_probes::bourneBase(crshome) + "ORACLE_HOME=" + q(crshome) + ";" +
                             "export ORACLE_HOME;" + oracle_probes::bourneNls(crshome) + "PATH=$ORACLE_HOME/bin:$PATH" +
                             ";" + "export PATH;" + cmds;
    return oracle_probes::runAsHomeOwner(crshome, line, result);
}

bool OracleDiscover::isFileExists(const std::string& name) const { return OracleUtil::isFileExists(name); }

namespace {

// The text of the oratab: its folder may be the Oracle user's (/var/opt/oracle), so a link
// is followed only out of a folder root alone may change; read through one descriptor.
std::string oratabText(const std::string& path)
{
    std::string name, text;
    const kdrtree::Fd dir(trusted_path::openParent(path, name, true));
    // A read that fails is logged and becomes empty text, so callers go on as if the oratab had no
    // entries and get no error code.
    if (!dir.IsValid() || !kdrtree::readFileAt(dir, name, text)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "oratab %s cannot be read as a plain file: %s\n", path,
                std::strerror(errno));
        text.clear();
    }
    return text;
}

// The lines of the oratab that are not comments.
std::vector<std::string> oratabLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(oratabText(path));
    // Only a "#" in the first column marks a comment. Blank lines are kept, and the callers drop
    // what has no colon or no absolute path.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 1, "#") != 0)
            lines.push_back(line);
    return lines;
}

}  // namespace

// Returns 0 with the path of the first candidate that exists, or 1 with the argument left as it
// was.
int OracleDiscover::getOratab(std::string& oratab) const
{
    for (const std::string& path : oratabCandidates()) {
        if (isFileExists(path)) {
            oratab = path;
            return 0;
        }
    }
    return 1;
}

// No configured hint file and a configured one that does not exist look the same to the caller:
// both give 1.
int OracleDiscover::getOratabHintFile(std::string& oratabHint) const
{
    std::string path;
    KeldoraSingleton<ConnectorConfig>::ref().get(ConnectorConfig::ORATAB_HINTFILE, path);
    if (path.empty() || !isFileExists(path))
        return 1;
    oratabHint = path;
    return 0;
}

// An entry has exactly three fields, database, instance and home, and wanted picks which of the
// first two goes into other. With wanted 1, "orcl:orcl1:/u01/db" gives orcl1 and the home /u01/db.
// The first entry of that shape wins.
int OracleDiscover::hintEntry(const std::string& grep, int wanted, std::string& oraHome, std::string& other) const
{
    std::string hint;
    if (getOratabHintFile(hint) != 0)
        return 1;
    std::string out;
    const int rc = shell("cat " + q(hint) + " | grep -v '^#' | " + grep, out);
    for (const std::string& entry : wordsOf(out)) {
        const std::vector<std::string> f = fieldsOf(entry, ":");
        if (f.size() == 3) {
            other = strings::trim_copy(f[wanted]);
            oraHome = strings::trim_copy(f[2]);
            return 0;
        }
    }
    // Reached when no entry has three fields. Both outputs are then untouched and the shell's own
    // code is returned, so a caller should look at the home as well as at the code.
    return rc;
}

int OracleDiscover::getDetailsFromOratabHintFileInstance(const std::string& instname, std::string& oraHome,
                                                         std::string& dbname) const
{
    if (!OracleUtil::isValidOracleName(instname))
        return -1;
    // The colon on either side ties the match to a whole field, so orcl1 does not find an entry
    // for orcl11. This lookup respects case.
    return hintEntry("grep " + q(":" + EscapeHelper::regexLiteral(instname) + ":"), 0, oraHome, dbname);
}

int OracleDiscover::getDetailsFromOratabHintFileDB(const std::string& dbname, std::string& oraHome,
                                                   std::string& instname) const
{
    if (!OracleUtil::isValidOracleName(dbname))
        return -1;
    // The database is the first field, so the pattern is tied to the start of the line and to the
    // colon that follows. Case is ignored here, unlike in the lookup by instance.
    return hintEntry("grep -i " + q("^" + EscapeHelper::regexLiteral(dbname) + ":"), 1, oraHome, instname);
}

int OracleDiscover::getRunningInstances(std::string& instances) const
{
    // Takes the last word of each line and drops its first two parts at the underscores. Cutting
    // from the third part to the end keeps names that contain one themselves: ora_pmon_orcl_1
    // gives orcl_1. An ASM monitor starts with asm_ and is not listed.
    return listProcesses("| grep ora_pmon | grep -vw grep | awk '{print $NF}' | cut -d'_' -f 3-", instances);
}

// Returns 1 for an empty name and -1 for one that is not a valid Oracle name. A 0 only says that
// the listing worked: with an empty pid the instance is down, so callers test the pid too.
int OracleDiscover::getPidFromRunningInstace(const std::string& instance, std::string& pid) const
{
    if (instance.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Instance value empty %s\n", "getPidFromRunningInstace",
                instance);
        return 1;
    }
    if (!OracleUtil::isValidOracleName(instance))
        return -1;
    pid.clear();
    std::string out;
    // The last command is cat: a listing without the monitor is an instance that is down.
    const int rc = listProcesses("| grep -w " + q("..._pmon_" + EscapeHelper::regexLiteral(instance)) +
                                     " | grep -vw grep | grep -vw strings | cat",
                                 out);
    if (rc != 0)
        return rc;
    // Only a process whose whole command is the monitor's name is a monitor: any text can
    // name one in its arguments. Any local user can also start a process under that name;
    // of several, the first that works in a home its owner owns is the instance's.
    std::vector<std::string> pids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = wordsOf(line);
        // The grep above only narrows the listing, and this test decides. In the listing of ps -f
        // the second column is the pid.
        if (w.size() >= 3 && isMonitorCommand(oracle_probes::soleCommand(line), instance) && allDigits(w[1]))
            pids.push_back(w[1]);
    }
    if (pids.empty())
        return 0;
    pid = pids.front();
    // The homes are looked up only when there is a choice to make. If none of the candidates
    // passes, the first pid found stays.
    if (pids.size() > 1) {
        for (const std::string& p : pids) {
            std::string home;
            if (getOracleHomeFromRunningInstancePid(p, home) == 0) {
                pid = p;
                break;
            }
        }
    }
    return 0;
}

// Succeeds only if the folder exists, passes isTrustedHome and belongs to the user the process
// runs as. In all other cases the home comes back empty with 1.
int OracleDiscover::getOracleHomeFromRunningInstancePid(const std::string& pid, std::string& oracleHm) const
{
    oracleHm.clear();
    if (!allDigits(pid))
        return 1;
    // pwdx prints the pid and the working directory, and the monitor is expected to work in a
    // folder directly below its home: from /u01/db/dbs, dirname leaves /u01/db. The pid goes in
    // unquoted because it was just checked to be digits.
    const int rc = shell("dirname `pwdx " + pid + " | awk '{print $NF}'`", oracleHm);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s found ORACLE_HOME (%s) for instance pid %s\n",
            "getOracleHomeFromRunningInstancePid", oracleHm, pid);
    if (rc == 0 && !oracleHm.empty() && isFileExists(oracleHm) && isTrustedHome(oracleHm, pid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s ORACLE_HOME (%s) exists for instance pid %s\n",
                "getOracleHomeFromRunningInstancePid", oracleHm, pid);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s ORACLE_HOME (%s) doesn't exists or not able get from instance pid %s\n",
            "getOracleHomeFromRunningInstancePid", oracleHm, pid);
    // A folder some other account planted is no home to run anything from.
    oracleHm.clear();
    return 1;
}

int OracleDiscover::getOracleHomeFromRunningInstance(const std::string& instance, std::string& oracleHm,
                                                     std::string& pid) const
{
    if (instance.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Instance value empty %s\n",
                "getOracleHomeFromRunningInstance", instance);
        return 1;
    }
    const int rc = getPidFromRunningInstace(instance, pid);
    // For an instance that is down this returns 0 with an empty pid and leaves oracleHm as the
    // caller passed it, so the code alone does not show that a home was found.
    if (rc == 0 && !pid.empty())
        return getOracleHomeFromRunningInstancePid(pid, oracleHm);
    return rc;
}

// Returns 0 in every case, also when the listing fails, so an empty set is the only sign that no
// listener was found. Being a set, it holds the home of several listeners once.
int OracleDiscover::getListenerOracleHomes(std::set<std::string>& listenerHomes) const
{
    std::string out;
    if (listProcesses("| grep -i listener | grep -v grep", out) != 0 || out.empty())
        return 0;
    // The listener's own program, <home>/bin/tnslsnr: the listing holds whole command lines,
    // and a listener's log lives under a diag/tnslsnr folder too.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::string w = oracle_probes::programOf(line);
        const size_t slash = w.rfind('/');
        if (slash == std::string::npos || w.compare(slash + 1, std::string::npos, "tnslsnr") != 0)
            continue;
        // Two cuts at the last slash lead from the program to its home: /u01/grid/bin/tnslsnr
        // becomes /u01/grid/bin, then /u01/grid. A program at /bin/tnslsnr leaves nothing and is
        // skipped.
        std::string home = w.substr(0, w.rfind('/'));
        home = home.substr(0, home.rfind('/'));
        if (home.empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, listener home %s\n", "getListenerOracleHomes", home);
        listenerHomes.insert(home);
    }
    return 0;
}

namespace {

// Whether a line of listing is a clusterware daemon of home: a process of root or of the
// home's owner started as one of the home's bin/...d.bin. Any text can name a home and a
// daemon in its arguments, and one home's path can begin another's.
bool runsDaemonOf(const std::string& listing, const std::string& home)
{
    // The owner is needed to judge the processes below, so a home that fails trustedHomeOwner has
    // no daemon here, whatever the listing shows.
    uid_t owner = 0;
    if (!OracleDiscover::trustedHomeOwner(home, owner))
        return false;
    const std::string bin = home + "/bin/";
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::string program = oracle_probes::programOf(line);
        const std::vector<std::string> w = wordsOf(line);
        // The program must lie directly in the home's bin and have at least one character before
        // "d.bin", hence the 6. For /u01/grid, /u01/grid/bin/ocssd.bin passes, while a program in
        // a folder below bin does not.
        if (program.compare(0, bin.size(), bin) != 0 || program.find('/', bin.size()) != std::string::npos ||
            program.size() < bin.size() + 6 || program.compare(program.size() - 5, 5, "d.bin") != 0 || w.size() < 2 ||
            !allDigits(w[1]))
            continue;
        struct stat proc;
        if (::stat(("/proc/" + w[1]).c_str(), &proc) == 0 && (proc.st_uid == 0 || proc.st_uid == owner))
            return true;
    }
    return false;
}

}  // namespace

// Tries the home of the ASM instance first, then the only listener home, then the listener home
// that runs a clusterware daemon. With several listener homes and no daemon it returns 0 and finds
// nothing, so callers check the string as well as the code.
int OracleDiscover::getCRSHome(std::string& crshome) const
{
    getOracleHome("+ASM", crshome);
    if (!crshome.empty())
        return 0;
    std::set<std::string> homes;
    getListenerOracleHomes(homes);
    if (homes.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s, can not find listener home \n", "getCRSHome");
        return 1;
    }
    // A single listener home is taken without looking for a daemon, so what comes back need not be
    // a clusterware home. isCRSExists is the check for that.
    if (homes.size() == 1) {
        crshome = *homes.begin();
        return 0;
    }
    // The set is sorted, so if several homes qualify, the first by path is chosen.
    for (const std::string& home : homes) {
        std::string out;
        // A literal ".bin", and no grep lines: "19d/bin/tnslsnr" and the listing's own
        // shell, which names both, are no clusterware daemon.
        if (listProcesses("| grep 'd\\.bin' | grep " + q(EscapeHelper::regexLiteral(home)) + " | grep -v grep", out) == 0 &&
            runsDaemonOf(out, home)) {
            crshome = home;
            break;
        }
    }
    return 0;
}

bool OracleDiscover::isCRSExists(const std::string& crshome) const
{
    if (crshome.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s, CRS HOME is empty \n", "isCRSExists");
        return false;
    }
    std::string result;
    // Only the exit status of crsctl decides, and what it prints is dropped. Each call runs the
    // tool as the home's owner.
    return executeCommand(crshome, "crsctl check cluster", result) == 0;
}

// Asks four sources in turn: getCRSHome, the "+ASM" line of the oratab, the running monitor, and
// last the kdr_asmhome file in the log folder. Only the lack of an oratab gives 1, and the last
// two sources are then not asked. A 0 can still come with an empty home.
int OracleDiscover::getASMOracleHome(std::string& asmHome) const
{
    // Of several listener homes none may run the clusterware: that finds no home, and the
    // oratab is asked as when there is none.
    if (getCRSHome(asmHome) == 0 && !asmHome.empty())
        return 0;
    std::string oratab;
    if (getOratab(oratab) != 0)
        return 1;
    std::istringstream in(oratabText(oratab));
    for (std::string line; std::getline(in, line);) {
        // The match ignores case and covers numbered instances too: "+ASM1:/u01/grid:N" gives
        // /u01/grid. The first such line ends the search even if it has no second field.
        if (boost::algorithm::istarts_with(line, "+ASM")) {
            const std::vector<std::string> f = fieldsOf(line, ":");
            if (f.size() > 1)
                asmHome = f[1];
            break;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ASM_HOME=%s\n", asmHome);
    const std::string kept = std::string(oracle_paths::logDir()) + "/kdr_asmhome";
    // A 19c grid host's oratab often has no "+ASM" line: the running monitor tells it.
    if (asmHome.empty())
        asmHome = ASMHelper::homeOfMonitor();
    // Only the first line of the file counts, and it is read only when every earlier source came
    // up empty.
    if (asmHome.empty() && isFileExists(kept)) {
        std::ifstream file(kept);
        std::string first;
        if (std::getline(file, first))
            asmHome = first;
    }
    return 0;
}

// The user is the owner of the database's home, from the third column of ls -ld. No home or a
// failed command gives an empty string.
std::string OracleDiscover::getOracleUser(const std::string& dbname) const
{
    std::string home, out;
    getOracleHome(dbname, home);
    if (home.empty() || shell("ls -ld " + q(home) + " | awk '{print $3}'", out) != 0)
        return std::string();
    return out;
}

// The version is emptied at the start, so it never holds an old value. No known home gives 0 with
// an empty version, and -1 means that sqlplus ran but no tagged banner line came back.
int OracleDiscover::getSqlplusVersion(const std::string& sid, const std::string&, std::string& version) const
{
    std::string home;
    getOracleHome(sid, home);
    version.clear();
    // Without a home there is no sqlplus of the database's own to ask.
    if (home.empty())
        return 0;
    // What the owner's login profile prints comes before the tagged banner line.
    const std::string line = "ORACLE_HOME=" + q(home) + "\nexport ORACLE_HOME\n" + q(home) + "/bin/sqlplus -version | " +
                             oracle_probes::kVersionBannerFilter;
    std::string out;
    const int rc = oracle_probes::runAsHomeOwner(home, line, out);
    if (rc != 0)
        return rc;
    if (!oracle_probes::taggedValue(out, version)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no SQL*Plus banner in %s\n", "getSqlplusVersion", out);
        return -1;
    }
    return 0;
}

// Runs cmd in the clusterware home and, if that yields no tagged line, again in the database's own
// home. cmd has to put the tag in front of each line it wants kept. value is written only when the
// last run returned 0.
int OracleDiscover::srvctlValue(const std::string& crshome, const std::string& dbname, const std::string& cmd,
                                std::string& value) const
{
    if (!OracleUtil::isValidOracleName(dbname))
        return -1;
    // Only the tagged lines are srvctl's: whatever the owner's login profile prints is not.
    auto tagged = [](const std::string& text) {
        static const std::string tag = "KDR_SEPARATOR_TAG=";
        std::istringstream in(text);
        std::string lines;
        // Each kept line loses its tag and outer blanks, and several are joined with newlines:
        // "KDR_SEPARATOR_TAG= orcl" becomes "orcl".
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, tag.size(), tag) == 0)
                lines += (lines.empty() ? "" : "\n") + strings::trim_copy(line.substr(tag.size()));
        return lines;
    };
    std::string out;
    int rc = executeCommand(crshome, cmd, out);
    out = tagged(out);
    // Empty output, not the exit code, triggers the second try: the commands passed in end in awk,
    // and a pipeline reports the status of its last command, which hides a srvctl that failed.
    if (out.empty()) {
        std::string home;
        getOracleHome(dbname, home);
        if (!home.empty()) {
            rc = executeCommand(home, cmd, out);
            out = tagged(out);
        }
    }
    if (rc == 0)
        value = out;
    return rc;
}

// Collects the instances srvctl reports for this node, one per line. If srvctl fails, instname
// keeps the caller's value, because it is cleared only after that check. If no line matches this
// host, the result is 0 with an empty name.
int OracleDiscover::getInstanceName(const std::string& crshome, const std::string& dbname,
                                    std::string& instname) const
{
    std::string lines;
    const int rc = srvctlValue(crshome, dbname,
                               "srvctl status database -d " + q(dbname) + " | awk '{print \"KDR_SEPARATOR_TAG=\" $0}'",
                               lines);
    if (rc != 0)
        return rc;
    const std::string host = OracleUtil::localHostName();
    instname.clear();
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        std::string instance;
        bool running = false;
        // Only the return value decides whether a name is taken; the running flag is not looked at
        // here.
        if (OracleUtil::instanceOnThisNode(line, host, instance, running))
            instname += (instname.empty() ? "" : "\n") + instance;
    }
    return 0;
}

namespace {

// Tags the value behind the last ": " of each line that contains field: "Database unique name:
// orcl" becomes "KDR_SEPARATOR_TAG=orcl". field stands inside single quotes, so it must not
// contain one.
std::string configLine(const std::string& dbname, const char* field)
{
    return "srvctl config database -d " + q(dbname) + " | grep '" + field +
           "' | awk -F': ' '{print \"KDR_SEPARATOR_TAG=\" $NF}'";
}

}  // namespace

int OracleDiscover::getDBUniqueName(const std::string& crshome, const std::string& dbname,
                                    std::string& dbuniqname) const
{
    return srvctlValue(crshome, dbname, configLine(dbname, "Database unique name:"), dbuniqname);
}

int OracleDiscover::getSpfilePath(const std::string& crshome, const std::string& dbname,
                                  std::string& spfilepath) const
{
    return srvctlValue(crshome, dbname, configLine(dbname, "Spfile:"), spfilepath);
}

int OracleDiscover::getDBType(const std::string& crshome, const std::string& dbname, std::string& dbtype) const
{
    return srvctlValue(crshome, dbname, configLine(dbname, "Type:"), dbtype);
}

// Splits one comma-separated srvctl value and appends the names to whatever the vector already
// holds. Empty parts are skipped, so "DATA,,FRA" adds two names. The instances flag changes only
// the log text.
int OracleDiscover::srvctlList(const std::string& crshome, const std::string& dbname, const char* field,
                               bool instances, std::vector<std::string>& names) const
{
    const char* fn = instances ? "getInstances" : "getDiskgroups";
    std::string out;
    const int rc = srvctlValue(crshome, dbname, configLine(dbname, field), out);
    if (rc != 0)
        return rc;
    if (instances)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, instances for database %s: %s\n", fn, dbname, out);
    else
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, diskgroups used by database %s: %s\n", fn, dbname, out);
    for (const std::string& name : fieldsOf(out, ",")) {
        if (name.empty())
            continue;
        if (instances)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, adding instance %s\n", fn, name);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, adding diskgroup %s\n", fn, name);
        names.push_back(name);
    }
    return rc;
}

int OracleDiscover::getInstances(const std::string& crshome, const std::string& dbname,
                                 std::vector<std::string>& instances) const
{
    // The label stops before the colon so that it fits both "Database instance:" and "Database
    // instances:".
    return srvctlList(crshome, dbname, "Database instance", true, instances);
}

int OracleDiscover::getDiskgroups(const std::string& crshome, const std::string& dbname,
                                  std::vector<std::string>& dgs) const
{
    return srvctlList(crshome, dbname, "Disk Groups:", false, dgs);
}

namespace {

// The first field of each entry (a line with a ":"), but the ASM instances'.
std::string oratabSids(const std::string& oratab)
{
    std::string out;
    for (const std::string& line : oratabLines(oratab)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string sid = line.substr(0, colon);
        // The test ignores case and looks anywhere in the name, so "+ASM", "+ASM1" and "+asm2" are
        // all left out.
        if (boost::algorithm::icontains(sid, "+ASM"))
            continue;
        out += (out.empty() ? "" : "\n") + sid;
    }
    return out;
}

}  // namespace

// Appends the oratab names to result without clearing it. The first one gets no newline in front,
// so the caller should pass an empty string. A host without an oratab gives 0 and adds nothing.
int OracleDiscover::discover(std::string& result) const
{
    std::string oratab;
    if (getOratab(oratab) != 0)
        return 0;
    bool first = true;
    for (const std::string& w : wordsOf(oratabSids(oratab))) {
        if (w == "*")
            continue;
        result += (first ? "" : "\n") + w;
        first = false;
    }
    return 0;
}

// Gathers names from the clusterware, then the oratab, then the running instances, and returns 0
// whatever fails on the way. The later two steps skip names already in the vector, including those
// the caller put there. Names are stored in lower case, and the comparison in known relies on
// that.
int OracleDiscover::discover(std::vector<std::string>& databases) const
{
    const char* fn = "discover";
    auto known = [&databases](const std::string& name) {
        for (const std::string& d : databases)
            if (d == name)
                return true;
        return false;
    };
    std::string crshome, out;
    if (getCRSHome(crshome) == 0 && !crshome.empty() &&
        executeCommand(crshome, std::string("crsctl stat res -t | /usr/xpg4/bin/grep -Fi '.db' | ") +
                                    oracle_probes::kTagEveryLine,
                       out) == 0) {
        std::string answer;
        for (const std::string& line : oracle_probes::taggedLines(out))
            answer += line + "\n";
        for (const std::string& w : wordsOf(answer)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, database crs name %s\n", fn, w);
            const size_t first = w.find('.'), last = w.rfind('.');
            // Keeps what lies between the first and the last dot: in ora.orcl.db these are at 3
            // and 8, so four characters from position 4 give orcl. A word without a dot is kept
            // whole.
            const std::string name = boost::algorithm::to_lower_copy(
                first == std::string::npos ? w : w.substr(first + 1, last - first - 1));
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, database name %s\n", fn, name);
            if (!name.empty())
                databases.push_back(name);
        }
    }
    std::string oratab;
    if (getOratab(oratab) == 0) {
        for (const std::string& sid : wordsOf(oratabSids(oratab))) {
            if (sid == "*")
                continue;
            const std::string low = boost::algorithm::to_lower_copy(sid);
            if (known(low)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, %s already been discovered via crs\n", fn, sid);
                continue;
            }
            std::string home, inst;
            getOracleHome(sid, home);
            if (home.empty())
                continue;
            getInstanceName(home, sid, inst);
            // The oratab entry is added only if srvctl names no instance of it on this node. One
            // that is passed over here can still be added by the next step if it is running.
            if (inst.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, adding database %s\n", fn, sid);
                databases.push_back(low);
            }
        }
    }
    std::string running;
    if (getRunningInstances(running) == 0) {
        for (const std::string& inst : wordsOf(running)) {
            const std::string low = boost::algorithm::to_lower_copy(inst);
            if (known(low)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s already been discovered via crs or oratab\n",
                        fn, inst);
                continue;
            }
            // The full login, with the home the instance runs from.
            std::string home, pid, name;
            getOracleHomeFromRunningInstance(inst, home, pid);
            OracleMgrAccessor accessor;
            // An instance is added only if it answers the query and its database has the same
            // name, whatever the case. An instance orcl1 of a database ORCL is therefore not
            // listed as a database orcl1.
            if (accessor.executeSqlQuery(osLogin(low, inst, home),
                                         "select NAME from v\\\\\\$database", name) == 0 &&
                oracle_runs::answered("select NAME", 0, name) &&
                boost::algorithm::iequals(strings::trim_copy(name), low)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "%s: Adding database %s to the list of discovered databases\n", fn, low);
                databases.push_back(low);
            }
        }
    }
    return 0;
}

int OracleDiscover::discoverAllOracleHomes(std::vector<std::string>& oraHomesList) const
{
    std::string oratab;
    if (getOratab(oratab) != 0)
        return 0;
    // The second field of each line but the ASM instances', once each, sorted.
    std::set<std::string> seconds;
    for (const std::string& line : oratabLines(oratab)) {
        if (boost::algorithm::istarts_with(line, "+ASM"))
            continue;
        const size_t colon = line.find(':');
        // For "orcl:/u01/db:N" the colons are at 4 and 12, so seven characters from position 5
        // give /u01/db. Without a second colon the count becomes huge and substr takes the rest of
        // the line. A line with no colon goes in whole and is sorted out below.
        seconds.insert(colon == std::string::npos ? line : line.substr(colon + 1, line.find(':', colon + 1) - colon - 1));
    }
    std::string out;
    for (const std::string& second : seconds)
        out += second + "\n";
    for (const std::string& w : wordsOf(out)) {
        const std::string home = strings::trim_copy(w);
        // Only absolute paths are kept, which drops words left over from lines that are not real
        // entries.
        if (!home.empty() && home[0] == '/')
            oraHomesList.push_back(home);
    }
    return 0;
}

// Returns the first home that passes isTrustedHome: the oratab's for the instance, then the
// oratab's for the database, then the recorded one. No pid is passed, as a stopped database has no
// process to compare. An empty string means that none qualified.
std::string OracleDiscover::getHomeOfStoppedDatabase(const std::string& dbname, const std::string& instname,
                                                     const std::string& recorded) const
{
    const char* fn = "getHomeOfStoppedDatabase";
    // The host's own registry first: it names the home the instance starts from.
    std::vector<std::string> sids;
    if (!instname.empty())
        sids.push_back(instname);
    if (!dbname.empty() && dbname != instname)
        sids.push_back(dbname);
    std::string oratab;
    if (!sids.empty() && getOratab(oratab) == 0) {
        std::map<std::string, std::string> homes;
        const std::string text = oratabText(oratab);
        // emplace does not overwrite, so for a name listed twice the first entry of the oratab
        // counts.
        for (const auto& entry : ASMHelper::oratabEntriesOf(text))
            homes.emplace(strings::trim_copy(entry.first), strings::trim_copy(entry.second));
        for (const std::string& sid : sids) {
            const auto found = homes.find(sid);
            if (found == homes.end())
                continue;
            // A home that fails the check does not end the search: it is logged, and the next name
            // or the recorded home is tried.
            if (isTrustedHome(found->second)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: oracle home of %s from %s: %s", fn, sid, oratab,
                        found->second);
                return found->second;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: oracle home %s of %s in %s is not a trusted home", fn,
                    found->second, sid, oratab);
        }
    }
    if (recorded.empty())
        return std::string();
    if (!isTrustedHome(recorded)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: recorded oracle home %s of %s is not a trusted home", fn,
                recorded, dbname);
        return std::string();
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: oracle home of %s as the backup recorded it: %s", fn, dbname,
            recorded);
    return recorded;
}

// Keeps one "database:home" record per database in kdroratab. It returns 0 in every case, also
// when the input is refused or the write fails, so the caller cannot tell whether the file
// changed.
int OracleDiscover::updateKdrOratab(const std::string& dbname, const std::string& orahome) const
{
    const char* fn = "updateKdrOratab";
    if (dbname.empty() || orahome.empty())
        return 0;
    // A line break in the home would start a second record in this line-based file.
    if (!OracleUtil::isValidOracleName(dbname) || orahome.find_first_of("\n\r") != std::string::npos)
        return 0;
    const std::string record = dbname + ":" + orahome;
    const std::string path = oracle_paths::installDir() + "/kdr_scripts/kdroratab";
    std::string text;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // lstat does not follow links, so a link or a folder at this path is left alone.
        if (!S_ISREG(st.st_mode))
            return 0;
        std::ifstream in(path);
        bool replaced = false;
        for (std::string line; std::getline(in, line);) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s processing ORACLE_HOME entry %s\n", fn, line);
            // The colon is part of the comparison, so orcl does not replace the record of orcl2.
            // Other lines are copied over unchanged.
            if (line.compare(0, dbname.size() + 1, dbname + ":") == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s replacing %s with %s\n", fn, line, record);
                line = record;
                replaced = true;
            }
            text += line + "\n";
        }
        if (!replaced)
            text += record + "\n";
    } else {
        // A new file starts with a record that has no newline. The next update still reads it as a
        // line and adds the newline then.
        text = record;
    }
    // Written beside and renamed over, so a failed write leaves the old file whole.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL makes the open fail if anything has this name, so the leftover of an interrupted run
    // has to be unlinked first or no later update would succeed.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0)
        return 0;
    // A short write counts as a failure, and so does an error from close, which can be the first
    // to report data that did not reach the disk.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    // The umask can remove bits from the mode given to open, so chmod sets it again before the
    // rename makes the file visible. If any step fails, the temporary file is removed and the old
    // one stays.
    if (!written || !closed || ::chmod(temp.c_str(), 0755) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
    return 0;
}
