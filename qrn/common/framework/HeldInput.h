#pragma once
// What a peer that has not passed the challenge can make the agent keep: message bodies
// held in memory, and bytes on disk (bodies spilled while the answer is awaited, or a
// file received straight into place), and connections. Bounded per connection, across
// connections and by the free space of the file system the bytes land on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "qrn/common/framework/IOHandler.h"

struct HeldInputLimits {
  uint64_t memoryPerConnection = 64 * 1024;
  uint64_t memoryTotal = 16ull << 20;
  uint64_t diskPerConnection = 4ull << 30;
  uint64_t diskTotal = 8ull << 30;
  // Held bytes never take their file system below this share of its size, or below the
  // fixed figure when that is smaller.
  unsigned diskReservePercent = 10;
  uint64_t diskReserveMax = 1ull << 30;
  // An unauthenticated peer that sends nothing for this long is closed.
  unsigned stallSeconds = 15;
};

// The process-wide limits and what is taken of them; tests lower the limits.
class HeldInputBudget {
 public:
  static HeldInputLimits& limits();
  static uint64_t memoryInUse();
  static uint64_t diskInUse();
  // Whether `n` more bytes may go to the file system of `fd` and leave its reserve free;
  // logs why not (`where` names the place).
  static bool roomOnDisk(int fd, uint64_t n, const char* where);
  static std::chrono::milliseconds stallLimit();
};

class HeldInputAccount;

// The one file a connection spills held bodies to: unnamed (removed from its folder at
// once, so it goes with its descriptor, also when the process dies), closed with the
// last body in it. The bytes written count against the disk share until then.
class HeldSpillFile;

// One connection's share; reservations give back what they took when they go. The
// budget counts bytes really held: a reservation starts empty and grows as they come.
class HeldInputAccount : public std::enable_shared_from_this<HeldInputAccount> {
 public:
  class Reservation {
   public:
    Reservation(std::shared_ptr<HeldInputAccount> a, bool disk, uint64_t n, bool withinTotal = true)
        : account_(std::move(a)), disk_(disk), withinTotal_(withinTotal), n_(n) {}
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // False (nothing taken) when `n` more would pass a limit.
    bool grow(uint64_t n);

   private:
    std::shared_ptr<HeldInputAccount> account_;
    bool disk_;
    bool withinTotal_;
    uint64_t n_;
  };

  // Null when the connection's or the process's limit would be passed.
  std::unique_ptr<Reservation> takeMemory(uint64_t n) { return take(false, n); }
  std::unique_ptr<Reservation> takeDisk(uint64_t n) { return take(true, n); }
  // A command that starts the challenge: counted, but refused only past the connection's
  // share, never for the total (held bodies then go to disk), so that strangers holding
  // the total cannot keep the appliance's command out.
  std::unique_ptr<Reservation> takeCommand(uint64_t n);
  // Messages this small (a challenge answer is under 100 bytes) are held the same way.
  static constexpr uint64_t kSmallMessage = 256;
  // Whether `n` more bytes fit the memory shares now.
  bool memoryFits(uint64_t n);
  // The connection's spill file in `dir`, opened on first use; null (logged) when it
  // cannot be made.
  std::shared_ptr<HeldSpillFile> spillFile(const std::string& dir);

 private:
  std::unique_ptr<Reservation> take(bool disk, uint64_t n);
  bool add(bool disk, uint64_t n, bool withinTotal = true);
  void give(bool disk, uint64_t n);

  uint64_t memory_ = 0;
  uint64_t disk_ = 0;
  std::weak_ptr<HeldSpillFile> spill_;
};

class HeldSpillFile {
 public:
  HeldSpillFile(int fd, std::string dir, std::unique_ptr<HeldInputAccount::Reservation> r)
      : fd_(fd), dir_(std::move(dir)), reservation_(std::move(r)) {}
  ~HeldSpillFile();
  HeldSpillFile(const HeldSpillFile&) = delete;
  HeldSpillFile& operator=(const HeldSpillFile&) = delete;
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }
  uint64_t end() const { return end_; }
  // Appends at the end; false (logged) past the share, the disk's reserve, or on a
  // write error.
  bool append(const void* data, size_t len);

 private:
  int fd_;
  std::string dir_;
  std::unique_ptr<HeldInputAccount::Reservation> reservation_;
  uint64_t end_ = 0;
};

// A held message body: in memory while it fits the account's memory share, otherwise in
// the connection's spill file in `spillDir`. Binary frames only announce their length.
class HeldBody : public IOHandler::ReceiveBuffer {
 public:
  HeldBody(std::shared_ptr<HeldInputAccount> account, std::string spillDir);
  ~HeldBody() override;

  bool expect(uint64_t length) override;
  void write(const void* data, size_t len) override;
  bool failed() override { return failed_; }
  uint64_t size() override { return size_; }
  void swap(std::string& s) override;
  void clear() override;
  std::string toString() override { return text_; }

  // Whether the body is complete and within the shares.
  bool settle() { return !failed_; }
  bool spilled() const { return toDisk_; }
  bool startsWith(const std::string& prefix);
  // The body into `to`, in blocks; false when the file cannot be read back.
  bool copyTo(IOHandler::ReceiveBuffer& to);

 private:
  std::shared_ptr<HeldInputAccount> account_;
  std::string spillDir_;
  std::unique_ptr<HeldInputAccount::Reservation> reservation_;
  std::string text_;
  std::shared_ptr<HeldSpillFile> file_;
  bool toDisk_ = false;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// Connections that have not passed the challenge, from their acceptance on. Past the
// bound, admitting one shuts the oldest down, so that descriptors stay for connections
// that passed (and a new peer, perhaps the appliance, still gets in). The bound is a
// quarter of the open-file limit kept free, divided by what such a connection may hold
// (its socket, two reactors and one spill file). It is also no more than an eighth of the
// host's memory holds of such connections: a session's two reactors grow with the
// open-file limit, so that a high limit would let strangers take the host's memory long
// before its descriptors.
class UnauthenticatedPeers {
 public:
  static constexpr unsigned kDescriptorsEach = 8;
  // What one connection that passed its handshake holds besides its reactors: its
  // thread, TLS state and buffers.
  static constexpr uint64_t kFixedBytesEach = 256 << 10;
  static size_t bound();
  static size_t boundFor(uint64_t openFileLimit, uint64_t memoryBytes);
  static void setBoundForTest(size_t n);
  static size_t count();

  // Registers the connection on `fd` until leave(); the descriptor stays open until then.
  class Ticket {
   public:
    explicit Ticket(int fd);
    ~Ticket() { leave(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void leave();

   private:
    uint64_t id_ = 0;
  };
};
