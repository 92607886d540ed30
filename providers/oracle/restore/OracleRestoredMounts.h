#pragma once
// Where a mounted or restored image's volumes came back (mount points, or disk-group
// names without "+" for an ASM image) against where they were at backup time, and the
// few parameters an application-aware mount reads from the source database's saved
// text parameter file "/kdr/touch/<configloc>/<old SID>__backup.ora".

#include <map>
#include <memory>
#include <string>
#include <vector>

class RestoreVolumeSet;

namespace oracle_restore {

// Backup-time mount point or disk group to the restored one.
using MountMap = std::map<std::string, std::string>;
// Application name to its restored mount points, in gathering order.
using AppMounts = std::map<std::string, std::vector<std::string>>;

// 5634: the saved parameter file gave no value for an app-aware mount parameter.
const int kMountParametersNotFound = 5634;

// Refills mountpoints and appMounts from the sets' volume metadata; mountmaps only gains
// keys it does not have yet. A reprovision on ASM leaves out a path that has no
// "archivelog" below it; a "log" mount files a set under its uuid cut before the last
// "_". The result of the last set's metadata read, -1 without sets.
int gatherRestoredMountpoints(const std::vector<std::shared_ptr<RestoreVolumeSet>>& volumeSets, bool useASM,
                              const std::string& multiRestoreOpname, const std::string& mountType,
                              std::vector<std::string>& mountpoints, MountMap& mountmaps, AppMounts& appMounts);

// rmp emptied, then the application's list when there is one.
void getRestoredMountpoints(const AppMounts& appMounts, const std::string& app, std::vector<std::string>& rmp);

// "+OLD/" and "+OLD'" become "+NEW/" and "+NEW'" (both names upper-cased, the first key
// in order that matches; the text itself is not case-folded). A name is renamed once: a
// restored name that another entry has as its key stays.
void renameDiskgroups(const MountMap& mountmaps, std::string& text);

// The saved parameter file; empty when configloc or oldsid is not a plain Oracle name.
std::string savedParameterFile(const std::string& configloc, const std::string& oldsid);

// The db_name value (an opening quote skipped when there is one); 0, else 5634.
int fetchOldDbName(const std::string& configloc, const std::string& oldsid, std::string& olddbname);

// The first control file's disk group, the create-file and the recovery destinations, a
// non-empty datadg standing for a create-file line not met first, then renamed by
// mountmaps; 0, else 5634 with what was found left unrenamed.
int fetchDestinationPaths(const MountMap& mountmaps, const std::string& configloc, const std::string& oldsid,
                          std::string& controlfiledest, std::string& createfiledest, std::string& recoveryfiledest,
                          const std::string& datadg);

// spfilepath (the backup's) renamed by mountmaps with its file name made
// "spfile<newsid>.ora"; 0, or 5634 when it is empty.
int fetchSpfilePath(const MountMap& mountmaps, const std::string& oldsid, const std::string& newsid,
                    std::string& spfilepath);

}  // namespace oracle_restore
