/*
 * Runs queued operations one after another on a thread of the service's own and reports each
 * through its caller's event. start() launches the thread, svc() works the queue until stop()
 * raises endReactorLoop_, and close() then marks the service stopped for those who wait. An
 * operation first gives its caller a future with a live result, and sets the future when the work
 * is over; one deleted unrun reports failure the same way. Message texts and host events are
 * shared between threads under textMutex_.
 */
#include "framework/src/ProviderManagedService.h"

#include <cstdlib>
#include <exception>

#include <ace/OS_NS_sys_time.h>
#include <ace/Thread.h>

#include "framework/src/ServiceProvider.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrEnqueue = 5042;
const int kErrInternal = 11;

// Skips a text found anywhere in `current`: after "disk full", "disk" adds nothing. No separator
// is put in.
void appendOnce(std::string& current, const std::string& text) {
  if (text.empty() || current.find(text) != std::string::npos) return;
  current += text;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// BaseService

BaseService::BaseService(JobSession* session)
    : endReactorLoop_(false), isReady_(false), isStopped_(false), sessionContext_(session) {}

BaseService::~BaseService() {
  // Operations that never ran still complete their callers' events (as failed).
  ACE_Time_Value now = ACE_OS::gettimeofday();
  // The deadline is already past, so dequeue() cannot block here.
  while (!activationQueue_.is_empty()) {
    ACE_Method_Request* mr = activationQueue_.dequeue(&now);
    if (!mr) break;
    delete mr;
  }
}

#ifdef KDR_TEST_BUILD
bool testThreadRefused(const std::string& type) {
  const char* names = std::getenv("KDR_TEST_NO_SERVICE_THREAD");
  if (!names) return false;
  // Commas on both sides make only whole names match: "PRE" is not found in ",PREFLIGHT,".
  const std::string list = std::string(",") + names + ",";
  return list == ",*," || list.find("," + type + ",") != std::string::npos;
}
#endif

int BaseService::start() {
#ifdef KDR_TEST_BUILD
  const int rc = testThreadRefused(serviceType()) ? -1 : activate(THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED);
#else
  // A detached thread cannot be joined; its end is known only through isStopped_.
  const int rc = activate(THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED);
#endif
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "ACE_Task::activate() failed with an error %d\n", rc);
    return rc;
  }
  return 0;
}

// Only asks and returns at once: a running operation finishes first. The flag goes up before the
// pulse, so a woken dequeue() finds it set.
int BaseService::stop() {
  endReactorLoop_ = true;
  activationQueue_.queue()->pulse();
  return 0;
}

bool BaseService::IsServiceStopped() const {
  // Read under the lock markStopped holds until its last touch of the object: the flag
  // alone turns true while the stopping thread still notifies and unlocks, and a caller
  // that deletes the service then pulls the mutex and the condition from under it.
  std::lock_guard<std::mutex> lock(stopMutex_);
  return isStopped_.load();
}

bool BaseService::waitServiceStopped(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(stopMutex_);
  // The predicate is tested before the first wait, so an earlier stop returns true at once. False
  // means that `bound` ran out.
  return stopped_.wait_for(lock, bound, [this] { return isStopped_.load(); });
}

void BaseService::markStopped() {
  // Set and woken under the lock that every reader of the flag takes: a caller may delete
  // the service as soon as it has the lock back.
  std::lock_guard<std::mutex> lock(stopMutex_);
  isStopped_ = true;
  stopped_.notify_all();
}

int BaseService::enqueue(ACE_Method_Request* operation) {
  return enqueueRequest(operation) == 0 ? 0 : kErrEnqueue;
}

// Takes ownership of a non-null operation whatever the outcome. After -1 it is already deleted,
// and its destructor has completed the caller's event.
int BaseService::enqueueRequest(ACE_Method_Request* operation) {
  if (!operation) return -1;
  if (endReactorLoop_ || activationQueue_.enqueue(operation) == -1) {
    delete operation;
    return -1;
  }
  return 0;
}

void BaseService::runQueuedOperations(const ACE_Time_Value& poll) {
  while (!endReactorLoop_) {
    // dequeue() takes an absolute time, so the deadline is worked out anew in each round. It also
    // bounds the wait if the pulse of stop() comes just before dequeue() starts waiting.
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + poll;
    ACE_Method_Request* mr = activationQueue_.dequeue(&deadline);
    // A timeout or a pulse: back to testing the flag.
    if (!mr) continue;
    mr->call();
    delete mr;
  }
  // Whatever is still queued is completed as failed now, not left for a caller to
  // wait on.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  while (!activationQueue_.is_empty()) {
    ACE_Method_Request* mr = activationQueue_.dequeue(&now);
    if (!mr) break;
    delete mr;
  }
}

// Adds to the earlier messages, which stay until clearErrorMsg().
void BaseService::setErrorMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  appendOnce(errorMsg, text);
}

void BaseService::setWarningMsg(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  appendOnce(warnMsg, text);
}

void BaseService::addHostEvent(const HostEvent& event) {
  std::lock_guard<std::mutex> lock(textMutex_);
  events_.push_back(event);
}

void BaseService::addHostEvents(const std::vector<HostEvent>& events) {
  std::lock_guard<std::mutex> lock(textMutex_);
  events_.insert(events_.end(), events.begin(), events.end());
}

std::string BaseService::getErrorMsg() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return errorMsg;
}

std::string BaseService::getWarningMsg() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return warnMsg;
}

std::vector<HostEvent> BaseService::getHostEvents() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return events_;
}

void BaseService::clearErrorMsg() {
  std::lock_guard<std::mutex> lock(textMutex_);
  errorMsg.clear();
}

void BaseService::clearWarningMsg() {
  std::lock_guard<std::mutex> lock(textMutex_);
  warnMsg.clear();
}

void BaseService::clearHostEvents() {
  std::lock_guard<std::mutex> lock(textMutex_);
  events_.clear();
}

// ---------------------------------------------------------------------------------------
// ProviderManagedService

ProviderManagedService::ProviderManagedService(ServiceProvider* provider, JobSession* session)
    : BaseService(session), serviceProvider_(provider), env_(nullptr) {}

// ACE calls this as the service thread leaves svc(). markStopped() must stay last: a waiting
// caller may delete the service right after it, so no member may be touched below.
int ProviderManagedService::close(u_long flags) {
  int rc = BaseService::close(flags);
  markStopped();
  return rc;
}

int ProviderManagedService::svc() {
  reactor_.owner(ACE_Thread::self());
  {
    // The inner scope ends the registration before svc() returns, and so before close() marks the
    // service stopped.
    JobSession::Registration registration(sessionContext_);
    isReady_ = true;
    const std::string providerName = serviceProvider_ ? serviceProvider_->name() : std::string();
    const std::string type = serviceType();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Begin eventloop ( Provider: %s ServiceType:%s )",
            providerName, type);
    runQueuedOperations(ACE_Time_Value(2, 0));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "End eventloop ( Provider: %s ServiceType:%s )",
            providerName, type);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// ManagedOperation

ManagedOperation::ManagedOperation(AsyncEvent<ExecutionContext>* async)
    : hasAsync_(async != nullptr), called_(false) {
  if (async) async_ = *async;
}

ManagedOperation::~ManagedOperation() {
  // Covers operations refused by the queue or drained at the stop; without it their callers would
  // wait for an event that nobody sets.
  if (!called_) complete(kErrEnqueue, "The service stopped before the request could run");
}

int ManagedOperation::call() {
  // Raised before anything else, so that the destructor does not complete the event a second time.
  called_ = true;
  auto future = std::make_shared<AsyncEvent<ExecutionResult>>();
  auto live = std::make_shared<ExecutionResult>(RUNNING, 0);
  // Set before the work starts: the caller can follow `live` while the hook runs and wait on
  // `future` for the end.
  if (hasAsync_) async_.set(ExecutionContext(future, live));

  int code = 0;
  try {
    code = runHook(live);
  } catch (const std::exception& e) {
    live->addErrorMsg(e.what());
    code = kErrInternal;
  } catch (...) {
    live->addErrorMsg("Unknown exception in a service step");
    code = kErrInternal;
  }
  if (code == 0) {
    live->setStatus(COMPLETED);
  } else {
    live->setErrorCode(code);
  }
  // Comes last, when `live` already has its final status or error code.
  return future->set(*live);
}

// Sets the outer event and the future together, so a caller that goes through both waits in turn
// gets the failure without blocking.
void ManagedOperation::complete(int code, const std::string& message) {
  if (!hasAsync_) return;
  auto future = std::make_shared<AsyncEvent<ExecutionResult>>();
  auto live = std::make_shared<ExecutionResult>(RUNNING, 0);
  live->addErrorMsg(message);
  live->setErrorCode(code);
  async_.set(ExecutionContext(future, live));
  future->set(*live);
}
