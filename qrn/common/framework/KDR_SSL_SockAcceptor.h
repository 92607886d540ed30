#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <sys/socket.h>

#include "qrn/common/framework/KDR_SSL_SockStream.h"

// Passive side: accepts the TCP connection and marks the stream for TLS; the handshake
// itself runs later on the connection's own thread.
class KDR_SSL_SockAcceptor : public ACE_SOCK_Acceptor {
 public:
  typedef ACE_INET_Addr PEER_ADDR;
  typedef KDR_SSL_SockStream PEER_STREAM;

  KDR_SSL_SockAcceptor() = default;

  // The backlog defaults to the system's largest: a burst of connections must not lose
  // SYNs to a short queue (the peer would retry only after 1 and 3 seconds).
  int open(const ACE_Addr& local_sap, int reuse_addr = 0, int protocol_family = PF_UNSPEC, int backlog = SOMAXCONN,
           int protocol = 0);
  int close();

  int accept(KDR_SSL_SockStream& new_stream, ACE_Addr* remote_addr = nullptr, ACE_Time_Value* timeout = nullptr,
             bool restart = true, bool reset_new_handle = false) const;
  int accept(ACE_SOCK_Stream& new_stream, ACE_Addr* remote_addr = nullptr, ACE_Time_Value* timeout = nullptr,
             bool restart = true, bool reset_new_handle = false) const;

  int ssl_accept(ACE_Time_Value* timeout, KDR_SSL_SockStream& ssl_stream) const;
  void setHandle(ACE_HANDLE h) { ssl_handle_ = h; }
  ACE_HANDLE lastAcceptedHandle() const { return ssl_handle_; }

 private:
  mutable ACE_HANDLE ssl_handle_ = ACE_INVALID_HANDLE;
};
