// Ending the processes that still hold a dismounted disk group's devices.

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "qrn/common/utils/KeldoraLogger.h"

int ASMManager::runAsRoot(const std::string& command, std::string& output)
{
    return ShellUtil::executeShell(command, output, 0, true);
}

void ASMManager::cleanupHoldingProcess(const std::list<std::string>& devices, const std::list<std::string>& tags)
{
    static const char* const fn = "cleanupHoldingProcess";
    std::set<std::string> cleanup;
    for (const std::string& device : devices) {
        std::string out;
        const int rc = runAsRoot("fuser -c " + ShellUtil::quote(device), out);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: fuser command failed with exitcode: %d and err: %d\n",
                    fn, rc, rc);
        std::istringstream tokens(out);
        std::string token;
        while (tokens >> token) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s processing pid token -%s-\n", fn, token);
            size_t digits = 0;
            while (digits < token.size() && digits < 10 && std::isdigit(static_cast<unsigned char>(token[digits])))
                ++digits;
            const long pid = digits ? std::stol(token.substr(0, digits)) : 0;
            if (pid == 0 && token.size() > 1)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ASMManager : unable to get pid from tk\n");
            if (pid <= 1 || tags.empty())
                continue;
            // The process's own command name decides, not words of its arguments.
            std::string command;
            if (runAsRoot("ps -o comm= -p " + std::to_string(pid), command) != 0 || command.empty())
                continue;
            const std::string name = asm_probes::lowerCase(command);
            for (const std::string& tag : tags) {
                if (!tag.empty() && name.find(asm_probes::lowerCase(tag)) != std::string::npos) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s add pid %ld to cleanup set for %s process\n",
                            fn, pid, tag);
                    cleanup.insert(std::to_string(pid));
                    break;
                }
            }
        }
    }
    if (cleanup.empty())
        return;
    for (const std::string& device : devices) {
        std::string out;
        const std::string cmd = "chown root:disk " + ShellUtil::quote(device);
        runAsRoot(cmd, out);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s command: %s, result: %s\n", fn, cmd, out);
    }
    for (const std::string& pid : cleanup) {
        std::string out;
        const std::string cmd = "kill -9 " + pid;
        runAsRoot(cmd, out);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s command: %s, result: %s\n", fn, cmd, out);
    }
}
