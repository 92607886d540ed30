#pragma once
// Helpers of the tests that run on the simulated host with the stand-in Oracle
// (scripts/in-simhost.sh --oracle): shell commands of the rig and its journal.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/src/Json.h"

namespace rig {

struct Run {
    int exit = -1;
    std::string out;
};

inline Run sh(const std::string& cmd)
{
    Run r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = ::pclose(p);
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void ctl(const std::string& args)
{
    Run r = sh("oraclesim ctl " + args);
    ASSERT_EQ(0, r.exit) << "oraclesim ctl " << args << ": " << r.out;
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The journal lines of one tool.
inline std::vector<std::string> journal(const std::string& tool)
{
    std::vector<std::string> lines;
    std::istringstream in(slurp("/var/lib/oraclesim/journal.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"tool\":\"" + tool + "\"") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// text as it stands inside a JSON string of the journal.
inline std::string json(const std::string& text)
{
    std::string out;
    hostsim::appendQuoted(out, text);
    return out.substr(1, out.size() - 2);
}

inline bool has(const std::string& line, const std::string& key, const std::string& value)
{
    return line.find("\"" + key + "\":\"" + json(value) + "\"") != std::string::npos;
}

// The journal line holds exactly these arguments.
inline bool argvIs(const std::string& line, const std::vector<std::string>& argv)
{
    std::string text = "\"argv\":[";
    for (size_t i = 0; i < argv.size(); ++i)
        text += (i ? ",\"" : "\"") + json(argv[i]) + "\"";
    return line.find(text + "]") != std::string::npos;
}

// A fault rule: tool calls matching the expression print out and end with exit.
inline void fault(const std::string& tool, const std::string& match, const std::string& out, int exit = 0)
{
    ctl("fault add --tool " + tool + " --match " + quote(match) + " --stdout " + quote(out) + " --exit " +
        std::to_string(exit));
}

inline bool rigAvailable()
{
    return sh("command -v oraclesim").exit == 0 && ::geteuid() == 0;
}

}  // namespace rig
