#include "framework/src/CopyEngineRuns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace copy_engine_runs {

namespace {

constexpr std::chrono::seconds kTermWait(10);
constexpr std::chrono::seconds kKillWait(5);

std::string readAll(const std::string& path, size_t limit = 1 << 20) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while (out.size() < limit && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

bool forkIdentity(const std::string& id) { return id.compare(0, 6, "start ") == 0; }

// The recorded process, still running. A record made at the fork names the process by its
// start alone; an earlier agent's names the program it ran and its command line (a zombie
// shows none).
bool runs(pid_t pid, const std::string& cmdline, const std::string& id) {
    if (forkIdentity(id)) return startIdentity(pid) == id;
    return !cmdline.empty() && !id.empty() && readAll("/proc/" + std::to_string(pid) + "/cmdline") == cmdline &&
           identity(pid) == id;
}

bool waitForEnd(pid_t pid, const std::string& cmdline, const std::string& id, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + Clock::scaled(limit);
    while (runs(pid, cmdline, id)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        Clock::sleepFor(std::chrono::milliseconds(100));
    }
    return true;
}

bool atOrBelow(const std::string& path, const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/');
}

// The values of the options that name where the run writes.
std::vector<std::string> targets(const std::string& cmdline) {
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--target" || args[i] == "--keldora-dir") out.push_back(args[i + 1]);
    return out;
}

}  // namespace

std::string folder() { return folder("copyruns"); }

std::string folder(const std::string& kind) { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/" + kind; }

std::string identity(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat exe;
    if (::stat((proc + "/exe").c_str(), &exe) != 0) return std::string();
    // The start time: the 20th field after the command name, which may hold blanks.
    const std::string stat = readAll(proc + "/stat", 4096);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field, start;
    for (int i = 0; i < 20 && fields >> field; ++i) start = field;
    if (start.empty()) return std::string();
    return std::to_string(static_cast<unsigned long long>(exe.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(exe.st_ino)) + ":" + start;
}

std::string startIdentity(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat", 4096);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string state, field, start;
    if (!(fields >> state) || state == "Z" || state == "X") return std::string();
    // The start time: the 20th field after the command name, the state being the first.
    for (int i = 1; i < 20 && fields >> field; ++i) start = field;
    if (start.empty()) return std::string();
    std::string boot = readAll("/proc/sys/kernel/random/boot_id", 64);
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    return "start " + start + " boot " + boot;
}

Recorder::Recorder(const std::vector<std::string>& args, ChildProcessIOReceiver* inner, const std::string& kind)
    : args_(args), inner_(inner), kind_(kind) {}

Recorder::~Recorder() {
    if (!record_.empty()) ::unlink(record_.c_str());
}

void Recorder::processForked(pid_t pid) {
    if (pid <= 0) return;
    const std::string dir = folder(kind_);
    ::mkdir(dir.c_str(), 0700);
    // The child waits for this record before it runs anything; its start is all that
    // names it until then, and stays true whatever it runs later.
    std::string text = std::to_string(::getpid()) + "\nid " + startIdentity(pid) + "\n";
    for (const std::string& a : args_) text.append(a).push_back('\0');
    const std::string path = dir + "/" + std::to_string(pid);
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) == 0) {
        record_ = path;
    } else {
        ::unlink(temp.c_str());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Could not record the run %d in %s: %s",
                static_cast<int>(pid), dir, std::strerror(errno));
    }
}

void Recorder::processStarted(ChildProcess* child, ChildProcessLauncher* launcher) {
    if (inner_) inner_->processStarted(child, launcher);
}

void Recorder::write(const std::string& text) {
    if (inner_) inner_->write(text);
}

std::string Recorder::read() { return inner_ ? inner_->read() : std::string(); }

bool Recorder::shouldTerminateChild() { return inner_ != nullptr && inner_->shouldTerminateChild(); }

namespace {

int stopRuns(const std::string& kind, const std::string& under, bool group, const char* what) {
    const std::string dir = folder(kind);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (allDigits(e->d_name)) names.push_back(e->d_name);
    ::closedir(d);

    int left = 0;
    const std::string self = std::to_string(::getpid());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const std::string text = readAll(path);
        const size_t nl = text.find('\n');
        if (nl != std::string::npos && text.compare(0, nl, self) == 0) continue;  // one of ours, running
        // A record without the run's identity cannot tell the run from another process.
        std::string id, cmdline;
        if (nl != std::string::npos && text.compare(nl + 1, 3, "id ") == 0) {
            const size_t end = text.find('\n', nl + 1);
            if (end != std::string::npos) {
                id = text.substr(nl + 4, end - nl - 4);
                cmdline = text.substr(end + 1);
            }
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name.substr(0, 9)));
        if (!runs(pid, cmdline, id)) {
            if (!cmdline.empty() && readAll("/proc/" + name + "/cmdline") == cmdline)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "Process %d shows the command line of a recorded %s but is not that run; left alone",
                        static_cast<int>(pid), what);
            ::unlink(path.c_str());
            continue;
        }
        if (!under.empty()) {
            bool there = false;
            for (const std::string& t : targets(cmdline)) there = there || atOrBelow(t, under);
            if (!there) continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Stopping %s process %d, left running by an earlier agent process",
                what, static_cast<int>(pid));
        const pid_t target = group ? -pid : pid;
        // What runs below the run now: a tool su started in a session of its own is out of
        // reach of the group's signals, and once its parents end, of the tree too.
        std::vector<std::pair<pid_t, std::string>> below;
        if (group)
            for (pid_t p : descendantProcesses(pid)) below.emplace_back(p, identity(p));
        ::kill(target, SIGTERM);
        bool ended = waitForEnd(pid, cmdline, id, kTermWait);
        if (!ended) {
            ::kill(target, SIGKILL);
            ended = waitForEnd(pid, cmdline, id, kKillWait);
        } else if (group) {
            // The tools of the group that outlived their helper.
            ::kill(target, SIGKILL);
        }
        for (const auto& b : below)
            if (!b.second.empty() && identity(b.first) == b.second) ::kill(b.first, SIGKILL);
        if (ended) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s process %d has ended", what, static_cast<int>(pid));
            ::unlink(path.c_str());
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s process %d did not end", what, static_cast<int>(pid));
            ++left;
        }
    }
    return left;
}

}  // namespace

int stopOrphans(const std::string& under) { return stopRuns("copyruns", under, false, "copy engine"); }

int stopOrphanRuns(const std::string& kind, bool group, const char* what) {
    return stopRuns(kind, std::string(), group, what);
}

}  // namespace copy_engine_runs
