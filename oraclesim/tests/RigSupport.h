#pragma once
// Helpers of the tests that run on the simulated host with the stand-in Oracle
// (scripts/in-simhost.sh --oracle): shell commands of the rig and its journal.

#include <gtest/gtest.h>

#include <sys/stat.h>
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

// A recording fixture at an installed script's path, in place of the script: each run
// adds a journal line for tool (argv, uid, environment, input, the caller's command line
// and the ASM node list), writes the switch lock a switch script takes, prints out and
// ends with exit; errMsg, when not empty, is left as "<first argument>_errMsg" in the
// script's folder, and logs leaves the three clone logs there.
inline void recorder(const std::string& path, const std::string& tool, int exit = 0, const std::string& out = "",
                     const std::string& errMsg = "", bool logs = false)
{
    const std::string args = "[\"" + json(tool) + "\"," + std::to_string(exit) + ",\"" + json(out) + "\",\"" +
                             json(errMsg) + "\"," + (logs ? "true" : "false") + "]";
    // The settings as hex digits: no quoting of the script text can go wrong.
    std::string hex;
    for (unsigned char c : args) {
        static const char* const digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::ofstream f(path, std::ios::trunc);
    f << "#!/usr/bin/python3\n"
         "import json, os, stat, sys\n"
         "tool, code, out, err, logs = json.loads(bytes.fromhex('" << hex << "').decode())\n"
         "mode = os.fstat(0).st_mode\n"
         "data = sys.stdin.read() if stat.S_ISFIFO(mode) or stat.S_ISREG(mode) else ''\n"
         "try:\n"
         "    caller = open('/proc/%d/cmdline' % os.getppid(), 'rb').read().decode(errors='replace').split('\\0')[:-1]\n"
         "except OSError:\n"
         "    caller = []\n"
         "nodes = '/kdr/kdr_scripts/asmrestore/asm_node_config.conf'\n"
         "files = {nodes: open(nodes).read() if os.path.exists(nodes) else None}\n"
         "rec = {'tool': tool, 'argv': sys.argv, 'uid': os.getuid(), 'env': dict(os.environ), 'stdin': data,\n"
         "       'caller_argv': caller, 'files': files, 'exit': code}\n"
         "with open('/var/lib/oraclesim/journal.jsonl', 'a') as j:\n"
         "    j.write(json.dumps(rec, separators=(',', ':')) + '\\n')\n"
         "name = os.path.basename(sys.argv[0])\n"
         "dg = sys.argv[3] if name == 'SwitchToCopyRestore.sh' and len(sys.argv) > 3 else \\\n"
         "     sys.argv[2] if name in ('ASMOracleRestore.sh', 'ASMOracleRestoreDG.sh') and len(sys.argv) > 2 else ''\n"
         "if dg:\n"
         "    open('/kdr/touch/.%s_switch.conf' % dg.lower(), 'w').write(\n"
         "        'DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO\\n')\n"
         "folder = os.path.dirname(sys.argv[0])\n"
         "sid = sys.argv[1] if len(sys.argv) > 1 and '/' not in sys.argv[1] else ''\n"
         "if sid and logs:\n"
         "    for n, t in (('dbrecover_%s.txt', 'recovered %s'), ('openDBlog_%s.txt', 'opened %s'),\n"
         "                 ('nid_%s.log', 'renamed to %s')):\n"
         "        open(os.path.join(folder, n % sid), 'w').write(t % sid + '\\n')\n"
         "if sid and err:\n"
         "    open(os.path.join(folder, sid + '_errMsg'), 'w').write(err)\n"
         "    sys.stderr.write(err)\n"
         "sys.stdout.write(out + '\\n' if out else '')\n"
         "sys.exit(code)\n";
    f.close();
    ::chmod(path.c_str(), 0755);
}

inline bool rigAvailable()
{
    return sh("command -v oraclesim").exit == 0 && ::geteuid() == 0;
}

}  // namespace rig
