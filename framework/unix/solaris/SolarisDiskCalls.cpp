// The system's disk calls on Solaris.
#ifdef __sun

#include "framework/unix/DiskCalls.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/efi_partition.h>
#include <sys/ioctl.h>
#include <sys/scsi/impl/uscsi.h>
#include <sys/types.h>
#include <sys/vtoc.h>
#include <unistd.h>

#include "framework/unix/solaris/VTOCExtRead.h"

namespace {

// The slices of a VTOC label of either width.
template <class Label>
void slicesOf(const Label& v, std::vector<DiskCalls::Slice>& slices) {
    for (int i = 0; i < v.v_nparts && i < V_NUMPAR; ++i)
        slices.push_back({static_cast<uint64_t>(v.v_part[i].p_start), static_cast<uint64_t>(v.v_part[i].p_size)});
}

class SolarisDiskCalls : public DiskCalls {
public:
    int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int close(int fd) override { return ::close(fd); }
    int directioOn(int fd) override { return ::directio(fd, DIRECTIO_ON); }
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, size_t len) override { return ::read(fd, buf, len); }

    int inquiryPage83(int fd, uint8_t* buf, size_t len, ScsiStatus& st) override {
        struct uscsi_cmd ucmd;
        std::memset(&ucmd, 0, sizeof ucmd);
        unsigned char cdb[6] = {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00};
        // The sense data of a CHECK CONDITION tells a disk without the page (ILLEGAL
        // REQUEST) from a path that fails, which both end the ioctl with EIO.
        ucmd.uscsi_flags = USCSI_READ | USCSI_ISOLATE | USCSI_RQENABLE;
        ucmd.uscsi_timeout = 30;
        ucmd.uscsi_cdb = reinterpret_cast<caddr_t>(cdb);
        ucmd.uscsi_cdblen = sizeof cdb;
        ucmd.uscsi_bufaddr = reinterpret_cast<caddr_t>(buf);
        ucmd.uscsi_buflen = len;
        ucmd.uscsi_rqbuf = reinterpret_cast<caddr_t>(st.sense);
        ucmd.uscsi_rqlen = sizeof st.sense;
        ucmd.uscsi_rqstatus = 0xFF;  // left so when no request sense ran
        const int rc = ::ioctl(fd, USCSICMD, &ucmd);
        const int err = errno;
        st.status = static_cast<uint8_t>(ucmd.uscsi_status & 0xFF);
        st.senseLen = 0;
        if (ucmd.uscsi_rqstatus == 0 && ucmd.uscsi_rqresid <= ucmd.uscsi_rqlen)
            st.senseLen = static_cast<size_t>(ucmd.uscsi_rqlen - ucmd.uscsi_rqresid);
        errno = err;
        return rc;
    }

    int readVtoc(int fd, std::vector<Slice>& slices) override {
        struct vtoc v;
        const int rc = ::read_vtoc(fd, &v);
        if (rc >= 0) slicesOf(v, slices);
        return rc;
    }

    int readEfi(int fd, std::vector<Slice>& slices) override {
        dk_gpt_t* gpt = nullptr;
        const int rc = ::efi_alloc_and_read(fd, &gpt);
        if (rc >= 0) {
            for (uint32_t i = 0; i < gpt->efi_nparts; ++i)
                slices.push_back({static_cast<uint64_t>(gpt->efi_parts[i].p_start),
                                  static_cast<uint64_t>(gpt->efi_parts[i].p_size)});
            ::efi_free(gpt);
        }
        return rc;
    }

    int readExtVtoc(int fd, std::vector<Slice>& slices) override {
        struct extvtoc v;
        VTOCExtRead reader;
        const int rc = reader.read_extvtoc(fd, &v);
        if (rc >= 0) slicesOf(v, slices);
        return rc;
    }
};

}  // namespace

DiskCalls& diskCalls() {
    static SolarisDiskCalls calls;
    return calls;
}

#endif
