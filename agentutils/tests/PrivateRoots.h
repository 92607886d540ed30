#pragma once

// Puts the whole test process into a private mount namespace with empty tmpfs folders
// over /kdr, /opt/kdr and /var/kdr, so code with fixed paths never touches the host.
// Needs root; returns false (and the caller skips) when that is not possible.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// As enterPrivateRoots, and an empty /tmp of its own as well. The source and build
// folders stay reachable when they live under /tmp themselves.
inline bool enterPrivateTmp() {
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    if (!enterPrivateRoots()) return false;
    std::vector<std::pair<int, std::string>> keep;
    for (const char* dir : {KDR_SOURCE_DIR, KDR_BINARY_DIR}) {
        char real[PATH_MAX];
        if (!::realpath(dir, real)) continue;
        const std::string path(real);
        if (path.rfind("/tmp/", 0) != 0) continue;
        const int fd = ::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) keep.emplace_back(fd, path);
    }
    bool ok = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (const auto& k : keep) {
        if (ok) {
            for (size_t slash = k.second.find('/', 1); ; slash = k.second.find('/', slash + 1)) {
                ::mkdir(k.second.substr(0, slash).c_str(), 0755);
                if (slash == std::string::npos) break;
            }
            const std::string from = "/proc/self/fd/" + std::to_string(k.first);
            ok = ::mount(from.c_str(), k.second.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }
        ::close(k.first);
    }
    state = ok ? 1 : 0;
    return ok;
}

#define REQUIRE_PRIVATE_ROOTS()                                                         \
    do {                                                                                \
        if (!enterPrivateRoots()) GTEST_SKIP() << "needs root for a private mount namespace"; \
    } while (0)
