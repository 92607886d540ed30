#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class File;
class IOTimer;
using FilePtr = std::shared_ptr<File>;

using FileId_t = ino_t;

// What the copy engine knows about one file-system entry, loaded in levels and compared
// between source and target.
class FileMetadata {
public:
    enum FileType : int32_t {
        UnknownFileType = 0,
        UnsupportedFileType = 1,
        TypeFile = 2,
        Directory = 3,
        SymlinkFile = 4,
        SymlinkDirectory = 5,
        ReparsePoint = 6,
        Fifo = 7,
        NamedStream = 8,
        BlockDevice = 9,
        Invalid = 10,
    };

    enum MetadataLevel : int32_t {
        NoMetadata = 0,
        FileTypeMetadata = 1,
        BasicMetadata = 2,
        AllMetadata = 3,
    };

    enum ContentChangeReason : int32_t {
        ContentNoChanges = 0,
        ContentSizeChanges = 1,
        ContentMtimeChanges = 2,
        ContentSparsenessChanged = 3,
    };

    enum MetadataChangeReason : int32_t {
        MetadataNoChange = 0,
        MetadataDirBeingCreated,
        MetadataDirForceUpdate,
        MetadataFileBeingCopied,
        MetadataEfsFileBeingCopied,
        MetadataSymlinkBeingCopied,
        MetadataFifoBeingCopied,
        MetadataReparseBeingCopied,
        MetadataOwnerChange,
        MetadataGroupChange,
        MetadataMtimeChange,
        MetadataAttributeChange,
        MetadataAttributeReadonlyChange,
        MetadataAttributeHiddenChange,
        MetadataAttributeSystemChange,
        MetadataAttributeDirectoryChange,
        MetadataAttributeArchiveChange,
        MetadataAttributeDeviceChange,
        MetadataAttributeNormalChange,
        MetadataAttributeTemporaryChange,
        MetadataAttributeSparseFileChange,
        MetadataAttributeReparsePointChange,
        MetadataAttributeCompressedChange,
        MetadataAttributeOfflineChange,
        MetadataAttributeNotContentIndexedChange,
        MetadataAttributeEncryptedChange,
        MetadataAttributeIntegrityStreamChange,
        MetadataAttributeVirtualChange,
        MetadataAttributeNoScrubDataChange,
        MetadataAttributeEaChange,
        MetadataAttributePinnedChange,
        MetadataAttributeUnpinnedChange,
        MetadataAttributeRecallOnOpenChange,
        MetadataAttributeRecallOnDataAccessChange,
        MetadataAttributeStrictlySequentialChange,
        MetadataCtimeChange,
        MetadataShortNameChange,
        MetadataEAChange,
        MetadataSecurityChange,
        MetadataModeChange,
        MetadataExtendedAttrChange, // 40
        MetadataChangeReasonCount,  // 41
    };

    // Compared for equality: 3 behaves like DefaultLoadFlags.
    enum LoadFlags : int32_t {
        DefaultLoadFlags = 0,
        DontThrowIfNotExists = 1,
        DontThrowOnFailure = 2,
    };

    enum SaveMetadataFlag : int32_t {
        All = 0,
        ShortNameOnly = 1,
        FileAttributesOnly = 2,
    };

    FileMetadata();

    // Back to the state of a new record.
    void clear();

    bool load(unsigned char d_type);
    bool loadFileType(const boost::filesystem::path& filename, LoadFlags flags, const IOTimer& timer);
    bool loadBasic(const boost::filesystem::path& filename, LoadFlags flags, const IOTimer& timer);
    // As loadBasic, for the entry `name` of the open directory `dirfd` (with "", for the file
    // open as `dirfd` itself); `filename` is its path for messages.
    bool loadBasicAt(int dirfd, const char* name, const boost::filesystem::path& filename, LoadFlags flags,
                     const IOTimer& timer);
    // As loadBasicAt with the same one call, also telling whether a file system is mounted on
    // the entry; `mountKnown` is false where the system cannot tell.
    bool loadBasicAt(int dirfd, const char* name, const boost::filesystem::path& filename, LoadFlags flags,
                     const IOTimer& timer, bool& mountRoot, bool& mountKnown);
    bool loadAll(const FilePtr& file, LoadFlags flags, const IOTimer& timer);
    bool loadBlockDevice(const FilePtr& file, const IOTimer& timer);

    // Applies this record (owner, mode, times) to the entry behind `file`.
    void save(const FilePtr& file, SaveMetadataFlag flag) const;

    bool canOpen() const;
    int getOpenFlags() const;
    bool isSparse() const;
    bool isCompressed() const;
    bool isEncrypted() const { return false; }
    bool isDedup() const { return false; }
    bool isReadOnly() const { return false; }
    bool hasReparseData() const { return false; }

    // Called on the source record with the target record as `other`.
    bool shouldDeleteAndReCopy(const FileMetadata& other) const;
    bool areSameDevice(const FileMetadata& other) const;
    ContentChangeReason didContentsChange(const FileMetadata& other) const;
    MetadataChangeReason didMetadataChange(const FileMetadata& other) const;
    bool doesMtimeDiffer(const FileMetadata& other) const;

    std::string toString() const;
    static const char* toString(ContentChangeReason reason);
    static const char* toString(MetadataChangeReason reason);
    static const char* toString(FileType type);
    static const char* toString(MetadataLevel level);

    uint64_t size = 0;
    uint32_t linkCount = 0;
    FileType fileType = UnknownFileType;
    MetadataLevel level = NoMetadata;
    FileId_t fileId = static_cast<FileId_t>(-1);
    time_t mtime = 0;
    time_t atime = 0;
    time_t ctime = 0;
    int32_t mtime_nanos = 0;
    int32_t atime_nanos = 0;
    int32_t ctime_nanos = 0;
    dev_t device = 0;
    uid_t userId = 0;
    gid_t groupId = 0;
    mode_t mode = 0;
    uint64_t allocatedSize = 0;
    bool isGpfs = false;
    std::vector<unsigned char> extAttrBuffer_;

private:
    bool loaded(int result, const boost::filesystem::path& filename, LoadFlags flags, const struct stat& st,
                IOTimer& timer);
};

// A time stamp in local time: "%04d-%02d-%02d %02d:%02d:%02d.%03d", the last field being
// the nanoseconds as given.
std::string TimetToString(time_t time, int nanos);

void loadNanoTimes(FileMetadata& md, const struct stat& st);
