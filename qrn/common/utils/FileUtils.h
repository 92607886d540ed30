#pragma once
// Thin layer over the system's file calls: remove, rename, make directories and links,
// disk-space and allocated-size queries, whole-file reading, wildcard expansion of a
// path's last component, and file copy with owner, mode and times.
//
// Operations report success as bool (or 0 / -1) and leave errno describing a failure;
// take it with LastError().

#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/filesystem/path.hpp>

class VolumeId;

typedef char path_char;
typedef std::string path_string;
typedef DIR kdr_DIR;
typedef struct dirent kdr_dirent;  // 64-bit entry (large-file build)
using FileId_t = ino_t;

enum RemoveEnum {
    UnknownType = 0,            // lstat decides (a link to a directory is a file)
    IsFile = 1,                 // unlink
    IsDirectory = 2,            // rmdir: only an empty directory goes
    SuccessIfDoesNotExist = 4,  // a missing path counts as removed
};

enum MakeSymlinkEnum {
    ReplaceLink = 1,          // an existing link name is removed and the link made again
    LinkTargetDirectory = 2,  // no effect on this platform
};

enum CopyFlags {
    OverwriteIfExists = 1,
};

bool Remove(const boost::filesystem::path& filename, int flags);
// flags are accepted and ignored.
bool Rename(const boost::filesystem::path& oldname, const boost::filesystem::path& newname, int flags);
// One mkdir; the umask applies. Fails with EEXIST when the directory exists.
bool MakeDirectory(const boost::filesystem::path& dir, int mode);
// dir and its missing parents. An existing dir is a failure with errno EEXIST (callers
// that only need the directory test LastError::isAlreadyExists()); an empty path fails
// with ENOENT.
bool MakeDirectoryAll(const boost::filesystem::path& dir, int mode);
bool MakeSymlink(const boost::filesystem::path& linkName, const boost::filesystem::path& target,
                 unsigned int flags);

// Shell wildcard match (fnmatch without flags: "/" and a leading "." are ordinary).
bool MatchFileName(const path_char* filename, const path_char* pattern);
bool MatchFileName(const path_string& filename, const path_string& pattern);

// total = blocks x fragment size, free = all free blocks x fragment size (both 0 on failure).
bool GetDiskSpace(const boost::filesystem::path& dir, uint64_t& total_space, uint64_t& free_space);
// 0 on failure.
uint32_t getFilesystemBlockSize(const boost::filesystem::path& blockDev);
// Allocated 512-byte blocks x 512 of the entry itself (links are not followed); 0 on failure.
bool GetAllocatedSize(const boost::filesystem::path& filename, uint64_t* size);
// Sum over the files named by filespec; its last component may hold "*" or "?", and a
// matched directory counts every non-directory below it. Throws the path library's
// error when a directory cannot be listed.
uint64_t getAllocatedFileSize(const boost::filesystem::path& filespec);

// Not available on this platform: false, outputs untouched.
bool getBlockDeviceSize(const boost::filesystem::path& block_dev, uint64_t* size);
bool getVolumeId(const boost::filesystem::path& volume, VolumeId* pVolumeId);
boost::filesystem::path makeBlockDevicePath(const boost::filesystem::path& device);
const boost::filesystem::path& ApplyLongPathPrefix(const boost::filesystem::path& path);

// Byte-wise, case-sensitive order of path texts.
int path_compare(const char* a, const char* b);
struct path_less_than {
    bool operator()(const boost::filesystem::path& a, const boost::filesystem::path& b) const {
        return path_compare(a.c_str(), b.c_str()) < 0;
    }
};

// value rounded up to a multiple of alignment (a power of two).
template <typename T>
T align(T value, unsigned int alignment) {
    const T a = static_cast<T>(alignment);
    return static_cast<T>((value + a - 1) & ~(a - 1));
}

kdr_DIR* kdr_opendir(const char* name);
kdr_dirent* kdr_readdir(kdr_DIR* dirp);
int kdr_closedir(kdr_DIR* dirp);

namespace kdr_fs {

// Whole file into str: 0, or -1 (logged) when it cannot be opened or read.
int readFileAsString(const std::string& fileName, std::string& str);
int readFileAsString(const std::wstring& fileName, std::wstring& wstr);
// The file's bytes taken as native wide characters; with bRemoveByteOrderMarker a
// leading FF FE drops the first wide character.
int readFileAsString(const std::string& fileName, std::wstring& str, bool bRemoveByteOrderMarker);
int readFileAsString(FILE* file, std::string& str);
int readFileAsString(FILE* file, std::wstring& wstr);

// Each entry expanded as resolveFile does, in order.
std::vector<std::string> resolveFiles(const std::vector<std::string>& files);
// Appends the files named by filespec: without wildcards filespec itself (existing or
// not); with them the matching entries of its parent, a matched directory giving every
// non-directory below it. Throws the path library's error when a directory cannot be listed.
void resolveFile(const boost::filesystem::path& filespec, std::vector<std::string>& replacements);

// Replaces the contents of an existing file: `data` goes to a new file in the same
// folder with the old file's owner and mode, is synced and renamed over it. A link is followed
// and stays, but only out of a folder that root alone may write (TrustedPath.h); elsewhere
// the call fails with ELOOP. On failure the old file is untouched.
bool replaceFileContents(const std::string& path, const std::string& data);

// True when the path exists or was made with its parents.
bool createDirectories(const boost::filesystem::path& path);
// Contents, then copyMetadata. Without OverwriteIfExists an existing target fails.
bool copyFile(const boost::filesystem::path& source, const boost::filesystem::path& target, unsigned int flags);
// Owner, mode and times (nanoseconds) of source onto target, links not followed. When
// either is a link no mode is set: a link's target keeps its own, and a file copied
// through a link keeps the mode the copy gave it.
bool copyMetadata(const boost::filesystem::path& source, const boost::filesystem::path& target);
// What readlink gives (at most 1,024 bytes); empty on failure.
path_string getSymlinkTarget(const boost::filesystem::path& linkName);
bool isUncPath(const boost::filesystem::path& path);
// Not available on this platform: errno ENOSYS, empty path.
boost::filesystem::path getDeviceFromMountPoint(const boost::filesystem::path& mountpoint);

}  // namespace kdr_fs
