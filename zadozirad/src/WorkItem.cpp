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

// The ids of all live items of the process, one bit each: ids are handed out in order, so
// a page of bits covers a run of them, and the bits are read and changed without a lock
// (every item of every file passes here several times, from every thread). Waiters are
// counted so that destruction wakes them only when somebody waits.
class LiveItems {
public:
    void insert(WorkItemId_t id) {
        if (id >= kLimit) {
            std::lock_guard<SpinMutex> g(overflowLock_);
            overflow_.insert(id);
        } else {
            word(id, true)->fetch_or(bit(id));
        }
        count_.fetch_add(1);
    }
    void erase(WorkItemId_t id) {
        if (id >= kLimit) {
            std::lock_guard<SpinMutex> g(overflowLock_);
            overflow_.erase(id);
        } else {
            word(id, false)->fetch_and(~bit(id));
        }
        count_.fetch_sub(1);
        if (waiters_.load() != 0) {
            std::lock_guard<SpinMutex> g(waitLock_);
            changed_.notify_all();
        }
    }
    bool contains(WorkItemId_t id) {
        if (id >= kLimit) {
            std::lock_guard<SpinMutex> g(overflowLock_);
            return overflow_.count(id) != 0;
        }
        const std::atomic<uint64_t>* w = word(id, false);
        return w && (w->load() & bit(id)) != 0;
    }
    bool empty() const { return count_.load() == 0; }

    // Waits until `done()` holds or `stop()` does, checking again at least every `step`.
    template <class Done, class Stop>
    bool waitFor(Done done, Stop stop, std::chrono::milliseconds step) {
        std::unique_lock<SpinMutex> g(waitLock_);
        waiters_.fetch_add(1);
        bool ok;
        for (;;) {
            if ((ok = done()) || stop()) break;
            changed_.wait_for(g, step);
        }
        waiters_.fetch_sub(1);
        return ok;
    }

private:
    static constexpr unsigned kPageShift = 16;                       // ids per page
    static constexpr size_t kPages = size_t(1) << 16;                 // pages of the bitmap
    static constexpr WorkItemId_t kLimit = WorkItemId_t(kPages) << kPageShift;
    struct Page {
        std::atomic<uint64_t> words[(size_t(1) << kPageShift) / 64] = {};
    };

    static uint64_t bit(WorkItemId_t id) { return uint64_t(1) << (id % 64); }
    std::atomic<uint64_t>* word(WorkItemId_t id, bool create) {
        std::atomic<Page*>& slot = pages_[id >> kPageShift];
        Page* page = slot.load(std::memory_order_acquire);
        if (!page) {
            if (!create) return nullptr;  // never handed out: not live
            Page* fresh = new Page();
            if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel))
                page = fresh;
            else
                delete fresh;
        }
        return &page->words[(id & ((WorkItemId_t(1) << kPageShift) - 1)) / 64];
    }

    // Zero-initialised static storage: null, and out of the resident set, where no ids live.
    static std::atomic<Page*> pages_[kPages];
    std::atomic<size_t> count_{0};
    std::atomic<unsigned> waiters_{0};
    SpinMutex waitLock_;
    SpinCondition changed_;
    SpinMutex overflowLock_;
    std::unordered_set<WorkItemId_t> overflow_;
};

std::atomic<LiveItems::Page*> LiveItems::pages_[LiveItems::kPages];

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
    live().insert(id_);
}

WorkItem::~WorkItem() {
    data_.reset();  // the file's state (and its handles) goes before the item counts as complete
    live().erase(id_);
    WorkQueue::itemCompleted();
}

WorkItemId_t WorkItem::blocker() const {
    LiveItems& l = live();
    for (WorkItemId_t d : dependencies_) {
        if (d == InvalidWorkItemId) continue;
        if (l.contains(d)) return d;
    }
    return InvalidWorkItemId;
}

bool WorkItem::isReady() const { return blocker() == InvalidWorkItemId; }

bool WorkItem::isLive(WorkItemId_t id) { return live().contains(id); }

void WorkItem::addDependency(const WorkItemPtr& workItem) { addDependency(workItem->getId()); }

void WorkItem::addDependency(WorkItemId_t id) {
    // Ids are handed out in order, so a new one mostly goes at the end. An item mostly
    // waits for its predecessor and its folder: room for a few at the first one.
    if (dependencies_.empty() || dependencies_.back() < id) {
        if (dependencies_.capacity() == 0) dependencies_.reserve(4);
        dependencies_.push_back(id);
        return;
    }
    auto at = std::lower_bound(dependencies_.begin(), dependencies_.end(), id);
    if (*at != id) dependencies_.insert(at, id);
}

void WorkItem::addDependency(const std::vector<WorkItemId_t>& ids) {
    if (ids.empty()) return;
    const size_t before = dependencies_.size();
    if (dependencies_.capacity() == 0) dependencies_.reserve(std::max<size_t>(4, ids.size()));
    dependencies_.insert(dependencies_.end(), ids.begin(), ids.end());
    if (!std::is_sorted(dependencies_.begin() + static_cast<std::ptrdiff_t>(before), dependencies_.end()) ||
        (before != 0 && dependencies_[before - 1] >= dependencies_[before])) {
        std::sort(dependencies_.begin(), dependencies_.end());
    }
    dependencies_.erase(std::unique(dependencies_.begin(), dependencies_.end()), dependencies_.end());
}

bool WorkItem::linkChain(const std::vector<WorkItemPtr>& items, const std::vector<WorkItemId_t>& common) {
    if (items.size() < 2) return false;
    std::vector<WorkItemId_t> copy;
    const std::vector<WorkItemId_t>* sortedCommon = &common;
    if (!std::is_sorted(common.begin(), common.end())) {
        copy = common;
        std::sort(copy.begin(), copy.end());
        sortedCommon = &copy;
    }
    const std::vector<WorkItemId_t>& sorted = *sortedCommon;
    for (size_t i = 1; i < items.size(); ++i) {
        const WorkItemId_t before = items[i - 1]->getId();
        const std::vector<WorkItemId_t>& deps = items[i]->dependencies_;
        if (!std::binary_search(deps.begin(), deps.end(), before)) return false;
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
    l.waitFor(
        [&] {
            for (WorkItemId_t id : workItemIds)
                if (l.contains(id)) return false;
            return true;
        },
        // Once the queue is closed no worker runs the items waited for: the caller's next
        // put is refused and says so.
        [] { return WorkQueue::deferringQueueClosed(); }, std::chrono::milliseconds(50));
}

bool WorkItem::waitUntilAllComplete(std::atomic<bool>& stopWaiting) {
    WorkQueue::wakeDeferred();
    LiveItems& l = live();
    if (l.empty()) return true;
    return l.waitFor([&] { return l.empty(); }, [&] { return stopWaiting.load(); }, std::chrono::seconds(2));
}

void WorkItem::removeCompletedWorkItems(std::vector<WorkItemId_t>& workItemIds) {
    LiveItems& l = live();
    workItemIds.erase(std::remove_if(workItemIds.begin(), workItemIds.end(),
                                     [&](WorkItemId_t id) { return !l.contains(id); }),
                      workItemIds.end());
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
