/*
 * Runs a shell command, gathers its trimmed output and reports its exit status. Callers reach the
 * runner through hostCommandRunner, which picks the installed object or else the built-in
 * singleton.
 */
#include "framework/src/entity/HostCommandRunner.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

int HostCommandRunner::runPopenCmd(const std::string& command, int& exitCode, std::string& output)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return POPEN_FAILED;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        strings::trim(text, " \t\r\n");
        // Text is added to whatever `output` already holds, and a blank line still adds its
        // newline.
        output += text;
        output += '\n';
    }
    int status = ::pclose(pipe);
    exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

namespace {
std::atomic<HostCommandRunner*> installedRunner{nullptr};
}

HostCommandRunner& hostCommandRunner()
{
    // Acquire pairs with the release in setHostCommandRunner, so a thread that sees the pointer
    // also sees the runner's finished construction.
    HostCommandRunner* r = installedRunner.load(std::memory_order_acquire);
    return r != nullptr ? *r : KeldoraSingleton<HostCommandRunner>::ref();
}

void setHostCommandRunner(HostCommandRunner* runner)
{
    installedRunner.store(runner, std::memory_order_release);
}
