#include "zerizoze/agent/src/backup/InbandFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Time_Value.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agentutils/AgentDirs.h"
#include "framework/src/BaseAgentController.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"

namespace inband {

namespace {
const auto kReceiveWait = std::chrono::seconds(30);

std::string parentOf(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : folder.substr(0, slash);
}
}  // namespace

int receiveFile(Messenger* m, const AnnouncedFile& f, const char* what, std::string& body) {
  body.clear();
  if (f.length > kMaxFileBytes) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Encountered length mismatch for %s %s, actual %d expected %llu",
            what, f.name.c_str(), 0, static_cast<unsigned long long>(f.length));
    return 5034;
  }
  ACE_Time_Value wait;
  wait.msec(static_cast<long>(Clock::scaled(kReceiveWait).count()));
  if (!m || m->recv(body, nullptr, nullptr, &wait) != 0 || body.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed receiving contents of %s %s", what, f.name.c_str());
    return 5033;
  }
  if (body.size() != f.length) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Encountered length mismatch for %s %s, actual %d expected %llu",
            what, f.name.c_str(), static_cast<int>(body.size()), static_cast<unsigned long long>(f.length));
    return 5034;
  }
  const uint32_t sum = getDataCheckSum(body);
  if (f.checksum != 0 && sum != f.checksum) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Encountered checksum mismatch for %s %s, actual 0x%x expected 0x%x", what, f.name.c_str(), sum,
            f.checksum);
    return 5035;
  }
  return 0;
}

int storeFile(const std::string& folder, const std::string& name, const std::string& body, const char* what,
              FILE** keep, const StoreTexts* texts) {
  const std::string path = folder + "/" + name;
  auto warn = [&](bool create, const char* reason) {
    if (texts)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, create ? texts->createFailed : texts->writeFailed, path.c_str(),
              reason);
    else
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, create ? "Failed creating %s %s (%s)" : "Failed writing to %s %s (%s)",
              what, path.c_str(), reason);
  };
  // One path element: nothing lands outside the job's folder.
  if (!isPathElement(name)) {
    warn(true, "the file name is not a single path element");
    return 5191;
  }
  const std::string parent = parentOf(folder);
  if (!parent.empty()) ::mkdir(parent.c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* fp = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
  if (!fp) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    warn(true, std::strerror(err));
    return 5191;
  }
  if (std::fwrite(body.data(), 1, body.size(), fp) != body.size() || std::fflush(fp) != 0) {
    const int err = errno;
    std::fclose(fp);
    warn(false, std::strerror(err));
    return 5036;
  }
  std::rewind(fp);
  if (keep)
    *keep = fp;
  else
    std::fclose(fp);
  return 0;
}

int receiveFile(Messenger* m, const ConfigFileInfo& f, const std::string& tmpDataDir, const std::string& job,
                FILE*& out, const StoreTexts* texts) {
  out = nullptr;
  AnnouncedFile announced;
  announced.name = f.name;
  announced.length = f.length;
  announced.checksum = f.checksum;
  std::string body;
  int rc = receiveFile(m, announced, "the configuration file", body);
  if (rc == 0 && (!isPathElement(job) || AgentDirs::isAgentEntryName(job))) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed creating the configuration file %s (%s)", f.name.c_str(),
            "the job name is not a folder of its own");
    rc = 5191;
  }
  if (rc == 0) rc = storeFile(tmpDataDir + "/" + job, f.name, body, "the configuration file", &out, texts);
  if (rc == 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Saved config file %s successfully to disk at %s",
            f.name.c_str(), (tmpDataDir + "/" + job + "/" + f.name).c_str());
  return rc;
}

}  // namespace inband
