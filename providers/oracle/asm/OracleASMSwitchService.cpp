// The one-step ASM switch through the installed restore scripts.

#include "providers/oracle/asm/OracleASMSwitchService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {


// Switches a database onto an ASM disk group in one step, by composing a single shell command from
// the stored settings and running an installed restore script. asmSwitch refuses bad node names,
// takes a process-wide mutex, writes the node list, runs the script, and compares the disk group's
// switch lock from before and after to judge whether a failure changed the database.
// executeASMSwitch chooses between this path and the stepwise one. The environment builders serve
// both paths, and errorMsg_ carries the failure text to the caller.
std::mutex& nodeListMutex()
{
    // Built once, on the first call, and shared by all service objects of this process; it does
    // not hold back another process.
    static std::mutex m;
    return m;
}

// " 'value'" for a value that is not empty: an empty one gives no argument.
std::string arg(const std::string& value) { return value.empty() ? std::string() : " " + ShellUtil::quote(value); }

}  // namespace

const char* const OracleASMSwitchService::kScriptDir = "/kdr/kdr_scripts/asmrestore/";

std::string OracleASMSwitchService::nodeConfigPath() { return std::string(kScriptDir) + "asm_node_config.conf"; }

OracleASMSwitchService::OracleASMSwitchService(const std::string& dbname, const std::string& instname,
                                               const std::string& oraclehome, const std::string& oracleuser,
                                               const std::string& griduser, const std::string& diskgroupname,
                                               const std::string& localtarget, const std::string& archivemount,
                                               const std::string& pitrstr, bool standalone,
                                               const std::string& errorMsg,
                                               const std::vector<std::shared_ptr<RACInstance>>& racnodes)
    : dbname_(dbname),
      instname_(instname),
      oraclehome_(oraclehome),
      oracleuser_(oracleuser),
      griduser_(griduser),
      diskgroupname_(diskgroupname),
      localtarget_(localtarget),
      archivemount_(archivemount),
      pitrstr_(pitrstr),
      standalone_(standalone),
      errorMsg_(errorMsg),
      racnodes_(racnodes)
{
}

void OracleASMSwitchService::setenv(const std::string& home, const std::string& sid, const std::string& user,
                                    std::string& cmd) const
{
    // csh knows no VAR=value;export VAR form, so its users get setenv statements, and other users
    // get the Bourne text.
    if (OracleUtil::isCSH(user)) {
        const std::string nls = OracleUtil::getOraNls(home);
        cmd += "setenv ORACLE_SID " + ShellUtil::quote(sid) + ";";
        cmd += "setenv ORACLE_HOME " + ShellUtil::quote(home) + ";";
        if (!nls.empty())
            cmd += "setenv ORA_NLS10 " + ShellUtil::quote(nls) + ";";
        // Left unquoted so that the shell expands it, which works only after ORACLE_HOME has been
        // set above.
        cmd += "setenv PATH ${ORACLE_HOME}/bin:${PATH};";
        cmd += "setenv KDR_MAN_SWITCH true;";
        return;
    }
    bourneEnv(home, sid, cmd);
}

void OracleASMSwitchService::bourneEnv(const std::string& home, const std::string& sid, std::string& cmd) const
{
    const std::string nls = OracleUtil::getOraNls(home);
    cmd += "ORACLE_SID=" + ShellUtil::quote(sid) + ";export ORACLE_SID;";
    cmd += "ORACLE_HOME=" + ShellUtil::quote(home) + ";export ORACLE_HOME;";
    if (!nls.empty())
        cmd += "ORA_NLS10=" + ShellUtil::quote(nls) + ";export ORA_NLS10;";
    cmd += "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
    cmd += "KDR_MAN_SWITCH=true;export KDR_MAN_SWITCH;";
    // An offset of 0 or an empty incarnation counts as not set and leaves its variable out, so the
    // script sees no such name rather than an empty one.
    if (imageLogOffset_ > 0)
        cmd += "imageLogOffset=" + ShellUtil::quote(std::to_string(imageLogOffset_)) + ";export imageLogOffset;";
    if (!incarnation_.empty())
        cmd += "image_incarnation=" + ShellUtil::quote(incarnation_) + ";export image_incarnation;";
}

std::string OracleASMSwitchService::nodeConfigText()
{
    // Sorts the member itself, so getRacnodes shows the new order afterwards. Entries must not be
    // null here; asmSwitch makes sure of that through safeForSwitch first.
    std::stable_sort(racnodes_.begin(), racnodes_.end(), RACInstance::comparator);
    std::string text;
    int k = 0;
    for (const auto& node : racnodes_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s rac-instance %s on %s", "asmSwitch", node->getName(),
                node->getHostname());
        // The break goes before each line but the first, so the text ends without one: hosts a and
        // b give ASM_NODE1:a, a break, ASM_NODE2:b. No nodes give an empty text.
        if (k > 0)
            text += "\n";
        text += "ASM_NODE" + std::to_string(++k) + ":" + node->getHostname();
    }
    return text;
}

bool OracleASMSwitchService::safeForSwitch()
{
    // Host names go into the node list as bare text, where no quoting protects the line format. A
    // null entry is refused like a bad name, while an empty list passes.
    for (const auto& node : racnodes_) {
        if (!node || !OracleUtil::isValidHostName(node->getHostname())) {
            errorMsg_ = "error: unsafe value in node list";
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s\n", "asmSwitch", errorMsg_);
            return false;
        }
    }
    return true;
}

int OracleASMSwitchService::asmSwitch()
{
    if (!safeForSwitch())
        return -1;
    // The scripts run under the agent's own shell, whatever the owner's login shell.
    std::string command;
    bourneEnv(oraclehome_, instname_, command);
    // A local target overrides this choice. Its script takes the word ASM as first argument, ahead
    // of the Oracle home.
    std::string script = std::string(kScriptDir) + (dgnode_ ? "ASMOracleRestoreDG.sh" : "ASMOracleRestore.sh");
    if (!localtarget_.empty())
        script = std::string(kScriptDir) + "SwitchToCopyRestore.sh ASM";
    // The grid user keeps its place even when no discovery has named it yet.
    command += script + arg(oraclehome_) + arg(diskgroupname_) + arg(oracleuser_) + " " + ShellUtil::quote(griduser_) +
               (standalone_ ? " yes" : " no") + arg(localtarget_);
    // The recovery time is handed over only together with an archive mount.
    if (!archivemount_.empty())
        command += arg(archivemount_) + arg(pitrstr_);

    // The script reads the one node list of the host while it runs: the switch of another
    // job waits until this one has ended rather than hand it its own nodes.
    std::unique_lock<std::mutex> turn(nodeListMutex(), std::try_to_lock);
    // The lock is tried first only so that the wait can be logged; lock() then blocks until the
    // other switch is done.
    if (!turn.owns_lock()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: waiting for the switch of another job to end", "asmSwitch");
        turn.lock();
    }
    const std::string nodes = nodeConfigPath();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s create node_config_file %s", "asmSwitch", nodes);
    const std::string text = nodeConfigText();
    // Never through a link someone left at the fixed path.
    ::unlink(nodes.c_str());
    // O_NOFOLLOW makes the open fail if a link turns up again after the unlink, and O_CLOEXEC
    // keeps the descriptor out of the script's process.
    const int fd = ::open(nodes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: short write of %s", "asmSwitch", nodes);
        ::close(fd);
    }

    // The scripts write the switch lock once their checks have passed and before they
    // touch the database, and take it away again when they started production again
    // before its control file named a copy: only a failure that leaves a lock of this
    // run changed the database.
    struct stat before {};
    const std::string lock = ASMManager::switchLockPath(diskgroupname_);
    // Taken right before the run, as the state to compare with. lstat looks at the lock's own
    // entry, not at what a link there would point to.
    const bool lockBefore = ::lstat(lock.c_str(), &before) == 0;
    std::string output;
    const int rc = ShellUtil::executeShell(command, output, 0, true);
    struct stat after {};
    const bool lockAfter = ::lstat(lock.c_str(), &after) == 0;
    // Held until the lock has been looked at again, so that another job's script in this process
    // cannot alter it between the run and the check. The steps below no longer need the node list.
    turn.unlock();
    // Same inode and same modification time down to the nanosecond mean that an old lock was left
    // alone. A lock at inode 40 before and 41 after was made anew and counts as this run's.
    const bool sameLock = lockBefore && lockAfter && before.st_ino == after.st_ino &&
                          before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                          before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
    // No lock afterwards, or only the old one, means the script failed before changing the
    // database, so its registration is kept and only the error is passed on.
    if (rc != 0 && (!lockAfter || sameLock)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: the switch of %s failed before its control file named a copy; the database stays registered "
                "as it was: %s",
                "asmSwitch", dbname_, output);
        errorMsg_ = output;
        return rc;
    }
    if (rc != 0) {
        // Logged while the registration still exists, since removeDatabase takes it away next.
        std::string config;
        OracleUtil::getDatabaseConfig(oraclehome_, oracleuser_, dbname_, config);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: database configuration before removal: %s", "asmSwitch",
                config);
        OracleUtil::removeDatabase(oraclehome_, oracleuser_, dbname_);
        ASMManager::instance().deleteSwitchLock(diskgroupname_);
        errorMsg_ = output;
    }
    return rc;
}

int OracleASMSwitchService::executeASMSwitch(bool onestep)
{
    if (!onestep)
        return stepwiseSwitch();
    const int rc = asmSwitch();
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s %s", "executeASMSwitch", errorMsg_);
    return rc;
}
