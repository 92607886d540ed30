/*
 * Splits the work on a target entry into steps that hand results to one another through a shared
 * WorkItemData. File creation chooses the copy style and may size the target; the range copies
 * then open that existing target and record bytes and failures; the metadata step comes last,
 * because it reads those records, fixes the final size and closes the handles. Deletion and
 * renaming work on bare paths instead, and refuse the copy's root and state folder.
 */
#pragma once
// The concrete work items: create, copy, delete, rename, link, verify and update target
// entries.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/filesystem/operations.hpp>

#include "zadozirad/src/CopyBlocks.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkItemData.h"

class IndexFileIo;

// The onboarding checkpoint's key of a target directory: its path below the target root,
// without leading, repeated or trailing "/".
std::string onboardingKey(const boost::filesystem::path& targetDir);

class CreateDirWorkItem : public WorkItem {
public:
    explicit CreateDirWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    // Fails if the directory already exists, since mkdir does. The metadata saved here is only the
    // short name; mode 0700 stays until the full metadata is applied.
    void run() override;
    void complete() override {}
};

class CreateFileWorkItem : public WorkItem {
public:
    explicit CreateFileWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    // Low-splash is also chosen when the source's unallocated part exceeds the sparse threshold:
    // size 10 MiB with 2 MiB allocated leaves 8 MiB, which passes a 4 MiB threshold. Unbuffered
    // targets are sized in whole blocks, so 5000 bytes become 8192 until the metadata step trims
    // them.
    void run() override;
    void complete() override {}
    // Stops after 4 * count draws, so the set can hold fewer than count values: 10 asked from 0 to
    // 3 gives at most 4. Needs lower <= upper; both ends are included.
    std::set<uint64_t> getRandomBlocks(uint32_t count, uint64_t lower, uint64_t upper) const;
    bool checkIncremental() { return false; }
    bool checkBitmap() { return false; }
    bool checkRct() { return false; }
    bool hideTargetVhdxPartitions() { return false; }
};

class CopyBlocksWorkItem : public WorkItem {
public:
    CopyBlocksWorkItem(const WorkItemDataPtr& data, uint64_t offset, uint64_t length)
        : WorkItem(data), offset_(offset), length_(length) {}
    ~CopyBlocksWorkItem() override;
    void run() override;
    // Ranges of one file complete separately; only the one that finds itself the last raises the
    // copied count, so a file split into ranges is not counted once per range.
    void complete() override;
    // Expects handles that are already open and ignores the entry's copy style.
    void copy(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length);
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    std::unique_ptr<CopyBlocksImpl> impl_;
    uint64_t offset_;
    uint64_t length_;
};

class DeleteWorkItem : public WorkItem {
public:
    enum Flags { SucceedIfNotExists = 1, FileIsStream = 2 };
    DeleteWorkItem(const boost::filesystem::path& filename, unsigned flags);
    void run() override;
    const boost::filesystem::path& filename() const { return filename_; }

private:
    void removeFile(const boost::filesystem::path& p, boost::filesystem::file_status status);
    void removeDirectory(const boost::filesystem::path& p);
    // Walks breadth-first and defers folders that have subfolders, then removes those from the
    // back, children before parents. With a holding b and c, and b holding d: c and d go during
    // the walk, then b, then a. A failure midway leaves the tree partly removed. The counters are
    // added to, not reset.
    void recursiveRemoveDirectory(const boost::filesystem::path& dir, uint64_t& dirsDeleted, uint64_t& filesDeleted);
    void createIndexEntry(const boost::filesystem::path& p, char fileType);
    // Gives -1 for FIFOs, sockets, devices and missing entries, which createIndexEntry then leaves
    // out of the index.
    static char getFileType(boost::filesystem::file_status status);
    bool removeCifsStream() { return false; }

    const boost::filesystem::path filename_;
    const bool succeedIfNotExists_;
    const bool isStream_;
    // Not owned; null when no index is written.
    IndexFileIo* indexFile_;
};

class RenameWorkItem : public WorkItem {
public:
    RenameWorkItem(const boost::filesystem::path& oldName, const boost::filesystem::path& newName)
        : old_name_(oldName), new_name_(newName) {}
    // Refusals are decided before the rename is tried, EPERM for the root or state folder and
    // EBUSY for the index, so errno is used only when the call was really made.
    void run() override;

private:
    boost::filesystem::path old_name_;
    boost::filesystem::path new_name_;
};

class VerifyWorkItem : public WorkItem {
public:
    explicit VerifyWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    std::string getOffsetDetails(uint64_t offset, const void* source, const void* target, size_t length);
};

class VerifyBlocksWorkItem : public VerifyWorkItem {
public:
    VerifyBlocksWorkItem(const WorkItemDataPtr& wid, uint64_t offset, uint64_t length)
        : VerifyWorkItem(wid), offset_(offset), length_(length) {}
    void run() override;
    void complete() override {}
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    void compareFiles(const FilePtr& source, const FilePtr& target);
    void verifyRandomBlocks(const FilePtr& source, const FilePtr& target);
    size_t readChunk(const FilePtr& f, bool isSource, Buffer& buf, size_t req, uint64_t offset, bool fullMode);

    uint64_t offset_;
    uint64_t length_;
    Buffer buffer1;
    Buffer buffer2;
};

class VerifyAnalyzerWorkItem : public VerifyWorkItem {
public:
    explicit VerifyAnalyzerWorkItem(const WorkItemDataPtr& wid) : VerifyWorkItem(wid) {}
    void run() override;
    void complete() override {}

private:
    void compareFiles(const FilePtr& source, const FilePtr& target);
    Buffer buffer1;
    Buffer buffer2;
};

class SymlinkWorkItem : public WorkItem {
public:
    explicit SymlinkWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    // The longest link text accepted is 4095 bytes: a read that fills all 4096 may have been cut
    // short and is refused with ENAMETOOLONG.
    void run() override;
    void complete() override {}
};

class HardlinkWorkItem : public WorkItem {
public:
    HardlinkWorkItem(const WorkItemDataPtr& data, const boost::filesystem::path& existingFile)
        : WorkItem(data), existingFile_(existingFile) {}
    void run() override;
    void complete() override {}
    const boost::filesystem::path& existingFile() const { return existingFile_; }

private:
    // Must already be on the target when run() starts, as the new name is linked to it.
    boost::filesystem::path existingFile_;
};

class FifoWorkItem : public WorkItem {
public:
    explicit FifoWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    // Created with mode 0, so it grants no access until its metadata is applied.
    void run() override;
    void complete() override {}
};

class SparseWorkItem : public WorkItem {
public:
    explicit SparseWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    void run() override {}
    void complete() override {}
};

class CopyEncryptedFileWorkItem : public WorkItem {
public:
    enum Flags { DataAndMetadata = 0, Metadata = 1 };
    CopyEncryptedFileWorkItem(const WorkItemDataPtr& data, Flags flags) : WorkItem(data), flags_(flags) {}
    void run() override {}
    void complete() override {}
    Flags flags() const { return flags_; }

private:
    const Flags flags_;
};

class CopyReparsePointWorkItem : public WorkItem {
public:
    explicit CopyReparsePointWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    void run() override {}
    void complete() override {}
};

class UpdateMetadataWorkItem : public WorkItem {
public:
    explicit UpdateMetadataWorkItem(const WorkItemDataPtr& data) : WorkItem(data) {}
    // Order matters: the size is set before the metadata is saved, as truncating would alter the
    // saved modification time, and the incomplete mark follows the save, which would overwrite it.
    void run() override;
    void complete() override {}
    void copyCifsAcls() {}
    void virtualDiskUpdate() {}
};
