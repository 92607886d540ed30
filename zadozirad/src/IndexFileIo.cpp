#include "zadozirad/src/IndexFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <locale>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace {

std::string clean(const std::string& s) { return ZadozIradConfig::cleanPath(s); }

// The source root followed by the rest of an entry, with one "/" between them.
std::string rebase(const std::string& root, const std::string& rest) {
    std::string base = clean(root);
    if (rest.empty())
        return base;
    if (base == "/")
        return rest;
    return base + rest;
}

// Whether `text` is `root` or lies below it, letters compared without regard to case as
// the roots the agent names may differ in case from the paths on the source; `rest` gets
// what follows the root. Both are normalised first.
bool underRoot(const std::string& text, const std::string& root, std::string* rest = nullptr) {
    const std::string t = clean(text);
    const std::string r = clean(root);
    if (t.size() < r.size())
        return false;
    const std::ctype<char>& ct = std::use_facet<std::ctype<char>>(std::locale());
    for (size_t i = 0; i < r.size(); ++i)
        if (ct.toupper(t[i]) != ct.toupper(r[i]))
            return false;
    // Only whole names match: "/data" holds "/data/x", not "/database/x".
    if (r != "/" && t.size() != r.size() && t[r.size()] != '/')
        return false;
    if (rest)
        *rest = r == "/" ? t : t.substr(r.size());
    return true;
}

[[noreturn]] void throwFileOp(int err, const char* op, const boost::filesystem::path& p) {
    throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(err).init(op, p), __FILE__,
                                    __LINE__);
}

} // namespace

IndexFileIo::IndexFileIo(const boost::filesystem::path& filename, uint64_t maxUncompressedSize)
    : filename_(filename), maxUncompressedSize_(maxUncompressedSize) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    sourcePath_ = config.protectedPath().string();
    targetPath_ = config.targetPath().string();
    snapshotPath_ = config.isSnapshot() ? config.snapshotPath().string() : std::string();
    if (snapshotPath_.empty() && config.sourcePath() != config.protectedPath())
        readPath_ = config.sourcePath().string();
}

IndexFileIo::~IndexFileIo() { close(); }

bool IndexFileIo::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

namespace {

// `dir` and its missing parents (0755), none made or passed through a link.
bool makeFolders(const boost::filesystem::path& dir) {
    struct stat st;
    if (targetpath::lstat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT || (!dir.parent_path().empty() && !makeFolders(dir.parent_path()))) return false;
    return targetpath::mkdir(dir, 0755) == 0 || errno == EEXIST;
}

}  // namespace

void IndexFileIo::start(bool full, time_t previousBackupDate) {
    bFullIndex_ = full;
    close();
    // The index may be written on the staging volume, which others write: its folders are
    // made and the file made anew, private, without following a link (TargetPath.h).
    const boost::filesystem::path dir = filename_.parent_path();
    if (dir.empty() ? (errno = ENOENT, true) : !makeFolders(dir)) {
        int err = errno;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Failed to create directory %s for index file: %s", dir, LastError(err));
        throwFileOp(err, "MakeDirectoryAll", dir);
    }
    targetpath::unlink(filename_);
    const int fd = targetpath::open(filename_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    gzFile f = fd < 0 ? nullptr : gzdopen(fd, "wb");
    if (f == nullptr) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Failed to create a new index file named %s: %s", filename_, LastError(err));
        throwFileOp(err, "gzopen", filename_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = f;
    }
    write("INDEX_START\n");
    write(full ? "FULL\n" : "INCREMENTAL\n");
    if (previousBackupDate != static_cast<time_t>(-1)) {
        std::string line = "PREV_CDATE " +
                           std::to_string(static_cast<int64_t>(previousBackupDate) * 1000) + "\n";
        write(line.c_str());
    }
    write("#OP SIZE CRTIME MTIME TYPE PATH\n");
    bStarted_ = true;
}

void IndexFileIo::writeCreate(char type, const boost::filesystem::path& entry, uint64_t size,
                              int64_t crtime, int64_t mtime) {
    write('C', type, entry, static_cast<int64_t>(size), crtime, mtime);
}

void IndexFileIo::writeUpdateContent(char type, const boost::filesystem::path& entry,
                                     uint64_t size, int64_t crtime, int64_t mtime) {
    write('M', type, entry, static_cast<int64_t>(size), crtime, mtime);
}

void IndexFileIo::writeUpdateMetadata(char type, const boost::filesystem::path& entry,
                                      uint64_t size, int64_t crtime, int64_t mtime) {
    write('P', type, entry, static_cast<int64_t>(size), crtime, mtime);
}

void IndexFileIo::writeDelete(char type, const boost::filesystem::path& targetEntry) {
    write('D', type, targetEntry, -1, -1, -1);
}

void IndexFileIo::write(char op, char type, const boost::filesystem::path& entry, int64_t size,
                        int64_t crtime, int64_t mtime) {
    if (!bStarted_)
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "The index file has not been started and cannot be written to yet");
    const std::string& e = entry.string();
    std::string recordPath, rest;
    if (op == 'D') {
        if (!underRoot(e, targetPath_, &rest)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Index entry for a delete doesn't start with target path %s: %s", targetPath_, e);
            throw ShutdownException(46);
        }
        recordPath = rebase(sourcePath_, rest);
    } else if (snapshotPath_.empty() && readPath_.empty()) {
        if (!underRoot(e, sourcePath_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Index entry doesn't start with source path %s: %s", sourcePath_, e);
            throw ShutdownException(46);
        }
        recordPath = e;
    } else if (snapshotPath_.empty()) {
        // The source was read through the folder its symbolic link names; the record
        // names the entry under the path the agent protects.
        if (!underRoot(e, readPath_, &rest)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Index entry doesn't start with source path %s: %s", readPath_, e);
            throw ShutdownException(46);
        }
        recordPath = rebase(sourcePath_, rest);
    } else {
        if (!underRoot(e, snapshotPath_, &rest)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Index entry doesn't start with snapshot path %s: %s", snapshotPath_, e);
            throw ShutdownException(46);
        }
        recordPath = rebase(sourcePath_, rest);
    }
    // The path ends the line unescaped, so a name holding a line feed (any local user may
    // make one) would end the record early and forge the next one in the catalogue.
    if (recordPath.find('\n') != std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Index entry left out because its path holds a line feed: %s",
                EscapeHelper::escapeFilename(recordPath, EscapeHelper::NEWLINE | EscapeHelper::BACKSLASH));
        return;
    }
    char fixed[96];
    const int n = std::snprintf(fixed, sizeof fixed, "%c %" PRId64 " %" PRId64 " %" PRId64 " %c ", op, size,
                                crtime, mtime, type);
    if (n < 0)
        return;
    // The path is appended whole: a tree may lie deeper than any fixed buffer, and a record
    // cut short would lose its line feed and run into the next one.
    std::string line(fixed, static_cast<size_t>(n));
    line += recordPath;
    line += '\n';
    write(line.c_str());
}

void IndexFileIo::write(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    uncompressedSize_ += std::char_traits<char>::length(line);
    if (uncompressedSize_ > maxUncompressedSize_) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Uncompressed size of index file, %u bytes, has exceeded the limit of %u MB and will not be created",
                uncompressedSize_, maxUncompressedSize_ >> 20);
        gzclose(file_);
        file_ = nullptr;
        if (targetpath::unlink(filename_) != 0)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to delete %s: %s", filename_,
                    LastError());
        return;
    }
    if (gzputs(file_, line) == -1) {
        int err = errno;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to write an index file entry: %s",
                LastError(err));
        throwFileOp(err, "gzputs", filename_);
    }
}

void IndexFileIo::stop() {
    write("INDEX_END\n");
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    int rc = gzflush(file_, Z_FINISH);
    if (rc != Z_OK) {
        int err = errno;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to flush the index file: %d", rc);
        throwFileOp(err, "gzflush", filename_);
    }
}

void IndexFileIo::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        gzclose(file_);
        file_ = nullptr;
    }
}
