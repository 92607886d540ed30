// The clusterware stand-in: "ctl crs start --home G" runs G/bin/ocssd.bin; crsctl reports
// the cluster online while that process lives and lists the databases as resources.

#include <signal.h>
#include <sys/types.h>

#include <cstdio>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

bool crsRunning(const Json& state) { return processAlive(state.get("crs").get("pid").num(0)); }

}  // namespace

int crsctl(const Json& state, const std::vector<std::string>& args, std::string& out)
{
    const bool check = args.size() == 2 && args[0] == "check" && args[1] == "cluster";
    const bool resources = args.size() == 3 && args[0] == "stat" && args[1] == "res" && args[2] == "-t";
    if (!check && !resources)
        return -1;
    if (!crsRunning(state)) {
        out += "CRS-4639: Could not contact Oracle High Availability Services\n";
        return 1;
    }
    if (check) {
        out += "CRS-4537: Cluster Ready Services is online\n"
               "CRS-4529: Cluster Synchronization Services is online\n"
               "CRS-4533: Event Manager is online\n";
        return 0;
    }
    out += "--------------------------------------------------------------------------------\n"
           "Name           Target  State        Server                   State details\n"
           "--------------------------------------------------------------------------------\n"
           "Cluster Resources\n"
           "--------------------------------------------------------------------------------\n";
    const Json& dbs = state.get("dbs");
    for (const std::string& name : dbs.keys()) {
        // srvctl remove takes the database out of the clusterware.
        if (dbs.get(name).get("removed").boolean())
            continue;
        out += "ora." + lower(name) + ".db\n";
        int n = 1;
        for (const Json& inst : dbs.get(name).get("instances").items()) {
            out += "      " + std::to_string(n++) + "        ONLINE  " +
                   (memberRunning(dbs.get(name), inst) ? "ONLINE" : "OFFLINE") + "\n";
        }
    }
    return 0;
}

int crsStart(const std::string& home)
{
    std::string error, owner;
    bool known = false;
    withState([&](Json& s) {
        if (!s.get("homes").has(home))
            return false;
        known = true;
        if (crsRunning(s))
            return false;
        owner = s.get("homes").get(home).get("owner").str();
        const pid_t pid = spawnFake(owner, home, {home + "/bin/ocssd.bin"}, {}, error);
        if (pid < 0)
            return false;
        Json crs = Json::object();
        crs["home"] = home;
        crs["pid"] = static_cast<int64_t>(pid);
        s["crs"] = crs;
        std::printf("%d\n", static_cast<int>(pid));
        return true;
    });
    if (!known) {
        std::fprintf(stderr, "oraclesim: unknown home %s\n", home.c_str());
        return 1;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "oraclesim: cannot start the clusterware: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace oraclesim
