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
  // A connection has this long from its acceptance to pass the challenge (its handshake,
  // command and answer together), however it paces its bytes.
  unsigned deadlineSeconds = 15;
  // A body before the challenge keeps at least this pace on average once the deadline's
  // length has passed from its start (slower is closed), and never stalls for longer
  // than stallSeconds since its last block.
  uint64_t minBodyBytesPerSecond = 16384;
  // New connections from strangers: so many a second, with bursts up to twice as many,
  // from one address and from one prefix (a /16, or a /48 of IPv6). Past half a bucket
  // some are refused at random, more the emptier it gets.
  double newPerSecondPerAddress = 200;
  double newPerSecondPerPrefix = 1000;
};

// The process-wide limits and what is taken of them; tests lower the limits.
class HeldInputBudget {
 public:
  static HeldInputLimits& limits();
  static uint64_t memoryInUse();
  static uint64_t diskInUse();
  // Of the space above a file system's reserve, the quarters that connections before the
  // challenge may hold there together, and those from one address: a stranger leaves a
  // quarter or more for the appliance.
  static constexpr unsigned kHeldQuarters = 3;
  static constexpr unsigned kSourceQuarters = 2;
  static std::chrono::milliseconds stallLimit();
};

class HeldInputAccount;

// Bytes one connection put on one file system before the challenge (a spill file, or a
// file received in place), given back when it goes. Together such bytes stay within a
// share of the space above the file system's reserve, and those of one address within a
// smaller one, so that strangers parked there leave room for the appliance.
class HeldDiskShare {
 public:
  HeldDiskShare(int fd, std::string source);
  ~HeldDiskShare();
  HeldDiskShare(const HeldDiskShare&) = delete;
  HeldDiskShare& operator=(const HeldDiskShare&) = delete;
  // False (logged, nothing taken) when `n` more would pass the reserve or a share.
  bool take(uint64_t n, const char* where);

 private:
  int fd_;
  uint64_t dev_ = 0;
  bool known_ = false;
  std::string source_;
  uint64_t taken_ = 0;
};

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
  // The peer's address, for the share of one address.
  void setSource(const std::string& s) { source_ = s; }
  const std::string& source() const { return source_; }

 private:
  std::unique_ptr<Reservation> take(bool disk, uint64_t n);
  bool add(bool disk, uint64_t n, bool withinTotal = true);
  void give(bool disk, uint64_t n);

  uint64_t memory_ = 0;
  uint64_t disk_ = 0;
  std::string source_;
  std::weak_ptr<HeldSpillFile> spill_;
};

class HeldSpillFile {
 public:
  HeldSpillFile(int fd, std::string dir, std::unique_ptr<HeldInputAccount::Reservation> r, const std::string& source)
      : fd_(fd), dir_(std::move(dir)), reservation_(std::move(r)), share_(fd, source) {}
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
  HeldDiskShare share_;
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

// Connections that have not passed the challenge, from their acceptance on. Strangers
// (addresses that never passed) coming faster than a set rate are refused at the accept,
// before a thread or a handshake is spent on them. Each connection has one deadline from
// its acceptance, whatever state it is in; past it, it is shut down. A body before the
// challenge keeps a minimum pace instead while it comes; one served without the
// challenge (an upload) has the deadline's length again for each message it waits for.
// Past the bound, or past an address's share of it, a stranger is refused at once, and
// the oldest that has not yet sent its command, or is served without the challenge, of
// that address or of the address with the most, is shut down. An address with no
// connection yet may take the place of any of the biggest crowd's. An address whose
// peer passed the challenge (also before a restart: they are kept in a file) is bounded
// only by the bound itself, beside the strangers, takes a stranger's place when the
// house is full, and is never shut down for anyone. The bound is a quarter of the
// open-file limit kept free, divided by what such a connection may hold (its socket, two
// reactors and one spill file). It is also no more than an eighth of the host's memory
// holds of such connections. Refusals and closes are logged once a minute.
class UnauthenticatedPeers {
 public:
  static constexpr unsigned kDescriptorsEach = 8;
  // What one connection that passed its handshake holds besides its reactors: its
  // thread, TLS state and buffers.
  static constexpr uint64_t kFixedBytesEach = 256 << 10;
  static size_t bound();
  static size_t boundFor(uint64_t openFileLimit, uint64_t memoryBytes);
  // How many of them one address may have.
  static size_t perSourceBoundFor(size_t bound);
  // Also forgets the addresses that passed.
  static void setBoundForTest(size_t n, size_t perSource = 0);
  static size_t count();
  // From acceptance to the challenge passed.
  static std::chrono::milliseconds deadline();
  // Counts a connection from `source` (its address's text) at its acceptance, until a
  // Ticket that took it over leaves or goes; false (nothing counted, the oldest before
  // its command of that address, or of the address with the most, shut down) when its
  // address's share or the bound is taken.
  // `strangers`: peers must pass the challenge, so those of addresses that never did are
  // held to the rate as well.
  static bool admit(const std::string& source, bool strangers = true);
  // Gives back an admission no Ticket took over.
  static void release(const std::string& source);
  // The peer's address of a connected socket, as admit() takes it.
  static std::string addressOf(int fd);
  // Keeps the addresses that passed in `path` (root's alone), so that they are known
  // after a restart: those found there now are known from here on.
  static void keepKnownIn(const std::string& path);
  // At most so many, each forgotten this long after it last passed.
  static constexpr size_t kKnownSources = 64;
  static constexpr long kKnownSeconds = 30L * 24 * 3600;

  // Registers the connection on `fd` until leave(); the descriptor stays open until then.
  // Without the deadline (no challenge is asked) it only counts against the bounds.
  class Ticket : public IOHandler::BodyWatch {
   public:
    explicit Ticket(int fd, bool withDeadline = true, bool admitted = false);
    ~Ticket() override;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void leave();
    // Leaves as a connection whose peer passed the challenge: its address has places of
    // its own from now on.
    void passed();
    // Leaves as a connection closed before it passed: counted in the report, unless it
    // was served without a challenge.
    void leaveUnpassed();
    // The peer's command is in its challenge: never shut down for a newcomer.
    void challenging() { mark(true); }
    // The peer's request is served without a challenge: not held to a deadline while
    // the agent works on it.
    void unchallenged() { mark(false); }
    // A read of the next message begins: one served without the challenge has the
    // deadline's length for it again.
    void awaitingInput();
    // A body's bytes, held to the pace instead of the deadline while they come.
    void bodyBegins(uint64_t length) override;
    void bodyProgress(uint64_t n) override;
    void bodyEnds() override;
    // Shut down since (for a newcomer or at the deadline).
    bool dropped() const;
    const std::string& source() const { return source_; }
    // Whether its address passed the challenge before.
    bool fromKnownAddress() const;

   private:
    void mark(bool challenging);
    std::string source_;
    uint64_t id_ = 0;
    bool admitted_;  // holds the admission of its connection
    bool unpassed_ = false;
  };
};
