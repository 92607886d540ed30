#pragma once
// What a peer that has not passed the challenge can make the agent keep: message bodies
// held in memory, and files on disk (bodies spilled while the answer is awaited, or a
// file received straight into place). Bounded per connection and across connections.

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/common/framework/IOHandler.h"

struct HeldInputLimits {
  uint64_t memoryPerConnection = 64 * 1024;
  uint64_t memoryTotal = 16ull << 20;
  uint64_t diskPerConnection = 4ull << 30;
  uint64_t diskTotal = 8ull << 30;
};

// The process-wide limits and what is taken of them; tests lower the limits.
class HeldInputBudget {
 public:
  static HeldInputLimits& limits();
  static uint64_t memoryInUse();
  static uint64_t diskInUse();
};

// One connection's share; reservations give back what they took when they go.
class HeldInputAccount : public std::enable_shared_from_this<HeldInputAccount> {
 public:
  class Reservation {
   public:
    Reservation(std::shared_ptr<HeldInputAccount> a, bool disk, uint64_t n) : account_(std::move(a)), disk_(disk), n_(n) {}
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

   private:
    std::shared_ptr<HeldInputAccount> account_;
    bool disk_;
    uint64_t n_;
  };

  // Null when the connection's or the process's limit would be passed.
  std::unique_ptr<Reservation> takeMemory(uint64_t n) { return take(false, n); }
  std::unique_ptr<Reservation> takeDisk(uint64_t n) { return take(true, n); }

 private:
  std::unique_ptr<Reservation> take(bool disk, uint64_t n);
  void give(bool disk, uint64_t n);

  uint64_t memory_ = 0;
  uint64_t disk_ = 0;
};

// A held message body: in memory while it fits the account's memory share, otherwise in
// an unnamed file of `spillDir` (removed from the folder at once, so it goes with its
// descriptor, also when the process dies). Binary frames only announce their length.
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

  // A text line (no length announced) is accounted once read; false when it does not fit.
  bool settle();
  bool spilled() const { return fd_ >= 0; }
  bool startsWith(const std::string& prefix);
  // The body into `to`, in blocks; false when the file cannot be read back.
  bool copyTo(IOHandler::ReceiveBuffer& to);

 private:
  std::shared_ptr<HeldInputAccount> account_;
  std::string spillDir_;
  std::unique_ptr<HeldInputAccount::Reservation> reservation_;
  std::string text_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failed_ = false;
  bool announced_ = false;
};
