#pragma once
// The change analysis: for one source entry and its target counterpart, the ordered work
// items that bring the target in line, and the item that deletes a vanished target entry.

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/KdrError.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkQueue.h"

enum AnalyzeOp { NoChange = 0, Create = 1, MetadataChange = 2, ContentChange = 3, Delete = 4 };

class FileAnalyzer {
public:
    enum FLAGS {
        ForceCopy = 1,
        TargetDoesNotExist = 2,
        NoDirMetadataUpdate = 4,
        OnlyDirMetadataUpdate = 8,
        FileIsStream = 16,
        MarkDirOnboarded = 32,
    };

    using path = boost::filesystem::path;

    // `sourceFolder`, when given, is the source's folder held open, in which the source is the
    // entry `sourceLeaf` whose status was read through that descriptor: it is opened there.
    static KdrError analyze(std::vector<WorkItemPtr>& workItems, const path& source, const path& target,
                            FileMetadata& sourceMetadata, FileMetadata& targetMetadata, AnalyzeOp& analyzeOp,
                            int flags, int sourceFolder = -1, const char* sourceLeaf = nullptr);
    static KdrError analyze(std::vector<WorkItemPtr>& workItems, const path& source, const path& target,
                            AnalyzeOp& analyzeOp, int flags);
    // `analyzed`, when given, is called once for an entry analysed without failure: with the
    // entry's last step before its steps are queued, or with null when nothing is queued.
    using Analyzed = std::function<void(AnalyzeOp, const WorkItemPtr& last)>;
    static KdrError analyze(const WorkQueuePtr& workQueue, const std::vector<WorkItemId_t>& dependencies,
                            std::vector<WorkItemId_t>& workItemIds, const path& source, const path& target,
                            FileMetadata& sourceMetadata, FileMetadata& targetMetadata, AnalyzeOp& analyzeOp,
                            int flags, int sourceFolder = -1, const char* sourceLeaf = nullptr,
                            const Analyzed& analyzed = Analyzed());

    static void deleted(std::vector<WorkItemPtr>& workItems, const path& target);
    static bool deleted(const WorkQueuePtr& workQueue, std::vector<WorkItemId_t>& workItemIds, const path& target);
};
