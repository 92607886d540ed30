#include "qrn/common/utils/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace fs = boost::filesystem;

// ---- plain file operations

bool Remove(const fs::path& filename, int flags) {
    bool isDir = false;
    int rc = 0;
    if (flags & IsFile) {
        isDir = false;
    } else if (flags & IsDirectory) {
        isDir = true;
    } else {
        struct stat st;
        rc = ::lstat(filename.c_str(), &st);
        isDir = rc == 0 && S_ISDIR(st.st_mode);
    }
    if (rc == 0) {
        rc = isDir ? ::rmdir(filename.c_str()) : ::unlink(filename.c_str());
    }
    if (rc == 0) {
        return true;
    }
    return errno == ENOENT && (flags & SuccessIfDoesNotExist) != 0;
}

bool Rename(const fs::path& oldname, const fs::path& newname, int) {
    return ::rename(oldname.c_str(), newname.c_str()) == 0;
}

bool MakeDirectory(const fs::path& dir, int mode) {
    return ::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0;
}

namespace {

// "a/b/" names the same directory as "a/b"; without this the last mkdir of a path
// with a trailing separator would fail with EEXIST after creating it.
fs::path withoutTrailingSeparators(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return fs::path(s);
}

}  // namespace

bool MakeDirectoryAll(const fs::path& dirIn, int mode) {
    const fs::path dir = withoutTrailingSeparators(dirIn);
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    if (MakeDirectory(dir, mode)) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    if (!MakeDirectoryAll(dir.parent_path(), mode) && errno != EEXIST) {
        return false;
    }
    return MakeDirectory(dir, mode);
}

bool MakeSymlink(const fs::path& linkName, const fs::path& target, unsigned int flags) {
    if (::symlink(target.c_str(), linkName.c_str()) == 0) {
        return true;
    }
    if ((flags & ReplaceLink) == 0 || errno != EEXIST) {
        return false;
    }
    Remove(linkName, 0);
    return ::symlink(target.c_str(), linkName.c_str()) == 0;
}

bool MatchFileName(const path_char* filename, const path_char* pattern) {
    return ::fnmatch(pattern, filename, 0) == 0;
}

bool MatchFileName(const path_string& filename, const path_string& pattern) {
    return MatchFileName(filename.c_str(), pattern.c_str());
}

bool GetDiskSpace(const fs::path& dir, uint64_t& total_space, uint64_t& free_space) {
    total_space = 0;
    free_space = 0;
    struct statvfs sv;
    if (::statvfs(dir.c_str(), &sv) != 0) {
        return false;
    }
    total_space = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    free_space = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
    return true;
}

uint32_t getFilesystemBlockSize(const fs::path& blockDev) {
    struct statvfs sv;
    if (::statvfs(blockDev.c_str(), &sv) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(sv.f_bsize);
}

bool GetAllocatedSize(const fs::path& filename, uint64_t* size) {
    struct stat st;
    if (::lstat(filename.c_str(), &st) != 0) {
        if (size != nullptr) {
            *size = 0;
        }
        return false;
    }
    if (size != nullptr) {
        *size = static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return true;
}

namespace {

bool hasWildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

// Calls take() for every file named by a filespec whose last component is a pattern.
template <typename TAKE>
void expandPattern(const fs::path& filespec, TAKE take) {
    const fs::path parent = filespec.parent_path();
    const std::string pattern = filespec.filename().string();
    const fs::path listed = parent.empty() ? fs::path(".") : parent;
    boost::system::error_code ec;
    if (!fs::exists(listed, ec)) {
        return;
    }
    for (fs::directory_iterator it(listed), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (!MatchFileName(name, pattern)) {
            continue;
        }
        const fs::path full = parent / name;
        if (fs::is_directory(full, ec)) {  // a link to a directory counts as one
            for (fs::recursive_directory_iterator w(full), wend; w != wend; ++w) {
                if (!fs::is_directory(w->symlink_status())) {
                    take(w->path());
                }
            }
        } else {
            take(full);
        }
    }
}

}  // namespace

uint64_t getAllocatedFileSize(const fs::path& filespec) {
    if (!hasWildcard(filespec.filename().string())) {
        uint64_t size = 0;
        GetAllocatedSize(filespec, &size);
        return size;
    }
    uint64_t total = 0;
    expandPattern(filespec, [&total](const fs::path& p) {
        uint64_t size = 0;
        if (GetAllocatedSize(p, &size)) {
            total += size;
        }
    });
    return total;
}

bool getBlockDeviceSize(const fs::path&, uint64_t*) {
    return false;
}

bool getVolumeId(const fs::path&, VolumeId*) {
    return false;
}

fs::path makeBlockDevicePath(const fs::path& device) {
    return device;
}

const fs::path& ApplyLongPathPrefix(const fs::path& path) {
    return path;
}

int path_compare(const char* a, const char* b) {
    return std::strcmp(a, b);
}

kdr_DIR* kdr_opendir(const char* name) {
    return ::opendir(name);
}

kdr_dirent* kdr_readdir(kdr_DIR* dirp) {
    return ::readdir(dirp);
}

int kdr_closedir(kdr_DIR* dirp) {
    return ::closedir(dirp);
}

// ---- kdr_fs

namespace kdr_fs {

namespace {

bool streamLength(FILE* file, size_t& length) {
    // A directory opens as a stream on some file systems and tells an end offset that
    // is no byte count (a hash cookie on ext4): reading it would size a string of that.
    struct stat st;
    if (::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (::fseeko(file, 0, SEEK_END) != 0) {
        return false;
    }
    const off_t end = ::ftello(file);
    if (end < 0 || ::fseeko(file, 0, SEEK_SET) != 0) {
        return false;
    }
    length = static_cast<size_t>(end);
    return true;
}

// A length that no string can hold is a failure of the call, not an exception for its caller.
template <typename S>
bool sized(S& s, size_t length) {
    try {
        s.resize(length);
        return true;
    } catch (const std::length_error&) {
    } catch (const std::bad_alloc&) {
    }
    errno = ENOMEM;
    return false;
}

void logShortRead(size_t got, size_t expected) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: fread() failed. Actual bytes read %zu, expected bytes %zu",
            "readFileAsString", got, expected);
}

FILE* openForReading(const std::string& fileName) {
    FILE* f = ::fopen(fileName.c_str(), "rb");
    if (f == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - Failed to open file: %s, error: %s",
                "readFileAsString", fileName, LastError());
    }
    return f;
}

// The wide-character path as the 8-bit path of this platform.
bool narrowPath(const std::wstring& wide, std::string& narrow) {
    std::mbstate_t state = std::mbstate_t();
    const wchar_t* src = wide.c_str();
    const size_t n = std::wcsrtombs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) {
        return false;
    }
    narrow.resize(n);
    src = wide.c_str();
    state = std::mbstate_t();
    std::wcsrtombs(&narrow[0], &src, n, &state);
    return true;
}

}  // namespace

int readFileAsString(FILE* file, std::string& str) {
    if (file == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid file handle", "readFileAsString");
        return -1;
    }
    size_t length = 0;
    if (!streamLength(file, length)) {
        logShortRead(0, 0);
        return -1;
    }
    if (!sized(str, length)) {
        logShortRead(0, length);
        return -1;
    }
    const size_t got = length == 0 ? 0 : ::fread(&str[0], 1, length, file);
    if (got != length) {
        logShortRead(got, length);
        return -1;
    }
    return 0;
}

int readFileAsString(FILE* file, std::wstring& wstr) {
    if (file == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid file handle", "readFileAsString");
        return -1;
    }
    size_t length = 0;
    if (!streamLength(file, length)) {
        logShortRead(0, 0);
        return -1;
    }
    const size_t count = length / sizeof(wchar_t);
    if (!sized(wstr, count)) {
        logShortRead(0, length);
        return -1;
    }
    const size_t got = count == 0 ? 0 : ::fread(&wstr[0], sizeof(wchar_t), count, file);
    if (got != count) {
        logShortRead(got * sizeof(wchar_t), count * sizeof(wchar_t));
        return -1;
    }
    return 0;
}

int readFileAsString(const std::string& fileName, std::string& str) {
    if (fileName.empty()) {
        return -1;
    }
    FILE* f = openForReading(fileName);
    if (f == nullptr) {
        return -1;
    }
    const int rc = readFileAsString(f, str);
    ::fclose(f);
    return rc;
}

int readFileAsString(const std::wstring& fileName, std::wstring& wstr) {
    std::string narrow;
    if (fileName.empty() || !narrowPath(fileName, narrow)) {
        return -1;
    }
    FILE* f = openForReading(narrow);
    if (f == nullptr) {
        return -1;
    }
    const int rc = readFileAsString(f, wstr);
    ::fclose(f);
    return rc;
}

int readFileAsString(const std::string& fileName, std::wstring& str, bool bRemoveByteOrderMarker) {
    std::string bytes;
    const int rc = readFileAsString(fileName, bytes);
    if (rc != 0) {
        return rc;
    }
    const size_t count = bytes.size() / sizeof(wchar_t);
    str.assign(count, L'\0');
    if (count != 0) {
        std::memcpy(&str[0], bytes.data(), count * sizeof(wchar_t));
    }
    if (bRemoveByteOrderMarker && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE && !str.empty()) {
        str.erase(0, 1);
    }
    return 0;
}

std::vector<std::string> resolveFiles(const std::vector<std::string>& files) {
    std::vector<std::string> result;
    for (const std::string& f : files) {
        resolveFile(f, result);
    }
    return result;
}

void resolveFile(const fs::path& filespec, std::vector<std::string>& replacements) {
    if (!hasWildcard(filespec.filename().string())) {
        replacements.push_back(filespec.string());
        return;
    }
    expandPattern(filespec, [&replacements](const fs::path& p) { replacements.push_back(p.string()); });
}

bool createDirectories(const fs::path& path) {
    boost::system::error_code ec;
    if (fs::exists(path, ec)) {
        return true;
    }
    try {
        fs::create_directories(path);
        return true;
    } catch (const fs::filesystem_error& e) {
        errno = e.code().value();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Failed to create directory: %s\n", path);
        return false;
    }
}

bool copyFile(const fs::path& source, const fs::path& target, unsigned int flags) {
    // Overwriting would truncate the target before the source is read: onto the source
    // itself (its own path, a link to it or another name of it) that empties the file.
    struct stat from, to;
    if (::stat(source.c_str(), &from) == 0 && ::stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino) {
        errno = EINVAL;
        return false;
    }
    boost::system::error_code ec;
    const fs::copy_options options =
        (flags & OverwriteIfExists) ? fs::copy_options::overwrite_existing : fs::copy_options::none;
    fs::copy_file(source, target, options, ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    return copyMetadata(source, target);
}

bool copyMetadata(const fs::path& source, const fs::path& target) {
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "copyMetadata: Failed to stat %s: %s", source, LastError());
        return false;
    }
    if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "copyMetadata: Failed to set ownership [%d, %d] on %s: %s",
                static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), target, LastError());
        return false;
    }
    // chmod would follow a link and change what it points to; a link has no mode of its
    // own, and its 0777 must not land on a file copied through it.
    struct stat tst;
    const bool anyLink = S_ISLNK(st.st_mode) || (::lstat(target.c_str(), &tst) == 0 && S_ISLNK(tst.st_mode));
    if (!anyLink && ::chmod(target.c_str(), st.st_mode & 07777) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "copyMetadata: Failed to set mode [%o] on %s: %s",
                static_cast<unsigned int>(st.st_mode & 07777), target, LastError());
        return false;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "copyMetadata: Failed to set times [atime {%u, %u} mtime {%u, %u}] on %s: %s",
                static_cast<unsigned int>(st.st_atim.tv_sec), static_cast<unsigned int>(st.st_atim.tv_nsec),
                static_cast<unsigned int>(st.st_mtim.tv_sec), static_cast<unsigned int>(st.st_mtim.tv_nsec), target,
                LastError());
        return false;
    }
    return true;
}

path_string getSymlinkTarget(const fs::path& linkName) {
    char buf[1024];
    const ssize_t n = ::readlink(linkName.c_str(), buf, sizeof(buf));
    if (n < 0) {
        return path_string();
    }
    return path_string(buf, static_cast<size_t>(n));
}

bool isUncPath(const fs::path& path) {
    const std::string& s = path.native();
    if (s.compare(0, 7, "\\\\?\\UNC") == 0) {
        return true;
    }
    return s.compare(0, 2, "\\\\") == 0 && s.compare(0, 4, "\\\\?\\") != 0 && s.compare(0, 4, "\\\\.\\") != 0;
}

fs::path getDeviceFromMountPoint(const fs::path&) {
    errno = ENOSYS;
    return fs::path();
}

bool replaceFileContents(const std::string& path, const std::string& data) {
    // A link (Solaris' /etc/hosts points into /etc/inet) stays a link and the file it names
    // is the one replaced, but only a link that root alone could have made: in a folder that
    // others may write the walk fails rather than write where they point.
    std::string name;
    kdrtree::Fd dir(trusted_path::openParent(path, name, true));
    if (!dir.IsValid()) return false;
    struct stat st;
    if (kdrtree::lstatAt(dir, name, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The new file keeps the old one's owner and mode.
    kdrtree::TempFile tmp;
    bool ok = tmp.create(dir, name, st.st_mode & 07777);
    ok = ok && ((st.st_uid == ::geteuid() && st.st_gid == ::getegid()) || ::fchown(tmp.fd(), st.st_uid, st.st_gid) == 0);
    ok = ok && ::fchmod(tmp.fd(), st.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(tmp.fd(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    return ok && tmp.commit();
}

}  // namespace kdr_fs
