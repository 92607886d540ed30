/*
 * Frames messages over a pair of streams: it sends binary frames or bare text and works out on
 * receive which of the two the peer speaks. Sends put the header out first through sendHeader,
 * then the body through sendBytes or, for files, sendfile. Receives pull their bytes through
 * readSome, which turns the deadline and the silence limit into a time-out for one read. The
 * detected type and the last ids stay between calls, so a reply sent without ids carries those of
 * the last binary frame. A receive that fails midway leaves the stream inside a message, as
 * nothing here skips ahead to the next one.
 */
#include "qrn/common/framework/IOHandler.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

constexpr size_t kScratchBlock = 65536;
constexpr uint64_t kFileChunk = 268435456ULL;  // 256 MiB
constexpr uint32_t kLength64 = 0xFFFFFFFFU;

// A steady clock, so setting the system time neither shortens nor extends a running deadline.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The link time-out bounds one whole receive (and the retries of a send).
int linkTimeoutSecs() { return static_cast<int>(KDR_SSL_SockStream::linkIoTimeout().count()); }

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Looks at errno, so it has to be called straight after the read, before anything else can change
// it.
bool peerGone(ssize_t r) { return r == 0 || (r < 0 && errno == ECONNRESET); }

}  // namespace

uint64_t hton64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

uint64_t ntoh64(uint64_t v) { return hton64(v); }

const unsigned char IOHandler::MAGIC[4] = {0x4A, 0xC7, 0x1F, 0x10};

IOHandler::IOHandler() = default;

IOHandler::IOHandler(KDR_SSL_SockStream* in, KDR_SSL_SockStream* out) : in_(in), out_(out) {}

IOHandler::IOHandler(int in, int out)
    : in_(new KDR_SSL_SockStream(in)), out_(new KDR_SSL_SockStream(out)), delete_sockets_(true) {}

// The copy wraps the same descriptors in stream objects of its own, which it deletes itself. Stall
// limit, idle bound and body watch are not taken over: they start at their defaults.
IOHandler::IOHandler(const IOHandler& other)
    : messageType(other.messageType),
      lastComp(other.lastComp),
      lastReqId(other.lastReqId),
      ssl_enabled_(other.ssl_enabled_),
      delete_sockets_(true),
      maxMessageSize_(other.maxMessageSize_) {
  if (other.in_) in_ = new KDR_SSL_SockStream(other.in_->get_handle());
  if (other.out_) out_ = new KDR_SSL_SockStream(other.out_->get_handle());
}

IOHandler::~IOHandler() {
  if (delete_sockets_) {
    delete in_;
    // One stream may serve both directions; without this test it would be deleted twice.
    if (out_ != in_) delete out_;
  }
}

ACE_HANDLE IOHandler::getOutputHandle() const { return out_ ? out_->get_handle() : ACE_INVALID_HANDLE; }

void IOHandler::configSslMode(bool on) {
  ssl_enabled_ = on;
  if (in_) in_->configSslMode(on);
  if (out_) out_->configSslMode(on);
}

// Returns the bytes sent. A missing stream or a negative send_n result turns into a huge size_t,
// so callers compare with the length they asked for, which catches short and failed sends alike.
size_t IOHandler::sendBytes(const void* buf, size_t n) const {
  if (!out_) {
    errno = EBADF;
    return static_cast<size_t>(-1);
  }
  // Standard output bypasses the stream object. A short write goes on from where it stopped; an
  // error ends the loop with the count reached so far.
  if (out_->get_handle() == 1) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(1, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    fflush(stdout);
    return done;
  }
  return static_cast<size_t>(out_->send_n(buf, n));
}

// Gives one read the smaller of two allowances. With the deadline 60 s away, a stall limit of 5000
// ms and the last progress 2000 ms ago, the read gets 3000 ms. A spent allowance fails with ETIME
// without touching the stream.
ssize_t IOHandler::readSome(void* buf, size_t n, long long deadlineMs) {
  long long left = deadlineMs - nowMs();
  if (left <= 0) {
    errno = ETIME;
    return -1;
  }
  // An explicit stall limit wins over the silence bound that recvMessage derives from the link
  // time-out.
  const long long stallMs = stallMs_ > 0 ? stallMs_ : silenceMs_;
  if (stallMs > 0) {
    const long long stall = lastProgressMs_ + stallMs - nowMs();
    if (stall <= 0) {
      errno = ETIME;
      return -1;
    }
    left = std::min(left, stall);
  }
  ACE_Time_Value tv;
  tv.msec(static_cast<long>(left));
  ssize_t r = static_cast<ssize_t>(recvBytes(buf, n, &tv));
  if (r > 0) {
    consumed_ += static_cast<uint64_t>(r);
    lastProgressMs_ = nowMs();
  }
  return r;
}

size_t IOHandler::recvBytes(void* buf, size_t n, ACE_Time_Value* timeout) {
  if (!in_) {
    errno = EBADF;
    return static_cast<size_t>(-1);
  }
  return static_cast<size_t>(in_->recv_n(buf, n, timeout));
}

// Only TEXT leaves out the header; while the type is still UNKNOWN a binary one goes out. Null ids
// fall back to the last ones received, or 0 before any frame came.
int IOHandler::sendHeader(uint64_t size, const int* compId, const int* reqId) const {
  if (messageType == TEXT) return 0;
  unsigned char h[24];
  memcpy(h, MAGIC, 4);
  put32(h + 4, static_cast<uint32_t>(compId ? *compId : lastComp));
  put32(h + 8, static_cast<uint32_t>(reqId ? *reqId : lastReqId));
  size_t hlen = 16;
  // A body of exactly 4,294,967,295 bytes also needs the long form, since its short length would
  // read as the marker.
  if (size >= kLength64) {
    put32(h + 12, kLength64);
    put32(h + 16, static_cast<uint32_t>(size >> 32));
    put32(h + 20, static_cast<uint32_t>(size));
    hlen = 24;
  } else {
    put32(h + 12, static_cast<uint32_t>(size));
  }
  return sendBytes(h, hlen) == hlen ? 0 : -1;
}

int IOHandler::sendMessage(const std::string& msg, const int* compId, const int* reqId) const {
  return sendMessage(msg.data(), msg.size(), compId, reqId);
}

int IOHandler::sendMessage(const char* buf, size_t len, const int* compId, const int* reqId) const {
  if (sendHeader(len, compId, reqId) != 0) return -1;
  // An empty message is just its header, and in TEXT mode nothing at all.
  if (len == 0) return 0;
  return sendBytes(buf, len) == len ? 0 : -1;
}

// Sends the header, then the file in chunks; a 600 MiB file takes at least three calls (256, 256
// and 88 MiB). The position advances through pos, so a caller that passes offset can see how far a
// failed send got.
int IOHandler::sendFile(ACE_HANDLE fd, off_t* offset, uint64_t size, const int* compId, const int* reqId) {
  if (sendHeader(size, compId, reqId) != 0) return -1;
  if (size == 0) return 0;
  if (!out_) return -1;
  off_t local = 0;
  off_t* pos = offset ? offset : &local;
  uint64_t remaining = size;
  long long deadline = 0;
  while (remaining > 0) {
    size_t chunk = static_cast<size_t>(std::min(remaining, kFileChunk));
    ssize_t r;
    if (out_->inSslMode()) {
      r = out_->sendFile(fd, pos, chunk);
    } else {
      r = ::sendfile(out_->get_handle(), fd, pos, chunk);
      if (r == 0) {
        errno = ENODATA;  // the file ended early: nothing to wait for
        return -1;
      }
    }
    if (r > 0) {
      remaining -= static_cast<uint64_t>(r);
      // Progress ends the waiting period: the next EAGAIN starts a fresh deadline, so the limit
      // applies to each stall and not to the whole file.
      deadline = 0;
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) {
      // Waiting for a slow peer is bounded by the link time-out.
      if (deadline == 0) deadline = nowMs() + 1000LL * linkTimeoutSecs();
      if (nowMs() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    return -1;
  }
  if (out_->get_handle() == 1) fflush(stdout);
  return 0;
}

int IOHandler::recvMessage(std::string& msg, int* compId, int* reqId, ACE_Time_Value* timeout) {
  msg.clear();
  StringReceiveBuffer b(msg);
  return recvMessage(b, compId, reqId, timeout);
}

int IOHandler::recvMessage(ReceiveBuffer& buffer, int* compId, int* reqId, ACE_Time_Value* timeout) {
  consumed_ = 0;
  lastProgressMs_ = nowMs();
  long long deadline;
  silenceMs_ = 0;
  if (!timeout) {
    int secs = linkTimeoutSecs();
    ENGINE_LOG(QRNLOG_DEBUG, "IOHandler::recvMessage no timeout specified, using default timeout of %d", secs);
    // With the deadline at its maximum, silenceMs_ is what ends the receive. It is at least 1000
    // ms, so readSome always cuts the huge remainder down before converting it to a time value.
    if (idleBound_ && stallMs_ == 0) {
      // A file's body over a slow link keeps coming for longer than the link time-out:
      // that bounds the silence instead.
      silenceMs_ = 1000LL * std::max(1, secs);
      deadline = std::numeric_limits<long long>::max();
    } else {
      deadline = nowMs() + 1000LL * secs;
    }
  } else {
    // A zero time-out becomes 1 ms, as a deadline already reached would fail before the first
    // read.
    deadline = nowMs() + std::max<long long>(1, static_cast<long long>(timeout->msec()));
  }
  auto report = [&]() {
    if (compId) *compId = lastComp;
    if (reqId) *reqId = lastReqId;
  };

  unsigned char hdr[24];
  size_t have = 0;
  if (messageType == UNKNOWN) {
    // Detection reads single bytes because a text line can be shorter than the magic: for "ok\n",
    // a four-byte read would wait for, or swallow, a byte of the next message.
    while (have < 4) {
      ssize_t r = readSome(hdr + have, 1, deadline);
      if (r == 0 || (r < 0 && (errno == ECONNRESET || errno == ENOTCONN))) return -2;
      if (r != 1) return -1;
      ++have;
      if (hdr[have - 1] == '\n') {
        messageType = TEXT;
        buffer.write(hdr, have);
        report();
        return 0;
      }
    }
    if (memcmp(hdr, MAGIC, 4) == 0) {
      messageType = BINARY;
    } else {
      messageType = TEXT;
      // These four bytes are the start of the text line, so they go to the buffer before the loop
      // below reads the rest.
      buffer.write(hdr, 4);
    }
  }

  if (messageType == BINARY) {
    // The first frame already has its magic (have is 4) and needs 12 more bytes; later frames
    // start at 0 and read all 16.
    ssize_t r = readSome(hdr + have, 16 - have, deadline);
    if (peerGone(r)) return -2;
    if (r != static_cast<ssize_t>(16 - have)) return -1;
    // Matters from the second frame on: a mismatch means the stream is no longer at a frame
    // boundary.
    if (memcmp(hdr, MAGIC, 4) != 0) {
      std::string text(reinterpret_cast<const char*>(hdr), 16);
      ENGINE_LOG(QRNLOG_WARN, "Error, bad header in binary mode %02x %02x %02x %02x %s\n", hdr[0], hdr[1],
                        hdr[2], hdr[3], text.c_str());
      return -1;
    }
    // Stored before the body arrives, so a receive that fails later has already changed them. The
    // caller's compId and reqId are written only on success.
    lastComp = static_cast<int32_t>(get32(hdr + 4));
    lastReqId = static_cast<int32_t>(get32(hdr + 8));
    uint64_t len = get32(hdr + 12);
    // A 5 GiB body has the marker here, then high word 1 and low word 0x40000000.
    if (len == kLength64) {
      r = readSome(hdr + 16, 8, deadline);
      if (peerGone(r)) return -2;
      if (r != 8) return -1;
      len = (uint64_t(get32(hdr + 16)) << 32) | get32(hdr + 20);
    }
    if (maxMessageSize_ != 0 && len > maxMessageSize_) {
      ENGINE_LOG(QRNLOG_WARN, "IOHandler::recvMessage refusing a message of %llu bytes (limit %llu)",
                        static_cast<unsigned long long>(len), static_cast<unsigned long long>(maxMessageSize_));
      return -1;
    }
    if (!buffer.expect(len)) return -1;
    std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(len, kScratchBlock)));
    uint64_t remaining = len;
    // The destructor pairs each bodyBegins with one bodyEnds on whichever return is taken. Empty
    // bodies are not announced.
    struct Watching {
      BodyWatch* w;
      ~Watching() {
        if (w) w->bodyEnds();
      }
    } watching{len > 0 ? bodyWatch_ : nullptr};
    if (watching.w) watching.w->bodyBegins(len);
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kScratchBlock));
      r = readSome(block.data(), want, deadline);
      if (peerGone(r)) return -2;
      // A block cut short by a time-out fails the receive, and its partial bytes never reach the
      // buffer.
      if (r != static_cast<ssize_t>(want)) return -1;
      if (watching.w) watching.w->bodyProgress(want);
      buffer.write(block.data(), want);
      // A body that cannot be kept is not read on to its end.
      if (buffer.failed()) return -1;
      remaining -= want;
    }
    if (buffer.failed()) return -1;
    report();
    return 0;
  }

  // Text line, byte by byte so that nothing of the next message is consumed.
  for (;;) {
    char c;
    ssize_t r = readSome(&c, 1, deadline);
    if (r != 1) return -1;
    buffer.write(&c, 1);
    if (c == '\n') {
      report();
      return 0;
    }
    // Tested after the newline, on the buffer's own size: starting from an empty buffer, a 6,145th
    // byte that is not a newline ends the receive with -3.
    if (buffer.size() > MAX_TEXT_LINE) {
      ENGINE_LOG(QRNLOG_WARN,
                        "Error, garbage message in TEXT mode. Message is larger than %d bytes, DOS attack?",
                        static_cast<int>(MAX_TEXT_LINE));
      return -3;
    }
  }
}

// received_ counts what arrived, count_ what fwrite accepted; a difference between the two shows
// that bytes were lost.
void FileReceiveBuffer::write(const void* data, size_t len) {
  received_ += len;
  if (!f_) return;
  count_ += fwrite(data, 1, len, f_);
}

// Works one way only: the string's bytes go to the file and s comes back empty.
void FileReceiveBuffer::swap(std::string& s) {
  write(s.data(), s.size());
  s.clear();
}

// Position and count go back together, so the next body is written from the start of the file.
void FileReceiveBuffer::clear() {
  received_ = 0;
  if (!f_) return;
  rewind(f_);
  count_ = 0;
}

std::string FileReceiveBuffer::toString() { return "<wrote " + std::to_string(count_) + " bytes to a file>"; }
