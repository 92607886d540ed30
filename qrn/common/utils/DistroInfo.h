#pragma once

#include <cstdint>
#include <string>

// The Linux distribution and release, read once from the release files.
class DistroInfo {
public:
    enum DistroType : uint32_t { Redhat = 0, Suse = 1, Ubuntu = 2, Unknown = 3 };

    DistroInfo();  // reads /etc/redhat-release, /etc/SuSE-release, /etc/os-release
    // Reads the given files instead (tests).
    DistroInfo(const std::string& redhatRelease, const std::string& suseRelease, const std::string& osRelease);
    DistroInfo(const DistroInfo&) = delete;
    DistroInfo& operator=(const DistroInfo&) = delete;

    DistroType getDistroType() const { return distroType_; }
    int getDistroMajorVersion() const { return distroMajorVersion_; }
    int getDistroMinorVersion() const { return distroMinorVersion_; }
    std::string getDistroName() const { return distroName_; }
    bool hasExt4Support() const { return hasExt4Support_; }
    bool hasSystemd() const { return hasSystemd_; }
    bool isAmazonLinux() const { return amazonLinux_; }

private:
    void detect(const std::string& redhatRelease, const std::string& suseRelease, const std::string& osRelease);
    bool readRedhat(const std::string& path, bool& opened);
    bool readSuse(const std::string& path, bool& opened);
    bool readOsRelease(const std::string& path, bool& opened);

    DistroType distroType_;
    int distroMajorVersion_;
    int distroMinorVersion_;
    std::string distroName_;
    bool hasExt4Support_;
    bool hasSystemd_;
    bool amazonLinux_;
};
