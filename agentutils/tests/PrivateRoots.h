#pragma once

// Puts the whole test process into a private mount namespace with empty tmpfs folders
// over /kdr, /opt/kdr and /var/kdr, so code with fixed paths never touches the host.
// Needs root; returns false (and the caller skips) when that is not possible.

#include <cerrno>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

inline bool enterPrivateRoots() {
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* root : {"/kdr", "/opt/kdr", "/var/kdr"}) {
        if (::mkdir(root, 0755) != 0 && errno != EEXIST) return false;
        if (::mount("tmpfs", root, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    state = 1;
    return true;
}

#define REQUIRE_PRIVATE_ROOTS()                                                         \
    do {                                                                                \
        if (!enterPrivateRoots()) GTEST_SKIP() << "needs root for a private mount namespace"; \
    } while (0)
