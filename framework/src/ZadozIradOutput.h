#pragma once
// Relaying a copy-engine child's output to the agent log: the receiver that logs every
// line, and the header tag that names the child's pid on the relayed lines.

#include <cstddef>
#include <string>

#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/KeldoraLogger.h"

// Logs each line of the child's standard output, trailing white space removed, as a
// pass-through line; the child gets no input.
class ZadozIradStdOutLogger : public ChildProcessIOReceiver {
public:
    void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
    void write(const std::string& line) override;
    std::string read() override { return std::string(); }
};

// While it lives, pass-through lines of the constructing thread carry "SC<pid>:" with
// the launcher's child. Build it on the thread that runs the launcher, right before the
// launch, and destroy it there after the launch returned.
class ZadozIradHeaderModifier : public KeldoraLoggerHeaderModifier {
public:
    explicit ZadozIradHeaderModifier(ChildProcessLauncher& launcher) : launcher_(launcher), pid_(0) {}

    void addToHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity, char* header,
                     size_t length) override;

private:
    ChildProcessLauncher& launcher_;
    int pid_;
};
