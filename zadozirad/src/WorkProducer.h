#pragma once

#include <atomic>
#include <memory>

class WorkQueue;
class WorkProducer;
using WorkQueuePtr = std::shared_ptr<WorkQueue>;
using WorkProducerPtr = std::shared_ptr<WorkProducer>;

// The one producer of a copy run: finds what has to change on the target and puts the work
// items on the run's queue while the I/O workers carry them out.
class WorkProducer {
public:
    virtual ~WorkProducer() = default;

    // 0 when every work item was queued, else an exit code; may also throw an engine
    // exception or a ShutdownException.
    virtual int run() = 0;

    // Asks a running run() to end early; any thread, any number of times.
    virtual void stop() { stop_.store(true, std::memory_order_seq_cst); }

    // The producer that fits the run's options: a change list, a file list, a block device
    // or a full scan, in that precedence.
    static WorkProducerPtr create(WorkQueuePtr workQueue);

protected:
    std::atomic<bool> stop_{false};
};
