#pragma once
// Block-copy strategies: move the bytes of one range of one file or device from a source
// handle to a target handle, in full, writing only differing pieces, or over changed extents.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qrn/common/utils/BlockingQueue.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/WorkItem.h"

class ThreadPool;
struct statistics;

// A byte buffer whose usable start is aligned to 4096.
class Buffer {
public:
    enum BufferFlags { Aligned4096 = 0 };

    Buffer() = default;
    Buffer(size_t size, BufferFlags flags) { resize(size, flags); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void resize(size_t size, BufferFlags = Aligned4096);
    unsigned char* data() const { return aligned_buffer_; }
    size_t size() const { return size_; }

private:
    size_t size_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    unsigned char* aligned_buffer_ = nullptr;
};

// Past the largest multiple of 4096 it stays there: a sum that wrapped to 0 would be a
// range length that never advances.
inline uint64_t roundUp4096(uint64_t n) {
    const uint64_t top = ~uint64_t(4095);
    return n > top ? top : (n + 4095) & top;
}

class CopyBlocksStrategy {
public:
    virtual ~CopyBlocksStrategy() = default;
    virtual void copyBytes(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length,
                           bool updateExaminedBytes) = 0;
    virtual void copyIncremental(const FilePtr& source, const FilePtr& target, uint64_t offset,
                                 uint64_t length) = 0;
    virtual void copyBytesLowSplash(const FilePtr& source, const FilePtr& target, uint64_t offset,
                                    uint64_t length) = 0;

    static std::string msg(const char* op, uint64_t length, uint64_t offset);
};

class CopyBlocksImpl : public CopyBlocksStrategy {
public:
    CopyBlocksImpl(const WorkItemDataPtr& data, uint64_t offset, uint64_t length);
    ~CopyBlocksImpl() override;

    static std::unique_ptr<CopyBlocksImpl> make_CopyBlocksImpl(const WorkItemDataPtr& data, uint64_t offset,
                                                               uint64_t length);

    void copyIncremental(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length) override;
    void updateBitmap(uint64_t grainSize, uint64_t offset, uint64_t length);
    bool handleReadError(const LastError& error, uint64_t offset, uint64_t length);
    bool handleVhdxBlockAllocation(const FilePtr& file, uint64_t offset, const void* data, size_t length);

protected:
    // Low-splash: whether a live target ends where this piece starts; it then holds nothing
    // of the rest of the range, which is written, not left as zeros under the file's size.
    static bool liveTargetEndsHere(uint64_t src, uint64_t tgt, bool targetEnded, const std::string& name,
                                   uint64_t pos);

    WorkItemDataPtr data_;
    uint64_t offset_;
    uint64_t length_;
    statistics& stats_;
};

class CopyBlocksImplSimple : public CopyBlocksImpl {
public:
    static constexpr size_t PIECE_SIZE = 524288;

    CopyBlocksImplSimple(const WorkItemDataPtr& data, uint64_t offset, uint64_t length);
    ~CopyBlocksImplSimple() override;

    void copyBytes(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length,
                   bool updateExaminedBytes) override;
    void copyBytesLowSplash(const FilePtr& source, const FilePtr& target, uint64_t offset,
                            uint64_t length) override;

private:
    class ReadAhead;
    // One pair of buffers per thread, reused by every strategy object of that thread.
    struct Buffers {
        Buffer buffer1;
        Buffer buffer2;
        bool zeroed2 = false;
    };
    static Buffers& threadBuffers();
};

class CopyBlocksImplThreadPool : public CopyBlocksImpl {
public:
    static constexpr uint32_t QUEUE_DEPTH = 5;
    static constexpr size_t BUFFER_SIZE = 524288;
    static constexpr size_t QUEUE_CAPACITY = 25;
    static constexpr size_t POOL_THREADS = 4;

    struct CopyOp {
        CopyOp(int style, size_t size, Buffer::BufferFlags flags);
        void clear() {
            bytesRead_ = 0;
            skipWrite_ = false;
            compareLength_ = 0;
            mustWrite_ = false;
        }
        size_t bytesRead_ = 0;
        bool skipWrite_ = false;
        size_t compareLength_ = 0;  // low splash: the bytes of the range both sides gave
        bool mustWrite_ = false;    // low splash: the target holds no copy of this piece

        std::shared_ptr<Buffer> buffer_;
        std::shared_ptr<Buffer> secondBuffer_;
    };
    using CopyOpPtr = std::shared_ptr<CopyOp>;
    using CopyOpQueue = BlockingQueue<CopyOpPtr>;

    CopyBlocksImplThreadPool(const WorkItemDataPtr& wid, uint64_t offset, uint64_t length);
    ~CopyBlocksImplThreadPool() override;

    void copyBytes(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length,
                   bool updateExaminedBytes) override;
    void copyBytesLowSplash(const FilePtr& source, const FilePtr& target, uint64_t offset,
                            uint64_t length) override;
    virtual void readBytes_Impl(const FilePtr& source, uint64_t offset, uint64_t length, bool updateExaminedBytes);
    virtual void writeBytes_Impl(const FilePtr& target, uint64_t offset, uint64_t length);
    virtual void readBytesLowSplash_Impl(const FilePtr& source, uint64_t offset, uint64_t length);
    virtual void cmpBytesLowSplash_Impl(const FilePtr& source, const FilePtr& target);
    virtual void submitWork(std::vector<std::function<void()>>& work_items);

    static uint64_t getRandomNumber(uint64_t length);
    static std::unique_ptr<ThreadPool> getThreadPool();
    static void returnThreadPool(std::unique_ptr<ThreadPool> threadPool);
    static size_t idlePoolCount();

private:
    CopyOpPtr bufferQueueAllocateTake();

    CopyOpQueue bufferQ_;
    CopyOpQueue cmpQ_;
    CopyOpQueue writerQ_;
    std::unique_ptr<ThreadPool> threadPool_;
    uint32_t numBuffers_ = 0;
};
