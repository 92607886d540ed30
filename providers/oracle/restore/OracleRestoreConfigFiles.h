#pragma once
// The configuration files an application-aware mount hands back with its final reply:
// what the clone scripts left in the job's folder under the touch folder, renamed to
// their short names, and for an in-band mount each database's control-file trace turned
// into a creation script for the mounted copy.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/managedservices/RestoreService.h"

namespace oracle_config_files {

// One database of the job for the in-band pass.
struct TraceEntity {
    std::string appname;  // the database as backed up; the key of its script
    std::string oldSid;   // the source database's name
    std::string newSid;   // the SID of the mounted copy
};

struct Request {
    RestoreService::RESTORE_OPTYPE optype = RestoreService::UNKNOWNCMD;
    DATA_MOVEMENT_MODE movement = UNKNOWN;
    std::string jobName;
    std::string touchDir;              // normally "/kdr/touch"
    bool hasProvisionEntries = false;  // the provisioning options hold pairs of their own
    std::vector<TraceEntity> entities;
    std::map<std::string, std::string> restoredMountmaps;  // source disk group -> restored one
};

// Adds to files (never removes from it but to replace an entry of a script's own key);
// every handle added is open for reading at its start and belongs to the caller. 0.
int collect(const Request& request, std::multimap<std::string, FILE*>& files);

// The creation script of a control-file trace: nothing before the first
// CREATE CONTROLFILE line, no empty or "--" lines; on that line, when the names differ
// (ignoring case), the quoted old name becomes the new one, REUSE becomes SET and
// NORESETLOGS RESETLOGS; on later lines the restored disk groups replace the source ones.
std::string traceToScript(const std::string& trace, const std::string& oldSid, const std::string& newSid,
                          const std::map<std::string, std::string>& restoredMountmaps);

}  // namespace oracle_config_files
