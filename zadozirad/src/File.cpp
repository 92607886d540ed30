#include "zadozirad/src/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"

namespace {

[[noreturn]] void throwFileOp(int err, const std::string& op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__, __LINE__);
}

[[noreturn]] void throwInternal(const std::string& text) {
    int err = errno;
    throw SC_ExcT<SC_INTERNAL_ERROR>(SC_FormatT<SC_INTERNAL_ERROR>(err).init(text), __FILE__, __LINE__);
}

}  // namespace

const uint64_t File::SeekEnd = ~static_cast<uint64_t>(0);

File::AsyncOp::AsyncOp() : ioLength_(0), pending_(false), aio() {}

bool File::AsyncOp::wait() {
    if (!pending_) {
        ioLength_ = 0;
        return true;
    }
    pending_ = false;
    ioLength_ = 0;
    const struct aiocb64* list[1] = {&aio};
    // An interrupted suspend leaves the transfer in flight: wait again so that the
    // caller's buffer is not released under it.
    while (::aio_suspend64(list, 1, nullptr) != 0) {
        if (errno != EINTR) {
            int err = errno;
            while (::aio_error64(&aio) == EINPROGRESS) {
                if (::aio_suspend64(list, 1, nullptr) != 0 && errno != EINTR) break;
            }
            errno = err;
            return false;
        }
    }
    int err = ::aio_error64(&aio);
    if (err != 0) {
        ::aio_return64(&aio);
        errno = err;
        return false;
    }
    ssize_t n = ::aio_return64(&aio);
    if (n < 0) return false;
    ioLength_ = static_cast<size_t>(n);
    return true;
}

File::File(const boost::filesystem::path& filename) : filename_(filename) {}

File::~File() { close(); }

bool File::open(AccessFlags access, OpenDisposition disposition, int flags, IOTimer timer) {
    return openIn(-1, nullptr, access, disposition, flags, timer);
}

bool File::openIn(int folder, const char* leaf, AccessFlags access, OpenDisposition disposition, int flags,
                  IOTimer timer) {
    if (isOpen()) return true;
    timer.start();
    direct_ = false;
    access_ = access;
    disposition_ = disposition;
    flags_ = flags;

    int bits = O_LARGEFILE;
    switch (disposition) {
    case CreateNew:
        bits |= O_CREAT | O_EXCL;
        break;
    case OpenAlways:
        bits |= O_CREAT;
        break;
    case CreateAlways:
        bits |= O_CREAT | O_TRUNC;
        break;
    default:
        break;
    }
    // New files stay private until their metadata is applied.
    const mode_t mode = 0600;
    // Only a name of that folder itself is opened there; anything else goes the long way.
    const bool inFolder = folder >= 0 && leaf && *leaf && !std::strchr(leaf, '/') && std::strcmp(leaf, ".") != 0 &&
                          std::strcmp(leaf, "..") != 0;
    const auto openAs = [&](int how) {
        return inFolder ? ::openat(folder, leaf, how | O_NOFOLLOW | O_CLOEXEC, mode)
                        : targetpath::open(filename_, how, mode);
    };
    int fd;
    if (access == ReadWrite) {
        fd = openAs(bits | O_RDWR);
        if (fd < 0 && errno == EISDIR) fd = openAs(bits | O_RDONLY);
    } else {
        // Reading a file to copy it leaves its access time alone: a backup changes nothing
        // on its source, and on a journalled file system the update costs a write per file.
        // Only the owner or a privileged process may ask for that.
        // What is read is a file, a folder or a device; a FIFO put in its place in a live
        // tree must not hold the open (without a writer, for ever), nor a terminal become
        // ours. Reads of files and disks do not heed O_NONBLOCK.
        bits |= O_NONBLOCK | O_NOCTTY;
        fd = openAs(bits | O_RDONLY | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = openAs(bits | O_RDONLY);
    }
    if (fd < 0) return false;
    if (expectKnown_ && deferCheck_) {
        deferCheck_ = false;
        unconfirmed_ = true;
    } else if (expectKnown_) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != expectedDevice_ || st.st_ino != expectedInode_) {
            ::close(fd);
            errno = ESTALE;
            return false;
        }
    }
    handle_ = fd;

    if (flags & NoBuffering) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_DIRECT) != 0) {
            LastError e;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to activate Direct I/O for %s: %s\n", filename_,
                    e.c_str());
        } else {
            direct_ = true;
        }
    }
    timer.success();
    return true;
}

bool File::reopen(OpenDisposition disposition) {
    if (isOpen()) throwFileOp(errno, "reopen", filename_);
    return open(access_, disposition, flags_, IOTimer());
}

bool File::confirmEntry(dev_t device, ino_t inode) {
    if (confirmationLost_) return false;
    if (!unconfirmed_) return true;
    unconfirmed_ = false;
    if (device == expectedDevice_ && inode == expectedInode_) return true;
    confirmationLost_ = true;
    return false;
}

bool File::close() {
    if (unconfirmed_ && handle_.IsValid()) {
        unconfirmed_ = false;
        confirmationLost_ = true;
    }
    return handle_.Close();
}

// Direct I/O is a hint, as the engine expects of it: a transfer the kernel refuses for its
// alignment (the tail of an image whose size is not a multiple of the sector) goes through
// the page cache, which keeps both views of the file coherent.
template <class Transfer>
ssize_t File::buffered(Transfer transfer) {
    const int fl = ::fcntl(handle_, F_GETFL);
    if (fl < 0 || ::fcntl(handle_, F_SETFL, fl & ~O_DIRECT) != 0) return -1;
    const ssize_t n = transfer();
    const int err = errno;
    if (::fcntl(handle_, F_SETFL, fl) != 0) direct_ = false;
    errno = err;
    return n;
}

// Reads until `length` bytes, the end of the file or `enough` bytes; `transfer(at, n, done)`
// reads n bytes to `at` with `done` bytes read before.
template <class Transfer>
bool File::readAll(char* buffer, size_t length, size_t& bytesRead, const IOTimer& timer, size_t enough,
                   Transfer transfer) {
    IOTimer& t = const_cast<IOTimer&>(timer);
    bytesRead = 0;
    t.start();
    while (bytesRead < length && bytesRead < enough) {
        auto once = [&] { return transfer(buffer + bytesRead, length - bytesRead, bytesRead); };
        ssize_t n = once();
        if (n < 0 && errno == EINVAL && direct_) n = buffered(once);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            t.success();
            errno = err;
            return false;
        }
        bytesRead += static_cast<size_t>(n);
    }
    t.success();
    return true;
}

// One write of `length` bytes; a shorter one is taken for a full disk.
template <class Transfer>
bool File::writeOnce(size_t length, const IOTimer& timer, Transfer transfer) {
    IOTimer& t = const_cast<IOTimer&>(timer);
    t.start();
    ssize_t n = transfer();
    if (n < 0 && errno == EINVAL && direct_) n = buffered(transfer);
    int err = errno;
    t.success();
    if (n < 0) {
        errno = err;
        return false;
    }
    if (static_cast<size_t>(n) != length) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool File::read(void* buffer, size_t length, size_t& bytesRead, const IOTimer& timer) {
    return readAll(static_cast<char*>(buffer), length, bytesRead, timer, static_cast<size_t>(-1),
                   [this](char* at, size_t n, size_t) { return ::read(handle_, at, n); });
}

bool File::write(const void* buffer, size_t length, const IOTimer& timer) {
    return writeOnce(length, timer, [&] { return ::write(handle_, buffer, length); });
}

bool File::readAt(void* buffer, size_t length, uint64_t offset, size_t& bytesRead, const IOTimer& timer,
                  size_t enough) {
    return readAll(static_cast<char*>(buffer), length, bytesRead, timer, enough, [&](char* at, size_t n, size_t done) {
        return ::pread64(handle_, at, n, static_cast<off64_t>(offset + done));
    });
}

bool File::writeAt(const void* buffer, size_t length, uint64_t offset, const IOTimer& timer) {
    return writeOnce(length, timer, [&] { return ::pwrite64(handle_, buffer, length, static_cast<off64_t>(offset)); });
}

bool File::read(void* buffer, size_t length, uint64_t offset, AsyncOp& op) {
    op.pending_ = false;
    op.aio = {};
    op.aio.aio_fildes = handle_;
    op.aio.aio_buf = buffer;
    op.aio.aio_nbytes = length;
    op.aio.aio_offset = static_cast<off64_t>(offset);
    op.aio.aio_sigevent.sigev_notify = SIGEV_NONE;  // the caller waits; no signal per transfer
    if (::aio_read64(&op.aio) != 0) return false;
    op.pending_ = true;
    return true;
}

bool File::write(const void* buffer, size_t length, uint64_t offset, AsyncOp& op) {
    op.pending_ = false;
    op.aio = {};
    op.aio.aio_fildes = handle_;
    op.aio.aio_buf = const_cast<void*>(buffer);
    op.aio.aio_nbytes = length;
    op.aio.aio_offset = static_cast<off64_t>(offset);
    op.aio.aio_sigevent.sigev_notify = SIGEV_NONE;
    if (::aio_write64(&op.aio) != 0) return false;
    op.pending_ = true;
    return true;
}

uint64_t File::tell() {
    off64_t r = ::lseek64(handle_, 0, SEEK_CUR);
    if (r == -1) throwFileOp(errno, "lseek64", filename_);
    return static_cast<uint64_t>(r);
}

void File::seek(uint64_t position) {
    off64_t r = position == SeekEnd ? ::lseek64(handle_, 0, SEEK_END)
                                    : ::lseek64(handle_, static_cast<off64_t>(position), SEEK_SET);
    if (r == -1)
        throwFileOp(errno, "lseek64(SEEK_SET," + std::to_string(position == SeekEnd ? 0 : position) + ")",
                    filename_);
}

void File::advance(uint64_t offset) {
    if (::lseek64(handle_, static_cast<off64_t>(offset), SEEK_CUR) == -1)
        throwFileOp(errno, "lseek64(SEEK_CUR," + std::to_string(offset) + ")", filename_);
}

void File::rewind(uint64_t offset) {
    if (::lseek64(handle_, -static_cast<off64_t>(offset), SEEK_CUR) == -1)
        throwFileOp(errno, "lseek64(SEEK_CUR,-" + std::to_string(offset) + ")", filename_);
}

void File::setSize(uint64_t size, bool) {
    if (::ftruncate64(handle_, static_cast<off64_t>(size)) < 0)
        throwFileOp(errno, "ftruncate64(" + std::to_string(size) + ")", filename_);
}

void File::setSparse() { throwInternal("File::setSparse is not implemented"); }

void File::setCompression(bool) { throwInternal("File::setCompression is not implemented"); }

uint64_t File::getCompressedSize() { throwInternal("File::getCompressedSize is not implemented"); }

bool& File::failOpenEfs() {
    static bool flag = false;
    return flag;
}
