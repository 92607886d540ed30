// Stand-ins for the ASM restore scripts installed with the agent (the switch, Data Guard
// and switch-to-copy variants, the online datafile move) and for the mount side's rewind
// of a mounted copy: each journals its argv, its whole environment, its uid and the node
// list, the switch scripts take the switch lock as the real ones do, and each fails when
// a fault rule says so.

#include <cctype>
#include <cstdio>
#include <fstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kNodeFile = "/kdr/kdr_scripts/asmrestore/asm_node_config.conf";

// The staging disk group an argv names; empty for the move script.
std::string diskgroupOf(const std::string& name, int argc, char** argv)
{
    if (name == "SwitchToCopyRestore.sh")
        return argc > 3 ? argv[3] : "";
    if (name == "ASMOracleRestore.sh" || name == "ASMOracleRestoreDG.sh")
        return argc > 2 ? argv[2] : "";
    return "";
}

}  // namespace

bool isRestoreScript(const std::string& name)
{
    return name == "ASMOracleRestore.sh" || name == "ASMOracleRestoreDG.sh" || name == "SwitchToCopyRestore.sh" ||
           name == "OnlineDatafileMove.sh";
}

int restoreScript(const std::string& name, int argc, char** argv)
{
    Json record = baseRecord(name, argc, argv, true);
    bool ok = false;
    const std::string nodes = readFile(kNodeFile, &ok);
    Json files = Json::object();
    files[kNodeFile] = ok ? Json(nodes) : Json();
    record["files"] = files;
    const std::string dg = diskgroupOf(name, argc, argv);
    if (!dg.empty()) {
        std::string low;
        for (char c : dg)
            low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::ofstream("/kdr/touch/." + low + "_switch.conf")
            << "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=YES\n";
    }
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    int index = -1;
    Json rule = takeFault(name, args, index);
    record["rule"] = index >= 0 ? Json(index) : Json();
    record["exit"] = index >= 0 ? rule.get("exit").num(0) : 0;
    appendJournal(record);
    if (index >= 0)
        return answerFault(rule);
    std::printf("%s: done\n", name.c_str());
    return 0;
}

}  // namespace oraclesim
