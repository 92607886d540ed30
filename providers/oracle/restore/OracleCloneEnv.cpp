/*
 * Builds the shell text that goes in front of the clone and TNS scripts, along with the few values
 * that must stay out of that text. buildCloneEnv comes first: it sorts the pass-through options
 * into dropped, secret and plain, then adds the mount's own entries. The ASM, NAS and TNS
 * functions append to the CloneEnv it returned. Text entries go through appendEntry, which checks
 * and quotes, except the image begin time, which is quoted by its own rule. The remaining
 * functions shape a recovery time and a data movement word, and copy the read-only datafile
 * catalogs.
 */
#include "providers/oracle/restore/OracleCloneEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/framework/ConnectorScript.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"

namespace appmount {

namespace {

const char* const kFn = "mountMappedApplications_Impl";
const char* const kCatalogMark = "_datafiles_readonly_catalog.conf_L";

// Characters no shell treats specially in a word: such a value goes in as it is.
bool plainWord(const std::string& v, bool blanksToo)
{
    // An empty value has no character to reject and counts as plain, so appendEntry writes
    // N=;export N; for it.
    for (unsigned char c : v) {
        if (!(std::isalnum(c) || std::strchr("_./:,+@%=-", c) || (blanksToo && c == ' ')))
            return false;
    }
    return true;
}

// The name goes into the text unquoted, so this check alone keeps it a bare name: DB_TZ passes,
// while 9i, a-b and an empty name do not.
bool shellVariable(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '_'))
            return false;
    }
    return true;
}


// Writes word exactly as given, so the caller must have quoted it already. The closing semicolon
// lets entries be joined and a command follow directly.
void appendWord(std::string& text, const std::string& name, const std::string& word, bool csh)
{
    if (csh)
        text += "setenv " + name + " " + word + ";";
    else
        text += name + "=" + word + ";export " + name + ";";
}

const char* trueFalse(bool b) { return b ? "true" : "false"; }

// Only text is lowered, so part must be given in lower case.
bool containsNoCase(const std::string& text, const char* part)
{
    std::string low = text;
    for (char& c : low)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.find(part) != std::string::npos;
}

}  // namespace

std::string shellWord(const std::string& value, bool csh) { return ShellUtil::quote(value, csh); }

bool appendEntry(std::string& text, const std::string& name, const std::string& value, bool csh)
{
    // A refusal leaves text untouched, and buildCloneEnv carries on without that entry. As an
    // accepted example, DB_TZ with +02:00 needs no quotes and becomes DB_TZ=+02:00;export DB_TZ;
    // in Bourne form.
    if (!shellVariable(name))
        return false;
    // A C shell ends a quoted word at a line break.
    if (csh && value.find('\n') != std::string::npos)
        return false;
    appendWord(text, name, plainWord(value, false) ? value : shellWord(value, csh), csh);
    return true;
}

bool droppedName(const std::string& name)
{
    for (const char* login : {"HOME", "SHELL", "USER", "LOGNAME"}) {
        if (name == login)
            return true;
    }
    return !isSafeScriptVariable(name);
}

// Matches anywhere in the name and in either case, so SysPassword and orapwdfile are both secret.
// useexistingorapw holds only "pw" and is not.
bool secretName(const std::string& name)
{
    return containsNoCase(name, "pass") || containsNoCase(name, "pwd") || containsNoCase(name, "secret");
}

// Pass-through options are written before the mount's own entries. The shell keeps the last
// assignment, so an option named isrestore is overridden by the value set here.
CloneEnv buildCloneEnv(const CloneEnvInputs& in)
{
    CloneEnv env;
    env.csh = in.csh;
    // With csh set, a value holding a line break is refused for cmd but still reaches exportCmd.
    auto both = [&](const std::string& name, const std::string& value) {
        appendEntry(env.cmd, name, value, in.csh);
        appendEntry(env.exportCmd, name, value, false);
    };
    for (const auto& kv : in.provisionmap) {
        std::string value = kv.second;
        // The password option is skipped outright, not filed under secrets; a password travels
        // only as opass, taken from in.op. An option with an empty value gets no entry at all.
        if (strings::iequals(kv.first, "password") || value.empty())
            continue;
        // Tested before secretName, so a forbidden name cannot slip in through the secrets map
        // either. The log gives the name, not the value.
        if (droppedName(kv.first)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: provisioning option %s is not passed to the scripts\n",
                    kFn, kv.first);
            continue;
        }
        if (secretName(kv.first)) {
            env.secrets[kv.first] = value;
            continue;
        }
        // back() needs a non-empty value, which the skip above guarantees. One slash is removed:
        // /u01/app/ becomes /u01/app.
        if (strings::iequals(kv.first, "diagnostic_dest") && value.back() == '/')
            value.pop_back();
        both(kv.first, value);
    }
    both("isrestore", trueFalse(in.isrestore));
    both("isgrandchild", trueFalse(in.grandchild));
    both("isremount", trueFalse(in.remount));
    if (!in.datamvMode.empty())
        both("dmv_mode", in.datamvMode);
    if (!in.psid.empty())
        both("prevsid", in.psid);
    if (!in.hostIp.empty())
        both("hostip", in.hostIp);
    // The log offset is written only together with a begin time. Digits, dashes, colons and blanks
    // keep the double quotes; a text with a $ is single-quoted instead, because a shell would
    // expand it inside double quotes.
    if (!in.imageBeginTime.empty()) {
        // A time text keeps its double quotes; anything else is one single-quoted word.
        const std::string& t = in.imageBeginTime;
        appendWord(env.cmd, "dbImageBeginTime",
                   plainWord(t, true) ? "\"" + t + "\"" : shellWord(t, in.csh), in.csh);
        appendEntry(env.cmd, "imageLogOffset", OracleUtil::toString(static_cast<uint64_t>(in.imageOffset)), in.csh);
    }
    // Both parts are required: a user without a password yields neither ouser nor opass.
    if (!in.ou.empty() && !in.op.empty()) {
        appendEntry(env.cmd, "ouser", in.ou, in.csh);
        env.secrets["opass"] = in.op;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "RestoreService.Oracle: mountMappedApplications_Impl setChild env variable to %s\n", trueFalse(in.ischild));
    appendEntry(env.cmd, "ischild", trueFalse(in.ischild), in.csh);
    if (!in.opname.empty())
        appendEntry(env.cmd, "opname", in.opname, in.csh);
    if (in.dbTimeZone.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService::mountMappedApplications_Impl - instanceTZ is empty\n");
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService::mountMappedApplications_Impl - instanceTZ is %s\n", in.dbTimeZone);
        appendEntry(env.cmd, "DB_TZ", in.dbTimeZone, in.csh);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "RestoreService.Oracle: mountMappedApplications_Impl useexistingorapw env variable to %s\n",
            trueFalse(in.useexistingorapw));
    appendEntry(env.cmd, "useexistingorapw", trueFalse(in.useexistingorapw), in.csh);
    if (!in.jobname.empty())
        appendEntry(env.cmd, "jobname", in.jobname, in.csh);
    return env;
}

// Writes Bourne form without looking at env.csh, so env must have been built with csh false;
// otherwise cmd would mix two syntaxes that no one shell reads.
void appendAsmEntries(CloneEnv& env, const std::string& asmBase, const std::string& asmHome,
                      const std::string& gridUser)
{
    if (!asmBase.empty())
        appendEntry(env.cmd, "ASM_BASE", asmBase, false);
    if (!asmHome.empty())
        appendEntry(env.cmd, "ASM_HOME", asmHome, false);
    // The clone runs asmcmd as this user; without it the scripts look for the monitor's owner.
    if (!gridUser.empty())
        appendEntry(env.cmd, "GRIDUSER", gridUser, false);
    appendEntry(env.cmd, "useasm", "true", false);
}

// Follows env.csh, unlike the ASM entries, and writes all three names even when their values are
// empty.
void appendNasEntries(CloneEnv& env, const std::string& username, const std::string& nodeList,
                      const std::string& rachostnames)
{
    appendEntry(env.cmd, "osuser", username, env.csh);
    appendEntry(env.cmd, "nasracnodelist", nodeList, env.csh);
    appendEntry(env.cmd, "rachostnames", rachostnames, env.csh);
}

// A false flag is expressed by leaving its entry out, unlike isrestore and its neighbours, which
// are written as "false".
void appendTnsEntries(CloneEnv& env, const TnsFlags& f)
{
    if (f.israc)
        appendEntry(env.exportCmd, "israc", "true", false);
    if (!f.standalone.empty())
        appendEntry(env.exportCmd, "standalone", f.standalone, false);
    if (f.notnsupdate)
        appendEntry(env.exportCmd, "notnsupdate", "true", false);
    if (f.addlistenerentry)
        appendEntry(env.exportCmd, "addlistenerentry", "true", false);
    if (f.nooratabupdate)
        appendEntry(env.exportCmd, "nooratabupdate", "true", false);
}

std::string recoveryTimestamp(const std::string& recovertime, const std::string& stz, const std::string& dbTimeZone,
                              bool useDST)
{
    return OracleUtil::formatTimeString(recovertime, "%Y%m%d%H%M%S", stz, dbTimeZone, useDST, !dbTimeZone.empty());
}

std::string dataMovementText(const std::string& mountType, int dataMovementMode)
{
    // Tested before the mode, so a log mount gives an empty text even with mode 1.
    if (strings::iequals(mountType, "log"))
        return std::string();
    return dataMovementMode == 1 ? "OUTOFBAND" : "INBAND";
}

void copyReadonlyCatalogs(const std::string& srcDir, const std::string& destDir, const char* logFormat)
{
    const int src = kdrtree::openDirNoLinks(srcDir);
    if (src < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s error while copying readonly datafile catalog %s\n", kFn,
                "cannot open " + srcDir);
        return;
    }
    std::vector<std::string> names;
    kdrtree::listAt(src, names);
    int dest = -1;
    for (const std::string& name : names) {
        struct stat st;
        const std::string path = srcDir + "/" + name;
        // The mark is sought in the whole path, so a srcDir that itself contains it makes each
        // regular file inside eligible. The length test keeps the subtraction below from wrapping
        // around.
        if (path.find(kCatalogMark) == std::string::npos || name.size() < 2 ||
            ::fstatat(src, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::string target = name.substr(0, name.size() - 2);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, logFormat, path, destDir + "/" + target);
        // Opened at the first match, so a source without catalogs never touches destDir. If
        // opening fails, dest stays negative and the next match tries again.
        if (dest < 0)
            dest = kdrtree::openDirNoLinks(destDir);
        if (dest < 0 || !kdrtree::copyFileAt(src, name, dest, target))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s error while copying readonly datafile catalog %s\n", kFn,
                    LastError().str());
    }
    if (dest >= 0)
        ::close(dest);
    ::close(src);
}

}  // namespace appmount
