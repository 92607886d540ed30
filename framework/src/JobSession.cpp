#include "framework/src/JobSession.h"

#include "agentutils/SyslogMacros.h"

namespace {
thread_local JobSession* tCurrentSession = nullptr;
}

JobSession* JobSession::get() { return tCurrentSession; }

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
