// The ZFS provider, the pool queries and provider selection against a small model of
// pools in disk labels: every zpool, zdb and format command line is checked, and the
// commands' own filters run on the model's output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/src/JobSession.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/ZVolProvider.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/ZfsToolStub.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/ZpoolLabel.h"

using namespace unix_test;

namespace {

const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);

const char* const kUuid = "vol:1/a";  // sanitized: vol1a
const std::string kStaging = "kdrvgvol1a";
const std::string kUniq = "1700000000000";

// The words of a command line, quotes removed.
std::vector<std::string> words(const std::string& cmd) {
    std::vector<std::string> out;
    std::string w;
    bool in = false;
    bool any = false;
    for (char c : cmd) {
        if (c == '\'') {
            in = !in;
            any = true;
        } else if (c == ' ' && !in) {
            if (any || !w.empty()) out.push_back(w);
            w.clear();
            any = false;
        } else {
            w += c;
        }
    }
    if (any || !w.empty()) out.push_back(w);
    return out;
}

bool begins(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Pools kept in the labels of disks; imported ones with a state and their devices.
struct PoolModel {
    struct Label {
        std::string pool;
        uint64_t guid = 0;
    };
    struct Pool {
        std::string state = "ONLINE";
        uint64_t guid = 0;
        std::vector<std::string> devs;  // as zpool lists them: c2t1d0s0
    };
    std::map<std::string, std::string> luns;  // disk (c2t1d0) to LUN id
    std::map<std::string, Label> labels;      // disk to its label
    std::map<std::string, Pool> imported;
    std::set<std::string> failingExports;
    std::vector<std::set<std::string>> importSearched;  // the disks each import's -d folder held
    uint64_t nextGuid = 9000;

    static std::string disk(const std::string& path) {
        return osdep_text::diskOfSlice(osdep_text::baseName(path));
    }
    static bool sliceZero(const std::string& path) {
        const std::string b = osdep_text::baseName(path);
        return b.size() > 2 && b.compare(b.size() - 2, 2, "s0") == 0;
    }
    void make(const std::string& name, const std::vector<std::string>& disks, const std::string& state = "ONLINE") {
        Pool p;
        p.state = state;
        p.guid = nextGuid++;
        for (const std::string& d : disks) {
            p.devs.push_back(d + "s0");
            labels[d] = {name, p.guid};
        }
        imported[name] = p;
    }
    std::string label(const Label& l) const {
        return "------------------------------------\nLABEL 0\n------------------------------------\n"
               "    version: 29\n    name: '" + l.pool + "'\n    state: 0\n    txg: 4\n    pool_guid: " +
               std::to_string(l.guid) + "\n    hostid: 7\n    hostname: 'h1'\n    top_guid: 11\n    guid: 12\n"
               "    vdev_children: 1\n    vdev_tree:\n        type: 'disk'\n        guid: 13\n"
               "        metaslab_array: 30\n        metaslab_shift: 24\n        ashift: 9\n        asize: 100\n"
               "        is_log: 0\n------------------------------------\nLABEL 1\n";
    }
    bool answer(const std::string& cmd, std::string& out, int& status) {
        const std::vector<std::string> w = words(cmd.substr(0, cmd.find(" |")));
        if (w.empty()) return false;
        status = 0;
        if (w[0] == "zpool" && w.size() > 1 && w[1] == "status") {
            const bool named = w.size() > 2 && w[2] != "2>/dev/null" && w[2] != "-D";
            for (const auto& p : imported) {
                if (named && p.first != w[2]) continue;
                // As the real tool, every pool's config follows, its own name on the first row.
                out += "  pool: " + p.first + "\n state: " + p.second.state + "\n";
                out += "config:\n\n\tNAME        STATE\n\t" + p.first + "  " + p.second.state + "\n";
                for (const std::string& d : p.second.devs) out += "\t  " + d + "  ONLINE\n";
                out += "\nerrors: No known data errors\n";
            }
            if (named && out.empty()) status = 1;
            return true;
        }
        if (w[0] == "zpool" && w[1] == "list" && cmd.find("-o name") != std::string::npos) {
            for (const auto& p : imported) out += p.first + "\n";
            return true;
        }
        if (w[0] == "zdb") {
            if (!luns.count(disk(w[2]))) return false;
            const auto it = labels.find(disk(w[2]));
            if (it == labels.end() || !sliceZero(w[2])) {
                status = 1;
                return true;
            }
            out = label(it->second);
            return true;
        }
        if (w[0] == "zpool" && w[1] == "import") {
            // -d names a folder: only the devices in it are searched (their disks seen
            // through the links' names), /dev/dsk without it.
            std::set<std::string> searched;
            bool all = true;
            for (size_t i = 2; i + 1 < w.size(); ++i) {
                if (w[i] != "-d") continue;
                const std::string& dir = w[i + 1];
                if (dir == "/dev/dsk" || dir == "/dev/rdsk" || dir == "/dev/rdsk/") continue;  // every disk
                all = false;
                DIR* d = ::opendir(dir.c_str());
                if (d == nullptr) {
                    out = "cannot open '" + dir + "': Not a directory\n";
                    status = 1;
                    return true;
                }
                while (const dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.') searched.insert(disk(e->d_name));
                ::closedir(d);
                importSearched.push_back(searched);
            }
            const std::string guid = w[w.size() - 3];
            const std::string name = w[w.size() - 2];
            Pool p;
            p.guid = std::stoull(guid);
            for (auto& l : labels)
                if (l.second.guid == p.guid && (all || searched.count(l.first))) {
                    p.devs.push_back(l.first + "s0");
                    l.second.pool = name;
                }
            if (p.devs.empty() || imported.count(name)) {
                status = 1;
                return true;
            }
            imported[name] = p;
            return true;
        }
        if (w[0] == "zpool" && w[1] == "export") {
            if (failingExports.count(w[2]) || !imported.erase(w[2])) status = 1;
            return true;
        }
        if (w[0] == "zpool" && (w[1] == "create" || w[1] == "add")) {
            const bool create = w[1] == "create";
            const std::string name = w[create ? 5 : 3];
            if (create) {
                std::vector<std::string> ds;
                for (size_t i = 6; i + 1 < w.size(); ++i) ds.push_back(disk(w[i]));
                make(name, ds);
            } else {
                Pool& p = imported.at(name);
                for (size_t i = 4; i + 1 < w.size(); ++i) {
                    p.devs.push_back(disk(w[i]) + "s0");
                    labels[disk(w[i])] = {name, p.guid};
                }
            }
            return true;
        }
        if (w[0] == "zpool" && w[1] == "clear") {
            if (imported.count(w[2])) imported[w[2]].state = "ONLINE";
            return true;
        }
        if (w[0] == "zfs" && w[1] == "-?") return true;
        if (w[0] == "format" || w[0] == "echo" || w[0] == "rmdir" || w[0] == "fmadm") return true;
        return false;
    }
};

class ModelZfs : public Zfs {
public:
    std::string table = "/nonexistent/mnttab";

protected:
    std::string mountTable() const override { return table; }
};

class ModelLvm : public LVMMgr {
public:
    std::string table = "/nonexistent/mnttab";

protected:
    std::string mountTable() const override { return table; }
};

// The device manager: LUN ids of the model's disks, canned mounts, a recorded scan.
class ModelDm : public OsdepVdsManager {
public:
    explicit ModelDm(PoolModel& model) : model_(model) {}
    // Nothing of the host's own is mounted.
    std::unique_ptr<FSMntEnt> mountTable() override { return std::unique_ptr<FSMntEnt>(new FSMntEnt("/dev/null")); }
    std::map<std::string, std::string> mounts;  // device to mount point
    std::vector<std::string> unmounted;
    std::vector<std::vector<ScanMap>> scans;

    int findDevMountpoint(const std::string& dev, std::string& mp) override {
        auto it = mounts.find(dev);
        if (it == mounts.end()) return NO_MOUNTPOINT;
        mp = it->second;
        return 0;
    }
    int unmountMntpt(const std::string& mntpt, bool, bool) override {
        unmounted.push_back(mntpt);
        return mntpt == "/busy" ? 5386 : 0;
    }
    int releaseMountPoint(std::string, bool, std::string, std::string) override { return 0; }
    int umountFS(const std::string& mntpt, bool) override {
        unmounted.push_back(mntpt);
        return 0;
    }
    int fetchScsiLunUuid(const std::string& devname, std::string& uuid) override {
        auto it = model_.luns.find(PoolModel::disk(devname));
        if (it == model_.luns.end()) return SCSI_OPEN_FAILED;
        uuid = it->second;
        return 0;
    }
    int scanLuns(std::vector<ScanMap>& maps, bool& avoidRescan, const std::vector<SanPortDetails>&,
                 const std::vector<SanPortDetails>&, bool, bool, int) override {
        scans.push_back(maps);
        avoidRescan = true;
        return findLunDevices(maps);
    }
    // Slice 0 of the disk that reports the map's LUN.
    int findLunDevices(std::vector<ScanMap>& maps) override {
        for (ScanMap& m : maps) {
            m.device_.clear();
            for (const auto& l : model_.luns)
                if (l.second == m.lunDesc_.lunUuid) m.device_ = "/dev/dsk/" + l.first + "s0";
            if (m.device_.empty()) return SCSI_DEVICE_NOT_FOUND;
        }
        return 0;
    }
    // Slice 0 of an EFI label on every disk.
    int findScsiDiskExtents(const std::string& device, std::vector<LunExtent>& extents) override {
        std::string id;
        const int rc = fetchScsiLunUuid(device, id);
        if (rc == 0) extents.emplace_back(id, 131072, 1073741824);
        return rc;
    }
    int findLunExtents(const std::string&, std::vector<LunExtent>& extents, std::vector<LunDesc>&, bool) override {
        extents.emplace_back("6D0C4E2000000000000000000000AA01", 131072, 1073741824);
        return 0;
    }
    int getVolumeDetailsFromMetadata(const std::string& xml, VolumeDetails& details) override {
        XmlCommand doc;
        XmlCommand::deserialize(doc, xml);
        if (doc.name.empty()) return 5001;
        details.setLvm(doc.optValue("isLVM", "false") == "true");
        details.setVgName(doc.optValue("vgName", ""));
        details.setVgUuid(doc.optValue("vgUuid", ""));
        details.setSourceXml(xml);
        return 0;
    }

private:
    PoolModel& model_;
};

class ZVolFixture : public ::testing::Test {
protected:
    ZVolFixture() : dm_(model_), previous_(&vdsManager()) {
        Zfs::install(&zfs_);
        Zpool::install(&zpool_);
        LVMMgr::install(&lvm_);
        setVdsManager(&dm_);
        stub_.dynamic = [this](const std::string& cmd, std::string& out, int& status) {
            return model_.answer(cmd, out, status);
        };
        model_.luns = {{"c2t1d0", "6D0C4E2000000000000000000000AA01"},
                       {"c2t2d0", "6D0C4E2000000000000000000000AA02"},
                       {"c2t3d0", "6D0C4E2000000000000000000000AA03"}};
    }
    ~ZVolFixture() override {
        setVdsManager(previous_);
        LVMMgr::install(nullptr);
        Zpool::install(nullptr);
        Zfs::install(nullptr);
    }
    static StagingVolumeDetails svd(const std::vector<std::string>& disks, bool expandable = true,
                                    const std::set<size_t>& preformatted = {}) {
        StagingVolumeDetails v;
        v.setUuid(kUuid);
        v.setExpandable(expandable);
        for (size_t i = 0; i < disks.size(); ++i) {
            StagingDiskDetails d;
            d.setDiskName(disks[i]);
            if (preformatted.count(i)) d.setDiskState(StagingDiskDetails::PREFORMATTED);
            v.getStagingDisks().push_back(d);
        }
        return v;
    }
    // The pool commands that change something, in order.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const std::string& c : stub_.commands)
            for (const char* p : {"zpool create", "zpool add", "zpool import", "zpool export", "zpool clear",
                                  "format -L", "fmadm repaired"})
                if (begins(c, p)) out.push_back(linksNamed(c));
        return out;
    }
    // The imports run, their private folder of links under the temporary-data folder as LINKS.
    std::vector<std::string> imports() const {
        std::vector<std::string> out;
        for (const std::string& c : stub_.ran("zpool import")) out.push_back(linksNamed(c));
        return out;
    }
    std::string linksNamed(std::string c) const {
        const std::string folder = "'" + tmp_.path() + "/zpoolimport.";
        const size_t at = c.find(folder);
        if (at != std::string::npos) c.replace(at, c.find('\'', at + folder.size()) + 1 - at, "LINKS");
        return c;
    }
    struct Outcome {
        int rc;
        std::string vol;
        bool makeFs;
        bool extendFs;
    };
    Outcome fetch(const StagingVolumeDetails& v) {
        Outcome o{0, "", true, true};
        bool whole = true;
        o.rc = provider_.fetchStagingVolume(v, o.vol, o.makeFs, o.extendFs, whole, true);
        EXPECT_FALSE(whole);
        return o;
    }

    TmpDataDir tmp_;
    ToolStub stub_;
    PoolModel model_;
    ModelZfs zfs_;
    Zpool zpool_;
    ModelLvm lvm_;
    ModelDm dm_;
    VdsManager* previous_;
    ZVolProvider provider_;
};

}  // namespace

// --- staging pools

namespace {
// An appliance LUN by the last two digits of its id.
LunDesc appLun(const char* last) {
    LunDesc l;
    l.lunUuid = std::string("6D0C4E2000000000000000000000AA") + last;
    return l;
}
}  // namespace

TEST_F(ZVolFixture, FirstBackupMakesThePool) {
    const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s2", "/dev/dsk/c2t2d0s2"}));
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ(kStaging, o.vol);
    EXPECT_FALSE(o.makeFs);
    EXPECT_FALSE(o.extendFs);
    const std::vector<std::string> expected = {
        "format -L efi -d 'c2t1d0' >/dev/null 2>&1 ",
        "format -L efi -d 'c2t2d0' >/dev/null 2>&1 ",
        "zpool create -f -o failmode=continue '" + kStaging + "' '/dev/dsk/c2t1d0s0' '/dev/dsk/c2t2d0s0' 2>&1",
    };
    EXPECT_EQ(expected, changes());
    EXPECT_EQ(1u, model_.imported.count(kStaging));
}

TEST_F(ZVolFixture, NoDiskOfANewPoolIsLabelledWhileTheHostUsesOne) {
    // c2t2d0 holds a swap area of the host, or whether it does cannot be told.
    const std::string swap = "swap -l 2>/dev/null";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"swap area", [&] { stub_.tool(swap, "swapfile             dev  swaplo blocks   free\n"
                                             "/dev/dsk/c2t2d0s1   32,17      8  205624  192720\n"); }},
        {"swap areas unknown", [&] { stub_.unstartable = {swap}; }},
    };
    for (const auto& c : cases) {
        stub_.commands.clear();
        stub_.tools.clear();
        stub_.unstartable.clear();
        c.second();
        const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s2", "/dev/dsk/c2t2d0s2"}));
        EXPECT_EQ(5049, o.rc) << c.first;
        EXPECT_EQ(std::vector<std::string>{}, changes()) << c.first;
        EXPECT_EQ(0u, model_.imported.count(kStaging)) << c.first;
    }
}

TEST_F(ZVolFixture, NextBackupImportsAndGrowsThePool) {
    // The last backup left the pool exported on two LUNs.
    auto exported = [this] {
        const auto luns = model_.luns;
        model_ = PoolModel();
        model_.luns = luns;
        model_.make(kStaging, {"c2t1d0", "c2t2d0"});
        model_.imported.clear();
        stub_.commands.clear();
    };
    for (bool expandable : {true, false}) {
        exported();
        const std::string guid = std::to_string(model_.labels["c2t1d0"].guid);
        const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s0", "/dev/dsk/c2t2d0s0", "/dev/dsk/c2t3d0s2"}, expandable));
        EXPECT_EQ(0, o.rc) << expandable;
        EXPECT_EQ(kStaging, o.vol);
        EXPECT_EQ(!expandable, o.makeFs);
        EXPECT_EQ(expandable, o.extendFs);
        const std::vector<std::string> expected = {
            "zpool import -f -d LINKS '" + guid + "' '" + kStaging + "' 2>&1",
            "format -L efi -d 'c2t3d0' >/dev/null 2>&1 ",
            "zpool add -f '" + kStaging + "' '/dev/dsk/c2t3d0s0' 2>&1",
        };
        EXPECT_EQ(expected, changes()) << expandable;
        EXPECT_EQ((std::set<std::string>{"c2t1d0", "c2t2d0", "c2t3d0"}), model_.importSearched.back());
        EXPECT_EQ((std::vector<std::string>{"c2t1d0s0", "c2t2d0s0", "c2t3d0s0"}), model_.imported[kStaging].devs);
    }
    // Every LUN already in the pool: reused as it is.
    exported();
    const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s0", "/dev/dsk/c2t2d0s0"}));
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ(kStaging, o.vol);
    EXPECT_FALSE(o.makeFs);
    EXPECT_FALSE(o.extendFs);
    EXPECT_TRUE(stub_.ran("zpool add").empty());
    EXPECT_TRUE(stub_.ran("format").empty());
}

TEST_F(ZVolFixture, PreformattedLunsWithoutAPoolAreRefused) {
    struct Case {
        std::vector<std::string> disks;
        std::set<size_t> preformatted;
        int rc;
        bool created;
    };
    const std::vector<Case> cases = {
        {{"/dev/dsk/c2t1d0s2"}, {0}, 5215, false},
        {{"/dev/dsk/c2t1d0s2", "/dev/dsk/c2t2d0s2"}, {0, 1}, 5215, false},
        {{"/dev/dsk/c2t1d0s2", "/dev/dsk/c2t2d0s2"}, {1}, 0, true},
        {{}, {}, 5216, false},
    };
    for (const Case& c : cases) {
        model_.imported.clear();
        model_.labels.clear();
        stub_.commands.clear();
        const Outcome o = fetch(svd(c.disks, true, c.preformatted));
        EXPECT_EQ(c.rc, o.rc) << c.disks.size() << " " << c.preformatted.size();
        EXPECT_EQ(c.created, !stub_.ran("zpool create").empty());
        EXPECT_EQ(c.created, !stub_.ran("format").empty());
    }
}

// A pool label that named the staging pool at the search but cannot be read again when the
// pool is to be imported (zdb could not be started): LUNs the appliance marks
// PREFORMATTED keep their pool and the step fails; unformatted ones get a new pool as any
// LUNs whose pool cannot be found do.
TEST_F(ZVolFixture, ALabelThatCannotBeReadAgainKeepsPreformattedLuns) {
    struct Case {
        std::set<size_t> preformatted;
        int rc;
        bool created;
    };
    for (const Case& c : {Case{{0}, 5215, false}, Case{{}, 0, true}}) {
        model_ = PoolModel();
        model_.luns = {{"c2t1d0", "6D0C4E2000000000000000000000AA01"}};
        model_.make(kStaging, {"c2t1d0"});
        model_.imported.clear();
        stub_.commands.clear();
        stub_.unstartable = {"zdb -l '/dev/dsk/c2t1d0s0'"};
        const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s0"}, true, c.preformatted));
        stub_.unstartable.clear();
        EXPECT_EQ(c.rc, o.rc) << c.preformatted.size();
        EXPECT_EQ(c.created, !stub_.ran("zpool create").empty()) << c.preformatted.size();
        EXPECT_EQ(c.created, !stub_.ran("format").empty()) << c.preformatted.size();
    }
}

TEST_F(ZVolFixture, FoundPoolsAndTheNamesTheyComeBackUnder) {
    struct Case {
        const char* name;
        std::string label;          // the pool named on the LUNs (exported)
        const char* samePoolState;  // an imported pool of that name on other disks, "" for none
        std::string importedAs;
        bool repaired;  // the same-named pool was cleared and exported
    };
    const std::vector<Case> cases = {
        {"own name free", "kdrvg17", "", "kdrvg17", false},
        {"foreign label", "backup1", "", kStaging + "_" + kUniq, false},
        {"healthy same name", "kdrvg17", "ONLINE", kStaging + "_" + kUniq, false},
        {"degraded staging pool exported first", "kdrvg17", "DEGRADED", "kdrvg17", true},
        {"degraded foreign pool untouched", "tank", "DEGRADED", kStaging + "_" + kUniq, false},
    };
    for (const Case& c : cases) {
        model_ = PoolModel();
        model_.luns = {{"c2t1d0", "L1"}, {"c2t2d0", "L2"}, {"c2t3d0", "L3"}};
        model_.make(c.label, {"c2t1d0"});
        model_.imported.clear();
        if (*c.samePoolState) model_.make(c.label, {"c2t3d0"}, c.samePoolState);
        model_.labels["c2t1d0"].guid = 4242;  // the found pool keeps its own guid
        stub_.commands.clear();
        const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s0"}));
        EXPECT_EQ(0, o.rc) << c.name;
        EXPECT_EQ(c.importedAs, o.vol) << c.name;
        EXPECT_EQ("zpool import -f -d LINKS '4242' '" + c.importedAs + "' 2>&1", imports().back()) << c.name;
        EXPECT_EQ(c.repaired, !stub_.ran("zpool clear").empty()) << c.name;
        EXPECT_EQ(c.repaired ? std::vector<std::string>{"zpool export '" + c.label + "' 2>&1"}
                             : std::vector<std::string>{},
                  stub_.ran("zpool export"))
            << c.name;
        EXPECT_TRUE(stub_.ran("zpool create").empty()) << c.name;
    }
}

TEST_F(ZVolFixture, AnImageLunOfTheStagingPoolsGuidIsNeverImported) {
    // A mapped image of the last backup: a newer copy of the staging LUN, its pool's GUID
    // and all. The next backup brings the pool up from its own staging LUN only.
    model_.make(kStaging, {"c2t1d0"});
    model_.imported.clear();
    model_.labels["c2t3d0"] = model_.labels["c2t1d0"];
    const Outcome o = fetch(svd({"/dev/dsk/c2t1d0s0"}));
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ(kStaging, o.vol);
    EXPECT_EQ((std::vector<std::string>{"c2t1d0s0"}), model_.imported[kStaging].devs);
    EXPECT_EQ(1u, imports().size());
    // The folder of links is gone with the import.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        EXPECT_NE(0u, e.path().filename().string().find("zpoolimport.")) << e.path();
}

TEST_F(ZVolFixture, StaleMountOfTheFoundPool) {
    model_.make(kStaging, {"c2t1d0"});
    dm_.mounts[kStaging] = "/busy";
    EXPECT_EQ(5217, fetch(svd({"/dev/dsk/c2t1d0s0"})).rc);
    dm_.mounts[kStaging] = "/kdr/mnt/old";
    EXPECT_EQ(0, fetch(svd({"/dev/dsk/c2t1d0s0"})).rc);
    EXPECT_EQ((std::vector<std::string>{"/busy", "/kdr/mnt/old"}), dm_.unmounted);
}

TEST_F(ZVolFixture, SameDeviceByLunId) {
    bool same = false;
    EXPECT_EQ(0, provider_.isSameDevice("c2t1d0s0", "/dev/dsk/c2t1d0s2", same));
    EXPECT_TRUE(same);
    EXPECT_EQ(0, provider_.isSameDevice("c2t1d0s0", "c2t2d0s0", same));
    EXPECT_FALSE(same);
    EXPECT_EQ(5327, provider_.isSameDevice("c2t1d0s0", "c9t9d0s0", same));
    std::string slice;
    provider_.getPvSliceName("/dev/rdsk/c2t5d0", slice);
    EXPECT_EQ("/dev/rdsk/c2t5d0s0", slice);
    provider_.getPvSliceName("/dev/rdsk/c2t5d0s3", slice);
    EXPECT_EQ("/dev/rdsk/c2t5d0s3", slice);
}

// --- metadata and activation

TEST_F(ZVolFixture, MetadataOfATwoLunPool) {
    model_.make("p7", {"c2t1d0", "c2t2d0"});
    const std::vector<DiskMapDetails> diskmap = {{"comp1", "0", "6D0C4E2000000000000000000000AA01"},
                                                 {"comp2", "1", "6D0C4E2000000000000000000000AA02"}};
    std::string catalog = "<logicalVolume mountPoint=\"/mnt/a\" fsType=\"ufs\"/>";
    ASSERT_EQ(0, provider_.getVolMetadata("p7/fs", diskmap, catalog));
    XmlCommand lv;
    XmlCommand::deserialize(lv, catalog);
    EXPECT_EQ("true", lv.optValue("isLVM", ""));
    EXPECT_EQ("zfs", lv.optValue("lvmType", ""));
    EXPECT_EQ("p7", lv.optValue("vgName", ""));
    EXPECT_EQ("p7/fs", lv.optValue("volName", ""));
    EXPECT_EQ("zfs", lv.optValue("fsType", ""));
    EXPECT_EQ("/mnt/a", lv.optValue("mountPoint", ""));
    EXPECT_EQ(std::to_string(model_.imported["p7"].guid), lv.optValue("vgUuid", ""));
    std::vector<std::string> order;
    for (XmlCommand* ho = lv.children; ho != nullptr; ho = ho->next) {
        order.push_back(ho->optValue("pvName", "") + "=" + ho->optValue("uniqueId", "") + "/" +
                        ho->optValue("index", "") + "@" + ho->optValue("volumeStartOffset", "") + "+" +
                        ho->optValue("volumeLength", "") + " " + ho->optValue("poolName", ""));
    }
    EXPECT_EQ((std::vector<std::string>{"c2t2d0s0=comp2/1@131072+1073741824 p7",
                                        "c2t1d0s0=comp1/0@131072+1073741824 p7"}),
              order);

    // The pool's GUID comes from a label that names the pool: with the first disk's label
    // unreadable it is the second disk's, and with none readable the metadata is refused
    // rather than sent with a GUID of 0 that no import can find.
    for (const bool both : {false, true}) {
        const auto labels = model_.labels;
        model_.labels.erase("c2t1d0");
        if (both) model_.labels.erase("c2t2d0");
        std::string meta = "<logicalVolume mountPoint=\"/mnt/a\" fsType=\"ufs\"/>";
        const int rc = provider_.getVolMetadata("p7/fs", diskmap, meta);
        model_.labels = labels;
        if (both) {
            EXPECT_NE(0, rc);
            continue;
        }
        ASSERT_EQ(0, rc);
        XmlCommand again;
        XmlCommand::deserialize(again, meta);
        EXPECT_EQ(std::to_string(model_.imported["p7"].guid), again.optValue("vgUuid", ""));
    }

    // A LUN missing from the disk map: 5328 and the catalogue as it was.
    const std::string before = catalog;
    EXPECT_EQ(5328, provider_.getVolMetadata("p7/fs", {diskmap[0]}, catalog));
    EXPECT_EQ(before, catalog);

    // The appliance may spell the disk map's ids with lower-case digits: the same LUNs.
    const std::vector<DiskMapDetails> lower = {{"comp1", "0", "6d0c4e2000000000000000000000aa01"},
                                               {"comp2", "1", "6d0c4e2000000000000000000000aa02"}};
    std::string again = "<logicalVolume mountPoint=\"/mnt/a\" fsType=\"ufs\"/>";
    ASSERT_EQ(0, provider_.getVolMetadata("p7/fs", lower, again));
    EXPECT_EQ(before, again);

    // Not ZFS: only written back.
    std::string empty;
    EXPECT_EQ(0, provider_.getVolMetadata("/dev/dsk/c2t3d0s0", diskmap, empty));
    XmlCommand plain;
    XmlCommand::deserialize(plain, empty);
    EXPECT_EQ("logicalVolume", plain.name);
    EXPECT_TRUE(plain.attributes.empty());
}

TEST_F(ZVolFixture, ActivationFromMetadata) {
    model_.make("p7", {"c2t1d0", "c2t2d0"});
    std::string image;
    ASSERT_EQ(0, provider_.getVolMetadata("p7/fs/a", {}, image));
    const std::string guid = std::to_string(model_.imported["p7"].guid);

    // The pool is imported already (as p7): nothing scanned or imported.
    std::string metadata = image;
    std::string voluuid;
    bool avoid = false;
    ASSERT_EQ(0, provider_.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}));
    EXPECT_EQ("p7/fs/a", voluuid);
    EXPECT_TRUE(dm_.scans.empty());
    EXPECT_TRUE(stub_.ran("zpool import").empty());

    // A cloned image: its LUNs carry an exported copy; it comes up under a new name, from
    // its own LUNs, not from another image of the pool mapped beside it.
    model_.imported.clear();
    model_.labels["c2t3d0"] = model_.labels["c2t1d0"];
    metadata = image;
    stub_.commands.clear();
    ASSERT_EQ(0, provider_.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}));
    EXPECT_EQ("p7_" + kUniq + "/fs/a", voluuid);
    ASSERT_EQ(1u, dm_.scans.size());
    EXPECT_EQ(2u, dm_.scans[0].size());
    EXPECT_EQ((std::vector<std::string>{"zpool import -f -d LINKS '" + guid + "' 'p7_" + kUniq + "' 2>&1"}), imports());
    EXPECT_EQ((std::set<std::string>{"c2t1d0", "c2t2d0"}), model_.importSearched.back());
    XmlCommand lv;
    XmlCommand::deserialize(lv, metadata);
    EXPECT_EQ("p7_" + kUniq + "/fs/a", lv.optValue("volName", ""));
    EXPECT_EQ(1u, model_.imported.count("p7_" + kUniq));
    EXPECT_EQ((std::vector<std::string>{"c2t1d0s0", "c2t2d0s0"}), model_.imported["p7_" + kUniq].devs);

    // The mapped LUNs carry no such pool: the scan fails with the import's code and the
    // metadata keeps its volume name, instead of naming a pool that is not there.
    model_.imported.clear();
    model_.labels.clear();
    metadata = image;
    voluuid.clear();
    EXPECT_EQ(5441, provider_.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}));
    EXPECT_EQ("", voluuid);
    EXPECT_EQ(image, metadata);
    EXPECT_TRUE(model_.imported.empty());

    // Not ZFS metadata.
    for (const char* bad : {"<logicalVolume isLVM=\"false\"/>", "<logicalVolume/>", "<volume isLVM=\"true\"/>"}) {
        std::string m = bad;
        EXPECT_EQ(5189, provider_.scanVolumeAndUpdateMetadata(m, voluuid, {}, avoid, {}, {}, "", {})) << bad;
    }
    std::string junk = "not xml";
    EXPECT_EQ(5001, provider_.scanVolumeAndUpdateMetadata(junk, voluuid, {}, avoid, {}, {}, "", {}));
}

// A zvol's device path names its pool in the component after /dev/zvol/dsk/: found in
// an imported pool or imported anew, that component alone changes; a volume the pool
// does not have is not waited for, and a device that does not come up is not answered for.
TEST_F(ZVolFixture, AZvolComesBackUnderItsDevicePathInThePool) {
    model_.make("p7", {"c2t1d0", "c2t2d0"});
    std::string image;
    ASSERT_EQ(0, provider_.getVolMetadata("p7/fs/a", {}, image));
    const std::string from = "volName=\"p7/fs/a\"";
    ASSERT_NE(std::string::npos, image.find(from)) << image;
    struct Case {
        const char* what;
        const char* volName;
        bool imported;      // the pool is imported already, as p7
        bool volumeThere;   // the pool imported anew has the volume
        bool deviceComes;   // its device appears
        int rc;
        std::string device;  // the path it is named by, or waited for
        bool waits;
    };
    const std::string fresh = "p7_" + kUniq;
    const int none = ZVolProvider::NO_MATCHING_EXTENTS;
    const Case cases[] = {
        {"found, block", "/dev/zvol/dsk/p7/vol1", true, true, true, 0, "/dev/zvol/dsk/p7/vol1", false},
        {"found, raw, nested", "/dev/zvol/rdsk/p7/g/vol1", true, true, true, 0, "/dev/zvol/rdsk/p7/g/vol1", false},
        {"imported anew", "/dev/zvol/dsk/p7/vol1", false, true, true, 0, "/dev/zvol/dsk/" + fresh + "/vol1", true},
        {"imported anew, nested", "/dev/zvol/rdsk/p7/g/vol1", false, true, true, 0,
         "/dev/zvol/rdsk/" + fresh + "/g/vol1", true},
        {"imported anew, no such volume", "/dev/zvol/dsk/p7/vol1", false, false, false, none, "", false},
        {"imported anew, no device", "/dev/zvol/dsk/p7/vol1", false, true, false, none,
         "/dev/zvol/dsk/" + fresh + "/vol1", true},
    };
    const auto imported = model_.imported;
    const auto labels = model_.labels;
    for (const Case& c : cases) {
        model_.labels = labels;
        model_.imported = c.imported ? imported : decltype(imported){};
        stub_.tools.clear();
        if (c.volumeThere) {
            const std::string dataset = c.device.substr(c.device.find('/', std::strlen("/dev/zvol/")) + 1);
            stub_.tool("zfs get -H 'type' '" + dataset + "'", dataset + "\ttype\tvolume\t-");
        }
        stub_.statted.clear();
        stub_.devices = [&](const std::string& path) { return c.deviceComes && path == c.device; };
        const std::string named = c.rc == 0 ? c.device : "";
        std::string metadata = image;
        metadata.replace(metadata.find(from), from.size(), std::string("volName=\"") + c.volName + "\"");
        std::string voluuid;
        bool avoid = false;
        EXPECT_EQ(c.rc, provider_.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, "", {}))
            << c.what;
        EXPECT_EQ(named, voluuid) << c.what;
        XmlCommand lv;
        XmlCommand::deserialize(lv, metadata);
        EXPECT_EQ(c.rc == 0 ? c.device : std::string(c.volName), lv.optValue("volName", "")) << c.what;
        EXPECT_EQ(c.waits, !stub_.statted.empty()) << c.what;
        for (const std::string& p : stub_.statted) EXPECT_EQ(c.device, p) << c.what << ": waited for " << p;
    }
    stub_.devices = nullptr;
}

// --- export, import, deactivation

TEST_F(ZVolFixture, ExportsBeforeLunRemoval) {
    model_.make("a", {"c2t1d0"});
    model_.make("b", {"c2t2d0"}, "DEGRADED");
    model_.make("c", {"c2t3d0"});
    model_.failingExports = {"a"};
    const LunDesc l1 = appLun("01");
    const LunDesc l2 = appLun("02");
    EXPECT_EQ(0, provider_.deactivateVolumes({l1, l2}, true, false, false));
    EXPECT_TRUE(stub_.ran("zpool export").empty());
    EXPECT_EQ(5437, provider_.deactivateVolumes({l1, l2}, false, false, false));
    EXPECT_EQ((std::vector<std::string>{"zpool export 'a' 2>&1", "zpool export 'b' 2>&1"}), stub_.ran("zpool export"));
    EXPECT_EQ((std::vector<std::string>{"zpool clear 'b'"}), stub_.ran("zpool clear"));
    EXPECT_EQ(1u, model_.imported.count("c"));
}

// A pool that also lives on LUNs that stay is not the removal's to export: its other
// disks still carry it (a host pool with one disk on an appliance LUN). The removal is
// refused and the pool stays; with all of its LUNs it is exported.
TEST_F(ZVolFixture, APoolWithDisksBeyondTheRemovedLunsIsNotExported) {
    const LunDesc l1 = appLun("01");
    const LunDesc l2 = appLun("02");
    struct Case {
        const char* what;
        std::vector<LunDesc> luns;
        int rc;
        bool hostStays;
    };
    const Case cases[] = {
        {"one of its two LUNs", {l1}, 5437, true},
        {"both of its LUNs", {l1, l2}, 0, false},
    };
    for (const Case& c : cases) {
        model_.imported.clear();
        model_.make("host", {"c2t1d0", "c2t2d0"});
        model_.make("other", {"c2t3d0"});
        EXPECT_EQ(c.rc, provider_.deactivateVolumes(c.luns, false, false, false)) << c.what;
        EXPECT_EQ(c.hostStays, model_.imported.count("host") == 1) << c.what;
        EXPECT_EQ(1u, model_.imported.count("other")) << c.what;
    }
}

// A pool whose extents cannot all be read (a disk without a LUN id beside an appliance
// LUN) is no proof of a pool elsewhere: when one of its disks is a removed LUN the
// removal is refused and the pool stays.
TEST_F(ZVolFixture, APoolOnARemovedLunWhoseOtherDisksCannotBeReadIsNotLeftBehind) {
    const LunDesc l1 = appLun("01");
    const LunDesc l3 = appLun("03");
    struct Case {
        const char* what;
        std::vector<LunDesc> luns;
        int rc;
    };
    const Case cases[] = {
        {"one of its disks is removed", {l1}, 5437},
        {"none of its disks is removed", {l3}, 0},
    };
    for (const Case& c : cases) {
        model_.imported.clear();
        model_.make("host", {"c2t1d0", "c0t0d0"});
        EXPECT_EQ(c.rc, provider_.deactivateVolumes(c.luns, false, false, false)) << c.what;
        EXPECT_EQ(1u, model_.imported.count("host")) << c.what;
    }
}

TEST_F(ZVolFixture, ExportAndImportOfAVolume) {
    model_.make("p", {"c2t1d0"}, "DEGRADED");
    const std::string guid = std::to_string(model_.imported["p"].guid);
    dm_.mounts["p/fs"] = "/kdr/mnt/x";
    EXPECT_EQ(0, provider_.exportVolume("p/fs"));
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/x"}), dm_.unmounted);
    // Cleared before its datasets are unmounted, and again before the export.
    EXPECT_EQ((std::vector<std::string>{"zpool clear 'p'", "zpool clear 'p'"}), stub_.ran("zpool clear"));
    EXPECT_EQ(0u, model_.imported.count("p"));
    stub_.commands.clear();
    EXPECT_EQ(0, provider_.exportVolume("/dev/dsk/c2t1d0s0"));
    EXPECT_TRUE(stub_.ran("zpool").empty());

    // From the volume's own LUN: a clone of it on another disk carries the same GUID.
    model_.labels["c2t3d0"] = model_.labels["c2t1d0"];
    const std::string lun =
        "<hostObject uniqueId=\"6D0C4E2000000000000000000000AA01\" volumeStartOffset=\"0\" volumeLength=\"4096\"/>";
    EXPECT_EQ(0, provider_.importVolume("<logicalVolume isLVM=\"true\" vgName=\"p\" vgUuid=\"" + guid + "\">" + lun +
                                        "</logicalVolume>"));
    EXPECT_EQ((std::vector<std::string>{"zpool import -f -d LINKS '" + guid + "' 'p' 2>&1"}), imports());
    EXPECT_EQ((std::set<std::string>{"c2t1d0"}), model_.importSearched.back());
    EXPECT_EQ((std::vector<std::string>{"c2t1d0s0"}), model_.imported["p"].devs);
    EXPECT_EQ(1u, model_.imported.count("p"));
    // No LUN of its own to come from: nothing imported, and still 0.
    zpool_.exportPool("p");
    stub_.commands.clear();
    EXPECT_EQ(0, provider_.importVolume("<logicalVolume isLVM=\"true\" vgName=\"p\" vgUuid=\"" + guid + "\"/>"));
    EXPECT_TRUE(stub_.ran("zpool import").empty());
    EXPECT_EQ(0u, model_.imported.count("p"));
    EXPECT_EQ(5189, provider_.importVolume("<logicalVolume isLVM=\"true\"/>"));
    stub_.commands.clear();
    EXPECT_EQ(0, provider_.importVolume("<logicalVolume isLVM=\"false\"/>"));
    EXPECT_TRUE(stub_.commands.empty());
}

// A pool whose export fails is still imported on the volume's LUNs: the caller hears it,
// not a success, before it lets the appliance take the LUNs.
TEST_F(ZVolFixture, AFailedExportOfTheVolumesPoolIsReported) {
    struct Case {
        const char* what;
        const char* dev;
        bool imported, failing;
        int rc;
        bool stays;
    };
    const Case cases[] = {
        {"exported", "p/fs", true, false, 0, false},
        {"export fails", "p/fs", true, true, 5437, true},
        {"pool not imported", "p/fs", false, false, 0, false},
        {"not ZFS", "/dev/dsk/c2t1d0s0", true, true, 0, true},
    };
    for (const Case& c : cases) {
        model_.imported.clear();
        if (c.imported) model_.make("p", {"c2t1d0"});
        model_.failingExports.clear();
        if (c.failing) model_.failingExports.insert("p");
        EXPECT_EQ(c.rc, provider_.exportVolume(c.dev)) << c.what;
        EXPECT_EQ(c.stays, model_.imported.count("p") == 1) << c.what;
    }
}

// --- the pool queries and the properties file

// An image of a pool whose name holds a colon is exported before its LUNs go, as any
// other pool.
TEST_F(ZVolFixture, PoolWithAColonInItsNameIsExported) {
    for (const char* name : {"db:1_1700000000000", "p"}) {
        model_.make(name, {"c2t1d0"});
        dm_.mounts[std::string(name) + "/fs"] = "/kdr/mnt/x";
        EXPECT_EQ(0, provider_.exportVolume(std::string(name) + "/fs")) << name;
        EXPECT_EQ(0u, model_.imported.count(name)) << name;
    }
    model_.make("db:2_1700000000000", {"c2t1d0"});
    const LunDesc l1 = appLun("01");
    EXPECT_EQ(0, provider_.deactivateVolumes({l1}, false, false, false));
    EXPECT_EQ(0u, model_.imported.count("db:2_1700000000000"));
}

// zpool status shows a pool's name in its header and again on its config row: a name
// holding "pool:", "state:" or the column word NAME there is still one pool on its own
// disks, and the pools listed after it keep their names and states, so the one on a
// removed LUN is exported.
TEST_F(ZVolFixture, PoolNamesHoldingTheStatusWords) {
    const LunDesc l1 = appLun("01");
    for (const char* name : {"datapool:1", "mystate:2", "zpool:9", "HOSTNAME1"}) {
        model_.imported.clear();
        model_.make(name, {"c2t3d0"});
        model_.make("p", {"c2t1d0"}, "DEGRADED");
        std::vector<std::string> listed;
        EXPECT_EQ(0, zpool_.getZpoolList(listed)) << name;
        EXPECT_EQ((std::set<std::string>{name, "p"}), std::set<std::string>(listed.begin(), listed.end())) << name;
        EXPECT_EQ(2u, listed.size()) << name;
        std::map<std::string, std::string> states;
        EXPECT_EQ(0, zpool_.getZpoolList(states)) << name;
        EXPECT_EQ((std::map<std::string, std::string>{{name, "ONLINE"}, {"p", "DEGRADED"}}), states) << name;
        std::vector<std::string> lvmDevs, zpoolDevs;
        EXPECT_EQ(0, lvm_.fetchPoolPvList(name, lvmDevs)) << name;
        EXPECT_EQ((std::vector<std::string>{"c2t3d0s0"}), lvmDevs) << name;
        EXPECT_EQ(0, zpool_.fetchPoolPvList(name, zpoolDevs)) << name;
        EXPECT_EQ((std::vector<std::string>{"c2t3d0s0"}), zpoolDevs) << name;
        EXPECT_EQ(0, provider_.deactivateVolumes({l1}, false, false, false)) << name;
        EXPECT_EQ(0u, model_.imported.count("p")) << name;
        EXPECT_EQ(1u, model_.imported.count(name)) << name;
        // A staging pool given up after its copy is exported as well.
        model_.make("p", {"c2t1d0"});
        EXPECT_EQ(0, provider_.exportVolume("p")) << name;
        EXPECT_EQ(0u, model_.imported.count("p")) << name;
    }
}

TEST_F(ZVolFixture, StagingSizePolicy) {
    model_.make("p", {"c2t1d0"});
    struct Case {
        const char* name;
        const char* poolSize;
        const char* dedup;
        const char* compressratio;  // "" unreadable
        uint64_t record;            // 0: no properties file
        const char* answer;
    };
    const Case cases[] = {
        {"margin", "488.28125M", "off", "2.00x", 0, "2159936"},
        {"earlier record wins", "488.28125M", "off", "2.00x", 2500000, "2500000"},
        {"smaller record ignored", "488.28125M", "off", "2.00x", 1000, "2159936"},
        {"both ratios unreadable", "488.28125M", "on", "", 0, "1800000"},
        {"pool large enough", "1.5G", "off", "2.00x", 0, "3145728"},
        {"no letter", "512", "off", "1.00x", 0, "1079712"},
        {"petabyte pool", "1.5P", "off", "2.00x", 0, "3298534883328"},
    };
    StubJobSession session("Job_9");
    JobSession::Registration bound(&session);
    for (const Case& c : cases) {
        stub_.tool("zpool list -H -o size 'p'", std::string(c.poolSize) + "\n");
        stub_.tool("zfs get -H 'used' 'p/fs'", "p/fs\tused\t439.453125M\t-");
        stub_.tool("zfs get -H 'dedup' 'p/fs'", std::string("p/fs\tdedup\t") + c.dedup + "\tlocal");
        stub_.tool("zfs get -H 'compression' 'p/fs'", "p/fs\tcompression\ton\tlocal");
        stub_.tool("zfs get -H 'compressratio' 'p/fs'",
                   *c.compressratio ? std::string("p/fs\tcompressratio\t") + c.compressratio + "\t-" : "");
        stub_.tool("zpool status -D 'p'", "");
        stub_.tool("zpool get 'dedupratio' 'p'", "");
        const std::string props = tmp_.path() + "/Job_9/ZFS_p_fs_props";
        std::remove(props.c_str());
        if (c.record) tmp_.write("Job_9/ZFS_p_fs_props", "ZpoolName=p\nZFSUnCompressedSize=" + std::to_string(c.record) + "\n");
        std::string size;
        EXPECT_EQ(0, lvm_.fetchZfsLvSize("p/fs", size)) << c.name;
        EXPECT_EQ(c.answer, size) << c.name;
    }
    std::string size = "x";
    stub_.tool("zpool list -H -o size 'p'", "\n");
    EXPECT_EQ(5508, lvm_.fetchZfsLvSize("p/fs", size));
    EXPECT_EQ(5436, lvm_.fetchZfsLvSize("other/fs", size));
}

TEST_F(ZVolFixture, PoolQueriesAndLabels) {
    struct NameCase {
        const char* dev;
        int rc;
        const char* pool;
    };
    for (const NameCase& c : {NameCase{"kdrvg1/fs", 0, "kdrvg1"}, NameCase{"kdrvg1", 0, "kdrvg1"},
                              NameCase{"/dev/zvol/dsk/none/vol1", 5436, ""}, NameCase{"/dev/dsk/c1t0d0s0", 5436, ""},
                              NameCase{"", 5436, ""}}) {
        std::string pool = "x";
        EXPECT_EQ(c.rc, lvm_.fetchPoolName(c.dev, pool)) << c.dev;
        EXPECT_EQ(c.pool, pool) << c.dev;
    }
    struct PathCase {
        const char* name;
        int rc;
        const char* path;
    };
    for (const PathCase& c : {PathCase{"c1t0d0", 0, "/dev/dsk/c1t0d0s0"}, PathCase{"c1t0d0s3", 0, "/dev/dsk/c1t0d0s3"},
                              PathCase{"/dev/rdsk/c1t0d0", 0, "/dev/rdsk/c1t0d0"}, PathCase{"", 5445, "-"}}) {
        std::string path = "-";
        EXPECT_EQ(c.rc, lvm_.getZdbDevicePath(c.name, path)) << c.name;
        EXPECT_EQ(c.path, path) << c.name;
    }
    // This class's own label reading: name: value or name=value, is_log, no later copy.
    const std::string text =
        "--------\nLABEL 0\n--------\n    version: 29\n    name: 'kdrvg7'\n    pool_guid: 77\n    guid: 5\n"
        "    vdev_tree:\n        guid: 6\n        is_log: 1\n        asize: 1024\n--------\nLABEL 1\n"
        "    name: 'later'\n    asize: 2048\n";
    for (const std::string& out : {text, std::string("    name='kdrvg7'\n    pool_guid=77\n    guid=5\n    vdev_tree\n"
                                                     "        is_log=1\n        asize=2048\n")}) {
        stub_.tool("zdb -l '/dev/dsk/c5t0d0s0'", out);
        ZpoolLabel l;
        EXPECT_EQ(0, lvm_.getZdbZpoolLabel("c5t0d0", l));
        EXPECT_EQ("kdrvg7", l.getPoolName());
        EXPECT_EQ(77u, l.getPoolGuid());
        EXPECT_EQ(5u, l.getGuid());
        EXPECT_EQ(1u, l.getIslog());
        EXPECT_EQ(2048u, l.getAsize());  // later copies update only the vdev fields
    }
    stub_.tool("zdb -l '/dev/dsk/c5t0d0s0'", text, 2);
    ZpoolLabel l;
    EXPECT_EQ(5436, lvm_.getZdbZpoolLabel("c5t0d0", l));
    EXPECT_EQ("kdrvg7", l.getPoolName());

    // A disk of an imported pool, of an exported one, and of none.
    model_.make("p", {"c2t1d0"});
    model_.make("q", {"c2t2d0"});
    model_.imported.erase("q");
    for (const auto& c : std::vector<std::tuple<std::string, int, std::string>>{
             {"/dev/dsk/c2t1d0s0", 0, "p"}, {"/dev/dsk/c2t2d0s0", 5445, "q"}, {"/dev/dsk/c2t3d0s0", 5436, ""}}) {
        std::string pool;
        EXPECT_EQ(std::get<1>(c), lvm_.fetchDevPoolName(std::get<0>(c), pool)) << std::get<0>(c);
        EXPECT_EQ(std::get<2>(c), pool) << std::get<0>(c);
    }
    std::vector<std::string> devs;
    EXPECT_EQ(0, lvm_.fetchPoolPvList("p", devs));
    EXPECT_EQ((std::vector<std::string>{"c2t1d0s0"}), devs);
    EXPECT_TRUE(lvm_.isZfsPool("p/fs"));
    EXPECT_FALSE(lvm_.isZfsPool("q/fs"));
}

TEST_F(ZVolFixture, PropertiesFileWrittenAndHandedOut) {
    model_.make("kdrvg12", {"c2t1d0"});
    lvm_.table = tmp_.write("mnttab", "kdrvg12/fs\t/mnt/a\tzfs\trw\t0\n/dev/dsk/c1t0d0s0\t/u\tufs\trw\t0\n");
    stub_.tool("zfs get -H 'used' 'kdrvg12/fs'", "kdrvg12/fs\tused\t1.5G\t-");
    const std::string path = tmp_.path() + "/Job_3/ZFS_kdrvg12_fs_props";

    // Outside a job nothing is written.
    lvm_.createVolConfigFile("/mnt/a", 1048576);
    EXPECT_FALSE(std::ifstream(path).good());
    {
        StubJobSession session("Job_3");
        JobSession::Registration bound(&session);
        lvm_.createVolConfigFile("/u", 1048576);  // not ZFS
        lvm_.createVolConfigFile("/mnt/b", 1048576);  // not in the table
        EXPECT_FALSE(std::ifstream(path).good());
        lvm_.createVolConfigFile("/mnt/a", 1048576 + 100);
        EXPECT_EQ("ZpoolName=kdrvg12\nZFSName=kdrvg12/fs\nZFSUsedCapacity=3145728\nZFSUnCompressedSize=2048\n",
                  TempDir::read(path));
        std::multimap<std::string, FILE*> files;
        EXPECT_EQ(0, provider_.getVolumeConfigFiles("kdrvg12/fs", files));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("ZFS_kdrvg12_fs_props", files.begin()->first);
        char buf[32] = {};
        EXPECT_NE(nullptr, std::fgets(buf, sizeof buf, files.begin()->second));
        EXPECT_STREQ("ZpoolName=kdrvg12\n", buf);
        std::fclose(files.begin()->second);
        files.clear();
        EXPECT_EQ(0, provider_.getVolumeConfigFiles("pool/fs", files));
        EXPECT_TRUE(files.empty());

        // A link planted in the job's folder is neither followed nor written through.
        const std::string target = tmp_.write("target", "x");
        const std::string link = tmp_.path() + "/Job_3/ZFS_pool_gs_props";
        ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
        EXPECT_EQ(5313, provider_.getVolumeConfigFiles("pool/gs", files));
        uint64_t prev = 0;
        EXPECT_EQ(1, lvm_.getZfsUnCompressedValFromConfig("pool/gs", prev));
        EXPECT_EQ("x", TempDir::read(target));
    }
}

// --- provider selection

TEST_F(ZVolFixture, SelectionByDevice) {
    model_.make("p", {"c2t1d0"});
    struct Case {
        const char* dev;
        const char* type;
        bool asks;  // a pool command ran
    };
    const Case cases[] = {
        {"/dev/dsk/c1t0d0s0", "None", false}, {"/dev/rdsk/c0d1s2", "None", false}, {"c2t5000CCA0D0s0", "None", false},
        {"c", "None", true},                  {"cx1t0d0", "None", true},          {"p/fs", "Zvol", true},
        {"p", "Zvol", true},                  {"tank/fs", "None", true},
        // A dataset may be named like a disk: only its pool decides.
        {"p/c2tools", "Zvol", true},          {"p/c1data", "Zvol", true},         {"p/a/c0d1s2", "Zvol", true},
        {"tank/c1data", "None", true},
    };
    for (const Case& c : cases) {
        stub_.commands.clear();
        std::string type;
        EXPECT_EQ(0, provider_.discoverVmtype(c.dev, type)) << c.dev;
        EXPECT_EQ(c.type, type) << c.dev;
        EXPECT_EQ(c.asks, !stub_.ran("zpool").empty()) << c.dev;
        EXPECT_EQ(c.type, dm_.getVMProviderFromDevice(c.dev)->getVmType()) << c.dev;
    }
    EXPECT_TRUE(provider_.claimDevice("p/fs"));
    EXPECT_FALSE(provider_.claimDevice("/dev/dsk/c2t1d0s0"));

    // What a backup of such a file system records: the pool, so that a restore imports it.
    for (const char* fs : {"p/fs", "p/c1data"}) {
        FileSystemProp prop;
        prop.setDisplayName("zfs");
        std::string meta;
        ASSERT_EQ(0, dm_.getFsMetadata(fs, prop, "/p/x", {{"comp1", "0", "6D0C4E2000000000000000000000AA01"}}, meta))
            << fs;
        XmlCommand lv;
        XmlCommand::deserialize(lv, meta);
        EXPECT_EQ("true", lv.optValue("isLVM", "")) << fs;
        EXPECT_EQ("zfs", lv.optValue("lvmType", "")) << fs;
        EXPECT_EQ("p", lv.optValue("vgName", "")) << fs;
    }
}

TEST_F(ZVolFixture, SelectionByMetadata) {
    struct Case {
        const char* metadata;
        int rc;
        const char* type;
    };
    const Case cases[] = {
        {"<logicalVolume isLVM=\"true\"/>", 0, "LVM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"\"/>", 0, "LVM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"zfs\"/>", 0, "Zvol"},
        {"<logicalVolume isLVM=\"no\" lvmType=\"asm\"/>", 0, "ASM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"ZFS\"/>", 0, "None"},
        {"<logicalVolume lvmType=\"zfs\"/>", 5189, "None"},
        {"<logicalVolume isLVM=\"false\" lvmType=\"zfs\"/>", 5189, "None"},
        {"<hostObject isLVM=\"true\"/>", 5189, "None"},
        {"not xml", 5001, "None"},
    };
    for (const Case& c : cases) {
        std::string type = "x";
        EXPECT_EQ(c.rc, provider_.discoverVmtypeFromMetadata(c.metadata, type)) << c.metadata;
        EXPECT_EQ(c.type, type) << c.metadata;
    }
}

TEST_F(ZVolFixture, PlainSliceProvider) {
    DummyVMProvider dummy;
    std::string catalog;
    const std::vector<DiskMapDetails> diskmap = {{"comp1", "0", "6D0C4E2000000000000000000000AA01"}};
    ASSERT_EQ(0, dummy.getVolMetadata("/dev/dsk/c2t1d0s0", diskmap, catalog));
    XmlCommand lv;
    XmlCommand::deserialize(lv, catalog);
    EXPECT_EQ("logicalVolume", lv.name);
    EXPECT_EQ("false", lv.optValue("isLVM", ""));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", lv.optValue("volName", ""));
    EXPECT_EQ("6D0C4E2000000000000000000000AA01:131072:1073741824", lv.optValue("uniqueId", ""));
    ASSERT_NE(nullptr, lv.children);
    EXPECT_EQ("comp1", lv.children->optValue("uniqueId", ""));
    const std::string before = catalog;
    EXPECT_EQ(5187, dummy.getVolMetadata("/dev/dsk/c2t1d0s0", {{"comp9", "0", "OTHER"}}, catalog));
    EXPECT_EQ(before, catalog);

    std::vector<std::string> mps = {"kept"};
    EXPECT_EQ(0, dummy.findMountpoints("/dev/dsk/c2t1d0s0", mps));
    EXPECT_EQ((std::vector<std::string>{"kept"}), mps);
    dm_.mounts["/dev/dsk/c2t1d0s0"] = "/u";
    EXPECT_EQ(0, dummy.findMountpoints("/dev/dsk/c2t1d0s0", mps));
    EXPECT_EQ((std::vector<std::string>{"kept", "/u"}), mps);

    std::vector<std::string> pvs;
    std::vector<LunExtent> extents;
    std::vector<LunDesc> virtualDisks;
    EXPECT_EQ(0, dummy.findVMDiskExtents("/dev/dsk/c2t1d0s0", pvs, extents, virtualDisks));
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(131072u, extents[0].startOffset());
    EXPECT_EQ(1073741824u, extents[0].length());
}
