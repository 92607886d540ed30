// The device manager's Unix base on the simulated host (run through in-simhost.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/utils/EscapeHelper.h"

using namespace unix_test;
using namespace rig;

namespace {

// Quotes a value the way the command log writes it, so that a test can search the log for the
// exact argument. For example, a"b becomes "a\"b", and a newline becomes a backslash followed by
// n. Other control characters pass through unescaped, so a test value holding one would need its
// own case here.
std::string json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Answers the size question from a field instead of from the disk, so a test can set what the
// manager believes. The default of 64 MiB equals the "--size 64M" given to the LUNs in these
// tests.
class Manager : public OsdepVdsManager {
public:
    int getDeviceSize(const std::string&, uint64_t& size) override {
        size = deviceSize;
        return 0;
    }
    uint64_t deviceSize = 64ull << 20;
};

class Rig : public RigTest {
protected:
    Manager m_;
};

TEST_F(Rig, HostileValuesReachArgvUnchanged) {
    // Each value would change if a shell parsed it: quotes, a command substitution, separators, a
    // newline, a backslash, a leading space. The substitution would also leave a file behind,
    // which is looked for after the loop.
    const std::string values[] = {"it's", "a\"b", "$(touch /kdr/pwned)", "x;y", "p|q", "line\nbreak", "`id`",
                                  "back\\slash", " lead"};
    for (const std::string& v : values) {
        // None of these names was exported as an NFS server, so both rpcinfo forms fail. That is
        // why the log can be expected to hold both commands for the same value.
        EXPECT_EQ(UnixVdsManager::NFS_RPCBIND_UNREACHABLE, m_.hasNFSConnectivity(v)) << v;
        const std::string log = commandsLog();
        EXPECT_NE(std::string::npos, log.find("\"argv\":[\"rpcinfo\",\"-T\",\"tcp\"," + json(v) + ",\"portmapper\"]"))
            << v;
        EXPECT_NE(std::string::npos, log.find("\"argv\":[\"rpcinfo\",\"-t\"," + json(v) + ",\"rpcbind\"]")) << v;
    }
    EXPECT_FALSE(std::filesystem::exists("/kdr/pwned"));
}

TEST_F(Rig, NfsProbesEachRpcForm) {
    struct Case {
        const char* server;
        const char* rpc;
        int result;
    };
    // The two failures must stay apart: a server exported with "portmap" gives
    // NFS_SERVICE_UNREACHABLE, while one exported with "none" gives NFS_RPCBIND_UNREACHABLE. With
    // "t" the result is still 0, so one working form is enough.
    const Case cases[] = {
        {"nas-all", "all", 0},
        {"nas-t", "t", 0},
        {"nas-portmap", "portmap", UnixVdsManager::NFS_SERVICE_UNREACHABLE},
        {"nas-none", "none", UnixVdsManager::NFS_RPCBIND_UNREACHABLE},
    };
    for (const Case& c : cases) {
        ctl(std::string("nfs export ") + c.server + " /export/" + c.rpc + " --rpc " + c.rpc);
        EXPECT_EQ(c.result, m_.hasNFSConnectivity(c.server)) << c.rpc;
    }
    EXPECT_EQ(0, m_.hasNFSPackges());
    int status = -1;
    // The status is asserted because the check below means something only if the package really
    // went.
    sh("pkgrm -n SUNWnfsc", &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(UnixVdsManager::NFS_PACKAGES_MISSING, m_.hasNFSPackges());
}

TEST_F(Rig, RebootFromHostBoot) {
    // With no saved boot time the first call has nothing to compare with. It answers true and
    // saves the current line, so the second call answers false.
    std::filesystem::remove("/kdr/tmpdata/lastboottime");
    ctl("host boot \"   .       system boot  Jan  2 03:04\"");
    EXPECT_TRUE(m_.didWeReboot());
    // The leading blanks and the dot of the who line are dropped, the double spaces inside are
    // kept, and a newline ends the saved text.
    EXPECT_EQ("system boot  Jan  2 03:04\n", TempDir::read("/kdr/tmpdata/lastboottime"));
    EXPECT_FALSE(m_.didWeReboot());
    ctl("host boot \"   .       system boot  Feb  5 06:07\"");
    EXPECT_TRUE(m_.didWeReboot());
    EXPECT_FALSE(m_.didWeReboot());
    {
        LogCapture log;
        // With who failing, the boot time is unknown. That counts as no reboot, and the saved
        // February line must survive even though the host now has a March boot.
        ctl("fault add --match '^who' --exit 1");
        ctl("host boot \"   .       system boot  Mar  1 00:00\"");
        EXPECT_FALSE(m_.didWeReboot());
        EXPECT_TRUE(log.has("Failed to find current boot time")) << log.text();
    }
    EXPECT_EQ("system boot  Feb  5 06:07\n", TempDir::read("/kdr/tmpdata/lastboottime"));
}

TEST_F(Rig, MountIOTestOnWritableAndReadOnly) {
    std::filesystem::create_directories("/srv/rw");
    std::filesystem::create_directories("/srv/ro");
    // The mount itself is read-only because permission bits would not stop a test running as root
    // from writing.
    ASSERT_EQ(0, ::mount("tmpfs", "/srv/ro", "tmpfs", MS_RDONLY, "size=16m")) << errno;
    const std::string audit = "/kdr/audit";
    // An audit left by an earlier run would make the empty comparison below fail for the wrong
    // reason.
    std::filesystem::remove(audit);
    ::setenv("KDR_CMD_AUDIT", audit.c_str(), 1);
    EXPECT_EQ(0, m_.mountIOTest("/srv/rw"));
    // The agent writes and removes the test files itself: no command, nothing left.
    EXPECT_TRUE(std::filesystem::is_empty("/srv/rw"));
    EXPECT_EQ(UnixVdsManager::MOUNT_IO_TEST_FAILED, m_.mountIOTest("/srv/ro"));
    EXPECT_EQ("", TempDir::read(audit));
    ::umount2("/srv/ro", 0);
}

TEST_F(Rig, IOErrorTestOnASimulatedDisk) {
    const std::string lun = "6D0C4E2000000A01";
    ctl("lun add " + lun + " --size 64M --via fc:c3 --paths c3t1d0 --label efi");
    // The device nodes of the new LUN appear only after devfsadm, so it must run before the path
    // is tested.
    ASSERT_EQ("", sh("devfsadm"));
    const std::string dev = "/dev/rdsk/c3t1d0s0";
    ASSERT_TRUE(std::filesystem::is_character_file(dev));
    EXPECT_FALSE(m_.IOErrorTest(dev));
    // The range spans the whole 64M LUN, so the fault is hit wherever the test chooses to read.
    ctl("fault add --api read --lun " + lun + " --errno EIO --range 0-64M");
    {
        LogCapture log;
        EXPECT_TRUE(m_.IOErrorTest(dev));
        EXPECT_TRUE(log.has("Device /dev/rdsk/c3t1d0s0 has I/O errors"));
    }
    ctl("fault clear");
    ctl("fault add --api read --lun " + lun + " --errno ENXIO --range 0-64M");
    EXPECT_FALSE(m_.IOErrorTest(dev));  // only EIO marks a device
    ctl("fault clear");
    // No fault is set at this point, so a reported size of 8 MiB must not by itself mark the
    // device.
    m_.deviceSize = 8ull << 20;
    EXPECT_FALSE(m_.IOErrorTest(dev));
    m_.deviceSize = 64ull << 20;
    // An unmapped LUN and a node that is no simulated disk are refused at the open.
    ctl("lun unmap " + lun);
    for (const std::string& d : {dev, std::string("/dev/null")}) {
        LogCapture log;
        EXPECT_FALSE(m_.IOErrorTest(d));
        EXPECT_TRUE(log.has("Unable to open device " + d)) << log.text();
    }
    // The false answers above would prove little if the device had never been read, so the host's
    // log must show a read call.
    const std::string api = TempDir::read(simhost() + "/log/api.log");
    EXPECT_NE(std::string::npos, api.find("\"call\":\"read\"")) << api;
}

TEST_F(Rig, CheckFSProcsOverMountBusy) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exists just to lend a live pid. It leaves through _exit, so it never runs the rest
    // of the test or the exit handlers copied from the parent.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::filesystem::create_directories("/srv/busy");
    ctl("mount busy /srv/busy --pids " + std::to_string(child) + ",999999");
    LogCapture log;
    uint32_t n = 0;
    EXPECT_EQ(0, UnixUtils::instance().checkFSProcs("/srv/busy", n));
    // Both pids given to the mount are counted, and each gets its own log line.
    EXPECT_EQ(2u, n);
    EXPECT_EQ(2u, log.count("Found process using device /srv/busy"));
    EXPECT_NE(std::string::npos, commandsLog().find("\"argv\":[\"fuser\",\"-c\",\"/srv/busy\"]"));
    EXPECT_NE(std::string::npos, commandsLog().find("\"argv\":[\"lsof\",\"-bw\"]"));
    ctl("mount busy /srv/busy --clear");
    // The count still holds 2 from the call above, so this also shows that it is set back to 0
    // when nobody uses the mount.
    EXPECT_EQ(0, UnixUtils::instance().checkFSProcs("/srv/busy", n));
    EXPECT_EQ(0u, n);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(Rig, MountTableLookups) {
    const std::string lun = "6D0C4E2000000A02";
    ctl("lun add " + lun + " --size 64M --via fc:c4 --paths c4t1d0 --label vtoc");
    ASSERT_EQ("", sh("devfsadm"));
    std::filesystem::remove("/kdr/alias");
    // The table lists slice 1 under this link, so a lookup by the real device name matches only if
    // the link is resolved.
    std::filesystem::create_symlink("/dev/dsk/c4t1d0s1", "/kdr/alias");
    {
        // The inner block closes the stream, which puts the rows on disk before the first lookup
        // reads them.
        std::ofstream t("/etc/mnttab");
        t << "swap\t/srv/tmp\ttmpfs\txattr\t0\n"
          << "/dev/dsk/c4t1d0s0\t/srv/m0\tufs\trw\t0\n"
          << "/kdr/alias\t/srv/m1\tufs\trw\t0\n"
          << "rpool/data\t/srv/z\tzfs\trw\t0\n"
          << "nas:/export/\t/srv/n\tnfs\trw\t0\n"
          << "/dev/dsk/c4t1d0s3\t/srv/m3\tufs\trw,ignore\t0\n";
    }
    UnixUtils& u = UnixUtils::instance();
    struct Case {
        std::string dev;
        std::string mountPoint;
    };
    const Case cases[] = {
        {"/dev/dsk/c4t1d0s0", "/srv/m0"},
        {"/dev/dsk/c4t1d0s1", "/srv/m1"},  // listed under another path of the same device
        {"/kdr/alias", "/srv/m1"},
        {"rpool/data", "/srv/z"},
        {"nas:/export", "/srv/n"},  // the device with a trailing "/"
        {"/dev/dsk/c4t1d0s3", ""},  // "ignore"
        {"/dev/dsk/c4t1d0s5", ""},
        {"/no/such/dev", ""},
        {"swap", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mountPoint, u.getDevMountpoint(c.dev)) << c.dev;
    // The reverse lookup follows the same rules: the tmpfs row and the row with the "ignore"
    // option give an empty answer, although their mount points are in the table.
    EXPECT_EQ("/dev/dsk/c4t1d0s0", u.getMountpointDev("/srv/m0"));
    EXPECT_EQ("rpool/data", u.getMountpointDev("/srv/z"));
    EXPECT_EQ("", u.getMountpointDev("/srv/tmp"));
    EXPECT_EQ("", u.getMountpointDev("/srv/m3"));
    // The marker text shows whether the output was written: it is replaced on success and left
    // alone on NO_MOUNTPOINT.
    std::string mp = "kept";
    EXPECT_EQ(0, m_.findDevMountpoint("/kdr/alias", mp));
    EXPECT_EQ("/srv/m1", mp);
    mp = "kept";
    // getDevMountpoint found /srv/m1 for this same device above. This method compares the names as
    // written, so the row listed as /kdr/alias does not match.
    EXPECT_EQ(OsdepVdsManager::NO_MOUNTPOINT, m_.findDevMountpoint("/dev/dsk/c4t1d0s1", mp));  // exact only
    EXPECT_EQ("kept", mp);
    // Empties the table so that these made-up rows do not reach a later test.
    std::ofstream("/etc/mnttab", std::ios::trunc);
}

TEST_F(Rig, JournalKeptWhenTheRenameFails) {
    const std::string journal = "/kdr/tmpdata/lunid.list";
    std::filesystem::remove(journal);
    ASSERT_EQ(0, m_.addLunidTrack("OLD"));
    // A journal that is a mount point cannot be renamed onto.
    ASSERT_EQ(0, ::mount(journal.c_str(), journal.c_str(), nullptr, MS_BIND, nullptr)) << errno;
    // The new id cannot reach the file, yet the manager remembers it: once the mount is gone, the
    // flush below writes NEW ahead of OLD without a second add.
    EXPECT_EQ(UnixVdsManager::LUNID_UPDATE_FAILED, m_.addLunidTrack("NEW"));
    EXPECT_EQ("ADD OLD\n", TempDir::read(journal));
    ::umount2(journal.c_str(), 0);
    EXPECT_EQ(0, m_.flushLunidsTrack());
    EXPECT_EQ("ADD NEW\nADD OLD\n", TempDir::read(journal));
}

TEST_F(Rig, JournalKeptWhenTheFileSystemIsFull) {
    const std::string dir = "/kdr/fulldata";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(0, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k")) << errno;
    // The directory is shared through TmpDataDir, so it is switched before this test's own manager
    // is made, and it has to be switched back at the end.
    TmpDataDir::dirs().setTmpDataDir(dir);
    Manager m;
    ASSERT_EQ(0, m.addLunidTrack("OLD"));
    {
        // Fill what is left.
        const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'f');
        // Writes until the file system takes no more, so the new journal finds no room beside the
        // old one.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    std::vector<std::string> many;
    // Each id has 16 characters, so a line "ADD id" with its newline takes 21 bytes. The 500 lines
    // need 10500 bytes, more than the 8192 of the whole file system.
    for (int i = 0; i < 500; ++i) many.push_back("6D0C4E20000" + std::to_string(10000 + i));
    EXPECT_EQ(UnixVdsManager::LUNID_UPDATE_FAILED, m.addLunidTrack(many));
    EXPECT_EQ("ADD OLD\n", TempDir::read(dir + "/lunid.list"));
    // The new text goes to a .tmp file first. A failed write must remove it and leave the old
    // journal as it was.
    EXPECT_FALSE(std::filesystem::exists(dir + "/lunid.list.tmp"));
    TmpDataDir::dirs().setTmpDataDir("/kdr/tmpdata");
    ::umount2(dir.c_str(), 0);
}

TEST_F(Rig, ExtendedVtocThroughTheHostsLibadm) {
    ctl("lun add 6D0C4E2000000A03 --size 64M --via fc:c5 --paths c5t1d0 --label vtoc");
    ctl("lun add 6D0C4E2000000A04 --size 64M --via fc:c5 --paths c5t2d0 --label efi");
    ASSERT_EQ("", sh("devfsadm"));
    const char* lib = std::getenv("KDR_HOSTSIM_LIB");
    ASSERT_NE(nullptr, lib);
    // The library path is set for the probe's command alone, so this process keeps its own
    // libraries. Both paths are quoted because the line goes through a shell.
    const std::string out = sh("LD_LIBRARY_PATH=" + EscapeHelper::shellQuote(lib) + " " +
                               EscapeHelper::shellQuote(VTOCEXT_PROBE) +
                               " /dev/rdsk/c5t1d0s2 /dev/rdsk/c5t1d0s0 /dev/rdsk/c5t2d0s0");
    // On the VTOC disk the result is the number of the slice asked for, 2 for s2 and 0 for s0. A
    // negative result is an error.
    EXPECT_NE(std::string::npos, out.find("read /dev/rdsk/c5t1d0s2 = 2\n")) << out;
    EXPECT_NE(std::string::npos, out.find("read /dev/rdsk/c5t1d0s0 = 0\n")) << out;
    EXPECT_NE(std::string::npos, out.find("read /dev/rdsk/c5t2d0s0 = -5\n")) << out;  // an EFI label
    EXPECT_EQ(std::string::npos, out.find("GEN-")) << out;
}

}  // namespace
