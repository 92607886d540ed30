#include "qrn/common/daemonizer/UnixProcessDaemonizer.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Process.h>
#include <ace/Process_Manager.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "qrn/common/utils/Clock.h"

namespace {
const char* const kProcessName = "ZERIzoze";

// A SIGTERM of the watchdog's own is a request to stop, as the agent's is: it ends with
// status 0. The working process is not told. One that reaches a working process before it
// has put the default action back gets the default action.
volatile pid_t watchdogPid = 0;
extern "C" void watchdogTerm(int sig) {
    if (::getpid() == watchdogPid) ::_exit(0);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void defaultTerm() {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &dfl, nullptr);
}
}

UnixProcessDaemonizer::UnixProcessDaemonizer() : started_(0), restartDelaySeconds_(60) {}

UnixProcessDaemonizer::~UnixProcessDaemonizer() = default;

int UnixProcessDaemonizer::insert() { return start(); }

int UnixProcessDaemonizer::start() {
    if (test_access() == 0) return -1;
    std::vector<char> name(name_.begin(), name_.end());
    name.push_back('\0');
    // Keeps the working directory and the standard descriptors; the caller exits here.
    const int rc = ACE::daemonize(ACE_TEXT("."), false, name.data());
    name.clear();
    if (rc != 0) return rc;
    ::exit(svc());
}

int UnixProcessDaemonizer::stop() { return -1; }

int UnixProcessDaemonizer::remove() { return -1; }

int UnixProcessDaemonizer::reportShutdown() { return 0; }

int UnixProcessDaemonizer::test_access() { return started_ != 0 ? 0 : -1; }

int UnixProcessDaemonizer::svc() {
    int result = -1;
    started_ = 1;

    sigset_t watchdogMask;
    sigfillset(&watchdogMask);
    sigdelset(&watchdogMask, SIGTERM);
    ::pthread_sigmask(SIG_SETMASK, &watchdogMask, nullptr);
    watchdogPid = ::getpid();
    struct sigaction term;
    std::memset(&term, 0, sizeof term);
    term.sa_handler = watchdogTerm;
    sigfillset(&term.sa_mask);
    ::sigaction(SIGTERM, &term, nullptr);

    for (;;) {
        ACE_Process_Options options;
        options.creation_flags(ACE_Process_Options::NO_EXEC);
        options.process_name(ACE_TEXT(kProcessName));
        const pid_t pid = ACE_Process_Manager::instance()->spawn(options);
        if (pid == 0) {
            // The working agent: nothing of the watchdog's mask or handler is inherited.
            defaultTerm();
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            if (startfn_) result = startfn_(startfn_context_);
            // The exit status keeps the low byte only: a failure of 256 must not read as
            // the clean exit that ends the watchdog.
            ::exit(result != 0 && (result & 0xff) == 0 ? 1 : result);
        }
        if (pid == ACE_INVALID_PID) {
            const int err = errno;
            ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("spawn()")));
            // A full process table or a short memory passes: the agent is started again
            // once it has, as after any other failure. Anything else does not pass.
            if (err != EAGAIN && err != ENOMEM) return -1;
        } else {
            ACE_exitcode status = -1;
            const pid_t done = ACE_Process_Manager::instance()->wait(pid, &status);
            if (done == pid && status == 0) {
                result = 0;
                started_ = 0;
                defaultTerm();
                return result;
            }
        }
        Clock::sleepFor(std::chrono::seconds(restartDelaySeconds_));
    }
}
