// The device manager's disk calls on the simulated host (every build but Solaris's).
#include "framework/unix/DiskCalls.h"

#include "hostsim/api/HostsimApi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The slices of a VTOC label of either width.
template <class Label>
void slicesOf(const Label& v, std::vector<DiskCalls::Slice>& slices) {
    // Appends to whatever the caller's vector already holds. Entries of size zero are kept, so in
    // a vector that came in empty the index is the slice number.
    for (int i = 0; i < v.v_nparts && i < hostsim::V_NUMPAR; ++i) slices.push_back({v.v_part[i].p_start, v.v_part[i].p_size});
}

class HostsimDiskCalls : public DiskCalls {
public:
    int open(const std::string& path, int flags) override { return hostsim::diskIo().open(path.c_str(), flags); }
    int close(int fd) override { return hostsim::diskIo().close(fd); }
    int directioOn(int fd) override { return hostsim::diskIo().directio(fd, 1); }
    off_t lseek(int fd, off_t offset, int whence) override { return hostsim::diskIo().lseek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, size_t len) override { return hostsim::diskIo().read(fd, buf, len); }
    int inquiryPage83(int fd, uint8_t* buf, size_t len, ScsiStatus& st) override {
        hostsim::ScsiStatus sim;
        const int rc = hostsim::scsiInquiry().inquiryPage83(fd, buf, len, sim);
        // errno is taken straight after the call and put back before returning, because the
        // copying in between may change it and the caller reads it together with rc.
        const int err = errno;
        st.status = sim.status;
        // The length is cut to the room in st.sense, so the memcpy below cannot write past it.
        st.senseLen = std::min(sim.senseLen, sizeof st.sense);
        std::memcpy(st.sense, sim.sense, st.senseLen);
        errno = err;
        return rc;
    }

    int readVtoc(int fd, std::vector<Slice>& slices) override {
        hostsim::Vtoc v{};
        const int rc = hostsim::diskLabels().read_vtoc(fd, &v);
        // On failure the vector is left as it came.
        if (rc >= 0) slicesOf(v, slices);
        return rc;
    }

    int readEfi(int fd, std::vector<Slice>& slices) override {
        hostsim::DkGpt* gpt = nullptr;
        const int rc = hostsim::diskLabels().efi_alloc_and_read(fd, &gpt);
        // The label is allocated by the call and belongs to this method from here on: the slices
        // are copied out first, then efi_free releases it, even when it lists no partition.
        if (rc >= 0 && gpt != nullptr) {
            for (uint32_t i = 0; i < gpt->efi_nparts && i < gpt->efi_parts.size(); ++i)
                slices.push_back({gpt->efi_parts[i].p_start, gpt->efi_parts[i].p_size});
            hostsim::diskLabels().efi_free(gpt);
        }
        return rc;
    }

    int readExtVtoc(int fd, std::vector<Slice>& slices) override {
        hostsim::ExtVtoc v{};
        const int rc = hostsim::diskLabels().read_extvtoc(fd, &v);
        if (rc >= 0) slicesOf(v, slices);
        return rc;
    }
};

}  // namespace

DiskCalls& diskCalls() {
    // Built on the first call and shared by all callers; the reference stays good until the
    // program exits.
    static HostsimDiskCalls calls;
    return calls;
}
