#pragma once
// Fixed places of the Oracle layer.

#include <string>

#include "agentutils/AgentDirs.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace oracle_paths {

inline std::string installDir()
{
    const std::string& dir = KeldoraSingleton<AgentDirs>::ref().installDir();
    return dir.empty() ? std::string("/kdr") : dir;
}

// The runners name the scripts by this text, whatever the install folder.
inline const char* scriptsDir() { return "/kdr/kdr_scripts"; }
inline const char* logDir() { return "/var/kdr/log"; }
inline std::string touchDir() { return installDir() + "/touch"; }

}  // namespace oracle_paths
