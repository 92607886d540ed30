#include "qrn/common/framework/HeldInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/framework/Messenger.h"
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

std::unique_ptr<HeldInputAccount::Reservation> HeldInputAccount::take(bool disk, uint64_t n) {
  const HeldInputLimits& l = HeldInputBudget::limits();
  std::lock_guard<std::mutex> g(budgetMutex);
  uint64_t& mine = disk ? disk_ : memory_;
  uint64_t& all = disk ? diskTaken : memoryTaken;
  const uint64_t perConnection = disk ? l.diskPerConnection : l.memoryPerConnection;
  const uint64_t total = disk ? l.diskTotal : l.memoryTotal;
  if (mine > perConnection || all > total || n > perConnection - mine || n > total - all) return nullptr;
  mine += n;
  all += n;
  return std::make_unique<Reservation>(shared_from_this(), disk, n);
}

void HeldInputAccount::give(bool disk, uint64_t n) {
  std::lock_guard<std::mutex> g(budgetMutex);
  (disk ? disk_ : memory_) -= n;
  (disk ? diskTaken : memoryTaken) -= n;
}

HeldInputAccount::Reservation::~Reservation() { account_->give(disk_, n_); }

HeldBody::HeldBody(std::shared_ptr<HeldInputAccount> account, std::string spillDir)
    : account_(std::move(account)), spillDir_(std::move(spillDir)) {}

HeldBody::~HeldBody() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldBody::expect(uint64_t length) {
  announced_ = true;
  reservation_ = account_->takeMemory(length);
  if (reservation_) {
    text_.reserve(static_cast<size_t>(length));
    return true;
  }
  reservation_ = account_->takeDisk(length);
  if (!reservation_) {
    ENGINE_LOG(QRNLOG_WARN, "Refusing a message of %llu bytes before the challenge: over what may be held",
               static_cast<unsigned long long>(length));
    return false;
  }
  if (spillDir_.empty()) {
    reservation_.reset();
    return false;
  }
  ::mkdir(spillDir_.c_str(), 0755);
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    unsigned char r[8];
    if (!fillRandom(r, sizeof r)) break;
    const std::string path = spillDir_ + "/.held-" + Hex::encode(r, sizeof r, true);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::unlink(path.c_str());
    else if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message of %llu bytes in %s: %s", static_cast<unsigned long long>(length),
               spillDir_.c_str(), e.c_str());
    reservation_.reset();
    return false;
  }
  return true;
}

void HeldBody::write(const void* data, size_t len) {
  if (failed_) return;
  if (fd_ < 0) {
    text_.append(static_cast<const char*>(data), len);
    size_ += len;
    return;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t w = ::write(fd_, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LastError e;
      ENGINE_LOG(QRNLOG_WARN, "Cannot hold a message in %s: %s", spillDir_.c_str(), e.c_str());
      failed_ = true;
      return;
    }
    p += w;
    len -= static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
}

bool HeldBody::settle() {
  if (announced_) return !failed_;
  reservation_ = account_->takeMemory(size_);
  return reservation_ != nullptr;
}

void HeldBody::swap(std::string& s) {
  clear();
  write(s.data(), s.size());
  s.clear();
}

void HeldBody::clear() {
  text_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  failed_ = false;
  announced_ = false;
  reservation_.reset();
}

bool HeldBody::startsWith(const std::string& prefix) {
  if (fd_ < 0) return text_.compare(0, prefix.size(), prefix) == 0;
  std::string head(prefix.size(), '\0');
  return ::pread(fd_, &head[0], head.size(), 0) == static_cast<ssize_t>(head.size()) && head == prefix;
}

bool HeldBody::copyTo(IOHandler::ReceiveBuffer& to) {
  if (fd_ < 0) {
    to.write(text_.data(), text_.size());
    return true;
  }
  std::vector<char> block(kBlock);
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size_) {
    const ssize_t r = ::pread(fd_, block.data(), block.size(), at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to.write(block.data(), static_cast<size_t>(r));
    at += r;
  }
  return true;
}
