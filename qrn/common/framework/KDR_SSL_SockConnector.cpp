/*
 * Opens the TCP connection through ACE, marks the descriptor close-on-exec and, in SSL mode, runs
 * the client handshake on the stream before returning.
 */
#include "qrn/common/framework/KDR_SSL_SockConnector.h"

#include <fcntl.h>

#include "qrn/common/utils/KeldoraLogger.h"

int KDR_SSL_SockConnector::connect(KDR_SSL_SockStream& new_stream, const ACE_Addr& remote_sap,
                                   const ACE_Time_Value* timeout, const ACE_Addr& local_sap, int reuse_addr,
                                   int flags, int perms, int protocol) {
  int r = ACE_SOCK_Connector::connect(new_stream, remote_sap, timeout, local_sap, reuse_addr, flags, perms,
                                      protocol);
  if (r < 0) return r;
  // Before the handshake, which may take long: no child started meanwhile gets the link.
  ACE_HANDLE h = new_stream.get_handle();
  const int fd = ::fcntl(h, F_GETFD);
  if (fd >= 0) ::fcntl(h, F_SETFD, fd | FD_CLOEXEC);
  if (!ssl_mode_) return r;
  int fl = ::fcntl(h, F_GETFL, 0);
  if (fl >= 0) ::fcntl(h, F_SETFL, fl & ~O_NONBLOCK);
  // Must come before connectSslSession, which in plain mode returns 0 without a handshake and
  // would pass for success.
  new_stream.setSslMode(true);
  int hs = new_stream.connectSslSession();
  if (hs == 0) return 0;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL Connect: Remote does not support SSL.\n");
  // The descriptor is not closed here: a caller that gets 1 holds an open stream, back in plain
  // mode.
  new_stream.setSslMode(false);
  return hs;
}
