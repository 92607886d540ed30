// Diagnostics copied into the agent's log, and separator-tag results.

#include <fstream>
#include <sstream>

#include "providers/oracle/OraclePaths.h"
#include "providers/oracle/OracleUtil.h"
#include "providers/oracle/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kBannerTag = "KDR_SEPARATOR_TAG=";
const char* const kEndTag = "KDR_ENDSEPARATOR_TAG";

std::string diagDir() { return oracle_paths::installDir() + "/kdr_scripts/diag/"; }

void logSeparator()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", std::string(101, '-'));
}

}  // namespace

void OracleUtil::gatherSysInfo()
{
    std::string out;
    ShellUtil::executeShell(ShellUtil::quote(diagDir() + "asmEnvDetail.sh") + " 0", out, 0, true);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s System env info %s\n", "gatherSysInfo", out);
}

void OracleUtil::gatherOracleInfo(const std::string& sid, const std::string& instance, const std::string& home)
{
    std::string out;
    ShellUtil::executeShell(ShellUtil::quote(diagDir() + "oraEnvDetail.sh") + " " + ShellUtil::quote(instance) + " " +
                                ShellUtil::quote(sid) + " " + ShellUtil::quote(home),
                            out, 0, true);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Oracle env info %s\n", "gatherOracleInfo", out);
}

void OracleUtil::logfileContents(const std::string& path)
{
    static const char* const fn = "logfileContents";
    logSeparator();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s gather log %s\n", fn, path);
    if (!isFileExists(path)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s log not found %s\n", fn, path);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s print log %s\n", fn, path);
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", line);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s print log %s complete.\n", fn, path);
    }
    logSeparator();
}

std::string OracleUtil::processBanner(const std::string& output, bool blockMode)
{
    static const char* const fn = "processBanner";
    std::istringstream words(output);
    std::string word, result;
    bool open = false;
    while (words >> word) {
        if (!blockMode) {
            size_t tag = word.find(kBannerTag);
            if (tag == std::string::npos)
                continue;
            size_t eq = word.find('=', tag);
            const std::string value = word.substr(eq + 1);
            if (!result.empty())
                result += "\n";
            result += value;
            continue;
        }
        if (word.find(kEndTag) != std::string::npos)
            open = false;
        if (open)
            result += word;
        if (word.find(kBannerTag) != std::string::npos)
            open = true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:CRS output %s\n", fn, word);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:banner processed %s\n", fn, result);
    return result;
}
