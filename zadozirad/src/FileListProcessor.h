#pragma once

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/KdrError.h"
#include "zadozirad/src/WorkProducer.h"

class WorkItem;
using WorkItemPtr = std::shared_ptr<WorkItem>;

// Copies the specific-file set of the path filter with the directories above it, after a
// scan of the target that removes everything outside the set.
class FileListProcessor : public WorkProducer {
public:
    using WorkItemIds = std::vector<uint64_t>;

    FileListProcessor(const boost::filesystem::path& source, const boost::filesystem::path& target,
                      WorkQueuePtr workQueue);

    int run() override;

    KdrError processDir(const boost::filesystem::path& dir, const WorkItemIds& dependencies,
                        WorkItemIds& workItemIds, bool create) const;
    KdrError processFile(const boost::filesystem::path& filename, const WorkItemIds& dependencies,
                         WorkItemIds& workItemIds) const;
    KdrError analyze(std::vector<WorkItemPtr>& workItems, const boost::filesystem::path& source,
                     const boost::filesystem::path& target, int flags) const;
    void DeleteScannerProc(bool bAllowDelete);

    static boost::filesystem::path target2source(const boost::filesystem::path& target);

private:
    const boost::filesystem::path source_;
    const boost::filesystem::path target_;
    WorkQueuePtr workQueue_;
};
