#include "agentutils/NasValidation.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace nas {
namespace {

bool allOf(const std::string& text, const char* extra) {
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u)) || (c != '\0' && std::strchr(extra, c) != nullptr);
    });
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool hasDotDot(const std::vector<std::string>& parts) {
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// "." names the folder it stands in: the path means another without it.
bool hasDot(const std::vector<std::string>& parts) {
    return std::find(parts.begin(), parts.end(), ".") != parts.end();
}

}  // namespace

bool hasControlChars(const std::string& value) {
    return std::any_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool isSafeOptionValue(const std::string& value) { return allOf(value, "_.,:=/+-"); }

bool isSafeClientMountPoint(const std::string& path) {
    if (path.empty() || path[0] != '/' || hasControlChars(path)) return false;
    const std::vector<std::string> parts = components(path);
    // Judged and recorded by its own words: a "." would take it past the system folders
    // below, and the mount table would show the point under another name than the record.
    if (parts.empty() || hasDotDot(parts) || hasDot(parts)) return false;

    // Folders the host itself lives in, and whole trees that are never mount targets.
    static const char* const kSystem[] = {
        "bin", "boot", "dev", "devices", "etc", "home", "kernel", "lib", "lib32", "lib64",
        "libx32", "lost+found", "opt", "platform", "proc", "root", "run", "sbin",
        "sys", "system", "tmp", "usr", "var", "kdr"};
    static const char* const kSystemTrees[] = {"dev", "devices", "proc", "sys", "system"};
    for (const char* top : kSystemTrees)
        if (parts[0] == top) return false;
    std::string normal;
    for (const auto& p : parts) normal += "/" + p;
    if (parts.size() == 1) {
        for (const char* s : kSystem)
            if (parts[0] == s) return false;
    }
    static const char* const kSystemPaths[] = {
        "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/local", "/var/tmp", "/var/log", "/var/run",
        "/opt/kdr", "/var/kdr", "/kdr/config", "/kdr/tmpdata", "/kdr/mnt", "/etc/pam.d"};
    for (const char* s : kSystemPaths)
        if (normal == s) return false;
    return true;
}

bool isSafeSubdirPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    return !hasDotDot(components(path));
}

}  // namespace nas
