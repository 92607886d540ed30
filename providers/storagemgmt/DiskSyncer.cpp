#include "providers/storagemgmt/DiskSyncer.h"

#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/src/CopyEngineRuns.h"
#include "framework/src/JobSession.h"
#include "framework/src/ZadozIradOutput.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {
const int kErrSpawn = 5018;
const int kErrStart = 5019;
const int kErrMigrate = 5906;
const int kCopiesPerBatch = 5;
}  // namespace

// ---- DiskSyncer

DiskSyncer::DiskSyncer(const std::string& sourceDisk, const std::string& targetDisk, JobSession* session)
    : sourceDisk_(sourceDisk), targetDisk_(targetDisk), sessionContext_(session), blockCopy_(true),
      result(RUNNING, 0) {}

DiskSyncer::~DiskSyncer() { wait(); }

int DiskSyncer::open(void*) {
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) == 0) return 0;
    // A copy that never started has still ended, or close() would wait for ever.
    result.setErrorCode(kErrSpawn);
    return -1;
}

int DiskSyncer::close(u_long) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DiskSyncer: Migration thread %d status %d",
            result.isRunning() ? 1 : 0, static_cast<int>(result.getStatus()));
    while (result.isRunning()) Clock::sleepSeconds(3);
    return 0;
}

ExecutionResult DiskSyncer::getResult() const { return result; }

int DiskSyncer::svc() {
    JobSession::Registration registration(sessionContext_);
    std::vector<std::string> args;
    args.push_back(KeldoraSingleton<AgentDirs>::ref().executableName());
    args.push_back("zadozirad");
    const std::string job = sessionContext_ ? sessionContext_->getJobName() : std::string();
    if (!job.empty()) args.push_back("--job=" + job);
    args.push_back("--source");
    args.push_back(sourceDisk_);
    args.push_back("--target");
    args.push_back(targetDisk_);
    if (blockCopy_) {
        args.push_back("--block-device-copy");
    } else {
        args.push_back("--keldora-dir");
        args.push_back(targetDisk_);
    }
    args.push_back("--report-progress");

    ZadozIradStdOutLogger out;
    copy_engine_runs::Recorder recorded(args, &out);
    ChildProcessLauncher launcher(args, "", "", nullptr, &recorded, nullptr);
    ChildProcessLauncher::ProcessStatus status;
    {
        ZadozIradHeaderModifier tag(launcher);
        status = launcher.launchProcessAndWait(0);
    }
    switch (status) {
        case ChildProcessLauncher::notstarted:
            result.setErrorCode(kErrSpawn);
            break;
        case ChildProcessLauncher::forkfailed:
        case ChildProcessLauncher::execfailed:
            result.setErrorCode(kErrStart);
            break;
        case ChildProcessLauncher::exited:
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "DiskSyncer::syncDisks - Migration process (pid %d) ended with exit code: %d",
                    static_cast<int>(launcher.getChildProcess().getPid()), launcher.getExitCode());
            if (launcher.getExitCode() == 0) {
                result.setStatus(COMPLETED);
            } else {
                result.setErrorCode(kErrMigrate);
            }
            break;
        default:
            // Cancelled, timed out or refused: still an end, so no waiter hangs.
            result.setErrorCode(kErrMigrate);
            break;
    }
    return 0;
}

// ---- SmartDiskSyncer

SmartDiskSyncer::SmartDiskSyncer(const std::string& platform, const std::string& source,
                                 const ExecutionResult& result, JobSession* session, const std::string& diskMapXml)
    : platform_(platform), source_(source), result_(result), sessionContext_(session), diskMapXml_(diskMapXml) {}

std::string SmartDiskSyncer::getDiskBySize(uint64_t size) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found Total Local Disks %d iScsi Disks %d", "getDiskBySize",
            static_cast<int>(localDisks_.size()), static_cast<int>(iScsiDisks_.size()));
    for (auto it = localDisks_.begin(); it != localDisks_.end(); ++it) {
        if (it->second != size) continue;
        const std::string name = it->first;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using local Disk %s with Size %Q for migration",
                "getDiskBySize", name, size);
        localDisks_.erase(it);
        return name;
    }
    return std::string();
}

int SmartDiskSyncer::waitForCopies(std::vector<std::shared_ptr<DiskSyncer>>& running) {
    int failed = 0;
    for (const auto& copy : running) {
        copy->close();
        if (copy->getResult().isFailed()) {
            ++failed;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SmartDiskSyncer::%s: Failed to Migrate %s Disk",
                    "migrateDisks", copy->getSourceDisk());
        }
    }
    running.clear();
    return failed;
}

int SmartDiskSyncer::migrateDisks(XmlCommand*, XmlCommand*, const std::string&) {
    VdsManager& vds = vdsManager();
    std::vector<std::shared_ptr<DiskSyncer>> running;
    std::vector<std::string> toOnline;
    int batch = 0;
    int errors = 0;
    for (const auto& disk : iScsiDisks_) {
        const std::string local = getDiskBySize(disk.second);
        if (local.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s: Skipping Disk Migration for iscsi device %s size %Q GB as local disk not found",
                    "migrateDisks", disk.first, disk.second);
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SmartDiskSyncer::%s: Replacing Iscsi disk %s local disk %s",
                "migrateDisks", disk.first, local);
        vds.offlineDisk(disk.first, true);
        vds.onlineDisk(local, true);
        auto copy = std::make_shared<DiskSyncer>(disk.first, local, sessionContext_);
        running.push_back(copy);
        copy->open();
        if (++batch == kCopiesPerBatch) {
            batch = 0;
            errors += waitForCopies(running);
            if (errors != 0) return errors;
        }
        toOnline.push_back(local);
    }
    errors += waitForCopies(running);
    if (errors != 0) return errors;
    for (const std::string& local : toOnline) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SmartDiskSyncer::%s: Mounting local disk %s", "migrateDisks",
                local);
        vds.offlineDisk(local, true);
        vds.onlineDisk(local, true);
    }
    return 0;
}
