// Catalog and uncatalog of the job's copies and pieces on staging, cleanup of copies and
// backup sets, and the retention policy.

#include "providers/oracle/rman/RMANProxy.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/ShellUtil.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// Keeps RMAN's records in step with the files of the job on staging: it catalogs copies, drops or
// deletes records by tag, folder or name, and reads and sets the retention policy. Lists of files
// come from repository queries or an RMAN report, are filtered down to the job's own folder, and
// go back to RMAN in run blocks of at most kBatch names or in a script file with one statement a
// line. Uncatalog forgets a record and leaves the file alone, while delete removes both. Names and
// tags pass the admit checks before they are quoted into a script.
const size_t kBatch = 9;
// kChannel and kRelease belong together: a run block that opens d1 with the one closes it with the
// other.
const char* const kChannel = "allocate channel d1 device type disk;";
const char* const kRelease = "release channel d1;";

// Runs of separators count as one, so no empty word is returned. After the last word "end" is
// npos, and searching from there finds nothing, which ends the loop.
std::vector<std::string> wordsOf(const std::string& text, const char* separators = " \t\r\n")
{
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
        size_t end = text.find_first_of(separators, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return out;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    // The length is compared first, so a text shorter than the prefix is no match.
    return text.size() >= prefix.size() && strings::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// RMAN takes the text as the beginning of a name and not as a folder; a trailing slash confines it
// to one folder. NOPROMPT is needed because nobody is there to confirm the list of files found.
int RMANProxy::catalogDirectory(const std::string& dirPath, std::string& result)
{
    admitPath("catalogDirectory", dirPath);
    return runRman(std::string("run {") + kChannel + "catalog start with '" + dirPath + "' NOPROMPT;" + kRelease + "}",
                   result);
}

int RMANProxy::catalogBackupPieces(std::string& result) { return catalogDirectory(getDataDestination(), result); }

// Despite the name, this drops the records of image copies with the job's tag, not of backup
// pieces. The files stay on disk.
int RMANProxy::uncatalogBackupPieces(std::string& result)
{
    const std::string tag = rmanOptions_->getTag();
    admitTag("uncatalogBackupPieces", tag);
    return runRman(std::string("run {") + kChannel + "change copy tag '" + tag + "' uncatalog;" + kRelease + "}",
                   result);
}

// Works on real backup pieces, under a tag the caller chooses, where uncatalogBackupPieces works
// on copies under the job's tag.
int RMANProxy::uncatalogBackupPiecesByTag(const std::string& tag)
{
    admitTag("uncatalogBackupPiecesByTag", tag);
    std::string out;
    return runRman("run {" + getCommandId() + kChannel + "change backuppiece tag '" + tag + "' uncatalog;" + kRelease +
                       "}",
                   out);
}

// The query and the RMAN keyword must name the same kind of record: here the handles of backup
// pieces go with "backuppiece", as in uncatalogCopiesUnder the names of copies go with
// "datafilecopy".
int RMANProxy::uncatalogPiecesUnder(const std::string& folder, std::string& result)
{
    return uncatalogUnder("uncatalogPiecesUnder", folder, OracleQueryRepository::query_name_staging_backup_pieces,
                          "backuppiece", result);
}

// Hands the folder it worked on back to the caller. An empty folder with status 0 means the job
// has no destination and nothing was done.
int RMANProxy::uncatalogStagingPieces(std::string& folder, std::string& result)
{
    const std::string dest = rmanOptions_->getDestination();
    folder.clear();
    if (dest.empty())
        return 0;
    // The plus sign is added only where it is missing, and the slash too, since uncatalogUnder
    // refuses a folder without one. With ASM, DATA/job1 becomes "+DATA/job1/".
    folder = rmanOptions_->useASM() && dest[0] != '+' ? "+" + dest : dest;
    if (folder.back() != '/')
        folder += "/";
    // A cancelled job ends its RMAN work, not this clean-up of it.
    ShellUtil::CancelShield shield;
    return uncatalogPiecesUnder(folder, result);
}

int RMANProxy::uncatalogCopiesUnder(const std::string& folder, std::string& result)
{
    return uncatalogUnder("uncatalogCopiesUnder", folder, OracleQueryRepository::query_name_staging_datafile_copies,
                          "datafilecopy", result);
}

// Lists the records under a folder, keeps those that truly lie in it and uncatalogs them in
// batches. Nothing is changed unless the list arrived whole. On success with no records found it
// runs no RMAN at all and returns 0.
int RMANProxy::uncatalogUnder(const char* fn, const std::string& folder, const std::string& query, const char* kind,
                              std::string& result)
{
    result.clear();
    // Only a staging folder of the job's own: never a prefix that production's pieces share.
    if (!admitPath(fn, folder) || folder.size() < 2 || folder.back() != '/' || folder.find("..") != std::string::npos) {
        // The folder may also be turned down by the length, slash or ".." tests, where nothing is
        // pending; after a refusal by admitPath this call clears it, so that the next step is not
        // stopped by it.
        takeRefusal();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing folder %s\n", fn, folder);
        return -1;
    }
    std::string out;
    if (runQuery(query, " '" + folder + "'", out) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: records under %s not listed: %s\n", fn, folder, out);
        return -1;
    }
    // LIKE takes "_" for any character: only handles that truly begin with the folder.
    std::vector<std::string> handles;
    // The query closes its list with a line END. Without it the output was cut short or holds an
    // error text, and a partial list must not pass for a full clean-up.
    bool ended = false;
    for (const std::string& line : oracle_runs::lines(out)) {
        const std::string handle = strings::trim_copy(line);
        if (handle.empty())
            continue;
        if (handle == "END") {
            ended = true;
            break;
        }
        // For folder /b/job_1/ the pattern also matches /b/jobX1/p1, which this comparison drops.
        // The length test drops the folder itself, and a handle that fails the name check is left
        // out, as it would stand between quotes in the script.
        if (handle.compare(0, folder.size(), folder) == 0 && handle.size() > folder.size() &&
            OracleUtil::isValidDatafileName(handle))
            handles.push_back(handle);
    }
    if (!ended) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a whole list of records under %s: %s\n", fn, folder, out);
        return -1;
    }
    int rc = 0;
    // Twenty handles go out as batches of 9, 9 and 2. A failed batch does not stop the ones after
    // it; the last failing status is what the caller gets.
    for (size_t at = 0; at < handles.size(); at += kBatch) {
        std::string list;
        for (size_t i = at; i < handles.size() && i < at + kBatch; ++i)
            list += (list.empty() ? "'" : ", '") + handles[i] + "'";
        std::string batch;
        const int status = runRman(std::string("run {") + getCommandId() + kChannel + "change " + kind + " " + list +
                                       " uncatalog;" + kRelease + "}",
                                   batch);
        result += batch;
        if (status != 0)
            rc = status;
    }
    // The number logged is that of the handles picked, including those in a batch RMAN refused.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %lu records under %s uncatalogued%s\n", fn,
            static_cast<unsigned long>(handles.size()), folder, rc == 0 ? "" : ", some refused");
    return rc;
}

// Gathers the folders from three sources: the destination, the catalogued log images and the
// mounts beside the archive-log destination. The set keeps a folder reached by two ways from being
// handled twice, which is why the names are normalized before they go in.
int RMANProxy::uncatalogRestoredImages(std::string& result)
{
    result.clear();
    const std::string dest = rmanOptions_->getDestination();
    std::set<std::string> folders;
    if (!dest.empty())
        folders.insert((rmanOptions_->useASM() && dest[0] != '+' ? "+" : "") + normalizeTargetDestination(dest));
    // The log images the restore catalogued: those beside the archive-log destination,
    // whose names begin with it (in band) or name a job's mount (out of band).
    for (const std::string& f : archiveLogCatalogLines())
        folders.insert(normalizeTargetDestination(f));
    // Trailing slashes go first, so that the last part of the path is a name: /mnt/arch/ splits
    // into parent /mnt/ and stem arch. A destination without any slash has no parent to search and
    // is passed over.
    std::string archdest = rmanOptions_->getArchiveLogDestination();
    while (archdest.size() > 1 && archdest.back() == '/')
        archdest.pop_back();
    const size_t slash = archdest.rfind('/');
    if (!archdest.empty() && slash != std::string::npos) {
        const std::string parent = archdest.substr(0, slash + 1);
        const std::string stem = archdest.substr(slash + 1);
        // A parent that cannot be opened adds no folders and is not counted as an error.
        if (DIR* dir = ::opendir(parent.c_str())) {
            while (struct dirent* e = ::readdir(dir)) {
                // A folder beside the image whose name only begins alike is none of its
                // mounts: the DBA's or another job's records there stay.
                if (e->d_name[0] != '.' && isLogImageMount(e->d_name, stem))
                    folders.insert(normalizeTargetDestination(parent + e->d_name));
            }
            ::closedir(dir);
        }
    }
    int rc = 0;
    // Pieces and copies are tried for each folder even after a failure, and the last failing
    // status is returned. "out" can serve both calls because uncatalogUnder empties it at its
    // start.
    for (const std::string& folder : folders) {
        std::string out;
        if (const int status = uncatalogPiecesUnder(folder, out))
            rc = status;
        result += out;
        if (const int status = uncatalogCopiesUnder(folder, out))
            rc = status;
        result += out;
    }
    return rc;
}

// Asks for the longest name first and passes that length to the listing query as its width. The
// width is a help and not a condition: if it cannot be had, 320 is used and the listing still
// runs.
int RMANProxy::queryBackupDatafiles(const std::string& tag, std::string& result)
{
    if (!admitTag("queryBackupDatafiles", tag)) {
        takeRefusal();
        return -1;
    }
    const bool nonActive = oracleInstance_->isNoneActiveStandby();
    std::string width = "320";
    std::string out;
    // Both the status and the text are tested, since an answer that is not a number, such as an
    // error message, must not become a query argument.
    if (runQuery(nonActive ? OracleQueryRepository::query_name_backup_datafile_maxlength_dg_nonactive
                           : OracleQueryRepository::query_name_backup_datafile_maxlength,
                 "", out) == 0 &&
        OracleUtil::isNumberStr(out))
        width = out;
    result.clear();
    return runQuery(nonActive ? OracleQueryRepository::query_name_backup_datafiles_dg_nonactive
                              : OracleQueryRepository::query_name_backup_datafiles,
                    " '" + width + "' '" + tag + "'", result);
}

// The return value is a status and does not tell whether a copy exists. The number of copies is
// the text in result, so 0 with "0" in result means the query worked and found none.
int RMANProxy::isImageCopyExists(const std::string& tag, std::string& result)
{
    admitTag("isImageCopyExists", tag);
    const int rc = runQuery(oracleInstance_->isNoneActiveStandby()
                                ? OracleQueryRepository::query_name_backup_datafile_count_dg_nonactive
                                : OracleQueryRepository::query_name_backup_datafile_count,
                            " '" + tag + "'", result);
    uint64_t count = 0;
    // The number is parsed merely to prove that the answer is one; an error text that came with
    // status 0 is turned into -1 here.
    if (rc == 0 && !oracle_runs::wholeU64(result, count)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "isImageCopyExists: not a count: %s\n", result);
        return -1;
    }
    return rc;
}

// Records the copies as level 0, so that later incrementals can build on them. It fails with -1
// when the query names no copy at all, but returns 0 when names came back and none lies in the
// destination.
int RMANProxy::catalogDatafilesLevel0(std::string& result)
{
    static const char* const fn = "catalogDatafilesLevel0";
    std::string list;
    const int rc = queryBackupDatafiles(rmanOptions_->getTag(), list);
    if (rc != 0)
        return rc;
    // The helper's word for a silent query is no file name.
    if (list == "no output")
        list.clear();
    // One name a line: a copy's name holds its tablespace's, which may hold blanks.
    std::vector<std::string> names = oracle_runs::lines(list);
    if (names.empty())
        return -1;
    const std::string dest = getDataDestination();
    std::vector<std::string> taken;
    for (const std::string& name : names) {
        // Inside the destination folder only: datafile2/ or datafile_old/ beside it are not ours.
        if (!rmanOptions_->useASM() &&
            (name.size() <= dest.size() || name.compare(0, dest.size(), dest) != 0 || name[dest.size()] != '/'))
            continue;
        admit(OracleUtil::isValidDatafileName(name), fn, "datafile copy", name);
        taken.push_back(name);
    }
    // All names are checked before the first batch runs, so one refused name means that nothing is
    // catalogued.
    if (takeRefusal())
        return -1;
    std::string batch;
    size_t inBatch = 0;
    for (const std::string& name : taken) {
        batch += "catalog datafilecopy '" + name + "' level 0;";
        if (++inBatch == kBatch) {
            // Stops at the first batch that fails; the batches before it stay catalogued.
            const int status = catalogDatafilesLevel0Batch(batch, result);
            if (status != 0)
                return status;
            batch.clear();
            inBatch = 0;
        }
    }
    return catalogDatafilesLevel0Batch(batch, result);
}

// The empty case is a normal one: with 18 names the loop sends two full batches and the closing
// call has nothing left to do.
int RMANProxy::catalogDatafilesLevel0Batch(const std::string& runcmdContent, std::string& result)
{
    if (runcmdContent.empty())
        return 0;
    return runRman("run {" + runcmdContent + "}", result);
}

// Adds to the map without clearing it. An empty answer from the mapping query is a success that
// leaves the map as it was.
int RMANProxy::getLevel1BackupToDatafileMapping(const std::string& tag, std::map<std::string, std::string>& map)
{
    if (!admitTag("getLevel1BackupToDatafileMapping", tag)) {
        takeRefusal();
        return -1;
    }
    const std::string login = oracleInstance_->getLoginString(false, false, false);
    std::string width = "320";
    std::string out;
    // The literal leaves three backslashes before the dollar sign, so that the view's name is not
    // taken for a shell variable on its way to the database.
    if (runSql(login,
               "select max(length(fname)) from v\\\\\\$backup_files where file_type = 'DATAFILE' and backup_type = "
               "'COPY'",
               out) == 0 &&
        OracleUtil::isNumberStr(out))
        width = out;
    out.clear();
    const int rc = runQuery(OracleQueryRepository::query_name_backup_to_datafile_map, " '" + width + "' '" + tag + "'", out);
    if (rc != 0 || out == "no output")
        return rc;
    const std::vector<std::string> words = wordsOf(out);
    // Words are read in pairs, so "a b c d" gives a to b and c to d. A last word without a partner
    // is dropped, and insert keeps the first entry when a key comes twice.
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        map.insert(std::make_pair(words[i], words[i + 1]));
    return rc;
}

// Finds further tags of pieces on the job's staging disk that finished after the given time, as a
// list parted by blanks, the form deleteBackup accepts.
int RMANProxy::getRmanTag(const std::string& timestr, std::string& tag)
{
    static const char* const fn = "getRmanTag";
    const std::string jobTag = rmanOptions_->getTag();
    admitTag(fn, jobTag);
    admit(OracleUtil::isNumberStr(timestr), fn, "time", timestr);
    // Only the pieces on the job's own staging disk are its: a DBA's backup finished
    // meanwhile, in the recovery area or anywhere else, is not deleted with them. The time
    // is the database's own clock as systemDate prints it.
    const std::string dest = getDataDestination();
    admitPath(fn, dest);
    // RMAN stores tags in capitals, hence upper() around the job's tag. Tags that merely begin
    // with it are left out too, such as the one backupControlfile makes by adding "ctl". The time
    // must have the 14 digits the format asks for, from year to seconds.
    const std::string sql = "select distinct tag from v\\\\\\$BACKUP_PIECE where tag not like upper('" + jobTag +
                            "%') and completion_time > to_date('" + timestr +
                            "', 'YYYYMMDDHH24MISS') and upper(handle) like upper('" + dest + "/%')";
    const int rc = runSql(oracleInstance_->getLoginString(false, false, false), sql, tag);
    // Nothing found, or an error text in place of the tags: no further tags.
    const std::string answer = strings::trim_copy(tag);
    bool tags = rc == 0 && answer != "no output";
    // One word that is not a tag spoils the whole answer, because an error message may hold words
    // that look like tags, and what is returned may be used for deleting.
    for (const std::string& w : oracle_runs::words(answer))
        tags = tags && oracle_runs::isTag(w);
    if (!tags) {
        if (answer != "no output")
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no tags, the query answered %s\n", fn, answer);
        // Clearing the text does not change the status: a query that returned 0 with unusable text
        // still returns 0, with no tags.
        tag.clear();
    }
    return rc;
}

// Crosscheck has to come first: it marks as expired the records whose files are gone, and the
// delete removes just those. The kind stands unquoted in the script, so it must be a plain
// identifier.
int RMANProxy::crossCheckCleanup(const std::string& backupElementType, std::string& result)
{
    const std::string tag = rmanOptions_->getTag();
    admitTag("crossCheckCleanup", tag);
    admit(OracleUtil::isValidIdentifier(backupElementType), "crossCheckCleanup", "kind", backupElementType);
    const std::string stamp = timestampLine();
    return runRman("run {" + getCommandId() + stamp + kChannel + "crosscheck " + backupElementType + " tag '" + tag +
                       "';delete noprompt expired " + backupElementType + " tag '" + tag + "';" + kRelease + stamp + "}",
                   result);
}

// Updates the status of the records under the job's tag and deletes nothing.
int RMANProxy::crosscheck(const std::string& type, std::string& result)
{
    const std::string tag = rmanOptions_->getTag();
    admitTag("crosscheck", tag);
    admit(OracleUtil::isValidIdentifier(type), "crosscheck", "kind", type);
    const std::string stamp = timestampLine();
    return runRman("run {" + stamp + kChannel + "crosscheck " + type + " tag '" + tag + "';" + kRelease + stamp + "}",
                   result);
}

// The backup sets with the job's tag are deleted in any case; "tag" may add others, parted by
// blanks, or be empty. With job tag T and "A B A" the script deletes T, A and B, as the set drops
// the repeated A.
int RMANProxy::deleteBackup(const std::string& tag, std::string& result)
{
    static const char* const fn = "deleteBackup";
    const std::string jobTag = rmanOptions_->getTag();
    admitTag(fn, jobTag);
    const std::string stamp = timestampLine();
    std::string script = "run {" + stamp + kChannel + "delete noprompt backupset tag='" + jobTag + "';";
    std::set<std::string> seen;
    for (const std::string& further : wordsOf(tag)) {
        if (!seen.insert(further).second)
            continue;
        admitTag(fn, further);
        script += "delete noprompt backupset tag='" + further + "';";
    }
    return runRman(script + kRelease + stamp + "}", result);
}

// Removes the copies' files as well as their records, unlike uncatalogBackupPieces, which selects
// by the same tag.
int RMANProxy::deleteImageCopy(std::string& result)
{
    const std::string tag = rmanOptions_->getTag();
    admitTag("deleteImageCopy", tag);
    const std::string stamp = timestampLine();
    return runRman("run {" + stamp + kChannel + "delete noprompt copy tag='" + tag + "';" + kRelease + stamp + "}",
                   result);
}

// logText is a format with two places, filled with fn and the path in that order. An empty list
// returns 0 before anything is checked or run.
int RMANProxy::cleanupImageCopies(const char* fn, const char* logText, const char* fileName,
                                  const std::list<std::string>& copies, std::string& result)
{
    if (copies.empty())
        return 0;
    admitTag(fn, rmanOptions_->getTag());
    for (const std::string& path : copies)
        admit(OracleUtil::isValidDatafileName(path), fn, "datafile copy", path);
    // Settled before the crosscheck and the delete, so that one bad path leaves all the copies in
    // place.
    if (takeRefusal())
        return -1;
    // Brings the records under the job's tag up to date before the delete relies on them. Its
    // status is not used and its output is cleared, so that result holds the delete's output
    // alone.
    crosscheck("DATAFILECOPY", result);
    result.clear();
    // One statement a line: their number grows with the datafiles', and RMAN reads no line
    // past 4000 characters.
    std::string script =
        "run {" + getCommandId() + "allocate channel d1 device type disk;allocate channel d2 device type disk;";
    for (const std::string& path : copies) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, logText, fn, path);
        script += "\ndelete noprompt DATAFILECOPY '" + path + "';";
    }
    script += "\nrelease channel d1;release channel d2;}";
    return runRcvFile(fileName, script, getRmanLoginString(false, false, false, false), result);
}

int RMANProxy::cleanupDuplicateImageCopies(const std::list<std::string>& dupcopies, std::string& result)
{
    return cleanupImageCopies("cleanupDuplicateImageCopies", "%s, cleanup duplicated imagecopy %s\n",
                              "r_cleanupDuplicatedCopies.rcv", dupcopies, result);
}

int RMANProxy::cleanupObsoleteImageCopies(const std::list<std::string>& obsoletes, std::string& result)
{
    return cleanupImageCopies("cleanupObsoleteImageCopies", "%s, cleanup obsolete imagecopy %s\n",
                              "r_cleanupObsoleteCopies.rcv", obsoletes, result);
}

// Drops records and keeps the files. It works only where the version or the compatibility is 11 or
// lower and a catalog user and password are set. In the other cases it returns 0 without touching
// result, so 0 does not prove that records were dropped.
int RMANProxy::cleanupStaleImagesFromControlFile(const std::list<std::string>& obsoletes, std::string& result)
{
    static const char* const fn = "cleanupStaleImagesFromControlFile";
    if (obsoletes.empty())
        return 0;
    if (oracleInstance_->getMajorVersion() > 11 && oracleInstance_->getDbCompatibility() > 11) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Skip stale image cleanup from control file copy for versions 12c and above\n", fn);
        return 0;
    }
    if (!rmanOptions_->useCatalogDB() || rmanOptions_->getCatalogDBUserName().empty() ||
        rmanOptions_->getCatalogDBPwd().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Skip stale image cleanup from control file copy as catalog DB is not used\n", fn);
        return 0;
    }
    admitTag(fn, rmanOptions_->getTag());
    result.clear();
    // The copies are set to accessible first, ahead of the change commands. The commands stand on
    // their own, without a run block or a channel.
    std::string text = getCommandId() + "set backup files for device type disk to accessible;";
    for (const std::string& path : obsoletes) {
        admit(OracleUtil::isValidDatafileName(path), fn, "datafile copy", path);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: cleanup stale imagecopy %s from control file copy\n", fn,
                path);
        text += "\nchange DATAFILECOPY '" + path + "' uncatalog;";
    }
    text += "\n";
    // The only login in this code with the last flag set, in the one method that insists on a
    // catalog user.
    return runRcvFile("r_cleanupStaleCopies.rcv", text, getRmanLoginString(false, false, false, true), result);
}

// Has RMAN write its report to a log file and reads the names back from there. Names are added to
// the caller's list, which is not cleared first.
int RMANProxy::getObsoleteBackupFiles(std::list<std::string>& obsoletefiles)
{
    static const char* const fn = "getObsoleteBackupFiles";
    const std::string report =
        std::string(oracle_paths::logDir()) + "/" + oracleInstance_->getName() + "_rmanobsoletefiles.log";
    if (!OracleUtil::isValidRmanLog(report)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing report %s\n", fn, report);
        return -1;
    }
    ::unlink(report.c_str());
    // The old report has just been removed, so a run that writes nothing cannot leave an earlier
    // job's names to be read as this one's. A report that did not exist is no error.
    std::string out;
    const int rc =
        runRman(getRmanLoginString(false, false, false, false), "run {REPORT OBSOLETE RECOVERY WINDOW OF 0 DAYS;}",
                report, out);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get obsolete file list with error %d\n", fn, rc);
        return rc;
    }
    const std::string dest = rmanOptions_->getDestination();
    // Limits the list to the job's destination. The separator at the end matters: +DATA/ does not
    // match a name in +DATA2/.
    const std::string prefix =
        rmanOptions_->useASM() ? "+" + dest + getPathSeparator() : normalizeTargetDestination(dest);
    anyLine(report, [&](const std::string& line) {
        // "Datafile Copy", its key, its completion time and its name, which is the rest of
        // the line: a copy's name holds its tablespace's, which may hold blanks.
        std::vector<std::string> ends;
        std::string name;
        // Four words stand before the name and none after it, so blanks inside the name survive.
        // Case is ignored in the two leading words and in the prefix.
        if (!oracle_runs::splitRow(line, 4, 0, ends, name) || !strings::iequals(ends[0], "Datafile") ||
            !strings::iequals(ends[1], "Copy") || !startsWithNoCase(name, prefix))
            return false;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Adding file %s to the list of obsolete/duplicate files\n",
                fn, name);
        obsoletefiles.push_back(name);
        return false;
    });
    return 0;
}

// A best-effort clean-up that returns 0 even when a path is refused or RMAN fails, so callers
// cannot learn from it whether the copies are gone. One refused path leaves the whole list
// untouched.
int RMANProxy::cleanupObsoleteBackpsOnStaging(const std::list<std::string>& obsoleteBackups)
{
    for (const std::string& path : obsoleteBackups)
        admit(OracleUtil::isValidDatafileName(path), "cleanupObsoleteBackpsOnStaging", "datafile copy", path);
    if (takeRefusal())
        return 0;
    std::string batch, out;
    size_t inBatch = 0;
    for (const std::string& path : obsoleteBackups) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "cleanupObsoleteBackpsOnStaging, remove obsolete datafile %s\n",
                path);
        // The crosscheck goes right before the delete of the same copy, so that RMAN knows whether
        // the file is still there. A full batch holds nine paths and thus eighteen statements.
        batch += "crosscheck DATAFILECOPY '" + path + "';delete noprompt DATAFILECOPY '" + path + "';";
        if (++inBatch == kBatch) {
            cleanupObsoleteBackpsBatch(batch, out);
            batch.clear();
            inBatch = 0;
        }
    }
    cleanupObsoleteBackpsBatch(batch, out);
    return 0;
}

// The status from RMAN is dropped on purpose of the caller's rule that clean-up always returns 0.
// Nothing is run for the empty remainder left when the paths fill whole batches.
int RMANProxy::cleanupObsoleteBackpsBatch(const std::string& runcmdContent, std::string& result)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "cleanupObsoleteBackpsBatch, remove obsolete datafiles\n %s\n",
            runcmdContent);
    if (runcmdContent.empty())
        return 0;
    runRman("run {" + runcmdContent + "}", result);
    return 0;
}

// Returns the number and puts its meaning in retentionType: days for "window", copies for
// "redundancy". If the query fails, the answer is a window of 7.
int RMANProxy::getRMANRetention(std::string& retentionType)
{
    static const char* const fn = "getRMANRetention";
    static const std::string window = "CONFIGURE RETENTION POLICY TO RECOVERY WINDOW OF";
    static const std::string redundancy = "CONFIGURE RETENTION POLICY TO REDUNDANCY";
    int number = 7;
    std::string out;
    const int rc = runRman("show retention policy;", out);
    retentionType = "window";
    size_t pos = std::string::npos;
    if (rc == 0) {
        pos = out.find(window);
        // Redundancy is assumed as soon as the window sentence is missing. If its own sentence is
        // not found either, as when no policy is set, the answer is "redundancy" with 7.
        if (pos == std::string::npos) {
            retentionType = "redundancy";
            pos = out.find(redundancy);
        }
    }
    if (pos == std::string::npos)
        return number;
    // Cutting the output at the sentence keeps numbers printed earlier, such as a database id,
    // from being read as the retention.
    const std::string rest = out.substr(pos);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RMAN RETENTION: %d, %s\n", static_cast<int>(pos), rest);
    // The semicolon is a separator too, so "REDUNDANCY 2;" yields the word 2. The first number
    // counts: "WINDOW OF 14 DAYS;" gives 14.
    for (const std::string& word : wordsOf(rest, " \t\r\n;")) {
        if (!OracleUtil::isNumberStr(word))
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: retention value %s\n", fn, word);
        number = static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
        // A single "0" is accepted as zero, while a longer text that comes to zero, such as "00",
        // falls back to 7.
        if (number == 0 && word.size() > 1) {
            number = 7;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: retention value error %s\n", fn, word);
        }
        break;
    }
    return number;
}

// Takes the type and number in the form getRMANRetention returns them. "redundancy" with 2 gives
// "configure retention policy to redundancy 2;" and "window" with 7 gives "configure retention
// policy to recovery window of 7 days;".
int RMANProxy::configureRMANRetention(const std::string& rtype, int days)
{
    admit(days >= 0, "configureRMANRetention", "count", std::to_string(days));
    if (takeRefusal())
        return -1;
    std::string out;
    // The policy is set to NONE before the new one is given. The status of this first command is
    // not looked at; the one returned belongs to the second, which decides the policy in force.
    runRman("CONFIGURE RETENTION POLICY TO NONE;", out);
    const std::string cmd = (rtype == "redundancy" ? "configure retention policy to redundancy "
                                                   : "configure retention policy to recovery window of ") +
                            std::to_string(days) + (rtype == "window" ? " days" : "") + ";";
    return runRman(cmd, out);
}
