// /usr/sbin/iscsiadm: the initiator's node name and digests, SendTargets discovery, its
// discovery addresses and the sessions that devfsadm -i iscsi brings up.

#include <algorithm>
#include <functional>

#include <arpa/inet.h>

#include "hostsim/src/Cli.h"

namespace hostsim {

namespace {

const char kInitiator[] = "iqn.2026-01.com.example:01:simhost";

// Fills in the defaults the first time, told by the missing "initiator", and returns a reference
// into the state, so what callers write lands there directly. Values sit in a vector inside the
// state, so adding a new top-level key to it may move them and leave the reference dangling.
Json& iscsi(Json& state) {
    Json& i = state["iscsi"];
    if (!i.has("initiator")) {
        i["initiator"] = kInitiator;
        i["headerDigest"] = "-";
        i["dataDigest"] = "-";
        i["sendTargets"] = false;
        i["addresses"] = Json::array();
        i["targets"] = Json::object();
    }
    return i;
}

// What a login offers: the configured digest, else the default (none).
std::string effective(const Json& i, const char* key) {
    // A missing key reads as "", which counts the same as "-", the mark for a digest that was not
    // configured. Both become NONE, while a stored CRC32 comes back as it is.
    const std::string v = i.get(key).str();
    return v == "-" || v.empty() ? "NONE" : v;
}

// "IP[:PORT]" as "IP:PORT", or "" when malformed.
std::string address(const std::string& text) {
    // 3260 is the registered iSCSI port. Filling it in makes a bare IP and the same IP with
    // ":3260" one string, which the plain text comparisons of addresses depend on.
    std::string ip = text, port = "3260";
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        ip = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    in_addr a;
    const auto p = parseInt(port, 1, 65535);
    // inet_pton with AF_INET returns 1 just for dotted IPv4 text, so a host name or an IPv6
    // address counts as malformed.
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || !p) return {};
    return ip + ":" + std::to_string(*p);
}

// Compares text, so `a` must already be in the form address() returns; an IP without its port
// would not match.
bool hasAddress(const Json& i, const std::string& a) {
    for (const Json& x : i.get("addresses").items())
        if (x.str() == a) return true;
    return false;
}

// A LUN behind `target` is mounted.
bool targetBusy(const Json& state, const std::string& target) {
    const Json& luns = state.get("luns");
    for (const std::string& id : luns.keys())
        if (luns.get(id).get("via").str() == "iscsi:" + target && lunMounted(state, id)) return true;
    return false;
}

// `which` returns true for the targets to drop. The rest are copied into a new object in their old
// order, because erasing from the object being walked would shift the keys under the loop.
void dropTargets(Json& i, const std::function<bool(const Json&)>& which) {
    Json kept = Json::object();
    const Json& targets = i.get("targets");
    for (const std::string& t : targets.keys())
        if (!which(targets.get(t))) kept[t] = targets.get(t);
    i["targets"] = kept;
}

const char kUsage[] =
    "Usage: iscsiadm list initiator-node | discovery | discovery-address [IP[:PORT]...] | target [-v] [IQN...]\n"
    "       iscsiadm add discovery-address IP[:PORT]...\n"
    "       iscsiadm remove discovery-address IP[:PORT]...\n"
    "       iscsiadm modify initiator-node [-h none|CRC32] [-d none|CRC32]\n"
    "       iscsiadm modify discovery --sendtargets enable|disable\n";

int usage() {
    err(kUsage);
    return 1;
}

// Output collects in `text` while errors go out at once. The address and target branches keep
// their own exit code: a bad name gives 1, yet the good ones are still printed.
int list(Call& c, Json& i) {
    const auto& a = c.args;
    const std::string what = a.size() > 1 ? a[1] : "";
    std::string text;
    if (what == "initiator-node" && a.size() == 2) {
        text = "Initiator node name: " + i.get("initiator").str() + "\nInitiator node alias: simhost\n" +
               "        Login Parameters (Default/Configured):\n" +
               "                Header Digest: NONE/" + i.get("headerDigest").str() + "\n" +
               "                Data Digest: NONE/" + i.get("dataDigest").str() + "\n" +
               "        Authentication Type: NONE\n        RADIUS Server: NONE\n        RADIUS access: disabled\n" +
               "        Tunable Parameters (Default/Configured):\n" +
               "                Session Login Response Time: 60/-\n" +
               "                Maximum Connection Retry Time: 180/-\n" +
               "                Login Retry Time Interval: 60/-\n        Configured Sessions: 1\n";
    } else if (what == "discovery" && a.size() == 2) {
        text = std::string("Discovery:\n        Static: disabled\n        Send Targets: ") +
               (i.get("sendTargets").boolean() ? "enabled" : "disabled") + "\n        iSNS: disabled\n";
    } else if (what == "discovery-address") {
        if (a.size() == 2)
            for (const Json& x : i.get("addresses").items()) text += "Discovery Address: " + x.str() + "\n";
        int rc = 0;
        for (size_t k = 2; k < a.size(); ++k) {
            const std::string addr = address(a[k]);
            if (addr.empty()) {
                err("iscsiadm: Invalid IP address: " + a[k] + "\n");
                rc = 1;
            } else if (!hasAddress(i, addr)) {
                err("iscsiadm: Discovery address " + addr + " not found\n");
                rc = 1;
            } else {
                text += "Discovery Address: " + addr + "\n";
            }
        }
        out(text);
        return rc;
    } else if (what == "target") {
        std::vector<std::string> names;
        for (size_t k = 2; k < a.size(); ++k)
            if (a[k] != "-v" && a[k] != "-S") names.push_back(a[k]);
        const Json& targets = i.get("targets");
        int rc = 0;
        for (const std::string& n : names)
            if (!targets.has(n)) {
                err("iscsiadm: Target " + n + " not found\n");
                rc = 1;
            }
        // The walk is over the stored targets, so they print in stored order and a name given
        // twice prints once. No names means print them all.
        for (const std::string& t : targets.keys()) {
            if (!names.empty() && std::find(names.begin(), names.end(), t) == names.end()) continue;
            text += "Target: " + t + "\n        Alias: -\n        TPGT: 1\n        ISID: 4000002a0000\n" +
                    "        Connections: " + std::to_string(targets.get(t).get("connections").num()) + "\n";
        }
        out(text);
        return rc;
    } else {
        return usage();
    }
    out(text);
    return 0;
}

int modify(Call& c, Json& i) {
    const auto& a = c.args;
    if (a.size() == 4 && a[1] == "discovery" && (a[2] == "--sendtargets" || a[2] == "-t")) {
        if (a[3] != "enable" && a[3] != "disable") return usage();
        const bool on = a[3] == "enable";
        // Every target is checked before one is dropped, so a mounted LUN leaves both the targets
        // and the setting as they were.
        if (!on) {
            const Json& targets = i.get("targets");
            for (const std::string& t : targets.keys())
                if (targetBusy(c.state(), t)) {
                    err("iscsiadm: logical unit in use\n");
                    return 1;
                }
            // Turning discovery off logs out of what it found.
            dropTargets(i, [](const Json&) { return true; });
        }
        // Enabling just sets the flag; targets appear when iscsiLogin runs.
        i["sendTargets"] = on;
        c.changed = true;
        return 0;
    }
    // After the verb and "initiator-node" come option and value pairs, so the count is even: 4
    // words for one digest, 6 for both. An odd count means an option lacks its value.
    if (a.size() < 4 || a[1] != "initiator-node" || a.size() % 2) return usage();
    // Changes wait here until each option has passed, so "-h CRC32 -d bad" changes nothing. If an
    // option is repeated, the last value wins.
    std::vector<std::pair<const char*, std::string>> set;
    for (size_t k = 2; k + 1 < a.size(); k += 2) {
        const char* key = a[k] == "-h" || a[k] == "--headerdigest" ? "headerDigest"
                          : a[k] == "-d" || a[k] == "--datadigest" ? "dataDigest"
                                                                   : nullptr;
        if (!key) return usage();
        const std::string v = upper(a[k + 1]);
        if (v != "NONE" && v != "CRC32") {
            err("iscsiadm: Invalid option argument " + a[k + 1] + "\n");
            return 1;
        }
        set.emplace_back(key, v);
    }
    for (const auto& [key, v] : set) i[key] = v;
    c.changed = true;
    return 0;
}

// Add and remove share the parsing, which ends before the first change, so one malformed address
// leaves the list untouched.
int addOrRemove(Call& c, Json& i) {
    const auto& a = c.args;
    if (a.size() < 3 || a[1] != "discovery-address") return usage();
    std::vector<std::string> addrs;
    for (size_t k = 2; k < a.size(); ++k) {
        const std::string addr = address(a[k]);
        if (addr.empty()) {
            err("iscsiadm: Invalid IP address: " + a[k] + "\n");
            return 1;
        }
        addrs.push_back(addr);
    }
    // Refers into the vector of values in `i`. It holds through dropTargets because that assigns
    // to "targets", a key that exists already; adding a new key to `i` in this loop could
    // invalidate it.
    Json& list = i["addresses"];
    for (const auto& addr : addrs) {
        if (a[0] == "add") {
            if (!hasAddress(i, addr)) list.push(addr);
            continue;
        }
        if (!hasAddress(i, addr)) {
            err("iscsiadm: Discovery address " + addr + " not found\n");
            return 1;
        }
        // An address stays while a mounted LUN depends on a target recorded under it; targets from
        // other addresses do not matter.
        const Json& targets = i.get("targets");
        for (const std::string& t : targets.keys())
            if (targets.get(t).get("address").str() == addr && targetBusy(c.state(), t)) {
                err("iscsiadm: logical unit in use\n");
                return 1;
            }
        auto& items = list.items();
        items.erase(std::remove_if(items.begin(), items.end(), [&](const Json& x) { return x.str() == addr; }),
                    items.end());
        dropTargets(i, [&](const Json& t) { return t.get("address").str() == addr; });
    }
    c.changed = true;
    return 0;
}

}  // namespace

// Logs in through each configured address and records the outcome under "targets", which list and
// modify then read. Returns at once unless SendTargets discovery is on.
void iscsiLogin(Json& state) {
    Json& i = iscsi(state);
    if (!i.get("sendTargets").boolean()) return;
    const bool plain = effective(i, "headerDigest") == "NONE" && effective(i, "dataDigest") == "NONE";
    for (const Json& x : i.get("addresses").items()) {
        const Json* portal = state.get("portals").find(x.str());
        if (!portal) continue;  // nothing answers there
        const std::string target = portal->get("target").str();
        // A "none-only" portal refuses a login that offers a digest: with the header digest at
        // CRC32, `plain` is false and the login fails there, while a portal with another setting
        // accepts it.
        const bool accepted = portal->get("digests").str() != "none-only" || plain;
        Json rec = Json::object();
        rec["address"] = x.str();
        rec["connections"] = accepted ? 1 : 0;
        // The record is written for a refused login too, with 0 connections. If two addresses lead
        // to one target, the later one replaces the record.
        i["targets"][target] = rec;
        if (!accepted) continue;
        // A new session brings back the paths the host took offline behind the target.
        auto& off = state["devices"]["offline"].items();
        off.erase(std::remove_if(off.begin(), off.end(),
                                 [&](const Json& p) {
                                     const Json* lun = findLun(state, lunOfPath(state, p.str()));
                                     return lun && lun->get("via").str() == "iscsi:" + target;
                                 }),
                  off.end());
    }
}

int iscsiadm(Call& c) {
    if (c.args.empty()) return usage();
    // Runs before the verbs, so they can rely on the default keys being there.
    Json& i = iscsi(c.state());
    const std::string& verb = c.args[0];
    if (verb == "list") return list(c, i);
    if (verb == "modify") return modify(c, i);
    if (verb == "add" || verb == "remove") return addOrRemove(c, i);
    return usage();
}

}  // namespace hostsim
