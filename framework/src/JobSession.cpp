/*
 * Answers which session the calling thread works for: the thread-local one that a Registration
 * set, else what the installed lookup finds, else null.
 */
#include "framework/src/JobSession.h"

#include "agentutils/SyslogMacros.h"

#include <atomic>

namespace {
thread_local JobSession* tCurrentSession = nullptr;
std::atomic<JobSession* (*)()> gLookup{nullptr};
}  // namespace

JobSession* JobSession::get() {
  if (tCurrentSession) return tCurrentSession;
  JobSession* (*lookup)() = gLookup.load();
  return lookup ? lookup() : nullptr;
}

void JobSession::setThreadSessionLookup(JobSession* (*lookup)()) { gLookup.store(lookup); }

JobSession::Registration::Registration(JobSession* session) : previous_(tCurrentSession) {
  tCurrentSession = session;
  if (session) {
    binding_ = session->bindThread();
    std::string name = session->getJobName();
    // A session binding of its own already tags the thread's lines.
    if (!binding_ && !name.empty()) header_.reset(new JobNameLogHeader(name));
  }
}

// Each registration puts back the session it replaced, so nested ones must end in reverse order,
// on the thread that made them.
JobSession::Registration::~Registration() {
  header_.reset();
  binding_.reset();
  tCurrentSession = previous_;
}
