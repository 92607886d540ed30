#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/ThreadPool.h"
#include "zadozirad/src/FileAnalyzer.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/WorkProducer.h"
#include "zadozirad/src/path_filter.h"

class DirectoryLoader;
class IndexFileIo;
class VolumeMap;
struct statistics;

// The full-scan producer: walks source and target side by side, one directory at a time,
// and queues the work that brings the target in line. run() chooses the threaded walk
// (runThreaded and processDirectory, built with the thread pools) or the walk on the
// calling thread (runNoThreads); both judge entries with processEntry.
class FilesystemProcessor : public WorkProducer {
public:
    using WorkItemIds = std::vector<uint64_t>;

    struct JobFlags {
        bool isSnapshot = false;
        bool isRestore = false;
        bool noDelete = false;
        bool failOnError = false;
        bool isDeleteOnly = false;
        bool isBdd = false;
        bool isOnboarding = false;
        bool isSizeOnly = false;
    };

    // One directory waiting to be scanned; `dir` is relative to both roots.
    struct DirData {
        boost::filesystem::path dir;
        path_filter::result filter;
        WorkItemIds workItemIds;
        FileMetadata sourceMetadata;
        FileMetadata targetMetadata;
        bool created = false;
        // Whether a file system is mounted on the target directory, when its metadata was
        // read in the same call.
        bool targetMountRoot = false;
        bool targetMountKnown = false;

        DirData(const boost::filesystem::path& d, const path_filter::result& f, bool c)
            : dir(d), filter(f), created(c) {}
        DirData(const boost::filesystem::path& d, const path_filter::result& f, const WorkItemIds& ids,
                const FileMetadata& sm, const FileMetadata& tm, bool c)
            : dir(d), filter(f), workItemIds(ids), sourceMetadata(sm), targetMetadata(tm), created(c) {}
    };
    using DirDataPtr = std::shared_ptr<DirData>;

    // The outcome of judging one source entry.
    struct EntryOutput {
        int exitCode_ = 0;
        WorkItemIds workItemIds_;
        DirDataPtr pDirData_;
        void* deleteHint_ = nullptr;

        EntryOutput() = default;
        explicit EntryOutput(int code) : exitCode_(code) {}
    };

    FilesystemProcessor(const boost::filesystem::path& source, const boost::filesystem::path& target,
                        WorkQueuePtr workQueue);
    FilesystemProcessor(const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const boost::filesystem::path& startPath, WorkQueuePtr workQueue);
    ~FilesystemProcessor() override;

    // Sets the job flags, then runs the threaded walk or, with threading disabled, runNoThreads.
    int run() override;
    int runNoThreads();
    // The threaded walk over the scan, listing and stat pools.
    int runThreaded();
    int processDirectory(DirData& d);

    // The change-list producer's nested scans stay on one file system.
    void setTraverseFilesystems(bool traverse) { bTraverseFilesystems_ = traverse; }

    // Per-directory steps shared by both walks.
    // The name in targetDir on the way to the index file this run writes (leaf: the file
    // itself); empty when the index does not lie below targetDir.
    std::string indexEntryIn(const boost::filesystem::path& targetDir, bool* leaf) const;
    // The target directory's names, ignored entries left out; false with errno on a listing error.
    bool loadDirectoryEntries(const boost::filesystem::path& targetDir, DirectoryLoader& list,
                              const boost::filesystem::path& sourceDir);
    // File-system checks and the volume-map redirect of a directory other than the start
    // directory; false when the directory is to be skipped. Fills sourceDir.
    bool screenDirectory(DirData& d, boost::filesystem::path& sourceDir);
    // The deletion pass (skipped when the source listing failed, so that nothing is taken as
    // deleted) and the directory's own metadata update: 0, 46 or the metadata analysis' code.
    int finishDirectory(DirData& d, DirectoryLoader& list, const boost::filesystem::path& sourceDir,
                        const boost::filesystem::path& targetDir, WorkItemIds& allIds, bool listingFailed,
                        std::chrono::steady_clock::time_point started);

    EntryOutput processEntry(path_filter::result filter, DirectoryLoader& targetEntries,
                             const WorkItemIds& dependencies, const boost::filesystem::path& dir,
                             const boost::filesystem::path& source, const boost::filesystem::path& target,
                             std::string filename, FileMetadata sourceMetadata, int sourceFd = -1,
                             int targetFd = -1);
    // Which entries of one folder the walk leaves out (the engine's own folders in a restore,
    // ignored names at either root), worked out once per folder.
    struct IgnoreScope {
        bool all = false;    // every entry
        bool names = false;  // entries with an ignored name
        bool ignores(const std::string& filename) const;
    };
    IgnoreScope ignoreScope(const boost::filesystem::path& dir, const boost::filesystem::path& otherDir) const;
    bool shouldIgnoreFailure(KdrError e);
    // Whether a source listing that stopped with `err` read the folder to its end.
    bool listingEnded(int err, const boost::filesystem::path& dir, const boost::filesystem::path& sourceDir) const;
    // Now, or through `last` (the entry's final step) once its steps are all done.
    void createIndexEntry(AnalyzeOp op, const boost::filesystem::path& p, const FileMetadata& m,
                          const WorkItemPtr& last);

    const JobFlags& jobFlags() const { return jobFlags_; }

protected:
    statistics& stats_;
    path_filter& pf_;
    boost::filesystem::path source_;
    boost::filesystem::path target_;
    boost::filesystem::path startPath_;
    WorkQueuePtr workQueue_;
    std::atomic<uint64_t> restoreSkipCount_{0};
    IndexFileIo* indexFile_;
    std::string indexPath_;  // the index file being written, which may lie in the target
    bool bTraverseFilesystems_;
    boost::filesystem::path rootMountpoint_;
    JobFlags jobFlags_;
    std::shared_ptr<VolumeMap> vm_;
    // Where the top of the source tree is read: the source, or the mount the volume map gives it.
    boost::filesystem::path sourceTop_;
    FileMetadata sourceRootMetadata_;
    FileMetadata targetRootMetadata_;
    std::shared_ptr<PriorityThreadPool> scanThreadPool_;
    std::shared_ptr<PriorityThreadPool> newDirScanThreadPool_;
    std::unique_ptr<ThreadPool> threadPool_;
    std::unique_ptr<ThreadPool> statThreadPool_;
    FutureQueue<int> scanResults_;
    bool noThreads_ = false;

private:
    struct DirScan;
    void setJobFlags();
    // The listing task of the threaded walk: reads the source directory and hands every
    // name to an entry task.
    int enumerateDirectory(const std::shared_ptr<DirScan>& scan);
    // The result of a source listing that did not end normally: 0 (handled, see
    // listingFailed) or 49.
    int sourceListingFailed(const boost::filesystem::path& sourceDir, int err, bool& listingFailed);
    // Source path of the start directory (through the volume map) and the two roots' metadata.
    boost::filesystem::path loadRoots();
    // One directory of the walk on the calling thread; appends the sub-directories it found.
    int scanDirectoryNoThreads(DirData& d, std::vector<DirDataPtr>& subdirs);
};
