#pragma once
// Files the appliance sends inside a job's dialogue: announced by a "sending" element
// (name, length, checksum), carried whole as the body of the connection's next message,
// and stored in the job's folder.

#include <cstdint>
#include <cstdio>
#include <string>

class Messenger;
struct ConfigFileInfo;

namespace inband {

// Largest announced file taken; a longer announcement fails as a length mismatch.
const uint64_t kMaxFileBytes = 64ull << 20;

struct AnnouncedFile {
  std::string name;
  uint64_t length = 0;
  uint32_t checksum = 0;  // 0: not checked
};

// The next message on `m` (within 30 seconds, through the clock seam) as the body of `f`:
// 0, 5033 when none came or it was empty, 5034 when its length differs (or the announced
// one is over kMaxFileBytes, then nothing is read), 5035 when its checksum differs.
// `what` names the file in the log lines ("the configuration file").
int receiveFile(Messenger* m, const AnnouncedFile& f, const char* what, std::string& body);

// The two warnings of a failed store, each a format of the path and the system's error
// text; without them the store names `what`.
struct StoreTexts {
  const char* createFailed;
  const char* writeFailed;
};

// `body` stored as `folder`/`name` (the folder and its parent made when missing): 0, 5191
// when `name` is not one path element or the file cannot be created, 5036 when it cannot
// be written whole. With `keep` the file stays open, rewound, in *keep.
int storeFile(const std::string& folder, const std::string& name, const std::string& body, const char* what,
              FILE** keep = nullptr, const StoreTexts* texts = nullptr);

// A configuration file received and stored as <tmpDataDir>/<job>/<name>, left open and
// rewound in `out`; the codes above, 5191 also when `job` is not one path element or is
// one of the agent's own entries there.
// Nothing is written before every check passed.
int receiveFile(Messenger* m, const ConfigFileInfo& f, const std::string& tmpDataDir, const std::string& job,
                FILE*& out, const StoreTexts* texts = nullptr);

}  // namespace inband
