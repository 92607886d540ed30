#pragma once
// A Solaris device manager for tests: disk labels, VPD pages, stat records and the
// mounted-file-system table come from tables; the mount root and the mounted-images file
// lie in a private temporary folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/unix/FSMntEnt.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"

namespace osdep_test {

inline std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// One designation descriptor: code set, designator type, designator bytes. Sized up
// front and filled in place: GCC 12 at -O2 warns falsely on vector inserts here.
inline std::vector<uint8_t> descriptor(int codeSet, int type, const std::vector<uint8_t>& d) {
    std::vector<uint8_t> out(4 + d.size());
    out[0] = static_cast<uint8_t>(codeSet);
    out[1] = static_cast<uint8_t>(type);
    out[3] = static_cast<uint8_t>(d.size());
    std::copy(d.begin(), d.end(), out.begin() + 4);
    return out;
}

// A VPD page of the descriptors; extraLength is added to the length it states.
inline std::vector<uint8_t> page83(const std::vector<std::vector<uint8_t>>& descriptors, int pageCode = 0x83,
                                   int extraLength = 0) {
    size_t body = 0;
    for (const auto& d : descriptors) body += d.size();
    std::vector<uint8_t> p(4 + body);
    const size_t len = body + static_cast<size_t>(extraLength);
    p[1] = static_cast<uint8_t>(pageCode);
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len & 0xFF);
    auto at = p.begin() + 4;
    for (const auto& d : descriptors) at = std::copy(d.begin(), d.end(), at);
    return p;
}

// A VPD page 0x83 holding one binary NAA designator.
inline std::vector<uint8_t> naaPage(const std::string& id) { return page83({descriptor(1, 3, hexBytes(id))}); }

// What a target answers with CHECK CONDITION: fixed-format sense data of key, ASC, ASCQ;
// descriptor format when `descriptorFormat`.
inline DiskCalls::ScsiStatus checkCondition(int key, int asc, int ascq, bool descriptorFormat = false) {
    DiskCalls::ScsiStatus st;
    st.status = 0x02;
    if (descriptorFormat) {
        st.sense[0] = 0x72;
        st.sense[1] = static_cast<uint8_t>(key);
        st.sense[2] = static_cast<uint8_t>(asc);
        st.sense[3] = static_cast<uint8_t>(ascq);
        st.senseLen = 8;
    } else {
        st.sense[0] = 0x70;
        st.sense[2] = static_cast<uint8_t>(key);
        st.sense[7] = 10;
        st.sense[12] = static_cast<uint8_t>(asc);
        st.sense[13] = static_cast<uint8_t>(ascq);
        st.senseLen = 18;
    }
    return st;
}

// A LUN scan for test device managers: each map's device is the path the test gives its
// LUN; the maps are kept as they were asked for.
struct ScriptedScan {
    std::map<std::string, std::string> lunPaths;
    std::vector<std::vector<ScanMap>> scans;
    int result = 0;
    int run(std::vector<ScanMap>& maps, bool& avoidRescan) {
        for (ScanMap& m : maps) m.device_ = lunPaths[m.lunDesc_.lunUuid];
        scans.push_back(maps);
        avoidRescan = true;
        return result;
    }
};

// One disk label as the label calls answer it for a raw path.
struct FakeLabel {
    int vtoc = 0;  // read_vtoc's answer: a slice number or a VT_* value
    int efi = -3;
    int ext = -3;
    std::vector<OsdepVdsManager::SliceTable::Slice> slices;  // sectors
};

class TestDm : public OsdepVdsManager {
public:
    explicit TestDm(const unix_test::TempDir& dir) : dir_(dir) {
        ::mkdir((dir.path() + "/mnt").c_str(), 0755);
        mnttab_ = dir.file("mnttab");
        setMounts({});
    }

    // Mount-table lines: special, mount point, type[, options].
    void setMounts(const std::vector<std::vector<std::string>>& entries) {
        std::ofstream out(mnttab_, std::ios::trunc);
        for (const auto& e : entries)
            out << e[0] << '\t' << e[1] << '\t' << e[2] << '\t' << (e.size() > 3 ? e[3] : "rw") << "\t0\n";
    }
    // The table can no longer be opened, as when the agent is out of descriptors.
    void tableUnreadable() { std::remove(mnttab_.c_str()); }
    void disk(const std::string& raw, const std::string& lunId) { pages[raw] = naaPage(lunId); }
    // A raw path that opens and whose INQUIRY fails: errno and what the target answered.
    struct InquiryFailure {
        int err;
        DiskCalls::ScsiStatus st;
    };
    std::map<std::string, InquiryFailure> inquiryFails;
    // A disk without page 0x83: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB.
    void noPage83(const std::string& raw) { inquiryFails[raw] = {EIO, checkCondition(0x5, 0x24, 0x00)}; }
    // A path that fails: EIO, no status, no sense.
    void failingPath(const std::string& raw) { inquiryFails[raw] = {EIO, DiskCalls::ScsiStatus()}; }
    // A stat record: st_dev and the file type.
    void node(const std::string& path, dev_t dev, mode_t type) {
        struct stat st = {};
        st.st_dev = dev;
        st.st_mode = type | 0600;
        stats[path] = st;
    }
    std::string root() const { return dir_.path() + "/mnt/"; }

    std::map<std::string, std::vector<uint8_t>> pages;
    std::map<std::string, FakeLabel> labels;
    std::map<std::string, struct stat> stats;
    bool realStat = false;  // statPath of the real file system instead of `stats`
    std::vector<std::string> labelOpens, scsiOpens;
    std::set<std::string> lvmVolumes;

    using OsdepVdsManager::findPartitionDev;
    // The block devices of a LUN where the test lists them; else found as on a host.
    std::map<std::string, std::vector<std::string>> lunDevices;
    using OsdepVdsManager::findBlockDevices;
    int findBlockDevices(const std::string& lunUuid, std::vector<std::string>& blockDevs) override {
        const auto it = lunDevices.find(lunUuid);
        if (it == lunDevices.end()) return OsdepVdsManager::findBlockDevices(lunUuid, blockDevs);
        blockDevs.insert(blockDevs.end(), it->second.begin(), it->second.end());
        return 0;
    }

    bool isLvmVolume(const std::string& device) override { return lvmVolumes.count(device) > 0; }
    int statPath(const std::string& filePath, struct stat& statbuf) override {
        if (realStat) return OsdepVdsManager::statPath(filePath, statbuf);
        auto it = stats.find(filePath);
        if (it == stats.end()) return 5422;
        statbuf = it->second;
        return 0;
    }

protected:
    std::unique_ptr<FSMntEnt> mountTable() override { return std::unique_ptr<FSMntEnt>(new FSMntEnt(mnttab_)); }
    std::string mntBaseDir() const override { return root(); }
    std::string mountedImagesFile() const override { return dir_.file("MountedImagesMountPoints"); }
    std::string vfstabPath() const override { return dir_.file("vfstab"); }

    int scsiOpen(const std::string& device) override {
        if (!pages.count(device) && !inquiryFails.count(device)) {
            errno = ENXIO;
            return -1;
        }
        scsiOpens.push_back(device);
        return static_cast<int>(scsiOpens.size()) + 99;
    }
    int scsiInquiryPage83(int fd, uint8_t* buf, size_t len, DiskCalls::ScsiStatus& st) override {
        const std::string& dev = scsiOpens.at(static_cast<size_t>(fd - 100));
        const auto failed = inquiryFails.find(dev);
        if (failed != inquiryFails.end()) {
            st = failed->second.st;
            errno = failed->second.err;
            return -1;
        }
        const std::vector<uint8_t>& p = pages[dev];
        std::copy_n(p.begin(), std::min(len, p.size()), buf);
        return 0;
    }
    void scsiClose(int) override {}

    int labelOpen(const std::string& raw) override {
        labelOpens.push_back(raw);
        if (!labels.count(raw)) {
            errno = ENXIO;
            return -1;
        }
        return static_cast<int>(labelOpens.size()) + 199;
    }
    void labelClose(int) override {}
    const FakeLabel& open(int fd) { return labels.at(labelOpens.at(static_cast<size_t>(fd - 200))); }
    int readVtoc(int fd, SliceTable& t) override { return answer(open(fd).vtoc, open(fd), t); }
    int readEfi(int fd, SliceTable& t) override { return answer(open(fd).efi, open(fd), t); }
    int readExtVtoc(int fd, SliceTable& t) override { return answer(open(fd).ext, open(fd), t); }

private:
    static int answer(int rc, const FakeLabel& l, SliceTable& t) {
        if (rc >= 0) t.slices = l.slices;
        return rc;
    }
    const unix_test::TempDir& dir_;
    std::string mnttab_;
};

}  // namespace osdep_test
