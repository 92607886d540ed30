#pragma once
// The copy-engine children the agent starts, each recorded in the temporary-data folder
// while it runs, so that an agent started after a crash finds the ones that outlived it.

#include <string>
#include <vector>

#include "qrn/common/framework/ChildProcessLauncher.h"

namespace copy_engine_runs {

// One file per run, named by the child's pid: the starting agent's pid on the first
// line, then the child's arguments, each ended by a NUL (as the process table shows them).
std::string folder();

// Relays to `inner` (may be null) and keeps the child's record from its start until the
// relay is destroyed.
class Recorder : public ChildProcessIOReceiver {
public:
    Recorder(const std::vector<std::string>& args, ChildProcessIOReceiver* inner);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void processStarted(ChildProcess* child, ChildProcessLauncher* launcher) override;
    void write(const std::string& text) override;
    std::string read() override;
    bool shouldTerminateChild() override;

private:
    std::vector<std::string> args_;
    ChildProcessIOReceiver* inner_;
    std::string record_;
};

// Runs recorded by earlier agent processes: each one still running (its process shows
// the recorded arguments) gets SIGTERM, after a bounded wait SIGKILL, and its record goes
// once it has ended; a record whose process is gone goes at once. With `under`, only runs
// whose target lies at or below that path are stopped. Returns the number of runs that
// did not end.
int stopOrphans(const std::string& under = std::string());

}  // namespace copy_engine_runs
