// The stepwise ASM switch: parameter files pointed at the staging disk group, the server
// parameter file, srvctl registration, mount, redo rename, catalog, switch, recovery and
// open, each run as the database owner.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace {

// Carries out the switch as a chain of steps, each of which must return 0 before the next one
// runs. stepwiseSwitch checks the settings, turns the backup parameter file into a working copy
// that names the disk group, builds the server parameter file from it, then registers, mounts,
// renames redo, recovers and opens. The SQL*Plus, RMAN and srvctl calls meet in
// executeOracleCommand, which sets the environment and runs them as the database owner. The steps
// share the working file's path, the database's folder in the disk group and errorMsg_.
const int kNoBackupPfile = 5750;

std::string scriptPath(const char* name) { return std::string(oracle_paths::scriptsDir()) + "/" + name; }

// The query table's file of name; empty when the name is unknown.
std::string sqlFileOf(const std::string& name)
{
    std::string file;
    return OracleQueryRepository::getQueryString(name, file) == 0 ? file : std::string();
}

// The whole of `text` as the file `path`: written beside it and renamed over it, so that a
// link put at the name (the touch folders are the database owner's) is replaced, never
// followed. The folders on the way are reached as trusted_path reaches a tree's start.
bool writeWhole(const std::string& path, const std::string& text, mode_t mode)
{
    std::string name;
    kdrtree::Fd dir(trusted_path::openParent(path, name, false));
    // When the parent folder cannot be opened, nothing is written and the result is false.
    return dir.IsValid() && kdrtree::writeFileAt(dir, name, text, mode);
}

// The parameter files lie in the owner's touch folder, where she may link any file of the
// host: only a file of one name, root's or the database owner's, is read, through the
// descriptor it was judged by.
bool readOwnFile(const std::string& path, const std::string& owner, std::string& text)
{
    std::string name;
    kdrtree::Fd dir(trusted_path::openParent(path, name, false));
    if (!dir.IsValid())
        return false;
    // O_NONBLOCK keeps the open from hanging on a named pipe put at this name; the type is checked
    // afterwards.
    kdrtree::Fd fd(kdrtree::openAt(dir, name, O_RDONLY | O_NONBLOCK));
    struct stat st;
    // fstat judges the file already open, so exchanging the name later changes nothing. A link
    // count of 2 means the file has a second name somewhere, perhaps outside this folder, and it
    // is refused.
    if (!fd.IsValid() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    // Root's files pass without an account lookup. getpwnam_r returns 0 even for an unknown name
    // and then leaves found null, hence the extra test. With an empty owner only root's files
    // pass.
    const bool owners = st.st_uid == 0 || (!owner.empty() &&
                                           ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) == 0 &&
                                           found && found->pw_uid == st.st_uid);
    if (!owners)
        return false;
    text.clear();
    char chunk[65536];
    for (;;) {
        // A read may give fewer bytes than asked for, so only 0 counts as the end. An interrupted
        // read is repeated; another error returns false and can leave part of the file in text.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode, const std::string& owner,
              std::string& why)
{
    std::string text;
    // The source is read whole before the target is touched, so a refused source leaves the old
    // target in place.
    if (!readOwnFile(from, owner, text)) {
        why = "cannot read " + from + " as a file of its own, root's or " + owner + "'s";
        return false;
    }
    if (!writeWhole(to, text, mode)) {
        why = "cannot write " + to;
        return false;
    }
    return true;
}

}  // namespace

std::string OracleASMSwitchService::touchFolder() const { return oracle_paths::touchDir() + "/" + diskgroupname_; }

std::string OracleASMSwitchService::getWorkingPfilePath() const
{
    // The one path through which the steps hand on the parameter file: disk group DG and database
    // DB give DG/DB__cpfile.ora below the touch directory.
    return touchFolder() + "/" + dbname_ + "__cpfile.ora";
}

std::string OracleASMSwitchService::getSPFilePath(const std::string& nodenum) const
{
    // The node number goes onto the folder, not the file: DG, DB and "1" give
    // SPFILE=+DG/DB1/spfileDB.ora. The steps here pass an empty one.
    return "SPFILE=" + dbFolder() + nodenum + "/spfile" + dbname_ + ".ora";
}

std::string OracleASMSwitchService::getControlfilePath()
{
    std::string controlfile;
    ASMManager::instance().findBackupCrtlFileOnASM(dbFolder(), controlfile);
    return controlfile;
}

int OracleASMSwitchService::createFile(const std::string& path, const std::string& contents)
{
    return writeWhole(path, contents, 0755) ? 0 : -1;
}

int OracleASMSwitchService::executeOracleCommand(const std::string& ocmd, std::string& result)
{
    result.clear();
    // The prefix puts this home's bin folder first in PATH, so the tools come from there. When the
    // home is not the user's own, nothing runs and result holds the reason.
    if (!OracleUtil::ownsOracleHome(oracleuser_, oraclehome_)) {
        result = "error: " + oracleuser_ + " does not own " + oraclehome_;
        return -1;
    }
    std::string command;
    // The database name serves as ORACLE_SID here. The command is appended as it stands, so
    // callers have to quote the values in it.
    setenv(oraclehome_, dbname_, oracleuser_, command);
    return ShellUtil::executeShellSu(command + ocmd, oracleuser_, result, 0, true);
}

int OracleASMSwitchService::executeASMCommand(const std::string& acmd, std::string& result)
{
    result.clear();
    ASMManager& asmi = ASMManager::instance();
    std::string command;
    // Uses the home and name that ASMManager gives and the grid user, not the database's own
    // settings.
    setenv(asmi.getASMHome(), asmi.getName(), griduser_, command);
    return ShellUtil::executeShellSu(command + acmd, griduser_, result, 0, true);
}

int OracleASMSwitchService::executeSQLFile(const std::string& sqlfilename, const std::vector<std::string>& params,
                                           std::string& result)
{
    result.clear();
    // Without a database owner nothing is run and the call returns 0 with an empty result.
    if (oracleuser_.empty())
        return 0;
    // "/ as sysdba" logs in by operating system account, which is why this has to run as the
    // database owner. The parameters follow the script name in order, and SQL*Plus gives them to
    // it as &1, &2 and so on; empty ones are left out.
    std::string line = "sqlplus -s / as sysdba @" + ShellUtil::quote(scriptPath(sqlfilename.c_str()));
    for (const std::string& p : params) {
        if (!p.empty())
            line += " " + ShellUtil::quote(p);
    }
    return executeOracleCommand(line, result);
}

int OracleASMSwitchService::executeRmanCommandFile(const std::string& rmancmdfile, std::string& result)
{
    result.clear();
    if (oracleuser_.empty())
        return 0;
    const std::string format = "NLS_DATE_FORMAT=\"yyyymmddhh24mi\";export NLS_DATE_FORMAT;";
    const std::string cshFormat = "setenv NLS_DATE_FORMAT \"yyyymmddhh24mi\";";
    // The assignment has to match the login shell, as setenv's prefix does, because both run in
    // the same command line. With append, the log keeps the output of earlier runs.
    const std::string line = (OracleUtil::isCSH(oracleuser_) ? cshFormat : format) + "rman target / @" +
                             ShellUtil::quote(rmancmdfile) + " log=" +
                             ShellUtil::quote(std::string(oracle_paths::logDir()) + "/" + dbname_ + "_rman.log") +
                             " append";
    return executeOracleCommand(line, result);
}

int OracleASMSwitchService::backupPfileExists()
{
    // A path set by the caller wins; the default is used only when none was given.
    if (backuppfilepath_.empty())
        backuppfilepath_ = touchFolder() + "/" + dbname_ + "__backup.ora";
    if (!OracleUtil::isFileExists(backuppfilepath_)) {
        errorMsg_ = "backup pfile for " + dbname_ + " does not exist";
        return kNoBackupPfile;
    }
    const std::string working = getWorkingPfilePath();
    std::string why;
    // A failed copy does not show in the return code. What stops the switch is the removal of the
    // working file below, because proccessOraPfile then finds none and returns 1.
    if (!copyFile(backuppfilepath_, working, 0775, oracleuser_, why)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s error while copying pfile %s", "backupPfileExists", why);
        // A copy an earlier switch left would stand in for this image's parameters.
        std::string name;
        kdrtree::Fd dir(trusted_path::openParent(working, name, false));
        if (dir.IsValid())
            ::unlinkat(dir, name.c_str(), 0);
    }
    // From here on getBackupPfilePath gives the working copy, not the backup.
    backuppfilepath_ = working;
    return 0;
}

// Points the working parameter file at the disk group: lines that tie it to the former storage are
// dropped, new ones appended, and the result is written to pfile, copied over the working file and
// then removed from pfile. Steps that need the file must therefore read the working path.
int OracleASMSwitchService::proccessOraPfile(const std::string& pfile)
{
    const std::string working = getWorkingPfilePath();
    if (!OracleUtil::isFileExists(working)) {
        errorMsg_ = "working copy of pfile not found";
        return 1;
    }
    // The name ends up between single quotes in the new text, so it is checked before a line is
    // built from it.
    const std::string controlfile = getControlfilePath();
    if (!OracleUtil::isValidRmanPath(controlfile)) {
        errorMsg_ = "error: unsafe value in control file name";
        return 1;
    }
    std::string name, original;
    kdrtree::Fd dir(trusted_path::openParent(working, name, false));
    if (!dir.IsValid() || !kdrtree::readFileAt(dir, name, original)) {
        errorMsg_ = "working copy of pfile not readable";
        return 1;
    }
    std::istringstream in(original);
    std::string text, line;
    while (std::getline(in, line)) {
        bool drop = false;
        // The keys match anywhere in a line, so a prefix such as "*." or an instance name does not
        // hide them. log_archive_dest has no equals sign and so also catches log_archive_dest_1=
        // and log_archive_dest_state_2=.
        for (const char* key : {"control_files=", "db_create_file_dest=", "log_archive_dest", "cluster_database=",
                                "db_create_online_log_dest"})
            drop = drop || line.find(key) != std::string::npos;
        if (!drop)
            text += line + "\n";
    }
    // Added after the filter so that these lines are not dropped by it. For DG and DB the archive
    // destination becomes LOCATION=+DG/DB/archivelog/.
    text += "*.control_files='" + controlfile + "'\n";
    text += "*.db_create_file_dest='" + getTrueDiskgroupName() + "'\n";
    text += "*.log_archive_dest_1='LOCATION=" + dbFolder() + "/archivelog/'\n";
    text += "*.db_name='" + dbname_ + "'\n";
    text += "*.processes=500\n";
    // Off while a single instance mounts and recovers the database; openDatabase sets it to TRUE
    // again in the server parameter file, which counts from the next start.
    text += "*.cluster_database=false\n";
    if (createFile(pfile, text) != 0)
        return 1;
    std::string why;
    if (!copyFile(pfile, working, 0775, oracleuser_, why)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s", "proccessOraPfile", why);
        return 1;
    }
    ::unlink(pfile.c_str());
    return 0;
}

int OracleASMSwitchService::createSPFile(const std::string& pfilepath, const std::string& spfilepath)
{
    // An unknown query name gives -1 before SQL*Plus is started. The script gets the source file
    // first and the SPFILE= text second.
    const std::string file = sqlFileOf(OracleQueryRepository::query_name_asm_restore_create_spfile);
    if (file.empty())
        return -1;
    std::string result;
    return executeSQLFile(file, {pfilepath, spfilepath}, result);
}

// The init file holds nothing but the SPFILE= line, so an instance started with it takes its
// settings from the server parameter file in the disk group.
int OracleASMSwitchService::createPfile(const std::string& pfile) { return createFile(pfile, getSPFilePath("")); }

int OracleASMSwitchService::copyPfiles(const std::string& /*pfile*/) { return 0; }

int OracleASMSwitchService::addDatabase()
{
    // A standalone database is not added to the cluster registry, and this counts as success.
    if (standalone_)
        return 0;
    std::string result;
    return executeOracleCommand("srvctl add database -d " + ShellUtil::quote(dbname_) + " -o " +
                                    ShellUtil::quote(oraclehome_) + " -a " + ShellUtil::quote(diskgroupname_),
                                result);
}

int OracleASMSwitchService::modifyDatabase(const std::string& spfile)
{
    // Its result is not looked at, because srvctl add also fails when the database is registered
    // already. If the registration is really missing, the modify below fails and reports it.
    addDatabase();
    std::string result;
    const int rc = executeOracleCommand("srvctl modify database -d " + ShellUtil::quote(dbname_) + " -o " +
                                            ShellUtil::quote(oraclehome_) + " -a " + ShellUtil::quote(diskgroupname_),
                                        result);
    if (rc != 0)
        return rc;
    // Run only after the home and disk group were accepted. srvctl wants the bare path here,
    // without the SPFILE= prefix that the init files carry.
    return executeOracleCommand("srvctl modify database -d " + ShellUtil::quote(dbname_) + " -p " +
                                    ShellUtil::quote(spfile),
                                result);
}

int OracleASMSwitchService::mountDatabase(bool /*standalone*/)
{
    const std::string file = sqlFileOf(OracleQueryRepository::query_name_asm_restore_mount_database);
    if (file.empty())
        return -1;
    std::string result;
    return executeSQLFile(file, {}, result);
}

int OracleASMSwitchService::renameRedo()
{
    // Both names are looked up before anything runs, so an unknown second one cannot leave the
    // work half done. The generator gets the target folder, +DG/DB/onlinelog/ for DG and DB, and
    // the rename runs only when the generator returned 0.
    const std::string generator = sqlFileOf(OracleQueryRepository::query_name_asm_restore_rename_redo_geneartor);
    const std::string rename = sqlFileOf(OracleQueryRepository::query_name_asm_restore_rename_redo);
    if (generator.empty() || rename.empty())
        return -1;
    std::string result;
    const int rc = executeSQLFile(generator, {dbFolder() + "/onlinelog/"}, result);
    return rc != 0 ? rc : executeSQLFile(rename, {}, result);
}

int OracleASMSwitchService::configSnapshotControlfile()
{
    // The file name is fixed, so each call replaces the text of the one before. For DG and DB the
    // snapshot goes to +DG/DB/controlfile/snapcf_DB.
    const std::string file = scriptPath("asmrestoreConfigSnapControl.rcv");
    createFile(file, "run {\nconfigure snapshot controlfile name to '" + dbFolder() + "/controlfile/snapcf_" +
                         dbname_ + "';\n}");
    std::string result;
    return executeRmanCommandFile(file, result);
}

int OracleASMSwitchService::rmanRecoverAndSwitch()
{
    // The order counts: RMAN switches only to copies its catalog knows, and recovery needs the
    // archived logs cataloged too. Recovery comes last because it has to roll forward the copies,
    // not the files used before the switch.
    std::string text = "run {\n";
    text += "catalog start with '" + getTrueDiskgroupName() + "/datafile' noprompt;\n";
    text += "catalog start with '" + getTrueDiskgroupName() + "/archivelog' noprompt;\n";
    // Adds archived logs that lie outside the disk group; without a mount only those in the group
    // are cataloged.
    if (!archivemount_.empty())
        text += "catalog start with '" + archivemount_ + "' noprompt;\n";
    text += "switch database to copy;\n";
    // No time means recovery through all the logs available. Otherwise the mask takes twelve
    // digits, from year to minute, so a stopping point cannot be given in seconds.
    if (pitrstr_.empty())
        text += "recover database;\n";
    else
        text += "recover database until time \"to_date('" + pitrstr_ + "','yyyymmddhh24mi')\";\n";
    text += "}";
    const std::string file = scriptPath("asmrestoreRmanRecovery.rcv");
    createFile(file, text);
    std::string result;
    return executeRmanCommandFile(file, result);
}

// Opens the recovered database and gives it a temporary tablespace. WHENEVER SQLERROR ends the
// script with a failure code at the first error, so a failed open runs none of the later
// statements. Oracle requires resetlogs after incomplete recovery or recovery with a backup
// control file.
int OracleASMSwitchService::openDatabase()
{
    // TEMP_RE is dropped only when a former run left it; the new tempfile goes to
    // db_create_file_dest, which the rewritten parameter file sets to the disk group.
    const std::string text =
        "WHENEVER SQLERROR EXIT FAILURE\n"
        "alter database open resetlogs;\n"
        "alter database enable block change tracking;\n"
        "alter system set cluster_database=TRUE scope=spfile sid='*';\n"
        "declare n number; begin select count(*) into n from dba_tablespaces where tablespace_name = 'TEMP_RE'; "
        "if n > 0 then execute immediate 'drop tablespace TEMP_RE including contents and datafiles'; end if; end;\n"
        "/\n"
        "CREATE temporary TABLESPACE TEMP_RE TEMPFILE size 2g autoextend on maxsize unlimited;\n"
        "exit;";
    createFile(scriptPath("asmrestoreOpenDatabase.sql"), text);
    std::string result;
    // Only the bare name is passed, since executeSQLFile puts the scripts folder in front of it
    // itself.
    const int rc = executeSQLFile("asmrestoreOpenDatabase.sql", {}, result);
    if (rc != 0)
        errorMsg_ = result;
    return rc;
}

int OracleASMSwitchService::mkASMDir(const std::string& dirname)
{
    return ASMManager::instance().mkASMdir(getTrueDiskgroupName(), dbname_, dirname);
}

int OracleASMSwitchService::stepwiseSwitch()
{
    static const char* const fn = "executeASMSwitch";
    // Every value below ends up inside a quoted parameter-file, RMAN or SQL text.
    for (const std::string& value : {dbname_, diskgroupname_, oraclehome_}) {
        // These three are required, so an empty one goes to the check as well, unlike the recovery
        // values below.
        if (!OracleUtil::isValidRmanPath(value)) {
            errorMsg_ = "error: unsafe value in switch settings";
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s %s", fn, errorMsg_);
            return 1;
        }
    }
    for (const std::string& value : {archivemount_, pitrstr_}) {
        // Empty is allowed here and has a meaning: no extra archive folder to catalog, or recovery
        // without a stopping time.
        if (!value.empty() && !OracleUtil::isValidRmanPath(value)) {
            errorMsg_ = "error: unsafe value in recovery settings";
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s %s", fn, errorMsg_);
            return 1;
        }
    }
    int rc = backupPfileExists();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s %s", fn, errorMsg_);
        return rc;
    }
    // A copy that still names production's control files must never become the spfile.
    rc = proccessOraPfile(touchFolder() + "/tempPfile.ora");
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed proccessOraPfile %s", fn, errorMsg_);
        return rc;
    }
    // Needs the working file as proccessOraPfile has just rewritten it, and has to come before the
    // init files and the registration that point to its result.
    rc = createSPFile(getWorkingPfilePath(), getSPFilePath(""));
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed createSPFile %s", fn, errorMsg_);
        return rc;
    }
    // Oracle looks in dbs for init plus the SID. Database DB gets initDB.ora, and when it is not
    // standalone also initDB1.ora, for an instance with the SID DB1.
    const std::string init = oraclehome_ + "/dbs/init" + dbname_;
    rc = createPfile(init + ".ora");
    if (rc == 0 && !standalone_)
        rc = createPfile(init + "1.ora");
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed createPfile %s", fn, errorMsg_);
        return rc;
    }
    // The same file as getSPFilePath("") names, without the prefix. The two have to stay alike, or
    // srvctl and the init files would lead to different parameter files.
    rc = modifyDatabase(dbFolder() + "/spfile" + dbname_ + ".ora");
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed modifyDatabase %s", fn, errorMsg_);
        return rc;
    }
    // Renaming redo logs and switching datafiles both change the control file, so the database has
    // to be mounted before either.
    rc = mountDatabase(standalone_);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed mountDatabase %s", fn, errorMsg_);
        return rc;
    }
    // Opened with resetlogs only on its own redo and on the copies it was switched to.
    rc = renameRedo();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed renameRedo %d", fn, rc);
        // renameRedo keeps the script's output to itself and sets no message, so the caller's text
        // is set here; the RMAN step below is handled the same way.
        errorMsg_ = "renaming the online redo logs failed";
        return rc;
    }
    rc = rmanRecoverAndSwitch();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed rmanRecoverAndSwitch %d", fn, rc);
        errorMsg_ = "the switch to the copies or their recovery failed";
        return rc;
    }
    // resetlogs starts a new incarnation of the database, so this is reached only when all the
    // steps above returned 0. Its code is the result of the whole switch.
    return openDatabase();
}
