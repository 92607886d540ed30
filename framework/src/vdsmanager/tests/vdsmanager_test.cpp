#include "framework/src/vdsmanager/DefaultVdsManager.h"

#include <gtest/gtest.h>

#include "qrn/common/config/SanPortDetails.h"

namespace {

TEST(VdsManagerDefaults, CapabilityQueriesAndFixedResults)
{
    DefaultVdsManager m;
    FileSystemProp fs, out;
    EXPECT_FALSE(m.multiDiskVolumeSupported());
    EXPECT_FALSE(m.multiDiskVolumeSupported(fs));
    EXPECT_FALSE(m.nasNfsMountSupported());
    EXPECT_FALSE(m.nasSmbMountSupported());
    EXPECT_FALSE(m.nasNfsExportSupported());
    EXPECT_FALSE(m.nasSmbExportSupported());
    EXPECT_FALSE(m.quorvaneCapable());
    EXPECT_FALSE(m.persistentMountSupported());
    EXPECT_FALSE(m.isExpandable(fs));
    EXPECT_FALSE(m.isFreezeSuppored(fs, "/mnt"));
    EXPECT_FALSE(m.blockCbtSupported());
    EXPECT_TRUE(m.hasLVMPackages());
    EXPECT_TRUE(m.isDriveLayoutIdUnique("/dev/dsk/c0t0d0"));

    std::string e = "e", s = "s", d = "d", p = "p";
    EXPECT_EQ(1, m.getcbtversion(e, s, d, p));
    EXPECT_EQ("e", e);
    EXPECT_EQ("s", s);
    EXPECT_EQ("d", d);
    EXPECT_EQ("p", p);

    EXPECT_EQ(5618, m.convertFS("/dev/dsk/c0t0d0s0", fs, out));
    EXPECT_EQ(1, m.freezeFS(fs, "/mnt", 10));
    EXPECT_EQ(1, m.unfreezeFS(fs, "/mnt"));
    std::string vol;
    EXPECT_EQ(1, m.getVolumeForFile("/a", vol));
    EXPECT_EQ(1, m.persistMountpoint("/a"));
    EXPECT_EQ(1, m.unexportAll("/a", true));
    std::string partDev;
    std::vector<std::shared_ptr<AuxVolumeDetails>> aux;
    bool a = false, b = false, c = false;
    EXPECT_EQ(-1, m.fetchPartitionBootableVolume(StagingVolumeDetails(), PartitionProp(0, true, 0, 0, 0, 0), partDev,
                                                 aux, false, a, b, c, false, "job"));
    EXPECT_EQ("", m.getBootVolume());
    EXPECT_EQ("", m.getSystemVolume());
    EXPECT_EQ("", m.getServiceAccount());
    EXPECT_TRUE(m.getJobEvents("job").empty());
    EXPECT_EQ(0, m.shutdown());
    EXPECT_EQ(0, m.lockDeviceManagerExclusive());
    EXPECT_EQ(0, m.unlockDeviceManager());
}

TEST(VdsManagerDefaults, UuidEqualityIsExact)
{
    DefaultVdsManager m;
    EXPECT_TRUE(m.isEqualVolumeUuid("abc", "abc"));
    EXPECT_FALSE(m.isEqualVolumeUuid("abc", "ABC"));
}

TEST(VdsManagerDefaults, MetadataFromMappedLunsEmptiesTheList)
{
    DefaultVdsManager m;
    std::vector<std::string> meta = {"<a/>", "<b/>"};
    std::map<std::string, FILE*> files;
    EXPECT_EQ(0, m.getFsMetadataFromMappedLuns({{"lun", true}}, {}, meta, files, {}, {}, "op"));
    EXPECT_TRUE(meta.empty());
}

// Records the LUNs it is asked to scan; fails the one named failOn.
class ScanRecorder : public DefaultVdsManager {
public:
    using DefaultVdsManager::scanLun;
    int scanLun(LunDesc& lunDesc, std::string& dev, bool&, const std::vector<SanPortDetails>&,
                const std::vector<SanPortDetails>&, PartitionProp* pp, bool, bool, int) override
    {
        scanned.push_back(lunDesc.lunUuid);
        parts.push_back(pp);
        if (lunDesc.lunUuid == failOn)
            return 19;
        dev = "/dev/dsk/" + lunDesc.lunUuid;
        return 0;
    }
    std::string failOn;
    std::vector<std::string> scanned;
    std::vector<PartitionProp*> parts;
};

TEST(VdsManagerDefaults, ScanLunsStopsAtTheFirstFailure)
{
    PartitionProp pp(100, true, 0, 0, 0, 0);
    auto entry = [&](const char* uuid, PartitionProp* p) {
        LunDesc d;
        d.lunUuid = uuid;
        return ScanMap(d, p);
    };
    ScanRecorder m;
    m.failOn = "B";
    std::vector<ScanMap> list = {entry("A", &pp), entry("B", nullptr), entry("C", nullptr)};
    bool avoid = false;
    EXPECT_EQ(19, m.scanLuns(list, avoid, {}, {}, true, false, 3));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), m.scanned);
    EXPECT_EQ(&pp, m.parts[0]);
    EXPECT_EQ("/dev/dsk/A", list[0].device_);
    EXPECT_EQ("", list[1].device_);
    EXPECT_EQ("", list[2].device_);

    ScanRecorder ok;
    std::vector<ScanMap> none;
    EXPECT_EQ(0, ok.scanLuns(none, avoid, {}, {}, true, false, 3));
    EXPECT_TRUE(ok.scanned.empty());
}

// Remembers which mount form the repair-flag form reached.
class MountRecorder : public DefaultVdsManager {
public:
    using DefaultVdsManager::mountDev;
    int mountDev(const std::string& dev, std::vector<std::string>&, const std::string&, const std::string&,
                 const FileSystemProp&, bool) override
    {
        mounted = dev;
        return 7;
    }
    std::string mounted;
};

TEST(VdsManagerDefaults, RepairMountForwardsToThePlainMount)
{
    MountRecorder m;
    std::vector<std::string> mps;
    EXPECT_EQ(7, m.mountDev(std::string("/dev/dsk/c1t0d0s0"), mps, std::string(), std::string("job"), true,
                            FileSystemProp(), false));
    EXPECT_EQ("/dev/dsk/c1t0d0s0", m.mounted);
}

TEST(DefaultVdsManager, StartsAndFailsWhatNeedsADeviceManager)
{
    DefaultVdsManager m;
    EXPECT_EQ(0, m.initialize());
    EXPECT_EQ(0, m.queryHbaAttributes());
    std::string uuid = "keep";
    EXPECT_NE(0, m.findVolumeUuid("/", uuid, false));
    EXPECT_EQ("keep", uuid);
    std::vector<LunExtent> ext;
    std::vector<LunDesc> disks;
    EXPECT_NE(0, m.findLunExtents("/", ext, disks, false));
    EXPECT_TRUE(ext.empty());
    std::string lunid;
    EXPECT_NE(0, m.fetchLunId("/dev/dsk/c0t0d0s2", lunid));
    EXPECT_FALSE(m.isZjmMountedVolume("/"));
}

TEST(VdsManagerSingleton, DefaultUntilAnotherIsInstalled)
{
    VdsManager& builtIn = vdsManager();
    EXPECT_NE(nullptr, dynamic_cast<DefaultVdsManager*>(&builtIn));
    EXPECT_EQ(&builtIn, &vdsManager());

    MountRecorder other;
    setVdsManager(&other);
    EXPECT_EQ(&other, &vdsManager());
    setVdsManager(nullptr);
    EXPECT_EQ(&builtIn, &vdsManager());
}

}  // namespace
