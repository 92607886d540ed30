// The stand-in for Oracle's tools: one executable playing sqlplus, rman, srvctl, crsctl,
// asmcmd, kfed, nid and lsnrctl by the name it is run under, the agent's helper scripts in record
// mode, and "oraclesim ctl ..." for the rig.

#include <cstdio>
#include <exception>
#include <string>

#include "oraclesim/Sim.h"

int main(int argc, char** argv)
{
    std::string name = argc > 0 && argv[0] ? argv[0] : "";
    name = name.substr(name.rfind('/') + 1);
    try {
        for (const char* tool : {"sqlplus", "rman", "srvctl", "crsctl", "asmcmd", "kfed", "nid", "lsnrctl"}) {
            if (name == tool)
                return oraclesim::runTool(name, argc, argv);
        }
        if (name == "sqlplusShell.sh" || name == "rmanShell.sh")
            return oraclesim::runTool(name.substr(0, name.size() - 3), argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "ctl")
            return oraclesim::runCtl(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "oraclesim: %s\n", e.what());
        return 1;
    }
    std::fputs("usage: oraclesim ctl ...\n", stderr);
    return 2;
}
