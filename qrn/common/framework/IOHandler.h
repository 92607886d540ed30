#pragma once

#include <ace/Time_Value.h>

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qrn/common/framework/KDR_SSL_SockStream.h"

uint64_t hton64(uint64_t v);
uint64_t ntoh64(uint64_t v);

// Message framing over a stream: binary frames (magic 4A C7 1F 10, component id,
// request id, 32-bit length or FFFFFFFF and a 64-bit length, body) or newline-ended
// text lines of at most 6,144 bytes. The framing is detected on receive.
class IOHandler {
 public:
  enum protocolType { TEXT = 0, BINARY = 1, UNKNOWN = 2 };

  static const unsigned char MAGIC[4];
  static const size_t MAX_TEXT_LINE = 6144;

  // Where a received body goes.
  class ReceiveBuffer {
   public:
    virtual ~ReceiveBuffer() = default;
    virtual void write(const void* data, size_t len) = 0;
    virtual uint64_t size() = 0;
    virtual void swap(std::string& s) = 0;
    virtual void clear() = 0;
    virtual std::string toString() = 0;
    // A binary frame's body length, before its body is read: false refuses the frame.
    virtual bool expect(uint64_t /*length*/) { return true; }
    // Whether a write was lost: the message then counts as not received.
    virtual bool failed() { return false; }
  };

  // Told of a binary body's bytes as they come, so that a peer not yet trusted can be
  // held to a pace.
  class BodyWatch {
   public:
    virtual ~BodyWatch() = default;
    virtual void bodyBegins(uint64_t length) = 0;
    virtual void bodyProgress(uint64_t n) = 0;
    virtual void bodyEnds() = 0;
  };

  class StringReceiveBuffer : public ReceiveBuffer {
   public:
    explicit StringReceiveBuffer(std::string& s) : s_(s) {}
    void write(const void* data, size_t len) override { s_.append(static_cast<const char*>(data), len); }
    uint64_t size() override { return s_.size(); }
    void swap(std::string& s) override { s_.swap(s); }
    void clear() override { s_.clear(); }
    std::string toString() override { return s_; }

   private:
    std::string& s_;
  };

  IOHandler();
  IOHandler(KDR_SSL_SockStream* in, KDR_SSL_SockStream* out);
  IOHandler(int in, int out);
  IOHandler(const IOHandler& other);
  IOHandler& operator=(const IOHandler&) = delete;
  virtual ~IOHandler();

  virtual void setMessageType(protocolType t) { messageType = t; }
  virtual protocolType getMessageType() { return messageType; }
  virtual size_t sendBytes(const void* buf, size_t n) const;
  virtual size_t recvBytes(void* buf, size_t n, ACE_Time_Value* timeout);
  virtual int sendMessage(const std::string& msg, const int* compId, const int* reqId) const;
  virtual int sendMessage(const char* buf, size_t len, const int* compId, const int* reqId) const;
  virtual int sendFile(ACE_HANDLE fd, off_t* offset, uint64_t size, const int* compId, const int* reqId);
  virtual int recvMessage(std::string& msg, int* compId, int* reqId, ACE_Time_Value* timeout);
  virtual int recvMessage(ReceiveBuffer& buffer, int* compId, int* reqId, ACE_Time_Value* timeout);
  virtual ACE_HANDLE getOutputHandle() const;
  virtual void configSslMode(bool on);
  virtual int sendHeader(uint64_t size, const int* compId, const int* reqId) const;

  // Largest body accepted by the next receives; 0: no limit. A larger binary frame is
  // refused before its body is read.
  void setMaxMessageSize(uint64_t max) { maxMessageSize_ = max; }
  // Longest silence within a receive, since the message last moved on; 0: only the
  // receive's own deadline.
  void setStallLimit(long long ms) { stallMs_ = ms; }
  void setBodyWatch(BodyWatch* w) { bodyWatch_ = w; }
  // Without a time-out of the caller's, the link time-out bounds each read rather than the
  // whole message (unless a stall limit is set).
  void setIdleBound(bool on) { idleBound_ = on; }
  // Bytes taken from the stream by the last recvMessage.
  uint64_t bytesConsumed() const { return consumed_; }
  int getLastComp() const { return lastComp; }
  int getLastReqId() const { return lastReqId; }

 private:
  // One read bounded by the receive's deadline; the result as recv_n gives it.
  ssize_t readSome(void* buf, size_t n, long long deadlineMs);

  KDR_SSL_SockStream* in_ = nullptr;
  KDR_SSL_SockStream* out_ = nullptr;
  protocolType messageType = UNKNOWN;
  int32_t lastComp = 0;
  int32_t lastReqId = 0;
  bool ssl_enabled_ = false;
  bool delete_sockets_ = false;
  uint64_t maxMessageSize_ = 0;
  uint64_t consumed_ = 0;
  long long stallMs_ = 0;
  bool idleBound_ = false;
  long long silenceMs_ = 0;  // this receive's bound on silence when no stall limit is set
  long long lastProgressMs_ = 0;
  BodyWatch* bodyWatch_ = nullptr;
};

// Receive target that writes the body to an open file.
class FileReceiveBuffer : public IOHandler::ReceiveBuffer {
 public:
  explicit FileReceiveBuffer(FILE* f) : f_(f) {}
  int descriptor() const { return f_ ? fileno(f_) : -1; }
  void write(const void* data, size_t len) override;
  // Bytes written to the file.
  uint64_t size() override { return count_; }
  // Bytes of the body received, whether or not they could all be written.
  uint64_t received() const { return received_; }
  void swap(std::string& s) override;
  void clear() override;
  std::string toString() override;

 private:
  FILE* f_;
  uint64_t count_ = 0;
  uint64_t received_ = 0;
};
