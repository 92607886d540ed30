#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkProducer.h"

// Replays the change list written since the previous copy: removed and new start paths first,
// then every record of the list, then the files that failed on the previous run.
class ChangeListProcessor : public WorkProducer {
public:
    struct ChangeRecord {
        WorkItemData::ChangeType type = WorkItemData::UnknownChange;
        boost::filesystem::path source;
        FilePtr sourceFile;
        FileMetadata sourceMetadata;
        boost::filesystem::path target;
        boost::filesystem::path oldName;
        FilePtr targetFile;
        FileMetadata targetMetadata;
        bool isStream = false;
        std::string relativePath;
    };

    ChangeListProcessor(const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const boost::filesystem::path& changeFile, WorkQueuePtr workQueue, const std::string& rootpath);

    // 0 (also when stopped), 51 for a malformed change list, 46, -1 or a nested scan's result.
    int run() override;
    // Also ends the full scan running for a record or a new start path.
    void stop() override;

    // 0 resolved, -1 skipped, else a result code that ends the run.
    int createChangeRecord(ChangeRecord& record, char type, const boost::filesystem::path& filename) const;
    int enqueueWorkItems(ChangeRecord& record, uint64_t dependency, uint64_t& lastWorkItemId);
    int scanNewStartPaths();
    bool isSkippedFile(const boost::filesystem::path& p) const;
    void removeSkippedFile(const boost::filesystem::path& p);
    void updateExamined(const ChangeRecord& record) const;
    bool haveMatchingContent(const ChangeRecord& record) const;
    bool isNewStartPath(const boost::filesystem::path& p) const;

private:
    // Runs a nested scan that a stop reaches: 0 when stopped, else the scan's result.
    int runScan(WorkProducer& scan);

    // Ids of pending deletes of the path or of a directory above it.
    std::vector<uint64_t> deletesCovering(const boost::filesystem::path& target) const;
    // Ids of pending deletes of paths below the directory.
    std::vector<uint64_t> deletesBelow(const boost::filesystem::path& target) const;
    // A delete of the target path that waits for pending deletes above and below it.
    WorkItemPtr makeDelete(const boost::filesystem::path& target, unsigned flags);

    const boost::filesystem::path source_;
    const boost::filesystem::path target_;
    const boost::filesystem::path change_file_;
    WorkQueuePtr workQueue_;
    const boost::filesystem::path rootpath_;
    std::set<boost::filesystem::path> skippedFiles_;
    // Target paths deleted by this replay, with the id of their delete item: a later record of
    // the same path or of a path below it waits for it.
    std::map<std::string, uint64_t> deletes_;
    // Whether the last record enqueued ends with the update of the copy's metadata.
    bool lastSetsMetadata_ = false;
    std::mutex scanLock_;
    WorkProducer* scan_ = nullptr;  // the nested scan under way, under scanLock_
};

bool canOpenFile(const boost::filesystem::path& p, const FileMetadata& metadata);
boost::filesystem::path fixupColons(const boost::filesystem::path& p);
boost::filesystem::path fixupColonsWithDots(const boost::filesystem::path& p);
