// zoneadm list: the host is a non-zoned system unless `ctl switch global-zone on`, which
// makes it the global zone of a zoned one.

#include "hostsim/src/Cli.h"

namespace hostsim {

int zoneadm(Call& c) {
    bool verbose = false;
    bool ok = !c.args.empty() && c.args[0] == "list";
    for (size_t i = 1; ok && i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        ok = a.size() > 1 && a[0] == '-' && a.find_first_not_of("cipv", 1) == std::string::npos;
        verbose = verbose || a.find('v') != std::string::npos;
    }
    if (!ok) {
        err("usage:\tzoneadm list [-cipv]\n");
        return 1;
    }
    const bool global = switchOn(c.state(), "global-zone");
    if (!verbose) {
        if (global) out("global\n");
        return 0;
    }
    out("  ID NAME             STATUS     PATH                           BRAND    IP    \n");
    if (global) out("   0 global           running    /                              native   shared\n");
    return 0;
}

}  // namespace hostsim
