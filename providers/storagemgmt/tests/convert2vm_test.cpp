#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/managedservices/tests/ServiceTestSupport.h"
#include "providers/storagemgmt/DiskSyncer.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

using namespace svctest;

namespace {

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/convert2vmXXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Folder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = path + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string path;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TestStorage : public StorageMgmtService {
public:
    explicit TestStorage(JobSession* s) : StorageMgmtService(nullptr, s) {}
};

}  // namespace

TEST(Convert2VmFilesTest, HostsFileGetsTheNewAddressAndCommentsOldEntries) {
    Folder dir;
    const std::string hosts = dir.file("hosts",
                                       "# c\n10.0.0.5 other\n10.0.0.9 myhost alias\nmyhost 1.1.1.1\n1.2.3.4 #myhost\n");
    chmod(hosts.c_str(), 0644);
    ASSERT_EQ(0, updateHostsFile("myhost", "192.0.2.7", hosts));
    EXPECT_EQ("# c\n192.0.2.7   myhost\n10.0.0.5 other\n# 10.0.0.9 myhost alias\nmyhost 1.1.1.1\n1.2.3.4 #myhost\n",
              readText(hosts));
    struct stat st;
    ASSERT_EQ(0, stat(hosts.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(1, updateHostsFile("myhost", "192.0.2.7", dir.path + "/missing"));

    // Through a link, as on Solaris, where /etc/hosts names inet/hosts: the link stays. Only
    // root's link in a folder of root's alone is followed; one that another user could have
    // made is not.
    ASSERT_EQ(0, mkdir((dir.path + "/inet").c_str(), 0755));
    const std::string real = dir.file("inet/hosts", "10.0.0.5 other\n");
    ASSERT_EQ(0, symlink("./inet/hosts", (dir.path + "/linked").c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
        ASSERT_EQ(0, updateHostsFile("myhost", "192.0.2.7", dir.path + "/linked"));
        ASSERT_EQ(0, lstat((dir.path + "/linked").c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ("192.0.2.7   myhost\n10.0.0.5 other\n", readText(real));
        ASSERT_EQ(0, chown(dir.path.c_str(), 65534, 65534));
        dir.file("inet/hosts", "10.0.0.5 other\n");
    }
    EXPECT_EQ(1, updateHostsFile("myhost", "192.0.2.7", dir.path + "/linked"));
    EXPECT_EQ("10.0.0.5 other\n", readText(real));
    ASSERT_EQ(0, lstat((dir.path + "/linked").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Convert2VmFilesTest, OratabListsHomesAndDatabases) {
    Folder dir;
    const std::string oratab = dir.file(
        "oratab", "# comment\n\ndb1:/u01/h1:Y\ndb2:/u01/h1:N\n  db3:/u01/h2:y  \nbad:/u01/h3:Y:extra\n");
    std::map<std::string, bool> homes;
    std::map<std::string, std::vector<std::string>> active, inactive;
    ASSERT_EQ(0, getOracleHomes(homes, active, inactive, oratab));
    EXPECT_EQ((std::map<std::string, bool>{{"/u01/h1", true}, {"/u01/h2", true}}), homes);
    EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"/u01/h1", {"db1"}}, {"/u01/h2", {"db3"}}}), active);
    EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"/u01/h1", {"db2"}}}), inactive);
    EXPECT_EQ(1, getOracleHomes(homes, active, inactive, dir.path + "/missing"));
}

TEST(Convert2VmFilesTest, OnlyStandaloneAddressRecordsGetTheHostName) {
    Folder dir;
    ASSERT_EQ(0, mkdir((dir.path + "/network").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path + "/network/admin").c_str(), 0755));
    const struct {
        const char* in;
        const char* out;
    } lines[] = {
        {"ORCL =", "ORCL ="},
        {"  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))",
         "  (ADDRESS = (PROTOCOL = TCP)(HOST = myhost)(PORT = 1521))"},
        {"(ADDRESS=(HOST=old2)(PORT=1))", "(ADDRESS=(HOST = myhost)(PORT=1))"},
        {"(DESCRIPTION = (ADDRESS = (HOST = old3)(PORT = 1)))", "(DESCRIPTION = (ADDRESS = (HOST = old3)(PORT = 1)))"},
        {"# (ADDRESS = (HOST = old4))", "# (ADDRESS = (HOST = old4))"},
    };
    std::string in, out;
    for (const auto& l : lines) {
        in += std::string(l.in) + "\n";
        out += std::string(l.out) + "\n";
    }
    const std::string tns = dir.file("network/admin/tnsnames.ora", in);
    const bool root = geteuid() == 0;
    if (root) {
        // The home and its files are the database owner's.
        for (const std::string& p : {dir.path, dir.path + "/network", dir.path + "/network/admin", tns})
            ASSERT_EQ(0, chown(p.c_str(), 4321, 4322)) << p;
    }
    // listener.ora is missing: tnsnames is still rewritten and the home counts as done.
    EXPECT_EQ(0, updateOraFiles(dir.path, "myhost", "192.0.2.7"));
    EXPECT_EQ(out, readText(tns));
    struct stat st;
    ASSERT_EQ(0, stat(tns.c_str(), &st));
    if (root) {
        EXPECT_EQ(4321u, st.st_uid);  // still the database owner's file
        EXPECT_EQ(4322u, st.st_gid);
    }
    EXPECT_EQ(1, updateOraFiles(dir.path + "/nohome", "myhost", "192.0.2.7"));
}

TEST(Convert2VmStepsTest, TheConfigurationRecordAndTheLayoutStep) {
    FakeSession session;
    TestStorage svc(&session);
    const std::string mountMap =
        "<mountmap><app>"
        "<vol backedupmountpoint=\"/src1\" mountedmountpoint=\"/cur1\" backedupvolumeid=\"s1\" mountedvolumeid=\"c1\" "
        "subvolume=\"sv\"/>"
        "<vol backedupmountpoint=\"/src2\" mountedmountpoint=\"/cur2\" backedupvolumeid=\"s2\" mountedvolumeid=\"c2\"/>"
        "</app></mountmap>";
    ASSERT_EQ(0, svc.convert2Vm_Impl(nullptr, mountMap, "gcp", "p2v", "10.1.1.1", "http://repo", "opq", ""));
    const std::string xml = svc.getLastConversionXml();
    const char* order[] = {"<volume_mappings>", "source_mount=\"/src2\"", "source_mount=\"/src1\"",
                           "<migratevm>false</migratevm>", "<opaque_options>opq</opaque_options>",
                           "<repos_base_url>", "<appliance_ip>10.1.1.1</appliance_ip>",
                           "<protection_type>p2v</protection_type>", "<target_cloud>gcp</target_cloud>"};
    size_t at = 0;
    for (const char* part : order) {
        size_t found = xml.find(part, at);
        ASSERT_NE(std::string::npos, found) << part << " in " << xml;
        at = found;
    }
    EXPECT_NE(std::string::npos, xml.find("subvolume=\"sv\""));
    EXPECT_EQ(0u, xml.find("<?xml"));
    size_t second = xml.find("source_mount=\"/src2\"");
    EXPECT_EQ(std::string::npos, xml.substr(second, xml.find("/>", second) - second).find("subvolume"));

    // With disk maps the migration runs; nothing here fills its inventories.
    ASSERT_EQ(0, svc.convert2Vm_Impl(nullptr, mountMap, "gcp", "p2v", "10.1.1.1", "", "", "<diskmaps/>"));
    EXPECT_NE(std::string::npos, svc.getLastConversionXml().find("<migratevm>true</migratevm>"));

    Folder dir;
    std::string diskMaps;
    EXPECT_EQ(5313, svc.createLayout2Vm_Impl(nullptr, dir.path + "/missing.xml", diskMaps, true));
    // The device manager of this platform cannot re-create a layout. The log names the
    // file and its size, never what the layout says of the source host.
    test_support::LogCapture log(KELDORA_INFO);
    const std::string layout = dir.file("layout.xml", "<layout host=\"secret-host\"/>");
    EXPECT_EQ(5095, svc.createLayout2Vm_Impl(nullptr, layout, diskMaps, true));
    EXPECT_TRUE(log.has(layout + " (28 bytes)")) << log.text();
    EXPECT_FALSE(log.has("secret-host")) << log.text();
}

namespace {

// The copy engine stand-in: records its arguments and exits with the code in "code".
class FakeEngine {
public:
    FakeEngine() {
        setenv("KDR_TEST_TIMESCALE", "0.01", 1);
        script = dir.file("engine.sh", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" + dir.path +
                                           "/args'\necho progress 50\nexit $(cat '" + dir.path + "/code')\n");
        chmod(script.c_str(), 0755);
        exitWith(0);
        previous = KeldoraSingleton<AgentDirs>::ref().executableName();
        KeldoraSingleton<AgentDirs>::ref().setExecutableName(script);
    }
    ~FakeEngine() { KeldoraSingleton<AgentDirs>::ref().setExecutableName(previous); }
    void exitWith(int code) { dir.file("code", std::to_string(code) + "\n"); }
    std::string args() const { return readText(dir.path + "/args"); }

    Folder dir;
    std::string script;
    std::string previous;
};

class StockedSyncer : public SmartDiskSyncer {
public:
    StockedSyncer(JobSession* s, std::map<std::string, uint64_t> iscsi, std::map<std::string, uint64_t> local)
        : SmartDiskSyncer("gcp", "p2v", ExecutionResult(), s, "<maps/>") {
        iScsiDisks_ = std::move(iscsi);
        localDisks_ = std::move(local);
    }
};

}  // namespace

TEST(DiskSyncerTest, RunsTheEngineOnTheWholeDeviceAndMapsItsExit) {
    FakeEngine engine;
    FakeSession session;
    struct Case {
        int exitCode;
        bool blockCopy;
        EXECUTION_STATUS status;
        int code;
        const char* mode;
    };
    const Case cases[] = {{0, true, COMPLETED, 0, "--block-device-copy\n"},
                          {3, true, FAILED, 5906, "--block-device-copy\n"},
                          {0, false, COMPLETED, 0, "--keldora-dir\n/dev/b\n"}};
    for (const Case& c : cases) {
        unlink((engine.dir.path + "/args").c_str());
        engine.exitWith(c.exitCode);
        DiskSyncer copy("/dev/a", "/dev/b", &session);
        copy.setBlockCopy(c.blockCopy);
        EXPECT_TRUE(copy.getResult().isRunning());
        ASSERT_EQ(0, copy.open());
        EXPECT_EQ(0, copy.close());
        EXPECT_EQ(c.status, copy.getResult().getStatus()) << c.exitCode;
        EXPECT_EQ(c.code, copy.getResult().getErrorCode()) << c.exitCode;
        EXPECT_EQ(engine.script + "\nzadozirad\n--job=Job_7\n--source\n/dev/a\n--target\n/dev/b\n" + c.mode +
                      "--report-progress\n",
                  engine.args());
    }
}

TEST(DiskSyncerTest, DisksArePairedBySizeAndFailuresCounted) {
    FakeEngine engine;
    FakeSession session;
    SmartDiskSyncer empty("gcp", "p2v", ExecutionResult(), &session, "");
    EXPECT_EQ(0, empty.migrateDisks(nullptr, nullptr, ""));
    EXPECT_EQ("", engine.args());  // nothing was started

    StockedSyncer two(&session, {{"i1", 10}, {"i2", 10}, {"i3", 20}}, {{"l1", 10}, {"l2", 30}});
    EXPECT_EQ(0, two.migrateDisks(nullptr, nullptr, ""));
    EXPECT_NE(std::string::npos, engine.args().find("--source\ni1\n--target\nl1\n"));
    EXPECT_EQ(std::string::npos, engine.args().find("\ni2\n"));
    EXPECT_EQ(std::string::npos, engine.args().find("\ni3\n"));

    engine.exitWith(3);
    StockedSyncer failing(&session, {{"i1", 10}, {"i2", 20}}, {{"l1", 10}, {"l2", 20}});
    EXPECT_EQ(2, failing.migrateDisks(nullptr, nullptr, ""));
}
