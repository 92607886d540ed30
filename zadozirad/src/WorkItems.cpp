#include "zadozirad/src/WorkItems.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <random>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/FileUtils.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/Onboarding.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/TestHook.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throwFileOp(int err, const std::string& op, const fs::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__, __LINE__);
}

[[noreturn]] void throwFileOp(int err, const std::string& op, const fs::path& p, const fs::path& p2) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p, p2), __FILE__, __LINE__);
}

// Gives the target of a failed copy a modification time that the source's does not compare
// equal to, so that the next run copies the file again whatever its size: the epoch, or one
// second after it for a source stamped with the epoch itself.
void markIncomplete(FileProxy& target, const FileMetadata& source) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {source.mtime == 0 ? 1 : 0, 0}};
    if (::futimens(target->getNativeHandle(), times) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to mark %s as not completely copied: %s",
                target->name(), e.c_str());
    }
}

// Remove() of the common library, done on target paths without following links.
bool removeTarget(const fs::path& p, int flags) {
    int r;
    if (flags & IsFile) {
        r = targetpath::unlink(p);
    } else if (flags & IsDirectory) {
        r = targetpath::rmdir(p);
    } else {
        struct stat st;
        if (targetpath::lstat(p, &st) != 0) {
            r = -1;
        } else {
            r = S_ISDIR(st.st_mode) ? targetpath::rmdir(p) : targetpath::unlink(p);
        }
    }
    if (r == 0) return true;
    if ((flags & SuccessIfDoesNotExist) && (errno == ENOENT || errno == ENOTDIR)) return true;
    return false;
}

std::string normalizedText(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r += c;
    }
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

}  // namespace

// CreateDirWorkItem

void CreateDirWorkItem::run() {
    const fs::path& target = data_->target();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Creating directory %s", target);
    // Private until its metadata is applied, after all its entries: a private folder's files
    // would otherwise be open to other users of the host once their own modes are set.
    if (targetpath::mkdir(target, 0700) != 0) throwFileOp(errno, "MakeDirectory", target);
    FileProxy handle = data_->getTargetWrite();
    if (!handle->open(File::DirReadWrite, File::OpenExisting, 0, stats_.openTargetTiming()))
        throwFileOp(errno, "open(ReadWrite, OpenExisting)", target);
    data_->getSourceMetadata().save(handle, FileMetadata::ShortNameOnly);
    stats_.dirs_created_.fetch_add(1);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Created directory %s", target);
}

// CreateFileWorkItem

void CreateFileWorkItem::run() {
    const fs::path& target = data_->target();
    const uint64_t size = data_->getSize();
    const bool existed = data_->didTargetExist();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, existed ? "Sizing file %s; size %Q" : "Creating file %s; size %Q",
            target, size);
    const FileMetadata& smd = data_->getSourceMetadata();
    const int flags = WorkItem::getOpenFlags(smd);
    {
        FileProxy handle = data_->getTargetWrite();
        TestHook::doHook(TestHook::CreateFilePreCreate, handle, 0);
        if (!handle->isOpen()) {
            if (!handle->open(File::ReadWrite, File::CreateNew, flags, stats_.openTargetTiming()))
                throwFileOp(errno, "open(ReadWrite, CreateNew)", target, data_->source());
            smd.save(handle, FileMetadata::ShortNameOnly);
        }
    }
    FileProxy handle = data_->getTargetWrite();
    if (!handle->isOpen() && !handle->open(File::ReadWrite, File::OpenExisting, flags, stats_.openTargetTiming()))
        throwFileOp(errno, "open(ReadWrite, OpenExisting)", target, data_->source());
    if (config_.isLowSplashEnabled()) {
        data_->setCopyStyle(WorkItemData::LowSplashCopy);
    } else if (config_.sparseThreshold() != 0 && smd.allocatedSize < smd.size &&
               smd.size - smd.allocatedSize > config_.sparseThreshold()) {  // 0 turns the rule off
        data_->setCopyStyle(WorkItemData::LowSplashCopy);
    }
    // A new file written through the page cache gets its size from its data; one read back
    // while copying (low splash) or written in whole blocks is sized first.
    const bool sizeFirst = existed || handle->isNotBuffered() || data_->getCopyStyle() == WorkItemData::LowSplashCopy;
    if (sizeFirst) {
        uint64_t length = size;
        if (handle->isNotBuffered()) length = roundUp4096(length);
        handle->setSize(length, true);
    }
    // The threaded copy writes whole blocks past the end, cut back by the metadata step.
    if (!handle->isNotBuffered() && config_.getCopyBlocksStrategy() == ZadozIradConfig::CopyBlocksSimple)
        data_->setTargetSized();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, existed ? "Sized file %s; size %Q" : "Created file %s; size %Q",
            target, size);
}

std::set<uint64_t> CreateFileWorkItem::getRandomBlocks(uint32_t count, uint64_t lower, uint64_t upper) const {
    std::set<uint64_t> result;
    std::mt19937 gen(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    std::uniform_int_distribution<uint64_t> dist(lower, upper);
    for (uint64_t i = 0; i < 4ull * count && result.size() < count; ++i) result.insert(dist(gen));
    return result;
}

// CopyBlocksWorkItem

CopyBlocksWorkItem::~CopyBlocksWorkItem() { impl_.reset(); }

void CopyBlocksWorkItem::run() {
    const char* style = WorkItemData::toString(data_->getCopyStyle());
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Starting to copy %s [%Q - %Q]; %s", prettySource(), offset_,
            offset_ + length_, style);
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetWrite();
    const int flags = WorkItem::getOpenFlags(data_->getSourceMetadata());
    // The mark goes on after the last write of any range of a file that failed: by the range
    // that failed, or by one still writing when it did. A range that could not even open its
    // file failed as much as one cut short, and the metadata step marks the target then.
    const bool file = !config_.blockDeviceCopy();
    if (!source->isOpen() && !source->open(File::Read, File::OpenExisting, flags, stats_.openSourceTiming())) {
        const int err = errno;
        if (file) data_->setCopyFailed();
        throwFileOp(err, "source::open(Read, OpenExisting)", source->name());
    }
    if (!target->isOpen() && !target->open(File::ReadWrite, File::OpenExisting, flags, stats_.openTargetTiming())) {
        const int err = errno;
        if (file) data_->setCopyFailed();
        throwFileOp(err, "target::open(ReadWrite, OpenExisting)", target->name());
    }
    impl_ = CopyBlocksImpl::make_CopyBlocksImpl(data_, offset_, length_);
    try {
        switch (data_->getCopyStyle()) {
        case WorkItemData::LowSplashCopy:
            impl_->copyBytesLowSplash(source, target, offset_, length_);
            break;
        case WorkItemData::IncrementalCopy:
            impl_->copyIncremental(source, target, offset_, length_);
            break;
        default:
            impl_->copyBytes(source, target, offset_, length_, true);
            break;
        }
    } catch (...) {
        if (file) {
            data_->setCopyFailed();
            markIncomplete(target, data_->getSourceMetadata());
        }
        throw;
    }
    if (file && data_->didCopyFail()) markIncomplete(target, data_->getSourceMetadata());
}

void CopyBlocksWorkItem::complete() {
    const char* style = WorkItemData::toString(data_->getCopyStyle());
    if (!data_->isLastCopyBlock()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Completed copying %s [%Q - %Q]; %s", prettySource(), offset_,
                offset_ + length_, style);
        return;
    }
    stats_.copied_.fetch_add(1);
    if (data_->getBytesIgnored() != 0) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                "Completed copying %s [%Q - %Q], total of %s copied, %s skipped due to low-splash; %s", prettySource(),
                offset_, offset_ + length_, prettySize(data_->getBytesCopied()), prettySize(data_->getBytesIgnored()),
                style);
    } else {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Completed copying %s [%Q - %Q], total of %s copied; %s",
                prettySource(), offset_, offset_ + length_, prettySize(data_->getBytesCopied()), style);
    }
}

void CopyBlocksWorkItem::copy(const FilePtr& source, const FilePtr& target, uint64_t offset, uint64_t length) {
    if (!impl_) impl_ = CopyBlocksImpl::make_CopyBlocksImpl(data_, offset_, length_);
    impl_->copyBytes(source, target, offset, length, true);
}

// DeleteWorkItem

DeleteWorkItem::DeleteWorkItem(const fs::path& filename, unsigned flags)
    : filename_(filename),
      succeedIfNotExists_((flags & SucceedIfNotExists) != 0),
      isStream_((flags & FileIsStream) != 0),
      indexFile_(KeldoraSingleton<ZadozIradConfig>::ref().getIndexFileIo()) {}

namespace {

fs::file_status statusOfMode(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_status(fs::regular_file);
    if (S_ISDIR(mode)) return fs::file_status(fs::directory_file);
    if (S_ISLNK(mode)) return fs::file_status(fs::symlink_file);
    if (S_ISFIFO(mode)) return fs::file_status(fs::fifo_file);
    if (S_ISBLK(mode)) return fs::file_status(fs::block_file);
    if (S_ISCHR(mode)) return fs::file_status(fs::character_file);
    if (S_ISSOCK(mode)) return fs::file_status(fs::socket_file);
    return fs::file_status(fs::type_unknown);
}

[[noreturn]] void throwFilesystem(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, boost::system::error_code(err, boost::system::system_category()));
}

// The entry's own status, links not followed, also for paths longer than PATH_MAX; a
// missing entry is the not-found status.
fs::file_status entryStatus(const fs::path& p) {
    struct stat st;
    if (targetpath::lstat(p, &st) == 0) return statusOfMode(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return fs::file_status(fs::file_not_found);
    throwFilesystem("boost::filesystem::symlink_status", p, errno);
}

// `p` without its "." elements and repeated separators; `up` is set when it has a "..".
fs::path withoutDots(const fs::path& p, bool& up) {
    const std::string& s = p.string();
    std::string r;
    size_t i = 0;
    while (i < s.size()) {
        const size_t j = std::min(s.find('/', i), s.size());
        const std::string e = s.substr(i, j - i);
        if (e == "..") up = true;
        if (!e.empty() && e != ".") r += (r.empty() && s[0] != '/' ? "" : "/") + e;
        i = j + 1;
    }
    if (r.empty() && !s.empty()) r = s[0] == '/' ? "/" : ".";
    return fs::path(r);
}

// True for the copy's root, its state folder and what lies in it, and for any path with
// a ".." element, which is never resolved here; `plain` is `p` without "." elements.
bool isOwnEntry(const fs::path& p, fs::path& plain) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    bool up = false;
    plain = withoutDots(p, up);
    const std::string name = ZadozIradConfig::cleanPath(plain.string());
    bool rootUp = false;  // the roots as given: only the entry's own ".." refuses it
    const std::string root = ZadozIradConfig::cleanPath(withoutDots(config.targetPath(), rootUp).string());
    const std::string state =
        config.keldoraPath().empty() ? std::string() : withoutDots(config.keldoraPath(), rootUp).string();
    return up || (!root.empty() && name == root) || (!state.empty() && pathStartsWith(name, state));
}

// The index file this run writes, when it writes one: it may lie on the target, and
// neither it nor a folder above it is the copy's to delete or move.
std::string runIndexPath() {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    if (!config.getIndexFileIo() || config.indexfile().empty()) return std::string();
    return ZadozIradConfig::cleanPath(fs::absolute(config.indexfile()).lexically_normal().string());
}

// Whether `p` is the run's index file or a folder that holds it.
bool holdsIndex(const fs::path& p, const std::string& index) {
    return !index.empty() && pathStartsWith(index, p.string());
}

// Closes a directory stream on every way out.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

void DeleteWorkItem::run() {
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Deleting %s", filename_);
    // Whatever asked for it, the copy's root and its state folder are never deleted.
    // Removed without "." elements: "root/." is the root itself, and its walk would empty
    // the root before the rmdir of "." failed.
    fs::path target;
    if (isOwnEntry(filename_, target)) throwFileOp(EPERM, "Remove", filename_);
    fs::file_status status = entryStatus(target);
    if (status.type() != fs::directory_file) {
        if (holdsIndex(target, runIndexPath())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Not deleting %s, the index file of this run", target);
            return;
        }
        removeFile(target, status);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Deleted file %s", target);
        return;
    }
    uint64_t dirs = 0, files = 0;
    recursiveRemoveDirectory(target, dirs, files);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Deleted directory %s; %Q files; %Q directories", target,
            files, dirs);
}

void DeleteWorkItem::removeFile(const fs::path& p, fs::file_status status) {
    int flags = status.type() == fs::regular_file ? IsFile : 0;
    if (succeedIfNotExists_) flags |= SuccessIfDoesNotExist;
    if (!removeTarget(p, flags)) throwFileOp(errno, "Remove", p);
    createIndexEntry(p, getFileType(status));
    stats_.files_deleted_.fetch_add(1);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Deleted file %s", p);
}

void DeleteWorkItem::removeDirectory(const fs::path& p) {
    if (!removeTarget(p, IsDirectory)) throwFileOp(errno, "Remove", p);
    createIndexEntry(p, 'D');
    stats_.dirs_deleted_.fetch_add(1);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Deleted directory %s", p);
}

void DeleteWorkItem::recursiveRemoveDirectory(const fs::path& dir, uint64_t& dirsDeleted, uint64_t& filesDeleted) {
    // The walk never enters another file system: whatever is mounted below the tree is
    // not the copy's to delete, and the mount point is reported as the failure.
    targetpath::Mount top;
    if (targetpath::mountOf(dir, &top) != 0) throwFileOp(errno, "Remove", dir);
    bool mounted = top.root;
    if (!top.rootKnown) {
        targetpath::Mount parent;
        mounted = targetpath::mountOf(dir.parent_path(), &parent) == 0 && parent.dev != top.dev;
    }
    if (mounted) throwFileOp(EBUSY, "Remove", dir);
    // The run's own index, and the folders above it, stay.
    const std::string index = runIndexPath();
    std::deque<fs::path> pending{dir};
    std::deque<fs::path> deferred;
    while (!pending.empty()) {
        fs::path current = pending.front();
        pending.pop_front();
        bool hasSubdirs = false;
        // Read through descriptors: a tree removed from the source may lie deeper than
        // a path can name in one call.
        DirCloser dir{targetpath::opendir(current)};
        if (!dir.dir) throwFilesystem("boost::filesystem::directory_iterator::construct", current, errno);
        for (;;) {
            errno = 0;
            const struct dirent* e = ::readdir(dir.dir);
            if (!e) {
                if (errno != 0) throwFilesystem("boost::filesystem::directory_iterator::operator++", current, errno);
                break;
            }
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            const fs::path entry = current / e->d_name;
            fs::file_status st;
            switch (e->d_type) {
            case DT_DIR: st = fs::file_status(fs::directory_file); break;
            case DT_REG: st = fs::file_status(fs::regular_file); break;
            case DT_LNK: st = fs::file_status(fs::symlink_file); break;
            case DT_FIFO: st = fs::file_status(fs::fifo_file); break;
            case DT_SOCK: st = fs::file_status(fs::socket_file); break;
            case DT_CHR: st = fs::file_status(fs::character_file); break;
            case DT_BLK: st = fs::file_status(fs::block_file); break;
            default: st = entryStatus(entry); break;
            }
            if (st.type() == fs::directory_file) {
                targetpath::Mount sub;
                if (targetpath::mountOf(entry, &sub) != 0) throwFileOp(errno, "Remove", entry);
                if (sub.root || sub.dev != top.dev) throwFileOp(EBUSY, "Remove", entry);
                pending.push_back(entry);
                hasSubdirs = true;
            } else if (!holdsIndex(entry, index)) {
                removeFile(entry, st);
                ++filesDeleted;
            }
        }
        ::closedir(dir.dir);
        dir.dir = nullptr;
        if (holdsIndex(current, index)) continue;
        if (!hasSubdirs) {
            removeDirectory(current);
            ++dirsDeleted;
        } else {
            deferred.push_back(current);
        }
    }
    while (!deferred.empty()) {
        fs::path p = deferred.back();
        deferred.pop_back();
        removeDirectory(p);
        ++dirsDeleted;
    }
}

void DeleteWorkItem::createIndexEntry(const fs::path& p, char fileType) {
    if (!indexFile_ || indexFile_->generateFullIndex()) return;
    if (fileType != 'D' && fileType != 'F' && fileType != 'L') return;
    indexFile_->writeDelete(fileType, p);
}

char DeleteWorkItem::getFileType(fs::file_status status) {
    switch (status.type()) {
    case fs::regular_file:
        return 'F';
    case fs::directory_file:
        return 'D';
    case fs::symlink_file:
        return 'L';
    default:
        return -1;
    }
}

// RenameWorkItem

void RenameWorkItem::run() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Renaming %s to %s\n", old_name_, new_name_);
    // The root and the state folder are neither moved nor moved into, as they are never
    // deleted.
    fs::path from, to;
    const bool own = isOwnEntry(old_name_, from) || isOwnEntry(new_name_, to);
    // Nor is the index this run writes: moved or replaced, it would not be where the run
    // was told to write it.
    const std::string index = runIndexPath();
    const bool busy = !own && (holdsIndex(from, index) || holdsIndex(to, index));
    if (!own && !busy && targetpath::rename(from, to) == 0) {
        stats_.renamed_.fetch_add(1);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Renamed %s to %s\n", old_name_, new_name_);
        return;
    }
    int err = own ? EPERM : busy ? EBUSY : errno;
    fs::path both(normalizedText(old_name_.string() + " to " + new_name_.string()));
    throwFileOp(err, "Rename", both);
}

// SymlinkWorkItem

void SymlinkWorkItem::run() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Starting to create symlink %s\n", prettySource());
    data_->closeTargetHandles();
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetWrite();
    const fs::path& tp = data_->target();
    // The text is read before the old entry goes: a source link that cannot be read leaves
    // the target as it was. A link text may be as long as a path can be.
    std::vector<char> buf(4096 + 1);
    ssize_t n = targetpath::readlink(data_->source(), buf.data(), buf.size() - 1);
    if (n < 0) throwFileOp(errno, "readlink", data_->source());
    if (static_cast<size_t>(n) >= buf.size() - 1) throwFileOp(ENAMETOOLONG, "readlink", data_->source());
    buf[static_cast<size_t>(n)] = 0;
    if (data_->didTargetExist()) {
        int flags = data_->getSourceMetadata().fileType == FileMetadata::SymlinkDirectory ? IsDirectory : IsFile;
        if (!removeTarget(tp, flags)) throwFileOp(errno, "Remove", tp);
    }
    if (targetpath::symlink(buf.data(), tp) != 0)
        throwFileOp(errno, std::string("symlink(") + buf.data() + ", " + tp.string() + ")", tp);
    stats_.copied_.fetch_add(1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Completed creating symlink %s\n", prettySource());
}

// HardlinkWorkItem

void HardlinkWorkItem::run() {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Starting to create hardlink %s\n", prettySource());
    data_->closeTargetHandles();
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetWrite();
    const fs::path& tp = data_->target();
    // Nothing to link to (the first link's copy failed): the target's own entry stays.
    struct stat first;
    if (targetpath::lstat(existingFile_, &first) != 0)
        throwFileOp(errno, "link(" + existingFile_.string() + ", " + tp.string() + ")", tp);
    if (data_->didTargetExist() && !removeTarget(tp, IsFile)) throwFileOp(errno, "Remove", tp);
    if (targetpath::link(existingFile_, tp) != 0)
        throwFileOp(errno, "link(" + existingFile_.string() + ", " + tp.string() + ")", tp);
    stats_.hardlinked_.fetch_add(1);
    config_.pathFilter().removeFile(data_->source());  // a listed name is done once linked
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Completed creating hardlink %s\n", prettySource());
}

// FifoWorkItem

void FifoWorkItem::run() {
    const fs::path& tp = data_->target();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Creating FIFO %s\n", tp);
    if (targetpath::mkfifo(tp, 0) != 0) throwFileOp(errno, "mkfifo", tp);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%t: Created FIFO %s\n", tp);
}

// UpdateMetadataWorkItem

void UpdateMetadataWorkItem::run() {
    FileMetadata& smd = data_->getSourceMetadata();
    const bool setSize = smd.fileType == FileMetadata::TypeFile && !data_->useVirtual();
    FileProxy source = data_->getSourceRead();
    FileProxy target = data_->getTargetWrite();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Updating metadata on %s\n", prettyFile(target->name()));
    // The times the data was judged and read under: a file written in place while it was
    // copied keeps its size, and its new times over the old data would hide the change.
    const bool judged = smd.level != FileMetadata::NoMetadata && smd.fileType == FileMetadata::TypeFile;
    const auto judgedMtime = smd.mtime;
    const auto judgedMtimeNanos = smd.mtime_nanos;
    smd.level = FileMetadata::NoMetadata;  // read the source afresh
    smd.loadAll(source, FileMetadata::DefaultLoadFlags, stats_.statSourceTiming());
    const bool writtenDuringCopy = judged && smd.fileType == FileMetadata::TypeFile &&
                                   (smd.mtime != judgedMtime || smd.mtime_nanos != judgedMtimeNanos);
    const int flags = smd.getOpenFlags();
    if (smd.canOpen() && !target->isOpen() &&
        !target->open(File::ReadWrite, File::OpenExisting, flags, stats_.openTargetTiming()))
        throwFileOp(errno, "open(ReadWrite, OpenExisting)", target->name());
    // A file another entry was put in place of before its open was copied into a target of
    // root's alone: what it held is dropped there and the entry fails, as its open would have.
    if (!data_->confirmSource(source.get().get(), smd)) {
        if (target->isOpen()) target->setSize(0, false);
        throwFileOp(ESTALE, "source::open(Read, OpenExisting)", data_->source());
    }
    const bool othersClosed = data_->closeHandles();
    const int othersErr = errno;
    // A target the create step sized, with every byte written since, has its size already.
    const bool sized = data_->isTargetSized() && data_->getBytesCopied() == data_->getSize() &&
                       data_->getBytesIgnored() == 0 && !data_->didFileSizeChange() && !data_->didCopyFail();
    if (setSize && !sized) target->setSize(data_->getSize(), false);
    smd.save(target, FileMetadata::All);
    if (data_->didCopyFail() || writtenDuringCopy) markIncomplete(target, smd);
    if (smd.fileType == FileMetadata::TypeFile) {
        // A file server may give back a write only at the close: then the data is not all
        // there, and the file is marked for the next copy before its failure is told.
        int err = othersClosed ? 0 : othersErr;
        if (target->isOpen() && !target->close() && err == 0) err = errno;
        if (err != 0) {
            if (target->open(File::ReadWrite, File::OpenExisting, flags, IOTimer())) {
                markIncomplete(target, smd);
                target->close();
            }
            throwFileOp(err, "closeAfterWrite", target->name());  // a write error, as the run reports it
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%t: Updated metadata on %s\n", prettyFile(target->name()));
    if (smd.fileType == FileMetadata::Directory)
        stats_.dirs_updated_metadata_.fetch_add(1);
    else
        stats_.files_updated_metadata_.fetch_add(1);
    config_.pathFilter().removeFile(data_->source());
    if (data_->didFileSizeChange() || writtenDuringCopy)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Warning: file %s changed during backup\n", data_->source());
    if (!config_.props().changeId_.empty() && data_->getCopyStyle() == WorkItemData::LowSplashCopy)
        config_.notifyLowSplash(data_->source());
    // A file whose copy is not whole keeps its folder to be scanned by the next onboarding run.
    if ((data_->didCopyFail() || writtenDuringCopy) && config_.isOnboarding())
        KeldoraSingleton<Onboarding>::ref().entryFailed(onboardingKey(target->name().parent_path()));
    if (data_->getDirectoryOnboarding() && smd.fileType == FileMetadata::Directory)
        KeldoraSingleton<Onboarding>::ref().completeDir(onboardingKey(target->name()));
}

std::string onboardingKey(const fs::path& targetDir) {
    std::string rel = KeldoraSingleton<ZadozIradConfig>::ref().pathFilter().normalize_target_path(targetDir).string();
    size_t first = rel.find_first_not_of('/');
    return first == std::string::npos ? std::string() : normalizedText(rel.substr(first));
}
