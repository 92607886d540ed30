// swap and dumpadm: the host's swap areas and its dump device, which no other use of a
// disk may overwrite. Swap areas are `swap` (a list of names as added), the dump device
// `dump` ("" or absent: the first swap area, as a host with the default configuration).

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "hostsim/src/Cli.h"

namespace hostsim {

namespace {

// Without a "swap" entry, get() gives the shared null value, whose item list is empty, so callers
// need no check.
const std::vector<Json>& swapAreas(const Json& state) { return state.get("swap").items(); }

// Compares the names as text, so another path to the same device does not count as the same area.
bool isSwapArea(const Json& state, const std::string& name) {
    const auto& all = swapAreas(state);
    return std::any_of(all.begin(), all.end(), [&](const Json& j) { return j.str() == name; });
}

// "major,minor" of a device node; "-" for a file.
std::string devText(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return "-";
    return std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
}

// The slice's sectors in its LUN's label, or 0.
uint64_t sectorsOf(const Json& state, const std::string& name) {
    // Goes from the name to its device number, then to the LUN and the slice in its label. A
    // failed step gives 0, which swap -l has to allow for.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return 0;
    const auto node = nodeOf(state, st.st_rdev);
    if (!node || node->lun.empty()) return 0;
    const Json* lun = findLun(state, node->lun);
    if (!lun) return 0;
    const uint64_t sectors = static_cast<uint64_t>(lun->get("size").num()) / kSector;
    for (const Slice& s : labelSlices(lun->get("label").str(), sectors))
        if (s.num == node->slice) return s.size;
    return 0;
}

// A configured device wins over the first swap area; "" means there is neither, and dumpadm shows
// dumps as disabled.
std::string dumpDevice(const Json& state) {
    const std::string set = state.get("dump").str();
    if (!set.empty()) return set;
    return swapAreas(state).empty() ? std::string() : swapAreas(state).front().str();
}

}  // namespace

// swap -l | swap -a NAME | swap -d NAME
int swap(Call& c) {
    Json& state = c.state();
    const auto& a = c.args;
    if (a.size() == 1 && a[0] == "-l") {
        if (swapAreas(state).empty()) {
            err("No swap devices configured\n");
            return 1;
        }
        std::string text = "swapfile             dev  swaplo blocks   free\n";
        for (const Json& j : swapAreas(state)) {
            // The first 8 sectors (swaplo) are left out, so 2048 sectors show as 2040. The floor
            // of 16 keeps the unsigned subtraction from wrapping when sectorsOf gives 0, which
            // shows as 8.
            const std::string blocks = std::to_string(std::max<uint64_t>(sectorsOf(state, j.str()), 16) - 8);
            std::string name = j.str();
            // Pads to 19 characters; a longer name is kept whole and pushes its columns right.
            name.resize(std::max<size_t>(name.size(), 19), ' ');
            text += name + " " + devText(j.str()) + "      8 " + blocks + " " + blocks + "\n";
        }
        out(text);
        return 0;
    }
    if (a.size() == 2 && (a[0] == "-a" || a[0] == "-d")) {
        const bool adding = a[0] == "-a";
        // One test for two errors: adding an area that is listed and deleting one that is not.
        if (adding == isSwapArea(state, a[1])) {
            err(adding ? "/usr/sbin/swap: " + a[1] + ": Device busy\n"
                       : "/usr/sbin/swap: " + a[1] + ": Invalid operation for this filesystem type\n");
            return 1;
        }
        struct stat st;
        // Deleting skips this check, so an area whose node is gone can still be removed.
        if (adding && ::stat(a[1].c_str(), &st) != 0) {
            err("/usr/sbin/swap: " + a[1] + ": No such file or directory\n");
            return 1;
        }
        if (adding) {
            state["swap"].push(Json(a[1]));
        } else {
            // Removing the first area also moves the dump device to the next one when "dump" is
            // not set.
            auto& items = state["swap"].items();
            items.erase(std::remove_if(items.begin(), items.end(), [&](const Json& j) { return j.str() == a[1]; }),
                        items.end());
        }
        c.changed = true;
        return 0;
    }
    err("Usage:\tswap -l\n\tswap -a <file name> [<low block> <nbr of blocks>]\n\tswap -d <file name> [<low block>]\n");
    return 2;
}

// dumpadm | dumpadm -d DEVICE|swap
int dumpadm(Call& c) {
    Json& state = c.state();
    const auto& a = c.args;
    if (a.size() == 2 && a[0] == "-d") {
        if (a[1] == "swap") {
            if (swapAreas(state).empty()) {
                err("dumpadm: no swap devices are available\n");
                return 1;
            }
            // Erasing the entry, rather than storing a name, makes the dump device follow later
            // changes to the swap list.
            state.erase("dump");
        } else {
            struct stat st;
            // A plain file or character device gets the same message as a missing one.
            if (::stat(a[1].c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
                err("dumpadm: failed to open " + a[1] + ": No such file or directory\n");
                return 1;
            }
            if (isSwapArea(state, a[1])) {
                err("dumpadm: " + a[1] + " is currently used by swap: please see swap(1M)\n");
                return 1;
            }
            state["dump"] = a[1];
        }
        c.changed = true;
    } else if (!a.empty()) {
        // Drops the leading character, so "-x" is reported as "x"; a lone "-" is shown whole.
        err("dumpadm: illegal option -- " + (a[0].size() > 1 ? a[0].substr(1) : a[0]) +
            "\nusage: dumpadm [-nuy] [-c kernel|all|curproc] [-d dump-device|swap]\n");
        return 2;
    }
    // Reached with no arguments and after a successful -d, which thus prints the new
    // configuration.
    const std::string dev = dumpDevice(state);
    const std::string shown =
        dev.empty() ? "none (dumps disabled)" : dev + (state.get("dump").str().empty() ? " (swap)" : " (dedicated)");
    out("      Dump content: kernel pages\n       Dump device: " + shown +
        "\nSavecore directory: /var/crash/simhost\n  Savecore enabled: yes\n");
    return 0;
}

}  // namespace hostsim
