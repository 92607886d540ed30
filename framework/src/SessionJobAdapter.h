/*
 * Forwards the JobSession calls to a session object it does not own, and answers with neutral
 * values when there is no session. State and cancel calls go straight to the session, while
 * progress and heartbeat calls go through the messenger that engine() fetches anew each time.
 * Methods that a session class may lack are detected at compile time by the traits, and the
 * private templates fall back to an empty string, false or null. current() wraps the calling
 * thread's session in an adapter kept per thread.
 */
#pragma once
// Presents the daemon's session class as the JobSession the job framework works with.
// A job controller is built as
//   BaseAgentController(std::unique_ptr<JobSession>(new SessionJobAdapter<SessionContext>(session)))
// and the daemon installs, once at start,
//   JobSession::setThreadSessionLookup(&SessionJobAdapter<SessionContext>::current)
// so that JobSession::get() also answers the session of a session thread.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/src/JobSession.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"

namespace session_job_adapter_detail {
// The general template says no; the specialisation below it is chosen only when the named type or
// call is well formed for S, since std::void_t otherwise drops it from the candidates. The pairs
// that follow work alike.
template <class S, class = void>
struct HasRegistration : std::false_type {};
template <class S>
struct HasRegistration<S, std::void_t<typename S::SessionRegistration>> : std::true_type {};
template <class S, class = void>
struct HasJobAppId : std::false_type {};
// The getters are probed on a const S, so one that is not declared const counts as absent and the
// adapter answers an empty string.
template <class S>
struct HasJobAppId<S, std::void_t<decltype(std::declval<const S&>().getJobAppId())>> : std::true_type {};
template <class S, class = void>
struct HasLocalIPAddr : std::false_type {};
template <class S>
struct HasLocalIPAddr<S, std::void_t<decltype(std::declval<const S&>().getLocalIPAddr())>> : std::true_type {};
template <class S, class = void>
struct HasDbType : std::false_type {};
template <class S>
struct HasDbType<S, std::void_t<decltype(std::declval<const S&>().getDbType())>> : std::true_type {};
template <class S, class = void>
struct HasJobAppString : std::false_type {};
template <class S>
struct HasJobAppString<S, std::void_t<decltype(std::declval<const S&>().getJobAppString())>> : std::true_type {};
template <class S, class = void>
struct HasDBLogStates : std::false_type {};
// Probed on a non-const S, so withDBLogStates may change the session.
template <class S>
struct HasDBLogStates<S, std::void_t<decltype(std::declval<S&>().withDBLogStates(std::declval<const DBLogStatesFn&>()))>>
    : std::true_type {};
}  // namespace session_job_adapter_detail

template <class Session>
class SessionJobAdapter : public JobSession {
 public:
  explicit SessionJobAdapter(Session* session = nullptr) : s_(session) {}

  void reset(Session* session) { s_ = session; }
  Session* session() const { return s_; }

  ACE_Reactor* getSessionReactor() override { return s_ ? s_->getSessionReactor() : nullptr; }
  void endEventLoop() override {
    if (s_) s_->endEventLoop();
  }
  void setProcessingState(int state) override {
    if (s_) s_->setProcessingState(state);
  }
  int getProcessingState() const override { return s_ ? s_->getProcessingState() : 0; }
  void setCancelRequested() override {
    if (s_) s_->setCancelRequested();
  }
  bool isCancelRequested() const override { return s_ && s_->isCancelRequested(); }
  std::string getJobName() const override { return s_ ? std::string(s_->getJobName()) : std::string(); }

  std::string getJobAppId() const override { return jobAppId<Session>(); }
  std::string getLocalIPAddr() const override { return localIPAddr<Session>(); }
  std::string getDbType() const override { return dbType<Session>(); }
  std::string getJobAppString() const override { return jobAppString<Session>(); }
  bool withDBLogStates(const DBLogStatesFn& fn) override { return dbLogStates<Session>(fn); }
  bool hasEngineMessenger() const override { return engine() != nullptr; }
  int sendHeartBeat() override {
    auto* e = engine();
    // -1 stands for no session or no messenger, here and in the two sends below.
    return e ? e->sendHeartBeat(std::string(), Messenger::AgentHeartBeatReqId, false) : -1;
  }
  int sendProgress(int progress) override {
    auto* e = engine();
    // progress must not be negative: the unsigned cast would turn -1 into 4294967295.
    return e ? e->sendProgress(static_cast<ACE_UINT32>(progress), std::string(), std::string(), 0, true) : -1;
  }
  int sendDataCopied(uint64_t bytes, double duration) override {
    auto* e = engine();
    return e ? e->sendDataCopied(bytes, duration) : -1;
  }
  bool getJobEndFlag() const override {
    auto* e = engine();
    return e && e->isJobEndFlag();
  }
  void setJobEndFlag(bool flag) override {
    if (auto* e = engine()) e->setJobEndFlag(flag);
  }

  // A service thread bound to the job also answers Session::get() with its session.
  std::shared_ptr<void> bindThread() override { return bind<Session>(); }

  // The session of the calling thread (Session::get()), or null.
  static JobSession* current() {
    // One adapter per thread, lent to the caller: the pointer holds until the thread ends, and the
    // next call on that thread that finds a session points the same adapter to it.
    thread_local SessionJobAdapter adapter;
    Session* s = Session::get();
    if (!s) return nullptr;
    adapter.reset(s);
    return &adapter;
  }

 private:
  template <class S>
  std::shared_ptr<void> bind() {
    if constexpr (session_job_adapter_detail::HasRegistration<S>::value) {
      // The registration is built on the calling thread, and the shared_ptr<void> remembers its
      // real destructor, so dropping the last copy ends it.
      if (s_) return std::make_shared<typename S::SessionRegistration>(s_);
    }
    return nullptr;
  }

  template <class S>
  bool dbLogStates(const DBLogStatesFn& fn) {
    // The branch not taken is never instantiated, so a Session without withDBLogStates still
    // compiles; the string getters below rely on the same.
    if constexpr (session_job_adapter_detail::HasDBLogStates<S>::value) {
      if (s_) return s_->withDBLogStates(fn);
    } else {
      (void)fn;
    }
    return false;
  }

  template <class S>
  std::string jobAppId() const {
    if constexpr (session_job_adapter_detail::HasJobAppId<S>::value) {
      if (s_) return std::string(s_->getJobAppId());
    }
    return std::string();
  }

  template <class S>
  std::string jobAppString() const {
    if constexpr (session_job_adapter_detail::HasJobAppString<S>::value) {
      if (s_) return std::string(s_->getJobAppString());
    }
    return std::string();
  }

  template <class S>
  std::string dbType() const {
    if constexpr (session_job_adapter_detail::HasDbType<S>::value) {
      if (s_) return std::string(s_->getDbType());
    }
    return std::string();
  }

  template <class S>
  std::string localIPAddr() const {
    if constexpr (session_job_adapter_detail::HasLocalIPAddr<S>::value) {
      if (s_) return std::string(s_->getLocalIPAddr());
    }
    return std::string();
  }

  // The return type is whatever pointer Session's method gives; decltype does not evaluate the
  // call on the null pointer.
  auto engine() const -> decltype(static_cast<Session*>(nullptr)->getEngineMessenger()) {
    return s_ ? s_->getEngineMessenger() : nullptr;
  }

  // Borrowed: the session must outlive the adapter's use of it or be replaced through reset.
  Session* s_;
};
