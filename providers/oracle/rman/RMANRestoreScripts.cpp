// The generated restore, open and recovery scripts of a restore to the source: Bourne
// shell scripts of SQL*Plus and RMAN blocks, written into the helper-scripts folder and
// run as the owner of the Oracle home. Every value a script gets is checked to be one
// plain word first, so that nothing in it can change what the script does.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleErrorText.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/TrustedPath.h"

namespace {

// The account's uid; false for a name the host does not know.
bool ownerId(const std::string& user, uid_t& uid)
{
    // getpwnam_r points the strings of pw into buf, which ends with this call, so just the number
    // leaves the function. An entry that needs more than the 4096 bytes makes the lookup fail, and
    // the account then counts as unknown.
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both have
    // to be tested before found is read.
    if (user.empty() || ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    return true;
}

// Returned by the script builders below when scriptPrologue finds no home, so that a caller can
// tell this case from 1 (a refused value or missing backup file) and -1 (a script that could not
// be written, or a wrong owner).
const int kNoOracleHome = 5752;

#define RS_LOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

// Wraps the lines in a backquoted here-document: the tool's output lands in $result and $? is its
// exit status, so kStatusCheck has to follow directly where a failure must end the script. The
// shell expands the lines twice, once for the backquotes and once for the unquoted EOF. A dollar
// sign meant for Oracle therefore needs two backslashes in the script, four in C++: v\\\\$instance
// here is v\\$instance in the script, v\$instance after the backquotes and v$instance for
// SQL*Plus.
std::string sqlBlock(const std::vector<std::string>& input)
{
    std::string text = "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n";
    for (const std::string& line : input)
        text += line + "\n";
    return text + "exit;\nEOF`\n\n";
}

// Same contract as sqlBlock for $result and $?. With "append" the several RMAN blocks of one
// script share a log instead of each overwriting the one before. rlog goes in unquoted, so
// headerValues must have passed it first.
std::string rmanBlock(const std::string& rlog, const std::vector<std::string>& input)
{
    std::string text = "result=`$ORACLE_HOME/bin/rman target / log=" + rlog + " append << EOF\n";
    for (const std::string& line : input)
        text += line + "\n";
    return text + "exit;\nEOF`\n\n";
}

// The in-band recovery's last words when its closing shutdown left the instance up.
const char* const kNotShutDownLine = "KDR_INSTANCE_STILL_UP";

// A failed step's output is printed before the script ends: the tools' reasons (ORA-,
// RMAN- lines) would otherwise stay in the shell variable that took them.
const char* const kStatusCheck =
    "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n";

// stat follows links, so a link to a folder counts as a folder here, unlike isRegular, which
// judges the name itself.
bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links: a symbolic link is not regular even when its target is. A parameter
// file or control file copy that is a link is therefore treated as missing.
bool isRegular(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of folder in name order, as full paths; empty when it cannot be listed.
std::vector<std::string> listing(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name);
    }
    ::closedir(d);
    // readdir gives no fixed order. getControlfile relies on this sort, both to take the last
    // matching name and to meet the control file copies before a "datafile" folder.
    std::sort(out.begin(), out.end());
    return out;
}

// Trailing slashes are dropped first, so "/mnt/Job_5/" gives "Job_5". A name without a slash comes
// back whole, because npos + 1 is 0; "/" gives an empty string.
std::string lastComponent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p.substr(p.rfind('/') + 1);
}

// A log image's mounts are its stem and the stem with "_<n>": never another job's mount
// whose name only begins alike (Job_50_1 is none of Job_5's).
bool isImageMount(const std::string& name, const std::string& stem)
{
    // An empty stem would be the beginning of any name and so match all mounts; it matches none
    // instead.
    if (stem.empty() || name.compare(0, stem.size(), stem) != 0)
        return false;
    // With stem "Job_5", the names "Job_5" and "Job_5_1" pass, while "Job_50_1" has '0' at index 5
    // and fails. A stem that itself ends in '_' accepts whatever follows. The index stays in
    // range: a name that begins with the stem and is not equal to it is longer.
    return name.size() == stem.size() || stem.back() == '_' || name[stem.size()] == '_';
}

bool writeScript(const std::string& path, const std::string& text)
{
    return kdrtree::writeNewFile(path, text, 0755, "");
}

// The control_files entries of an ASM database as the disk groups that hold them.
std::string diskgroupsOf(const std::string& value)
{
    std::string out;
    std::stringstream in(value);
    std::string piece;
    // Each comma-separated entry is cut from its '+' to the next slash or quote:
    // '+DATA/ORCL/c1.ctl','+FRA/ORCL/c2.ctl' becomes '+DATA','+FRA'. Entries without a '+' are
    // dropped, and two files of one group name that group twice, which keeps the number of copies.
    while (std::getline(in, piece, ',')) {
        const size_t start = piece.find('+');
        if (start == std::string::npos)
            continue;
        const size_t end = piece.find_first_of("/'\"", start);
        const std::string name = piece.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += (out.empty() ? "'" : ",'") + name + "'";
    }
    return out;
}

// A recovery time that names no instant would leave the script without an until time:
// RMAN would recover to the end of the logs, past the point the user asked for.
bool untilTimeRefused(const std::string& recoverytime, const std::string& converted, std::string& result)
{
    // An empty recovery time is a valid request, recovery to the end of the logs. Just a time that
    // was given and came out of the conversion empty is refused.
    if (recoverytime.empty() || !converted.empty())
        return false;
    result = "error: the recovery time names no point in time";
    return true;
}

}  // namespace

// The gate for values that go into the scripts. On refusal result names the kind of value, taken
// from what, and not the value itself; callers stop before a script is written. Values that may be
// absent are tested for empty by the callers first.
bool RMANProxy::scriptValue(const char* what, const std::string& value, std::string& result) const
{
    if (OracleUtil::isValidRmanPath(value))
        return true;
    result = std::string("error: unsafe value in ") + what;
    RS_LOG(KELDORA_WARN, "RmanProxy: %s\n", result);
    return false;
}

// ORACLE_SID and the init file name follow the instance, not the database: on a cluster, database
// ORCL may run here as ORCL1. The database name stands in when no instance name is known.
std::string RMANProxy::sidName() const
{
    const std::string inst = oracleInstance_->getInstanceName();
    return inst.empty() ? oracleInstance_->getName() : inst;
}

bool RMANProxy::scriptPrologue(std::string& home, std::string& result) const
{
    home = oracleInstance_->getOracleHome();
    if (home.empty()) {
        result = "error: unable to get ORACLE_HOME for " + oracleInstance_->getName();
        return false;
    }
    return true;
}

// Covers what createRestoreScriptStruct and rmanBlock write without quotes, so it has to pass
// before either is used. The chain ends at the first refused value, and result then names that
// one. The Oracle base may be unknown, so an empty one is let through.
bool RMANProxy::headerValues(const std::string& home, std::string& result) const
{
    std::string base;
    ASMHelper::getORACLEBASE(home, base);
    return scriptValue("Oracle home", home, result) && scriptValue("database name", oracleInstance_->getName(), result) &&
           scriptValue("instance name", sidName(), result) && scriptValue("RMAN log", rmanOptions_->getRmanLog(), result) &&
           (base.empty() || scriptValue("Oracle base", base, result));
}

// Returns 0 to go on, 1 for a refused value and -1 when osuser does not own the home; callers hand
// a nonzero code straight back. The ownership test matters because the script runs as osuser with
// the tools of that home.
int RMANProxy::admitScriptRun(const std::string& osuser, const std::string& home, std::string& result) const
{
    if (!headerValues(home, result))
        return 1;
    if (!OracleUtil::ownsOracleHome(osuser, home)) {
        result = "error: " + osuser + " does not own " + home;
        RS_LOG(KELDORA_WARN, "RmanProxy: %s\n", result);
        return -1;
    }
    return 0;
}

// Builds the header that the later blocks depend on: they call $ORACLE_HOME/bin tools and connect
// with "/", which finds the instance through ORACLE_SID. The values are written unquoted, so
// headerValues must have accepted them. "set -x" makes the shell trace its commands on standard
// error.
std::string RMANProxy::createRestoreScriptStruct(const std::string& oraclehome)
{
    if (oracleInstance_->isClustered())
        RS_LOG(KELDORA_INFO, "RmanProxy.restore RAC %s using instance %s", oracleInstance_->getName(),
               oracleInstance_->getInstanceName());
    std::string text = "#!/bin/sh\n\nset -x\n";
    text += "ORACLE_SID=" + sidName() + "\nexport ORACLE_SID\n";
    text += "ORACLE_HOME=" + oraclehome + "\nexport ORACLE_HOME\n";
    const std::string nls = OracleUtil::getOraNls(oraclehome);
    if (!nls.empty())
        text += "ORA_NLS10=" + nls + ";\nexport ORA_NLS10;\n";
    std::string base;
    ASMHelper::getORACLEBASE(oraclehome, base);
    text += "ORACLE_BASE=" + base + "\nexport ORACLE_BASE\n";
    // Written after ORACLE_HOME because it uses that variable. Both names stay literal in the
    // script and are expanded when it runs; the home comes first so that its tools win over others
    // of the same name.
    text += "PATH=$ORACLE_HOME/bin:$PATH\nexport PATH\n\n";
    return text;
}

// Picks the control file copy to restore from one of three places: the ASM disk group, the
// destination folder, or the mounts of the log image. recoverdate is YYYYMMDD, or empty for a
// recovery to the end, and matters in the log image case alone. An empty return from the two
// folder searches means no copy was found.
std::string RMANProxy::getControlfile(const std::string& recoverdate)
{
    const std::string archdest = rmanOptions_->getArchiveLogDestination();
    const std::string dest = rmanOptions_->getDestination();
    RS_LOG(KELDORA_INFO, "RmanProxy.getcontrolfile archivelogdest=%s", archdest);
    std::string chosen;
    // By the file's own name: the folders above it may hold either text.
    auto isCopy = [](const std::string& path) {
        const std::string name = lastComponent(path);
        return name.find("cf-D_") != std::string::npos && name.find("_standby") == std::string::npos;
    };
    if (archdest.empty() && rmanOptions_->useASM()) {
        ASMInstance::instance().findBackupCrtlFileOnASM("+" + dest + "/" + oracleInstance_->getName(), chosen);
    } else if (archdest.empty()) {
        // The listing is sorted and each match replaces the one before, so the copy with the
        // highest name is the one returned.
        for (const std::string& path : listing(dest)) {
            if (!isRegular(path))
                continue;
            RS_LOG(KELDORA_INFO, "RmanProxy.getcontrolfile path=%s", path);
            if (isCopy(path))
                chosen = path;
        }
    } else {
        // The log image's mounts are its stem and the stem with "_<n>", never another job's
        // of a longer name. Of their dated copies ("...ctl_YYYYMMDD"), the newest one of the
        // recovery's day or before it knows every log up to then; without one, the oldest
        // after it; for a recovery to the end, the newest.
        const std::string mount = lastComponent(archdest);
        const std::string parent = archdest.substr(0, archdest.rfind('/') + 1);
        auto dateOf = [](const std::string& path) {
            // ".ctl_" is five characters long, so "cf-D_ORCL.ctl_20240115" gives "20240115".
            // Anything but eight digits counts as undated and gives an empty string. Fixed-width
            // dates can then be compared as plain text, with no date arithmetic.
            const size_t at = path.rfind(".ctl_");
            const std::string date = at == std::string::npos ? std::string() : path.substr(at + 5);
            return date.size() == 8 && date.find_first_not_of("0123456789") == std::string::npos ? date
                                                                                              : std::string();
        };
        std::string before, beforeDate, after, afterDate;
        for (const std::string& folder : listing(parent)) {
            const std::string name = lastComponent(folder);
            if (isRegular(folder) || !isImageMount(name, mount))
                continue;
            for (const std::string& path : listing(folder)) {
                if (!isRegular(path)) {
                    // Ends the search of this mount and goes on to the next one. In name order a
                    // copy starting with "cf-D_" comes before "datafile" and has been seen by now;
                    // names that sort after the folder are not looked at.
                    if (lastComponent(path).find("datafile") != std::string::npos)
                        break;
                    continue;
                }
                if (!isCopy(path))
                    continue;
                const std::string date = dateOf(path);
                // With copies of 20240110, 20240115 and 20240120 and a recovery on 20240117,
                // before ends as the 15th and after as the 20th, and the 15th is taken. For a
                // recovery on 20240105 nothing lands in before, so the oldest later copy, the
                // 10th, is used. An undated copy has an empty date, which sorts below any day: it
                // goes to before and is replaced by a dated copy that qualifies.
                if (recoverdate.empty() || date <= recoverdate) {
                    // The test for an empty before lets an undated copy in at all, since its empty
                    // date is not greater than the initial one. At equal dates the higher path
                    // wins, so the result does not depend on the order of the mounts.
                    if (before.empty() || date > beforeDate || (date == beforeDate && path > before))
                        before = path, beforeDate = date;
                } else if (after.empty() || date < afterDate) {
                    after = path, afterDate = date;
                }
            }
        }
        chosen = before.empty() ? after : before;
    }
    RS_LOG(KELDORA_INFO, "RmanProxy.getcontrolfile using archivelog controlfilePath=%s", chosen);
    return chosen;
}

// Makes the file-local rule available to other code, so that there is one definition of which
// mounts belong to a log image.
bool RMANProxy::isLogImageMount(const std::string& name, const std::string& stem) { return isImageMount(name, stem); }

// Returns folder paths and not finished RMAN lines: restoreDatabase checks each one with
// scriptValue and then adds "/archivelog" and the catalog command. Without an archive-log
// destination there is nothing extra to catalogue and the list is empty.
std::vector<std::string> RMANProxy::archiveLogCatalogLines() const
{
    std::vector<std::string> lines;
    const std::string archdest = rmanOptions_->getArchiveLogDestination();
    if (archdest.empty())
        return lines;
    const std::string dest = rmanOptions_->getDestination();
    const std::string mount = lastComponent(archdest);
    const std::string parent = archdest.substr(0, archdest.rfind('/') + 1);
    // The data mount shares the stem: it is left out as itself (its archived logs are
    // catalogued with its image copies), never a mount whose path only begins like it.
    std::string data = dest;
    // listing returns paths without a trailing slash, so a destination such as "/mnt/Job_5/" has
    // to lose its own or the comparison with entry below would never match.
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    for (const std::string& entry : listing(parent)) {
        if (isRegular(entry))
            continue;
        const std::string name = lastComponent(entry);
        RS_LOG(KELDORA_INFO, "RmanProxy.getArchiveLogDestination : Destination path %s and mntpoint %s", dest, name);
        if (!isImageMount(name, mount) || entry == data || name.find("Job_") == std::string::npos)
            continue;
        lines.push_back(entry);
    }
    return lines;
}

// Works in two phases. First all values are checked, the parameter file is rewritten and the
// control file and datafile copies are located, while the database still runs. Then one script
// stops the database, creates its spfile, restores the control file, mounts, and restores and
// recovers the datafiles. Checks therefore belong before the script is built, as a failure there
// leaves production up. On success the database is mounted, not open; openDatabase does the rest.
int RMANProxy::restoreDatabase(const std::string& recoverytime, std::string osuser,
                               std::vector<std::shared_ptr<LogSeq>>& /*logseqs*/, std::string& result,
                               const std::string& hosttz, const std::string& dbtz, bool useDST)
{
    static const char* const fn = "restoreDatabase";
    OracleInstance& db = *oracleInstance_;
    const std::string dbname = db.getName();
    std::string home;
    if (!scriptPrologue(home, result))
        return kNoOracleHome;
    const bool asmImage = rmanOptions_->useASM();
    const std::string dest = rmanOptions_->getDestination();
    const std::string spfile = rmanOptions_->getSpfilepath();
    if (const int rc = admitScriptRun(osuser, home, result))
        return rc;
    if (!scriptValue("destination", dest, result) || (!spfile.empty() && !scriptValue("spfile path", spfile, result)))
        return 1;

    // On a cluster srvctl stops the instances on all nodes, where SQL*Plus would stop just the
    // local one. No status check follows, so a database that is already down does not end the
    // script; the later "startup nomount force" takes down a local instance that is still up.
    const std::string stop =
        db.isClustered() ? "$ORACLE_HOME/bin/srvctl stop database -d " + dbname + "\n"
                         : "result=`$ORACLE_HOME/bin/sqlplus / as sysdba << EOF\nshutdown immediate;\nexit;\nEOF`\n";
    // With an ASM image the destination is a disk group, which holds no ordinary file to edit, so
    // the parameter file is expected in a host folder. Otherwise it lies beside the copies:
    // /mnt/Job_5 and ORCL give /mnt/Job_5/ORCL__backup.ora.
    const std::string pfile = asmImage ? "/kdr/touch/" + dbname + "/" + dbname + "__backup.ora"
                                       : dest + "/" + dbname + "__backup.ora";
    if (!isRegular(pfile)) {
        RS_LOG(KELDORA_WARN, "%s: error: unable to find parameter file from the backup directory %s", fn, dest);
        result = "error: unable to find parameter file from the backup directory " + dest;
        return 1;
    }

    // Archive-log folders and the converted time come from listings and conversions: each
    // is checked before anything is written.
    std::vector<std::string> archFolders = archiveLogCatalogLines();
    for (const std::string& f : archFolders) {
        if (!scriptValue("archive-log folder", f, result))
            return 1;
    }
    // Uses the compact form because it is one plain word and its first eight characters are the
    // day getControlfile wants: 20240131140509 gives 20240131. For an empty time both stay empty,
    // which selects the newest copy and leaves out the until time.
    const std::string converted =
        recoverytime.empty() ? std::string()
                             : OracleUtil::formatTimeString(recoverytime, "%Y%m%d%H%M%S", hosttz, dbtz, useDST, false);
    if (untilTimeRefused(recoverytime, converted, result))
        return 1;
    if ((!converted.empty() && !scriptValue("recovery time", converted, result)) ||
        (!db.getFRA().empty() && !scriptValue("recovery area", db.getFRA(), result)))
        return 1;

    RS_LOG(KELDORA_INFO, "%s check RAC and ASMInstance: RAC=%s, ASMInstance=%s", fn, db.isClustered() ? "YES" : "NO",
           db.isASMInstance() ? "YES" : "NO");
    RS_LOG(KELDORA_INFO, "%s processing controlfile location on diskgroup--", fn);
    std::string fraValue;
    bool pfileSetsFra = false;
    // Changes the file in the backup folder itself, so a later failure leaves it rewritten.
    // Running the restore again is harmless to it: the dropped line is already gone, and
    // '+DATA','+FRA' is reduced to the same text.
    if (const int rc = rewritePfile(pfile, osuser, fraValue, pfileSetsFra, result))
        return rc;

    // The file test below is skipped for an ASM image, as a path such as "+DATA/..." cannot be
    // looked up with lstat. In the other cases an empty answer fails the test as well, since no
    // file has an empty name.
    const std::string controlfile = getControlfile(converted.substr(0, 8));
    if (!asmImage && !isRegular(controlfile)) {
        RS_LOG(KELDORA_WARN, "%s: error: failed to get controlfile %s from the backup", fn, controlfile);
        result = "error: failed to get controlfile from the backup";
        return 1;
    }
    if (!scriptValue("control file", controlfile, result))
        return 1;
    // The script takes production down before RMAN looks for the copies.
    if (!asmImage && !isFolder(dest + "/datafile")) {
        RS_LOG(KELDORA_WARN, "%s: error: no datafile copies in the backup directory %s", fn, dest);
        result = "error: no datafile copies in the backup directory " + dest;
        return 1;
    }
    RS_LOG(KELDORA_INFO, "RmanProxy.restoreDatabase controlfile=%s", controlfile);
    {
        // Shown as it now stands, read from the folder it was rewritten in: never through
        // a link someone put at its name since.
        std::string name, shown;
        // This is for the log alone: when the file cannot be shown, a warning is written and the
        // restore goes on.
        const kdrtree::Fd dir(trusted_path::openParent(pfile, name, false));
        if (dir.IsValid() && kdrtree::readFileAt(dir, name, shown))
            RS_LOG(KELDORA_DEBUG, "RmanProxy.restoreDatabase pfile %s:\n%s", pfile, shown);
        else
            RS_LOG(KELDORA_WARN, "RmanProxy.restoreDatabase cannot show pfile %s: %s", pfile, std::strerror(errno));
    }

    // Without a known spfile the default name in the home's dbs folder is used. In ASM the folder
    // of the old spfile is kept and the file gets a plain name:
    // +DATA/ORCL/PARAMETERFILE/spfile.265.1 becomes +DATA/ORCL/PARAMETERFILE/spfileORCL.ora. ASM
    // picks the numbered names itself and accepts none as the name of a new file.
    std::string target = home + "/dbs/spfile" + dbname + ".ora";
    if (!spfile.empty())
        target = db.isASMInstance() ? spfile.substr(0, spfile.rfind('/') + 1) + "spfile" + dbname + ".ora" : spfile;
    const std::string initFile = home + "/dbs/init" + sidName() + ".ora";

    // Production's tracking file, read while it still runs: the open after the restore
    // tracks changes there again.
    if (strcasecmp(db.getBctStatus().c_str(), "enabled") == 0 && !db.useOMF())
        db.queryBctFile();

    std::string script = createRestoreScriptStruct(home);
    script += stop;
    // Without WHENEVER SQLERROR SQL*Plus ends with 0 after a failed create, and the check
    // after the block would pass it by. A failed STARTUP is a SQL*Plus command's error,
    // which fires no WHENEVER SQLERROR: the query after it fails when no instance started.
    script += sqlBlock({"WHENEVER SQLERROR EXIT FAILURE", "set heading off", "set feedback off",
                        "startup nomount force pfile='" + pfile + "';", "select status from v\\\\$instance;",
                        "create spfile='" + target + "' from pfile='" + pfile + "';", "shutdown immediate;"});
    script += kStatusCheck;
    // A plain startup looks in the dbs folder, so an spfile elsewhere is found through a one-line
    // init file that points to it. An init file already there is kept. Whether it exists is
    // decided now, while the script is built, not when it runs.
    if (!isRegular(initFile))
        script += "echo \"SPFILE='" + target + "'\" > " + initFile + "\n";
    script += "\n";
    // This second start names no parameter file, so the instance comes up from the spfile. The
    // ALTER SYSTEM commands with SCOPE=BOTH further on need that; under an instance started from a
    // pfile they would be refused.
    script += sqlBlock({"set heading off", "set feedback off", "startup nomount;"});
    // The control file holds RMAN's records, so it has to be restored and mounted before the
    // copies can be catalogued.
    std::vector<std::string> mount = {"run {", "restore controlfile from '" + controlfile + "';", "alter database mount;",
                                      "}"};
    // Stands after the run block because the incarnation is looked up in the mounted control file.
    // With no incarnation known, an empty line goes in its place, which RMAN passes over.
    mount.push_back(db.getIncarnation() > 0 ? "reset database to incarnation " + int2String(db.getIncarnation()) + ";"
                                            : "");
    script += rmanBlock(rmanOptions_->getRmanLog(), mount);
    script += kStatusCheck;
    // Oracle does not allow LOG_ARCHIVE_DEST together with a recovery area, so the count decides:
    // above 0, the recovery area is cleared here; at 0, it is set after the recovery. $archdestcnt
    // is left unquoted in the tests on purpose, as the shell then drops the blanks and line breaks
    // SQL*Plus prints around the number.
    script += "archdestcnt=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n"
              "set head off;\n"
              "select count(value) from v\\\\$parameter where upper(name) = 'LOG_ARCHIVE_DEST' and value is not "
              "null;\n"
              "exit;\n"
              "EOF`\n\n"
              "if [ $? -eq 0 ]; then\n"
              "   if [ $archdestcnt -ne 0 ]; then\n"
              "       result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n"
              "ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '' SCOPE=BOTH;\n"
              "exit;\n"
              "EOF`\n"
              "   fi\n"
              "fi\n\n";
    script += "\n";
    // Switches off the tracking that the restored control file still records. openDatabase makes
    // the same test of the status and switches it on again once the database is open.
    if (strcasecmp(db.getBctStatus().c_str(), "enabled") == 0)
        script += sqlBlock({"set heading off", "set feedback off", "alter database disable block change tracking;"});

    std::vector<std::string> restore = {"run {"};
    // One count drives both loops: 2 allocates d0 and d1 here and releases d0 and d1 at the end of
    // the run block. The two must stay in step, or RMAN is asked to release a channel it does not
    // have.
    const int channels = boundedChannels(rmanOptions_->getNumberOfChannels());
    for (int i = 0; i < channels; ++i)
        restore.push_back("allocate channel d" + int2String(i) + " device type disk;");
    // The restored control file may not know these copies and logs, so they are catalogued before
    // the restore. "noprompt" is needed because RMAN reads from the here-document: a question
    // would take the next script line as its answer.
    if (asmImage) {
        restore.push_back("catalog start with '+" + dest + "/" + dbname + "/datafile' noprompt;");
        restore.push_back("catalog start with '+" + dest + "/" + dbname + "/archivelog' noprompt;");
    } else {
        restore.push_back("catalog start with '" + dest + "/datafile' noprompt;");
        restore.push_back("catalog start with '" + dest + "/archivelog' noprompt;");
    }
    for (const std::string& f : archFolders)
        restore.push_back("catalog start with '" + f + "/archivelog' noprompt;");
    // Has to come before both restore and recover and in the same run block, so that the two aim
    // at one point in time. converted cannot be empty here: untilTimeRefused has already turned
    // that case away. The mask matches the 14 digits of the compact form.
    if (!recoverytime.empty())
        restore.push_back("set until time \"to_date('" + converted + "', 'yyyymmddhh24miss')\";");
    // Both the version and the compatibility must be above 12; version 19 with compatibility 12
    // takes the plain restore. Sections let several channels work on one large datafile. The
    // fallback of 256000m is 250 GB, so smaller files are still restored in one piece.
    if (db.getMajorVersion() > 12 && db.getDbCompatibility() > 12) {
        const int size = rmanOptions_->getSectionsize() > 0 ? rmanOptions_->getSectionsize() : 256000;
        restore.push_back("restore database section size " + int2String(size) + "m;");
    } else {
        restore.push_back("restore database;");
    }
    restore.push_back("recover database;");
    for (int i = 0; i < channels; ++i)
        restore.push_back("release channel d" + int2String(i) + ";");
    restore.push_back("}");
    script += rmanBlock(rmanOptions_->getRmanLog(), restore);
    script += kStatusCheck;

    // The parameter file's value goes first and is inserted as it stands, since it brings its own
    // quotes: '+FRA' gives "DB_RECOVERY_FILE_DEST ='+FRA'". The instance's value gets quotes
    // added, and outside ASM its folder must exist, because Oracle refuses a missing one. If
    // neither applies, command is empty and the block changes nothing.
    if (!db.getFRA().empty() || pfileSetsFra) {
        std::string command;
        if (!fraValue.empty())
            command = "ALTER SYSTEM SET DB_RECOVERY_FILE_DEST =" + fraValue + " SCOPE=BOTH;";
        else if (asmImage || OracleUtil::isFileExists(db.getFRA()))
            command = "ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '" + db.getFRA() + "' SCOPE=BOTH;";
        script += "if [ $archdestcnt -eq 0 ]; then\n"
                  "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n" +
                  command + "\nexit;\nEOF`\nfi\n";
    }
    // retval still holds the status of the restore block, which is 0 here because kStatusCheck
    // would have left otherwise. The result of setting the recovery area therefore does not decide
    // whether the restore succeeded.
    script += "exit $retval";

    return runRestoreScript(fn, "restoreDatabase_", script, osuser, true, result);
}

// Reads and rewrites the file in one pass with two callbacks: accept judges the opened file by its
// owner and links, edit produces the new text. Besides the file, it hands back fraValue, with its
// quotes, and setsFra, which restoreDatabase uses for its last step. Returns 0 or 1.
int RMANProxy::rewritePfile(const std::string& pfile, const std::string& osuser, std::string& fraValue, bool& setsFra,
                            std::string& result)
{
    // The parameter file lies in a folder of the database owner's (or on the image): it is
    // rewritten through one descriptor, never through a link put at its name.
    bool refused = false;
    const auto edit = [&](std::string& original) {
        std::istringstream in(original);
        std::string text, line;
        while (std::getline(in, line)) {
            // The '=' is part of the search text, so "*.db_recovery_file_dest_size=" does not
            // match. setsFra becomes true even when nothing follows the '='; fraValue then stays
            // empty and restoreDatabase falls back to the instance's recovery area.
            if (line.find("*.db_recovery_file_dest=") != std::string::npos) {
                setsFra = true;
                const size_t eq = line.find('=');
                if (eq + 1 < line.size()) {
                    fraValue = line.substr(eq + 1);
                    RS_LOG(KELDORA_INFO, "%s db_recovery_file_dest pfile = %s", "restoreDatabase", fraValue);
                    // One pair of quotes around one plain word, or the script is not written.
                    const bool quoted = fraValue.size() > 2 && fraValue.front() == '\'' && fraValue.back() == '\'';
                    if (!quoted || !scriptValue("recovery area", fraValue.substr(1, fraValue.size() - 2), result)) {
                        refused = true;
                        return false;
                    }
                }
            }
            // The line is left out of the new text, so the restored instance starts with Oracle's
            // default for this parameter and not with the saved setting.
            if (line.find("*.use_large_pages=") != std::string::npos)
                continue;
            const size_t cf = line.find("*.control_files=");
            if (cf != std::string::npos && oracleInstance_->isASMInstance()) {
                RS_LOG(KELDORA_INFO, "RmanProxy.restoreDatabase controls=%s", line);
                // 16 is the length of "*.control_files=", so the value alone is passed on. Given
                // just disk groups, Oracle names the files itself when RMAN restores the control
                // file. Outside ASM the line keeps its full paths.
                line = "*.control_files=" + diskgroupsOf(line.substr(cf + 16));
                RS_LOG(KELDORA_INFO, "RmanProxy.restoreDatabase n-controls=%s", line);
            }
            text += line + "\n";
        }
        original = text;
        return true;
    };
    // The owner may link any file of the host into her folder, a root-only one too: made
    // 0644 it would be anyone's to read. Only a file of one name, hers or root's, is taken.
    uid_t ownerUid = 0;
    // If the account is unknown, ownerUid says nothing and a file of root's is the one kind still
    // accepted.
    const bool knownOwner = ownerId(osuser, ownerUid);
    const auto accept = [&](const struct stat& st) {
        const bool ours = st.st_nlink == 1 && (st.st_uid == 0 || (knownOwner && st.st_uid == ownerUid));
        if (!ours)
            RS_LOG(KELDORA_WARN, "%s: parameter file %s has %lu links and owner %lu: not rewritten", "restoreDatabase",
                   pfile, static_cast<unsigned long>(st.st_nlink), static_cast<unsigned long>(st.st_uid));
        return ours;
    };
    std::string name;
    const int dir = trusted_path::openParent(pfile, name, false);
    // errno is read at once, before another call can change it. Both ways rc is an error number,
    // with 0 for success, so one message below serves a folder that cannot be opened and a file
    // that cannot be rewritten. Mode 0644 lets the database owner's SQL*Plus read the file when
    // root wrote it.
    const int rc = dir < 0 ? errno : trusted_path::rewriteFileAt(dir, name, accept, edit, 0644);
    if (dir >= 0)
        ::close(dir);
    // Tested before rc, so that the reason scriptValue put into result is not replaced by the
    // general message below.
    if (refused)
        return 1;
    if (rc != 0) {
        RS_LOG(KELDORA_WARN, "%s: error: unable to rewrite parameter file %s: %s", "restoreDatabase", pfile,
               std::strerror(rc));
        result = "error: unable to rewrite parameter file " + pfile;
        return 1;
    }
    return 0;
}

// Writes the script, runs it as osuser and returns its status, or -1 when it could not be written.
// The name is prefix plus database, such as restoreDatabase_ORCL.sh, so each kind of script has
// one path per database. With remove false the script stays in the folder after the run.
int RMANProxy::runRestoreScript(const char* fn, const std::string& prefix, const std::string& script,
                                const std::string& osuser, bool remove, std::string& result)
{
    const std::string path = oracleMgrAccessor_->getScriptsDir() + "/" + prefix + oracleInstance_->getName() + ".sh";
    RS_LOG(KELDORA_INFO, "RmanProxy.%s script=%s", fn, script);
    if (!writeScript(path, script)) {
        result = "error: unable to write " + path;
        RS_LOG(KELDORA_WARN, "RmanProxy.%s %s", fn, result);
        return -1;
    }
    // Set before the run, so a script that fails still counts as run. Refusals and write errors
    // return earlier and leave the flag alone, which separates "nothing was touched" from "the
    // database may have changed".
    scriptRan_ = true;
    const int rc = oracleMgrAccessor_->executeRestoreCommand(osuser, path, result);
    if (rc != 0)
        RS_LOG(KELDORA_WARN, "RmanProxy.%s error=%s", fn, oracle_errors::shownOutput(result));
    // A script that cannot be deleted is logged and leaves rc as it is: the outcome of the restore
    // does not depend on it.
    if (remove && ::unlink(path.c_str()) != 0)
        RS_LOG(KELDORA_WARN, "%s failure during restore file %s deleteion, %s", fn, path, std::strerror(errno));
    return rc;
}

// Follows restoreDatabase, which leaves the database mounted with a restored control file; Oracle
// opens such a database just with RESETLOGS. After the open come block change tracking and then a
// restart, to prove that the database starts on its own.
int RMANProxy::openDatabase(std::string osuser, std::string& result)
{
    OracleInstance& db = *oracleInstance_;
    std::string home;
    if (!scriptPrologue(home, result))
        return kNoOracleHome;
    if (const int rc = admitScriptRun(osuser, home, result))
        return rc;
    std::vector<std::string> input = {"WHENEVER SQLERROR EXIT FAILURE", "alter database open resetlogs;"};
    const std::string script = createRestoreScriptStruct(home) + sqlBlock(input) + kStatusCheck;
    RS_LOG(KELDORA_INFO, "RmanProxy.opendatabase sql=%s", script);
    const int rc = runRestoreScript("openDatabase", "openResetLog_", script, osuser, true, result);
    if (rc == 0) {
        // Tracking is no part of the open: a database that opened stays a restored one.
        if (strcasecmp(db.getBctStatus().c_str(), "enabled") == 0)
            enableBlockChangeTracking(home, osuser);
        // A database that does not come up again is no restored one: Oracle's reason goes
        // back as the open's.
        std::string started;
        // The start is tried when the stop succeeded. If the stop fails, the database is still
        // open and the 0 of the open stands; -1 means it went down and did not come up again.
        if (db.stopDatabase() == 0 && db.startDatabase(started) != 0) {
            result = started;
            RS_LOG(KELDORA_WARN, "RmanProxy.openDatabase: %s did not start after the open: %s", db.getName(),
                   oracle_errors::reasonOf(started));
            return -1;
        }
    } else {
        RS_LOG(KELDORA_WARN, "RmanProxy.openDatabase. open resetlogs error=%s", oracle_errors::shownOutput(result));
    }
    return rc;
}

// Reports nothing to its caller: output is a local string, so a failure here is logged and leaves
// the text and status of the open untouched. With Oracle-managed files Oracle chooses the file;
// otherwise the path that restoreDatabase read while production ran is needed. "reuse" allows the
// old tracking file at that path to be overwritten.
void RMANProxy::enableBlockChangeTracking(const std::string& home, const std::string& osuser)
{
    OracleInstance& db = *oracleInstance_;
    std::string statement;
    std::string output;
    if (db.useOMF()) {
        statement = "alter database enable block change tracking;";
    } else if (!db.getBctFile().empty() && scriptValue("block change tracking file", db.getBctFile(), output)) {
        // Where production kept it: a folder of its own home would be one node's alone.
        statement = "alter database enable block change tracking using file '" + db.getBctFile() + "' reuse;";
    } else {
        RS_LOG(KELDORA_WARN, "RmanProxy.openDatabase: block change tracking of %s stays disabled: the file it used "
               "is not known",
               db.getName());
        return;
    }
    const std::string script = createRestoreScriptStruct(home) +
                               sqlBlock({"WHENEVER SQLERROR EXIT FAILURE", statement}) + kStatusCheck;
    if (runRestoreScript("openDatabase", "enableBct_", script, osuser, true, output) != 0)
        RS_LOG(KELDORA_WARN, "RmanProxy.openDatabase: block change tracking of %s stays disabled: %s", db.getName(),
               oracle_errors::reasonOf(output));
    else
        RS_LOG(KELDORA_INFO, "RmanProxy.openDatabase: block change tracking of %s enabled again", db.getName());
}

// Recovers the database with its own control file and the logs of the log image; no datafile or
// control file is restored. The script contains no startup, so the database has to be mounted
// beforehand. It opens the database after the recovery and shuts it down again. kNotShutDown tells
// the caller that just this last step failed.
int RMANProxy::recoverInbandDatabase(const std::string& recoverytime, std::string osuser, const std::string& hosttz,
                                     const std::string& dbtz, bool useDST, std::string& result)
{
    static const char* const fn = "recoverInbandDatabase";
    OracleInstance& db = *oracleInstance_;
    std::string home;
    if (!scriptPrologue(home, result))
        return kNoOracleHome;
    if (const int rc = admitScriptRun(osuser, home, result))
        return rc;
    const std::string converted =
        OracleUtil::formatTimeString(recoverytime, "%Y-%m-%d %H:%M:%S", hosttz, dbtz, useDST, false);
    if (untilTimeRefused(recoverytime, converted, result))
        return 1;
    // The dashed form holds a blank and so is no plain word, hence its own check. scriptValue
    // comes last because it is the one that fills result when both refuse the text.
    if (!converted.empty() && !OracleUtil::isValidTimeText(converted) && !scriptValue("recovery time", converted, result))
        return 1;
    std::vector<std::string> input = {"run {"};
    const int channels = rmanOptions_->getNumberOfChannels();
    for (int i = 0; i < channels; ++i)
        input.push_back("allocate channel d" + int2String(i) + " device type disk;");
    const std::string archdest = rmanOptions_->getArchiveLogDestination();
    if (!archdest.empty()) {
        if (!scriptValue("archive-log destination", archdest, result))
            return 1;
        RS_LOG(KELDORA_INFO, "%s archivelog location %s for database %s", fn, archdest, db.getName());
        // For "/mnt/Job_5" mount is "Job_5" and parent "/mnt/". Below, a listed folder must lie
        // directly in parent: "/mnt/Job_5_1" passes, "/mnt/Job_50" fails the name rule, and a path
        // with a further slash is skipped.
        const std::string mount = lastComponent(archdest);
        const std::string parent = archdest.substr(0, archdest.rfind('/') + 1);
        std::string folders;
        // The path is quoted while the '*' stays outside the quotes, so the shell still expands
        // it. "-d" lists the folders themselves and not their contents, "-tr" puts the oldest
        // first, and awk keeps the last column, the path. If the listing fails, the recovery goes
        // on with the logs the control file already knows.
        if (ShellUtil::executeShell("ls -dltr " + ShellUtil::quote(archdest) + "* | awk '{print $NF}'", folders, 0,
                                    true) == 0) {
            std::istringstream lines(folders);
            std::string folder;
            while (std::getline(lines, folder)) {
                if (folder.empty())
                    continue;
                RS_LOG(KELDORA_INFO, "%s processing archivelog dir %s", fn, folder);
                // The pattern also lists another job's mounts whose names begin alike.
                if (folder.compare(0, parent.size(), parent) != 0 || folder.find('/', parent.size()) != std::string::npos ||
                    !isImageMount(folder.substr(parent.size()), mount)) {
                    RS_LOG(KELDORA_INFO, "%s %s is no mount of the log image %s", fn, folder, archdest);
                    continue;
                }
                // A folder of another job is skipped above, but one of this image with a refused
                // name ends the recovery: leaving it out could leave a gap in the logs.
                if (!scriptValue("archive-log folder", folder, result))
                    return 1;
                std::string scratch;
                // Just the exit status is used, and for a pipe that is grep's: 0 when some entry
                // of the folder contains the database name in either case. Mounts without such an
                // entry are not catalogued.
                if (ShellUtil::executeShell("ls " + ShellUtil::quote(folder) + " | grep -i " +
                                                ShellUtil::quote(db.getName()),
                                            scratch, 0, true) == 0) {
                    input.push_back("catalog start with '" + folder + "/archivelog' noprompt;");
                    RS_LOG(KELDORA_INFO, "%s found archivelog dir %s for database %s", fn, folder, db.getName());
                }
            }
        }
    }
    if (!converted.empty())
        input.push_back("set until time \"to_date('" + converted + "', 'yyyy-mm-dd hh24:mi:ss')\";");
    input.push_back("recover database;");
    for (int i = 0; i < channels; ++i)
        input.push_back("release channel d" + int2String(i) + ";");
    input.push_back("}");
    std::string script = createRestoreScriptStruct(home);
    // RMAN takes its date format from the environment, so this must stand before the RMAN block.
    // The until time brings its own mask and does not depend on it.
    script += "NLS_DATE_FORMAT=\"yyyy-mm-dd hh24:mi:ss\"\nexport NLS_DATE_FORMAT\n";
    script += rmanBlock(rmanOptions_->getRmanLog(), input);
    script += kStatusCheck;
    // The control file is the database's own: only a recovery to a point in time leaves
    // it to be opened with RESETLOGS, and Oracle refuses RESETLOGS after a complete one. A
    // refused open fails the script. Its messages are read below: they are asked for in
    // American, whatever language the owner's login sets.
    script += "result=`NLS_LANG=AMERICAN_AMERICA.AL32UTF8 $ORACLE_HOME/bin/sqlplus / as sysdba << EOF\n"
              "WHENEVER SQLERROR EXIT FAILURE\n";
    script += converted.empty() ? "alter database open;\n" : "alter database open resetlogs;\n";
    script += "shutdown immediate;\nexit;\nEOF`\n";
    // Catches a failed open, which WHENEVER SQLERROR turns into a failure status. The test of
    // $result after it is therefore reached just when recovery and open have succeeded.
    script += kStatusCheck;
    // SHUTDOWN is SQL*Plus's own command: WHENEVER SQLERROR does not see it fail, and the
    // session exits 0 with the instance still up. Only its last line tells it went down.
    script += "case \"$result\" in\n*\"ORACLE instance shut down.\"*) ;;\n*) printf '%s\\n' \"$result\"; echo " +
              std::string(kNotShutDownLine) + "; exit 1 ;;\nesac\n";
    script += "exit $retval";
    RS_LOG(KELDORA_INFO, "%s: inband recovery %s\n", fn, script);
    // result is searched for the marker after the run, so text from earlier steps must not remain
    // in it.
    result.clear();
    const int rc = runRestoreScript(fn, "inbandRecoverLog_", script, osuser, false, result);
    // Cuts off the marker and what follows it, so the caller sees SQL*Plus's own words about the
    // shutdown. The separate code tells that the recovery itself is complete and must not be taken
    // for a failed one.
    if (rc != 0 && result.find(kNotShutDownLine) != std::string::npos) {
        result.erase(result.find(kNotShutDownLine));
        return kNotShutDown;
    }
    return rc;
}

// Writes the script and leaves it in the scripts folder without running it: 0 means written, not
// recovered. That is why osuser goes unused and headerValues is called directly, without the
// ownership test of admitScriptRun.
int RMANProxy::recoveryLogs(const std::string& recoverytime, std::string /*osuser*/, const std::string& hosttz,
                            bool useDST, std::string& result)
{
    std::string home;
    if (!scriptPrologue(home, result))
        return kNoOracleHome;
    const std::string dest = rmanOptions_->getDestination();
    if (!headerValues(home, result) || !scriptValue("destination", dest, result))
        return 1;
    // No day is passed, so the newest copy of the log image is taken even when a recovery time is
    // given.
    const std::string controlfile = getControlfile("");
    if (controlfile.empty()) {
        result = "error: controlfile from log backup not found";
        return 1;
    }
    // The database time zone is passed as empty here, where the other two recoveries pass dbtz.
    const std::string converted =
        OracleUtil::formatTimeString(recoverytime, "%Y-%m-%d %H:%M:%S", hosttz, "", useDST, false);
    if (untilTimeRefused(recoverytime, converted, result))
        return 1;
    if (!scriptValue("control file", controlfile, result) ||
        (!converted.empty() && !OracleUtil::isValidTimeText(converted) && !scriptValue("recovery time", converted, result)))
        return 1;
    // Needs no separate stop: RMAN shuts the instance down and starts it without mounting, the
    // state in which a control file can be restored. Cataloguing and recovery follow in a second
    // block, once this one has mounted the database.
    const std::string ctrl = rmanBlock(rmanOptions_->getRmanLog(),
                                       {"run {", "shutdown immediate;", "startup nomount;",
                                        "restore controlfile from '" + controlfile + "';alter database mount;", "", "}"});
    RS_LOG(KELDORA_INFO, "RmanProxy.restoreLog restore_ctrl=%s", ctrl);
    std::vector<std::string> input = {"run {"};
    const int channels = rmanOptions_->getNumberOfChannels();
    for (int i = 0; i < channels; ++i)
        input.push_back("allocate channel d" + int2String(i) + " device type disk;");
    input.push_back("catalog start with '" + dest + "/archivelog' noprompt;");
    // The until time and the recover command share one line, with the until time first so that it
    // applies to the recovery.
    input.push_back(converted.empty() ? "recover database;"
                                      : "set until time \"to_date('" + converted +
                                            "', 'yyyy-mm-dd hh24:mi:ss')\";recover database;");
    for (int i = 0; i < channels; ++i)
        input.push_back("release channel d" + int2String(i) + ";");
    input.push_back("}");
    // The status of the control file block is tested before the second block starts, which would
    // otherwise overwrite $result and $? and recover against a control file that was never
    // restored.
    const std::string script = createRestoreScriptStruct(home) + ctrl +
                               "retval=$?\nif [ $retval -gt 0 ]; then\n   exit $retval\nfi\n\n" +
                               rmanBlock(rmanOptions_->getRmanLog(), input) + kStatusCheck + "exit $retval";
    const std::string path = oracleMgrAccessor_->getScriptsDir() + "/recoveryLog_" + oracleInstance_->getName() + ".sh";
    RS_LOG(KELDORA_INFO, "RmanProxy.restoreLog recovery=%s", script);
    if (!writeScript(path, script)) {
        RS_LOG(KELDORA_WARN, "RmanProxy.restoreLog.recovery error=%s", result);
        return -1;
    }
    return 0;
}
