#pragma once
// Ends the operating-system processes of the database's RMAN sessions when a backup job is
// cancelled. A pid from a query result is only a claim: a process is killed only when it
// is the Oracle OS user's and its program name is an Oracle or RMAN one.

#include <sys/types.h>

#include <string>
#include <vector>

namespace oracle_session_kill {

// Sends SIGKILL to every listed pid above 1 whose process belongs to owner and whose first
// command-line word begins with "oracle" or "rman"; each kill and each refusal is logged.
// The number of processes killed.
int killSessionProcesses(const std::vector<std::string>& pids, uid_t owner, const char* operation);

// The uid of a local account; false when there is none.
bool uidOfUser(const std::string& user, uid_t& uid);

}  // namespace oracle_session_kill
