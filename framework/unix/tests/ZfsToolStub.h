#pragma once
// A runner for the ZFS tests: the first stage of a command is replaced by canned output
// and exit status (from `dynamic`, else from the longest registered prefix of the
// command), and the rest of the pipeline (grep, awk, sed, sort) runs for real. Every command is recorded; a command
// without a registered prefix exits 127. Mount points of datasets are canned too.

#include <errno.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/unix/UnixUtils.h"
#include "qrn/common/utils/EscapeHelper.h"

namespace unix_test {

class ToolStub : public UnixUtils {
public:
    ToolStub() { UnixUtils::install(this); }
    ~ToolStub() override { UnixUtils::install(nullptr); }

    // `prefix` answers with `output` and `exitStatus`; the text after it still runs.
    void tool(const std::string& prefix, const std::string& output, int exitStatus = 0) {
        tools[prefix] = {output, exitStatus};
    }
    void mounted(const std::string& dev, const std::string& mountPoint) { mounts[dev] = mountPoint; }

    using UnixUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override {
        commands.push_back(cmd);
        if (refusesStart(cmd)) return POPEN_FAILED;
        return UnixUtils::runPopenCmd(stand(cmd), exitcode, logfailure, lines, Output, logCmd);
    }
    int runPopenRaw(const std::string& cmd, int& exitcode, std::vector<std::string>& pieces,
                    size_t pieceSize) override {
        commands.push_back(cmd);
        if (refusesStart(cmd)) return POPEN_FAILED;
        return UnixUtils::runPopenRaw(stand(cmd), exitcode, pieces, pieceSize);
    }
    std::string getDevMountpoint(std::string dev) override {
        auto it = mounts.find(dev);
        return it == mounts.end() ? std::string() : it->second;
    }
    int checkFSProcs(const std::string&, uint32_t& numprocs) override {
        numprocs = 0;
        return 0;
    }
    std::string getUniqStr() override { return "1700000000000"; }
    // With `devices` set, statPath finds a block device at the paths it accepts and
    // nothing elsewhere.
    int statPath(const std::string& path, struct stat& st) override {
        if (!devices) return UnixUtils::statPath(path, st);
        statted.push_back(path);
        if (!devices(path)) {
            errno = ENOENT;
            return -1;
        }
        st = {};
        st.st_mode = S_IFBLK | 0600;
        return 0;
    }

    // The commands that begin with `prefix`, in order.
    std::vector<std::string> ran(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : commands)
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        return out;
    }

    std::map<std::string, std::pair<std::string, int>> tools;
    // A command that begins with one of these cannot be started (popen fails), once per
    // entry: the entry goes with the refusal.
    std::vector<std::string> unstartable;
    std::map<std::string, std::string> mounts;
    std::vector<std::string> commands;
    std::function<bool(const std::string& path)> devices;
    std::vector<std::string> statted;

    // Consulted before the prefixes: true when it answered the command.
    std::function<bool(const std::string& cmd, std::string& output, int& exitStatus)> dynamic;

private:
    bool refusesStart(const std::string& cmd) {
        for (auto it = unstartable.begin(); it != unstartable.end(); ++it)
            if (cmd.compare(0, it->size(), *it) == 0) {
                unstartable.erase(it);
                return true;
            }
        return false;
    }
    std::string stand(const std::string& cmd) const {
        // The tool's own pipeline stage is replaced; the stages after it run.
        size_t pipe = 0;
        bool quoted = false;
        for (; pipe < cmd.size(); ++pipe) {
            if (cmd[pipe] == '\'') quoted = !quoted;
            if (cmd[pipe] == '|' && !quoted) break;
        }
        const std::string rest = pipe < cmd.size() ? " " + cmd.substr(pipe) : "";
        std::string output;
        int exitStatus = 0;
        if (dynamic && dynamic(cmd, output, exitStatus)) return canned(output, exitStatus) + rest;
        const std::pair<const std::string, std::pair<std::string, int>>* best = nullptr;
        for (const auto& t : tools)
            if (cmd.compare(0, t.first.size(), t.first) == 0 && (best == nullptr || t.first.size() > best->first.size()))
                best = &t;
        if (best == nullptr) return "exit 127";
        return canned(best->second.first, best->second.second) + rest;
    }
    static std::string canned(const std::string& output, int exitStatus) {
        return "( printf '%s' " + EscapeHelper::shellQuote(output) + "; exit " + std::to_string(exitStatus) + " )";
    }
};

}  // namespace unix_test
