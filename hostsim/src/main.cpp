// hostsim: the simulated Solaris host. Run under a command's name (a link in the links
// folder) it is that command; "hostsim ctl ..." sets the host up; "hostsim NAME ..." runs
// NAME as if called by that name.

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <unistd.h>

#include "hostsim/src/Cli.h"

namespace hostsim {

namespace {

// Settles which simulated command a process stands for and carries out that one call. The name
// comes from argv[0], or from the first argument when the program is called as hostsim; "ctl" goes
// to runCtl, and other names are looked up in commands(). runCommand then opens the host state
// exclusively, lets a matching fault answer first, and otherwise runs the command, saves what it
// changed and logs the call.
std::string baseName(const char* arg0) {
    const std::string s = arg0 ? arg0 : "";
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// The exit is null for a call handed to a real tool, since its result is not known when the line
// is written.
void logCommand(const Call& c, const Json& exit, const Json& fault) {
    Json line = Json::object();
    line["time"] = nowText();
    line["pid"] = static_cast<int64_t>(::getpid());
    Json argv = Json::array();
    argv.push(c.name);
    for (const auto& a : c.args) argv.push(a);
    line["argv"] = argv;
    line["cwd"] = cwd();
    if (!c.stdinHead.empty()) line["stdin"] = c.stdinHead;
    line["exit"] = exit;
    line["fault"] = fault;
    if (!c.execTool.empty()) line["exec"] = c.execTool;
    appendLine(logDir() + "/commands.log", line.dump());
}

// The first command fault whose pattern matches "NAME ARG...": its index, or -1.
int matchingFault(const Json& state, const std::string& line) {
    const auto& faults = state.get("faults").items();
    for (size_t i = 0; i < faults.size(); ++i) {
        try {
            if (std::regex_search(line, std::regex(faults[i].get("match").str()))) return static_cast<int>(i);
        } catch (const std::regex_error&) {
            // Checked when the fault was added; a hand-edited state just does not match.
        }
    }
    return -1;
}

int runCommand(const Command& cmd, std::vector<std::string> args) {
    Host host(Host::Mode::Exclusive);
    Call call;
    call.name = cmd.name;
    call.args = std::move(args);
    call.host = &host;

    // Joined by single spaces without quoting, so a pattern cannot tell one argument "a b" from
    // two.
    std::string line = call.name;
    for (const auto& a : call.args) line += " " + a;
    const int f = matchingFault(host.state(), line);
    if (f >= 0) {
        Json& faults = host.state()["faults"];
        // A copy, because erasing the entry below would leave a reference dangling.
        const Json fault = faults.at(static_cast<size_t>(f));
        // A missing count reads as -1 and the fault stays. With 2, the first call stores 1 and the
        // second erases the entry.
        const int64_t times = fault.get("times").num(-1);
        if (times > 0) {
            if (times == 1) faults.items().erase(faults.items().begin() + f);
            else faults.at(static_cast<size_t>(f))["times"] = times - 1;
            host.save();
        }
        const int code = static_cast<int>(fault.get("exit").num(1));
        logCommand(call, Json(code), fault.get("match"));
        // Unlocked before the delay, so that other calls need not wait for this one to finish
        // sleeping.
        host.unlock();
        if (const int64_t ms = fault.get("delayMs").num(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        out(fault.get("stdout").str());
        err(fault.get("stderr").str());
        return code;
    }

    if (!cmd.run) {
        logCommand(call, Json(127), Json());
        err(std::string("hostsim: ") + cmd.name + ": not simulated\n");
        return 127;
    }
    const int rc = cmd.run(call);
    // Saved before the pass-through branch, because a successful execv does not come back here.
    if (call.changed) host.save();
    if (rc == kPassThrough) {
        // Logged before execv for the same reason: afterwards this process is the other tool.
        logCommand(call, Json(), Json());
        host.unlock();
        std::vector<char*> argv;
        // The pointers refer to strings owned by call, which must stay unchanged until execv.
        argv.push_back(const_cast<char*>(call.execTool.c_str()));
        for (auto& a : call.execArgs) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(call.execTool.c_str(), argv.data());
        err("hostsim: " + call.name + ": cannot run " + call.execTool + ": " + std::strerror(errno) + "\n");
        return 127;
    }
    logCommand(call, Json(rc), Json());
    return rc;
}

}  // namespace

}  // namespace hostsim

int main(int argc, char** argv) {
    using namespace hostsim;
    std::string name = baseName(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (name == "hostsim") {
            if (args.empty()) {
                err("usage: hostsim ctl ... | hostsim NAME [ARG...]\n");
                return 2;
            }
            name = args.front();
            args.erase(args.begin());
            if (name == "ctl") return runCtl(args);
        }
        for (const Command& c : commands())
            if (name == c.name) return runCommand(c, args);
        err("hostsim: " + name + ": not simulated\n");
        return 127;
    } catch (const std::exception& e) {
        // Exceptions, such as one from a state that cannot be parsed, end as one line on stderr
        // and exit 1.
        err(std::string("hostsim: ") + e.what() + "\n");
        return 1;
    }
}
