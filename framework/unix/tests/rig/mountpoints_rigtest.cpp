// Mount points in a local user's folder on the simulated host (run through in-simhost.sh):
// a UFS slice, an NFS share and a ZFS dataset go only on the folder the agent made or
// judged for them. Whatever she swaps in on the way (a link to a folder of root's, a
// folder of her own), before the mount or while it runs, no mount stays on root's folder,
// as the kernel's own table (/proc/self/mountinfo) shows.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/rig/RigSupport.h"
#include "qrn/common/utils/tests/PlantedLinks.h"

using namespace unix_test;
using namespace rig;

namespace {

const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

const std::string kTree = "/srv/mp";
const std::string kHome = kTree + "/home";          // hers
const std::string kRootOnly = kTree + "/rootonly";  // root's, as /etc is
const std::string kMnt = kHome + "/mnt";            // the mount point the appliance names
const std::string kLink = kHome + "/lnk";           // her link to root's folder

// The mount points of the kernel's table, as this process sees them.
std::vector<std::string> mountinfo() {
    std::vector<std::string> out;
    std::istringstream in(TempDir::read("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        if (f >> id >> parent >> dev >> root >> point) out.push_back(point);
    }
    return out;
}

bool mountedOn(const std::string& path) {
    const std::vector<std::string> all = mountinfo();
    return std::find(all.begin(), all.end(), path) != all.end();
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string mnttab() { return TempDir::read("/etc/mnttab"); }

// One kind of mount the agent makes, with the name the mount table gives it.
struct Kind {
    const char* name;
    std::string special;
    std::function<int(OsdepVdsManager&, const std::string&)> mount;
    std::string unmount;  // the host's command that undoes it
};

class MountPoints : public ManagerRigTest<OsdepVdsManager> {
protected:
    void SetUp() override {
        ManagerRigTest<OsdepVdsManager>::SetUp();
        if (HasFatalFailure() || hostReady_) return;
        // The LUNs, the share and the pool once for the program: the host keeps them.
        hostReady_ = true;
        ctl("lun add 6D0C4E200000000000000000000D0B01 --size 64M --via fc:c6 --paths c6t5d0 --label efi");
        ctl("lun add 6D0C4E200000000000000000000D0B02 --size 128M --via fc:c6 --paths c6t6d0 --label none");
        ctl("nfs export nas1 /export/a");
        int st = -1;
        const std::string made = sh("devfsadm && echo | newfs /dev/rdsk/c6t5d0s0 && zpool create -f p c6t6d0 && "
                                    "zfs create p/fs",
                                    &st);
        ASSERT_EQ(0, st) << made;
    }
    void TearDown() override {
        clearMounts();
        std::error_code ec;
        std::filesystem::remove_all(kTree, ec);
        ManagerRigTest<OsdepVdsManager>::TearDown();
    }

    std::vector<Kind> kinds() {
        FileSystemProp ufs, zfs;
        ufs.setDisplayName("ufs");
        zfs.setDisplayName("zfs");
        return {
            {"ufs", "/dev/dsk/c6t5d0s0",
             [ufs](OsdepVdsManager& m, const std::string& mp) { return m.mountFS("/dev/dsk/c6t5d0s0", mp, "", ufs); },
             "umount /dev/dsk/c6t5d0s0"},
            {"nfs", "nas1:/export/a",
             [](OsdepVdsManager& m, const std::string& mp) { return m.mountNFS("nas1", "/export/a", "", "", mp, ""); },
             "umount nas1:/export/a"},
            {"zfs", "p/fs", [zfs](OsdepVdsManager& m, const std::string& mp) { return m.mountFS("p/fs", mp, "", zfs); },
             "zfs umount -f p/fs"},
        };
    }

    // Her folder (reachable by her), root's folder beside it, nothing mounted in the tree.
    void layOut() {
        clearMounts();
        std::error_code ec;
        std::filesystem::remove_all(kTree, ec);
        std::filesystem::create_directories(kHome);
        std::filesystem::create_directories(kRootOnly);
        ::chmod(kTree.c_str(), 0755);
        ::chmod(kRootOnly.c_str(), 0755);
        planted::giveTo(kHome, her_);
    }
    // What a try left mounted in the tree goes, by the host's commands and then by the
    // kernel's table.
    void clearMounts() {
        for (const Kind& k : kinds())
            if (contains(mnttab(), k.special + "\t")) sh(k.unmount);
        std::vector<std::string> left;
        for (const std::string& p : mountinfo())
            if (p.compare(0, kTree.size() + 1, kTree + "/") == 0) left.push_back(p);
        std::sort(left.rbegin(), left.rend());
        for (const std::string& p : left)
            while (::umount2(p.c_str(), MNT_DETACH) == 0) {
            }
    }

    const planted::User her_ = planted::User::nobody();
    static bool hostReady_;
};

bool MountPoints::hostReady_ = false;

// A mount point she replaced before the mount, or one the agent never judged that passes
// her link: refused, nothing mounted on root's folder nor on hers. Her folder untouched:
// mounted there.
TEST_F(MountPoints, ReplacedBeforeTheMountIsRefused) {
    struct Row {
        const char* name;
        bool made;  // made by createDir first
        std::function<int()> swap;  // hers
        int rc;
    };
    const Row rows[] = {
        {"the folder made, untouched", true, [] { return 0; }, 0},
        {"the folder made, then her link to root's folder in its place", true,
         [] {
             return ::rename(kMnt.c_str(), (kHome + "/old").c_str()) == 0 &&
                            ::symlink(kRootOnly.c_str(), kMnt.c_str()) == 0
                        ? 0
                        : 1;
         },
         5184},
        {"the folder made, then a folder of hers in its place", true,
         [] {
             return ::rename(kMnt.c_str(), (kHome + "/old").c_str()) == 0 && ::mkdir(kMnt.c_str(), 0755) == 0 ? 0 : 1;
         },
         5184},
        {"never made by the agent, her link to root's folder", false,
         [] { return ::symlink(kRootOnly.c_str(), kMnt.c_str()) == 0 ? 0 : 1; }, 5184},
    };
    for (const Kind& k : kinds())
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(k.name) + ": " + r.name);
            layOut();
            if (r.made) {
                std::vector<std::string> dirs;
                ASSERT_EQ(0, m_.createDir(kMnt, dirs));
            }
            ASSERT_EQ(0, planted::asUser(her_, r.swap));
            EXPECT_EQ(r.rc, k.mount(m_, kMnt));
            EXPECT_FALSE(mountedOn(kRootOnly));
            EXPECT_FALSE(mountedOn(kHome + "/old"));
            if (r.rc == 0) {
                EXPECT_TRUE(mountedOn(kMnt));
                EXPECT_TRUE(contains(mnttab(), k.special + "\t" + kMnt + "\t")) << mnttab();
            } else {
                EXPECT_FALSE(mountedOn(kMnt));
                EXPECT_FALSE(contains(mnttab(), k.special + "\t")) << mnttab();
            }
        }
}

// She swaps the folder made for the mount with her link to root's folder, round after
// round, while each mount runs: every try either mounts on that folder or fails, and no
// mount ever stays on root's folder.
TEST_F(MountPoints, SwappedWhileTheMountRunsNeverStaysOnRootsFolder) {
    const int kTries = 200;
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        layOut();
        std::vector<std::string> dirs;
        ASSERT_EQ(0, m_.createDir(kMnt, dirs));
        ASSERT_EQ(0, planted::asUser(her_, [] { return ::symlink(kRootOnly.c_str(), kLink.c_str()) == 0 ? 0 : 1; }));
        int mounted = 0, stray = 0;
        for (int t = 0; t < kTries; ++t) {
            int rc = -1;
            {
                planted::ExchangeLoop loop(her_, kMnt, kLink);
                rc = k.mount(m_, kMnt);
            }
            if (mountedOn(kRootOnly)) ++stray;
            EXPECT_FALSE(mountedOn(kRootOnly)) << "try " << t << " rc " << rc;
            if (rc == 0) {
                ++mounted;
                EXPECT_TRUE(mountedOn(kMnt)) << "try " << t;
                EXPECT_TRUE(contains(mnttab(), k.special + "\t" + kMnt + "\t")) << "try " << t << "\n" << mnttab();
            } else {
                EXPECT_EQ(5184, rc) << "try " << t;
                EXPECT_FALSE(contains(mnttab(), k.special + "\t")) << "try " << t << "\n" << mnttab();
            }
            // Nothing mounted, the loop stopped: the folder made goes back to its name.
            clearMounts();
            if (std::filesystem::is_symlink(kMnt)) {
                ASSERT_EQ(0, planted::exchange(kMnt, kLink)) << std::strerror(errno);
            }
        }
        std::cout << k.name << ": " << mounted << " of " << kTries << " tries mounted, " << stray
                  << " left a mount on root's folder\n";
    }
}

// Two jobs mount one share at once, each on its own folder: a job's mount that came back
// 0 is still on its folder when both are done, whether the host took the second mount or
// refused it. The other job's mount is never taken for this one landed elsewhere.
TEST_F(MountPoints, TwoJobsMountingOneShareKeepEachTheirOwn) {
    const int kRounds = 60;
    const std::string points[2] = {kTree + "/one", kTree + "/two"};
    for (int round = 0; round < kRounds; ++round) {
        layOut();
        int rc[2] = {-1, -1};
        {
            std::vector<std::thread> jobs;
            for (int j = 0; j < 2; ++j) {
                std::filesystem::create_directories(points[j]);
                jobs.emplace_back([&, j] { rc[j] = m_.mountNFS("nas1", "/export/a", "", "", points[j], ""); });
            }
            for (std::thread& t : jobs) t.join();
        }
        for (int j = 0; j < 2; ++j) {
            if (rc[j] != 0) continue;
            EXPECT_TRUE(mountedOn(points[j])) << "round " << round << ": " << points[j] << "\n" << mnttab();
            EXPECT_TRUE(contains(mnttab(), "nas1:/export/a\t" + points[j] + "\t")) << "round " << round << "\n"
                                                                                      << mnttab();
        }
        EXPECT_TRUE(rc[0] == 0 || rc[1] == 0) << "round " << round;
        for (const std::string& p : points)
            if (contains(mnttab(), "\t" + p + "\t")) sh("umount " + p);
    }
}

}  // namespace
