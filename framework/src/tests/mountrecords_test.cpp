#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/src/MountRecords.h"
#include "framework/src/RebootRemount.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/tests/RecordingVdsManager.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

class MountRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mountruns-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        saved_ = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(dir_ + "/tmpdata");
        // A host with nothing mounted, unless a test says otherwise.
        table_ = dir_ + "/mnttab";
        std::ofstream(table_).flush();
        mount_records::setMountTable(table_);
    }
    void TearDown() override {
        mount_records::setMountTable("/etc/mnttab");
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(saved_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool exists(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }
    // A file of the records' folder as an agent process with `pid` wrote it.
    std::string write(const std::string& name, const std::string& pid, const std::string& text) {
        ::mkdir(KeldoraSingleton<AgentDirs>::ref().tmpDataDir().c_str(), 0755);
        ::mkdir(mount_records::folder().c_str(), 0700);
        const std::string path = mount_records::folder() + "/" + name;
        std::ofstream(path) << pid << "\n" << text;
        return path;
    }
    // Written an hour ago, as by an agent before the host's last boot.
    void age(const std::string& path) {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
    }
    // Waits up to ten seconds for `done`.
    template <typename F>
    bool within(F done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    // The file as an earlier agent process (pid 1) would have left it.
    void leftByAnEarlierProcess(const std::string& path) {
        std::string text;
        {
            std::ifstream in(path);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ofstream(path, std::ios::trunc) << "1" << text.substr(text.find('\n'));
    }
    std::string dir_, saved_, table_;
};

// While it lives the next descriptor cannot be opened, as in an agent that ran out of them.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        struct rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    struct rlimit saved_;
};

}  // namespace

TEST_F(MountRecordsTest, AStepIsUndoneOnlyOnTheWordOfAMountTableThatWasRead) {
    const std::string dev = "/dev/dsk/c1t1d0s0", mp = dir_ + "/kdr_mnt", live = dir_ + "/srv/data";
    const std::string mountedHere = dev + "\t" + mp + "\tufs\trw\t1\n";
    const struct {
        const char* name;
        const char* kind;
        bool readable;
        std::string table;
        int left;
        std::vector<std::string> calls;
    } cases[] = {
        {"mount, nothing mounted", "mount", true, "", 0, {}},
        {"mount, still mounted after the unmount", "mount", true, mountedHere, 1, {"unmountMntpt " + mp + " 00"}},
        {"mount, table unreadable", "mount", false, "", 1, {}},
        {"folder, nothing mounted", "dir", true, "", 0, {}},
        {"folder, table unreadable", "dir", false, "", 1, {}},
        {"production volume, mounted again", "live", true, dev + "\t" + live + "\tufs\trw\t1\n", 0, {}},
        {"production volume, table unreadable", "live", false, "", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVdsManager vds;
        StubJobSession job("T1");
        std::shared_ptr<mount_records::Record> record = mount_records::Record::open("T1", "IMG1");
        ASSERT_TRUE(record);
        ASSERT_EQ(0, ::mkdir(mp.c_str(), 0755));
        {
            JobSession::Registration r(&job);
            if (std::string(c.kind) == "mount") mount_records::noteMount(dev, mp);
            if (std::string(c.kind) == "dir") mount_records::noteDir(mp);
            if (std::string(c.kind) == "live")
                mount_records::noteLiveUnmount("<logicalVolume volName=\"" + dev + "\"/>", live);
        }
        std::ofstream(table_, std::ios::trunc) << c.table;
        mount_records::setMountTable(c.readable ? table_ : dir_ + "/unreadable-mnttab");
        EXPECT_EQ(c.left, record->undo());
        EXPECT_EQ(c.calls, vds.calls);
        // What stays is kept for the image's unmount or the next start.
        EXPECT_EQ(c.left != 0, exists(record->path()));
        EXPECT_EQ(std::string(c.kind) != "dir" || c.left != 0, exists(mp));
        mount_records::setMountTable(table_);
        if (c.left != 0) record->keep();
        ::rmdir(mp.c_str());
    }
}

TEST_F(MountRecordsTest, ARecordThatCannotBeOpenedStaysWithWhatItNotes) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    {
        JobSession::Registration r(&job);
        mount_records::notePool("kdrpool1");
    }
    std::vector<std::string> released;
    mount_records::setReleaser("pool", [&](const std::string& p) {
        released.push_back(p);
        return 0;
    });
    // A first log line before: the sanitizer's first type check of a stream reads the
    // process's maps, which needs a descriptor of its own.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Undoing %s with no descriptor left", record->path());
    int left = 0;
    {
        NoFreeDescriptors none;
        left = record->undo();
    }
    EXPECT_EQ(1, left);
    EXPECT_TRUE(exists(record->path()));
    EXPECT_EQ(std::vector<std::string>{}, released);
    // Once it can be read, the image's unmount lets the pool go.
    EXPECT_EQ(0, mount_records::undoImage("IMG1"));
    EXPECT_EQ(std::vector<std::string>{"kdrpool1"}, released);
    EXPECT_FALSE(exists(record->path()));
    mount_records::setReleaser("pool", nullptr);
}

TEST_F(MountRecordsTest, OnlyTheThreadsOfTheRecordedJobWriteAndValuesSurviveTabsAndLineEnds) {
    StubJobSession job("M1"), other("M2");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG\t1");
    ASSERT_TRUE(record);
    const std::string odd = dir_ + "/a\tb\nc%41";
    {
        JobSession::Registration r(&job);
        EXPECT_TRUE(mount_records::recording());
        mount_records::noteDir(odd);
        // A service thread of the same job.
        std::thread([&] {
            JobSession::Registration t(&job);
            mount_records::noteMount("/dev/dsk/c1t1d0s0", odd);
        }).join();
    }
    {
        JobSession::Registration r(&other);
        EXPECT_FALSE(mount_records::recording());
        mount_records::noteDir(dir_ + "/not-this-job");
    }
    mount_records::noteDir(dir_ + "/no-job");
    std::string pid, image;
    std::vector<mount_records::Step> steps;
    ASSERT_TRUE(mount_records::read(record->path(), pid, image, steps));
    EXPECT_EQ(std::to_string(::getpid()), pid);
    EXPECT_EQ("IMG\t1", image);
    ASSERT_EQ(2u, steps.size());
    // Last step first.
    EXPECT_EQ("mount", steps[0].kind);
    EXPECT_EQ((std::vector<std::string>{"/dev/dsk/c1t1d0s0", odd}), steps[0].values);
    EXPECT_EQ("dir", steps[1].kind);
    EXPECT_EQ(std::vector<std::string>{odd}, steps[1].values);
    record->keep();
    EXPECT_FALSE(exists(record->path()));
}

TEST_F(MountRecordsTest, TheUndoRemovesTheFoldersTheJobMadeAndKeepsWhatWasPutInThem) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    const std::string top = dir_ + "/usermp", leaf = top + "/img", kept = dir_ + "/kept", full = kept + "/inner";
    {
        JobSession::Registration r(&job);
        for (const std::string& d : {top, leaf, kept, full}) {
            mount_records::noteDir(d);
            ASSERT_EQ(0, ::mkdir(d.c_str(), 0755));
        }
        mount_records::noteDir(dir_ + "/never-made");
    }
    std::ofstream(full + "/user-file") << "x";
    EXPECT_EQ(0, record->undo());
    EXPECT_FALSE(exists(leaf));
    EXPECT_FALSE(exists(top));
    EXPECT_TRUE(exists(full + "/user-file"));
    EXPECT_FALSE(exists(record->path()));
}

TEST_F(MountRecordsTest, AStepThatCannotBeUndoneKeepsTheRecordForALaterStart) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    {
        JobSession::Registration r(&job);
        mount_records::notePool("kdrpool1");
    }
    mount_records::setReleaser("pool", [](const std::string&) { return 1; });
    EXPECT_EQ(1, record->undo());
    EXPECT_TRUE(exists(record->path()));
    // A record of this process is left to its job; the image's unmount finishes it.
    EXPECT_EQ(0, mount_records::undoOrphans());
    EXPECT_TRUE(exists(record->path()));
    std::vector<std::string> released;
    mount_records::setReleaser("pool", [&](const std::string& p) {
        released.push_back(p);
        return 0;
    });
    EXPECT_EQ(0, mount_records::undoImage("IMG2"));
    EXPECT_TRUE(exists(record->path()));
    EXPECT_EQ(0, mount_records::undoImage("IMG1"));
    EXPECT_EQ(std::vector<std::string>{"kdrpool1"}, released);
    EXPECT_FALSE(exists(record->path()));
    mount_records::setReleaser("pool", nullptr);
}

TEST_F(MountRecordsTest, AQuietRecordWritesNoMoreAndStaysItsRunningJobs) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    std::vector<std::string> released;
    mount_records::setReleaser("pool", [&](const std::string& p) {
        released.push_back(p);
        return 0;
    });
    {
        JobSession::Registration r(&job);
        mount_records::notePool("imagepool");
        record->quiet();
        EXPECT_FALSE(mount_records::recording());
        mount_records::notePool("productionpool");
    }
    std::string pid, image;
    std::vector<mount_records::Step> steps;
    ASSERT_TRUE(mount_records::read(record->path(), pid, image, steps));
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(std::vector<std::string>{"imagepool"}, steps[0].values);
    // Another job's unmount of the image leaves the running job's record alone.
    EXPECT_EQ(0, mount_records::undoImage("IMG1"));
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(exists(record->path()));
    // The job's own end undoes what it did before.
    EXPECT_EQ(0, record->undo());
    EXPECT_EQ(std::vector<std::string>{"imagepool"}, released);
    EXPECT_FALSE(exists(record->path()));
    mount_records::setReleaser("pool", nullptr);
}

TEST_F(MountRecordsTest, AJobOwnsOnlyTheMountsItsRecordNotes) {
    StubJobSession job("M1"), unrecorded("M2");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    {
        JobSession::Registration r(&job);
        mount_records::noteMount("/dev/dsk/c1t1d0s0", "/kdr/mnt/M1_mountpoint_1");
        record->quiet();
        const struct {
            const char* mountPoint;
            int owned;
        } cases[] = {{"/kdr/mnt/M1_mountpoint_1", 1}, {"/kdr/mnt/M0_mountpoint_1", 0}, {"/kdr/mnt/M1_mountpoint", 0},
                     {"/dev/dsk/c1t1d0s0", 0}};
        for (const auto& c : cases) EXPECT_EQ(c.owned, mount_records::jobMounted(c.mountPoint)) << c.mountPoint;
        // A production volume the job unmounts for a while is noted all the same.
        mount_records::noteLiveUnmount("<logicalVolume\tvolName=\"/dev/dsk/c2t1d0s0\"/>\n", "/srv/data");
    }
    std::string pid, image;
    std::vector<mount_records::Step> steps;
    ASSERT_TRUE(mount_records::read(record->path(), pid, image, steps));
    ASSERT_EQ(2u, steps.size());
    EXPECT_EQ("live", steps[0].kind);
    EXPECT_EQ((std::vector<std::string>{"<logicalVolume\tvolName=\"/dev/dsk/c2t1d0s0\"/>\n", "/srv/data"}),
              steps[0].values);
    {
        JobSession::Registration r(&unrecorded);
        EXPECT_EQ(-1, mount_records::jobMounted("/kdr/mnt/M1_mountpoint_1"));
    }
    EXPECT_EQ(-1, mount_records::jobMounted("/kdr/mnt/M1_mountpoint_1"));
    record->keep();
}

TEST_F(MountRecordsTest, WhatAJobStoppedIsStartedAgainInOrderOnceItsRecordIsUndone) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    const std::vector<std::string> db{"PR\tOD", "PROD\n1", "/u01/a%20b", "single"};
    std::string path, none;
    // No job on this thread: nothing is written.
    EXPECT_TRUE(mount_records::noteStopped({{"diskgroup", "DATA"}}, none));
    EXPECT_EQ("", none);
    {
        JobSession::Registration r(&job);
        ASSERT_TRUE(mount_records::noteStopped({{"database", "OTHER"}}, path));
        ASSERT_NE("", path);
        std::vector<std::string> dbStep{"database"};
        dbStep.insert(dbStep.end(), db.begin(), db.end());
        // Written whole in place of the list before.
        ASSERT_TRUE(mount_records::noteStopped({{"diskgroup", "DATA"}, dbStep}, path));
    }
    // Beside the record, and no record of its own.
    EXPECT_EQ(mount_records::folder(), path.substr(0, path.rfind('/')));
    EXPECT_EQ(0, mount_records::undoOrphans());
    EXPECT_TRUE(exists(record->path()));

    std::vector<std::string> started;
    mount_records::setStarter("diskgroup", [&](const std::vector<std::string>& v) {
        started.push_back("dg " + v.at(0));
        return 0;
    });
    mount_records::setStarter("database", [&](const std::vector<std::string>& v) {
        EXPECT_EQ(db, v);
        started.push_back("db " + v.at(0));
        return 1;
    });
    // This process's own lists are its running jobs'.
    EXPECT_EQ(0, mount_records::startStopped());
    EXPECT_TRUE(exists(path));
    // As an earlier process left it.
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    {
        std::ofstream out(path, std::ios::trunc);
        out << "1" << text.substr(text.find('\n'));
    }
    std::ofstream(mount_records::folder() + "/.1-9.stopped.tmp") << "1\n1-9\ndiskgroup\tHALF";
    // Its record stays (its volumes are not back): so does the list, and nothing starts.
    EXPECT_EQ(1, mount_records::startStopped());
    EXPECT_EQ(std::vector<std::string>{}, started);
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(exists(mount_records::folder() + "/.1-9.stopped.tmp"));
    // Once the record is undone: disk groups, then the databases on them; the list goes,
    // also when a start fails.
    record->keep();
    EXPECT_EQ(0, mount_records::startStopped());
    EXPECT_EQ((std::vector<std::string>{"dg DATA", "db PR\tOD"}), started);
    EXPECT_FALSE(exists(path));
    mount_records::setStarter("diskgroup", nullptr);
    mount_records::setStarter("database", nullptr);
}

TEST_F(MountRecordsTest, AListOfStoppedThingsGoesWhenTheJobTakesThemBack) {
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> record = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(record);
    std::string path;
    {
        JobSession::Registration r(&job);
        ASSERT_TRUE(mount_records::noteStopped({{"diskgroup", "DATA"}}, path));
        ASSERT_TRUE(exists(path));
        // An empty list removes it.
        ASSERT_TRUE(mount_records::noteStopped({}, path));
        EXPECT_FALSE(exists(path));
        ASSERT_TRUE(mount_records::noteStopped({{"diskgroup", "DATA"}}, path));
    }
    // From another thread, by its path.
    std::thread([&] { mount_records::dropStopped(path); }).join();
    EXPECT_FALSE(exists(path));
    record->keep();
}

TEST_F(MountRecordsTest, WhatAnAgentOfAnEarlierBootLeftIsTakenUpAlsoWhenItHadThisProcessId) {
    // After a reboot the agent may well get the pid its predecessor had.
    const std::string self = std::to_string(::getpid());
    const std::string made = dir_ + "/made-by-the-job";
    ASSERT_EQ(0, ::mkdir(made.c_str(), 0755));
    const std::string record = write(self + "-90", self, "IMG1\ndir\t" + made + "\n");
    age(record);
    const std::string list = write("." + self + "-91.stopped", self, self + "-91\ndiskgroup\tDATA\n");
    age(list);
    const std::string half = write("." + self + "-92.stopped.tmp", self, self + "-92\ndiskgroup\tHA");
    age(half);
    // This process's own list, of a job still running: it stays.
    const std::string own = write("." + self + "-93.stopped", self, self + "-93\ndiskgroup\tOWN\n");
    std::vector<std::string> started;
    mount_records::setStarter("diskgroup", [&](const std::vector<std::string>& v) {
        started.push_back(v.at(0));
        return 0;
    });
    EXPECT_EQ(0, mount_records::undoOrphans());
    EXPECT_FALSE(exists(made));
    EXPECT_FALSE(exists(record));
    EXPECT_EQ(0, mount_records::startStopped());
    EXPECT_EQ(std::vector<std::string>{"DATA"}, started);
    EXPECT_FALSE(exists(list));
    EXPECT_FALSE(exists(half));
    EXPECT_TRUE(exists(own));
    mount_records::setStarter("diskgroup", nullptr);
}

TEST_F(MountRecordsTest, StoppedThingsStartOnceReadyAndNoMountJobOfThisAgentRuns) {
    // An earlier agent's in-band restore stopped DATA; its record is undone.
    write(".1-5.stopped", "1", "1-5\ndiskgroup\tDATA\n");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> started;
    bool release = false;
    mount_records::setStarter("diskgroup", [&](const std::vector<std::string>& v) {
        std::unique_lock<std::mutex> l(m);
        started.push_back(v.at(0));
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return 0;
    });
    const auto startedNow = [&] {
        std::lock_guard<std::mutex> l(m);
        return started;
    };
    StubJobSession job("M1");
    std::shared_ptr<mount_records::Record> running = mount_records::Record::open("M1", "IMG1");
    ASSERT_TRUE(running);
    std::atomic<bool> asmUp{false};
    RebootRemount::startStoppedWhenReady([&](std::chrono::milliseconds) { return asmUp.load(); },
                                         std::chrono::hours(1));
    // ASM is not up yet: nothing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(std::vector<std::string>{}, startedNow());
    // Up, but a mount job of this agent may be working on DATA: it ends first.
    asmUp = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(std::vector<std::string>{}, startedNow());
    running->keep();
    ASSERT_TRUE(within([&] { return startedNow() == std::vector<std::string>{"DATA"}; }));
    // While DATA starts, a new mount job waits to open its record.
    std::atomic<bool> opened{false};
    std::thread next([&] {
        std::shared_ptr<mount_records::Record> r = mount_records::Record::open("M2", "IMG2");
        opened = r != nullptr;
        if (r) r->keep();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(opened.load());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    next.join();
    EXPECT_TRUE(opened.load());
    EXPECT_FALSE(exists(mount_records::folder() + "/.1-5.stopped"));

    // ASM never comes up: the starts are tried once the wait is over.
    write(".1-6.stopped", "1", "1-6\ndiskgroup\tLATE\n");
    RebootRemount::startStoppedWhenReady([](std::chrono::milliseconds) { return false; },
                                         std::chrono::milliseconds(0));
    EXPECT_TRUE(within([&] { return startedNow().size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"DATA", "LATE"}), startedNow());
    EXPECT_TRUE(within([&] { return !exists(mount_records::folder() + "/.1-6.stopped"); }));
    mount_records::setStarter("diskgroup", nullptr);
}

TEST_F(MountRecordsTest, AStartAfterACrashLeavesWhatAnInBandRestoreHandedToTheApplianceToTheRestoreRunAgain) {
    const struct {
        const char* name;
        std::vector<bool> handOvers;  // in the order they are noted
        bool handedOver;
    } cases[] = {
        {"killed before the reply", {}, false},
        {"killed once the reply may have gone", {true}, true},
        {"killed after a reply that could not be sent", {true, false}, false},
        {"handed over again after one taken back", {true, false, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVdsManager vds;
        StubJobSession job("IB");
        std::shared_ptr<mount_records::Record> record = mount_records::Record::open("IB", "IMG1");
        ASSERT_TRUE(record);
        std::string stopped;
        {
            JobSession::Registration r(&job);
            ASSERT_TRUE(mount_records::noteStopped({{"database", "PROD", "PROD", "/u01/db", "single"}}, stopped));
            mount_records::noteLiveUnmount("<logicalVolume volName=\"/dev/dsk/c2t1d0s0\"/>", dir_ + "/srv/data");
            record->quiet();
        }
        for (bool h : c.handOvers) ASSERT_TRUE(record->handOver(h));
        record->pause();
        leftByAnEarlierProcess(record->path());
        leftByAnEarlierProcess(stopped);
        std::vector<std::string> started;
        mount_records::setStarter("database", [&](const std::vector<std::string>& v) {
            started.push_back(v.at(0));
            return 0;
        });

        const int left = mount_records::undoOrphans();
        const int listsLeft = mount_records::startStopped();
        const std::string mountMeta = "mountMeta /dev/dsk/c2t1d0s0 " + dir_ + "/srv/data log= job=";
        // Either way the volume is not back (this fake's mounts show in no table): the
        // record stays.
        EXPECT_EQ(1, left);
        EXPECT_TRUE(exists(record->path()));
        if (c.handedOver) {
            // The appliance may be writing the volume: neither mounted nor is the database
            // started on it; only the volume stays recorded.
            EXPECT_EQ(std::vector<std::string>{}, vds.calls);
            EXPECT_EQ(std::vector<std::string>{}, started);
            EXPECT_EQ(0, listsLeft);
            EXPECT_FALSE(exists(stopped));
            std::string pid, image;
            std::vector<mount_records::Step> steps;
            ASSERT_TRUE(mount_records::read(record->path(), pid, image, steps));
            EXPECT_EQ("1", pid);
            ASSERT_EQ(2u, steps.size());
            EXPECT_EQ("handover", steps[0].kind);
            EXPECT_EQ("live", steps[1].kind);
            // A later start leaves it as it is.
            EXPECT_EQ(1, mount_records::undoOrphans());
            EXPECT_EQ(std::vector<std::string>{}, vds.calls);
            // The restore run again takes it back before its own unmount, at its mount point only.
            EXPECT_EQ(0, mount_records::takeBackHandedOver({dir_ + "/srv/other"}));
            EXPECT_EQ(std::vector<std::string>{}, vds.calls);
            // (This fake's mount shows in no table: the volume counts as not mounted, and stays.)
            EXPECT_EQ(1, mount_records::takeBackHandedOver({dir_ + "/srv/other", dir_ + "/srv/data"}));
            EXPECT_EQ((std::vector<std::string>{"importVolume", mountMeta}), vds.calls);
            EXPECT_TRUE(exists(record->path()));
        } else {
            // Nothing was written to it: mounted again, and the stopped database waits for it.
            EXPECT_EQ((std::vector<std::string>{"importVolume", mountMeta}), vds.calls);
            EXPECT_EQ(1, listsLeft);
            EXPECT_TRUE(exists(stopped));
            // Not a hand-over: no restore takes it.
            vds.calls.clear();
            EXPECT_EQ(0, mount_records::takeBackHandedOver({dir_ + "/srv/data"}));
            EXPECT_EQ(std::vector<std::string>{}, vds.calls);
        }
        record->keep();
        mount_records::dropStopped(stopped);
        mount_records::setStarter("database", nullptr);
    }
}
