#pragma once
// A file that the appliance sends as one message right after a job's request (announced
// by name, length and checksum), received into the job's folder of the temporary-data
// folder and kept open at its start.

#include <cstdint>
#include <cstdio>
#include <string>

class Messenger;
struct ConfigFileInfo;

namespace inband {

// Largest announced file taken; a longer announcement fails as a length mismatch.
const uint64_t kMaxFileBytes = 64ull << 20;

// Reads the next message (waiting at most 30 seconds, through the clock seam), checks
// its length and (when announced, non-zero) its checksum, then writes it to
// <tmpDataDir>/<job>/<name>, creating both folders (0755) when missing. On success `out`
// is the open file, rewound. Codes: 5033 nothing received, 5034 length, 5035 checksum,
// 5191 the job or file name is not one path element or the file cannot be created,
// 5036 it cannot be written whole. Nothing is written before every check passed.
int receiveFile(Messenger* messenger, const ConfigFileInfo& file, const std::string& tmpDataDir,
                const std::string& job, FILE*& out);

}  // namespace inband
