#include "zerizoze/agent/src/backup/JobReplyParts.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <sstream>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/statcols.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"

namespace job_reply {

namespace {
int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
bool sameFile(const struct stat& st, const ListedFile& f) {
  return static_cast<uint64_t>(st.st_size) == f.size && nanoseconds(st.st_mtim) == f.mtimeNs &&
         nanoseconds(st.st_ctim) == f.ctimeNs;
}
}  // namespace

XmlCommand* statsElement(const uint64_t* stats, const char* tag) {
  XmlCommand* out = new XmlCommand("stats", 0u);
  for (int c = 0; c <= 57; ++c) {
    if ((statColFlags(c) & 1) == 0) continue;
    const char* name = statColMessage(c);
    if (!name) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Cannot find stat name for %d, skipping", tag, c);
      continue;
    }
    XmlCommand* s = new XmlCommand("stat", 0u);
    s->addAttr("name", name);
    s->addAttr("value", stats[c]);
    s->addAttr("index", static_cast<uint64_t>(c));
    out->addChild(s);
  }
  return out;
}

void listConfigFiles(const std::multimap<std::string, FILE*>& files, XmlCommand& list, std::list<ListedFile>& fds,
                     const char* tag) {
  const std::string* last = nullptr;
  for (const auto& e : files) {
    if (last && e.first == *last) continue;
    last = &e.first;
    if (e.first.empty() || !e.second) continue;
    const int fd = ::fileno(e.second);
    std::fflush(e.second);
    struct stat st;
    if (::fstat(fd, &st) != 0) continue;
    if (static_cast<uint64_t>(st.st_size) >= kMaxSentFileBytes) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Leaving out %s: %llu bytes is more than can be sent", tag,
              e.first.c_str(), static_cast<unsigned long long>(st.st_size));
      continue;
    }
    uint64_t size = 0;
    uint32_t sum = 0;
    if (!inband::fileChecksum(fd, size, sum)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getFileCheckSum: Failed to read from config file ");
      continue;
    }
    ListedFile listed{e.first, fd, size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    struct stat after;
    if (::fstat(fd, &after) != 0 || !sameFile(after, listed)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Leaving out %s: it was written while it was read", tag,
              e.first.c_str());
      continue;
    }
    std::ostringstream os;
    os << size;
    const std::string length = os.str();
    os << sum;
    XmlCommand* s = new XmlCommand("sending", 0u);
    s->addAttr("filename", e.first);
    s->addAttr("length", length);
    s->addAttr("checksum", os.str());
    list.addChild(s);
    fds.push_front(listed);
  }
}

bool transmitConfigFiles(ZjmEngineMessenger& m, const std::list<ListedFile>& files, const char* tag) {
  size_t left = files.size();
  for (const ListedFile& f : files) {
    struct stat st;
    off_t offset = 0;
    const bool read = ::fstat(f.fd, &st) == 0;
    if (read && !sameFile(st, f)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "%s: The configuration file %s was written after it was listed; it and %d more not sent", tag,
              f.name.c_str(), static_cast<int>(left - 1));
      return false;
    }
    if (!read || m.send(f.fd, &offset, f.size, nullptr, nullptr, true) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "%s: Failed to send the configuration file %s; %d more not sent", tag, f.name.c_str(),
              static_cast<int>(left - 1));
      return false;
    }
    --left;
    Clock::sleepSeconds(5);
  }
  return true;
}

}  // namespace job_reply
