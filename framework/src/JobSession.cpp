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
    std::string name = session->getJobName();
    if (!name.empty()) header_.reset(new JobNameLogHeader(name));
  }
}

JobSession::Registration::~Registration() {
  header_.reset();
  tCurrentSession = previous_;
}
