/*
 * Declares a messenger that owns its one client connection. The peer address is read when
 * makeOnline connects, so setPeer on an online messenger matters only for the next connect.
 */
#pragma once

#include <ace/INET_Addr.h>

#include "qrn/common/framework/KDR_SSL_SockConnector.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/framework/Messenger.h"

// A messenger over an outgoing connection that it opens itself when it goes online.
// It answers a peer's challenge but never challenges the peer.
class SockMessenger : public Messenger {
 public:
  // Returned by makeOnline when the connection can't be opened.
  static const int EXIT_SOCKET_CONNECT_ERROR = 200;

  SockMessenger(ACE_Reactor* reactor, const ACE_INET_Addr& peer, ACE_INT32 compId, ACE_INT32 reqId,
                bool makeoffline);
  ~SockMessenger() override;

  virtual void setPeer(const ACE_INET_Addr& addr) { endPoint = addr; }
  virtual ACE_INET_Addr getPeer() const { return endPoint; }
  virtual int makeOfflineForce(bool triggerCloseEvent);
  int makeOnline() override;
  int makeOffline(bool triggerCloseEvent) override;
  ACE_HANDLE get_handle() const override { return stream.get_handle(); }
  ACE_HANDLE get_output_handle() const override { return stream.get_handle(); }
  KDR_SSL_SockStream& get_sock_stream() override { return stream; }
  KDR_SSL_SockStream* getSockStreamPtr() override { return &stream; }
  // Narrower than the base mask: an idle socket is nearly always writable, so asking for write
  // events would keep waking the reactor.
  ACE_Reactor_Mask getEventNotificationMask() const override { return ACE_Event_Handler::READ_MASK; }

 private:
  int goOffline(bool triggerCloseEvent, bool force);

  ACE_INET_Addr endPoint;
  ACE_INT32 compId;
  ACE_INT32 reqId;
  bool makeoffline;
  KDR_SSL_SockConnector connector;
  // Held by value: references from get_sock_stream() end with the messenger.
  KDR_SSL_SockStream stream;
};
