// Diagnostics copied into the agent's log, and separator-tag results.

#include <fstream>
#include <sstream>
#include <vector>

#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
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

namespace {

// One block of a file's lines; lines is null for a file that is not there.
void logFileBlock(const std::string& path, const std::vector<std::string>* lines)
{
    static const char* const fn = "logfileContents";
    logSeparator();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s gather log %s\n", fn, path);
    if (!lines) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s log not found %s\n", fn, path);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s print log %s\n", fn, path);
        for (const std::string& line : *lines)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", line);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s print log %s complete.\n", fn, path);
    }
    logSeparator();
}

std::vector<std::string> splitLines(std::istream& in)
{
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string OracleUtil::maskSecret(const std::string& text, const std::string& secret)
{
    std::string out = text;
    if (secret.empty())
        return out;
    for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + secret.size()))
        out.replace(p, secret.size(), std::string(secret.size(), '*'));
    return out;
}

void OracleUtil::logfileContents(const std::string& path)
{
    if (!isFileExists(path)) {
        logFileBlock(path, nullptr);
        return;
    }
    std::ifstream in(path);
    const std::vector<std::string> lines = splitLines(in);
    logFileBlock(path, &lines);
}

void OracleUtil::logfileContents(const std::string& path, const std::string& secret)
{
    const size_t slash = path.rfind('/');
    std::string text;
    if (slash == std::string::npos ||
        !oracle_touch::Folder(slash == 0 ? "/" : path.substr(0, slash)).read(path.substr(slash + 1), text)) {
        logFileBlock(path, nullptr);
        return;
    }
    std::istringstream in(maskSecret(text, secret));
    const std::vector<std::string> lines = splitLines(in);
    logFileBlock(path, &lines);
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
