#pragma once

// In-process stand-ins for the disk calls of a Solaris host: the open of a disk node, SCSI
// INQUIRY of VPD page 0x83, the label reads of libadm and libefi, and plain reads. They
// answer from the simulated host's state ($KDR_SIMHOST) for the nodes its devfsadm made
// and never open a device node: the descriptor they hand out is a private memfd.
//
// Each call returns what the Solaris call it stands for returns (-1 and errno, or a VT_*
// value) and appends a line to $KDR_SIMHOST/log/api.log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hostsim {

// Results of the label reads, as libadm and libefi define them.
constexpr int VT_EIO = -1;
constexpr int VT_ERROR = -2;
constexpr int VT_EINVAL = -3;
constexpr int VT_ENOTSUP = -5;
constexpr int VT_ENOSPC = -6;
constexpr int VT_EOVERFLOW = -7;

constexpr int V_NUMPAR = 16;

// The label records, field names as on Solaris.
struct Partition {
    uint16_t p_tag;
    uint16_t p_flag;
    uint32_t p_start;
    uint32_t p_size;
};
struct Vtoc {
    uint32_t v_sanity;
    uint32_t v_version;
    char v_volume[8];
    uint16_t v_sectorsz;
    uint16_t v_nparts;
    Partition v_part[V_NUMPAR];
};
struct ExtPartition {
    uint16_t p_tag;
    uint16_t p_flag;
    uint64_t p_start;
    uint64_t p_size;
};
struct ExtVtoc {
    uint32_t v_sanity;
    uint32_t v_version;
    char v_volume[8];
    uint16_t v_sectorsz;
    uint16_t v_nparts;
    ExtPartition v_part[V_NUMPAR];
};
struct DkPart {
    uint64_t p_start;
    uint64_t p_size;
    uint16_t p_tag;
    uint16_t p_flag;
};
struct DkGpt {
    uint32_t efi_version;
    uint32_t efi_nparts;
    uint32_t efi_lbasize;
    uint64_t efi_last_lba;
    uint64_t efi_first_u_lba;
    uint64_t efi_last_u_lba;
    std::vector<DkPart> efi_parts;  // efi_nparts entries
};

// Opening, positioning and reading a disk node.
class DiskIo {
public:
    virtual ~DiskIo() = default;
    // As open(2): a descriptor, or -1 with errno (ENXIO for a node whose LUN is unmapped,
    // offline or cut off; ENOENT; the errno of an "open" fault). Paths that are no disk
    // node of the simulated host are refused with ENXIO, regular files are opened.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // As directio(3C): 0 for a disk descriptor.
    virtual int directio(int fd, int advice) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    // Zeros within the disk, 0 at its end; -1 and EIO inside a "read" fault's range.
    virtual ssize_t read(int fd, void* buf, size_t len) = 0;
};

// What the target answered, as uscsi_cmd carries it back with USCSI_RQENABLE: the status
// byte (uscsi_status) and, after a CHECK CONDITION, the fixed-format sense data the driver
// fetched (uscsi_rqbuf, uscsi_rqlen less uscsi_rqresid).
constexpr uint8_t STATUS_GOOD = 0x00;
constexpr uint8_t STATUS_CHECK = 0x02;
struct ScsiStatus {
    uint8_t status = STATUS_GOOD;
    uint8_t sense[32] = {};
    size_t senseLen = 0;
};

// The USCSICMD INQUIRY of VPD page 0x83.
class ScsiInquiry {
public:
    virtual ~ScsiInquiry() = default;
    // Copies up to `len` bytes of the page into `buf`: 0, or -1 with errno as the ioctl.
    // A LUN without the page ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN
    // CDB (errno EIO); an unreachable path or an "inquiry" fault fails without a status
    // (errno EIO or the fault's) unless the fault gives --sense.
    virtual int inquiryPage83(int fd, uint8_t* buf, size_t len, ScsiStatus& st) = 0;
};

// libadm and libefi label reads.
class DiskLabels {
public:
    virtual ~DiskLabels() = default;
    // The slice number of the opened node, or VT_ENOTSUP (EFI label), VT_EOVERFLOW (VTOC
    // of a disk over 2 TiB), VT_EINVAL (no label), VT_EIO (unmapped or faulted).
    virtual int read_vtoc(int fd, Vtoc* vtoc) = 0;
    // The slice number and a label to free with efi_free, or VT_EINVAL without an EFI label.
    virtual int efi_alloc_and_read(int fd, DkGpt** gpt) = 0;
    virtual void efi_free(DkGpt* gpt) = 0;
    // The slice number for any VTOC label, or VT_ENOTSUP (EFI), VT_EINVAL (no label).
    virtual int read_extvtoc(int fd, ExtVtoc* vtoc) = 0;
};

// The process-wide implementations, reading the simulated host's state.
DiskIo& diskIo();
ScsiInquiry& scsiInquiry();
DiskLabels& diskLabels();

}  // namespace hostsim
