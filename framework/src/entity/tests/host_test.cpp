#include "framework/src/entity/Host.h"
#include "framework/unix/UnixUtils.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "agentutils/ConnectorConfig.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// These need root: a private mount namespace and host name.
KDR_ROOT_TESTS("HostTest.WithoutIfconfigTheNameGivesNoLoopbackAddress");

namespace fs = std::filesystem;

namespace {

// The runner looks commands up by their exact text, so a change in the command a Host runs has to
// be repeated here, or the command counts as one that fails to start.
const std::string kIfconfig = "/usr/sbin/ifconfig -a 2>/dev/null";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Stands in for the host's commands: a known command runs "cat" of a prepared output
// file through the real runner (so the real trimming applies), with a chosen exit
// status; any other command fails to start.
class StandInRunner : public UnixUtils {
public:
    using UnixUtils::runPopenCmd;
    int runPopenCmd(const std::string& command, int& exitCode, std::string& output) override
    {
        // Logged before the lookup, so commands without an answer are listed too.
        commands.push_back(command);
        auto it = outputs.find(command);
        if (it == outputs.end())
            return POPEN_FAILED;
        // The qualified call reaches the real runner; an unqualified one would come back to this
        // override. For an answer with status 2 the shell gets "cat 'file'; exit 2", so the output
        // is complete even though the command reports a failure. The path stands in single quotes
        // and must not contain one.
        int rc = UnixUtils::runPopenCmd("cat '" + it->second.first + "'; exit " +
                                                    std::to_string(it->second.second),
                                                exitCode, output);
        return rc;
    }
    void answer(const std::string& command, const std::string& file, int exitStatus = 0)
    {
        outputs[command] = {file, exitStatus};
    }
    int readFromFile(const std::string& file, std::string& str) override
    {
        // Anything but the oratab is reported as unreadable, and so is the oratab itself while a
        // test has not supplied a text.
        if (file != "/etc/oratab" || oratab.empty())
            return 5582;
        str = oratab;
        return 0;
    }
    std::string oratab;
    std::map<std::string, std::pair<std::string, int>> outputs;
    std::vector<std::string> commands;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/host_test.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        KeldoraSingleton<ConnectorConfig>::ref().init(dir_, true);
        UnixUtils::install(&runner_);
        runner_.answer(kIfconfig, std::string(KDR_SOURCE_DIR) + "/framework/src/entity/tests/data/ifconfig-a.txt");
    }
    void TearDown() override
    {
        // The runner is a member of the fixture and dies with it, so the process-wide pointer has
        // to be withdrawn here.
        UnixUtils::install(nullptr);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::remove_all(dir_);
    }
    std::string writeFile(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // the path is returned. Missing directories are not created; a name with a subdirectory
        // needs that made first.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
    StandInRunner runner_;
};

TEST_F(HostTest, DiscoversNameSystemAndInterfaceAddresses)
{
    Host h;
    ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails());
    // The zeroed array is passed as one byte shorter than it is, so the name stays terminated even
    // if gethostname truncates it.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    struct utsname u;
    ::uname(&u);
    EXPECT_EQ(name, h.getHostname());
    EXPECT_EQ(name, h.getName());
    EXPECT_EQ(name, h.getDisplayName());
    EXPECT_EQ("HOST", h.getType());
    EXPECT_EQ(u.release, h.getOSRelease());
    EXPECT_EQ(u.version, h.getOSVersion());
    EXPECT_EQ(u.machine, h.getProcessorArch());
    EXPECT_EQ("", h.getOSArch());
    EXPECT_EQ("Solaris_x86", h.getOSType());
    EXPECT_FALSE(h.getIsCluster());
    EXPECT_FALSE(h.isProtectable());
    EXPECT_EQ((std::list<std::string>{"192.168.10.21", "192.168.10.22", "10.1.2.3"}), h.getIPAddresses());
    // The primary address is the first one discovered, which makes the order of the list above
    // significant.
    EXPECT_EQ("192.168.10.21", h.getPrimaryIP());
    EXPECT_EQ("GMT", h.getTimezone());
    // The log must hold this one command: a discovery that started another would fail here.
    EXPECT_EQ((std::vector<std::string>{kIfconfig}), runner_.commands);
}

TEST_F(HostTest, InterfaceEdgeCases)
{
    const std::string text = "\tinet 172.16.0.9 netmask ffff0000\n"  // before any interface
                             "lo1: flags=2001000849<UP,LOOPBACK>\n\tinet 127.0.0.2 netmask ff000000\n"
                             "virbr1: flags=1000843<UP>\n\tinet 192.168.123.1 netmask ffffff00\n"
                             "ce0: flags=1000843<UP> mtu 1500\n\tinet6 fe80::1/10\n"
                             "\tinet  10.0.0.1 netmask ff000000\n"  // double blank: no address field
                             "\tinet 10.9.8.7/16 broadcast 10.9.255.255\n";
    runner_.answer(kIfconfig, writeFile("ifconfig.txt", text));
    Host h;
    std::list<std::string> out{"kept"};
    EXPECT_EQ(0, h.getHostIpAddress(out));
    EXPECT_EQ((std::list<std::string>{"kept", "10.9.8.7"}), out);
}

// A plumbed interface that has no address yet shows 0.0.0.0: no peer reaches the host there.
TEST_F(HostTest, AnInterfaceWithoutAddressGivesNone)
{
    // The interface without an address comes first, so the address of the second has to become the
    // primary one rather than leaving it empty.
    runner_.answer(kIfconfig, writeFile("unset.txt", "e1000g0: flags=1000842<BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 2\n"
                                                      "\tinet 0.0.0.0 netmask 0\n"
                                                      "e1000g1: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 3\n"
                                                      "\tinet 10.0.0.7 netmask ff000000\n"));
    Host h;
    ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails());
    std::string xml;
    h.saveAsXml(xml);
    XmlCommandPtr x(XmlCommand::deserialize(xml));
    ASSERT_TRUE(x);
    EXPECT_EQ("10.0.0.7", x->attributes["ipaddress"]);
    // The whole text is searched, so the unset address may not turn up among the alternates
    // either.
    EXPECT_EQ(std::string::npos, xml.find("0.0.0.0")) << xml;
}

// In the global zone "ifconfig -a" also lists the logical interfaces handed to other zones, each
// with a "zone" line: those addresses reach another zone, never this host's agent.
TEST_F(HostTest, AnotherZonesAddressIsNotTheHosts)
{
    // The zone line excludes the addresses of its own interface, bge0:2, and no more: bge0:3
    // follows without such a line, and its address counts again.
    runner_.answer(kIfconfig, writeFile("zones.txt", "bge0: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 2\n"
                                                     "\tinet 10.9.151.125 netmask ffffff00 broadcast 10.9.151.255\n"
                                                     "bge0:2: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 2\n"
                                                     "\tzone golden\n"
                                                     "\tinet 10.9.152.150 netmask ffffff00 broadcast 10.9.152.255\n"
                                                     "bge0:3: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4> mtu 1500 index 2\n"
                                                     "\tinet 10.9.151.126 netmask ffffff00 broadcast 10.9.151.255\n"));
    Host h;
    ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails());
    EXPECT_EQ((std::list<std::string>{"10.9.151.125", "10.9.151.126"}), h.getIPAddresses());
}

TEST_F(HostTest, CommandFailuresLeaveTheListAlone)
{
    Host h;
    std::list<std::string> out;
    // The output holds a usable address, but the status 2 makes it untrustworthy, so nothing is
    // taken from it. The call still returns 0, unlike the case below, where the command cannot be
    // started and the runner's code is passed on.
    runner_.answer(kIfconfig, writeFile("out.txt", "e1000g0: flags=1\n\tinet 10.0.0.5 x\n"), 2);
    EXPECT_EQ(0, h.getHostIpAddress(out));  // only the exit status was bad
    EXPECT_TRUE(out.empty());
    runner_.outputs.clear();
    EXPECT_EQ(UnixUtils::POPEN_FAILED, h.getHostIpAddress(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(HostTest, TimeZoneTextFromStandardOffset)
{
    // In a POSIX TZ text a positive offset lies west of Greenwich, so the sign is reversed in the
    // result: EST5 gives GMT-0500 and IST-5:30 gives GMT+0530. The standard offset is used all
    // year, so EST5EDT must not become GMT-0400 in summer.
    struct Case {
        const char* tz;
        const char* text;
    } cases[] = {{"UTC0", "GMT"}, {"EST5EDT", "GMT-0500"}, {"IST-5:30", "GMT+0530"}, {"NST3:30", "GMT-0330"}};
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        Host h;
        ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails()) << c.tz;
        EXPECT_EQ(c.text, h.getTimezone()) << c.tz;
        // Whether daylight saving applies depends on the day of the run, so the expected value is
        // worked out from the current time instead of being fixed.
        time_t now = ::time(nullptr);
        struct tm tmv;
        ::localtime_r(&now, &tmv);
        EXPECT_EQ(tmv.tm_isdst > 0, h.getIsDst()) << c.tz;
    }
}

TEST_F(HostTest, HostElement)
{
    // This setting is the source of the hostuuid attribute; where it is not set, the attribute is
    // expected to be missing.
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::HOSTID, "4f1c0de5");
    // The ASM monitor's owner, who owns the grid home's oracle binary.
    const std::string grid = ::getpwuid(::geteuid())->pw_name;
    // Has to come before the next line, since opening a file does not create the directories above
    // it.
    fs::create_directories(dir_ + "/grid/bin");
    writeFile("grid/bin/oracle", "");
    runner_.oratab = "+ASM:" + dir_ + "/grid:N\n";
    // The key must match character for character, including the two blanks after ps; otherwise the
    // listing fails to start and asmuser is left out. The prepared line gives the owner as a
    // number, while the attribute is expected to hold the user's name.
    runner_.answer("ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
                   writeFile("ps.txt", std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) +
                                                  " 1200 10:00:01 00:00:01 asm_pmon_+ASM\n"));
    ::setenv("TZ", "EST5EDT", 1);
    Host h;
    ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails());
    std::string xml = "old";
    EXPECT_EQ(0, h.saveAsXml(xml));
    XmlCommandPtr x(XmlCommand::deserialize(xml));
    ASSERT_TRUE(x);
    EXPECT_EQ("host", x->name);
    const XmlCommand::AttrMap expected = {
        {"asmuser", grid},
        {"cpu", h.getProcessorArch()},
        {"hostuuid", "4f1c0de5"},
        {"ipaddress", "192.168.10.21"},
        {"isdst", h.getIsDst() ? "True" : "False"},
        {"name", h.getHostname()},
        {"os-authentication-capable", "True"},
        {"osrelease", h.getOSRelease()},
        {"osversion", h.getOSVersion()},
        {"ostype", "Solaris_x86"},
        {"timezone", "GMT-0500"},
    };
    // The complete map is compared, so the empty OS architecture must not show up as an empty
    // attribute.
    EXPECT_EQ(expected, x->attributes);
    const std::string alt = "<alternate-ipaddresses><ipaddress value=\"10.1.2.3\"/><ipaddress value=\"192.168.10.22\"/>"
                            "</alternate-ipaddresses></host>";
    ASSERT_GE(xml.size(), alt.size());
    EXPECT_EQ(alt, xml.substr(xml.size() - alt.size()));
}

TEST_F(HostTest, OneAddressNoAlternatesAndNoOptionalAttributes)
{
    runner_.answer(kIfconfig, writeFile("one.txt", "hme0: flags=1000843<UP> mtu 1500\n\tinet 10.0.0.7 netmask ff000000\n"));
    Host h;
    ASSERT_EQ(Host::HOST_OK, h.discoverHostDetails());
    std::string xml;
    h.saveAsXml(xml);
    // The single address is already the primary one, so the list of alternates would be empty and
    // is not written.
    EXPECT_EQ(std::string::npos, xml.find("alternate-ipaddresses"));
    EXPECT_EQ(std::string::npos, xml.find("hostuuid"));
    EXPECT_EQ(std::string::npos, xml.find("asmuser"));  // the ps listing could not run
    EXPECT_EQ(std::string::npos, xml.find("osarch"));
    EXPECT_EQ(std::string::npos, xml.find("driverversion"));
    EXPECT_NE(std::string::npos, xml.find("isdst=\"False\""));

    // A host that has discovered nothing can still be saved; it then has no address, but the
    // authentication attribute does not depend on discovery and is there.
    Host empty;
    empty.saveAsXml(xml);
    EXPECT_EQ(std::string::npos, xml.find("ipaddress"));
    EXPECT_NE(std::string::npos, xml.find("os-authentication-capable=\"True\""));
    EXPECT_EQ(-1, empty.loadFromXml(xml));
}

TEST(HostResolver, LoopbackIsNotAHostAddress)
{
    EXPECT_TRUE(Host::resolveIPv4("localhost").empty());
    EXPECT_TRUE(Host::resolveIPv4("127.0.0.1").empty());
    for (const char* loop : {"127.0.0.2", "127.0.1.1", "127.255.255.254", "::1", "0.0.0.0"})
        EXPECT_TRUE(Host::resolveIPv4(loop).empty()) << loop;
    EXPECT_EQ((std::list<std::string>{"128.0.0.1"}), Host::resolveIPv4("128.0.0.1"));
}

// Without ifconfig the host's addresses are what its name resolves to, by the hosts file a
// host has, none of them a loopback one.
TEST_F(HostTest, WithoutIfconfigTheNameGivesNoLoopbackAddress)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a hosts file of its own";
    runner_.outputs.clear();  // no ifconfig
    const struct {
        const char* what;
        const char* hosts;
        // The code expected from discovery: a name that leaves no address after the loopback ones
        // are dropped is an error, while one real address beside them is enough for success.
        int rc;
        const char* addresses;
    } cases[] = {
        {"Debian", "127.0.0.1\tlocalhost\n127.0.1.1\tkdrhost.example.com\tkdrhost\n\n"
                   "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\n", Host::HOST_ERROR, ""},
        {"other loopback", "127.255.255.254 kdrhost\n", Host::HOST_ERROR, ""},
        {"a real one too", "127.0.1.1 kdrhost\n10.1.2.3 kdrhost\n", Host::HOST_OK, "10.1.2.3"},
    };
    for (const auto& c : cases) {
        const std::string hosts = writeFile("hosts", c.hosts);
        int fds[2];
        // The child reports through this pipe, because a failed assertion in the forked process
        // would not reach the parent's test result.
        ASSERT_EQ(0, ::pipe(fds));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // The order matters. The new namespaces come first, then the mounts are made private
            // so that the bind mount over /etc/hosts cannot spread to the rest of the machine, and
            // the host name changes in the child's namespace alone. The 7 is the length of
            // kdrhost. Status 99 marks a failed set-up, 98 below a short write.
            if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || ::sethostname("kdrhost", 7) != 0)
                ::_exit(99);
            Host h;
            // The result is sent as the code, a colon and the addresses, each followed by a blank,
            // so the parent can check both with one comparison. The child leaves with _exit in any
            // case: running TearDown there would delete the directory that the parent is still
            // using.
            const int rc = h.discoverHostDetails();
            std::string text = std::to_string(rc) + ":";
            for (const std::string& a : h.getIPAddresses())
                text += a + " ";
            const ssize_t n = ::write(fds[1], text.data(), text.size());
            ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 98);
        }
        ::close(fds[1]);
        std::string got;
        char buf[256];
        // The loop ends at end of file, which comes once no write end is open any more. The parent
        // therefore has to close its own before reading, or it would wait for ever.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        // The child is collected after its output has been read, and its status is checked ahead
        // of the text, so a failed set-up is reported as such and not as a wrong address.
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
        // An empty address column means that nothing may follow the colon; otherwise the trailing
        // blank written by the child has to be added here.
        EXPECT_EQ(std::to_string(c.rc) + ":" + (*c.addresses ? std::string(c.addresses) + " " : ""), got) << c.what;
    }
}

}  // namespace
