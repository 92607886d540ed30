// The simulated Solaris commands built so far. Each answers from the state only and
// never opens a device node or runs a storage tool of this machine.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "hostsim/src/Cli.h"
#include "hostsim/src/Pools.h"

namespace hostsim {

namespace {

// Loops because write may take only part of the text. If 4 bytes of a 10-byte text are accepted,
// done is 4 and the next call offers the remaining 6. An empty text makes no call.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted before anything was written, so done stands and the same range is offered
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or a write of zero bytes that would repeat forever, drops the rest of
        // the text. The caller is not told.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs nothing itself: it leaves the tool and its arguments in the call and returns kPassThrough
// in place of an exit status. The arguments arrive by value, so a handler can pass c.args and keep
// it intact.
int passTo(Call& c, const std::string& tool, std::vector<std::string> args) {
    c.execTool = tool;
    c.execArgs = std::move(args);
    return kPassThrough;
}

// The whole argument list must be "-b" to be answered from the state. "who -b -H" already goes to
// the real tool with its arguments unchanged.
int who(Call& c) {
    if (c.args == std::vector<std::string>{"-b"}) {
        out(c.state().get("host").get("boot").str() + "\n");
        return 0;
    }
    return passTo(c, "/usr/bin/who", c.args);
}

int uname(Call& c) {
    if (c.args == std::vector<std::string>{"-r"}) {
        out(c.state().get("host").get("release").str() + "\n");
        return 0;
    }
    return passTo(c, "/usr/bin/uname", c.args);
}

// Removes "-z0", then hands the remaining arguments on in their given order.
int ps(Call& c) {
    // The rig is zone 0: "-z0" alone selects every process, as "-e" does here.
    std::vector<std::string> args;
    bool zone = false, selected = false;
    for (const auto& a : c.args) {
        if (a == "-z0") zone = true;
        else {
            // A selecting letter anywhere after the dash counts, so "-ef" sets this and "-f" does
            // not. Words without a dash, such as the list after "-o", are not looked at.
            if (a.size() > 1 && a[0] == '-' && a.find_first_of("eApuUgGtad", 1) != std::string::npos) selected = true;
            args.push_back(a);
        }
    }
    // "ps -z0 -f" becomes "ps -f -e". "ps -z0 -p 12" stays "ps -p 12", because adding "-e" would
    // widen it to every process.
    if (zone && !selected) args.push_back("-e");
    return passTo(c, "/usr/bin/ps", args);
}

// Whatever the arguments, prints nothing and succeeds, which reads as no open files.
int lsof(Call&) { return 0; }

// With no names it lists every package. With names it goes on after a missing one, so the found
// ones are still printed and the status is 1 at the end.
int pkginfo(Call& c) {
    bool quiet = false;
    std::vector<std::string> names;
    for (const auto& a : c.args) {
        if (a == "-q") quiet = true;
        else if (!a.empty() && a[0] == '-') {
            err("pkginfo: illegal option " + a + "\nusage: pkginfo [-q] [pkg ...]\n");
            return 1;
        } else names.push_back(a);
    }
    const Json& pkgs = c.state().get("packages");
    const auto line = [&](const Json& p) {
        // With -q the exit status alone carries the answer.
        if (quiet) return;
        char buf[512];
        std::snprintf(buf, sizeof buf, "%-11s %-14s %s\n", p.get("category").str().c_str(),
                      p.get("name").str().c_str(), p.get("desc").str().c_str());
        out(buf);
    };
    if (names.empty()) {
        for (const Json& p : pkgs.items()) line(p);
        return 0;
    }
    int rc = 0;
    for (const auto& n : names) {
        const Json* found = nullptr;
        // There is no early exit, so of two records with one name the last is shown.
        for (const Json& p : pkgs.items())
            if (p.get("name").str() == n) found = &p;
        if (found) line(*found);
        else {
            if (!quiet) err("ERROR: information for \"" + n + "\" was not found\n");
            rc = 1;
        }
    }
    return rc;
}

// Checks the whole command line before touching the state, then removes name by name. One missing
// package makes the status 1 but does not stop the others.
int pkgrm(Call& c) {
    std::vector<std::string> names;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // These options take the next word. Stepping over it keeps "admin" in "pkgrm -a admin PKG"
        // from being taken as a package; the value itself is not used.
        if (a == "-a" || a == "-R" || a == "-V") {
            if (++i == c.args.size()) {
                err("pkgrm: option requires an argument -- " + a.substr(1) + "\n");
                return 1;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // Flags may be bundled: "-nv" passes, "-nx" is refused because of the x.
            if (a.find_first_not_of("nvAM", 1) != std::string::npos) {
                err("pkgrm: illegal option " + a + "\n");
                return 1;
            }
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) {
        err("usage: pkgrm [-a admin] [-n] [-v] pkginst...\n");
        return 1;
    }
    Json& pkgs = c.state()["packages"];
    int rc = 0;
    for (const auto& n : names) {
        auto& items = pkgs.items();
        bool removed = false;
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->get("name").str() != n) continue;
            // Erasing invalidates the iterator, so the loop must end here. One record goes per
            // name given; a name given twice is reported missing the second time unless the list
            // held two.
            items.erase(it);
            removed = true;
            break;
        }
        if (removed) {
            // Set only after a real removal, so a run that found nothing does not report a changed
            // state.
            c.changed = true;
            out("\nRemoval of <" + n + "> was successful.\n");
        } else {
            err("pkgrm: ERROR: no package associated with <" + n + ">\n");
            rc = 1;
        }
    }
    return rc;
}

int ifconfig(Call& c) {
    if (c.args != std::vector<std::string>{"-a"}) {
        err("hostsim: ifconfig: only \"ifconfig -a\" is simulated\n");
        return 127;
    }
    // Fixed text: the interfaces do not come from the state.
    out("lo0: flags=2001000849<UP,LOOPBACK,RUNNING,MULTICAST,IPv4,VIRTUAL> mtu 8232 index 1\n"
        "\tinet 127.0.0.1 netmask ff000000\n"
        "e1000g0: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 2\n"
        "\tinet 192.0.2.10 netmask ffffff00 broadcast 192.0.2.255\n"
        "\tether 0:c:29:aa:bb:cc\n");
    return 0;
}

// rpcinfo -T tcp SERVER PROGRAM, rpcinfo -t SERVER PROGRAM [VERSION]
int rpcinfo(Call& c) {
    const auto& a = c.args;
    bool dashT;
    std::string server, program;
    // Both forms are matched by exact word count. The optional fourth word of the -t form, a
    // version, is accepted but has no effect on the answer.
    if (a.size() == 4 && a[0] == "-T" && a[1] == "tcp") {
        dashT = false;
        server = a[2];
        program = a[3];
    } else if ((a.size() == 3 || a.size() == 4) && a[0] == "-t") {
        dashT = true;
        server = a[1];
        program = a[2];
    } else {
        err("rpcinfo: this form is not answered by the simulated host\n");
        return 1;
    }
    // Names and numbers fold into two services: 100003 is nfs, and 100000 is rpcbind under its
    // several names.
    bool nfs;
    if (program == "nfs" || program == "100003") nfs = true;
    else if (program == "portmapper" || program == "rpcbind" || program == "portmap" || program == "100000")
        nfs = false;
    else {
        err("rpcinfo: " + program + " is unknown service\n");
        return 1;
    }
    const Json& exports = c.state().get("exports");
    // known means the server has at least one export; answers means at least one of its exports
    // lets this query through. A server with one "none" and one "all" export therefore answers.
    bool known = false, answers = false;
    for (const std::string& k : exports.keys()) {
        const Json& e = exports.get(k);
        if (e.get("server").str() != server) continue;
        known = true;
        const std::string rpc = e.get("rpc").str();
        // With "t", "rpcinfo -t SRV nfs" succeeds and "rpcinfo -T tcp SRV nfs" fails. With
        // "portmap", both forms succeed for rpcbind and fail for nfs.
        answers = answers || rpc == "all" || (rpc == "t" && dashT) || (rpc == "portmap" && !nfs);
    }
    const char* number = nfs ? "100003" : "100000";
    // A server without exports looks unreachable, on stderr. A known one that refuses the query is
    // reported on stdout below. Both return 1.
    if (!known) {
        err("rpcinfo: can't contact rpcbind: RPC: Rpcbind failure - RPC: Unable to receive\n");
        return 1;
    }
    if (!answers) {
        out(std::string("rpcinfo: RPC: Program not registered\nprogram ") + number + " is not available\n");
        return 1;
    }
    out(std::string("program ") + number + (nfs ? " version 3" : " version 4") + " ready and waiting\n");
    return 0;
}

// What a path names: a disk node's device number (its block and raw nodes are one
// device), else the file a link leads to.
std::string identity(const std::string& path) {
    struct stat st;
    // stat follows links, so a link and its target get the same identity. A failed stat gives an
    // empty text, which callers must not compare as an identity.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "dev " + std::to_string(::major(st.st_rdev)) + "," + std::to_string(::minor(st.st_rdev));
    return "file " + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino);
}

// A busy entry of another name for the same device or file.
const Json* busySameDevice(const Json& busy, const std::string& path) {
    const std::string id = identity(path);
    // Without this, a path that does not exist would match any busy entry whose own path cannot be
    // examined either, since both identities are empty.
    if (id.empty()) return nullptr;
    for (const std::string& key : busy.keys())
        if (identity(key) == id) return busy.find(key);
    return nullptr;
}

// fuser [-c] X...: the label on stderr, the processes on stdout, the end of line on stderr.
int fuser(Call& c) {
    std::vector<std::string> files;
    for (const auto& a : c.args) {
        if (a == "-c") continue;
        if (a.size() > 1 && a[0] == '-') {
            err("fuser: illegal option " + a + "\nUsage: fuser [-c] files\n");
            return 1;
        }
        files.push_back(a);
    }
    if (files.empty()) {
        err("Usage: fuser [-c] files\n");
        return 1;
    }
    const Json& busy = c.state().get("busy");
    for (const auto& f : files) {
        err(f + ": ");
        // Tries the normalized path, then the name as typed, and last the device identity, which
        // has to stat the busy entries.
        const Json* b = busy.find(normalPath(f));
        if (!b) b = busy.find(f);
        if (!b) b = busySameDevice(busy, f);
        std::string pids;
        if (b)
            for (const Json& p : b->get("pids").items()) pids += " " + std::to_string(p.num()) + "c";
        // Only the process list goes to stdout, so a reader that drops stderr sees " 12c 34c". An
        // unused file gives an empty list and still status 0.
        out(pids);
        err("\n");
    }
    return 0;
}

// Reads to the end of the stream instead of asking for a size, as /proc files report none. A file
// that cannot be opened gives an empty text.
std::string readProc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// pargs -e PID: the arguments, then the environment as envp[i] lines.
int pargs(Call& c) {
    if (c.args.size() != 2 || c.args[0] != "-e") {
        err("hostsim: pargs: only \"pargs -e PID\" is simulated\n");
        return 127;
    }
    const std::string& pid = c.args[1];
    // Must come before the pid is made part of a path, so that only a number from 1 to 2147483647
    // is looked up under /proc.
    if (!parseInt(pid, 1, 0x7fffffff)) {
        err("pargs: invalid pid " + pid + "\n");
        return 2;
    }
    const std::string dir = "/proc/" + pid;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        err("pargs: cannot examine " + pid + ": no such process\n");
        return 1;
    }
    std::string args;
    // The arguments are separated by NUL bytes, the last one included, so splitting leaves an
    // empty piece at the end to skip.
    for (const auto& a : split(readProc(dir + "/cmdline"), '\0')) {
        if (a.empty()) continue;
        args += (args.empty() ? "" : " ") + a;
    }
    std::string text = pid + ":\t" + args + "\n";
    // Counts printed entries, not pieces, so skipped empty ones leave no gap in the envp numbers.
    int i = 0;
    for (const auto& e : split(readProc(dir + "/environ"), '\0')) {
        if (e.empty()) continue;
        text += "envp[" + std::to_string(i++) + "]: " + e + "\n";
    }
    out(text);
    return 0;
}

// devfsadm [-C] [-v] [-c CLASS] [-i DRIVER]: a node for every slice of every visible path;
// -C removes the rig's nodes of paths that are not visible, -v lists what changed.
int devfsadm(Call& c) {
    bool clean = false, verbose = false, iscsi = false;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-c" || a == "-i") {
            if (++i == c.args.size()) {
                err("devfsadm: option requires an argument -- " + a.substr(1) + "\n");
                return 1;
            }
            // Only the value "iscsi" of -i has an effect. The class given to -c and other drivers
            // are accepted without one.
            iscsi = iscsi || (a == "-i" && c.args[i] == "iscsi");
            continue;
        }
        if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("Cv", 1) != std::string::npos) {
            err("devfsadm: illegal option " + a + "\nUsage: devfsadm [-C] [-v] [-c device_class] [-i driver]\n");
            return 1;
        }
        clean = clean || a.find('C') != std::string::npos;
        verbose = verbose || a.find('v') != std::string::npos;
    }
    // Must stay ahead of everything below: the code unlinks and makes device nodes, which in the
    // machine's own /dev would replace real disks.
    if (!inPrivateNamespace() || !isTmpfs("/dev")) {
        err("hostsim: devfsadm: /dev is not the simulated host's private /dev; nothing done\n");
        return 1;
    }
    Json& state = c.state();
    // The iSCSI driver logs on to what discovery finds before its nodes are made.
    if (iscsi) {
        iscsiLogin(state);
        c.changed = true;
    }
    const std::string tag = "devfsadm[" + std::to_string(::getpid()) + "]: verbose: ";
    const int major = static_cast<int>(state.get("devices").get("major").num());
    // Holds each node that belongs to a visible path, including those already correct, so the -C
    // pass can tell what to keep.
    std::set<std::string> wanted;
    // A copy, so the loops do not depend on what nodeIndex does to the state it is handed.
    const Json luns = state.get("luns");
    for (const std::string& id : luns.keys()) {
        for (const Json& p : luns.get(id).get("paths").items()) {
            if (!pathVisible(state, id, p.str())) continue;
            const int64_t index = nodeIndex(state, p.str());
            c.changed = true;
            for (const bool raw : {false, true}) {
                const std::string dir = raw ? "/dev/rdsk" : "/dev/dsk";
                mkdirs(dir);
                for (int s = 0; s < 8; ++s) {
                    const std::string node = dir + "/" + p.str() + "s" + std::to_string(s);
                    wanted.insert(node);
                    const dev_t rdev = nodeDevice(state, index, s, raw);
                    const mode_t type = raw ? S_IFCHR : S_IFBLK;
                    struct stat st;
                    if (::lstat(node.c_str(), &st) == 0) {
                        // A node with the right type and number stays and is not reported. A wrong
                        // one must be unlinked first, since mknod fails on an existing name.
                        if ((st.st_mode & S_IFMT) == type && st.st_rdev == rdev) continue;
                        ::unlink(node.c_str());
                    }
                    if (::mknod(node.c_str(), type | 0640, rdev) != 0) {
                        err("devfsadm: cannot make " + node + ": " + std::strerror(errno) + "\n");
                        return 1;
                    }
                    if (verbose) out(tag + "mknod " + node + "\n");
                }
            }
        }
    }
    // Without -C, nodes of paths that are no longer visible stay in place.
    if (!clean) return 0;
    for (const char* dir : {"/dev/dsk", "/dev/rdsk"}) {
        DIR* d = ::opendir(dir);
        if (!d) continue;
        // Names are gathered first and unlinked after closedir, so the directory does not change
        // while it is being read. Sorting makes the -v output independent of directory order.
        std::vector<std::string> stale;
        while (const dirent* e = ::readdir(d)) {
            const std::string node = std::string(dir) + "/" + e->d_name;
            struct stat st;
            if (e->d_name[0] == '.' || ::lstat(node.c_str(), &st) != 0) continue;
            if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) continue;
            // The major number marks the rig's own nodes. Nodes with another major are left alone,
            // as are those in wanted.
            if (static_cast<int>(::major(st.st_rdev)) != major || wanted.count(node)) continue;
            stale.push_back(node);
        }
        ::closedir(d);
        std::sort(stale.begin(), stale.end());
        for (const auto& node : stale) {
            if (::unlink(node.c_str()) == 0 && verbose) out(tag + "removing file: " + node + "\n");
        }
    }
    return 0;
}

}  // namespace

// Goes straight to the descriptor without a buffer, so text sent through out and err appears in
// the order of the calls.
void out(const std::string& text) { writeAll(1, text); }
void err(const std::string& text) { writeAll(2, text); }

// Built on the first call and shared afterwards. Some names have a null handler, so a user of the
// table must test the pointer before calling it.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"format", format},     {"prtvtoc", prtvtoc},   {"devfsadm", devfsadm}, {"cfgadm", cfgadm},
        {"fcinfo", fcinfo},     {"luxadm", luxadm},     {"iscsiadm", iscsiadm}, {"newfs", newfs},
        {"fsck", fsck},         {"mount", mount},       {"umount", umount},    {"zpool", zpool},
        {"zfs", zfs},           {"zdb", zdb},           {"fmadm", fmadm},     {"metastat", metastat},
        {"metaset", metaset},   {"metaclear", metaclear}, {"metattach", metattach}, {"who", who},
        {"uname", uname},       {"pkginfo", pkginfo},   {"pkgrm", pkgrm},       {"pkgadd", nullptr},
        {"rpcinfo", rpcinfo},   {"zoneadm", zoneadm},   {"ps", ps},             {"prstat", prstat},
        {"fuser", fuser},       {"lsof", lsof},         {"ifconfig", ifconfig}, {"vgdisplay", nullptr},
        {"vgexport", nullptr},  {"vgreduce", nullptr},  {"vgremove", nullptr},  {"udevadm", nullptr},
        {"pargs", pargs},       {"dig", dig},           {"metadb", metadb},     {"swap", swap},
        {"dumpadm", dumpadm},
    };
    return table;
}

}  // namespace hostsim
