// The ASM service's rules that need no device: names, the target name a restore asks
// for, imports and the provider's answers, against a stand-in ASM instance.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "framework/unix/solaris/ASMProvider.h"
#include "framework/unix/solaris/ASMService.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/tests/OsdepTestSupport.h"
#include "framework/unix/solaris/tests/FakeASMInstance.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"

namespace {

// Runs the ASM service and its provider against scripted device answers and a fake ASM instance,
// so no disk is touched. The fixture installs the scripted device manager. Tests fill its tables,
// call the service, then compare return codes, recorded calls and rewritten XML. The scan tests
// follow an image from its XML through LUN scan, disk group discovery, labelling, preparation,
// disk add and rebalance back to the XML. The time scale is set while the file's globals are
// initialised, before a test body runs, and replaces a value from the caller's environment.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

// Answers from plain fields that a test sets, and records what the service asked. It derives
// directly from OsdepVdsManager and is a different class from osdep_test::TestDm, of which only
// the scripted scan is borrowed here.
class TestDm : public OsdepVdsManager {
public:
    VolumeDetails details;
    int detailsResult = 0;
    std::vector<std::string> asked;
    std::map<std::string, std::string> osdevs;                  // ASM disk to device
    std::map<std::string, std::vector<LunExtent>> extentsOf;    // device to its extents
    std::vector<std::string> labelled;

    // The XML argument is ignored, so import tests may pass arbitrary text. The details are filled
    // in even when detailsResult reports a failure.
    int getVolumeDetailsFromMetadata(const std::string&, VolumeDetails& d) override {
        d = details;
        return detailsResult;
    }
    // Each request is recorded before it is answered, so a failing one also appears in asked. An
    // unlisted device gets a default path and success; /dev/missing is the one name that returns
    // 5387.
    int getOsDevice(const std::string& device, std::string& osdev) override {
        asked.push_back(device);
        const auto it = osdevs.find(device);
        osdev = it != osdevs.end() ? it->second : "/dev/rdsk/c1t0d0s0";
        return device == "/dev/missing" ? 5387 : 0;
    }
    // Extents are appended, so one vector can gather those of several disks. A device without an
    // entry returns 5391, which lets a test provoke a read failure by erasing its entry.
    int findDevLunExtents(const std::string& device, std::vector<LunExtent>& extents, std::vector<LunDesc>&) override {
        const auto it = extentsOf.find(device);
        if (it == extentsOf.end()) return 5391;
        extents.insert(extents.end(), it->second.begin(), it->second.end());
        return 0;
    }
    osdep_test::ScriptedScan scan;
    // The scan writes each LUN's path from lunPaths into its map. A LUN the test did not list gets
    // an empty path, because the lookup inserts one.
    int scanLuns(std::vector<ScanMap>& maps, bool& avoidRescan, const std::vector<SanPortDetails>&,
                 const std::vector<SanPortDetails>&, bool, bool, int) override {
        return scan.run(maps, avoidRescan);
    }
    // Only records the request. Tests read the list to prove which disks would have been written
    // to, and that a refused one was not.
    int labelDisk(const std::string& dev) override {
        labelled.push_back(dev);
        return 0;
    }
    // Nothing of the host's own is mounted.
    std::unique_ptr<FSMntEnt> mountTable() override { return std::unique_ptr<FSMntEnt>(new FSMntEnt("/dev/null")); }
};

// The device manager is installed as a bare pointer to a member. The constructor body runs after
// dm_ exists, and the destructor body clears the pointer before dm_ is destroyed, so the pointer
// does not outlive its object.
class AsmService : public ::testing::Test {
protected:
    AsmService() { setVdsManager(&dm_); }
    ~AsmService() override { setVdsManager(nullptr); }
    TestDm dm_;
    FakeASMInstance asm_;
    ASMService& svc_ = ASMService::instance();
};

TEST_F(AsmService, Names) {
    // Letters are upper-cased behind the KDR prefix; colon, dot, slash and space become
    // underscores, while a hyphen stays. An empty name yields the bare prefix.
    const std::pair<const char*, const char*> staging[] = {
        {"ab:c.d", "KDRAB_C_D"}, {"a/b c", "KDRA_B_C"}, {"5f2e-91", "KDR5F2E-91"}, {"", "KDR"}};
    for (const auto& c : staging) EXPECT_EQ(c.second, ASMService::stagingDiskgroupName(c.first)) << c.first;

    const char* folder = ASMService::KDR_ASM_DEVPATH;
    // The node name joins the last path component of the device and the LUN id with a hyphen. The
    // result is empty when the id is empty or holds a slash, or when the device path ends in a
    // slash and leaves no component to use.
    EXPECT_EQ("/dev/keldora/asm/c1t0d0s0-6D0C", ASMService::nodePath(folder, "/dev/rdsk/c1t0d0s0", "6D0C"));
    for (const char* badId : {"", "../x", "a/b"})
        EXPECT_EQ("", ASMService::nodePath(folder, "/dev/rdsk/c1t0d0s0", badId)) << badId;
    EXPECT_EQ("", ASMService::nodePath(folder, "/dev/rdsk/", "6D0C"));
}

TEST_F(AsmService, TargetNameARestoreAsksFor) {
    // For DG1 the first entry does not parse, the second matches but has an empty mounted name,
    // and the third names another group, so the search goes on to the fourth and returns DG1X. One
    // bad entry does not end the search.
    const std::vector<std::string> map = {"not xml", "<vol mountedvgname=\"\" backedupvgname=\"DG1\"/>",
                                          "<vol mountedvgname=\"DG7\" backedupvgname=\"DG7B\"/>",
                                          "<vol mountedvgname=\"DG1X\" backedupvgname=\"DG1\"/>"};
    const std::string options =
        "<restore-options><restore-option name=\"other\" value=\"X\"/>"
        "<restore-option name=\"volgroupname\" value=\"FROMOPT\"/></restore-options>";
    struct Case {
        const char* vg;
        std::vector<std::string> map;
        std::string options;
        int rc;
        const char* preferred;
    };
    // Options matter only when the map gives no name. Empty options, or an option without a value,
    // mean no preference and return 0, whereas malformed text or a wrong root element returns
    // 5189. A malformed map entry is merely skipped, as the last row shows.
    const Case cases[] = {
        {"DG1", map, "not xml", 0, "DG1X"},  // the map wins; the options are not read
        {"DG7", map, "", 0, "DG7"},          // the mounted name itself
        {"DG2", map, options, 0, "FROMOPT"},
        {"DG2", map, "", 0, ""},
        {"DG2", {}, "<restore-options><restore-option name=\"volgroupname\"/></restore-options>", 0, ""},
        {"DG2", {}, "not xml", 5189, ""},
        {"DG2", {}, "<options/>", 5189, ""},
        // Not well formed: refused whole, never read up to the flaw into another group's name.
        {"DG2", {}, "<restore-options><restore-option name=\"volgroupname\" value=\"DATA&X\"/></restore-options>", 5189,
         ""},
        {"DG2", {}, "<restore-options><restore-option name=\"volgroupname\" value=\"DATA\"/><restore-option", 5189, ""},
        {"DG2", {"<vol mountedvgname=\"DATA&X\" backedupvgname=\"DG2\"/>"}, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string preferred;
        EXPECT_EQ(c.rc, ASMService::preferredDiskgroupName(c.vg, c.options, c.map, preferred)) << c.vg << c.options;
        // The name is compared for the failing rows too: a refusal must leave it empty.
        EXPECT_EQ(c.preferred, preferred) << c.vg << " " << c.options;
    }
}

// The steps share state and depend on their order: the second import finds the group already
// mounted, which is why the mount count stays at one. The group is then marked unmounted again so
// that the scripted mount failure is reached.
TEST_F(AsmService, ImportMountsTheNamedDiskGroup) {
    dm_.details.setLvm(true);
    dm_.details.setVgName("DATA");
    asm_.groups["DATA"].mounted = false;
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    EXPECT_TRUE(asm_.groups["DATA"].mounted);
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    EXPECT_EQ(1u, asm_.count("mountDiskgroup DATA")) << "mounted already";

    asm_.groups["DATA"].mounted = false;
    asm_.failures["mountDiskgroup"] = 1;
    EXPECT_EQ(5146, svc_.importVolume("<logicalVolume/>"));
    // An LVM volume without a group name is refused with 5189. Once the LVM flag is off, the same
    // empty name is accepted, since there is no group to mount.
    dm_.details.setVgName("");
    EXPECT_EQ(5189, svc_.importVolume("<logicalVolume/>"));
    dm_.details.setLvm(false);
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    // A failure to read the metadata is passed on unchanged, although the details filled in
    // alongside it would otherwise give 0.
    dm_.detailsResult = 5001;
    EXPECT_EQ(5001, svc_.importVolume("x"));
}

TEST_F(AsmService, ProviderAnswers) {
    ASMProvider p;
    // The index operator creates the entry, so DATA exists as a group and FRA does not. Claiming
    // goes by the bare group name, hence the refusal of /dev/DATA.
    asm_.groups["DATA"];
    EXPECT_TRUE(p.claimDevice("DATA"));
    EXPECT_FALSE(p.claimDevice("FRA"));
    EXPECT_FALSE(p.claimDevice("/dev/DATA"));
    EXPECT_TRUE(p.multiDiskVolumeSupported());
    // With the instance down, multi-disk support is denied, but initialize and exportVolume still
    // succeed.
    asm_.running = false;
    EXPECT_FALSE(p.multiDiskVolumeSupported());
    EXPECT_EQ(0, p.initialize());
    EXPECT_EQ(0, p.exportVolume("DATA"));

    std::list<std::string> os;
    // A name with the ORCL: prefix is turned into its path under /dev/oracleasm/disks before the
    // device manager is asked; a full path is passed as it is.
    EXPECT_EQ(0, svc_.getOsDevices({"ORCL:DISK1", "/dev/keldora/asm/c1t0d0s0-6D0C"}, os));
    EXPECT_EQ((std::vector<std::string>{"/dev/oracleasm/disks/DISK1", "/dev/keldora/asm/c1t0d0s0-6D0C"}), dm_.asked);
    EXPECT_EQ(2u, os.size());
    // The list is appended to: two devices from the call before, plus the one for ORCL:X, make
    // three. ORCL:Y is not asked for.
    EXPECT_EQ(5387, svc_.getOsDevices({"ORCL:X", "/dev/missing", "ORCL:Y"}, os));
    EXPECT_EQ(3u, os.size()) << "the device found before the failure stays";
    EXPECT_EQ("/dev/missing", dm_.asked.back()) << "the first failure ends it";
}

const std::string kA = "6D0C4E2000000000000000000000DA01";
const std::string kB = "6D0C4E2000000000000000000000DA02";
// Built from the ids above, so it must stay below them: globals in one source file are initialised
// from top to bottom.
const std::string kNodeA = std::string(ASMService::KDR_ASM_DEVPATH) + "c1t1d0s0-" + kA;
const std::string kNodeB = std::string(ASMService::KDR_ASM_DEVPATH) + "c1t2d0s0-" + kB;

// Returns null both when there is no tree and when the root has no name, so callers need a single
// check before they read attributes.
XmlCommandPtr parsed(const std::string& xml) {
    XmlCommandPtr d(XmlCommand::deserialize(xml));
    return d && !d->name.empty() ? std::move(d) : XmlCommandPtr();
}

TEST_F(AsmService, MetadataOfATwoLunDiskGroup) {
    // Each lookup is keyed by the result of the one before: group member to raw device, raw device
    // to extents. The keys in the three tables must match exactly.
    asm_.groups["DATA"].members = {kNodeA, kNodeB};
    dm_.osdevs = {{kNodeA, "/dev/rdsk/c1t1d0s0"}, {kNodeB, "/dev/rdsk/c1t2d0s0"}};
    dm_.extentsOf = {{"/dev/rdsk/c1t1d0s0", {LunExtent(kA, 65536, 1048576)}},
                     {"/dev/rdsk/c1t2d0s0", {LunExtent(kB, 65536, 2097152)}}};
    ASMProvider p;
    // The entry already in the list proves that disks are appended and not replaced.
    std::vector<std::string> disks = {"before"};
    std::vector<LunExtent> extents;
    std::vector<LunDesc> vdisks;
    ASSERT_EQ(0, p.findVMDiskExtents("DATA", disks, extents, vdisks));
    EXPECT_EQ((std::vector<std::string>{"before", kNodeA, kNodeB}), disks);
    EXPECT_EQ(2u, extents.size());

    // The LUN id ties an extent to its disk-map entry. The extent of kB at 65536 with length
    // 2097152 matches the second entry and becomes a host object with uniqueId compB and index 1.
    const std::vector<DiskMapDetails> diskmap = {{"compA", "0", kA}, {"compB", "1", kB}};
    std::string catalog = "<logicalVolume mountPoint=\"+DATA\" blockSize=\"512\"/>";
    ASSERT_EQ(0, p.getVolMetadata("DATA", diskmap, catalog));
    EXPECT_EQ(0u, catalog.rfind("<?xml", 0));
    XmlCommandPtr lv = parsed(catalog);
    ASSERT_TRUE(lv);
    const std::map<std::string, std::string> attrs = {
        {"isLVM", "true"},    {"lvmType", "asm"},      {"vgName", "DATA"},      {"volName", "DATA"},
        {"uniqueId", "DATA"}, {"fsType", "rawfs"},     {"mountPoint", "+DATA"}, {"blockSize", "512"}};
    // The default differs from an empty string, so an attribute that is missing can be told from
    // one written empty.
    for (const auto& a : attrs) EXPECT_EQ(a.second, lv->optValue(a.first, "<absent>")) << a.first;
    EXPECT_EQ("<absent>", lv->optValue("mountOptions", "<absent>")) << "empty, so not written";
    std::vector<std::string> objects;
    for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next)
        objects.push_back(ho->name + " " + ho->optValue("uniqueId", "") + "/" + ho->optValue("index", "") + "@" +
                          ho->optValue("volumeStartOffset", "") + "+" + ho->optValue("volumeLength", ""));
    EXPECT_EQ((std::vector<std::string>{"hostObject compB/1@65536+2097152", "hostObject compA/0@65536+1048576"}),
              objects)
        << "the later LUN first";

    // Failures leave the text as it was: a LUN without a disk-map entry, disks not listed,
    // extents that cannot be read.
    const std::string before = catalog;
    // Only the entry for kB is passed, so the extent on kA has no match.
    EXPECT_EQ(OsdepVdsManager::DISKMAP_MISSING, p.getVolMetadata("DATA", {diskmap[1]}, catalog));
    EXPECT_EQ(5143, p.getVolMetadata("NONE", diskmap, catalog));
    dm_.extentsOf.erase("/dev/rdsk/c1t2d0s0");
    EXPECT_EQ(5391, p.getVolMetadata("DATA", diskmap, catalog));
    EXPECT_EQ(before, catalog);
}

// The ASM service with the naming, preparation and node lookup of an image's disk group
// recorded and scripted; the scan itself is the service's own.
class ScanningService : public ASMService {
public:
    using ASMService::prepareVolumes;
    struct Discovery {
        std::vector<std::string> devices;
        std::string vgName, vgUuid, preferred;
    };
    std::vector<Discovery> discoveries;
    std::string target = "DG1X";
    int discoveryResult = 0;
    std::vector<std::map<std::string, LunDesc>> prepared;
    // Taken from the front, one per call; an empty list means success. Two entries therefore
    // script a first try and its retry.
    std::vector<int> prepareResults;  // one per call, then 0
    int kdrDiskListResult = 0;

    int discoverVolumeManager(std::vector<std::string> devList, const std::string& vgName, const std::string& vgUuid,
                              const std::string& useVgname, std::string& newVg,
                              const std::vector<std::string>&) override {
        // Recorded before the result is decided, so refused discoveries can be inspected as well.
        // The new group name is written on success only.
        discoveries.push_back({devList, vgName, vgUuid, useVgname});
        if (discoveryResult == 0) newVg = target;
        return discoveryResult;
    }
    int prepareVolumes(const std::map<std::string, LunDesc>& luns, std::string&, bool doMount) override {
        EXPECT_FALSE(doMount);
        prepared.push_back(luns);
        if (prepareResults.empty()) return 0;
        const int rc = prepareResults.front();
        prepareResults.erase(prepareResults.begin());
        return rc;
    }
    int getKdrDiskList(const std::map<std::string, LunDesc>& luns, std::list<std::string>& nodes) override {
        // Nodes are added even when the scripted result is a failure. The names have the same form
        // as kNodeA and kNodeB, so they can be compared with the group's members.
        for (const auto& l : luns) nodes.push_back(std::string(KDR_ASM_DEVPATH) + osdep_text::baseName(l.first) + "-" +
                                                   l.second.lunUuid);
        return kdrDiskListResult;
    }
};

// The pvUuid of the second LUN decides the path taken: "newpv" marks it as added to the image
// since the backup, while an empty string makes both LUNs ordinary members.
std::string asmImage(const std::string& newpvOnB = "newpv") {
    return "<logicalVolume isLVM=\"true\" lvmType=\"asm\" vgName=\"DG1\" volName=\"DG1\" uniqueId=\"DG1\" "
           "vgUuid=\"u-1\" fsType=\"rawfs\"><hostObject uniqueId=\"" + kA +
           "\" volumeStartOffset=\"0\" volumeLength=\"1048576\"/><hostObject uniqueId=\"" + kB +
           "\" volumeStartOffset=\"0\" volumeLength=\"1048576\" pvUuid=\"" + newpvOnB + "\"/></logicalVolume>";
}

class AsmScan : public AsmService {
protected:
    AsmScan() {
        // The scan reports slice 2 block paths, while discovery is expected to get slice 0 raw
        // paths: /dev/dsk/c1t1d0s2 becomes /dev/rdsk/c1t1d0s0.
        dm_.scan.lunPaths = {{kA, "/dev/dsk/c1t1d0s2"}, {kB, "/dev/dsk/c1t2d0s2"}};
        asm_.groups["DG1X"].members = {kNodeA};
    }
    // Runs one scan and checks on each call, successful or not, that the volume uuid is left
    // alone. The metadata is passed by reference so that callers can compare it afterwards.
    int scan(std::string& metadata, const std::string& options = "", const std::vector<std::string>& volMap = {}) {
        std::string voluuid = "untouched";
        bool avoid = false;
        const int rc = svc.scanVolumeAndUpdateMetadata(metadata, voluuid, {}, avoid, {}, {}, options, volMap);
        EXPECT_EQ("untouched", voluuid);
        return rc;
    }
    static long long ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }
    // Separate from the inherited svc_, which is the shared service instance; the scan tests use
    // this one for its recorded calls.
    ScanningService svc;
};

TEST_F(AsmScan, RefusedDocuments) {
    const std::pair<std::string, int> cases[] = {
        {"not xml", 5001},
        {"<volume isLVM=\"true\"/>", 5189},
        {"<logicalVolume/>", 5189},
        {"<logicalVolume isLVM=\"false\"/>", 5189},
        {"<logicalVolume isLVM=\"true\"><hostObject uniqueId=\"" + kA + "\"/></logicalVolume>", 5189},
    };
    for (const auto& c : cases) {
        std::string metadata = c.first;
        EXPECT_EQ(c.second, scan(metadata)) << c.first;
        EXPECT_EQ(c.first, metadata);
    }
    EXPECT_TRUE(dm_.scan.scans.empty()) << "nothing scanned";
    // Restore options that do not parse, with no name from the volume map: 5189 after the scan.
    std::string metadata = asmImage("");
    // The code shows the order of the steps: the LUN scan has run once, yet discovery was not
    // reached, so the options are read between the two.
    EXPECT_EQ(5189, scan(metadata, "not xml"));
    EXPECT_EQ(1u, dm_.scan.scans.size());
    EXPECT_TRUE(svc.discoveries.empty());
    dm_.scan.result = 5377;
    EXPECT_EQ(5377, scan(metadata));
    svc.discoveryResult = ASMService::NAME_TAKEN;
    dm_.scan.result = 0;
    EXPECT_EQ(ASMService::NAME_TAKEN, scan(metadata, "<restore-options><restore-option name=\"volgroupname\" "
                                                     "value=\"TAKEN\"/></restore-options>"));
    EXPECT_EQ("TAKEN", svc.discoveries.back().preferred);
    // Several failed scans have used the same string, and it must still equal the original text.
    EXPECT_EQ(asmImage(""), metadata);
}

TEST_F(AsmScan, DiskGroupNamedOnTheImageLuns) {
    std::string metadata = asmImage("");
    const std::vector<std::string> map = {"<v mountedvgname=\"DG1X\" backedupvgname=\"DG1\"/>"};
    // The unparsable options do no harm because the map already turns DG1 into DG1X.
    ASSERT_EQ(0, scan(metadata, "not xml: the map gives the name", map));
    ASSERT_EQ(1u, dm_.scan.scans.size());
    EXPECT_EQ(kA, dm_.scan.scans[0][0].lunDesc_.lunUuid);
    ASSERT_EQ(1u, svc.discoveries.size());
    EXPECT_EQ((std::vector<std::string>{"/dev/rdsk/c1t1d0s0", "/dev/rdsk/c1t2d0s0"}), svc.discoveries[0].devices)
        << "the user partitions of the LUNs found";
    EXPECT_EQ("DG1", svc.discoveries[0].vgName);
    EXPECT_EQ("u-1", svc.discoveries[0].vgUuid);
    EXPECT_EQ("DG1X", svc.discoveries[0].preferred);
    XmlCommandPtr lv = parsed(metadata);
    ASSERT_TRUE(lv);
    EXPECT_EQ("DG1X", lv->optValue("vgName", ""));
    EXPECT_EQ("DG1X", lv->optValue("volName", ""));
    EXPECT_EQ("DG1", lv->optValue("uniqueId", "")) << "not touched";
    EXPECT_TRUE(svc.prepared.empty()) << "no new LUN";
    EXPECT_EQ(0u, asm_.count("rebalanceDiskgroup DG1X 11"));
}

TEST_F(AsmScan, ALunAddedToTheImageJoinsTheDiskGroup) {
    std::string metadata = asmImage();
    const auto start = std::chrono::steady_clock::now();
    // The marked LUN takes a route of its own. Only kA goes to discovery; kB is labelled through
    // its slice 2 path, prepared under its slice 0 raw path, and its node is then added to DG1X
    // before the rebalance.
    ASSERT_EQ(0, scan(metadata));
    EXPECT_GE(ms(start), 60) << "the wait after the rebalance";
    ASSERT_EQ(1u, svc.discoveries.size());
    EXPECT_EQ((std::vector<std::string>{"/dev/rdsk/c1t1d0s0"}), svc.discoveries[0].devices)
        << "the disk group comes up on the LUNs of the backup";
    // Neither options nor map were given, so no name is asked for; DG1X comes from the scripted
    // discovery.
    EXPECT_EQ("", svc.discoveries[0].preferred);
    EXPECT_EQ((std::vector<std::string>{"/dev/dsk/c1t2d0s2"}), dm_.labelled);
    ASSERT_EQ(1u, svc.prepared.size());
    ASSERT_EQ(1u, svc.prepared[0].count("/dev/rdsk/c1t2d0s0"));
    EXPECT_EQ(kB, svc.prepared[0].at("/dev/rdsk/c1t2d0s0").lunUuid);
    const std::string nodeB = std::string(ASMService::KDR_ASM_DEVPATH) + "c1t2d0s0-" + kB;
    EXPECT_EQ(1u, asm_.count("addDiskToDiskgroup DG1X " + nodeB));
    EXPECT_EQ(1u, asm_.count("rebalanceDiskgroup DG1X 11"));
    EXPECT_EQ((std::vector<std::string>{kNodeA, nodeB}), asm_.groups["DG1X"].members);
    XmlCommandPtr lv = parsed(metadata);
    ASSERT_TRUE(lv);
    EXPECT_EQ("DG1X", lv->optValue("vgName", ""));
    for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next)
        EXPECT_EQ("", ho->optValue("pvUuid", "")) << "marker cleared";
}

TEST_F(AsmScan, ANewLunTheHostUsesIsNeitherLabelledNorAdded) {
    // The LUN new to the image is the host's dedicated dump device.
    unix_test::StubUtils stub;
    // The dump device is slice 1, while the scan reports slice 2 of that disk. The LUN counts as
    // in use by its disk, not by an equal slice name.
    stub.answer("dumpadm 2>/dev/null", "      Dump content: kernel pages\n       Dump device: /dev/dsk/c1t2d0s1 "
                                      "(dedicated)\nSavecore directory: /var/crash/host\n");
    std::string metadata = asmImage();
    // The refusal must come before labelling, which would overwrite the label of a disk the host
    // depends on.
    EXPECT_EQ(5049, scan(metadata));
    EXPECT_TRUE(dm_.labelled.empty());
    EXPECT_EQ(0u, asm_.count("addDiskToDiskgroup DG1X " + std::string(ASMService::KDR_ASM_DEVPATH) + "c1t2d0s0-" + kB));
    EXPECT_EQ(asmImage(), metadata);
}

TEST_F(AsmScan, FailuresWhileAddingTheNewLun) {
    struct Case {
        const char* what;
        std::vector<int> prepare;
        int kdrDiskList;
        std::string failing;  // the ASM operation that fails
        int rc;
        long long minMs;
    };
    // The minimum times tell which waits took place: 30 ms before preparation is retried and 60 ms
    // after a rebalance. One failed try followed by success needs 90, two failed tries stop at 30,
    // and a failed rebalance still waits its 60. A missing disk group on the new LUN causes no
    // retry.
    const Case cases[] = {
        {"preparation fails once", {5417}, 0, "", 0, 30 + 60},
        {"no disk group on the new LUN is no failure", {ASMService::NO_DISKGROUP}, 0, "", 0, 60},
        {"preparation fails twice", {5417, 5413}, 0, "", 5413, 30},
        {"no node for the new LUN", {}, 5413, "", ASMService::NO_NODE, 0},
        {"the disk cannot be added", {}, 0, "addDiskToDiskgroup", ASMService::EXTEND_FAILED, 0},
        {"the rebalance fails", {}, 0, "rebalanceDiskgroup", ASMService::REBALANCE_FAILED, 60},
    };
    for (const Case& c : cases) {
        // The service and the fake instance are shared by the cases, so the scripted results and
        // failures are set afresh each time.
        svc.prepareResults = c.prepare;
        svc.kdrDiskListResult = c.kdrDiskList;
        asm_.failures.clear();
        if (!c.failing.empty()) asm_.failures[c.failing] = 1;
        std::string metadata = asmImage();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.rc, scan(metadata)) << c.what;
        EXPECT_GE(ms(start), c.minMs) << c.what;
        if (c.rc != 0) {
            // On failure the text keeps its newpv marker, so the LUN is still recognisable as one
            // that has yet to be added.
            EXPECT_EQ(asmImage(), metadata) << c.what;
        }
    }
}

}  // namespace
