// Stand-ins for the mount helper scripts installed with the agent (the clone scripts of
// both folders, chownerperm.sh, updateTNSNames.sh, the ASM rewind and the oratab
// clean-up): each journals its argv, uid, whole environment and its input, and fails
// when a fault rule says so. A failing clone leaves the rule's stderr text in
// "<SID>_errMsg" of its folder, as the real ones do; with "oraclesim ctl clone logs on"
// a clone also leaves its three logs there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kScripts = "/kdr/kdr_scripts/";
const char* const kClones[] = {"oracleclone/OracleAppMount.sh", "oracleclone/OracleAppMount_tstamp.sh",
                               "asmclone/OracleAppMount.sh", "asmclone/OracleAppMount_tstamp.sh"};
const char* const kOthers[] = {"oracleclone/chownerperm.sh", "oracleclone/updateTNSNames.sh",
                               "asmclone/OracleASMDBRewind.sh", "oracleclone/cleanupOratab.sh"};

// "oracleclone/OracleAppMount.sh" for the installed path; "" for anything else.
std::string scriptOf(const std::string& argv0)
{
    if (argv0.compare(0, std::strlen(kScripts), kScripts) != 0)
        return std::string();
    const std::string rest = argv0.substr(std::strlen(kScripts));
    for (const char* s : kClones) {
        if (rest == s)
            return rest;
    }
    for (const char* s : kOthers) {
        if (rest == s)
            return rest;
    }
    return std::string();
}

bool isClone(const std::string& script)
{
    for (const char* s : kClones) {
        if (script == s)
            return true;
    }
    return false;
}

// What the caller put on our input, when it is a pipe or a file (never a terminal).
std::string input()
{
    struct stat st;
    if (::fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)))
        return std::string();
    return readAll(0);
}

// A file of the script's folder, written as the caller (the clone runs as the owner).
void leave(const std::string& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder + "/" + name;
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, text.data(), text.size()) < 0) {
        // the journal still tells what the clone was given
    }
    ::close(fd);
}

}  // namespace

bool isCloneScript(const std::string& argv0) { return !scriptOf(argv0).empty(); }

int cloneScript(int argc, char** argv)
{
    const std::string script = scriptOf(argv[0]);
    Json record = baseRecord(script, argc, argv, true);
    record["stdin"] = input();
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    // A rule may name the script by its folder and name or by its name alone.
    int index = -1;
    Json rule = takeFault(script, args, index);
    if (index < 0)
        rule = takeFault(script.substr(script.find('/') + 1), args, index);
    record["rule"] = index >= 0 ? Json(index) : Json();
    record["exit"] = index >= 0 ? rule.get("exit").num(0) : 0;
    appendJournal(record);
    const std::string folder = std::string(kScripts) + script.substr(0, script.find('/'));
    const std::string sid = argc > 1 ? argv[1] : "";
    if (isClone(script) && sid.find('/') == std::string::npos && !sid.empty()) {
        if (readState().get("clonelogs").boolean()) {
            leave(folder, "dbrecover_" + sid + ".txt", "recovered " + sid + "\n");
            leave(folder, "openDBlog_" + sid + ".txt", "opened " + sid + "\n");
            leave(folder, "nid_" + sid + ".log", "renamed to " + sid + "\n");
        }
        if (index >= 0 && rule.get("exit").num(0) != 0)
            leave(folder, sid + "_errMsg", rule.get("stderr").str());
    }
    if (index >= 0)
        return answerFault(rule);
    std::printf("%s: done\n", script.c_str());
    return 0;
}

int cloneCtl(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[3]) == "install") {
        // The folders as the agent's package leaves them: root's, 0755.
        for (const char* dir : {"oracleclone", "asmclone"}) {
            const std::string path = std::string(kScripts) + dir;
            ::mkdir(path.c_str(), 0755);
        }
        for (const auto* list : {&kClones, &kOthers}) {
            for (const char* s : *list) {
                const std::string path = std::string(kScripts) + s;
                ::unlink(path.c_str());
                if (::symlink(statePath("bin/oraclesim").c_str(), path.c_str()) != 0)
                    throw std::runtime_error("cannot link " + path);
            }
        }
        return 0;
    }
    if (argc != 5 || std::string(argv[3]) != "logs" || (std::string(argv[4]) != "on" && std::string(argv[4]) != "off"))
        return -2;
    const bool on = std::string(argv[4]) == "on";
    withState([&](Json& s) {
        s["clonelogs"] = on;
        return true;
    });
    return 0;
}

}  // namespace oraclesim
