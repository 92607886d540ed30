#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

class KdrError;
class SC_Exc;
class ZadozIradConfig;

// Ends a run whose failed files passed the ignored-error threshold; carries the code of the
// failure that broke it.
class IgnoredErrorException : public std::exception {
public:
    explicit IgnoredErrorException(int code);
    ~IgnoredErrorException() override = default;
    const char* what() const noexcept override;
    virtual int exitCode() const { return origErrorCode_; }

private:
    int origErrorCode_;
    mutable std::string msg_;
};

// Failed-file log of a "bdd" run: each failed source file (or unlistable directory) is
// recorded once in a gzip log and counted against the threshold. One per process.
class LogIgnoreErrors {
public:
    LogIgnoreErrors();
    ~LogIgnoreErrors();
    LogIgnoreErrors(const LogIgnoreErrors&) = delete;
    LogIgnoreErrors& operator=(const LogIgnoreErrors&) = delete;

    // False when the policy does not apply; true when recorded (now or before) and the run
    // may go on; throws IgnoredErrorException or ShutdownException when it must end.
    bool logError(const KdrError& e);
    bool logError(const SC_Exc& e);

    void init();
    // As logError, with the source path of a failed copy for the volume-map lookup.
    bool logError(const KdrError& e, const std::string& sourceFilename);
    void writeToErrorLog(const KdrError& e, std::string name, const std::string& sourceFilename = std::string());
    void closeLog();
    void copyOutputToStagingDisk();
    bool isLoggingRequested() const;
    bool isInitialized() const { return isInitialized_; }

private:
    std::mutex accessMutex_;
    std::string logFile_;
    uint64_t errorThreshold_ = 0;
    std::atomic<uint64_t> outstandingErrors_{0};
    gzFile fHandle_ = nullptr;
    bool isInitialized_ = false;
    ZadozIradConfig& props_;
    std::set<std::string> seenSet_;
};

enum LastBackupErrorsCommand { BEGIN = 0, END = 1 };

// Reads the names of a previous run's failed-file log, one per record. Copies share the stream.
class LastBackupErrorsIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = boost::filesystem::path;

    LastBackupErrorsIterator(LastBackupErrorsCommand cmd, const boost::filesystem::path& log);
    LastBackupErrorsIterator& operator++();
    boost::filesystem::path operator*() const;
    bool operator==(const LastBackupErrorsIterator& o) const { return curLine_ == o.curLine_; }
    bool operator!=(const LastBackupErrorsIterator& o) const { return !(*this == o); }

private:
    char buffer_[16384];
    std::string curLine_;
    std::shared_ptr<gzFile_s> readHandle_;
};
