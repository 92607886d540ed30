// srvctl answers from the model: the status and configuration of a database, and the
// status of its members.

#include <unistd.h>

#include <sstream>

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

// The database named by "-d NAME": the clusterware knows it by its unique name, which
// is its name unless set (any case); null when none.
const Json* findDb(const Json& state, const std::string& name, std::string& key)
{
    const Json& dbs = state.get("dbs");
    for (const std::string& k : dbs.keys()) {
        const Json& db = dbs.get(k);
        if (db.get("removed").boolean())
            continue;
        const std::string unique = db.get("unique").str().empty() ? k : db.get("unique").str();
        if (lower(unique) == lower(name)) {
            key = k;
            return &db;
        }
    }
    return nullptr;
}

// srvctl's answer for a database it does not know.
int noDatabase(const std::string& name, std::string& out)
{
    out += "PRCD-1120 : The resource for database " + name + " could not be found.\n"
           "PRCR-1001 : Resource ora." + lower(name) + ".db does not exist\n";
    return 1;
}

// "status instance -d D -n NODE|-i I[,I]": one line per member named.
int instanceStatus(const Json& state, const std::vector<std::string>& args, std::string& out)
{
    std::string key;
    const Json* db = findDb(state, args[3], key);
    if (!db) {
        return noDatabase(args[3], out);
    }
    std::vector<std::string> wanted;
    std::stringstream list(args[5]);
    std::string item;
    while (std::getline(list, item, ','))
        wanted.push_back(item);
    for (const std::string& want : wanted) {
        bool found = false;
        for (const Json& inst : db->get("instances").items()) {
            const std::string node = inst.get("node").str().empty() ? shortHost() : inst.get("node").str();
            if (lower(args[4] == "-n" ? node : inst.get("name").str()) != lower(want))
                continue;
            found = true;
            out += "Instance " + inst.get("name").str() +
                   (memberRunning(*db, inst) ? " is running" : " is not running") + " on node " + node + "\n";
        }
        if (!found) {
            out += args[4] == "-n" ? "PRKO-2015 : Error in checking condition of instance on node: " + want + "\n"
                                   : "PRKO-2007 : Invalid instance name: " + want + "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int srvctl(const Json& state, const std::vector<std::string>& args, std::string& out)
{
    if (args.size() == 6 && args[0] == "status" && args[1] == "instance" && args[2] == "-d" &&
        (args[4] == "-n" || args[4] == "-i"))
        return instanceStatus(state, args, out);
    if (args.size() != 4 || args[1] != "database" || args[2] != "-d" || (args[0] != "status" && args[0] != "config"))
        return -1;  // not modelled: the generic answer
    std::string key;
    const Json* db = findDb(state, args[3], key);
    if (!db) {
        return noDatabase(args[3], out);
    }
    const Json& instances = db->get("instances");
    if (args[0] == "status") {
        for (const Json& inst : instances.items()) {
            const std::string node = inst.get("node").str().empty() ? shortHost() : inst.get("node").str();
            const bool running = memberRunning(*db, inst);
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
