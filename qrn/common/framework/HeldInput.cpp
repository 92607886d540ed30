#include "qrn/common/framework/HeldInput.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/LastError.h"

namespace {

std::mutex budgetMutex;
uint64_t memoryTaken = 0;
uint64_t diskTaken = 0;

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

bool HeldInputBudget::roomOnDisk(int fd, uint64_t n, const char* where) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %s", where, e.c_str());
    return false;
  }
  const HeldInputLimits& l = limits();
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * unit;
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * unit;
  const uint64_t reserve = std::min<uint64_t>(total / 100 * l.diskReservePercent, l.diskReserveMax);
  if (avail >= n && avail - n >= reserve) return true;
  ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %llu bytes free, %llu are kept free for the host", where,
             static_cast<unsigned long long>(avail), static_cast<unsigned long long>(reserve));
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
  auto f = std::make_shared<HeldSpillFile>(fd, dir, takeDisk(0));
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
  if (!HeldInputBudget::roomOnDisk(fd_, len, dir_.c_str())) return false;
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

std::mutex peersMutex;
std::map<uint64_t, int> peersByAge;  // ticket id (rising with age) -> descriptor
uint64_t nextTicket = 1;
size_t boundOverride = 0;
std::chrono::steady_clock::time_point lastReport;
uint64_t evictedSinceReport = 0;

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

}  // namespace

size_t UnauthenticatedPeers::boundFor(uint64_t openFileLimit, uint64_t memoryBytes) {
  const uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(openFileLimit, 1), 1u << 20);
  const uint64_t reserve = std::max<uint64_t>(limit / 4, 64);
  const uint64_t usable = limit > reserve ? limit - reserve : 0;
  const uint64_t byDescriptors = usable / kDescriptorsEach;
  // The reactors are sized for the limit itself, capped or not.
  const uint64_t each = kFixedBytesEach + 2 * pollReactorBytes(openFileLimit);
  const uint64_t byMemory = memoryBytes / 8 / each;
  return static_cast<size_t>(std::max<uint64_t>(std::min(byDescriptors, byMemory), 16));
}

size_t UnauthenticatedPeers::bound() {
  std::lock_guard<std::mutex> g(peersMutex);
  return boundOverride ? boundOverride : computedBound();
}

void UnauthenticatedPeers::setBoundForTest(size_t n) {
  std::lock_guard<std::mutex> g(peersMutex);
  boundOverride = n;
}

size_t UnauthenticatedPeers::count() {
  std::lock_guard<std::mutex> g(peersMutex);
  return peersByAge.size();
}

UnauthenticatedPeers::Ticket::Ticket(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  const size_t limit = boundOverride ? boundOverride : computedBound();
  while (!peersByAge.empty() && peersByAge.size() >= limit) {
    // Shut down, not closed: the descriptor stays its session's until it leaves, so the
    // number cannot have gone to another connection meanwhile.
    auto oldest = peersByAge.begin();
    ::shutdown(oldest->second, SHUT_RDWR);
    peersByAge.erase(oldest);
    // Once a minute at most: a flood must not flood the log as well.
    ++evictedSinceReport;
    const auto now = std::chrono::steady_clock::now();
    if (lastReport == std::chrono::steady_clock::time_point() || now - lastReport >= std::chrono::minutes(1)) {
      ENGINE_LOG(QRNLOG_WARN, "%zu connections have not passed the challenge, closed the oldest (%llu since the last report)",
                 limit, static_cast<unsigned long long>(evictedSinceReport));
      lastReport = now;
      evictedSinceReport = 0;
    }
  }
  id_ = nextTicket++;
  peersByAge[id_] = fd;
}

void UnauthenticatedPeers::Ticket::leave() {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(peersMutex);
  peersByAge.erase(id_);
  id_ = 0;
}
