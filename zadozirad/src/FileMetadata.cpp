#include "zadozirad/src/FileMetadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/ZadozIradConfig.h"


namespace {

const char* const kFileTypeText[] = {"unknown", "unsupported", "file",     "directory",
                                     "symlink", "dir symlink", "reparse",  "fifo",
                                     "fork",    "block device", "invalid"};

const char* const kLevelText[] = {"NoMetadata", "FileTypeMetadata", "BasicMetadata",
                                  "AllMetadata"};

const char* const kContentReasonText[] = {"no change", "size", "write time", "sparseness"};

// Indexed by MetadataChangeReason; 40 and above have no entry.
const char* const kMetadataReasonText[] = {
    "no change",
    "directory created",
    "directory update forced",
    "file data copied",
    "EFS file copied",
    "symlink copied",
    "fifo copied",
    "reparse point copied",
    "owner",
    "group",
    "write time",
    "attribute",
    "FILE_ATTRIBUTE_READONLY",
    "FILE_ATTRIBUTE_HIDDEN",
    "FILE_ATTRIBUTE_SYSTEM",
    "FILE_ATTRIBUTE_DIRECTORY",
    "FILE_ATTRIBUTE_ARCHIVE",
    "FILE_ATTRIBUTE_DEVICE",
    "FILE_ATTRIBUTE_NORMAL",
    "FILE_ATTRIBUTE_TEMPORARY",
    "FILE_ATTRIBUTE_SPARSE_FILE",
    "FILE_ATTRIBUTE_REPARSE_POINT",
    "FILE_ATTRIBUTE_COMPRESSED",
    "FILE_ATTRIBUTE_OFFLINE",
    "FILE_ATTRIBUTE_NOT_CONTENT_INDEXED",
    "FILE_ATTRIBUTE_ENCRYPTED",
    "FILE_ATTRIBUTE_INTEGRITY_STREAM",
    "FILE_ATTRIBUTE_VIRTUAL",
    "FILE_ATTRIBUTE_NO_SCRUB_DATA",
    "FILE_ATTRIBUTE_EA",
    "FILE_ATTRIBUTE_PINNED",
    "FILE_ATTRIBUTE_UNPINNED",
    "FILE_ATTRIBUTE_RECALL_ON_OPEN",
    "FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS",
    "FILE_ATTRIBUTE_STRICTLY_SEQUENTIAL",
    "create time",
    "short name",
    "extended attributes",
    "security",
    "mode",
};

[[noreturn]] void throwInternal(const std::string& text) {
    int err = errno;
    throw SC_ExcT<SC_INTERNAL_ERROR>(SC_FormatT<SC_INTERNAL_ERROR>(err).init(text), __FILE__,
                                     __LINE__);
}

[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__,
                                    __LINE__);
}

} // namespace

FileMetadata::FileMetadata() { isGpfs = KeldoraSingleton<ZadozIradConfig>::ref().getGpfs(); }

void FileMetadata::clear() { *this = FileMetadata(); }

bool FileMetadata::load(unsigned char d_type) {
    size = 0;
    linkCount = 0;
    fileId = static_cast<FileId_t>(-1);
    switch (d_type) {
    case DT_UNKNOWN:
        fileType = UnknownFileType;
        return true;
    case DT_FIFO:
        fileType = Fifo;
        break;
    case DT_DIR:
        fileType = Directory;
        break;
    case DT_REG:
        fileType = TypeFile;
        break;
    case DT_LNK:
        fileType = SymlinkFile;
        break;
    default:
        fileType = UnsupportedFileType;
        break;
    }
    if (level == NoMetadata)
        level = FileTypeMetadata;
    return true;
}

bool FileMetadata::loadFileType(const boost::filesystem::path& filename, LoadFlags flags,
                                const IOTimer& timer) {
    if (level > NoMetadata)
        return true;
    return loadBasic(filename, flags, timer);
}

bool FileMetadata::loadBasic(const boost::filesystem::path& filename, LoadFlags flags,
                             const IOTimer& timer) {
    if (level >= BasicMetadata)
        return true;
    IOTimer t(timer);
    t.start();
    struct stat st;
    return loaded(targetpath::lstat(filename, &st), filename, flags, st, t);
}

bool FileMetadata::loadBasicAt(int dirfd, const char* name, const boost::filesystem::path& filename,
                               LoadFlags flags, const IOTimer& timer) {
    if (level >= BasicMetadata)
        return true;
    IOTimer t(timer);
    t.start();
    struct stat st;
    return loaded(::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), filename, flags, st, t);
}

bool FileMetadata::loadBasicAt(int dirfd, const char* name, const boost::filesystem::path& filename,
                               LoadFlags flags, const IOTimer& timer, bool& mountRoot, bool& mountKnown) {
    mountRoot = mountKnown = false;
    if (level >= BasicMetadata)
        return true;
    IOTimer t(timer);
    t.start();
    struct statx stx;
    struct stat st = {};
    const int result = ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT,
                               STATX_BASIC_STATS, &stx);
    if (result == 0) {
        st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        st.st_ino = stx.stx_ino;
        st.st_mode = stx.stx_mode;
        st.st_nlink = stx.stx_nlink;
        st.st_uid = stx.stx_uid;
        st.st_gid = stx.stx_gid;
        st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
        st.st_size = static_cast<off_t>(stx.stx_size);
        st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
        st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
        st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
        st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
        st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
#ifdef STATX_ATTR_MOUNT_ROOT
        mountKnown = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
        mountRoot = mountKnown && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    }
    return loaded(result, filename, flags, st, t);
}

bool FileMetadata::loaded(int result, const boost::filesystem::path& filename, LoadFlags flags,
                          const struct stat& st, IOTimer& t) {
    if (result != 0) {
        int err = errno;
        if (flags == DontThrowIfNotExists && (err == ENOENT || err == ENAMETOOLONG))
            return false;
        if (flags == DontThrowOnFailure)
            return false;
        throwFileOp(err, "lstat64", filename);
    }
    device = st.st_dev;
    size = static_cast<uint64_t>(st.st_size);
    fileId = st.st_ino;
    linkCount = static_cast<uint32_t>(st.st_nlink);
    mode = st.st_mode;
    mtime = st.st_mtime;
    atime = st.st_atime;
    ctime = st.st_ctime;
    loadNanoTimes(*this, st);
    userId = st.st_uid;
    groupId = st.st_gid;
    allocatedSize = static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISREG(st.st_mode))
        fileType = TypeFile;
    else if (S_ISDIR(st.st_mode))
        fileType = Directory;
    else if (S_ISFIFO(st.st_mode))
        fileType = Fifo;
    else if (S_ISLNK(st.st_mode))
        fileType = SymlinkFile;
    else if (S_ISBLK(st.st_mode))
        fileType = BlockDevice;
    else
        fileType = UnsupportedFileType;
    level = BasicMetadata;
    t.success();
    return true;
}

bool FileMetadata::canOpen() const {
    if (level < FileTypeMetadata)
        throwInternal("File type metadata must be loaded to check if a file can be opened");
    return fileType == TypeFile || fileType == Directory;
}

int FileMetadata::getOpenFlags() const {
    if (level < BasicMetadata)
        throwInternal("Basic metadata must be loaded to check open flags");
    return 0;
}

bool FileMetadata::isSparse() const {
    if (level < BasicMetadata)
        throwInternal("Basic metadata must be loaded to check sparseness");
    return false;
}

bool FileMetadata::isCompressed() const {
    if (level < BasicMetadata)
        throwInternal("Basic metadata must be loaded to check compression");
    return false;
}

bool FileMetadata::shouldDeleteAndReCopy(const FileMetadata& other) const {
    return fileType != other.fileType;
}

bool FileMetadata::areSameDevice(const FileMetadata& other) const {
    if (level < BasicMetadata)
        throwInternal("Basic metadata must be loaded to compare devices (lhs)");
    if (other.level < BasicMetadata)
        throwInternal("Basic metadata must be loaded to compare devices (rhs)");
    return device == other.device;
}

namespace {

// -1, 0 or 1 as the source time `a` is before, equal to or after the target time `b`.
// Whole seconds decide unless both sides keep a sub-second part: the engine sets target
// times from the source's exact time, so a file whose copy never finished (rewritten in
// the same second) still differs. A target that keeps a coarser part than nanoseconds
// (a trailing run of zero digits) is compared at its own precision.
int compareMtime(time_t a, int32_t aNanos, time_t b, int32_t bNanos) {
    if (a != b)
        return a < b ? -1 : 1;
    if (aNanos <= 0 || bNanos <= 0)
        return 0;
    int32_t unit = 1;
    while (unit < 100000000 && bNanos % (unit * 10) == 0)
        unit *= 10;
    aNanos -= aNanos % unit;
    return aNanos == bNanos ? 0 : (aNanos < bNanos ? -1 : 1);
}

} // namespace

bool FileMetadata::doesMtimeDiffer(const FileMetadata& other) const {
    const int c = compareMtime(mtime, mtime_nanos, other.mtime, other.mtime_nanos);
    if (fileType == SymlinkFile)
        return c > 0;
    return c != 0;
}

FileMetadata::ContentChangeReason FileMetadata::didContentsChange(const FileMetadata& other) const {
    if (size != other.size)
        return ContentSizeChanges;
    return doesMtimeDiffer(other) ? ContentMtimeChanges : ContentNoChanges;
}

FileMetadata::MetadataChangeReason FileMetadata::didMetadataChange(const FileMetadata& other) const {
    if (level < AllMetadata)
        throwInternal(std::string("All metadata must be loaded to compare metadata (lhs: ") +
                      toString(level) + ")");
    if (other.level < AllMetadata)
        throwInternal(std::string("All metadata must be loaded to compare metadata (rhs: ") +
                      toString(other.level) + ")");
    if (fileType != SymlinkFile && mode != other.mode &&
        !KeldoraSingleton<ZadozIradConfig>::ref().chmod777())
        return MetadataModeChange;
    if (userId != other.userId)
        return MetadataOwnerChange;
    if (groupId != other.groupId)
        return MetadataGroupChange;
    if (fileType != Fifo) {
        if (doesMtimeDiffer(other))
            return MetadataMtimeChange;
        if (fileType == SymlinkFile)
            return MetadataNoChange;
    }
    if (extAttrBuffer_ != other.extAttrBuffer_)
        return MetadataExtendedAttrChange;
    return MetadataNoChange;
}

std::string FileMetadata::toString() const {
    if (level == NoMetadata)
        return "<No Metadata Loaded>";
    if (level == FileTypeMetadata)
        return std::string();
    std::string s;
    s.reserve(256);
    s += toString(fileType);
    s += "; size: " + std::to_string(size);
    s += " (" + std::to_string(allocatedSize) + ")";
    s += "; mtime: " + TimetToString(mtime, mtime_nanos);
    s += "; ctime: " + TimetToString(ctime, ctime_nanos);
    s += "; atime: " + TimetToString(atime, atime_nanos);
    char buf[96];
    std::snprintf(buf, sizeof buf, "; uid: %ld; gid: %ld; mode: %04o", static_cast<long>(userId),
                  static_cast<long>(groupId), static_cast<unsigned>(mode));
    s += buf;
    if (level == AllMetadata && fileType != Directory && linkCount > 1)
        s += "; hardlinks: " + std::to_string(linkCount);
    return s;
}

const char* FileMetadata::toString(ContentChangeReason reason) {
    if (reason < 0 || reason > ContentSparsenessChanged)
        return "unknown";
    return kContentReasonText[reason];
}

const char* FileMetadata::toString(MetadataChangeReason reason) {
    if (reason < 0 || reason >= MetadataExtendedAttrChange)
        return "unknown";
    return kMetadataReasonText[reason];
}

const char* FileMetadata::toString(FileType type) {
    if (type < 0 || type > Invalid)
        return kFileTypeText[Invalid];
    return kFileTypeText[type];
}

const char* FileMetadata::toString(MetadataLevel level) {
    if (level < 0 || level > AllMetadata)
        return "UnknownMetadata";
    return kLevelText[level];
}

std::string TimetToString(time_t time, int nanos) {
    struct tm tm;
    if (::localtime_r(&time, &tm) == nullptr)
        return "<invalid time " + std::to_string(time) + ">";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
    return buf;
}

void loadNanoTimes(FileMetadata& md, const struct stat& st) {
    md.mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
    md.atime_nanos = static_cast<int32_t>(st.st_atim.tv_nsec);
    md.ctime_nanos = static_cast<int32_t>(st.st_ctim.tv_nsec);
}
