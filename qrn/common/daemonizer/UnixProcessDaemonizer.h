#pragma once

#include "qrn/common/daemonizer/ProcessDaemonizer.h"

#include <ace/Mutex.h>
#include <ace/Singleton.h>

// Detaches from the terminal and becomes a watchdog that forks the working agent and
// forks a new one 60 seconds after each exit other than with status 0, and after a fork
// that failed for want of processes or memory. The watchdog blocks every signal but
// SIGTERM; each working process starts with an empty mask.
class UnixProcessDaemonizer : public ProcessDaemonizer {
public:
    UnixProcessDaemonizer();
    ~UnixProcessDaemonizer() override;

    // Returns only on failure (-1 when the watchdog already runs in this process).
    int insert() override;
    int start() override;
    int stop() override;    // nothing to do here: -1
    int remove() override;  // nothing to do here: -1
    int reportShutdown() override;

protected:
    int svc() override;
    int test_access() override;

    int started_;
    unsigned int restartDelaySeconds_;  // 60; shortened only by tests
};

typedef ACE_Singleton<UnixProcessDaemonizer, ACE_Mutex> UNIX_PROCESS_DAEMONIZER;
