// The resolver of the simulated host: "dig +short NAME" answers the addresses that
// "hostsim ctl dns add NAME IP" gave NAME, one a line; a name nobody added answers nothing.

#include <arpa/inet.h>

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

int dig(Call& c) {
    if (c.args.size() != 2 || c.args[0] != "+short") {
        err("dig: only \"dig +short NAME\" is simulated\n");
        return 1;
    }
    const Json* names = c.state().find("dns");
    const Json* ips = names ? names->find(dnsKey(c.args[1])) : nullptr;
    if (ips && ips->isArray())
        for (const Json& ip : ips->items()) out(ip.str() + "\n");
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
