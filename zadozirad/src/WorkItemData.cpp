#include "zadozirad/src/WorkItemData.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringFormat.h"

// AtomicBitmap

void AtomicBitmap::init(size_t bitCount) {
    bitCount_ = bitCount;
    length_ = (bitCount + BITS_PER_INDEX - 1) / BITS_PER_INDEX;
    bits_.reset(new std::atomic<uint64_t>[length_ ? length_ : 1]);
    for (size_t i = 0; i < length_; ++i) bits_[i].store(0);
    maxValue_ = bitCount;
    grainSize_ = 1;
}

void AtomicBitmap::init(uint64_t maxValue, uint64_t grainSize) {
    if (grainSize == 0) grainSize = 1;
    init(static_cast<size_t>((maxValue + grainSize - 1) / grainSize));
    maxValue_ = maxValue;
    grainSize_ = grainSize;
}

bool AtomicBitmap::getBit(uint64_t bit) const {
    if (bit >= bitCount_) {
        char buf[128];
        strings::format(buf, sizeof buf, "AtomicBitmap: bit %u is out of range of %u total bits", bit, bitCount_);
        throw std::out_of_range(buf);
    }
    return (bits_[bit / BITS_PER_INDEX].load() >> (bit % BITS_PER_INDEX)) & 1;
}

void AtomicBitmap::setBits(uint64_t first, uint64_t count, bool value) {
    // The end is not summed: a count near 2^64 would wrap past the check.
    if (first >= bitCount_ || count > bitCount_ - first) {
        char buf[160];
        strings::format(buf, sizeof buf,
                        "AtomicBitmap: bit to set, starting at bit %u for %u bits, is out of range of %u total bits", first,
                        count, bitCount_);
        throw std::out_of_range(buf);
    }
    for (uint64_t b = first; b < first + count; ++b) {
        std::atomic<uint64_t>& w = bits_[b / BITS_PER_INDEX];
        const uint64_t mask = uint64_t(1) << (b % BITS_PER_INDEX);
        uint64_t cur = w.load();
        uint64_t want;
        do {
            want = value ? (cur | mask) : (cur & ~mask);
        } while (!w.compare_exchange_weak(cur, want));
    }
}

void AtomicBitmap::setOffsetsAtOffset(uint64_t offset, uint64_t length, bool value) {
    if (length == 0) return;
    uint64_t first = offset / grainSize_;
    uint64_t last = (offset + length - 1) / grainSize_;
    setBits(first, last - first + 1, value);
}

// ChangedBlocks

bool ChangedBlocks::isChangedOffset(uint64_t offset, Extent* extent) const {
    if (type_ != EXTENTS) return false;
    for (const Extent& e : extents_) {
        if (e.offset > offset) return false;
        if (offset < e.offset + e.length) {
            if (extent) *extent = e;
            return true;
        }
    }
    return false;
}

void ChangedBlocks::dumpExtents() const {
    if (type_ != EXTENTS) return;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "=== begin changed extents ===");
    std::string line;
    size_t n = 0;
    for (const Extent& e : extents_) {
        line += " {" + std::to_string(e.offset) + ", " + std::to_string(e.length) + "}";
        if (++n == 6) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s%s", "  ", line);
            line.clear();
            n = 0;
        }
    }
    if (n != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s%s", "  ", line);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "=== end changed extents ===");
}

// FileProxy

FileProxy::FileProxy(WorkItemData* owner, FileType type, const FilePtr& file)
    : count_(file ? &file->leaseCount() : nullptr), workItemData_(owner), type_(type), file_(file) {
    if (count_) *count_ = 1;
}

FileProxy::FileProxy(const FileProxy& other)
    : count_(other.count_), workItemData_(other.workItemData_), type_(other.type_), file_(other.file_) {
    if (count_) ++*count_;
}

FileProxy& FileProxy::operator=(const FileProxy& other) {
    if (this == &other) return *this;
    release();
    count_ = other.count_;
    workItemData_ = other.workItemData_;
    type_ = other.type_;
    file_ = other.file_;
    if (count_) ++*count_;
    return *this;
}

void FileProxy::release() {
    if (count_ && --*count_ == 0) {
        if (workItemData_ && file_) {
            switch (type_) {
            case SourceRead:
                workItemData_->returnSourceRead(file_);
                break;
            case TargetWrite:
                workItemData_->returnTargetWrite(file_);
                break;
            case TargetRead:
                workItemData_->returnTargetRead(file_);
                break;
            }
        }
    }
    count_ = nullptr;
    workItemData_ = nullptr;
    file_.reset();
}

// WorkItemData

WorkItemData::WorkItemData(const path& source, const path& target, const FilePtr& sourceFile,
                           const FilePtr& targetFile, const FileMetadata& sourceMetadata,
                           const FileMetadata& targetMetadata)
    : source_(source),
      target_(target),
      sourceMetadata_(sourceMetadata),
      targetMetadata_(targetMetadata),
      size_(sourceMetadata.size),
      didTargetExist_(targetFile && targetFile->isOpen()) {
    sourceFilesRead_.push_back(sourceFile);
    targetFilesWrite_.push_back(targetFile);
    if (sourceFile && sourceFile->entryUnconfirmed()) unconfirmedSource_ = sourceFile;
}

bool WorkItemData::confirmSource(const File* leased, const FileMetadata& reloaded) {
    FilePtr f;
    {
        std::lock_guard<std::mutex> g(fileListLock_);
        f.swap(unconfirmedSource_);
    }
    if (!f) return true;
    if (f.get() == leased && leased->isOpen()) return f->confirmEntry(reloaded.device, reloaded.fileId);
    struct stat st;
    // Another handle was read for the status: the one the analysis opened is asked itself.
    if (!f->isOpen() || ::fstat(f->getNativeHandle(), &st) != 0) return false;
    return f->confirmEntry(st.st_dev, st.st_ino);
}

WorkItemData::~WorkItemData() = default;

WorkItemData::path WorkItemData::devicePath(const std::string& device) const {
    std::string s;
    for (char c : device) {
        if (c == '/' && !s.empty() && s.back() == '/') continue;
        s += c;
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return path(s);
}

FileProxy WorkItemData::lease(std::vector<FilePtr>& pool, FileProxy::FileType type, const path& p,
                              const std::string& device) {
    std::lock_guard<std::mutex> g(fileListLock_);
    FilePtr f;
    while (!pool.empty() && !f) {
        f = pool.back();
        pool.pop_back();
    }
    if (!f) {
        f = std::make_shared<File>(bUseVirtual_ ? devicePath(device) : p);
        // The source read is the entry the analysis judged, not one swapped in since.
        if (type == FileProxy::SourceRead && !bUseVirtual_ && sourceMetadata_.level >= FileMetadata::BasicMetadata &&
            (sourceMetadata_.fileType == FileMetadata::TypeFile || sourceMetadata_.fileType == FileMetadata::Directory))
            f->expectEntry(sourceMetadata_.device, sourceMetadata_.fileId);
        // Another file put in the target's place (a link to a file elsewhere, in a folder its
        // owner writes) gets none of the copy.
        if (type != FileProxy::SourceRead && targetKnown_) f->expectEntry(targetDevice_, targetInode_);
    }
    return FileProxy(this, type, f);
}

// Under fileListLock_.
void WorkItemData::noteTarget(const FilePtr& f) {
    if (targetKnown_ || !f || !f->isOpen()) return;
    struct stat st;
    if (::fstat(f->getNativeHandle(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    targetDevice_ = st.st_dev;
    targetInode_ = st.st_ino;
    targetKnown_ = true;
}

FileProxy WorkItemData::getSourceRead() {
    return lease(sourceFilesRead_, FileProxy::SourceRead, source_, mountedSourceDevice_);
}
FileProxy WorkItemData::getTargetWrite() {
    return lease(targetFilesWrite_, FileProxy::TargetWrite, target_, mountedTargetDevice_);
}
FileProxy WorkItemData::getTargetRead() {
    return lease(targetFilesRead_, FileProxy::TargetRead, target_, mountedTargetDevice_);
}

void WorkItemData::returnSourceRead(const FilePtr& f) {
    std::lock_guard<std::mutex> g(fileListLock_);
    sourceFilesRead_.push_back(f);
}
void WorkItemData::returnTargetWrite(const FilePtr& f) {
    std::lock_guard<std::mutex> g(fileListLock_);
    noteTarget(f);
    targetFilesWrite_.push_back(f);
}
void WorkItemData::returnTargetRead(const FilePtr& f) {
    std::lock_guard<std::mutex> g(fileListLock_);
    noteTarget(f);
    targetFilesRead_.push_back(f);
}

bool WorkItemData::closeHandles() {
    std::lock_guard<std::mutex> g(fileListLock_);
    bool ok = true;
    int err = 0;
    for (const FilePtr& f : targetFilesWrite_) {
        if (f && !f->close() && ok) {
            ok = false;
            err = errno;
        }
    }
    sourceFilesRead_.clear();
    targetFilesWrite_.clear();
    targetFilesRead_.clear();
    if (!ok) errno = err;
    return ok;
}

void WorkItemData::closeTargetHandles() {
    std::lock_guard<std::mutex> g(fileListLock_);
    targetFilesWrite_.clear();
    targetFilesRead_.clear();
}

const char* WorkItemData::toString(CopyStyle s) {
    switch (s) {
    case FullCopy:
        return "full";
    case LowSplashCopy:
        return "low-splash";
    case IncrementalCopy:
        return "incremental";
    }
    return "<unrecognized>";
}

uint64_t WorkItemData::getVirtualSize() const { return rctData_ ? rctData_->virtualSize : 0; }

void WorkItemData::setupWriteBitmap(uint64_t bitCount) {
    std::lock_guard<std::mutex> g(writeBitmapLock_);
    writeBitmapSize_ = static_cast<size_t>((bitCount + 7) / 8);
    writeBitmap_.reset(new uint8_t[writeBitmapSize_ ? writeBitmapSize_ : 1]());
}

bool WorkItemData::hasWriteBitmap() const {
    std::lock_guard<std::mutex> g(writeBitmapLock_);
    return writeBitmap_ != nullptr;
}

void WorkItemData::setWriteBits(uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> g(writeBitmapLock_);
    if (!writeBitmap_) return;
    const uint64_t limit = 8 * static_cast<uint64_t>(writeBitmapSize_);
    for (uint64_t b = first; b < first + count && b < limit; ++b) writeBitmap_[b / 8] |= uint8_t(1u << (b % 8));
}

bool WorkItemData::isBitSet(uint64_t bit) const {
    std::lock_guard<std::mutex> g(writeBitmapLock_);
    if (!writeBitmap_ || bit >= 8 * static_cast<uint64_t>(writeBitmapSize_)) return false;
    return (writeBitmap_[bit / 8] >> (bit % 8)) & 1;
}
