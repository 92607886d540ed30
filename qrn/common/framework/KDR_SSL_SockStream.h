#pragma once

#include <chrono>
#include <cstdint>

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <sys/types.h>
#include <ctime>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct x509_st X509;

// Per-session data hung on the TLS session: whether the peer's chain is checked.
struct KDR_SSL_Data {
  bool verify_certs = true;
};

// One connection: plain bytes, or an OpenSSL TLS session over the same descriptor.
class KDR_SSL_SockStream : public ACE_SOCK_Stream {
 public:
  enum SetupType { SetupConnect = 0, SetupAccept = 1 };

  KDR_SSL_SockStream();
  explicit KDR_SSL_SockStream(ACE_HANDLE h);
  ~KDR_SSL_SockStream();

  void setSslMode(bool on) { ssl_mode_ = on; }
  bool inSslMode() const { return ssl_mode_; }
  void configSslMode(bool on) { setSslMode(on); }

  int acceptSslSession() { return setupSslSession(SetupAccept); }
  int connectSslSession() { return setupSslSession(SetupConnect); }
  int setupSslSession(SetupType type);
  bool isSslInitialized() const { return ssl_init_ && ssl_ != nullptr; }

  std::string getConnectionDetails() const;
  void swapSSLContext(KDR_SSL_SockStream& other);
  int updateSSLFD();
  bool setIoBlockingMode(bool block);
  void setSslOpRetries(int n);

  // Decrypted bytes held by the TLS layer that a readiness wait on the descriptor
  // would not see.
  bool hasPendingInput() const;

  // The certificate the peer showed in the handshake, then the rest of the chain it sent;
  // each one the caller's to free (X509_free). Empty without a TLS session.
  std::vector<X509*> peerChain() const;

  ssize_t recv_n(void* buf, size_t len, const ACE_Time_Value* timeout = nullptr,
                 size_t* bytes_transferred = nullptr);
  ssize_t send_n(const void* buf, size_t len, const ACE_Time_Value* timeout = nullptr,
                 size_t* bytes_transferred = nullptr);

  ssize_t recv(void* buf, size_t n) { return recv_i(buf, n, 0, nullptr); }
  ssize_t recv(void* buf, size_t n, int flags) { return recv_i(buf, n, flags, nullptr); }
  ssize_t recv(void* buf, size_t n, const ACE_Time_Value* timeout) {
    return recv_i(buf, n, 0, timeout);
  }
  ssize_t recv(void* buf, size_t n, int flags, const ACE_Time_Value* timeout) {
    return recv_i(buf, n, flags, timeout);
  }
  ssize_t send(const void* buf, size_t n) { return send_i(buf, n, 0, nullptr); }
  ssize_t send(const void* buf, size_t n, int flags) { return send_i(buf, n, flags, nullptr); }
  ssize_t send(const void* buf, size_t n, const ACE_Time_Value* timeout) {
    return send_i(buf, n, 0, timeout);
  }
  ssize_t send(const void* buf, size_t n, int flags, const ACE_Time_Value* timeout) {
    return send_i(buf, n, flags, timeout);
  }

  ssize_t sendFile(ACE_HANDLE in, off_t* offset, size_t count);

  int close();
  int closeForce();
  // The close of a peer that never showed who it is writes no line: a flood of them must
  // not flood the log.
  void setQuietClose(bool quiet) { quiet_close_ = quiet; }
  // Lets go of the TLS state and the descriptor without a shutdown and without closing
  // the descriptor: both have passed to another stream, or their number to another file.
  void abandon();

  int getIoTimeout() const { return io_timeout_; }
  // The link time-out in force ("LinkIoTimeout"), for every reader of the setting. Its
  // range keeps it within an int of seconds; milliseconds are always counted in 64 bits.
  static std::chrono::seconds linkIoTimeout();

 private:
  ssize_t recv_i(void* buf, size_t n, int flags, const ACE_Time_Value* timeout);
  ssize_t send_i(const void* buf, size_t n, int flags, const ACE_Time_Value* timeout);
  int WRAP_SSL_read(void* buf, int num);
  bool retrySslOp(int status, const char* opName);
  void logSslError(int err, const char* err_str);
  void clearSslErrorQueue(bool logErrors);
  void logPeerCert(X509* cert);
  bool peerIsOwnCertificate(X509* peer);
  ssize_t plainRecvN(void* buf, size_t len, const ACE_Time_Value* timeout, size_t* bt);

  bool ssl_mode_ = false;
  bool ssl_init_ = false;
  bool quiet_close_ = false;
  SSL* ssl_ = nullptr;
  int ssl_error_ = 0;
  int errno_ = 0;
  int op_retries_ = 0;
  time_t io_timer_ = 0;
  int io_timeout_ = 600;
  int64_t io_retry_ctr_ = 0;
  int flags_ = 0;
  // Monotonic deadline (ms since an arbitrary start) of the running timed read; 0: none.
  long long deadline_ms_ = 0;
};
