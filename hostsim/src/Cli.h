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

// dig and "hostsim ctl dns" (Dns.cpp).
int dig(Call& c);
int dnsCtl(Host& host, const std::vector<std::string>& a);

// Reads the command's standard input into `stdinHead` (not from a terminal, and only until
// it has been quiet for `quietSeconds`, so a caller that never closes it cannot hang the
// command).
const std::string& readInput(Call& c, int quietSeconds = 10);

// Disk names: "c2t0d1" from c2t0d1, /dev/dsk/c2t0d1s2, /dev/rdsk/c2t0d1s0.
std::string diskOf(const std::string& arg);
// The slice number of a /dev/[r]dsk path ("...s6"), or -1.
int sliceOf(const std::string& arg);
// True when devfsadm made the path's nodes (they may lead nowhere by now).
bool hasNodes(const Json& state, const std::string& path);
// The mount records of a LUN's slices (`slice` -1: any).
bool lunMounted(const Json& state, const std::string& lun, int slice = -1);

// The storage commands, one file per family.
int format(Call& c);
int prtvtoc(Call& c);
int cfgadm(Call& c);
int fcinfo(Call& c);
int luxadm(Call& c);
int iscsiadm(Call& c);
// devfsadm -i iscsi: logs on to the targets that discovery finds.
void iscsiLogin(Json& state);
int zoneadm(Call& c);
int prstat(Call& c);
int metastat(Call& c);
int metaclear(Call& c);
int metattach(Call& c);
int metaset(Call& c);
int metadb(Call& c);
// Swap areas and the dump device (Paging.cpp).
int swap(Call& c);
int dumpadm(Call& c);
int newfs(Call& c);
int fsck(Call& c);
int mount(Call& c);
int umount(Call& c);

}  // namespace hostsim
