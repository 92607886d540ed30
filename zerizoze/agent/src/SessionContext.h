#pragma once

#include <ace/Acceptor.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "framework/src/DBLogSyncState.h"
#include "qrn/common/framework/KDR_SSL_SockAcceptor.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/utils/KeldoraLogger.h"

class ZjmEngineMessenger;
class ACE_Reactor;
class JobDispatcher;

// One appliance connection and the job it carries, served on a thread of its own.
class SessionContext : public ACE_Svc_Handler<KDR_SSL_SockStream, ACE_NULL_SYNCH> {
 public:
  typedef ACE_Svc_Handler<KDR_SSL_SockStream, ACE_NULL_SYNCH> super;

  SessionContext(ACE_Thread_Manager* tm = nullptr, ACE_Message_Queue<ACE_NULL_SYNCH>* mq = nullptr,
                 ACE_Reactor* reactor = nullptr);
  ~SessionContext() override;

  int open(void* = nullptr) override;
  int close(u_long flags = 0) override;
  int svc() override;

  virtual ZjmEngineMessenger* getEngineMessenger() const { return engineMessenger_; }
  virtual void endEventLoop() { quitEventLoop_ = true; }
  virtual ACE_Reactor* getSessionReactor() const { return session_reactor; }
  virtual ACE_Reactor* getEngineReactor() const { return engine_reactor; }
  virtual void setJobName(const std::string& name);
  virtual const std::string& getJobName() const { return jobName_; }
  virtual void setJobAppId(const std::string& v) { appId_ = v; }
  virtual const std::string& getJobAppId() const { return appId_; }
  virtual void setJobAppString(const std::string& v) { jobAppString_ = v; }
  virtual const std::string& getJobAppString() const { return jobAppString_; }
  // Tells whether two jobs are of the same applications: the application string joins
  // their names without a separator, so {"/u01", "/data"} and {"/u01/data"} spell the same
  // one. A controller that builds it from several names gives this key as well; without
  // one the application string decides.
  virtual void setJobAppKey(const std::string& v) { jobAppKey_ = v; }
  const std::string& getJobAppKey() const { return jobAppKey_.empty() ? jobAppString_ : jobAppKey_; }
  // One part of such a key: no run of parts can spell another.
  static std::string appKeyPart(const std::string& part) { return std::to_string(part.size()) + ":" + part; }
  virtual void setRemoteIPAddr(const std::string& v) { remoteIPAddr_ = v; }
  virtual const std::string& getRemoteIPAddr() const { return remoteIPAddr_; }
  virtual void setLocalIPAddr(const std::string& v) { localIPAddr_ = v; }
  virtual const std::string& getLocalIPAddr() const { return localIPAddr_; }
  virtual const std::string& getDbType() const { return dbType_; }
  virtual void setDbType(const std::string& v) { dbType_ = v; }
  virtual bool isLogAssociatedWithInbandDB() const { return logAssociatedWithInbandDB_; }
  virtual void setLogAssociatedWithInbandDB(bool b) { logAssociatedWithInbandDB_ = b; }
  virtual DBLogSyncState& getDBLogSyncState() { return dblogState_; }
  virtual void setDBLogSyncState(const DBLogSyncState& s) { dblogState_ = s; }
  // Runs fn under sclMtx on this session's record and on those of the other sessions in
  // SC_List with the same job application id. Always true: every session has a record.
  bool withDBLogStates(const DBLogStatesFn& fn);
  virtual uint64_t getBeginPIT() const { return beginPit_; }
  virtual void setBeginPIT(const uint64_t& t) { beginPit_ = t; }
  virtual void setProcessingState(int s) { state_ = s; }
  virtual int getProcessingState() const { return state_; }
  virtual bool isTerminating() const { return state_ == 1; }
  virtual void setCancelRequested();
  virtual bool isCancelRequested() const { return cancelRequested_; }
  // A job that carries no application string but stops at the appliance's job-cancel
  // (a restore: its steps look at the cancel flag).
  virtual void setCancellable(bool b) { cancellable_ = b; }
  virtual bool isCancellable() const { return cancellable_; }
  virtual int getRemoteHostIP(uint32_t& ip);
  virtual int getLocalHostIP(uint32_t& ip);
  virtual int getRemoteHostDetails(std::string& hostName, std::string& hostAddrString);
  virtual int getLocalHostDetails(std::string& hostName, std::string& hostAddrString);

  // Tells this session from any other of the process's life, also one that a later
  // connection gets at the same address.
  uint64_t serial() const { return serial_; }

  // The session of the calling thread, or null.
  static SessionContext* get();
  // The IP address of an address text ("10.1.2.3:40001", "[::1]:5106"), without its port.
  static std::string ipOf(const std::string& addrText);

  // Keeps this session's messenger from being deleted while another session's thread
  // hands a new connection to it. Taken under sclMtx, on a session found in SC_List; not
  // owned when another hand-over to it is under way.
  std::unique_lock<std::mutex> holdForHandOver() { return std::unique_lock<std::mutex>(handOverMtx_, std::try_to_lock); }
  // The event loop has been told to end: the job is over, nothing more goes out.
  bool isEnding() const { return quitEventLoop_; }
  // A reconnect or a cancel may still reach the job: its loop runs, its last reply has
  // not gone and its connection has not been taken back for the teardown. Under sclMtx.
  bool takesJobRequests() const;

  // Every session thread still running, and a way to end them at shutdown.
  static int liveSessionCount();
  // Session threads not yet at their very end (they go on a while after leaving the live
  // set, ending the session): the process must not end its libraries under them.
  static int sessionThreadCount();
  // Joins the session threads that have reached their end (their per-thread state freed).
  static void joinEndedThreads();
  static void endAllWithoutJob();

  // Adds the session's job name to the log lines of the thread that holds it.
  class SessionRegistration : public KeldoraLoggerHeaderModifier {
   public:
    explicit SessionRegistration(SessionContext* context);
    ~SessionRegistration() override;
    void addToHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity, char* buffer,
                     size_t length) override;

   private:
    std::string jobName_;
    SessionContext* context_;
  };

  // Guards SC_List and the use of any session found in it.
  static ACE_Thread_Mutex sclMtx;

 private:
  int hostDetails(bool remote, std::string& hostName, std::string& hostAddrString);

  const uint64_t serial_;
  std::atomic<bool> quitEventLoop_{false};
  std::atomic<bool> cancelRequested_{false};
  int state_ = 0;
  std::string jobName_;
  std::string appId_;
  ZjmEngineMessenger* engineMessenger_ = nullptr;
  ACE_Reactor* engine_reactor = nullptr;
  ACE_Reactor* session_reactor = nullptr;
  std::string jobAppString_;
  std::string jobAppKey_;
  std::string remoteIPAddr_;
  std::string localIPAddr_;
  std::string dbType_;
  bool logAssociatedWithInbandDB_ = false;
  std::atomic<bool> cancellable_{false};
  DBLogSyncState dblogState_;
  uint64_t beginPit_ = 0;
  JobDispatcher* dispatcher_ = nullptr;  // owned by svc
  std::atomic<bool> hasJob_{false};
  std::atomic<bool> handshaking_{false};

  std::mutex handOverMtx_;
  bool handOversClosed_ = false;  // guarded by sclMtx

 public:
  // The dispatcher has started a job controller on this session.
  void markJobStarted() { hasJob_ = true; }
  bool jobStarted() const { return hasJob_; }
  // The acceptor counted the connection among those awaiting the challenge.
  void admitted(const std::string& source) {
    admittedSource_ = source;
    admitted_ = true;
  }

 private:
  std::atomic<bool> admitted_{false};
  std::string admittedSource_;
};

// Sessions that carry a job; guarded by SessionContext::sclMtx.
extern std::list<SessionContext*> SC_List;

// The listening acceptor: one SessionContext per accepted connection. A connection that
// cannot be taken in (out of descriptors or memory) is closed at once, so that it neither
// stays in the backlog nor keeps the listener readable, and the others are still served.
class SessionAcceptor : public ACE_Acceptor<SessionContext, KDR_SSL_SockAcceptor> {
 public:
  typedef ACE_Acceptor<SessionContext, KDR_SSL_SockAcceptor> super;

  SessionAcceptor() = default;
  ~SessionAcceptor() override;

  int open(const ACE_INET_Addr& addr, ACE_Reactor* reactor, int flags = 0, int use_select = 1,
           int reuse_addr = 1) override;
  int close() override;
  int make_svc_handler(SessionContext*& sh) override;
  int accept_svc_handler(SessionContext* sh) override;

 private:
  // Takes the oldest pending connection and closes it, with the spare descriptors when
  // the process has none left; `sh`, when given, is released while they are free.
  void dropPendingConnection(int err, SessionContext* sh);
  void reserveSpares();
  void releaseSpares();

  // Two descriptors held back: one to take a connection only to close it, one for what
  // releasing a half-made session needs.
  int spare_[2] = {-1, -1};
};

// Reports a failure to take in or set up a connection, at most once a minute.
void reportConnectionSetupFailure(const char* what, int err);
