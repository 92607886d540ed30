#include "zadozirad/src/FileMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/TreeAccess.h"
#include "zadozirad/src/BlockDeviceSize.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/ZadozIradConfig.h"

// The operations of FileMetadata that work through a File.

namespace {

// Cleared for the rest of the process by the first ENOSYS.
std::atomic<bool> g_futimensAvailable{true};

[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__,
                                    __LINE__);
}

bool isLink(FileMetadata::FileType t) {
    return t == FileMetadata::SymlinkFile || t == FileMetadata::SymlinkDirectory;
}

// The S_IFMT bits an entry of type `t` has; 0 where the type does not say.
mode_t formatOf(FileMetadata::FileType t) {
    switch (t) {
    case FileMetadata::TypeFile: return S_IFREG;
    case FileMetadata::Directory: return S_IFDIR;
    case FileMetadata::SymlinkFile:
    case FileMetadata::SymlinkDirectory: return S_IFLNK;
    case FileMetadata::Fifo: return S_IFIFO;
    case FileMetadata::BlockDevice: return S_IFBLK;
    default: return 0;
    }
}

struct timespec normalized(time_t secs, int32_t nanos) {
    struct timespec ts;
    ts.tv_sec = secs + nanos / 1000000000;
    ts.tv_nsec = nanos % 1000000000;
    return ts;
}

} // namespace

bool FileMetadata::loadAll(const FilePtr& file, LoadFlags flags, const IOTimer& timer) {
    if (level == AllMetadata)
        return true;
    IOTimer t(timer);
    t.start();
    // An open file is read through its descriptor: the file copied, without a path lookup.
    bool ok = file->isOpen() ? loadBasicAt(file->getNativeHandle(), "", file->name(), flags, timer)
                             : loadBasic(file->name(), flags, timer);
    if (ok) {
        t.start();
        level = AllMetadata;
    }
    t.success();
    return ok;
}

bool FileMetadata::loadBlockDevice(const FilePtr& file, const IOTimer& timer) {
    if (level == AllMetadata)
        return true;
    IOTimer t(timer);
    t.start();
    if (!loadBasic(file->name(), DefaultLoadFlags, timer) || fileType != BlockDevice)
        return false;
    if (!getEngineBlockDeviceSize(file->name(), &size))
        return false;
    level = AllMetadata;
    t.success();
    return true;
}

void FileMetadata::save(const FilePtr& file, SaveMetadataFlag flag) const {
    if (flag == ShortNameOnly)
        return;
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    const boost::filesystem::path& name = file->name();
    const int fd = file->isOpen() ? file->getNativeHandle() : -1;
    // Without an open file (a FIFO, a link, a device) the entry is held by an O_PATH
    // descriptor, reached without following a link, and must be of the type saved: a
    // link or another file put in its place between the steps is never changed.
    kdrtree::Fd held;
    if (fd < 0) {
        const std::string call =
            "lchown(" + std::to_string(userId) + ", " + std::to_string(groupId) + ")";
        held = targetpath::open(name, O_PATH, 0);
        struct stat st;
        if (!held.IsValid() || ::fstat(held, &st) != 0) {
            const int err = errno;
            throwFileOp(err, call, name);
        }
        const mode_t format = formatOf(fileType);
        if (format != 0 && (st.st_mode & S_IFMT) != format)
            throwFileOp(ESTALE, call, name);
    }

    for (;;) {
        // A call's text is made only for its failure, with the failure's errno read first.
        auto ownerCall = [this](const char* call) {
            return std::string(call) + "(" + std::to_string(userId) + ", " + std::to_string(groupId) + ")";
        };
        if (fd >= 0) {
            if (::fchown(fd, userId, groupId) != 0) {
                const int err = errno;
                throwFileOp(err, ownerCall("fchown"), name);
            }
        } else if (kdrtree::lchownFd(held, userId, groupId) != 0) {
            const int err = errno;
            throwFileOp(err, ownerCall("lchown"), name);
        }

        const mode_t value = config.chmod777() ? (mode | 0777) : mode;
        auto modeCall = [value](const char* call) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(value));
            return std::string(call) + "(" + octal + ")";
        };
        if (fd >= 0) {
            if (::fchmod(fd, value) != 0) {
                const int err = errno;
                throwFileOp(err, modeCall("fchmod"), name);
            }
        } else {
            if (isLink(fileType))
                return; // links keep their mode and times
            if (kdrtree::chmodFd(held, value) != 0) {
                const int err = errno;
                throwFileOp(err, modeCall("chmod"), name);
            }
        }

        const struct timespec times[2] = {normalized(atime, atime_nanos),
                                          normalized(mtime, mtime_nanos)};
        // A time before 1970 that the target file system cannot hold costs the times
        // alone, however they were set: owner and mode stay applied.
        auto timesBefore1970Refused = [&](int err) {
            if (err != EINVAL || (atime >= 0 && mtime >= 0))
                return false;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Failed to set file times on %s (atime %:, mtime %:)\n", name, atime, mtime);
            errno = err;
            return true;
        };
        if (fd >= 0 && g_futimensAvailable.load()) {
            if (::futimens(fd, times) == 0)
                return;
            int err = errno;
            if (err == ENOSYS) {
                g_futimensAvailable.store(false);
                continue; // the whole save again, times by name
            }
            if (timesBefore1970Refused(err))
                return;
            throwFileOp(err,
                        "futimens({" + std::to_string(atime) + ", " + std::to_string(atime_nanos) +
                            "}, {" + std::to_string(mtime) + ", " + std::to_string(mtime_nanos) + "})",
                        name);
        }
        if (isLink(fileType))
            return;
        if (kdrtree::utimensFd(fd >= 0 ? fd : static_cast<int>(held), times) == 0)
            return;
        int err = errno;
        if (timesBefore1970Refused(err))
            return;
        throwFileOp(err, "utimensat", name);
    }
}

