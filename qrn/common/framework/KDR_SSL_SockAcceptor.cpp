#include "qrn/common/framework/KDR_SSL_SockAcceptor.h"

#include <fcntl.h>

namespace {
// At once, not after the handshake: a child another job starts meanwhile would keep the
// connection open after we close it.
void closeOnExec(ACE_HANDLE h) {
  const int fl = ::fcntl(h, F_GETFD);
  if (fl >= 0) ::fcntl(h, F_SETFD, fl | FD_CLOEXEC);
}
}  // namespace

int KDR_SSL_SockAcceptor::open(const ACE_Addr& local_sap, int reuse_addr, int protocol_family, int backlog,
                               int protocol) {
  if (ACE_SOCK_Acceptor::open(local_sap, reuse_addr, protocol_family, backlog, protocol) == -1) return -1;
  closeOnExec(get_handle());
  return 0;
}

int KDR_SSL_SockAcceptor::close() {
  int r = ACE_SOCK_Acceptor::close();
  set_handle(ACE_INVALID_HANDLE);
  return r;
}

int KDR_SSL_SockAcceptor::accept(KDR_SSL_SockStream& new_stream, ACE_Addr* remote_addr, ACE_Time_Value* timeout,
                                 bool restart, bool reset_new_handle) const {
  int r = ACE_SOCK_Acceptor::accept(new_stream, remote_addr, timeout, restart, reset_new_handle);
  if (r == -1) return r;
  closeOnExec(new_stream.get_handle());
  ssl_handle_ = new_stream.get_handle();
  ACE_Time_Value zero(0);
  return ssl_accept(&zero, new_stream);
}

int KDR_SSL_SockAcceptor::accept(ACE_SOCK_Stream& new_stream, ACE_Addr* remote_addr, ACE_Time_Value* timeout,
                                 bool restart, bool reset_new_handle) const {
  int r = ACE_SOCK_Acceptor::accept(new_stream, remote_addr, timeout, restart, reset_new_handle);
  if (r == 0) {
    closeOnExec(new_stream.get_handle());
    ssl_handle_ = new_stream.get_handle();
  }
  return r;
}

int KDR_SSL_SockAcceptor::ssl_accept(ACE_Time_Value* /*timeout*/, KDR_SSL_SockStream& ssl_stream) const {
  ssl_stream.setSslMode(true);
  return 0;
}
