#pragma once
// The helper scripts of an application-aware mount: their paths and command lines, the
// runs as the database owner or root, the folder they write into, the ASM mount marker
// and what a clone leaves behind (its error text and logs).

#include <map>
#include <string>
#include <vector>

namespace appmount {

// "/kdr/kdr_scripts/asmclone" or "/kdr/kdr_scripts/oracleclone".
std::string scriptFolder(bool useAsm);
std::string cloneScriptPath(bool useAsm, bool haslog);
std::string chownerpermPath();
std::string updateTnsPath();

struct CloneArgs {
    std::string sid, orahome, dbMount;
    bool haslog = false;
    std::string archiveMount;  // archivemp, or the last restored mount point
    std::string timestring;
    bool useAsm = false;
    std::string nodeList;
    bool csh = false;  // the owner's C shell reads the command
};
// " sid orahome dbMount [archive timestamp] [nodes]", each one quoted word; an empty
// value adds nothing, but a roll-forward always gets its two arguments ('' when empty).
std::string cloneArguments(const CloneArgs& a);

// The archive-log paths handed to the owner: the log mount points of this mount that the
// clone reads as its logs, archivemp itself or archivemp + "_" + digits, in order, each
// once. archivemp may be only the stem of those mounts, which is no folder.
std::vector<std::string> archiveOwnershipPaths(const std::string& archivemp,
                                               const std::vector<std::string>& logMountPoints);
// chownerperm.sh with the user and one quoted word per path.
std::string chownerpermCommand(const std::string& username, const std::vector<std::string>& paths);
// exportCmd, updateTNSNames.sh and its three arguments.
std::string tnsCommand(const std::string& exportCmd, const std::string& sid, const std::string& orahome,
                       const std::string& hostIp);

// The clone folder stays root's, with the owner's primary group and mode 01775, so the
// owner's clone can leave its files there but replace no script. 0, or -1 when the
// folder or the user is not found or cannot be changed.
int prepareCloneFolder(const std::string& folder, const std::string& username);

// Runs a root command through /bin/sh, or a clone script in the owner's login shell,
// with the secrets in its environment only; 0 on success, -1 on failure.
int runAsRoot(const std::string& cmd, const std::map<std::string, std::string>& secrets);
int runAsOwner(const std::string& cmd, const std::string& username, const std::map<std::string, std::string>& secrets);

// Replaces the touch folder's "<sid>.asmappmount" with the disk-group name; the folder
// is walked without links and a target that is not a regular file is refused.
bool writeAsmMountMarker(const std::string& sid, const std::string& diskgroup);

// The record the clone scripts keep of a registered clone, "<sid>.clone" of the
// oracleclone folder: present when anything stands at that name; home and mount from the
// first "home=" and "mount=" lines of a regular file.
struct CloneRecord {
    bool present = false;
    std::string home, mount;
};
CloneRecord cloneRecord(const std::string& sid);

// The whole error text a failed clone left in "<sid>_errMsg" of its folder (a regular
// file only, never through a link), the secret masked; the entry is removed. "" for an
// empty sid or no file.
std::string getErrorMsg(const std::string& folder, const std::string& sid, const std::string& secret);
// The clone's dbrecover_, openDBlog_ and nid_ logs into the agent log, the secret masked.
void dumpAppAwareMountMsg(const std::string& folder, const std::string& sid, const std::string& secret);

}  // namespace appmount
