#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "qrn/common/framework/KDR_SSL_SockStream.h"

// Active side: connects and, in SSL mode, runs the client handshake at once.
class KDR_SSL_SockConnector : public ACE_SOCK_Connector {
 public:
  typedef ACE_INET_Addr PEER_ADDR;
  typedef KDR_SSL_SockStream PEER_STREAM;

  KDR_SSL_SockConnector() = default;
  virtual ~KDR_SSL_SockConnector() = default;

  void setSslMode(bool on) { ssl_mode_ = on; }
  bool getSslMode() const { return ssl_mode_; }
  void setHandle(ACE_HANDLE h) { ssl_handle_ = h; }

  // <0: no TCP connection; 0: connected; 1: TCP connection stands, TLS handshake failed.
  int connect(KDR_SSL_SockStream& new_stream, const ACE_Addr& remote_sap, const ACE_Time_Value* timeout = nullptr,
              const ACE_Addr& local_sap = ACE_Addr::sap_any, int reuse_addr = 0, int flags = 0, int perms = 0,
              int protocol = 0);

 private:
  ACE_HANDLE ssl_handle_ = ACE_INVALID_HANDLE;
  bool ssl_mode_ = false;
};
