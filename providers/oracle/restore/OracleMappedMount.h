#pragma once
// After the mapped volumes of an Oracle image are mounted: the image's configuration
// files copied where the application-aware mount reads them (one folder per restored
// disk group under the touch folder, or the database's restored mount point; the job's
// temporary folder for a log image).

#include <cstdio>
#include <map>
#include <string>
#include <sys/types.h>

namespace oracle_touch {
class Folder;
}

namespace oracle_mapped_mount {

// The mount type of the request's own "policyoptions" ("quorvanetype"); empty when the
// request, its root or the key says none.
std::string rootMountType(const std::string& request);

// Which entries of the image's configuration files a copy takes.
enum class Copies { AllButOradata, ReadonlyCatalogs };

// Copies the chosen entries into dest (a log image's under name + "_L"), in name order,
// each written whole: root's and group gid (-1 keeps the agent's), "*_rman.conf" 0600,
// the others mode. Never through a link, never over anything but a regular file.
void copyConfigFiles(const std::map<std::string, FILE*>& configFiles, const oracle_touch::Folder& dest, Copies which,
                     mode_t mode, gid_t gid);

// The login group of user; -1 when the user is unknown.
gid_t groupOf(const std::string& user);

}  // namespace oracle_mapped_mount
