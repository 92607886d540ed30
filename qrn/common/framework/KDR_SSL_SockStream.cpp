/*
 * Carries a connection's bytes either straight over the socket or through an OpenSSL session on
 * the same descriptor, as ssl_mode_ says. In SSL mode setupSslSession must succeed first: it
 * creates ssl_, attaches the descriptor and runs a handshake with a deadline. The looping reads
 * and writes leave a failed call to retrySslOp, which stores the cause in ssl_error_ and errno_
 * and decides whether to call again. Timed reads share deadline_ms_ with it, so that its short
 * waits end in time. close, closeForce and abandon end the session, from an orderly shutdown down
 * to merely letting go.
 */
#include "qrn/common/framework/KDR_SSL_SockStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// Uses the steady clock, so a change of the system time neither shortens nor stretches a running
// deadline. Only differences between two values mean anything.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Drops fractions of a millisecond: 1 s and 2500 us give 1002, and a time-out below 1 ms gives 0.
long long toMs(const ACE_Time_Value& tv) {
  return static_cast<long long>(tv.sec()) * 1000 + tv.usec() / 1000;
}

// Waits until the descriptor is readable (or writable); false on time-out or error.
bool waitFd(ACE_HANDLE fd, bool forWrite, long long timeoutMs) {
  struct pollfd p;
  p.fd = fd;
  p.events = forWrite ? POLLOUT : POLLIN;
  p.revents = 0;
  for (;;) {
    long long start = nowMs();
    // Clamped to 0..2^30 ms (about 12 days) before the cast: a negative value would make poll wait
    // for ever, and a very large one would not fit an int.
    int n = ::poll(&p, 1, static_cast<int>(std::max(0LL, std::min(timeoutMs, 1LL << 30))));
    // An error or hang-up event also ends up here; the read or write that follows reports it.
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIME;
      return false;
    }
    if (errno != EINTR) return false;
    // A signal does not restart the whole wait: 1000 ms interrupted after 300 ms goes on with 700
    // ms.
    timeoutMs -= nowMs() - start;
    if (timeoutMs <= 0) {
      errno = ETIME;
      return false;
    }
  }
}

std::string getPeerName(ACE_HANDLE h) {
  if (h == ACE_INVALID_HANDLE) return "<invalid socket>";
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "<unknown IP>";
  char host[256];
  // The address, never a name: a reverse lookup waits on the resolver (seconds when it
  // does not answer), and this runs on every close, the acceptor's refusals too.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
    return "<failed to look up name>";
  return host;
}

// Judges by the address the socket is really connected to. The whole 127 network counts as
// loopback for IPv4, not just one address.
bool peerIsLoopback(ACE_HANDLE h) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (h == ACE_INVALID_HANDLE || ::getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    // An IPv4-mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the same first
    // octet as tested above. An IPv6 socket reports an IPv4 peer in this form.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// Turns whatever the lookup throws into the fallback, so that a send does not fail because the
// setting could not be read.
template <class T>
T configNumber(ConnectorConfig::ConfigParam p, T fallback) {
  try {
    return config().get<T>(p);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::chrono::seconds KDR_SSL_SockStream::linkIoTimeout() {
  return std::chrono::seconds(config().number(ConnectorConfig::SSL_IO_TIMEOUT));
}

KDR_SSL_SockStream::KDR_SSL_SockStream() = default;

KDR_SSL_SockStream::KDR_SSL_SockStream(ACE_HANDLE h) { set_handle(h); }

// Does not free ssl_: the owner ends the stream with close, closeForce or abandon before it goes
// away.
KDR_SSL_SockStream::~KDR_SSL_SockStream() = default;

// Starts the budget of a new operation: n repeats for errors other than WANT_READ and WANT_WRITE,
// a new start time for the slow I/O warning, and a zero count of short waits.
void KDR_SSL_SockStream::setSslOpRetries(int n) {
  op_retries_ = n;
  io_timer_ = ::time(nullptr);
  io_retry_ctr_ = 0;
}

// A call with false saves the earlier flags in flags_; a call with true clears O_NONBLOCK only if
// the saved flags lacked it, so a descriptor that was non-blocking from the start stays so. The
// calls belong in pairs: a second false in a row would save the non-blocking state as the original
// one. The result is true even if the flags cannot be read.
bool KDR_SSL_SockStream::setIoBlockingMode(bool block) {
  ACE_HANDLE h = get_handle();
  int fl = ::fcntl(h, F_GETFL, 0);
  if (fl < 0) return true;
  if (!block) {
    flags_ = fl;
    ::fcntl(h, F_SETFL, fl | O_NONBLOCK);
  } else if (!(flags_ & O_NONBLOCK)) {
    ::fcntl(h, F_SETFL, fl & ~O_NONBLOCK);
  }
  return true;
}

bool KDR_SSL_SockStream::hasPendingInput() const {
  return ssl_mode_ && ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

std::vector<X509*> KDR_SSL_SockStream::peerChain() const {
  std::vector<X509*> chain;
  if (!ssl_mode_ || ssl_ == nullptr) return chain;
  // The get1 call returns a reference of our own, which passes to the caller with the vector.
  X509* leaf = SSL_get1_peer_certificate(ssl_);
  if (!leaf) return chain;
  chain.push_back(leaf);
  // On the accepting side the chain the peer sent does not hold its own certificate.
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      // On the connecting side the sent chain does include the leaf, which must not be listed
      // twice.
      if (!c || X509_cmp(c, leaf) == 0) continue;
      // The stack only lends its entries. Without an extra reference the caller's X509_free would
      // take away the one the session still holds.
      X509_up_ref(c);
      chain.push_back(c);
    }
  }
  return chain;
}

// OpenSSL keeps errors in a queue per thread, and SSL_get_error looks at it. An entry left behind
// could make a later call look failed, even on another connection served by the same thread, so
// the queue is emptied even when nothing is logged.
void KDR_SSL_SockStream::clearSslErrorQueue(bool logErrors) {
  unsigned long e;
  int i = 0;
  char buf[2048];
  while ((e = ERR_get_error()) != 0) {
    if (logErrors) {
      ERR_error_string_n(e, buf, sizeof(buf));
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Sock: Error[%d]: %s\n", i, buf);
    }
    ++i;
  }
}

// Called after a result of 0 or less; true means call again with the same arguments. WANT_READ and
// WANT_WRITE wait for the socket and cost no retry, while other errors use up op_retries_. The
// cause stays in ssl_error_ and errno_ for recv_i, send_n and logSslError, because the error queue
// is emptied here.
bool KDR_SSL_SockStream::retrySslOp(int status, const char* opName) {
  // Saved first, since the calls below may change errno; SSL_get_error in turn must run before the
  // queue is cleared.
  errno_ = errno;
  ssl_error_ = SSL_get_error(ssl_, status);
  if (ssl_error_ == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The peer dropped the connection without a TLS close: end of stream, as a read of 0.
    ssl_error_ = SSL_ERROR_SYSCALL;
    errno_ = 0;
  }
  clearSslErrorQueue(true);
  if (ssl_error_ == SSL_ERROR_NONE) return false;
  time_t elapsed = ::time(nullptr) - io_timer_;
  // This only warns: passing io_timeout_ does not end the operation at this point.
  if (elapsed >= io_timeout_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "SSL Sock: %s I/O taking too long to host %s (%d seconds total, %d seconds timeout, status %d, SSL error %d)",
            opName, getPeerName(get_handle()).c_str(), static_cast<int>(elapsed), io_timeout_, status, ssl_error_);
  }
  if (ssl_error_ == SSL_ERROR_WANT_READ || ssl_error_ == SSL_ERROR_WANT_WRITE) {
    const int64_t taken = io_retry_ctr_++;
    // Allows about 1000 waits for each second of the time-out: with 600 s, some 600000 waits of up
    // to 1 ms, or roughly ten minutes on a silent socket.
    if (taken > static_cast<int64_t>(io_timeout_) * 1000) return false;
    long long wait = 1;
    if (deadline_ms_ != 0) {
      long long left = deadline_ms_ - nowMs();
      // Leaves ssl_error_ at WANT_READ or WANT_WRITE, which recv_i then reports as ETIME.
      if (left <= 0) return false;
      wait = std::min(wait, left);
    }
    // Waits at most one millisecond, but wakes as soon as the socket is ready.
    waitFd(get_handle(), ssl_error_ == SSL_ERROR_WANT_WRITE, wait);
    errno = errno_;
    return true;
  }
  // With a budget of 3 the operation runs at most four times: the first call and three repeats.
  if (op_retries_ < 1) return false;
  --op_retries_;
  errno = errno_;
  return true;
}

// Works from ssl_error_ as the last retrySslOp left it, because the queue has been emptied by
// then. err matters only for SSL_ERROR_SYSCALL, where 0 stands for a plain end of stream and is
// not logged.
void KDR_SSL_SockStream::logSslError(int err, const char* err_str) {
  if (!ssl_) return;
  switch (ssl_error_) {
    case SSL_ERROR_NONE:
      return;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
              "FIXME: SSL SockStream: %s - Nonblocking read not implemented.\n", err_str);
      return;
    case SSL_ERROR_SYSCALL:
      if (err == 0) return;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: %s - Syscall error.\n", err_str);
      return;
    case SSL_ERROR_ZERO_RETURN:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: %s - socket closed on remote side.\n", err_str);
      break;
    default:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: %s - Unknown Error receiving (%d).\n", err_str,
              ssl_error_);
      break;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Sock: %s - got %d from SSL layer.\n", err_str, ssl_error_);
  clearSslErrorQueue(true);
}

void KDR_SSL_SockStream::logPeerCert(X509* cert) {
  char subject[1023];
  char issuer[1023];
  // Given a buffer, X509_NAME_oneline writes into it, cut to its size, and allocates nothing, so
  // there is nothing to free.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Sock: certificate details: \n");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "    Subject: %s\n", subject);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "    Issuer: %s\n", issuer);
}

// Compares the certificates themselves, not their names or issuers. A missing context or host
// certificate counts as no match, so a pinned connection then fails.
bool KDR_SSL_SockStream::peerIsOwnCertificate(X509* peer) {
  auto ctx = SSL_CONTEXT();
  X509* own = ctx ? ctx->getHostCert() : nullptr;
  return own != nullptr && peer != nullptr && X509_cmp(own, peer) == 0;
}

// Returns 0 in plain mode, for a session already set up, or after a handshake in which the peer
// showed an acceptable certificate; otherwise 1. The do-while runs once and serves as a common
// exit: a break leaves result at 1 and goes on to the failure branch below. That branch closes
// nothing: the descriptor and ssl_ stay for the caller to end with close or closeForce.
int KDR_SSL_SockStream::setupSslSession(SetupType type) {
  ACE_HANDLE fd = get_handle();
  if (!ssl_mode_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: SSL Sock: Operating in plain-text mode. NOT setting up SSL session for fd %d.\n",
            "setupSslSession", static_cast<int>(fd));
    return 0;
  }
  if (ssl_init_ && ssl_) return 0;

  int result = 1;
  int status = -1;
  // Read anew for each session, so a changed setting applies from the next handshake on; until
  // then the member's default holds.
  io_timeout_ = static_cast<int>(linkIoTimeout().count());
  // Held until the set-up ends, since sctx is a bare pointer taken from it.
  std::shared_ptr<KDR_SSL_Context> ctx = SSL_CONTEXT();
  SSL_CTX* sctx = ctx ? ctx->getSslCtx() : nullptr;
  // Outgoing connections to this host talk to the agent itself: the peer must show our
  // own certificate, whatever the trust store holds.
  bool pinOwn = type == SetupConnect && peerIsLoopback(fd);
  do {
    if (!sctx) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: could not setup new SSL context.\n");
      break;
    }
    if (!ssl_) ssl_ = SSL_new(sctx);
    if (!ssl_) {
      clearSslErrorQueue(true);
      ssl_init_ = false;
      break;
    }
    if (SSL_set_fd(ssl_, fd) != 1) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: could not attach to socket (0x%0x).\n",
              static_cast<unsigned>(fd));
      logSslError(0, "use socket with SSL");
      break;
    }
    bool verify = false;
    if (ctx->loadTrustedCerts(verify, ssl_) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SSL Sock: Failed to load trusted certificates!\n");
      break;
    }
    auto* data = new KDR_SSL_Data;
    // Pinning replaces the chain check. The two belong together: what is switched off here is made
    // up for by peerIsOwnCertificate after the handshake.
    data->verify_certs = pinOwn ? false : verify;
    // On success the session holds the pointer; it is ours to delete only when this call fails.
    if (SSL_set_ex_data(ssl_, ctx->getSSLDataIdx(), data) != 1) {
      delete data;
      break;
    }
    setSslOpRetries(0);

    // Both sides wait for the peer a bounded time: a peer that stops mid-handshake
    // must not hold the connection's thread, and one that dribbles its bytes must not
    // either, so the whole handshake has one deadline as well.
    long long waitMs = static_cast<long long>(io_timeout_ / 3) * 1000;
    // One wait lasts a third of the time-out but at least a second: 600 s gives 200 s, while 2 s
    // gives 0 by integer division and is raised to 1 s.
    if (waitMs < 1000) waitMs = 1000;
    const long long handshakeEnd = nowMs() + static_cast<long long>(io_timeout_) * 1000;
    bool accept = type == SetupAccept;
    int savedFlags = ::fcntl(fd, F_GETFL, 0);
    io_retry_ctr_ = 0;
    setIoBlockingMode(false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
            accept ? "SSL_Socket: Waiting for handshake..." : "SSL Sock: Attempting SSL handshake...");
    bool wantWrite = false;
    bool first = true;
    for (;;) {
      // The client speaks first in TLS. The accepting side therefore waits before its first call,
      // while the connecting side must call SSL_connect once to send its hello before there is an
      // answer to wait for.
      if (accept || !first) {
        const long long left = handshakeEnd - nowMs();
        if (left <= 0 || !waitFd(fd, wantWrite, std::min(waitMs, left))) {
          if (nowMs() >= handshakeEnd)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "SSL Sock: handshake with host %s not done within %d seconds, giving up",
                    getPeerName(fd).c_str(), io_timeout_);
          status = -1;
          break;
        }
        if (accept) flags_ = ::fcntl(fd, F_GETFL, 0);
      }
      first = false;
      status = accept ? SSL_accept(ssl_) : SSL_connect(ssl_);
      if (status == 1) break;
      int e = SSL_get_error(ssl_, status);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // The next wait must be for the direction OpenSSL asked for; the other one could stall
        // until the time-out, or return at once again and again.
        wantWrite = e == SSL_ERROR_WANT_WRITE;
        if (io_retry_ctr_++ > static_cast<int64_t>(io_timeout_) * 1000) break;
        continue;
      }
      // Called for its side effects: it logs the cause and keeps it in ssl_error_ for logSslError.
      // The result is ignored, as a failed handshake is not repeated.
      retrySslOp(status, accept ? "accept" : "connect");
      break;
    }
    if (accept) {
      setIoBlockingMode(true);
    } else if (savedFlags >= 0) {
      ::fcntl(fd, F_SETFL, savedFlags);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: Handshake return value: %d", "setupSslSession", status);
    if (status != 1) break;
    // A handshake can complete without a certificate from the peer. Such a session is refused, on
    // the accepting side too.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (!peer) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: Failed to get peer certificate!\n");
      break;
    }
    logPeerCert(peer);
    bool pinned = !pinOwn || peerIsOwnCertificate(peer);
    X509_free(peer);
    if (!pinned) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "SSL Sock: the local peer did not present the agent's own certificate\n");
      break;
    }
    result = 0;
  } while (false);

  if (result == 0) {
    ssl_init_ = true;
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: Error (%d) setting up SSL session (sock: 0x%0x).\n",
            result, static_cast<unsigned>(fd));
    logSslError(status, "SSL handshake");
    // logSslError returns early for several causes without emptying the queue, so it is done here
    // for all of them.
    clearSslErrorQueue(true);
    ssl_init_ = false;
  }
  return result;
}

// Decides by ssl_, not by ssl_mode_. With a session the text is like
// "TLSv1.3/TLS_AES_128_GCM_SHA256".
std::string KDR_SSL_SockStream::getConnectionDetails() const {
  if (get_handle() == ACE_INVALID_HANDLE) return "<not connected>";
  if (ssl_) return std::string(SSL_get_version(ssl_)) + "/" + SSL_get_cipher_name(ssl_);
  return "plain text";
}

// Exchanges the TLS state but not the descriptors: each session stays attached to its former
// descriptor until updateSSLFD runs on its new stream, once that stream's handle is in place.
void KDR_SSL_SockStream::swapSSLContext(KDR_SSL_SockStream& other) {
  std::swap(ssl_, other.ssl_);
  std::swap(ssl_init_, other.ssl_init_);
  std::swap(ssl_mode_, other.ssl_mode_);
}

// Attaches the session to the stream's present handle. Without a finished set-up there is nothing
// to attach, which counts as success.
int KDR_SSL_SockStream::updateSSLFD() {
  if (!ssl_init_ || !ssl_) return 0;
  if (SSL_set_fd(ssl_, get_handle()) != 1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: failed setting SSL fd %d\n",
            static_cast<int>(get_handle()));
    logSslError(0, "use socket with SSL");
    return -1;
  }
  return 0;
}

// Fills the whole buffer. SSL_read returns at most one TLS record, 16384 bytes, so 40000 bytes
// take at least three rounds (16384 + 16384 + 7232), each with its own retry budget. The result is
// num, or the 0 or negative value of the call that failed, never a partial count.
int KDR_SSL_SockStream::WRAP_SSL_read(void* buf, int num) {
  char* p = static_cast<char*>(buf);
  int total = 0;
  while (total < num) {
    setSslOpRetries(3);
    int r;
    do {
      r = SSL_read(ssl_, p + total, num - total);
    } while (r <= 0 && retrySslOp(r, "read"));
    if (r <= 0) return r;
    total += r;
  }
  return total;
}

// With a time-out, returns len once the buffer is full, 0 if the peer closes earlier, and -1 on
// time-out or error. In each case bt, if given, tells how many bytes arrived.
ssize_t KDR_SSL_SockStream::plainRecvN(void* buf, size_t len, const ACE_Time_Value* timeout, size_t* bt) {
  if (!timeout) return ACE_SOCK_Stream::recv_n(buf, len, nullptr, bt);
  // The time-out bounds the whole buffer, not each single read.
  long long deadline = nowMs() + toMs(*timeout);
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    long long left = deadline - nowMs();
    if (left <= 0 || !waitFd(get_handle(), false, left)) {
      if (bt) *bt = got;
      errno = ETIME;
      return -1;
    }
    ssize_t n = ::read(get_handle(), p + got, len - got);
    if (n == 0) {
      if (bt) *bt = got;
      return 0;
    }
    if (n < 0) {
      // Readiness seen by poll may be gone by the time of the read, so these go back to the wait,
      // which the deadline still bounds.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (bt) *bt = got;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  if (bt) *bt = got;
  return static_cast<ssize_t>(got);
}

ssize_t KDR_SSL_SockStream::recv_n(void* buf, size_t len, const ACE_Time_Value* timeout, size_t* bytes_transferred) {
  if (!ssl_mode_) {
    ssize_t r = plainRecvN(buf, len, timeout, bytes_transferred);
    if (r < 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_SockStream: recv failed (%d), errno %d \n",
              static_cast<int>(r), errno);
    }
    return r;
  }
  if (timeout) {
    // Without flags recv_i also ends in WRAP_SSL_read, so a positive result here means the full
    // len.
    ssize_t r = recv_i(buf, len, 0, timeout);
    if (r > 0 && bytes_transferred) *bytes_transferred = static_cast<size_t>(r);
    return r;
  }
  if (!ssl_) {
    errno = ENOTCONN;
    return -1;
  }
  int r = WRAP_SSL_read(buf, static_cast<int>(len));
  if (r == 0) {
    logSslError(0, "SSL Sock: read");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "SSL Sock: error reading %d bytes from the SSL socket: error %d, errno %d\n", static_cast<int>(len),
            ssl_error_, errno_);
  } else if (r > 0 && static_cast<size_t>(r) != len) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: Read %d bytes against %d bytes requested.\n", r,
            static_cast<int>(len));
  }
  if (bytes_transferred && r > 0) *bytes_transferred = static_cast<size_t>(r);
  return r;
}

// In TLS mode a read without flags waits for all n bytes, unlike a plain recv, which may return
// fewer. MSG_PEEK is the one flag TLS supports; it leaves the data in place and may return fewer
// bytes.
ssize_t KDR_SSL_SockStream::recv_i(void* buf, size_t n, int flags, const ACE_Time_Value* timeout) {
  if (!ssl_mode_) return ACE_SOCK_Stream::recv(buf, n, flags, timeout);
  if (!ssl_) {
    errno = ENOTCONN;
    return -1;
  }
  ACE_HANDLE fd = get_handle();
  int saved = -1;
  if (timeout) {
    // On a blocking descriptor SSL_read could sit past the deadline when only part of a record has
    // come. Non-blocking, it returns WANT_READ and retrySslOp does the waiting within
    // deadline_ms_.
    saved = ::fcntl(fd, F_GETFL, 0);
    if (saved >= 0) ::fcntl(fd, F_SETFL, saved | O_NONBLOCK);
    deadline_ms_ = nowMs() + std::max(1LL, toMs(*timeout));
    // Bytes already decrypted do not make the socket readable, so waiting for it first could time
    // out with data at hand.
    if (SSL_pending(ssl_) <= 0 && !waitFd(fd, false, toMs(*timeout))) {
      // Kept across fcntl, so that the caller sees the cause from waitFd, such as ETIME.
      int e = errno;
      if (saved >= 0) ::fcntl(fd, F_SETFL, saved);
      deadline_ms_ = 0;
      errno = e;
      return -1;
    }
  }
  // Each exit below has to call this, or the descriptor stays non-blocking and the old deadline
  // cuts short later operations.
  auto restore = [&]() {
    if (timeout && saved >= 0) ::fcntl(fd, F_SETFL, saved);
    deadline_ms_ = 0;
  };
  int r;
  if (flags != 0) {
    if (flags != MSG_PEEK) {
      restore();
      errno = ENOTSUP;
      return -1;
    }
    setSslOpRetries(3);
    do {
      r = SSL_peek(ssl_, buf, static_cast<int>(n));
    } while (r <= 0 && retrySslOp(r, "peek"));
  } else {
    r = WRAP_SSL_read(buf, static_cast<int>(n));
  }
  if (r > 0) {
    restore();
    return r;
  }
  // Worked out before restore sets deadline_ms_ to 0, after which every timed read would look
  // timed out.
  bool timedOut = timeout && nowMs() >= deadline_ms_;
  int e = ssl_error_;
  restore();
  switch (e) {
    case SSL_ERROR_NONE:
      return r;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (timedOut) {
        errno = ETIME;
      } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "FIXME: SSL SockStream Read: Nonblocking read not implemented.");
        errno = EWOULDBLOCK;
      }
      return -1;
    case SSL_ERROR_SYSCALL:
      // An errno_ of 0 is how retrySslOp marks a peer that left without a TLS close: end of
      // stream, not an error.
      if (r == 0 || errno_ == 0) return 0;
      errno = errno_;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The peer has closed the TLS session in order. This sends our own close in reply, and
      // errors from it are dropped.
      SSL_shutdown(ssl_);
      clearSslErrorQueue(false);
      return r;
    default:
      errno = 0;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: FIXME - Error receiving.\n", "recv_i");
      return -1;
  }
}

ssize_t KDR_SSL_SockStream::send_n(const void* buf, size_t len, const ACE_Time_Value* timeout,
                                   size_t* bytes_transferred) {
  if (!ssl_mode_) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    for (;;) {
      size_t bt = 0;
      ssize_t r = ACE_SOCK_Stream::send_n(p + done, len - done, timeout, &bt);
      // Counts what left before a signal, so the repeat goes on behind it: with 10 of 100 bytes
      // out, the next call sends 90 from offset 10.
      done += bt;
      if (r < 0 && errno == EINTR && done < len) continue;
      if (bytes_transferred) *bytes_transferred = done;
      return r < 0 ? r : static_cast<ssize_t>(done);
    }
  }
  if (!ssl_) {
    errno = ENOTCONN;
    return -1;
  }
  size_t block = configNumber<unsigned int>(ConnectorConfig::SSL_BLOCK_SIZE, 65536);
  // A block of 0 would make each chunk empty, and the loop would never advance.
  if (block == 0) block = 65536;
  const char* p = static_cast<const char*>(buf);
  size_t sent = 0;
  int last = 0;
  setSslOpRetries(3);
  while (sent < len) {
    int chunk = static_cast<int>(std::min(block, len - sent));
    int r;
    do {
      // OpenSSL wants a write that ended in WANT_READ or WANT_WRITE repeated with the same data
      // and length. This holds because sent and chunk change only after a success.
      r = SSL_write(ssl_, p + sent, chunk);
    } while (r <= 0 && retrySslOp(r, "write"));
    last = r;
    if (r > 0) {
      // Progress renews the budget, so the retry limit applies to each chunk and not to the whole
      // buffer.
      setSslOpRetries(3);
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0) {
      if (ssl_error_ == SSL_ERROR_SYSCALL && errno_ == EINTR) continue;
      if (ssl_error_ == SSL_ERROR_SYSCALL) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: send_n error (ssl_error=%d errno=%d)\n",
                ssl_error_, errno_);
      } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: send_n error (ssl error: %d)\n", ssl_error_);
      }
      if (bytes_transferred) *bytes_transferred = sent;
      return r;
    }
    break;  // 0: the connection is gone
  }
  if (bytes_transferred) *bytes_transferred = sent;
  if (last == 0) return -1;
  return static_cast<ssize_t>(sent);
}

// In TLS mode this makes a single SSL_write without repeats: WANT_READ and WANT_WRITE come back as
// EWOULDBLOCK, and trying again is up to the caller.
ssize_t KDR_SSL_SockStream::send_i(const void* buf, size_t n, int flags, const ACE_Time_Value* timeout) {
  if (!ssl_mode_) return ACE_SOCK_Stream::send(buf, n, flags, timeout);
  if (flags != 0) {
    errno = ENOTSUP;
    return -1;
  }
  if (!ssl_) {
    errno = ENOTCONN;
    return -1;
  }
  int r = SSL_write(ssl_, buf, static_cast<int>(n));
  if (r > 0) return r;
  // The order matters: SSL_get_error needs the queue as SSL_write left it, and errno is saved
  // before the logging in clearSslErrorQueue can change it.
  int e = SSL_get_error(ssl_, r);
  int err = errno;
  clearSslErrorQueue(true);
  switch (e) {
    case SSL_ERROR_NONE:
      return r;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EWOULDBLOCK;
      return -1;
    case SSL_ERROR_SYSCALL:
      if (r == 0) return 0;
      errno = err;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      SSL_shutdown(ssl_);
      return r;
    default:
      errno = 0;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_SockStream::send_i(): FIXME - Error sending.\n");
      return -1;
  }
}

// Sends count bytes of the file, from *offset or from its start if offset is null. It uses send_n
// and so works in both modes. The file position of in moves with the reads.
ssize_t KDR_SSL_SockStream::sendFile(ACE_HANDLE in, off_t* offset, size_t count) {
  size_t block = configNumber<unsigned int>(ConnectorConfig::SSL_BLOCK_SIZE, 65536);
  if (block == 0) block = 65536;
  // As large as what is sent, never more, and not filled before the reads fill it.
  block = std::min(block, count);
  // For a count of 0 there is no buffer and the loop is not entered; only the seek can fail.
  std::unique_ptr<char[]> buf(block > 0 ? new char[block] : nullptr);
  off_t start = offset ? *offset : 0;
  off_t s = ::lseek(in, start, SEEK_SET);
  if (s < 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: SendFile failed seek.\n");
    return s;
  }
  size_t sent = 0;
  ssize_t result = 0;
  while (sent < count) {
    ssize_t r = ::read(in, buf.get(), std::min(block, count - sent));
    if (r < 0) {
      if (errno == EINTR) continue;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: SendFile failed to read from inFile.\n");
      result = r;
      break;
    }
    if (r == 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: SendFile reached EOF before sending %d bytes.\n",
              static_cast<int>(count));
      // Never a cause to try again: the file will not give the bytes the frame announced.
      errno = ENODATA;
      return -1;
    }
    size_t out = 0;
    while (out < static_cast<size_t>(r)) {
      ssize_t w = send_n(buf.get() + out, static_cast<size_t>(r) - out);
      if (w < 1) {
        // Once part of the range is out, a second try from the same offset would send it
        // twice: the frame is lost, and the cause must not read as a slow peer.
        const int err = errno;
        const bool retryable = err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Sock: SendFile failed.\n");
        // EAGAIN with sent and out both 0 is passed on, and the caller may try again; with 4096
        // bytes already out it becomes EIO. An errno of 0 also becomes EIO, so a failure always
        // has a cause. Others, such as ENOTCONN, pass unchanged.
        errno = retryable && (sent > 0 || out > 0 || err == 0) ? EIO : err;
        return -1;
      }
      out += static_cast<size_t>(w);
    }
    sent += out;
  }
  // Also reached after a read error: the result is then negative, but *offset has moved past the
  // bytes sent. A short file or a failed send returns earlier and leaves it as it was.
  if (offset) *offset = start + static_cast<off_t>(sent);
  return result < 0 ? result : static_cast<ssize_t>(sent);
}

// Ends the TLS session in order, waiting up to 2 seconds for the peer, then frees it and closes
// the descriptor. A second call finds no handle and does nothing.
int KDR_SSL_SockStream::close() {
  ACE_HANDLE fd = get_handle();
  if (fd == ACE_INVALID_HANDLE) return 0;
  // Asked while the descriptor is still open, since after the close the system no longer knows the
  // peer.
  const std::string peer = quiet_close_ ? std::string() : getPeerName(fd);
  if (ssl_) {
    // Non-blocking from here: the peer's part of the shutdown is awaited a bounded time.
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = SSL_shutdown(ssl_);
    // 0 means our close is out but the peer's has not come, the one case worth waiting for; 1
    // means both are done, and a negative result goes straight to the clean-up.
    if (r == 0) {
      // Wait briefly for the peer's close; a peer that never answers must not hold us.
      long long deadline = nowMs() + 2000;
      for (;;) {
        r = SSL_shutdown(ssl_);
        if (r != -1) break;
        int e = SSL_get_error(ssl_, r);
        long long left = deadline - nowMs();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0) break;
        if (!waitFd(fd, e == SSL_ERROR_WANT_WRITE, left)) break;
      }
    }
    clearSslErrorQueue(false);
    // SSL_set_fd does not hand over ownership of the descriptor, so freeing the session leaves it
    // open and the close below is still needed.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ACE_SOCK_Stream::close();
  ssl_init_ = false;
  if (!quiet_close_)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL Sock: %s connection to %s closed\n",
            ssl_mode_ ? "SSL" : "Plain-text", peer.c_str());
  return 0;
}

void KDR_SSL_SockStream::abandon() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ssl_init_ = false;
  // With no handle left, a later close or closeForce returns at once and cannot close a descriptor
  // that now belongs to someone else.
  set_handle(ACE_INVALID_HANDLE);
}

// Like close, but sends no TLS shutdown and waits for nothing, so a stuck peer cannot delay it.
// The peer sees the connection end without a TLS close, which this class, on the reading side,
// takes as end of stream.
int KDR_SSL_SockStream::closeForce() {
  ACE_HANDLE fd = get_handle();
  if (fd == ACE_INVALID_HANDLE) return 0;
  const std::string peer = quiet_close_ ? std::string() : getPeerName(fd);
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ACE_SOCK_Stream::close();
  ssl_init_ = false;
  if (!quiet_close_)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL Sock: %s connection to %s closed\n",
            ssl_mode_ ? "SSL" : "Plain-text", peer.c_str());
  return 0;
}
