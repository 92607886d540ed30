#include "zerizoze/agent/src/backup/InbandFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/src/BaseAgentController.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"

namespace inband {

int receiveFile(Messenger* m, const ConfigFileInfo& f, const std::string& tmpDataDir, const std::string& job,
                FILE*& out) {
  out = nullptr;
  if (f.length > kMaxFileBytes) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Encountered length mismatch for the configuration file %s, actual %d expected %llu", f.name.c_str(), 0,
            (unsigned long long)f.length);
    return 5034;
  }
  std::string text;
  ACE_Time_Value wait;
  wait.msec(static_cast<long>(Clock::scaled(std::chrono::milliseconds(30000)).count()));
  if (!m || m->recv(text, nullptr, nullptr, &wait) != 0 || text.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed receiving contents of the configuration file %s",
            f.name.c_str());
    return 5033;
  }
  if (text.size() != f.length) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Encountered length mismatch for the configuration file %s, actual %d expected %llu", f.name.c_str(),
            static_cast<int>(text.size()), (unsigned long long)f.length);
    return 5034;
  }
  const uint32_t sum = getDataCheckSum(text);
  if (f.checksum != 0 && sum != f.checksum) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Encountered checksum mismatch for the configuration file %s, actual 0x%x expected 0x%x", f.name.c_str(),
            sum, f.checksum);
    return 5035;
  }
  // Both names become one path element each: nothing lands outside the job's folder.
  if (!isPathElement(job) || !isPathElement(f.name)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open file %s (%s)", f.name.c_str(),
            "the file or job name is not a single path element");
    return 5191;
  }
  ::mkdir(tmpDataDir.c_str(), 0755);
  const std::string folder = tmpDataDir + "/" + job;
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + f.name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* fp = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
  if (!fp) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open file %s (%s)", path.c_str(), std::strerror(err));
    return 5191;
  }
  if (std::fwrite(text.data(), 1, text.size(), fp) != text.size() || std::fflush(fp) != 0) {
    const int err = errno;
    std::fclose(fp);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to write to file %s (%s)", path.c_str(),
            std::strerror(err));
    return 5036;
  }
  std::rewind(fp);
  out = fp;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Saved config file %s successfully to disk at %s", f.name.c_str(),
          path.c_str());
  return 0;
}

}  // namespace inband
