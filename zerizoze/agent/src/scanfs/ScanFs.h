#pragma once
// The "scanfs" personality: scans volumes into an index file and a messages file
// "scanfs.txt" beside it. Exit status 0, 1 or 100 (index over "--max-size-mb").

#include <string>
#include <vector>

#include "zerizoze/agent/src/scanfs/FilesystemScanner.h"

namespace scanfs {

int execute(int argc, char** argv);

// One "--disk" identifier such as "SCSI:0:1:2": 0, 1 malformed, 2 a number that does
// not convert (its text in `error`).
int parseDiskSpec(const std::string& text, DiskSpec& out, std::string& error);

// Disk identifiers separated by runs of `separators`; a leading or trailing separator
// gives an empty identifier, an empty text none.
std::vector<std::string> splitIdentifiers(const std::string& text, const char* separators);

extern const char* const USAGE;

}  // namespace scanfs
