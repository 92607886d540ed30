#pragma once
// Housekeeping of mounted images: the agent's metadata folder of one ASM disk group
// ("/kdr/touch/<DISKGROUP>"), and older copies among the datafile image copies of a
// mounted file-system image.

#include <string>
#include <utility>

namespace oracle_restore {

// Removes every entry of the disk group's folder (a file or an empty folder; a folder
// with entries stops the cleanup with a warning) and, with removedir, the folder. A name
// that is not a valid disk-group name removes nothing. Nothing is ever followed.
void cleanupMetaData(const std::string& dgname, bool removedir);

// Of each group of "data_*" files in <mntpt>/datafile that differ only after their last
// "_", keeps the one modified last and deletes the others, oldest first.
void deleteDuplicateDatafiles(const std::string& mntpt);

// The path up to its last "_" (the whole path without one).
std::string datafileCopyKey(const std::string& path);

// By copy key, then by modification time.
struct datafilecompare {
    bool operator()(const std::pair<std::string, long>& lp, const std::pair<std::string, long>& rp) const;
};

}  // namespace oracle_restore
