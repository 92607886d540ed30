#pragma once

// The platform's disk calls the device manager makes: opening, positioning and reading a
// disk node, the SCSI INQUIRY of VPD page 0x83 and the disk-label reads. Each answers as
// the Solaris call it stands for: -1 and errno, or for the label reads the slice number
// of the opened node or a VT_* value. The Solaris build has the system's
// (solaris/SolarisDiskCalls.cpp); other builds link the simulated host's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

class DiskCalls {
public:
    // One slice of a label, in sectors.
    struct Slice {
        uint64_t start;
        uint64_t size;
    };
    // What a SCSI command left beside the ioctl's result: the target's status byte and,
    // after a CHECK CONDITION, the sense data the driver fetched for it (none when the
    // command never reached the target).
    struct ScsiStatus {
        static constexpr size_t kSenseMax = 32;
        uint8_t status = 0;
        uint8_t sense[kSenseMax] = {};
        size_t senseLen = 0;
    };

    virtual ~DiskCalls() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    // directio(3C) on.
    virtual int directioOn(int fd) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual ssize_t read(int fd, void* buf, size_t len) = 0;
    // Up to len bytes of the page: the ioctl's 0, or -1 and errno with `st` telling what
    // the target answered.
    virtual int inquiryPage83(int fd, uint8_t* buf, size_t len, ScsiStatus& st) = 0;
    // read_vtoc, efi_alloc_and_read and read_extvtoc; slices are filled on success.
    virtual int readVtoc(int fd, std::vector<Slice>& slices) = 0;
    virtual int readEfi(int fd, std::vector<Slice>& slices) = 0;
    virtual int readExtVtoc(int fd, std::vector<Slice>& slices) = 0;
};

// The platform's implementation, one per process.
DiskCalls& diskCalls();
