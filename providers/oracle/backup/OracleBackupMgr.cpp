/*
 * Runs an Oracle backup job through its phases, from checking the options to handing over the
 * files that describe the backup. init comes first: it sets up oracleInstance_, rmanOptions_ and
 * backupPiece_, on which the later phases rely. identifyBackupTargets then builds the staging
 * volume, and prepareApplications records the log sequences. The data movement mode decides what
 * follows: an INBAND image is bracketed by hot backup mode in freeze and unfreeze, while for other
 * modes both do nothing to the database. The password's secret is held from init until unfreeze,
 * cleanup or the destructor releases it.
 */
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/host/ASMInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "agentutils/PolicyOptionsParser.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "framework/src/entity/Component.h"
#include "framework/src/JobSession.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/unix/FSMntEnt.h"
#include "providers/MountTable.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/backup/OracleDBLogRendezvous.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/backup/OracleVolumeSyncer.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// The general refusal: used for flawed names and options, for an update error without a code of
// its own, and when no volume is found.
const int kFailedToProtect = 5564;
const int kMgrJobCanceled = 5140;
// Unsigned 64-bit, so a product with a size in GiB is computed in 64 bits and not in int.
const uint64_t kGiB = 1ull << 30;

// Callers reuse one string for many keys, so the value may be trusted to belong to this key only
// after a true result.
bool lookup(const std::string& options, const std::string& key, std::string& value)
{
    return OracleUtil::findValue(options, key, value) == 0;
}

// The default stands in for a failed lookup, not for an empty value: a key found with nothing in
// it gives back the empty string.
std::string optionOr(const std::string& options, const std::string& key, const std::string& def)
{
    std::string v;
    return lookup(options, key, v) ? v : def;
}

// Reads the number a text starts with and ignores the rest: "12abc" gives 12, "abc" and the empty
// text give 0. Values beyond int are held at its limits, so 99999999999 becomes INT_MAX and does
// not wrap to a small or negative count.
int leadingInt(const std::string& text)
{
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// An empty text fails, so callers that accept an unset option test for empty themselves before
// asking.
bool allOf(const std::string& text, const char* allowed)
{
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The length limit keeps the number within int: with nine digits the largest is 999999999, below
// 2147483647.
bool isDigits(const std::string& text, size_t maxLen)
{
    return !text.empty() && text.size() <= maxLen && allOf(text, "0123456789");
}

// Empty pieces are dropped, so "/a,,/b," gives "/a" and "/b". firstInvalidOption relies on this
// when it looks at the first character of a piece.
std::vector<std::string> pieces(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

// stat follows links, so a link to a folder counts as a folder here. Where that matters,
// touchDirUsable looks at the entry itself.
bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The touch folder is shared by every job and written as root: a link or a folder of
// another owner could point our writes elsewhere.
bool touchDirUsable(const std::string& dir)
{
    // lstat describes a link and not its target, so a link fails the folder test even when it
    // points to a folder of root's.
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

// A temporary file holding the text, positioned at its start; null when it cannot be made.
FILE* textFile(const std::string& text)
{
    // tmpfile removes the file when it is closed, so whoever receives the pointer has no name to
    // clean up, only a stream to close.
    FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    // A short write or a failed rewind would pass on a cut or seemingly empty file, so either
    // counts as no file. An empty text is no failure and gives an empty file.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

std::shared_ptr<PhysicalComponent> stagingComponent(const std::string& name, const char* type, const char* description)
{
    // The name also serves as the component's second argument, except when the type is empty. That
    // is how identifyBackupTargets makes the surrogate for the Oracle home, which stands for no
    // disk group or volume.
    auto fileset = std::make_shared<FilesetDesc>(name, "*", true, true);
    return std::make_shared<PhysicalComponent>(name, type[0] != '\0' ? name : std::string(), type, description, 0, 0,
                                               fileset, false);
}

// A regular file of the folder held by dir, opened for reading. The folder is the Oracle
// user's: a link, a FIFO or device (opened without waiting for a writer), or a file with
// another name elsewhere (a hard link to a file she could not read) is refused.
FILE* openRegularAt(int dir, const std::string& name)
{
    // openat would follow a path with a slash out of the folder, so the name must be a single
    // entry.
    if (name.empty() || name.find('/') != std::string::npos) return nullptr;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // The checks look at the open descriptor, not at the name again, so the file checked is the
    // file read even if the entry is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    // Not waiting was needed only for the open. The type is now known to be regular, and the
    // reader gets a stream with ordinary blocking reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
    // is still ours to close.
    FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) ::close(fd);
    return f;
}

// A folder entry of dir (or the path itself with AT_FDCWD) held open; -1 for a link or anything but a folder.
int openFolderAt(int dir, const std::string& name)
{
    // The link refusal covers the last part of the name; links in the folders above it are still
    // followed. Holding the folder open lets the caller reach its entries even if the path is
    // later pointed elsewhere.
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> listFolderAt(int dir)
{
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing works on a copy and the caller's
    // dir stays open for openRegularAt. Both share one read position, so a folder handle is good
    // for a single listing.
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

// An error the query printed begins its line; the rows' own paths and names may hold
// "ORA-" or "SP2-" anywhere.
bool containsError(const std::string& text) { return !oracle_runs::errorLine(text).empty(); }

// The copy phase leaves only wallet files in the configuration folder, which is the Oracle
// user's to write: nothing else there goes out, and nothing under a name that the agent's
// own files carry or that their readers look for.
bool walletEntry(const std::string& name)
{
    static const char* const kOwnNames[] = {"_rman.conf",   "_catalog.conf",     "_srvctl_config.conf",
                                            "_backup.ora",  "controlfile.trace", "_dropped_filenumber_postlog.conf"};
    if (!oracle_imagecopy::isWalletFileName(name)) return false;
    // The names are searched for anywhere in the entry, so a prefix such as a database name or an
    // added ending does not get an entry past this test.
    for (const char* own : kOwnNames)
        if (name.find(own) != std::string::npos) return false;
    return true;
}

}  // namespace

// recordCrsDependencies appends under this lock and clearCrsDependencyTrack rewrites under it.
// Without it, a record appended between the reading and the rename would be lost with the old
// file.
std::mutex& crsDependencyTrackMutex() { return ASMInstance::crsDependencyTrackMutex(); }

// Covers jobs that end before unfreeze or cleanup; when the secret has been released already, this
// does nothing.
OracleBackupMgr::~OracleBackupMgr() { removeSecrets(); }

// The last argument is true only while this object holds no secret. A repeated call, such as the
// one from getBackupConfigFiles during a job that still holds it, passes false, and one
// removeSecrets then ends the hold.
void OracleBackupMgr::laySecrets(const std::string& dbName, const std::string& password)
{
    // Jobs of the same database (a database job and its log job) share its secret file.
    OracleUtil::holdSecret(password, dbName, !secretsLaid_);
    secretsLaid_ = true;
    secretDbName_ = dbName;
}

void OracleBackupMgr::removeSecrets()
{
    // Several phases and the destructor call this, so the flag makes sure that one hold is
    // released once. Another release could take the file from a second job of the same database.
    if (!secretsLaid_) return;
    secretsLaid_ = false;
    OracleUtil::releaseSecret(secretDbName_);
}

std::string OracleBackupMgr::getLocalDrive() const { return oracle_paths::installDir(); }

void OracleBackupMgr::setArchiveTime(uint64_t t)
{
    // Before init has made the instance there is nothing to set; the time is dropped and not kept
    // for later.
    if (oracleInstance_) oracleInstance_->setArchiveTime(t);
}

// A network share is found by its device and a local file system by its mount point, so a share
// "nas:/vol1" mounted on /mnt/a is looked up as "nas:/vol1" and yields /mnt/a. The two output
// values describe the match only when the result is not empty.
std::string OracleBackupMgr::getMountpoint(const std::string& name, bool& bIsNetworkShare, std::string& logdev)
{
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device;
    while (table->nextMntEnt(mountPoint, device, bIsNetworkShare, logdev)) {
        if ((bIsNetworkShare ? device : mountPoint) == name) return mountPoint;
    }
    return std::string();
}

// The option is a whole number of GiB: "50" asks for 53687091200 bytes. A missing option gives -1
// and an empty one 0, and both leave the size as it was. Even INT_MAX GiB stays below 2^61 bytes,
// so the product cannot overflow.
int OracleBackupMgr::setStagingdiskSize(const std::string& options, const std::string& stagingType)
{
    std::string value;
    if (!lookup(options, stagingType, value)) return -1;
    if (!value.empty()) {
        const int gib = leadingInt(value);
        // A negative size would wrap to nearly 2^64 bytes: no size is asked for then.
        setStagingdiskSize(gib > 0 ? static_cast<uint64_t>(gib) * kGiB : 0);
    }
    return 0;
}

// The file system type is optional and its absence is only logged; the result comes from the size
// option alone. initAfterSecret ignores that result, so a job without a size goes on.
int OracleDbBackupMgr::setCustomStagingdiskDetails(const std::string& options)
{
    std::string fsType;
    if (lookup(options, APPLICATION_BACKUP_OPTION_STAGINGDISK_FS_TYPE, fsType) && !fsType.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupService: staging disk fs type: %s\n", fsType);
        setStagingdiskFsType(fsType);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupService: no staging disk fs type set\n");
    }
    return setStagingdiskSize(options, APPLICATION_BACKUP_OPTION_STAGINGDISK_SIZE);
}

// Returns the key of the first option that fails, or an empty string when none does, and init puts
// that key into its error message. This runs before processingOptions, which converts and passes
// on the values without checking them again.
std::string OracleBackupMgr::firstInvalidOption(const std::string& options)
{
    static const char* const kCatalogChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:/-";
    // Counts below one are not refused here, since processingOptions raises them to one.
    std::string v;
    for (const char* key : {"archivebackuptime", "logpurgeretention", "logpurgeretentionnum"})
        if (lookup(options, key, v) && !v.empty() && !isDigits(v, 9)) return key;
    // RMAN allocates no more channels: a larger count would refuse every script of the job.
    for (const std::string& key : {ORACLE_BACKUP_OPTION_CHANNEL, ORACLE_BACKUP_OPTION_ARCHIVE_CHANNEL})
        if (lookup(options, key, v) && leadingInt(v) > kMaxRmanChannels) return key;
    for (const char* key : {"catalogdb", "cataloguser"})
        if (lookup(options, key, v) && !v.empty() && !allOf(v, kCatalogChars)) return key;
    if (lookup(options, ORACLE_BACKUP_OPTION_NOT_SKIP, v))
        for (const std::string& p : pieces(v, ','))
            if (!allOf(p, "abcdefghijklmnopqrstuvwxyz")) return ORACLE_BACKUP_OPTION_NOT_SKIP;
    if (lookup(options, ORACLE_BACKUP_OPTION_WALLET_LOCATION, v))
        for (const std::string& p : pieces(v, ',')) {
            // Each path must be absolute. Two dots are refused anywhere, so "/u01/../etc" fails,
            // and so does a harmless name such as "/u01/a..b". Spaces, quotes and other characters
            // outside the list fail as well.
            if (p[0] != '/' || p.find("..") != std::string::npos ||
                !allOf(p, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-"))
                return ORACLE_BACKUP_OPTION_WALLET_LOCATION;
        }
    // The helper scripts write only logs directly in the log folder.
    if (lookup(options, ORACLE_BACKUP_OPTION_RMAN_LOG, v) && !v.empty() && v != oracle_paths::logDir() &&
        !OracleUtil::isValidRmanLog(v))
        return ORACLE_BACKUP_OPTION_RMAN_LOG;
    return std::string();
}

// Turns the option text into rmanOptions_, which has to exist before initAfterSecret sets the tag
// and the ASM choices on it. Without a channel option two channels are used; "8" gives eight,
// while "0" or a word gives one.
int OracleBackupMgr::processingOptions(const std::string& appName, const std::string& options)
{
    std::string v;
    // The channels carry the staging destination: without one RMAN writes to the database's
    // own default place, so a count below one is one.
    const int channels = std::max(1, lookup(options, ORACLE_BACKUP_OPTION_CHANNEL, v) ? leadingInt(v) : 2);
    const int archiveChannels =
        std::max(1, lookup(options, ORACLE_BACKUP_OPTION_ARCHIVE_CHANNEL, v) ? leadingInt(v) : 2);
    const std::string defaultLog = std::string(oracle_paths::logDir()) + "/" + appName + "_rman.log";
    std::string rmanLog = defaultLog;
    // A folder gets the default file name added and any other value is taken as the log file
    // itself: for ORCL, "/logs" becomes "/logs/ORCL_rman.log" if that folder exists.
    if (lookup(options, ORACLE_BACKUP_OPTION_RMAN_LOG, v) && !v.empty())
        rmanLog = isDirectory(v) ? v + "/" + appName + "_rman.log" : v;

    std::shared_ptr<CatalogDBInfo> catalog;
    std::string db, user, password;
    // A catalog needs its database, user and password together. If one is missing the pointer
    // stays null and the stored password is not decrypted.
    if (lookup(options, ORACLE_BACKUP_OPTION_CATALOG_DB, db) && lookup(options, ORACLE_BACKUP_OPTION_CATALOG_USER, user) &&
        lookup(options, ORACLE_BACKUP_OPTION_CATALOG_PASSWORD, password))
        catalog = std::make_shared<CatalogDBInfo>(db, user, EncHelper::decodeDecryptAes256(password));
    std::shared_ptr<FineGrainOption> fineGrain;
    if (lookup(options, ORACLE_BACKUP_OPTION_NOT_SKIP, v)) fineGrain = std::make_shared<FineGrainOption>("notskip", v);

    rmanOptions_ = std::make_shared<RmanBackupOptions>(channels, "", "", rmanLog, "", fineGrain, catalog);
    if (fineGrain) rmanOptions_->parseFineOptions();
    rmanOptions_->setNumberOfArchiveChannels(archiveChannels);
    rmanOptions_->setRestoreValidate(optionOr(options, ORACLE_BACKUP_OPTION_RESTORE_VALIDATE, "false"));
    rmanOptions_->setSkipInaccessibleLogs(optionOr(options, ORACLE_BACKUP_OPTION_SKIP_INACCESSIBLE_LOGS, "false"));
    // A failed log switch counts as an error unless the option says otherwise;
    // unfreezeApplications reads this for a physical standby.
    rmanOptions_->setSwitchlogFlag(optionOr(options, ORACLE_DG_FAIL_ON_SWITCHLOG_FAILURE, "true"));
    // The log flag reaches beyond RMAN: initAfterSecret skips the ASM choices for such a job, and
    // recordCrsDependencies and cleanupPostSnapshot leave the track file alone.
    if (lookup(options, QUORVANE_BACKUP_TYPE, v) && v == QUORVANE_BACKUP_TYPE_LOG) rmanOptions_->setLogbackup(true);
    if (lookup(options, ORACLE_BACKUP_OPTION_NOT_UNCATALOG, v) && v == "true") rmanOptions_->setDonotUncatalog(true);
    if (lookup(options, ORACLE_BACKUP_OPTION_WALLET_LOCATION, v) && !v.empty()) rmanOptions_->setWalletfullpath(v);
    if (lookup(options, APPLICATION_BACKUP_OPTION_STAGINGDISK_MOUNTPOINT, v) && !v.empty()) setMountpoint(v);
    // Zero stands for an option that is absent or does not start with a number, here and for the
    // two settings below.
    rmanOptions_->setfilesperset(lookup(options, ORACLE_OPTION_ARCHIVELOG_FILESPERSET, v) ? leadingInt(v) : 0);
    rmanOptions_->setSectionsize(lookup(options, ORACLE_SECTION_SIZE, v) ? leadingInt(v) : 0);
    rmanOptions_->setRmanRate(lookup(options, ORACLE_RMAN_RATE, v) ? leadingInt(v) : 0);
    return 0;
}

// The answer is 1 for a supported database, 0 for another kind of application, and otherwise a
// code that gives the reason, so testing for non-zero would take a refusal for support. init must
// have run, because the ASM flags and the instance come from it.
int OracleBackupMgr::isAppSupported(const std::string& appName, const std::string& appType,
                                    const std::string& options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr: check application supportability of %s with options %s \n",
            appName, EscapeHelper::maskSecrets(options));
    if (appType != "Oracle") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.isAppSupported: %s is not supported.\n", appType);
        return 0;
    }
    if ((useASM() || forceASM()) && !ASMHelper::isASMInstanceRunning()) return 5707;
    return checkInstanceSupport("OracleBackupMgr", 5556);
}

// Answers 1 when the database can be backed up. The credentials are tried first, and
// updateProtectability runs before the archive mode and version are read, so those answers are
// fresh. The caller supplies its own code for nonarchivelog mode and the name used in the log.
int OracleBackupMgr::checkInstanceSupport(const char* who, int nonArchiveCode)
{
    std::string text;
    if (!oracleInstance_->validateCredentials(text)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s.isAppSupported: failed to validate credential, %s\n", who, text);
        setErrorMsg(text);
        return 5559;
    }
    oracleInstance_->updateProtectability();
    if (!oracleInstance_->isRunningArchiveMode()) {
        setErrorMsg("Oracle is running in nonarchivelog mode");
        return nonArchiveCode;
    }
    if (!oracleInstance_->isProtectable()) {
        std::string version;
        oracleInstance_->getVersion(version);
        setErrorMsg("Oracle is running with an unsupported version " + version);
        return 5558;
    }
    // A physical standby may properly be only mounted while it applies redo, so that state is
    // refused just for other databases.
    if (strcasecmp(oracleInstance_->getOpenMode().c_str(), "MOUNTED") == 0 && !oracleInstance_->isPhysicalStandby()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s.isAppSupported: open_mode=%s, standby=%s \n", who,
                oracleInstance_->getOpenMode(), "FALSE");
        setErrorMsg("Oracle is running in MOUNTED state and is not standby");
        return 5586;
    }
    return 1;
}

// Makes the credential, version and archive mode checks of checkInstanceSupport but not the one
// for the MOUNTED state, and answers without a reason. The four arguments are not used: the
// instance made by init is what gets tested.
bool OracleBackupMgr::validateOracle(const std::string&, const std::string&, const std::string&, const std::string&)
{
    std::string text;
    if (!oracleInstance_->validateCredentials(text)) return false;
    oracleInstance_->updateProtectability();
    return oracleInstance_->isProtectable() && oracleInstance_->isRunningArchiveMode();
}

int OracleBackupMgr::getBackupTag(const std::string& configFileName, std::string& tag)
{
    tag = OracleBackupPiece::tagOfMetadataFile(configFileName);
    return 0;
}

// Joins the space-separated pieces with tag between them: "5 7  9" and "," give "5,7,9". The
// result is added to and not cleared, so a caller who wants no leading separator passes an empty
// string. Line breaks are no separators here and stay inside the pieces.
void OracleBackupMgr::insertTag2String(const std::string& source, const std::string& tag, std::string& result)
{
    for (const std::string& piece : pieces(source, ' ')) {
        if (!result.empty()) result += tag;
        result += piece;
    }
}

// Returns the space to allocate and the size to start with. For a maximum of 50 GiB, 20 GiB in use
// and no requested size, it allocates the default of 100 GiB and starts with 22 GiB, the current
// size plus a tenth.
OracleBackupMgr::StagingSizes OracleBackupMgr::computeStagingSizes(uint64_t totalMax, uint64_t current,
                                                                   uint64_t requested)
{
    const uint64_t defaultsize = 100 * kGiB;
    uint64_t allocated = totalMax;
    // A requested size counts when the present data is smaller than it, even if it lies below the
    // maximum: 500 GiB maximum, 200 in use and 300 requested give 300. With 100 requested the data
    // would not fit, and 500 stands.
    if (current < requested) allocated = requested;
    if (allocated < defaultsize) allocated = defaultsize;
    // Rounds down to whole 512-byte sectors. The default is itself a multiple of 512, so the
    // result cannot fall below it.
    allocated -= allocated % 512;
    // When a size was asked for, the volume starts at its full allocation and no growth is worked
    // out.
    if (requested != 0) return {allocated, allocated};
    // The start size is rounded up, so the spare tenth is not cut, and is then held at the
    // allocation, which it must not exceed.
    uint64_t grown = current + current * 10 / 100;
    if (grown % 512 != 0) grown += 512 - grown % 512;
    return {allocated, grown < allocated ? grown : allocated};
}

// Checks what came from outside before it is used, makes sure the database runs, and then lays the
// secret and leaves the rest to initAfterSecret. A result of 0 means the later phases may run;
// other results are codes, some with a message set.
int OracleBackupMgr::init(const std::string& appName, const std::string& options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initializing OracleBackupMgr for instance %s\n",
            appName);
    // The name becomes folders, secret files and the RMAN tag.
    if (!OracleUtil::isValidOracleName(appName) || !OracleUtil::isValidRmanTag(appName + "_")) {
        setErrorMsg("invalid database name");
        return kFailedToProtect;
    }
    // Read up to a flaw, such options would back the database up through values nobody gave.
    if (OracleUtil::isBrokenOptionsElement(options)) {
        setErrorMsg("the options are not a well-formed document");
        return kFailedToProtect;
    }
    const std::string invalid = firstInvalidOption(options);
    if (!invalid.empty()) {
        setErrorMsg("invalid value for option " + invalid);
        return kFailedToProtect;
    }
    std::string user, password;
    OracleUtil::getCredentials(options, user, password);
    // An instance that is already set is kept, with the credentials it was made with. The user and
    // password read above are still used for the secret and the backup piece.
    if (!oracleInstance_)
        oracleInstance_ = std::make_shared<OracleInstance>(appName, user, password, OracleUtil::getUserRole(options),
                                                           OracleUtil::getNamedListener(options));
    OracleInstance& db = *oracleInstance_;
    db.setOptions(options);

    // The instance may be named differently from its database, as in a cluster where ORCL runs as
    // ORCL1. The database name is tried first, then the instance name, which is looked up when not
    // yet known. If it equals the database name, that test has already failed and is not repeated.
    if (!OracleUtil::isDatabaseRunning(appName, appName)) {
        std::string instName = db.getInstanceName();
        if (instName.empty()) {
            db.processInstanceName(false);
            instName = db.getInstanceName();
        }
        if (instName.empty() || instName == appName || !OracleUtil::isDatabaseRunning(appName, instName)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init database %s is not running\n", appName);
            return 5563;
        }
    }
    const std::list<std::string> strings = {";alter system archive log current;", ";" + appName + ";", ";db;"};
    std::list<std::string> pids;
    // Processes found here get sixty seconds to finish by themselves before their ids and the same
    // strings go to the call that kills them. When none are found the job does not wait.
    if (OracleUtil::getPidsWithProcessStrings(strings, pids) == 0 && !pids.empty()) {
        Clock::sleepSeconds(60);
        OracleUtil::getRunningPidsAndKillFromList(pids, strings);
    }
    // Without operating system authentication both user and password are needed, so the job stops
    // here before a secret is laid.
    if (!db.isOSAuth() && (user.empty() || password.empty())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                "OracleBackupMgr.init DB authentication missing username or password %s \n", appName);
        return 5038;
    }
    laySecrets(appName, password);
    const int rc = initAfterSecret(appName, options, user, password);
    // From here on a failure gives the secret back at once. After a success it stays in place for
    // the phases that follow.
    if (rc != 0) removeSecrets();
    return rc;
}

// The second half of init, run with the secret in place so that init can withdraw it on each error
// return. It refreshes the instance, turns the options into settings, fills the backup piece and
// joins the coordination with other jobs last.
int OracleBackupMgr::initAfterSecret(const std::string& appName, const std::string& options, const std::string& user,
                                     const std::string& password)
{
    OracleInstance& db = *oracleInstance_;
    std::string v;
    const std::string service = OracleUtil::getServiceName(options);
    if (!service.empty()) db.setServiceName(service);
    if (lookup(options, "archivetnsservice", v) && !v.empty()) db.setLocalService(v);
    if (lookup(options, "primarynodeservicename", v) && !v.empty()) db.setPrimaryNodeServiceName(v);

    if (db.update() != 0) {
        const std::string msg = db.getMsg();
        setErrorMsg(msg);
        // Known Oracle errors get codes of their own: ORA-01031 is missing privileges, ORA-01017 a
        // wrong user or password, ORA-12541 no listener. The first one found in the message
        // decides, and other texts give the general refusal.
        if (msg.find("ORA-01031") != std::string::npos) return 5555;
        if (msg.find("ORA-01017") != std::string::npos) return 5559;
        if (msg.find("ORA-12541") != std::string::npos) return 5566;
        return kFailedToProtect;
    }
    // Creates rmanOptions_, so it must stay ahead of the tag and of every other use below.
    processingOptions(appName, options);
    setOptions(options);
    setCustomStagingdiskDetails(options);

    // No metadata file is read from the working folder: every job's tag is the name and "_".
    rmanOptions_->setTag(db.getName() + "_");

    backupPiece_ = std::make_shared<OracleBackupPiece>();
    OracleBackupPiece& piece = *backupPiece_;
    piece.setSid(db.getName());
    if (db.isClustered()) piece.setIsRAC(true);
    piece.setInstanceName(db.getInstanceName());
    piece.setStartTime(ACE_OS::gettimeofday());
    piece.setUsername(user);
    piece.setPassword(password);
    piece.setRmanLogLocation(rmanOptions_->getRmanLog());
    piece.setIncarnation(db.getIncarnation());
    piece.setSpfilepath(db.getSpfilepath());
    piece.setASMInstance(db.isASMInstance());
    piece.setOMF(db.useOMF());
    if (db.isPhysicalStandby()) piece.setPrimarySid(db.getPrimaryName());
    if (rmanOptions_->useCatalogDB()) {
        piece.setCatalogDB(std::make_shared<CatalogDBInfo>(rmanOptions_->getCatalogDBSid(),
                                                           rmanOptions_->getCatalogDBUserName(),
                                                           rmanOptions_->getCatalogDBPwd()));
        OracleUtil::laydownSecret(rmanOptions_->getCatalogDBPwd(), db.getName(), "cp");
    }
    if (lookup(options, "oraclechildbackup", v) && strcasecmp(v.c_str(), "true") == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initialized OracleBackupMgr for child backup\n");
        piece.setIsChild(true);
        db.setIsChild(true);
    }
    // Decides between ASM and file system staging for a database job. An explicit useasm counts
    // first; without one, a database that lives on ASM uses ASM. For example, no options and an
    // ASM database give useASM_ and forceOOB_ both true, or only useASM_ for a child backup.
    if (!rmanOptions_->isLogbackup()) {
        std::string useasm, forceasm;
        const bool hasUseAsm = lookup(options, "useasm", useasm) && !useasm.empty();
        lookup(options, "forceasm", forceasm);
        if (useasm == "true" || (!hasUseAsm && db.isASMInstance()) || forceasm == "true") {
            useASM_ = true;
            if (!piece.isChild()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.init with backupPiece_ forceOOB_ is set\n");
                forceOOB_ = true;
            }
        }
        // Unlike the rule above, this forces an out-of-band backup for a child backup too.
        if (forceasm == "true") {
            forceASM_ = true;
            forceOOB_ = true;
        }
        // Comes last, so for a database on ASM an explicit "false" clears useASM_ even when
        // forceasm has set it; forceASM_ keeps its value.
        if (useasm == "false" && db.isASMInstance()) {
            useASM_ = false;
            forceOOB_ = true;
        }
        // The options object and the backup piece keep their own copies of the flag, so they are
        // set after the last change to it.
        rmanOptions_->setUseASM(useASM_);
        piece.setUseASM(useASM_);
        if (useASM_ && db.isASMInstance()) db.setSwitchCapable(true);
    }
    // Stands outside the block above, so it also applies to a log job.
    if (lookup(options, "forceoobbackup", v) && v == "true") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.init with forceoob forceOOB_ is set\n");
        forceOOB_ = true;
    }
    if (lookup(options, "oobsingledisk", v) && v == "true") {
        setSingleStagingFlag(true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                "OracleBackupMgr.init initialized OracleBackupMgr for using single staging disk\n");
    }
    // The value is passed on as text; firstInvalidOption has already limited it to at most nine
    // digits.
    if (lookup(options, "logpurgeretention", v) && !v.empty()) {
        rmanOptions_->setLogpurgeretention(v);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initialized OracleBackupMgr logpurgeretention %s\n", v);
    }
    if (lookup(options, "logpurgeretentionnum", v) && !v.empty()) rmanOptions_->setSuccessfulBackups(v);
    if (lookup(options, "crosscheckarchivelog", v) && v == "true") {
        rmanOptions_->setCrosscheckArchlog(true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                "OracleBackupMgr.init initialized OracleBackupMgr crosscheckarchivelog to TRUE\n");
    }
    if (lookup(options, "crosscheckbackupofarchivelog", v) && v == "true") {
        rmanOptions_->setCrosscheckBackupOfArchlog(true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                "OracleBackupMgr.init initialized OracleBackupMgr crosscheckbackupofarchive to TRUE\n");
    }
    if (lookup(options, "archivebackuptime", v) && !v.empty()) {
        rmanOptions_->setNotBackedupTime(v);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initialized OracleBackupMgr notbackeduptime %s\n", v);
    }
    if (lookup(options, "asmcompatibility", v) && !v.empty()) {
        setAsmCompatibility(v);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initialized OracleBackupMgr asmcompatibility %s\n", v);
    }
    // Entered as the last step, so a job that fails on its options or its database has not joined.
    // An error here goes back through init, which releases the secret.
    const int rc = enterCoordination();
    if (rc != 0) return rc;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupMgr.init initialized OracleBackupMgr for instance %s\n",
            appName);
    return 0;
}

int OracleBackupMgr::enterCoordination()
{
    // Without a backup service there is no session, and enter receives a null context.
    return OracleDBLogRendezvous::enter(oBackupService_ ? oBackupService_->getSessionContext() : nullptr);
}

// Builds one volume set with one staging volume and adds it to backupTargets_. An ASM database is
// described by its disk groups or, failing that, by its Oracle home; any other by the volumes of
// its files. The arguments are not used.
int OracleBackupMgr::identifyBackupTargets(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>)
{
    const char* const fn = "identifyBackupTargets";
    OracleInstance& db = *oracleInstance_;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr.identifyBackupTargets: DATAMOVEMENT=%s\n",
            dataMovementModeName(getDatamovementMode()));
    auto set = std::make_shared<BackupVolumeSet>();
    set->setUuid(db.getName());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr.identifyBackupTargets-getSingleOOBStagingDisk for %s\n",
            db.getName());
    auto staging = std::make_shared<BackupStagingVolume>();
    // The instance owns its targets: the target's reference back must not own it.
    std::shared_ptr<ProtectableEntity> self(std::shared_ptr<void>(), oracleInstance_.get());
    // The pointer has no owner behind it, so it is valid only as long as oracleInstance_ lives.
    staging->addAffectedProtectableEntity(self);
    staging->initUuid(self);
    staging->setDesiredFsType(getStagingdiskFsType());

    if (db.isASMInstance() || forceASM()) {
        std::string home;
        // Disk groups offer no file system to take properties from, so the folder of the Oracle
        // home serves instead, or the agent's install folder when no home is found.
        if (OracleDiscover().getOracleHome(db.getName(), home) != 0 || home.empty()) home = getLocalDrive();
        auto surrogate = stagingComponent(home, "", "");
        surrogate->initialize();
        staging->initFSProp(surrogate);
        staging->setAsmSrc(true);
        std::string compat;
        if (db.getAsmDatabaseCompatibility(compat) == 0)
            staging->setAsmDatabaseCompatibility(compat);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.identifyBackupTargets: Failed to find database version compatibility\n");
        // A compatibility given in the options wins; the disk groups are asked only when it is
        // empty. If that fails too, the staging volume gets whatever the string then holds and the
        // job goes on.
        std::string asmCompat = getAsmCompatibility();
        if (asmCompat.empty() && db.getMinAsmDiskgroupCompatibility(asmCompat) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to find ASM diskgroup version compatibility for the database\n", fn);
        staging->setAsmCompatibility(asmCompat);
        if (!forceOOB_) {
            db.queryDiskgroups();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.identifyBackupTargets: asm instance\n");
            for (const std::string& dg : db.getDiskgroups()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "OracleBackupMgr.identifyBackupTargets: asm instance, processing diskgroup details %s\n", dg);
                auto pc = stagingComponent(dg, "Oracle", "Diskgroup");
                if (pc->initialize() != 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "OracleBackupMgr.identifyBackupTargets: error initializing PC %s\n", dg);
                    // One disk group that cannot be set up turns the whole job out of band. The
                    // loop still goes on, so the other groups are recorded.
                    forceOOB_ = true;
                    continue;
                }
                db.addPhysicalComponent(pc);
                staging->addAffectedProtectableEntity(pc);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.identifyBackupTargets: asm instance.end-- %s\n",
                        staging->getCurrentVolMetadata());
            }
        }
        // Out of band, the Oracle home is added as a component, next to disk groups that were set
        // up before one failed. It also makes sure the instance has at least one component.
        if (forceOOB_ || db.getPhysicalComponents().empty()) db.addPhysicalComponent(surrogate);
    } else {
        const int devices = db.queryDevices(forceOOB_);
        int savedError = 0;
        for (const std::string& volume : db.getAffectedVolumes()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.identifyBackupTargets: affectedVolumeUuid : %s\n",
                    volume);
            std::string mntdir, mntdev, fstype, mntopts;
            bool network = false;
            if (vdsManager().getMountProp(volume, mntdir, mntdev, fstype, mntopts, network) != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to fetch mount properties of %s\n", fn, volume);
            auto pc = stagingComponent(volume, "Oracle", "Volume Uuid");
            const int rc = pc->initialize();
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr.identifyBackupTargets: error initializing PC %s\n",
                        volume);
                forceOOB_ = true;
                // The first error is kept for the case that no volume works. If at least one does,
                // the job continues out of band and this error is only in the log.
                if (savedError == 0) savedError = rc;
                continue;
            }
            staging->addAffectedProtectableEntity(pc);
            db.addPhysicalComponent(pc);
        }
        if (db.getPhysicalComponents().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr.identifyBackupTargets: error initializing PCs\n");
            // No volume found is no target: a start without one would be answered OK.
            if (savedError == 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: no volume of the datafiles of %s found (device query %d)\n", fn, db.getName(), devices);
            return savedError != 0 ? savedError : kFailedToProtect;
        }
        // The first volume that was set up gives the staging volume its file system properties,
        // which is why an empty list had to be ruled out above.
        const int rc = staging->initFSProp(db.getPhysicalComponents().front());
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "BackupService.Oracle: failed to add staging volume %s\n",
                    staging->getUuid());
            return rc;
        }
        staging->setPreferLVM(getBackupService() != nullptr && getBackupService()->isPreferLVM());
    }

    // The instance and the backup piece record the allocation, while the staging volume gets both
    // figures: the size to start with and the one it may reach.
    const StagingSizes sizes = computeStagingSizes(db.getTotalMaxSize(), db.getTotalCurrentSize(), getStagingdiskSize());
    db.setTotalMaxSize(sizes.allocated);
    staging->setSize(sizes.size);
    staging->setDesiredSize(sizes.allocated);
    backupPiece_->setStagingVDiskSize(sizes.allocated);

    set->addStagingVolume(staging);
    set->setUuid(db.getName());
    const int rc = set->initializeFromStagingVolumes();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupService.Oracle: adding staging volume, failed to initialize volume set %s \n", db.getName());
        return rc;
    }
    // Added after the set has been initialised, so a failed attempt leaves no half-built target in
    // the list.
    backupTargets_.push_back(set);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.identifyBackupTargets: added staging volume \n");
    return 0;
}

bool OracleBackupMgr::cancelled() const
{
    // Without a session nobody can ask for a cancel, so the answer is false.
    const JobSession* session = currentSession();
    return session != nullptr && session->isCancelRequested();
}

// Out of band, this waits for other RMAN work on the database and then records the current log
// sequences. An INBAND job records them without waiting. They have to be taken before the copy
// begins, because recovery of the image needs the redo from that point on.
int OracleBackupMgr::prepareApplications(std::shared_ptr<ExecutionResult>)
{
    OracleInstance& db = *oracleInstance_;
    const std::string name = db.getName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.prepareApplications start, DATAMOVEMENT=%s\n",
            dataMovementModeName(getDatamovementMode()));
    std::string home = db.getOracleHome();
    if (home.empty()) OracleDiscover().getOracleHome(name, home);
    OracleUtil::gatherOracleInfo(name, db.getInstanceName(), home);
    RMANProxy rman(oracleInstance_, rmanOptions_);
    int rc = 0;
    std::string sequences;
    if (getDatamovementMode() == OUTOFBAND) {
        // Both are conditions for staging on ASM, so they are tested before the wait, which may
        // take an hour.
        if (useASM() || forceASM()) {
            if (!ASMHelper::isASMInstanceRunning()) return 5707;
            if (!ASMManager::instance().hasASMDiskstring()) return 5181;
        }
        int limit = rman.getWaitTimeoutValue();
        // A negative value means no usable limit was given, and an hour is used.
        if (limit < 0) limit = 3600;
        int waited = 0;
        // The wait goes in whole minutes and may pass the limit: with 90 seconds it sleeps at 0
        // and at 60 and stops at 120. With a limit of 0 it does not wait at all, and running RMAN
        // work then ends the job below.
        while (rman.isRmanRunning() && waited < limit) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleBackupMgr.prepareApplications: RMAN job currently is running on target database %s, wait for %d seconds\n",
                    name, 60);
            Clock::sleepSeconds(60);
            waited += 60;
            if (cancelled()) break;
        }
        // A cancel also ends the queries: the one that looks for RMAN work finds none then.
        if (cancelled()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.prepareApplications: cancel requested while waiting for RMAN work on %s\n", name);
            return kMgrJobCanceled;
        }
        // Asks once more, so work that finished during the last minute no longer stops the backup.
        if (rman.isRmanRunning() && waited >= limit) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.prepareApplications: Wait for running Rman job to complete exceeded wait timeout value %d, abort backup.\n",
                    waited);
            return 5990;
        }
        rc = rman.getLogSequenceNumber(sequences, true);
        // When no sequence could be read, an entry of zeros takes its place, so the piece does not
        // go on without one. An error of the query is still returned at the end.
        if (rc != 0 || !addLogSequences(sequences))
            backupPiece_->addLogSeq(std::make_shared<LogSeq>("0", "0", "0", 0, 0));
    } else if (getDatamovementMode() == INBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.prepareApplications INBAND prepare....\n");
        backupPiece_->setArchiveCompletionTime(OracleUtil::getUTCSystemtime() * 1000);
        // Takes back the switch capability that initAfterSecret may have set for an ASM database.
        db.setSwitchCapable(false);
        rc = rman.getLogSequenceNumber(sequences, true);
        if (rc == 0) addLogSequences(sequences);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.prepareApplications end\n");
    return rc;
}

// Reads pairs of thread and sequence separated by white space: "1 120 2 98" adds two entries. A
// thread without a sequence at the end is ignored. The result is false when no pair was found,
// including for an empty text.
bool OracleBackupMgr::addLogSequences(const std::string& text)
{
    std::istringstream in(text);
    std::string thread, seq;
    bool added = false;
    while (in >> thread >> seq) {
        backupPiece_->addLogSeq(std::make_shared<LogSeq>(thread, seq, "0", 0, 0));
        added = true;
    }
    return added;
}

// Puts an INBAND database into hot backup mode, so that its datafiles can be copied while it is
// open. The mode must end again: through unfreezeApplications after the image, or through
// endHotBackupMode when the freeze fails.
int OracleBackupMgr::freezeApplications(std::shared_ptr<ExecutionResult>)
{
    const std::string name = oracleInstance_->getName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.freezeApplications: start \n");
    if (getDatamovementMode() != INBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.freezeApplications: NOOP for OOB protected database %s\n",
                name);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.freezeApplications: start for INBAND protected database %s\n", name);
        RMANProxy rman(oracleInstance_, rmanOptions_);
        std::string result;
        // Oracle refuses BEGIN BACKUP for files that are already in backup mode, so a mode left on
        // earlier is ended first. If that fails, the freeze stops with the code of that attempt
        // and does not try to enter.
        if (rman.inHotBackupMode()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.freezeApplications: Instance %s is already in hot backup mode while freezing applications. Attempting to end hot backup mode before putting it back in hot backup mode again\n",
                    name);
            const int rc = rman.exitHotBackupMode(result);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "OracleBackupMgr.freezeApplications: failed to take instance %s out of hot backup mode with %s \n",
                        name, result);
                return rc;
            }
        }
        if (rman.enterHotBackupMode(result) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupService.Oracle: failed to put instance %s to hot backup mode with %s \n", name, result);
            return 5541;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.freezeApplications: end \n");
    return 0;
}

// The way out after a failed freeze. It just ends the mode and makes none of the files that
// unfreezeApplications prepares; for a job that is not INBAND there is nothing to end.
int OracleBackupMgr::endHotBackupMode()
{
    if (getDatamovementMode() != INBAND) return 0;
    const std::string name = oracleInstance_->getName();
    RMANProxy rman(oracleInstance_, rmanOptions_);
    std::string result;
    const int rc = rman.exitHotBackupMode(result);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleBackupMgr.endHotBackupMode: failed to take instance %s out of hot backup mode with %s \n", name,
                result);
    else
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.endHotBackupMode: instance %s is out of hot backup mode after the failed freeze\n", name);
    return rc;
}

// For an INBAND job, ends hot backup mode, switches the log, closes the log ranges and then writes
// the parameter file and the control file trace. The mode is ended ahead of the other database
// steps, so an error in one of them does not leave the database in it.
int OracleBackupMgr::unfreezeApplications(std::shared_ptr<ExecutionResult>)
{
    OracleInstance& db = *oracleInstance_;
    const std::string name = db.getName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.unfreezeApplications: start \n");
    if (getDatamovementMode() != INBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.unfreezeApplications: NOOP for OOB protected database %s\n", name);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.unfreezeApplications: start for INBAND protected database %s\n", name);
        if (db.isASMInstance()) {
            rmanOptions_->setUseASM(true);
            setUseASM(true);
            for (const std::string& dg : db.getDiskgroups()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr.unfreezeApplications: instance %s is using %s \n",
                        name, dg);
                backupPiece_->setIsChild(true);
            }
        }
        const std::string touch = touchDir();
        const std::string folder = touch + "/" + name;
        // The daemon's umask would keep the Oracle user out of folders made with mkdir alone.
        if (!isDirectory(touch)) OracleUtil::prepareDirectory(touch);
        const bool usable = touchDirUsable(touch);
        // The database's folder is made only inside a touch folder that passed the check, since
        // preparing it elsewhere would be done with root's rights in a place others control.
        if (usable && !isDirectory(folder)) OracleUtil::prepareDirectory(folder);
        const std::string osuser = OracleUtil::getOracleOsuser(name);
        // In a folder others may write, the entry of that name may be anyone's file (a hard
        // link to one of root's): it is handed to nobody.
        struct stat st;
        if (usable && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            OracleUtil::changeOwnership(folder, osuser);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.unfreezeApplications: %s is not a folder of root's touch folder, not handed to %s\n",
                    folder, osuser);
        // The destination is set whether or not the folder was handed over. It is the folder below
        // touchDir() that getBackupConfigFiles reads later.
        rmanOptions_->setDestination(folder);
        rmanOptions_->setInband(true);
        RMANProxy rman(oracleInstance_, rmanOptions_);
        std::string result;
        int rc = rman.exitHotBackupMode(result);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.unfreezeApplications: failed to take instance %s out of hot backup mode with %s \n",
                    name, result);
            return rc;
        }
        // The image ends now, but the redo up to END BACKUP is in no archived log until the
        // log switches: a recovery to the image's end needs it.
        result.clear();
        rc = rman.archiveLogCurrent(result);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.unfreezeApplications: log switch after the backup of %s failed: %s\n", name,
                    result);
            // A failed switch is tolerated only for a physical standby whose options allow it, as
            // a standby writes no redo of its own to switch. A primary fails here whatever the
            // option says.
            if (!db.isPhysicalStandby() || rmanOptions_->failOnSwitchlogFailure())
                return 5546;
        }
        // The ranges end where the image ends; a restore without a recovery time recovers
        // to that point.
        if (const std::shared_ptr<OracleVolumeSyncer> syncer = getVolumeSyncer()) {
            // The end time is taken after the switch and before the sequences are updated. The
            // instance then gets the finished ranges from the syncer's backup piece.
            syncer->setlogbackupstarttime(syncer->getUTCSystemtime());
            syncer->updateLogSequence(std::make_shared<RMANProxy>(oracleInstance_, rmanOptions_), false);
            db.setLogSequences(syncer->getBackupPiece()->getLogSeqVec());
        }
        rc = db.createPfile(osuser, rmanOptions_->getDestination(), rmanOptions_->getParameterDestination(), getTag(),
                            rmanOptions_->useASM(), true, result);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupMgr: backup parameter file failed with exit code %d \n",
                    rc);
            return 5551;
        }
        rc = rman.backupControlfileToTrace(result);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr: backup control file to trace failed with exit code %d \n", rc);
            return 5633;
        }
    }
    // The error returns above skip this, and the secret then stays until cleanupPostSnapshot or
    // the destructor releases it.
    removeSecrets();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.unfreezeApplications: end \n");
    return 0;
}

// Runs after the snapshot. It gives an ASM database the cluster dependencies back that
// recordCrsDependencies kept, and releases the secret if unfreezeApplications has not done so.
int OracleBackupMgr::cleanupPostSnapshot(std::shared_ptr<ExecutionResult>)
{
    OracleInstance& db = *oracleInstance_;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.cleanupPostSnapshot: start \n");
    backupPiece_->setCompletionTime(ACE_OS::gettimeofday());
    if (db.isASMInstance() && getDatamovementMode() != INBAND) {
        ASMManager::instance().setCRSDependency(db.getName(), getOriginalCRSStartDependencyStr());
        ASMManager::instance().setCRSDependency(db.getName(), getOriginalCRSStopDependencyStr());
        // The record is dropped after the dependencies have been set, so a crash in between still
        // leaves it for the agent's next start. A log job wrote no record and must not remove the
        // one of a database job that is still running.
        if (!rmanOptions_->isLogbackup()) clearCrsDependencyTrack(db.getName(), touchDir() + "/.crs_dependency_track");
    }
    removeSecrets();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.cleanupPostSnapshot: end \n");
    return 0;
}

std::string OracleBackupMgr::touchDir() const { return oracle_paths::touchDir(); }

// Keeps the database's cluster-resource dependencies for the cleanup and, for a database
// job, appends them to the track file, which the agent's start applies after a crash.
void OracleBackupMgr::recordCrsDependencies(const std::string& dbName)
{
    ASMManager& asmm = ASMManager::instance();
    // Kept in memory for every job, before the return for log jobs below, because
    // cleanupPostSnapshot sets both strings whatever the kind of job.
    setOriginalCRSStartDependencyStr(asmm.getCRSStartDependency(dbName));
    setOriginalCRSStopDependencyStr(asmm.getCRSStopDependency(dbName));
    if (rmanOptions_ && rmanOptions_->isLogbackup()) return;
    const std::string dir = touchDir();
    std::lock_guard<std::mutex> lock(crsDependencyTrackMutex());
    const bool existed = isDirectory(dir);
    if (!existed) OracleUtil::prepareDirectory(dir);
    if (!touchDirUsable(dir)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "syncStagingVolumes: %s is not a folder of root, no dependency record\n",
                dir);
        return;
    }
    // In a folder that was already there, the record starts with a line break, so it begins on a
    // new line even if an earlier append was cut short. For ORCL it holds the lines
    // ORCL_START_DEPENDENCY=... and ORCL_STOP_DEPENDENCY=...; clearCrsDependencyTrack looks for
    // exactly these beginnings.
    const std::string record = std::string(existed ? "\n" : "") + dbName + "_START_DEPENDENCY=" +
                               asmm.getCRSStartDependency(dbName) + "\n" + dbName + "_STOP_DEPENDENCY=" +
                               asmm.getCRSStopDependency(dbName) + "\n";
    const std::string track = dir + "/.crs_dependency_track";
    // Appending leaves the records of other databases in place, and a link under this name is
    // refused instead of followed.
    const int fd = ::open(track.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "syncStagingVolumes: cannot append to %s\n", track);
    ::close(fd);
}

// Removes one database's lines from the track file and keeps the rest, under the lock that the
// append also takes. The folder is derived from the file's path and must pass the same check as
// for writing.
void clearCrsDependencyTrack(const std::string& dbName, const std::string& trackFile)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s cleanup dependency record for database %s\n", "cleanupPostSnapshot",
            dbName);
    const std::string dir = trackFile.substr(0, trackFile.rfind('/'));
    std::lock_guard<std::mutex> lock(crsDependencyTrackMutex());
    if (!touchDirUsable(dir)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "clearCrsDependencyTrack: %s is not a folder of root, not used\n", dir);
        return;
    }
    std::string kept;
    std::ifstream in(trackFile);
    const std::string start = dbName + "_START_DEPENDENCY=";
    const std::string stop = dbName + "_STOP_DEPENDENCY=";
    for (std::string line; std::getline(in, line);) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s cleanup dependency record for dependency %s\n",
                "cleanupPostSnapshot", line);
        // The whole key is compared from the start of the line, so clearing ORCL leaves the lines
        // of ORCL2 and of TESTORCL alone.
        if (line.compare(0, start.size(), start) == 0 || line.compare(0, stop.size(), stop) == 0) continue;
        kept += line + "\n";
    }
    in.close();
    // A rewrite in place could leave half a file behind: write aside and rename.
    std::string tmp = trackFile + ".XXXXXX";
    // The temporary file lies beside the track file, because rename replaces a file in one step
    // only within a file system. mkstemp creates it for its owner alone, hence the change to 0644
    // further down.
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "clearCrsDependencyTrack: cannot write %s\n", tmp);
        return;
    }
    // The data is forced to disk before the rename; otherwise a crash could leave the final name
    // on a file without its contents.
    const bool written = ::write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()) && ::fsync(fd) == 0;
    ::fchmod(fd, 0644);
    ::close(fd);
    // On an error the old track file is still whole and only the temporary one is removed. The
    // records then stay, and the failure is just logged.
    if (!written || ::rename(tmp.c_str(), trackFile.c_str()) != 0) {
        ::unlink(tmp.c_str());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "clearCrsDependencyTrack: cannot rewrite %s\n", trackFile);
    }
}

// Collects the files that travel with the backup as name and open stream; the caller receives the
// streams and has to close them. Only the metadata file is required and gives -1 when it cannot be
// made. The others are left out if they fail, and the result is still 0.
int OracleBackupMgr::getBackupConfigFiles(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>& configFiles)
{
    OracleInstance& db = *oracleInstance_;
    const std::string name = db.getName();
    const std::string tag = getTag();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleBackupMgr.getBackupConfigFiles_Impl: generating Oracle backup configuration files \n");
    backupPiece_->setTag(tag);
    backupPiece_->setDBID(db.getDBID());
    backupPiece_->setFRA(db.getFRA());
    backupPiece_->setBCT(strcasecmp(db.getBctStatus().c_str(), "enabled") == 0);
    std::string xml;
    backupPiece_->saveAsMetaDataXml(xml);
    if (xml.empty()) return -1;
    FILE* meta = textFile(xml);
    if (meta == nullptr) return -1;
    // With the tag ORCL_ this is named ORCL__rman.conf, with two underscores, because the tag
    // already ends in one.
    configFiles.emplace(tag + "_rman.conf", meta);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle backup configuration files completed.\n");

    // Another job of this database may hold the file too: it goes with the last holder.
    const bool held = secretsLaid_;
    // unfreezeApplications may already have released the secret, while the queries below still
    // talk to the database, so it is laid again from the password in the backup piece.
    laySecrets(name, backupPiece_->getPassword());
    using Source = int (OracleInstance::*)(std::string&);
    // Each row pairs a query of the instance with the ending of its file name, so one loop handles
    // them alike. The messages serve as log formats with the file name as argument; those without
    // a placeholder simply do not show it.
    const struct {
        Source source;
        const char* suffix;
        const char* message;
    } catalogs[] = {
        {&OracleInstance::getReadonlyDatafiles, "_datafiles_readonly_catalog.conf",
         "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle READONLY datafile catalog. "},
        {&OracleInstance::getNonOpenPDBs, "_nonopen_pdbs_catalog.conf",
         "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle NON-OPEN READ WRITE PDB catalog. "},
        {&OracleInstance::getTempTablespaceInfo, "_temp_tablespace_catalog.conf",
         "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle Temp Tablespace Layout catalog %s"},
        {&OracleInstance::getUndoInfo, "_undo_catalog.conf",
         "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle UNDO Tablespace Layout catalog %s"},
        {&OracleInstance::getRedoInfo, "_redo_catalog.conf",
         "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle REDO Layout catalog %s"},
    };
    for (const auto& c : catalogs) {
        std::string text;
        // A query may report success and still return an Oracle error as its text. That must not
        // go out as a catalog, so it is skipped like a failed or empty one, and the next query
        // runs.
        if ((db.*c.source)(text) != 0 || text.empty() || containsError(text)) continue;
        std::string joined;
        insertTag2String(text, ",", joined);
        FILE* f = textFile(joined);
        if (f == nullptr) continue;
        const std::string file = name + c.suffix;
        configFiles.emplace(file, f);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, (std::string(c.message) + "\n").c_str(), file);
    }
    const std::string dropped = db.getDroppedFileNumbersPostLogBackup();
    if (!dropped.empty()) {
        std::string joined;
        insertTag2String(dropped, ",", joined);
        if (FILE* f = textFile(joined)) {
            const std::string file = name + "_dropped_filenumber_postlog.conf";
            configFiles.emplace(file, f);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle dropped datafile number collected post-log backup %s\n",
                    file);
        }
    }
    // In a cluster the database's registered configuration goes along too, read with srvctl's home
    // and the Oracle user; a failure leaves just this file out.
    if (db.isClustered()) {
        std::string text;
        if (OracleUtil::getDatabaseConfig(db.getOracleHome(), OracleUtil::getOracleOsuser(name), name, text) == 0 &&
            !text.empty()) {
            if (FILE* f = textFile(text)) {
                configFiles.emplace(name + "_srvctl_config.conf", f);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle database config catalog. \n");
            }
        }
    }
    // Restores the state found on entry: a secret that was held before stays for the phases still
    // to come, and one laid just for these queries is released.
    if (!held) removeSecrets();

    if (useASM() || getDatamovementMode() == INBAND) {
        // The database's folder is handed to the Oracle user: everything in it is read through
        // the folder held open, and nothing she links there is followed.
        const std::string folder = touchDir() + "/" + name;
        const int dir = openFolderAt(AT_FDCWD, folder);
        if (dir >= 0) {
            // For the tag ORCL_ these are ORCL_controlfile.trace and ORCL__backup.ora. One that is
            // missing or refused is passed over in silence.
            for (const std::string& file : {tag + "controlfile.trace", tag + "_backup.ora"}) {
                if (FILE* f = openRegularAt(dir, file)) configFiles.emplace(file, f);
            }
            // Opened relative to the held folder and without following a link, so the wallets come
            // from this database's own folder even if its path is changed meanwhile.
            const int wallets = openFolderAt(dir, "configfiles");
            if (wallets >= 0) {
                for (const std::string& entry : listFolderAt(wallets)) {
                    if (!walletEntry(entry)) {
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                                "OracleBackupService: getBackupConfigFiles_Impl: %s is no wallet file, not sent\n",
                                folder + "/configfiles/" + entry);
                        continue;
                    }
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "OracleBackupService: getBackupConfigFiles_Impl: getting wallets %s\n",
                            folder + "/configfiles/" + entry);
                    // The entry is sent under its bare name. The name test above says nothing
                    // about the kind of file, so links, pipes and files with a second name are
                    // turned away here.
                    if (FILE* f = openRegularAt(wallets, entry)) configFiles.emplace(entry, f);
                }
                ::close(wallets);
            }
            ::close(dir);
        }
    }
    return 0;
}
