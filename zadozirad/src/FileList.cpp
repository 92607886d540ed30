#include "zadozirad/src/FileList.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <typeinfo>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/Onboarding.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TestHook.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/WorkProducer.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"
#include "zadozirad/unix/SC_Platform.h"

namespace {

constexpr size_t kQueueCapacity = 200;
constexpr int kOnboardingTimeout = 100;

// A boolean one thread can wait for with a time limit.
class waitable_bool {
public:
    void set(bool value) {
        std::lock_guard<std::mutex> g(m_);
        bool_ = value;
        cv_.notify_all();
    }
    bool wait_for(uint64_t seconds) {
        const auto now = std::chrono::steady_clock::now();
        const auto set = [this] { return bool_; };
        std::unique_lock<std::mutex> g(m_);
        // The clock counts nanoseconds in 64 bits: a limit past its reach (about 292 years,
        // up to all bits set) is one the run always ends within, not a deadline already past.
        const auto reach =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
        if (seconds >= static_cast<uint64_t>(reach.count())) {
            cv_.wait(g, set);
            return true;
        }
        return cv_.wait_until(g, now + std::chrono::seconds(static_cast<int64_t>(seconds)), set);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool bool_ = false;
};

std::string typeName(const WorkItem& item) {
    const char* n = typeid(item).name();
    if (*n == '*') ++n;
    return n;
}

std::string firstLine(const char* s) {
    const char* nl = std::strchr(s, '\n');
    return nl ? std::string(s, nl) : std::string(s);
}

std::string normalizedText(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r += c;
    }
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

}  // namespace

FileList::FileList()
    : thread_count_(static_cast<uint16_t>(KeldoraSingleton<ZadozIradConfig>::ref().getIoThreadCount())),
      workQueue_(std::make_shared<WorkQueue>(kQueueCapacity)) {}

FileList::~FileList() { close(); }

int FileList::run() {
    ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    KeldoraSingleton<HardlinkMap>::free();

    waitable_bool finished;
    std::function<void()> timeoutAction = [this] {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Onboarding timeout reached, zadozirad is exiting");
        std::lock_guard<std::mutex> g(done_mutex_);
        worker_ret_.store(kOnboardingTimeout);
        if (work_producer_) work_producer_->stop();
        done_cond_.notify_all();
    };
    std::unique_ptr<std::thread> watchdog;
    auto stopWatchdog = [&] {
        if (watchdog) {
            finished.set(true);
            watchdog->join();
            watchdog.reset();
        }
    };

    try {
        if (config.isOnboarding()) {
            Onboarding& onboarding = KeldoraSingleton<Onboarding>::ref();
            if (!onboarding.test.getOnboardingTimeoutFilename().empty()) {
                onboarding.test.registerCallback(timeoutAction);
            } else if (config.getOnboardingTimeout() != 0) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "Onboarding job will end after %u seconds, skipping %u previously completed directories",
                        config.getOnboardingTimeout(), onboarding.wasDoneCount());
                const uint64_t limit = config.getOnboardingTimeout();
                watchdog.reset(new std::thread([&finished, timeoutAction, limit] {
                    if (!finished.wait_for(limit)) timeoutAction();
                }));
            }
        }

        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Allocating %u I/O threads", thread_count_);
        for (uint16_t i = 0; i < thread_count_; ++i)
            threads_.push_back(std::make_shared<std::thread>(&FileList::WorkerThreadProc, this));

        WorkProducerPtr producer = WorkProducer::create(workQueue_);
        {
            std::lock_guard<std::mutex> g(done_mutex_);
            work_producer_ = producer;
        }
        threads_.push_back(std::make_shared<std::thread>(&FileList::ProducerThreadProc, this));

        {
            std::unique_lock<std::mutex> g(done_mutex_);
            while (worker_ret_.load() == 0 && !producer_finished_) done_cond_.wait(g);
            if (worker_ret_.load() != 0) work_producer_->stop();
        }
        if (worker_ret_.load() != 0) {
            // The workers are stopping, so nothing queued will ever run: its items go now,
            // or a producer waiting for them (the first of a set of hard links) waits for ever.
            workQueue_->close();
            workQueue_->reset();
        }
        close();
    } catch (...) {
        stopWatchdog();
        throw;
    }
    stopWatchdog();

    const uint64_t total = workQueue_->getTotalTime();
    const uint64_t empty = workQueue_->getEmptyTime();
    const double percent = total ? 100.0 * static_cast<double>(empty) / static_cast<double>(total) : 0.0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Work queue was empty for %Q out of %Q seconds (%.1f%% of the time)\n",
            empty / 1000000, total / 1000000, percent);
    workQueue_.reset();

    if (worker_ret_.load() == kOnboardingTimeout) KeldoraSingleton<Onboarding>::ref().flush();
    return worker_ret_.load() != 0 ? worker_ret_.load() : producer_ret_;
}

void FileList::close() {
    if (workQueue_) workQueue_->close();
    for (auto& t : threads_) {
        if (t->joinable()) t->join();
    }
    if (!threads_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "All worker threads have finished\n");
        threads_.clear();
    }
}

void FileList::ProducerThreadProc() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Producer thread started\n");
    int result = -1;
    try {
        result = CifsAuthenticate::impersonateNetworkService();
        if (result != 0) throw ShutdownException(result);
        result = 46;
        result = work_producer_->run();
        if (result != 0 && worker_ret_.load() != kOnboardingTimeout)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "WorkProducer::run() failed: %d", result);
    } catch (const SC_Exc& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %t: WorkProducer::run() failed: %s\n", e.what());
    } catch (const IgnoredErrorException& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: WorkProducer::run() failed: %s\n", e.what());
        result = e.exitCode();
    } catch (const ShutdownException& e) {
        if (worker_ret_.load() != kOnboardingTimeout)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "WorkProducer::run() requested a shutdown with exit code %d",
                    e.exitCode());
        result = e.exitCode();
    } catch (const std::exception& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %t: WorkProducer::run() failed: %s\n", e.what());
        result = -1;
    } catch (...) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %t: WorkProducer::run() threw an unknown exception\n");
        result = -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Producer thread has completed\n");
    std::lock_guard<std::mutex> g(done_mutex_);
    producer_finished_ = true;
    producer_ret_ = result;
    done_cond_.notify_all();
}

void FileList::WorkerThreadProc() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Worker thread started\n");
    ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    int ret = CifsAuthenticate::impersonateNetworkService();

    auto failed = [&](const char* what, const WorkItemPtr& item) {
        if (worker_ret_.load() == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %t: Worker thread failed: %s\n", what);
            logWorkItemDetails(item);
        }
    };

    // An entry left behind by a passed-over failure keeps its folder out of the onboarding
    // checkpoint, so that the next onboarding run scans it again.
    auto passedOver = [&config](const WorkItemDataPtr& data) {
        if (config.isOnboarding() && data)
            KeldoraSingleton<Onboarding>::ref().entryFailed(onboardingKey(data->target().parent_path()));
    };

    WorkItemPtr next;  // made ready by the item just completed; run without the queue
    while (ret == 0) {
        const int current = worker_ret_.load();
        if (current != 0) {
            if (current == kOnboardingTimeout)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                        "Worker thread exiting because onboarding timeout has been reached");
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                        "%t: Worker thread exiting because another worker thread failed\n");
            break;
        }
        WorkItemPtr item = std::move(next);
        if (!item && !workQueue_->take(item)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Queue has been closed, worker thread exiting\n");
            break;
        }
        if (worker_ret_.load() != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                    "%t: Worker thread exiting because another worker thread failed\n");
            break;
        }
        WorkItemDataPtr data;
        bool done = false;
        try {
            data = item->getWorkItemData();
            if (data && data->shouldSkipWork()) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "Skipping a %s on %s due to an earlier failure on this file", typeName(*item),
                        config.isRestore() ? data->target() : data->source());
            } else {
                item->run();
                item->complete();
                done = true;
                if (data) data->itemDone(item->getId());
            }
        } catch (const ShutdownException& s) {
            failed(s.what(), item);
            if (s.exitCode() != 0) ret = s.exitCode();
        } catch (const SC_Exc& e) {
            bool handled = false;
            if (e.isDiskFull()) {
                if (worker_ret_.load() == 0)
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                            "Error: %s (%s,%d)\nDisk full detected, failing ZadozIrad job\n", e.what(), e.file(),
                            e.line());
                ret = 20;
                handled = true;
            }
            // A device is copied whole or not at all: a failed read of it leaves a hole in the
            // image, so it is never ignored like a failed file of a tree.
            if (!handled && !config.isSnapshot() && !config.blockDeviceCopy()) {
                const std::string fname = e.filename();
                const std::string target = config.targetPath().string();
                // A restore reads the backup copy, which does not change under it: a failed
                // read there leaves the restored file short, so it ends the run.
                const bool inSource = !config.isRestore() &&
                                      config.pathFilter().isSubDirOfSource(normalizedText(fname)) &&
                                      !pathStartsWith(fname, target);
                if (inSource || e.error() == ENAMETOOLONG) {
                    const std::string text = firstLine(e.what());
                    try {
                        KeldoraSingleton<LogIgnoreErrors>::ref().logError(e);
                        if (data) data->setSkipWork(e.error() == ENAMETOOLONG);
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring failure on %s: %s", fname, text);
                        passedOver(data);
                        handled = true;
                    } catch (const IgnoredErrorException&) {
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Fatal failure on %s : %s\n", fname, text);
                    } catch (const ShutdownException& s) {
                        if (s.exitCode() == 0) {
                            if (data) data->setSkipWork(e.error() == ENAMETOOLONG);
                            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring failure on %s: %s", fname, text);
                            passedOver(data);
                        } else {
                            failed(s.what(), item);
                            ret = s.exitCode();
                        }
                        handled = true;
                    } catch (const std::exception& other) {
                        failed(other.what(), item);
                        ret = -1;
                        handled = true;
                    }
                }
            }
            if (!handled && config.isRestore()) {
                LastError le(e.error());
                const std::string fname = e.filename();
                if (typeid(*item) == typeid(DeleteWorkItem)) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Ignoring failure to delete %s: %s", fname,
                            le.c_str());
                    if (data) data->setSkipWork(true);
                    handled = true;
                } else if (e.isSizingError()) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Ignoring failure to set the size of %s: %s",
                            fname, le.c_str());
                    if (data) data->setSkipWork(true);
                    handled = true;
                } else if (e.isOpenError()) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Ignoring failure to open %s: %s", fname,
                            le.c_str());
                    if (data) data->setSkipWork(true);
                    handled = true;
                } else if (e.isMetadataUpdateError()) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Ignoring failure to update metadata on %s: %s",
                            fname, le.c_str());
                    handled = true;
                }
            }
            if (!handled) {
                failed(e.what(), item);
                if (e.qrnError() != 0)
                    ret = e.qrnError();
                else if (e.isReadError())
                    ret = 49;
                else if (e.isWriteError())
                    ret = 29;
                else if (e.isSubDirectoryLimit())
                    ret = 67;
                else
                    ret = -1;
            }
        } catch (const std::exception& e) {
            failed(e.what(), item);
            ret = -1;
        } catch (...) {
            if (worker_ret_.load() == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %t: Worker thread failed with an unknown exception\n");
                logWorkItemDetails(item);
            }
            ret = -1;
        }
        // Marked before the item completes, so that the entry's later steps see it.
        if (!done && data) data->setEntryFailed();
        // The run's code is the first failure's, told before the item completes: what its
        // failure makes ready (its folder's metadata update) must not run and fail with a
        // code of its own that another worker would tell first.
        if (ret != 0) {
            int none = 0;
            worker_ret_.compare_exchange_strong(none, ret);
        }
        data.reset();
        // Completing the item may make entries ready: the next take scans for them and
        // wakes another taker when it finds more than one.
        next = workQueue_->finished(std::move(item));
    }
    // A successor left by a failed item completes now, before the others are woken to see it.
    next.reset();
    TestHook::doHook(TestHook::WorkerLeaving, FilePtr(), static_cast<uint64_t>(static_cast<int64_t>(ret)));

    std::lock_guard<std::mutex> g(done_mutex_);
    if (worker_ret_.load() == 0 && ret != 0) worker_ret_.store(ret);
    done_cond_.notify_all();
    if (workQueue_) workQueue_->notifyAll();
}

void FileList::logWorkItemDetails(const WorkItemPtr& item) {
    KeldoraLogger& log = KeldoraSingleton<KeldoraLogger>::ref();
    WorkItemDataPtr data = item->getWorkItemData();
    if (data && log.isLogEnabled(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                " WorkItemData:\n  source: %s\n   metadata: %s\n  target: %s\n   existed: %s\n   metadata: %s\n",
                data->source(), data->getSourceMetadata().toString(), data->target(), data->didTargetExist(),
                data->getTargetMetadata().toString());
    }
    if (!log.isLogEnabled(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "  WorkItemId %q is a %s", item->getId(), typeName(*item));
        return;
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "  WorkItem %q (%s) depended on:", item->getId(),
            typeName(*item));
    std::string line;
    for (WorkItemId_t id : item->getDependencies()) {
        if (!line.empty()) line += ", ";
        line += std::to_string(id);
        if (line.size() > 80) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "    %s", line);
            line.clear();
        }
    }
    if (!line.empty()) KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "    %s", line);
}
