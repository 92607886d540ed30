// Source and target access checks before a copy, and the vanished-snapshot check
// after a failed one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "framework/src/utils/DiskAccessChecker.h"
#include "zadozirad/unix/SC_Platform.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/VolumeMap.h"

namespace {

// A symbolic link to an existing object is replaced by its canonical path.
std::string resolveDeviceLink(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) return p;
    std::string r(real);
    std::free(real);
    return r;
}

// Opens without following a link in the last component, as the engine's file class does.
int openNoFollow(const std::string& p, int flags) {
    return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Creates and removes a file in the folder `dirfd`: 0, or the errno of the failure. The
// owner of the folder may have put anything at a fixed name (a folder, a link, a file of
// their own that the copy holds or a restore target keeps), so the probe is a file without
// a name, or one under a fresh name where that is not supported; nothing at the fixed name
// is touched.
int writeProbe(int dirfd) {
    static const char kName[] = ".keldora_write_check";
#ifdef O_TMPFILE
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    for (unsigned attempt = 0;; ++attempt) {
        const std::string name = std::string(kName) + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(dirfd, name.c_str(), 0);
            return 0;
        }
        if (errno != EEXIST || attempt == 99) return errno;
    }
}

}  // namespace

void SC_ZadozIrad::impl::checkReadWriteAccess() {
    const auto& p = props_.props();

    if (p.block_device_copy_) {
        const std::string source = resolveDeviceLink(p.source_.string());
        const std::string target = resolveDeviceLink(p.target_.string());
        int fd = openNoFollow(source, O_RDONLY);
        if (fd < 0) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open source device %s: %s\n", source, err.str());
            throw ShutdownException(zadozirad_exit::SourceUnreadable);
        }
        ::close(fd);
        fd = openNoFollow(target, O_RDWR);
        if (fd < 0) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open target device %s: %s\n", target, err.str());
            throw ShutdownException(zadozirad_exit::TargetUnwritable);
        }
        ::close(fd);
        return;
    }

    const std::string source = props_.sourcePath().string();
    if (!DiskAccessChecker(source).checkAccess())
        throw ShutdownException(p.snapshot_ ? zadozirad_exit::SnapshotUnreadable : zadozirad_exit::SourceUnreadable);

    const std::string target = p.target_.string();
    if (target.empty()) return;  // size-only: nothing on the target is touched
    if (!DiskAccessChecker(target).checkAccess()) throw ShutdownException(zadozirad_exit::TargetUnreadable);

    if (p.migrate_) return;
    const std::string probe = (p.target_ / ".keldora_write_check").string();
    const int dirfd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create file %s: %s\n", probe, err.str());
        throw ShutdownException(zadozirad_exit::TargetUnwritable);
    }
    // The probe changes the root's times; they are put back, since a change-list replay
    // or a run that ends before copying does not set them from the source.
    struct stat root;
    const bool haveRoot = ::fstat(dirfd, &root) == 0;
    const int err = writeProbe(dirfd);
    if (haveRoot) {
        const struct timespec times[2] = {root.st_atim, root.st_mtim};
        if (::futimens(dirfd, times) != 0)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to restore the times of %s: %s", target,
                    LastError().str());
    }
    ::close(dirfd);
    if (err != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create file %s: %s\n", probe, LastError(err).str());
        throw ShutdownException(err == ENOSPC ? zadozirad_exit::DiskFull : zadozirad_exit::TargetUnwritable);
    }
}

int SC_ZadozIrad::impl::checkIfSnapshotDeleted() const {
    const auto& p = props_.props();
    VolumeMapPtr vm = props_.getVolumeMap();
    if (!p.bdd_ || p.snapshot_ || !vm) return 0;
    bool missing = false;
    for (const VolumeMap::Mapping& m : vm->getMappings()) {
        const std::string mp = ZadozIradConfig::cleanPath(m.mountPoint_);
        struct stat st;
        if (::stat(mp.c_str(), &st) == 0) continue;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                "Mountpoint %s no longer exists, check if the NAS snapshot was removed prematurely by the NAS", mp);
        missing = true;
    }
    return missing ? zadozirad_exit::SnapshotVanished : 0;
}
