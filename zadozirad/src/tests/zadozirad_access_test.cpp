// Access checks before a copy, the vanished-snapshot check and the pause markers.
// Read-only and full targets are private tmpfs mounts.

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ZadozIradPause.WaitsOnlyForRootOwnedRegularMarkers:ZadozIradAccess.*");

using namespace driver_test;
namespace fs = boost::filesystem;

class ZadozIradConfigTestAccess {
public:
    static void setVolumeMap(ZadozIradConfig& c, VolumeMapPtr vm) { c.volumeMap_ = std::move(vm); }
};

namespace {

class ZadozIradAccess : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ROOTS();
        KeldoraSingleton<ZadozIradConfig>::free();
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "stage");
        run_.reset(new SC_ZadozIrad::impl());
        auto& p = cfg().props();
        p.source_ = dir_ / "src";
        p.target_ = dir_ / "stage";
    }
    void TearDown() override {
        for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
        run_.reset();
        KeldoraSingleton<ZadozIradConfig>::free();
    }
    ZadozIradConfig& cfg() { return run_->props_; }

    // 0 when the checks pass, else the exit code they end with.
    int check() {
        LogCapture capture;
        int rc = 0;
        try {
            run_->checkReadWriteAccess();
        } catch (const ShutdownException& e) {
            rc = e.exitCode();
        }
        log_ = capture.text();
        return rc;
    }
    std::string mountTmpfs(const std::string& name, const char* options) {
        std::string where = "/var/kdr/" + name;
        fs::create_directories(where);
        EXPECT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", 0, options), 0) << where;
        mounts_.push_back(where);
        return where;
    }

    TempDir dir_;
    std::unique_ptr<SC_ZadozIrad::impl> run_;
    std::vector<std::string> mounts_;
    std::string log_;
};

}  // namespace

TEST_F(ZadozIradAccess, ReadableSourceAndWritableTargetPass) {
    // A file at the probe's name may be the user's: it is neither truncated nor removed.
    writeFile(dir_ / "stage/.keldora_write_check", "the user's");
    EXPECT_EQ(check(), 0) << log_;
    EXPECT_EQ(readFile(dir_ / "stage/.keldora_write_check"), "the user's");
}

// A side that cannot be listed ends the run with the code that names it, after three
// attempts; a snapshot root names the snapshot, not the source.
TEST_F(ZadozIradAccess, UnlistableSidesGiveTheirOwnCodes) {
    ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
    writeFile(dir_ / "plain", "not a folder");
    struct Case {
        const char* what;
        std::string source, snapshot, target;
        int code;
        std::string named;
    } cases[] = {
        {"missing source", dir_ / "none", "", dir_ / "stage", 36, dir_ / "none"},
        {"source that is a file", dir_ / "plain", "", dir_ / "stage", 36, dir_ / "plain"},
        {"missing snapshot root", dir_ / "src", dir_ / "nosnap", dir_ / "stage", 37, dir_ / "nosnap"},
        {"missing target", dir_ / "src", "", dir_ / "nostage", 38, dir_ / "nostage"},
        {"snapshot root readable, target missing", dir_ / "none", dir_ / "src", dir_ / "nostage", 38,
         dir_ / "nostage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& p = cfg().props();
        p.source_ = c.source;
        p.snapshot_ = !c.snapshot.empty();
        p.snapshot_root_ = c.snapshot;
        p.target_ = c.target;
        EXPECT_EQ(check(), c.code) << log_;
        size_t attempts = 0;
        for (size_t at = 0; (at = log_.find("Error when enumerating files on " + c.named + ": ", at)) !=
                            std::string::npos;
             ++at)
            ++attempts;
        EXPECT_EQ(attempts, 3u) << log_;
        EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 3) << "nothing but the attempts is logged\n" << log_;
    }
    ::unsetenv("KDR_TEST_TIMESCALE");
}

TEST_F(ZadozIradAccess, ReadOnlyTargetCannotBeWrittenUnlessMigrating) {
    std::string ro = mountTmpfs("ro", "mode=0755");
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    cfg().props().target_ = ro;
    EXPECT_EQ(check(), 39);
    EXPECT_NE(log_.find("Failed to create file " + ro + "/.keldora_write_check: "), std::string::npos) << log_;

    cfg().props().migrate_ = true;
    EXPECT_EQ(check(), 0) << log_;
}

TEST_F(ZadozIradAccess, FullTargetGives20) {
    std::string full = mountTmpfs("full", "size=64k,nr_inodes=3");
    for (int i = 0; i < 5; ++i) writeFile(full + "/fill" + std::to_string(i), "x");
    cfg().props().target_ = full;
    EXPECT_EQ(check(), 20);
    EXPECT_NE(log_.find("Failed to create file " + full + "/.keldora_write_check: "), std::string::npos) << log_;
}

TEST_F(ZadozIradAccess, SizeOnlyRunTouchesNoTarget) {
    cfg().props().target_.clear();
    EXPECT_EQ(check(), 0) << log_;
    EXPECT_FALSE(fileExists(".keldora_write_check"));
}

TEST_F(ZadozIradAccess, BlockDevicesAreOpenedBehindTheirLinks) {
    auto& p = cfg().props();
    p.block_device_copy_ = true;
    writeFile(dir_ / "src.img", std::string(4096, 's'));
    writeFile(dir_ / "stage.img", std::string(4096, 't'));
    ::symlink((dir_ / "src.img").c_str(), (dir_ / "src.lnk").c_str());
    ::symlink((dir_ / "gone.img").c_str(), (dir_ / "dangling.lnk").c_str());
    p.source_ = dir_ / "src.lnk";
    p.target_ = dir_ / "stage.img";
    EXPECT_EQ(check(), 0) << log_;

    p.source_ = dir_ / "dangling.lnk";
    p.snapshot_ = true;  // a snapshot does not change the source's code
    EXPECT_EQ(check(), 36);
    EXPECT_NE(log_.find("Failed to open source device " + (dir_ / "dangling.lnk") + ": "), std::string::npos) << log_;

    p.source_ = dir_ / "src.img";
    p.target_ = dir_ / "missing.img";
    EXPECT_EQ(check(), 39);
    EXPECT_NE(log_.find("Failed to open target device " + (dir_ / "missing.img") + ": "), std::string::npos);
}

TEST_F(ZadozIradAccess, VanishedSnapshotMountPointsOnlyMatterForBddRuns) {
    writeFile(dir_ / "map", "/a\t" + (dir_ / "src") + "\t\n/b\t" + (dir_ / "gone1") + "\t\n/c\t" +
                                (dir_ / "gone2//") + "\t\n");
    {
        LogCapture quiet;
        auto vm = std::make_shared<VolumeMap>(dir_ / "map", "");
        ASSERT_TRUE(vm->init());
        ZadozIradConfigTestAccess::setVolumeMap(cfg(), vm);
    }
    auto snapshotCheck = [this] {
        LogCapture capture;
        int rc = run_->checkIfSnapshotDeleted();
        log_ = capture.text();
        return rc;
    };
    EXPECT_EQ(snapshotCheck(), 0);  // not a BDD run
    cfg().props().bdd_ = true;
    EXPECT_EQ(snapshotCheck(), 68);
    EXPECT_NE(log_.find("Mountpoint " + (dir_ / "gone1") +
                        " no longer exists, check if the NAS snapshot was removed prematurely by the NAS"),
              std::string::npos);
    EXPECT_NE(log_.find("Mountpoint " + (dir_ / "gone2") + " no longer exists"), std::string::npos);
    EXPECT_EQ(log_.find("Mountpoint " + (dir_ / "src")), std::string::npos);

    fs::create_directories(dir_ / "gone1");
    fs::create_directories(dir_ / "gone2");
    EXPECT_EQ(snapshotCheck(), 0);
    fs::remove(dir_ / "gone1");
    cfg().props().snapshot_ = true;  // a snapshot root: the check does not apply
    EXPECT_EQ(snapshotCheck(), 0);
}

TEST(ZadozIradPause, WaitsOnlyForRootOwnedRegularMarkers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives the marker another owner";
    TempDir dir;
    const std::string marker = dir / "pause";
    LogCapture capture;
    pauseZadozIrad(marker);  // absent
    fs::create_directories(marker);
    pauseZadozIrad(marker);  // a directory is no marker
    fs::remove(marker);
    writeFile(marker, "");
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
    pauseZadozIrad(marker);  // not owned by root
    EXPECT_FALSE(capture.has("Pausing while"));

    ASSERT_EQ(::chown(marker.c_str(), 0, 0), 0);
    std::thread remover([&marker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::unlink(marker.c_str());
    });
    pauseZadozIrad(dir.path() + "//pause/");
    remover.join();
    EXPECT_EQ(capture.count("Pausing while " + marker + " exists..."), 1u) << capture.text();
}
