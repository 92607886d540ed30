/*
 * Compares a copied file with its source in two stages that share the per-file state in data_. The
 * block item covers one range: in full when verification is enabled, otherwise, for an incremental
 * copy, at selected blocks. A byte difference in the full pass is recorded in data_ and not
 * thrown; the analyzer item, which must come after the block items to see that record, then
 * compares the files from the start, logs the differing blocks and throws. A mismatch in the
 * selected blocks throws at once.
 */
#include <cerrno>
#include <cstring>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringFormat.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace {

// A multiple of 4096, so a request cut to this size and then rounded up to whole blocks still fits
// the buffers.
constexpr size_t kChunk = 524288;

// Being noreturn, it lets the callers go on after a failed open without a return path of their
// own.
[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__, __LINE__);
}

// Compares the buffer with itself shifted by one byte: if the first byte is zero and each byte
// equals the next, all are zero. For 00 00 05 the second pair differs. One byte alone leaves a
// compare of length 0, which counts as equal.
bool allZero(const unsigned char* p, size_t n) {
    if (n == 0) return true;
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Gives n when the buffers are equal. The callers here have already seen memcmp fail over the same
// n bytes, so the index they get is below n and can be added to the buffer pointers.
size_t firstDifference(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

}  // namespace

// Builds the tail of a difference message: what the change tracking says about the offset, and
// whether each side holds zeros there. Both pointers must already stand at the data for that
// offset, with length bytes readable behind each.
std::string VerifyWorkItem::getOffsetDetails(uint64_t offset, const void* source, const void* target, size_t length) {
    std::string r;
    const ChangedBlocks& cb = data_->getChangedBlocks();
    char buf[128];
    switch (cb.getType()) {
    case ChangedBlocks::EXTENTS: {
        Extent e;
        // On a hit, e holds the extent that goes into the message.
        if (cb.isChangedOffset(offset, &e)) {
            std::snprintf(buf, sizeof buf, "\n   found in changed extents {%llu, %llu}",
                          static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.length));
            r += buf;
        } else {
            r += "\n   not found in changed extents";
        }
        break;
    }
    case ChangedBlocks::BITMAP:
        r += "\n   change is beyond bitmap";
        break;
    default:
        std::snprintf(buf, sizeof buf, "\n   ChangedBlocks type is %d", static_cast<int>(cb.getType()));
        r += buf;
        break;
    }
    // The zero test looks at one block at most, and at less near the end of the chunk: with 100
    // bytes left, the message speaks of 100.
    const size_t k = std::min<size_t>(length, 4096);
    r += "\n   source " + std::to_string(k) +
         (allZero(static_cast<const unsigned char*>(source), k) ? " bytes is zero" : " bytes is not zero");
    r += "\n   target " + std::to_string(k) +
         (allZero(static_cast<const unsigned char*>(target), k) ? " bytes is zero" : " bytes is not zero");
    // The write bitmap has one bit for 4096 bytes: offset 12288 is looked up as bit 3.
    if (data_->hasWriteBitmap())
        r += data_->isBitSet(offset / 4096) ? "\n   set in write bitmap" : "\n   not set in write bitmap";
    return r;
}

// VerifyBlocksWorkItem

void VerifyBlocksWorkItem::run() {
    // With verification enabled any copy style is checked. Without it only an incremental copy
    // gets past this line, so verifyRandomBlocks below runs for incremental copies alone.
    if (data_->getCopyStyle() != WorkItemData::IncrementalCopy && !config_.verifyEnabled()) return;
    buffer1.resize(kChunk);
    buffer2.resize(kChunk);
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetWrite();
    // The handles belong to the shared file data and may be open already; they are opened here
    // only when they are not.
    if (!source->isOpen() && !source->open(File::Read, File::OpenExisting,
                                           WorkItem::getOpenFlags(data_->getSourceMetadata()),
                                           stats_.openSourceTiming()))
        throwFileOp(errno, "source::open(Read, OpenExisting)", source->name());
    // A target this run created has no metadata of its own; it was opened as its source.
    const FileMetadata& tmd = data_->getTargetMetadata();
    const FileMetadata& opened = tmd.level >= FileMetadata::BasicMetadata ? tmd : data_->getSourceMetadata();
    if (!target->isOpen() && !target->open(File::ReadWrite, File::OpenExisting, WorkItem::getOpenFlags(opened),
                                           stats_.openTargetTiming()))
        throwFileOp(errno, "target::open(ReadWrite, OpenExisting)", target->name());
    if (config_.verifyEnabled())
        compareFiles(source, target);
    else
        verifyRandomBlocks(source, target);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Completed verifying %s [%d - %d]", prettySource(), offset_,
            offset_ + length_);
}

// Reads at the file's current position. The offset serves the messages alone, so the caller must
// have done the seek, or have read everything before it in sequence. A failed read throws; a short
// one is returned as a count for the caller to judge.
size_t VerifyBlocksWorkItem::readChunk(const FilePtr& f, bool isSource, Buffer& buf, size_t req, uint64_t offset,
                                       bool fullMode) {
    size_t got = 0;
    IOTimer timer = isSource ? stats_.readSourceTiming() : stats_.readTargetTiming();
    if (!f->read(buf.data(), req, got, timer)) {
        // Taken before the logging, which could itself change the last error; the exception below
        // is built from it.
        LastError e;
        if (fullMode)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    isSource ? "Failed to read %u bytes from source file %s at offset %d: %s"
                             : "Failed to read %u bytes from target file %s at offset %d: %s",
                    req, f->name(), offset, e.c_str());
        else
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    isSource ? "Failed to read %u bytes from source file %s at offset %d"
                             : "Failed to read %u bytes from target file %s at offset %d",
                    req, f->name(), offset);
        char op[96];
        strings::format(op, sizeof op, "read %u bytes at offset %u", req, offset);
        throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(e.error(), 65).init(op, f->name()), __FILE__,
                                        __LINE__);
    }
    return got;
}

// Walks the range in chunks with a single seek at the start, so both files must advance by the
// same count on each round. Unequal counts are accepted only where the range ends, after which
// nothing more is read.
void VerifyBlocksWorkItem::compareFiles(const FilePtr& source, const FilePtr& target) {
    const uint64_t end = offset_ + length_;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Verifying backup fully for %s [%d - %d]", prettySource(),
            offset_, end);
    source->seek(offset_);
    target->seek(offset_);
    uint64_t remaining = length_;
    while (remaining != 0) {
        const uint64_t chunkOffset = end - remaining;
        // Asks for whole blocks, so the last request may reach past the range: 5000 bytes
        // remaining become a request for 8192.
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(remaining, kChunk)));
        size_t s = readChunk(source, true, buffer1, req, chunkOffset, true);
        if (s == 0) break;
        size_t t = readChunk(target, false, buffer2, req, chunkOffset, true);
        // Counts that differ only past the range (a source appended to since its copy, a
        // target written in whole blocks) leave the range itself to compare.
        if (s != t && std::min(s, t) < std::min<uint64_t>(remaining, kChunk)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_ERROR,
                    "Reading of next block returned different number of bytes at offset: %d, SourceBytes: %d, "
                    "TargetBytes: %d",
                    chunkOffset, s, t);
            // No byte can be blamed when the counts disagree inside the range, so this stops the
            // item here and leaves nothing to the analyzer.
            createDumpFile();
            throw ShutdownException(65);
        }
        // Cuts the surplus of a rounded request: with 5000 bytes remaining, a source count of 5000
        // and a target count of 8192, the first 5000 bytes are compared.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s, remaining));
        if (std::memcmp(buffer1.data(), buffer2.data(), n) == 0) {
            // Only matching chunks are counted here; the chunk that holds a difference adds
            // nothing.
            stats_.bytes_verified_.fetch_add(n);
            remaining -= n;
            continue;
        }
        size_t i = firstDifference(buffer1.data(), buffer2.data(), n);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_ERROR, "Full verification found differences in %s at offset %d%s",
                prettySource(), chunkOffset + i,
                getOffsetDetails(chunkOffset + i, buffer1.data() + i, buffer2.data() + i, n - i));
        // The failure goes into the shared data instead of an exception, and
        // VerifyAnalyzerWorkItem::run acts on it. The test for 0 keeps the extents from being
        // dumped again for later failures of the same file.
        if (data_->verifyFailed() == 0) data_->getChangedBlocks().dumpExtents();
        break;
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Verified backup fully for %s [%d - %d]", prettySource(),
            offset_, end);
}

// Checks the blocks listed in data_, each with its own seek. Unlike the full pass, it does not
// leave a mismatch to the analyzer.
void VerifyBlocksWorkItem::verifyRandomBlocks(const FilePtr& source, const FilePtr& target) {
    const uint64_t end = offset_ + length_;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Verifying incremental backup randomly for %s [%d - %d]",
            prettySource(), offset_, end);
    const uint64_t bs = data_->getVerifyBlockSize();
    for (uint64_t b : data_->getBlocksToVerify()) {
        // Block numbers count from the start of this item's range, not of the file: with offset_
        // 1048576 and a block size of 4096, block 3 lies at 1060864.
        const uint64_t pos = offset_ + b * bs;
        // A block that does not fit whole into the range is passed over, so the minimum taken
        // below comes out as bs.
        if (pos + bs > end) continue;
        source->seek(pos);
        target->seek(pos);
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(bs, end - pos)));
        // The verify block size is not bound to kChunk; the buffers grow when one block needs
        // more.
        if (req > buffer1.size()) {
            buffer1.resize(req);
            buffer2.resize(req);
        }
        size_t s = readChunk(source, true, buffer1, req, pos, false);
        if (s == 0) break;
        size_t t = readChunk(target, false, buffer2, req, pos, false);
        if (s == t && std::memcmp(buffer1.data(), buffer2.data(), s) == 0) {
            stats_.bytes_verified_.fetch_add(s);
            continue;
        }
        const size_t n = std::min(s, t);
        // The part both sides returned is equal, or there is none, so the counts are what differs.
        // There is no offset to report, and firstDifference would return n.
        if (n == 0 || std::memcmp(buffer1.data(), buffer2.data(), n) == 0) {
            createDumpFile();
            throw ShutdownException(40);
        }
        size_t i = firstDifference(buffer1.data(), buffer2.data(), n);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_ERROR, "Random verification found differences in %s at offset %,d%s",
                prettySource(), pos + i, getOffsetDetails(pos + i, buffer1.data() + i, buffer2.data() + i, n - i));
        if (data_->verifyFailed() == 0) data_->getChangedBlocks().dumpExtents();
        createDumpFile();
        throw ShutdownException(40);
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Verified incremental backup randomly for %s [%d - %d]",
            prettySource(), offset_, end);
}

// VerifyAnalyzerWorkItem

void VerifyAnalyzerWorkItem::run() {
    // Does nothing unless a block item has recorded a failure for this file.
    if (data_->getVerifyFailures() == 0) return;
    buffer1.resize(kChunk);
    buffer2.resize(kChunk);
    // Closed before the proxies are fetched, so that the comparison works on freshly opened files,
    // the target for reading only.
    data_->closeHandles();
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetRead();
    const int flags = WorkItem::getOpenFlags(data_->getSourceMetadata());
    if (!source->isOpen() && !source->open(File::Read, File::OpenExisting, flags, stats_.openSourceTiming()))
        throwFileOp(errno, "source::open(Read, OpenExisting)", source->name());
    if (!target->isOpen() && !target->open(File::Read, File::OpenExisting, flags, stats_.openTargetTiming()))
        throwFileOp(errno, "target::open(Read, OpenExisting)", target->name());
    compareFiles(source, target);
    // Reached whatever the comparison found, even if it gave up early: the recorded failure alone
    // is enough to stop with an exception.
    createDumpFile();
    throw ShutdownException(40);
}

// Diagnosis only: it covers the size held in data_ from offset 0, not one item's range, and goes
// on after a difference to list further blocks. Trouble on the way is logged and ends it with a
// plain return, since run() throws afterwards in any case.
void VerifyAnalyzerWorkItem::compareFiles(const FilePtr& source, const FilePtr& target) {
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Verify analyzer running on %s; Block size: %Bk",
            prettyFile(source->name()), 4);
    source->seek(0);
    target->seek(0);
    const uint64_t total = data_->getSize();
    uint64_t remaining = total;
    uint64_t differences = 0;
    while (remaining != 0) {
        const uint64_t chunkOffset = total - remaining;
        const size_t req = static_cast<size_t>(roundUp4096(std::min<uint64_t>(remaining, kChunk)));
        size_t s = 0, t = 0;
        if (!source->read(buffer1.data(), req, s, stats_.readSourceTiming())) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%t: Failed to read source file at offset %Q\n", chunkOffset);
            return;
        }
        if (!target->read(buffer2.data(), req, t, stats_.readTargetTiming())) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%t: Failed to read target file at offset %Q\n", chunkOffset);
            return;
        }
        // A source that ends inside its last block may face a target filled up to the block: with
        // 6000 bytes remaining, counts of 6000 and 8192 are accepted and 6000 bytes compared.
        // Counts that differ before the end of the chunk stop the analysis.
        if (s != t && !(s == remaining && s < t && (s % 4096) != 0 && (t % 4096) == 0) &&
            std::min(s, t) < std::min<uint64_t>(remaining, kChunk)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                    "%t: Reading of next block returned different number of bytes at offset: %Q, SourceBytes: %B, "
                    "TargetBytes: %B\n",
                    chunkOffset, s, t);
            return;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s, remaining));
        if (n != 0 && std::memcmp(buffer1.data(), buffer2.data(), n) != 0) {
            // Splits a differing chunk into blocks to name each one that differs. The last piece
            // may be short: 6000 bytes give pieces of 4096 and 1904.
            for (size_t p = 0; p < n; p += 4096) {
                const size_t len = std::min<size_t>(4096, n - p);
                if (std::memcmp(buffer1.data() + p, buffer2.data() + p, len) == 0) continue;
                const uint64_t off = chunkOffset + p;
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Difference encountered at block %Q (offset %Q)%s",
                        off / 4096, off & ~uint64_t(4095),
                        getOffsetDetails(off, buffer1.data() + p, buffer2.data() + p, len));
                // The hundredth difference is still logged, then the comparison stops, which
                // bounds the log for a badly damaged copy.
                if (++differences > 99) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "%B differences found, stopping comparison",
                            differences);
                    return;
                }
            }
        }
        // Counts the compared bytes, those of differing blocks included.
        stats_.bytes_verified_.fetch_add(n);
        remaining -= n;
        // An empty read leaves remaining unchanged, so without this exit the loop would not end.
        // The target is empty here too; otherwise the count check above would have returned.
        if (s == 0) break;  // nothing more to read: the source ended early
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Completed verify analyzer on %s", prettyFile(source->name()));
}
