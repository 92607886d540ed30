#pragma once
// Parts that the final replies of the backup and restore jobs share: the job-statistics
// element and the configuration files listed in a reply and streamed behind it.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>

class XmlCommand;
class ZjmEngineMessenger;

namespace job_reply {

// Files of this size or more cannot be sent: the transfer length is 32 bits.
const uint64_t kMaxSentFileBytes = 4ull << 30;

// A "stats" element with one "stat" (name, value, index) per flagged statistic code,
// the highest code first. `tag` starts the warning for a code without a name.
XmlCommand* statsElement(const uint64_t* stats, const char* tag);

// Lists the first open file of each name, in name order, as "sending" children of
// `list` ("filename", "length", and "checksum": the length's digits followed by the
// checksum's), putting each listed descriptor at the front of `fds`, so that they go
// out in the order listed. A file that cannot be read whole, or is too big to send, is
// left out. `tag` starts the log lines.
struct ListedFile {
  std::string name;
  int fd;
  // The file as it was summed: it is sent only while it is still that file.
  uint64_t size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
};
void listConfigFiles(const std::multimap<std::string, FILE*>& files, XmlCommand& list, std::list<ListedFile>& fds,
                     const char* tag);

// Sends each listed file from its start as one frame, waiting 5 s after each. At the
// first that cannot be sent, or that was written since it was listed (its frame would not
// be what the reply announced), the transfer stops, the log names that file (`tag` starts
// the line) and the result is false.
bool transmitConfigFiles(ZjmEngineMessenger& m, const std::list<ListedFile>& files, const char* tag);

}  // namespace job_reply
