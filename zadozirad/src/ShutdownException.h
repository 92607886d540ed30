#pragma once
// Carries the exit code with which the copy engine process is to end.

#include <exception>
#include <string>

class ShutdownException : public std::exception {
public:
    explicit ShutdownException(int exitCode) : exitCode_(exitCode) {}
    ~ShutdownException() override = default;

    // Built on first use and kept; must never throw.
    const char* what() const noexcept override {
        if (msg_.empty()) {
            try {
                msg_ = "Shutdown with exit code " + std::to_string(exitCode_);
            } catch (...) {
                std::terminate();
            }
        }
        return msg_.c_str();
    }

    virtual int exitCode() const { return exitCode_; }

private:
    mutable std::string msg_;
    int exitCode_;
};

// Exit codes of the copy engine process, as the agent reads them.
namespace zadozirad_exit {
constexpr int Success = 0;
constexpr int DiskFull = 20;
constexpr int NothingToScan = 21;
constexpr int StartNotOnSource = 22;
constexpr int PruneNotOnSource = 23;
constexpr int FileNotOnSource = 24;
constexpr int FileNotCopied = 27;
constexpr int WriteFailed = 29;
constexpr int InvalidStartPath = 32;
constexpr int InvalidPrunePath = 33;
constexpr int SourceUnreadable = 36;
constexpr int SnapshotUnreadable = 37;
constexpr int TargetUnreadable = 38;
constexpr int TargetUnwritable = 39;
constexpr int VerifyMismatch = 40;
constexpr int InvalidArguments = 41;
constexpr int InvalidThreadCount = 42;
constexpr int AclNoVolumeMap = 43;
constexpr int AclNoDomain = 44;
constexpr int Internal = 46;
constexpr int AclNoCredentials = 47;
constexpr int MissingStartPath = 48;
constexpr int ReadFailed = 49;
constexpr int MalformedChangeList = 51;
constexpr int ErrorLogOpen = 53;
constexpr int ErrorLogWrite = 54;
constexpr int ErrorLogCopy = 55;
constexpr int ErrorLogClose = 56;
constexpr int PrevErrorLogOpen = 57;
constexpr int PrevErrorLogMalformed = 59;
constexpr int InvalidVolumeMap = 61;
constexpr int InvalidCopyStrategy = 63;
constexpr int ShortSourceRead = 64;
constexpr int VerifyReadFailed = 65;
constexpr int SubdirectoryLimit = 67;
constexpr int SnapshotVanished = 68;
constexpr int HardlinkLimit = 74;
constexpr int OnboardingTimeout = 100;
constexpr int Unclassified = -1;
}  // namespace zadozirad_exit
