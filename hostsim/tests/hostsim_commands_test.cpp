// The simulated commands: what they print, their exit codes, command faults and the log.

#include "hostsim/tests/RigTest.h"

#include <chrono>
#include <sstream>

#include <unistd.h>

namespace hostsim::test {
namespace {

// Runs the simulated commands as real child processes and compares their output and exit codes
// exactly. Each test starts from the default host that RigTest sets up, changes it through ctl
// where it needs to, and then calls the command under its usual name. Because every call is a new
// process, an effect seen by a later call must have gone through the saved state. The last part of
// the tests covers faults, the command log and the argument rules of dig.
class CommandsTest : public RigTest {};

TEST_F(CommandsTest, HostProbes) {
    EXPECT_EQ("   .       system boot  Dec 21 14:22\n", run({"who", "-b"}).out);
    const Result release = run({"uname", "-r"});
    EXPECT_EQ(0, release.exit);
    EXPECT_EQ("5.10\n", release.out);
    // Other forms are the host's own tools.
    EXPECT_EQ("Linux\n", run({"uname", "-s"}).out);
    EXPECT_EQ("simhost\n", run({"uname", "-n"}).out);

    const Result all = run({"pkginfo"});
    EXPECT_EQ(0, all.exit);
    EXPECT_NE(std::string::npos, all.out.find("system      SUNWnfsc       Network File System (NFS) client support\n"));
    // The exit here is that of grep, so this proves that the listing reaches a pipe.
    EXPECT_EQ(0, run({"sh", "-c", "pkginfo 2>/dev/null | grep SUNWnfsc"}).exit);
    EXPECT_EQ(0, run({"pkginfo", "-q", "SUNWnfsc"}).exit);
    const Result missing = run({"pkginfo", "SUNWnope"});
    EXPECT_EQ(1, missing.exit);
    EXPECT_EQ("ERROR: information for \"SUNWnope\" was not found\n", missing.err);

    const Result removed = run({"pkgrm", "-nv", "-a", "/kdr/config/admin", "hyxagent"});
    EXPECT_EQ(0, removed.exit) << removed.err;
    EXPECT_EQ(1, run({"pkginfo", "-q", "hyxagent"}).exit);
    // The second removal fails because the first one was saved; a package can be removed once.
    EXPECT_EQ(1, run({"pkgrm", "-n", "hyxagent"}).exit);
    // Options without a package name are an error too, not an empty success.
    EXPECT_EQ(1, run({"pkgrm", "-n"}).exit);

    const Result ifc = run({"ifconfig", "-a"});
    EXPECT_EQ(0, ifc.exit);
    EXPECT_NE(std::string::npos, ifc.out.find("\tinet 192.0.2.10 netmask ffffff00 broadcast 192.0.2.255\n"));
    // Just the -a form is simulated here; asking for one interface gives 127, as for a command
    // that is not simulated.
    EXPECT_EQ(127, run({"ifconfig", "e1000g0"}).exit);
}

TEST_F(CommandsTest, ZoneadmShowsTheGlobalZoneUnderItsSwitch) {
    const std::string header = "  ID NAME             STATUS     PATH                           BRAND    IP    \n";
    const std::string global = "   0 global           running    /                              native   shared\n";
    const std::string count = "zoneadm list -v 2>/dev/null |grep global |wc -l";
    EXPECT_EQ(header, run({"zoneadm", "list", "-v"}).out);
    // Without -v there is no heading, so with the switch off the output is empty rather than a
    // lone header.
    EXPECT_EQ("", run({"zoneadm", "list"}).out);
    // The pipeline counts lines holding "global". The header has none, so the count is 0 now and 1
    // once the switch is on.
    EXPECT_EQ("0\n", run({"sh", "-c", count}).out);
    ASSERT_EQ(0, ctl({"switch", "global-zone", "on"}).exit);
    // The forms differ in how the flags are grouped and in the absolute path, yet must print the
    // same table.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"zoneadm", "list", "-v"}, {"zoneadm", "list", "-cv"}, {"/usr/sbin/zoneadm", "list", "-i", "-v"}}) {
        const Result r = run(argv);
        EXPECT_EQ(0, r.exit) << argv[2];
        EXPECT_EQ(header + global, r.out) << argv[2];
    }
    EXPECT_EQ("global\n", run({"zoneadm", "list"}).out);
    EXPECT_EQ("1\n", run({"sh", "-c", count}).out);
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"zoneadm"}, {"zoneadm", "boot"}, {"zoneadm", "list", "-x"}, {"zoneadm", "list", "v"}}) {
        const Result r = run(argv);
        // Labelled by argument count, because the shorter forms have no argv[2] to print.
        EXPECT_EQ(1, r.exit) << argv.size();
        EXPECT_EQ("", r.out);
        EXPECT_EQ("usage:\tzoneadm list [-cipv]\n", r.err);
    }
}

TEST_F(CommandsTest, RpcinfoAnswersTheFormsOfEachRpcSetting) {
    // SRV is a placeholder that the loop below replaces with the server of the setting under test.
    const std::vector<std::vector<std::string>> forms = {
        {"-T", "tcp", "SRV", "portmapper"}, {"-T", "tcp", "SRV", "rpcbind"}, {"-t", "SRV", "rpcbind"},
        {"-T", "tcp", "SRV", "nfs"},        {"-t", "SRV", "nfs"},
    };
    // Expected exit of each form, in the order above.
    const std::vector<std::pair<std::string, std::vector<int>>> table = {
        {"all", {0, 0, 0, 0, 0}},
        {"t", {1, 1, 0, 1, 0}},
        {"portmap", {0, 0, 0, 1, 1}},
        {"none", {1, 1, 1, 1, 1}},
    };
    // For "t", forms 2 and 4 succeed, the two that use -t. For "portmap", forms 0 to 2 succeed,
    // which ask for portmapper or rpcbind, and both nfs forms fail.
    for (const auto& [rpc, exits] : table) {
        // Each setting gets a server name of its own, so the exports added by earlier rounds
        // cannot affect the answer.
        const std::string server = "nfs-" + rpc + ".example";
        ASSERT_EQ(0, ctl({"nfs", "export", server, "/export", "--rpc", rpc}).exit);
        for (size_t i = 0; i < forms.size(); ++i) {
            std::vector<std::string> argv = {"rpcinfo"};
            for (const auto& w : forms[i]) argv.push_back(w == "SRV" ? server : w);
            SCOPED_TRACE(rpc + " form " + std::to_string(i));
            EXPECT_EQ(exits[i], run(argv).exit);
        }
    }
    EXPECT_EQ(1, run({"rpcinfo", "-t", "unknown.example", "nfs"}).exit);
    // Asked of the server that answers every form above, so the failure comes from -p and not from
    // the server.
    EXPECT_EQ(1, run({"rpcinfo", "-p", "nfs-all.example"}).exit);
}

TEST_F(CommandsTest, FuserListsTheBusyMountPoint) {
    ASSERT_EQ(0, ctl({"mount", "busy", "/srv/data", "--pids", "1234,5678"}).exit);
    // Merged, the pieces are "/srv/data: " from stderr, " 1234c 5678c" from stdout and the newline
    // from stderr. The two spaces show that they must be written in that order.
    EXPECT_EQ("/srv/data:  1234c 5678c\n", run({"sh", "-c", "fuser -c '/srv/data' 2>&1"}).out);
    const Result split = run({"fuser", "-c", "/srv/data"});
    EXPECT_EQ(0, split.exit);
    EXPECT_EQ(" 1234c 5678c", split.out);
    EXPECT_EQ("/srv/data: \n", split.err);
    const Result idle = run({"fuser", "-c", "/srv/other"});
    // An idle mount point still exits 0, so a caller has to look at stdout to learn whether it is
    // busy.
    EXPECT_EQ(0, idle.exit);
    EXPECT_EQ("", idle.out);
    EXPECT_EQ("/srv/other: \n", idle.err);
    EXPECT_EQ(1, run({"fuser", "-k", "/srv/data"}).exit);
}

TEST_F(CommandsTest, FuserFindsABusyDeviceByAnyOfItsNames) {
    addLun("6D0C4E2000000000000000000000000F", "1G", "fc:c3", "c3t0d7", "efi");
    // resetHost empties /dev/dsk and /dev/rdsk, so devfsadm runs before the device names are used.
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    ASSERT_EQ(0, ctl({"mount", "busy", "/dev/rdsk/c3t0d7s0", "--pids", "4321"}).exit);
    ASSERT_EQ(0, ::symlink("/dev/rdsk/c3t0d7s0", "/srv/asmdisk1"));
    // The busy entry was made under the rdsk name, yet the dsk name and a symbolic link must find
    // it as well. stderr repeats the name as it was given, not the one it leads to.
    for (const std::string name : {"/dev/rdsk/c3t0d7s0", "/dev/dsk/c3t0d7s0", "/srv/asmdisk1"}) {
        const Result r = run({"fuser", name});
        EXPECT_EQ(" 4321c", r.out) << name;
        EXPECT_EQ(name + ": \n", r.err);
    }
    EXPECT_EQ("", run({"fuser", "/dev/rdsk/c3t0d7s1"}).out) << "another slice";
    ::unlink("/srv/asmdisk1");
    // Cleared by the rdsk name and then checked by the dsk name, so no second entry may be left
    // behind for the other name.
    ASSERT_EQ(0, ctl({"mount", "busy", "/dev/rdsk/c3t0d7s0", "--clear"}).exit);
    EXPECT_EQ("", run({"fuser", "/dev/dsk/c3t0d7s0"}).out);
}

TEST_F(CommandsTest, PsLsofAndPargs) {
    // The test's own pid is certain to exist while ps runs.
    const std::string pid = std::to_string(::getpid());
    const Result ps = run({"ps", "-z0", "-o", "pid=", "-p", pid});
    EXPECT_EQ(0, ps.exit) << ps.err;
    // ps may pad the pid on the left, so the comparison starts at the first character that is not
    // a space.
    EXPECT_EQ(pid, ps.out.substr(ps.out.find_first_not_of(' '), pid.size()));
    // "-z0" without another selection lists every process, like "-e".
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ps", "-z0", "-o", "pid="}, {"ps", "-f", "-z0"}, {"ps", "-z0", "-e", "-o", "pid="}}) {
        const Result all = run(argv);
        EXPECT_EQ(0, all.exit) << all.err;
        bool init = false;  // pid 1 is listed (as the only column, or the second of -f)
        std::istringstream lines(all.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string first, second;
            w >> first >> second;
            init = init || first == "1" || second == "1";
        }
        EXPECT_TRUE(init) << argv[1] << all.out;
    }
    const Result lsof = run({"lsof", "-bw"});
    EXPECT_EQ(0, lsof.exit);
    EXPECT_EQ("", lsof.out);

    // The shell expands $KDR_HOSTSIM_BIN and $$ before env -i empties the environment, and exec
    // keeps the pid. So pargs examines itself, with exactly A and B in its environment.
    const Result child = run({"sh", "-c", "exec env -i A=1 'B=x y' \"$KDR_HOSTSIM_BIN/pargs\" -e $$"});
    EXPECT_EQ(0, child.exit) << child.err;
    // The process it examined is itself: sh replaced by env, then by pargs.
    const size_t tab = child.out.find(std::string(":\t") + HOSTSIM_BIN + "/pargs -e ");
    ASSERT_NE(std::string::npos, tab) << child.out;
    EXPECT_NE(std::string::npos, child.out.find("\nenvp[0]: A=1\nenvp[1]: B=x y\n")) << child.out;
    // The three failures differ: 1 for a pid that is well formed but not found, 2 for one that is
    // not a number, 127 for a form without -e.
    EXPECT_EQ(1, run({"pargs", "-e", "2147483647"}).exit);
    EXPECT_EQ(2, run({"pargs", "-e", "x"}).exit);
    EXPECT_EQ(127, run({"pargs", pid}).exit);
}

TEST_F(CommandsTest, NamesNotBuiltSaySo) {
    for (const std::string name : {"pkgadd", "vgdisplay", "vgexport", "vgreduce", "vgremove", "udevadm"}) {
        SCOPED_TRACE(name);
        // execvp searches PATH for a bare name but uses a name with a slash as it is, so both ways
        // of calling are covered. The message has the bare name in either case.
        for (const std::string& path : {name, "/usr/sbin/" + name}) {
            const Result r = run({path, "-x"});
            EXPECT_EQ(127, r.exit);
            EXPECT_EQ("hostsim: " + name + ": not simulated\n", r.err);
        }
    }
}

TEST_F(CommandsTest, FaultsAnswerInPlaceOfTheCommand) {
    // The pattern is searched in "pkgrm -n hyxagent". With --times 2 the first call leaves a count
    // of 1 and the second removes the fault.
    ASSERT_EQ(0, ctl({"fault", "add", "--match", "^pkgrm .*hyxagent", "--times", "2", "--exit", "4", "--stdout",
                      "out", "--stderr", "err"}).exit);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Result r = run({"pkgrm", "-n", "hyxagent"});
        EXPECT_EQ(4, r.exit);
        // The text was given as "out"; ctl adds the newline when it stores the fault.
        EXPECT_EQ("out\n", r.out);
        EXPECT_EQ("err\n", r.err);
        // Without effect: the package is still there.
        EXPECT_EQ(0, run({"pkginfo", "-q", "hyxagent"}).exit);
    }
    EXPECT_EQ(0u, stateNow().get("faults").size());
    // With the fault used up, the same arguments reach the real simulation and remove the package.
    EXPECT_EQ(0, run({"pkgrm", "-n", "hyxagent"}).exit);

    // Without --times a fault stays; it matches the joined argument list, not the name alone.
    ASSERT_EQ(0, ctl({"fault", "add", "--match", "who -b$"}).exit);
    // No --exit was given, so the fault answers with 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, run({"who", "-b"}).exit);
    EXPECT_EQ(0, run({"uname", "-r"}).exit);
    EXPECT_EQ(1u, stateNow().get("faults").size());
    // A fault answers in place of what the command would print.
    ASSERT_EQ(0, ctl({"fault", "add", "--match", "^zpool list", "--exit", "0", "--stdout", "pool1"}).exit);
    // The pattern has no "$", so the extra -H does not stop it from matching.
    const Result z = run({"zpool", "list", "-H"});
    EXPECT_EQ(0, z.exit);
    EXPECT_EQ("pool1\n", z.out);

    ASSERT_EQ(0, ctl({"fault", "add", "--match", "^lsof", "--exit", "0", "--delay", "0.3"}).exit);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run({"lsof"}).exit);
    // Just a lower bound: starting the process adds time of its own, so an upper bound would
    // depend on the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(CommandsTest, EveryCallIsLoggedWithItsExactArguments) {
    // Quotes, shell syntax, a newline and an empty string: run uses no shell, so each must arrive
    // and be logged as one unchanged argument.
    const std::vector<std::string> hostile = {"it's", "$(touch /kdr/owned)", "a;b", "x|y", "two\nlines", ""};
    std::vector<std::string> argv = {"lsof"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    ASSERT_EQ(0, run(argv).exit);
    ASSERT_EQ(0, ctl({"fault", "add", "--match", "^who", "--exit", "9"}).exit);
    EXPECT_EQ(9, run({"who", "-b"}).exit);
    EXPECT_EQ(0, run({"uname", "-s"}).exit);
    EXPECT_EQ(127, run({"vgdisplay", "-v"}).exit);

    const auto lines = logLines("commands.log");
    // Four entries for lsof, who, uname and vgdisplay. The ctl call between them is absent,
    // because main hands it to runCtl before runCommand can log.
    ASSERT_EQ(4u, lines.size());
    Json expected = Json::array();
    for (const auto& a : argv) expected.push(a);
    EXPECT_EQ(expected, lines[0].get("argv"));
    EXPECT_EQ(0, lines[0].get("exit").num(-1));
    EXPECT_TRUE(lines[0].get("fault").isNull());
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    // The child inherits this process's working directory, so the two must agree.
    EXPECT_EQ(cwd, lines[0].get("cwd").str());
    EXPECT_EQ(9, lines[1].get("exit").num());
    EXPECT_EQ("^who", lines[1].get("fault").str());
    // uname -s was passed on to the real tool, and the entry names the program that was started.
    EXPECT_EQ("/usr/bin/uname", lines[2].get("exec").str());
    EXPECT_EQ(127, lines[3].get("exit").num());
    // The file would exist if something had run the $(touch ...) argument through a shell.
    EXPECT_FALSE(boost::filesystem::exists("/kdr/owned"));
}

}  // namespace
// dig reads "-X" and "+opt" as options, whatever follows them: "-f FILE" looks up each
// line of FILE, read with the caller's rights.
TEST_F(CommandsTest, DigReadsItsArgumentsAsOptionsAndNames) {
    ASSERT_EQ(0, ctl({"dns", "add", "node2", "192.0.2.12"}).exit);
    // A second add under the same name appends an address, and dig lists them in the order added.
    ASSERT_EQ(0, ctl({"dns", "add", "node2", "192.0.2.13"}).exit);
    ASSERT_EQ(0, ctl({"dns", "add", "hidden", "192.0.2.99"}).exit);
    ASSERT_EQ(0, sh("printf 'hidden\\n' > /kdr/dig-batch").exit);
    // Exit 0 with no output means the name was not found, 10 that the batch file could not be
    // opened, and 1 that the arguments were refused. After -q the next word is a name even if it
    // starts with "-f", so that row finds nothing. Case and a final dot do not matter in names,
    // and leaving out +short is refused.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;
    } cases[] = {
        {{"+short", "node2."}, 0, "192.0.2.12\n192.0.2.13\n"},
        {{"+short", "NODE2"}, 0, "192.0.2.12\n192.0.2.13\n"},
        {{"+short", "nobody."}, 0, ""},
        {{"+short", "-f/kdr/dig-batch"}, 0, "192.0.2.99\n"},
        {{"+short", "-f", "/kdr/dig-batch"}, 0, "192.0.2.99\n"},
        {{"+short", "-f/kdr/none"}, 10, ""},
        {{"+short", "-q", "-f/kdr/dig-batch"}, 0, ""},
        {{"+short", "@192.0.2.1", "node2"}, 0, "192.0.2.12\n192.0.2.13\n"},
        {{"+short", "-k/kdr/dig-batch"}, 1, ""},
        {{"+short", "-f"}, 1, ""},
        {{"+bogus", "node2"}, 1, ""},
        {{"node2"}, 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"dig"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = run(argv);
        EXPECT_EQ(c.exit, r.exit) << argv.back();
        EXPECT_EQ(c.out, r.out) << argv.back();
    }
}

}  // namespace hostsim::test
