#pragma once
// The copy-engine children the agent starts, each recorded in the temporary-data folder
// while it runs, so that an agent started after a crash finds the ones that outlived it.

#include <string>
#include <vector>

#include "qrn/common/framework/ChildProcessLauncher.h"

namespace copy_engine_runs {

// One file per run, named by the child's pid, written before the child runs its program:
// the starting agent's pid on the first line, the child's identity on the second ("id "
// and startIdentity()), then the child's arguments as given (each one ended by a NUL).
// Records of earlier agents, written once the program ran, hold identity() and the
// command line as the process table showed it; they are read as well.
std::string folder();
// The folder of the runs of another kind of child ("rmanruns" for the database tool's).
std::string folder(const std::string& kind);

// What tells a process from another that took its pid or shows the same command line:
// the executable it runs (device and inode) and when it started. Empty when the process
// is gone.
std::string identity(pid_t pid);

// What tells a process from any other, whatever program it runs now: "start", when it
// was forked (clock ticks since the host's boot), "boot" and the id of that boot. Empty
// when the process is gone or has ended (a zombie).
std::string startIdentity(pid_t pid);

// Relays to `inner` (may be null) and keeps the child's record from its fork until the
// relay is destroyed; `kind` names its folder. The child runs its program only once the
// record is there, so an agent killed at any moment leaves no run it does not know of.
class Recorder : public ChildProcessIOReceiver {
public:
    Recorder(const std::vector<std::string>& args, ChildProcessIOReceiver* inner,
             const std::string& kind = "copyruns");
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool holdsChildUntilForked() override { return true; }
    void processForked(pid_t pid) override;
    void processStarted(ChildProcess* child, ChildProcessLauncher* launcher) override;
    void write(const std::string& text) override;
    std::string read() override;
    bool shouldTerminateChild() override;

private:
    std::vector<std::string> args_;
    ChildProcessIOReceiver* inner_;
    std::string kind_;
    std::string record_;
};

// Runs recorded by earlier agent processes: each one still running (its process shows
// the recorded arguments and is the recorded program, started when it was) gets SIGTERM,
// after a bounded wait SIGKILL, and its record goes once it has ended; a record whose
// process is gone, or is another one now, goes without a signal. With `under`, only runs
// whose target lies at or below that path are stopped. Returns the number of runs that
// did not end.
int stopOrphans(const std::string& under = std::string());
// The same for the runs of `kind`; with `group` the signals go to the run's process
// group (the tools its helper started with it).
int stopOrphanRuns(const std::string& kind, bool group, const char* what);

}  // namespace copy_engine_runs
