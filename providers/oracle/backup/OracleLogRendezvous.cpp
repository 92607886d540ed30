// The archive-log run's side of meeting a database backup job of the same database: the
// states it leaves for that job, the hold points where it waits, the time-stamp file
// that tells the new logs apart and their copy onto the database job's staging disk.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "framework/src/JobSession.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kJobCanceled = 5140;
const char* const kFn = "syncFilesets";

// A session of the database job of this run's database (the peers share its app id).
bool databaseJob(const DBLogPeer& peer) { return peer.dbType == "db"; }

// Mode of the folder and everything below it, each entry reached from its open folder
// and no link followed.
void setModesIn(int dirfd, mode_t mode)
{
    DIR* dir = ::fdopendir(::dup(dirfd));
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(dir);
    for (const std::string& n : names) {
        struct stat st;
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            ::fchmod(sub, mode);
            setModesIn(sub, mode);
            ::close(sub);
        } else if (S_ISREG(st.st_mode)) {
            const int f = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (f >= 0) {
                ::fchmod(f, mode);
                ::close(f);
            }
        }
    }
}

bool present(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void OracleLogVolumeSyncer::setModesBelow(const std::string& dir, mode_t mode)
{
    const int fd = kdrtree::openDirNoLinks(dir);
    if (fd < 0)
        return;
    ::fchmod(fd, mode);
    setModesIn(fd, mode);
    ::close(fd);
}

std::string OracleLogVolumeSyncer::timestampFileName() const
{
    JobSession* ctx = JobSession::get();
    if (ctx == nullptr)
        return std::string();
    // <app string>_<app id>.tstampfile
    const std::string path = OracleHoldPoint::spinFileName(*ctx, "tstampfile", "_");
    return path;
}

int OracleLogVolumeSyncer::waitBeforeRman()
{
    JobSession* ctx = JobSession::get();
    if (ctx == nullptr)
        return 0;
    const std::string path = OracleHoldPoint::spinFileName(*ctx, "RMANCOPYSTART", "_log_");
    if (path.empty() || !present(path))
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: spinonfile %s exists waiting..\n", kFn, path);
    while (present(path)) {
        if (ctx->isCancelRequested())
            return kJobCanceled;
        Clock::sleepSeconds(3);
    }
    return 0;
}

void OracleLogVolumeSyncer::writeTimestampFile(const std::string& path)
{
    if (path.empty())
        return;
    // A fresh file: whatever stood there (a link too) goes first, nothing is followed.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = std::to_string(getUTCSystemtime());
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

int OracleLogVolumeSyncer::announceLogBackup()
{
    JobSession* ctx = JobSession::get();
    if (ctx == nullptr)
        return 0;
    const std::string name = ctx->getJobName();
    ctx->withDBLogStates([&name](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setCopyState(LOGCOPY_LOGBACKUPSTARTED);
        for (const DBLogPeer& peer : peers) {
            if (!databaseJob(peer))
                continue;
            peer.state->setCopyState(LOGCOPY_LOGBACKUPSTARTED);
            peer.state->setParallelJobName(name);
            own.setDBStartPit(peer.state->getDBStartPit());
            own.setStagingDBLogLocation(peer.state->getStagingDBLogLocation());
        }
    });
    return OracleHoldPoint::wait(ctx, "LOGBACKUPSTARTED", kFn);
}

uint64_t OracleLogVolumeSyncer::databaseStartPit() const
{
    uint64_t pit = 0;
    if (JobSession* ctx = JobSession::get())
        ctx->withOwnDBLogState([&pit](DBLogSyncState& own) { pit = own.getDBStartPit(); });
    return pit;
}

int OracleLogVolumeSyncer::endLogBackup(const std::string& archlogDir, const std::string& tstampFile)
{
    JobSession* ctx = JobSession::get();
    int rc = 0;
    if (ctx != nullptr) {
        bool copy = false;
        std::string location;
        ctx->withOwnDBLogState([&](DBLogSyncState& own) {
            location = own.getStagingDBLogLocation();
            copy = own.getCopyState() == LOGCOPY_LOGBACKUPSTARTED && !location.empty() &&
                   own.getDBBackupState() <= DBBACKUP_DONE;
        });
        if (copy) {
            ctx->withOwnDBLogState([](DBLogSyncState& own) { own.setCopyState(LOGCOPY_STARTED); });
            rc = OracleHoldPoint::wait(ctx, "LOGBACKUPCOPYSTARTED", kFn);
            if (rc == 0) {
                // The database job's staging disk gets the files as the Oracle owner reads them.
                setModesBelow(archlogDir, 0755);
                std::string cpFiles;
                const int copied = oracleInstance_->accessor().findAndCopyFiles(archlogDir, location, tstampFile, cpFiles);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "%s: copied files on to the DB Staging disk %s by the log job are %s\n", kFn, location,
                        cpFiles);
                const uint64_t completion = backupPiece_->getArchiveCompletionTime();
                if (copied != 0) {
                    // Logs missing from its disk stay the database job's to back up: its from-time does not move.
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s: copying the logs on to the DB Staging disk %s failed; the database job backs them up\n",
                            kFn, location);
                    ctx->withDBLogStates([](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
                        for (const DBLogPeer& peer : peers)
                            if (databaseJob(peer))
                                peer.state->setCopyState(LOGCOPY_DONEWITHFAIL);
                        own.setCopyState(LOGCOPY_DONEWITHFAIL);
                        own.setJobCRState(EXITED);
                    });
                } else {
                    ctx->withDBLogStates([completion](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
                        for (const DBLogPeer& peer : peers) {
                            if (!databaseJob(peer))
                                continue;
                            peer.state->setCopyState(LOGCOPY_DONE);
                            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                                    "OracleLogVolumeSyncer: updating archive completion time: %lld\n",
                                    static_cast<long long>(completion));
                            peer.state->setLastCopiedEndPit(completion / 1000);
                        }
                        own.setCopyState(LOGCOPY_DONE);
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                                "OracleLogVolumeSyncer: archive completion time: %lld\n",
                                static_cast<long long>(completion));
                        own.setLastCopiedEndPit(completion / 1000);
                        own.setJobCRState(EXITED);
                    });
                }
            }
        } else {
            ctx->withDBLogStates([](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
                for (const DBLogPeer& peer : peers)
                    if (databaseJob(peer))
                        peer.state->setCopyState(LOGCOPY_SKIPPED);
                own.setCopyState(LOGCOPY_SKIPPED);
                own.setJobCRState(EXITED);
            });
        }
        if (rc == 0)
            rc = OracleHoldPoint::wait(ctx, "LOGBACKUPEXITED", kFn);
    }
    if (!tstampFile.empty())
        ::unlink(tstampFile.c_str());
    return rc;
}

void OracleLogVolumeSyncer::setLogBackupFailFlag()
{
    JobSession* ctx = JobSession::get();
    if (ctx == nullptr)
        return;
    const std::string name = ctx->getJobName();
    ctx->withDBLogStates([&name](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setCopyState(LOGCOPY_JOBFAILED);
        for (const DBLogPeer& peer : peers) {
            if (!databaseJob(peer))
                continue;
            peer.state->setCopyState(LOGCOPY_JOBFAILED);
            peer.state->setParallelJobName(name);
        }
    });
    OracleHoldPoint::wait(ctx, "LOGBACKUPFAILED", "setLogBackupFailFlag");
}
