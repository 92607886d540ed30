#pragma once
// The state shared by all work items of one file: paths, metadata, pooled handles, copy
// style, outstanding copy ranges, counters, verification results and flags.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/File.h"
#include "zadozirad/src/FileMetadata.h"

// Virtual-disk change-tracking data; no lookup yields any on this platform.
struct RctData {
    std::string rctId;
    uint64_t virtualSize = 0;
    uint64_t blockSize = 0;
};

// A byte range.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
    Extent() = default;
    Extent(uint64_t o, uint64_t l) : offset(o), length(l) {}
};

// A bitmap of 64-bit atomic words; bit n lives in word n / 64 at position n % 64.
class AtomicBitmap {
public:
    static constexpr size_t BITS_PER_INDEX = 64;

    AtomicBitmap() = default;
    AtomicBitmap(const AtomicBitmap&) = delete;
    AtomicBitmap& operator=(const AtomicBitmap&) = delete;

    void init(size_t bitCount);
    void init(uint64_t maxValue, uint64_t grainSize);
    bool getBit(uint64_t bit) const;
    bool getBitAtOffset(uint64_t offset) const { return getBit(offset / grainSize_); }
    void setBits(uint64_t first, uint64_t count, bool value);
    void setOffsetsAtOffset(uint64_t offset, uint64_t length, bool value);
    size_t bitCount() const { return bitCount_; }

private:
    uint64_t maxValue_ = 0;
    uint64_t grainSize_ = 1;
    size_t bitCount_ = 0;
    size_t length_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> bits_;
};

// Changed extents (or a changed-block bitmap) of one file.
class ChangedBlocks {
public:
    enum TYPE { NONE = 0, BITMAP = 1, EXTENTS = 2 };

    // Changed-block bitmap; no source of one exists on this platform.
    class Bitmap {
    public:
        virtual ~Bitmap() = default;
        virtual bool isReliable() const { return false; }
        virtual uint64_t getGrainSize() const { return 0; }
        virtual uint64_t getSize() const { return 0; }
        virtual const uint8_t* getRawBitmap() const { return nullptr; }
    };

    class const_iterator {
    public:
        const_iterator(const ChangedBlocks* cb, size_t index) : cb_(cb), extentIndex_(index) {}
        const Extent& operator*() const { return cb_->extents_[extentIndex_]; }
        const Extent* operator->() const { return &cb_->extents_[extentIndex_]; }
        const_iterator& operator++() {
            ++extentIndex_;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return extentIndex_ != o.extentIndex_; }
        bool operator==(const const_iterator& o) const { return extentIndex_ == o.extentIndex_; }

    private:
        const ChangedBlocks* cb_;
        size_t extentIndex_;
    };

    ChangedBlocks() = default;
    ~ChangedBlocks() = default;

    TYPE getType() const { return type_; }
    const std::vector<Extent>& getExtents() const { return extents_; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, extents_.size()); }
    bool isChangedOffset(uint64_t offset, Extent* extent = nullptr) const;
    std::shared_ptr<Bitmap> getBitmap() const { return bitmap_; }
    void dumpExtents() const;

    // Builders (no producer of this platform uses them).
    void setExtents(std::vector<Extent> extents) {
        type_ = EXTENTS;
        extents_ = std::move(extents);
    }
    void setBitmap(std::shared_ptr<Bitmap> bitmap) {
        type_ = BITMAP;
        bitmap_ = std::move(bitmap);
    }

private:
    TYPE type_ = NONE;
    std::shared_ptr<Bitmap> bitmap_;
    std::vector<Extent> extents_;
};

class WorkItemData;

// A lease of one pooled handle; given back when the last copy goes.
class FileProxy {
public:
    enum FileType { SourceRead = 0, TargetWrite = 1, TargetRead = 2 };

    FileProxy() = default;
    FileProxy(WorkItemData* owner, FileType type, const FilePtr& file);
    FileProxy(const FileProxy& other);
    FileProxy& operator=(const FileProxy& other);
    ~FileProxy() { release(); }

    File* operator->() const { return file_.get(); }
    operator FilePtr() const { return file_; }  // NOLINT(google-explicit-constructor)
    const FilePtr& get() const { return file_; }
    void release();

private:
    int* count_ = nullptr;
    WorkItemData* workItemData_ = nullptr;
    FileType type_ = SourceRead;
    FilePtr file_;
};

class WorkItemData {
public:
    enum CopyStyle { FullCopy = 0, LowSplashCopy = 1, IncrementalCopy = 2 };
    enum ChangeType {
        UnknownChange = 0,
        CreateFile = 1,
        CreateDirectory = 2,
        CreateSymlink = 3,
        Delete = 4,
        ChangeContent = 5,
        ChangeMetadata = 6,
        Rename = 7,
        BlockCopy = 8,
        FullScan = 9,
    };

    using path = boost::filesystem::path;

    WorkItemData(const path& source, const path& target, const FilePtr& sourceFile, const FilePtr& targetFile,
                 const FileMetadata& sourceMetadata, const FileMetadata& targetMetadata);
    ~WorkItemData();
    WorkItemData(const WorkItemData&) = delete;
    WorkItemData& operator=(const WorkItemData&) = delete;

    // Handle leasing
    FileProxy getSourceRead();
    FileProxy getTargetWrite();
    FileProxy getTargetRead();
    void returnSourceRead(const FilePtr& f);
    void returnTargetWrite(const FilePtr& f);
    void returnTargetRead(const FilePtr& f);
    // False when closing a handle written through failed; errno tells why.
    bool closeHandles();
    void closeTargetHandles();

    const path& source() const { return source_; }
    const path& target() const { return target_; }
    FileMetadata& getSourceMetadata() { return sourceMetadata_; }
    FileMetadata& getTargetMetadata() { return targetMetadata_; }
    // Whether the source file read for this entry is the entry the analysis judged, where
    // its open left that check to the status read afterwards: `reloaded`, read through
    // `leased`. True when no check was left.
    bool confirmSource(const File* leased, const FileMetadata& reloaded);
    bool didTargetExist() const { return didTargetExist_; }
    void setDidTargetExist(bool b) { didTargetExist_ = b; }
    uint64_t getSize() const { return size_; }

    void setCopyBlockCount(uint32_t n) { copyBlockCount_.store(n); }
    bool isLastCopyBlock() { return copyBlockCount_.fetch_sub(1) == 1; }

    CopyStyle getCopyStyle() const { return copyStyle_; }
    void setCopyStyle(CopyStyle s) { copyStyle_ = s; }
    static const char* toString(CopyStyle s);

    void addBytesCopied(uint64_t n) { bytesCopied_.fetch_add(n); }
    uint64_t getBytesCopied() const { return bytesCopied_.load(); }
    void addBytesIgnored(uint64_t n) { bytesIgnored_.fetch_add(n); }
    uint64_t getBytesIgnored() const { return bytesIgnored_.load(); }
    void setFileSizeChanged() { fileSizeChanged_.store(true); }
    bool didFileSizeChange() const { return fileSizeChanged_.load(); }

    uint32_t verifyFailed() { return verifyFailures_.fetch_add(1); }
    bool didVerifyFail() const { return verifyFailures_.load() != 0; }
    uint32_t getVerifyFailures() const { return verifyFailures_.load(); }
    void setBlocksToVerify(size_t blockSize, const std::set<uint64_t>& blocks) {
        verifyBlockSize_ = blockSize;
        blocksToVerify_ = blocks;
    }
    size_t getVerifyBlockSize() const { return verifyBlockSize_; }
    const std::set<uint64_t>& getBlocksToVerify() const { return blocksToVerify_; }

    void setRctData(const RctData* d) { rctData_ = d; }
    const RctData* getRctData() const { return rctData_; }
    uint64_t getVirtualSize() const;
    bool isVirtualProvisioned() const { return false; }
    bool useVirtual() const { return bUseVirtual_; }
    void setUseVirtual(bool b) { bUseVirtual_ = b; }
    std::string& mountedSourceDevice() { return mountedSourceDevice_; }
    std::string& mountedTargetDevice() { return mountedTargetDevice_; }
    const path& getBootBlockFile() const { return bootBlockFile_; }
    const std::vector<uint8_t>& getBootBlockData() const { return bootBlockData_; }
    void setBootBlock(const path& file, const std::vector<uint8_t>& data) {
        bootBlockFile_ = file;
        bootBlockData_ = data;
    }

    void setChangedBlocks(const ChangedBlocks& cb) { changedBlocks_ = cb; }
    const ChangedBlocks& getChangedBlocks() const { return changedBlocks_; }
    std::shared_ptr<ChangedBlocks::Bitmap> getBitmap() const { return changedBlocks_.getBitmap(); }
    std::vector<Extent>& getUnmapExtents() { return unmapExtents_; }
    AtomicBitmap& getAllocationBitmap() { return allocatedBlocksBitmap_; }

    void setupWriteBitmap(uint64_t bitCount);
    bool hasWriteBitmap() const;
    void setWriteBits(uint64_t first, uint64_t count);
    bool isBitSet(uint64_t bit) const;

    void setDirectoryOnboarding(bool b) { bDirectoryOnboarding_.store(b); }
    bool getDirectoryOnboarding() const { return bDirectoryOnboarding_.load(); }
    void setChangeType(ChangeType t) { changeType_ = t; }
    ChangeType getchangeType() const { return changeType_; }
    void setProtectedPath(const path& p) {
        protectedPath_ = p;
        haveProtectedPath = true;
    }
    const path& getProtectedPath() const { return protectedPath_; }
    void setSkipWork(bool b) { bSkipWork_.store(b); }
    bool shouldSkipWork() const { return bSkipWork_.load(); }
    bool markFailedRead(int error) {
        int expected = 0;
        return readFailError_.compare_exchange_strong(expected, error);
    }
    int getFailedReadError() const { return readFailError_.load(); }
    // A range of the file failed to copy: the target must not be left looking complete.
    void setCopyFailed() { copyFailed_.store(true); }
    bool didCopyFail() const { return copyFailed_.load(); }
    // The create step left the target empty or cut to the source's size, so that a copy of
    // every byte leaves it at its final size.
    void setTargetSized() { targetSized_.store(true); }
    bool isTargetSized() const { return targetSized_.load(); }
    // An item of the entry failed, or was skipped after a failure: whatever the later items
    // do, the entry is not copied whole.
    void setEntryFailed() { entryFailed_.store(true); }
    bool didEntryFail() const { return entryFailed_.load(); }
    // The entry's index record waits for the item `last` (the entry's final step): an
    // entry whose steps never all ran, or did not all succeed, is not in the target.
    void setIndexRecord(uint64_t last, std::function<void()> write) {
        indexRecordItem_ = last;
        indexRecord_ = std::move(write);
    }
    // Called by the worker that completed `item`; writes the record when it is due.
    void itemDone(uint64_t item) {
        if (item != indexRecordItem_ || !indexRecord_ || didEntryFail() || didCopyFail()) return;
        std::function<void()> write = std::move(indexRecord_);
        indexRecord_ = nullptr;
        write();
    }

private:
    FileProxy lease(std::vector<FilePtr>& pool, FileProxy::FileType type, const path& p, const std::string& device);
    void noteTarget(const FilePtr& f);
    path devicePath(const std::string& device) const;

    path source_;
    path target_;
    bool haveProtectedPath = false;
    path protectedPath_;
    FileMetadata sourceMetadata_;
    FileMetadata targetMetadata_;
    std::mutex fileListLock_;
    std::vector<FilePtr> sourceFilesRead_;
    FilePtr unconfirmedSource_;  // the analysis's open, until confirmSource
    // The target file the first target handle given back had open: later target handles
    // opened by name must find it there.
    bool targetKnown_ = false;
    dev_t targetDevice_ = 0;
    ino_t targetInode_ = 0;
    std::vector<FilePtr> targetFilesWrite_;
    std::vector<FilePtr> targetFilesRead_;
    std::atomic<uint32_t> copyBlockCount_{1};
    uint64_t size_;
    bool didTargetExist_;
    CopyStyle copyStyle_ = FullCopy;
    const RctData* rctData_ = nullptr;
    bool bUseVirtual_ = false;
    std::string mountedSourceDevice_;
    std::string mountedTargetDevice_;
    path bootBlockFile_;
    std::vector<uint8_t> bootBlockData_;
    AtomicBitmap allocatedBlocksBitmap_;
    ChangedBlocks changedBlocks_;
    std::vector<Extent> unmapExtents_;
    mutable std::mutex writeBitmapLock_;
    size_t writeBitmapSize_ = 0;
    std::unique_ptr<uint8_t[]> writeBitmap_;
    std::atomic<bool> bDirectoryOnboarding_{false};
    std::atomic<uint64_t> bytesCopied_{0};
    std::atomic<uint64_t> bytesIgnored_{0};
    std::atomic<bool> fileSizeChanged_{false};
    std::atomic<uint32_t> verifyFailures_{0};
    std::set<uint64_t> blocksToVerify_;
    size_t verifyBlockSize_ = 0;
    ChangeType changeType_ = CreateFile;
    std::atomic<bool> bSkipWork_{false};
    std::atomic<int> readFailError_{0};
    std::atomic<bool> copyFailed_{false};
    std::atomic<bool> targetSized_{false};
    std::atomic<bool> entryFailed_{false};
    // Set before the entry's items are queued, read by the one worker that completes `last`.
    uint64_t indexRecordItem_ = ~static_cast<uint64_t>(0);
    std::function<void()> indexRecord_;
};
