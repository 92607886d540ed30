#include "zadozirad/src/WorkItem.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"
#include "zadozirad/src/SpinMutex.h"

namespace {

// The ids of all live items of the process. Waiters are counted so that construction and
// destruction notify only when somebody waits.
struct LiveItems {
    SpinMutex lock;
    SpinCondition changed;
    std::unordered_set<WorkItemId_t> ids;
    unsigned waiters = 0;

    void notifyLocked() {
        if (waiters != 0) changed.notify_all();
    }
};

LiveItems& live() {
    static LiveItems* l = new LiveItems();  // never destroyed: items may outlive statics
    return *l;
}

std::atomic<uint64_t> nextWorkItemId_{0};

}  // namespace

WorkItem::WorkItem() : WorkItem(WorkItemDataPtr()) {}

WorkItem::WorkItem(const WorkItemDataPtr& data)
    : data_(data),
      config_(KeldoraSingleton<ZadozIradConfig>::ref()),
      stats_(config_.stats()),
      id_(nextWorkItemId_.fetch_add(1) + 1) {
    LiveItems& l = live();
    std::lock_guard<SpinMutex> g(l.lock);
    l.ids.insert(id_);
    l.notifyLocked();
}

WorkItem::~WorkItem() {
    data_.reset();  // the file's state (and its handles) goes before the item counts as complete
    LiveItems& l = live();
    std::lock_guard<SpinMutex> g(l.lock);
    l.ids.erase(id_);
    l.notifyLocked();
}

WorkItemId_t WorkItem::blockerLocked() const {
    const auto& ids = live().ids;
    for (WorkItemId_t d : dependencies_) {
        if (d == InvalidWorkItemId) continue;
        if (ids.count(d) != 0) return d;
    }
    return InvalidWorkItemId;
}

bool WorkItem::readyLocked() const { return blockerLocked() == InvalidWorkItemId; }

bool WorkItem::isReady() const {
    std::lock_guard<SpinMutex> g(live().lock);
    return readyLocked();
}

WorkItem::ReadinessScan::ReadinessScan() { live().lock.lock(); }
WorkItem::ReadinessScan::~ReadinessScan() { live().lock.unlock(); }
bool WorkItem::ReadinessScan::isReady(const WorkItem& item) const { return item.readyLocked(); }
WorkItemId_t WorkItem::ReadinessScan::blocker(const WorkItem& item) const { return item.blockerLocked(); }
bool WorkItem::ReadinessScan::isLive(WorkItemId_t id) const { return live().ids.count(id) != 0; }

void WorkItem::addDependency(const WorkItemPtr& workItem) { dependencies_.insert(workItem->getId()); }

void WorkItem::addDependency(WorkItemId_t id) { dependencies_.insert(id); }

void WorkItem::addDependency(const std::vector<WorkItemId_t>& ids) { dependencies_.insert(ids.begin(), ids.end()); }

bool WorkItem::linkChain(const std::vector<WorkItemPtr>& items, const std::vector<WorkItemId_t>& common) {
    if (items.size() < 2) return false;
    std::vector<WorkItemId_t> sorted(common);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < items.size(); ++i) {
        const WorkItemId_t before = items[i - 1]->getId();
        const std::set<WorkItemId_t>& deps = items[i]->dependencies_;
        if (deps.count(before) == 0) return false;
        for (WorkItemId_t d : deps)
            if (d != before && d != InvalidWorkItemId && !std::binary_search(sorted.begin(), sorted.end(), d))
                return false;
    }
    for (size_t i = items.size() - 1; i > 0; --i) items[i - 1]->setSuccessor(items[i]);
    return true;
}

void WorkItem::waitUntilComplete(const std::set<WorkItemId_t>& workItemIds) {
    if (workItemIds.empty()) return;
    WorkQueue::wakeDeferred();  // the items waited for may be the ones held back
    LiveItems& l = live();
    std::unique_lock<SpinMutex> g(l.lock);
    for (;;) {
        bool any = false;
        for (WorkItemId_t id : workItemIds) {
            if (l.ids.count(id) != 0) {
                any = true;
                break;
            }
        }
        if (!any) return;
        ++l.waiters;
        l.changed.wait_for(g, std::chrono::milliseconds(50));
        --l.waiters;
    }
}

bool WorkItem::waitUntilAllComplete(std::atomic<bool>& stopWaiting) {
    WorkQueue::wakeDeferred();
    LiveItems& l = live();
    std::unique_lock<SpinMutex> g(l.lock);
    if (l.ids.empty()) return true;
    for (;;) {
        if (stopWaiting.load()) return false;
        ++l.waiters;
        l.changed.wait_for(g, std::chrono::seconds(2));
        --l.waiters;
        if (l.ids.empty()) return true;
    }
}

void WorkItem::removeCompletedWorkItems(std::vector<WorkItemId_t>& workItemIds) {
    std::vector<WorkItemId_t> result;
    result.reserve(workItemIds.size());
    {
        LiveItems& l = live();
        std::lock_guard<SpinMutex> g(l.lock);
        for (WorkItemId_t id : workItemIds)
            if (l.ids.count(id) != 0) result.push_back(id);
    }
    workItemIds.swap(result);
}

int WorkItem::getOpenFlags(const FileMetadata& md) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    int flags = md.getOpenFlags();
    if (config.blockDeviceCopy() && !config.bufferedBlockCopy()) flags |= File::NoBuffering;
    if (md.fileType == FileMetadata::TypeFile && md.size >= config.getDirectIoThreshold()) flags |= File::NoBuffering;
    return flags;
}

std::string WorkItem::prettyFile(const boost::filesystem::path& file) {
    std::string s = KeldoraSingleton<ZadozIradConfig>::ref().pathFilter().normalize_path(file).string();
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (s.size() >= 2 && sep(s[0]) && !sep(s[1])) s.erase(0, 1);
    return s;
}

std::string WorkItem::prettySource() const { return prettyFile(data_->source()); }

std::string WorkItem::prettyTarget() const { return prettyFile(data_->target()); }
