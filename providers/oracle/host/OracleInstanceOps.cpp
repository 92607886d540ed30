// Operations on an Oracle database (start, stop, sessions, parameter-file copy, dNFS
// unmount) and the queries the backup and restore layers ask while a job runs.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace oracle_runs;

namespace {

const int kPfileBackupFailed = 5551;

// The undo tablespaces of every instance, as a mounted database answers them.
const char* const kMountedUndoQuery =
    "select distinct trim(con_id), value from gv$parameter where name = 'undo_tablespace' and value is not null";

std::string timeArg(const std::string& time) { return quotedArg("to_date('" + time + "', 'YYYY-MM-DD HH24:MI:SS')"); }

bool userIds(const std::string& user, uid_t& uid, gid_t& gid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (user.empty() || ::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// A new file at path holding text and owned by user: whatever stood at path (a link
// too) is removed first, and nothing is followed when the file is made.
bool writeNewFile(const std::string& path, const std::string& text, const std::string& user)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    uid_t uid;
    gid_t gid;
    if (ok && userIds(user, uid, gid))
        ok = ::fchown(fd, uid, gid) == 0;
    return ::close(fd) == 0 && ok;
}

// The contents of an included parameter file: a regular file of the Oracle user, opened
// without following a link.
bool readIncluded(const std::string& path, const std::string& user, std::string& text)
{
    uid_t uid;
    gid_t gid;
    if (!userIds(user, uid, gid))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
    char buf[4096];
    ssize_t n = 0;
    while (ok && (n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return ok && n == 0;
}

// The words of a list answer: none for a failed run, an Oracle or SQL*Plus error, or the
// helper's "no output", which would otherwise read as two names.
std::vector<std::string> rowsOf(int rc, const std::string& out)
{
    if (!clean(rc, out) || noRows(out))
        return std::vector<std::string>();
    return words(out);
}

// The same for a list of file names, one a line: a copy's name holds its tablespace's,
// which may hold blanks.
std::vector<std::string> nameRowsOf(int rc, const std::string& out)
{
    if (!clean(rc, out) || noRows(out))
        return std::vector<std::string>();
    return lines(out);
}

std::string unquoted(std::string value)
{
    strings::trim(value, " \t\r");
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

int OracleInstance::startStopRAC(const std::string& dbuname, bool start, std::string& out)
{
    if (!OracleUtil::isValidOracleName(dbuname)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing database %s\n",
                start ? "startDatabase" : "stopDatabase", dbuname);
        return -1;
    }
    const std::string q = ShellUtil::quote(oracleHome_);
    const std::string line = oracle_probes::bourneBase(oracleHome_) + "ORACLE_HOME=" + q + ";" + "export ORACLE_HOME" +
                             ";" + oracle_probes::bourneNls(oracleHome_) + "PATH=$ORACLE_HOME/bin:$PATH" + ";" +
                             "export PATH" + ";" + (start ? "srvctl start database -d " : "srvctl stop database -d ") +
                             ShellUtil::quote(dbuname);
    // srvctl runs as the home's owner, never as root.
    return oracle_probes::runAsHomeOwner(oracleHome_, line, out);
}

int OracleInstance::startDatabase(const std::string& dbuname, bool israc)
{
    std::string out;
    return startDatabase(dbuname, israc, out);
}

int OracleInstance::startDatabase(const std::string& dbuname, bool israc, std::string& out)
{
    out.clear();
    if (israc)
        return startStopRAC(dbuname, true, out);
    return runStatement("startup", out);
}

int OracleInstance::stopDatabase(const std::string& dbuname, bool israc)
{
    if (israc) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s stop RAC\n", "stopDatabase");
        std::string out;
        return startStopRAC(dbuname, false, out);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s stop stand-alone instance\n", "stopDatabase");
    std::string out;
    return runStatement("shutdown immediate", out);
}

int OracleInstance::startDatabase()
{
    std::string out;
    return startDatabase(out);
}

int OracleInstance::startDatabase(std::string& output)
{
    return startDatabase(dbUniqueName_.empty() ? getName() : dbUniqueName_, clustered_, output);
}

int OracleInstance::stopDatabase() { return stopDatabase(dbUniqueName_.empty() ? getName() : dbUniqueName_, clustered_); }

int OracleInstance::mountEndBackup()
{
    std::string out;
    const int rc = runNamed("mountEndBackup", out);
    // A script that also ends backup mode on an image with no file in it (a standby's,
    // taken without BEGIN BACKUP) gets ORA-01142: the mount is done all the same.
    if (rc == -1) {
        std::string rest;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("ORA-01142:") == std::string::npos)
                rest += line + "\n";
        if (out.find("ORA-01142:") != std::string::npos && oracle_runs::errorLine(rest).empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "mountEndBackup: %s is mounted; none of its datafiles was in backup mode\n", getName());
            return 0;
        }
    }
    return rc == -1 && getQueryString("mountEndBackup", out) != 0 ? 1 : rc;
}

std::string OracleInstance::getOracleRunningSession(const std::string& spid)
{
    std::string out;
    if (!isNumber(spid))
        return out;
    runNamed("getSessionInfo", out, false, " " + spid);
    return out;
}

int OracleInstance::terminateOracleSession(const std::string& sidserial)
{
    if (!isSidSerial(sidserial))
        return -1;
    std::string out;
    return runNamed("terminateSession", out, false, " " + sidserial);
}

int OracleInstance::processOMF()
{
    if (skipDuringLogBackup("processOMF"))
        return 0;
    std::string out;
    const int rc =
        runStatement(std::string("select count(value) from ") + "v\\\\\\$parameter where upper(name)='DB_CREATE_FILE_DEST'",
                     out);
    int n = 0;
    if (rc == 0 && wholeInt(out, n)) {
        useOMF_ = n >= 1;
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed to query DB_CREATE_FILE_DEST %s \n", "processOMF", out);
    return rc != 0 ? rc : -1;
}

int OracleInstance::getRmanSessionOSPids(std::vector<std::string>& pids)
{
    const std::string id = jobRmanCommandId("getRmanSessionOSPids");
    if (id.empty())
        return -1;
    std::string out;
    const int rc = runNamed("runningRmanSessionsPid", out, false, " " + id);
    if (rc == 0 && !contains(out, "ORA-")) {
        for (std::string w : words(out)) {
            strings::trim(w);
            if (OracleUtil::isNumberStr(w))
                pids.push_back(w);
        }
    }
    return rc;
}

int OracleInstance::queryLastArchivelogBackupInputbytes(const std::string& starttime, const std::string& endtime,
                                                        uint64_t& inputbytes)
{
    const char* const fn = "queryLastArchivelogBackupInputbytes";
    std::string query;
    if (OracleQueryRepository::getQueryString("lastArchivelogBackupInputbytes", query) != 0)
        return -1;
    if (!isTime(starttime) || !isTime(endtime)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing times %s, %s\n", fn, starttime, endtime);
        return -1;
    }
    std::string out;
    const int rc = runNamed("lastArchivelogBackupInputbytes", out, false, timeArg(starttime) + timeArg(endtime));
    if (rc != 0 || out.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s failed to query rman archivelog backup or not a valid result %s\n", fn, out);
        return -1;
    }
    uint64_t bytes = 0;
    if (!wholeU64(out, bytes)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s failed to query rman archivelog backup or not a valid result %s\n", fn, out);
        return -1;
    }
    inputbytes = bytes;
    return 0;
}

int OracleInstance::unmountDnfsShare(const std::string& volpath)
{
    const char* const fn = "unmountDnfsShare";
    const std::vector<std::string> parts = StringUtils::split(volpath, ':', 0);
    if (parts.size() != 2 || !isDnfsPart(parts[0]) || !isDnfsPart(parts[1])) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid volume path %s for DNFS share unmount\n", fn,
                volpath);
        return 1;
    }
    std::string out;
    return runNamed("unmountDnfs", out, false, " " + parts[0] + " " + parts[1]);
}

int OracleInstance::getPfilePath(std::string& pfpath)
{
    const std::string path =
        oracleHome_ + "/" + "dbs" + "/" + "init" + (instanceName_.empty() ? getName() : instanceName_) + ".ora";
    struct stat st;
    const int rc = ::stat(path.c_str(), &st) == 0 ? 0 : 1;
    if (rc == 0)
        pfpath = path;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, parameter file path: %s\n", "getPfilePath", pfpath);
    return rc;
}

int OracleInstance::createPfile(const std::string& ouser, const std::string& dest, const std::string&,
                                const std::string& tag, bool useASM, bool isInband, std::string& result)
{
    const char* const fn = "createPfile";
    const bool local = useASM || isInband;
    if (!OracleUtil::isValidOracleName(getName()) || !isTag(tag)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing database %s, tag %s\n", fn, getName(), tag);
        return kPfileBackupFailed;
    }
    const std::string touch = oracle_paths::touchDir() + "/" + getName();
    // The Oracle user writes into the folder: it is hers whoever made it first.
    if (local && (!OracleUtil::prepareDirectory(oracle_paths::touchDir()) || !OracleUtil::prepareDirectory(touch) ||
                  OracleUtil::changeOwnership(touch, ouser) != 0)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot hand folder %s to %s\n", fn, touch, ouser);
        return kPfileBackupFailed;
    }
    const std::string target = (local ? touch : dest) + "/" + tag + "_backup.ora";
    if (target.find('\'') != std::string::npos || target.find('\n') != std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing parameter file target %s\n", fn, target);
        return kPfileBackupFailed;
    }
    if (hasSpfile()) {
        // The database writes the file; nothing planted at the target may redirect it.
        ::unlink(target.c_str());
        const int rc = oracleMgrAccessor_->executeSqlQuery(getLoginString(false, local, false),
                                                           "create pfile='" + target + "' from spfile", result);
        // SQL*Plus ends with 0 also when the statement failed.
        if (rc == 0 && result.find("ORA-") != std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: parameter file %s not written: %s\n", fn, target, result);
            return kPfileBackupFailed;
        }
        return rc;
    }
    std::string pfile;
    getPfilePath(pfile);
    if (pfile.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Oracle database %s is running from pfile, pfile is not found at default location %s\n", getName(),
                oracleHome_ + "/dbs/init" + (instanceName_.empty() ? getName() : instanceName_) + ".ora");
        return kPfileBackupFailed;
    }
    // The home is the database owner's: its parameter file is read only when it is a plain
    // file of that user's, never through a link, as the files it includes are.
    std::string original;
    if (!readIncluded(pfile, ouser, original)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: parameter file %s is missing or not a regular file of %s, not copied\n", fn, pfile, ouser);
        return kPfileBackupFailed;
    }
    if (original.find("IFILE") == std::string::npos) {
        if (!writeNewFile(target, original, ouser)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSynce: error while copying pfile %s\n", target);
            return kPfileBackupFailed;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleVolumeSyncer: synchronizing staging volume, copy pfile from default location. %s \n", pfile);
        return 0;
    }
    std::istringstream in(original);
    std::string resolved, included;
    for (std::string line; std::getline(in, line);) {
        if (line.find("IFILE") == std::string::npos) {
            resolved += line + "\n";
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = unquoted(line.substr(eq + 1));
        std::string text;
        if (readIncluded(name, ouser, text)) {
            resolved += text + "\n";
            included += (included.empty() ? "" : ", ") + name;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: included parameter file %s is missing or not a regular file of %s, dropped\n", fn, name, ouser);
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, processing pfile with ifile %s, included %s\n", fn, pfile,
            included);
    if (!writeNewFile(target, resolved, ouser)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSynce: error while copying pfile %s\n", target);
        return kPfileBackupFailed;
    }
    return 0;
}

int OracleInstance::getObsoleteImageCopies(const std::string& tag, std::list<std::string>& obscopies)
{
    if (!isTag(tag))
        return -1;
    std::string out;
    const int rc = runNamed("obsoleteImagecopyName", out, false, " " + tag);
    for (const std::string& w : nameRowsOf(rc, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: adding obsolete datafile copy %s for deletion\n",
                "getObsoleteImageCopies", w);
        obscopies.push_back(w);
    }
    return rc;
}

int OracleInstance::getDuplicateImageCopyFileNumber(const std::string& tag, std::list<std::string>& dupfilenums)
{
    if (!isTag(tag))
        return -1;
    std::string out;
    const int rc = runNamed("duplicateFileNumbers", out, false, " " + tag);
    for (const std::string& w : rowsOf(rc, out)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: adding duplicate file# %s for processing\n",
                "getDuplicateImageCopyFileNumber", w);
        dupfilenums.push_back(w);
    }
    return rc;
}

int OracleInstance::getImageDuplicateCopyFilePaths(const std::string& tag, std::list<std::string>& imagecopypaths)
{
    std::list<std::string> numbers;
    int rc = getDuplicateImageCopyFileNumber(tag, numbers);
    if (rc != 0)
        return rc;
    std::string query;
    if (OracleQueryRepository::getQueryString("duplicateFilePath", query) != 0)
        return -1;
    for (const std::string& number : numbers) {
        if (!isNumber(number)) {
            rc = -1;
            continue;
        }
        std::string out;
        // The tag too: copies that other tags keep are not this job's to remove.
        rc = runNamed("duplicateFilePath", out, false, " " + number + " " + number + " " + tag);
        for (const std::string& w : nameRowsOf(rc, out)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: adding duplicate file#[%s]: datafilecopy: %s for cleanup\n",
                    "getImageDuplicateCopyFilePaths", number, w);
            imagecopypaths.push_back(w);
        }
    }
    return rc;
}

int OracleInstance::getObsoleteImageCopyFileNumber(const std::string& tag, std::string& obsfilenumbers)
{
    if (!isTag(tag))
        return -1;
    const int rc = runNamed("obsoleteImagecopyFileNumbers", obsfilenumbers, false, " " + tag);
    strings::trim(obsfilenumbers);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: adding obsolete datafile filenumber %s for record keeping\n",
            "getObsoleteImageCopyFileNumber", obsfilenumbers);
    if (!clean(rc, obsfilenumbers) || noRows(obsfilenumbers))
        obsfilenumbers.clear();
    return rc;
}

int OracleInstance::archivedLogDetails(const char* query, bool primary, const std::string& fromts,
                                       const std::string& tots, std::map<int, int>& logs)
{
    std::string file;
    if (OracleQueryRepository::getQueryString(query, file) != 0)
        return -1;
    if (!isTime(fromts) || !isTime(tots))
        return -1;
    std::string out;
    const int rc = runNamed(query, out, primary, quotedArg(fromts) + quotedArg(tots));
    if (rc != 0)
        return rc;
    std::istringstream in(out);
    int thread = 0, sequence = 0;
    while (in >> thread >> sequence)
        logs.insert(std::make_pair(thread, sequence));
    return 0;
}

int OracleInstance::getPrimaryArchivedLogDetails(const std::string& fromts, const std::string& tots,
                                                 std::map<int, int>& logs)
{
    return archivedLogDetails("primaryArchivalDetails", true, fromts, tots, logs);
}

int OracleInstance::getStandbyArchivedLogDetails(const std::string& fromts, const std::string& tots,
                                                 std::map<int, int>& logs)
{
    return archivedLogDetails("standbyArchivalDetails", false, fromts, tots, logs);
}

int OracleInstance::getPrimaryBaselineTime(std::string& baseline, uint64_t& baselinetime)
{
    int rc = runNamed("primaryArchivalBaseline", baseline, true);
    if (rc != 0)
        return rc;
    if (!isTime(baseline))
        return -1;
    std::string out;
    rc = runStatement("select (to_date('" + baseline +
                          "', 'yyyy-mm-dd HH24:MI:SS') - to_date('1970-01-01', 'yyyy-mm-dd'))*86400 from dual",
                      out, true);
    if (rc != 0)
        return rc;
    uint64_t seconds = 0;
    if (!wholeU64(out, seconds)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a time in seconds: %s\n", "getPrimaryBaselineTime", out);
        return -1;
    }
    baselinetime = seconds;
    return 0;
}

int OracleInstance::getNonOpenPDBs(std::string& pdbs)
{
    return majorVersion_ > 11 ? runNamed("nonopenPDBsCatalog", pdbs, true) : 0;
}

int OracleInstance::getTempTablespaceInfo(std::string& temptbsinfo)
{
    return runNamed(majorVersion_ < 12 ? "temptbsCatalog11g" : "temptbsCatalog", temptbsinfo, true);
}

int OracleInstance::getUndoInfo(std::string& undoinfo)
{
    if (majorVersion_ < 12)
        return 0;
    const int rc = runNamed("undoCatalog", undoinfo, true);
    // A mounted database (a standby whose primary is not known) answers no dictionary view
    // (ORA-01219); the undo tablespaces its instances run with it does answer.
    if (rc == 0 || undoinfo.find("ORA-01219") == std::string::npos)
        return rc;
    return runStatement(kMountedUndoQuery, undoinfo);
}

int OracleInstance::getRedoInfo(std::string& redoinfo)
{
    return majorVersion_ >= 12 ? runNamed("redoCatalog", redoinfo, true) : 0;
}

int OracleInstance::getDBSystemTimeStr(std::string& dbsystime)
{
    return runStatement("select to_char(sysdate, 'YYYY-MM-DD HH24:MI:SS') from dual", dbsystime);
}

int OracleInstance::queryArchiveRefTime()
{
    std::string out;
    const int rc = runNamed("archiveReferenceTime", out);
    archivereftime_ = clean(rc, out) && allDigits(out) ? readU64(out) : 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s set reference archive time to %s (%llu)\n",
            "queryArchiveRefTime", out, static_cast<unsigned long long>(archivereftime_));
    return rc;
}

int OracleInstance::queryArchivelogNextFTime(const std::string& threadseq)
{
    // The backup runs give one "(thread,sequence)" entry per redo thread, joined by ",":
    // the next backup starts at the earliest of the threads' next times.
    if (!threadseq.empty() && threadseq[0] == '(') {
        static const std::regex entry("\\(([0-9]{1,10}),([0-9]{1,12})\\)(,|$)");
        std::string earliest;
        size_t at = 0;
        for (std::smatch m; at < threadseq.size() && std::regex_search(threadseq.cbegin() + at, threadseq.cend(), m,
                                                                        entry, std::regex_constants::match_continuous);
             at += m.length(0)) {
            if (queryArchivelogNextFTime(m[1].str() + " " + m[2].str()) == 0 &&
                (earliest.empty() || archivelog_nextftime_ < earliest))
                earliest = archivelog_nextftime_;
        }
        if (at != threadseq.size() || threadseq.back() == ',' || earliest.empty())
            return 1;
        archivelog_nextftime_ = earliest;
        return 0;
    }
    const std::vector<std::string> parts = words(threadseq);
    bool ok = !parts.empty();
    for (const std::string& p : parts)
        ok = ok && isNumber(p);
    if (!ok)
        return 1;
    std::string out;
    const int rc = runNamed("archivelogNextFTime", out, false, " " + threadseq);
    if (!clean(rc, out) || !isTime(out))
        return 1;
    archivelog_nextftime_ = out;
    return 0;
}

int OracleInstance::queryResetlogsChangeCount()
{
    std::string out;
    const int rc = runNamed(majorVersion_ >= 12 ? "resetlogsChangeCount" : "resetlogsChangeCount11g", out);
    int count = 0;
    if (rc == 0 && wholeInt(out, count))
        return count;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a count: %s\n", "queryResetlogsChangeCount", out);
    return 0;
}

int OracleInstance::getArchivelogBackupTimeOnStaging(const std::string& tag, std::string& completiontime)
{
    if (!isTag(tag))
        return -1;
    return runNamed("latestlogbackuptime", completiontime, false, quotedArg(tag));
}

int OracleInstance::getArchivedlogFirstTime(const std::string& requestedFrom, const std::string& backedupFrom,
                                            std::string& adjustedfromtime)
{
    if (!isTime(requestedFrom) || !isTime(backedupFrom))
        return -1;
    const int rc =
        runNamed("minfirsttimebackupcount0", adjustedfromtime, false, timeArg(requestedFrom) + timeArg(backedupFrom));
    if (contains(adjustedfromtime, "ORA-") || contains(adjustedfromtime, "SP2-") ||
        noRows(adjustedfromtime))
        adjustedfromtime.clear();
    return rc;
}

int OracleInstance::queryDbCompatibility()
{
    std::string out;
    const int rc = runNamed("databaseCompatibility", out);
    if (rc == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: database compatibility set to %s\n", "queryDbCompatibility",
                out);
        long long value = 0;
        if (allDigits(out)) {
            if (readBase(out, 10, value) && value <= INT32_MAX)
                dbcompatibility_ = static_cast<int>(value);
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "Could not get the value of compatible parameter of this database\n");
        }
    }
    return rc;
}
