#pragma once
// The unit of copy work. An item is complete when it is destroyed: its id is live from
// construction to destruction, and an item is ready when none of the ids it depends on
// is live.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class WorkItem;
class WorkItemData;
class ZadozIradConfig;
class FileMetadata;
struct statistics;

using WorkItemId_t = uint64_t;
using WorkItemPtr = std::shared_ptr<WorkItem>;
using WorkItemDataPtr = std::shared_ptr<WorkItemData>;

constexpr WorkItemId_t InvalidWorkItemId = ~static_cast<WorkItemId_t>(0);

class WorkItem {
public:
    WorkItem();
    explicit WorkItem(const WorkItemDataPtr& data);
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    virtual WorkItemId_t getId() const { return id_; }
    virtual bool isReady() const;
    virtual void addDependency(const WorkItemPtr& workItem);
    virtual void addDependency(WorkItemId_t id);
    virtual void addDependency(const std::vector<WorkItemId_t>& ids);
    virtual void run() = 0;
    virtual void complete() {}
    virtual ~WorkItem();
    virtual WorkItemDataPtr getWorkItemData() { return data_; }
    virtual void setWorkItemData(const WorkItemDataPtr& data) { data_ = data; }

    std::set<WorkItemId_t> getDependencies() const { return {dependencies_.begin(), dependencies_.end()}; }

    // The next item of the same file, waiting for this one alone: the worker that completes
    // this item runs it without a trip through the queue.
    void setSuccessor(const WorkItemPtr& next) { successor_ = next; }
    WorkItemPtr takeSuccessor() { return std::move(successor_); }
    WorkItem* lastInChain() {
        WorkItem* last = this;
        while (last->successor_) last = last->successor_.get();
        return last;
    }
    // Links items that form one chain (each waiting for the one before it and for
    // `common`) as successors; false, linking nothing, when they do not.
    static bool linkChain(const std::vector<WorkItemPtr>& items, const std::vector<WorkItemId_t>& common);

    static void waitUntilComplete(const std::set<WorkItemId_t>& workItemIds);
    static bool waitUntilAllComplete(std::atomic<bool>& stopWaiting);
    static void removeCompletedWorkItems(std::vector<WorkItemId_t>& workItemIds);
    static int getOpenFlags(const FileMetadata& md);
    static std::string prettyFile(const boost::filesystem::path& file);

    std::string prettySource() const;
    std::string prettyTarget() const;

    // The first dependency that is still live, or InvalidWorkItemId.
    WorkItemId_t blocker() const;
    static bool isLive(WorkItemId_t id);

protected:
    WorkItemDataPtr data_;
    ZadozIradConfig& config_;
    statistics& stats_;

private:
    WorkItemId_t id_;
    std::vector<WorkItemId_t> dependencies_;  // sorted, without repeats: one allocation, not one per id
    WorkItemPtr successor_;
};
