#include "zadozirad/src/FileListProcessor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <list>
#include <set>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/FileAnalyzer.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

// Size of a regular file, no link followed on the way (TargetPath.h).
bool regularFileSize(const fs::path& p, uint64_t* size) {
    struct stat st;
    if (targetpath::lstat(p, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// The entries of a target folder ("." and ".." left out); false with errno.
bool listTarget(const fs::path& dir, std::vector<fs::path>& out) {
    DIR* d = targetpath::opendir(dir);
    if (!d)
        return false;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))))
            out.push_back(dir / n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

void cutLongerCopy(const fs::path& source, const fs::path& target) {
    uint64_t sourceSize = 0, targetSize = 0;
    if (!regularFileSize(source, &sourceSize))
        return;
    if (!regularFileSize(target, &targetSize) || targetSize <= sourceSize)
        return;
    auto file = std::make_shared<File>(target);
    if (!file->open(File::ReadWrite, File::OpenExisting, 0, IOTimer())) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unable to open %s in order to truncate it to %u bytes: %s",
                target, sourceSize, LastError());
        return;
    }
    file->setSize(sourceSize, false);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Truncated %s to %u bytes", target, sourceSize);
}

} // namespace

FileListProcessor::FileListProcessor(const fs::path& source, const fs::path& target, WorkQueuePtr workQueue)
    : source_(source), target_(target), workQueue_(std::move(workQueue)) {}

fs::path FileListProcessor::target2source(const fs::path& target) {
    const ZadozIradConfig& cfg = config();
    const fs::path normalized = cfg.pathFilter().normalize_target_path(target);
    const fs::path& root = cfg.isSnapshot() ? cfg.snapshotPath() : cfg.sourcePath();
    return fs::path(root.string() + normalized.string());
}

int FileListProcessor::run() {
    ZadozIradConfig& cfg = config();
    path_filter& pf = cfg.pathFilter();
    const bool bAllowDelete = !cfg.isRestore() && !cfg.noDelete();
    try {
        if (!target_.empty())  // a size-only run has no target to clear
            DeleteScannerProc(bAllowDelete);
    } catch (const fs::filesystem_error& e) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Error when deleting files from the staging disk: %s",
                e.what());
        return 46;
    }
    // The analysis below judges the target as the scan's deletions leave it: an entry in the
    // way of a folder would otherwise be removed twice, or after its replacement was made.
    if (!WorkItem::waitUntilAllComplete(stop_))
        return 250;

    // What the full scan never touches at the top of the trees (the state folder among
    // them), no listed file reaches either.
    std::vector<fs::path> filesToBackup;
    for (const auto& entry : pf.getFiles()) {
        fs::path first;
        for (const fs::path& e : entry.first)
            if (e != "/") {
                first = e;
                break;
            }
        if (!first.empty() && cfg.isIgnoredFilename(first.string())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Listed file %s is not part of the copy, it is skipped",
                    entry.first);
            continue;
        }
        filesToBackup.push_back(entry.first);
    }

    std::set<fs::path, path_less_than> paths;
    for (const fs::path& file : filesToBackup)
        for (fs::path dir = file.parent_path(); dir != dir.root_directory(); dir = dir.parent_path())
            paths.insert(dir);

    // A list of unchanged files queues nothing: only these checks see a stop.
    // Each folder's items wait for the items of the last folder before it that made any,
    // which wait for all before them: the same order as waiting for every earlier item, in
    // waits that grow with the list alone.
    WorkItemIds dependencies;
    for (const fs::path& dir : paths) {
        if (stop_)
            return 250;
        WorkItemIds ids;
        KdrError result = processDir(dir, dependencies, ids, true);
        if (result.error() != 0)
            return result.error();
        if (!ids.empty())
            dependencies.swap(ids);
    }

    // Every entry waits for the folders; the entries do not wait for each other.
    WorkItemIds allFileWorkItemIds;
    for (const fs::path& file : filesToBackup) {
        if (stop_)
            return 250;
        WorkItemIds ids;
        KdrError result = processFile(file, dependencies, ids);
        if (result.error() != 0)
            return result.error();
        if (!ids.empty())
            allFileWorkItemIds.push_back(ids.back());
    }

    // The first folder to update waits for every entry, each later one for the one before.
    dependencies.swap(allFileWorkItemIds);
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (stop_)
            return 250;
        WorkItemIds ids;
        KdrError result = processDir(*it, dependencies, ids, false);
        if (result.error() != 0)
            return result.error();
        if (!ids.empty())
            dependencies.swap(ids);
    }
    return 0;
}

KdrError FileListProcessor::processDir(const fs::path& dir, const WorkItemIds& dependencies,
                                       WorkItemIds& workItemIds, bool create) const {
    if (dir == dir.root_directory())
        return KdrError(0);
    const int flags = create ? FileAnalyzer::NoDirMetadataUpdate
                             : (FileAnalyzer::ForceCopy | FileAnalyzer::OnlyDirMetadataUpdate);
    std::vector<WorkItemPtr> workItems;
    KdrError result = analyze(workItems, fs::path(source_.string() + dir.string()),
                              fs::path(target_.string() + dir.string()), flags);
    if (result.error() > 0)
        return result;
    for (const WorkItemPtr& item : workItems)
        item->addDependency(dependencies);
    for (const WorkItemPtr& item : workItems)
        workItemIds.push_back(item->getId());
    if (!target_.empty() && !workQueue_->put(workItems)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to enqueue a work item\n");
        return KdrError(46);
    }
    return result;
}

KdrError FileListProcessor::processFile(const fs::path& filename, const WorkItemIds& dependencies,
                                        WorkItemIds& workItemIds) const {
    // A copy longer than its source is cut to the source's length, so that the analysis sees
    // it shortened; only now, just before its own copy: a run that ends at an earlier entry,
    // or is stopped, leaves it whole.
    if (!target_.empty())
        cutLongerCopy(fs::path(source_.string() + filename.string()), fs::path(target_.string() + filename.string()));
    std::vector<WorkItemPtr> workItems;
    KdrError result = analyze(workItems, fs::path(source_.string() + filename.string()),
                              fs::path(target_.string() + filename.string()), 0);
    if (result.error() > 0)
        return result;
    for (const WorkItemPtr& item : workItems)
        item->addDependency(dependencies);
    for (const WorkItemPtr& item : workItems)
        workItemIds.push_back(item->getId());
    // The filter takes the source's full name: the listed name is normalized already.
    if (workItems.empty() || target_.empty())
        config().pathFilter().removeFile(fs::path(source_.string() + filename.string()));
    if (!target_.empty() && !workQueue_->put(workItems)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to enqueue a work item\n");
        return KdrError(46);
    }
    return result;
}

KdrError FileListProcessor::analyze(std::vector<WorkItemPtr>& workItems, const fs::path& source,
                                    const fs::path& target, int flags) const {
    FileMetadata sourceMetadata, targetMetadata;
    AnalyzeOp op = NoChange;
    // Size-only: the target path is the host's own, never looked at; nothing is queued.
    const int lookup = target_.empty() ? FileAnalyzer::TargetDoesNotExist : 0;
    KdrError result =
        FileAnalyzer::analyze(workItems, source, target, sourceMetadata, targetMetadata, op, flags | lookup);
    if (result.error() > 0)
        return KdrError(result.error() == 50 ? 50 : 27);
    if ((flags & ~FileAnalyzer::NoDirMetadataUpdate) == 0) {
        const std::string text = source.string();
        const std::string name = text.size() > source_.string().size() ? text.substr(source_.string().size()) : "";
        const bool hasTarget = targetMetadata.fileType != FileMetadata::UnknownFileType;
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        if (logger.isLogEnabled(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE)) {
            if (!hasTarget)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Processed source entry %s: %s", name,
                        sourceMetadata.toString());
            else
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "Processed source and target entry %s:\n    source: %s\n    target: %s\n", name,
                        sourceMetadata.toString(), targetMetadata.toString());
        } else {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Processed source%s entry %s",
                    hasTarget ? " and target" : "", name);
        }
    }
    return KdrError(0);
}

void FileListProcessor::DeleteScannerProc(bool bAllowDelete) {
    path_filter& pf = config().pathFilter();
    // At the top of the target: what the full scan never touches (the state folder,
    // lost+found, the configured names), and three folders of another platform's own.
    auto ignored = [&](const fs::path& dir, const fs::path& entry) {
        if (dir != target_)
            return false;
        const std::string name = entry.filename().string();
        return config().isIgnoredFilename(name) || name == "System Volume Information" || name == "RECYCLER" ||
               name == "$Recycle.Bin";
    };
    struct stat rootStat;
    const bool haveRoot = ::lstat(target_.c_str(), &rootStat) == 0;

    std::list<fs::path> toCheck = {target_};
    std::vector<WorkItemPtr> workItems;
    auto queueDelete = [&](const fs::path& p, const char* what) {
        FileAnalyzer::deleted(workItems, p);
        if (!workQueue_->put(workItems)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to enqueue a work item\n");
            return false;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, what, p);
        return true;
    };

    while (!toCheck.empty() && !stop_) {
        const fs::path dir = toCheck.front();
        toCheck.pop_front();
        // A listed directory is analysed as one entry: neither deleted nor walked here, the
        // root included. The filter is asked about the source's name of a target entry.
        if (!pf.getFiles().empty() && pf.includeFile(target2source(dir)))
            continue;
        const path_filter::result filter = pf.filter(target2source(dir));
        if (filter.prune && !filter.enumerate && !filter.descend) {
            if (bAllowDelete && !queueDelete(dir, "Found a directory to delete: %s\n"))
                return;
            continue;
        }
        // Listed from the target root without following a link (TargetPath.h).
        std::vector<fs::path> entries;
        if (!listTarget(dir, entries))
            throw fs::filesystem_error("directory_iterator::construct", dir,
                                       boost::system::error_code(errno, boost::system::system_category()));
        for (const fs::path& entry : entries) {
            if (ignored(dir, entry))
                continue;
            // Links are entries of their own: never walked, cut or followed.
            targetpath::Mount m;
            const bool isDir = targetpath::mountOf(entry, &m) == 0 && S_ISDIR(m.type);
            if (isDir) {
                // The walk stays on the target's file system, and out of a folder bound
                // onto it from elsewhere on the same one.
                if (!m.root && (!haveRoot || m.dev == rootStat.st_dev))
                    toCheck.push_back(entry);
                continue;
            }
            // A listed file stays; a longer copy is cut when the file itself is analysed.
            if (filter.enumerate && pf.includeFile(target2source(entry)))
                continue;
            if (bAllowDelete && !queueDelete(entry, "Found a file to delete: %s\n"))
                return;
        }
    }
}

