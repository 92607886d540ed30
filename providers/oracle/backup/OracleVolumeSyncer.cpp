#include "providers/oracle/backup/OracleVolumeSyncer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/utils/QuorvaneProcessor.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/Volume.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// A name that stays one folder entry: the lock path must not climb out of the touch folder.
bool plainComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool regularFile(const std::string& path, struct stat& st)
{
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The numbers n (1 <= n <= highest) of the folder's entries named after the log plus "." n,
// highest first.
std::vector<int> numberedLogs(const std::string& logpath, int highest)
{
    std::vector<int> found;
    if (highest < 1) return found;
    const std::size_t slash = logpath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : logpath.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? logpath : logpath.substr(slash + 1)) + ".";
    if (DIR* d = ::opendir(folder.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits = name.substr(prefix.size());
            if (digits[0] == '0' || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const long long n = std::stoll(digits);
            if (n <= highest) found.push_back(static_cast<int>(n));
        }
        ::closedir(d);
    }
    std::sort(found.rbegin(), found.rend());
    return found;
}

}  // namespace

OracleVolumeSyncer::OracleVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                                       const std::string& options, std::shared_ptr<OracleInstance> oi,
                                       std::shared_ptr<RmanBackupOptions> rbo, std::shared_ptr<OracleBackupPiece> obp,
                                       JobSession* sessionContext, bool noUnmount, const std::string& stagingMountPoint)
    : VolumeSyncer(std::move(bvset), metamaps, std::string(), std::string(), options, sessionContext, noUnmount,
                   stagingMountPoint, std::vector<std::string>()),
      oracleInstance_(std::move(oi)), rmanOptions_(std::move(rbo)), backupPiece_(std::move(obp))
{
}

// The thread still reads the members: it ends before they go.
OracleVolumeSyncer::~OracleVolumeSyncer() { wait(); }

bool OracleVolumeSyncer::useASMStaging() const { return rmanOptions_ && rmanOptions_->useASM(); }

int OracleVolumeSyncer::prepareStagingVolume()
{
    if (useASMStaging()) return 0;
    return VolumeSyncer::prepareStagingVolume();
}

int OracleVolumeSyncer::unprepareStagingVolume()
{
    if (stagingVolume_ && stagingVolume_->isNasStaging() && oracleInstance_) {
        const std::string share = stagingVolume_->getVolUuid();
        const int rc = oracleInstance_->unmountDnfsShare(share);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unmount DNFS share %s with error %d. Continuing...\n",
                    "unprepareStagingVolume", share, rc);
    }
    if (useASMStaging()) return 0;
    return VolumeSyncer::unprepareStagingVolume();
}

std::string OracleVolumeSyncer::getTgtMountpoint() const
{
    if (!stagingVolume_) return std::string();
    return stagingVolume_->getPrimaryMountPoint();
}

bool OracleVolumeSyncer::evaluateRmanJobStatus(std::shared_ptr<RMANProxy> rp, const std::string& operation,
                                               std::string& message)
{
    message.clear();
    std::string result;
    auto has = [&result](const char* text) { return result.find(text) != std::string::npos; };
    if (!rp || rp->getRmanStatus(result) != 0) {
        // The driver counts an error answer as a failed query: the query ran and failed,
        // which fails the step; only a status that could not be asked for at all does not.
        if (rp && (has("ORA-") || has("SP2-"))) {
            message += operation + " failed to execute rman status query ";
            return true;
        }
        message += "Failed to get RMAN job status from database. ";
        return false;
    }
    if (has("FAILED") || has("COMPLETED WITH ERRORS")) {
        message += operation + " FAILED.";
        return true;
    }
    if (has("COMPLETED WITH WARNINGS")) {
        std::string errorMsg;
        if (!rp->checkRmanOutput(errorMsg)) return false;
        message += operation + " Completed with critical errors " + errorMsg;
        return true;
    }
    if (has("ORA-") || has("SP2-")) {
        message += operation + " failed to execute rman status query ";
        return true;
    }
    return false;
}

bool OracleVolumeSyncer::checkResultForError(const std::string& errorList, const std::string& result)
{
    std::size_t start = 0;
    while (start <= errorList.size()) {
        std::size_t end = errorList.find(';', start);
        if (end == std::string::npos) end = errorList.size();
        const std::string piece = errorList.substr(start, end - start);
        if (!piece.empty() && result.find(piece) != std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Check Result for Error found %s\n", result);
            return true;
        }
        start = end + 1;
    }
    return false;
}

void OracleVolumeSyncer::rotateRmanLog(const std::string& rmanlogpath, int numtokeep, uint64_t rotatesize)
{
    struct stat st;
    if (!regularFile(rmanlogpath, st) || static_cast<uint64_t>(st.st_size) < rotatesize) return;
    auto shift = [](const std::string& from, const std::string& to) {
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Failed to rename %s to %s: %s\n", from, to,
                std::strerror(errno));
        return false;
    };
    // Only the numbers that are there are shifted: the count may be as large as "keep all".
    for (const int n : numberedLogs(rmanlogpath, numtokeep - 1)) {
        const std::string from = rmanlogpath + "." + std::to_string(n);
        const std::string to = rmanlogpath + "." + std::to_string(n + 1);
        struct stat fst;
        if (::lstat(from.c_str(), &fst) != 0) continue;
        // Only our own numbered logs move; anything else in their place stops the shift,
        // and the live log stays where it is rather than overwrite what is left.
        if (!S_ISREG(fst.st_mode)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Failed to rename %s to %s: %s\n", from, to,
                    "not a regular file");
            return;
        }
        if (!shift(from, to)) return;
    }
    shift(rmanlogpath, rmanlogpath + ".1");
}

std::string OracleVolumeSyncer::getLockFileName(const std::string& sid, const std::string& jobname)
{
    if (!plainComponent(sid) || !plainComponent(jobname)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: refused RMAN lock name for sid %s, job %s\n",
                sid, jobname);
        return std::string();
    }
    const std::string touch = oracle_paths::touchDir();
    // Not in the database's own folder: that one is handed to the Oracle user, and root
    // writes only where root alone writes.
    const std::string locks = touch + "/.rmanlocks";
    const std::string folder = locks + "/" + sid;
    // A folder that cannot be made ready (or a link in its place) gets no lock inside.
    if (!OracleUtil::prepareDirectory(touch) || !OracleUtil::prepareDirectory(locks) ||
        !OracleUtil::prepareDirectory(folder)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: cannot prepare lock folder %s\n", folder);
        return std::string();
    }
    return folder + "/" + jobname + "_rman.lock";
}

bool OracleVolumeSyncer::addRmanLock(const std::string& sid, const std::string& jobname)
{
    const std::string lock = getLockFileName(sid, jobname);
    if (lock.empty()) return false;
    return OracleUtil::prepareFile(lock);
}

bool OracleVolumeSyncer::releaseRmanLock(const std::string& sid, const std::string& jobname)
{
    const std::string lock = getLockFileName(sid, jobname);
    if (lock.empty()) return false;
    struct stat st;
    if (::lstat(lock.c_str(), &st) != 0) return errno == ENOENT;
    return ::unlink(lock.c_str()) == 0;
}

int OracleVolumeSyncer::getFileCount(const std::string& dir, bool isDb)
{
    if (isDb && useASMStaging()) {
        int count = ASMManager::instance().getASMDirFilecount(dir);
        if (count < 0) count = 0;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer: getFileCount on ASM diskgroup %s, find %d\n", dir,
                count);
        return count;
    }
    int count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        const int fd = ::dirfd(d);
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++count;
        }
        ::closedir(d);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer: getFileCount on %s, find %d\n", dir, count);
    return count;
}

uint64_t OracleVolumeSyncer::getUTCSystemtime() const { return OracleUtil::getUTCSystemtime(); }

int OracleVolumeSyncer::rmanLogNumber()
{
    return KeldoraSingleton<ConnectorConfig>::ref().get<int>(ConnectorConfig::RMAN_LOG_NUMBER);
}

uint64_t OracleVolumeSyncer::rmanLogRotateSize()
{
    return KeldoraSingleton<ConnectorConfig>::ref().get<uint64_t>(ConnectorConfig::RMAN_LOG_SIZE) * 1048576ULL;
}

void OracleVolumeSyncer::updateLogSequence(std::shared_ptr<RMANProxy> rp, bool resetPit)
{
    std::vector<std::shared_ptr<LogSeq>> none;
    std::vector<std::shared_ptr<LogSeq>>& ranges = backupPiece_ ? backupPiece_->getLogSeqVec() : none;
    auto firstOfThread = [&ranges](const std::string& thread) -> std::shared_ptr<LogSeq> {
        for (const auto& r : ranges)
            if (r && r->getThreadNumber() == thread) return r;
        return nullptr;
    };

    std::string text;
    const int rc = rp ? rp->getLogSequenceNumber(text, true) : -1;
    if (rc == 0 && !text.empty()) {
        std::istringstream in(text);
        std::string thread, seq;
        while (in >> thread >> seq) {
            if (auto r = firstOfThread(thread)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.sycnFilset.updateLogSequence Thread# match: %s\n",
                        thread);
                r->setEndSequence(seq);
            }
        }
    } else if (auto r = firstOfThread("0")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.sycnFilset.updateLogSequence Thread# match: %s\n",
                "0");
        r->setEndSequence("0");
    }

    uint64_t retentionSecs = 0;
    bool lsv2sla = false;
    std::string retention = getOptionValue("logbackupretention");
    // The job's policy, read last into the log-backup options, gives the retention the purge
    // and the from time go by: the ranges begin by the same one.
    if (lsprocessor_) {
        std::string policy;
        if (PolicyOptionsParser(lsprocessor_->getOptions()).findValue("logbackupretention", policy))
            retention = policy;
    }
    if (!retention.empty()) {
        // Read as the purge reads it: a value the purge refuses promises no days either.
        uint64_t days = 0;
        if (!QuorvaneProcessor::readRetentionDays(retention, days)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OraclevolumeSyncer : Failed to get logretentiondays\n");
            days = 0;
        }
        retentionSecs = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
        lsv2sla = true;
    }
    if (!getOptionValue("compressdblog").empty()) lsv2sla = true;
    if (lsv2sla && retentionSecs == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence: using default retention value of 7\n");
        retentionSecs = 604800;
    }
    const std::string type = getOptionValue("quorvanetype");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence quorvanetype=%s\n", type);
    const bool logBackup = strings::iequals(type, "log");

    uint64_t prevDBBegin = 0, prevDBEnd = 0, prevLogBegin = 0, prevLogEnd = 0;
    if (lsprocessor_) {
        prevDBBegin = lsprocessor_->getPrevDBBeginPit();
        prevDBEnd = lsprocessor_->getPrevDBEndPit();
        prevLogBegin = lsprocessor_->getPrevLogBeginPit();
        prevLogEnd = lsprocessor_->getPrevLogEndPit();
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer.updateLogSequence: no log-backup options, no previous PITs\n");
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence logModeV2SLA=%s\n",
            lsv2sla ? "TRUE" : "FALSE");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence PrevdBBeginPit=%llu\n",
            static_cast<unsigned long long>(prevDBBegin));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence PrevdBEndPit=%llu\n",
            static_cast<unsigned long long>(prevDBEnd));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence PrevLogBeginPit=%llu\n",
            static_cast<unsigned long long>(prevLogBegin));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.updateLogSequence PrevLogEndPit=%llu\n",
            static_cast<unsigned long long>(prevLogEnd));

    const uint64_t now = getUTCSystemtime();
    const uint64_t prevLog = resetPit ? prevLogEnd : prevLogBegin;
    const uint64_t prePit = prevLog != 0 ? prevLog : prevDBBegin != 0 ? prevDBBegin : logbackupstarttime_;
    // The window start is now - retention - 14 minutes whatever prePit was, floored at 0:
    // a retention longer than the clock has run begins at the epoch, never after now.
    const bool windowed = !resetPit && now - prePit != retentionSecs;
    uint64_t begin = now;
    if (logBackup)
        begin = (lsv2sla && windowed) ? (now > retentionSecs && now - retentionSecs > 840 ? now - retentionSecs - 840 : 0)
                                      : prePit;

    for (const auto& r : ranges) {
        if (!r) continue;
        r->setBeginTime(begin);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.sycnFilset.updatePIT beginPit %s\n",
                std::to_string(begin));
        r->setEndTime(now);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.sycnFilset.updatePIT endPit %s\n",
                std::to_string(now));
    }
}

void OracleVolumeSyncer::updateEndtime(uint64_t originalEndtime)
{
    if (!backupPiece_) return;
    for (const auto& r : backupPiece_->getLogSeqVec()) {
        if (!r) continue;
        r->setEndTime(originalEndtime);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer.sycnFilset.updatePIT using original endPit %s\n",
                std::to_string(originalEndtime));
    }
}

void OracleVolumeSyncer::capEndTime(uint64_t endUtc)
{
    if (!backupPiece_) return;
    for (const auto& r : backupPiece_->getLogSeqVec()) {
        if (!r || r->getEndTime() <= endUtc) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleVolumeSyncer: range of thread %s ends with its copied redo at %s\n",
                r->getThreadNumber(), std::to_string(endUtc));
        r->setEndTime(endUtc);
    }
}

bool OracleVolumeSyncer::chainIsWhole(RMANProxy& rmproxy)
{
    if (!backupPiece_) return true;
    // From where the previous image ends: logs the DBA's own backups took away (to tape
    // with DELETE INPUT, or deleted) were never copied here, and no restore crosses them.
    std::string names;
    for (const auto& r : backupPiece_->getLogSeqVec()) {
        if (!r) continue;
        const std::string prev = backupPiece_->getPrevEndSequence(r->getThreadNumber());
        if (prev.empty()) continue;
        const uint64_t from = std::strtoull(prev.c_str(), nullptr, 10) + 1;
        const uint64_t to = std::strtoull(r->getEndSequence().c_str(), nullptr, 10);
        if (from > to) continue;
        std::vector<std::string> missing;
        if (rmproxy.unavailableLogs(r->getThreadNumber(), std::to_string(from), std::to_string(to), missing) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleVolumeSyncer: archived logs %llu to %llu of thread %s not checked: the log chain cannot be "
                    "shown whole\n",
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), r->getThreadNumber());
            return false;
        }
        for (const std::string& seq : missing)
            names += (names.empty() ? "" : ", ") + std::string("thread ") + r->getThreadNumber() + " sequence " + seq;
    }
    if (names.empty()) return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "OracleVolumeSyncer: the log chain has a gap: archived logs no longer on disk, never copied: %s\n", names);
    return false;
}

bool OracleVolumeSyncer::validateLogBackups(std::shared_ptr<RMANProxy> rmproxy)
{
    if (!KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::ORACLE_ARCHIVELOG_CHECK)) return true;
    if (!backupPiece_) return true;
    for (const auto& r : backupPiece_->getLogSeqVec()) {
        if (!r) continue;
        if (!rmproxy || !rmproxy->hasValidLogBackup(getHandle(), r->getThreadNumber(), r->getStartSequence(), r->getEndSequence()))
            return false;
    }
    return true;
}
