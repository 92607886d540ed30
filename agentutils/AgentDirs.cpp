#include "agentutils/AgentDirs.h"

#include "qrn/common/utils/FileUtils.h"

#include <cerrno>

namespace {

const char* const kInstallRoot = "/kdr";
const char* const kOptRoot = "/opt/kdr";
const char* const kVarRoot = "/var/kdr";

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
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
    MakeDirectory(tmpDataDir_, 0755);  // an existing folder is fine; failures show on use
    errno = saved;
}

std::string AgentDirs::getJobDir(const std::string& jobName) const {
    if (jobName.empty() || jobName == "." || jobName == ".." || jobName.find('/') != std::string::npos ||
        jobName.find('\0') != std::string::npos)
        return std::string();
    if (tmpDataDir_.empty()) return std::string();  // before init: never a path relative to "/"
    const std::string dir = join(tmpDataDir_, jobName);
    const int saved = errno;
    MakeDirectoryAll(dir, 0755);
    errno = saved;
    return dir;
}
