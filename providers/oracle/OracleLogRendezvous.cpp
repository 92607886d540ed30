// The archive-log run's side of meeting a database backup job of the same database: the
// states it leaves for that job, the hold points where it waits, the time-stamp file
// that tells the new logs apart and their copy onto the database job's staging disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/src/JobSession.h"
#include "providers/oracle/OracleHoldPoint.h"
#include "providers/oracle/OracleLogVolumeSyncer.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kJobCanceled = 5140;
const char* const kFn = "syncFilesets";

bool present(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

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
    return OracleHoldPoint::wait(ctx, "LOGBACKUPSTARTED", kFn);
}

uint64_t OracleLogVolumeSyncer::databaseStartPit() const { return 0; }

int OracleLogVolumeSyncer::endLogBackup(const std::string& archlogDir, const std::string& tstampFile)
{
    (void)archlogDir;
    JobSession* ctx = JobSession::get();
    const int rc = ctx == nullptr ? 0 : OracleHoldPoint::wait(ctx, "LOGBACKUPEXITED", kFn);
    if (!tstampFile.empty())
        ::unlink(tstampFile.c_str());
    return rc;
}

void OracleLogVolumeSyncer::setLogBackupFailFlag()
{
    JobSession* ctx = JobSession::get();
    if (ctx == nullptr)
        return;
    OracleHoldPoint::wait(ctx, "LOGBACKUPFAILED", "setLogBackupFailFlag");
}
