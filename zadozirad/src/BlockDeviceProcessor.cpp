#include "zadozirad/src/BlockDeviceProcessor.h"

#include <algorithm>
#include <cerrno>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace fs = boost::filesystem;

BlockDeviceProcessor::BlockDeviceProcessor(const fs::path& source, const fs::path& protectedPath,
                                           const fs::path& target, WorkQueuePtr workQueue)
    : source_(fixupPath(source)),
      protectedPath_(fixupPath(protectedPath)),
      target_(fixupPath(target)),
      workQueue_(std::move(workQueue)) {}

fs::path BlockDeviceProcessor::fixupPath(const fs::path& p) {
    if (!fs::exists(p) || !fs::is_symlink(p))
        return p;
    boost::system::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (ec || !fs::exists(canonical))
        return p;
    return canonical;
}

int BlockDeviceProcessor::run() {
    ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    statistics& stats = config.stats();

    auto sourceFile = std::make_shared<File>(source_);
    auto targetFile = std::make_shared<File>(target_);
    FileMetadata sourceMetadata, targetMetadata;
    const bool sourceSized = sourceMetadata.loadBlockDevice(sourceFile, stats.statSourceTiming());
    const int sourceErr = errno;
    const bool targetSized = targetMetadata.loadBlockDevice(targetFile, stats.statTargetTiming());
    const int targetErr = errno;
    // An image file is as long as its data. Anything else without a device size (a raw
    // device, a FIFO, a folder, a device whose size cannot be read) would be copied as
    // nothing and the run end as a success: the same rule as the sizes taken at start.
    auto unsized = [](const FileMetadata& md, bool sized, int err, const fs::path& p) {
        if (sized || md.fileType == FileMetadata::TypeFile)
            return false;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to get the size of block device %s: %s", p,
                LastError(md.fileType == FileMetadata::BlockDevice ? err : ENOTBLK).str());
        return true;
    };
    if (unsized(sourceMetadata, sourceSized, sourceErr, source_))
        return config.isSnapshot() ? zadozirad_exit::SnapshotUnreadable : zadozirad_exit::SourceUnreadable;
    if (unsized(targetMetadata, targetSized, targetErr, target_))
        return zadozirad_exit::TargetUnreadable;

    const uint64_t sourceSpace = sourceMetadata.size;
    const uint64_t targetSpace = targetMetadata.size;
    if (targetSpace < sourceSpace) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_ERROR, "Target disk %s (%s) is smaller than source disk %s (%s)",
                target_, prettySize(targetSpace), source_, prettySize(sourceSpace));
        return 41;
    }

    auto data = std::make_shared<WorkItemData>(source_, target_, sourceFile, targetFile, sourceMetadata,
                                               targetMetadata);
    data->setProtectedPath(protectedPath_);
    data->setChangeType(WorkItemData::BlockCopy);

    // Items go to the queue as they are made, so that its bound holds the memory of a device
    // cut into many small ranges, and a queue the engine closes ends the loop. Only ids are
    // kept across a put: a reference held there would keep an item from completing.
    constexpr size_t kBatch = 64;
    std::vector<WorkItemPtr> batch;
    std::vector<WorkItemId_t> queued;  // range items queued, less those seen completed
    size_t pruneAt = kBatch;
    auto flush = [&]() -> bool {
        for (const WorkItemPtr& item : batch) queued.push_back(item->getId());
        if (!workQueue_->put(batch)) return false;
        if (queued.size() >= pruneAt) {
            WorkItem::removeCompletedWorkItems(queued);
            pruneAt = std::max(kBatch, 2 * queued.size());
        }
        return true;
    };
    auto refused = [] {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to enqueue work items");
        return 46;
    };
    // A zero chunk size would never advance; one range then covers the device.
    const uint64_t chunk = config.getChunkSize() ? config.getChunkSize() : sourceSpace;
    if (sourceSpace >= config.getMinSplitSize() && chunk > 0) {
        // The count is in place before any range can complete.
        data->setCopyBlockCount(static_cast<uint32_t>(sourceSpace / chunk + (sourceSpace % chunk ? 1 : 0)));
        // Writers of one file through the page cache wait on each other for its lock: the
        // ranges of a buffered copy are written one after the other, as one stream.
        WorkItemId_t previous = InvalidWorkItemId;
        for (uint64_t offset = 0; offset < sourceSpace; offset += chunk) {
            const uint64_t length = std::min(chunk, sourceSpace - offset);
            auto copy = std::make_shared<CopyBlocksWorkItem>(data, offset, length);
            if (previous != InvalidWorkItemId && config.bufferedBlockCopy()) copy->addDependency(previous);
            previous = copy->getId();
            auto verify = std::make_shared<VerifyBlocksWorkItem>(data, offset, length);
            verify->addDependency(copy);
            batch.push_back(std::move(copy));
            batch.push_back(std::move(verify));
            if (batch.size() >= kBatch && !flush()) return refused();
        }
    } else if (sourceSpace >= config.getMinSplitSize()) {
        data->setCopyBlockCount(0); // nothing to copy
    } else {
        auto copy = std::make_shared<CopyBlocksWorkItem>(data, 0, sourceSpace);
        auto verify = std::make_shared<VerifyBlocksWorkItem>(data, 0, sourceSpace);
        verify->addDependency(copy);
        batch.push_back(std::move(copy));
        batch.push_back(std::move(verify));
    }
    for (const WorkItemPtr& item : batch) queued.push_back(item->getId());
    // The analyzer looks at the results of every range, not only the last one; a range
    // already completed is no longer waited for.
    auto analyzer = std::make_shared<VerifyAnalyzerWorkItem>(data);
    analyzer->addDependency(queued);
    batch.push_back(std::move(analyzer));
    data.reset();

    if (!workQueue_->put(batch)) return refused();
    return 0;
}

