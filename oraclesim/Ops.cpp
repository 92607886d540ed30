// Starting and stopping the model's databases, srvctl's start, stop and remove, and the
// parameter file a database writes from its spfile.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// The database "-d NAME" names (its name or unique name, any case); "" when none.
std::string dbNamed(const Json& state, const std::string& name)
{
    const Json& dbs = state.get("dbs");
    for (const std::string& k : dbs.keys()) {
        if (dbs.get(k).get("removed").boolean())
            continue;
        if (lower(k) == lower(name) || lower(dbs.get(k).get("unique").str()) == lower(name))
            return k;
    }
    return std::string();
}

}  // namespace

bool setDbRunning(const std::string& name, bool start, std::string& why)
{
    bool known = true;
    withState([&](Json& s) {
        if (!s.get("dbs").has(name)) {
            known = false;
            return false;
        }
        Json& db = s["dbs"][name];
        if (!start) {
            for (const Json& pid : db.get("pids").items()) {
                if (pid.num() > 1)
                    ::kill(static_cast<pid_t>(pid.num()), SIGKILL);
            }
            db["pids"] = Json::array();
            db["running"] = false;
            return true;
        }
        if (db.get("running").boolean())
            return false;
        const std::string home = db.get("home").str();
        const std::string owner = s.get("homes").get(home).get("owner").str();
        std::vector<std::string> env;
        if (!db.get("tz").str().empty())
            env.push_back("TZ=" + db.get("tz").str());
        Json pids = Json::array();
        std::vector<std::string> kinds = {"pmon"};
        if (db.get("set").get("dmon").str() == "1")
            kinds.push_back("dmon");
        for (const Json& inst : db.get("instances").items()) {
            if (!localNode(inst.get("node").str()))
                continue;
            for (const auto& kind : kinds) {
                pid_t pid = spawnFake(owner, home + "/dbs", {"ora_" + kind + "_" + inst.get("name").str()}, env, why);
                if (pid < 0)
                    return false;
                pids.push(static_cast<int64_t>(pid));
            }
        }
        db["pids"] = pids;
        db["running"] = true;
        return true;
    });
    return known && why.empty();
}

int srvctlOps(const std::vector<std::string>& args, std::string& out)
{
    // start|stop database -d D, stop|remove database -d D -f
    const bool force = args.size() == 5 && args[4] == "-f";
    if ((args.size() != 4 && !force) || args[1] != "database" || args[2] != "-d")
        return -1;
    const std::string& verb = args[0];
    if (!(verb == "start" && !force) && verb != "stop" && !(verb == "remove" && force))
        return -1;
    const std::string db = dbNamed(readState(), args[3]);
    if (db.empty()) {
        out += "PRCD-1120 : The resource for database " + args[3] + " could not be found.\n"
               "PRCR-1001 : Resource ora." + lower(args[3]) + ".db does not exist\n";
        return 1;
    }
    if (verb == "remove") {
        withState([&](Json& s) {
            s["dbs"][db]["removed"] = true;
            return true;
        });
        return 0;
    }
    std::string why;
    if (!setDbRunning(db, verb == "start", why)) {
        out += "PRCR-1079 : Failed to start resource ora." + lower(db) + ".db\n" + why + "\n";
        return 1;
    }
    return 0;
}

std::string createPfile(const Json& state, const std::string& db, const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "ORA-07217: sltln: environment variable cannot be evaluated.";
    std::string text = state.get("dbs").get(db).get("set").get("pfile").str();
    if (text.empty())
        text = "*.db_name='" + db + "'";
    text += "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return "ORA-27040: file create error, unable to create file\nLinux-x86_64 Error: " +
               std::to_string(errno) + ": " + std::strerror(errno);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? "File created." : "ORA-27072: File I/O error";
}

std::string writeControlfileTrace(const std::string& db, const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "ORA-01580: error creating control backup file " + path;
    const std::string text = "-- The following are current System-scope REDO Log Archival related parameters\n"
                             "STARTUP NOMOUNT\nCREATE CONTROLFILE REUSE DATABASE \"" + db +
                             "\" NORESETLOGS  ARCHIVELOG\n;\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return "ORA-01580: error creating control backup file " + path;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? std::string() : "ORA-27072: File I/O error";
}

}  // namespace oraclesim
