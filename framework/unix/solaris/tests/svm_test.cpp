// SVM queries and the SVM provider through their real command pipelines, against small
// stand-in metastat, metaset, metaclear, vgexport and devfsadm scripts put first on PATH.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/LVMProvider.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/tests/OsdepTestSupport.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"

using namespace unix_test;

namespace {

// The real runner, except that chosen commands cannot be started.
class Runner : public UnixUtils {
public:
    Runner() { UnixUtils::install(this); }
    ~Runner() override { UnixUtils::install(nullptr); }
    using UnixUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override {
        commands.push_back(cmd);
        if (unstartable.count(cmd)) return POPEN_FAILED;
        return UnixUtils::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
    }
    // Paths that stat as block devices; every other path is the real file system's.
    int statPath(const std::string& path, struct stat& st) override {
        if (!blockDevices.count(path)) return UnixUtils::statPath(path, st);
        st = {};
        st.st_mode = S_IFBLK | 0640;
        return 0;
    }
    std::set<std::string> unstartable;
    std::set<std::string> blockDevices;
    std::vector<std::string> commands;
};

class TestDm : public OsdepVdsManager {
public:
    std::map<std::string, std::vector<std::string>> lunDevices;
    std::map<std::string, std::string> mounts;
    int blockDevicesResult = 0;

    using OsdepVdsManager::findBlockDevices;
    int findBlockDevices(const std::string& lunUuid, std::vector<std::string>& blockDevs) override {
        const auto it = lunDevices.find(lunUuid);
        if (it != lunDevices.end()) blockDevs.insert(blockDevs.end(), it->second.begin(), it->second.end());
        return blockDevicesResult;
    }
    osdep_test::ScriptedScan scan;
    int scanLuns(std::vector<ScanMap>& maps, bool& avoidRescan, const std::vector<SanPortDetails>&,
                 const std::vector<SanPortDetails>&, bool, bool, int) override {
        return scan.run(maps, avoidRescan);
    }
    int findDevMountpoint(const std::string& devPath, std::string& mountPoint) override {
        const auto it = mounts.find(devPath);
        if (it == mounts.end()) return 5394;
        mountPoint = it->second;
        return 0;
    }

    std::string table = "/dev/null";
    // LUN ids by raw path; a path not listed cannot be read.
    std::map<std::string, std::string> ids;
    int fetchScsiLunUuid(const std::string& devname, std::string& uuid) override {
        const auto it = ids.find(devname);
        if (it == ids.end()) return 5392;
        uuid = it->second;
        return 0;
    }

protected:
    // Readable, and empty unless a test writes one: the plain mounts come from `mounts`.
    std::unique_ptr<FSMntEnt> mountTable() override { return std::unique_ptr<FSMntEnt>(new FSMntEnt(table)); }
};

// Stand-in SVM tools reading their state from files of the fixture's folder; every run
// is appended to calls.log.
const char* const kMetastat = R"(#!/bin/sh
echo "metastat $*" >> "$SVM/calls.log"
set=; all=; p=
while [ $# -gt 0 ]; do
  case "$1" in -s) set="$2/"; shift ;; -a) all=1 ;; -p) p=1 ;; *) dev="$1" ;; esac; shift
done
base=${dev##*/}
if [ -n "$p" ]; then f="$SVM/p/$base"; else f="$SVM/long/$set$base"; fi
[ -f "$f" ] || exit 1
cat "$f"
)";
const char* const kMetaset = R"(#!/bin/sh
echo "metaset $*" >> "$SVM/calls.log"
if [ "$1" = "-s" ]; then [ -f "$SVM/sets/$2" ] || exit 1; cat "$SVM/sets/$2"; exit 0; fi
for f in "$SVM"/sets/*; do [ -f "$f" ] && cat "$f"; done
exit 0
)";
const char* const kLogOnly = R"(#!/bin/sh
echo "${0##*/} $*" >> "$SVM/calls.log"
exit "${EXIT:-0}"
)";
// metaclear [-r] UNIT: the unit (with -r its parts too) is gone: metastat knows it no more.
const char* const kMetaclear = R"(#!/bin/sh
echo "metaclear $*" >> "$SVM/calls.log"
[ "${EXIT:-0}" = 0 ] || exit "$EXIT"
r=
for a; do
  case "$a" in -r) r=1 ;; -*) ;; *)
    f="$SVM/p/${a##*/}"; [ -f "$f" ] || exit 1
    gone=${a##*/}; [ -n "$r" ] && gone=$(head -1 "$f" | tr ' ' '\n' | grep '^d[0-9]')
    for u in $gone; do rm -f "$SVM/p/$u"; done ;;
  esac
done
exit 0
)";
// vgexport -p -m FILE -s SET: writes the set's map into FILE.
const char* const kVgexport = R"(#!/bin/sh
echo "vgexport $*" >> "$SVM/calls.log"
printf 'map of %s\nline two\n' "$5" > "$3"
)";
const char* const kVgdisplay = R"(#!/bin/sh
echo "vgdisplay $*" >> "$SVM/calls.log"
[ -f "$SVM/vg/$2" ] && cat "$SVM/vg/$2"
exit 0
)";
// zdb -l DEV prints the label kept for DEV's last component; none, and it fails.
const char* const kZdb = R"(#!/bin/sh
echo "zdb $*" >> "$SVM/calls.log"
f="$SVM/zdb/${2##*/}"
[ -f "$f" ] || exit 1
printf -- '--------------------------------------------\nLABEL 0\n--------------------------------------------\n'
printf '    version: 29\n    name: %s\n    state: 0\n    pool_guid: 77\n' "'$(cat "$f")'"
)";
// zpool status POOL prints the devices kept for an imported pool.
const char* const kZpool = R"(#!/bin/sh
echo "zpool $*" >> "$SVM/calls.log"
[ "$1" = status ] && [ -f "$SVM/zpool/$2" ] || exit 1
printf '  pool: %s\n state: ONLINE\nconfig:\n\n\tNAME        STATE\n\t%s  ONLINE\n' "$2" "$2"
while read -r d; do printf '\t  %s  ONLINE\n' "$d"; done < "$SVM/zpool/$2"
printf '\nerrors: No known data errors\n'
)";
// ls of the metadevice folder lists the stand-in's units; anything else is the real ls.
const char* const kLs = R"(#!/bin/sh
case "$1" in /dev/md/dsk|/dev/md/dsk/) [ -f "$SVM/units" ] && cat "$SVM/units"; exit 0 ;; esac
exec /bin/ls "$@"
)";

class Svm : public ::testing::Test {
protected:
    TmpDataDir tmp_;
    TempDir svm_;
    Runner runner_;
    TestDm dm_;
    std::string savedPath_;
    LVMMgr& mgr_ = LVMMgr::instance();

    void SetUp() override {
        setVdsManager(&dm_);
        const std::string bin = svm_.file("bin");
        for (const char* d : {"bin", "p", "long", "sets", "vg", "zdb", "zpool"})
            std::filesystem::create_directories(svm_.file(d));
        const std::map<std::string, const char*> tools = {
            {"metastat", kMetastat}, {"metaset", kMetaset},   {"metaclear", kMetaclear}, {"devfsadm", kLogOnly},
            {"vgreduce", kLogOnly},  {"vgremove", kLogOnly},  {"vgexport", kVgexport}, {"vgdisplay", kVgdisplay},
            {"ls", kLs},             {"zdb", kZdb},           {"zpool", kZpool}};
        for (const auto& t : tools) {
            const std::string path = svm_.write("bin/" + t.first, t.second);
            ::chmod(path.c_str(), 0755);
        }
        savedPath_ = ::getenv("PATH");
        ::setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
        ::setenv("SVM", svm_.path().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        ::unsetenv("SVM");
        ::unsetenv("EXIT");
        setVdsManager(nullptr);
    }

    // A unit and its "metastat -p" lines (the unit's own line first, then its sub-units).
    void unit(const std::string& name, const std::string& pLines) {
        svm_.write("p/" + name, pLines);
        units_ += name + "\n";
        svm_.write("units", units_);
    }
    void longForm(const std::string& setAndName, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(svm_.file("long/" + setAndName)).parent_path());
        svm_.write("long/" + setAndName, text);
    }
    void diskSet(const std::string& name, int number, const std::vector<std::string>& drives) {
        std::string text = "Set name = " + name + ", Set number = " + std::to_string(number) +
                           "\n\nHost                Owner\n  simhost          Yes\n\nDrive    Dbase\n\n";
        for (const std::string& d : drives) text += d + "   Yes\n";
        svm_.write("sets/" + name, text);
    }
    std::string calls() const { return TempDir::read(svm_.file("calls.log")); }
    void clearCalls() const { std::filesystem::remove(svm_.file("calls.log")); }

    static LunDesc lun(const std::string& id) {
        LunDesc l;
        l.lunUuid = id;
        l.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
        return l;
    }

private:
    std::string units_;
};

TEST_F(Svm, DiskSetOfAMetadevicePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/md/dsk/d10", ""},
        {"/dev/md/rdsk/d10", "rdsk/d10"},
        {"/dev/md/set1/dsk/d10", "set1"},
        {"/dev/md/set1/rdsk/d10", "set1/rdsk/d10"},
    };
    for (const auto& c : cases) {
        std::string set = "previous";
        EXPECT_EQ(0, mgr_.fetchLvVg(c.first, set));
        EXPECT_EQ(c.second, set) << c.first;
    }
    EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(Svm, MetadevicesOfADiskMatchWholeSliceNames) {
    unit("d10", "d10 -m d11 d12 1\nd11 1 1 c1t1d0s0\nd12 1 1 c1t2d0s0\n");
    unit("d11", "d11 1 1 c1t1d0s0\n");
    unit("d12", "d12 1 1 c1t2d0s0\n");
    unit("d20", "d20 1 1 /dev/dsk/c1t1d10s4\n");
    unit("d30", "d30 2 1 c1t3d0s0 1 c1t1d1s3\n");
    struct Case {
        const char* pv;
        std::vector<std::string> devs;
        int rc;
    };
    const Case cases[] = {
        {"c1t1d0s0", {"/dev/md/dsk/d10", "/dev/md/dsk/d11"}, 0},
        {"/dev/rdsk/c1t1d0s2", {"/dev/md/dsk/d10", "/dev/md/dsk/d11"}, 0},
        {"c1t2d0s0", {"/dev/md/dsk/d10", "/dev/md/dsk/d12"}, 0},
        {"/dev/dsk/c1t1d10s0", {"/dev/md/dsk/d20"}, 0},
        // c1t1d1 is a prefix of c1t1d10 and of no unit's whole slice word but d30's.
        {"/dev/dsk/c1t1d1s0", {"/dev/md/dsk/d30"}, 0},
        {"c1t9d0s0", {}, LVMMgr::INVALID_PV},
    };
    for (const Case& c : cases) {
        std::vector<std::string> devs;
        EXPECT_EQ(c.rc, mgr_.fetchPvDevs(c.pv, devs)) << c.pv;
        EXPECT_EQ(c.devs, devs) << c.pv;
    }
    // A path without a slice, or a disk that is not letters and digits, runs nothing.
    runner_.commands.clear();
    for (const char* bad : {"c1t0d0", "/dev/dsk/c1t0d0", "c1.t0s0", "c1t0d0 s0", "/dev/dsk/$(x)s0", "s0"}) {
        std::vector<std::string> devs;
        EXPECT_EQ(LVMMgr::INVALID_PV, mgr_.fetchPvDevs(bad, devs)) << bad;
        EXPECT_TRUE(devs.empty());
    }
    EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(Svm, CountThenListQueriesWithNothingToList) {
    std::vector<std::string> list;
    std::string set;
    bool found = false;
    struct Case {
        const char* name;
        std::function<int()> call;
        int rc;
    };
    const Case cases[] = {
        {"fetchVolList", [&] { return mgr_.fetchVolList(list); }, LVMMgr::VOL_LIST_FAILED},
        {"fetchVgList", [&] { return mgr_.fetchVgList(list); }, 0},
        {"fetchVolumePvList", [&] { return mgr_.fetchVolumePvList("/dev/md/dsk/d10", list); }, LVMMgr::PV_LIST_FAILED},
        {"fetchVgPvList", [&] { return mgr_.fetchVgPvList("set1", list); }, LVMMgr::PV_LIST_FAILED},
        {"findPvInDiskSet", [&] { return mgr_.findPvInDiskSet("set1", "c1t1d0s0", found); }, LVMMgr::CLAIM_PV_FAILED},
        {"fetchPvDevs", [&] { return mgr_.fetchPvDevs("c1t1d0s0", list); }, LVMMgr::INVALID_PV},
        {"fetchPvVg", [&] { return mgr_.fetchPvVg("c1t1d0s0", set); }, LVMMgr::PV_VG_FAILED},
    };
    for (const Case& c : cases) {
        runner_.commands.clear();
        EXPECT_EQ(c.rc, c.call()) << c.name;
        EXPECT_EQ(1u, runner_.commands.size()) << c.name << ": the list command is not run";
    }
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(found);
    EXPECT_EQ("", set);

    // A command that cannot be started gives the query's own code.
    runner_.unstartable.insert("metaset  2>/dev/null | grep 'Set name' | awk '{print $4}' | cut -d , -f 1 | wc -l");
    EXPECT_EQ(LVMMgr::VG_LIST_FAILED, mgr_.fetchVgList(list));
    runner_.unstartable.insert("ls /dev/md/dsk/ 2> /dev/null | wc -l");
    EXPECT_EQ(LVMMgr::VOL_LIST_FAILED, mgr_.fetchVolList(list));
}

TEST_F(Svm, SetsDrivesAndUnits) {
    diskSet("set1", 1, {"c2t0d0", "c2t1d0"});
    diskSet("set2", 2, {"c3t0d0"});
    unit("d10", "d10 1 1 c1t0d0s0\n");
    longForm("d10", "d10: Concat/Stripe\n    Size: 2097152 blocks (1.0 GB)\n    Stripe 0:\n"
                    "Device Relocation Information:\nDevice   Reloc  Device ID\nc1t0d0   Yes    id1,sd@n6d0c\n"
                    "c1t5d0   Yes    id1,sd@n6d0d\n");
    longForm("set1/d20", "set1/d20: Soft Partition\n    Size: 4096 blocks (2.0 MB)\n");

    std::vector<std::string> list;
    EXPECT_EQ(0, mgr_.fetchVgList(list));
    EXPECT_EQ((std::vector<std::string>{"set1", "set2"}), list);
    list.clear();
    EXPECT_EQ(0, mgr_.fetchVgPvList("set1", list));
    EXPECT_EQ((std::vector<std::string>{"c2t0d0", "c2t1d0"}), list);
    list.clear();
    EXPECT_EQ(0, mgr_.fetchVolList(list));
    EXPECT_EQ((std::vector<std::string>{"/dev/md/dsk/d10"}), list);
    list.clear();
    EXPECT_EQ(0, mgr_.fetchVolumePvList("/dev/md/dsk/d10", list));
    EXPECT_EQ((std::vector<std::string>{"c1t0d0", "c1t5d0"}), list);

    std::string set;
    EXPECT_EQ(0, mgr_.fetchPvVg("c2t1d0s0", set));
    EXPECT_EQ("set1", set);
    set.clear();
    EXPECT_EQ(0, mgr_.fetchPvVg("c3t0d0s2", set));
    EXPECT_EQ("set2", set);
    set.clear();
    EXPECT_EQ(LVMMgr::PV_VG_FAILED, mgr_.fetchPvVg("c9t0d0s0", set));
    EXPECT_EQ("", set);
    // A name without a slice cannot be compared with the drives.
    bool found = false;
    EXPECT_EQ(LVMMgr::CLAIM_PV_FAILED, mgr_.findPvInDiskSet("set1", "c2t0d0", found));
    EXPECT_FALSE(found);

    std::string size;
    EXPECT_EQ(0, mgr_.fetchLvSize("/dev/md/dsk/d10", size));
    EXPECT_EQ("2097152", size);
    EXPECT_EQ(0, mgr_.fetchLvSize("/dev/md/set1/dsk/d20", size));
    EXPECT_EQ("4096", size);
    EXPECT_EQ(LVMMgr::LV_DETAILS_FAILED, mgr_.fetchLvSize("/dev/md/dsk/d99", size));
    EXPECT_EQ("4096", size);
    EXPECT_NE(std::string::npos, calls().find("metastat -a /dev/md/dsk/d10\n"));
    EXPECT_NE(std::string::npos, calls().find("metastat -s set1 /dev/md/set1/dsk/d20\n"));

    std::string sp = "none";
    EXPECT_EQ(0, mgr_.fetchLvSoftPartition("/dev/md/dsk/d10", sp));
    EXPECT_EQ("none", sp);
    longForm("d21", "d21: Soft Partition\n");
    EXPECT_EQ(0, mgr_.fetchLvSoftPartition("/dev/md/dsk/d21", sp));
    EXPECT_EQ("d21", sp);
}

TEST_F(Svm, NamesReachTheToolsAsOneWord) {
    std::vector<std::string> list;
    mgr_.fetchVgPvList("a b;touch x", list);
    std::string size;
    mgr_.fetchLvSize("/dev/md/a b/dsk/d1$(touch y)", size);
    EXPECT_NE(std::string::npos, calls().find("metaset -s a b;touch x\n"));
    EXPECT_NE(std::string::npos, calls().find("metastat -s a b /dev/md/a b/dsk/d1$(touch y)\n"));
    EXPECT_FALSE(std::filesystem::exists("x"));
    EXPECT_FALSE(std::filesystem::exists("y"));
}

TEST_F(Svm, ProviderClaimsAllButPlainDisks) {
    LVMProvider p;
    const std::pair<const char*, bool> cases[] = {
        {"/dev/dsk/c1t0d0s0", false},     {"/dev/rdsk/c1t0d0s0", false}, {"/dev/disk/disk3", false},
        {"/dev/rdisk/disk3", false},      {"/dev/md/dsk/d10", true},     {"/dev/md/set1/dsk/d10", true},
        {"/dev/zvol/dsk/pool/vol", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, p.claimDevice(c.first)) << c.first;
    EXPECT_TRUE(p.multiDiskVolumeSupported());
}

TEST_F(Svm, DeactivationClearsTheUnitsOfEachDiskOnce) {
    unit("d10", "d10 -m d11 d12 1\nd11 1 1 c1t1d1s0\nd12 1 1 c1t2d0s0\n");
    unit("d11", "d11 1 1 c1t1d1s0\n");
    unit("d20", "d20 1 1 c1t1d10s0\n");
    unit("d30", "d30 -m d31 d32 1\nd31 1 1 c1t1d1s1\nd32 1 1 c1t7d0s0\n");
    dm_.lunDevices["L1"] = {"/dev/dsk/c1t1d1s0", "/dev/dsk/c1t1d1s1", "/dev/dsk/c1t1d1s2"};
    dm_.lunDevices["L2"] = {"/dev/dsk/c1t7d0s0"};
    LVMProvider p;
    EXPECT_EQ(0, p.deactivateVolumes({lun("L1"), lun("L2")}, false, false, false));
    const std::string log = calls();
    EXPECT_NE(std::string::npos, log.find("metaclear -r d11\n")) << log;
    EXPECT_NE(std::string::npos, log.find("metaclear -r d30\n")) << "both sides on the LUNs\n" << log;
    EXPECT_EQ(std::string::npos, log.find("metaclear -r d10")) << "one side on c1t2d0, the host's\n" << log;
    EXPECT_EQ(std::string::npos, log.find("metaclear -r d20")) << "c1t1d10 is another disk";
    EXPECT_EQ(std::string::npos, log.find("devfsadm"));
    // One listing per disk, not per slice: the ls of units runs once for L1 and once for L2.
    size_t listings = 0;
    for (const std::string& c : runner_.commands) listings += c.rfind("ls /dev/md/dsk/ 2> /dev/null|", 0) == 0;
    EXPECT_EQ(2u, listings);

    clearCalls();
    EXPECT_EQ(0, p.deactivateVolumes({lun("L2")}, true, false, false));
    EXPECT_EQ(0u, calls().rfind("devfsadm -Cv\n", 0)) << "stale links go first";

    unit("d11", "d11 1 1 c1t1d1s0\n");
    runner_.unstartable.insert("metaclear -r 'd11' 2>/dev/null");
    EXPECT_EQ(LVMProvider::REMOVE_DEVICES_FAILED, p.deactivateVolumes({lun("L1")}, false, false, false));
    dm_.blockDevicesResult = 5391;
    EXPECT_EQ(5391, p.deactivateVolumes({lun("L1")}, false, false, false));
}

// The file systems to unmount before LUNs go: a metadevice also built on a disk outside
// the LUNs (a host mirror with one side on a LUN) keeps its mount.
TEST_F(Svm, MountpointsOfLunsLeaveMetadevicesAlsoBuiltElsewhere) {
    unit("d50", "d50 -m d51 d52 1\nd51 1 1 c0t0d0s0\nd52 1 1 c1t1d1s0\n");
    unit("d60", "d60 1 1 c1t1d1s1\n");
    unit("d70", "d70 1 2 c1t1d1s3 c1t7d0s0\n");
    unit("d80", "d80 1 2 c1t1d1s4 c9t0d0s0\n");
    // The appliance's other LUN, not removed now, goes with this one.
    unit("d90", "d90 1 2 c1t1d1s5 c5t0d0s0\n");
    dm_.ids["/dev/rdsk/c5t0d0s0"] = "6D0C4E20000000000000000000000C05";
    dm_.ids["/dev/rdsk/c9t0d0s0"] = "600A0B80000000000000000000000B01";
    dm_.mounts = {{"/dev/md/dsk/d50", "/prod"}, {"/dev/md/dsk/d60", "/kdr/mnt/a"},
                  {"/dev/md/dsk/d70", "/kdr/mnt/b"}, {"/dev/md/dsk/d80", "/prod2"}, {"/dev/md/dsk/d90", "/kdr/mnt/c"}};
    dm_.lunDevices["L1"] = {"/dev/dsk/c1t1d1s0", "/dev/dsk/c1t1d1s1"};
    dm_.lunDevices["L2"] = {"/dev/dsk/c1t7d0s0"};
    std::vector<LunDesc> luns = {lun("L1"), lun("L2")};
    std::vector<std::string> mps, devs;
    EXPECT_EQ(0, dm_.findLunMountpoints(luns, mps, devs));
    std::sort(mps.begin(), mps.end());
    mps.erase(std::unique(mps.begin(), mps.end()), mps.end());
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/a", "/kdr/mnt/b", "/kdr/mnt/c"}), mps);

    // A disk of a set that also holds a host drive: only the units wholly on the LUNs.
    diskSet("set1", 1, {"c2t0d0", "c0t0d0"});
    unit("d10", "d10 1 1 c2t0d0s0\n");
    unit("d11", "d11 -m d12 d13 1\nd12 1 1 c2t0d0s1\nd13 1 1 c0t0d0s0\n");
    dm_.table = svm_.write("mnttab", "/dev/md/set1/dsk/d10\t/img\tufs\trw\t0\n"
                                     "/dev/md/set1/dsk/d11\t/prod\tufs\trw\t0\n");
    dm_.lunDevices["L3"] = {"/dev/dsk/c2t0d0s0"};
    std::vector<LunDesc> inSet = {lun("L3")};
    mps.clear();
    EXPECT_EQ(0, dm_.findLunMountpoints(inSet, mps, devs));
    EXPECT_EQ((std::vector<std::string>{"/img"}), mps);
}

// A host mirror whose other side lies on a disk that is not named cXtYdZ (a multipath
// pseudo disk, a cluster device) is the host's as much as one with a side on c0t0d0: the
// removal of the LUN under its first side neither unmounts nor clears it.
TEST_F(Svm, AUnitAlsoOnADiskOfAnotherNamingStaysTheHosts) {
    unit("d10", "");
    unit("d11", "d11 1 1 c1t1d1s0\n");
    dm_.lunDevices["L1"] = {"/dev/dsk/c1t1d1s0"};
    const std::vector<LunDesc> luns = {lun("L1")};
    for (const char* other : {"/dev/dsk/emcpower0a", "emcpower0a", "/dev/did/rdsk/d4s0", "/dev/did/dsk/d4s0"}) {
        svm_.write("p/d10", std::string("d10 -m d11 d12 1\nd11 1 1 c1t1d1s0\nd12 1 1 ") + other + "\n");
        dm_.mounts = {{"/dev/md/dsk/d10", "/prod"}};
        std::vector<LunDesc> asked = luns;
        std::vector<std::string> mps, devs;
        EXPECT_EQ(OsdepVdsManager::NO_LUN_MOUNTPOINT, dm_.findLunMountpoints(asked, mps, devs)) << other;
        EXPECT_TRUE(mps.empty()) << other << ": " << (mps.empty() ? "" : mps.front());
        clearCalls();
        LVMProvider p;
        EXPECT_EQ(0, p.deactivateVolumes(luns, false, false, false)) << other;
        EXPECT_EQ(std::string::npos, calls().find("metaclear -r d10")) << other << "\n" << calls();
    }
    // The LUN's own unit still goes, and one wholly on the LUN under its path form too.
    svm_.write("p/d10", "d10 1 1 /dev/dsk/c1t1d1s3\n");
    svm_.write("p/d11", "d11 1 1 c1t1d1s0\n");
    clearCalls();
    LVMProvider p;
    EXPECT_EQ(0, p.deactivateVolumes(luns, false, false, false));
    EXPECT_NE(std::string::npos, calls().find("metaclear -r d10\n")) << calls();
    EXPECT_NE(std::string::npos, calls().find("metaclear -r d11\n")) << calls();
}

TEST_F(Svm, ConfigFilesOfANamedSet) {
    LVMProvider p;
    std::multimap<std::string, FILE*> files;
    EXPECT_EQ(0, p.getVolumeConfigFiles("/dev/md/dsk/d10", files));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(runner_.commands.empty());

    EXPECT_EQ(0, p.getVolumeConfigFiles("/dev/md/set1/dsk/d10", files));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("set1", files.begin()->first);
    char buf[64] = {};
    std::string text;
    while (std::fgets(buf, sizeof buf, files.begin()->second)) text += buf;
    std::fclose(files.begin()->second);
    EXPECT_EQ("map of set1\nline two\n", text);
    // The map file was written into a private folder of the job's folder and is gone.
    const std::string log = calls();
    const std::string prefix = "vgexport -p -m " + tmp_.path() + "/vgmap.";
    ASSERT_EQ(0u, log.rfind(prefix, 0)) << log;
    EXPECT_NE(std::string::npos, log.find("/set1_d10.map -s set1\n"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));

    // Without the export tool there is no map file to open.
    std::filesystem::remove(svm_.file("bin/vgexport"));
    files.clear();
    EXPECT_EQ(LVMProvider::CONFIG_OPEN_FAILED, p.getVolumeConfigFiles("/dev/md/set1/dsk/d10", files));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(Svm, MountpointsOfTheSetOfADisk) {
    diskSet("set1", 1, {"c2t0d0"});
    svm_.write("vg/set1", "   LV Name   /dev/md/set1/dsk/d10\n   LV Name   /dev/md/set1/dsk/d11\n");
    dm_.mounts["/dev/md/set1/dsk/d11"] = "/data";
    LVMProvider p;
    std::vector<std::string> mps;
    EXPECT_EQ(0, p.findMountpoints("c2t0d0s0", mps));
    EXPECT_EQ((std::vector<std::string>{"/data"}), mps);
    EXPECT_EQ(LVMMgr::PV_VG_FAILED, p.findMountpoints("c9t0d0s0", mps));
}

// A LUN whose label names a pool: that pool's file systems go with the LUN only while the
// pool is imported with it. A label copied from the host's own pool, or one whose pool
// cannot be listed just then, leaves the host's file systems mounted.
TEST_F(Svm, MountpointsOfThePoolOfALunOnlyWhenImportedWithIt) {
    svm_.write("zdb/c1t1d1s0", "tank");
    dm_.table = svm_.write("mnttab", "tank\t/tank\tzfs\trw\t0\ntank/home\t/export/home\tzfs\trw\t0\n");
    dm_.mounts = {{"tank", "/tank"}, {"tank/home", "/export/home"}};
    dm_.lunDevices["L1"] = {"/dev/dsk/c1t1d1s0"};
    const std::string listing = "zpool status 'tank' 2>/dev/null | awk 'NR>1' | sed -n '/NAME/,$p' | grep -v 'NAME' "
                                "| grep -v 'errors' | awk '{print $1}' | grep -v '^mirror' | grep -v '^raidz' "
                                "| grep -v '^log' | grep -v '^cache' | grep -v '^spare' | sort | uniq";
    struct Case {
        const char* members;  // the pool's devices as zpool lists them; null: the listing cannot start
        std::vector<std::string> unmounted;
    };
    const Case cases[] = {
        {"c1t1d1s0\n", {"/export/home", "/tank"}},
        {"c1t1d1\n", {"/export/home", "/tank"}},
        {"c0t0d0s0\n", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        runner_.unstartable.clear();
        if (c.members != nullptr)
            svm_.write("zpool/tank", c.members);
        else
            runner_.unstartable.insert(listing);
        std::vector<LunDesc> luns = {lun("L1")};
        std::vector<std::string> mps, devs;
        const int rc = dm_.findLunMountpoints(luns, mps, devs);
        EXPECT_EQ(c.unmounted.empty() ? OsdepVdsManager::NO_LUN_MOUNTPOINT : 0, rc) << (c.members ? c.members : "-");
        std::sort(mps.begin(), mps.end());
        EXPECT_EQ(c.unmounted, mps) << (c.members ? c.members : "-");
        // The export of the LUN's pools picks the same way.
        clearCalls();
        EXPECT_EQ(0, dm_.exportPools(lun("L1")));
        EXPECT_EQ(!c.unmounted.empty(), calls().find("zpool export tank\n") != std::string::npos)
            << (c.members ? c.members : "-") << calls();
    }
    // The listing was refused, not merely empty.
    EXPECT_NE(std::find(runner_.commands.begin(), runner_.commands.end(), listing), runner_.commands.end());
}

TEST_F(Svm, RemovingADiskFromAGroup) {
    LVMProvider p;
    EXPECT_EQ(0, p.removeVGPV("c1t0d0", "vg1"));
    EXPECT_EQ("vgreduce vg1 c1t0d0\n", calls());
    clearCalls();
    ::setenv("EXIT", "1", 1);
    EXPECT_EQ(0, p.removeVGPV("c1t0d0", "vg1"));
    EXPECT_EQ("vgreduce vg1 c1t0d0\nvgremove vg1\n", calls());
    runner_.unstartable.insert("vgreduce 'vg1' 'c1t0d0' 2>&1");
    EXPECT_EQ(LVMProvider::VG_DESTROY_FAILED, p.removeVGPV("c1t0d0", "vg1"));

    std::string name = "x";
    EXPECT_EQ(LVMProvider::INVALID_SCSI_DEVICE, p.fetchLvname(tmp_.path(), name));
    EXPECT_EQ("x", name);
}

// An SVM provider whose metadevices show the extents a test gives them, and whose set
// discovery can make one appear.
class ExtentLvm : public LVMProvider {
public:
    std::map<std::string, std::vector<LunExtent>> extents;
    std::vector<std::pair<std::vector<std::string>, std::string>> discovered;  // disks, set
    std::map<std::string, std::vector<LunExtent>> appearOnDiscovery;
    int discoveryResult = 0;
    int findVMDiskExtents(const std::string& dev, std::vector<std::string>&, std::vector<LunExtent>& out,
                          std::vector<LunDesc>&) override {
        const auto it = extents.find(dev);
        if (it != extents.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return 0;
    }
    int discoverVolumeManager(std::vector<std::string> disks, std::string vgName, FILE* file) override {
        EXPECT_NE(nullptr, file);
        discovered.emplace_back(disks, vgName);
        for (const auto& e : appearOnDiscovery) extents[e.first] = e.second;
        return discoveryResult;
    }
};

const char* const kL1 = "6D0C4E2000000000000000000000CA01";
const char* const kL2 = "6D0C4E2000000000000000000000CA02";

// The metadata of a set1 volume on the LUNs L1 and L2 (1 GiB each from 64 KiB).
std::string svmImage(const std::string& volName = "/dev/md/set1/dsk/d10", const std::string& vgName = "set1") {
    return "<?xml version=\"1.0\"?><logicalVolume isLVM=\"true\" lvmType=\"nativeLVM\" vgName=\"" + vgName +
           "\" volName=\"" + volName + "\" mountPoint=\"/data\">"
           "<hostObject uniqueId=\"" + std::string(kL1) + "\" volumeStartOffset=\"65536\" volumeLength=\"1073741824\"/>"
           "<hostObject uniqueId=\"" + std::string(kL2) + "\" volumeStartOffset=\"65536\" volumeLength=\"1073741824\"/>"
           "</logicalVolume>";
}

std::vector<LunExtent> svmExtents() {
    return {LunExtent(kL2, 65536, 1073741824), LunExtent(kL1, 65536, 1073741824)};
}

std::string attrOf(const std::string& xml, const std::string& name) {
    XmlCommand doc;
    XmlCommand::deserialize(doc, xml);
    return doc.optValue(name, "<absent>");
}

TEST_F(Svm, MetadataOfAMetadevice) {
    runner_.blockDevices = {"/dev/md/set1/dsk/d10", "/dev/md/dsk/d20"};
    LVMProvider p;
    struct Case {
        const char* vol;
        const char* set;
    };
    for (const Case& c : {Case{"/dev/md/set1/dsk/d10", "set1"}, Case{"/dev/md/dsk/d20", ""}}) {
        std::string catalog = "<logicalVolume mountPoint=\"/data\" fsType=\"ufs\"/>";
        ASSERT_EQ(0, p.getVolMetadata(c.vol, {}, catalog)) << c.vol;
        EXPECT_EQ(0u, catalog.rfind("<?xml", 0)) << catalog;
        EXPECT_EQ("true", attrOf(catalog, "isLVM"));
        EXPECT_EQ("nativeLVM", attrOf(catalog, "lvmType"));
        EXPECT_EQ(*c.set ? c.set : "<absent>", attrOf(catalog, "vgName")) << "an empty set is not written";
        EXPECT_EQ(c.vol, attrOf(catalog, "volName"));
        EXPECT_EQ("/data", attrOf(catalog, "mountPoint")) << "the device manager's attributes stay";
    }
    std::string fresh;
    ASSERT_EQ(0, p.getVolMetadata("/dev/md/set1/dsk/d10", {}, fresh));
    EXPECT_EQ("logicalVolume", [&] { XmlCommand d; XmlCommand::deserialize(d, fresh); return d.name; }());

    // Not a block device: 5387 and the text as it was.
    std::string catalog = "<logicalVolume/>";
    EXPECT_EQ(LVMProvider::INVALID_SCSI_DEVICE, p.getVolMetadata("/dev/md/set1/dsk/d99", {}, catalog));
    EXPECT_EQ("<logicalVolume/>", catalog);
}

TEST_F(Svm, ActivationFromMetadataRefusesOtherDocuments) {
    LVMProvider p;
    const std::pair<const char*, int> cases[] = {
        {"not xml", LVMProvider::NOT_XML},
        {"<volume isLVM=\"true\"/>", LVMProvider::XML_CONTENT_MISSING},
        {"<logicalVolume/>", LVMProvider::XML_CONTENT_MISSING},
        {"<logicalVolume isLVM=\"false\"/>", LVMProvider::XML_CONTENT_MISSING},
    };
    for (const auto& c : cases) {
        std::string metadata = c.first;
        std::string voluuid = "before";
        bool avoid = false;
        EXPECT_EQ(c.second, p.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {})) << c.first;
        EXPECT_EQ(c.first, metadata);
        EXPECT_EQ("before", voluuid);
    }
    EXPECT_TRUE(runner_.commands.empty());
    EXPECT_TRUE(dm_.scan.scans.empty());
    std::string voluuid;
    EXPECT_EQ(LVMProvider::NOT_XML, p.discoverVolume("not xml", voluuid));
    EXPECT_EQ(LVMProvider::XML_CONTENT_MISSING, p.discoverVolume("<volume/>", voluuid));
    // A host object without its extent is refused before any set is listed.
    EXPECT_EQ(5189, p.discoverVolume("<logicalVolume><hostObject uniqueId=\"x\"/></logicalVolume>", voluuid));
}

TEST_F(Svm, VisibleVolumeFoundByItsExtentsInTheSets) {
    diskSet("set1", 1, {"c2t0d0"});
    diskSet("set2", 2, {"c3t0d0"});
    svm_.write("vg/set1", "   LV Name   /dev/md/set1/dsk/d10\n   LV Name   /dev/md/set1/dsk/d11\n");
    svm_.write("vg/set2", "   LV Name   /dev/md/set2/dsk/d10\n");
    ExtentLvm p;
    p.extents["/dev/md/set1/dsk/d10"] = {LunExtent(kL1, 0, 4096)};
    p.extents["/dev/md/set1/dsk/d11"] = svmExtents();  // another name
    p.extents["/dev/md/set2/dsk/d10"] = svmExtents();

    // Recorded in an old set: found under its name in set2, no LUN scanned.
    std::string metadata = svmImage("/dev/md/old/dsk/d10", "old");
    std::string voluuid;
    bool avoid = false;
    ASSERT_EQ(0, p.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}));
    EXPECT_EQ("/dev/md/set2/dsk/d10", voluuid);
    EXPECT_EQ("/dev/md/set2/dsk/d10", attrOf(metadata, "volName"));
    EXPECT_EQ("old", attrOf(metadata, "vgName"));
    EXPECT_EQ("/data", attrOf(metadata, "mountPoint"));
    EXPECT_TRUE(dm_.scan.scans.empty());
    EXPECT_TRUE(p.discovered.empty());

    // Nothing matches: 0 and voluuid untouched.
    voluuid = "kept";
    EXPECT_EQ(0, p.findVolumeWithLunExtents({LunExtent(kL2, 0, 1)}, "/dev/md/x/dsk/d10", voluuid));
    EXPECT_EQ("kept", voluuid);
}

TEST_F(Svm, ActivationAfterTheLunScan) {
    diskSet("set1", 1, {"c5t1d0", "c5t2d0"});
    svm_.write("vg/set1", "   LV Name   /dev/md/set1/dsk/d10\n");
    dm_.scan.lunPaths = {{kL1, "/dev/dsk/c5t1d0s0"}, {kL2, "/dev/dsk/c5t2d0s0"}};
    ExtentLvm p;
    FILE* map = std::tmpfile();
    ASSERT_NE(nullptr, map);
    const std::map<std::string, FILE*> files = {{"set1", map}};
    bool avoid = false;
    std::string voluuid;

    // No configuration file for the set (the local set has none): -1 after the scan.
    std::string metadata = svmImage();
    EXPECT_EQ(LVMProvider::NO_CONFIG_FILE, p.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}));
    ASSERT_EQ(1u, dm_.scan.scans.size());
    ASSERT_EQ(2u, dm_.scan.scans[0].size());
    EXPECT_EQ(kL1, dm_.scan.scans[0][0].lunDesc_.lunUuid) << "document order";
    EXPECT_EQ(kL2, dm_.scan.scans[0][1].lunDesc_.lunUuid);
    EXPECT_TRUE(avoid);
    metadata = svmImage("/dev/md/dsk/d10", "");
    EXPECT_EQ(LVMProvider::NO_CONFIG_FILE, p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));

    // The set's file, but nothing shows the extents afterwards: 5061, the text as it was.
    metadata = svmImage();
    EXPECT_EQ(LVMProvider::NO_LOGICAL_VOLUMES,
              p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));
    EXPECT_EQ(svmImage(), metadata);
    ASSERT_EQ(1u, p.discovered.size());
    EXPECT_EQ((std::vector<std::string>{"c5t1d0s0", "c5t2d0s0"}), p.discovered[0].first);
    EXPECT_EQ("set1", p.discovered[0].second);

    // A discovery that fails is returned as it is.
    p.discoveryResult = 5359;
    EXPECT_EQ(5359, p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));
    p.discoveryResult = 0;

    // The set's discovery brings the volume up: its path goes into the metadata.
    p.appearOnDiscovery["/dev/md/set1/dsk/d10"] = svmExtents();
    ASSERT_EQ(0, p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));
    EXPECT_EQ("/dev/md/set1/dsk/d10", voluuid);
    EXPECT_EQ("/dev/md/set1/dsk/d10", attrOf(metadata, "volName"));

    // A failed scan or a host object that does not parse stops before the discovery.
    p.discovered.clear();
    p.extents.clear();
    dm_.scan.result = 5377;
    metadata = svmImage();
    EXPECT_EQ(5377, p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));
    dm_.scan.result = 0;
    const size_t scans = dm_.scan.scans.size();
    metadata = "<logicalVolume isLVM=\"true\" vgName=\"set1\"><hostObject uniqueId=\"" + std::string(kL1) +
               "\" volumeStartOffset=\"0\" volumeLength=\"1\"/><hostObject uniqueId=\"" + std::string(kL2) +
               "\"/></logicalVolume>";
    EXPECT_EQ(5189, p.scanVolumeAndUpdateMetadata(metadata, voluuid, files, avoid, {}, {}, "", {}));
    EXPECT_EQ(scans, dm_.scan.scans.size());
    EXPECT_TRUE(p.discovered.empty());
    std::fclose(map);
}

}  // namespace
