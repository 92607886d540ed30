#include "zadozirad/src/CopyBlocks.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstring>
#include <stdexcept>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringFormat.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TestHook.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace {

[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__, __LINE__);
}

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

// False for a file kept in memory, whose direct reads are copies that a read ahead on
// another thread only delays.
bool readsWaitForADevice(File& file) {
    struct statfs fs;
    if (::fstatfs(file.getNativeHandle(), &fs) != 0) return true;
    return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

bool allZero(const unsigned char* p, size_t n) {
    if (n == 0) return true;
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

// Buffer

void Buffer::resize(size_t size, BufferFlags) {
    if (buffer_ && size == size_) return;
    buffer_.reset(new unsigned char[size + 4095]);
    uintptr_t a = reinterpret_cast<uintptr_t>(buffer_.get());
    aligned_buffer_ = reinterpret_cast<unsigned char*>((a + 4095) & ~uintptr_t(4095));
    size_ = size;
}

// CopyBlocksStrategy

std::string CopyBlocksStrategy::msg(const char* op, uint64_t length, uint64_t offset) {
    char buf[160];
    strings::format(buf, sizeof buf, "%s of %d bytes at offset %d", op, length, offset);
    return buf;
}

// CopyBlocksImpl

CopyBlocksImpl::CopyBlocksImpl(const WorkItemDataPtr& data, uint64_t offset, uint64_t length)
    : data_(data), offset_(offset), length_(length), stats_(KeldoraSingleton<ZadozIradConfig>::ref().stats()) {}

CopyBlocksImpl::~CopyBlocksImpl() = default;

std::unique_ptr<CopyBlocksImpl> CopyBlocksImpl::make_CopyBlocksImpl(const WorkItemDataPtr& data, uint64_t offset,
                                                                    uint64_t length) {
    if (KeldoraSingleton<ZadozIradConfig>::ref().getCopyBlocksStrategy() == ZadozIradConfig::CopyBlocksThreaded)
        return std::unique_ptr<CopyBlocksImpl>(new CopyBlocksImplThreadPool(data, offset, length));
    return std::unique_ptr<CopyBlocksImpl>(new CopyBlocksImplSimple(data, offset, length));
}

void CopyBlocksImpl::updateBitmap(uint64_t grainSize, uint64_t offset, uint64_t length) {
    if (length == 0 || grainSize == 0) return;
    uint64_t first = offset / grainSize;
    uint64_t last = (offset + length - 1) / grainSize;
    data_->setWriteBits(first, last - first + 1);
}

bool CopyBlocksImpl::handleReadError(const LastError&, uint64_t, uint64_t) { return false; }

bool CopyBlocksImpl::liveTargetEndsHere(uint64_t src, uint64_t tgt, bool targetEnded, const std::string& name,
                                        uint64_t pos) {
    if (tgt != 0 || src == 0 || targetEnded || KeldoraSingleton<ZadozIradConfig>::ref().isSnapshot()) return false;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Expected to read %B bytes but read %B bytes from %s at offset %Q",
            src, tgt, name, pos);
    return true;
}


bool CopyBlocksImpl::handleVhdxBlockAllocation(const FilePtr&, uint64_t, const void*, size_t) {
    if (!data_->useVirtual()) return false;
    return false;
}

void CopyBlocksImpl::copyIncremental(const FilePtr& source, const FilePtr& target, uint64_t, uint64_t) {
    const ChangedBlocks& cb = data_->getChangedBlocks();
    if (cb.getType() != ChangedBlocks::EXTENTS) return;
    if (cb.getBitmap()) throw std::runtime_error("ChangedBlocks only supports iteration over extents right now");
    const uint64_t rangeStart = offset_;
    const uint64_t rangeEnd = offset_ + length_;
    uint64_t cursor = rangeStart;
    uint64_t prevLength = 0;
    bool ended = false;
    for (const Extent& e : cb.getExtents()) {
        if (e.offset + e.length <= rangeStart) continue;
        cursor += prevLength;
        if (e.offset >= rangeEnd) {
            ended = true;
            break;
        }
        uint64_t start = std::max(rangeStart, e.offset);
        uint64_t end = std::min(e.offset + e.length, rangeEnd);
        uint64_t len = end - start;
        if (cursor < start) stats_.bytes_examined_.fetch_add(start - cursor);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "  CopyIncremental - copying %s, offset %d, length %d",
                WorkItem::prettyFile(data_->source()), start, len);
        copyBytes(source, target, start, len, true);
        updateBitmap(4096, start, len);
        cursor = e.offset;
        prevLength = e.length;
    }
    if (!ended) cursor += prevLength;
    stats_.bytes_examined_.fetch_add(rangeEnd - std::min(cursor, rangeEnd));
}

// CopyBlocksImplSimple

// One read in flight ahead of the copy; waited for before its buffer is used or left.
class CopyBlocksImplSimple::ReadAhead {
public:
    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        if (pending_) op_.wait();
    }
    void start(File& file, unsigned char* into, size_t length, uint64_t at) {
        pending_ = file.read(into, length, at, op_);
        at_ = at;
    }
    bool pending() const { return pending_; }
    // The bytes read ahead for `at`: 0 when none were, or the read failed.
    size_t take(uint64_t at, const IOTimer& timer) {
        if (!pending_) return 0;
        pending_ = false;
        IOTimer t(timer);
        t.start();
        const bool ok = op_.wait();
        t.success();
        return ok && at == at_ ? op_.ioLength() : 0;
    }

private:
    File::AsyncOp op_;
    bool pending_ = false;
    uint64_t at_ = 0;
};

CopyBlocksImplSimple::CopyBlocksImplSimple(const WorkItemDataPtr& data, uint64_t offset, uint64_t length)
    : CopyBlocksImpl(data, offset, length) {}

CopyBlocksImplSimple::~CopyBlocksImplSimple() = default;

CopyBlocksImplSimple::Buffers& CopyBlocksImplSimple::threadBuffers() {
    thread_local Buffers b;
    if (!b.buffer1.data()) {
        b.buffer1.resize(PIECE_SIZE);
        b.buffer2.resize(PIECE_SIZE);
    }
    return b;
}

void CopyBlocksImplSimple::copyBytes(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length,
                                     bool updateExaminedBytes) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Copying %s, byte range %Q - %Q",
            WorkItem::prettyFile(data_->source()), offset, offset + length);
    const bool blockDevice = config.blockDeviceCopy();
    const bool simulateEOF = config.simulateEOFRead();
    const bool zeroCheck = blockDevice && config.zeroCopyTarget();
    // A direct read waits for the device: the next piece is read while this one is written.
    const bool readAhead = source->isNotBuffered() && length > PIECE_SIZE && readsWaitForADevice(*source);
    Buffers& bufs = threadBuffers();
    unsigned char* buf = bufs.buffer1.data();
    unsigned char* spare = bufs.buffer2.data();
    ReadAhead ahead;

    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t pos = offset + length - remaining;
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(PIECE_SIZE, remaining)));
        const size_t enough = static_cast<size_t>(std::min<uint64_t>(req, remaining));
        TestHook::doHook(TestHook::CopyBlocksPreReadSource, source, pos);
        size_t got = ahead.take(pos, stats_.readSourceTiming());
        // What the read ahead did not bring (a failure, or a short read) is read here, which
        // also reports what failed.
        if (got < enough) {
            size_t more = 0;
            if (!source->readAt(buf + got, req - got, pos + got, more, stats_.readSourceTiming(), enough - got)) {
                LastError error;
                handleReadError(error, pos, req);
                throwFileOp(error.error(), msg("read", req, pos), source->name());
            }
            got += more;
        }
        if (simulateEOF) got = 0;
        bool last = false;
        if (got == 0) {
            if (blockDevice || data_->useVirtual()) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read EOF from %s at offset %Q", req, source->name(), pos);
                createDumpFile();
                throw ShutdownException(64);
            }
            if (config.isRestore()) throwBackupCopyEnded(req, source->name(), pos);
            break;
        }
        // A device or image whose size is not a multiple of 4096 ends inside the request of
        // its last piece: only a read that stops short of the range is short.
        if (blockDevice && got != req && got < remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q\n", req, got, source->name(), pos);
            throwShortRead(source->name());
        }
        if (!blockDevice && got != req && got < remaining) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q", req, got, source->name(), pos);
            if (config.isSnapshot() || config.isRestore()) throwShortRead(source->name());
            data_->setFileSizeChanged();
            last = true;
        }
        const uint64_t next = (last || got >= remaining) ? 0 : remaining - got;
        if (readAhead && next != 0 && got == req)
            ahead.start(*source, spare, static_cast<size_t>(roundUp4096(std::min<uint64_t>(PIECE_SIZE, next))),
                        pos + got);
        // A range that ends inside a block of a file that goes on read bytes of the next
        // range as well: those are neither written here nor counted.
        const size_t mine = static_cast<size_t>(std::min<uint64_t>(got, remaining));
        if (zeroCheck && allZero(buf, mine)) {
            data_->addBytesIgnored(mine);
            stats_.bytes_ignored_.fetch_add(mine);
        } else {
            size_t wlen = mine;
            if (!blockDevice && target->isNotBuffered()) wlen = static_cast<size_t>(roundUp4096(mine));
            // The buffers serve every file this thread copies: what a rounded write adds past
            // the data is zeros, not the end of another file.
            if (wlen > got) std::memset(buf + got, 0, wlen - got);
            handleVhdxBlockAllocation(target, pos, buf, wlen);
            TestHook::doHook(TestHook::CopyBlocksPreWriteTarget, source, pos);
            if (!target->writeAt(buf, wlen, pos, stats_.writeTargetTiming()))
                throwFileOp(errno, msg("write", wlen, pos), target->name());
        }
        if (updateExaminedBytes) stats_.bytes_examined_.fetch_add(mine);
        data_->addBytesCopied(mine);
        stats_.bytes_copied_.fetch_add(mine);
        remaining = next;
        if (ahead.pending()) std::swap(buf, spare);
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Completed copying %s, byte range %Q - %Q",
            WorkItem::prettyFile(data_->source()), offset, offset + length);
}

void CopyBlocksImplSimple::copyBytesLowSplash(const FilePtr& source, const FilePtr& target, uint64_t offset,
                                              uint64_t length) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    FileProxy reader = data_->getTargetRead();
    if (!reader->isOpen() &&
        !reader->open(File::Read, File::OpenExisting, WorkItem::getOpenFlags(data_->getSourceMetadata()), IOTimer()))
        throwFileOp(errno, "target::open(ReadWrite, OpenExisting)", reader->name());
    source->seek(offset);
    target->seek(offset);
    reader->seek(offset);
    const bool blockDevice = config.blockDeviceCopy();
    const bool simulateEOF = config.simulateEOFRead();
    if (length == 0) return;
    Buffers& bufs = threadBuffers();
    unsigned char* b1 = bufs.buffer1.data();
    unsigned char* b2 = bufs.buffer2.data();

    // Set once the target ends inside a piece it should hold: it holds nothing past that,
    // so the rest of the range is written, not compared.
    bool targetEnded = false;
    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t pos = offset + length - remaining;
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(PIECE_SIZE, remaining)));
        TestHook::doHook(TestHook::CopyBlocksPreReadSource, source, pos);
        size_t src = 0, tgt = 0;
        if (!source->read(b1, req, src, stats_.readSourceTiming()))
            throwFileOp(errno, msg("read", req, pos), source->name());
        if (!targetEnded) {
            TestHook::doHook(TestHook::CopyBlocksPreReadTarget, source, pos);
            if (!reader->read(b2, req, tgt, stats_.readTargetTiming()))
                throwFileOp(errno, msg("read", req, pos), reader->name());
        }
        if (simulateEOF) src = 0;
        if (blockDevice && (src == 0 || (tgt == 0 && !targetEnded))) {
            if (src == 0)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read EOF from source %s at offset %Q\n", req, source->name(), pos);
            if (tgt == 0)
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read EOF from target %s at offset %Q\n", req, reader->name(), pos);
            createDumpFile();
            throw ShutdownException(64);
        }
        if (config.isRestore() && src < std::min<uint64_t>(req, remaining)) throwBackupCopyEnded(req, source->name(), pos);
        if (src == 0 && tgt == 0) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unexpected EOF while reading %s at offset %Q",
                    source->name(), pos);
            data_->setFileSizeChanged();
            break;
        }
        if (liveTargetEndsHere(src, tgt, targetEnded, reader->name().string(), pos)) targetEnded = true;
        const bool agree = tgt == src || (src == remaining && tgt > src && (src % 4096) != 0 && (tgt % 4096) == 0);
        if (!agree && !targetEnded) {
            if (config.isSnapshot()) {
                char text[512];
                strings::format(text, sizeof text, "bytes read count mismatch at offset %d: %d != %d, %s", pos, src, tgt,
                                WorkItem::prettyFile(data_->source()));
                int err = errno;
                // A source that read short is a failed read, whatever the text holds.
                throw SC_ExcT<SC_INTERNAL_ERROR>(SC_FormatT<SC_INTERNAL_ERROR>(err, 49).init(text), __FILE__,
                                                 __LINE__);
            }
            if (tgt == 0) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Expected to read %B bytes but read %B bytes from %s at offset %Q", src, tgt, reader->name(), pos);
                data_->setFileSizeChanged();
                break;
            }
            if (src == 0) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unexpected EOF while reading %s at offset %Q",
                        source->name(), pos);
                data_->setFileSizeChanged();
                break;
            }
        }
        // A live source that ended inside this piece, before the range: the piece is the
        // last, as in a full copy; reading on would put later data at another offset.
        const bool last = src < req && src < remaining;
        if (last) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Expected to read %B bytes but only read %B from %s at offset %Q", req, src, source->name(), pos);
            data_->setFileSizeChanged();
        }
        // Only the range's own bytes are compared, and only those the target gave: past them
        // the buffer still holds an earlier piece, of this file or of another.
        const size_t cmp = static_cast<size_t>(std::min<uint64_t>(src, remaining));
        if (tgt < cmp) targetEnded = true;
        if (!targetEnded && std::memcmp(b1, b2, cmp) == 0) {
            target->advance(tgt);
            data_->addBytesIgnored(tgt);
            stats_.bytes_ignored_.fetch_add(tgt);
        } else {
            TestHook::doHook(TestHook::CopyBlocksPreWriteTarget, source, pos);
            // Of a source that goes on past the range, only the range's bytes are written.
            size_t wlen = cmp;
            if (target->isNotBuffered()) wlen = static_cast<size_t>(roundUp4096(cmp));
            if (wlen > src) std::memset(b1 + src, 0, wlen - src);
            if (!target->write(b1, wlen, stats_.writeTargetTiming()))
                throwFileOp(errno, msg("write", wlen, pos), target->name());
            data_->addBytesCopied(cmp);
            stats_.bytes_copied_.fetch_add(cmp);
        }
        stats_.bytes_examined_.fetch_add(cmp);
        remaining = (last || src >= remaining) ? 0 : remaining - src;
    }
}
