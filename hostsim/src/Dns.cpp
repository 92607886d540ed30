// The resolver of the simulated host: "dig +short NAME" answers the addresses that
// "hostsim ctl dns add NAME IP" gave NAME, one a line; a name nobody added answers nothing.
// A name with a trailing dot is the same name.

#include <arpa/inet.h>

#include <fstream>
#include <regex>

#include "hostsim/src/Cli.h"

namespace hostsim {

namespace {

// Names compare without case and without the root's trailing dot.
std::string dnsKey(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name;
}

}  // namespace

// Arguments are read as dig reads them: "+opt" a query option, "@server" the server,
// "-X" an option (those of -b -c -f -k -p -q -t -x -y take a value, joined or as the next
// argument), anything else the name. "-f FILE" is batch mode: each line of FILE, read
// with the caller's rights, is one more name to look up.
int dig(Call& c) {
    bool terse = false;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "+short") {
            terse = true;
        } else if (!a.empty() && a[0] == '+') {
            err("Invalid option: " + a + "\n");
            return 1;
        } else if (!a.empty() && a[0] == '@') {
            // the server: this host's resolver answers all the same
        } else if (a.size() >= 2 && a[0] == '-') {
            const char opt = a[1];
            if (std::string("bcfkpqtxy").find(opt) == std::string::npos) {
                err("Invalid option: " + a + "\n");
                return 1;
            }
            std::string value = a.substr(2);
            if (value.empty()) {
                if (i + 1 >= c.args.size()) {
                    err("dig: option requires an argument -- " + std::string(1, opt) + "\n");
                    return 1;
                }
                value = c.args[++i];
            }
            if (opt == 'q') {
                names.push_back(value);
            } else if (opt == 'f') {
                std::ifstream batch(value);
                if (!batch) {
                    err("dig: couldn't open batch file '" + value + "'\n");
                    return 10;
                }
                std::string line;
                while (std::getline(batch, line))
                    if (!line.empty()) names.push_back(line);
            } else {
                err("dig: -" + std::string(1, opt) + " is not simulated\n");
                return 1;
            }
        } else {
            names.push_back(a);
        }
    }
    if (!terse) {
        err("dig: only the +short form is simulated\n");
        return 1;
    }
    const Json* known = c.state().find("dns");
    for (const std::string& name : names) {
        const Json* ips = known ? known->find(dnsKey(name)) : nullptr;
        if (ips && ips->isArray())
            for (const Json& ip : ips->items()) out(ip.str() + "\n");
    }
    return 0;
}

int dnsCtl(Host& host, const std::vector<std::string>& a) {
    static const std::regex name("[A-Za-z0-9][A-Za-z0-9.-]*\\.?");
    unsigned char buf[16];
    if (a.size() != 4 || a[1] != "add" || !std::regex_match(a[2], name) ||
        ::inet_pton(AF_INET, a[3].c_str(), buf) != 1) {
        err("hostsim ctl: dns add NAME IPV4\n");
        return 2;
    }
    Json& state = host.state();
    if (!state["dns"].isObject()) state["dns"] = Json::object();
    Json& ips = state["dns"][dnsKey(a[2])];
    if (!ips.isArray()) ips = Json::array();
    ips.push(a[3]);
    return 0;
}

}  // namespace hostsim
