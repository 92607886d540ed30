#pragma once
// Runs a fixed command line through the shell and collects its output, for the host
// probes of the entity model. The platform's device manager brings the full runner;
// this is the part the probes need. Never pass outside input in a command line.

#include <string>

class HostCommandRunner {
public:
    // popen could not start the command.
    static constexpr int POPEN_FAILED = 5421;

    virtual ~HostCommandRunner() = default;
    // Output is read in lines of at most 1,023 bytes, each trimmed of surrounding
    // white space and appended with a newline. 0 when the command could be started
    // (exitCode then holds its exit status, -1 when it did not exit normally), else
    // POPEN_FAILED.
    virtual int runPopenCmd(const std::string& command, int& exitCode, std::string& output);
};

// The process-wide runner.
HostCommandRunner& hostCommandRunner();
// Puts `runner` in place of the process-wide one (null: the built-in one again); the
// caller keeps it alive while installed.
void setHostCommandRunner(HostCommandRunner* runner);
