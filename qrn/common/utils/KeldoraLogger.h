#ifndef QRN_COMMON_UTILS_KELDORALOGGER_H
#define QRN_COMMON_UTILS_KELDORALOGGER_H

// The process-wide logger. Log with
//   KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "format %s %d", a, b);
// which tests the threshold first (arguments are not evaluated when it is off) and
// leaves errno unchanged.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/KdrSemaphore.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringFormat.h"

enum KELDORA_LOGGER_SEVERITY : int32_t {
    KELDORA_TRACE3 = 1,
    KELDORA_TRACE2 = 2,
    KELDORA_TRACE = 3,
    KELDORA_DEBUG = 4,
    KELDORA_INFO = 5,
    KELDORA_WARN = 6,
    KELDORA_ERROR = 7,
    KELDORA_PASSTHROUGH = 8
};

enum KELDORA_LOGGER_CATEGORY : int32_t {
    KELDORA_CATEGORY_LOGGER = 0,
    KELDORA_CATEGORY_GENERIC = 1,
    KELDORA_CATEGORY_TESTING = 2,
    KELDORA_CATEGORY_STDOUT = 3,
    KELDORA_CATEGORY_STDERR = 4,
    KELDORA_CATEGORY_ZADOZIRAD = 5,
    KELDORA_CATEGORY_BITMAP = 6,
    KELDORA_CATEGORY_DRIVERCOMM = 7,
    KELDORA_CATEGORY_POOL = 8,
    KELDORA_CATEGORY_CBT = 9,
    KELDORA_CATEGORY_CSV = 10,
    KELDORA_CATEGORY_COUNT = 11
};

struct KeldoraLoggerCategoryInfo {
    KELDORA_LOGGER_CATEGORY category;
    KELDORA_LOGGER_SEVERITY defaultSeverity;
    const char* name;
    char abbreviation[4];
    const char* configName;
};

extern const KeldoraLoggerCategoryInfo CATEGORY_INFO[KELDORA_CATEGORY_COUNT];

struct DateTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
};

const char* SeverityAsString(KELDORA_LOGGER_SEVERITY severity);
void GetCurrentDateTime(DateTime& dateTime);
// Modification time (nanoseconds since the epoch) and size of a file, not following a
// final symbolic link; false with both 0 when it cannot be examined.
bool GetMtimeAndSize(const std::string& filename, uint64_t* mtime, uint64_t* size);

struct string_iless {
    bool operator()(const std::string& left, const std::string& right) const;
};

// A thread's addition to the header of every line it logs, for as long as the object
// lives. Must be destroyed on the thread that made it.
class KeldoraLoggerHeaderModifier {
public:
    KeldoraLoggerHeaderModifier();
    virtual ~KeldoraLoggerHeaderModifier();

    // header points at the end of the header so far (a NUL); length is the room left,
    // terminator included.
    virtual void addToHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                             char* header, size_t length) = 0;

private:
    KeldoraLoggerHeaderModifier(const KeldoraLoggerHeaderModifier&);
    KeldoraLoggerHeaderModifier& operator=(const KeldoraLoggerHeaderModifier&);
};

class KeldoraLogger {
public:
    static bool isInitialized();
    static int64_t getThreadId();

    KeldoraLogger();
    ~KeldoraLogger();
    KeldoraLogger(const KeldoraLogger&) = delete;
    KeldoraLogger& operator=(const KeldoraLogger&) = delete;

    // File sink. logSizeLimit in bytes, -1 for no rotation; logPermissions all ones
    // for the default 0644. Returns 0 or an errno value.
    int init(const boost::filesystem::path& dir, const std::string& filename,
             int numberOfLogsToKeep, int64_t logSizeLimit, uint32_t logPermissions);
    // Stream sink only.
    void init(std::ostream* stream);
    // File and stream sink.
    int init(std::ostream* stream, const boost::filesystem::path& dir,
             const std::string& filename, int numberOfLogsToKeep, int64_t logSizeLimit,
             uint32_t logPermissions);

    // Re-reads the log settings of a configuration file whenever it changes.
    void watchForConfigChanges(const std::string& dir, const std::string& configFile,
                               int interval, const std::string& logCountKey,
                               const std::string& logSizeKey,
                               const std::string& logPermissionsKey);
    void stopWatchingForConfigChanges();

    void setMaxMessageLength(unsigned length) { bufferLength_.store(length); }
    // Called after each rotation, in place of the rotation message.
    void setLogRollCallback(void (*callback)()) { logRollCallbackFunction_ = callback; }

    bool isLogEnabled(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity) const {
        if (severity == KELDORA_PASSTHROUGH) {
            return true;
        }
        if (static_cast<uint32_t>(category) >= KELDORA_CATEGORY_COUNT) {
            return true;
        }
        return severity >= levels_[category].load();
    }

    void setLogLevel(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                     bool bsilent = false);
    void enableLogHeader(bool enable) { includeHeader_.store(enable); }
    // A line feed inside a text argument is logged as a backslash and "n": the copy engine's
    // output is read line by line, and a file name must not pass for a line of its own.
    void setOneLineArguments(bool enable) { oneLineArguments_.store(enable); }

    template <typename... Args>
    void log(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
             const char* fmt, const Args&... args) {
        const size_t length = bufferLength_.load();
        char* buffer = getBuffer();
        size_t len;
        {
            strings::detail::OneLineArguments oneLine(oneLineArguments_.load());
            len = strings::format(buffer, length, fmt, args...);
        }
        if (len >= length && length >= 4) {
            buffer[length - 4] = '.';
            buffer[length - 3] = '.';
            buffer[length - 2] = '.';
            buffer[length - 1] = '\0';
        }
        logInternal(category, severity, buffer);
    }

private:
    friend class KeldoraLoggerTestAccess;
    friend class CaptureStdHandle;
    // Holds logMutex_; the outermost holder of a thread joins pruners that were stopped
    // while the mutex was held (a join under the mutex could wait for ever on a pruner
    // that waits for the mutex).
    class LogLock {
    public:
        explicit LogLock(KeldoraLogger& logger);
        ~LogLock();
        LogLock(const LogLock&) = delete;
        LogLock& operator=(const LogLock&) = delete;

    private:
        KeldoraLogger& logger_;
    };

    void close();
    void closeLog();
    int openLog();
    int initFile(const boost::filesystem::path& dir, const std::string& filename,
                 int numberOfLogsToKeep, int64_t logSizeLimit, uint32_t logPermissions);
    void stopPruner();
    void reapRetiredPruners();
    void logInternal(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                     char* message);
    bool copyHeaderIfPresent(const char* buffer, char* header, size_t length) const;
    void formatHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                      char* buffer, size_t length) const;
    void applyHeaderModifiers(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                              char* header, size_t length) const;
    char* getBuffer();
    void writeToStream(std::ostream* stream, const char* header, const char* text, size_t n);

    void switchToNewLogFile();
    void pruneThreadProc(boost::filesystem::path dir, std::string prefix, std::string extension);
    bool isBackupLog(const std::string& filename_arg) const;
    static bool isBackupLogName(const std::string& name, const std::string& prefix,
                                const std::string& extension);
    void updatePermissions(const boost::filesystem::path& filename, bool bSilent) const;
    void compressLog(const boost::filesystem::path& plain);
    uint32_t appliedPermissions() const;

    void configThreadProc(std::string configFile, int interval);

    // While a standard stream is captured, lines meant for it go to the saved original
    // descriptor instead (never back into the capture's pipe).
    static void setCapturedStdHandle(int stdFd, int savedFd);
    static int capturedStdHandle(int stdFd);
    static void writeToStdErr(const std::string& text);

    std::atomic<bool> initialized_;
    std::atomic<bool> includeHeader_;
    std::atomic<bool> oneLineArguments_{false};
    void (*logRollCallbackFunction_)();
    std::ostream* outputStream_;
    FILE* outputFile_;
    boost::filesystem::path dir_;
    std::string filename_;
    std::string filenamePrefix_;
    std::string filenameExtension_;
    std::atomic<int32_t> numberOfLogsToKeep_;
    std::atomic<int64_t> logSizeLimit_;
    std::atomic<uint32_t> logPermissions_;
    std::string logCountKey_;
    std::string logSizeKey_;
    std::string logPermissionsKey_;
    static thread_local std::unique_ptr<std::string> pBuffer_;
    std::atomic<uint32_t> bufferLength_;
    uint64_t logFileSize_;
    std::recursive_mutex logMutex_;
    std::atomic<KELDORA_LOGGER_SEVERITY> levels_[KELDORA_CATEGORY_COUNT];
    std::unique_ptr<std::thread> configThread_;
    std::atomic<bool> bUseRotateThread_;
    std::unique_ptr<std::thread> pruneThread_;
    semaphore pruneSemaphore_;
    std::atomic<bool> pruneThreadStop_;
    semaphore stopThreadSemaphore_;
    std::atomic<bool> stopConfigThread_;

    // Pruners stopped while logMutex_ was held; joined once it is released.
    std::vector<std::unique_ptr<std::thread>> retiredPruners_;
    std::atomic<bool> retiredPending_;
    // Steady-clock seconds of the last failed rename; rotation waits a minute after one.
    int64_t lastRenameFailure_;
    bool renameFailed_;
    // Time and stamp of the last rotated name given; the next one sorts above it.
    time_t lastRotatedTime_ = 0;
    std::string lastRotatedStamp_;
};

#define KDR_LOG(category, severity, ...)                                                   \
    do {                                                                                   \
        ::KeldoraLogger& kdrLogger_ = ::KeldoraSingleton< ::KeldoraLogger>::ref();         \
        if (kdrLogger_.isLogEnabled((category), (severity))) {                             \
            const int kdrSavedErrno_ = errno;                                              \
            kdrLogger_.log((category), (severity), __VA_ARGS__);                           \
            errno = kdrSavedErrno_;                                                        \
        }                                                                                  \
    } while (0)

#endif
