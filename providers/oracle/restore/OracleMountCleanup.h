#pragma once
// Takes back the application-aware mounts of a job: for every database whose mount
// script was started, the rewind script as root with its TNS folder and, once it rewound,
// the clone's oratab entry; on an ASM image the disk group's metadata folder, its cluster
// start dependencies and the disk group itself.

#include <functional>
#include <string>
#include <vector>

class NameValueCollection;
struct RestoreEntity;

namespace oracle_restore {

struct RewindFlags {
    bool notnsupdate = false;
    bool addlistenerentry = false;
    bool useexistingorapw = false;
    bool nooratabupdate = false;
};

// The rewind line: its environment in the Bourne form (it runs through /bin/sh as root),
// then the script with the SID, the home and the user (nothing for an empty user) each
// as one quoted word.
std::string rewindCommand(const std::string& sid, const std::string& home, const std::string& user,
                          const RewindFlags& flags);

// Runs one command line through the shell as the agent; 0 when it succeeded.
using ShellRun = std::function<int(const std::string& command)>;
int runAsAgent(const std::string& command);

// provisionOptions are the job's (per-database sub-collections by the metadata's SID);
// the ASM steps go to the process-wide ASMInstance, the disk group not dropped on a
// re-mount. Nothing is reported; every database is tried.
void cleanupMountedApplications(const std::vector<RestoreEntity>& entities, const NameValueCollection& provisionOptions,
                                bool useASM, bool isRemount, const ShellRun& run = runAsAgent);

}  // namespace oracle_restore
