/*
 * Answers disk calls from the simulated host's state, carrying a node's identity inside the
 * descriptor itself. Opening a disk node creates a memfd named after its LUN, path and slice; the
 * read, inquiry and label calls take the descriptor back to those three through findOpen, then
 * look the LUN up in the state under a shared lock. The state is loaded anew in each of these
 * calls, so a LUN unmapped after the open fails on the next one. Injected faults are consulted
 * along the way, and exceptions are turned into error returns before they reach the caller.
 */
#include "hostsim/api/HostsimApi.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostsim/src/State.h"

namespace hostsim {

namespace {

// What a disk descriptor stands for. It is packed into the memfd name by openDisk and unpacked by
// findOpen, so both must keep the same order of fields.
struct OpenDisk {
    std::string lun;
    std::string path;
    int slice;
};

// A disk descriptor is a memfd whose name says which node it stands for, so every copy of
// this library in a process (the product and a dlopen'ed libadm.so) knows it.
const char kTag[] = "hostsim-disk:";

// Recovers the node from the descriptor's /proc link, or nullopt for a descriptor that is not one
// of ours. The link of an open disk reads like "/memfd:hostsim-disk:L1:c2t0d1:6 (deleted)", which
// gives LUN L1, path c2t0d1, slice 6.
std::optional<OpenDisk> findOpen(int fd) {
    char link[512] = {0};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0) return std::nullopt;
    // readlink does not terminate its result, so the length it returned bounds the string.
    std::string name(link, static_cast<size_t>(n));
    const std::string prefix = std::string("/memfd:") + kTag;
    if (name.rfind(prefix, 0) != 0) return std::nullopt;
    name = name.substr(prefix.size());
    // The kernel appends " (deleted)" to the name of a memfd; cutting at the first space drops it.
    // A LUN or path name must therefore hold no space, and no colon either, or the three-part test
    // below fails.
    const size_t end = name.find(' ');
    const auto parts = split(name.substr(0, end), ':');
    if (parts.size() != 3) return std::nullopt;
    const auto slice = parseInt(parts[2], 0, 7);
    if (!slice) return std::nullopt;
    return OpenDisk{parts[0], parts[1], static_cast<int>(*slice)};
}

// Writing the log may change errno, so callers save the error first and set errno again
// afterwards. An empty LUN and a zero errno are left out of the line.
void logCall(const std::string& call, const std::string& what, const std::string& lun, int result, int err) {
    Json line = Json::object();
    line["time"] = nowText();
    line["pid"] = static_cast<int64_t>(::getpid());
    line["call"] = call;
    line["target"] = what;
    if (!lun.empty()) line["lun"] = lun;
    line["result"] = result;
    if (err) line["errno"] = err;
    appendLine(logDir() + "/api.log", line.dump());
}

// The first seam fault of `api` on `lun`, or null.
const Json* faultFor(const Json& state, const char* api, const std::string& lun) {
    // The pointer returned refers into `state`, so callers use it only while their Host is alive.
    for (const Json& f : state.get("apiFaults").items())
        if (f.get("api").str() == api && f.get("lun").str() == lun) return &f;
    return nullptr;
}

// A disk whose LUN can no longer be reached answers like a removed device.
bool reachable(const Json& state, const OpenDisk& d) { return pathVisible(state, d.lun, d.path); }

// The state could not be read: the call fails as an I/O error instead of throwing into
// the caller.
template <class F>
auto guarded(F body, decltype(body()) failure) -> decltype(body()) {
    // The body runs whole inside the try, including the loading of the state. The catch writes no
    // log line of its own.
    try {
        return body();
    } catch (const std::exception&) {
        errno = EIO;
        return failure;
    }
}

class SimDiskIo : public DiskIo {
public:
    int open(const char* path, int flags) override {
        return guarded([&] { return openDisk(path, flags); }, -1);
    }

    int openDisk(const char* path, int flags) {
        struct stat st;
        const std::string p = path ? path : "";
        // stat follows links, so a /dev/dsk style link is judged by the node it leads to. A null
        // path was turned into an empty one, which fails here with ENOENT.
        if (::stat(p.c_str(), &st) != 0) {
            const int err = errno;
            logCall("open", p, "", -1, err);
            errno = err;
            return -1;
        }
        if (S_ISREG(st.st_mode)) {
            const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
            const int err = fd < 0 ? errno : 0;
            logCall("open", p, "", fd < 0 ? -1 : 0, err);
            errno = err;
            return fd;
        }
        // The refusal is the default: err is cleared only for a known node that has a LUN, no
        // "open" fault and a reachable path.
        int err = ENXIO;
        std::string lun;
        OpenDisk disk;
        if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
            Host host(Host::Mode::Shared);
            const auto node = nodeOf(host.state(), st.st_rdev);
            if (node && !node->lun.empty()) {
                lun = node->lun;
                disk = {node->lun, node->path, node->slice};
                // A fault is looked up before reachability, so its errno wins even when the path
                // is gone as well.
                if (const Json* f = faultFor(host.state(), "open", lun)) err = static_cast<int>(f->get("errno").num(EIO));
                else if (reachable(host.state(), disk)) err = 0;
            }
        }
        if (err) {
            logCall("open", p, lun, -1, err);
            errno = err;
            return -1;
        }
        // The memfd stays empty. It serves as the carrier of this name and, through its file
        // offset, as the disk position. `flags` plays no part for disk nodes.
        const std::string name = kTag + disk.lun + ":" + disk.path + ":" + std::to_string(disk.slice);
        const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd < 0) {
            err = errno;
            logCall("open", p, lun, -1, err);
            errno = err;
            return -1;
        }
        logCall("open", p, lun, 0, 0);
        return fd;
    }

    int close(int fd) override { return ::close(fd); }

    int directio(int fd, int) override {
        if (findOpen(fd)) return 0;
        errno = ENOTTY;
        return -1;
    }

    // Moves the memfd's own offset, which readDisk takes as the position on the disk.
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }

    ssize_t read(int fd, void* buf, size_t len) override {
        return guarded([&] { return readDisk(fd, buf, len); }, ssize_t{-1});
    }

    ssize_t readDisk(int fd, void* buf, size_t len) {
        const auto d = findOpen(fd);
        // Regular files opened through openDisk have no tag in their name and get a real read,
        // without a log line.
        if (!d) return ::read(fd, buf, len);
        const off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (pos < 0) return -1;
        Host host(Host::Mode::Shared);
        const Json* lun = findLun(host.state(), d->lun);
        int err = 0;
        if (!lun || !reachable(host.state(), *d)) err = EIO;
        const uint64_t size = lun ? static_cast<uint64_t>(lun->get("size").num()) : 0;
        const uint64_t from = static_cast<uint64_t>(pos);
        // Clips the read at the end of the disk. With a size of 1000000, a read of 512 at 999936
        // yields 64 bytes, and the next one yields 0.
        const uint64_t n = from >= size ? 0 : std::min<uint64_t>(len, size - from);
        // A read at the end of the disk touches no bytes, so no fault range can hit it.
        if (!err && n > 0) {
            for (const Json& f : host.state().get("apiFaults").items()) {
                if (f.get("api").str() != "read" || f.get("lun").str() != d->lun) continue;
                const uint64_t a = static_cast<uint64_t>(f.get("from").num(0));
                const uint64_t b = static_cast<uint64_t>(f.get("to").num(INT64_MAX));
                // Both ends of the range are inclusive. With from 512 and to 1023, a read of 512
                // bytes at 0 passes (0 + 512 is not above 512), one at 1023 fails and one at 1024
                // passes. Any overlap fails the whole read, and of several overlapping faults the
                // last one sets errno.
                if (from <= b && from + n > a) err = static_cast<int>(f.get("errno").num(EIO));
            }
        }
        const std::string what = d->path + "s" + std::to_string(d->slice) + "@" + std::to_string(from);
        if (err) {
            logCall("read", what, d->lun, -1, err);
            errno = err;
            return -1;
        }
        // The offset advances only on this success path; after an error the position is unchanged,
        // so a retry hits the same range.
        std::memset(buf, 0, n);
        ::lseek(fd, static_cast<off_t>(from + n), SEEK_SET);
        logCall("read", what, d->lun, static_cast<int>(n), 0);
        return static_cast<ssize_t>(n);
    }
};

class SimScsiInquiry : public ScsiInquiry {
public:
    int inquiryPage83(int fd, uint8_t* buf, size_t len, ScsiStatus& st) override {
        // Cleared before anything can fail, so a failure without an answer from the target shows
        // as STATUS_GOOD with senseLen 0, distinct from a CHECK CONDITION.
        st = ScsiStatus();
        return guarded([&] { return inquiry(fd, buf, len, st); }, -1);
    }

    // CHECK CONDITION with fixed-format sense data (response code 0x70) of key, ASC, ASCQ.
    static void checkCondition(ScsiStatus& st, unsigned key, unsigned asc, unsigned ascq) {
        st.status = STATUS_CHECK;
        std::memset(st.sense, 0, sizeof st.sense);
        st.sense[0] = 0x70;
        st.sense[2] = static_cast<uint8_t>(key & 0x0F);
        st.sense[7] = 10;  // additional sense length: bytes 8 to 17
        st.sense[12] = static_cast<uint8_t>(asc);
        st.sense[13] = static_cast<uint8_t>(ascq);
        // 8 header bytes plus the 10 additional ones announced in byte 7.
        st.senseLen = 18;
    }

    int inquiry(int fd, uint8_t* buf, size_t len, ScsiStatus& st) {
        const auto d = findOpen(fd);
        if (!d) {
            logCall("inquiry", std::to_string(fd), "", -1, ENOTTY);
            errno = ENOTTY;
            return -1;
        }
        Host host(Host::Mode::Shared);
        const Json* lun = findLun(host.state(), d->lun);
        int err = 0;
        // A fault overrides both reachability and the LUN's own page. Without "sense" it looks
        // like a transport failure; with it, key, ASC and ASCQ are taken in that order.
        if (const Json* f = faultFor(host.state(), "inquiry", d->lun)) {
            err = static_cast<int>(f->get("errno").num(EIO));
            if (const Json* sense = f->find("sense")) {
                const auto& k = sense->items();
                checkCondition(st, static_cast<unsigned>(k.at(0).num()), static_cast<unsigned>(k.at(1).num()),
                               static_cast<unsigned>(k.at(2).num()));
            }
        } else if (!lun || !reachable(host.state(), *d)) {
            err = EIO;
        } else if (lun->get("vpd83").str() == kNoVpd83) {
            // The page is not one the target supports: ILLEGAL REQUEST, INVALID FIELD IN CDB.
            err = EIO;
            checkCondition(st, 0x5, 0x24, 0x00);
        }
        if (err) {
            logCall("inquiry", d->path, d->lun, -1, err);
            errno = err;
            return -1;
        }
        const std::vector<uint8_t> page = vpd83(*lun);
        // A buffer longer than the page ends in zeros and a shorter one gets a truncated page;
        // both return 0, so the caller has to take the page's length from its header.
        std::memset(buf, 0, len);
        std::memcpy(buf, page.data(), std::min(len, page.size()));
        logCall("inquiry", d->path, d->lun, 0, 0);
        return 0;
    }
};

// Each public read passes labelRead a lambda that judges the label and fills the caller's record.
// The lambda runs only when there is no "label" fault and the LUN is reachable, so on other
// outcomes the record is left untouched.
class SimDiskLabels : public DiskLabels {
public:
    int read_vtoc(int fd, Vtoc* vtoc) override {
        return labelRead("read_vtoc", fd, [&](const std::string& label, const std::vector<Slice>& slices,
                                              uint64_t sectors, int slice) {
            if (label == "efi") return VT_ENOTSUP;
            if (label != "vtoc") return VT_EINVAL;
            // Tested before filling, because Vtoc holds starts and sizes in 32 bits. read_extvtoc
            // has 64-bit fields and skips this test.
            if (sectors > kVtocMaxSectors) return VT_EOVERFLOW;
            std::memset(vtoc, 0, sizeof *vtoc);
            fillTable(*vtoc, slices);
            return slice;
        });
    }

    int efi_alloc_and_read(int fd, DkGpt** gpt) override {
        return labelRead("efi_alloc_and_read", fd, [&](const std::string& label, const std::vector<Slice>& slices,
                                                       uint64_t sectors, int slice) {
            if (label != "efi") return VT_EINVAL;
            auto* g = new DkGpt();
            g->efi_version = 0x10000;
            g->efi_nparts = 9;
            g->efi_lbasize = static_cast<uint32_t>(kSector);
            // Sectors count from 0, so a disk of 1000 sectors ends at LBA 999. The last usable LBA
            // leaves kEfiFirst - 1 sectors behind it.
            g->efi_last_lba = sectors - 1;
            g->efi_first_u_lba = kEfiFirst;
            g->efi_last_u_lba = sectors - kEfiFirst;
            // The entry count must match efi_nparts; entries without a slice stay zero. The caller
            // owns the label and returns it through efi_free.
            g->efi_parts.assign(9, DkPart{0, 0, 0, 0});
            for (const Slice& s : slices) g->efi_parts[s.num] = DkPart{s.start, s.size, s.tag, s.flag};
            *gpt = g;
            return slice;
        });
    }

    void efi_free(DkGpt* gpt) override { delete gpt; }

    int read_extvtoc(int fd, ExtVtoc* vtoc) override {
        return labelRead("read_extvtoc", fd, [&](const std::string& label, const std::vector<Slice>& slices,
                                                 uint64_t, int slice) {
            if (label == "efi") return VT_ENOTSUP;
            if (label != "vtoc") return VT_EINVAL;
            std::memset(vtoc, 0, sizeof *vtoc);
            fillTable(*vtoc, slices);
            return slice;
        });
    }

private:
    template <class V>
    static void fillTable(V& v, const std::vector<Slice>& slices) {
        // Fills either record type; callers zero it first, so partitions without a slice and the
        // volume name read as zero.
        v.v_sanity = 0x600DDEEE;
        v.v_version = 1;
        v.v_sectorsz = static_cast<uint16_t>(kSector);
        v.v_nparts = 8;
        for (const Slice& s : slices) {
            if (s.num >= V_NUMPAR) continue;
            v.v_part[s.num].p_tag = s.tag;
            v.v_part[s.num].p_flag = s.flag;
            // The cast follows the field type of V: 32 bits for Vtoc, 64 for ExtVtoc.
            v.v_part[s.num].p_start = static_cast<decltype(v.v_part[0].p_start)>(s.start);
            v.v_part[s.num].p_size = static_cast<decltype(v.v_part[0].p_size)>(s.size);
        }
    }

    template <class F>
    static int labelRead(const char* call, int fd, F answer) {
        return guarded([&] { return labelReadUnguarded(call, fd, answer); }, VT_EIO);
    }

    template <class F>
    static int labelReadUnguarded(const char* call, int fd, F& answer) {
        // Failures here are reported in the return value alone, so errno is neither set nor
        // logged.
        const auto d = findOpen(fd);
        if (!d) {
            logCall(call, std::to_string(fd), "", VT_EINVAL, 0);
            return VT_EINVAL;
        }
        Host host(Host::Mode::Shared);
        const Json* lun = findLun(host.state(), d->lun);
        int rc;
        // One "label" fault applies to all three label reads and supplies the return value itself,
        // not an errno.
        if (const Json* f = faultFor(host.state(), "label", d->lun)) {
            rc = static_cast<int>(f->get("result").num(VT_EIO));
        } else if (!lun || !reachable(host.state(), *d)) {
            rc = VT_EIO;
        } else {
            const std::string label = lun->get("label").str();
            const uint64_t sectors = static_cast<uint64_t>(lun->get("size").num()) / kSector;
            rc = answer(label, labelSlices(label, sectors), sectors, d->slice);
        }
        logCall(call, d->path + "s" + std::to_string(d->slice), d->lun, rc, 0);
        return rc;
    }
};

}  // namespace

DiskIo& diskIo() {
    // Built on first use. The object has no fields, so separate copies of the library in one
    // process agree through the descriptor names and the state on disk.
    static SimDiskIo io;
    return io;
}
ScsiInquiry& scsiInquiry() {
    static SimScsiInquiry inq;
    return inq;
}
DiskLabels& diskLabels() {
    static SimDiskLabels labels;
    return labels;
}

}  // namespace hostsim
