#pragma once
// Facts an Oracle restore, mount or unmount reads out of its "restore-init" request
// (the text the restore service keeps, parsed anew by every call) and out of the host's
// SID map. None of them changes the request or reports an error code.

#include <ctime>
#include <set>
#include <string>

namespace oracle_restore {

// The "mountedvgname" of the first "vol" having one in each "app" of the root's first
// "applications" (the last "app" wins); empty when none.
std::string getDiskgroupNameFromImage(const std::string& request);

// The "name" of the first named "application" of each "applications" of the root's
// first "discover" (the last wins); empty when none.
std::string getPreviouseAppMountName(const std::string& request);

// Adds the "entityName" of every protectable "entity" described exactly as "Diskgroup"
// on the image's staging volumes; 1 without a request, else 0.
int processUniqueDiskgroups(const std::string& request, std::set<std::string>& diskgroups);

// "quorvanetype" of the root's "policyoptions", else of the options of the metadata's
// applications (the last value found wins); empty when none gives one.
std::string getMountType(const std::string& request);

// The "name" of the image's application in the metadata's backupHost (which must also
// hold "applicationsAndVolumesets"); empty when none.
std::string getSID(const std::string& request);

// The "ORACLE_HOME" of the Oracle application named dbname (any case) of the image's
// applications and volume sets; empty when none.
std::string getOriginalOracleHome(const std::string& request, const std::string& dbname);

// The host's SID map, "<install folder>/tmpdata/sidmap".
std::string sidMapPath();

// The new SID the SID map names for oldsid (first matching line); newsid untouched when
// there is no map or no such line.
void getSidFromFile(const std::string& oldsid, std::string& newsid, const std::string& sidmap = sidMapPath());

// "timeZone" and whether "isdst" is exactly "True" of the metadata's first backupHost;
// 0, else 1 with both outputs untouched.
int getSourceTimezoneInfo(const std::string& request, std::string& tz, bool& useDST);

// The image's consistency point (last backupHost wins) and its age in whole days
// (rounded, at least 1) at now; 0, else 1 with both outputs untouched.
int processImageConsistencyTime(const std::string& request, std::string& imageBeginTime, int& imageOffset,
                                std::time_t now = std::time(nullptr));

}  // namespace oracle_restore
