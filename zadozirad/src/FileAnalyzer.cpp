/*
 * Compares one source entry with its target and turns the difference into a list of dependent work
 * items: delete, create, copy, verify, set metadata. The source status is read first, then the
 * target's, and the comparison settles three facts (was the target there, is content copied, which
 * metadata differs) that decide which files are opened and which steps are made. Steps of one file
 * share a `WorkItemData` holding both files and both sets of metadata. Links to one inode meet in
 * the `HardlinkMap` singleton, so that later links wait for the first copy. The overloads taking a
 * queue run the same analysis, then add outside dependencies and hand the steps over.
 */
#include "zadozirad/src/FileAnalyzer.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace {

// Enough ranges for every I/O worker to copy some of one file at once.
constexpr uint64_t kMaxRangesOfAFile = 4096;

using path = boost::filesystem::path;

// The first item of a list gets no dependency. A delete step already at the head therefore runs
// before the create step chained after it.
void addDependOnPrevious(std::vector<WorkItemPtr>& items, const WorkItemPtr& item) {
    items.push_back(item);
    if (items.size() > 1) items.back()->addDependency(items[items.size() - 2]);
}

// Files up to this size are copied one after the other by the worker that takes their batch;
// larger ones each get a worker of their own.
constexpr uint64_t kChainedFileSize = 1 << 20;

// Call it before anything else can change errno, as the cause is picked up here. Callers pass 28
// for a failure on the source and 29 for one on the target; being above zero, these codes mark the
// result as an error for `error() > 0`.
KdrError failure(const path& p, int code, const char* message) {
    LastError e;  // errno of the failed call, kept by the logger
    return KdrError(p, code, message, e);
}

// Whether two links hold different texts. A link's times cannot be set on the target, so
// its time there is that of its copy and tells nothing of a text changed at the same length.
// A link that cannot be read is left to the times.
bool linkTextsDiffer(const path& source, const path& target) {
    // One byte more than 4096, so that a text of 4096 bytes can be told from a longer one that was
    // cut at the end of the buffer.
    std::vector<char> a(4096 + 1), b(4096 + 1);
    const ssize_t n = targetpath::readlink(source, a.data(), a.size());
    const ssize_t m = targetpath::readlink(target, b.data(), b.size());
    if (n < 0 || m < 0) return false;
    // Lengths are compared first, so `memcmp` looks at bytes that both calls filled in; the texts
    // carry no terminator to stop at.
    return n != m || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0;
}

}  // namespace

// For callers with no use for the metadata: both records live for this call, and the source is
// opened by its full path as no folder descriptor is passed.
KdrError FileAnalyzer::analyze(std::vector<WorkItemPtr>& workItems, const path& source, const path& target,
                               AnalyzeOp& analyzeOp, int flags) {
    FileMetadata sourceMetadata, targetMetadata;
    return analyze(workItems, source, target, sourceMetadata, targetMetadata, analyzeOp, flags);
}

// Returns a code above zero on failure. Otherwise it is -1 when the caller said the target is
// absent, when the target vanished before it was opened, or when it must be deleted for a change
// of type, and 0 in the remaining cases. `smd` and `tmd` are filled for the caller too. After a
// failure the list may already hold a delete step, so look at the result before using the items.
KdrError FileAnalyzer::analyze(std::vector<WorkItemPtr>& workItems, const path& source, const path& target,
                               FileMetadata& smd, FileMetadata& tmd, AnalyzeOp& analyzeOp, int flags,
                               int sourceFolder, const char* sourceLeaf) {
    ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    statistics& stats = config.stats();

    // Preparation
    bool openForWrite = false;
    // A source the path filter reports as open is treated like a forced copy, whatever the
    // comparison finds. `openForWrite` keeps the cause for the log.
    if (!config.ignoreOpenFiles() && config.pathFilter().isOpen(source)) {
        flags |= ForceCopy;
        openForWrite = true;
    }
    // Must come after the test above, which may have added ForceCopy to the flags.
    const bool forced = (flags & ForceCopy) != 0;
    const bool sizeOnly = config.isSizeOnly();
    int code;
    if (flags & TargetDoesNotExist) {
        analyzeOp = Create;
        code = -1;
    } else {
        analyzeOp = NoChange;
        code = 0;
    }
    // The list has to start empty: `workItems.empty()` is read further down as "no delete step was
    // made", and chaining links to the last item found here.
    workItems.clear();
    auto sourceFile = std::make_shared<File>(source);

    // Source
    if (flags & FileIsStream) {
        // A stream is opened before its status is read, because the metadata is loaded through
        // this handle rather than by path.
        if (!sourceFile->open(File::Read, File::OpenExisting, File::NoDataAccess, stats.openSourceTiming())) {
            LastError e;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open source stream %s: %s\n", source, e.c_str());
            return failure(source, 28, "Failed to open source stream");
        }
        if (!smd.loadAll(sourceFile, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
            LastError e;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Failed to load metadata on source file alternate data stream %s: %s", source, e.c_str());
            return failure(source, 28, "Failed to stat source file alternate data stream");
        }
        // Closed so that `openSource` can open it again with flags derived from the metadata just
        // read. An encrypted stream stays open as it is, and `openSource` then returns at once.
        if (!smd.isEncrypted()) sourceFile->close();
    } else if (!smd.loadBasic(source, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to load metadata on source file %s: %s\n", source,
                e.c_str());
        return failure(source, 28, "Failed to open source file");
    }
    // What the comparison below finds: whether the target was there, whether content is copied.
    bool existed = false;
    // Both flags are captured by reference in `openSource`, so they must hold their final values
    // before it is called for an ordinary entry. They are separate facts: in a size-only run a
    // target can be absent and still get no content.
    bool copyContent = false;
    // Files are opened only once the comparison says they will change: an unchanged entry
    // costs its two status reads.
    auto openSource = [&]() -> KdrError {
        // An entry that its metadata says cannot be opened is no error here: its steps are made
        // without an open source handle.
        if (!smd.canOpen() || sourceFile->isOpen()) return KdrError(0);
        int of = WorkItem::getOpenFlags(smd) | (smd.isEncrypted() ? File::NoDataAccess : 0);
        // Ties the open to the device and inode whose status was read. If another file was put at
        // that path in the meantime, the open fails with ESTALE instead of copying the wrong file
        // under the old metadata.
        if (!(flags & FileIsStream)) sourceFile->expectEntry(smd.device, smd.fileId);
        // A small file copied whole into a target this run creates (root's, 0600, until its
        // metadata is set) is checked by the status read of its metadata step, through this
        // very descriptor: no status read of its own here.
        if (sourceFolder >= 0 && !(flags & FileIsStream) && copyContent && !existed &&
            smd.fileType == FileMetadata::TypeFile && smd.linkCount < 2 && smd.size < config.getMinSplitSize() &&
            !config.verifyEnabled() && config.props().changeId_.empty())
            sourceFile->deferEntryCheck();
        // With a folder descriptor and a leaf name the path is not walked again. Streams and calls
        // without a folder go by the full path.
        const bool opened = sourceFolder >= 0 && sourceLeaf && !(flags & FileIsStream)
                                ? sourceFile->openIn(sourceFolder, sourceLeaf, File::Read, File::OpenExisting, of,
                                                     stats.openSourceTiming())
                                : sourceFile->open(File::Read, File::OpenExisting, of, stats.openSourceTiming());
        if (opened) return KdrError(0);
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open source file %s: %s\n", source, e.c_str());
        return failure(source, 28, "Failed to open source file");
    };
    // Streams are opened now, before the comparison, while other entries wait until a change is
    // known.
    if (flags & FileIsStream) {
        KdrError r = openSource();
        if (r.error() > 0) return r;
    }

    // Target
    auto targetFile = std::make_shared<File>(target);
    // `present` says that the target was found, and `openTarget` may still take it back.
    // `loadTargetFull` is false when no comparison is needed, as for a directory whose metadata is
    // rewritten regardless.
    bool present = false;
    bool loadTargetFull = true;
    const bool dirOnlyForced =
        smd.fileType == FileMetadata::Directory && (flags & OnlyDirMetadataUpdate) && forced;
    // The target is opened as an existing file, never created here; creating is left to a work
    // item.
    auto openTarget = [&](File::AccessFlags access, int of) -> KdrError {
        // The entry opened is the one judged: another put in its place since (a link to a file
        // elsewhere, by the owner of a folder of a live tree) gets none of the copy.
        if (tmd.level >= FileMetadata::BasicMetadata &&
            (tmd.fileType == FileMetadata::TypeFile || tmd.fileType == FileMetadata::Directory))
            targetFile->expectEntry(static_cast<dev_t>(tmd.device), static_cast<ino_t>(tmd.fileId));
        if (targetFile->open(access, File::OpenExisting, of, stats.openTargetTiming())) return KdrError(0);
        // A target gone since its status was read is not a failure: the entry becomes one to
        // create. Success is returned, so callers must look at `present` before relying on an open
        // handle.
        if (errno == ENOENT) {
            present = false;
            analyzeOp = Create;
            code = -1;
            return KdrError(0);
        }
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open target file %s: %s\n", target, e.c_str());
        return failure(target, 29, "Failed open file on target");
    };
    if (flags & TargetDoesNotExist) {
        // absent
    } else if (flags & FileIsStream) {
        // No status read is made for a stream's target. It is taken to exist, and the open below
        // corrects that when it reports ENOENT.
        present = true;
        if (dirOnlyForced) {
            loadTargetFull = false;
        } else {
            KdrError r = openTarget(File::ReadWrite, 0);
            if (r.error() > 0) return r;
        }
    } else {
        bool ok = tmd.loadFileType(target, FileMetadata::DontThrowOnFailure, stats.statTargetTiming());
        // ESTALE gets one more try: a network file system reports it for a cached handle whose
        // file was replaced, and a fresh lookup may succeed.
        if (!ok && errno == ESTALE) ok = tmd.loadFileType(target, FileMetadata::DontThrowOnFailure, stats.statTargetTiming());
        if (!ok) {
            // ENOENT alone means absent. Any other error ends the analysis, since a target that
            // could not be read must not be mistaken for a missing one.
            if (errno != ENOENT) {
                LastError e;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed loadFileType on %s: %s\n", target, e.c_str());
                return failure(target, 29, "Failed loadFileType on target");
            }
        } else {
            present = true;
            if (dirOnlyForced) loadTargetFull = false;
        }
    }

    // Metadata
    if (!smd.loadAll(sourceFile, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to load metadata on source file %s: %s", source,
                e.c_str());
        return failure(source, 28, "Failed to stat source file");
    }
    // Skipped for a forced directory update; the comparison that would need these fields is
    // skipped with it.
    if (present && loadTargetFull) tmd.loadAll(targetFile, FileMetadata::DefaultLoadFlags, stats.statTargetTiming());
    if (smd.isDedup()) stats.dedup_files_.fetch_add(1);

    // Comparison
    FileMetadata::MetadataChangeReason reason = FileMetadata::MetadataNoChange;
    // Goes into log messages alone; no decision depends on it.
    std::string label;
    // Puts the delete step at the head of the list, where the next chained step will depend on it.
    // The old entry's handle and metadata are dropped so that no later step takes them for those
    // of the new file. The item has no `WorkItemData` yet; it is set once that exists.
    auto deleteTargetFirst = [&]() {
        targetFile->close();
        tmd.clear();
        workItems.push_back(std::make_shared<DeleteWorkItem>(target, 0));
    };
    // Treats the target as missing. `analyzeOp` stays Create when that is already known; otherwise
    // it becomes ContentChange, or NoChange in a size-only run, where nothing is copied.
    auto asAbsent = [&]() {
        existed = false;
        copyContent = !sizeOnly;
        label = "existence";
        if (analyzeOp != Create) analyzeOp = sizeOnly ? NoChange : ContentChange;
    };
    bool deletedFirst = false;
    if (!present) {
        asAbsent();
    } else if (!loadTargetFull) {
        // Forced directory update: nothing was compared, so `reason` stays MetadataNoChange and
        // the directory case below makes its step from `forced` instead.
        existed = true;
        copyContent = !sizeOnly;
        label = openForWrite ? "open for write" : "force";
        analyzeOp = sizeOnly ? NoChange : ContentChange;
    } else if (smd.shouldDeleteAndReCopy(tmd)) {
        // An entry of another type cannot be rewritten in place, so the old one goes first and the
        // source is then copied as if new.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: type or major attribute changed, delete %s\n",
                source);
        deleteTargetFirst();
        deletedFirst = true;
        code = -1;
        asAbsent();
    } else {
        // Contents and metadata are judged apart, because a metadata difference alone needs no
        // data copied. Streams take no part in the metadata comparison.
        FileMetadata::ContentChangeReason cr = smd.didContentsChange(tmd);
        reason = (flags & FileIsStream) ? FileMetadata::MetadataNoChange : smd.didMetadataChange(tmd);
        existed = true;
        const bool isLink =
            smd.fileType == FileMetadata::SymlinkFile || smd.fileType == FileMetadata::SymlinkDirectory;
        // Both link texts are read just for links that otherwise look the same and are not forced,
        // which spares two reads for the others.
        const bool textChanged = isLink && cr == FileMetadata::ContentNoChanges && !forced &&
                                 linkTextsDiffer(source, target);
        if (cr != FileMetadata::ContentNoChanges || forced || textChanged) {
            copyContent = !sizeOnly;
            label = openForWrite  ? "open for write"
                    : forced      ? "force"
                    : textChanged ? "link text"
                                  : FileMetadata::toString(cr);
            // In a size-only run no content will be copied, so the operation reported falls back
            // to the metadata: a file with new content and a new mode gives MetadataChange, one
            // with new content alone gives NoChange.
            analyzeOp = !sizeOnly ? ContentChange : reason != FileMetadata::MetadataNoChange ? MetadataChange : NoChange;
            // Writing into a target that has other names would change the file under those names
            // as well. Deleting this name first leaves the old data to them and lets the copy
            // start on a new inode.
            if (copyContent && tmd.fileType == FileMetadata::TypeFile && tmd.linkCount >= 2) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: hardlink file changed, delete %s",
                        source);
                deleteTargetFirst();
                deletedFirst = true;
                existed = false;
            }
        } else {
            label = reason != FileMetadata::MetadataNoChange ? FileMetadata::toString(reason) : "none";
            analyzeOp = reason != FileMetadata::MetadataNoChange ? MetadataChange : NoChange;
            // A copy that is one file with other copies while its source is not linked: its
            // metadata set here would be theirs too, and theirs set back would undo it.
            if (reason != FileMetadata::MetadataNoChange && !sizeOnly && !(flags & FileIsStream) &&
                smd.fileType == FileMetadata::TypeFile && smd.linkCount < 2 &&
                tmd.fileType == FileMetadata::TypeFile && tmd.linkCount >= 2) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: hardlink file changed, delete %s",
                        source);
                deleteTargetFirst();
                deletedFirst = true;
                existed = false;
                // The contents match, but the delete step removes this name, so the new file needs
                // its data copied in full.
                copyContent = true;
                label = "existence";
                analyzeOp = ContentChange;
            }
        }
    }

    // Open what will change. A target that went away since its status was read is created.
    const bool dirLeftAlone = smd.fileType == FileMetadata::Directory && existed && (flags & NoDirMetadataUpdate);
    // Handles are needed for a content copy, a metadata change or a forced directory update.
    // Streams are left out because theirs were dealt with above, and so is an existing directory
    // that is to keep its metadata.
    if (!(flags & FileIsStream) && !dirLeftAlone &&
        (copyContent || reason != FileMetadata::MetadataNoChange || !loadTargetFull)) {
        KdrError r = openSource();
        if (r.error() > 0) return r;
        // Opened here if it is changed in place. A target that is absent or about to be deleted
        // gets its file from the create step.
        if (existed && !deletedFirst && loadTargetFull && tmd.canOpen()) {
            r = openTarget(File::ReadWrite, WorkItem::getOpenFlags(tmd) | (tmd.isEncrypted() ? File::NoDataAccess : 0));
            if (r.error() > 0) return r;
            // The open met ENOENT. What was compared no longer exists, so its metadata and the
            // change reason are dropped and the entry goes on as a new one; `asAbsent` keeps the
            // Create that `openTarget` set.
            if (!present) {
                tmd.clear();
                reason = FileMetadata::MetadataNoChange;
                asAbsent();
            }
        }
    }

    // An unchanged file gets no per-file state: it costs its two status reads.
    if (smd.fileType == FileMetadata::TypeFile && (smd.linkCount < 2 || (flags & FileIsStream)) && workItems.empty() &&
        !copyContent && reason == FileMetadata::MetadataNoChange) {
        // Source files with two or more links do not leave here even when unchanged, because the
        // hard-link record must learn of them. A size-only run does end here for a new or changed
        // file, as long as no metadata change was found, and counts it as examined.
        stats.bytes_examined_.fetch_add(smd.size);
        stats.addBytesExaminedWithSlack(smd.size);
        stats.files_examined_.fetch_add(1);
        return KdrError(code);
    }

    // Per-file state
    auto data = std::make_shared<WorkItemData>(source, target, sourceFile, targetFile, smd, tmd);
    // Takes the corrected value: false also when the target exists now but a delete step precedes
    // the copy.
    data->setDidTargetExist(existed);
    if (flags & MarkDirOnboarded) data->setDirectoryOnboarding(true);
    // Gives the delete step, made before this state existed, the same data as the steps that
    // follow.
    for (const WorkItemPtr& item : workItems) item->setWorkItemData(data);
    if (!config.props().changeId_.empty()) data->setRctData(nullptr);

    // A file has up to four steps in the common case: one allocation for the list.
    if (workItems.capacity() < 4) workItems.reserve(4);
    auto chain = [&](const WorkItemPtr& item) { addDependOnPrevious(workItems, item); };
    const bool verifying = config.verifyEnabled();
    // Ids of earlier steps for the same inode, to be waited for before returning.
    std::set<WorkItemId_t> waitSet;

    // Called where no content is copied; the copying branches leave these counters alone.
    auto bytesExamined = [&]() {
        stats.bytes_examined_.fetch_add(data->getSize());
        stats.addBytesExaminedWithSlack(data->getSize());
    };

    // Regular-file steps; `record` is the hard-link record of a first link, or null.
    auto fileSteps = [&](HardlinkMap::Entry* record) {
        // The order is create, copy, optional verify and sparse steps, then metadata. Metadata
        // comes last because a write after it would change the modification time just set.
        if (copyContent && !smd.isEncrypted()) {
            chain(std::make_shared<CreateFileWorkItem>(data));
            const uint64_t S = data->getRctData() ? data->getVirtualSize() : data->getSize();
            // Without a chunk size the file is one range. The 1 stands in for an empty file and
            // keeps `S / K` from dividing by zero. Example of the limit below: 10 GiB in 1 MiB
            // chunks would be 10240 ranges, more than 4096, so K becomes 10 GiB / 4096 = 2621440
            // bytes, which is already a multiple of 4096, and 4096 ranges remain.
            uint64_t K = config.getChunkSize() ? config.getChunkSize() : (S ? S : 1);
            // Ranges of a file read and written unbuffered start on 4096-byte boundaries.
            if (WorkItem::getOpenFlags(smd) & File::NoBuffering) K = roundUp4096(K);
            // Every range's items are made before the file's go to the queue: a chunk size
            // small against the file would hold them all in memory at once (and wrap the
            // 32-bit range count), so such a file gets fewer, larger ranges.
            if (S / K + (S % K != 0) > kMaxRangesOfAFile)
                K = std::max(K, roundUp4096(S / kMaxRangesOfAFile + (S % kMaxRangesOfAFile != 0)));
            // Below the split size the file is one range in a strict chain, which `linkChain` can
            // later pass on as a single unit. An empty file takes this way too, with a range of
            // length 0, if the split size is above zero.
            if (S < config.getMinSplitSize()) {
                chain(std::make_shared<CopyBlocksWorkItem>(data, 0, S));
                // Without verification these items would have nothing to do; they are left out.
                if (verifying) {
                    chain(std::make_shared<VerifyBlocksWorkItem>(data, 0, S));
                    chain(std::make_shared<VerifyAnalyzerWorkItem>(data));
                }
                if (smd.isSparse()) chain(std::make_shared<SparseWorkItem>(data));
                chain(std::make_shared<UpdateMetadataWorkItem>(data));
            } else {
                // This is the create step. The copy ranges depend on it and not on one another, so
                // several workers can fill the file at once.
                WorkItemPtr before = workItems.back();
                std::vector<WorkItemPtr> ranges;
                uint32_t count = 0;
                for (uint64_t off = 0; off < S; off += K) {
                    // The last range is cut to what remains: S = 10 and K = 4 give the offsets 0,
                    // 4 and 8 with lengths 4, 4 and 2.
                    const uint64_t len = std::min(K, S - off);
                    auto copy = std::make_shared<CopyBlocksWorkItem>(data, off, len);
                    copy->addDependency(before);
                    workItems.push_back(copy);
                    ranges.push_back(copy);
                    if (verifying) {
                        auto verify = std::make_shared<VerifyBlocksWorkItem>(data, off, len);
                        // A range is read back after its own copy, without waiting for the other
                        // ranges.
                        verify->addDependency(copy);
                        verify->addDependency(before);
                        workItems.push_back(verify);
                        ranges.push_back(verify);
                    }
                    ++count;
                }
                // Counts copy ranges alone, although `ranges` also holds the verify items.
                data->setCopyBlockCount(count);
                if (verifying) {
                    // Waits for all copies and verifications, so the steps chained after it do not
                    // need to name the ranges themselves.
                    auto analyzer = std::make_shared<VerifyAnalyzerWorkItem>(data);
                    for (const WorkItemPtr& r : ranges) analyzer->addDependency(r);
                    workItems.push_back(analyzer);
                }
                if (smd.isSparse() && !data->getRctData()) chain(std::make_shared<SparseWorkItem>(data));
                auto update = std::make_shared<UpdateMetadataWorkItem>(data);
                // Without an analyzer to gather the ranges, the metadata step must depend on each
                // of them: chaining alone would make it wait just for the item before it, while
                // other ranges may still be writing.
                if (!verifying)
                    for (const WorkItemPtr& r : ranges) update->addDependency(r);
                chain(update);
            }
            // The id of the last step stands for the whole copy, so a later link that waits for it
            // finds a finished file. A first link that needs no content copy records nothing, as
            // its target is already there.
            if (record) (*record)->workItemIds.push_back(workItems.back()->getId());
            stats.files_updated_metadata_reason_[FileMetadata::MetadataFileBeingCopied].fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy file %s [%s]\n", source, label);
        } else if (copyContent) {
            // Contents and metadata of an encrypted file go in one step, without the create, range
            // and verify items.
            chain(std::make_shared<CopyEncryptedFileWorkItem>(data, CopyEncryptedFileWorkItem::DataAndMetadata));
            stats.files_updated_metadata_reason_[FileMetadata::MetadataEfsFileBeingCopied].fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy encrypted file %s\n", source);
        } else if (reason != FileMetadata::MetadataNoChange) {
            if (smd.isEncrypted()) {
                chain(std::make_shared<CopyEncryptedFileWorkItem>(data, CopyEncryptedFileWorkItem::Metadata));
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: update metadata encrypted file %s\n",
                        source);
            } else {
                chain(std::make_shared<UpdateMetadataWorkItem>(data));
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: update metadata file %s [%s]\n", source,
                        label);
            }
            stats.files_updated_metadata_reason_[reason].fetch_add(1);
            bytesExamined();
        } else {
            bytesExamined();
        }
        stats.files_examined_.fetch_add(1);
    };

    auto metadataUpdate = [&]() { chain(std::make_shared<UpdateMetadataWorkItem>(data)); };

    switch (smd.fileType) {
    case FileMetadata::TypeFile:
        if (smd.linkCount >= 2 && !(flags & FileIsStream)) {
            // The record stays locked from here until `unlock`. Another thread that meets a second
            // link to this inode blocks in `get` until the first link's target and step ids are in
            // place.
            HardlinkMap::Entry record = KeldoraSingleton<HardlinkMap>::ref().get(
                static_cast<uint64_t>(smd.device), static_cast<uint64_t>(smd.fileId));
            // A record still in its initial state means that this is the first link the run has
            // met. It claims the record and is copied as an ordinary file.
            if (record->linkCount == 0 && record->targetFileName.empty()) {
                record->targetFileName = target;
                record->sourceFileId = static_cast<uint64_t>(smd.fileId);
                // The target's identity is kept only when that file is changed in place or left as
                // it is. After a delete or for a new file the inode is not known yet, and the
                // initial all-ones values match no later link by accident.
                if (existed) {
                    record->targetFileId = static_cast<uint64_t>(tmd.fileId);
                    record->targetDevice = static_cast<uint64_t>(tmd.device);
                }
                record->linkCount = smd.linkCount;
                fileSteps(&record);
            } else if (existed && record->targetFileId == static_cast<uint64_t>(tmd.fileId) &&
                       record->targetDevice == static_cast<uint64_t>(tmd.device)) {
                stats.files_examined_.fetch_add(1);  // already this very link
            } else {
                // Any other link is made to point at the first link's target, once the steps
                // recorded for that inode are done.
                auto link = std::make_shared<HardlinkWorkItem>(data, record->targetFileName);
                chain(link);
                link->addDependency(record->workItemIds);
                waitSet.insert(record->workItemIds.begin(), record->workItemIds.end());
                // Added after `waitSet` was filled. The link item is queued after this method
                // returns, so waiting for its own id at the end would never finish.
                record->workItemIds.push_back(link->getId());
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "FileAnalyzer: hardlink %s to %s", source,
                        record->targetFileName);
            }
            // Must be released before the wait at the end of the method, or other threads with
            // links to this inode would be held up for as long as the copy takes.
            record.unlock();
        } else {
            fileSteps(nullptr);
        }
        break;
    case FileMetadata::Directory: {
        const bool noUpdate = (flags & NoDirMetadataUpdate) != 0;
        if (!sizeOnly) {
            if (existed) {
                if (reason != FileMetadata::MetadataNoChange && !noUpdate) {
                    metadataUpdate();
                    stats.dirs_updated_metadata_reason_[reason].fetch_add(1);
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: update metadata dir %s [%s]\n",
                            source, label);
                } else if (reason == FileMetadata::MetadataNoChange && forced && !noUpdate) {
                    // Reached when the metadata agrees or was not compared at all, as in a forced
                    // update of the directory alone.
                    metadataUpdate();
                    stats.dirs_updated_metadata_reason_[FileMetadata::MetadataDirForceUpdate].fetch_add(1);
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: update metadata forced dir %s\n",
                            source);
                }
            } else {
                // With OnlyDirMetadataUpdate the create step is left out and the metadata step
                // stands alone, so the directory has to exist by the time that step runs.
                if (!(flags & OnlyDirMetadataUpdate)) {
                    chain(std::make_shared<CreateDirWorkItem>(data));
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: create dir %s\n", source);
                }
                if (!noUpdate) {
                    metadataUpdate();
                    stats.dirs_updated_metadata_reason_[FileMetadata::MetadataDirBeingCreated].fetch_add(1);
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: update metadata dir %s\n", source);
                }
            }
        }
        // A pass for directory metadata alone does not count the directory as examined.
        if (!(flags & OnlyDirMetadataUpdate)) stats.dirs_examined_.fetch_add(1);
        break;
    }
    case FileMetadata::SymlinkFile:
    case FileMetadata::SymlinkDirectory:
        // A change of metadata alone also runs the link step, followed by the metadata step.
        if (copyContent || reason != FileMetadata::MetadataNoChange) {
            chain(std::make_shared<SymlinkWorkItem>(data));
            metadataUpdate();
            stats.files_updated_metadata_reason_[FileMetadata::MetadataSymlinkBeingCopied].fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy symlink %s [%s]\n", source, label);
        }
        stats.files_examined_.fetch_add(1);
        break;
    case FileMetadata::ReparsePoint:
        if (copyContent || reason != FileMetadata::MetadataNoChange) {
            chain(std::make_shared<CopyReparsePointWorkItem>(data));
            metadataUpdate();
            // Counted under the metadata difference if there is one, otherwise as a plain copy.
            stats.files_updated_metadata_reason_[reason != FileMetadata::MetadataNoChange
                                                     ? reason
                                                     : FileMetadata::MetadataReparseBeingCopied]
                .fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy reparse point %s [%s]\n", source,
                    label);
        }
        stats.files_examined_.fetch_add(1);
        break;
    case FileMetadata::Fifo:
        // A FIFO has no contents to compare or rewrite, so existence decides and not
        // `copyContent`: a forced run leaves an existing one in place.
        if (!existed) {
            chain(std::make_shared<FifoWorkItem>(data));
            metadataUpdate();
            stats.files_updated_metadata_reason_[FileMetadata::MetadataFifoBeingCopied].fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy FIFO %s [%s]\n", source, label);
        } else if (reason != FileMetadata::MetadataNoChange) {
            metadataUpdate();
            stats.files_updated_metadata_reason_[reason].fetch_add(1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: copy FIFO %s [%s]\n", source,
                    FileMetadata::toString(reason));
        }
        stats.files_examined_.fetch_add(1);
        break;
    case FileMetadata::UnsupportedFileType:
    case FileMetadata::BlockDevice:
        // Skipping is not an error: the result is `code` as set above, and the entry is not
        // counted as examined.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: skipping unsupported file type %s\n", source);
        break;
    default:
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unknown file type %d for %s\n",
                static_cast<int>(smd.fileType), source);
        return failure(source, 46, "Unknown file type");
    }

    // Blocks the calling thread until the earlier steps for the same inode are complete. It
    // applies to second and later links that need a link step.
    if (!waitSet.empty()) WorkItem::waitUntilComplete(waitSet);
    return KdrError(code);
}

// Analyzes one entry and queues its steps. On success `analyzed` is called once, with the last
// step or, if nothing is queued, with an empty pointer.
KdrError FileAnalyzer::analyze(const WorkQueuePtr& workQueue, const std::vector<WorkItemId_t>& dependencies,
                               std::vector<WorkItemId_t>& workItemIds, const path& source, const path& target,
                               FileMetadata& sourceMetadata, FileMetadata& targetMetadata, AnalyzeOp& analyzeOp,
                               int flags, int sourceFolder, const char* sourceLeaf, const Analyzed& analyzed) {
    std::vector<WorkItemPtr> items;
    KdrError result =
        analyze(items, source, target, sourceMetadata, targetMetadata, analyzeOp, flags, sourceFolder, sourceLeaf);
    // Nothing has been queued, no id was added and `analyzed` is not called, so a failed analysis
    // leaves the caller's list as it was.
    if (result.error() > 0) return result;
    // Marks where this entry's ids begin, so that they can be taken back if the queue refuses the
    // steps.
    const size_t firstId = workItemIds.size();
    for (const WorkItemPtr& item : items) {
        // Each step waits for the outside dependencies, not just the first, because the ranges of
        // a split file do not form a single chain.
        item->addDependency(dependencies);
        workItemIds.push_back(item->getId());
    }
    const bool sizeOnly = KeldoraSingleton<ZadozIradConfig>::ref().isSizeOnly();
    const bool queued = !items.empty() && !sizeOnly;
    // Told before the queue has the steps: a worker may finish them at once.
    if (queued && analyzed) analyzed(analyzeOp, items.back());
    // The steps of one file are one chain: only its first step goes through the queue, and
    // a small file's chain goes with the others of its batch.
    if (WorkItem::linkChain(items, dependencies)) items.resize(1);
    if (!sizeOnly) {
        // A linked chain counts as one item here. A file of exactly 1048576 bytes still joins its
        // batch and one byte more goes through `put`; entries that are not regular files join
        // whatever their size. A split file keeps its several items and goes through `put` as
        // well.
        const bool small = items.size() == 1 && (sourceMetadata.fileType != FileMetadata::TypeFile ||
                                                 sourceMetadata.size <= kChainedFileSize);
        if (!(small ? workQueue->putChained(items.front()) : workQueue->put(items))) {
            // Drops the ids of steps that will not run, as a later step depending on them would
            // wait in vain.
            workItemIds.resize(firstId);
            return KdrError(source, 46, std::string());
        }
    }
    // Covers an unchanged entry and a size-only run: the caller still learns the outcome, with no
    // step to wait for.
    if (!queued && analyzed) analyzed(analyzeOp, WorkItemPtr());
    return result;
}

// Replaces whatever the list held with one delete step for a target whose source is gone.
void FileAnalyzer::deleted(std::vector<WorkItemPtr>& workItems, const path& target) {
    workItems.clear();
    workItems.push_back(std::make_shared<DeleteWorkItem>(target, 0));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "FileAnalyzer: delete %s\n", target);
}

// The id is handed to the caller after the queue has taken the step, so a refusal returns false
// and leaves `workItemIds` unchanged.
bool FileAnalyzer::deleted(const WorkQueuePtr& workQueue, std::vector<WorkItemId_t>& workItemIds, const path& target) {
    std::vector<WorkItemPtr> items;
    deleted(items, target);
    WorkItemId_t id = items.front()->getId();
    if (!workQueue->put(items)) return false;
    workItemIds.push_back(id);
    return true;
}
