#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/unix/UnixVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"

using namespace unix_test;
using std::chrono::milliseconds;

namespace {

// The platform operations the base needs, answered from tables.
class TestManager : public UnixVdsManager {
public:
    int getDeviceSize(const std::string& dev, uint64_t& size) override {
        auto it = sizes.find(dev);
        if (it == sizes.end()) return ENOENT;
        size = it->second;
        return 0;
    }
    int fetchLunId(const std::string& dev, std::string& lunid) override {
        auto it = lunIds.find(dev);
        if (it == lunIds.end()) return 1;
        lunid = it->second;
        return 0;
    }
    int renameFile(const std::string& src, const std::string& dst) override {
        return failRename ? RENAME_FAILED : UnixVdsManager::renameFile(src, dst);
    }
    std::map<std::string, uint64_t> sizes;
    std::map<std::string, std::string> lunIds;
    bool failRename = false;
};

// --- device-manager lock

TEST(DeviceManagerLock, SharedTogetherExclusiveWaits) {
    TestManager m;
    std::atomic<int> sharedHeld{0};
    std::atomic<bool> release{false};
    std::atomic<bool> exclusiveGot{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            EXPECT_EQ(0, m.lockDeviceManagerShared());
            ++sharedHeld;
            while (!release) std::this_thread::sleep_for(milliseconds(1));
            EXPECT_EQ(0, m.unlockDeviceManager());
        });
    }
    while (sharedHeld < 2) std::this_thread::sleep_for(milliseconds(1));  // both at once
    std::thread writer([&] {
        EXPECT_EQ(0, m.lockDeviceManagerExclusive());
        exclusiveGot = true;
        EXPECT_EQ(0, m.unlockDeviceManager());
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(exclusiveGot);
    release = true;
    for (std::thread& t : readers) t.join();
    writer.join();
    EXPECT_TRUE(exclusiveGot);
}

TEST(DeviceManagerLock, NestedHoldsAndMisuse) {
    TestManager m;
    LogCapture log;
    // Nested shared holds are counted: the lock stays held until the last unlock.
    EXPECT_EQ(0, m.lockDeviceManagerShared());
    EXPECT_EQ(0, m.lockDeviceManagerShared());
    EXPECT_EQ(UnixVdsManager::LOCK_FAILED, m.lockDeviceManagerExclusive());  // not a deadlock
    EXPECT_TRUE(log.has("lockDeviceManagerExclusive: Failed to lock device manager"));
    EXPECT_EQ(0, m.unlockDeviceManager());
    std::atomic<bool> got{false};
    std::thread other([&] {
        m.lockDeviceManagerExclusive();
        got = true;
        m.unlockDeviceManager();
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got);  // one shared hold is left
    EXPECT_EQ(0, m.unlockDeviceManager());
    other.join();
    EXPECT_TRUE(got);
    // Holding it exclusive: asking again fails, a shared step inside nests.
    EXPECT_EQ(0, m.lockDeviceManagerExclusive());
    EXPECT_EQ(UnixVdsManager::LOCK_FAILED, m.lockDeviceManagerExclusive());
    EXPECT_EQ(0, m.lockDeviceManagerShared());
    EXPECT_EQ(0, m.unlockDeviceManager());
    EXPECT_EQ(0, m.unlockDeviceManager());
    // Nothing held.
    log.clear();
    EXPECT_EQ(UnixVdsManager::UNLOCK_FAILED, m.unlockDeviceManager());
    EXPECT_TRUE(log.has("unlockDeviceManager: Failed to unlock device manager!!!"));
    // Free again for others.
    std::thread last([&] {
        EXPECT_EQ(0, m.lockDeviceManagerExclusive());
        EXPECT_EQ(0, m.unlockDeviceManager());
    });
    last.join();
}

// --- LUN-tracking journal

class Journal : public ::testing::Test {
protected:
    std::string journal() const { return TempDir::read(tmp_.file("lunid.list")); }
    TmpDataDir tmp_;
    TestManager m_;
};

TEST_F(Journal, LoadsRecordsInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, bool>> tracked;
    };
    const Case cases[] = {
        {"add, comment, remove, add, empty", "ADD x1\n# comment\nREMOVE x1\nADD X2\n\n",
         {{"X1", false}, {"X2", true}}},
        {"two blanks after the keyword", "ADD  ID5\n", {{"ID5", true}}},
        {"leading blank ignored", " ADD ID6\n", {{"ID6", false}}},
        {"one field, unknown keyword, lower case keyword", "ADD\nPUT ID7\nadd ID8\n",
         {{"ID7", false}, {"ID8", false}}},
        {"extra fields ignored, no final newline", "ADD ID9 more fields\nADD ID10", {{"ID9", true}, {"ID10", true}}},
        {"a comment is only a first character", "#ADD ID11\n", {{"ID11", false}}},
    };
    for (const Case& c : cases) {
        TestManager m;
        tmp_.write("lunid.list", c.text);
        EXPECT_EQ(0, m.loadLunidsTrack()) << c.name;
        for (const auto& t : c.tracked) EXPECT_EQ(t.second, m.isLunidTrack(t.first)) << c.name << " " << t.first;
    }
    // A lower-case id from a hand-edited journal is not found: lookups upper-case.
    TestManager m;
    tmp_.write("lunid.list", "ADD abc\n");
    m.loadLunidsTrack();
    EXPECT_FALSE(m.isLunidTrack("abc"));
    EXPECT_FALSE(m.isLunidTrack("ABC"));
    // Loading applies on top of what is held.
    m.addLunidTrack("keep");
    tmp_.write("lunid.list", "ADD other\n");
    m.loadLunidsTrack();
    EXPECT_TRUE(m.isLunidTrack("KEEP"));
}

TEST_F(Journal, RewritesSortedUpperCase) {
    EXPECT_EQ(0, m_.addLunidTrack(std::vector<std::string>{"B", "a", "D"}));
    EXPECT_EQ("ADD A\nADD B\nADD D\n", journal());
    EXPECT_TRUE(m_.isLunidTrack("a"));
    EXPECT_TRUE(m_.isLunidTrack("A"));
    EXPECT_EQ(0, m_.addLunidTrack("6d0c4e2abc"));
    EXPECT_EQ("ADD 6D0C4E2ABC\nADD A\nADD B\nADD D\n", journal());
    EXPECT_EQ(0, m_.removeLunidTrack(std::vector<std::string>{"b", "6D0C4E2ABC"}));
    EXPECT_EQ("ADD A\nADD D\n", journal());
    std::filesystem::remove(tmp_.file("lunid.list"));
    EXPECT_EQ(0, m_.removeLunidTrack("not-tracked"));  // still rewritten
    EXPECT_EQ("ADD A\nADD D\n", journal());
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("lunid.list.tmp")));
    TestManager fresh;
    EXPECT_EQ(0, fresh.loadLunidsTrack());
    EXPECT_TRUE(fresh.isLunidTrack("D"));
}

TEST_F(Journal, FailedRenameKeepsTheOldJournal) {
    m_.addLunidTrack("OLD");
    m_.failRename = true;
    EXPECT_EQ(UnixVdsManager::LUNID_UPDATE_FAILED, m_.addLunidTrack("NEW"));
    EXPECT_EQ("ADD OLD\n", journal());
    EXPECT_EQ("ADD NEW\nADD OLD\n", TempDir::read(tmp_.file("lunid.list.tmp")));
    EXPECT_TRUE(m_.isLunidTrack("NEW"));  // kept in memory, written by the next flush
    m_.failRename = false;
    EXPECT_EQ(0, m_.flushLunidsTrack());
    EXPECT_EQ("ADD NEW\nADD OLD\n", journal());
}

TEST_F(Journal, FailedWriteKeepsTheOldJournal) {
    // A file-size limit stands in for a full file system, in a child process of its own.
    m_.addLunidTrack("OLD");
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back("LUN" + std::to_string(i));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {64, 64};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        const int rc = m_.addLunidTrack(many);
        ::_exit(rc == UnixVdsManager::LUNID_UPDATE_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("ADD OLD\n", journal());
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("lunid.list.tmp")));
}

// A journal that is there but could not be opened at start (a link loop stands in for a
// descriptor shortage) holds records the set lacks: the next rewrite keeps them, and what
// was removed meanwhile stays removed.
TEST_F(Journal, UnreadJournalIsNotWrittenOver) {
    const std::string path = tmp_.file("lunid.list");
    tmp_.write("lunid.list.kept", "ADD OLD\nADD GONE\nADD lower\n");
    ASSERT_EQ(0, ::symlink("lunid.list", path.c_str()));
    EXPECT_EQ(UnixVdsManager::LUNID_OPEN_FAILED, m_.loadLunidsTrack());
    EXPECT_FALSE(m_.isLunidTrack("OLD"));
    // While the journal cannot be read, it is not written over.
    EXPECT_EQ(UnixVdsManager::LUNID_UPDATE_FAILED, m_.removeLunidTrack("gone"));
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    ASSERT_EQ(0, ::rename(tmp_.file("lunid.list.kept").c_str(), path.c_str()));
    // Readable again, it is asked before the set answers.
    EXPECT_TRUE(m_.isLunidTrack("old"));
    EXPECT_FALSE(m_.isLunidTrack("GONE"));
    EXPECT_EQ(0, m_.addLunidTrack("new"));
    EXPECT_EQ("ADD NEW\nADD OLD\nADD lower\n", journal());
    EXPECT_TRUE(m_.isLunidTrack("OLD"));
    EXPECT_FALSE(m_.isLunidTrack("GONE"));
    // Read once, the journal is the set's to write again.
    TestManager fresh;
    EXPECT_EQ(0, fresh.loadLunidsTrack());
    EXPECT_EQ(0, fresh.removeLunidTrack("old"));
    EXPECT_EQ("ADD NEW\nADD lower\n", journal());
}

// The start-up loads the journal on a thread of its own, and a scan may come first (or
// the thread may never start): what the journal holds is not lost by a rewrite before
// the load, and a lookup before it already knows the journal's LUNs.
TEST_F(Journal, ChangesBeforeTheLoadKeepTheJournal) {
    struct Case {
        const char* what;
        std::function<void(TestManager&)> first;
        std::string journal;
    };
    const Case cases[] = {
        {"an add", [](TestManager& m) { EXPECT_EQ(0, m.addLunidTrack("NEW")); }, "ADD NEW\nADD OLD\nADD TWO\n"},
        {"a removal", [](TestManager& m) { EXPECT_EQ(0, m.removeLunidTrack("two")); }, "ADD OLD\n"},
        {"a lookup", [](TestManager& m) { EXPECT_TRUE(m.isLunidTrack("old")); }, "ADD OLD\nADD TWO\n"},
    };
    for (const Case& c : cases) {
        tmp_.write("lunid.list", "ADD OLD\nADD TWO\n");
        TestManager m;
        c.first(m);
        EXPECT_TRUE(m.isLunidTrack("OLD")) << c.what;
        EXPECT_EQ(0, m.flushLunidsTrack()) << c.what;
        EXPECT_EQ(c.journal, journal()) << c.what;
        // The load that follows changes nothing of it.
        EXPECT_EQ(0, m.loadLunidsTrack()) << c.what;
        EXPECT_EQ(0, m.flushLunidsTrack()) << c.what;
        EXPECT_EQ(c.journal, journal()) << c.what;
    }
}

TEST_F(Journal, MissingFilesAndMarker) {
    EXPECT_EQ(UnixVdsManager::LUNID_OPEN_FAILED, m_.loadLunidsTrack());
    EXPECT_FALSE(m_.isLunidsTrackUpdated());
    EXPECT_EQ(0, m_.setLunidsTrackUpdated());
    EXPECT_TRUE(m_.isLunidsTrackUpdated());
    EXPECT_EQ(0, m_.setLunidsTrackUpdated());  // again: still there, empty
    EXPECT_EQ("", TempDir::read(tmp_.file("lunid.list.updated")));

    TestManager other;
    TmpDataDir::dirs().setTmpDataDir(tmp_.file("missing"));
    EXPECT_EQ(UnixVdsManager::LUNID_OPEN_FAILED, other.addLunidTrack("X"));
    EXPECT_EQ(UnixVdsManager::LUNID_OPEN_FAILED, other.setLunidsTrackUpdated());
    TmpDataDir::dirs().setTmpDataDir(tmp_.path());
}

TEST(RemovableDeviceCache, FindAddDelete) {
    TestManager m;
    LunDesc a;
    a.lunUuid = "6d0c4e2a";
    LunDesc b;
    b.lunUuid = "6D0C4E2B";
    std::vector<std::string> devs = {"caller's"};
    EXPECT_EQ(0, m.findCachedRemovableDevices(a, devs));
    EXPECT_EQ(std::vector<std::string>{"caller's"}, devs);
    m.addCachedRemovableDevice(a, "/dev/rdsk/c2t0d0s0");
    m.addCachedRemovableDevice(b, "/dev/rdsk/c1t0d0s0");
    m.addCachedRemovableDevice(a, "/dev/rdsk/c1t0d0s0");  // replaces b
    m.addCachedRemovableDevice(b, "/dev/rdsk/c3t0d0s0");
    LunDesc upper;
    upper.lunUuid = "6D0C4E2A";  // NAA ids compare without regard to case
    devs.clear();
    m.findCachedRemovableDevices(upper, devs);
    EXPECT_EQ((std::vector<std::string>{"/dev/rdsk/c1t0d0s0", "/dev/rdsk/c2t0d0s0"}), devs);
    m.deleteCachedRemovableDevice("/dev/rdsk/c1t0d0s0");
    m.deleteCachedRemovableDevice("/dev/rdsk/unknown");
    devs.clear();
    m.findCachedRemovableDevices(a, devs);
    EXPECT_EQ(std::vector<std::string>{"/dev/rdsk/c2t0d0s0"}, devs);
}

// --- host probes

TEST(HostProbes, BootTimeRecord) {
    const std::string boot1 = "   .       system boot  Dec 21 14:22\n";
    const std::string boot2 = "   .       system boot  Dec 27 01:00\n";
    struct Case {
        const char* name;
        bool fileExists;
        std::string recorded;
        std::string whoOutput;
        int whoExit;
        bool rebooted;
        std::string recordedAfter;
    };
    const Case cases[] = {
        {"first start", false, "", boot1, 0, true, "system boot  Dec 21 14:22\n"},
        {"same boot", true, "system boot  Dec 21 14:22\n", boot1, 0, false, "system boot  Dec 21 14:22\n"},
        {"new boot", true, "system boot  Dec 21 14:22\n", boot2, 0, true, "system boot  Dec 27 01:00\n"},
        {"empty record is rewritten, no replay", true, "", boot2, 0, false, "system boot  Dec 27 01:00\n"},
        {"who fails", true, "old", boot1, 1, false, "old"},
        {"no boot line", false, "", "nothing here\n", 0, false, ""},
    };
    for (const Case& c : cases) {
        TmpDataDir tmp;
        StubUtils stub;
        stub.answer("who -b", c.whoOutput, c.whoExit);
        LogCapture log;
        if (c.fileExists) tmp.write("lastboottime", c.recorded);
        TestManager m;
        EXPECT_EQ(c.rebooted, m.didWeReboot()) << c.name;
        const bool exists = std::filesystem::exists(tmp.file("lastboottime"));
        EXPECT_EQ(!c.recordedAfter.empty() || c.fileExists, exists) << c.name;
        if (exists) {
            EXPECT_EQ(c.recordedAfter, TempDir::read(tmp.file("lastboottime"))) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(tmp.file("lastboottime.tmp"))) << c.name;
        if (c.whoExit != 0 || c.whoOutput.find("system boot") == std::string::npos) {
            EXPECT_TRUE(log.has("GEN-ERROR") && log.has("Failed to find current boot time")) << c.name;
        }
    }
    // The boot line is everything from "system boot" on, later lines included.
    StubUtils stub;
    stub.answer("who -b", "x system boot A\nmore\n");
    TestManager m;
    EXPECT_EQ("system boot A\nmore\n", m.getBootTime());
}

// A boot record that is there but cannot be read this time says nothing: no replay now,
// and the record stays, so that the next start still sees the reboot.
TEST(HostProbes, AnUnreadableBootRecordIsKeptForTheNextStart) {
    struct FailingRead : StubUtils {
        int readFromFile(const std::string&, std::string& str) override {
            str.clear();
            return 5582;
        }
    };
    const std::string old = "system boot  Dec 21 14:22\n";
    TmpDataDir tmp;
    tmp.write("lastboottime", old);
    {
        FailingRead stub;
        stub.answer("who -b", "   .       system boot  Dec 27 01:00\n");
        TestManager m;
        EXPECT_FALSE(m.didWeReboot());
        EXPECT_EQ(old, TempDir::read(tmp.file("lastboottime")));
    }
    StubUtils stub;
    stub.answer("who -b", "   .       system boot  Dec 27 01:00\n");
    TestManager m;
    EXPECT_TRUE(m.didWeReboot());
    EXPECT_EQ("system boot  Dec 27 01:00\n", TempDir::read(tmp.file("lastboottime")));
}

// A job named like a file the device manager keeps in the data folder gets no folder of
// that name: with one there, the boot record could no longer be replaced and every later
// start of the agent would count as a reboot.
TEST(HostProbes, AJobNamedLikeADeviceManagerFileGetsNoFolder) {
    TmpDataDir tmp;
    for (const char* name : {"lastboottime.tmp", "MountedImagesMountPoints", "MountedImagesMountPoints_tmp"}) {
        EXPECT_EQ("", TmpDataDir::dirs().getJobDir(name)) << name;
        EXPECT_FALSE(std::filesystem::exists(tmp.file(name))) << name;
    }
    StubUtils stub;
    stub.answer("who -b", "   .       system boot  Dec 27 01:00\n");
    tmp.write("lastboottime", "system boot  Dec 21 14:22\n");
    TestManager m;
    EXPECT_TRUE(m.didWeReboot());
    EXPECT_FALSE(m.didWeReboot());  // the agent started again, the host did not
    EXPECT_EQ("system boot  Dec 27 01:00\n", TempDir::read(tmp.file("lastboottime")));
}

TEST(HostProbes, NfsPackagesAndConnectivity) {
    const std::string server = "nas'1;$(x)";
    const std::string q = "'nas'\\''1;$(x)'";
    const std::string pm = "rpcinfo -T tcp " + q + " portmapper 2>&1";
    const std::string rb = "rpcinfo -t " + q + " rpcbind 2>&1";
    const std::string nfsT = "rpcinfo -T tcp " + q + " nfs 2>&1";
    const std::string nfst = "rpcinfo -t " + q + " nfs 2>&1";
    struct Case {
        const char* name;
        std::set<std::string> answering;
        int result;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"all answer", {pm, nfsT}, 0, {pm, nfsT}},
        {"only the second forms", {rb, nfst}, 0, {pm, rb, nfsT, nfst}},
        {"port mapper only", {pm, rb}, UnixVdsManager::NFS_SERVICE_UNREACHABLE, {pm, nfsT, nfst}},
        {"nothing", {}, UnixVdsManager::NFS_RPCBIND_UNREACHABLE, {pm, rb}},
    };
    for (const Case& c : cases) {
        StubUtils stub;
        for (const std::string& cmd : c.answering) stub.answer(cmd, "ok\n");
        TestManager m;
        EXPECT_EQ(c.result, m.hasNFSConnectivity(server)) << c.name;
        EXPECT_EQ(c.commands, stub.commands) << c.name;
    }
    StubUtils stub;
    TestManager m;
    EXPECT_EQ(UnixVdsManager::NFS_PACKAGES_MISSING, m.hasNFSPackges());
    stub.answer("pkginfo 2>/dev/null | grep SUNWnfsc", "system SUNWnfsc NFS client\n");
    EXPECT_EQ(0, m.hasNFSPackges());
}

TEST(HostProbes, MountIOTestWritesNewFilesAndRemovesOnlyThose) {
    TestManager m;
    std::vector<std::string> ran;
    {
        // The three steps write two 4 MiB files and a folder; the share is left as it was.
        StubUtils stub;
        TempDir share;
        share.write("user's", "kept");
        EXPECT_EQ(0, m.mountIOTest(share.path()));
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(share.path())) left.push_back(e.path().filename());
        EXPECT_EQ(std::vector<std::string>{"user's"}, left);
        EXPECT_EQ("kept", TempDir::read(share.file("user's")));
        ran = stub.commands;
    }
    EXPECT_EQ(std::vector<std::string>{}, ran) << "the agent writes the test files itself";

    // An entry of a user at any name the test uses, or at the test's own first fresh name
    // (left by a killed agent), is not in its way: it is neither written nor removed.
    const std::string ownName = ".keldora_mounttest." + std::to_string(::getpid()) + ".0";
    const struct {
        std::string existing;
        bool folder;
    } cases[] = {{"testfile", false}, {"testfile", true}, {"testdir", false},
                 {"testdir", true},   {ownName, false},   {ownName, true}};
    for (const auto& c : cases) {
        TempDir share;
        const std::string at = share.file(c.existing);
        if (c.folder) {
            ASSERT_TRUE(std::filesystem::create_directory(at));
            share.write(c.existing + "/testfile2", "the user's");
        } else {
            share.write(c.existing, "the user's");
        }
        EXPECT_EQ(0, m.mountIOTest(share.path())) << c.existing;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(share.path())) left.push_back(e.path().filename());
        EXPECT_EQ(std::vector<std::string>{c.existing}, left) << c.existing;
        EXPECT_EQ("the user's", TempDir::read(c.folder ? at + "/testfile2" : at)) << c.existing;
    }
    EXPECT_EQ(UnixVdsManager::MOUNT_IO_TEST_FAILED, m.mountIOTest("/nonexistent/share"));
}

// A regular file for a disk, with reads that fail with a chosen errno at chosen
// attempts (the platform's disk calls are exercised on the simulated host).
class IoManager : public TestManager {
public:
    int ioOpenDevice(const std::string& device) override {
        ++opens;
        if (openErrno != 0) {
            errno = openErrno;
            return -1;
        }
        return ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    }
    int ioDirectOn(int) override {
        if (directFails) {
            errno = ENOTTY;
            return -1;
        }
        return 0;
    }
    ssize_t ioReadAt(int fd, void* buf, size_t len, uint64_t offset) override {
        offsets.push_back(offset);
        const size_t attempt = offsets.size() - 1;
        if (attempt < readErrnos.size() && readErrnos[attempt] != 0) {
            errno = readErrnos[attempt];
            return -1;
        }
        return ::pread(fd, buf, len, static_cast<off_t>(offset));
    }
    void ioClose(int fd) override {
        ++closes;
        ::close(fd);
    }
    int opens = 0;
    int closes = 0;
    int openErrno = 0;
    bool directFails = false;
    std::vector<int> readErrnos;
    std::vector<uint64_t> offsets;
};

TEST(HostProbes, IOErrorTest) {
    TempDir t;
    const std::string dev = t.file("disk");
    const uint64_t size = 64ull << 20;
    {
        const int fd = ::open(dev.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size) + 100));  // not a multiple of 4,096
        ::close(fd);
    }
    struct Case {
        const char* name;
        uint64_t size;
        int openErrno;
        bool directFails;
        std::vector<int> readErrnos;
        bool result;
        size_t reads;
    };
    const Case cases[] = {
        {"healthy", size + 100, 0, false, {}, false, 5},
        {"EIO on the third read", size + 100, 0, false, {0, 0, EIO}, true, 3},
        {"other errors are not I/O errors", size + 100, 0, false, {ENXIO, EINVAL, EAGAIN, EBADF, ENOMEM}, false, 5},
        {"below 10 MiB: never opened", 8ull << 20, 0, false, {EIO}, false, 0},
        {"open fails", size + 100, EACCES, false, {EIO}, false, 0},
        {"direct I/O fails", size + 100, 0, true, {EIO}, false, 0},
    };
    for (const Case& c : cases) {
        IoManager m;
        m.sizes[dev] = c.size;
        m.openErrno = c.openErrno;
        m.directFails = c.directFails;
        m.readErrnos = c.readErrnos;
        LogCapture log;
        EXPECT_EQ(c.result, m.IOErrorTest(dev)) << c.name;
        EXPECT_EQ(c.reads, m.offsets.size()) << c.name;
        EXPECT_EQ(c.size < (10u << 20) ? 0 : 1, m.opens) << c.name;
        EXPECT_EQ(c.size < (10u << 20) || c.openErrno != 0 ? 0 : 1, m.closes) << c.name;
        for (uint64_t off : m.offsets) {
            EXPECT_EQ(0u, off % 4096) << c.name;
            EXPECT_GE(off, 10u << 20) << c.name;
            EXPECT_LE(off, size) << c.name;  // the last block that starts inside the device
        }
        EXPECT_EQ(c.result, log.has("has I/O errors")) << c.name;
    }
    IoManager m;
    EXPECT_FALSE(m.IOErrorTest(t.file("unknown-size")));
    EXPECT_EQ(0, m.opens);
}

TEST(HostProbes, DeviceExistsWithLunId) {
    TempDir t;
    const std::string file = t.write("regular", "");
    TestManager m;
    // Only stat'ed here: character devices that stand for disks.
    m.lunIds = {{"/dev/null", "6D0C4E2A"}, {"/dev/zero", "6D0C4E2B"}, {file, "6D0C4E2A"}};
    LunDesc a;
    a.lunUuid = "6D0C4E2A";
    LunDesc lowerA;
    lowerA.lunUuid = "6d0c4e2a";
    std::set<std::string> luns = {"stale"};
    std::vector<std::string> devs = {"stale"};
    EXPECT_TRUE(m.deviceExistsWithLunId({"/dev/null", "/dev/zero", file, t.file("missing")}, {a, lowerA, a}, luns,
                                        devs));
    EXPECT_EQ(std::set<std::string>{"6D0C4E2A"}, luns);
    EXPECT_EQ((std::vector<std::string>{"/dev/null", "/dev/null"}), devs);  // once per equal entry
    EXPECT_FALSE(m.deviceExistsWithLunId({file}, {a}, luns, devs));
    EXPECT_TRUE(luns.empty());
    EXPECT_TRUE(devs.empty());
}

TEST(HostProbes, IscsiPortalInfo) {
    struct Case {
        std::string portal, ip, port, tag;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5", "3260", "1"},
        {"10.0.0.5:3261", "10.0.0.5", "3261", "1"},
        {"10.0.0.5:3261,2", "10.0.0.5", "3261", "2"},
        {"10.0.0.5:", "10.0.0.5", "", "1"},
        {"10.0.0.5:3261,", "10.0.0.5", "3261", ""},
        {"fe80::1", "fe80", ":1", "1"},
        {"", "", "3260", "1"},
    };
    TestManager m;
    for (const Case& c : cases) {
        std::string ip = "x", port = "x", tag = "x";
        m.getIscsiPortalInfo(c.portal, ip, port, tag);
        EXPECT_EQ(c.ip, ip) << c.portal;
        EXPECT_EQ(c.port, port) << c.portal;
        EXPECT_EQ(c.tag, tag) << c.portal;
    }
}

TEST(HostProbes, SmallAnswers) {
    TestManager m;
    EXPECT_EQ("", m.getJobName());  // no session on this thread
    TempDir t;
    EXPECT_EQ(UnixVdsManager::RENAME_FAILED, m.renameFile(t.file("missing"), t.file("b")));
    t.write("a", "x");
    EXPECT_EQ(0, m.renameFile(t.file("a"), t.file("b")));
    EXPECT_EQ("x", TempDir::read(t.file("b")));
    ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
    const auto start = std::chrono::steady_clock::now();
    m.waitForSAN();  // 10 s scaled to 10 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(10));
    ::unsetenv("KDR_TEST_TIMESCALE");
}

}  // namespace
