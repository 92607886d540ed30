#include "qrn/common/utils/DistroInfo.h"

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>

namespace {

// Unsigned 32-bit decimal conversion; throws std::invalid_argument or std::out_of_range.
int toVersion(const std::string& text) {
    size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 10);
    if (v > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("version out of range");
    return static_cast<int>(v);
}

void warnConversion(const std::string& major, const std::string& minor, const std::exception& e, const char* file) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "getHostDetails: unable to convert major version %s and minor version %s, %s\n", major.c_str(),
            minor.c_str(), e.what());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "getHostDetails: could not parse %s, so reporting only the kernel version\n", file);
}

}  // namespace

DistroInfo::DistroInfo()
    : distroType_(Unknown),
      distroMajorVersion_(0),
      distroMinorVersion_(0),
      hasExt4Support_(false),
      hasSystemd_(false),
      amazonLinux_(false) {
    detect("/etc/redhat-release", "/etc/SuSE-release", "/etc/os-release");
}

DistroInfo::DistroInfo(const std::string& redhatRelease, const std::string& suseRelease, const std::string& osRelease)
    : distroType_(Unknown),
      distroMajorVersion_(0),
      distroMinorVersion_(0),
      hasExt4Support_(false),
      hasSystemd_(false),
      amazonLinux_(false) {
    detect(redhatRelease, suseRelease, osRelease);
}

void DistroInfo::detect(const std::string& redhatRelease, const std::string& suseRelease,
                        const std::string& osRelease) {
    bool anyOpened = false, opened = false;
    if (distroName_.empty()) {
        if (!readRedhat(redhatRelease, opened)) return;
        anyOpened |= opened;
    }
    if (distroName_.empty()) {
        if (!readSuse(suseRelease, opened)) return;
        anyOpened |= opened;
    }
    if (distroName_.empty()) {
        if (!readOsRelease(osRelease, opened)) return;
        anyOpened |= opened;
    }
    if (strings::iequals(distroName_.substr(0, 12), "Amazon Linux")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getHostDetails: amazon Linux");
        amazonLinux_ = true;
    }
    if (!anyOpened) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "getHostDetails: unknown Linux distribution, so reporting only the kernel version\n");
        return;
    }
    hasExt4Support_ = (distroType_ == Suse && distroMajorVersion_ > 11) ||
                      (distroType_ == Redhat && distroMajorVersion_ > 5) || distroType_ == Ubuntu;
}

// Each reader returns false when the detection must end here; `opened` tells whether the
// file could be read at all.
bool DistroInfo::readRedhat(const std::string& path, bool& opened) {
    std::ifstream in(path);
    opened = in.is_open();
    if (!opened) return true;
    static const std::regex re("(.+release\\s)([0-9]+)\\.([0-9]+).+");
    std::string line, name;
    bool matched = false;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, re)) continue;
        matched = true;
        name = m[1].str() + m[2].str() + "." + m[3].str();
        distroType_ = Redhat;
        try {
            distroMajorVersion_ = toVersion(m[2].str());
            distroMinorVersion_ = toVersion(m[3].str());
        } catch (const std::exception& e) {
            warnConversion(m[2].str(), m[3].str(), e, "/etc/redhat-release");
        }
    }
    if (!matched) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "getHostDetails: could not parse /etc/redhat-release, so reporting only the kernel version\n");
        return false;
    }
    distroName_ = name;
    return true;
}

bool DistroInfo::readSuse(const std::string& path, bool& opened) {
    std::ifstream in(path);
    opened = in.is_open();
    if (!opened) return true;
    static const std::regex nameRe("(.*SUSE Linux.+[0-9]+).+(\\(.+\\))");
    static const std::regex versionRe("VERSION\\s=\\s([0-9]+)");
    static const std::regex patchRe("PATCHLEVEL\\s=\\s([0-9]+)");
    std::string line, name, version, patch;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, nameRe))
            name = m[1].str();
        else if (std::regex_search(line, m, versionRe))
            version = m[1].str();
        else if (std::regex_search(line, m, patchRe))
            patch = m[1].str();
    }
    if (name.empty() || version.empty() || patch.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "getHostDetails: could not parse /etc/SuSe-release, so reporting only the kernel version\n");
        return false;
    }
    distroName_ = name + " SP" + patch;
    distroType_ = Suse;
    try {
        distroMajorVersion_ = toVersion(version);
        distroMinorVersion_ = toVersion(patch);
    } catch (const std::exception& e) {
        warnConversion(version, patch, e, "/etc/SuSE-release");
    }
    return true;
}

bool DistroInfo::readOsRelease(const std::string& path, bool& opened) {
    std::ifstream in(path);
    opened = in.is_open();
    if (!opened) return true;
    distroType_ = Unknown;
    static const std::regex nameRe("PRETTY_NAME=\"(.+)\"");
    static const std::regex majorMinorRe("VERSION_ID=\"([0-9]+)\\.([0-9]+)\"");
    static const std::regex majorRe("VERSION_ID=\"([0-9]+)\"");
    static const std::regex idRe("ID=\"(.+)\"");
    std::string line, name, major, minor;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, nameRe)) {
            name = m[1].str();
        } else if (std::regex_search(line, m, majorMinorRe)) {
            major = m[1].str();
            minor = m[2].str();
        } else if (std::regex_search(line, m, majorRe)) {
            major = m[1].str();
            minor = "0";
        } else if (std::regex_search(line, m, idRe)) {
            if (m[1].str() == "sles")
                distroType_ = Suse;
            else if (m[1].str() == "rhel")
                distroType_ = Redhat;
        }
    }
    if (name.empty() || major.empty() || minor.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "getHostDetails: could not parse /etc/os-release, so reporting only the kernel version\n");
        return false;
    }
    if (distroType_ == Unknown) distroType_ = Ubuntu;
    try {
        distroMajorVersion_ = toVersion(major);
        distroMinorVersion_ = toVersion(minor);
        distroName_ = name;
    } catch (const std::exception& e) {
        warnConversion(major, minor, e, "/etc/os-release");
    }
    return true;
}
