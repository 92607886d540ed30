#include "agentutils/AgentDirs.h"

#include "qrn/common/utils/FileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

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

bool AgentDirs::isAgentEntryName(const std::string& name) {
    static const char* const kOwn[] = {"mountruns",          "copyruns",         "rmanruns",
                                       "nasmounts",          "madedirs",         "founddirs",
                                       "lunid.list",         "lunid.list.tmp",   "lunid.list.updated",
                                       "lastboottime",       "lastboottime.tmp", "MountedImagesMountPoints",
                                       "MountedImagesMountPoints_tmp"};
    for (const char* own : kOwn)
        if (name == own) return true;
    // Made with a unique ending: the log transfer's and the pool import's work folders.
    for (const char* prefix : {"logtransfer.", "zpoolimport."})
        if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
    // Hidden temporaries of whole-file writes, and the saved requests of a mount
    // ("<image>_restore-mount_response"), which the start-up reads.
    return (!name.empty() && name[0] == '.') || name.find("_restore-") != std::string::npos;
}

std::string AgentDirs::programPath() const {
    if (executableName_.empty() || executableName_.find('/') != std::string::npos) return executableName_;
    const char* env = std::getenv("PATH");
    const std::string list = env != nullptr ? env : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        const size_t colon = list.find(':', from);
        const std::string dir = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + executableName_;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return executableName_;
}

std::string AgentDirs::jobDirPath(const std::string& jobName) const {
    if (jobName.empty() || jobName == "." || jobName == ".." || jobName.find('/') != std::string::npos ||
        jobName.find('\0') != std::string::npos || isAgentEntryName(jobName))
        return std::string();
    if (tmpDataDir_.empty()) return std::string();  // before init: never a path relative to "/"
    return join(tmpDataDir_, jobName);
}

std::string AgentDirs::getJobDir(const std::string& jobName) const {
    const std::string dir = jobDirPath(jobName);
    if (dir.empty()) return dir;
    const int saved = errno;
    MakeDirectoryAll(dir, 0755);
    errno = saved;
    return dir;
}
