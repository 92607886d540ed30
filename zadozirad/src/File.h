#pragma once
// The copy engine's handle on one file, directory or device: its path and, while open,
// one descriptor. Opens, positioned and asynchronous transfers, sizing.

#include <aio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/SmartHandle.h"
#include "zadozirad/src/ZadozIradConfig.h"  // IOTimer

class File;
using FilePtr = std::shared_ptr<File>;
using FileHandle = SmartHandleT<int, FileDescriptorHelper>;

class File {
public:
    enum AccessFlags { Read = 0, ReadWrite = 1, DirReadWrite = 2, None = 3 };
    enum OpenDisposition { OpenExisting = 0, CreateNew = 1, OpenAlways = 2, CreateAlways = 3 };
    enum OpenFlags { NoBuffering = 1, FollowReparse = 2, NoDataAccess = 4, Overlapped = 8 };

    static const uint64_t SeekEnd;

    // One asynchronous transfer; the caller owns it and the buffer.
    class AsyncOp {
    public:
        AsyncOp();
        bool wait();
        size_t ioLength() const { return ioLength_; }

    private:
        friend class File;
        size_t ioLength_;
        bool pending_;
        struct aiocb64 aio;
    };

    explicit File(const boost::filesystem::path& filename);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const boost::filesystem::path& name() const { return filename_; }

    bool open(AccessFlags access, OpenDisposition disposition, int flags, IOTimer timer);
    // The same, the file reached as `leaf` (one name) of a folder held open, whose entries
    // the caller judged through that descriptor: no walk from the tree's root.
    bool openIn(int folder, const char* leaf, AccessFlags access, OpenDisposition disposition, int flags,
                IOTimer timer);
    // The entry a later open must find (device and inode, as the status read that judged
    // it saw them): another entry put in its place fails the open with ESTALE.
    void expectEntry(dev_t device, ino_t inode) {
        expectedDevice_ = device;
        expectedInode_ = inode;
        expectKnown_ = true;
    }
    // Leaves the check of the next open to `confirmEntry`, for a caller that reads the status
    // of the opened file anyway and keeps what it read private until then.
    void deferEntryCheck() { deferCheck_ = true; }
    bool entryUnconfirmed() const { return unconfirmed_; }
    // Whether the file open (device and inode as read through its descriptor) is the entry
    // expected. False for good once a file whose check was left here was closed unchecked.
    bool confirmEntry(dev_t device, ino_t inode);
    bool reopen(OpenDisposition disposition);
    // False when the close reports an error, as a file server reports a write it could not
    // keep; errno tells which. The handle is gone either way.
    bool close();
    bool isOpen() const { return handle_.IsValid(); }

    bool read(void* buffer, size_t length, size_t& bytesRead, const IOTimer& timer);
    bool write(const void* buffer, size_t length, const IOTimer& timer);
    // Positioned transfers, which leave the file offset alone. The read stops at the end of
    // the file or once `enough` bytes are in (no read is spent to meet the end of a file
    // whose size is known).
    bool readAt(void* buffer, size_t length, uint64_t offset, size_t& bytesRead, const IOTimer& timer,
                size_t enough = static_cast<size_t>(-1));
    bool writeAt(const void* buffer, size_t length, uint64_t offset, const IOTimer& timer);
    bool read(void* buffer, size_t length, uint64_t offset, AsyncOp& op);
    bool write(const void* buffer, size_t length, uint64_t offset, AsyncOp& op);

    uint64_t tell();
    void seek(uint64_t position);
    void advance(uint64_t offset);
    void rewind(uint64_t offset);
    void setSize(uint64_t size, bool bSetValidDataLengthToo);

    [[noreturn]] void setSparse();
    [[noreturn]] void setCompression(bool enable);
    [[noreturn]] uint64_t getCompressedSize();

    FileHandle& getNativeHandle() { return handle_; }
    bool isNotBuffered() const { return (flags_ & NoBuffering) != 0; }
    bool isBuffered() const { return !isNotBuffered(); }

    static bool& failOpenEfs();

    // The leases of this handle out of its file's pool (FileProxy): held on the handle
    // itself, so a lease costs no allocation.
    int& leaseCount() { return leases_; }

private:
    // Runs one transfer with direct I/O switched off for it; -1 with errno when it fails.
    template <class Transfer>
    ssize_t buffered(Transfer transfer);
    template <class Transfer>
    bool readAll(char* buffer, size_t length, size_t& bytesRead, const IOTimer& timer, size_t enough,
                 Transfer transfer);
    template <class Transfer>
    bool writeOnce(size_t length, const IOTimer& timer, Transfer transfer);

    boost::filesystem::path filename_;
    FileHandle handle_;
    AccessFlags access_ = Read;
    OpenDisposition disposition_ = OpenExisting;
    int flags_ = 0;
    bool direct_ = false;  // the descriptor is in direct I/O mode
    bool expectKnown_ = false;
    bool deferCheck_ = false;
    bool unconfirmed_ = false;
    bool confirmationLost_ = false;
    dev_t expectedDevice_ = 0;
    ino_t expectedInode_ = 0;
    int leases_ = 0;
};
