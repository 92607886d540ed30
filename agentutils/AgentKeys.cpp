#include "agentutils/AgentKeys.h"

#include "agentutils/AgentDirs.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

std::string agentKeyFilePath() {
    const std::string& dir = KeldoraSingleton<AgentDirs>::ref().configDir();
    if (dir.empty()) return std::string();
    return dir + "/" + EncKeys::KEY_FILE_NAME;
}

bool loadAgentKeys() {
    const std::string path = agentKeyFilePath();
    if (path.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "loadAgentKeys: the agent directories are not initialised");
        return false;
    }
    std::string error;
    if (!EncKeys::instance().loadFile(path, &error)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "loadAgentKeys: %s", error.c_str());
        return false;
    }
    return true;
}
