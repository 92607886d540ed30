#pragma once
// Files the appliance sends inside a job's dialogue: announced by a "sending" element
// (name, length, checksum), carried whole as the body of the connection's next message,
// and stored in the job's folder.

#include <cstdint>
#include <cstdio>
#include <string>

class ZjmEngineMessenger;

namespace inband {

struct AnnouncedFile {
  std::string name;
  uint64_t length = 0;
  uint32_t checksum = 0;  // 0: not checked
};

// The next message on `m` (within 30 seconds) as the body of `f`: 0, 5033 when none
// came or it was empty, 5034 when its length, 5035 when its checksum differs. `what`
// names the file in the log lines ("the configuration file").
int receiveFile(ZjmEngineMessenger* m, const AnnouncedFile& f, const char* what, std::string& body);

// `body` stored as `folder`/`name` (a plain file name; the folder and its parent made
// when missing): 0, 5191 when the file cannot be created, 5036 when it cannot be written
// whole. With `keep` the file stays open, rewound, in *keep.
int storeFile(const std::string& folder, const std::string& name, const std::string& body, const char* what,
              FILE** keep = nullptr);

}  // namespace inband
