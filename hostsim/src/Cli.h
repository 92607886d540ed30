#pragma once

// What the simulated commands and `hostsim ctl` share.

#include <string>
#include <vector>

#include "hostsim/src/State.h"

namespace hostsim {

// One call of a simulated command. `state` is held with the exclusive lock; a command
// that changed it sets `changed`.
struct Call {
    std::string name;
    std::vector<std::string> args;
    Host* host = nullptr;
    bool changed = false;
    std::string stdinHead;  // what the command read of its standard input
    // Set with the result kPassThrough: the host tool that runs in place of this process.
    std::string execTool;
    std::vector<std::string> execArgs;
    Json& state() { return host->state(); }
};

// Writes at once, so that stdout and stderr interleave as written (callers use 2>&1).
void out(const std::string& text);
void err(const std::string& text);

using Handler = int (*)(Call&);
struct Command {
    const char* name;
    Handler run;  // null: "not simulated"
};
// Every name the links folder holds, in the order the links are made.
const std::vector<Command>& commands();

// A handler's result asking to run `execTool` (a host tool that is not storage related:
// ps, uname, who) in place of this process, once the call is logged.
constexpr int kPassThrough = -1000;

int runCtl(const std::vector<std::string>& args);

// Zones.cpp
int zoneadm(Call& c);

}  // namespace hostsim
