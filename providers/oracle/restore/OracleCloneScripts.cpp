/*
 * Composes the command lines of an application-aware mount, runs them, and handles the small files
 * around them. The path, argument and command builders only return text; runAsRoot and runAsOwner
 * execute it, with secrets handed over beside the command. prepareCloneFolder sets a folder's
 * owner and mode for the database user. cloneRecord, getErrorMsg and dumpAppAwareMountMsg read
 * files named after the sid.
 */
#include "providers/oracle/restore/OracleCloneScripts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/restore/OracleCloneEnv.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace appmount {

namespace {

std::string word(const std::string& v) { return ShellUtil::quote(v); }

// getpwnam_r returns 0 with found null for an unknown user, so both are tested. uid and gid are
// set only on success.
bool userIds(const std::string& username, uid_t& uid, gid_t& gid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (!OracleUtil::isValidOsUserName(username) ||
        ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

}  // namespace

std::string scriptFolder(bool useAsm)
{
    return oracle_paths::installDir() + OracleUtil::getPathSeparator() + "kdr_scripts" +
           OracleUtil::getPathSeparator() + (useAsm ? "asmclone" : "oracleclone");
}

// haslog must match the one in CloneArgs, since cloneArguments adds the archive mount and time
// only then. With ASM and a log the path ends in /asmclone/OracleAppMount_tstamp.sh.
std::string cloneScriptPath(bool useAsm, bool haslog)
{
    return std::string(oracle_paths::scriptsDir()) + (useAsm ? "/asmclone/" : "/oracleclone/") +
           (haslog ? "OracleAppMount_tstamp.sh" : "OracleAppMount.sh");
}

std::string chownerpermPath() { return std::string(oracle_paths::scriptsDir()) + "/oracleclone/chownerperm.sh"; }

std::string updateTnsPath() { return std::string(oracle_paths::scriptsDir()) + "/oracleclone/updateTNSNames.sh"; }

std::string cloneArguments(const CloneArgs& a)
{
    std::string out;
    // An empty value is left out rather than passed as an empty word, so the ones after it move up
    // a position. The archive mount and time below are written even when empty and keep their two
    // places.
    for (const std::string* v : {&a.sid, &a.orahome, &a.dbMount}) {
        if (!v->empty())
            out += " " + shellWord(*v, a.csh);
    }
    if (a.haslog)
        out += " " + shellWord(a.archiveMount, a.csh) + " " + shellWord(a.timestring, a.csh);
    if (a.useAsm && !a.nodeList.empty())
        out += " " + shellWord(a.nodeList, a.csh);
    return out;
}

// For /arch the result can hold /arch, /arch_1 and /arch_12, but not /arch_, /arch_1a or /archive.
// Duplicates are dropped and the order of logMountPoints is kept.
std::vector<std::string> archiveOwnershipPaths(const std::string& archivemp,
                                               const std::vector<std::string>& logMountPoints)
{
    std::vector<std::string> paths;
    if (archivemp.empty())
        return paths;
    const std::string stem = archivemp + "_";
    for (const std::string& m : logMountPoints) {
        // The clone reads the same set: the mount itself or its numbered pieces.
        const bool piece = strings::starts_with(m, stem) && m.size() > stem.size() &&
                           m.find_first_not_of("0123456789", stem.size()) == std::string::npos;
        if ((m == archivemp || piece) && std::find(paths.begin(), paths.end(), m) == paths.end())
            paths.push_back(m);
    }
    return paths;
}

std::string chownerpermCommand(const std::string& username, const std::vector<std::string>& paths)
{
    std::string cmd = chownerpermPath() + " " + word(username);
    for (const std::string& p : paths)
        cmd += " " + word(p);
    return cmd;
}

std::string tnsCommand(const std::string& exportCmd, const std::string& sid, const std::string& orahome,
                       const std::string& hostIp)
{
    // exportCmd is either empty or ends in a semicolon, so the script path can follow it directly.
    std::string cmd = exportCmd + updateTnsPath();
    for (const std::string* v : {&sid, &orahome, &hostIp}) {
        if (!v->empty())
            cmd += " " + word(*v);
    }
    return cmd;
}

int prepareCloneFolder(const std::string& folder, const std::string& username)
{
    uid_t uid;
    gid_t gid;
    // Owner and mode are changed through this one handle, so both apply to the same folder even if
    // the path is renamed meanwhile. Mode 01775 lets the user's group create files, while the
    // sticky bit stops its members from deleting or renaming each other's.
    const int fd = kdrtree::openDirNoLinks(folder);
    int rc = -1;
    // Owner before mode: a change of owner may clear mode bits.
    if (fd >= 0 && userIds(username, uid, gid) && ::fchown(fd, 0, gid) == 0 && ::fchmod(fd, 01775) == 0)
        rc = 0;
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot prepare %s for user %s\n", "prepareCloneFolder",
                folder, username);
    if (fd >= 0)
        ::close(fd);
    return rc;
}

int runAsRoot(const std::string& cmd, const std::map<std::string, std::string>& secrets)
{
    std::string out;
    // The script's output is collected in out and discarded; callers get only the return code.
    // runAsOwner does the same.
    return ShellUtil::executeShellWithSecrets(cmd, secrets, out, true);
}

int runAsOwner(const std::string& cmd, const std::string& username, const std::map<std::string, std::string>& secrets)
{
    std::string out;
    return ShellUtil::executeLoginShell(cmd, username, secrets, out, true);
}

bool writeAsmMountMarker(const std::string& sid, const std::string& diskgroup)
{
    return oracle_touch::Folder(oracle_paths::touchDir()).write(sid + ".asmappmount", diskgroup, 0644);
}

CloneRecord cloneRecord(const std::string& sid)
{
    CloneRecord rec;
    // The sid becomes part of a file name, so anything but a single path component gives an empty
    // record.
    if (!oracle_touch::isComponent(sid))
        return rec;
    const oracle_touch::Folder dir(scriptFolder(false));
    const std::string name = sid + ".clone";
    rec.present = dir.exists(name);
    std::string text;
    // If the file exists but cannot be read, present stays true while home and mount stay empty.
    if (!rec.present || !dir.read(name, text))
        return rec;
    std::istringstream lines(text);
    bool home = false, mount = false;
    for (std::string line; std::getline(lines, line);) {
        // The first line of each kind wins, even with an empty value, which is why flags are kept.
        // From home=/u01/db, dropping five characters leaves /u01/db.
        if (!home && strings::starts_with(line, "home=")) {
            rec.home = line.substr(5);
            home = true;
        } else if (!mount && strings::starts_with(line, "mount=")) {
            rec.mount = line.substr(6);
            mount = true;
        }
    }
    return rec;
}

// Reading consumes the message: the file is deleted, so a second call returns an empty text. If
// the deletion fails, that is logged and the message is still returned, with secret masked.
std::string getErrorMsg(const std::string& folder, const std::string& sid, const std::string& secret)
{
    if (sid.empty())
        return std::string();
    const std::string name = sid + "_errMsg";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s errorMsg file %s\n", "getErrorMsg", folder + "/" + name);
    const oracle_touch::Folder dir(folder);
    if (!dir.exists(name))
        return std::string();
    std::string text;
    dir.read(name, text);
    if (!dir.remove(name))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s, %s\n", "deletefile",
                dir.pathOf(name), std::string(std::strerror(errno)));
    return OracleUtil::maskSecret(text, secret);
}

void dumpAppAwareMountMsg(const std::string& folder, const std::string& sid, const std::string& secret)
{
    const std::string dir = folder + "/";
    for (const std::string& name : {"dbrecover_" + sid + ".txt", "openDBlog_" + sid + ".txt", "nid_" + sid + ".log"})
        OracleUtil::logfileContents(dir + name, secret);
}

}  // namespace appmount
