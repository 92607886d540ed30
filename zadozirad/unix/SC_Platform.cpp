#include "zadozirad/unix/SC_Platform.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/ProcessLimits.h"
#include "zadozirad/src/ShutdownException.h"

namespace {

// A copy whose starting agent is gone has no one to report to. It ends as a kill would
// end it: what it wrote stays, and the next run of the job resumes from there.
void endWithParent(pid_t parent) {
    while (::getppid() == parent) Clock::sleepSeconds(1);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "The process that started this copy (pid %d) is gone; ending",
            static_cast<int>(parent));
    std::_Exit(zadozirad_exit::Internal);
}

}  // namespace

void SC_LinuxPlatform::init() {
    // One watcher a process; a forked child watches its own parent.
    static std::atomic<pid_t> watcher{0};
    const pid_t self = ::getpid();
    pid_t was = watcher.load();
    if (was != self && watcher.compare_exchange_strong(was, self) && ::getppid() > 1)
        std::thread(endWithParent, ::getppid()).detach();

    struct Limit {
        int resource;
        const char* name;
    };
    static const Limit limits[] = {{RLIMIT_AS, "RLIMIT_AS"}, {RLIMIT_FSIZE, "RLIMIT_FSIZE"}};
    for (const Limit& l : limits) {
        struct rlimit rl;
        if (::getrlimit(l.resource, &rl) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Warning: getrlimit(%s) failed: %s\n", l.name,
                    LastError());
            continue;
        }
        rl.rlim_max = RLIM_INFINITY;
        if (rl.rlim_cur == RLIM_INFINITY)
            continue;
        rl.rlim_cur = RLIM_INFINITY;
        if (::setrlimit(l.resource, &rl) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Warning: setrlimit(%s) failed: %s\n", l.name,
                    LastError());
    }

    // Many files are open at once while copying.
    if (const int e = raiseOpenFileLimit())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Warning: setrlimit(%s) failed: %s\n", "RLIMIT_NOFILE",
                LastError(e));

    ::umask(0);

    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0)
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unable to ignore SIGPIPE signals: %s", LastError());
}
