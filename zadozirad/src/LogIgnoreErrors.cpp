/*
 * Keeps a run going past source files that fail to copy: each failure is written once to a gzip
 * log and counted, and an exception ends the run when the count passes the threshold. Records
 * collect in a ".tmp" file opened at the first logged error. closeLog finishes that file and gives
 * it its final name, and copyOutputToStagingDisk looks for that name, so it has to run after
 * closeLog. The iterator at the end reads such a log back, splitting and unescaping what
 * writeToErrorLog joined and escaped. One mutex guards the log handle, the set of seen names and
 * the count.
 */
#include "zadozirad/src/LogIgnoreErrors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/StateFolder.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;

namespace {

// Tab and line feed separate the fields and records of the log, so names and messages must not
// hold them raw. Writer and reader share this set; changing it makes logs already on disk read
// differently.
const int kEscapeFlags = EscapeHelper::NEWLINE | EscapeHelper::BACKSLASH | EscapeHelper::TAB;

// Finds out by opening the directory and closing it again, so a failure of any kind counts as
// "cannot list", not just a refused permission.
bool canList(const fs::path& dir) {
    DIR* d = targetpath::opendir(dir);
    if (d == nullptr)
        return false;
    ::closedir(d);
    return true;
}

// Adds a slash only when neither side brings one: "/vol/a" with "b/c" or with "/b/c" both give
// "/vol/a/b/c". The empty rest is dealt with first, which makes rest[0] valid below.
std::string joinPath(const std::string& base, const std::string& rest) {
    if (rest.empty())
        return ZadozIradConfig::cleanPath(base);
    if ((!base.empty() && base.back() == '/') || rest[0] == '/')
        return ZadozIradConfig::cleanPath(base + rest);
    return ZadozIradConfig::cleanPath(base + "/" + rest);
}

} // namespace

// Constructing the exception also calls createDumpFile, so build one only where the run is really
// meant to end.
IgnoredErrorException::IgnoredErrorException(int code) : origErrorCode_(code) { createDumpFile(); }

// The text is built on demand and kept in the mutable msg_, so the returned pointer holds until
// the next call or the end of the object. Building it may allocate, and nothing may leave a
// noexcept function.
const char* IgnoredErrorException::what() const noexcept {
    try {
        msg_ = "IgnoredError with exit code " + std::to_string(origErrorCode_);
    } catch (...) {
        std::terminate();
    }
    return msg_.c_str();
}

LogIgnoreErrors::LogIgnoreErrors() : props_(KeldoraSingleton<ZadozIradConfig>::ref()) {}

// Reached with an open handle when the run ended without closeLog. The stream is closed but not
// renamed, so the records stay under the ".tmp" name.
LogIgnoreErrors::~LogIgnoreErrors() {
    if (fHandle_ != nullptr)
        gzclose(fHandle_);
}

bool LogIgnoreErrors::isLoggingRequested() const { return !props_.getIgnoredErrorFile().empty(); }

bool LogIgnoreErrors::logError(const SC_Exc& e) { return logError(toKdrError(e), e.sourceFilename()); }

bool LogIgnoreErrors::logError(const KdrError& e) { return logError(e, e.sourceFilename()); }

bool LogIgnoreErrors::logError(const KdrError& e, const std::string& sourceFilename) {
    if (!props_.isBDD())
        return false;
    // Held for the whole call, so that lookup, write, insertion and count are one step; otherwise
    // two threads failing on the same file could both record it.
    std::lock_guard<std::mutex> lock(accessMutex_);

    // Without a log file there is nowhere to record a failure, so the first one ends the run.
    if (props_.getIgnoredErrorFile().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "logError: failing job since error log file and threshold is not specified\n");
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "logError error for file %s: %s",
                e.filename(), e.msg());
        throw IgnoredErrorException(e.error());
    }
    // Here ENOTDIR is taken as the loss of the whole snapshot rather than of one file, so it ends
    // the run whatever the threshold is.
    if (props_.isCifs() && e.osError().error() == ENOTDIR) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "logError: Failing job because the error indicates the NAS snapshot is gone");
        throw IgnoredErrorException(e.error());
    }
    // Opened at the first error only, so a clean run leaves logFile_ empty, which
    // copyOutputToStagingDisk relies on.
    if (!isInitialized_)
        init();
    if (e.filename().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LogIgnoreErrors: received exception with no filename, so not logging\n");
        throw ShutdownException(46);
    }

    // Files below a directory that cannot be listed count once, as that directory.
    std::string denied;
    if (e.osError().error() == EACCES) {
        // Climbs while the parent cannot be listed and keeps the topmost such directory. If
        // "/s/a/b" and "/s/a" cannot be listed but "/s" can, a failure on "/s/a/b/f" gives "/s/a".
        // If the file's own parent can be listed, denied stays empty and the file counts by
        // itself.
        for (fs::path p(e.filename());;) {
            if (p.empty() || p == "/")
                break;
            p = p.parent_path();
            if (p.empty() || canList(p))
                break;
            denied = p.string();
        }
        // The directory has been recorded already, so further files below it add neither a record
        // nor to the count.
        if (!denied.empty() && seenSet_.count(denied)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Failed file: %s; %s; no access to %s",
                    e.filename(), e.msg(), denied);
            return true;
        }
    }
    if (seenSet_.count(e.filename())) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Already logged an error for file %s",
                e.filename());
        return true;
    }

    // Comes before the insertion and the count: if the write throws, the name is not marked as
    // recorded.
    writeToErrorLog(e, denied, sourceFilename);

    if (!denied.empty()) {
        seenSet_.insert(denied);
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                "Failed file: %s; %s; no access to %s; %d errors out of %d allowed", e.filename(),
                e.msg(), denied, outstandingErrors_.load() + 1, errorThreshold_);
    } else {
        seenSet_.insert(e.filename());
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Failed file: %s; %s; %d errors out of %d allowed",
                e.filename(), e.msg(), outstandingErrors_.load() + 1, errorThreshold_);
    }

    // With a threshold of 2 the first two errors return true and the third throws. With 0 the
    // first one throws, but only after it has been recorded. The log lines above print the count
    // plus one because the increment happens here.
    const uint64_t n = ++outstandingErrors_;
    if (n <= errorThreshold_)
        return true;

    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "logError: failing job since the number of failures exceeded the error threshold of %u",
            errorThreshold_);
    // Names come out of the set in sort order. When the first error already breaks a threshold of
    // 0, the set holds one name and the second stays empty.
    auto it = seenSet_.begin();
    std::string first = it != seenSet_.end() ? *it++ : std::string();
    std::string second = it != seenSet_.end() ? *it : std::string();
    const path_filter& pf = props_.pathFilter();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
            "%s The Backup Error Threshold is %d but more than %d files have failed backup.  To see the full list, search for \"Failed file: \" in ZERIzoze.log.  The first two files are: %s, %s",
            "ErrorInfo:", errorThreshold_, errorThreshold_, pf.normalize_path(first),
            pf.normalize_path(second));
    throw IgnoredErrorException(e.error());
}

// Takes no lock: logError calls it with accessMutex_ held, and a std::mutex cannot be locked twice
// by one thread.
void LogIgnoreErrors::init() {
    logFile_ = props_.getIgnoredErrorFile();
    if (logFile_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "LogIgnoreErrors::init no log file specified\n");
        throw ShutdownException(46);
    }
    errorThreshold_ = props_.getIgnoredErrorThreshold();
    // The log may lie on the staging volume, which others write: made anew, private and
    // never through a link (TargetPath.h).
    const std::string tmp = logFile_ + ".tmp";
    // A leftover from a killed run would make O_EXCL fail. The result is not checked, since
    // usually there is nothing to remove, and a file that stays is caught by the open.
    targetpath::unlink(tmp);
    const int fd = targetpath::open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    fHandle_ = fd < 0 ? nullptr : gzdopen(fd, "wb");
    if (fHandle_ == nullptr) {
        // gzdopen takes over the descriptor only when it succeeds, so here it must still be
        // closed. errno is kept across close, which may change it before the message is made.
        if (fd >= 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "LogIgnoreErrors::init gzopen failed: %s\n",
                LastError());
        throw ShutdownException(53);
    }
    // Set last, so that after a throw above the next error tries to open the log again.
    isInitialized_ = true;
}

// Appends one record: path, file type and message, separated by tabs. It needs an open fHandle_
// and the lock held by the caller. An empty name stands for the file named in the error; logError
// passes the directory instead when that could not be listed.
void LogIgnoreErrors::writeToErrorLog(const KdrError& e, std::string name,
                                      const std::string& sourceFilename) {
    if (name.empty())
        name = e.filename();

    // Nothing beyond basic metadata is loaded on this platform, so the status call is enough.
    FileMetadata md;
    // The status call may fail for the same reason as the copy did, and that must not stop the
    // error from being recorded.
    md.loadBasic(name, FileMetadata::DontThrowOnFailure, IOTimer());

    std::string record;
    if (VolumeMapPtr vm = props_.getVolumeMap()) {
        // The first mapping whose mount point holds the failed name or, failing that, the source
        // name wins. With "/mnt/x" mapped to "/x", a failure on "/mnt/x/d/f" is recorded as
        // "/x/d/f", free of the mount point.
        for (const auto& m : vm->getMappings()) {
            const std::string candidates[] = {name, sourceFilename};
            for (const std::string& c : candidates) {
                std::string rest;
                if (!c.empty() && pathStartsWith(c, m.mountPoint_, &rest)) {
                    record = joinPath(m.path_, rest);
                    break;
                }
            }
            if (!record.empty())
                break;
        }
    } else {
        // Without a volume map the record is the path below the snapshot or source root. For a
        // root of "/" the whole cleaned name is kept.
        const std::string base =
            props_.isSnapshot() ? props_.snapshotPath().string() : props_.sourcePath().string();
        std::string rest;
        if (pathStartsWith(name, base, &rest))
            record = base == "/" ? ZadozIradConfig::cleanPath(name) : rest;
    }
    // Still empty means that no mapping or root yielded a path, and the run ends rather than write
    // a record without a name.
    if (record.empty()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "LogIgnoreErrors: error filename (%s) is not in any source paths", name);
        throw ShutdownException(46);
    }

    const std::string line = EscapeHelper::escapeFilename(record, kEscapeFlags) + "\t" +
                             FileMetadata::toString(md.fileType) + "\t" +
                             EscapeHelper::escapeFilename(e.msg(), kEscapeFlags) + "\n";
    // The line has at least two tabs and a line feed, so its length is never 0 and a result of 0
    // can only mean failure. For Z_ERRNO zlib leaves the real cause in errno.
    if (gzwrite(fHandle_, line.data(), static_cast<unsigned>(line.size())) <= 0) {
        int errnum = 0;
        const char* msg = gzerror(fHandle_, &errnum);
        if (errnum == Z_ERRNO)
            errnum = errno;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, ": Failed writing to %s: %s [%d]", logFile_,
                msg ? msg : "", errnum);
        throw ShutdownException(54);
    }
}

// Finishes and closes the stream before the rename, so that the final name is not given to a log
// still being written. Does nothing when no error opened a log.
void LogIgnoreErrors::closeLog() {
    std::lock_guard<std::mutex> lock(accessMutex_);
    if (!isInitialized_)
        return;
    // gzwrite buffers, so a full disk may show up only here rather than at the record that caused
    // it.
    int rc = gzflush(fHandle_, Z_FINISH);
    if (rc != Z_OK) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "gzflush of %s failed: %d",
                static_cast<const void*>(fHandle_), rc);
        throw ShutdownException(56);
    }
    gzclose(fHandle_);
    fHandle_ = nullptr;
    if (targetpath::rename(logFile_ + ".tmp", logFile_) != 0) {
        // Saved at once, because building the paths for the exception may change errno.
        const int err = errno;
        throw fs::filesystem_error("rename", fs::path(logFile_ + ".tmp"), fs::path(logFile_),
                                   boost::system::error_code(err, boost::system::system_category()));
    }
    isInitialized_ = false;
}

void LogIgnoreErrors::copyOutputToStagingDisk() {
    std::lock_guard<std::mutex> lock(accessMutex_);
    const fs::path target = props_.keldoraPath() / "ignored_errors.gz";
    struct stat st;
    // An empty logFile_ means init never ran, hence no error was logged. The copy left by an
    // earlier run is then removed, or its failures would be taken for those of this run.
    if (logFile_.empty() || targetpath::lstat(logFile_, &st) != 0) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "No error encountered, deleting %s", target);
        (void)stateFolder().remove(target);
        return;
    }
    // Into the job-state folder through its descriptor, 0600, whole or not at all.
    if (!stateFolder().copyIn(logFile_, target)) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_ERROR, "LogIgnoreErrors: Unable to copy %s to %s: %s",
                logFile_, target, err.str());
        throw ShutdownException(55);
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Error log with %d errors written to %s and staging disk",
            outstandingErrors_.load(), logFile_);
}

// END, like a log that cannot be opened, leaves an empty line and no stream. That is also the
// state operator++ reaches after the last record, so a loop over a missing log runs zero times.
LastBackupErrorsIterator::LastBackupErrorsIterator(LastBackupErrorsCommand cmd, const fs::path& log) {
    if (cmd == END)
        return;
    // The previous run's log in the job-state folder, read through its descriptor.
    const int fd = stateFolder().openRead(log);
    if (fd < 0)
        return;
    gzFile f = gzdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "LogIgnoreErrors::LastBackupErrors gzopen failed: %s\n",
                LastError());
        throw ShutdownException(57);
    }
    readHandle_.reset(f, [](gzFile h) {
        if (h)
            gzclose(h);
    });
    // Loads the first record, so that the iterator can be dereferenced right after construction.
    ++*this;
}

LastBackupErrorsIterator& LastBackupErrorsIterator::operator++() {
    // A record longer than the buffer arrives in pieces: they are put together up to its
    // line feed, since the writer puts no limit on a name's length.
    curLine_.clear();
    // gzgets delivers at most 16383 bytes a call, so a record of 20000 bytes comes as 16383 and
    // 3617. The line feed is kept, so even a blank line differs from the empty line that marks the
    // end.
    while (readHandle_ && gzgets(readHandle_.get(), buffer_, sizeof buffer_) != nullptr) {
        const size_t n = std::strlen(buffer_);
        curLine_.append(buffer_, n);
        if (n == 0 || buffer_[n - 1] == '\n')
            break;
    }
    if (curLine_.empty())
        readHandle_.reset();
    return *this;
}

// Splits at raw tabs first and unescapes afterwards, so a tab inside a name cannot shift the
// fields. Two tabs give the three fields required; any other number throws. The end iterator has
// an empty line, hence one field, and must not be dereferenced.
fs::path LastBackupErrorsIterator::operator*() const {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = curLine_.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(curLine_.substr(start, tab - start));
    fields.push_back(curLine_.substr(start));
    if (fields.size() != 3) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "LogIgnoreErrors::LastBackupErrors invalid line read: %s\n",
                curLine_);
        throw ShutdownException(59);
    }
    std::string name = EscapeHelper::unescapeFilename(fields[0], kEscapeFlags);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return fs::path(name);
}
