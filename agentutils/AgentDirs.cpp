#include "agentutils/AgentDirs.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

const char* const kInstallRoot = "/kdr";
const char* const kOptRoot = "/opt/kdr";
const char* const kVarRoot = "/var/kdr";

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// mkdir -p; errno tells the first failure.
bool makeDirectoryAll(const std::string& path) {
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1); ; pos = path.find('/', pos + 1)) {
        const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) return true;
    }
}

}  // namespace

const char* const AgentDirs::LOG_FILE_NAME = "ZERIzoze.log";

void AgentDirs::init() {
    setInstallDir(kInstallRoot);
    setInstallOptDir(kOptRoot);
    setBinDir(join(installOptDir_, "bin"));
    setConfigDir(join(installDir_, "config"));
    setLogDir(join(kVarRoot, "log"));
    setTmpDataDir(join(installDir_, "tmpdata"));
    setUploadDir(join(installOptDir_, "upload"));
    setPkgDir(join(installOptDir_, "packages"));
    setLogFilePath(join(logDir_, LOG_FILE_NAME));
    const int saved = errno;
    ::mkdir(tmpDataDir_.c_str(), 0755);
    errno = saved;
}

std::string AgentDirs::getJobDir(const std::string& jobName) const {
    if (jobName.empty() || jobName == "." || jobName == ".." || jobName.find('/') != std::string::npos ||
        jobName.find('\0') != std::string::npos)
        return std::string();
    if (tmpDataDir_.empty()) return std::string();  // before init: never a path relative to "/"
    const std::string dir = join(tmpDataDir_, jobName);
    const int saved = errno;
    makeDirectoryAll(dir);
    errno = saved;
    return dir;
}
