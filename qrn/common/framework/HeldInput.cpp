#include "qrn/common/framework/HeldInput.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <vector>

#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/LastError.h"

namespace {

std::mutex budgetMutex;
uint64_t memoryTaken = 0;
uint64_t diskTaken = 0;
// What HeldDiskShares hold, by file system and by file system and address.
std::map<uint64_t, uint64_t> sharedByDevice;
std::map<std::pair<uint64_t, std::string>, uint64_t> sharedBySource;

uint64_t reserveOf(const struct statvfs& st, uint64_t* total, uint64_t* avail) {
  const HeldInputLimits& l = HeldInputBudget::limits();
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  *total = static_cast<uint64_t>(st.f_blocks) * unit;
  *avail = static_cast<uint64_t>(st.f_bavail) * unit;
  return std::min<uint64_t>(*total / 100 * l.diskReservePercent, l.diskReserveMax);
}

const size_t kBlock = 65536;

}  // namespace

HeldInputLimits& HeldInputBudget::limits() {
  static HeldInputLimits l;
  return l;
}

uint64_t HeldInputBudget::memoryInUse() {
  std::lock_guard<std::mutex> g(budgetMutex);
  return memoryTaken;
}

uint64_t HeldInputBudget::diskInUse() {
  std::lock_guard<std::mutex> g(budgetMutex);
  return diskTaken;
}

HeldDiskShare::HeldDiskShare(int fd, std::string source) : fd_(fd), source_(std::move(source)) {
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    dev_ = static_cast<uint64_t>(st.st_dev);
    known_ = true;
  }
}

HeldDiskShare::~HeldDiskShare() {
  if (taken_ == 0) return;
  std::lock_guard<std::mutex> g(budgetMutex);
  if ((sharedByDevice[dev_] -= taken_) == 0) sharedByDevice.erase(dev_);
  const auto key = std::make_pair(dev_, source_);
  if ((sharedBySource[key] -= taken_) == 0) sharedBySource.erase(key);
}

bool HeldDiskShare::take(uint64_t n, const char* where) {
  struct statvfs st;
  if (!known_ || ::fstatvfs(fd_, &st) != 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %s", where, e.c_str());
    return false;
  }
  uint64_t total = 0, avail = 0;
  const uint64_t reserve = reserveOf(st, &total, &avail);
  std::lock_guard<std::mutex> g(budgetMutex);
  const uint64_t held = sharedByDevice[dev_];
  const uint64_t mine = sharedBySource[std::make_pair(dev_, source_)];
  // The space above the reserve as it would be without any held bytes.
  const uint64_t above = avail + held > reserve ? avail + held - reserve : 0;
  const bool fits = avail >= n && avail - n >= reserve;
  const uint64_t together = above / 4 * HeldInputBudget::kHeldQuarters;
  const uint64_t oneAddress = above / 4 * HeldInputBudget::kSourceQuarters;
  if (fits && held + n <= together && mine + n <= oneAddress) {
    sharedByDevice[dev_] += n;
    sharedBySource[std::make_pair(dev_, source_)] += n;
    taken_ += n;
    return true;
  }
  if (!fits)
    ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %llu bytes free, %llu are kept free for the host", where,
               static_cast<unsigned long long>(avail), static_cast<unsigned long long>(reserve));
  else
    ENGINE_LOG(QRNLOG_WARN,
               "Cannot hold a message in %s: connections before the challenge hold %llu bytes there, %llu of them "
               "from %s; they may hold %llu, one address %llu",
               where, static_cast<unsigned long long>(held), static_cast<unsigned long long>(mine),
               source_.empty() ? "this peer" : source_.c_str(),
               static_cast<unsigned long long>(together), static_cast<unsigned long long>(oneAddress));
  return false;
}

// A time-out on the peer, like the link time-out: never scaled for tests, as the peer's
// pace is not the agent's.
std::chrono::milliseconds HeldInputBudget::stallLimit() { return std::chrono::seconds(limits().stallSeconds); }

std::unique_ptr<HeldInputAccount::Reservation> HeldInputAccount::take(bool disk, uint64_t n) {
  if (!add(disk, n)) return nullptr;
  return std::make_unique<Reservation>(shared_from_this(), disk, n);
}

std::unique_ptr<HeldInputAccount::Reservation> HeldInputAccount::takeCommand(uint64_t n) {
  if (!add(false, n, false)) return nullptr;
  return std::make_unique<Reservation>(shared_from_this(), false, n, false);
}

bool HeldInputAccount::add(bool disk, uint64_t n, bool withinTotal) {
  const HeldInputLimits& l = HeldInputBudget::limits();
  std::lock_guard<std::mutex> g(budgetMutex);
  uint64_t& mine = disk ? disk_ : memory_;
  uint64_t& all = disk ? diskTaken : memoryTaken;
  const uint64_t perConnection = disk ? l.diskPerConnection : l.memoryPerConnection;
  const uint64_t total = disk ? l.diskTotal : l.memoryTotal;
  if (mine > perConnection || n > perConnection - mine) return false;
  if (withinTotal && (all > total || n > total - all)) return false;
  mine += n;
  all += n;
  return true;
}

bool HeldInputAccount::memoryFits(uint64_t n) {
  const HeldInputLimits& l = HeldInputBudget::limits();
  std::lock_guard<std::mutex> g(budgetMutex);
  return memory_ <= l.memoryPerConnection && memoryTaken <= l.memoryTotal && n <= l.memoryPerConnection - memory_ &&
         n <= l.memoryTotal - memoryTaken;
}

void HeldInputAccount::give(bool disk, uint64_t n) {
  std::lock_guard<std::mutex> g(budgetMutex);
  (disk ? disk_ : memory_) -= n;
  (disk ? diskTaken : memoryTaken) -= n;
}

HeldInputAccount::Reservation::~Reservation() { account_->give(disk_, n_); }

bool HeldInputAccount::Reservation::grow(uint64_t n) {
  if (!account_->add(disk_, n, withinTotal_)) return false;
  n_ += n;
  return true;
}

std::shared_ptr<HeldSpillFile> HeldInputAccount::spillFile(const std::string& dir) {
  if (std::shared_ptr<HeldSpillFile> f = spill_.lock()) return f;
  ::mkdir(dir.c_str(), 0755);
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    unsigned char r[8];
    if (!fillRandom(r, sizeof r)) break;
    const std::string path = dir + "/.held-" + Hex::encode(r, sizeof r, true);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(path.c_str());
    else if (errno != EEXIST) break;
  }
  if (fd < 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %s", dir.c_str(), e.c_str());
    return nullptr;
  }
  auto f = std::make_shared<HeldSpillFile>(fd, dir, takeDisk(0), source_);
  spill_ = f;
  return f;
}

HeldSpillFile::~HeldSpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldSpillFile::append(const void* data, size_t len) {
  if (!reservation_ || !reservation_->grow(len)) {
    ENGINE_LOG(QRNLOG_WARN, "Refusing more input before the challenge: over what may be held");
    return false;
  }
  if (!share_.take(len, dir_.c_str())) return false;
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t w = ::pwrite(fd_, p, len, static_cast<off_t>(end_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LastError e;
      ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %s", dir_.c_str(), e.c_str());
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
    end_ += static_cast<uint64_t>(w);
  }
  return true;
}

HeldBody::HeldBody(std::shared_ptr<HeldInputAccount> account, std::string spillDir)
    : account_(std::move(account)), spillDir_(std::move(spillDir)) {}

HeldBody::~HeldBody() = default;

bool HeldBody::expect(uint64_t length) {
  if (length <= HeldInputAccount::kSmallMessage) {
    reservation_ = account_->takeCommand(0);
    if (reservation_) return true;
  }
  if (account_->memoryFits(length)) {
    text_.reserve(static_cast<size_t>(length));
    return true;
  }
  // Only what arrives is taken from the shares; a length no share could ever hold is
  // refused at once.
  const HeldInputLimits& l = HeldInputBudget::limits();
  if (length > l.diskPerConnection || length > l.diskTotal || spillDir_.empty()) {
    ENGINE_LOG(QRNLOG_WARN, "Refusing a message of %llu bytes before the challenge: over what may be held",
               static_cast<unsigned long long>(length));
    return false;
  }
  toDisk_ = true;  // the file is taken when the first byte comes
  return true;
}

void HeldBody::write(const void* data, size_t len) {
  if (failed_) return;
  if (toDisk_ && !file_) {
    file_ = account_->spillFile(spillDir_);
    if (!file_) {
      failed_ = true;
      return;
    }
    offset_ = file_->end();
  }
  if (!file_) {
    if (!reservation_) reservation_ = account_->takeMemory(0);
    if (!reservation_ || !reservation_->grow(len)) {
      ENGINE_LOG(QRNLOG_WARN, "Refusing more input before the challenge: over what may be held in memory");
      failed_ = true;
      return;
    }
    text_.append(static_cast<const char*>(data), len);
    size_ += len;
    return;
  }
  // Bodies of one connection are written one after the other, each at the file's end.
  if (file_->end() != offset_ + size_ || !file_->append(data, len)) {
    failed_ = true;
    return;
  }
  size_ += len;
}

void HeldBody::swap(std::string& s) {
  clear();
  write(s.data(), s.size());
  s.clear();
}

void HeldBody::clear() {
  text_.clear();
  file_.reset();
  toDisk_ = false;
  offset_ = 0;
  size_ = 0;
  failed_ = false;
  reservation_.reset();
}

bool HeldBody::startsWith(const std::string& prefix) {
  if (!file_) return text_.compare(0, prefix.size(), prefix) == 0;
  if (size_ < prefix.size()) return false;
  std::string head(prefix.size(), '\0');
  return ::pread(file_->fd(), &head[0], head.size(), static_cast<off_t>(offset_)) ==
             static_cast<ssize_t>(head.size()) &&
         head == prefix;
}

bool HeldBody::copyTo(IOHandler::ReceiveBuffer& to) {
  if (!file_) {
    to.write(text_.data(), text_.size());
    return true;
  }
  std::vector<char> block(kBlock);
  uint64_t at = 0;
  while (at < size_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size_ - at));
    const ssize_t r = ::pread(file_->fd(), block.data(), want, static_cast<off_t>(offset_ + at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to.write(block.data(), static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// ---- connections before the challenge

namespace {

enum class PeerState { Fresh, Challenging, Unchallenged };

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr SteadyTime kNever = SteadyTime::max();

struct Peer {
  int fd;
  std::string source;
  std::string prefix;
  PeerState state;
  SteadyTime deadline;  // kNever: none (no challenge asked, or served meanwhile)
  // A body on its way: held to the pace instead of the deadline.
  bool inBody = false;
  SteadyTime bodyStart;
  SteadyTime lastProgress;
  uint64_t bodyBytes = 0;
  bool admitted = false;  // counted in liveBySource until its ticket leaves
};

// Never destroyed: the reaper and session threads use them until the process ends.
std::mutex& peersMutex = *new std::mutex;
std::condition_variable& peersChanged = *new std::condition_variable;
std::map<uint64_t, Peer>& peersByAge = *new std::map<uint64_t, Peer>;  // ticket id (rising with age) -> peer
std::map<std::string, size_t>& peersBySource = *new std::map<std::string, size_t>;
std::map<std::string, size_t>& peersByPrefix = *new std::map<std::string, size_t>;
// Connections from their acceptance until they pass or their session ends (an evicted
// one still holds its descriptors until then), by address and in all.
std::map<std::string, size_t>& liveBySource = *new std::map<std::string, size_t>;
size_t liveTotal = 0;
// Of the strangers' total, the tickets shut down whose sessions have not ended yet: they
// go on their own, so they make no room for a newcomer and keep none out.
std::set<uint64_t>& shutStrangers = *new std::set<uint64_t>;
// Addresses whose peers passed the challenge, with when they last did (wall-clock
// seconds), the latest last.
struct KnownSource {
  std::string address;
  long long passedAt;
};
std::vector<KnownSource>& knownSources = *new std::vector<KnownSource>;
std::string& knownFile = *new std::string;
// Of liveBySource, the connections of known addresses, outside the strangers' total.
std::map<std::string, size_t>& knownLiveBySource = *new std::map<std::string, size_t>;
size_t knownLiveTotal = 0;
uint64_t nextTicket = 1;
size_t boundOverride = 0;
size_t perSourceOverride = 0;
bool reaperRunning = false;
SteadyTime reaperWakes = kNever;
SteadyTime lastReport;
uint64_t droppedSinceReport = 0;
// Set once the process has begun to exit: the reaper, a detached thread, then logs no more
// (the log's XML library goes with the process's last destructors).
bool reportsOff = false;

// New strangers' connections, per address and per prefix.
struct Bucket {
  double tokens;
  SteadyTime at;
  SteadyTime waived{};  // of a prefix: when it last let a new address's first connection by
  SteadyTime overBound{};  // of a prefix: when it last let a newcomer past the bound
};
std::unordered_map<std::string, Bucket>& addressBuckets = *new std::unordered_map<std::string, Bucket>;
std::unordered_map<std::string, Bucket>& prefixBuckets = *new std::unordered_map<std::string, Bucket>;
constexpr size_t kBuckets = 4096;
std::minstd_rand& dropDraw = *new std::minstd_rand(static_cast<unsigned>(::getpid()) ^ 0x5bd1e995u);

size_t computedBound() {
  struct rlimit rl;
  uint64_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t memory =
      pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 1ull << 30;
  return UnauthenticatedPeers::boundFor(limit, memory);
}

size_t boundLocked() { return boundOverride ? boundOverride : computedBound(); }
size_t perSourceLocked(size_t bound) {
  return perSourceOverride ? perSourceOverride : UnauthenticatedPeers::perSourceBoundFor(bound);
}

// The /16 of an IPv4 address (also one mapped into IPv6), the /48 of another IPv6 one.
std::string prefixOf(const std::string& address) {
  in6_addr a6;
  in_addr a4;
  const unsigned char* b = nullptr;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    b = reinterpret_cast<const unsigned char*>(&a4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return Hex::encode(a6.s6_addr, 6, true) + "/48";
    b = a6.s6_addr + 12;
  } else {
    return address;
  }
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "/16";
}

// Refills `key`'s bucket and says whether one more may come from it: false to refuse.
// Past half full the chance of a refusal grows to certainty at empty, so a flood meets
// refusals before the bucket runs dry. A table at its bound whose buckets are all in use
// takes no new ones. Under peersMutex.
Bucket* roomIn(std::unordered_map<std::string, Bucket>& buckets, const std::string& key, double rate, SteadyTime now,
               bool* refuse, bool* fresh = nullptr) {
  *refuse = false;
  if (fresh) *fresh = false;
  if (rate <= 0) return nullptr;
  const double burst = 2 * rate;
  auto refilled = [&](Bucket& b) {
    b.tokens = std::min(burst, b.tokens + rate * std::chrono::duration<double>(now - b.at).count());
    b.at = now;
  };
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    if (buckets.size() >= kBuckets) {
      for (auto i = buckets.begin(); i != buckets.end();) {
        refilled(i->second);
        if (i->second.tokens >= burst) i = buckets.erase(i);
        else ++i;
      }
      if (buckets.size() >= kBuckets) return nullptr;
    }
    it = buckets.emplace(key, Bucket{burst, now, SteadyTime()}).first;
    if (fresh) *fresh = true;
  }
  Bucket& b = it->second;
  refilled(b);
  const double half = burst / 2;
  *refuse = b.tokens < 1 ||
            (b.tokens < half && std::uniform_real_distribution<double>(0, 1)(dropDraw) < 1 - b.tokens / half);
  return &b;
}

// One more new connection from `source`, if both its address's and its prefix's
// buckets have room: a refusal takes from neither, so a crowd refused at one address
// does not use up its prefix's room. The first connection of an address not seen before
// may pass its prefix's refusal, one such a second for each prefix: the appliance's first
// one ever may come from the prefix a flood comes from, and it must reach the challenge to
// be known; a flood of new addresses gains one connection a second. Under peersMutex.
bool takeTokens(const std::string& source, SteadyTime now) {
  const HeldInputLimits& l = HeldInputBudget::limits();
  bool refuseAddress = false, refusePrefix = false, firstOfAddress = false;
  Bucket* address = roomIn(addressBuckets, source, l.newPerSecondPerAddress, now, &refuseAddress, &firstOfAddress);
  if (refuseAddress) return false;
  Bucket* prefix = roomIn(prefixBuckets, prefixOf(source), l.newPerSecondPerPrefix, now, &refusePrefix);
  if (refusePrefix) {
    if (!firstOfAddress || !prefix || now - prefix->waived < std::chrono::seconds(1)) return false;
    prefix->waived = now;
  }
  if (address) address->tokens -= 1;
  if (prefix) prefix->tokens -= 1;
  return true;
}

}  // namespace

std::string UnauthenticatedPeers::addressOf(int fd) {
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::string();
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
  else if (sa.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr, text, sizeof text);
  return text;
}

namespace {

// Reports what was refused or closed, once a minute at most: a flood must not flood the
// log as well. Under peersMutex.
void reportDropsLocked() {
  if (droppedSinceReport == 0 || reportsOff) return;
  const auto now = std::chrono::steady_clock::now();
  if (lastReport != SteadyTime() && now - lastReport < std::chrono::minutes(1)) return;
  ENGINE_LOG(QRNLOG_WARN,
             "%llu connections that had not passed the challenge were refused or closed since the last report "
             "(at most %zu such at once, %zu from one address)",
             static_cast<unsigned long long>(droppedSinceReport), boundLocked(), perSourceLocked(boundLocked()));
  lastReport = now;
  droppedSinceReport = 0;
}

bool knownLocked(const std::string& source) {
  if (source.empty()) return false;
  for (const KnownSource& k : knownSources)
    if (k.address == source) return true;
  return false;
}

long long wallSeconds() { return static_cast<long long>(::time(nullptr)); }

// Forgets addresses that have not passed for too long, and the oldest past the bound.
// Under peersMutex.
void ageKnownLocked(long long now) {
  knownSources.erase(std::remove_if(knownSources.begin(), knownSources.end(),
                                    [&](const KnownSource& k) {
                                      return k.passedAt > now + 24 * 3600 ||
                                             now - k.passedAt > UnauthenticatedPeers::kKnownSeconds;
                                    }),
                     knownSources.end());
  if (knownSources.size() > UnauthenticatedPeers::kKnownSources)
    knownSources.erase(knownSources.begin(),
                       knownSources.begin() + static_cast<long>(knownSources.size() - UnauthenticatedPeers::kKnownSources));
}

// Whether the file needs writing: a new address, or one whose time there is an hour old.
bool rememberLocked(const std::string& source) {
  if (source.empty()) return false;
  const long long now = wallSeconds();
  auto it = std::find_if(knownSources.begin(), knownSources.end(),
                         [&](const KnownSource& k) { return k.address == source; });
  bool stale = true;
  if (it != knownSources.end()) {
    stale = now - it->passedAt >= 3600 || now < it->passedAt;
    knownSources.erase(it);
  }
  knownSources.push_back(KnownSource{source, now});
  ageKnownLocked(now);
  return stale && !knownFile.empty();
}

std::mutex& knownFileMutex = *new std::mutex;

// Written whole to a new file, renamed over the old one: a crash leaves one or the other.
void writeKnown() {
  std::lock_guard<std::mutex> fg(knownFileMutex);
  std::string path, text;
  {
    std::lock_guard<std::mutex> g(peersMutex);
    path = knownFile;
    for (const KnownSource& k : knownSources) text += k.address + " " + std::to_string(k.passedAt) + "\n";
  }
  if (path.empty()) return;
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t at = 0;
  while (ok && at < text.size()) {
    const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) at += static_cast<size_t>(w);
  }
  if (fd >= 0) ok = ::fsync(fd) == 0 && ok, ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return;
  LastError e;
  ::unlink(temp.c_str());
  ENGINE_LOG(QRNLOG_WARN, "Cannot keep the addresses that passed the challenge in %s: %s", path.c_str(), e.c_str());
}

bool isAddress(const std::string& text) {
  unsigned char b[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), b) == 1 || ::inet_pton(AF_INET6, text.c_str(), b) == 1;
}

void releaseLocked(const std::string& source) {
  auto it = liveBySource.find(source);
  if (it == liveBySource.end()) return;
  if (--it->second == 0) liveBySource.erase(it);
  auto k = knownLiveBySource.find(source);
  if (k != knownLiveBySource.end()) {
    if (--k->second == 0) knownLiveBySource.erase(k);
    --knownLiveTotal;
  } else {
    --liveTotal;
  }
}

// One more refused or closed, for the reaper's report (a session thread's own lines may
// be withheld). Under peersMutex.
void countDropLocked() {
  if (droppedSinceReport++ == 0) peersChanged.notify_all();
}

void forgetLocked(std::map<uint64_t, Peer>::iterator it) {
  auto s = peersBySource.find(it->second.source);
  if (s != peersBySource.end() && --s->second == 0) peersBySource.erase(s);
  auto p = peersByPrefix.find(it->second.prefix);
  if (p != peersByPrefix.end() && --p->second == 0) peersByPrefix.erase(p);
  peersByAge.erase(it);
}

// Shut down, not closed: the descriptor stays its session's until it leaves, so the
// number cannot have gone to another connection meanwhile. Under peersMutex.
void dropLocked(std::map<uint64_t, Peer>::iterator it) {
  ::shutdown(it->second.fd, SHUT_RDWR);
  if (it->second.admitted && knownLiveBySource.count(it->second.source) == 0) shutStrangers.insert(it->first);
  forgetLocked(it);
  countDropLocked();
}

// Whether a stranger's connection may be shut down for a newcomer: before its command,
// or served without the challenge; with `any`, in its challenge as well.
bool evictable(const Peer& p, bool any) { return any || p.state != PeerState::Challenging; }

// The oldest evictable connection of `from` (an address, or with `byPrefix` a prefix), of
// an address that never passed. Under peersMutex.
std::map<uint64_t, Peer>::iterator oldestOfLocked(const std::string& from, bool byPrefix, bool any) {
  for (auto it = peersByAge.begin(); it != peersByAge.end(); ++it)
    if (evictable(it->second, any) && (byPrefix ? it->second.prefix : it->second.source) == from &&
        !knownLocked(it->second.source))
      return it;
  return peersByAge.end();
}

// A stranger's connection to shut down for a newcomer from `newcomer`: of the unknown
// address with the most connections, when it has at least `least`; else of the prefix
// with the most (at least two), with `otherPrefix` only when that is not the newcomer's
// own, so that a flood from many addresses of one prefix gives way to another prefix,
// not to itself. A lone connection of an address is never taken for one of another
// address: it may be the appliance's first. Under peersMutex.
std::map<uint64_t, Peer>::iterator victimLocked(const std::string& newcomer, size_t least, bool any,
                                                bool otherPrefix) {
  std::string from;
  size_t most = 0;
  for (const auto& c : peersBySource)
    if (c.second > most && !knownLocked(c.first)) {
      most = c.second;
      from = c.first;
    }
  if (most >= least && most > 0) {
    auto it = oldestOfLocked(from, false, any);
    if (it != peersByAge.end()) return it;
  }
  const std::string mine = otherPrefix ? prefixOf(newcomer) : std::string();
  most = 0;
  for (const auto& c : peersByPrefix)
    if (c.second > most && (!otherPrefix || c.first != mine)) {
      most = c.second;
      from = c.first;
    }
  return most >= 2 ? oldestOfLocked(from, true, any) : peersByAge.end();
}

// When a connection's time is up: its deadline, or while a body comes, the first moment
// it would have stalled or fallen below the pace.
SteadyTime dueOf(const Peer& p) {
  if (!p.inBody) return p.deadline;
  const HeldInputLimits& l = HeldInputBudget::limits();
  SteadyTime due = p.lastProgress + HeldInputBudget::stallLimit();
  if (l.minBodyBytesPerSecond > 0) {
    const auto paced = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(p.bodyBytes) / static_cast<double>(l.minBodyBytesPerSecond)));
    due = std::min(due, p.bodyStart + UnauthenticatedPeers::deadline() + paced);
  }
  return due;
}

// Wakes the reaper when `due` comes before its next round. Under peersMutex.
void wakeReaperForLocked(SteadyTime due) {
  if (due < reaperWakes) peersChanged.notify_all();
}

// Shuts down every connection whose time is up, and reports once a minute.
void reap() {
  std::unique_lock<std::mutex> lk(peersMutex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::minutes(1);
    for (auto it = peersByAge.begin(); it != peersByAge.end();) {
      const SteadyTime due = dueOf(it->second);
      if (due > now) {
        next = std::min(next, due);
        ++it;
        continue;
      }
      dropLocked(it++);
    }
    reportDropsLocked();
    if (droppedSinceReport) next = std::min(next, lastReport + std::chrono::minutes(1));
    // Rounds a little apart: many deadlines close together are kept in one.
    next = std::max(next, now + std::chrono::milliseconds(20));
    reaperWakes = next;
    peersChanged.wait_until(lk, next);
    reaperWakes = kNever;
  }
}

}  // namespace

size_t UnauthenticatedPeers::boundFor(uint64_t openFileLimit, uint64_t memoryBytes) {
  const uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(openFileLimit, 1), 1u << 20);
  const uint64_t reserve = std::max<uint64_t>(limit / 4, 64);
  const uint64_t usable = limit > reserve ? limit - reserve : 0;
  const uint64_t byDescriptors = usable / kDescriptorsEach;
  // Its two reactors hold what its few handlers need, whatever the limit.
  const uint64_t each = kFixedBytesEach + 2 * sessionReactorBytes();
  const uint64_t byMemory = memoryBytes / 8 / each;
  return static_cast<size_t>(std::max<uint64_t>(std::min(byDescriptors, byMemory), 16));
}

size_t UnauthenticatedPeers::perSourceBoundFor(size_t bound) { return std::max<size_t>(bound / 8, 16); }

size_t UnauthenticatedPeers::bound() {
  std::lock_guard<std::mutex> g(peersMutex);
  return boundLocked();
}

void UnauthenticatedPeers::setBoundForTest(size_t n, size_t perSource) {
  std::lock_guard<std::mutex> g(peersMutex);
  boundOverride = n;
  perSourceOverride = perSource;
  knownSources.clear();
  addressBuckets.clear();
  prefixBuckets.clear();
}

size_t UnauthenticatedPeers::count() {
  std::lock_guard<std::mutex> g(peersMutex);
  return peersByAge.size();
}

std::chrono::milliseconds UnauthenticatedPeers::deadline() {
  // However small a test's time scale, a handshake on a loaded host keeps a few seconds.
  const std::chrono::milliseconds whole = std::chrono::seconds(HeldInputBudget::limits().deadlineSeconds);
  return std::max(Clock::scaled(whole), std::min<std::chrono::milliseconds>(whole, std::chrono::seconds(3)));
}

void UnauthenticatedPeers::keepKnownIn(const std::string& path) {
  std::vector<KnownSource> found;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    // Only a file of root's that no one else may write says who is known.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_size <= 65536) {
      std::string text(static_cast<size_t>(st.st_size), '\0');
      const ssize_t r = ::pread(fd, &text[0], text.size(), 0);
      text.resize(r > 0 ? static_cast<size_t>(r) : 0);
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line cut short is not taken
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string address = line.substr(0, blank), when = line.substr(blank + 1);
        if (!isAddress(address) || when.empty() || when.size() > 18 ||
            when.find_first_not_of("0123456789") != std::string::npos)
          continue;
        found.push_back(KnownSource{address, std::stoll(when)});
      }
    } else {
      ENGINE_LOG(QRNLOG_WARN, "Not reading %s: it must be a file of root's alone", path.c_str());
    }
  }
  if (fd >= 0) ::close(fd);
  std::stable_sort(found.begin(), found.end(),
                   [](const KnownSource& a, const KnownSource& b) { return a.passedAt < b.passedAt; });
  std::lock_guard<std::mutex> g(peersMutex);
  knownFile = path;
  for (const KnownSource& k : found) {
    auto it = std::find_if(knownSources.begin(), knownSources.end(),
                           [&](const KnownSource& m) { return m.address == k.address; });
    if (it != knownSources.end()) continue;  // passed since: that time is newer
    knownSources.insert(knownSources.begin(), k);
  }
  std::stable_sort(knownSources.begin(), knownSources.end(),
                   [](const KnownSource& a, const KnownSource& b) { return a.passedAt < b.passedAt; });
  ageKnownLocked(wallSeconds());
}

// Called under peersMutex by whatever first needs the deadlines kept.
static void endReports() {
  std::lock_guard<std::mutex> g(peersMutex);
  reportsOff = true;
}

static void startReaperLocked() {
  if (reaperRunning) return;
  try {
    std::thread(reap).detach();
    reaperRunning = true;
    // A report in progress ends before the exit goes on; none starts after it.
    static const bool once = std::atexit(endReports) == 0;
    (void)once;
  } catch (const std::system_error&) {
    // Tried again with the next connection; the bounds hold meanwhile.
  }
}

bool UnauthenticatedPeers::admit(const std::string& source, bool strangers) {
  std::lock_guard<std::mutex> g(peersMutex);
  startReaperLocked();
  const size_t limit = boundLocked();
  const size_t perSource = perSourceLocked(limit);
  // An address that passed: bounded by what the host holds, never by a stranger's share;
  // when the house is full a stranger makes room for it.
  if (knownLocked(source)) {
    if (knownLiveTotal >= limit) {
      countDropLocked();
      return false;
    }
    ++liveBySource[source];
    ++knownLiveBySource[source];
    ++knownLiveTotal;
    if (liveTotal + knownLiveTotal > limit) {
      auto victim = victimLocked(source, 2, true, false);
      if (victim != peersByAge.end()) dropLocked(victim);
    }
    return true;
  }
  // Strangers coming too fast cost a refusal at the accept and nothing more.
  const auto now = std::chrono::steady_clock::now();
  if (strangers && !takeTokens(source, now)) {
    countDropLocked();
    return false;
  }
  size_t& mine = liveBySource[source];
  if (mine < perSource && liveTotal + knownLiveTotal < limit) {
    ++mine;
    ++liveTotal;
    return true;
  }
  // An address with nothing here yet (an appliance before its first pass) takes the place
  // of the oldest of the crowd with the most, whatever that one is doing, rather than
  // being refused. The total goes over only by those shut down whose sessions have not
  // ended yet.
  if (mine == 0 && liveTotal < limit + perSource) {
    auto victim = victimLocked(source, 2, true, true);
    if (victim != peersByAge.end()) {
      dropLocked(victim);
      ++mine;
      ++liveTotal;
      return true;
    }
    // None left to shut down: the house is full of connections shut down already whose
    // sessions are still ending. They are on their way out, so a newcomer waits for none;
    // one a second from each prefix, as past a refused prefix: a flood of new addresses
    // gains no more, and the appliance's first connection still gets in.
    const auto pb = prefixBuckets.find(prefixOf(source));
    const bool due = pb == prefixBuckets.end() || now - pb->second.overBound >= std::chrono::seconds(1);
    if (due && liveTotal - std::min(liveTotal, shutStrangers.size()) < limit) {
      if (pb != prefixBuckets.end()) pb->second.overBound = now;
      ++mine;
      ++liveTotal;
      return true;
    }
  }
  // Refused; the oldest of its address, or of the address with the most, before its
  // command or served without the challenge, makes room for the next.
  auto victim = mine >= perSource ? oldestOfLocked(source, false, false) : victimLocked(source, 2, false, false);
  if (victim != peersByAge.end()) dropLocked(victim);
  if (mine == 0) liveBySource.erase(source);
  countDropLocked();
  return false;
}

void UnauthenticatedPeers::release(const std::string& source) {
  std::lock_guard<std::mutex> g(peersMutex);
  releaseLocked(source);
}

UnauthenticatedPeers::Ticket::Ticket(int fd, bool withDeadline, bool admitted) : admitted_(admitted) {
  if (fd < 0) return;
  source_ = addressOf(fd);
  Peer peer;
  peer.fd = fd;
  peer.source = source_;
  peer.prefix = prefixOf(source_);
  peer.state = PeerState::Fresh;
  peer.admitted = admitted;
  peer.deadline = withDeadline ? std::chrono::steady_clock::now() + deadline() : kNever;
  std::lock_guard<std::mutex> g(peersMutex);
  // A connection held to its deadline needs the reaper, whether or not it went through
  // the admission.
  if (withDeadline) startReaperLocked();
  id_ = nextTicket++;
  ++peersBySource[peer.source];
  ++peersByPrefix[peer.prefix];
  wakeReaperForLocked(peer.deadline);
  peersByAge.emplace(id_, std::move(peer));
}

UnauthenticatedPeers::Ticket::~Ticket() {
  leave();
  if (admitted_) release(source_);
}

void UnauthenticatedPeers::Ticket::mark(bool challenging) {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  auto it = peersByAge.find(id_);
  if (it == peersByAge.end() || it->second.state == PeerState::Challenging) return;
  if (challenging) {
    it->second.state = PeerState::Challenging;
  } else {
    // Served: the agent's work on its request is not the peer's to hurry.
    it->second.state = PeerState::Unchallenged;
    if (it->second.deadline != kNever || it->second.inBody) it->second.deadline = kNever;
  }
}

void UnauthenticatedPeers::Ticket::awaitingInput() {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  auto it = peersByAge.find(id_);
  if (it == peersByAge.end() || it->second.state != PeerState::Unchallenged || it->second.deadline != kNever) return;
  it->second.deadline = std::chrono::steady_clock::now() + deadline();
  wakeReaperForLocked(it->second.deadline);
}

void UnauthenticatedPeers::Ticket::bodyBegins(uint64_t) {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  auto it = peersByAge.find(id_);
  if (it == peersByAge.end() || it->second.deadline == kNever) return;
  Peer& p = it->second;
  p.inBody = true;
  p.bodyStart = p.lastProgress = std::chrono::steady_clock::now();
  p.bodyBytes = 0;
  wakeReaperForLocked(dueOf(p));
}

void UnauthenticatedPeers::Ticket::bodyProgress(uint64_t n) {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  auto it = peersByAge.find(id_);
  if (it == peersByAge.end() || !it->second.inBody) return;
  it->second.bodyBytes += n;
  it->second.lastProgress = std::chrono::steady_clock::now();
}

void UnauthenticatedPeers::Ticket::bodyEnds() {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  auto it = peersByAge.find(id_);
  if (it == peersByAge.end() || !it->second.inBody) return;
  Peer& p = it->second;
  p.inBody = false;
  // What follows a long body (the answer, or the agent's reply) has the deadline's
  // length again.
  p.deadline = std::max(p.deadline, std::chrono::steady_clock::now() + deadline());
}

bool UnauthenticatedPeers::Ticket::fromKnownAddress() const {
  std::lock_guard<std::mutex> g(peersMutex);
  return knownLocked(source_);
}

void UnauthenticatedPeers::Ticket::leaveUnpassed() {
  unpassed_ = true;
  leave();
}

bool UnauthenticatedPeers::Ticket::dropped() const {
  if (id_ == 0) return false;
  std::lock_guard<std::mutex> g(peersMutex);
  return peersByAge.find(id_) == peersByAge.end();
}

void UnauthenticatedPeers::Ticket::passed() {
  bool write = false;
  if (id_ != 0) {
    std::lock_guard<std::mutex> g(peersMutex);
    write = rememberLocked(source_);
  }
  leave();
  if (write) writeKnown();
}

void UnauthenticatedPeers::Ticket::leave() {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  // Passed (or gone): its address's share is free again.
  if (admitted_) {
    releaseLocked(source_);
    admitted_ = false;
  }
  shutStrangers.erase(id_);
  auto it = peersByAge.find(id_);
  if (it != peersByAge.end()) {
    if (unpassed_ && it->second.state != PeerState::Unchallenged) countDropLocked();
    forgetLocked(it);
  }
  id_ = 0;
}
