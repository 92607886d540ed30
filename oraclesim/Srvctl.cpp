// srvctl answers from the model: the status and configuration of a database.

#include <unistd.h>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string shortHost()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host(name);
    return host.substr(0, host.find('.'));
}

// The database named by "-d NAME" (its name or unique name, any case); null when none.
const Json* findDb(const Json& state, const std::string& name, std::string& key)
{
    const Json& dbs = state.get("dbs");
    for (const std::string& k : dbs.keys()) {
        const Json& db = dbs.get(k);
        if (db.get("removed").boolean())
            continue;
        if (lower(k) == lower(name) || lower(db.get("unique").str()) == lower(name)) {
            key = k;
            return &db;
        }
    }
    return nullptr;
}

}  // namespace

int srvctl(const Json& state, const std::vector<std::string>& args, std::string& out)
{
    if (args.size() != 4 || args[1] != "database" || args[2] != "-d" || (args[0] != "status" && args[0] != "config"))
        return -1;  // not modelled: the generic answer
    std::string key;
    const Json* db = findDb(state, args[3], key);
    if (!db) {
        out += "PRCD-1120 : The resource for database " + args[3] + " could not be found.\n"
               "PRCR-1001 : Resource ora." + lower(args[3]) + ".db does not exist\n";
        return 1;
    }
    const Json& instances = db->get("instances");
    if (args[0] == "status") {
        for (const Json& inst : instances.items()) {
            const std::string node = inst.get("node").str().empty() ? shortHost() : inst.get("node").str();
            const bool running = db->get("running").boolean();
            out += "Instance " + inst.get("name").str() + (running ? " is running" : " is not running") +
                   " on node " + node + "\n";
        }
        return 0;
    }
    const Json& set = db->get("set");
    std::string names;
    for (const Json& inst : instances.items())
        names += (names.empty() ? "" : ",") + inst.get("name").str();
    const std::string home = db->get("home").str();
    out += "Database unique name: " + db->get("unique").str() + "\n";
    out += "Database name: " + key + "\n";
    out += "Oracle home: " + home + "\n";
    out += "Oracle user: " + state.get("homes").get(home).get("owner").str() + "\n";
    out += "Spfile: " + set.get("spfile").str() + "\n";
    out += "Type: " + std::string(instances.items().size() > 1 ? "RAC" : "SINGLE") + "\n";
    out += "Database instances: " + names + "\n";
    out += "Disk Groups: " + set.get("diskgroups").str() + "\n";
    return 0;
}

}  // namespace oraclesim
