#include "zadozirad/src/FilesystemProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <deque>

#include <boost/filesystem/operations.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/Onboarding.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/unix/SC_Platform.h"

namespace fs = boost::filesystem;

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }
Onboarding& onboarding() { return KeldoraSingleton<Onboarding>::ref(); }
KeldoraLogger& logger() { return KeldoraSingleton<KeldoraLogger>::ref(); }

[[noreturn]] void throwScanBusy(const fs::path& targetDir) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(EBUSY).init("Scan", targetDir), __FILE__, __LINE__);
}

const char* shown(const fs::path& dir) { return dir.empty() ? "/" : dir.c_str(); }

int priorityOf(const fs::path& dir) {
    const std::string& s = dir.string();
    return static_cast<int>(std::count(s.begin(), s.end(), '/'));
}

std::string upperCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Whether `p` is the absolute folder `folder` or lies below it, compared by whole elements
// from the root and without regard to case: /restore/opt/kdr and /opt/kdrive are not /opt/kdr.
bool atOrBelowNoCase(const fs::path& p, const char* folder) {
    const std::string t = upperCase(ZadozIradConfig::cleanPath(p.lexically_normal().string()));
    const std::string f = upperCase(folder);
    return t.compare(0, f.size(), f) == 0 && (t.size() == f.size() || t[f.size()] == '/');
}

// Whether one element of `p` is `name`, without regard to case.
bool hasElementNoCase(const fs::path& p, const char* name) {
    const std::string n = upperCase(name);
    for (const fs::path& e : p)
        if (upperCase(e.string()) == n)
            return true;
    return false;
}

bool samePath(const fs::path& a, const fs::path& b) {
    return ZadozIradConfig::cleanPath(a.string()) == ZadozIradConfig::cleanPath(b.string());
}

constexpr size_t kEntryBatch = 64;

void appendIds(std::vector<uint64_t>& to, const std::vector<uint64_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
    if (to.size() > 1000)
        WorkItem::removeCompletedWorkItems(to);
}

} // namespace

// The state of one directory of the threaded walk, shared by its listing and entry tasks,
// so that it outlives a directory task that ends early.
struct FilesystemProcessor::DirScan {
    fs::path dir;
    fs::path sourceDir;
    fs::path targetDir;
    path_filter::result filter;
    WorkItemIds deps;
    DirectoryLoader list;
    UniqueStringSet<char> seen;
    FutureQueue<std::vector<EntryOutput>> results{200};
    bool listingFailed = false;
    // The source directory as judged, which the listing must find.
    FileMetadata sourceMetadata;
    // The two directories, open for reading the status of their entries by name.
    int sourceFd = -1;
    int targetFd = -1;
    ~DirScan() {
        for (int fd : {sourceFd, targetFd})
            if (fd >= 0)
                ::close(fd);
    }
};

FilesystemProcessor::FilesystemProcessor(const fs::path& source, const fs::path& target, WorkQueuePtr workQueue)
    : FilesystemProcessor(source, target, fs::path(), std::move(workQueue)) {}

FilesystemProcessor::FilesystemProcessor(const fs::path& source, const fs::path& target, const fs::path& startPath,
                                         WorkQueuePtr workQueue)
    : stats_(config().stats()),
      pf_(config().pathFilter()),
      source_(source),
      target_(target),
      // The volume's root as a start path ("/" of a change list's full-scan record) is the
      // root: scanned as the root, not as a folder of the target.
      startPath_(ZadozIradConfig::cleanPath(startPath.string()) == "/" ? fs::path() : startPath),
      workQueue_(std::move(workQueue)),
      indexFile_(config().getIndexFileIo()),
      bTraverseFilesystems_(config().isBDD()),
      vm_(config().getVolumeMap()),
      scanResults_(200) {
    if (indexFile_ && !config().indexfile().empty())
        indexPath_ = ZadozIradConfig::cleanPath(fs::absolute(config().indexfile()).lexically_normal().string());
    if (!vm_ || !vm_->getMountPointFromPath(fs::path(), &sourceTop_))
        sourceTop_ = source_;
}

FilesystemProcessor::~FilesystemProcessor() {
    // The pools' threads use this object: end them before anything else goes.
    statThreadPool_.reset();
    threadPool_.reset();
    scanThreadPool_.reset();
    newDirScanThreadPool_.reset();
}

void FilesystemProcessor::setJobFlags() {
    const ZadozIradConfig& cfg = config();
    jobFlags_.isRestore = cfg.isRestore();
    jobFlags_.noDelete = cfg.isRestore() || cfg.noDelete();
    jobFlags_.isSnapshot = cfg.isSnapshot();
    jobFlags_.failOnError = cfg.failOnFileError();
    jobFlags_.isDeleteOnly = cfg.isDeleteOnly();
    jobFlags_.isBdd = cfg.isBDD();
    jobFlags_.isOnboarding = cfg.isOnboarding();
    jobFlags_.isSizeOnly = cfg.isSizeOnly();
}

int FilesystemProcessor::run() {
    setJobFlags();
    if (config().isDisabledThreaded())
        return runNoThreads();
    return runThreaded();
}

fs::path FilesystemProcessor::loadRoots() {
    fs::path sourceRoot = source_ / startPath_;
    if (!startPath_.empty() && vm_) {
        fs::path mapped, mountpoint;
        if (vm_->getMountPointFromPath(startPath_, &mapped, &mountpoint)) {
            sourceRoot = mapped;
            rootMountpoint_ = mountpoint;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileSystem: VolumeMap redirects path %s to mountpoint %s",
                    startPath_, sourceRoot);
        }
    }
    sourceRootMetadata_.loadBasic(sourceRoot, FileMetadata::DefaultLoadFlags, IOTimer());
    if (!target_.empty())  // a size-only run has no target
        targetRootMetadata_.loadBasic(target_, FileMetadata::DefaultLoadFlags, IOTimer());
    return sourceRoot;
}

int FilesystemProcessor::runThreaded() {
    const ZadozIradConfig& cfg = config();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FilesystemProcessor starting: source %s; target %s, start at %s",
            source_, target_, startPath_);
    const size_t scanThreads = std::max<uint32_t>(1, cfg.getScanThreadCount());
    const size_t statThreads = std::max<uint32_t>(1, cfg.getStatThreadCount());
    auto setup = [] { CifsAuthenticate::impersonateNetworkService(); };

    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Allocating %u scan threads", scanThreads);
    if (scanThreads == 1) {
        scanThreadPool_ = std::make_shared<PriorityThreadPool>(1, setup);
        newDirScanThreadPool_ = scanThreadPool_;
    } else {
        scanThreadPool_ = std::make_shared<PriorityThreadPool>(scanThreads - 1, setup);
        newDirScanThreadPool_ = std::make_shared<PriorityThreadPool>(1, setup);
    }
    threadPool_.reset(new ThreadPool(scanThreads, setup));
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Allocating %u stat threads", statThreads);
    statThreadPool_.reset(new ThreadPool(statThreads, 200, setup, {}));

    loadRoots();
    if (jobFlags_.isOnboarding)
        onboarding().startDir(startPath_);

    scanThreadPool_->submit(0, scanResults_, [this]() {
        DirData d(startPath_, pf_.filter(source_ / startPath_), false);
        return processDirectory(d);
    });

    int exitCode = 0;
    std::exception_ptr kept;
    size_t taken = 0, total = 0;
    do {
        int r = 0;
        bool more = true;
        try {
            more = scanResults_.take(r);
        } catch (const ShutdownException& e) {
            r = -1;
            if (e.exitCode() != 250 && !kept) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "ShutdownException caught from processDirectory, continuing until all work has been completed: %s",
                        e.what());
                kept = std::current_exception();
            }
        } catch (const std::exception& e) {
            r = -1;
            if (!kept) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "std:exception caught from processDirectory, continuing until all work has been completed: %s",
                        e.what());
                kept = std::current_exception();
            }
        } catch (...) {
            r = -1;
            if (!kept) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Exception caught from processDirectory, continuing until all work has been completed");
                kept = std::current_exception();
            }
        }
        if (!more)
            break;
        if (r != 0) {
            if (r != 250)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "processDirectory failed with error %d", r);
            stop();
            if (r != 250 && (exitCode == 0 || exitCode == -1))
                exitCode = r;
        }
        total = scanThreadPool_->getSubmitCount();
        if (newDirScanThreadPool_ != scanThreadPool_)
            total += newDirScanThreadPool_->getSubmitCount();
        ++taken;
    } while (taken != total);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileSystem: Completed scanning %u of %u directories", total,
            total);
    if (kept)
        std::rethrow_exception(kept);
    return exitCode;
}

bool FilesystemProcessor::loadDirectoryEntries(const fs::path& targetDir, DirectoryLoader& list,
                                               const fs::path& sourceDir) {
    DirectoryEnumerator enumerator(targetDir);
    DirectoryEnumerator::Entry entry;
    const IgnoreScope ignored = ignoreScope(targetDir, sourceDir);
    // The index file this run writes may be on the staging volume: it, and a folder that
    // holds it, are the run's own output, never entries the source lacks. Such a folder is
    // still listed, so that a source folder of its name is compared with it, not made anew.
    std::string indexName, rest;
    bool indexHere = false;  // the index file itself lies in this folder
    if (!indexPath_.empty() && pathStartsWith(indexPath_, targetDir.string(), &rest) && rest.size() > 1) {
        const size_t end = rest.find('/', 1);
        indexHere = end == std::string::npos;
        indexName = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    while (enumerator.next(entry, stats_.enumTargetTiming())) {
        if (ignored.ignores(entry.filename) || (indexHere && entry.filename == indexName)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "FileSystem: Skipping target entry %s/%s because it is ignored",
                    targetDir, entry.filename);
            continue;
        }
        list.addEntry(entry.filename);
    }
    if (errno != 0)
        return false;
    list.doneAdding();
    if (!indexName.empty() && !indexHere)
        list.removeEntry(list.find(indexName));  // found by its source, never deleted
    return true;
}

bool FilesystemProcessor::screenDirectory(DirData& d, fs::path& sourceDir) {
    const fs::path targetDir = target_ / d.dir;
    const bool start = samePath(d.dir, startPath_);
    if (!bTraverseFilesystems_ && !start) {
        if (!d.sourceMetadata.areSameDevice(sourceRootMetadata_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "FileSystem: Skipping scanning of %s because the source directory is on a different filesystem", d.dir);
            return false;
        }
    }
    // Whatever is mounted inside the target is not the copy's: it is neither compared nor
    // pruned, whether or not the source side crosses file systems. A copy fails naming the
    // mount point; a restore into a live tree leaves the file systems mounted in it alone.
    if (!d.created && !target_.empty() && !(start && d.dir.empty())) {
        bool mounted = false;
        if (start) {
            targetpath::Mount m;
            mounted = targetpath::mountOf(targetDir, &m) == 0 && (m.root || m.dev != targetRootMetadata_.device);
        } else {
            d.targetMetadata.loadBasic(targetDir, FileMetadata::DefaultLoadFlags, stats_.statTargetTiming());
            mounted = !d.targetMetadata.areSameDevice(targetRootMetadata_);
            if (!mounted && d.targetMountKnown) {
                mounted = d.targetMountRoot;
            } else if (!mounted) {
                targetpath::Mount m;
                mounted = targetpath::mountOf(targetDir, &m) == 0 && m.root;
            }
        }
        if (mounted && jobFlags_.isRestore) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "FileSystem: Skipping scanning of %s because the target directory is on a different filesystem", d.dir);
            return false;
        }
        if (mounted) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "FileSystem: Not scanning %s because another file system is mounted on the target directory", d.dir);
            throwScanBusy(targetDir);
        }
    }
    fs::path mapped, mountpoint;
    if (vm_ && vm_->getMountPointFromPath(d.dir, &mapped, &mountpoint)) {
        if (!bTraverseFilesystems_ && mountpoint != rootMountpoint_) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "FileSystem: Skipping scanning of %s because it is on a different filesystem", d.dir);
            return false;
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileSystem: VolumeMap redirects path %s to mountpoint %s",
                shown(d.dir), mapped);
        // The folder read is the volume's root, not the entry that stands for it in the
        // parent volume: its listing, owner, mode and times are the mount's.
        if (!samePath(mapped, source_ / d.dir)) {
            d.sourceMetadata = FileMetadata();
            d.sourceMetadata.loadBasic(mapped, FileMetadata::DontThrowOnFailure, stats_.statSourceTiming());
        }
        sourceDir = mapped;
    } else {
        sourceDir = source_ / d.dir;
    }
    return true;
}

// A folder gone from under the listing is read as empty, so its copy goes as it did; a
// volume's mount gone is no such folder (a snapshot removed mid-run), and its copy stays.
bool FilesystemProcessor::listingEnded(int err, const fs::path& dir, const fs::path& sourceDir) const {
    return err == 0 || (err == ENOENT && samePath(sourceDir, source_ / dir));
}

int FilesystemProcessor::sourceListingFailed(const fs::path& sourceDir, int err, bool& listingFailed) {
    const ZadozIradConfig& cfg = config();
    if (!cfg.isSnapshot() && err == EACCES && !cfg.isBDD()) {
        if (noThreads_)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "FileSystem: Skipping %s: %s\n", sourceDir, LastError(err));
        else
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "FileSystem: Skipping %s: %s", sourceDir, LastError(err));
        listingFailed = true;
        return 0;
    }
    if (jobFlags_.isBdd && jobFlags_.isOnboarding) {
        KeldoraSingleton<LogIgnoreErrors>::ref().logError(
            KdrError(sourceDir, 49, "Failed to enumerate directory entries", LastError(err)));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "FileSystem: Skipping %s: %s", sourceDir, LastError(err));
        listingFailed = true;
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "FileSystem: Enumerating the contents of %s failed: %s", sourceDir,
            LastError(err));
    return 49;
}

int FilesystemProcessor::enumerateDirectory(const std::shared_ptr<DirScan>& scan) {
    size_t submitted = 0;
    int result = 0;
    // Entries go to the stat pool in small batches: one task, one result and one wake-up per
    // batch instead of per entry.
    std::vector<std::pair<std::string, FileMetadata>> batch;
    auto submitBatch = [&]() {
        if (batch.empty())
            return;
        statThreadPool_->submit(0, scan->results, [this, scan, entries = std::move(batch)]() {
            WorkQueue::DeferredWakes wakes(*workQueue_);
            std::vector<EntryOutput> outs;
            outs.reserve(entries.size());
            for (const auto& e : entries)
                outs.push_back(processEntry(scan->filter, scan->list, scan->deps, scan->dir, scan->sourceDir,
                                            scan->targetDir, e.first, e.second, scan->sourceFd, scan->targetFd));
            return outs;
        });
        batch.clear();
        batch.reserve(kEntryBatch);
        ++submitted;
    };
    batch.reserve(kEntryBatch);
    try {
        DirectoryEnumerator enumerator(scan->sourceDir, &scan->sourceMetadata, scan->sourceFd);
        DirectoryEnumerator::Entry entry;
        const IgnoreScope ignored = ignoreScope(scan->sourceDir, scan->targetDir);
        int err = 0;
        for (;;) {
            if (stop_) {
                result = 250;
                break;
            }
            if (!enumerator.next(entry, stats_.enumSourceTiming())) {
                err = errno;
                break;
            }
            const std::string name = entry.filename;
            if (!jobFlags_.isSnapshot && !jobFlags_.isBdd && !scan->seen.insert(name)) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "FileSystem: Skipping source entry %s because we already saw it", name);
                continue;
            }
            if (jobFlags_.isOnboarding)
                onboarding().test.notifyFilenameForOnboardingTimeout(name);
            if (ignored.ignores(name)) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "FileSystem: Skipping source entry %s/%s because it is ignored",
                        scan->sourceDir, name);
                continue;
            }
            batch.emplace_back(name, entry.metadata);
            if (batch.size() == kEntryBatch)
                submitBatch();
        }
        submitBatch();
        scan->results.setAutoClose(submitted);
        if (result == 0 && !listingEnded(err, scan->dir, scan->sourceDir))
            result = sourceListingFailed(scan->sourceDir, err, scan->listingFailed);
    } catch (...) {
        scan->results.close();
        throw;
    }
    return result;
}

int FilesystemProcessor::processDirectory(DirData& d) {
    if (stop_)
        return 250;
    const fs::path targetDir = target_ / d.dir;
    fs::path sourceDir;
    if (!screenDirectory(d, sourceDir)) {
        if (jobFlags_.isOnboarding)
            onboarding().completeDir(d.dir);
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileSystem: Scanning directory %s (%s) [%s]", shown(d.dir),
            sourceDir, (!d.filter.enumerate && d.filter.descend) ? "descend-only" : "include");

    auto scan = std::make_shared<DirScan>();
    scan->dir = d.dir;
    scan->sourceDir = sourceDir;
    scan->targetDir = targetDir;
    scan->filter = d.filter;
    // The listing must find the folder judged (for a redirected folder, the mount's root).
    scan->sourceMetadata = d.sourceMetadata;
    if (d.created)
        scan->deps = d.workItemIds;
    if (!d.created && !jobFlags_.isSizeOnly) {
        if (!loadDirectoryEntries(targetDir, scan->list, sourceDir)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "FileSystem: Failed to enumerate files in %s: %s", targetDir,
                    LastError());
            return 49;
        }
    } else {
        scan->list.doneAdding();
    }
    // Without them the entries are read by path.
    scan->sourceFd = targetpath::open(sourceDir, O_PATH | O_DIRECTORY, 0);
    if (!d.created && !jobFlags_.isSizeOnly)
        scan->targetFd = targetpath::open(targetDir, O_PATH | O_DIRECTORY, 0);

    Future<int> listing = threadPool_->submit(0, [this, scan]() { return enumerateDirectory(scan); });

    WorkItemIds allIds;
    int entryFailure = 0;
    std::exception_ptr kept;
    for (;;) {
        std::vector<EntryOutput> outs;
        try {
            if (!scan->results.take(outs))
                break;
        } catch (const std::exception& e) {
            if (!kept) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "std::exception caught from processEntry, continuing until all work has been completed: %s", e.what());
                kept = std::current_exception();
            }
            stop();
            continue;
        } catch (...) {
            if (!kept) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Exception caught from processEntry, continuing until all work has been completed");
                kept = std::current_exception();
            }
            stop();
            continue;
        }
        for (EntryOutput& o : outs) {
            if (o.exitCode_ != 0) {
                stop();
                if (o.exitCode_ != 250) {
                    if (entryFailure == 0) {
                        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "processEntry failed with error %d", o.exitCode_);
                        entryFailure = o.exitCode_;
                    } else {
                        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                                "processEntry failed with error %d; ignoring since shutdown has already started", o.exitCode_);
                    }
                }
                continue;
            }
            if (o.pDirData_) {
                DirDataPtr sub = o.pDirData_;
                // A full index lists the whole tree: a folder an earlier run completed is
                // scanned again (its unchanged entries cost no copy) to be listed.
                const bool doneBefore = jobFlags_.isOnboarding && onboarding().wasDone(sub->dir);
                if (doneBefore && !(indexFile_ && indexFile_->generateFullIndex())) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                            "Onboarding: Skipping '%s' because it was completed in a previous run", sub->dir);
                    stats_.dirs_skipped_.fetch_add(1);
                } else {
                    if (doneBefore)
                        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                                "Onboarding: Scanning '%s', completed in a previous run, for the full index", sub->dir);
                    if (jobFlags_.isOnboarding)
                        onboarding().startDir(sub->dir);
                    PriorityThreadPool& pool = o.deleteHint_ ? *scanThreadPool_ : *newDirScanThreadPool_;
                    pool.submit(priorityOf(sub->dir), scanResults_, [this, sub]() { return processDirectory(*sub); });
                }
            }
            if (o.deleteHint_)
                scan->list.removeEntry(o.deleteHint_);
            appendIds(allIds, o.workItemIds_);
        }
    }

    int listingResult = 0;
    try {
        listingResult = listing.get();
    } catch (...) {
        if (!kept)
            kept = std::current_exception();
    }
    if (kept)
        std::rethrow_exception(kept);
    if (entryFailure != 0)
        return entryFailure;
    if (listingResult != 0)
        return listingResult;
    if (stop_)
        return 250;
    return finishDirectory(d, scan->list, sourceDir, targetDir, allIds, scan->listingFailed, started);
}

int FilesystemProcessor::finishDirectory(DirData& d, DirectoryLoader& list, const fs::path& sourceDir,
                                         const fs::path& targetDir, WorkItemIds& allIds, bool listingFailed,
                                         std::chrono::steady_clock::time_point started) {
    // A folder not read to its end is not copied whole.
    if (listingFailed && jobFlags_.isOnboarding)
        onboarding().entryFailed(d.dir);
    if (!jobFlags_.noDelete && !listingFailed) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!FileAnalyzer::deleted(workQueue_, allIds, targetDir / std::string(*it)))
                return 46;
        }
    }
    if (!jobFlags_.isDeleteOnly) {
        int flags;
        if (d.dir.empty()) {
            flags = FileAnalyzer::ForceCopy | FileAnalyzer::OnlyDirMetadataUpdate;
        } else if (!d.created) {
            flags = FileAnalyzer::OnlyDirMetadataUpdate | (allIds.empty() ? 0 : FileAnalyzer::ForceCopy);
        } else {
            allIds.insert(allIds.end(), d.workItemIds.begin(), d.workItemIds.end());
            flags = FileAnalyzer::ForceCopy | FileAnalyzer::TargetDoesNotExist | FileAnalyzer::OnlyDirMetadataUpdate;
        }
        if (jobFlags_.isOnboarding)
            flags |= FileAnalyzer::MarkDirOnboarded;
        const WorkItemIds deps(allIds);
        AnalyzeOp op = NoChange;
        KdrError result = FileAnalyzer::analyze(
            workQueue_, deps, allIds, sourceDir, targetDir, d.sourceMetadata, d.targetMetadata, op, flags, -1, nullptr,
            [&](AnalyzeOp analyzed, const WorkItemPtr& last) { createIndexEntry(analyzed, sourceDir, d.sourceMetadata, last); });
        if (result.error() > 0) {
            if (!shouldIgnoreFailure(result))
                return result.error();
        }
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileSystem: Completed scanning directory %s (%s) in %ums",
            shown(d.dir), sourceDir, static_cast<unsigned long long>(micros / 1000));
    return 0;
}

int FilesystemProcessor::runNoThreads() {
    noThreads_ = true;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FilesystemProcessor starting: source %s; target %s, start at %s",
            source_, target_, startPath_);
    std::deque<DirDataPtr> pending;
    pending.push_back(std::make_shared<DirData>(startPath_, pf_.filter(source_ / startPath_), false));
    bool first = true;
    while (!pending.empty()) {
        if (stop_)
            return 250;
        DirDataPtr d = pending.front();
        pending.pop_front();
        if (first) {
            loadRoots();
            first = false;
        }
        std::vector<DirDataPtr> subdirs;
        int r = scanDirectoryNoThreads(*d, subdirs);
        if (r != 0)
            return r;
        pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
    }
    return 0;
}

int FilesystemProcessor::scanDirectoryNoThreads(DirData& d, std::vector<DirDataPtr>& subdirs) {
    const fs::path targetDir = target_ / d.dir;
    fs::path sourceDir;
    if (!screenDirectory(d, sourceDir))
        return 0;
    const auto started = std::chrono::steady_clock::now();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileSystem: Scanning directory %s (%s) [%s]\n", shown(d.dir),
            sourceDir, (!d.filter.enumerate && d.filter.descend) ? "descend-only" : "include");
    const WorkItemIds deps = d.created ? d.workItemIds : WorkItemIds();
    DirectoryLoader list;
    if (!d.created && !jobFlags_.isSizeOnly) {  // a size-only run has no target
        if (!loadDirectoryEntries(targetDir, list, sourceDir)) {
            int err = errno;
            throw SC_ExcT<SC_FILEOP_FAILED>(
                SC_FormatT<SC_FILEOP_FAILED>(err).init("Target directory doesn't exist", targetDir), __FILE__, __LINE__);
        }
    } else {
        list.doneAdding();
    }

    UniqueStringSet<char> seen;
    WorkItemIds allIds;
    DirectoryEnumerator enumerator(sourceDir, &d.sourceMetadata);
    DirectoryEnumerator::Entry entry;
    const IgnoreScope ignored = ignoreScope(sourceDir, targetDir);
    int err = 0;
    for (;;) {
        if (stop_)
            return 250;
        if (!enumerator.next(entry, stats_.enumSourceTiming())) {
            err = errno;
            break;
        }
        const std::string name = entry.filename;
        if (!jobFlags_.isSnapshot && !seen.insert(name)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "FileSystem: Skipping source entry %s because we already saw it\n",
                    name);
            continue;
        }
        if (ignored.ignores(name)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "FileSystem: Skipping source entry %s because it is ignored\n",
                    name);
            continue;
        }
        EntryOutput o = processEntry(d.filter, list, deps, d.dir, sourceDir, targetDir, name, entry.metadata);
        if (o.exitCode_ != 0)
            return o.exitCode_;
        if (o.pDirData_) {
            if (jobFlags_.isOnboarding)
                onboarding().startDir(o.pDirData_->dir);
            subdirs.push_back(o.pDirData_);
        }
        if (o.deleteHint_)
            list.removeEntry(o.deleteHint_);
        appendIds(allIds, o.workItemIds_);
    }
    bool listingFailed = false;
    if (!listingEnded(err, d.dir, sourceDir)) {
        int r = sourceListingFailed(sourceDir, err, listingFailed);
        if (r != 0)
            return r;
    }
    return finishDirectory(d, list, sourceDir, targetDir, allIds, listingFailed, started);
}

FilesystemProcessor::IgnoreScope FilesystemProcessor::ignoreScope(const fs::path& dir, const fs::path& otherDir) const {
    IgnoreScope scope;
    if (jobFlags_.isRestore) {
        for (const fs::path* p : {&dir, &otherDir})
            if (atOrBelowNoCase(*p, "/var/kdr/log") || atOrBelowNoCase(*p, "/opt/kdr"))
                scope.all = true;
    }
    scope.names = samePath(dir, source_) || samePath(dir, sourceTop_) || samePath(dir, target_);
    return scope;
}

bool FilesystemProcessor::IgnoreScope::ignores(const std::string& filename) const {
    return all || (names && config().isIgnoredFilename(filename));
}


bool FilesystemProcessor::shouldIgnoreFailure(KdrError e) {
    if (e.filename().empty()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "KdrError's filename is blank");
        createDumpFile();
        throw ShutdownException(46);
    }
    if (e.error() == 0)
        return true;
    if (stop_) {
        createDumpFile();
        throw ShutdownException(250);
    }
    const std::string shownPath = ZadozIradConfig::cleanPath(e.filename());
    if (jobFlags_.failOnError && !(jobFlags_.isRestore && hasElementNoCase(fs::path(e.filename()), "$RECYCLE.BIN"))) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "The previous error cannot be ignored because zadozirad has fail-on-error set");
        return false;
    }
    if (jobFlags_.isRestore) {
        const uint64_t n = ++restoreSkipCount_;
        if (n <= 4)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Ignoring analysis failure %d on %s because this is a restore to a live filesystem\n", e.error(),
                    shownPath);
        else if (n == 5)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Ignoring analysis failure %d on %s because this is a restore to a live filesystem, this message will no longer be logged\n",
                    e.error(), shownPath);
        return true;
    }
    if (jobFlags_.isSnapshot || e.error() == 29) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "The previous error cannot be ignored and zadozirad will shut down");
        return false;
    }
    if (KeldoraSingleton<LogIgnoreErrors>::ref().logError(e))
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Ignoring analysis failure %d on %s because this is not a filesystem snapshot\n", e.error(), shownPath);
    return true;
}

void FilesystemProcessor::createIndexEntry(AnalyzeOp op, const fs::path& p, const FileMetadata& m,
                                           const WorkItemPtr& last) {
    if (indexFile_ == nullptr)
        return;
    char type;
    uint64_t size = 0;
    switch (m.fileType) {
    case FileMetadata::TypeFile:
        type = IndexFileIo::TYPE_FILE;
        size = m.size;
        break;
    case FileMetadata::Directory:
        type = IndexFileIo::TYPE_DIRECTORY;
        break;
    case FileMetadata::SymlinkFile:
    case FileMetadata::SymlinkDirectory:
        type = IndexFileIo::TYPE_SYMLINK;
        break;
    default:
        return;
    }
    if (op == Delete)
        throw SC_ExcT<SC_OP_FAILED>(SC_FormatT<SC_OP_FAILED>(0).init("Index file deletes not supported here"), __FILE__,
                                    __LINE__);
    // A time whose milliseconds 64 bits cannot hold (any user may set one) is written as
    // unknown rather than as some other time.
    const int64_t seconds = static_cast<int64_t>(m.mtime);
    const int64_t mtime = seconds > (INT64_MAX - 999) / 1000 || seconds < INT64_MIN / 1000
                              ? -1
                              : seconds * 1000 + m.mtime_nanos / 1000000;
    // An entry read through a volume mounted outside the source is recorded under the
    // folder of the source tree that the volume stands for (the deepest mount holding it).
    fs::path entry = p;
    if (vm_ && !pathStartsWith(p.string(), source_.string())) {
        size_t deepest = 0;
        for (const VolumeMap::Mapping& m : vm_->getMappings()) {
            const std::string mount = ZadozIradConfig::cleanPath(m.mountPoint_);
            std::string rest;
            if (mount.size() > deepest && pathStartsWith(p.string(), mount, &rest)) {
                deepest = mount.size();
                entry = ZadozIradConfig::cleanPath(source_.string() + "/" + m.path_ + rest);
            }
        }
    }
    IndexFileIo* index = indexFile_;
    auto write = [index, op, type, entry, size, mtime] {
        if (index->generateFullIndex()) {
            index->writeCreate(type, entry, size, -1, mtime);
            return;
        }
        switch (op) {
        case Create:
            index->writeCreate(type, entry, size, -1, mtime);
            break;
        case MetadataChange:
            index->writeUpdateMetadata(type, entry, size, -1, mtime);
            break;
        case ContentChange:
            index->writeUpdateContent(type, entry, size, -1, mtime);
            break;
        default:
            break;
        }
    };
    // An entry with steps to run is recorded by the worker that finishes them: a run cut
    // short, or a step that failed, leaves it out of the target and so out of the index.
    if (WorkItemDataPtr data = last ? last->getWorkItemData() : WorkItemDataPtr()) {
        data->setIndexRecord(last->getId(), std::move(write));
        return;
    }
    write();
}

FilesystemProcessor::EntryOutput FilesystemProcessor::processEntry(path_filter::result filter,
                                                                   DirectoryLoader& targetEntries,
                                                                   const WorkItemIds& dependencies,
                                                                   const fs::path& dir, const fs::path& source,
                                                                   const fs::path& target, std::string filename,
                                                                   FileMetadata sourceMetadata, int sourceFd,
                                                                   int targetFd) {
    if (stop_)
        return EntryOutput(250);
    const std::string name = ZadozIradConfig::cleanPath(filename);
    const fs::path sourcePath = source / name;
    const fs::path targetPath = target / name;
    WorkItemIds newIds;
    path_filter::result res(true, true, false, "");
    bool excluded = false, pruned = false;

    if (pf_.isEntryExcluded(name) || pf_.isEntryPruned(sourcePath)) {
        excluded = true;
    } else {
        const bool loaded =
            sourceFd >= 0 && sourceMetadata.level == FileMetadata::NoMetadata
                ? sourceMetadata.loadBasicAt(sourceFd, name.c_str(), sourcePath, FileMetadata::DontThrowOnFailure,
                                             stats_.statSourceTiming())
                : sourceMetadata.loadFileType(sourcePath, FileMetadata::DontThrowOnFailure, stats_.statSourceTiming());
        if (!loaded) {
            const LastError osError;
            KdrError e(sourcePath, 49, "FileSystem:: Failed to determine file type due to stat failure", osError);
            if (!shouldIgnoreFailure(e)) {
                if (noThreads_)
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "FileSystem: Failed to determine file type for %s: %s\n",
                            sourcePath, osError);
                else
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "FileSystem: Failed to determine file type for %s: %s",
                            sourcePath, osError);
                return EntryOutput(49);
            }
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "%s: %s: %s", e.msg(), sourcePath, osError);
            if (jobFlags_.isOnboarding)
                onboarding().entryFailed(dir);
            // An entry whose status could not be read is not taken as deleted: its target stays.
            EntryOutput kept(0);
            kept.deleteHint_ = targetEntries.find(name);
            return kept;
        }
        if (sourceMetadata.fileType == FileMetadata::Directory) {
            res = pf_.filter(sourcePath);
        } else {
            excluded = !pf_.isEntryIncluded(name);
        }
        pruned = (!res.enumerate && !res.descend) ? res.prune : false;
    }

    void* cookie = targetEntries.find(name);
    bool created = cookie == nullptr;
    const bool isDir = sourceMetadata.fileType == FileMetadata::Directory;
    const bool parentEnumerates = filter.enumerate;

    enum Outcome { LeaveOrDelete, Analyse, CreateOnTarget, Counted, DeleteOnlyKeep } outcome;
    const char* action = "skip";
    if (jobFlags_.isDeleteOnly && !pruned && !excluded) {
        outcome = DeleteOnlyKeep;
        // A source folder whose name the target holds as something else: that entry is a
        // copy of nothing the source has, and a pass that only deletes removes it.
        struct stat st;
        if (cookie && isDir && targetpath::lstat(targetPath, &st) == 0 && !S_ISDIR(st.st_mode))
            outcome = LeaveOrDelete;
    } else if (cookie) {
        if (pruned || excluded || !(parentEnumerates || isDir))
            outcome = LeaveOrDelete;
        else
            outcome = Analyse;
    } else if (excluded) {
        stats_.files_excluded_.fetch_add(1);
        action = "exclude";
        outcome = Counted;
    } else if (res.descend && (parentEnumerates || isDir) && !jobFlags_.isDeleteOnly) {
        outcome = CreateOnTarget;
    } else {
        if (pruned) {
            stats_.files_pruned_.fetch_add(1);
            action = "prune";
        }
        outcome = Counted;
    }

    FileMetadata targetMetadata;
    bool targetMountRoot = false, targetMountKnown = false;
    bool failurePassed = false;
    switch (outcome) {
    case LeaveOrDelete:
        if (jobFlags_.noDelete) {
            action = "ignored/restore";
        } else {
            if (!FileAnalyzer::deleted(workQueue_, newIds, targetPath))
                return EntryOutput(46);
            stats_.files_pruned_.fetch_add(1);
            action = "prune";
        }
        break;
    case Analyse:
    case CreateOnTarget: {
        const int flags = outcome == Analyse ? FileAnalyzer::NoDirMetadataUpdate
                                             : (FileAnalyzer::TargetDoesNotExist | FileAnalyzer::NoDirMetadataUpdate);
        // A failure here leaves the record empty: the analyzer reads the path and judges it.
        if (outcome == Analyse && targetFd >= 0 &&
            !(isDir ? targetMetadata.loadBasicAt(targetFd, name.c_str(), targetPath, FileMetadata::DontThrowOnFailure,
                                                 stats_.statTargetTiming(), targetMountRoot, targetMountKnown)
                    : targetMetadata.loadBasicAt(targetFd, name.c_str(), targetPath, FileMetadata::DontThrowOnFailure,
                                                 stats_.statTargetTiming())))
            targetMetadata.clear();
        AnalyzeOp op = NoChange;
        // The entry whose status was read through the folder's descriptor is opened there too.
        const bool readThere = sourceFd >= 0 && sourceMetadata.level >= FileMetadata::BasicMetadata;
        KdrError result = FileAnalyzer::analyze(
            workQueue_, dependencies, newIds, sourcePath, targetPath, sourceMetadata, targetMetadata, op, flags,
            readThere ? sourceFd : -1, name.c_str(),
            [&](AnalyzeOp analyzed, const WorkItemPtr& last) { createIndexEntry(analyzed, sourcePath, sourceMetadata, last); });
        if (result.error() > 0) {
            if (!shouldIgnoreFailure(result))
                return EntryOutput(result.error());
            failurePassed = true;
            if (jobFlags_.isOnboarding)
                onboarding().entryFailed(dir);
        } else {
            if (outcome == Analyse)
                created = result.error() == -1;
        }
        action = res.enumerate ? "include" : "descend";
        break;
    }
    default:
        break;
    }

    if (outcome != DeleteOnlyKeep) {
        KeldoraLogger& log = logger();
        const KELDORA_LOGGER_CATEGORY category = noThreads_ ? KELDORA_CATEGORY_GENERIC : KELDORA_CATEGORY_ZADOZIRAD;
        if (log.isLogEnabled(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE)) {
            if (cookie)
                KDR_LOG(category, KELDORA_TRACE,
                        noThreads_ ? "FileSystem: Processed source and target entry %s [%s]:\n    source: %s\n    target: %s\n"
                                   : "FileSystem: Processed source and target entry %s [%s]:\n    source: %s\n    target: %s",
                        name, action, sourceMetadata.toString(), targetMetadata.toString());
            else
                KDR_LOG(category, KELDORA_TRACE,
                        noThreads_ ? "FileSystem: Processed source entry %s [%s]: %s\n"
                                   : "FileSystem: Processed source entry %s [%s]: %s",
                        name, action, sourceMetadata.toString());
        } else {
            KDR_LOG(category, KELDORA_DEBUG,
                    noThreads_ ? "FileSystem: Processed source%s entry %s [%s]\n" : "FileSystem: Processed source%s entry %s [%s]",
                    cookie ? " and target" : "", name, action);
        }
    }

    EntryOutput out(0);
    if (isDir && res.descend && !excluded && !failurePassed &&
        (outcome == Analyse || outcome == CreateOnTarget || outcome == DeleteOnlyKeep)) {
        if (sourceMetadata.level < FileMetadata::BasicMetadata)
            sourceMetadata.loadBasic(sourcePath, FileMetadata::DontThrowOnFailure, stats_.statSourceTiming());
        out.pDirData_ = std::make_shared<DirData>(dir / name, res, newIds, sourceMetadata,
                                                  outcome == DeleteOnlyKeep ? FileMetadata() : targetMetadata, created);
        if (outcome == Analyse) {
            out.pDirData_->targetMountRoot = targetMountRoot;
            out.pDirData_->targetMountKnown = targetMountKnown;
        }
    }
    out.workItemIds_ = std::move(newIds);
    out.deleteHint_ = cookie;
    return out;
}

