// Entry object and run sequence of the copy engine process.

#include "zadozirad/src/SC_ZadozIrad.h"

#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <locale>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "qrn/common/utils/FileUtils.h"
#include "zadozirad/src/BlockDeviceSize.h"
#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/StateFolder.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/Onboarding.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/SC_Exc.h"
#include "framework/src/utils/DiskAccessChecker.h"
#include "zadozirad/unix/SC_Platform.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/path_filter.h"

namespace {

const char kPauseStart[] = "/tmp/pause-zadozirad-start";
const char kPauseEnd[] = "/tmp/pause-zadozirad-end";
const char kForceFail[] = "/tmp/zadozirad-fail";

}  // namespace

bool isRootOwnedMarker(const std::string& markerFile) {
    struct stat st;
    if (::lstat(markerFile.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

void pauseZadozIrad(const std::string& markerFile) {
    const std::string name = ZadozIradConfig::cleanPath(markerFile);
    bool first = true;
    while (isRootOwnedMarker(name)) {
        if (first) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Pausing while %s exists...", name);
            first = false;
        }
        struct timespec req = {1, 0};
        struct timespec rem = {0, 0};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
}

// ---------------------------------------------------------------------------
// Entry object

SC_ZadozIrad::SC_ZadozIrad() : impl_(new impl()) {}

SC_ZadozIrad::~SC_ZadozIrad() {
    KeldoraSingleton<ZadozIradConfig>::free();
    KeldoraSingleton<HardlinkMap>::free();
    impl_.reset();
}

int SC_ZadozIrad::parseOptions(int argc, char** argv) {
    try {
        if (!KeldoraLogger::isInitialized()) KeldoraSingleton<KeldoraLogger>::ref().init(&std::cerr);
        KeldoraSingleton<KeldoraLogger>::ref().setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
        // The agent reads figures and errors from these lines: a name logged here stays on its line.
        KeldoraSingleton<KeldoraLogger>::ref().setOneLineArguments(true);
        pauseZadozIrad(kPauseStart);
        return impl_->initialize(argc, argv);
    } catch (const ShutdownException& e) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Error: %s", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %s\n", e.what());
        return zadozirad_exit::Internal;
    } catch (...) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Unknown exception caught\n");
        return zadozirad_exit::Internal;
    }
}

int SC_ZadozIrad::execute() {
    int rc = impl_->execute();
    pauseZadozIrad(kPauseEnd);
    if (isRootOwnedMarker(kForceFail)) rc = zadozirad_exit::Internal;
    return rc;
}

// ---------------------------------------------------------------------------
// Run object

int SC_ZadozIrad::impl::initialize(int argc, char** argv) {
    std::locale::global(std::locale::classic());
    ::setenv("LANG", "", 1);
    const std::pair<int, const char*> categories[] = {
        {LC_ALL, "LC_ALL"},           {LC_COLLATE, "LC_COLLATE"}, {LC_CTYPE, "LC_CTYPE"},
        {LC_MESSAGES, "LC_MESSAGES"}, {LC_MONETARY, "LC_MONETARY"}, {LC_NUMERIC, "LC_NUMERIC"},
        {LC_TIME, "LC_TIME"},
    };
    for (const auto& c : categories) {
        if (::setlocale(c.first, "C")) {
            ::setenv(c.second, "", 1);
        } else {
            const char* current = ::setlocale(c.first, nullptr);
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to initialize %s to C, current value is %s",
                    c.second, current ? current : "");
        }
    }
    return props_.initialize(argc, argv);
}

void SC_ZadozIrad::impl::sizeSourceAndTarget() {
    const auto& p = props_.props();
    if (p.block_device_copy_) {
        uint64_t size = 0;
        if (!getEngineBlockDeviceSize(p.source_, &size)) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of block device %s: %s",
                    p.source_.string(), err.str());
            throw ShutdownException(zadozirad_exit::SourceUnreadable);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Source: %s; Total: %s\n", p.source_.string(),
                prettySize(size));
        stats_.source_disk_total_ = size;
        size = 0;
        if (!getEngineBlockDeviceSize(p.target_, &size)) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of block device %s: %s",
                    p.target_.string(), err.str());
            throw ShutdownException(zadozirad_exit::TargetUnreadable);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Target: %s; Total: %s\n", p.target_.string(),
                prettySize(size));
        stats_.target_disk_total_ = size;
        return;
    }

    uint64_t total = 0, free = 0;
    VolumeMapPtr vm = props_.getVolumeMap();
    if (!vm) {
        if (!GetDiskSpace(p.source_, total, free)) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of %s: %s", p.source_.string(),
                    err.str());
            throw ShutdownException(zadozirad_exit::SourceUnreadable);
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Source: %s; Total: %s; Free: %s; BlockSize: %d",
                p.source_.string(), prettySize(total), prettySize(free), p.sourceBlockSize_);
        stats_.source_disk_total_ = total;
        stats_.source_disk_used_ = total - free;
    } else {
        for (const VolumeMap::Mapping& m : vm->getMappings()) {
            if (!GetDiskSpace(m.mountPoint_, total, free)) {
                LastError err;
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of %s: %s", m.mountPoint_,
                        err.str());
                throw ShutdownException(zadozirad_exit::SourceUnreadable);
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Source: %s; Total: %s; Free: %s\n", m.mountPoint_,
                    prettySize(total), prettySize(free));
            stats_.source_disk_total_ += total;
            stats_.source_disk_used_ += total - free;
        }
    }

    if (p.target_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Target: Not used for %s runs", "--size-only");
        return;
    }
    if (!GetDiskSpace(p.target_, total, free)) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of %s: %s", p.target_.string(), err.str());
        throw ShutdownException(zadozirad_exit::TargetUnreadable);
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Target: %s; Total: %s; Free: %s; BlockSize: %d",
            p.target_.string(), prettySize(total), prettySize(free), p.targetBlockSize_);
    stats_.target_disk_total_ = total;
    stats_.target_disk_used_ = total - free;
}

// Up to three passes: normal, delete-only to free staging space, normal again.
int SC_ZadozIrad::impl::runPasses() {
    int rc = 0;
    for (int pass = 1;; ++pass) {
        rc = passRunner_();
        if (rc == zadozirad_exit::OnboardingTimeout) return rc;
        if (rc == 0) {
            if (pass == 2 && props_.isDeleteOnly()) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Running normally after a succcessful delete-only run");
                props_.setDeleteOnly(false);
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Delete-only pass succeeded, running full scan again");
                continue;
            }
            return rc;
        }
        if (rc == zadozirad_exit::DiskFull || rc == zadozirad_exit::SubdirectoryLimit ||
            rc == zadozirad_exit::HardlinkLimit) {
            if (pass == 1 && !props_.isBDD()) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "Running in delete-only mode to free up more staging disk space");
                props_.setDeleteOnly(true);
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "The staging disk is full, starting a delete-only pass");
                continue;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Restart-Hint:\n");
            if (stats_.dedup_files_.load() != 0) {
                double gib = static_cast<double>(stats_.target_disk_total_.load() >> 20) / 1024.0;
                unsigned long long rounded = static_cast<unsigned long long>(std::llround(gib));
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "%s NTFS dedup files exist on %s. Setting a staging disk size larger than %u GiB in Advanced "
                        "Settings for this application may be required.",
                        "ErrorInfo:", props_.protectedPath().string(), rounded);
            }
        }
        return rc;
    }
}

int SC_ZadozIrad::impl::execute() {
    std::unique_ptr<boost::thread> progress;
    int rc = 0;
    auto stopProgress = [&progress](bool interrupt) {
        if (!progress) return;
        if (interrupt) progress->interrupt();
        if (progress->joinable()) progress->join();
    };

    try {
        std::unique_lock<std::timed_mutex> done(done_mutex_, std::defer_lock);
        SC_LinuxPlatform platform;
        platform.init();
        int cifs = CifsAuthenticate::connect();
        if (cifs != 0) return cifs;

        path_filter& pf = props_.pathFilter();
        // The filter keeps start paths normalized; it is asked about their full names.
        const path& readRoot = props_.isSnapshot() ? props_.snapshotPath() : props_.sourcePath();
        for (const auto& start : pf.getStartPaths()) {
            if (pf.existsOnSource(path(readRoot.string() + start.string()))) continue;
            if (props_.failOnMissingStartPath()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Start path %s does not exist\n", start.string());
                return zadozirad_exit::MissingStartPath;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Start path %s does not exist\n", start.string());
        }

        sizeSourceAndTarget();

        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Using %s copy implementation\n",
                props_.getCopyBlocksStrategy() == ZadozIradConfig::CopyBlocksThreaded ? "threaded" : "simple");
        if (props_.blockDeviceCopy())
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Using %s block copy\n",
                    props_.bufferedBlockCopy() ? "buffered" : "non-buffered");

        const time_t startTime = ::time(nullptr);
        done.lock();

        checkReadWriteAccess();

        // The job-state folder is the engine's own: anything else in its place, a symbolic
        // link or a folder another user may write above all, would have the state written
        // and the cache removed elsewhere (StateFolder.h).
        if (!props_.blockDeviceCopy() && props_.hasStateFolder()) {
            stateFolder().prepare(props_.keldoraPath());
            if (!props_.isRestore()) stateFolder().removeAll(props_.keldoraPath() / "cache");
        }

        if (!pf.resolveFiles()) {
            done.unlock();
            return zadozirad_exit::FileNotCopied;
        }

        auto openFiles = pf.getOpenFiles();
        if (!openFiles.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%u files were open for write\n",
                    static_cast<unsigned>(openFiles.size()));
            for (const auto& f : openFiles) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "  %s\n", f.string());
        }

        loadCounts();

        if (props_.isOnboarding())
            KeldoraSingleton<Onboarding>::ref().init(props_.keldoraPath() / "onboard-checkpoint",
                                                     props_.resetOnboarding());

        if (props_.reportProgress() > 0) progress.reset(new boost::thread([this] { doReportProgress(); }));

        int passRc = runPasses();
        if (passRc != 0 && passRc != zadozirad_exit::OnboardingTimeout) {
            done.unlock();
            stopProgress(true);
            throw ShutdownException(passRc);
        }

        bool missing = false;
        for (const auto& f : pf.getFiles()) {
            if (f.second) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "File was specified but not copied: %s\n",
                    f.first.string());
            missing = true;
        }
        if (missing) throw ShutdownException(zadozirad_exit::FileNotCopied);

        ++stats_.dirs_examined_;
        done.unlock();
        stopProgress(false);
        progress.reset();

        saveCounts();

        if (!props_.getIgnoredErrorFile().empty()) {
            KeldoraSingleton<LogIgnoreErrors>::ref().closeLog();
            KeldoraSingleton<LogIgnoreErrors>::ref().copyOutputToStagingDisk();
        }

        const time_t endTime = ::time(nullptr);
        printSummary();
        CifsAuthenticate::disconnect();
        CifsAuthenticate::logoff();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Copy took %s\n",
                prettyTime(static_cast<long>(endTime - startTime)));
        return passRc;
    } catch (const ShutdownException& e) {
        rc = e.exitCode();
    } catch (const SC_Exc& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %s (%s,%d)\n", e.what(), e.file(), e.line());
        rc = zadozirad_exit::Internal;
    } catch (const std::exception& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %s\n", e.what());
        rc = zadozirad_exit::Internal;
    } catch (...) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Unknown exception caught\n");
        rc = zadozirad_exit::Internal;
    }

    if (rc != 0) {
        int snap = checkIfSnapshotDeleted();
        if (snap != 0) rc = snap;
    }
    stopProgress(true);
    CifsAuthenticate::disconnect();
    return rc;
}
