// Host discovery and the database-to-instance resolution against stand-in ps, pwdx, su,
// hostname and srvctl: process listings, hint entries, trusted homes, the agent's oratab
// and the resolution steps that need no database session.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("DiscoverHost.*");

using unix_test::LogCapture;
using unix_test::StubUtils;
using unix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Number and name must stand for the same account: homes and processes are made with the uid,
// while the su record and the expected owners are compared by name.
const uid_t kOwnerUid = 65534;  // "nobody": an account other than root on every test host
const char* const kOwner = "nobody";

// Stand-in tools first on PATH. ps prints the listing set last; pwdx answers the pids
// given; su runs the line itself and notes the account; hostname is "node1".
class FakeHost {
public:
    // PATH is saved before it is changed, as an empty string when it was unset, and the destructor
    // puts it back. The tools' folder goes first on the new PATH, so that a lookup by name finds
    // these scripts ahead of the system's programs.
    FakeHost() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        // The script notes its options in ps.calls and then prints the whole listing whatever they
        // are. Any selection by user or command is therefore left to the code under test.
        tool("ps", "echo \"$@\" >> " + tools_.file("ps.calls") + "\ncat " + tools_.file("ps.out") + "\n");
        // Each map line is "pid folder", and a match prints "pid: folder" as pwdx does. The script
        // exits 0 for an unknown pid as well, so such a pid shows as empty output and not as a
        // failed command.
        tool("pwdx", "while read p d; do [ \"$p\" = \"$1\" ] && echo \"$1: $d\"; done < " + tools_.file("pwdx.map") +
                         "\nexit 0\n");
        // A greeting, when set, is what the account's login profile prints first.
        tool("su", "echo \"$2\" >> " + tools_.file("su.users") + "\ncat " + tools_.file("greeting") +
                       " 2>/dev/null\nexec /bin/sh -c \"$4\"\n");
        tool("hostname", "echo node1.example.com\n");
        // As on hosts whose id knows no numeric user.
        tool("id", "case \"$1\" in *[!0-9]*) exec /usr/bin/id \"$1\";; esac\nexit 1\n");
        // Both files must exist from the start: ps.out is read by cat and pwdx.map is the input of
        // the read loop, even in tests that set no processes.
        ps("");
        tools_.write("pwdx.map", "");
        ::setenv("PATH", (tools_.path() + ":" + saved_).c_str(), 1);
    }
    // The children sit in pause() and would outlive the test. SIGKILL ends them whatever their
    // uid, since the tests run as root, and waitpid reaps them so that no zombies stay behind.
    ~FakeHost()
    {
        ::setenv("PATH", saved_.c_str(), 1);
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void ps(const std::string& listing) const { tools_.write("ps.out", listing); }
    std::string psCalls() const { return TempDir::read(tools_.file("ps.calls")); }
    void greeting(const std::string& text) const { tools_.write("greeting", text); }
    std::string suUsers() const { return TempDir::read(tools_.file("su.users")); }

    // A process of uid working in cwd, as pwdx shows it; its pid.
    std::string process(uid_t uid, const std::string& cwd)
    {
        // The process is a real one because its owner matters: the tests give the same folder to
        // processes of different uids and expect different answers. Just the working folder is
        // made up, through the pwdx map.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A child that cannot change its uid must not stay on as root, since a case would then
            // test the wrong owner.
            if (::setuid(uid) != 0)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        children_.push_back(pid);
        // The map is read and written back with one more line, so the processes added earlier keep
        // their folders.
        const std::string text = TempDir::read(tools_.file("pwdx.map")) + std::to_string(pid) + " " + cwd + "\n";
        tools_.write("pwdx.map", text);
        return std::to_string(pid);
    }

    // An Oracle home of owner with bin/oracle and, optionally, more bin/ tools.
    std::string home(const std::string& name, uid_t owner = kOwnerUid,
                     const std::map<std::string, std::string>& bin = {}) const
    {
        // Builds the smallest tree the tests need: bin/oracle, whose owner marks the owner of the
        // software, and dbs, used as a monitor's working folder. Tests then change single owners
        // or modes to make one condition fail at a time.
        const std::string h = homes_.path() + "/" + name;
        fs::create_directories(h + "/bin");
        fs::create_directories(h + "/dbs");
        homes_.write(name + "/bin/oracle", "");
        for (const auto& kv : bin) {
            homes_.write(name + "/bin/" + kv.first, "#!/bin/sh\n" + kv.second);
            ::chmod((h + "/bin/" + kv.first).c_str(), 0755);
        }
        // These four paths get the owner. Extra tools in bin/ keep the uid of the test process and
        // are made executable for everyone, so the home's owner can still run them through su.
        for (const std::string& p : {h, h + "/bin", h + "/bin/oracle", h + "/dbs"})
            EXPECT_EQ(0, ::chown(p.c_str(), owner, owner));
        return h;
    }
    const TempDir& files() const { return homes_; }

private:
    void tool(const std::string& name, const std::string& body)
    {
        const std::string path = tools_.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    TempDir tools_;
    TempDir homes_;
    std::string saved_;
    std::vector<pid_t> children_;
};

// One line in the column order of "ps -f": user, pid, parent, C, start time, terminal, CPU time,
// command. The start time is one word here. Cases with a date such as "Dec 28", which shifts the
// later columns by one, write their line by hand.
std::string psLine(const std::string& user, const std::string& pid, const std::string& cmd)
{
    return "  " + user + "  " + pid + "     1   0 10:00:01 ?        0:01 " + cmd + "\n";
}

// The agent's configuration in a folder of the test's own.
ConnectorConfig& config()
{
    // Both statics live as long as the process, so init runs once, on the first call, and the
    // folder stays valid for each later test. The comma expression turns the init call into a
    // value that the static can hold.
    static TempDir dir;
    static const bool ready = (KeldoraSingleton<ConnectorConfig>::ref().init(dir.path(), true), true);
    (void)ready;
    return KeldoraSingleton<ConnectorConfig>::ref();
}

// The hint file configured while the object lives.
class HintFile {
public:
    // The old setting is read before the constructor's body replaces it. The destructor restores
    // it, so that no later test is pointed at a file in a temporary folder that is gone.
    HintFile(const TempDir& dir, const std::string& text) : saved_(config().getValue(ConnectorConfig::ORATAB_HINTFILE))
    {
        config().set(ConnectorConfig::ORATAB_HINTFILE, dir.write("kdroratabhint", text));
    }
    ~HintFile() { config().set(ConnectorConfig::ORATAB_HINTFILE, saved_); }

private:
    std::string saved_;
};

class DiscoverHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make homes and processes of another account";
        // Points at a path that does not exist, so hints play no part in a test unless it creates
        // a HintFile.
        config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
    }
    // The cache is shared by the whole process and is not emptied with d. Entries are removed pair
    // by pair under the cache lock, so a test that caches a new database or instance name has to
    // add it to these lists.
    void TearDown() override
    {
        OracleDiscover::lockDiscoveryCache();
        for (const char* db : {"orcl", "orclx", "+asm", "prod", "sales"})
            for (const char* inst : {"orcl", "orcl1", "orcl2", "orclx", "+ASM", "prod1"})
                d.clearCacheDetailsWithDBInstance(db, inst);
        OracleDiscover::unlockDiscoveryCache();
    }
    // Plants an entry as an earlier discovery would have left it. The lock is held around the
    // update and released before the test goes on to resolve, which is called without it.
    void cache(const std::string& db, const std::string& inst, const std::string& pid, const std::string& home)
    {
        OracleDiscover::lockDiscoveryCache();
        d.updateOracleDiscoveryCacheMap(db, inst, pid, home);
        OracleDiscover::unlockDiscoveryCache();
    }
    struct Answer {
        std::string inst, home, pid;
    };
    Answer resolve(const std::string& db)
    {
        // The outputs start as "x" so that a value the resolution emptied can be told from one it
        // never touched. An expected empty string thus proves that it was written.
        Answer a{"x", "x", "x"};
        EXPECT_EQ(0, d.getAllMapDetailsFromDB(db, a.inst, a.home, a.pid));
        return a;
    }

    // The monitors' listing: each command run by real user real (by effective user
    // effective itself when empty) as effective user effective.
    void owners(const std::string& effective, const std::vector<std::string>& commands, const std::string& real = "")
    {
        // The header and the pids from 1200 up give the text the shape of the real listing. It is
        // stored as the answer to one exact command line, the "-eo" form without a zone option,
        // which is the one asked for when no zoneadm answers.
        std::string text = "RUID   UID   PID    STIME        TIME COMMAND\n";
        int pid = 1200;
        for (const std::string& c : commands)
            text += unix_test::psUid(real.empty() ? effective : real) + " " + unix_test::psUid(effective) + " " +
                    std::to_string(pid++) +
                    " 10:00:01 00:00:01 " + c + "\n";
        stub.answer("ps  -eo ruid,uid,pid,stime,time,args | grep ora_pmon_ | grep -v grep", text);
    }

    // No zoneadm: a host without zones. The oratab is the one a test sets, else none.
    struct HostUtils : StubUtils {
        // Keeps the test host's own oratab out of the result. Just /etc/oratab can have content,
        // and an empty text counts as no file, reported by a nonzero code. Other paths go on to
        // the base class.
        int readFromFile(const std::string& file, std::string& str) override
        {
            if (file == "/etc/oratab" || file == "/var/opt/oracle/oratab") {
                if (oratab.empty() || file != "/etc/oratab")
                    return 5582;
                str = oratab;
                return 0;
            }
            return StubUtils::readFromFile(file, str);
        }
        std::string oratab;
    } stub;
    FakeHost host;
    OracleDiscover d;
};

}  // namespace

TEST_F(DiscoverHost, ProcessListings)
{
    // The five lines cover a plain instance, a name with an underscore, an ASM monitor, a name
    // that extends another one, and a grep that carries a monitor's name as its argument.
    host.ps(psLine("oracle", "1234", "ora_pmon_orcl1") + psLine("oracle", "1300", "ora_pmon_db_test") +
            psLine("grid", "900", "asm_pmon_+ASM") + psLine("oracle", "1400", "ora_pmon_orclx") +
            psLine("root", "1500", "grep ora_pmon_orcl"));
    std::string out;
    EXPECT_EQ(0, d.getRunningInstances(out));
    // The names come in listing order with no line end after the last. The ASM instance and the
    // grep line are left out, and db_test is not cut at its underscore.
    EXPECT_EQ("orcl1\ndb_test\norclx", out);

    // A return of 0 with an empty pid means the listing was read and the instance is not running:
    // orcl is not found although orcl1 and orclx are listed. An empty name gives 1 and a name with
    // a quote gives -1, and both leave the caller's pid alone.
    struct Case {
        const char* inst;
        int rc;
        const char* pid;
    } cases[] = {
        {"orcl1", 0, "1234"}, {"orcl", 0, ""}, {"+ASM", 0, "900"}, {"db_test", 0, "1300"}, {"", 1, "kept"},
        {"orcl'x", -1, "kept"},
    };
    for (const auto& c : cases) {
        std::string pid = "kept";
        EXPECT_EQ(c.rc, d.getPidFromRunningInstace(c.inst, pid)) << c.inst;
        EXPECT_EQ(c.pid, pid) << c.inst;
    }

    // The map goes from pid to instance. The database name is matched without regard to case as
    // the beginning of the instance name, so ORCL yields orcl1 and also orclx, which may belong to
    // another database. A caller has to sort those out.
    std::map<std::string, std::string> pids;
    EXPECT_EQ(0, d.getInstancesMapMatchingDBName("ORCL", pids));
    const std::map<std::string, std::string> want{{"1234", "orcl1"}, {"1400", "orclx"}};
    EXPECT_EQ(want, pids);
    EXPECT_NE(std::string::npos, host.psCalls().find("-f -e"));
}

// A line that merely names a monitor (in an argument, a path, or a process another account
// started under its name) listed before the monitor itself is not the instance's process.
TEST_F(DiscoverHost, TheInstancesPidIsItsMonitorsOwn)
{
    const std::string good = host.home("good");
    const std::string monitor = host.process(kOwnerUid, good + "/dbs");
    // A live process of uid 1 working outside any Oracle home. In the listings below it bears the
    // monitor's name, so that its owner and folder are what give it away.
    const std::string forged = host.process(1, "/tmp");
    const std::string real = psLine(kOwner, monitor, "ora_pmon_orcl1");
    struct Case {
        const char* what;
        std::string listing;
        const char* pid;  // nullptr: the monitor's
    } cases[] = {
        {"argued by another account", psLine("daemon", "1100", "sleep 600 ora_pmon_orcl1") + real, nullptr},
        {"a path naming it", psLine(kOwner, "1100", "tail -f /tmp/ora_pmon_orcl1.log") + real, nullptr},
        {"a two-word start time", "  daemon  1100     1   0   Dec 28 ?        0:01 sleep ora_pmon_orcl1\n" + real,
         nullptr},
        {"only argued: the instance is down", psLine("daemon", "1100", "sleep 600 ora_pmon_orcl1"), ""},
        {"another account's process under its name", psLine("daemon", forged, "ora_pmon_orcl1") + real, nullptr},
        {"only another account's process under its name", psLine("daemon", forged, "ora_pmon_orcl1"),
         forged.c_str()},
    };
    // Each listing is asked twice: first for the pid alone, then for the home, with pid emptied so
    // that the second call has to find it again.
    for (const auto& c : cases) {
        host.ps(c.listing);
        const std::string want = c.pid ? c.pid : monitor;
        std::string pid = "kept";
        EXPECT_EQ(0, d.getPidFromRunningInstace("orcl1", pid)) << c.what;
        EXPECT_EQ(want, pid) << c.what;
        std::string home = "kept";
        pid.clear();
        d.getOracleHomeFromRunningInstance("orcl1", home, pid);
        // Three outcomes are told apart. The monitor's pid gives its home, no pid at all leaves
        // the home as it was, and the other account's pid gives an empty home, because its working
        // folder /tmp leads to no Oracle home.
        EXPECT_EQ(want == monitor ? good : want.empty() ? "kept" : "", home) << c.what;
    }
}

TEST_F(DiscoverHost, HintEntries)
{
    TempDir dir;
    // The four lines are a comment, a normal entry, an entry with blanks around it and one with a
    // fourth field. The blanks must be dropped: prod1 is expected to give exactly "/u01/p" and
    // "sales".
    HintFile hint(dir, "# orcl:commented:/x\norcl:orcl1:/u01/app/db_1\n sales:prod1:/u01/p \nfour:f1:/u01/f:\n");
    struct Case {
        bool byInstance;
        const char* name;
        int rc;
        const char* home;
        const char* other;
    } cases[] = {
        {true, "orcl1", 0, "/u01/app/db_1", "orcl"},
        {false, "ORCL", 0, "/u01/app/db_1", "orcl1"},
        {true, "prod1", 0, "/u01/p", "sales"},
        {true, "commented", -1, "kept", "kept"},
        {false, "four", 0, "kept", "kept"},  // four fields: matched, never used
        {false, "none", -1, "kept", "kept"},
        {false, "orcl'|id", -1, "kept", "kept"},
    };
    for (const auto& c : cases) {
        std::string home = "kept", other = "kept";
        // The two lookups mirror each other: by instance, the last argument receives the database,
        // and by database it receives the instance. The database name is compared without regard
        // to case, as ORCL finding orcl shows.
        const int rc = c.byInstance ? d.getDetailsFromOratabHintFileInstance(c.name, home, other)
                                    : d.getDetailsFromOratabHintFileDB(c.name, home, other);
        EXPECT_EQ(c.rc, rc) << c.name;
        EXPECT_EQ(c.home, home) << c.name;
        EXPECT_EQ(c.other, other) << c.name;
    }
    // A file that cannot be read gives 1, while a readable file without a match gives -1, so
    // callers can tell the two apart. The home is left alone either way.
    config().set(ConnectorConfig::ORATAB_HINTFILE, dir.file("missing"));
    std::string home = "kept", other = "kept";
    EXPECT_EQ(1, d.getDetailsFromOratabHintFileDB("orcl", home, other));
    EXPECT_EQ("kept", home);
}

TEST_F(DiscoverHost, HomeOfAProcessMustBeTrusted)
{
    const std::string good = host.home("good");
    const std::string rootHome = host.home("roots", 0);
    const std::string open = host.home("open");
    ::chmod((open + "/bin").c_str(), 0777);
    const std::string noOracle = host.home("nooracle");
    // Without bin/oracle there is no file whose owner could vouch for the home, so it has to be
    // refused even though its folders belong to the right account.
    fs::remove(noOracle + "/bin/oracle");
    // A Grid home after installation: root's up to and including the home, bin/oracle the
    // grid user's; below a folder others may rename in, it could be swapped.
    auto grid = [&](const std::string& name, uid_t binOwner) {
        // Starts from a home that belongs wholly to the grid user and hands the top folder to root
        // and bin/ to binOwner. bin/oracle keeps the grid user as its owner, and that is the
        // account a process must run as to be accepted.
        const std::string h = host.home(name);
        EXPECT_EQ(0, ::chown(h.c_str(), 0, 0));
        EXPECT_EQ(0, ::chown((h + "/bin").c_str(), binOwner, binOwner));
        return h;
    };
    const std::string gridHome = grid("grid", 0);
    const std::string gridBin = grid("gridbin", kOwnerUid);
    // The folder above the home is opened to everyone while the home itself stays as in the
    // accepted case. Just the parent's mode can make the difference in the result.
    fs::create_directories(host.files().path() + "/open");
    ::chmod((host.files().path() + "/open").c_str(), 0777);
    const std::string gridOpen = grid("open/grid", 0);
    const std::string gridOther = grid("gridother", 1);
    struct Case {
        const char* what;
        std::string home;
        uid_t procUid;
        bool trusted;
    } cases[] = {
        {"owner's process", good, kOwnerUid, true},
        {"root's home", rootHome, 0, false},
        {"bin/ writable by all", open, kOwnerUid, false},
        {"no bin/oracle", noOracle, kOwnerUid, false},
        {"someone else's process", good, 1, false},
        {"missing", good + "/gone", kOwnerUid, false},
        {"Grid home, grid user's process", gridHome, kOwnerUid, true},
        {"Grid home, bin/ the grid user's", gridBin, kOwnerUid, true},
        {"Grid home, root's process", gridHome, 0, false},
        {"Grid home under a folder all may write", gridOpen, kOwnerUid, false},
        {"Grid home, bin/ a third account's", gridOther, kOwnerUid, false},
    };
    for (const auto& c : cases) {
        // The working folder is the home plus "/dbs", from which the home is worked out: a monitor
        // in ".../good/dbs" gives ".../good". The same home appears with different process owners,
        // because both have to fit together.
        const std::string pid = host.process(c.procUid, c.home + "/dbs");
        std::string home = "kept";
        // A refusal returns 1 and also empties the home, so "kept" must be gone. A caller that
        // overlooks the return code is then left without a path.
        EXPECT_EQ(c.trusted ? 0 : 1, d.getOracleHomeFromRunningInstancePid(pid, home)) << c.what;
        EXPECT_EQ(c.trusted ? c.home : "", home) << c.what;
    }
    // This path leads to the same folder as the accepted home, yet it is refused for its "..". The
    // check wants an absolute path without such steps.
    EXPECT_FALSE(OracleDiscover::isTrustedHome(good + "/../good"));
    EXPECT_FALSE(OracleDiscover::isTrustedHome("relative/home"));
    std::string home = "kept";
    // The pid is text that ends up in a command, so anything that is not a number must be turned
    // down before a tool is run with it.
    EXPECT_EQ(1, d.getOracleHomeFromRunningInstancePid("1;id", home));

    // By instance name: a stopped instance leaves the home alone.
    host.ps(psLine(kOwner, host.process(kOwnerUid, good + "/dbs"), "ora_pmon_orcl1"));
    std::string pid;
    home = "kept";
    // orcl2 is not in the listing. That is an answer and not an error: the call returns 0, with
    // the pid empty and the home unchanged.
    EXPECT_EQ(0, d.getOracleHomeFromRunningInstance("orcl2", home, pid));
    EXPECT_EQ("kept", home);
    EXPECT_EQ("", pid);
    EXPECT_EQ(0, d.getOracleHomeFromRunningInstance("orcl1", home, pid));
    EXPECT_EQ(good, home);
}

TEST_F(DiscoverHost, ToolsRunAsTheHomeOwner)
{
    // This crsctl repeats its arguments, which shows how the command line was split, and succeeds
    // just for "check", the command that the test for clusterware depends on.
    const std::string good = host.home("good", kOwnerUid, {{"crsctl", "echo \"$@\"; [ \"$1\" = check ]\n"}});
    const std::string rootHome = host.home("roots", 0, {{"crsctl", "echo ran > /tmp/never\n"}});
    std::string out = "kept";
    // An empty home returns 1 and a home whose software is root's returns -1. In both cases
    // nothing is run, which the empty list of su accounts confirms a few lines below.
    EXPECT_EQ(1, d.executeCommand("", "true", out));
    EXPECT_EQ(-1, d.executeCommand(rootHome, "crsctl check cluster", out));
    EXPECT_FALSE(d.isCRSExists(rootHome));
    EXPECT_FALSE(d.isCRSExists(""));
    EXPECT_EQ("", host.suUsers());
    EXPECT_EQ(0, d.executeCommand(good, "crsctl check cluster", out));
    EXPECT_EQ("check cluster", out);
    EXPECT_TRUE(d.isCRSExists(good));
    // One line for each tool that ran: the first from executeCommand and the second from
    // isCRSExists, which runs crsctl as well.
    EXPECT_EQ("nobody\nnobody\n", host.suUsers());

    // A Grid home is root's; its tools still run as the owner of its software.
    const std::string grid = host.home("grid", kOwnerUid, {{"crsctl", "echo \"$@\"; [ \"$1\" = check ]\n"}});
    // With the home and bin/ now root's, bin/oracle is the one path still owned by nobody. The
    // third su line therefore shows that the account is taken from that file and not from the
    // folders.
    ASSERT_EQ(0, ::chown(grid.c_str(), 0, 0));
    ASSERT_EQ(0, ::chown((grid + "/bin").c_str(), 0, 0));
    EXPECT_EQ(0, d.executeCommand(grid, "crsctl check cluster", out));
    EXPECT_EQ("check cluster", out);
    EXPECT_EQ("nobody\nnobody\nnobody\n", host.suUsers());
}

TEST_F(DiscoverHost, ListenerAndClusterwareHomes)
{
    const std::string grid = host.home("grid");
    const std::string db = host.home("db");
    std::set<std::string> homes;
    // No listener is a valid answer for this call, 0 with an empty set. getCRSHome needs at least
    // one, so it returns 1 and logs the reason.
    EXPECT_EQ(0, d.getListenerOracleHomes(homes));
    EXPECT_TRUE(homes.empty());
    std::string crs = "kept";
    LogCapture log;
    EXPECT_EQ(1, d.getCRSHome(crs));
    EXPECT_TRUE(log.has("getCRSHome, can not find listener home"));

    // With a single listener home there is nothing to choose between, so it is taken as the
    // clusterware home without any daemon running.
    host.ps(psLine("grid", "10", grid + "/bin/tnslsnr LISTENER -inherit"));
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ(grid, crs);

    // Two listeners: the one whose home runs a clusterware daemon.
    host.ps(psLine("grid", "10", grid + "/bin/tnslsnr LISTENER -inherit") +
            psLine("oracle", "11", db + "/bin/tnslsnr LISTENER2") +
            psLine("grid", host.process(kOwnerUid, "/"), grid + "/bin/ocssd.bin"));
    crs.clear();
    EXPECT_EQ(0, d.getListenerOracleHomes(homes));
    EXPECT_EQ((std::set<std::string>{grid, db}), homes);
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ(grid, crs);
    // Two homes and no daemon leave the choice open. The call still returns 0, and "kept" is
    // replaced by an empty string, so callers have to check the value and not just the code.
    host.ps(psLine("grid", "10", grid + "/bin/tnslsnr LISTENER") + psLine("oracle", "11", db + "/bin/tnslsnr LISTENER_DB"));
    crs = "kept";
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ("", crs);  // what the ASM lookup left
}

// A listener's home is where its program is: a path in the arguments of another command (a
// listener's log followed with tail) is none.
TEST_F(DiscoverHost, ListenerHomesAreWhereTheirProgramIs)
{
    const std::string grid = host.home("grid");
    // The program is the first word of the command, and its path less "/bin/tnslsnr" is the home.
    // The cases put similar text in arguments, in a folder name and behind a start time of two
    // words, where a fixed column number would miss the command.
    struct Case {
        const char* what;
        std::string listing;
        std::set<std::string> homes;
    } cases[] = {
        {"its log followed",
         psLine("grid", "10", grid + "/bin/tnslsnr LISTENER -inherit") +
             psLine("oracle", "11", "tail -f /u01/app/oracle/diag/tnslsnr/node1/listener/trace/listener.log"),
         {grid}},
        {"a path in an argument", psLine("daemon", "12", "vi /tmp/x/bin/tnslsnr LISTENER.ora"), {}},
        {"another program under a tnslsnr folder",
         psLine("oracle", "13", "/u01/app/oracle/diag/tnslsnr/node1/bin/adrci -listener"), {}},
        {"a two-word start time", "  grid  10     1   0   Dec 28 ?        0:01 " + grid + "/bin/tnslsnr LISTENER\n", {grid}},
    };
    for (const auto& c : cases) {
        host.ps(c.listing);
        std::set<std::string> homes;
        EXPECT_EQ(0, d.getListenerOracleHomes(homes)) << c.what;
        EXPECT_EQ(c.homes, homes) << c.what;
    }
    // The lone listener's home, whatever else names one.
    host.ps(cases[0].listing);
    // The first listing also has a tail command with "tnslsnr" in its argument. If that counted as
    // a second listener home, a daemon would be needed to decide and the answer would be empty.
    std::string crs;
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ(grid, crs);
}

// Of several listener homes, the clusterware's is the one a daemon of its own runs from: a
// home whose path begins another's, or a line that names a home and "d.bin" in its
// arguments or under another account, decides nothing.
TEST_F(DiscoverHost, TheClusterwareHomeRunsItsOwnDaemon)
{
    const std::string grid = host.home("grid");
    const std::string grid2 = host.home("grid2");
    const std::string db = host.home("db");
    auto listener = [](const std::string& home) { return psLine("grid", "10", home + "/bin/tnslsnr LISTENER -inherit"); };
    // For uid 1 the line still says nobody, while the process behind the pid belongs to uid 1. The
    // case where another account takes a daemon's name therefore passes just if the owner is read
    // from the process and not from the listing.
    auto daemon = [&](uid_t uid, const std::string& cmd) {
        return psLine(uid == 0 ? "root" : kOwner, host.process(uid, "/"), cmd);
    };
    // In the first case the text of grid's path is also the beginning of grid2's, so comparing
    // without the following "/bin/" would let grid2's daemon speak for grid. The last case has a
    // process in db's bin/ that is no clusterware daemon, so neither home is chosen.
    struct Case {
        const char* what;
        std::string listing;
        std::string crs;
    } cases[] = {
        {"a home that begins the daemon's", listener(grid) + listener(grid2) + daemon(kOwnerUid, grid2 + "/bin/ocssd.bin"),
         grid2},
        {"a home named in an argument",
         listener(db) + listener(grid) + daemon(1, "tail -f " + db + "/log/crsd.bin.log") +
             daemon(kOwnerUid, grid + "/bin/ocssd.bin"),
         grid},
        {"a daemon's name taken by another account",
         listener(db) + listener(grid) + daemon(1, db + "/bin/ocssd.bin") + daemon(0, grid + "/bin/ohasd.bin reboot"),
         grid},
        {"a two-word start time",
         listener(db) + listener(grid) + "  root  " + host.process(0, "/") + "     1   0   Dec 28 ?        0:01 " + grid +
             "/bin/ohasd.bin reboot\n",
         grid},
        {"no daemon of either", listener(db) + listener(grid) + daemon(kOwnerUid, db + "/bin/oracle"), ""},
    };
    for (const auto& c : cases) {
        host.ps(c.listing);
        std::string crs;
        EXPECT_EQ(0, d.getCRSHome(crs)) << c.what;
        EXPECT_EQ(c.crs, crs) << c.what;
    }
}

// Where the oratab's folder is the Oracle user's, her link at its name is not read as
// the oratab: nothing of the file it points at becomes a SID, a home or the ASM home.
TEST_F(DiscoverHost, AnOratabLinkInAFolderOfTheUsersIsNotRead)
{
    TempDir folder, elsewhere;
    // The content is valid oratab text on purpose. If the link were followed, "secret" would turn
    // up as a SID and the two folders as homes, which the checks below would notice.
    const std::string secret = elsewhere.write("secret", "secret:/u01/secret:N\n+ASM9:/u01/sgrid:N\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    const std::string oratab = folder.file("oratab");
    ASSERT_EQ(0, ::symlink(secret.c_str(), oratab.c_str()));
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ASSERT_EQ(0, ::chown(folder.path().c_str(), nobody->pw_uid, nobody->pw_gid));
    // lchown changes the link itself. A plain chown would follow it and give the target file away,
    // and the setup would no longer be a user's link to a file of root's.
    ASSERT_EQ(0, ::lchown(oratab.c_str(), nobody->pw_uid, nobody->pw_gid));
    OracleDiscover::setOratabCandidates({oratab});
    std::string sids;
    // Reading nothing is no error here: discover returns 0 with an empty list, the same as for an
    // oratab without databases.
    EXPECT_EQ(0, d.discover(sids));
    EXPECT_EQ("", sids);
    std::vector<std::string> homes;
    EXPECT_EQ(0, d.discoverAllOracleHomes(homes));
    EXPECT_TRUE(homes.empty()) << homes.front();
    std::string asm_;
    d.getASMOracleHome(asm_);
    EXPECT_NE("/u01/sgrid", asm_);
    EXPECT_EQ("", d.getHomeOfStoppedDatabase("secret", "secret", ""));
    // A plain file of hers there is read.
    ASSERT_EQ(0, ::unlink(oratab.c_str()));
    // The link was removed first, since writing to its name would have gone through to the target.
    // The same folder, still owned by nobody, now gives a home, so the refusal above was about the
    // link.
    folder.write("oratab", "orcl:/u01/a:N\n");
    homes.clear();
    EXPECT_EQ(0, d.discoverAllOracleHomes(homes));
    EXPECT_EQ((std::vector<std::string>{"/u01/a"}), homes);
}

TEST_F(DiscoverHost, OratabAndTheAgentsOwn)
{
    TempDir dir;
    const std::string oratab = dir.write("oratab", "# comment:/x:N\norcl:/u01/a:N\n+ASM1:/u01/grid:N\n*:/u01/b:N\n"
                                                   "sales:/u01/b:Y\nbad line\n");
    // The candidates are tried in order and the first one that exists is used, here the second.
    // The list is static and so shared by all OracleDiscover objects, which is why the test puts
    // the usual paths back at its end.
    OracleDiscover::setOratabCandidates({dir.file("none"), oratab});
    std::string path, sids;
    EXPECT_EQ(0, d.getOratab(path));
    EXPECT_EQ(oratab, path);
    EXPECT_EQ(0, d.discover(sids));
    // Of the six lines just two name a database: the comment, the ASM entry, the "*" entry and the
    // line without fields are skipped.
    EXPECT_EQ("orcl\nsales", sids);
    std::vector<std::string> homes;
    EXPECT_EQ(0, d.discoverAllOracleHomes(homes));
    // /u01/b is listed twice, for "*" and for sales, and is reported once. The ASM home is left
    // out of this list and has its own lookup.
    EXPECT_EQ((std::vector<std::string>{"/u01/a", "/u01/b"}), homes);
    std::string asm_;
    EXPECT_EQ(0, d.getASMOracleHome(asm_));
    EXPECT_EQ("/u01/grid", asm_);
    // Two listeners and no clusterware daemon: no clusterware home, and the oratab's.
    const std::string one = host.home("one"), two = host.home("two");
    host.ps(psLine("oracle", "10", one + "/bin/tnslsnr LISTENER1") + psLine("oracle", "11", two + "/bin/tnslsnr LISTENER2"));
    // Emptied so that the value checked next must come from this call. The listeners cannot settle
    // the home without a daemon, and the lookup then goes on to the +ASM1 line of the oratab.
    asm_.clear();
    EXPECT_EQ(0, d.getASMOracleHome(asm_));
    EXPECT_EQ("/u01/grid", asm_);
    host.ps("");
    OracleDiscover::setOratabCandidates({dir.file("none")});
    EXPECT_EQ(1, d.getOratab(path));
    EXPECT_EQ(1, d.getASMOracleHome(asm_));

    TempDir install;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    // AgentDirs is a singleton for the whole process, so the real folder is kept and set again at
    // the end of the test.
    const std::string savedInstall = dirs.installDir();
    dirs.setInstallDir(install.path());
    fs::create_directories(install.file("kdr_scripts"));
    const std::string kdr = install.file("kdr_scripts/kdroratab");
    // The steps build on one another, since each starts from the file the last one left. An entry
    // for a known database replaces its line in place, and a new one is added at the end.
    struct Step {
        const char* db;
        const char* home;
        const char* file;
    } steps[] = {
        {"orcl", "h1", "orcl:h1"},
        {"orcl", "h2", "orcl:h2\n"},
        {"myorcl", "/x", "orcl:h2\nmyorcl:/x\n"},
        {"orcl", "h3", "orcl:h3\nmyorcl:/x\n"},
        {"", "h4", "orcl:h3\nmyorcl:/x\n"},
        {"a\nb", "h5", "orcl:h3\nmyorcl:/x\n"},
    };
    // The fourth step updates orcl while myorcl is also in the file. The name must match from the
    // start of the line, or "orcl:" would also be found inside "myorcl:". The empty name and the
    // one with a line break return 0 but leave the file as it was, because either would spoil its
    // line format.
    for (const auto& s : steps) {
        EXPECT_EQ(0, d.updateKdrOratab(s.db, s.home));
        EXPECT_EQ(s.file, TempDir::read(kdr)) << s.db << ":" << s.home;
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(kdr.c_str(), &st));
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so none of them
    // may be set either.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    dirs.setInstallDir(savedInstall);
    OracleDiscover::setOratabCandidates({"/etc/oratab", "/var/opt/oratab", "/var/opt/oracle/oratab"});
}

TEST_F(DiscoverHost, HomeOfAStoppedDatabaseFromOratabThenTheBackup)
{
    const std::string db = host.home("db");
    const std::string rac = host.home("rac");
    const std::string recorded = host.home("recorded");
    const std::string rootHome = host.home("roots", 0);
    const std::string link = host.files().path() + "/link";
    // The link leads to a home that is accepted under its own path. The cases that use it are thus
    // refused for the link alone.
    fs::create_directory_symlink(db, link);
    TempDir dir;
    // The commented prod line names rac while the real one names db. A parser that read comments
    // would return rac in the first case.
    const std::string oratab = dir.write("oratab", "#prod:" + rac + ":N\nprod:" + db + ":N\nprod1:" + rac +
                                                       ":Y\nroots:" + rootHome + ":N\nlinked:" + link + ":N\n+ASM1:" +
                                                       rac + ":N\n");
    // The order is the instance's entry, then the database's, then the recorded home, and each
    // candidate must pass the same checks. For prod with prod2 there is no prod2 line, so the prod
    // line gives db. For roots the line exists but its home is root's, so the recorded home is the
    // answer.
    struct Case {
        const char* what;
        std::vector<std::string> oratabs;
        std::string dbname, instname, recorded, home;
    } cases[] = {
        {"oratab wins over the backup", {oratab}, "prod", "", recorded, db},
        {"the instance's entry first", {oratab}, "prod", "prod1", recorded, rac},
        {"the database's when the instance has none", {oratab}, "prod", "prod2", recorded, db},
        {"sids are case-sensitive", {oratab}, "PROD", "", recorded, recorded},
        {"an untrusted oratab home", {oratab}, "roots", "", recorded, recorded},
        {"an oratab home through a link", {oratab}, "linked", "", "", ""},
        {"no oratab", {dir.file("none")}, "prod", "", recorded, recorded},
        {"nothing recorded", {dir.file("none")}, "prod", "", "", ""},
        {"recorded through a link", {dir.file("none")}, "prod", "", link, ""},
        {"recorded with ..", {dir.file("none")}, "prod", "", recorded + "/../recorded", ""},
        {"recorded relative", {dir.file("none")}, "prod", "", "recorded", ""},
        {"recorded root's", {dir.file("none")}, "prod", "", rootHome, ""},
        {"recorded hostile", {dir.file("none")}, "prod", "", recorded + "$(id)\n", ""},
        {"recorded missing", {dir.file("none")}, "prod", "", recorded + "/gone", ""},
    };
    for (const auto& c : cases) {
        // The recorded path gets no softer treatment than the oratab's: a link, a "..", a relative
        // path, a home of root's, shell characters or a folder that does not exist each give an
        // empty answer.
        OracleDiscover::setOratabCandidates(c.oratabs);
        EXPECT_EQ(c.home, d.getHomeOfStoppedDatabase(c.dbname, c.instname, c.recorded)) << c.what;
    }
    OracleDiscover::setOratabCandidates({"/etc/oratab", "/var/opt/oratab", "/var/opt/oracle/oratab"});
    // The lookup works on files alone: none of the cases may start a tool as another user.
    EXPECT_EQ("", host.suUsers());
}

TEST_F(DiscoverHost, ClusterwareQueries)
{
    // The script tells the two queries apart by their first two words and answers in the wording
    // of srvctl. The instance list ends in a comma, to check that no empty name comes out of it.
    const std::string srvctl =
        "case \"$1 $2\" in\n"
        "'status database') echo \"Instance orcl1 is running on node node1\"; "
        "echo \"Instance orcl2 is running on node node2\";;\n"
        "'config database') printf 'Database unique name: orcl_u\\nSpfile: +DATA/orcl/spfile.ora\\n"
        "Type: RAC\\nDatabase instances: orcl1,orcl2,\\nDisk Groups: DATA,FRA\\n';;\n"
        "esac\n";
    const std::string crs = host.home("crs", kOwnerUid, {{"srvctl", srvctl}});
    std::string value;
    // Both instances are running, and the one on this host is wanted. The hostname is
    // node1.example.com while the answer says node1, so they are compared without the domain.
    EXPECT_EQ(0, d.getInstanceName(crs, "orcl", value));
    EXPECT_EQ("orcl1", value);
    EXPECT_EQ(0, d.getDBUniqueName(crs, "orcl", value));
    EXPECT_EQ("orcl_u", value);
    EXPECT_EQ(0, d.getSpfilePath(crs, "orcl", value));
    EXPECT_EQ("+DATA/orcl/spfile.ora", value);
    EXPECT_EQ(0, d.getDBType(crs, "orcl", value));
    EXPECT_EQ("RAC", value);
    std::vector<std::string> list{"kept"};
    // The results are added to the list and what was there stays, as "kept" shows. A caller that
    // wants the new names alone has to clear the list first, as is done before the disk groups.
    EXPECT_EQ(0, d.getInstances(crs, "orcl", list));
    EXPECT_EQ((std::vector<std::string>{"kept", "orcl1", "orcl2"}), list);
    list.clear();
    EXPECT_EQ(0, d.getDiskgroups(crs, "orcl", list));
    EXPECT_EQ((std::vector<std::string>{"DATA", "FRA"}), list);
    value = "kept";
    // The database name becomes part of a shell command, so one with a semicolon is refused with
    // -1 before anything runs, and the output is not touched.
    EXPECT_EQ(-1, d.getDBType(crs, "orcl;id", value));
    EXPECT_EQ("kept", value);
}

TEST_F(DiscoverHost, ResolutionFromCacheAndProcesses)
{
    const std::string home = host.home("db");
    const std::string pid = host.process(kOwnerUid, home + "/dbs");
    host.ps(psLine(kOwner, pid, "ora_pmon_orcl1"));

    // A current cache entry costs one listing.
    cache("orcl", "orcl1", pid, home);
    Answer a = resolve("ORCL");
    EXPECT_EQ("orcl1", a.inst);
    EXPECT_EQ(home, a.home);
    EXPECT_EQ(pid, a.pid);
    // A stopped instance keeps its cached answer, old pid included.
    host.ps("");
    // With the listing empty nothing newer is known, so the cached entry is still the answer. A
    // caller must not take a pid from here as proof that the instance is running.
    a = resolve("orcl");
    EXPECT_EQ("orcl1", a.inst);
    EXPECT_EQ(pid, a.pid);
    // ASM with no pid cached.
    cache("+ASM", "+ASM", "", "/u01/grid");
    a = resolve("+ASM");
    EXPECT_EQ("+ASM", a.inst);
    EXPECT_EQ("/u01/grid", a.home);
    EXPECT_EQ("", a.pid);

    // Nothing anywhere: empty answer, cache untouched.
    a = resolve("sales");
    // All three values started as "x", so an empty sum shows that each was cleared.
    EXPECT_EQ("", a.inst + a.home + a.pid);
    OracleDiscover::lockDiscoveryCache();
    // A failed resolution is not remembered, so a database that starts later is not hidden by an
    // old empty answer.
    EXPECT_EQ("", d.getDBInstanceFromCache("sales"));
    OracleDiscover::unlockDiscoveryCache();
}

TEST_F(DiscoverHost, ResolutionThroughClusterwareOnThisNode)
{
    // Whatever the owner's login profile prints, srvctl's answer is the one read.
    for (const char* greeting : {"", "Welcome, DBA: ORACLE_SID is unset\n\n", "Instance orclx is running on node node1\n"}) {
        SCOPED_TRACE(greeting);
        // The pass before has cached orcl2 for orcl. Without this clearing the next pass would be
        // answered from the cache and its greeting would never be put to the test.
        TearDown();
        host.greeting(greeting);
        // orcl2 runs here; orclx belongs to another database but matches the name.
        const std::string srvctl = "[ \"$4\" = orcl ] || exit 1\n"
                                   "echo \"Instance orcl1 is running on node node2\"\n"
                                   "echo \"Instance orcl2 is running on node node1\"\n";
        const std::string home = host.home("rac", kOwnerUid, {{"srvctl", srvctl}});
        // Both processes are the owner's and work in the same home, so neither account nor folder
        // can tell them apart. The answer of srvctl has to decide that orcl2, and not orclx, is
        // the instance of orcl on this node.
        const std::string p2 = host.process(kOwnerUid, home + "/dbs");
        const std::string px = host.process(kOwnerUid, home + "/dbs");
        host.ps(psLine(kOwner, p2, "ora_pmon_orcl2") + psLine(kOwner, px, "ora_pmon_orclx"));
        // Pids are compared as text here, so "1000" sorts before "999". If px comes first, it is
        // tried and logged as no match before p2 succeeds. Otherwise p2 ends the search and the
        // message does not appear.
        LogCapture log;
        const Answer a = resolve("orcl");
        EXPECT_EQ("orcl2", a.inst);
        EXPECT_EQ(home, a.home);
        EXPECT_EQ(p2, a.pid);
        // The listing is taken in the order of the pid texts.
        EXPECT_EQ(px < p2, log.has("Failed to match pid " + px + " and instance details for orcl"));
        OracleDiscover::lockDiscoveryCache();
        EXPECT_EQ("orcl2", d.getDBInstanceFromCache("orcl"));
        EXPECT_EQ(p2, d.getInstancePidFromCache("orcl2"));
        OracleDiscover::unlockDiscoveryCache();
        EXPECT_NE(std::string::npos, host.suUsers().find("nobody"));
    }
}

TEST_F(DiscoverHost, ResolutionFromTheHintFileAlone)
{
    TempDir dir;
    const std::string hintHome = host.home("hinted");
    HintFile hint(dir, "sales:prod1:" + hintHome + "\n");
    // No process is listed and nothing is cached, so the hint file is the last source. It knows no
    // pid, which is why that stays empty, but the instance and home are still put into the cache
    // for the next call.
    const Answer a = resolve("SALES");
    EXPECT_EQ("prod1", a.inst);
    EXPECT_EQ(hintHome, a.home);
    EXPECT_EQ("", a.pid);
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ("prod1", d.getDBInstanceFromCache("sales"));
    EXPECT_EQ(hintHome, d.getInstanceOraclehomeFromCache("prod1"));
    OracleDiscover::unlockDiscoveryCache();
}

TEST_F(DiscoverHost, DatabaseProbes)
{
    const std::string srvctl = "echo \"Instance PROD1 is running on node node1\"\n";
    const std::string sqlplus = "echo; echo 'SQL*Plus: Release 19.3.0.0.0 - Production'; echo\n";
    const std::string home = host.home("prod", kOwnerUid, {{"srvctl", srvctl}, {"sqlplus", sqlplus}});
    cache("prod", "PROD1", "", home);

    // The last check: any pmon of the database, even when the named instance is not seen.
    owners(kOwner, {"ora_pmon_PROD2"});
    // PROD2 is listed under its own name. The next call asks for an instance that does not exist
    // and is still answered yes, because PROD2 counts as an instance of the same database.
    EXPECT_TRUE(OracleUtil::isDatabaseRunning("PROD", "PROD2"));
    EXPECT_TRUE(OracleUtil::isDatabaseRunning("prod", "nosuch"));
    owners(kOwner, {"ora_pmon_PRODX"});
    EXPECT_TRUE(OracleUtil::isDatabaseRunning("PROD", "nosuch"));  // through srvctl on node1
    const std::string quiet = host.home("quiet");
    // This home has no srvctl, so the clusterware cannot answer. PRODX is still in the listing,
    // and the result is now false: a letter after the database name does not make it an instance
    // of PROD.
    cache("prod", "PROD1", "", quiet);
    EXPECT_FALSE(OracleUtil::isDatabaseRunning("PROD", "nosuch"));
    EXPECT_FALSE(OracleUtil::isDatabaseRunning("PROD;id", "PROD2"));
    // The clusterware's answer counts for this node only, named whole: node10 is not node1.
    const struct {
        // The listing still holds just PRODX, so each result comes from this one line. The node is
        // compared as a whole word without regard to case, with or without the domain. An instance
        // that is itself called NODE1 or the words "is not running" must not count as a match.
        const char* line;
        bool running;
    } nodes[] = {
        {"Instance PROD1 is running on node node10", false},
        {"Instance PROD1 is running on node xnode1", false},
        {"Instance NODE1 is running on node node2", false},
        {"Instance PROD1 is not running on node node1", false},
        {"Instance PROD1 is running on node NODE1", true},
        {"Instance PROD1 is running on node node1.example.com", true},
    };
    for (const auto& n : nodes) {
        cache("prod", "PROD1", "", host.home("node", kOwnerUid, {{"srvctl", std::string("echo '") + n.line + "'\n"}}));
        EXPECT_EQ(n.running, OracleUtil::isDatabaseRunning("PROD", "nosuch")) << n.line;
    }
    // Back to the home without srvctl, so that in the next cases the owners in the process listing
    // alone decide.
    cache("prod", "PROD1", "", quiet);
    // Only a monitor the owner of the home's software runs as its real and effective user:
    // any local user can name a process so, also through that owner's setuid oracle binary.
    struct Forged {
        // The four rows are the combinations of the two users. Just nobody as both real and
        // effective user counts, since a program that is setuid to nobody shows nobody as its
        // effective user whoever starts it.
        const char* real;
        const char* effective;
        bool running;
    } forged[] = {{kOwner, kOwner, true}, {"daemon", kOwner, false}, {"daemon", "daemon", false},
                  {kOwner, "daemon", false}};
    for (const auto& f : forged) {
        // Each combination is tried on both paths: first with the named instance listed, then with
        // another instance of the database, which is found by the last, wider check. Both have to
        // apply the same rule about owners.
        owners(f.effective, {"ora_pmon_PROD1"}, f.real);
        EXPECT_EQ(f.running, OracleUtil::isDatabaseRunning("PROD", "PROD1")) << f.real << "/" << f.effective;
        owners(f.effective, {"ora_pmon_PROD2"}, f.real);
        EXPECT_EQ(f.running, OracleUtil::isDatabaseRunning("PROD", "nosuch")) << f.real << "/" << f.effective;
    }
    cache("prod", "PROD1", "", home);

    EXPECT_EQ("19.3.0.0.0", OracleUtil::getSqlplusClientVersion("prod"));
    EXPECT_EQ("node1", OracleUtil::getRacMemberDetails("prod"));
    EXPECT_EQ(kOwner, OracleUtil::getOracleOsuser("prod"));
    // A database that is not cached has no home to run a tool from, and the answer is an empty
    // string.
    EXPECT_EQ("", OracleUtil::getSqlplusClientVersion("sales"));
    EXPECT_EQ("", OracleUtil::getRacMemberDetails("sales"));
    // From 18c on the banner has a second line, "Version" and the release update, whose
    // third word is none: the release alone, with no line end after it.
    const struct {
        const char* banner;
        const char* version;
    } banners[] = {
        {"\nSQL*Plus: Release 19.0.0.0.0 - Production\nVersion 19.3.0.0.0\n\n", "19.0.0.0.0"},
        {"\nSQL*Plus: Release 12.1.0.2.0 Production\n\n", "12.1.0.2.0"},
    };
    for (const auto& b : banners) {
        cache("prod", "PROD1", "",
              host.home("banner", kOwnerUid, {{"sqlplus", std::string("printf '") + b.banner + "'\n"}}));
        EXPECT_EQ(b.version, OracleUtil::getSqlplusClientVersion("prod")) << b.banner;
    }
    cache("prod", "PROD1", "", home);
    EXPECT_NE(std::string::npos, host.suUsers().find("nobody"));

    // No home: the owner of the pmon process, a number resolved through the password file.
    // The agent runs SQL*Plus as that user: only a monitor that the owner of a home oratab
    // lists runs as its real and effective user names one.
    stub.oratab = "sales1:" + host.home("daemons", 1) + ":N\nother:" + quiet + ":N\n";
    // listing is the effective user in the process listing. A null real user means the same one,
    // and a null command means ora_pmon_sales. The expected "oracle" is the name returned when no
    // monitor passes the checks.
    struct Case {
        const char* listing;
        const char* user;
        const char* real = nullptr;
        const char* command = nullptr;
    } cases[] = {
        {"daemon", "daemon"},
        {"1", "daemon"},              // uid 1 is daemon
        {"4242424", "oracle"},        // a number nobody has
        {"", "oracle"},               // no process at all
        {"x;id", "oracle"},           // no account name
        {"daemon", "daemon", nullptr, "ora_pmon_sales1"},  // the first whose name goes on
        {"bin", "oracle"},            // owns no home
        {"daemon", "oracle", "bin"},  // the owner's setuid binary run by another user
        {"daemon", "oracle", nullptr, "x ora_pmon_sales"},  // only argued so
    };
    for (const auto& c : cases) {
        // An empty listing stands for a host without a monitor: just the header line is answered,
        // and the result must fall back to "oracle".
        if (*c.listing)
            owners(c.listing, {c.command ? c.command : "ora_pmon_sales"}, c.real ? c.real : c.listing);
        else
            owners(kOwner, {});
        EXPECT_EQ(c.user, OracleUtil::getOracleOsuser("sales")) << c.listing << "/" << (c.real ? c.real : "");
    }
}

TEST_F(DiscoverHost, OwnerAndSqlplusOfADatabasesHome)
{
    // Answers just when its first argument is "-version", so a call in another form would get no
    // banner and the version check would not pass.
    const std::string sqlplus = "[ \"$1\" = -version ] && printf '\\nSQL*Plus: Release 19.3.0.0.0 - Production\\n'\n";
    const std::string home = host.home("db", kOwnerUid, {{"sqlplus", sqlplus}});
    const std::string rootHome = host.home("roots", 0, {{"sqlplus", "touch /tmp/never\n"}});
    std::string version = "kept";
    EXPECT_EQ("", d.getOracleUser("orcl"));
    // Having no home is not an error for this call: it returns 0 and empties the version, while a
    // home it refuses returns -1 further down.
    EXPECT_EQ(0, d.getSqlplusVersion("orcl", "", version));  // no home: nothing to ask
    EXPECT_EQ("", version);

    cache("orcl", "orcl1", "", home);
    EXPECT_EQ(kOwner, d.getOracleUser("orcl"));
    EXPECT_EQ(0, d.getSqlplusVersion("orcl", "", version));
    // Here the text after "SQL*Plus: " is kept up to the end of the line, unlike OracleUtil's
    // version, which is the bare number.
    EXPECT_EQ("Release 19.3.0.0.0 - Production", version);
    EXPECT_EQ("nobody\n", host.suUsers());

    cache("orcl", "orcl1", "", rootHome);
    // The owner of a home of root's is still reported, but its sqlplus is not run: the call
    // returns -1 and the list of su accounts stays at the one entry from before.
    EXPECT_EQ("root", d.getOracleUser("orcl"));
    EXPECT_EQ(-1, d.getSqlplusVersion("orcl", "", version));
    EXPECT_EQ("nobody\n", host.suUsers());
}

TEST_F(DiscoverHost, AgentsOratabIsNeverWrittenThroughALink)
{
    TempDir install;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string savedInstall = dirs.installDir();
    dirs.setInstallDir(install.path());
    fs::create_directories(install.file("kdr_scripts"));
    const std::string target = install.write("elsewhere", "precious\n");
    fs::create_symlink(target, install.file("kdr_scripts/kdroratab"));
    // The call returns 0 although nothing is stored, so the code alone does not tell that the
    // entry was written. The checks below look at both sides: the target keeps its text, and the
    // link is not replaced by a plain file.
    EXPECT_EQ(0, d.updateKdrOratab("orcl", "/u01/h"));
    EXPECT_EQ("precious\n", TempDir::read(target));
    EXPECT_TRUE(fs::is_symlink(install.file("kdr_scripts/kdroratab")));
    // The folder is set back before install is deleted, so the process-wide setting does not point
    // at a path that no longer exists.
    dirs.setInstallDir(savedInstall);
}
