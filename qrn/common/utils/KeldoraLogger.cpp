/*
 * Writes log lines to a stream, a file or both, and rotates, compresses and deletes the files.
 * logInternal filters a message, puts a header on each of its lines and writes them under
 * logMutex_; when the file outgrows its limit, the same thread renames it and posts
 * pruneSemaphore_. That post wakes the pruner thread, which deletes the oldest backups and
 * compresses the rest. An optional second thread rereads the configuration file and changes levels
 * and rotation settings. Both threads log too, so they must be joined only while logMutex_ is not
 * held.
 */
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/WithheldLogLines.h"

#include "qrn/common/utils/SettingRule.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

#include <boost/filesystem.hpp>
#include <zlib.h>

#include "qrn/common/utils/LastError.h"

namespace fs = boost::filesystem;

// The logger's own messages go to this instance (not necessarily the process-wide one),
// with the same filter-first, errno-keeping steps as KDR_LOG.
#define KDR_SELF_LOG(severity, ...)                                    \
    do {                                                               \
        if (isLogEnabled(KELDORA_CATEGORY_LOGGER, (severity))) {       \
            const int kdrSavedErrno_ = errno;                          \
            log(KELDORA_CATEGORY_LOGGER, (severity), __VA_ARGS__);     \
            errno = kdrSavedErrno_;                                    \
        }                                                              \
    } while (0)

// The rows have to stand in the order of the category values, because levels_, formatHeader and
// setLogLevel index by category. Three bytes of the abbreviation are copied into the header, and
// the last column is the key looked up in the configuration file. A category missing from that
// file goes back to the default severity given here.
const KeldoraLoggerCategoryInfo CATEGORY_INFO[KELDORA_CATEGORY_COUNT] = {
    {KELDORA_CATEGORY_LOGGER, KELDORA_INFO, "LOGGER", "LOG", "Log.Logger"},
    {KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "GENERIC", "GEN", "Log.Generic"},
    {KELDORA_CATEGORY_TESTING, KELDORA_INFO, "TESTING", "TST", "Log.Testing"},
    {KELDORA_CATEGORY_STDOUT, KELDORA_INFO, "STDOUT", "OUT", "Log.StdOut"},
    {KELDORA_CATEGORY_STDERR, KELDORA_INFO, "STDERR", "ERR", "Log.StdErr"},
    {KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "ZADOZIRAD", "SCP", "Log.ZadozIrad"},
    {KELDORA_CATEGORY_BITMAP, KELDORA_INFO, "BITMAP", "BMP", "Log.Bitmap"},
    {KELDORA_CATEGORY_DRIVERCOMM, KELDORA_INFO, "DRIVERCOMM", "DVC", "Log.Drivercomm"},
    {KELDORA_CATEGORY_POOL, KELDORA_INFO, "POOL", "POL", "Log.Pool"},
    {KELDORA_CATEGORY_CBT, KELDORA_INFO, "CBT", "CBT", "Log.Cbt"},
    {KELDORA_CATEGORY_CSV, KELDORA_INFO, "CSV", "CSV", "Log.Csv"},
};

namespace {

// Each tag is six characters wide, because formatHeader copies exactly six bytes; a shorter text
// would be read past its end.
const char* severityTag(KELDORA_LOGGER_SEVERITY severity) {
    switch (severity) {
    case KELDORA_TRACE3: return "TRCE3 ";
    case KELDORA_TRACE2: return "TRCE2 ";
    case KELDORA_TRACE: return "TRACE ";
    case KELDORA_DEBUG: return "DEBUG ";
    case KELDORA_INFO: return "INFO  ";
    case KELDORA_WARN: return "WARN  ";
    case KELDORA_ERROR: return "ERROR ";
    case KELDORA_PASSTHROUGH: return "PASS  ";
    default: return "????? ";
    }
}

// Indexed by standard descriptor number, 0 to 2; -1 means that none is saved. The table belongs to
// the process, not to one logger instance.
std::atomic<int> g_savedStdFd[3] = {{-1}, {-1}, {-1}};

// Depth of logMutex_ held by this thread (through LogLock), and whether it is a pruner.
thread_local int tl_lockDepth = 0;
thread_local bool tl_isPruner = false;

// Created by the first modifier a thread constructs and freed with the last, so a null pointer
// quickly answers for a thread without modifiers.
thread_local std::unique_ptr<std::vector<KeldoraLoggerHeaderModifier*>> pHeaderModifiers_;

// The text is kept without a header. The header is made on release, so its time is the time of
// release.
struct WithheldLine {
    KELDORA_LOGGER_CATEGORY category;
    KELDORA_LOGGER_SEVERITY severity;
    std::string text;
};
thread_local bool tl_withheld = false;
thread_local std::vector<WithheldLine> tl_withheldLines;
// Bounds what one thread can hold back. logInternal drops the 17th and later lines, so the
// earliest ones survive.
constexpr size_t kWithheldLines = 16;

// A monotonic clock, so that setting the system time neither shortens nor stretches the pause
// after a failed rename.
int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes on after a short write: of 100 bytes with 60 taken, the next call gets the remaining 40. An
// interrupted call is repeated; another error returns false, and part of the data may already be
// out.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// With lstat a dangling symbolic link counts as taken, where stat would report it as absent.
bool pathTaken(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// One buffer per thread, so getBuffer needs no lock and threads do not overwrite each other's
// text.
thread_local std::unique_ptr<std::string> KeldoraLogger::pBuffer_;

// logMutex_ is recursive, so a thread may hold several of these at once, as when a rotation
// started by logInternal takes its own. The depth tells the destructor which release is the
// outermost.
KeldoraLogger::LogLock::LogLock(KeldoraLogger& logger) : logger_(logger) {
    logger_.logMutex_.lock();
    ++tl_lockDepth;
}

// Retired pruners are joined only after the outermost unlock, because a pruner may be waiting for
// the mutex in order to log. At depth 2 the inner destructor leaves 1 and stops there; the outer
// one reaches 0 and reaps.
KeldoraLogger::LogLock::~LogLock() {
    --tl_lockDepth;
    logger_.logMutex_.unlock();
    if (tl_lockDepth == 0 && !tl_isPruner && logger_.retiredPending_.load()) {
        logger_.reapRetiredPruners();
    }
}

// Spelled as in the configuration file, without the padding of severityTag. KELDORA_PASSTHROUGH
// has no name here and gives "<unknown>".
const char* SeverityAsString(KELDORA_LOGGER_SEVERITY severity) {
    switch (severity) {
    case KELDORA_TRACE3: return "TRACE3";
    case KELDORA_TRACE2: return "TRACE2";
    case KELDORA_TRACE: return "TRACE";
    case KELDORA_DEBUG: return "DEBUG";
    case KELDORA_INFO: return "INFO";
    case KELDORA_WARN: return "WARN";
    case KELDORA_ERROR: return "ERROR";
    default: return "<unknown>";
    }
}

// Gives local time with the offsets of struct tm removed, which counts years from 1900 and months
// from 0. Microseconds are cut, not rounded, so 999999 gives 999 and not 1000.
void GetCurrentDateTime(DateTime& dateTime) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm local;
    const time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &local);
    dateTime.year = local.tm_year + 1900;
    dateTime.month = local.tm_mon + 1;
    dateTime.day = local.tm_mday;
    dateTime.hour = local.tm_hour;
    dateTime.minute = local.tm_min;
    dateTime.second = local.tm_sec;
    dateTime.millisecond = static_cast<int32_t>(tv.tv_usec / 1000);
}

// Both results are zeroed before the attempt, so configThreadProc, which goes on when the file is
// absent, later compares against 0 and notices the file once it appears.
bool GetMtimeAndSize(const std::string& filename, uint64_t* mtime, uint64_t* size) {
    *mtime = 0;
    *size = 0;
    struct stat st;
    if (::lstat(filename.c_str(), &st) != 0) {
        return false;
    }
    *mtime = static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                   st.st_mtim.tv_nsec);
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool string_iless::operator()(const std::string& left, const std::string& right) const {
    // The whole texts: a NUL inside one ends nothing.
    const size_t n = std::min(left.size(), right.size());
    // The casts keep bytes above 0x7f from reaching tolower as negative values, which it does not
    // accept. Texts equal over the common length are ordered by length, so "Log" comes before
    // "log.Pool".
    for (size_t i = 0; i < n; ++i) {
        const int a = std::tolower(static_cast<unsigned char>(left[i]));
        const int b = std::tolower(static_cast<unsigned char>(right[i]));
        if (a != b) {
            return a < b;
        }
    }
    return left.size() < right.size();
}

// ---- header modifiers ----

KeldoraLoggerHeaderModifier::KeldoraLoggerHeaderModifier() {
    // The list belongs to the constructing thread, so a modifier affects that thread's lines
    // alone. It has to be destroyed on the same thread: elsewhere the destructor would search
    // another list and leave a dangling pointer in this one.
    if (!pHeaderModifiers_) {
        pHeaderModifiers_.reset(new std::vector<KeldoraLoggerHeaderModifier*>());
    }
    pHeaderModifiers_->push_back(this);
}

KeldoraLoggerHeaderModifier::~KeldoraLoggerHeaderModifier() {
    if (!pHeaderModifiers_) {
        return;
    }
    std::vector<KeldoraLoggerHeaderModifier*>& list = *pHeaderModifiers_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) {
        pHeaderModifiers_.reset();
    }
}

// Appends each modifier's text and a space, in the order of construction. The loop keeps written
// at length - 1 or below, which leaves a place for the final NUL. With length 10 and a modifier
// adding "job", the space takes index 3 and the next modifier starts at 4 with 6 bytes of room,
// NUL included.
void KeldoraLogger::applyHeaderModifiers(KELDORA_LOGGER_CATEGORY category,
                                         KELDORA_LOGGER_SEVERITY severity, char* header,
                                         size_t length) const {
    if (!pHeaderModifiers_ || length == 0) {
        return;
    }
    size_t written = 0;
    for (KeldoraLoggerHeaderModifier* modifier : *pHeaderModifiers_) {
        header[written] = '\0';
        modifier->addToHeader(category, severity, header + written, length - written);
        // A modifier must stay within its room; never read past it.
        const size_t n = ::strnlen(header + written, length - written - 1);
        header[written + n] = '\0';
        // The texts come from requests (a job name): a line break or terminal control
        // in one must not start a line of its own without the logger's header.
        for (size_t i = written; i < written + n; ++i) {
            const unsigned char c = static_cast<unsigned char>(header[i]);
            if (c < 0x20 || c == 0x7f) {
                header[i] = '?';
            }
        }
        written += n;
        // An empty text gets no space, and one that fills the room goes without it.
        if (n > 0 && written + 2 <= length) {
            header[written++] = ' ';
            header[written] = '\0';
        }
    }
    header[std::min(written, length - 1)] = '\0';
}

// ---- logger core ----

bool KeldoraLogger::isInitialized() {
    // Looks for an existing instance, so that asking does not create the logger.
    KeldoraLogger* logger = KeldoraSingleton<KeldoraLogger>::getIfExists();
    return logger != nullptr && logger->initialized_.load();
}

// The pthread handle, shown in the header's brackets; it is not the kernel's thread id.
int64_t KeldoraLogger::getThreadId() {
    return static_cast<int64_t>(static_cast<uint64_t>(pthread_self()));
}

// Until an init call names another target, output goes to std::cerr. The buffer length of 0x10000
// gives a thread 65536 bytes on its first getBuffer call.
KeldoraLogger::KeldoraLogger()
    : initialized_(false),
      includeHeader_(true),
      logRollCallbackFunction_(nullptr),
      outputStream_(&std::cerr),
      outputFile_(nullptr),
      numberOfLogsToKeep_(0),
      logSizeLimit_(0),
      logPermissions_(0),
      bufferLength_(0x10000),
      logFileSize_(0),
      bUseRotateThread_(true),
      pruneSemaphore_(0),
      pruneThreadStop_(false),
      stopThreadSemaphore_(0),
      stopConfigThread_(false),
      retiredPending_(false),
      lastRenameFailure_(0),
      renameFailed_(false) {
    for (int i = 0; i < KELDORA_CATEGORY_COUNT; ++i) {
        levels_[i].store(CATEGORY_INFO[i].defaultSeverity);
    }
}

KeldoraLogger::~KeldoraLogger() {
    // A running watcher or pruner must not outlive the object it works on.
    stopWatchingForConfigChanges();
    // Both threads end before logMutex_ is taken, because a join under the mutex could wait for a
    // thread that is itself waiting to log.
    stopPruner();
    std::lock_guard<std::recursive_mutex> lock(logMutex_);
    close();
}

// Numbers outside 0 to 2 are ignored here and read back as -1, so writeToStream can ask with -1
// for a stream that is neither std::cout nor std::cerr.
void KeldoraLogger::setCapturedStdHandle(int stdFd, int savedFd) {
    if (stdFd >= 0 && stdFd <= 2) {
        g_savedStdFd[stdFd].store(savedFd);
    }
}

int KeldoraLogger::capturedStdHandle(int stdFd) {
    return (stdFd >= 0 && stdFd <= 2) ? g_savedStdFd[stdFd].load() : -1;
}

// Goes around the log itself, for reporting that no log file could be opened. A saved descriptor
// for standard error takes precedence over stderr.
void KeldoraLogger::writeToStdErr(const std::string& text) {
    const int saved = capturedStdHandle(2);
    if (saved >= 0) {
        writeAll(saved, text.data(), text.size());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The old pruner has to be joined without logMutex_, so another thread can start a new one before
// the lock is taken here. The loop checks for that under the lock and begins again if so.
int KeldoraLogger::init(const fs::path& dir, const std::string& filename, int numberOfLogsToKeep,
                        int64_t logSizeLimit, uint32_t logPermissions) {
    for (;;) {
        stopPruner();
        LogLock lock(*this);
        if (pruneThread_ || !retiredPruners_.empty()) {
            continue;  // another init started one meanwhile
        }
        return initFile(dir, filename, numberOfLogsToKeep, logSizeLimit, logPermissions);
    }
}

// No loop is needed: a pruner started between stopPruner and the lock is retired by close and
// joined when the lock is released. The stream is kept as a bare pointer and has to live as long
// as the logger uses it.
void KeldoraLogger::init(std::ostream* stream) {
    stopPruner();
    LogLock lock(*this);
    close();
    outputStream_ = stream;
    initialized_ = true;
}

int KeldoraLogger::init(std::ostream* stream, const fs::path& dir, const std::string& filename,
                        int numberOfLogsToKeep, int64_t logSizeLimit, uint32_t logPermissions) {
    for (;;) {
        stopPruner();
        LogLock lock(*this);
        if (pruneThread_ || !retiredPruners_.empty()) {
            continue;
        }
        const int rc = initFile(dir, filename, numberOfLogsToKeep, logSizeLimit, logPermissions);
        // Set after initFile, which clears the stream. On failure close has already put std::cerr
        // back, and that stays.
        if (rc == 0) {
            outputStream_ = stream;
        }
        return rc;
    }
}

// Expects logMutex_ held and no pruner running. The name is split for the backups: "app.log" gives
// prefix "app" and extension ".log". 0xFFFFFFFF for the permissions selects 0644. Returns 0, or
// the errno of the failed open with the logger reset.
int KeldoraLogger::initFile(const fs::path& dir, const std::string& filename,
                            int numberOfLogsToKeep, int64_t logSizeLimit,
                            uint32_t logPermissions) {
    close();
    outputStream_ = nullptr;
    dir_ = dir;
    filename_ = filename;
    const fs::path name(filename);
    filenamePrefix_ = name.stem().string();
    filenameExtension_ = name.extension().string();
    numberOfLogsToKeep_ = numberOfLogsToKeep;
    logSizeLimit_ = logSizeLimit;
    logPermissions_ = logPermissions == 0xFFFFFFFFu ? 0644u : logPermissions;
    initialized_ = true;
    renameFailed_ = false;
    // A new directory or name starts its own sequence of stamps.
    lastRotatedTime_ = 0;
    lastRotatedStamp_.clear();
    const int rc = openLog();
    if (rc != 0) {
        close();
        writeToStdErr(strings::format("Keldora Logger failed to create a log file named %s at %s: %s\n",
                                      filename, dir, LastError(rc)));
        return rc;
    }
    if (bUseRotateThread_) {
        // The thread gets copies of the directory and name parts, because close clears the members
        // while it may still be running. The post after it makes the pruner deal with backups left
        // by earlier runs at once.
        pruneThread_.reset(new std::thread(&KeldoraLogger::pruneThreadProc, this, dir_,
                                           filenamePrefix_, filenameExtension_));
        pruneSemaphore_.post();
    }
    return 0;
}

// Serves the first open and each rotation. Append mode continues an existing file, and its present
// size goes into logFileSize_, so the limit counts what was there before. A failure resets the
// whole logger through close; errno is saved first because close may change it.
int KeldoraLogger::openLog() {
    closeLog();
    const fs::path path = dir_ / filename_;
    // "e": close-on-exec from the start, so child processes never inherit the log.
    FILE* file = std::fopen(path.c_str(), "a+e");
    if (file == nullptr) {
        const int rc = errno;
        close();
        return rc;
    }
    ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    outputFile_ = file;
    // Silent, because logFileSize_ still holds the old file's size during a rotation: a message
    // logged here could pass the limit check and rotate again.
    updatePermissions(path, true);
    struct stat st;
    logFileSize_ = ::fstat(::fileno(file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

void KeldoraLogger::closeLog() {
    if (outputFile_ != nullptr) {
        std::fclose(outputFile_);
        outputFile_ = nullptr;
    }
}

// Puts the logger back to std::cerr with empty settings. Called with logMutex_ held, so a running
// pruner is told to stop and moved to retiredPruners_, but not waited for.
void KeldoraLogger::close() {
    if (pruneThread_) {
        // Joined once logMutex_ is released (LogLock, stopPruner).
        pruneThreadStop_ = true;
        // Wakes a pruner blocked in wait, which then finds the stop flag set.
        pruneSemaphore_.post();
        retiredPruners_.push_back(std::move(pruneThread_));
        retiredPending_ = true;
    }
    closeLog();
    dir_.clear();
    filename_.clear();
    filenamePrefix_.clear();
    filenameExtension_.clear();
    // Has to follow the setting of the stop flag. The pruner reads this count and then the flag
    // before each deletion, so if it sees the 0 from here it also sees the stop and deletes
    // nothing.
    numberOfLogsToKeep_ = 0;
    logSizeLimit_ = 0;
    logFileSize_ = 0;
    logPermissions_ = 0;
    // A retired pruner that still runs must find the flag set, so it is cleared only when none is
    // waiting to be joined.
    if (retiredPruners_.empty()) {
        pruneThreadStop_ = false;
    }
    initialized_ = false;
    outputStream_ = &std::cerr;
}

// Callers must not hold logMutex_, since the pruner may need it to finish. The threads are moved
// to a local list under the lock and joined outside it.
void KeldoraLogger::stopPruner() {
    std::vector<std::unique_ptr<std::thread>> threads;
    {
        std::lock_guard<std::recursive_mutex> lock(logMutex_);
        if (pruneThread_) {
            pruneThreadStop_ = true;
            pruneSemaphore_.post();
            retiredPruners_.push_back(std::move(pruneThread_));
        }
        threads.swap(retiredPruners_);
        retiredPending_ = false;
    }
    for (std::unique_ptr<std::thread>& thread : threads) {
        // A thread cannot join itself; if the pruner gets here, it is detached instead.
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        } else if (thread->joinable()) {
            thread->detach();
        }
    }
    // The lock was free during the joins, so another pruner may have been retired meanwhile.
    // Clearing the flag then would cancel the stop meant for that one.
    std::lock_guard<std::recursive_mutex> lock(logMutex_);
    if (!pruneThread_ && retiredPruners_.empty()) {
        pruneThreadStop_ = false;
    }
}

// Runs from ~LogLock. close has already told these threads to stop, so they are only collected and
// joined. If several threads arrive together, one gets the list and the others find it empty.
void KeldoraLogger::reapRetiredPruners() {
    std::vector<std::unique_ptr<std::thread>> threads;
    {
        std::lock_guard<std::recursive_mutex> lock(logMutex_);
        threads.swap(retiredPruners_);
        retiredPending_ = false;
    }
    if (threads.empty()) {
        return;
    }
    for (std::unique_ptr<std::thread>& thread : threads) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    std::lock_guard<std::recursive_mutex> lock(logMutex_);
    if (!pruneThread_ && retiredPruners_.empty()) {
        pruneThreadStop_ = false;
    }
}

// Grows the buffer to bufferLength_ but does not shrink it when that value is lowered. The pointer
// may become invalid at the next call on the same thread, which can resize the string.
char* KeldoraLogger::getBuffer() {
    if (!pBuffer_) {
        pBuffer_.reset(new std::string());
    }
    const size_t length = bufferLength_.load();
    if (pBuffer_->size() < length) {
        pBuffer_->resize(length, '\0');
    }
    return &(*pBuffer_)[0];
}

// An unchanged level returns early, so the watcher can set all levels on each read and report real
// changes only. The new level is stored before the message about it goes through the filter.
void KeldoraLogger::setLogLevel(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                                bool bsilent) {
    const KELDORA_LOGGER_SEVERITY previous = levels_[category].load();
    if (previous == severity) {
        return;
    }
    levels_[category].store(severity);
    if (!bsilent) {
        KDR_SELF_LOG(KELDORA_INFO, "Log level for %s changed from %s to %s",
                     CATEGORY_INFO[category].name, SeverityAsString(previous),
                     SeverityAsString(severity));
    }
}

// Builds the date and time, 24 characters with the space after the milliseconds, then for example
// "GEN-DEBUG [1234] ", then the modifiers' texts. length must be at least 1, because length - 1 is
// computed unsigned.
void KeldoraLogger::formatHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                                 char* buffer, size_t length) const {
    DateTime now;
    GetCurrentDateTime(now);
    int n = std::snprintf(buffer, length, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", now.year,
                          now.month, now.day, now.hour, now.minute, now.second, now.millisecond);
    // snprintf returns the length the whole text would have had, so the value is capped at what
    // fits; otherwise used could point past the buffer.
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), length - 1);
    if (used + 3 < length) {
        std::memcpy(buffer + used, CATEGORY_INFO[category].abbreviation, 3);
        used += 3;
    }
    if (used + 1 < length) {
        buffer[used++] = '-';
    }
    if (used + 6 < length) {
        std::memcpy(buffer + used, severityTag(severity), 6);
        used += 6;
    }
    buffer[used] = '\0';
    n = std::snprintf(buffer + used, length - used, "[%lld] ",
                      static_cast<long long>(getThreadId()));
    used += n < 0 ? 0 : std::min(static_cast<size_t>(n), length - used - 1);
    applyHeaderModifiers(category, severity, buffer + used, length - used);
}

// Recognizes a text that already has a header: 23 characters of date and time with digits and
// separators in fixed places, and the first ']' followed by a space. The copy ends after that
// space, so a bracket at index 40 gives n = 42. A longer header is cut at length - 1, and since
// the caller skips only what was copied, the rest stays in the text.
bool KeldoraLogger::copyHeaderIfPresent(const char* buffer, char* header, size_t length) const {
    static const int DIGITS[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
    if (std::strlen(buffer) < 23) {
        return false;
    }
    for (int pos : DIGITS) {
        if (!std::isdigit(static_cast<unsigned char>(buffer[pos]))) {
            return false;
        }
    }
    if (buffer[4] != '-' || buffer[7] != '-' || buffer[10] != ' ' || buffer[13] != ':' ||
        buffer[16] != ':' || buffer[19] != '.') {
        return false;
    }
    const char* bracket = std::strchr(buffer, ']');
    if (bracket == nullptr || bracket[1] != ' ') {
        return false;
    }
    size_t n = static_cast<size_t>(bracket - buffer) + 2;
    if (n > length - 1) {
        n = length - 1;
    }
    std::memcpy(header, buffer, n);
    header[n] = '\0';
    return true;
}

// With a saved descriptor, header, text and line feed are joined first, so that they normally go
// out in one write and other writers' output does not fall between them. Otherwise the stream is
// used, and logInternal flushes it after the last line.
void KeldoraLogger::writeToStream(std::ostream* stream, const char* header, const char* text,
                                  size_t n) {
    const int stdFd = stream == &std::cerr ? 2 : (stream == &std::cout ? 1 : -1);
    const int saved = capturedStdHandle(stdFd);
    if (saved >= 0) {
        std::string line;
        line.reserve(std::strlen(header) + n + 1);
        line.append(header).append(text, n).append("\n");
        writeAll(saved, line.data(), line.size());
        return;
    }
    stream->write(header, static_cast<std::streamsize>(std::strlen(header)));
    stream->write(text, static_cast<std::streamsize>(n));
    stream->put('\n');
}

// From here until release or drop, logInternal stores this thread's lines instead of writing them.
void withholdThreadLogLines() {
    tl_withheld = true;
}

void releaseThreadLogLines() {
    if (!tl_withheld) {
        return;
    }
    // Cleared before the replay, because logInternal would otherwise store the lines again.
    tl_withheld = false;
    std::vector<WithheldLine> lines;
    lines.swap(tl_withheldLines);
    KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
    for (const WithheldLine& l : lines) {
        // The "%s" keeps percent signs in a stored text from being read as format directives.
        logger.log(l.category, l.severity, "%s", l.text.c_str());
    }
}

void dropThreadLogLines() {
    tl_withheld = false;
    tl_withheldLines.clear();
}

bool threadLogLinesWithheld() {
    return tl_withheld;
}

// Lets the thread's lines through while the object lives and then restores the former state, so
// such objects can be nested. Lines already stored stay stored, so lines written in this time come
// out ahead of them.
AgentsOwnLogLines::AgentsOwnLogLines() : withheld_(tl_withheld) {
    tl_withheld = false;
}

AgentsOwnLogLines::~AgentsOwnLogLines() {
    tl_withheld = withheld_;
}

// Needs a writable text, which it edits in place. A withheld line is copied before any of that,
// and the level is checked first, so disabled lines take up none of the withheld places.
void KeldoraLogger::logInternal(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                                char* message) {
    if (!isLogEnabled(category, severity)) {
        return;
    }
    if (tl_withheld) {
        if (tl_withheldLines.size() < kWithheldLines) {
            tl_withheldLines.push_back(WithheldLine{category, severity, message});
        }
        return;
    }
    char header[256];
    std::memset(header, 0, sizeof(header));
    if (includeHeader_.load() && severity != KELDORA_PASSTHROUGH) {
        formatHeader(category, severity, header, sizeof(header));
    }
    // A passthrough text may bring its own header. It is moved out of the text so that the
    // modifiers can extend it and each line of the message can repeat it; without one, the text is
    // written bare.
    if (severity == KELDORA_PASSTHROUGH && copyHeaderIfPresent(message, header, sizeof(header))) {
        const size_t n = std::strlen(header);
        message += n;
        applyHeaderModifiers(category, severity, header + n, sizeof(header) - n);
    }
    // Drop carriage returns, then trailing line feeds.
    char* out = message;
    // Works in place because out does not get ahead of in. "a\r\nb\r\n" becomes "a\nb\n", and the
    // loop after it cuts that to "a\nb".
    for (const char* in = message; *in != '\0'; ++in) {
        if (*in != '\r') {
            *out++ = *in;
        }
    }
    *out = '\0';
    while (out > message && out[-1] == '\n') {
        *--out = '\0';
    }
    const size_t headerLength = std::strlen(header);

    // Header and text are ready by now, so the lock covers the writing and a possible rotation. It
    // keeps the lines of one message together.
    LogLock lock(*this);
    const char* part = message;
    // "a\nb" makes two lines, each with the header. An empty message still makes one, because the
    // loop ends only after writing the part that has no line feed.
    for (;;) {
        const char* end = std::strchr(part, '\n');
        const size_t n = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
        if (outputStream_ != nullptr) {
            writeToStream(outputStream_, header, part, n);
        }
        if (outputFile_ != nullptr) {
            // Adding up what fwrite took keeps the size current without an fstat for each line.
            logFileSize_ += std::fwrite(header, 1, headerLength, outputFile_);
            logFileSize_ += std::fwrite(part, 1, n, outputFile_);
            logFileSize_ += std::fwrite("\n", 1, 1, outputFile_);
        }
        if (end == nullptr) {
            break;
        }
        part = end + 1;
    }
    if (outputStream_ != nullptr) {
        *outputStream_ << std::flush;
    }
    if (outputFile_ != nullptr) {
        std::fflush(outputFile_);
    }
    // Checked after the whole message, so one message is not split between two files and a file
    // can exceed the limit by its last message. -1 means no limit.
    const int64_t limit = logSizeLimit_.load();
    if (limit != -1 && static_cast<int64_t>(logFileSize_) > limit && outputFile_ != nullptr) {
        // After a failed rename, try again at most once a minute.
        if (!renameFailed_ || steadySeconds() - lastRenameFailure_ >= 60) {
            switchToNewLogFile();
            pruneSemaphore_.post();
        }
    }
}

// ---- rotation, compression and pruning ----

void KeldoraLogger::switchToNewLogFile() {
    // Held to the end, so no other thread can log while the file is closed. The order is close,
    // rename, open a new file under the old name, and only then log; the callback runs under the
    // lock as well.
    LogLock lock(*this);
    closeLog();
    const fs::path current = dir_ / filename_;
    fs::path rotated;
    std::string stamp;
    time_t stampTime = 0;
    // A taken name gets the next second's at once: no wait while the lock is held, and
    // the name stays a valid time stamp. It also sorts above the last one this logger
    // gave (after a burst of rotations, or a local clock turned back), since the pruner
    // and the log gathering take the greatest names for the newest logs.
    for (time_t seconds = std::max(::time(nullptr), lastRotatedTime_ + 1);; ++seconds) {
        struct tm local;
        ::localtime_r(&seconds, &local);
        stamp = strings::format("%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // Stamps of one width only (a five-digit year sorts by no rule here).
        if (stamp.size() == lastRotatedStamp_.size() && stamp <= lastRotatedStamp_) {
            // When local time goes back an hour, a later second can give a smaller stamp. One that
            // is 20 minutes behind takes about 1200 of these steps, without sleeping.
            continue;
        }
        rotated = dir_ / (filenamePrefix_ + "-" + stamp + filenameExtension_);
        // The packed name counts too: compressLog would later overwrite an existing ".gz" of the
        // same stamp.
        if (!pathTaken(rotated) && !pathTaken(fs::path(rotated.string() + ".gz"))) {
            stampTime = seconds;
            break;
        }
    }
    // Collected rather than logged at once, because the log file is closed until openLog.
    std::vector<std::string> failures;
    if (::rename(current.c_str(), rotated.c_str()) != 0) {
        const LastError error;
        failures.push_back("Failed to rename '" + current.string() + "' to '" + rotated.string() +
                           "': " + error.str());
        // openLog then reopens the same file and lines go on being added to it; the flag makes
        // logInternal wait 60 seconds before the next attempt.
        renameFailed_ = true;
        lastRenameFailure_ = steadySeconds();
    } else {
        renameFailed_ = false;
        lastRotatedTime_ = stampTime;
        lastRotatedStamp_ = stamp;
    }
    openLog();
    // Turns the size check off while the callback or the messages below write, so that they cannot
    // start a second rotation inside this one.
    const int64_t savedLimit = logSizeLimit_.exchange(-1);
    if (logRollCallbackFunction_ != nullptr) {
        logRollCallbackFunction_();
    } else {
        KDR_SELF_LOG(KELDORA_INFO, "Log has been rotated");
    }
    for (const std::string& failure : failures) {
        KDR_SELF_LOG(KELDORA_WARN, "%s", failure);
    }
    // A failed reopen has reset the logger; leave its limit at the reset value.
    if (outputFile_ != nullptr) {
        logSizeLimit_ = savedLimit;
    }
}

// Accepts prefix, '-', 14 digits and the extension, plain or with ".gz". For "app" and ".log" the
// active "app.log" fails at the dash, which keeps it out of the pruner's list. The prefix is
// compared without regard to case but the tail exactly, so a name ending in ".log.bak" is refused.
bool KeldoraLogger::isBackupLogName(const std::string& name, const std::string& prefix,
                                    const std::string& extension) {
    if (name.size() < prefix.size() + 1 ||
        ::strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    if (name[prefix.size()] != '-') {
        return false;
    }
    const std::string rest = name.substr(prefix.size() + 1);
    if (rest.size() <= 14) {
        return false;
    }
    for (size_t i = 0; i < 14; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
            return false;
        }
    }
    const std::string tail = rest.substr(14);
    return tail == extension || tail == extension + ".gz";
}

bool KeldoraLogger::isBackupLog(const std::string& filename_arg) const {
    return isBackupLogName(filename_arg, filenamePrefix_, filenameExtension_);
}

// For example, 0666 becomes 0644 and 0777 becomes 0755.
uint32_t KeldoraLogger::appliedPermissions() const {
    // Log files are never writable by group or others.
    return logPermissions_.load() & 0755u;
}

void KeldoraLogger::updatePermissions(const fs::path& filename, bool bSilent) const {
    KeldoraLogger* self = const_cast<KeldoraLogger*>(this);
    struct stat st;
    if (::lstat(filename.c_str(), &st) != 0) {
        if (!bSilent) {
            const LastError error;
            if (self->isLogEnabled(KELDORA_CATEGORY_LOGGER, KELDORA_WARN)) {
                self->log(KELDORA_CATEGORY_LOGGER, KELDORA_WARN, "RotateLogs: Failed to stat %s: %s",
                          filename, error);
                errno = error.error();
            }
        }
        return;
    }
    // Only regular files: never what a symbolic link points to.
    if (!S_ISREG(st.st_mode)) {
        return;
    }
    const uint32_t mode = appliedPermissions();
    // Only the nine permission bits are compared. A file that already has them is left alone
    // without a message, so the pruner can call this on every pass.
    const uint32_t present = static_cast<uint32_t>(st.st_mode) & 0777u;
    if (present == mode) {
        return;
    }
    // Logging and the calls below may change errno; it is put back at the end.
    const int savedErrno = errno;
    if (!bSilent && self->isLogEnabled(KELDORA_CATEGORY_LOGGER, KELDORA_INFO)) {
        self->log(KELDORA_CATEGORY_LOGGER, KELDORA_INFO,
                  "RotateLogs: Updating permissions on %s from %04o to %04o", filename, present, mode);
    }
    bool ok = false;
    // The name may lead to something else since the lstat, so the type is checked again on the
    // open descriptor, and fchmod acts on that and not on the name. O_NONBLOCK keeps the open from
    // hanging if a FIFO has taken the place.
    const int fd = ::open(filename.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat opened;
        ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::fchmod(fd, mode) == 0;
        ::close(fd);
    }
    if (!ok && !bSilent && self->isLogEnabled(KELDORA_CATEGORY_LOGGER, KELDORA_WARN)) {
        self->log(KELDORA_CATEGORY_LOGGER, KELDORA_WARN,
                  "RotateLogs: Failed to set permissions on %s to %04o", filename, mode);
    }
    errno = savedErrno;
}

// Packs a backup into the same name plus ".gz". The plain file is removed only after gzclose has
// reported success; a failure removes the packed file instead, and a later pass can try again.
void KeldoraLogger::compressLog(const fs::path& plain) {
    const fs::path packed(plain.string() + ".gz");
    bool succeeded = false;
    // O_TRUNC replaces a partial file left by an interrupted run. The umask reduces the mode given
    // here, so fchmod sets it in full afterwards.
    const int gzFd = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            appliedPermissions());
    gzFile gz = nullptr;
    if (gzFd >= 0) {
        ::fchmod(gzFd, appliedPermissions());
        // On success gz owns the descriptor and gzclose closes it; on failure it still has to be
        // closed here.
        gz = ::gzdopen(gzFd, "wb");
        if (gz == nullptr) {
            ::close(gzFd);
        }
    }
    if (gz == nullptr) {
        KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: Failed to open %s for writing: %d", plain, errno);
    } else {
        const int in = ::open(plain.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: Failed to open %s for reading: %d", plain, errno);
        } else {
            std::vector<char> buffer(65536);
            for (;;) {
                const ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    // A read error is not the end of the file: keep the plain file.
                    const LastError error;
                    KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: Failed reading %s: %s", plain, error);
                    break;
                }
                if (n == 0) {
                    // Z_FINISH makes zlib write out what it still holds, so a full disk can show
                    // up here as a status.
                    const int status = ::gzflush(gz, Z_FINISH);
                    if (status == Z_OK) {
                        succeeded = true;
                        KDR_SELF_LOG(KELDORA_DEBUG, "RotateLogs: Finished compressing %s", plain);
                    } else {
                        KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: gzflush of %s failed: %d", packed,
                                     status);
                    }
                    break;
                }
                // gzwrite returns 0 on an error. n is between 1 and 65536 here, so the cast loses
                // nothing.
                if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) <= 0) {
                    int number = 0;
                    const char* text = ::gzerror(gz, &number);
                    // Z_ERRNO means that the file system failed and not zlib, so the reason is
                    // taken from errno.
                    if (number == Z_ERRNO) {
                        number = errno;
                        text = std::strerror(number);
                    }
                    KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: Failed writing to %s: %s [%d]", packed,
                                 text, number);
                    break;
                }
            }
        }
        if (in >= 0) {
            ::close(in);
        }
        // Closing still writes data, so an error at this point takes the success back and the
        // plain file stays.
        if (::gzclose(gz) != Z_OK) {
            succeeded = false;
        }
    }
    if (succeeded) {
        ::unlink(plain.c_str());
    } else if (gzFd >= 0) {
        ::unlink(packed.c_str());
    }
}

void KeldoraLogger::pruneThreadProc(fs::path dir, std::string prefix, std::string extension) {
    // Keeps ~LogLock from joining retired pruners on this thread, which may be one of them.
    tl_isPruner = true;
    while (!pruneThreadStop_.load()) {
        try {
            pruneSemaphore_.wait();
            // Posts that have piled up are answered by one pass: three rotations in a row need one
            // listing. A post made later stays counted and brings another pass.
            while (pruneSemaphore_.try_wait()) {
            }
        } catch (const std::exception&) {
            return;
        }
        // A stop request arrives as a post too, so the flag is tested after each wake-up.
        if (pruneThreadStop_.load()) {
            return;
        }
        std::vector<fs::path> logs;
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) {
            const LastError error;
            KDR_SELF_LOG(KELDORA_WARN, "RotateLogs: Failed to list %s: %s", dir, error);
            // Gives up this pass; the next post tries again.
            continue;
        }
        while (struct dirent* entry = ::readdir(listing)) {
            if (!isBackupLogName(entry->d_name, prefix, extension)) {
                continue;
            }
            const fs::path path = dir / entry->d_name;
            struct stat st;
            // Links and directories with a fitting name are neither counted nor deleted.
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                logs.push_back(path);
            }
        }
        ::closedir(listing);
        // The names differ in their 14-digit stamps, so sorting by name puts the oldest first.
        std::sort(logs.begin(), logs.end());
        // With 5 logs and 3 to keep, 5 and then 4 exceed 3, so two are deleted and first ends at
        // 2. The count is read anew each round, so a changed setting takes effect even during a
        // pass.
        size_t first = 0;
        // A stop request comes with reset settings: delete nothing on their account.
        while (first < logs.size() &&
               static_cast<int64_t>(logs.size() - first) > numberOfLogsToKeep_.load() &&
               !pruneThreadStop_.load()) {
            ::unlink(logs[first].c_str());
            ++first;
        }
        // Packed files get their permissions updated as well, and plain ones are then compressed.
        // The flag is tested between files, so a stop waits for the current file at most.
        for (size_t i = first; i < logs.size() && !pruneThreadStop_.load(); ++i) {
            updatePermissions(logs[i], false);
            const std::string& name = logs[i].string();
            if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                continue;
            }
            compressLog(logs[i]);
        }
    }
}

// ---- live settings from the configuration file ----

void KeldoraLogger::watchForConfigChanges(const std::string& dir, const std::string& configFile,
                                          int interval, const std::string& logCountKey,
                                          const std::string& logSizeKey,
                                          const std::string& logPermissionsKey) {
    // One watcher at a time: a further call is ignored together with its arguments. The keys are
    // stored before the thread starts, because it reads them without a lock.
    if (configThread_) {
        return;
    }
    const fs::path path = fs::path(dir) / configFile;
    stopConfigThread_ = false;
    logCountKey_ = logCountKey;
    logSizeKey_ = logSizeKey;
    logPermissionsKey_ = logPermissionsKey;
    // A post left over from an earlier stop would end the new watcher's first wait at once.
    while (stopThreadSemaphore_.try_wait()) {
    }
    configThread_.reset(
        new std::thread(&KeldoraLogger::configThreadProc, this, path.string(), interval));
}

void KeldoraLogger::stopWatchingForConfigChanges() {
    if (!configThread_) {
        return;
    }
    // Set before the post, because the watcher uses up the post when it wakes and would begin
    // another full interval if it did not find the flag.
    stopConfigThread_ = true;
    stopThreadSemaphore_.post();
    if (configThread_->joinable()) {
        configThread_->join();
    }
    configThread_.reset();
}

namespace {

// Keys are found without regard to case, so "log.pool" in the file sets Log.Pool.
typedef std::map<std::string, std::string, string_iless> ValueMap_t;

const char* const WHITESPACE = " \t\n\r\v\f";

std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(WHITESPACE);
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find_last_not_of(WHITESPACE);
    return text.substr(begin, end - begin + 1);
}

// Only the first '=' divides a line, so "a = b = c" gives key "a" and value "b = c". '#' marks a
// comment only at the start of a line; further on it belongs to the value. Lines without '=' are
// skipped.
void readValues(std::istream& in, ValueMap_t& values) {
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // The first line of a key counts, as for every other reader of the file (the
        // daemon's start, the listing for the appliance).
        values.insert(std::make_pair(trim(line.substr(0, eq)), trim(line.substr(eq + 1))));
    }
}

}  // namespace

// Reads the file at the start and again when its time or size changes, and applies all settings on
// each read. A level missing from the file goes back to its default, while a missing rotation
// setting keeps the value in force.
void KeldoraLogger::configThreadProc(std::string configFile, int interval) {
    std::map<std::string, KELDORA_LOGGER_SEVERITY, string_iless> severityToNumber = {
        {"TRACE3", KELDORA_TRACE3}, {"TRACE2", KELDORA_TRACE2}, {"TRACE", KELDORA_TRACE},
        {"DEBUG", KELDORA_DEBUG},   {"INFO", KELDORA_INFO},     {"WARN", KELDORA_WARN},
        {"ERROR", KELDORA_ERROR}};
    uint64_t prevMtime = 0;
    uint64_t prevSize = 0;
    // Taken before the first read, so an edit between the two causes one more read instead of
    // being missed.
    GetMtimeAndSize(configFile, &prevMtime, &prevSize);
    ValueMap_t prevValues;
    // Starts as true so that a file missing from the beginning is reported once.
    bool prevExists = true;

    while (!stopConfigThread_.load()) {
        struct stat st;
        const bool exists = ::stat(configFile.c_str(), &st) == 0;
        ValueMap_t currentValues;
        if (exists) {
            std::ifstream in(configFile.c_str());
            if (!in.is_open()) {
                // The file is there but cannot be opened, perhaps only for a moment. The loop
                // tries again every half second and tests the stop flag each time.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            readValues(in, currentValues);
        }
        if (!exists && prevExists) {
            KDR_SELF_LOG(KELDORA_INFO, "Config file %s does not exist but will be read when available",
                         configFile);
        }
        prevExists = exists;
        if (exists) {
            for (const KeldoraLoggerCategoryInfo& row : CATEGORY_INFO) {
                const auto found = currentValues.find(row.configName);
                if (found == currentValues.end()) {
                    setLogLevel(row.category, row.defaultSeverity, false);
                    continue;
                }
                const auto severity = severityToNumber.find(found->second);
                if (severity != severityToNumber.end()) {
                    setLogLevel(row.category, severity->second, false);
                    continue;
                }
                // Warns only if the bad value is new, so an edit elsewhere in the file does not
                // repeat the message. The level falls back to its default either way.
                const auto previous = prevValues.find(row.configName);
                if (previous == prevValues.end() || previous->second != found->second) {
                    KDR_SELF_LOG(KELDORA_WARN,
                                 "Config file has an invalid value of '%s' for log setting %s\n",
                                 found->second, row.configName);
                }
                setLogLevel(row.category, row.defaultSeverity, false);
            }
            // The rotation settings are read by the rules the daemon's start uses: a value
            // refused there (where the default takes its place) is refused here too, and
            // the value in force stays.
            auto readRotation = [&](const std::string& key, const SettingRule& rule, int64_t& value) {
                // A missing key and a refused value both give false, and the caller then leaves
                // its setting alone.
                const auto found = currentValues.find(key);
                if (found == currentValues.end()) return false;
                if (rule.read(found->second, value)) return true;
                const auto previous = prevValues.find(key);
                if (previous == prevValues.end() || previous->second != found->second) {
                    KDR_SELF_LOG(KELDORA_WARN, "Config file has an invalid value of '%s' for log setting %s\n",
                                 found->second, key);
                }
                return false;
            };
            int64_t count = 0;
            if (readRotation(logCountKey_, log_setting_rules::COUNT, count) &&
                count != numberOfLogsToKeep_.load()) {
                KDR_SELF_LOG(KELDORA_INFO, "Configuration changed to keep %d logs", static_cast<int>(count));
                // The pruner reads this count on its next pass; the change itself posts nothing.
                numberOfLogsToKeep_ = static_cast<int32_t>(count);
            }
            int64_t megabytes = 0;
            if (readRotation(logSizeKey_, log_setting_rules::SIZE_MB, megabytes)) {
                // Megabytes to bytes: 10 gives 10485760.
                const int64_t bytes = megabytes << 20;
                if (bytes != logSizeLimit_.load()) {
                    KDR_SELF_LOG(KELDORA_INFO, "Configuration changed to rotate logs at %d MB", bytes / 1048576);
                    logSizeLimit_ = bytes;
                }
            }
            int64_t mode = 0;
            if (readRotation(logPermissionsKey_, log_setting_rules::PERMISSIONS, mode) &&
                static_cast<uint32_t>(mode) != logPermissions_.load()) {
                KDR_SELF_LOG(KELDORA_INFO, "Configuration changed to set log file permissions from %04o to %04o",
                             logPermissions_.load(), static_cast<uint32_t>(mode));
                logPermissions_ = static_cast<uint32_t>(mode);
                // Changes the active log here; the post after it makes the pruner do the same for
                // the backups.
                updatePermissions(dir_ / filename_, false);
                pruneSemaphore_.post();
            }
            // Kept so that the next read can tell a new bad value from one already reported.
            prevValues.swap(currentValues);
        }
        try {
            for (;;) {
                // True means that a stop was posted, and the outer loop then tests the flag. A
                // time-out goes on to look at the file.
                if (stopThreadSemaphore_.wait_for(std::chrono::seconds(interval))) {
                    break;
                }
                uint64_t mtime = 0;
                uint64_t size = 0;
                // A file that cannot be examined counts as unchanged, so the settings in force
                // stay.
                if (!GetMtimeAndSize(configFile, &mtime, &size)) {
                    continue;
                }
                if (mtime != prevMtime || size != prevSize) {
                    prevMtime = mtime;
                    prevSize = size;
                    break;
                }
            }
        } catch (const std::exception&) {
            stopConfigThread_ = true;
            return;
        }
    }
}
