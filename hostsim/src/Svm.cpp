// The volume-manager commands metastat, metaclear and metattach over the metadevices that
// `hostsim ctl svm add` described as metastat -p lines, per disk set ("" the local set).

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <functional>
#include <set>

#include "hostsim/src/Cli.h"

namespace hostsim {

namespace {

// Answers volume-manager commands from metadevice descriptions kept as text lines in state["svm"],
// one list per disk set. A line is split into words, the second word tells the kind, and words
// that name other metadevices link mirrors and soft partitions to what they are built on. The Set
// class wraps one list and resolves these links for metastat, metaclear and metattach, the last
// two of which edit the lines. Opening a Set can create its entry in the state, so the set name is
// checked first. metaset and metadb work on separate parts of the state, "metasets" and "metadb".
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    // The added blank ends the last word, so no extra step is needed after the loop. Runs of
    // blanks and tabs yield no empty words.
    for (const char ch : line + " ") {
        if (ch == ' ' || ch == '\t') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += ch;
        }
    }
    return out;
}

// "d10", "blue/d10", "/dev/md/dsk/d10", "/dev/md/blue/rdsk/d10" all name d10.
std::string baseName(const std::string& s) {
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Judges by form alone: a d and a number from 0 to 99999 after any directory part. d10 and
// blue/d10 pass and c1t0d0s0 does not, but a name that passes need not have a line in the set.
bool isMetadevice(const std::string& w) {
    const std::string b = baseName(w);
    return b.size() > 1 && b[0] == 'd' && parseInt(b.substr(1), 0, 99999).has_value();
}

// The result of parseOptions. An empty set name stands for the local set, and setGiven tells
// whether -s chose the set, which matters to metastat -a and to metaset.
struct Options {
    std::string set;
    bool setGiven = false;
    std::set<char> flags;
    std::vector<std::string> operands;
};

// Parses "-s SET" and single-letter flags among `letters`; false after a usage message.
bool parseOptions(const std::string& cmd, const std::vector<std::string>& args, const std::string& letters,
                  Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-s") {
            if (++i == args.size()) break;
            o.set = args[i];
            o.setGiven = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Letters may be combined, as in -ap, and a single unknown one rejects the whole
            // argument.
            if (a.find_first_not_of(letters, 1) != std::string::npos) {
                err(cmd + ": illegal option " + a + "\n");
                return false;
            }
            for (size_t k = 1; k < a.size(); ++k) o.flags.insert(a[k]);
        } else {
            o.operands.push_back(a);
        }
    }
    if (o.setGiven && o.set.empty()) {
        err(cmd + ": option requires an argument -- s\n");
        return false;
    }
    return true;
}

// A view of one disk set's lines. It holds a reference into the state and not a copy, so edits
// through lines() change the state directly, and an object must not outlive the entry it refers
// to.
class Set {
public:
    Set(Json& state, const std::string& name) : lines_(state["svm"][name]), name_(name) {}

    // The index of the metadevice's line, or -1.
    int find(const std::string& dev) const {
        // Both sides are cut to their base names, so d10 finds a line that starts with blue/d10.
        // The first match wins.
        const std::string b = baseName(dev);
        for (size_t i = 0; i < lines_.size(); ++i) {
            const auto w = words(lines_.at(i).str());
            if (!w.empty() && baseName(w[0]) == b) return static_cast<int>(i);
        }
        return -1;
    }
    // The index must be one that find returned as 0 or higher, and it holds only until a line is
    // erased.
    std::vector<std::string> line(int i) const { return words(lines_.at(static_cast<size_t>(i)).str()); }
    size_t size() const { return lines_.size(); }
    Json& lines() { return lines_; }
    const std::string& name() const { return name_; }

    // The metadevices a line is built of.
    std::vector<std::string> parts(int i) const {
        // Starts after the metadevice's own name and keeps the words that have a line of their own
        // in this set. "d0 -m d10 d11 1" gives d10 and d11; options, counts and disk slices drop
        // out.
        std::vector<std::string> out;
        const auto w = line(i);
        for (size_t k = 1; k < w.size(); ++k)
            if (isMetadevice(w[k]) && find(w[k]) >= 0) out.push_back(baseName(w[k]));
        return out;
    }
    // The metadevice whose line names `dev` as a part, or "".
    std::string user(const std::string& dev) const {
        // No back links are stored, so the parts of each line are searched in turn. The first
        // metadevice found is returned.
        for (size_t i = 0; i < size(); ++i) {
            const auto p = parts(static_cast<int>(i));
            if (std::find(p.begin(), p.end(), baseName(dev)) != p.end()) return baseName(line(static_cast<int>(i))[0]);
        }
        return {};
    }

private:
    Json& lines_;
    std::string name_;
};

// The second word decides. A line such as "d10 1 1 c1t0d0s0" has a stripe count there instead of
// an option, and so falls through to Concat/Stripe.
std::string kind(const std::vector<std::string>& w) {
    if (w.size() > 1 && w[1] == "-m") return "Mirror";
    if (w.size() > 1 && w[1] == "-p") return "Soft Partition";
    if (w.size() > 1 && w[1] == "-r") return "RAID";
    return "Concat/Stripe";
}

// Blocks of a slice of a simulated LUN, or 0.
uint64_t sliceBlocks(const Json& state, const std::string& comp) {
    const std::string path = diskOf(comp);
    const int slice = sliceOf(comp.rfind("/dev/", 0) == 0 ? comp : "/dev/dsk/" + comp);
    const Json* lun = findLun(state, lunOfPath(state, path));
    // An unknown disk or a name without a slice counts as 0 blocks, as does a slice that the
    // disk's label does not have.
    if (!lun || slice < 0) return 0;
    for (const Slice& s : labelSlices(lun->get("label").str(), static_cast<uint64_t>(lun->get("size").num()) / kSector))
        if (s.num == slice) return s.size;
    return 0;
}

uint64_t blocks(const Json& state, const Set& set, int i, int depth = 0) {
    // Lines may refer to each other in a circle. The depth limit ends such a recursion by counting
    // the innermost part as 0.
    if (depth > 16) return 0;
    const auto w = set.line(i);
    const auto sizeOf = [&](const std::string& comp) -> uint64_t {
        // A component is either a metadevice with a line in this set, sized by recursion, or a
        // disk slice, sized from its label.
        const int j = isMetadevice(comp) ? set.find(comp) : -1;
        return j >= 0 ? blocks(state, set, j, depth + 1) : sliceBlocks(state, comp);
    };
    const std::string k = kind(w);
    if (k == "Mirror") {
        uint64_t least = 0;
        // The submirrors start at the third word and stop at the pass number, which is not a
        // metadevice name. The mirror is as large as its smallest submirror: 4096 and 2048 blocks
        // give 2048.
        for (size_t n = 2; n < w.size() && isMetadevice(w[n]); ++n) {
            const uint64_t b = sizeOf(w[n]);
            least = least == 0 ? b : std::min(least, b);
        }
        return least;
    }
    if (k == "Soft Partition") {
        uint64_t total = 0;
        // Adds up the extents: "d20 -p d10 -o 1 -b 2048 -o 4096 -b 2048" gives 4096 blocks. The
        // bound on n leaves room for the value after -b, and a value that is not a number adds 0.
        for (size_t n = 2; n + 1 < w.size(); ++n)
            if (w[n] == "-b") total += static_cast<uint64_t>(parseInt(w[n + 1], 0, INT64_MAX / 2).value_or(0));
        return total;
    }
    if (k == "RAID") return 0;
    // dN STRIPES WIDTH COMP... [-i N] WIDTH COMP...
    uint64_t total = 0;
    size_t n = 2;
    const auto stripes = w.size() > 1 ? parseInt(w[1], 1, 10000) : std::nullopt;
    // Each stripe adds its smallest component times its width. For "d10 2 2 A B -i 32b 1 C" with
    // A, B and C standing for slices of 1000, 800 and 500 blocks, that is 2 * 800 + 1 * 500 =
    // 2100. A line that ends early stops the loops, and what was counted so far is returned.
    for (int64_t s = 0; stripes && s < *stripes && n < w.size(); ++s) {
        const auto width = parseInt(w[n++], 1, 10000);
        if (!width) break;
        uint64_t least = 0;
        for (int64_t c = 0; c < *width && n < w.size(); ++c) {
            const uint64_t b = sizeOf(w[n++]);
            least = c == 0 ? b : std::min(least, b);
        }
        total += least * static_cast<uint64_t>(*width);
        // The interlace option and its value are stepped over, or else -i would be read as the
        // next width and end the count early.
        if (n + 1 < w.size() && w[n] == "-i") n += 2;
    }
    return total;
}

std::string sizeLine(uint64_t b) {
    char buf[128];
    // A block is 512 bytes, so 2048 of them make one MB. From 1024 MB up the size is given in GB:
    // 4194304 blocks print as 2.0 GB.
    const double mb = static_cast<double>(b) / 2048.0;
    if (mb >= 1024.0) std::snprintf(buf, sizeof buf, "    Size: %" PRIu64 " blocks (%.1f GB)\n", b, mb / 1024.0);
    else std::snprintf(buf, sizeof buf, "    Size: %" PRIu64 " blocks (%.0f MB)\n", b, mb);
    return buf;
}

// metastat's long form of one metadevice; the disks it sits on are added to `disks`.
std::string describe(const Json& state, const Set& set, int i, std::vector<std::string>& disks) {
    const auto w = set.line(i);
    const std::string name = baseName(w[0]);
    const std::string k = kind(w);
    const std::string user = set.user(name);
    std::string text = name + ": " + (k == "Concat/Stripe" && !user.empty() ? "Submirror of " + user : k) + "\n";
    if (k == "Mirror") {
        int n = 0;
        // Submirrors are numbered from 0 in the order in which the line names them, stopping at
        // the pass number.
        for (size_t j = 2; j < w.size() && isMetadevice(w[j]); ++j)
            text += "    Submirror " + std::to_string(n++) + ": " + baseName(w[j]) + "\n      State: Okay         \n";
        text += "    Pass: 1\n    Read option: roundrobin (default)\n    Write option: parallel (default)\n";
    } else {
        text += "    State: Okay         \n";
    }
    text += sizeLine(blocks(state, set, i));
    if (k == "Soft Partition" && w.size() > 2) text += "    Device: " + baseName(w[2]) + "\n";
    bool header = false;
    for (size_t j = 1; j < w.size(); ++j) {
        // Leaves just the disk slices: diskOf shortens c1t0d0s0 to c1t0d0, while a word it returns
        // unchanged has no slice or device directory to strip. Options, counts and metadevice
        // names are skipped.
        if (isMetadevice(w[j]) || w[j].find("t") == std::string::npos || diskOf(w[j]) == w[j]) continue;
        // The table head is printed before the first slice only, and not at all for a metadevice
        // built on other metadevices.
        if (!header && k != "Mirror") {
            text += "    Stripe 0:\n        Device     Start Block  Dbase        State Reloc Hot Spare\n";
            header = true;
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "        %-10s %11d     No            Okay   Yes \n", baseName(w[j]).c_str(), 0);
        text += buf;
        const std::string d = diskOf(baseName(w[j]));
        // The caller passes the same vector for each metadevice, so a disk that several of them
        // use appears once in the closing relocation table.
        if (std::find(disks.begin(), disks.end(), d) == disks.end()) disks.push_back(d);
    }
    return text + "\n";
}

// The metadevice's line and those of its parts, the parts after it.
void collect(const Set& set, int i, std::vector<int>& out) {
    // Skipping a line already collected keeps a shared part from being listed twice and ends the
    // recursion if lines refer to each other in a circle.
    if (std::find(out.begin(), out.end(), i) != out.end()) return;
    out.push_back(i);
    for (const std::string& p : set.parts(i)) collect(set, set.find(p), out);
}

const std::string kHost = "simhost";

// The local set, or a set that exists; else false after the message.
bool knownSet(const std::string& cmd, const Json& state, const std::string& name) {
    if (name.empty() || state.get("svm").has(name)) return true;
    err(cmd + ": " + kHost + ": setname \"" + name + "\": no such set\n");
    return false;
}


}  // namespace

// metastat [-s SET] [-a] [-p] [DEV...]
int metastat(Call& c) {
    Options o;
    if (!parseOptions("metastat", c.args, "apic", o)) return 1;
    Json& state = c.state();
    if (!knownSet("metastat", state, o.set)) return 1;
    std::vector<std::string> sets;
    // With -s the named set is used even if -a is given. Without it, -a puts the local set first
    // and then the others.
    if (o.flags.count('a') && !o.setGiven) {
        sets.push_back("");
        for (const std::string& s : state.get("svm").keys())
            if (!s.empty()) sets.push_back(s);
    } else {
        sets.push_back(o.set);
    }
    const bool plain = o.flags.count('p') > 0;
    // This copy must be taken before the first Set is built, because building one can add an entry
    // to the state. It is put back after the loop, when no Set that refers to the old value is
    // left.
    const Json before = state.get("svm");
    std::string text;
    std::vector<std::string> disks;
    std::set<std::string> found;
    for (const std::string& name : sets) {
        Set set(state, name);
        std::vector<int> which;
        if (o.operands.empty()) {
            for (size_t i = 0; i < set.size(); ++i) which.push_back(static_cast<int>(i));
        }
        // With -a a metadevice is looked for in every set.
        for (const std::string& dev : o.operands) {
            // A metadevice missing from this set may be in another, so nothing is reported yet.
            // The names left out of "found" after the last set are the ones that do not exist.
            const int i = set.find(dev);
            if (i < 0) continue;
            found.insert(dev);
            collect(set, i, which);
        }
        // With -p the stored line is printed unchanged. Otherwise describe builds the long form
        // and notes the disks as it goes.
        for (const int i : which) text += plain ? set.lines().at(static_cast<size_t>(i)).str() + "\n"
                                                : describe(state, set, i, disks);
    }
    state["svm"] = before;  // reading a set must not create it
    int rc = 0;
    // One unknown name makes the exit code 1, but the metadevices that were found are still
    // printed below.
    for (const std::string& dev : o.operands)
        if (!found.count(dev)) {
            err("metastat: " + kHost + ": " + dev + ": unit not set up\n");
            rc = 1;
        }
    if (!plain && !disks.empty()) {
        text += "Device Relocation Information:\nDevice   Reloc  Device ID\n";
        for (const auto& d : disks) {
            const std::string lun = lunOfPath(state, d);
            // The LUN's identifier serves as the device ID, and a disk path that leads to no LUN
            // shows 0.
            text += d + "   Yes    id1,sd@n" + (lun.empty() ? std::string("0") : lun) + "\n";
        }
    }
    out(text);
    return rc;
}

// metaclear [-s SET] [-r] DEV...: -r clears the parts too, unless another metadevice uses them.
int metaclear(Call& c) {
    Options o;
    if (!parseOptions("metaclear", c.args, "rf", o)) return 1;
    Json& state = c.state();
    if (o.operands.empty()) {
        err("usage: metaclear [-s setname] [-f] [-r] metadevice...\n");
        return 1;
    }
    if (!knownSet("metaclear", state, o.set)) return 1;
    Set set(state, o.set);
    const std::string prefix = o.set.empty() ? "/dev/md/dsk/" : "/dev/md/" + o.set + "/dsk/";
    for (const std::string& dev : o.operands) {
        // Operands are looked up one at a time, because clearing one shifts the lines after it. If
        // a later operand fails, those already cleared stay cleared.
        const int i = set.find(dev);
        const std::string name = baseName(dev);
        if (i < 0) {
            err("metaclear: " + kHost + ": " + dev + ": unit not set up\n");
            return 1;
        }
        // A metadevice that another one is built on cannot be cleared by name; the one on top has
        // to go first, or be named with -r.
        if (!set.user(name).empty()) {
            err("metaclear: " + kHost + ": " + dev + ": metadevice in use\n");
            return 1;
        }
        std::vector<int> all;
        if (o.flags.count('r')) collect(set, i, all);
        else all.push_back(i);
        // Mounted: by the rig, or by a line a test wrote into mnttab itself.
        std::set<std::string> mounted;
        for (const Json& m : state.get("mounts").items()) mounted.insert(m.get("special").str());
        std::ifstream mnttab("/etc/mnttab");
        // The first tab-separated field of an mnttab line is the mounted device. If the file
        // cannot be opened, the loop does not run and the mounts in the state alone count.
        for (std::string l; std::getline(mnttab, l);) mounted.insert(l.substr(0, l.find('\t')));
        // All metadevices to be cleared are checked before the first is touched, so one open part
        // stops the whole operand with nothing removed.
        for (const int j : all) {
            const std::string n = baseName(set.line(j)[0]);
            if (mounted.count(prefix + n)) {
                err("metaclear: " + kHost + ": " + n + ": metadevice is open\n");
                return 1;
            }
        }
        std::sort(all.begin(), all.end());
        std::string text;
        for (auto it = all.begin(); it != all.end(); ++it) {
            const auto w = set.line(*it);
            text += baseName(w[0]) + ": " + kind(w) + " is cleared\n";
        }
        // The nodes are removed while the lines still exist, since the indices in "all" are used
        // to look up the names.
        for (const int j : all) removeMetadeviceNodes(o.set, baseName(set.line(j)[0]));
        auto& items = set.lines().items();
        for (auto it = all.rbegin(); it != all.rend(); ++it) items.erase(items.begin() + *it);
        out(text);
        c.changed = true;
    }
    return 0;
}

// metaset [-s SET]: each named set, its host and its drives.
int metaset(Call& c) {
    Options o;
    // No flag letters are allowed, so anything with a dash other than -s is refused as an illegal
    // option.
    if (!parseOptions("metaset", c.args, "", o)) return 1;
    if (!o.operands.empty()) {
        err("usage: metaset [-s setname]\n");
        return 1;
    }
    const Json& sets = c.state().get("metasets");
    if (o.setGiven && !sets.has(o.set)) {
        err("metaset: " + kHost + ": setname \"" + o.set + "\": no such set\n");
        return 1;
    }
    std::string text;
    for (const std::string& name : sets.keys()) {
        if (o.setGiven && name != o.set) continue;
        const Json& s = sets.get(name);
        text += "\nSet name = " + name + ", Set number = " + std::to_string(s.get("number").num()) +
                "\n\nHost                Owner\n  " + kHost + "             Yes\n";
        // A set without drives ends after its host table.
        if (s.get("drives").size() == 0) continue;
        text += "\nDrive    Dbase\n\n";
        for (const Json& d : s.get("drives").items()) text += d.str() + "   Yes  \n";
    }
    out(text);
    return 0;
}

// metadb [-s SET] [-i] | metadb [-s SET] -a [-f] [-c N] [-l LEN] SLICE... | metadb [-s SET] -d [-f] SLICE...
// The state database replicas of each set, `metadb.SET` (a list of {dev, first, count}).
int metadb(Call& c) {
    std::string set;
    bool add = false, del = false, force = false, legend = false;
    int64_t copies = 1, length = 8192;
    std::vector<std::string> slices;
    const auto& a = c.args;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& w = a[i];
        // An option that needs a value but comes last does not match here and is refused further
        // down as an illegal option.
        if ((w == "-s" || w == "-c" || w == "-l") && i + 1 < a.size()) {
            const std::string& v = a[++i];
            if (w == "-s") {
                set = v;
                continue;
            }
            // A count may be 1 to 4 and a length 1 to 1048576 blocks.
            const auto n = parseInt(v, 1, w == "-c" ? 4 : 1 << 20);
            if (!n) {
                err("metadb: " + kHost + ": " + v + ": bad " + (w == "-c" ? "count" : "length") + "\n");
                return 1;
            }
            (w == "-c" ? copies : length) = *n;
        } else if (w == "-a") {
            add = true;
        } else if (w == "-d") {
            del = true;
        } else if (w == "-f") {
            force = true;
        } else if (w == "-i") {
            legend = true;
        } else if (!w.empty() && w[0] == '-') {
            err("metadb: illegal option " + w + "\n");
            return 1;
        } else {
            // A bare slice name gets the block device directory, so c1t0d0s7 and /dev/dsk/c1t0d0s7
            // are stored and compared as the same device.
            slices.push_back(w.find('/') == std::string::npos ? "/dev/dsk/" + w : w);
        }
    }
    Json& state = c.state();
    if (!knownSet("metadb", state, set)) return 1;
    Json& all = state["metadb"];
    // Giving both -a and -d is an error. Giving neither means a listing, which takes no slices.
    if (add == del && (add || !slices.empty())) {
        err("usage: metadb [-s setname] -a [-f] [-c n] [-l nnnn] slice...\n"
            "       metadb [-s setname] -d [-f] slice...\n       metadb [-s setname] [-i]\n");
        return 1;
    }
    if (add || del) {
        Json& list = all[set];
        // A set without replicas yet has no list here, so an empty one is made before its items
        // are used.
        if (!list.isArray()) list = Json::array();
        auto& items = list.items();
        // Each slice is checked before the loop that edits the list, so an error here means that
        // no replica was added or removed.
        for (const std::string& s : slices) {
            const bool has = std::any_of(items.begin(), items.end(), [&](const Json& r) { return r.get("dev").str() == s; });
            if (add && has) {
                err("metadb: " + kHost + ": " + s + ": has a metadevice database replica\n");
                return 1;
            }
            if (del && !has) {
                err("metadb: " + kHost + ": " + s + ": no metadevice database replica on device\n");
                return 1;
            }
            if (add && sliceOf(s) < 0) {
                err("metadb: " + kHost + ": " + s + ": No such file or directory\n");
                return 1;
            }
        }
        // The very first replicas of a set need -f; once there is one, -a alone is enough.
        if (add && items.empty() && !force) {
            err("metadb: " + kHost + ": there are no existing databases\n");
            return 1;
        }
        for (const std::string& s : slices) {
            if (del) {
                // Deleting takes away all copies on the slice, however many were added there.
                items.erase(std::remove_if(items.begin(), items.end(),
                                           [&](const Json& r) { return r.get("dev").str() == s; }),
                            items.end());
                continue;
            }
            for (int64_t k = 0; k < copies; ++k) {
                Json r = Json::object();
                r["dev"] = s;
                // Copies on one slice lie end to end starting at block 16: three copies of 8192
                // blocks begin at 16, 8208 and 16400.
                r["first"] = 16 + k * length;
                r["count"] = length;
                items.push_back(r);
            }
        }
        c.changed = true;
        return 0;
    }
    const Json& list = all.get(set);
    if (list.size() == 0) {
        err("metadb: " + kHost + ": there are no existing databases\n");
        return 1;
    }
    const auto pad = [](std::string s, size_t n) {
        // Taking the larger size means that a long value is not cut; it just pushes the next
        // column to the right.
        s.resize(std::max(s.size(), n), ' ');
        return s;
    };
    std::string text = "        flags           first blk       block count\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& r = list.at(i);
        // The first replica in the list is shown as the master, marked m; the state holds no such
        // flag.
        text += std::string(i == 0 ? "     a m  p  luo        " : "     a    p  luo        ") +
                pad(std::to_string(r.get("first").num()), 16) + pad(std::to_string(r.get("count").num()), 16) +
                r.get("dev").str() + "\n";
    }
    if (legend)
        text += " u - replica is up to date\n l - locator for this replica was read successfully\n"
                " p - replica's location was patched in kernel\n m - replica is master, this is replica selected "
                "as input\n a - replica is active, commits are occurring to this replica\n";
    out(text);
    return 0;
}

// metattach [-s SET] MIRROR SUBMIRROR
int metattach(Call& c) {
    Options o;
    if (!parseOptions("metattach", c.args, "f", o)) return 1;
    Json& state = c.state();
    if (o.operands.size() != 2) {
        err("usage: metattach [-s setname] mirror submirror\n");
        return 1;
    }
    if (!knownSet("metattach", state, o.set)) return 1;
    Set set(state, o.set);
    const std::string mirror = baseName(o.operands[0]), sub = baseName(o.operands[1]);
    const int m = set.find(mirror), s = set.find(sub);
    // Both names must have lines before either index is used, and the loop reports the first one
    // missing with its own name.
    for (const auto& [i, name] : {std::pair<int, std::string>{m, mirror}, {s, sub}})
        if (i < 0) {
            err("metattach: " + kHost + ": " + name + ": unit not set up\n");
            return 1;
        }
    auto w = set.line(m);
    if (kind(w) != "Mirror") {
        err("metattach: " + kHost + ": " + mirror + ": not a mirror\n");
        return 1;
    }
    // The submirror must be a plain stripe that nothing else is built on. This also refuses
    // attaching a mirror to itself, since a mirror is not a stripe.
    if (!set.user(sub).empty() || kind(set.line(s)) != "Concat/Stripe") {
        err("metattach: " + kHost + ": " + sub + ": can't attach: metadevice in use or not a stripe\n");
        return 1;
    }
    // The submirror goes after the last one, before the pass number.
    size_t at = 2;
    while (at < w.size() && isMetadevice(w[at])) ++at;
    // The new word takes the prefix of the mirror's own name: attaching d11 to "blue/d0 -m
    // blue/d10 1" gives "blue/d0 -m blue/d10 blue/d11 1".
    const std::string prefix = w[0].find('/') != std::string::npos ? w[0].substr(0, w[0].rfind('/') + 1) : "";
    w.insert(w.begin() + static_cast<long>(at), prefix + sub);
    std::string line;
    // Joins the words with single blanks, so tabs or wider gaps in the original line are not kept.
    for (const auto& x : w) line += (line.empty() ? "" : " ") + x;
    // The line is replaced in place, so the order of the set and the indices of the other
    // metadevices stay the same.
    set.lines().at(static_cast<size_t>(m)) = line;
    out(mirror + ": submirror " + sub + " is attached\n");
    c.changed = true;
    return 0;
}

}  // namespace hostsim
