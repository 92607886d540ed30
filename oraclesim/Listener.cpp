// The listeners of this host and what instances register with them. A listener is a
// running tnslsnr of the rig ("ctl proc start ... tnslsnr NAME"), at the addresses its
// home's listener.ora gives NAME, else at TCP port 1521 (Net Services Administrator's
// Guide: the default listener LISTENER listens on (ADDRESS=(PROTOCOL=tcp)(HOST=host)
// (PORT=1521))). Each running instance registers (LREG) at its LOCAL_LISTENER, an address
// or a net service name of its home's tnsnames.ora, or at the default local address, TCP
// port 1521, when that is empty: its database's service (DB_UNIQUE_NAME.DB_DOMAIN) and,
// of a container database, the default service of each open PDB, named after the PDB.
// Two instances that offer one service name both answer for it: a connect by that name
// reaches either.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

struct Address {
    std::string protocol;  // "tcp" or "ipc"
    int64_t port = 0;
    std::string key;
    bool operator==(const Address& o) const { return protocol == o.protocol && port == o.port && key == o.key; }
};

std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

bool localHost(const std::string& host)
{
    const std::string h = lower(host);
    const std::string me = lower(hostName());
    return h.empty() || h == "localhost" || h == "127.0.0.1" || h == me || h == me.substr(0, me.find('.'));
}

// A parameter of a parameter file's text ("*.name=value" or "name=value"), unquoted.
std::string pfileValue(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string value;
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line.substr(0, line.find('#')));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = lower(trimmed(line.substr(0, eq)));
        if (key.find('.') != std::string::npos)
            key = key.substr(key.find('.') + 1);
        if (key != name)
            continue;
        value = trimmed(line.substr(eq + 1));
        if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
    }
    return value;
}

std::string field(const std::string& text, const char* name)
{
    const std::regex re(std::string("\\(\\s*") + name + "\\s*=\\s*([^)\\s]*)\\s*\\)", std::regex::icase);
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

// Each ADDRESS of an address text that lies on this host.
std::vector<Address> addressesOf(const std::string& text)
{
    std::vector<Address> out;
    static const std::regex one("\\(\\s*ADDRESS\\s*=((?:\\s*\\([^()]*\\))+)\\s*\\)", std::regex::icase);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), one); it != std::sregex_iterator(); ++it) {
        const std::string a = (*it)[1].str();
        Address addr;
        addr.protocol = lower(field(a, "PROTOCOL"));
        if (addr.protocol == "tcp" || addr.protocol == "tcps") {
            if (!localHost(field(a, "HOST")))
                continue;
            const std::string port = field(a, "PORT");
            addr.protocol = "tcp";
            addr.port = port.empty() ? 1521 : std::atoll(port.c_str());
        } else if (addr.protocol == "ipc") {
            addr.key = lower(field(a, "KEY"));
        } else {
            continue;
        }
        out.push_back(addr);
    }
    return out;
}

Address defaultAddress()
{
    Address a;
    a.protocol = "tcp";
    a.port = 1521;
    return a;
}

// The text after "NAME =" in a network file, up to the next entry at the line's start.
std::string entryOf(const std::string& file, const std::string& name)
{
    std::istringstream lines(readFile(file));
    std::string out;
    bool in = false;
    static const std::regex head("^([A-Za-z0-9_.$#-]+)\\s*=(.*)$");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '(' && line[0] != ')' &&
            std::regex_match(line, m, head)) {
            in = lower(m[1].str()) == lower(name);
            if (in)
                out += m[2].str() + "\n";
            continue;
        }
        if (in && line.compare(0, 1, "#") != 0)
            out += line + "\n";
    }
    return out;
}

std::string networkDir(const std::string& home)
{
    const char* tns = std::getenv("TNS_ADMIN");
    return tns && *tns ? std::string(tns) : home + "/network/admin";
}

// Where an instance of home with this LOCAL_LISTENER registers.
std::vector<Address> registrationAddresses(const std::string& localListener, const std::string& home)
{
    if (trimmed(localListener).empty())
        return {defaultAddress()};
    if (localListener.find('(') != std::string::npos)
        return addressesOf(localListener);
    return addressesOf(entryOf(home + "/network/admin/tnsnames.ora", trimmed(localListener)));
}

struct Listener {
    std::string name;
    long long pid = 0;
    std::string home;
    std::vector<Address> addresses;
};

std::vector<std::string> procArgs(long long pid)
{
    std::vector<std::string> out;
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cur;
    for (char ch : raw) {
        if (ch == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    return out;
}

std::vector<Listener> listeners(const Json& state)
{
    std::vector<Listener> out;
    for (const Json& p : state.get("procs").items()) {
        const long long pid = p.get("pid").num();
        if (p.get("argv0").str() != "tnslsnr" || !processAlive(pid))
            continue;
        Listener l;
        l.pid = pid;
        const std::vector<std::string> args = procArgs(pid);
        l.name = args.size() > 1 && args[1].compare(0, 1, "-") != 0 ? args[1] : "LISTENER";
        char buf[4096];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
        l.home = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        l.addresses = addressesOf(entryOf(l.home + "/network/admin/listener.ora", l.name));
        if (l.addresses.empty())
            l.addresses.push_back(defaultAddress());
        out.push_back(l);
    }
    return out;
}

struct Registration {
    std::string service;
    std::string instance;
    std::string db;
    std::string status;
};

bool reaches(const std::vector<Address>& from, const std::vector<Address>& at)
{
    for (const Address& a : from)
        if (std::find(at.begin(), at.end(), a) != at.end())
            return true;
    return false;
}

// Every service registered with a listener at these addresses.
std::vector<Registration> registrations(const Json& state, const std::vector<Address>& at)
{
    std::vector<Registration> out;
    const Json& dbs = state.get("dbs");
    for (const std::string& name : dbs.keys()) {
        const Json& db = dbs.get(name);
        if (!db.get("running").boolean() || db.get("removed").boolean())
            continue;
        const bool clone = db.has("clone");
        const Json& c = db.get("clone");
        std::string listenerParam, domain, instance = name;
        if (clone) {
            listenerParam = c.get("parameters").get("local_listener").str();
            domain = c.get("parameters").get("db_domain").str();
        } else {
            const std::string pfile = db.get("set").get("pfile").str();
            listenerParam = pfileValue(pfile, "local_listener");
            domain = pfileValue(pfile, "db_domain");
            for (const Json& inst : db.get("instances").items())
                if (localNode(inst.get("node").str())) {
                    instance = inst.get("name").str();
                    break;
                }
        }
        if (!reaches(registrationAddresses(listenerParam, db.get("home").str()), at))
            continue;
        const std::string suffix = domain.empty() ? std::string() : "." + lower(domain);
        const std::string mode = clone ? c.get("mode").str() : db.get("mode").str();
        const std::string unique = db.get("unique").str().empty() ? name : db.get("unique").str();
        out.push_back({lower(unique) + suffix, instance, name, mode == "nomount" ? "BLOCKED" : "READY"});
        // A PDB's service is there while the PDB is open.
        if (clone ? mode != "open" : !(mode.empty() || mode == "open"))
            continue;
        for (const auto& [pdb, pdbMode] : pdbModes(state, name)) {
            if (pdb == "PDB$SEED" || pdbMode == "MOUNTED")
                continue;
            const bool restricted = pdbMode.find("RESTRICTED") != std::string::npos;
            out.push_back({lower(pdb) + suffix, instance, name, restricted ? "RESTRICTED" : "READY"});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Registration& a, const Registration& b) { return a.service < b.service; });
    return out;
}

std::string dateShown(time_t t)
{
    struct tm parts = {};
    ::localtime_r(&t, &parts);
    char buf[64];
    const size_t n = ::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &parts);
    std::string s(buf, n);
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string addressShown(const Address& a)
{
    if (a.protocol == "ipc")
        return "(DESCRIPTION=(ADDRESS=(PROTOCOL=ipc)(KEY=" + a.key + ")))";
    return "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=" + hostName() + ")(PORT=" + std::to_string(a.port) + ")))";
}

std::string servicesSummary(const std::vector<Registration>& regs, bool handlers)
{
    if (regs.empty())
        return "The listener supports no services\n";
    std::string out = "Services Summary...\n";
    for (size_t i = 0; i < regs.size();) {
        size_t j = i;
        while (j < regs.size() && regs[j].service == regs[i].service)
            ++j;
        out += "Service \"" + regs[i].service + "\" has " + std::to_string(j - i) + " instance(s).\n";
        for (size_t k = i; k < j; ++k) {
            out += "  Instance \"" + regs[k].instance + "\", status " + regs[k].status +
                   ", has 1 handler(s) for this service...\n";
            if (handlers)
                out += "    Handler(s):\n      \"DEDICATED\" established:0 refused:0 state:" +
                       std::string(regs[k].status == "BLOCKED" ? "blocked" : "ready") + "\n         LOCAL SERVER\n";
        }
        i = j;
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> pdbModes(const Json& state, const std::string& db)
{
    std::map<std::string, std::string> out;
    const Json& d = state.get("dbs").get(db);
    if (d.has("clone")) {
        const Json& c = d.get("clone");
        for (const std::string& p : clonePdbs(state, c))
            out[p] = c.get("pdbmodes").has(p) ? c.get("pdbmodes").get(p).str()
                                              : (c.get("pdbsopen").boolean() ? "READ WRITE" : "MOUNTED");
        return out;
    }
    const Json& modes = d.get("pdbmodes");
    for (const std::string& p : words(d.get("set").get("pdbs").str()))
        out[p] = modes.isObject() && !modes.keys().empty() ? (modes.has(p) ? modes.get(p).str() : "MOUNTED")
                                                           : "READ WRITE";
    return out;
}

int lsnrctl(const Json& state, const std::vector<std::string>& args, std::string& out)
{
    const std::string command = args.empty() ? "" : lower(args[0]);
    out += "\nLSNRCTL for Linux: Version 19.0.0.0.0 - Production on " + dateShown(std::time(nullptr)) +
           "\n\nCopyright (c) 1991, 2019, Oracle.  All rights reserved.\n\n";
    if (command != "status" && command != "services")
        return -1;
    const std::string name = args.size() > 1 ? args[1] : "LISTENER";
    const char* home = std::getenv("ORACLE_HOME");
    std::vector<Address> target = addressesOf(entryOf(networkDir(home ? home : "") + "/listener.ora", name));
    if (target.empty()) {
        if (lower(name) != "listener") {
            out += "TNS-01101: Could not find listener name or service name " + name + "\n";
            return 1;
        }
        target.push_back(defaultAddress());
    }
    out += "Connecting to " + addressShown(target[0]) + "\n";
    const Listener* found = nullptr;
    const std::vector<Listener> all = listeners(state);
    for (const Listener& l : all)
        if (reaches(l.addresses, {target[0]}))
            found = &l;
    if (!found) {
        out += "TNS-12541: TNS:no listener\n TNS-12560: TNS:protocol adapter error\n  TNS-00511: No listener\n"
               "   Linux Error: 111: Connection refused\n";
        return 1;
    }
    const std::vector<Registration> regs = registrations(state, found->addresses);
    if (command == "status") {
        struct stat st;
        const time_t started = ::stat(("/proc/" + std::to_string(found->pid)).c_str(), &st) == 0 ? st.st_mtime
                                                                                                 : std::time(nullptr);
        long long up = static_cast<long long>(std::time(nullptr) - started);
        char uptime[96];
        std::snprintf(uptime, sizeof uptime, "%lld days %lld hr. %lld min. %lld sec", up / 86400, up / 3600 % 24,
                      up / 60 % 60, up % 60);
        out += "STATUS of the LISTENER\n------------------------\n";
        out += "Alias                     " + found->name + "\n";
        out += "Version                   TNSLSNR for Linux: Version 19.0.0.0.0 - Production\n";
        out += "Start Date                " + dateShown(started) + "\n";
        out += "Uptime                    " + std::string(uptime) + "\n";
        out += "Trace Level               off\nSecurity                  ON: Local OS Authentication\n"
               "SNMP                      OFF\n";
        out += "Listener Parameter File   " + found->home + "/network/admin/listener.ora\n";
        out += "Listener Log File         /u01/app/oracle/diag/tnslsnr/" + hostName() + "/" + lower(found->name) +
               "/alert/log.xml\n";
        out += "Listening Endpoints Summary...\n";
        for (const Address& a : found->addresses)
            out += "  " + addressShown(a) + "\n";
    }
    out += servicesSummary(regs, command == "services");
    out += "The command completed successfully\n";
    return 0;
}

std::string serviceConnect(const Json& state, const std::string& connect, std::string& error)
{
    // Easy Connect: [//]host[:port]/service_name[:server][/instance_name]
    static const std::regex easy("^(?://)?([^:/]*)(?::([0-9]+))?/([^:/]+)(?::[A-Za-z]+)?(?:/[^/]*)?$");
    std::smatch m;
    error.clear();
    if (!std::regex_match(connect, m, easy)) {
        error = "ORA-12154: TNS:could not resolve the connect identifier specified";
        return std::string();
    }
    if (!localHost(m[1].str())) {
        error = "ORA-12545: Connect failed because target host or object does not exist";
        return std::string();
    }
    Address at = defaultAddress();
    if (m[2].matched)
        at.port = std::atoll(m[2].str().c_str());
    bool listening = false;
    for (const Listener& l : listeners(state))
        listening = listening || reaches(l.addresses, {at});
    if (!listening) {
        error = "ORA-12541: TNS:no listener";
        return std::string();
    }
    std::vector<Registration> ready;
    bool known = false, blocked = false;
    for (const Registration& r : registrations(state, {at})) {
        if (r.service != lower(m[3].str()))
            continue;
        known = true;
        if (r.status == "READY")
            ready.push_back(r);
        blocked = blocked || r.status == "BLOCKED";
    }
    if (ready.empty()) {
        error = !known   ? "ORA-12514: TNS:listener does not currently know of service requested in connect descriptor"
                : blocked ? "ORA-12528: TNS:listener: all appropriate instances are blocking new connections"
                          : "ORA-12526: TNS:listener: all appropriate instances are in restricted mode";
        return std::string();
    }
    // The listener balances new connections over the instances that offer the service.
    std::random_device rd;
    return ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rd)].db;
}

}  // namespace oraclesim
