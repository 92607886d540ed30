#pragma once
// The host files of a database image-copy run: the staging folders RMAN writes into, the
// RMAN log, the configuration-file folder and the wallet copies. Nothing here follows a
// link planted where one of these files or folders belongs.

#include <sys/types.h>

#include <string>

namespace oracle_imagecopy {

// True when path is a folder itself, not a link to one.
bool isRealFolder(const std::string& path);

// The staging mount point is a real folder, and its "archivelog" and "datafile" folders
// are real folders where they exist.
bool stagingFoldersSound(const std::string& mountpoint);

// Makes the RMAN log as the RMAN helper makes it when it is missing: a new regular file,
// mode 0640, owned by owner and the owner's group. False when a link or something other
// than a regular file stands there, or the file could not be made.
bool prepareRmanLog(const std::string& path, const std::string& owner);

// The "forcelevel0" option value: "true" in any letter case.
bool forcesLevelZero(const std::string& value);

// Releases 10 and 11.1 name their level 1 backup sets by a tag of their own: true when
// the first release number of the version text is 10.x or 11.1.
bool levelOneNeedsOwnTag(const std::string& version);

// A wallet file: a name ending in ".sso" or ".p12".
bool isWalletFileName(const std::string& name);

// Copies the wallet files the job names (a folder, or a ","-separated list of files)
// into destdir as 0600 files, replacing a file of the same name there. Only regular
// files with a wallet name owned by owner are taken; the others are skipped with a
// line in the log. Returns the number of files copied.
int copyWallet(const std::string& wallet, const std::string& destdir, uid_t owner);

// The database's own wallet location: a folder is handled as the folder form of
// copyWallet, a file as a one-file list.
int copyWalletLocation(const std::string& location, const std::string& destdir, uid_t owner);

// Removes the folder with everything in it, without following a link, and makes it
// again empty with mode 0700. False (with why set) when it could not be removed or
// made.
bool resetConfigFolder(const std::string& folder, std::string& why);

}  // namespace oracle_imagecopy
