/*
 * Copies one byte range of a file or device through a chain of pool tasks joined by queues. In a
 * plain copy a reader fills buffers and a writer stores them. In the low splash copy the reader
 * loads both source and target, and a comparer in between marks the pieces that need no write.
 * Used buffers go back through bufferQ_, so a slow writer holds the reader back. Reader and
 * comparer close the queue they feed once they are done, which tells the next stage that the range
 * has ended. submitWork starts the tasks, waits for them and rethrows the first failure.
 */
#include <cstring>
#include <list>
#include <random>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/ThreadPool.h"
#include "zadozirad/src/CopyBlocks.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/unix/SC_Platform.h"

namespace {

[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__, __LINE__);
}

// A short read leaves no error number behind, so the message carries a text where throwFileOp
// passes an errno.
[[noreturn]] void throwShortRead(const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>("short read").init("read", p), __FILE__, __LINE__);
}

// A restore reads the backup copy, which nothing changes while it runs: a copy that ends
// before the range planned from its size is a failed read, not a file that shrank, or the
// restored file would keep zeros in place of its data.
[[noreturn]] void throwBackupCopyEnded(size_t req, const boost::filesystem::path& p, uint64_t pos) {
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Expected to read %B bytes of the backup copy %s at offset %Q",
            req, p, pos);
    throwShortRead(p);
}

[[noreturn]] void throwInternal(const std::string& text) {
    // errno is read first, because building the message may change it.
    int err = errno;
    throw SC_ExcT<SC_INTERNAL_ERROR>(SC_FormatT<SC_INTERNAL_ERROR>(err).init(text), __FILE__, __LINE__);
}

using CopyOpPtr = CopyBlocksImplThreadPool::CopyOpPtr;
using CopyOpQueue = CopyBlocksImplThreadPool::CopyOpQueue;

// Hands a buffer on exactly once: to the success queue when marked, else to the failure queue.
class CopyOpReturner {
public:
    CopyOpReturner(const CopyOpPtr& op, CopyOpQueue& success, CopyOpQueue& failure)
        : op_(op), successQueue_(success), failureQueue_(failure) {}
    // For a stage whose buffer goes the same way on success and on failure: the comparer passes it
    // to the writer, the writer back to bufferQ_.
    CopyOpReturner(const CopyOpPtr& op, CopyOpQueue& both) : CopyOpReturner(op, both, both) {}
    // Working in the destructor covers early returns and exceptions too. A buffer that was dropped
    // instead would still count in numBuffers_, and the reader could end up waiting for one that
    // never comes back.
    ~CopyOpReturner() {
        if (!op_) return;
        (bSuccess_ ? successQueue_ : failureQueue_).put(op_, 0);
    }
    CopyOpReturner(const CopyOpReturner&) = delete;
    CopyOpReturner& operator=(const CopyOpReturner&) = delete;
    void setSuccess() { bSuccess_ = true; }

private:
    // A reference of its own, so the task may reset its pointer before the handover, as the
    // comparer does.
    CopyOpPtr op_;
    CopyOpQueue& successQueue_;
    CopyOpQueue& failureQueue_;
    bool bSuccess_ = false;
};

// Closes a queue on every way out of the scope, exceptions included; a consumer blocked in take()
// would otherwise wait for a piece that never comes. It must be declared before a CopyOpReturner
// that feeds the same queue: locals are destroyed in reverse order, so the last buffer is put
// before the queue closes.
template <typename Q>
class BlockingQueueCloser {
public:
    explicit BlockingQueueCloser(Q& q) : q_(q) {}
    ~BlockingQueueCloser() { q_.close(); }
    BlockingQueueCloser(const BlockingQueueCloser&) = delete;
    BlockingQueueCloser& operator=(const BlockingQueueCloser&) = delete;

private:
    Q& q_;
};

// Guards the list of idle pools, which the copy objects of the process share.
std::mutex threadPoolsMutex_;
std::list<std::unique_ptr<ThreadPool>>& threadPools() {
    static auto* pools = new std::list<std::unique_ptr<ThreadPool>>();  // lives until the process ends
    return *pools;
}

// Compares the bytes with themselves shifted by one: if the first is 0 and each equals the next,
// all are 0. For 00 00 07 the first byte passes, then memcmp sees 00 00 against 00 07 and the
// result is false. The test for n == 0 also keeps n - 1 from wrapping.
bool allZero(const unsigned char* p, size_t n) {
    if (n == 0) return true;
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

// The second buffer takes the target's bytes for the comparison; in other copy styles it stays
// null and must not be touched.
CopyBlocksImplThreadPool::CopyOp::CopyOp(int style, size_t size, Buffer::BufferFlags flags)
    : buffer_(std::make_shared<Buffer>(size, flags)) {
    if (style == WorkItemData::LowSplashCopy) secondBuffer_ = std::make_shared<Buffer>(size, flags);
}

CopyBlocksImplThreadPool::CopyBlocksImplThreadPool(const WorkItemDataPtr& wid, uint64_t offset, uint64_t length)
    : CopyBlocksImpl(wid, offset, length),
      bufferQ_(QUEUE_TYPE::Bounded, QUEUE_CAPACITY),
      cmpQ_(QUEUE_TYPE::Bounded, QUEUE_CAPACITY),
      writerQ_(QUEUE_TYPE::Bounded, QUEUE_CAPACITY),
      threadPool_(getThreadPool()) {}

CopyBlocksImplThreadPool::~CopyBlocksImplThreadPool() { returnThreadPool(std::move(threadPool_)); }

// Takes an idle pool or, if there is none, makes a new one. A pool leaves the list while it is in
// use, so two copy objects never share one.
std::unique_ptr<ThreadPool> CopyBlocksImplThreadPool::getThreadPool() {
    std::lock_guard<std::mutex> g(threadPoolsMutex_);
    auto& pools = threadPools();
    if (!pools.empty()) {
        std::unique_ptr<ThreadPool> p = std::move(pools.front());
        pools.pop_front();
        return p;
    }
    return std::unique_ptr<ThreadPool>(new ThreadPool(
        POOL_THREADS, QUEUE_TYPE::Unbounded, 0, [] { CifsAuthenticate::impersonateNetworkService(); }, {}));
}

void CopyBlocksImplThreadPool::returnThreadPool(std::unique_ptr<ThreadPool> threadPool) {
    if (!threadPool) return;
    // The pool is emptied and reopened before it enters the list, so its next user finds it ready
    // for work. This happens outside the lock because it waits for the workers, and other copies
    // should not wait with it.
    threadPool->close();
    threadPool->reset();  // waits until every worker has parked, reopens, waits until they resumed
    std::lock_guard<std::mutex> g(threadPoolsMutex_);
    threadPools().push_back(std::move(threadPool));
}

size_t CopyBlocksImplThreadPool::idlePoolCount() {
    std::lock_guard<std::mutex> g(threadPoolsMutex_);
    return threadPools().size();
}

// Picks the byte count at which a test hook fires, from 1 to length. A length of 0 gives 1, since
// a distribution whose lower bound exceeds its upper bound is undefined.
uint64_t CopyBlocksImplThreadPool::getRandomNumber(uint64_t length) {
    std::random_device rd("default");
    std::mt19937 engine(rd());
    std::uniform_int_distribution<uint64_t> dist(1, length ? length : 1);
    return dist(engine);
}

// Gets a buffer for the reader: a recycled one if possible, a new one while fewer than QUEUE_DEPTH
// exist, else it waits until a stage returns one. That wait bounds the memory of a copy. An empty
// result means that another task failed and closed the queues; the reader then just leaves, as
// submitWork already holds the cause.
CopyOpPtr CopyBlocksImplThreadPool::bufferQueueAllocateTake() {
    CopyOpPtr op;
    if (numBuffers_ >= QUEUE_DEPTH) {
        if (!bufferQ_.take(op)) {
            if (bufferQ_.tookError()) return CopyOpPtr();
            throwInternal("bufferQ is closed when it shouldn't be (take)");
        }
    } else {
        TAKE_RESULT r = bufferQ_.tryTake(op);
        if (r == TAKE_RESULT::Closed) {
            if (bufferQ_.tookError()) return CopyOpPtr();
            throwInternal("bufferQ is closed when it shouldn't be (tryTake)");
        }
        // The queue is open but has nothing to give, so the set of buffers grows by one.
        if (r != TAKE_RESULT::Success) {
            op = std::make_shared<CopyOp>(data_->getCopyStyle(), BUFFER_SIZE, Buffer::Aligned4096);
            ++numBuffers_;
        }
    }
    // A recycled buffer still has the marks of its last piece. The stages only ever set skipWrite_
    // to true, so they depend on this call to start from a fresh state.
    op->clear();
    return op;
}

// Runs the stages of one copy and returns only when each task that was submitted has ended,
// because the tasks use this object's queues and statistics. Only then is a failure rethrown.
void CopyBlocksImplThreadPool::submitWork(std::vector<std::function<void()>>& work_items) {
    FutureQueue<void> futures;
    size_t submitted = 0;
    std::exception_ptr kept;
    // Keeps the first exception, since later ones may be mere results of the shutdown. Closing the
    // three queues with an error wakes stages that wait in take(); otherwise the loop below could
    // wait for them forever.
    auto fail = [&](std::exception_ptr e) {
        if (!kept) {
            kept = e;
            bufferQ_.closeWithError();
            cmpQ_.closeWithError();
            writerQ_.closeWithError();
        }
    };
    for (auto& f : work_items) {
        try {
            threadPool_->submit(0, futures, f);
            ++submitted;
        } catch (...) {
            fail(std::current_exception());
        }
    }
    for (size_t i = 0; i < submitted; ++i) {
        try {
            if (!futures.take()) throwInternal("copyBytes: FutureQueue take failed when it shouldn't have");
        } catch (...) {
            fail(std::current_exception());
        }
    }
    if (kept) std::rethrow_exception(kept);
}

void CopyBlocksImplThreadPool::copyBytes(const FilePtr& source, const FilePtr& target, uint64_t offset,
                                         uint64_t length, bool updateExaminedBytes) {
    const std::string pretty = WorkItem::prettyFile(data_->source());
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Copying %s, byte range %Q - %Q", pretty, offset,
            offset + length);
    // The reader of an earlier range closed this queue, so it is reopened before the tasks start.
    // bufferQ_ is left alone: a copy that succeeds does not close it, and it holds the buffers to
    // reuse.
    writerQ_.reset();
    std::vector<std::function<void()>> work{
        [=] { writeBytes_Impl(target, offset, length); },
        [=] { readBytes_Impl(source, offset, length, updateExaminedBytes); }};
    submitWork(work);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Completed copying %s, byte range %Q - %Q", pretty, offset,
            offset + length);
}

void CopyBlocksImplThreadPool::readBytes_Impl(const FilePtr& source, uint64_t offset, uint64_t length,
                                              bool updateExaminedBytes) {
    // Declared first, so it is destroyed after the guard of the last piece.
    BlockingQueueCloser<CopyOpQueue> closer(writerQ_);
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    source->seek(offset);
    const bool blockDevice = config.blockDeviceCopy();
    const bool simulateEOF = config.simulateEOFRead();
    const bool hook = config.forceExceptionSourceRead();
    // A skipped piece leaves the target's bytes as they are, so this gives a right copy only where
    // the target already reads as zeros.
    const bool zeroDetect = blockDevice && config.zeroCopyTarget();
    const uint64_t throwAt = hook ? getRandomNumber(length) : 0;
    if (length == 0) return;
    uint64_t remaining = length;
    while (remaining != 0) {
        // Position of this piece in the source. With offset 4096, length 10000 and 1808 bytes left
        // it is 4096 + 10000 - 1808 = 12288.
        const uint64_t pos = offset + length - remaining;
        // Requests are whole multiples of 4096, so the last one may reach past the range: with
        // 5000 bytes left and a larger BUFFER_SIZE, 8192 are asked for.
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(BUFFER_SIZE, remaining)));
        CopyOpPtr op = bufferQueueAllocateTake();
        if (!op) return;
        CopyOpReturner guard(op, writerQ_, bufferQ_);
        // throwAt lies between 1 and length, so the hook fires at the latest on the last piece,
        // where remaining has dropped far enough, unless the range ends early.
        if (hook && throwAt >= remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "%s: throwing exception per specified test hook (bytes remaining: %d throw bytes: %d)\n",
                    "readBytes_Impl", remaining, throwAt);
            throwFileOp(errno, "TestHookForceExceptionSourceRead", source->name());
        }
        if (!source->read(op->buffer_->data(), req, op->bytesRead_, stats_.readSourceTiming())) {
            // The error is taken before handleReadError runs, so that call cannot change what is
            // reported.
            LastError error;
            handleReadError(error, pos, req);
            throwFileOp(error.error(), msg("read", req, pos), source->name());
        }
        if (simulateEOF) op->bytesRead_ = 0;
        bool last = false;
        if (op->bytesRead_ == 0) {
            if (!blockDevice && !data_->useVirtual()) {
                if (config.isRestore()) throwBackupCopyEnded(req, source->name(), pos);
                // An ordinary file that ends at a piece boundary ends the range without an error;
                // the writer stores what is already queued and stops.
                return;  // the guard recycles the buffer
            }
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but read EOF from %s at offset %Q", req, source->name(), pos);
            throw ShutdownException(64);
        }
        // The last piece of a device whose size is not a multiple of 4096 ends inside its request.
        if (blockDevice && op->bytesRead_ != req && op->bytesRead_ < remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q\n", req, op->bytesRead_,
                    source->name(), pos);
            throwShortRead(source->name());
        }
        if (!blockDevice && op->bytesRead_ != req && op->bytesRead_ < remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q", req, op->bytesRead_,
                    source->name(), pos);
            // A snapshot or a backup copy must not shrink, so a short read there is a failure. A
            // live file may: the change is recorded and this piece becomes the last.
            if (config.isSnapshot() || config.isRestore()) throwShortRead(source->name());
            data_->setFileSizeChanged();
            last = true;
        }
        // A range that ends inside a block of a file that goes on read bytes of the next
        // range as well: the writer writes (and counts) the range's own.
        if (op->bytesRead_ > remaining) op->bytesRead_ = static_cast<size_t>(remaining);
        if (updateExaminedBytes) stats_.bytes_examined_.fetch_add(op->bytesRead_);
        if (zeroDetect && allZero(op->buffer_->data(), op->bytesRead_)) op->skipWrite_ = true;
        guard.setSuccess();
        // When bytesRead_ covers the rest, remaining becomes 0 directly, so the unsigned
        // subtraction cannot wrap.
        remaining = (last || op->bytesRead_ >= remaining) ? 0 : remaining - op->bytesRead_;
    }
}

// Takes pieces in the order the reader queued them and writes them one after another from offset.
// The position is carried only by the running sum, so a piece left out or out of order would shift
// all that follow.
void CopyBlocksImplThreadPool::writeBytes_Impl(const FilePtr& target, uint64_t offset, uint64_t length) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    const bool blockDevice = config.blockDeviceCopy();
    const bool hook = config.forceExceptionTargetWrite();
    uint64_t copied = 0;
    const uint64_t throwAt = hook ? getRandomNumber(length) : 0;
    target->seek(offset);
    uint64_t pos = offset;
    auto fire = [&] {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "%s: throwing exception per specified test hook (bytes copied: %d throw bytes: %d)\n",
                "writeBytes_Impl", copied, throwAt);
        throwFileOp(errno, "TestHookForceExceptionTargetWrite", target->name());
    };
    for (;;) {
        // copied starts at 0 and throwAt is at least 1, so the hook cannot fire before something
        // was written.
        if (hook && copied >= throwAt) fire();
        CopyOpPtr op;
        if (!writerQ_.take(op)) {
            // The queue ended below the threshold, for instance because skipped pieces do not add
            // to copied. The hook fires anyway, so a test that asks for the failure gets it.
            if (hook) fire();
            return;
        }
        CopyOpReturner guard(op, bufferQ_);
        size_t len = op->bytesRead_;
        // Files are written in whole 4096-byte blocks, so a last piece of 5000 bytes is written as
        // 8192. The low splash reader allows for this padding when it compares lengths.
        if (!blockDevice) len = static_cast<size_t>(roundUp4096(len));
        if (!op->skipWrite_) {
            handleVhdxBlockAllocation(target, pos, op->buffer_->data(), len);
            if (!target->write(op->buffer_->data(), len, stats_.writeTargetTiming()))
                throwFileOp(errno, msg("write", len, pos), target->name());
            // Counted after the write succeeded, and without the padding: 5000 for the piece
            // written as 8192.
            data_->addBytesCopied(op->bytesRead_);
            stats_.bytes_copied_.fetch_add(op->bytesRead_);
            copied += op->bytesRead_;
        } else {
            // Moves the target past the skipped piece, so the next write still lands at pos.
            target->advance(len);
            stats_.bytes_ignored_.fetch_add(len);
        }
        pos += len;
    }
}

void CopyBlocksImplThreadPool::copyBytesLowSplash(const FilePtr& source, const FilePtr& target, uint64_t offset,
                                                  uint64_t length) {
    const std::string pretty = WorkItem::prettyFile(data_->source());
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Copying %s, byte range %Q - %Q", pretty, offset,
            offset + length);
    // Both queues were closed by the stages of an earlier range and must be open before any task
    // takes from them.
    cmpQ_.reset();
    writerQ_.reset();
    std::vector<std::function<void()>> work{[=] { cmpBytesLowSplash_Impl(source, target); },
                                            [=] { writeBytes_Impl(target, offset, length); },
                                            [=] { readBytesLowSplash_Impl(source, offset, length); }};
    submitWork(work);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Completed copying %s, byte range %Q - %Q", pretty, offset,
            offset + length);
}

// Reads the same piece from source and target at the same time and queues the pair for comparison.
// Most of the code decides what different lengths mean: an error for a device, snapshot or
// restore, a changed size or an ended target for a live file.
void CopyBlocksImplThreadPool::readBytesLowSplash_Impl(const FilePtr& source, uint64_t offset, uint64_t length) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    FileProxy reader = data_->getTargetRead();
    // The reader may still be open from before, in which case it is only repositioned.
    if (!reader->isOpen() &&
        !reader->open(File::Read, File::OpenExisting, WorkItem::getOpenFlags(data_->getSourceMetadata()), IOTimer()))
        throwFileOp(errno, "target::open(Read, OpenExisting)", reader->name());
    BlockingQueueCloser<CopyOpQueue> closer(cmpQ_);
    source->seek(offset);
    reader->seek(offset);
    const bool blockDevice = config.blockDeviceCopy();
    const bool simulateEOF = config.simulateEOFRead();
    const bool srcHook = config.forceExceptionSourceRead();
    const bool tgtHook = config.forceExceptionTargetRead();
    const uint64_t throwAt = (srcHook || tgtHook) ? getRandomNumber(length) : 0;
    if (length == 0) return;
    // Set once the target ends inside a piece it should hold: it holds nothing past that,
    // so the rest of the range is written, not compared.
    bool targetEnded = false;
    uint64_t remaining = length;
    while (remaining != 0) {
        const uint64_t pos = offset + length - remaining;
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(BUFFER_SIZE, remaining)));
        if (tgtHook && throwAt >= remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "%s: throwing exception per specified test hook (bytes remaining: %d throw bytes: %d)\n",
                    "readBytesLowSplash_Impl", remaining, throwAt);
            throwFileOp(errno, "TestHookForceExceptionTargetRead", source->name());
        }
        CopyOpPtr op = bufferQueueAllocateTake();
        if (!op) return;
        CopyOpReturner guard(op, cmpQ_, bufferQ_);
        // The source read runs as its own task and uses only copies of the reader's state.
        const uint64_t rem = remaining;
        unsigned char* srcBuf = op->buffer_->data();
        size_t* srcCount = &op->bytesRead_;
        statistics& stats = stats_;
        // This needs a worker beyond the three that run reader, comparer and writer. The reader
        // waits for the task below, so a pool without a fourth thread would stall here.
        Future<void> sourceRead = threadPool_->submit(0, [=, &stats] {
            if (srcHook && throwAt >= rem) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "%s: throwing exception per specified test hook (bytes remaining: %d throw bytes: %d)\n",
                        "operator()", rem, throwAt);
                throwFileOp(errno, "TestHookForceExceptionSourceRead", source->name());
            }
            if (!source->read(srcBuf, req, *srcCount, stats.readSourceTiming()))
                throwFileOp(errno, CopyBlocksStrategy::msg("read", req, pos), source->name());
        });
        size_t tgt = 0;
        // Once the target has ended it is not read again, and tgt stays 0.
        bool targetOk = targetEnded || reader->read(op->secondBuffer_->data(), req, tgt, stats_.readTargetTiming());
        // Saved before the join, which may change errno.
        int targetErr = errno;
        sourceRead.join();  // also before a target failure leaves: the task writes into op
        if (!targetOk) throwFileOp(targetErr, msg("read", req, pos), reader->name());
        if (simulateEOF) op->bytesRead_ = 0;
        const size_t src = op->bytesRead_;
        if (blockDevice && (src == 0 || (tgt == 0 && !targetEnded))) {
            if (src == 0)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read EOF from source %s at offset %Q\n", req, source->name(), pos);
            else
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read EOF from target %s at offset %Q\n", req, reader->name(), pos);
            throw ShutdownException(64);
        }
        // Only bytes of the range count: with 5000 left and 8192 requested, 5000 are enough and
        // 4999 are not.
        if (config.isRestore() && src < std::min<uint64_t>(req, remaining)) throwBackupCopyEnded(req, source->name(), pos);
        // Lengths agree if they are equal and not 0, or if the target only has the writer's
        // padding on top. With 5000 bytes left, src = 5000 and tgt = 8192 pass: the source gave
        // the whole rest, 5000 is no multiple of 4096, and 8192 is.
        bool accept = (src == tgt && src != 0) ||
                      (src == remaining && tgt > src && (src % 4096) != 0 && (tgt % 4096) == 0);
        // Neither side has more data, so nothing is left to write.
        if (targetEnded && src == 0) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unexpected EOF while reading %s at offset %Q",
                    source->name(), pos);
            data_->setFileSizeChanged();
            return;
        }
        // targetEnded is never set back, so it holds for the rest of the range.
        if (liveTargetEndsHere(src, tgt, targetEnded, WorkItem::prettyFile(source->name()), pos)) targetEnded = true;
        if (!accept && !targetEnded) {
            if (config.isSnapshot()) {
                char text[512];
                strings::format(text, sizeof text, "bytes read count mismatch at offset %d: %d != %d, %s", pos, src, tgt,
                                WorkItem::prettyFile(data_->source()));
                // A source that read short is a failed read, whatever the text holds.
                const int err = errno;
                throw SC_ExcT<SC_INTERNAL_ERROR>(SC_FormatT<SC_INTERNAL_ERROR>(err, 49).init(text), __FILE__,
                                                 __LINE__);
            }
            if (tgt == 0) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read %B bytes from %s at offset %Q", src, tgt,
                        WorkItem::prettyFile(source->name()), pos);
                data_->setFileSizeChanged();
                return;
            }
            if (src == 0) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unexpected EOF while reading %s at offset %Q",
                        source->name(), pos);
                data_->setFileSizeChanged();
                return;
            }
        }
        // A live source that ended inside this piece, before the range: the piece is the
        // last, as in a full copy. Reading on would take what the file holds later for
        // what follows here, and the writer would put it at another offset.
        const bool last = src < req && src < remaining;
        if (last) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q", req, src, source->name(), pos);
            data_->setFileSizeChanged();
        }
        // Only the range's own bytes are compared, and only those the target gave: past them
        // the buffer still holds an earlier piece.
        op->compareLength_ = static_cast<size_t>(std::min<uint64_t>(src, remaining));
        // With src = 8192 and tgt = 4096 the comparison would cover 4096 bytes the target never
        // gave. Marking the target as ended makes this piece and the later ones go to the writer
        // unseen.
        if (tgt < op->compareLength_) targetEnded = true;
        op->mustWrite_ = targetEnded;
        op->bytesRead_ = op->compareLength_;  // what the writer writes and counts
        stats_.bytes_examined_.fetch_add(op->compareLength_);
        guard.setSuccess();
        remaining = (last || src >= remaining) ? 0 : remaining - src;
    }
}

// Passes every piece on, equal or not, because the writer needs the skipped ones too in order to
// keep its position.
void CopyBlocksImplThreadPool::cmpBytesLowSplash_Impl(const FilePtr&, const FilePtr&) {
    BlockingQueueCloser<CopyOpQueue> closer(writerQ_);
    CopyOpPtr op;
    while (cmpQ_.take(op)) {
        CopyOpReturner guard(op, writerQ_);
        if (!op->mustWrite_ && std::memcmp(op->buffer_->data(), op->secondBuffer_->data(), op->compareLength_) == 0)
            op->skipWrite_ = true;
        // The guard still holds the buffer; this task's own pointer is dropped before the writer
        // can get it.
        op.reset();
    }
}
