#pragma once

// Helpers of the tests that run on the simulated host (inside scripts/in-simhost.sh):
// run a command and collect what it printed, start every test from the default host.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "hostsim/src/Json.h"
#include "hostsim/src/State.h"

namespace hostsim::test {

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] by PATH (the rig's links come first), stdin from `input`.
inline Result run(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(126);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

inline Result sh(const std::string& line, const std::string& input = "") { return run({"sh", "-c", line}, input); }

inline Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"hostsim", "ctl"});
    return run(args);
}

inline bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// A mapped LUN of the given size, transport, paths and label.
inline void addLun(const std::string& id, const std::string& size, const std::string& via, const std::string& paths,
                   const std::string& label = "none") {
    ASSERT_EQ(0, ctl({"lun", "add", id, "--size", size, "--via", via, "--paths", paths, "--label", label}).exit);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Json stateNow() { return Json::parse(readFile(statePath())); }

inline std::vector<Json> logLines(const std::string& name) {
    std::vector<Json> out;
    std::istringstream in(readFile(logDir() + "/" + name));
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
}

// Back to the default host: no state, no slice folders, no logs, no disk nodes.
inline void resetHost() {
    // The binds of mounted file systems first, then the folders behind them.
    try {
        const Json state = stateNow();
        for (const Json& m : state.get("mounts").items()) ::umount2(m.get("mountPoint").str().c_str(), MNT_DETACH);
    } catch (const std::exception&) {
        // No state yet.
    }
    if (boost::filesystem::exists("/etc/mnttab")) std::ofstream("/etc/mnttab", std::ios::trunc);
    std::vector<std::string> mounts;
    std::istringstream info(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream words(line);
        std::string w, mp;
        for (int i = 0; i < 5 && words >> w; ++i) mp = w;
        if (mp.rfind(root() + "/data/", 0) == 0 || mp.rfind(root() + "/exports/", 0) == 0) mounts.push_back(mp);
    }
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    boost::system::error_code ec;
    for (const char* p : {"/state.json", "/data", "/exports", "/log"}) boost::filesystem::remove_all(root() + p, ec);
    boost::filesystem::remove_all("/dev/md", ec);
    for (const char* d : {"/dev/dsk", "/dev/rdsk"})
        if (boost::filesystem::is_directory(d))
            for (const auto& e : boost::filesystem::directory_iterator(d)) boost::filesystem::remove(e.path(), ec);
    ASSERT_EQ(0, run({"hostsim", "ctl", "show"}).exit);
    ASSERT_TRUE(boost::filesystem::exists(statePath())) << "the first call writes the default host";
}

// Every test starts from the default host; outside the rig they fail at once, so that
// nothing here can reach this machine's /dev or mounts.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override {
        bool inRig = false;
        try {
            inRig = inPrivateNamespace() && ::geteuid() == 0;
        } catch (const RigError&) {
        }
        if (!inRig) GTEST_FAIL() << "runs on the simulated host only (scripts/in-simhost.sh)";
        resetHost();
    }
};

}  // namespace hostsim::test
