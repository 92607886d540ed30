// The conversion clean-up on the system's own files, on the simulated host, whose /etc
// is an overlay that the machine never sees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ace/OS_NS_unistd.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/src/managedservices/tests/ServiceTestSupport.h"
#include "providers/storagemgmt/StorageMgmtService.h"

using namespace svctest;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rig notes the machine's own mount namespace; this process must be in another.
bool insideTheRig() {
    const char* rig = std::getenv("KDR_SIMHOST");
    if (!rig) return false;
    std::string outer = readText(std::string(rig) + "/rig/host-namespace");
    while (!outer.empty() && (outer.back() == '\n' || outer.back() == ' ')) outer.pop_back();
    char own[64] = {0};
    const ssize_t n = ::readlink("/proc/self/ns/mnt", own, sizeof own - 1);
    return !outer.empty() && n > 0 && std::string(own) != outer;
}

class TestStorage : public StorageMgmtService {
public:
    explicit TestStorage(JobSession* s) : StorageMgmtService(nullptr, s) {}
};

}  // namespace

TEST(Convert2VmCleanupRig, HostsAndOracleNetworkFilesFollowTheNewHost) {
    ASSERT_TRUE(insideTheRig()) << "run through scripts/in-simhost.sh";
    char name[257] = {0};
    ASSERT_EQ(0, ACE_OS::hostname(name, 256));
    const std::string host(name);

    const std::string home = "/opt/kdr/orahome";
    ASSERT_TRUE(boost::filesystem::create_directories(home + "/network/admin"));
    std::ofstream(home + "/network/admin/tnsnames.ora")
        << "ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n";
    std::ofstream(home + "/network/admin/listener.ora") << "(ADDRESS=(HOST=old2)(PORT=1))\n";
    std::ofstream("/etc/oratab") << "# db:home:start\ndb1:" << home << ":Y\ndb2:" << home << ":N\n";
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n10.0.0.9 " << host << " old\n";
    chmod("/etc/hosts", 0644);

    FakeSession session;
    TestStorage svc(&session);
    EXPECT_EQ(0, svc.convert2VmCleanup_Impl(nullptr, "", "", ""));
    EXPECT_EQ("192.0.2.7   " + host + "\n127.0.0.1 localhost\n# 10.0.0.9 " + host + " old\n", readText("/etc/hosts"));
    EXPECT_EQ("ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = " + host + ")(PORT = 1521))\n",
              readText(home + "/network/admin/tnsnames.ora"));
    EXPECT_EQ("(ADDRESS=(HOST = " + host + ")(PORT=1))\n", readText(home + "/network/admin/listener.ora"));
    struct stat st;
    ASSERT_EQ(0, stat("/etc/hosts", &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // A home without network files has nothing to adapt: it is skipped, and the homes
    // after it are adapted.
    std::ofstream("/etc/oratab") << "db3:/opt/kdr/nohome:Y\ndb1:" << home << ":Y\n";
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
    std::ofstream(home + "/network/admin/listener.ora") << "(ADDRESS=(HOST=old4)(PORT=1))\n";
    EXPECT_EQ(0, svc.convert2VmCleanup_Impl(nullptr, "", "", ""));
    EXPECT_EQ("192.0.2.7   " + host + "\n127.0.0.1 localhost\n", readText("/etc/hosts"));
    EXPECT_EQ("(ADDRESS=(HOST = " + host + ")(PORT=1))\n", readText(home + "/network/admin/listener.ora"));

    // Solaris keeps its oratab in /var/opt/oracle: the step finds it there, as discovery does.
    unlink("/etc/oratab");
    ASSERT_TRUE(boost::filesystem::create_directories("/var/opt/oracle"));
    std::ofstream("/var/opt/oracle/oratab") << "db1:" << home << ":Y\n";
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
    std::ofstream(home + "/network/admin/listener.ora") << "(ADDRESS=(HOST=old3)(PORT=1))\n";
    EXPECT_EQ(0, svc.convert2VmCleanup_Impl(nullptr, "", "", ""));
    EXPECT_EQ("192.0.2.7   " + host + "\n127.0.0.1 localhost\n", readText("/etc/hosts"));
    EXPECT_EQ("(ADDRESS=(HOST = " + host + ")(PORT=1))\n", readText(home + "/network/admin/listener.ora"));
    unlink("/var/opt/oracle/oratab");

    // Without an oratab nothing is changed.
    unlink("/etc/oratab");
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
    EXPECT_EQ(0, svc.convert2VmCleanup_Impl(nullptr, "", "", ""));
    EXPECT_EQ("127.0.0.1 localhost\n", readText("/etc/hosts"));
}
