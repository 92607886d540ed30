#include "providers/oracle/backup/OracleHoldPoint.h"

#include <sys/stat.h>

#include "agentutils/AgentDirs.h"
#include "framework/src/JobSession.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

const int kJobCanceled = 5140;

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string OracleHoldPoint::spinFileName(const JobSession& session, const std::string& marker,
                                          const std::string& middle)
{
    const std::string name = session.getJobAppString() + (middle.empty() ? "_" + session.getDbType() + "_" : middle) +
                             session.getJobAppId() + "." + marker;
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return std::string();
    return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/" + name;
}

int OracleHoldPoint::wait(JobSession* session, const std::string& marker, const std::string& operation)
{
    if (session == nullptr) return 0;
    const std::string path = spinFileName(*session, marker);
    if (path.empty()) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: looking for spinfile %s existance\n", operation, path);
    while (exists(path)) {
        if (session->isCancelRequested()) return kJobCanceled;
        Clock::sleepSeconds(3);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s spinonfile cleared\n", operation, path);
    return 0;
}
