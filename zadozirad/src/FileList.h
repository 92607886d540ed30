#pragma once
// The execution engine of one copy run: I/O worker threads draining the run's work queue,
// the producer on a thread of its own, and the onboarding time limit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkQueue.h"

class WorkProducer;

class FileList {
public:
    FileList();
    ~FileList();
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    int run();
    void close();

    void ProducerThreadProc();
    void WorkerThreadProc();
    void logWorkItemDetails(const WorkItemPtr& item);

private:
    uint16_t thread_count_;
    std::shared_ptr<WorkQueue> workQueue_;
    std::vector<std::shared_ptr<std::thread>> threads_;
    std::shared_ptr<WorkProducer> work_producer_;
    std::mutex done_mutex_;
    std::condition_variable done_cond_;
    bool producer_finished_ = false;
    int32_t producer_ret_ = 0;
    std::atomic<int32_t> worker_ret_{0};
};
