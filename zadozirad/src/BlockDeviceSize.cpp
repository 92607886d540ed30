/*
 * Finds a size in bytes through stat for a regular file and through the BLKGETSIZE64 ioctl for a
 * block device, refusing other file types with ENOTBLK.
 */
#include "zadozirad/src/BlockDeviceSize.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool getEngineBlockDeviceSize(const boost::filesystem::path& device, uint64_t* size) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return false;
    }
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t bytes = 0;
    int rc = ::ioctl(fd, BLKGETSIZE64, &bytes);
    // Kept because close() may overwrite the errno that the caller reads.
    int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        return false;
    }
    *size = bytes;
    return true;
}
