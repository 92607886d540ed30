// After the restore: an in-band restore brings its disk groups and databases back and
// recovers each database from the archived logs of the log image mounted for it; the
// unmount of an ASM mount removes the job's disk-group metadata under the touch folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agentutils/PolicyOptionsParser.h"
#include "providers/oracle/host/OracleErrorText.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleRestoreRunner.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kStep = "processApplicationsPostRestore_Impl";
const int kNoOsUser = 5037;
const int kNoArchiveMount = 1134;
const int kHostSpecific = 5999;

// What the log holds past offset (the whole log when it has shrunk), at most 64 KiB.
std::string logTextFrom(const std::string& path, off_t offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    in.seekg(0, std::ios::end);
    const off_t size = static_cast<off_t>(in.tellg());
    const off_t from = offset <= size ? offset : 0;
    const off_t length = std::min<off_t>(size - from, 64 * 1024);
    std::string text(static_cast<size_t>(length), '\0');
    in.seekg(size - length < from ? from : size - length);
    in.read(&text[0], length);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

int OracleRestoreService::processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>)
{
    if (!supportRestore())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: process application post restore ");
    if (getRestoreOptype() == RESTORE && getDataMovementType() == OUTOFBAND)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: initialize restore targets %s ",
                "Oracle Restore operation OUTOFBAND, post restore");
    if (getRestoreOptype() == RESTORE && getDataMovementType() == INBAND)
        return recoverInbandDatabases();
    if (getRestoreOptype() == UNMOUNT)
        removeUnmountMetadata();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: process application post restore completed ");
    return 0;
}

int OracleRestoreService::recoverInbandDatabases()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: initialize restore targets %s ",
            "Oracle Restore operation INBAND, post restore");
    for (const std::string& diskgroup : getUniqueInbandDiskgroups())
        runner().startDiskgroup(diskgroup);
    const std::string restoreOptions = getRestoreOptions();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RESTOREOPTIONS,=%s",
            maskRequestText(restoreOptions));
    const PolicyOptionsParser parser(restoreOptions);
    std::string recoveryTime;
    parser.findValue("recoverytime", recoveryTime);
    const std::string timeZone = getDBTimeZone();
    gatherRestoredMountpoints();

    int channels = 2;
    std::string value;
    if (OracleUtil::findValue(getDataMovementOptions(), "numberofchannels", value) == 0) {
        // RMAN allocates no channel from a count of 0.
        channels = channelCountFrom(value, 0);
        if (channels == 0 && value.size() > 1)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleRestoreService : failed to acquire number of channels from backup");
        if (channels == 0)
            channels = 2;
    }

    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s restore %d INBAND databases", kStep,
            static_cast<int>(applications_.size()));
    int firstFailure = 0;
    std::string derivedTime;
    for (const auto& app : applications_) {
        auto db = std::dynamic_pointer_cast<OracleInstance>(app);
        if (!db)
            continue;
        const std::string name = db->getName();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s restore INBAND database %s", kStep, name);
        runner().processEnv(*db);
        std::string osuser;
        if (!oracleOsUser(*db, osuser))
            return firstFailure != 0 ? firstFailure : kNoOsUser;
        db->setInstanceTZ(timeZone);
        runner().mountEndBackup(*db);

        std::string archiveMount;
        if (!OracleRestoreState::takeMountpoint(name, archiveMount)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s failed to get archivelog mountpoint for %s, can not recover INBAND database", kStep, name);
            return kNoArchiveMount;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, Inband archivelog mount: %s", kStep, archiveMount);

        // Each database's image ends with its own logs: another's end may come before
        // its own end of backup mode, which no open survives. One without dated ranges
        // takes the point found for an earlier one.
        std::string until = recoveryTime;
        if (until.empty()) {
            until = getImageEndTime(name);
            if (until.empty())
                until = derivedTime;
            else if (derivedTime.empty())
                derivedTime = until;
        }

        auto options = std::make_shared<RmanBackupOptions>(channels, "", OracleUtil::generateTag(name),
                                                           OracleUtil::getDefaultRmanLog(name));
        options->setArchiveLogDestination(archiveMount);
        std::string output;
        struct stat before;
        const off_t logStart = ::stat(options->getRmanLog().c_str(), &before) == 0 ? before.st_size : 0;
        std::string hostZone;
        bool daylightSaving = false;
        getSourceTimezoneInfo(hostZone, daylightSaving);
        const int rc = runner().recoverInbandDatabase(db, options, until, osuser, hostZone, db->getInstanceTZ(),
                                                      daylightSaving, output);
        if (rc == RMANProxy::kNotShutDown) {
            // Still running from the recovery's open: a start would only fail beside it.
            const std::string reason = name + " did not shut down after its recovery: " +
                                       oracle_errors::reasonOf(output);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s", kStep, reason);
            addFailure("Recovery of " + name, reason);
            if (firstFailure == 0)
                firstFailure = kHostSpecific;
            continue;
        }
        if (rc != 0) {
            // The appliance gets RMAN's own reason, under a code of the catalogue; RMAN
            // writes it to its log, not to the script's output.
            std::string reason = oracle_errors::reasonOf(logTextFrom(options->getRmanLog(), logStart));
            if (reason.empty())
                reason = oracle_errors::reasonOf(output);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: recovery of %s failed (%d): %s", kStep, name, rc,
                    oracle_errors::shownOutput(output));
            addFailure("Recovery of " + name, reason);
            if (firstFailure == 0)
                firstFailure = kHostSpecific;
        }
        // A database that does not come up is a failed restore, with Oracle's reason.
        output.clear();
        const int started = runner().startDatabase(*db, name, db->isClustered(), output);
        if (started != 0) {
            const std::string reason = oracle_errors::reasonOf(output);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: start of %s failed (%d): %s", kStep, name, started,
                    reason);
            addFailure("Start of " + name, reason);
            if (firstFailure == 0)
                firstFailure = kHostSpecific;
        }
    }
    return firstFailure;
}

void OracleRestoreService::removeUnmountMetadata()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle:UNMOUNT-postRestore:restoreInit---- %s",
            getRestoreInitXmlMasked());
    if (restoreEntities_.empty() || !restoreEntities_.front().rmanOptions ||
        !restoreEntities_.front().rmanOptions->useASM())
        return;
    const std::string job = OracleUtil::getCurrentJobName();
    if (!OracleUtil::isValidOracleName(job)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: job name %s is not a plain file name, no unmount marker read", job);
        return;
    }
    const kdrtree::Fd touch(kdrtree::openDirNoLinks(oracle_paths::touchDir()));
    if (!touch.IsValid())
        return;
    std::string diskgroup;
    if (kdrtree::readFileAt(touch, job, diskgroup)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: process application UNMOUNT %s ",
                diskgroup);
        if (!diskgroup.empty())
            cleanupMetaData(diskgroup, true);
        if (::unlinkat(touch, job.c_str(), 0) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreService.Oracle: cannot remove %s/%s: %s",
                    oracle_paths::touchDir(), job, std::string(std::strerror(errno)));
    }
}
